"""blame and attribute through the console script over a temporary git repository and projects root."""

import os
import pathlib
import subprocess

import pytest

from cli_transcripts import Session, json_lines, project_dir_name, run_cli


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True,
                   env={**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
                        "GIT_COMMITTER_EMAIL": "t@t"})


@pytest.fixture
def repo(tmp_path):
    """A real repository at <tmp>/r/my.app with src/a.py and src/b.py committed."""
    root = pathlib.Path(os.path.realpath(tmp_path)) / "r" / "my.app"
    (root / "src").mkdir(parents=True)
    (root / "src" / "a.py").write_text("a\n")
    (root / "src" / "b.py").write_text("b\n")
    git(root, "init", "-q")
    git(root, "add", ".")
    git(root, "commit", "-qm", "init")
    return root


@pytest.fixture
def projects(tmp_path):
    return tmp_path / "projects"


def touch_at_last_entry(path, session):
    """The file's modification time set to the session's last entry (a second after its last write)."""
    t = session.clock.timestamp()
    os.utime(path, (t, t))


def blame(path, projects, *extra):
    return run_cli("blame", path, "--root", projects, *extra)


def session_ids(done):
    assert done.returncode == 0, done.stderr
    return [r["session_id"] for r in json_lines(done.stdout)]


def test_blame_orders_sessions_and_cuts(repo, projects):
    ids = sorted(f"{c}{'0' * 7}-0000-0000-0000-000000000000" for c in "abcd")
    # a and b write last at the same instant; c is the latest; d writes src/b.py only.
    Session(ids[0], repo, start="2025-01-01T10:00:00").prompt("first").edit("src/a.py").save_project(projects)
    Session(ids[1], repo, start="2025-01-01T10:00:00").prompt("x").edit(repo / "src" / "a.py").save_project(projects)
    Session(ids[2], repo, start="2025-01-02T10:00:00").prompt("p").edit("src/a.py").edit("src/a.py").save_project(projects)
    Session(ids[3], repo).prompt("p").edit("src/b.py").save_project(projects)
    done = blame(repo / "src" / "a.py", projects, "--json")
    assert session_ids(done) == [ids[2], ids[0], ids[1]]
    rows = json_lines(done.stdout)
    assert list(rows[0]) == ["session_id", "path", "tree", "first_write_ts", "last_write_ts", "writes", "tools",
                             "first_prompt"]
    assert (rows[0]["writes"], rows[0]["tools"], rows[0]["tree"]) == (2, ["Edit"], "main")
    assert rows[1]["first_prompt"] == "first"
    assert session_ids(blame(repo / "src" / "a.py", projects, "--json", "--limit", "2")) == [ids[2], ids[0]]
    text = blame(repo / "src" / "a.py", projects)
    assert len(text.stdout.splitlines()) == 3 and text.stdout.splitlines()[0].split()[2] == ids[2][:8]
    for args in (["--limit", "0"], ["--until", "2025-01-01T00:00:00Z"], ["--since", "2025-01-03T00:00:00Z"]):
        empty = blame(repo / "src" / "a.py", projects, *args)
        assert (empty.returncode, empty.stdout, empty.stderr) == (1, "", "no sessions wrote src/a.py\n")
    assert blame(repo / "src" / "b.py", projects, "--json", "--since", "2025-01-01T00:00:00Z").returncode == 0


def test_blame_since_skips_old_transcripts_by_mtime(repo, projects):
    s = Session(cwd=repo, start="2025-06-01T10:00:00").prompt("p").edit("src/a.py")
    s.save_project(projects, mtime=1_600_000_000)  # modified in 2020, long before its writes
    assert blame(repo / "src" / "a.py", projects, "--since", "2025-01-01T00:00:00Z").returncode == 1
    assert session_ids(blame(repo / "src" / "a.py", projects, "--json", "--until", "2025-07-01T00:00:00Z")) == [s.session_id]


def test_repository_membership_of_project_dirs(repo, projects):
    own = Session(cwd=repo).prompt("p").edit(repo / "src" / "a.py")
    own.save_project(projects)
    sibling = Session(cwd=str(repo) + "-old").prompt("p").edit(repo / "src" / "a.py")
    sibling.save_project(projects)
    other = Session(cwd=str(repo) + "s").prompt("p").edit(repo / "src" / "a.py")
    other.save(projects / (project_dir_name(repo) + "s"))
    found = set(session_ids(blame(repo / "src" / "a.py", projects, "--json")))
    assert found == {own.session_id, sibling.session_id}
    every = set(session_ids(blame(repo / "src" / "a.py", projects, "--json", "--all-projects")))
    assert every == {own.session_id, sibling.session_id, other.session_id}


def test_worktree_file_uses_main_checkout_projects(repo, projects):
    tree = repo / ".torvane" / "worktrees" / "w"
    (tree / "src").mkdir(parents=True)
    (tree / ".git").write_text("gitdir: elsewhere\n")
    (tree / "src" / "a.py").write_text("w\n")
    s = Session(cwd=tree).prompt("in the worktree").edit("src/a.py")
    s.save_project(projects)
    touch_at_last_entry(tree / "src" / "a.py", s)
    assert project_dir_name(tree).startswith(project_dir_name(repo) + "-")
    rows = json_lines(blame(tree / "src" / "a.py", projects, "--json").stdout)
    assert [(r["session_id"], r["tree"]) for r in rows] == [(s.session_id, "worktree:w")]
    verdict = json_lines(run_cli("attribute", tree / "src" / "a.py", "--root", projects, "--json").stdout)
    assert (verdict[0]["file"], verdict[0]["verdict"], verdict[0]["session_id"]) == ("src/a.py", "torvane",
                                                                                     s.session_id)


def test_repository_root_errors(repo, projects, tmp_path):
    missing = blame(repo / "src" / "nope.py", projects)
    assert missing.returncode == 2 and missing.stderr.startswith("Usage: tc-transcript blame [OPTIONS] <PATH>\n")
    assert f"Invalid value for 'PATH': File '{repo / 'src' / 'nope.py'}' does not exist." in missing.stderr
    directory = run_cli("attribute", repo / "src", "--root", projects)
    assert directory.returncode == 2 and "is a directory." in directory.stderr
    outside = tmp_path / "loose.py"
    outside.write_text("")
    lost = blame(outside, projects)
    assert (lost.returncode, lost.stderr) == (1, f"Error: {outside} is not inside a repository (no .git or .jj ancestor)\n")
    root_file = tmp_path / "rootfile"
    root_file.write_text("")
    assert blame(repo / "src" / "a.py", root_file).returncode == 2
    bad_time = blame(repo / "src" / "a.py", projects, "--since", "soon")
    assert bad_time.returncode == 2 and "invalid --since 'soon'" in bad_time.stderr


def test_nearest_marker_is_the_root(repo, projects):
    nested = repo / "sub"
    (nested / ".jj").mkdir(parents=True)
    (nested / "f.py").write_text("")
    s = Session(cwd=nested).prompt("p").edit("f.py")
    s.save_project(projects)
    assert session_ids(blame(nested / "f.py", projects, "--json")) == [s.session_id]
    typed = run_cli("blame", "./sub/../sub/f.py", "--root", projects, "--json", cwd=repo)
    assert session_ids(typed) == [s.session_id]
    assert json_lines(blame(nested / "f.py", projects, "--json").stdout)[0]["path"].endswith(".jsonl")


def test_attribute_verdicts(repo, projects, tmp_path):
    writer = Session(cwd=repo, start="2025-01-01T10:00:00").prompt("p").edit("src/a.py")
    writer.save_project(projects)
    touch_at_last_entry(repo / "src" / "a.py", writer)
    silent = projects / project_dir_name(repo) / "silent.jsonl"
    silent.write_text('{"type":"mode","sessionId":"x","mode":"plan"}\n')
    done = run_cli("attribute", repo / "src" / "a.py", "--root", projects, "--json")
    assert done.returncode == 0, done.stderr
    [verdict] = json_lines(done.stdout)
    assert list(verdict)[:3] == ["file", "mtime", "verdict"] and verdict["session_id"] == writer.session_id
    assert verdict["evidence"]["tool"] == "Edit"
    text = run_cli("attribute", repo / "src" / "a.py", "--root", projects).stdout.splitlines()
    assert text[0] == f"torvane:{writer.session_id}" and "Edit wrote src/a.py" in text[1]
    # Nobody wrote src/b.py: still one verdict, status 0.
    other = run_cli("attribute", repo / "src" / "b.py", "--root", projects, "--json")
    assert other.returncode == 0 and len(json_lines(other.stdout)) == 1
    assert json_lines(other.stdout)[0]["verdict"] in ("generated", "external")
    empty = run_cli("attribute", repo / "src" / "b.py", "--root", tmp_path / "absent")
    assert (empty.returncode, empty.stdout) == (0, "external\n")


def test_attribute_a_write_decides_whenever_the_file_was_modified(repo, projects):
    writer = Session(cwd=repo, start="2025-01-01T10:00:00").prompt("p").edit("src/a.py")
    writer.save_project(projects)
    # A session running shell commands at the time is no candidate while a write is found.
    shell = Session(cwd=repo, start="2025-01-01T10:00:00").prompt("gen").bash("make gen").bash("true")
    shell.save_project(projects)
    target = repo / "src" / "a.py"
    write_time = writer.clock.timestamp() - 1  # the edit's own entry
    # Modified after the write, or long before it (a fresh checkout keeps no edit time).
    for delay in (3.0, -100.0):
        os.utime(target, (write_time + delay, write_time + delay))
        done = run_cli("attribute", target, "--root", projects)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines()[0] == f"torvane:{writer.session_id}", delay
