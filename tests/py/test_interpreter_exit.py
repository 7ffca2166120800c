"""A program that ends while its daemon threads are inside calls of the module ends with its
own status: the threads that come back for the interpreter lock after finalization began
never take it, and the process neither aborts nor loses the status."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

# Four daemon threads each loop over one call; the main thread waits until every one of them
# has finished a call (so each is back inside its loop), then ends as `ending` says. An object
# whose finalizer sleeps keeps the interpreter finalizing long enough for every thread to
# come back from its call meanwhile.
PROGRAM = textwrap.dedent("""
    import json, os, pathlib, sys, tempfile, threading, time
    sys.path.insert(0, {here!r})
    from re_zizavezozi import _native
    from test_snapshot_store import LIMITS, Client, acquired_handle, write_transcript

    call, ending = sys.argv[1], sys.argv[2]
    tmp = pathlib.Path(tempfile.mkdtemp(dir={tmp!r}))
    os.environ["TMPDIR"] = str(tmp)
    store = _native.NativeSnapshotStore("{{}}")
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
        sys.exit(7)
    raise RuntimeError("the main thread fails")
""")


@pytest.mark.parametrize("call", ["stats", "tail", "borrow", "parse_bytes"])
@pytest.mark.parametrize("ending, status", [("exit", 7), ("raise", 1)])
def test_daemon_threads_inside_calls_leave_the_exit_status_alone(tmp_path, call, ending, status):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", PROGRAM.format(here=HERE, tmp=str(tmp_path)), call, ending],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == status, done.stderr
    assert "terminate" not in done.stderr
    if ending == "raise":
        assert done.stderr.rstrip().endswith("RuntimeError: the main thread fails")
    else:
        assert done.stderr == ""
