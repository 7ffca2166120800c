"""The `tc-transcript` command line end to end: the console script run as a real
subprocess over temporary projects trees."""

import importlib.metadata
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

import cli_transcripts
from re_zizavezozi import _native

# The package as this test imported it, so that a script run from another directory finds it.
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(_native.__file__)))
SESSION = "0b5e8f3a-1111-4222-8333-944445555666"
LINE = json.dumps({"type": "user", "uuid": "u1", "sessionId": SESSION, "timestamp": "2025-01-01T00:00:00Z",
                   "message": {"role": "user", "content": "hi"}}) + "\n"


@pytest.fixture
def cli(tmp_path):
    """Runs the console script's entry as a program named tc-transcript; HOME is a fresh
    directory, so the default roots are empty."""
    script = tmp_path / "bin" / "tc-transcript"
    script.parent.mkdir()
    script.write_text(f"#!{sys.executable}\nimport sys\nfrom re_zizavezozi.cli import main\nsys.exit(main())\n")
    script.chmod(0o755)
    home = tmp_path / "home"
    home.mkdir()

    def run(*args, env=None, input=None, cwd=None):
        full_env = {k: v for k, v in os.environ.items() if k != "TORVANE_CODE_SESSION_ID"}
        full_env.update(HOME=str(home), TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
        full_env.update(env or {})
        argv = [os.fsencode(script)] + [a if isinstance(a, bytes) else os.fsencode(str(a)) for a in args]
        return cli_transcripts.run(argv, capture_output=True, env=full_env, input=input, cwd=cwd, timeout=60)

    run.script = script
    run.home = home
    return run


def make_projects(root: pathlib.Path, count: int, project="-home-dev-app", start=1_700_000_000):
    """`count` transcripts, the i-th modified `start + i` seconds after the epoch."""
    paths = []
    for i in range(count):
        path = root / project / f"{i:08x}-0000-4000-8000-000000000000.jsonl"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(LINE * (i + 1))
        os.utime(path, (start + i, start + i))
        paths.append(path)
    return paths


def text(result) -> str:
    return result.stdout.decode()


def err(result) -> str:
    return result.stderr.decode()


def test_no_arguments_prints_the_long_help_on_stderr(cli):
    r = cli()
    assert r.returncode == 2
    assert r.stdout == b""
    assert err(r).startswith("Investigate Torvane Code transcripts: list, show, grep, and stats.\n\n"
                             "Usage: tc-transcript [COMMAND]\n")
    assert "--version" not in err(r)
    for name in ("list", "show", "grep", "corpus", "stats", "watch", "corrections"):
        assert f"\n  {name} " in err(r)


def test_version_and_help_go_to_stdout(cli):
    r = cli("--version")
    assert (r.returncode, err(r)) == (0, "")
    assert text(r) == f"tc-transcript {importlib.metadata.version('tc-transcript')}\n"
    r = cli("list", "--help")
    assert (r.returncode, err(r)) == (0, "")
    assert text(r).startswith("List discovered transcripts, newest first\n\nUsage: tc-transcript list [OPTIONS]\n")
    assert "[default: torvane] [possible values: torvane, codex, all]" in text(r)
    r = cli("grep", "--help")
    assert r.returncode == 0
    assert text(r).startswith("Search transcripts with finite read, event, source, output, and time limits.")


@pytest.mark.parametrize("args, piece", [
    (["help"], "error: unrecognized subcommand 'help'"),
    (["list", "--version"], "error: unexpected argument '--version' found"),
    (["list", "--provider", "Codex"], "error: invalid value 'Codex' for '--provider <PROVIDER>'"),
    (["list", "--limit", "-1"], "error: a value is required for '--limit <LIMIT>' but none was supplied"),
    (["show"], "error: the following required arguments were not provided:\n  <PATH>"),
    (["grep", "--scan-json", "--json", "x"], "error: the argument '--scan-json' cannot be used with '--json'"),
    (["watch", "--poll", "-1"], "'-1' is not a non-negative number of seconds"),
    (["corrections", "bogus"], "error: unrecognized subcommand 'bogus'"),
    (["corrections"], "Read and write the shared code-correction ledger\n\nUsage: tc-transcript corrections <COMMAND>"),
])
def test_usage_errors_exit_2(cli, args, piece):
    r = cli(*args)
    assert r.returncode == 2
    assert r.stdout == b""
    assert piece in err(r)


def test_list_text_and_json(cli, tmp_path):
    root = tmp_path / "projects"
    paths = make_projects(root, 3)
    # Equal times are ordered by path; a larger file shows its size in KB.
    (root / "-home-dev-app" / "z.jsonl").write_text("x" * 1536)
    os.utime(root / "-home-dev-app" / "z.jsonl", (1_700_000_002, 1_700_000_002))
    (root / "-home-dev-app" / "notes.txt").write_text("not a transcript")
    r = cli("list", "--root", root)
    assert (r.returncode, err(r)) == (0, "")
    lines = text(r).splitlines()
    expected_paths = [paths[2], root / "-home-dev-app" / "z.jsonl", paths[1], paths[0]]
    for line, path in zip(lines, expected_paths):
        st = path.stat()
        minute = time.strftime("%Y-%m-%d %H:%M", time.gmtime(st.st_mtime))
        size = f"{st.st_size}B" if st.st_size < 1024 else f"{st.st_size / 1024:.1f}KB"
        assert line == f"{minute} {size:>8} {path}"
    assert lines[-1] == f"4 transcripts under {root}"

    r = cli("list", "--root", root, "--json", "--limit", "2")
    rows = [json.loads(line) for line in text(r).splitlines()]
    assert [row["path"] for row in rows] == [str(p) for p in expected_paths[:2]]
    for row in rows:
        st = os.stat(row["path"])
        assert list(row) == ["path", "mtime", "size"]
        assert row["size"] == st.st_size and row["mtime"] == pytest.approx(st.st_mtime, abs=1e-6)


def test_list_limits_and_filters(cli, tmp_path):
    root = tmp_path / "projects"
    make_projects(root, 60)
    make_projects(root, 2, project="-home-dev-other", start=1_600_000_000)
    assert text(cli("list", "--root", root)).splitlines()[-1] == f"50 of 62 transcripts under {root}"
    assert len(text(cli("list", "--root", root, "--all", "--limit", "3")).splitlines()) == 63
    assert text(cli("list", "--root", root, "--limit", "0")) == f"0 of 62 transcripts under {root}\n"
    assert text(cli("list", "--root", root, "--project", "other")).splitlines()[-1] == f"2 transcripts under {root}"
    assert text(cli("list", "--root", root, "--contains", "0000003b")).count("\n") == 2
    # A missing root lists nothing; the default root lives under HOME.
    assert text(cli("list", "--root", tmp_path / "missing")) == f"0 transcripts under {tmp_path / 'missing'}\n"
    assert text(cli("list")) == "0 transcripts under ~/.torvane/projects\n"
    assert cli("list", "--json").stdout == b""


def test_list_codex_rollouts(cli, examples_root):
    r = cli("list", "--provider", "codex", "--codex-root", examples_root / "codex" / "sessions", "--json")
    rows = [json.loads(line) for line in text(r).splitlines()]
    assert rows and all(list(row) == ["path", "mtime", "size", "session_id", "compressed"] for row in rows)
    assert all(row["path"].endswith(row["session_id"] + ".jsonl") for row in rows)
    r = cli("list", "--provider", "all", "--root", examples_root / "projects", "--codex-root",
            examples_root / "codex" / "sessions")
    assert text(r).splitlines()[-1].endswith(f"under {examples_root / 'projects'} and {examples_root / 'codex' / 'sessions'}")


def test_list_root_that_is_a_file(cli, tmp_path):
    f = tmp_path / "it's a file"
    f.write_text("")
    r = cli("list", "--root", f)
    assert r.returncode == 2
    assert err(r) == ("Usage: tc-transcript list [OPTIONS]\nTry 'tc-transcript list --help' for help.\n\n"
                      f"Error: Invalid value for '--root': Directory \"{f}\" is a file.\n")
    r = cli("list", "--provider", "codex", "--codex-root", f)
    assert r.returncode == 2 and "Invalid value for '--codex-root': Directory" in err(r)


def test_non_utf8_path_arguments(cli, tmp_path):
    raw = os.fsencode(tmp_path) + b"/proj\xff"
    os.mkdir(raw)
    os.makedirs(raw + b"/-home-x")
    with open(raw + b"/-home-x/s.jsonl", "w") as f:
        f.write(LINE)
    r = cli("list", "--root", raw)
    assert r.returncode == 0
    assert text(r).splitlines()[0].endswith(f"{tmp_path}/proj\ufffd/-home-x/s.jsonl")
    assert json.loads(text(cli("list", "--root", raw, "--json")))["path"] == f"{tmp_path}/proj\ufffd/-home-x/s.jsonl"
    as_file = os.fsencode(tmp_path) + b"/file\xfe"
    open(as_file, "w").close()
    r = cli("list", "--root", as_file)
    assert r.returncode == 2 and f"Directory '{tmp_path}/file\ufffd' is a file." in err(r)
    # A text option refuses bytes that are not UTF-8.
    r = cli("list", "--project", b"\xff")
    assert r.returncode == 2 and "invalid UTF-8 was detected in one or more arguments" in err(r)


def test_closed_pipe_ends_quietly(cli, tmp_path):
    root = tmp_path / "projects"
    make_projects(root, 2000)  # well beyond the pipe's own buffer, so the writer meets the closed end
    reader = subprocess.Popen(["head", "-1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    env = dict(os.environ, HOME=str(cli.home), PYTHONPATH=PACKAGE_PARENT)
    writer = subprocess.run([cli.script, "list", "--root", root, "--all"], stdout=reader.stdin, stderr=subprocess.PIPE,
                            env=env, timeout=60)
    reader.stdin.close()
    first = reader.stdout.read()
    reader.wait()
    assert writer.returncode == 0
    assert writer.stderr == b""
    assert first.count(b"\n") == 1


def test_empty_home_uses_the_password_database(cli, tmp_path):
    import pwd
    r = cli("list", env={"HOME": ""}, cwd=tmp_path)
    assert r.returncode == 0
    home = pwd.getpwuid(os.getuid()).pw_dir
    footer = text(r).splitlines()[-1]
    assert footer.endswith("transcripts under ~/.torvane/projects") or footer.endswith(f"under {home}/.torvane/projects")
    assert not (tmp_path / ".torvane").exists()


def _uid_without_password_entry():
    import pwd
    for uid in range(54321, 54421):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    pytest.skip("no free user id")


NO_HOME_ERROR = ("Error: no home directory: HOME is not an absolute path and the user has no entry in the password "
                 "database\n")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to run as a user without a password entry")
@pytest.mark.parametrize("home", [None, "relative/home"])
def test_without_a_home_directory_only_the_commands_needing_it_fail(home):
    import shutil
    import tempfile
    uid = _uid_without_password_entry()
    work = pathlib.Path(tempfile.mkdtemp())
    try:
        work.chmod(0o755)
        transcript = work / "t.jsonl"
        transcript.write_text(LINE)
        transcript.chmod(0o644)
        env = {k: v for k, v in os.environ.items() if k not in ("HOME", "TORVANE_CODE_SESSION_ID")}
        env.update(TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
        if home is not None:
            env["HOME"] = home
        code = "import sys; from re_zizavezozi.cli import main; sys.argv[0] = 'tc-transcript'; sys.exit(main())"

        def run(*args):
            argv = [setpriv, f"--reuid={uid}", f"--regid={uid}", "--clear-groups", sys.executable, "-c", code]
            return subprocess.run(argv + [str(a) for a in args], capture_output=True, text=True, env=env, cwd=work,
                                  timeout=60)

        setpriv = shutil.which("setpriv")
        if setpriv is None or run("--version").returncode != 0:
            pytest.skip("the interpreter cannot run as another user here")
        for args in (["stats", transcript], ["show", transcript], ["tools", transcript], ["list", "--root", work],
                     ["stats", "--root", work]):
            done = run(*args)
            assert (done.returncode, "Traceback" in done.stderr) == (0, False), (args, done.stderr)
        for args in (["list"], ["stats"], ["list", "--root", work, "--provider", "all"], ["watch"],
                     ["corrections", "query", "--since", "0"], ["corrections", "add", "--session", "s", "--source",
                                                                "x", "--anchor", "a", "--incorrect-file", "f"]):
            done = run(*args)
            assert (done.returncode, done.stdout, done.stderr) == (1, "", NO_HOME_ERROR), args
        assert sorted(p.name for p in work.iterdir()) == ["t.jsonl"]
    finally:
        shutil.rmtree(work)


def test_scratchpad(cli, tmp_path):
    tmp = tmp_path / "tmp"
    older = tmp / f"torvane-{os.getuid()}" / "-proj-a" / SESSION / "scratchpad"
    newer = tmp / f"torvane-{os.getuid()}" / "-proj-b" / SESSION / "scratchpad"
    older.mkdir(parents=True)
    newer.mkdir(parents=True)
    os.utime(older, (1_600_000_000, 1_600_000_000))
    env = {"TMPDIR": str(tmp)}
    r = cli("scratchpad", "--session", SESSION, env=env)
    assert (r.returncode, text(r), err(r)) == (0, f"{os.path.realpath(newer)}\n", "")
    assert text(cli("scratchpad", env=dict(env, TORVANE_CODE_SESSION_ID=SESSION))) == f"{os.path.realpath(newer)}\n"
    upper = SESSION.upper()
    r = cli("scratchpad", "--session", upper, env=dict(env, TORVANE_CODE_SESSION_ID="ignored"))
    assert r.returncode == 1 and err(r) == f"scratchpad not found for session {upper}\n"
    r = cli("scratchpad", env=dict(env, TORVANE_CODE_SESSION_ID=""))
    assert r.returncode == 2 and err(r).endswith("\n\nError: Missing option '--session'.\n")
    r = cli("scratchpad", "--session", "abc", env=env)
    assert r.returncode == 2 and err(r) == ("Usage: tc-transcript scratchpad [OPTIONS]\nTry 'tc-transcript scratchpad "
                                            "--help' for help.\n\nError: invalid --session 'abc'; expected a UUID\n")
    r = cli("scratchpad", env=env)
    assert r.returncode == 2 and "--session <SESSION>" in err(r)
    # The project named after the working directory is the fallback when no user directory lists.
    work = tmp_path / "my.repo"
    work.mkdir()
    sanitized = "".join(c if c.isascii() and c.isalnum() else "-" for c in str(work))
    fallback = tmp / f"torvane-{os.getuid()}" / sanitized / "1b5e8f3a-1111-4222-8333-944445555666" / "scratchpad"
    fallback.mkdir(parents=True)
    r = cli("scratchpad", "--session", "1b5e8f3a-1111-4222-8333-944445555666", env=env, cwd=work)
    assert text(r) == f"{os.path.realpath(fallback)}\n"


def test_grep_and_corpus_run_without_transcripts(cli):
    r = cli("grep", "pattern", "-C", "2")
    assert r.returncode == 3
    assert err(r) == "warning: scan incomplete: No such file or directory\n"
    assert cli("corpus", "p").returncode == 2


def test_console_script_entry_ends_with_the_status_and_all_output(cli, tmp_path):
    # The installed script's own entry, which leaves the interpreter's last collection out.
    script = tmp_path / "entry" / "tc-transcript"
    script.parent.mkdir()
    script.write_text(f"#!{sys.executable}\nimport sys\nfrom _tc_transcript import main\nsys.exit(main())\n")
    script.chmod(0o755)
    make_projects(tmp_path / "projects", 40)
    env = {k: v for k, v in os.environ.items() if k != "TORVANE_CODE_SESSION_ID"}
    env.update(HOME=str(cli.home), TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
    for args in (["--version"], ["grep", "hi", "--root", tmp_path / "projects", "--all", "--json"],
                 ["grep", "absent", "--root", tmp_path / "projects", "--all"], ["help"]):
        r = cli_transcripts.run([script, *args], capture_output=True, env=env, timeout=60)
        expected = cli(*args)
        assert (r.returncode, r.stdout, r.stderr) == (expected.returncode, expected.stdout, expected.stderr)
        assert r.stdout or r.stderr


@pytest.fixture
def default_sigint():
    """Python's own Ctrl-C handler for the test, whatever the suite was started with (a
    background job of a non-interactive shell starts with SIGINT ignored)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_cli_main_in_process_restores_the_host_sigint_handler(tmp_path, monkeypatch, capfd, default_sigint):
    monkeypatch.setattr(sys, "argv", ["tc-transcript", "list", "--root", str(tmp_path)])
    assert _native.cli_main.__text_signature__ == "()"
    assert "sys.exit" in _native.cli_main.__doc__
    before = signal.getsignal(signal.SIGINT)
    assert _native.cli_main() == 0
    assert _native.cli_main() == 0
    assert capfd.readouterr().out == f"0 transcripts under {tmp_path}\n" * 2
    assert signal.getsignal(signal.SIGINT) is before
    with pytest.raises(KeyboardInterrupt):
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)
    monkeypatch.setattr(sys, "argv", ["tc-transcript", "list", "--limit"])
    assert _native.cli_main() == 2
    monkeypatch.setattr(sys, "argv", ["tc-transcript", 3])
    with pytest.raises(TypeError):
        _native.cli_main()
