"""Acquire of a transcript of about 100 MB through a snapshot store, every loading step
included (the first "acquire", then "resume" of each "loading" reply until the lease comes
back), against `parse_bytes` of the same file read from disk (target: acquire at most 1.3x
the parse). The two run in turn, parse then acquire, --repeat times (default 5), each
acquire on a fresh store so that nothing is a cache hit; on a machine that other work
loads, the ratio of each pair is the figure to trust, so the best and the median of the
pair ratios are printed beside the best times, with the median of the pairs' ratios of the
CPU time the process spent (which other work moves less than the elapsed times). The
transcript is --file, else generated under the temporary directory (--mb, default 100) and
deleted afterwards.

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_py_acquire.py [--mb 100] [--repeat 5] [--file PATH]

Through `run.py` it is one more `--py bench/bench_py_acquire.py`.
"""

import argparse
import json
import os
import pathlib
import random
import statistics
import sys
import tempfile
import time

from re_zizavezozi import _native

LIMITS = {"max_read_bytes": 536_870_912, "max_source_read_bytes": 536_870_912, "max_events": 1_000_000,
          "max_items": 256, "max_output_bytes": 1 << 24, "max_discovery_entries": 1, "max_sources": 1}


def generate(path: pathlib.Path, target_bytes: int) -> None:
    """Turns of a prompt, an assistant text with a tool use, and its result; one result in
    fifty is tens of KB (the shapes of bench_snapshot_acquire)."""
    rng = random.Random(1)
    written = 0
    i = 0
    with open(path, "w", encoding="utf-8") as out:
        while written < target_bytes:
            ts = f"2025-01-01T{(i // 3600) % 24:02d}:{(i // 60) % 60:02d}:{i % 60:02d}.000Z"
            tool_id = f"toolu_{i}"
            result = 20_000 + rng.randrange(40_000) if rng.randrange(50) == 0 else 100 + rng.randrange(900)
            lines = (
                f'{{"type":"user","uuid":"u{i}a","sessionId":"bench","timestamp":"{ts}",'
                f'"message":{{"role":"user","content":"please look at file {i}"}}}}\n'
                f'{{"type":"assistant","uuid":"u{i}b","sessionId":"bench","timestamp":"{ts}",'
                f'"message":{{"model":"m","content":[{{"type":"text","text":"{"x" * (100 + rng.randrange(400))}"}},'
                f'{{"type":"tool_use","id":"{tool_id}","name":"Read","input":{{"file_path":"/src/f{i}.cpp"}}}}]}}}}\n'
                f'{{"type":"user","uuid":"u{i}c","sessionId":"bench","timestamp":"{ts}",'
                f'"message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{tool_id}",'
                f'"content":"{"r" * result}"}}]}}}}\n'
            )
            out.write(lines)
            written += len(lines)
            i += 1


def parse_once(path: pathlib.Path) -> tuple[float, float, int]:
    start, cpu = time.perf_counter(), time.process_time()
    transcript = _native.parse_bytes(path.read_bytes())
    return time.perf_counter() - start, time.process_time() - cpu, len(transcript.events)


def acquire_once(path: pathlib.Path) -> tuple[float, float, int, int]:
    store = _native.NativeSnapshotStore(json.dumps({"max_retained_bytes": 8 << 30}))
    context = json.dumps({"claimant": "bench", "admission": "review",
                          "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                          "registry_generation": store.default_registry_generation()})
    cancel = _native.SnapshotCancellation()

    def call(operation, **members):
        request = {"schema": "tc-transcript.snapshot/1", "id": f"bench-{time.monotonic_ns()}",
                   "operation": operation, **members}
        return json.loads(store.request(json.dumps(request), context, cancel))

    start, cpu = time.perf_counter(), time.process_time()
    reply = call("acquire", path=str(path), classifier={"id": "native", "version": "1"},
                 deadline_unix_ms=int(time.time() * 1000) + 600_000, limits=LIMITS)
    calls = 1
    while reply["status"] == "incomplete" and reply["data"]["kind"] == "loading":
        reply = call("resume", cursor=reply["cursor"])
        calls += 1
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu
    if reply["status"] != "ok":
        raise SystemExit(f"acquire failed: {reply}")
    events = reply["data"]["description"]["event_count"]
    del store
    return elapsed, cpu, calls, events


def figures(path: pathlib.Path, repeat: int):
    parse_runs, acquire_runs, ratios, cpu_ratios = [], [], [], []
    calls = events = parsed = 0
    parse_once(path)  # the file into the page cache
    for _ in range(repeat):
        p, p_cpu, parsed = parse_once(path)
        a, a_cpu, calls, events = acquire_once(path)
        parse_runs.append(p * 1000)
        acquire_runs.append(a * 1000)
        ratios.append(a / p)
        cpu_ratios.append(a_cpu / p_cpu)
    if events != parsed:
        raise SystemExit(f"acquire leased {events} events where the parse gave {parsed}")
    best_parse, best_acquire = min(parse_runs), min(acquire_runs)
    yield {"name": "py_acquire.acquire_ms", "figure": best_acquire, "unit": "ms", "reference": "parse_bytes",
           "reference_figure": best_parse, "target": "<= 1.3", "runs": acquire_runs}
    yield {"name": "py_acquire.parse_bytes_ms", "figure": best_parse, "unit": "ms", "runs": parse_runs}
    yield {"name": "py_acquire.over_parse_best", "figure": best_acquire / best_parse, "unit": "ratio", "target": "<= 1.3"}
    yield {"name": "py_acquire.over_parse_pair_median", "figure": statistics.median(ratios), "unit": "ratio",
           "target": "<= 1.3", "runs": ratios}
    yield {"name": "py_acquire.over_parse_cpu_pair_median", "figure": statistics.median(cpu_ratios), "unit": "ratio",
           "runs": cpu_ratios}
    yield {"name": "py_acquire.calls", "figure": calls, "unit": "calls"}
    yield {"name": "py_acquire.events", "figure": events, "unit": "events"}
    yield {"name": "py_acquire.file_bytes", "figure": path.stat().st_size, "unit": "bytes"}
    yield {"name": "py_acquire.load_average", "figure": os.getloadavg()[0], "unit": "load"}


def run(file: str | None, mb: int, repeat: int):
    if file:
        yield from figures(pathlib.Path(file).resolve(), repeat)
        return
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TMPDIR"] = tmp
        path = pathlib.Path(tmp).resolve() / "acquire.jsonl"
        generate(path, mb << 20)
        yield from figures(path, repeat)


def benchmarks(corpus):
    yield from run(os.environ.get("RZ_BENCH_ACQUIRE_FILE"), int(os.environ.get("RZ_BENCH_ACQUIRE_MB", "100")),
                   int(os.environ.get("RZ_BENCH_REPEAT", "5")))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mb", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--file")
    args = parser.parse_args()
    for row in run(args.file, args.mb, args.repeat):
        runs = row.get("runs")
        spread = f"  runs {', '.join(f'{r:.2f}' for r in runs)}" if runs else ""
        print(f"{row['name']:<36} {row['figure']:>14.3f} {row['unit']}{spread}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
