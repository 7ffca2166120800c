"""Round trips a second of the snapshot store's two cheapest requests, `describe` and
`renew` of one held lease, from one Python thread and from 8 threads sharing the store
(each request releases the interpreter lock while it works). Each figure is the best of
--repeat runs of --seconds each. Runs alone or through run.py (`--py bench/bench_snapshot_rpc.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_snapshot_rpc.py [--seconds 2] [--repeat 3]
"""

import argparse
import json
import os
import pathlib
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "py"))

from test_snapshot_store import Client, write_transcript  # noqa: E402
from re_zizavezozi import _native  # noqa: E402


def round_trips(store, path, operation: str, threads: int, seconds: float) -> float:
    """Requests a second over all threads; each thread holds its own lease."""
    clients = [Client(store, claimant=f"bench-{i}") for i in range(threads)]
    handles = []
    for c in clients:
        reply = c.acquire(path)
        assert reply["status"] == "ok", reply
        handles.append(reply["data"]["description"]["handle"])
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def run(i):
        client, handle = clients[i], handles[i]
        flag = _native.SnapshotCancellation()
        request = json.dumps({"schema": "tc-transcript.snapshot/1", "id": "b", "operation": operation,
                              "handle": handle})
        start.wait()
        n = 0
        while not stop.is_set():
            reply = store.request(request, client.context, flag)
            n += 1
        assert json.loads(reply)["status"] == "ok", reply
        counts[i] = n

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - began
    for c, h in zip(clients, handles):
        c.release(h)
    return sum(counts) / elapsed


def rpc_figures(seconds: float, repeat: int):
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TMPDIR"] = tmp
        path = write_transcript(pathlib.Path(tmp) / "projects" / "-home-dev-bench" / "s.jsonl", 200)
        store = _native.NativeSnapshotStore("{}")
        for operation in ("describe", "renew"):
            for threads in (1, 8):
                best = max(round_trips(store, path, operation, threads, seconds) for _ in range(repeat))
                yield {"name": f"snapshot_rpc.{operation}.threads_{threads}", "figure": best, "unit": "round trips/s"}


def benchmarks(corpus):
    yield from rpc_figures(2.0, int(os.environ.get("RZ_BENCH_REPEAT", "3")))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for row in rpc_figures(args.seconds, args.repeat):
        print(f"{row['name']:<40} {row['figure']:>12.0f} {row['unit']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
