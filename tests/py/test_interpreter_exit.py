"""A program that ends while its daemon threads are inside calls of the module ends with its
own status: the threads that come back for the interpreter lock after finalization began
never take it, and the process neither aborts nor loses the status."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Each program starts the same: the module, a store and its temporary directory.
START = textwrap.dedent("""
    import json, os, pathlib, sys, tempfile, threading, time
    sys.path.insert(0, {here!r})
    from re_zizavezozi import _native
    from mining_spec import Finding, spec
    from snapshot_client import LIMITS, NATIVE, Client, acquired_handle, write_transcript

    call, ending, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    tmp = pathlib.Path(tempfile.mkdtemp(dir={tmp!r}))
    os.environ["TMPDIR"] = str(tmp)
    store = _native.NativeSnapshotStore("{{}}")
""")

# Four daemon threads each loop over one call, `once`; the main thread waits until every one
# of them has finished a call (so each is back inside its loop), then ends as `ending` says.
# An object whose finalizer sleeps keeps the interpreter finalizing long enough for every
# thread to come back from its call meanwhile.
END = textwrap.dedent("""
    looping = threading.Semaphore(0)
    def loop():
        once()
        looping.release()
        while True:
            once()

    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    for _ in range(4):
        assert looping.acquire(timeout=60)

    class Linger:
        def __del__(self, sleep=time.sleep):
            sleep(0.2)
    linger = Linger()
    if ending == "exit":
        sys.exit(status)
    raise RuntimeError("the main thread fails")
""")

PROGRAM = START + textwrap.dedent("""
    path = write_transcript(tmp / "projects" / "-w" / "s.jsonl", 2000, pad=200)
    raw = path.read_bytes()
    client = Client(store)
    handle = json.dumps(acquired_handle(client, path)[0])

    def once():
        if call == "stats":
            assert client.send("stats")["status"] == "ok"
        elif call == "tail":
            assert client.send("tail", path=str(path), count=100)["status"] == "ok"
        elif call == "borrow":
            limits = json.dumps({{"limits": LIMITS, "deadline_unix_ms": int(time.time() * 1000) + 60_000}})
            store.borrow(handle, client.context, limits, _native.SnapshotCancellation())
        else:
            _native.parse_bytes(raw)
""") + END


def run_program(program, tmp_path, call, ending, status):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", program.format(here=HERE, tmp=str(tmp_path)), call, ending,
                           str(status)], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == status, done.stderr
    assert "terminate" not in done.stderr and "FATAL" not in done.stderr
    if ending == "raise":
        assert done.stderr.rstrip().endswith("RuntimeError: the main thread fails")
    else:
        assert done.stderr == ""


@pytest.mark.parametrize("call", ["stats", "tail", "borrow", "parse_bytes"])
@pytest.mark.parametrize("ending, status", [("exit", 7), ("raise", 1)])
def test_daemon_threads_inside_calls_leave_the_exit_status_alone(tmp_path, call, ending, status):
    run_program(PROGRAM, tmp_path, call, ending, status)


# The same ending while the daemon threads run mining callbacks written in Python: a callback
# that gives the interpreter lock up (as any Python code may) and asks for it back after
# finalization began must not unwind through the module. Each case runs a few times, as the
# threads need only be inside a callback at the right moment.
MINING = START + textwrap.dedent("""
    path = write_transcript(tmp / "projects" / "-w" / "s.jsonl", 40, pad=50)
    parsed = list(_native.parse_bytes(path.read_bytes()).events)
    client = Client(store)
    handle = acquired_handle(client, path)[0]
    review = spec(["review_comment"], review={{"surfaces": ["typed"]}})

    class Pattern:
        def search(self, text):
            return sum(range(3000)) and text

    def findings(text):
        yield Finding("f" * (sum(range(3000)) % 7), "a.py", 1, 1)

    formats = [("py", Pattern(), findings, True)]
    store.register_mining_policy("review", "1", review, formats)

    def once():
        if call == "mine_events":
            _native.mine_events(parsed, review, [f[:3] for f in formats])
        elif call == "scope.mine":
            limits = json.dumps({{"limits": LIMITS, "deadline_unix_ms": int(time.time() * 1000) + 60_000}})
            store.borrow(json.dumps(handle), client.context, limits, _native.SnapshotCancellation()).mine(
                review, formats)
        else:
            view = {{"handle": handle, "classifier": NATIVE, "selectors": [], "attachments": []}}
            client.send("mine", view=view, policy={{"id": "review", "version": "1"}})
""") + END


@pytest.mark.parametrize("call", ["mine_events", "scope.mine", "mine request"])
@pytest.mark.parametrize("ending, status", [("exit", 3), ("raise", 1)])
def test_daemon_threads_inside_mining_callbacks_leave_the_exit_status_alone(tmp_path, call, ending, status):
    for _ in range(3):
        run_program(MINING, tmp_path, call, ending, status)
