#!/usr/bin/env python3
"""Python-level parse benchmark over one large generated transcript: parse_bytes beside
[json.loads(l) for l in data.splitlines()] on the same bytes, then the cost of walking the
event views and reading one field of each. Prints one JSON figure a line; asserts nothing.
With --whole-corpus it first parses every transcript of --corpus in turn, in rounds beside
simdjson's DOM parse of the same lines (bench_dom_lines of a bench build, --dom) and beside
json.loads of every line; run it on one processor (taskset -c N) for the one-CPU figures.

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


def corpus_files(root: pathlib.Path) -> list:
    return sorted(p for p in root.rglob("*.jsonl") if p.is_file())


def dom_program(given) -> pathlib.Path | None:
    """bench_dom_lines of a bench build: the one given, else the first of the usual trees."""
    if given:
        return pathlib.Path(given)
    for tree in ("build-bench", "build"):
        candidate = HERE.parent / tree / "bench_dom_lines"
        if candidate.is_file():
            return candidate
    return None


def measure_corpus(root: pathlib.Path, repeat: int, dom):
    """parse_bytes of every transcript of the corpus in turn (each result dropped before the
    next, as a caller that reads one source at a time does), beside simdjson's DOM parse of
    every line of the same files (bench_dom_lines, on the processors this process may run on)
    and json.loads of every line; the files are read into memory first."""
    from re_zizavezozi import _native

    files = corpus_files(root)
    if not files:
        raise SystemExit(f"no .jsonl files under {root}")
    datas = [p.read_bytes() for p in files]
    mb = sum(map(len, datas)) / MB
    note(f"corpus: {root}, {len(files)} transcripts, {mb:.1f} MB; best of {repeat}; "
         f"load average {os.getloadavg()[0]:.2f}; processors {sorted(os.sched_getaffinity(0))}")

    def parse_all():
        for d in datas:
            _native.parse_bytes(d)

    def loads_all():
        for d in datas:
            json_lines(d)

    # In rounds, ours then the DOM's, so that load elsewhere on the machine spreads over both;
    # each round's ratio is the figure to quote on a loaded machine.
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    ours, dom_runs = [], []
    listing = "\n".join(map(str, files)) + "\n"
    for _ in range(repeat):
        ours.append(best_of(parse_all, 1))
        if dom is not None:
            out = subprocess.run([str(dom)], input=listing, capture_output=True, text=True, check=True,
                                 env=dict(os.environ, RZ_BENCH_REPEAT="1")).stdout
            dom_runs.append(json.loads(out)["seconds"])
    faults = (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults) / repeat
    parse_s = min(ours)
    yield figure("py_parse.corpus.parse_bytes_seconds", parse_s, "s")
    yield figure("py_parse.corpus.page_faults_per_run", faults, "faults")
    if dom_runs:
        ratios = sorted(d / o for d, o in zip(dom_runs, ours))
        yield figure("py_parse.corpus.parse_bytes_mb_s", mb / parse_s, "MB/s", "simdjson dom::parse of the same lines",
                     mb / min(dom_runs), ">= 0.45 x reference")
        yield figure("py_parse.corpus.parse_bytes_over_dom_best", min(dom_runs) / parse_s, "x simdjson DOM",
                     target=">= 0.45")
        out = figure("py_parse.corpus.parse_bytes_over_dom_round_median", ratios[len(ratios) // 2], "x simdjson DOM",
                     target=">= 0.45")
        out["runs"] = [round(r, 3) for r in ratios]
        yield out
    else:
        note("no bench_dom_lines (build it in a bench tree, or give --dom): the DOM figure is left out")
    json_s = best_of(loads_all, repeat)
    yield figure("py_parse.corpus.json_loads_seconds", json_s, "s")
    yield figure("py_parse.corpus.parse_bytes_speedup", json_s / parse_s, "x json.loads per line")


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
    p.add_argument("--whole-corpus", action="store_true",
                   help="with --corpus: also parse every transcript of it in turn, beside simdjson's DOM and "
                        "json.loads of the same lines")
    p.add_argument("--dom", help="the bench_dom_lines program (default: build-bench/ or build/ of this tree)")
    args = p.parse_args(argv)
    if args.repeat < 1:
        p.error("--repeat must be at least 1")
    if args.whole_corpus:
        if not args.corpus:
            p.error("--whole-corpus needs --corpus")
        for value in measure_corpus(pathlib.Path(args.corpus), args.repeat, dom_program(args.dom)):
            print(json.dumps(value), flush=True)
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
