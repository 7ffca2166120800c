#!/usr/bin/env python3
"""Python-level parse benchmark over one large generated transcript: parse_bytes beside
[json.loads(l) for l in data.splitlines()] on the same bytes, then the cost of walking the
event views and reading one field of each. Prints one JSON figure a line; asserts nothing.

Run with the built package importable, e.g.
  PYTHONPATH=build-pybench/pkg .venv/bin/python bench/bench_py_parse.py --corpus /tmp/rz-corpus
or through run.py: python3 bench/run.py --corpus DIR --py bench/bench_py_parse.py"""

import argparse
import gc
import json
import math
import operator
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
MB = 1e6  # figures in MB/s use decimal megabytes, as the executables do
DEFAULT_MB = 1024  # size of the transcript generated when no corpus or file is given
GENERATED_ROOT = pathlib.Path(tempfile.gettempdir()) / "rz-bench-py-parse"


def note(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def largest_transcript(root: pathlib.Path) -> pathlib.Path:
    files = [p for p in root.rglob("*.jsonl") if p.is_file()]
    if not files:
        raise SystemExit(f"no .jsonl files under {root}")
    return max(files, key=lambda p: p.stat().st_size)


def generated_transcript(size_mb: float, seed: int = 1) -> pathlib.Path:
    """A single-session corpus of about size_mb MiB from gen_corpus.py, made once per size
    and seed and reused afterwards (it is deterministic)."""
    root = GENERATED_ROOT / f"mb{size_mb:g}-seed{seed}"
    if (root / "projects").is_dir():
        return largest_transcript(root)
    GENERATED_ROOT.mkdir(parents=True, exist_ok=True)
    partial = pathlib.Path(tempfile.mkdtemp(prefix=root.name + ".", dir=GENERATED_ROOT))
    note(f"generating a {size_mb:g} MiB transcript under {root} ...")
    subprocess.run([sys.executable, str(HERE / "gen_corpus.py"), "--out", str(partial), "--projects", "1",
                    "--sessions", "1", "--total-mb", str(size_mb), "--codex-share", "0", "--subagent-share", "0",
                    "--seed", str(seed), "--jobs", "1", "--quiet"], check=True)
    os.rename(partial, root)  # whole or not at all, so a killed run is not reused
    return largest_transcript(root)


def best_of(fn, repeat: int):
    """The fastest of `repeat` calls of fn() in seconds, with the cyclic collector off while
    timing (as timeit does); each result is dropped outside the timed span."""
    best = math.inf
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            started = time.perf_counter()
            out = fn()
            elapsed = time.perf_counter() - started
        finally:
            gc.enable()
        best = min(best, elapsed)
        del out
    return best


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 / MB  # ru_maxrss is KiB on Linux


def field_readers(native) -> dict:
    """Each event class to a reader of its first field: no field is common to every class
    (envelope events start with meta, mode events with session_id, other events with type)."""
    names = ("UserEvent", "AssistantEvent", "SystemEvent", "ModeEvent", "OtherEvent", "AttachmentEvent")
    classes = [getattr(native, n) for n in names]
    return {c: operator.attrgetter(c.__match_args__[0]) for c in classes}


def walk(events) -> int:
    n = 0
    for _ in events:
        n += 1
    return n


def walk_reading_one_field(events, readers: dict) -> int:
    n = 0
    for e in events:
        readers[type(e)](e)
        n += 1
    return n


def json_lines(data: bytes):
    return [json.loads(l) for l in data.splitlines()]


def figure(name, value, unit, reference=None, reference_figure=None, target=None) -> dict:
    out = {"name": name, "figure": value, "unit": unit}
    if reference is not None:
        out["reference"] = reference
    if reference_figure is not None:
        out["reference_figure"] = reference_figure
    if target is not None:
        out["target"] = target
    return out


def measure(path: pathlib.Path, repeat: int):
    from re_zizavezozi import _native

    data = path.read_bytes()
    mb = len(data) / MB
    lines = data.count(b"\n")
    note(f"transcript: {path}, {mb:.1f} MB, {lines} lines; best of {repeat}; "
         f"load average {os.getloadavg()[0]:.2f}")

    parse_s = best_of(lambda: _native.parse_bytes(data), repeat)
    yield figure("py_parse.parse_bytes_seconds", parse_s, "s")
    rss_after_parse = peak_rss_mb()

    transcript = _native.parse_bytes(data)
    events = transcript.events
    count = len(events)
    readers = field_readers(_native)
    kinds: dict = {}
    for e in events:
        kinds[type(e).__name__] = kinds.get(type(e).__name__, 0) + 1
    note(f"events: {count} ({', '.join(f'{k} {v}' for k, v in sorted(kinds.items(), key=lambda kv: -kv[1]))}); "
         f"field read: {', '.join(sorted({f'{c.__name__}.{c.__match_args__[0]}' for c in readers}))}")
    walk_s = best_of(lambda: walk(events), repeat)
    touch_s = best_of(lambda: walk_reading_one_field(events, readers), repeat)
    per = max(count, 1)
    yield figure("py_parse.events", count, "events")
    yield figure("py_parse.iterate_events_seconds", walk_s, "s")
    yield figure("py_parse.iterate_events_ns_per_event", walk_s / per * 1e9, "ns/event")
    yield figure("py_parse.read_one_field_seconds", touch_s, "s")
    yield figure("py_parse.read_one_field_ns_per_event", touch_s / per * 1e9, "ns/event")
    del events, transcript
    yield figure("py_parse.peak_rss_after_parse_bytes", rss_after_parse, "MB")

    json_s = best_of(lambda: json_lines(data), repeat)
    yield figure("py_parse.json_loads_seconds", json_s, "s")
    yield figure("py_parse.parse_bytes_mb_s", mb / parse_s, "MB/s", "json.loads per line", mb / json_s,
                 ">= 4 x reference")
    yield figure("py_parse.parse_bytes_speedup", json_s / parse_s, "x json.loads", target=">= 4")
    yield figure("py_parse.peak_rss_after_json_loads", peak_rss_mb(), "MB")


def benchmarks(corpus, repeat: int | None = None):
    """For run.py: the largest transcript of the corpus, else the generated default one."""
    if repeat is None:
        repeat = int(os.environ.get("RZ_BENCH_REPEAT", "3"))
    path = largest_transcript(pathlib.Path(corpus)) if corpus else generated_transcript(DEFAULT_MB)
    yield from measure(path, repeat)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    source = p.add_mutually_exclusive_group()
    source.add_argument("--corpus", default=os.environ.get("RZ_BENCH_CORPUS"),
                        help="corpus directory from gen_corpus.py; its largest .jsonl is used (default RZ_BENCH_CORPUS)")
    source.add_argument("--file", help="a transcript file to use instead")
    source.add_argument("--mb", type=float,
                        help=f"generate (once, cached under {GENERATED_ROOT}) a transcript of this many MiB "
                             f"and use it (the default when no corpus is given: {DEFAULT_MB})")
    p.add_argument("--repeat", type=int, default=3, help="runs of each measurement; the best is kept (default 3)")
    args = p.parse_args(argv)
    if args.repeat < 1:
        p.error("--repeat must be at least 1")
    if args.file:
        path = pathlib.Path(args.file)
    elif args.mb is not None:
        path = generated_transcript(args.mb)
    elif args.corpus:
        path = largest_transcript(pathlib.Path(args.corpus))
    else:
        path = generated_transcript(DEFAULT_MB)
    for value in measure(path, args.repeat):
        print(json.dumps(value), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
