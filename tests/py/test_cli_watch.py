"""`tc-transcript watch` through the real console script: lines for entries appended to
growing transcripts, the text and JSON forms, replay with --from-start, a real SIGINT
ending the run with status 0, a second watch in one process, and usage errors."""

import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from cli_transcripts import DEFAULT_SIGINT, assistant, at, cli_env, envelope, mode, spawn, tc, text, usage_error, user
from test_watch import Soak

USAGE = ("tc-transcript watch [OPTIONS]", "tc-transcript watch")


def append(path, *lines):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a", encoding="utf-8") as f:
        f.write("".join(json.dumps(line) + "\n" for line in lines))


# The text of the entries wait_primed appends; read_lines never returns their lines.
PROBE = "watch-primed-probe"


def read_lines(proc, n, timeout=10.0):
    """n lines of the running watch's stdout, waiting at most `timeout` seconds. Reads the
    descriptor itself: a buffered reader would keep lines that select() no longer sees."""
    fd = proc.stdout.fileno()
    pending = getattr(proc, "pending", b"")
    deadline = time.monotonic() + timeout

    def complete():
        return [line for line in pending.split(b"\n")[:-1] if PROBE.encode() not in line]

    while len(complete()) < n:
        left = deadline - time.monotonic()
        assert left > 0, f"only {pending!r}"
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 65536)
            assert chunk, f"watch ended early: {proc.stderr.read()!r}"
            pending += chunk
    lines, taken = pending.split(b"\n"), 0
    for end, line in enumerate(lines):
        taken += PROBE.encode() not in line
        if taken == n:
            break
    proc.pending = b"\n".join(lines[end + 1:])
    return [line.decode("utf-8") for line in lines[:end + 1] if PROBE.encode() not in line]


def wait_primed(proc, root, timeout=10.0, name="p"):
    """Returns once the watch has skipped what was there and is polling: a file made before
    that is skipped whole, one made after is printed, so new probe files are made until one
    shows. A fixed sleep would race a slow start on a loaded machine. Called again with
    another `name`, it returns once the watch has polled after the call."""
    fd = proc.stdout.fileno()
    pending = getattr(proc, "pending", b"")
    deadline = time.monotonic() + timeout
    for k in range(10_000):
        assert time.monotonic() < deadline, f"never primed: {pending!r}"
        append(root / "-probe" / f"{name}{k}.jsonl", user(PROBE, session="probe", uuid=f"probe-{name}-{k}"))
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            chunk = os.read(fd, 65536)
            assert chunk, f"watch ended early: {proc.stderr.read()!r}"
            pending += chunk
            if PROBE.encode() in pending:
                break
    proc.pending = pending


def interrupt(proc, timeout=5.0):
    proc.send_signal(signal.SIGINT)
    start = time.monotonic()
    status = proc.wait(timeout)
    return status, time.monotonic() - start


@pytest.fixture
def root(tmp_path):
    r = tmp_path / "projects"
    r.mkdir()
    return r


def test_growing_transcripts_in_text(tmp_path, root):
    session = root / "-p" / "s1.jsonl"
    append(session, user("before the watch", at(0)))
    proc = spawn(tmp_path, "watch", "--root", root, "--poll", "0.05")
    try:
        wait_primed(proc, root)  # what was there is skipped
        append(session, user("hello\nthere  ", "2025-01-01T10:00:00+02:00", session="abcdefghijk"),
               mode("s1"),
               assistant([text("done")], "2025-01-01T08:00:00Z", session="ünïcödé-session", isSidechain=True))
        append(root / "-p" / "s1" / "subagents" / "agent-a1.jsonl", {"type": "custom-title", "title": "t"},
               assistant([text("sub")], at(0), session="s1"))
        got = read_lines(proc, 5)
    finally:
        status, took = interrupt(proc)
    assert status == 0
    assert took < 2.0
    by_text = {line.rsplit(" ", 1)[-1]: line for line in got}
    assert by_text['there'] == "10:00:00 abcdefgh user  hello there"
    assert by_text['mode=plan'] == " " * 8 + " s1 mode  mode=plan"  # the mode entry's own session
    assert by_text['"done"'] == '08:00:00 ünïcödé- asst  [m] "done"'
    assert by_text['"sub"'] == '00:00:00 s1 asst* [m] "sub"'
    others = [line for line in got if " other* " in line]
    assert len(others) == 1 and others[0].startswith(" " * 8 + " s1 other* ")
    assert "before the watch" not in "\n".join(got)


def test_json_lines_and_replay(tmp_path, root):
    transcript = root / "-p" / "s1.jsonl"
    append(transcript, user("old", at(0)), envelope("system", at(1), "s1", subtype="x", content="c"), mode("s1"))
    proc = spawn(tmp_path, "watch", "--root", root, "--poll", "0.05", "--from-start", "--json")
    try:
        rows = [json.loads(line) for line in read_lines(proc, 3)]
    finally:
        status, _ = interrupt(proc)
    assert status == 0
    assert [list(r) for r in rows] == [["path", "session_id", "is_sidechain", "uuid", "kind", "role", "preview"]] * 3
    assert [(r["kind"], r["role"]) for r in rows] == [("user", "user"), ("system", None), ("mode", None)]
    assert rows[0]["path"] == str(transcript) and rows[0]["session_id"] == "s1" and rows[0]["is_sidechain"] is False
    assert rows[0]["preview"] == "old"
    assert rows[2]["uuid"] is None and isinstance(rows[1]["uuid"], str)


def test_sigint_while_sleeping_long(tmp_path, root):
    append(root / "-p" / "s.jsonl", user("x"))
    proc = spawn(tmp_path, "watch", "--root", root, "--poll", "5", "--from-start")
    try:
        read_lines(proc, 1)
        time.sleep(0.2)
    finally:
        status, took = interrupt(proc)
    assert status == 0
    # Well inside the 5 s poll: the interrupt cut the sleep short; the slack is for a loaded
    # machine, where starting to tear down alone can take most of a second.
    assert took < 2.5
    assert proc.stderr.read() == b""


def test_missing_default_root_and_poll_zero(tmp_path):
    proc = spawn(tmp_path, "watch", "--poll", "0")  # ~/.torvane/projects does not exist yet
    try:
        # The probes make the root once the watch runs: it is found after the start, as the
        # late file's is (a fixed sleep raced a slow start on a loaded machine).
        wait_primed(proc, tmp_path / ".torvane" / "projects")
        append(tmp_path / ".torvane" / "projects" / "-p" / "late.jsonl", user("late"))
        assert read_lines(proc, 1)[0].endswith("user  late")
    finally:
        status, _ = interrupt(proc)
    assert status == 0


def test_a_second_watch_in_one_process(tmp_path, root):
    # Both runs are stopped by a real SIGINT; the second still polls, so the flags of the
    # first did not survive it.
    append(root / "-p" / "s.jsonl", user("again"))
    # Each SIGINT is sent only once that run has printed its line, so it is polling and holds
    # the signal: a timer alone fired before a slow start on a loaded machine and met the
    # interpreter's own handler. Standard output goes through a pipe this script reads.
    script = DEFAULT_SIGINT + textwrap.dedent(f"""
        import os, signal, sys, threading, time
        from re_zizavezozi import _native
        out = os.dup(1)
        r, w = os.pipe()
        os.dup2(w, 1)
        os.close(w)
        printed = threading.Semaphore(0)
        def pump():
            pending = b""
            while chunk := os.read(r, 65536):
                os.write(out, chunk)
                pending += chunk
                *lines, pending = pending.split(b"\\n")
                for line in lines:
                    if line.endswith(b"user  again"):
                        printed.release()
        pumping = threading.Thread(target=pump)
        pumping.start()
        def stop_soon():
            printed.acquire()
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGINT)
        statuses = []
        for _ in range(2):
            sys.argv = ["tc-transcript", "watch", "--root", {str(root)!r}, "--from-start", "--poll", "0.05"]
            threading.Thread(target=stop_soon).start()
            statuses.append(_native.cli_main())
            sys.stdout.flush()
        print("statuses", statuses)
        sys.stdout.flush()
        os.dup2(out, 1)
        pumping.join()
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, env=cli_env(tmp_path), timeout=30)
    lines = done.stdout.decode().splitlines()
    assert done.returncode == 0, done.stderr
    assert lines[-1] == "statuses [0, 0]"
    assert sum(line.endswith("user  again") for line in lines) == 2


def test_root_that_is_a_file(tmp_path, root):
    a_file = root / "f.jsonl"
    a_file.write_text("")
    done = tc(tmp_path, "watch", "--root", root, "--root", a_file, timeout=10)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr == usage_error(*USAGE, f"Invalid value for '--root': Directory '{a_file}' is a file.")


def test_closed_pipe_ends_quietly(tmp_path, root):
    append(root / "-p" / "s.jsonl", *[user(f"line {i}") for i in range(3000)])
    script = f"{sys.executable} -m re_zizavezozi.cli watch --from-start --poll 0.05 --root '{root}' | head -1"
    done = subprocess.run(["bash", "-o", "pipefail", "-c", script], capture_output=True, env=cli_env(tmp_path),
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""


def test_replaced_and_rewritten_transcripts_print_what_they_did_not_print(tmp_path, root):
    transcript = root / "-p" / "s1.jsonl"

    def entries(prefix, ids):
        return [user(f"{prefix} {i}", uuid=f"{prefix}{i}") for i in ids]

    def rewrite(path, lines):
        path.write_text("".join(json.dumps(line) + "\n" for line in lines), encoding="utf-8")

    def printed(n):
        return [json.loads(line)["uuid"] for line in read_lines(proc, n)]

    append(transcript, *entries("a", range(20)))
    proc = spawn(tmp_path, "watch", "--root", root, "--poll", "0.05", "--json")
    try:
        wait_primed(proc, root)  # at the end of what is there
        # Renamed over, and deleted and made again, by a file holding the old lines and
        # three more: only the three.
        replacement = root / "-p" / "s1.tmp"
        rewrite(replacement, entries("a", range(23)))
        os.replace(replacement, transcript)
        assert printed(3) == ["a20", "a21", "a22"]
        transcript.unlink()
        wait_primed(proc, root, name="gone")  # a poll saw it gone
        rewrite(transcript, entries("a", range(26)))
        assert printed(3) == ["a23", "a24", "a25"]
        # Other lines where the ones read were, at no less length: read whole, each entry
        # printed once (those skipped at the start had not been).
        rewrite(replacement, entries("b", range(6)) + entries("a", range(28)))
        os.replace(replacement, transcript)
        assert printed(28) == [f"b{i}" for i in range(6)] + [f"a{i}" for i in [*range(20), 26, 27]]
        # Cut shorter than what was read: read again as a new file, its entries printed again.
        rewrite(transcript, entries("a", range(3)))
        assert printed(3) == ["a0", "a1", "a2"]
    finally:
        status, _ = interrupt(proc)
    assert status == 0


def test_from_start_prints_as_it_reads_and_stops_between_files(tmp_path, root):
    files, per_file = 30, 1000
    for n in range(files):
        append(root / "-p" / f"s{n:02d}.jsonl", *[user(f"entry {i} of file {n}") for i in range(per_file)])
    proc = spawn(tmp_path, "watch", "--root", root, "--poll", "5", "--from-start", "--json")
    try:
        first = read_lines(proc, 1)
    finally:
        proc.send_signal(signal.SIGINT)
    rest = proc.pending + proc.stdout.read()
    assert proc.wait(10) == 0
    printed = [json.loads(line) for line in first + rest.decode().splitlines()]
    assert printed[0]["path"].endswith("s00.jsonl")
    # The run stopped at the end of the file under way, not after the whole tree.
    assert len(printed) <= 2 * per_file, len(printed)
    assert len(printed) % per_file == 0


class CliFollower:
    """The console script's watch, its JSON lines read on a thread of their own."""

    def __init__(self, home, root, soak):
        self.proc = spawn(home, "watch", "--root", root, "--poll", "0.01", "--from-start", "--json")
        self.soak = soak
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def loop(self):
        for line in self.proc.stdout:
            self.soak.report([json.loads(line)["uuid"]])

    def rss(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmRSS:"))

    def stop(self):
        time.sleep(0.2)  # a few more polls: nothing may come again
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(10)
        self.thread.join()
        return status


def test_soak_writers_and_the_console_script(tmp_path, root):
    soak = Soak(root)
    follower = CliFollower(tmp_path, root, soak)
    try:
        soak.run(seconds=3.0)
    finally:
        assert follower.stop() == 0
    soak.check()
    assert all(soak.ops[op] for op in Soak.OPS), soak.ops
