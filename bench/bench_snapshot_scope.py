"""Reads through a snapshot scope over a leased transcript of about --megabytes (default
100), each against computing the same from parse_bytes views in Python: a prose page of
256 events, 256 single events, and an activity window of 9 turns around an anchor. Prints
the median of --rounds runs of each, and the one parse_bytes of the file that the Python
side needs first. Runs alone or through run.py (`--py bench/bench_snapshot_scope.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_snapshot_scope.py [--megabytes 100] [--rounds 5]
"""

import argparse
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "py"))

from re_zizavezozi import _native  # noqa: E402
from test_snapshot_store import LIMITS, Client  # noqa: E402

SESSION = "bench"


def write_session(path: pathlib.Path, megabytes: int) -> int:
    """Turns of a prompt, a tool call, its result and a reply, padded to the size asked for."""
    pad = "lorem ipsum " * 40
    target = megabytes << 20
    written = turns = 0
    with open(path, "w", encoding="utf-8") as f:
        while written < target:
            t = turns
            ts = f"2025-01-01T{(t // 3600) % 24:02d}:{(t // 60) % 60:02d}:{t % 60:02d}.000Z"
            base = {"sessionId": SESSION, "timestamp": ts, "isSidechain": False, "parentUuid": None}
            lines = [
                {**base, "type": "user", "uuid": f"u{t}a", "message": {"role": "user", "content": f"prompt {t} {pad}"}},
                {**base, "type": "assistant", "uuid": f"u{t}b", "message": {"model": "m", "content": [
                    {"type": "text", "text": f"working {t} {pad}"},
                    {"type": "tool_use", "id": f"call{t}", "name": "Bash", "input": {"command": f"echo {t}"}}]}},
                {**base, "type": "user", "uuid": f"u{t}c", "message": {"role": "user", "content": [
                    {"type": "tool_result", "tool_use_id": f"call{t}", "content": f"{t} {pad}", "is_error": False}]}},
                {**base, "type": "assistant", "uuid": f"u{t}d", "message": {"model": "m", "content": [
                    {"type": "text", "text": f"done {t} {pad}"}]}},
            ]
            text = "".join(json.dumps(line) + "\n" for line in lines)
            f.write(text)
            written += len(text)
            turns += 1
    return turns


def median_ms(run, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def python_prose(events, start):
    rows = []
    for i in range(start, min(start + 256, len(events))):
        text = getattr(events[i], "text", None)
        if text:
            rows.append((i, text))
    return rows


def scope_figures(megabytes: int, rounds: int):
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TMPDIR"] = tmp
        path = pathlib.Path(tmp) / "projects" / "-home-bench" / f"{SESSION}.jsonl"
        path.parent.mkdir(parents=True)
        turns = write_session(path, megabytes)
        store = _native.NativeSnapshotStore(json.dumps({"max_retained_bytes": 4 << 30}))
        client = Client(store, limits={"max_read_bytes": 512 << 20, "max_source_read_bytes": 512 << 20})
        started = time.perf_counter()
        reply = client.acquire(path)
        acquired_ms = (time.perf_counter() - started) * 1000
        if reply["status"] != "ok":
            raise SystemExit(f"acquire failed: {reply['status']} {reply.get('reason')}")
        handle = reply["data"]["description"]["handle"]
        limits = dict(LIMITS, max_read_bytes=512 << 20, max_items=65536, max_output_bytes=16 << 20)

        def borrow():
            return store.borrow(json.dumps(handle), client.context,
                                json.dumps({"limits": limits, "deadline_unix_ms": int(time.time() * 1000) + 600_000}),
                                _native.SnapshotCancellation())

        scope = borrow()
        count = scope.event_count()
        middle = (count // 2) & ~3
        anchor = json.dumps([{"session_id": SESSION, "event_uuid": f"u{middle // 4}a", "tool_use_id": None}])
        started = time.perf_counter()
        parsed = _native.parse_bytes(path.read_bytes()).events
        parse_ms = (time.perf_counter() - started) * 1000

        scope_page = median_ms(lambda: borrow().prose_page(middle), rounds)
        python_page = median_ms(lambda: python_prose(parsed, middle), rounds)

        def scope_events():
            s = borrow()
            return [s.event(i) for i in range(middle, middle + 256)]

        scope_event = median_ms(scope_events, rounds)
        python_event = median_ms(lambda: [parsed[i] for i in range(middle, middle + 256)], rounds)
        classifier = json.dumps({"id": "native", "version": "1"})
        scope_window = median_ms(lambda: borrow().activity(classifier, anchor, 4, 4), rounds)
        python_window = median_ms(lambda: parsed[middle - 16:middle + 20], rounds)

    yield {"name": "snapshot_scope.transcript", "figure": megabytes, "unit": "MiB", "turns": turns, "events": count}
    yield {"name": "snapshot_scope.acquire", "figure": acquired_ms, "unit": "ms"}
    yield {"name": "snapshot_scope.python_parse_bytes", "figure": parse_ms, "unit": "ms"}
    yield {"name": "snapshot_scope.prose_page_256", "figure": scope_page, "unit": "ms",
           "reference": "python views", "reference_figure": python_page}
    yield {"name": "snapshot_scope.events_256", "figure": scope_event, "unit": "ms",
           "reference": "python views", "reference_figure": python_event}
    yield {"name": "snapshot_scope.activity_window_9_turns", "figure": scope_window, "unit": "ms",
           "reference": "python views (slice)", "reference_figure": python_window}


def benchmarks(corpus):
    yield from scope_figures(int(os.environ.get("RZ_SNAPSHOT_SCOPE_MEGABYTES", "100")), 5)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    for row in scope_figures(args.megabytes, args.rounds):
        reference = f"  (python: {row['reference_figure']:.2f} {row['unit']})" if "reference_figure" in row else ""
        print(f"{row['name']:<44} {row['figure']:>12.2f} {row['unit']}{reference}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
