"""Window operations over a leased snapshot of a large transcript (default 100 MiB), each
beside computing the same answer from `parse_bytes` views in Python: a page of the last 256
events ("query" kind "events", reverse), a native query ("tool_count" of Bash calls) and a
capture window around an event near the end. The service figures exclude the one acquire;
the Python references include the parse they need. Best of --repeat runs. Runs alone or
through run.py (`--py bench/bench_snapshot_window.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_snapshot_window.py [--mb 100] [--repeat 3]
"""

import argparse
import json
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "py"))

from test_snapshot_store import Client  # noqa: E402
from re_zizavezozi import _native  # noqa: E402

SESSION = "bench-window"


def write_session(path: pathlib.Path, mb: int) -> bytes:
    """Turns of a prompt, an assistant reply with a Bash call and its result, until `mb` MiB."""
    lines = []
    size = 0
    i = 0
    while size < mb << 20:
        ts = "2025-06-13T08:%02d:%02d.000Z" % (i // 60 % 60, i % 60)
        env = {"parentUuid": None, "isSidechain": False, "sessionId": SESSION, "timestamp": ts}
        batch = [
            {**env, "type": "user", "uuid": f"u{i}", "message": {"role": "user", "content": f"step {i}: " + "x" * 400}},
            {**env, "type": "assistant", "uuid": f"a{i}", "message": {"role": "assistant", "model": "m", "content": [
                {"type": "text", "text": "running " + "y" * 300},
                {"type": "tool_use", "id": f"t{i}", "name": "Bash", "input": {"command": f"ls -la dir{i}"}}]}},
            {**env, "type": "user", "uuid": f"r{i}", "message": {"role": "user", "content": [
                {"type": "tool_result", "tool_use_id": f"t{i}", "content": "z" * 1500, "is_error": i % 7 == 0}]}},
        ]
        for line in batch:
            text = json.dumps(line) + "\n"
            lines.append(text)
            size += len(text)
        i += 1
    raw = "".join(lines).encode()
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(raw)
    return raw


def best(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def window_figures(mb: int, repeat: int):
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TMPDIR"] = tmp
        path = pathlib.Path(tmp) / "projects" / "-home-dev-bench" / f"{SESSION}.jsonl"
        raw = write_session(path, mb)
        store = _native.NativeSnapshotStore('{"max_source_bytes": 1073741824}')
        client = Client(store, limits={"max_read_bytes": 536870912, "max_source_read_bytes": 536870912,
                                       "max_events": 1000000, "max_items": 256, "max_output_bytes": 16777216})
        reply = client.acquire(path)
        assert reply["status"] == "ok", reply
        handle = reply["data"]["description"]["handle"]
        view = {"handle": handle, "classifier": {"id": "native", "version": "1"}, "selectors": [], "attachments": []}

        def page():
            r = client.send("query", view=view, query={"kind": "events", "order": "reverse"})
            assert len(r["data"]["records_json"]) == 256, r

        def page_views():
            events = _native.parse_bytes(raw).events
            [json.dumps(e.meta.uuid) for e in events[-256:]]

        count = {"kind": "tool_count", "name": "Bash", "errors": "exclude", "input_regex": None}

        def query():
            r = client.send("query", view=dict(view, selectors=[{"kind": "recent_events", "count": 3000}]), query=count)
            assert r["status"] == "ok", r

        def query_views():
            events = _native.parse_bytes(raw).events[-3000:]
            errors = {b.tool_use_id for e in events for b in getattr(e, "blocks", ())
                      if type(b).__name__ == "ToolResultBlock" and b.is_error}
            sum(1 for e in events if type(e).__name__ == "AssistantEvent" for b in e.blocks
                if type(b).__name__ == "ToolUseBlock" and b.name == "Bash" and b.id not in errors)

        anchor_uuid = _native.parse_bytes(raw).events[-10].meta.uuid
        anchor = {"session_id": SESSION, "event_uuid": anchor_uuid, "tool_use_id": None}

        def capture():
            r = client.send("capture", view=view, anchors=[anchor], before=6, after=2, preview_chars=200)
            assert r["status"] == "ok", r

        def capture_views():
            _native.context_capture_windows(raw, [(SESSION, anchor_uuid, None)], 6, 2, 200)

        for name, service, reference in (("events_page_256", page, page_views), ("tool_count_query", query, query_views),
                                         ("capture_window", capture, capture_views)):
            figure = best(repeat, service) * 1000
            ref = best(repeat, reference) * 1000
            yield {"name": f"snapshot_window.{name}.{mb}mb", "figure": figure, "unit": "ms",
                   "reference": "parse_bytes views in Python", "reference_figure": ref}


def benchmarks(corpus):
    yield from window_figures(int(os.environ.get("RZ_BENCH_WINDOW_MB", "100")),
                              int(os.environ.get("RZ_BENCH_REPEAT", "3")))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    for row in window_figures(args.mb, args.repeat):
        print(f"{row['name']:<44} {row['figure']:>10.2f} {row['unit']}   "
              f"python views {row['reference_figure']:>10.2f} {row['unit']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
