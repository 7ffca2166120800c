#!/usr/bin/env python3
"""Runs the benchmark executables of a build (bench_* built with -DRZ_BENCH=ON) and the
Python-level benchmarks it is given, and prints their figures side by side with the
references they name. It judges nothing: figures are for reading, not for asserting.

Protocol, for executables and Python benchmarks alike: each figure is one JSON object
  {"name": "...", "figure": 812.5, "unit": "MB/s",
   "reference": "simdjson", "reference_figure": 1450.0, "target": ">= 0.5"}
of which only name and figure are required. An executable prints one such object per
line on standard output (other lines are shown as notes) and gets the corpus directory
as its only argument when --corpus is given, also in RZ_BENCH_CORPUS. A Python benchmark
file defines benchmarks(corpus) yielding such objects; best_seconds() here helps time."""

import argparse
import importlib.util
import json
import math
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def best_seconds(fn, repeat: int = 3) -> float:
    """The fastest of `repeat` runs of fn(), in seconds."""
    best = math.inf
    for _ in range(repeat):
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return best


def as_row(source: str, value) -> dict | None:
    if not isinstance(value, dict) or not isinstance(value.get("name"), str):
        return None
    figure = value.get("figure")
    if not isinstance(figure, (int, float)) or isinstance(figure, bool):
        return None
    return {"source": source, "name": value["name"], "figure": float(figure), "unit": str(value.get("unit", "")),
            "reference": value.get("reference"), "reference_figure": value.get("reference_figure"),
            "target": value.get("target")}


def run_executable(path: pathlib.Path, corpus: str | None, timeout: float) -> tuple[list[dict], list[str], bool]:
    env = dict(os.environ)
    argv = [str(path)]
    if corpus:
        env["RZ_BENCH_CORPUS"] = corpus
        argv.append(corpus)
    try:
        done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return [], [f"{path.name}: timed out after {timeout:.0f} s"], False
    rows, notes = [], []
    for line in done.stdout.splitlines():
        try:
            row = as_row(path.name, json.loads(line))
        except ValueError:
            row = None
        if row:
            rows.append(row)
        elif line.strip():
            notes.append(f"{path.name}: {line}")
    if done.returncode != 0:
        tail = done.stderr.strip().splitlines()[-3:]
        notes.append(f"{path.name}: exited with status {done.returncode}" + "".join(f"\n    {t}" for t in tail))
    return rows, notes, done.returncode == 0


def run_python(path: pathlib.Path, corpus: str | None) -> tuple[list[dict], list[str], bool]:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    try:
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        rows, notes = [], []
        for value in module.benchmarks(corpus):
            row = as_row(path.name, value)
            if row:
                rows.append(row)
            else:
                notes.append(f"{path.name}: not a figure: {value!r}")
        return rows, notes, True
    except Exception as error:  # a broken benchmark is reported, the others still run
        return [], [f"{path.name}: {type(error).__name__}: {error}"], False
    finally:
        sys.path.pop(0)


def number(value: float) -> str:
    if value == 0 or 0.01 <= abs(value) < 1e7:
        return f"{value:,.3f}".rstrip("0").rstrip(".")
    return f"{value:.3e}"


def table(rows: list[dict]) -> str:
    header = ("benchmark", "figure", "reference", "ratio", "target")
    lines = []
    for r in rows:
        figure = f"{number(r['figure'])} {r['unit']}".strip()
        reference, ratio = "", ""
        ref = r["reference_figure"]
        if isinstance(ref, (int, float)) and not isinstance(ref, bool):
            reference = f"{r['reference'] or 'reference'}: {number(float(ref))} {r['unit']}".strip()
            ratio = f"{r['figure'] / ref:.2f}x" if ref else "-"
        elif r["reference"]:
            reference = str(r["reference"])
        lines.append((f"{r['source']}/{r['name']}", figure, reference, ratio, str(r["target"] or "")))
    widths = [max(len(h), *(len(l[i]) for l in lines)) for i, h in enumerate(header)]
    out = ["  ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip(),
           "  ".join("-" * w for w in widths)]
    for l in lines:
        out.append("  ".join((c.rjust(w) if i in (1, 3) else c.ljust(w)) for i, (c, w) in enumerate(zip(l, widths))).rstrip())
    return "\n".join(out)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=str(ROOT / "build-bench"), help="build directory holding bench_* (default build-bench)")
    p.add_argument("--corpus", help="corpus directory written by gen_corpus.py, passed to every benchmark")
    p.add_argument("--py", action="append", default=[], metavar="FILE", help="a Python benchmark file; may repeat")
    p.add_argument("--only", help="run only the benchmarks whose file name contains this text")
    p.add_argument("--timeout", type=float, default=3600.0, help="seconds allowed per executable")
    args = p.parse_args(argv)

    build = pathlib.Path(args.build)
    executables = sorted(x for x in build.glob("bench_*") if x.is_file() and os.access(x, os.X_OK)) if build.is_dir() else []
    pythons = [pathlib.Path(x) for x in args.py]
    if args.only:
        executables = [x for x in executables if args.only in x.name]
        pythons = [x for x in pythons if args.only in x.name]
    if not executables and not pythons:
        print(f"no benchmarks: no bench_* executables in {build} and no --py files", file=sys.stderr)
        return 2

    rows, notes, healthy = [], [], True
    for exe in executables:
        print(f"running {exe.name} ...", file=sys.stderr, flush=True)
        r, n, ok = run_executable(exe, args.corpus, args.timeout)
        rows += r
        notes += n
        healthy &= ok
    for py in pythons:
        print(f"running {py.name} ...", file=sys.stderr, flush=True)
        r, n, ok = run_python(py, args.corpus)
        rows += r
        notes += n
        healthy &= ok
    if rows:
        print(table(rows))
    for note in notes:
        print(f"note: {note}")
    return 0 if healthy else 1


if __name__ == "__main__":
    sys.exit(main())
