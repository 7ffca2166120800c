"""tools, commands, permissions and mcp through the console script over temporary projects trees."""

import os

import pytest

from cli_transcripts import Session, json_lines, read_first_line_and_close, run_cli

FOOTER = "searched {} of {} transcripts \u2014 use --all"


def fact_session():
    s = Session(cwd="/w/app", start="2025-01-01T10:00:00").prompt("work")
    s.bash("make")                                   # 10:00:02
    s.edit("/w/app/x.py")                            # 10:00:04
    s.call("Read", {"file_path": "/w/app/"})         # 10:00:06
    s.call("mcp__docs__get_page", {"id": 1})         # 10:00:08
    s.bash("rm -rf build", said="keep the build")    # 10:00:10
    s.bash("false", result="exit 1", is_error=True)  # 10:00:12
    return s


@pytest.fixture
def fact_root(tmp_path):
    root = tmp_path / "projects"
    fact_session().save_project(root)
    return root


@pytest.mark.parametrize("extra, tools", [
    ([], ["Bash", "Edit", "Read", "mcp__docs__get_page", "Bash", "Bash"]),
    (["--tool", "Edit|Read"], ["Edit", "Read"]),
    (["--tool", "get_page"], ["mcp__docs__get_page"]),
    (["--file", "*.py"], ["Edit"]),     # the star crosses the slashes
    (["--file", "x.py"], ["Edit"]),     # through the basename
    (["--file", "app"], ["Read"]),      # the basename of /w/app/
    (["--file", ""], []),
    (["--since", "2025-01-01T10:00:08Z"], ["mcp__docs__get_page", "Bash", "Bash"]),
    (["--until", "2025-01-01T10:00:08Z"], ["Bash", "Edit", "Read"]),
    (["--since", "2025-01-01T10:00:06Z", "--until", "2025-01-01T10:00:05Z"], []),
])
def test_tools_filters(fact_root, extra, tools):
    done = run_cli("tools", "--root", fact_root, "--json", *extra)
    assert done.returncode == 0, done.stderr
    assert [r["tool"] for r in json_lines(done.stdout)] == tools


def test_tools_rows_text_and_json(fact_root):
    rows = json_lines(run_cli("tools", "--root", fact_root, "--json").stdout)
    assert list(rows[0]) == ["ts", "session_id", "path", "cwd", "tool_use_id", "tool", "command_prefixes", "command",
                             "mcp_server", "mcp_tool", "mcp_access", "file_path", "file_paths", "is_error", "denied",
                             "denial_kind", "user_said", "duration_ms"]
    assert rows[0]["command_prefixes"] == ["make"] and rows[1]["file_paths"] == ["/w/app/x.py"]
    assert (rows[3]["mcp_server"], rows[3]["mcp_tool"], rows[3]["mcp_access"]) == ("docs", "get_page", "read")
    assert rows[4]["denied"] and rows[4]["user_said"] == "keep the build"
    assert rows[5]["is_error"] and not rows[5]["denied"]
    text = run_cli("tools", "--root", fact_root)
    assert text.returncode == 0 and len(text.stdout.splitlines()) == 6
    assert text.stdout.splitlines()[4].endswith(" [denied]") and text.stdout.splitlines()[5].endswith(" [err]")


def test_tools_refuses_a_bad_time():
    done = run_cli("tools", "--since", "yesterday")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("Usage: tc-transcript tools [OPTIONS] [PATHS]...\n")
    assert "invalid --since 'yesterday'; expected an RFC 3339 timestamp" in done.stderr


def test_selection_and_footer(tmp_path):
    root = tmp_path / "projects"
    paths = [Session(cwd=f"/w/p{i}").prompt("p").bash(f"cmd{i}").save_project(root, mtime=1_700_000_000 + i)
             for i in range(3)]
    newest_first = lambda done: [r["command"] for r in json_lines(done.stdout)]
    assert newest_first(run_cli("tools", "--root", root, "--json")) == ["cmd2", "cmd1", "cmd0"]
    capped = run_cli("tools", "--root", root, "--limit", "2")
    assert capped.stdout.splitlines()[-1] == FOOTER.format(2, 3) and len(capped.stdout.splitlines()) == 3
    assert FOOTER.format(0, 3) == run_cli("tools", "--root", root, "--limit", "0").stdout.strip()
    assert "searched" not in run_cli("tools", "--root", root, "--limit", "2", "--json").stdout
    assert "searched" not in run_cli("tools", "--root", root, "--limit", "2", "--all").stdout
    named = run_cli("tools", "--root", root, "--limit", "1", "--json", paths[0], paths[2])
    assert newest_first(named) == ["cmd0", "cmd2"]
    # --since drops transcripts modified before it; the footer counts only the rest.
    since = run_cli("tools", "--root", root, "--since", "2023-11-14T22:13:21Z", "--limit", "1")
    assert since.stdout.splitlines()[-1] == FOOTER.format(1, 2)


def test_default_cap_is_fifty(tmp_path):
    root = tmp_path / "projects"
    for i in range(52):
        Session(cwd="/w/p").prompt("p").bash(f"c{i}").save_project(root, mtime=1_700_000_000 + i)
    lines = run_cli("commands", "--root", root).stdout.splitlines()
    assert len(lines) == 51 and lines[-1] == FOOTER.format(50, 52) and "c1" not in {l.split()[-1] for l in lines}
    assert len(run_cli("commands", "--root", root, "--all").stdout.splitlines()) == 52


def test_path_errors_and_silent_transcripts(tmp_path):
    missing = run_cli("commands", tmp_path / "nope.jsonl")
    assert missing.returncode == 2 and missing.stdout == ""
    assert missing.stderr.startswith("Usage: tc-transcript commands [OPTIONS] [PATHS]...\n")
    assert "File '" in missing.stderr and "does not exist." in missing.stderr
    assert run_cli("mcp", tmp_path).returncode == 2
    file_root = tmp_path / "file"
    file_root.write_text("")
    assert "Directory '" in run_cli("permissions", "--root", file_root).stderr
    # No entry with envelope metadata: no session id, no rows, no error.
    quiet = tmp_path / "quiet.jsonl"
    quiet.write_text('{"type":"mode","sessionId":"x","mode":"plan"}\n')
    done = run_cli("tools", "--json", quiet)
    assert (done.returncode, done.stdout) == (0, "")


def test_named_file_whose_name_is_not_utf8(tmp_path):
    path = os.fsdecode(os.fsencode(tmp_path) + b"/./\xff.jsonl")
    with open(path, "w") as f:
        f.write(Session().prompt("p").bash("make").text())
    done = run_cli("tools", "--json", path)
    assert done.returncode == 0, done.stderr
    assert [r["path"] for r in json_lines(done.stdout)] == [f"{tmp_path}/\ufffd.jsonl"]


def test_commands_tally(tmp_path):
    s = Session().prompt("p")
    for command in ["make", "pytest", "make", "ls", "pytest", "make"]:
        s.bash(command)
    s.bash("Make")
    path = s.save(tmp_path)
    assert json_lines(run_cli("commands", "--json", path).stdout) == [
        {"prefix": "make", "count": 3}, {"prefix": "pytest", "count": 2}, {"prefix": "ls", "count": 1},
        {"prefix": "Make", "count": 1}]
    text = run_cli("commands", path).stdout.splitlines()
    assert len(text) == 4 and text[0].split() == ["3", "make"]


def test_permissions_lists_denials_only(tmp_path):
    s = Session().prompt("p")
    s.bash("rm -rf /", said="never")
    s.call("ExitPlanMode", {"plan": "x"}, said="no plan")
    s.call("ExitSpecMode", {"plan": "x"}, said="an alias of ExitPlanMode")
    s.call("AskUserQuestion", {"questions": []}, said="no")
    s.bash("false", result="exit 1", is_error=True)
    s.edit("/w/app/a.py", said="")
    path = s.save(tmp_path)
    rows = json_lines(run_cli("permissions", "--json", path).stdout)
    assert [(r["tool"], r["command"], r["file_path"], r["user_said"]) for r in rows] == [
        ("Bash", "rm -rf /", None, "never"), ("Edit", None, "/w/app/a.py", "")]
    assert list(rows[0]) == ["ts", "session", "path", "tool", "command", "file_path", "denial_kind", "user_said"]
    assert run_cli("permissions", path).stdout.splitlines() == ["Bash rm -rf / \u2192 never", "Edit /w/app/a.py"]


def test_mcp_summaries(tmp_path):
    s = Session().prompt("p")
    for name in ["mcp__t__create_a", "mcp__t__create_a", "mcp__t__create_b",
                 "mcp__s__get_x", "mcp__s__list_y", "mcp__s__create_z"]:
        s.call(name, {})
    u = Session().prompt("p")
    for tool, n in [("one", 2), ("five", 5), ("two", 2)]:
        for _ in range(n):
            u.call(f"mcp__u__{tool}", {})
    u.bash("ls")
    paths = [s.save(tmp_path), u.save(tmp_path)]
    rows = json_lines(run_cli("mcp", "--json", *paths).stdout)
    assert rows == [
        {"server": "u", "read": 0, "write": 9, "total": 9, "tools": {"five": 5, "one": 2, "two": 2}},
        {"server": "s", "read": 2, "write": 1, "total": 3, "tools": {"get_x": 1, "list_y": 1, "create_z": 1}},
        {"server": "t", "read": 0, "write": 3, "total": 3, "tools": {"create_a": 2, "create_b": 1}},
    ]
    assert [line.split()[0] for line in run_cli("mcp", *paths).stdout.splitlines()] == ["u", "s", "t"]
    assert run_cli("mcp", "--json", tmp_path / "none.jsonl").returncode == 2


def test_closed_pipe_ends_quietly(tmp_path):
    s = Session().prompt("p")
    for i in range(3000):
        s.bash(f"echo {i} " + "x" * 40)
    path = s.save(tmp_path)
    assert read_first_line_and_close("tools", "--json", path) == (0, b"")
