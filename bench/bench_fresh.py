"""This build beside another one (a worktree of an older commit) on what a fresh process
sees: each run is a new process started after an idle pause, the two builds in alternating
pairs (other then this, then this then other, ...), and each pattern's figure is the median
of the pairs' ratios (or differences), which holds on a shared machine where a best-of does not:

    .venv/bin/python bench/bench_fresh.py --other ../old/build/pkg --parse-corpus DIR --stream-corpus DIR
        [--pkg build/pkg] [--pairs 3] [--idle 5] [--parse-cpu 2] [--cpus 0-5] [--settle 5] [--only parse ...]

Patterns: parse_bytes.kept_list (every transcript of --parse-corpus parsed on one CPU, every
result kept; GB/s), stats (`tc-transcript stats --all` over its projects root as a whole
process; seconds), stream.default_pool and stream.threads_8 (stream_parse over
--stream-corpus's projects root, every result dropped; resident growth in MiB after --settle
seconds idle, which is when the library has given back the memory it kept).
"""

import argparse
import gc
import json
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve()
ROOT = HERE.parents[1]
ENTRY = "import sys; sys.argv[0] = 'tc-transcript'; from re_zizavezozi.cli import main; sys.exit(main())"
PATTERNS = {"parse": "parse_bytes.kept_list", "stats": "stats", "stream": "stream.default_pool",
            "stream8": "stream.threads_8"}
UNITS = {"parse_bytes.kept_list": "GB/s", "stats": "s", "stream.default_pool": "MiB", "stream.threads_8": "MiB"}
SPEED_TARGET, GROWTH_TARGET = 0.95, 64.0


def rss_mib() -> float:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def child_parse(corpus: pathlib.Path) -> dict:
    from re_zizavezozi import _native

    blobs = [p.read_bytes() for p in sorted(corpus.rglob("*.jsonl"))]
    before = resource.getrusage(resource.RUSAGE_SELF)
    started = time.perf_counter()
    results = [_native.parse_bytes(b) for b in blobs]  # kept, as a caller holding every source does
    seconds = time.perf_counter() - started
    after = resource.getrusage(resource.RUSAGE_SELF)
    return {"native": _native.__file__, "files": len(results), "bytes": sum(map(len, blobs)), "seconds": seconds,
            "user": after.ru_utime - before.ru_utime, "system": after.ru_stime - before.ru_stime}


def child_stream(corpus: pathlib.Path, settle: float) -> dict:
    from re_zizavezozi import _native

    paths = [(str(p), p.stat().st_mtime) for p in sorted((corpus / "projects").rglob("*.jsonl"))]
    baseline = rss_mib()
    started = time.perf_counter()
    stream = _native.stream_parse(paths, 16)
    while got := stream.recv_many(16):
        pass
    seconds = time.perf_counter() - started
    del stream, got
    gc.collect()
    dropped = rss_mib()
    time.sleep(settle)
    return {"native": _native.__file__, "files": len(paths), "seconds": seconds, "baseline": baseline,
            "dropped": dropped - baseline, "growth": rss_mib() - baseline}


def environment(pkg: pathlib.Path, threads: int | None = None) -> dict:
    """Only the chosen build on the path, and the pool at its default unless asked for."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "RE_ZIZAVEZOZI_PARSE_THREADS")}
    env["PYTHONPATH"] = str(pkg)
    if threads:
        env["RE_ZIZAVEZOZI_PARSE_THREADS"] = str(threads)
    return env


def child(pkg: pathlib.Path, cpus: str, argv: list[str], threads: int | None = None) -> dict:
    # The working directory is the package's own, so that no other tree's modules can be found first.
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, str(HERE), *argv], env=environment(pkg, threads),
                         cwd=pkg, check=True, stdout=subprocess.PIPE, text=True).stdout
    row = json.loads(out.strip().splitlines()[-1])
    if not pathlib.Path(row["native"]).resolve().is_relative_to(pkg):
        raise SystemExit(f"the child loaded {row['native']}, not the build under {pkg}")
    return row


def run(pattern: str, pkg: pathlib.Path, args) -> tuple[float, str]:
    """One run in a new process: its figure and the line that reports it."""
    if pattern == "parse_bytes.kept_list":
        r = child(pkg, str(args.parse_cpu), ["--child", "parse", "--parse-corpus", str(args.parse_corpus)])
        gbs = r["bytes"] / r["seconds"] / 1e9
        return gbs, (f"{gbs:.3f} GB/s  ({r['files']} files, {r['bytes'] / 1e6:.0f} MB in {r['seconds']:.3f} s; "
                     f"cpu user {r['user']:.2f} s, sys {r['system']:.2f} s)")
    if pattern == "stats":
        argv = [sys.executable, "-c", ENTRY, "stats", "--root", str(args.parse_corpus / "projects"), "--all"]
        # The process's own CPU time: the children's usage grows by each child waited for, and
        # taskset becomes the interpreter rather than starting it.
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        started = time.perf_counter()
        subprocess.run(["taskset", "-c", args.cpus, *argv], env=environment(pkg), cwd=pkg, check=True,
                       stdout=subprocess.DEVNULL)
        seconds = time.perf_counter() - started
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        return seconds, (f"{seconds:.3f} s  (cpu user {after.ru_utime - before.ru_utime:.2f} s, "
                         f"sys {after.ru_stime - before.ru_stime:.2f} s)")
    r = child(pkg, args.cpus, ["--child", "stream", "--stream-corpus", str(args.stream_corpus),
                               "--settle", str(args.settle)], 8 if pattern == "stream.threads_8" else None)
    return r["growth"], (f"{r['growth']:+.1f} MiB after {args.settle:g} s idle  ({r['dropped']:+.1f} MiB right "
                         f"after the drop; baseline {r['baseline']:.1f} MiB; {r['files']} files in "
                         f"{r['seconds']:.2f} s)")


def pair_figure(pattern: str, other: float, this: float) -> float:
    """The pair's throughput ratio this/other, or for resident growth the difference this - other."""
    if UNITS[pattern] == "MiB":
        return this - other
    return other / this if pattern == "stats" else this / other


def revision(pkg: pathlib.Path) -> str:
    done = subprocess.run(["git", "-C", str(pkg), "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else "not in a git work tree"


def directory(text: str) -> pathlib.Path:
    return pathlib.Path(text).resolve()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--pkg", type=directory, default=ROOT / "build" / "pkg", help="this build (default build/pkg)")
    p.add_argument("--other", type=directory, help="the build to compare with (a directory holding re_zizavezozi/)")
    p.add_argument("--parse-corpus", type=directory, help="corpus of parse_bytes.kept_list and stats")
    p.add_argument("--stream-corpus", type=directory, help="corpus of the stream patterns")
    p.add_argument("--pairs", type=int, default=3, help="pairs of runs a pattern (default 3)")
    p.add_argument("--idle", type=float, default=5.0, help="seconds of idle before every run (default 5)")
    p.add_argument("--parse-cpu", type=int, default=2, help="the one CPU of parse_bytes.kept_list (default 2)")
    p.add_argument("--cpus", default="0-5", help="CPUs of stats and the streams, as taskset -c takes them")
    p.add_argument("--settle", type=float, default=5.0, help="seconds idle after a stream is dropped (default 5)")
    p.add_argument("--only", action="extend", nargs="+", choices=list(PATTERNS), help="patterns to run (default all)")
    p.add_argument("--child", choices=("parse", "stream"), help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child == "parse":
        print(json.dumps(child_parse(args.parse_corpus)))
        return 0
    if args.child == "stream":
        print(json.dumps(child_stream(args.stream_corpus, args.settle)))
        return 0

    patterns = [PATTERNS[k] for k in (args.only or PATTERNS)]
    if not args.other:
        p.error("--other is required")
    if args.pairs < 1:
        p.error("--pairs must be at least 1")
    for pattern in patterns:
        flag, corpus = ("--stream-corpus", args.stream_corpus) if pattern.startswith("stream") else \
            ("--parse-corpus", args.parse_corpus)
        if corpus is None or not (corpus / "projects").is_dir():
            p.error(f"{pattern} needs {flag} naming a corpus with projects/")
    builds = {"other": args.other, "this": args.pkg}
    for pkg in builds.values():
        if not (pkg / "re_zizavezozi").is_dir():
            p.error(f"no re_zizavezozi/ under {pkg}")
    revisions = {label: revision(pkg) for label, pkg in builds.items()}
    for label, pkg in builds.items():
        print(f"{label:<5} {pkg}  ({revisions[label]})")

    summary = []
    for pattern in patterns:
        figures = {"other": [], "this": []}
        pairs = []
        for i in range(args.pairs):
            for label in ("other", "this") if i % 2 == 0 else ("this", "other"):
                time.sleep(args.idle)
                figure, line = run(pattern, builds[label], args)
                figures[label].append(figure)
                print(f"{pattern} pair {i + 1} {label:<5} {line}  load {os.getloadavg()[0]:.2f}", flush=True)
            pairs.append(pair_figure(pattern, figures["other"][-1], figures["this"][-1]))
            shown = f"{pairs[-1]:+.1f} MiB this - other" if UNITS[pattern] == "MiB" else f"{pairs[-1]:.3f}x this/other"
            print(f"{pattern} pair {i + 1} {shown}", flush=True)
        summary.append((pattern, statistics.median(figures["other"]), statistics.median(figures["this"]),
                        statistics.median(pairs)))

    print(f"\n{'pattern':<24}{'other':>14}{'this':>14}{'pair median':>14}  target")
    rows = []
    for pattern, other, this, median in summary:
        unit = UNITS[pattern]
        if unit == "MiB":
            shown, target, passed = f"{median:+.1f} MiB", f"<= +{GROWTH_TARGET:g} MiB", median <= GROWTH_TARGET
        else:
            shown, target, passed = f"{median:.3f}x", f">= {SPEED_TARGET}x", median >= SPEED_TARGET
        print(f"{pattern:<24}{f'{other:.3f} {unit}':>14}{f'{this:.3f} {unit}':>14}{shown:>14}  {target:<12}"
              f"{'pass' if passed else 'FAIL'}")
        rows.append({"name": f"fresh.{pattern}", "figure": round(this, 4), "unit": unit,
                     "reference": f"other build {revisions['other']}", "reference_figure": round(other, 4),
                     "pair_median": round(median, 4), "target": f"pair median {target}"})
    for row in rows:
        print(json.dumps(row))
    return 0


if __name__ == "__main__":
    sys.exit(main())
