"""Ctrl-C on the command line outside grep and watch: the process ends at once with status
130 and no traceback, also while the run is blocked writing to a reader that does not read
(it never reaches another check of its own) and before the run has begun (the entry's
imports); an interrupted corpus leaves the extract it would have replaced."""

import importlib.metadata
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from cli_transcripts import PACKAGE_PARENT, Session, _command

NEEDLE = "needle"


def wait_until(predicate, what, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.001)


def blocked_writing(pid):
    """The main thread sleeps in a write to a full pipe (the name differs between kernels)."""
    try:
        wchan = pathlib.Path(f"/proc/{pid}/wchan").read_text()
    except FileNotFoundError:
        return False
    return wchan.endswith("pipe_write") or wchan == "pipe_wait"


def ctrlc_in_place(pid):
    """The run has begun: its Ctrl-C thread exists."""
    try:
        return any((task / "comm").read_text().strip() == "ctrl-c" for task in pathlib.Path(f"/proc/{pid}/task").iterdir())
    except FileNotFoundError:
        return False


def interrupt(proc, when, what):
    try:
        wait_until(lambda: proc.poll() is not None or when(proc.pid), what)
        assert proc.poll() is None, f"the run ended before it was interrupted: {proc.stderr.read()!r}"
        proc.send_signal(signal.SIGINT)
        # Generous: the process must end at all, without being read from.
        status = proc.wait(timeout=10)
    finally:
        proc.kill()
        proc.wait()
    return status, proc.stderr.read().decode()


def session(calls, tag=""):
    s = Session().prompt("start")
    for i in range(calls):
        s.bash(f"echo {NEEDLE} {tag}{i} " + "x" * 40, result=f"{NEEDLE} {tag}{i} out")
    return s


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """One transcript of 3,000 tool calls, a root of 800 small sessions, and 3,000 rows for
    digest: each command's output is far more than a pipe holds."""
    base = tmp_path_factory.mktemp("ctrlc")
    big = session(3000).save(base / "one")
    root = base / "root"
    for i in range(800):
        Session(cwd=f"/w/app{i % 8}").prompt(f"task {i} " + "y" * 60).bash(f"make {i}").save_project(root, 1_700_000_000 + i)
    rows = base / "rows.json"
    rows.write_text(json.dumps([{"tool": "Bash", "input": {"command": f"echo {i} " + "z" * 60}} for i in range(3000)]))
    return {"big": big, "root": root, "rows": rows}


COMMANDS = {
    "stats": lambda i: (["stats", "--per-file", "--all", "--root", i["root"]], None),
    "show": lambda i: (["show", "--all", i["big"]], None),
    "tools": lambda i: (["tools", i["big"]], None),
    "list": lambda i: (["list", "--all", "--root", i["root"]], None),
    "corpus": lambda i: (["corpus", NEEDLE, i["big"], "--window", "20", "--out", "/dev/stdout"], None),
    "digest": lambda i: (["digest"], i["rows"]),
}


@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_ctrl_c_ends_a_run_blocked_on_its_output(inputs, tmp_path, command):
    args, stdin_path = COMMANDS[command](inputs)
    argv, env = _command(args, tmp_path, None)
    with open(stdin_path or os.devnull, "rb") as stdin:
        proc = subprocess.Popen(argv, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    status, err = interrupt(proc, blocked_writing, f"{command} never filled its output pipe")
    assert (status, err) == (130, "")


def test_interrupted_corpus_keeps_the_previous_extract(tmp_path):
    # A run can still finish its extract between the moment its Ctrl-C thread is seen and the
    # signal's arrival (a starved test on a loaded machine): then it is tried again on more
    # input, since only an interrupted run shows the property.
    for calls in (4000, 16000, 48000):
        inputs = tmp_path / f"in{calls}"
        transcripts = [session(calls, tag=f"f{k}-").save(inputs) for k in range(6)]
        out = tmp_path / "extract.txt"
        out.write_text("previous extract\n")
        out.chmod(0o640)
        argv, env = _command(["corpus", NEEDLE, *transcripts, "--out", out], tmp_path, None)
        proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        status, err = interrupt(proc, ctrlc_in_place, "corpus never began")
        assert status == 130
        if "bytes written" in err:
            continue
        assert err == ""
        assert out.read_text() == "previous extract\n"
        assert sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("in")) == ["extract.txt"]
        return
    pytest.fail("every corpus run finished before its Ctrl-C arrived")


def test_corpus_replaces_a_regular_extract_keeping_its_mode(tmp_path):
    transcript = session(3).save(tmp_path / "in")
    argv, env = _command(["corpus", NEEDLE, transcript, "--window", "0", "--out", tmp_path / "link"], tmp_path, None)
    out = tmp_path / "extract.txt"
    out.write_text("previous extract\n")
    out.chmod(0o604)
    (tmp_path / "link").symlink_to(out.name)
    done = subprocess.run(argv, capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    # Written through the link, which stays one; the file keeps its mode.
    assert (tmp_path / "link").is_symlink()
    assert out.read_text() == f"{NEEDLE}\n"
    assert out.stat().st_mode & 0o7777 == 0o604
    assert sorted(p.name for p in tmp_path.iterdir()) == ["extract.txt", "in", "link"]
    # A new extract gets 0666 less the umask.
    fresh = tmp_path / "fresh.txt"
    argv, env = _command(["corpus", NEEDLE, transcript, "--out", fresh], tmp_path, None)
    done = subprocess.run(argv, capture_output=True, env=env, timeout=60, preexec_fn=lambda: os.umask(0o027))
    assert done.returncode == 0, done.stderr
    assert fresh.stat().st_mode & 0o7777 == 0o640


def _native_loaded(pid):
    try:
        return "_native" in pathlib.Path(f"/proc/{pid}/maps").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False


def test_ctrl_c_while_the_entry_imports_ends_with_130(tmp_path):
    # The console script as the installer writes it, for the entry point the distribution names.
    (entry,) = importlib.metadata.entry_points(group="console_scripts", name="tc-transcript")
    script = tmp_path / "bin" / "tc-transcript"
    script.parent.mkdir()
    script.write_text(f"#!{sys.executable}\n# -*- coding: utf-8 -*-\nimport re\nimport sys\n"
                      f"from {entry.module} import {entry.attr}\nif __name__ == '__main__':\n"
                      "    sys.argv[0] = re.sub(r'(-script\\.pyw|\\.exe)?$', '', sys.argv[0])\n"
                      f"    sys.exit({entry.attr}())\n")
    script.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "TORVANE_CODE_SESSION_ID"}
    env.update(HOME=str(tmp_path), PYTHONPATH=PACKAGE_PARENT)
    landed = 0
    for _ in range(5):
        proc = subprocess.Popen([script, "list", "--root", tmp_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        try:
            # Stopped as soon as the native module is being loaded: the interrupt lands in
            # the imports, before the run has taken SIGINT.
            wait_until(lambda: proc.poll() is not None or _native_loaded(proc.pid), "the module never loaded", 30)
            proc.send_signal(signal.SIGSTOP)
            if ctrlc_in_place(proc.pid):
                continue
            landed += 1
            proc.send_signal(signal.SIGINT)
            proc.send_signal(signal.SIGCONT)
            out, err = proc.communicate(timeout=30)
        finally:
            proc.kill()
            proc.wait()
        assert (proc.returncode, out, err) == (130, b"", b"")
    assert landed > 0


def test_importing_the_package_leaves_sigint_to_python():
    # Only the console script's entry module takes SIGINT early; any other program that
    # imports the package, whatever its name, keeps Python's handler.
    code = ("import sys; sys.argv[0] = '/usr/bin/tc-transcript'; import signal, re_zizavezozi, re_zizavezozi.cli; "
            "print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)")
    env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert (done.returncode, done.stdout, done.stderr) == (0, "True\n", "")
