"""`tc-transcript stats --all` over a projects root of about 5 GB on 8 parse threads
(target: under 5 s), beside `cat` of the same transcript bytes into /dev/null. Each figure
is the whole process, interpreter start included, best of --repeat runs (RZ_BENCH_REPEAT,
default 3). Runs alone or through run.py (`--py bench/bench_cli_stats.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_cli_stats.py [--corpus DIR] [--mb 5120] [--threads 8]

Without --corpus (or with one that has no projects/) the projects root is generated once
with gen_corpus.py under the temporary directory: two single-session files of 1,100 MB and
sessions of heavy-tailed sizes for the rest. RZ_BENCH_STATS_MB sets its size in MiB
(default 5120; a smaller one makes a quick run), RZ_BENCH_STATS_SKIP=1 skips the benchmark.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile

from bench_cli import ROOT, best_of, cat_seconds, package_parent

BIG_MB = 1100.0


def corpus_for(mb: float) -> pathlib.Path:
    out = pathlib.Path(tempfile.gettempdir()) / f"rz-bench-stats-{int(mb)}mb"
    if not (out / ".complete").exists():
        big = 2 if mb >= 4 * BIG_MB else 0
        rest = max(mb - big * BIG_MB, 16.0)
        subprocess.run([sys.executable, str(ROOT / "bench" / "gen_corpus.py"), "--out", str(out), "--projects", "12",
                        "--sessions", str(max(40, int(rest // 4))), "--total-mb", str(rest), "--codex-share", "0",
                        "--big-files", str(big), "--big-mb", str(BIG_MB), "--seed", "5", "--quiet"], check=True)
        (out / ".complete").write_text("")
    return out


def benchmarks(corpus, repeat: int | None = None, mb: float | None = None, threads: int = 8):
    if os.environ.get("RZ_BENCH_STATS_SKIP") == "1":
        return
    repeat = repeat or int(os.environ.get("RZ_BENCH_REPEAT", "3"))
    mb = mb or float(os.environ.get("RZ_BENCH_STATS_MB", "5120"))
    corpus = pathlib.Path(corpus) if corpus and (pathlib.Path(corpus) / "projects").is_dir() else corpus_for(mb)
    root = corpus / "projects"
    files = sorted(str(p) for p in root.rglob("*.jsonl"))
    size = sum(os.path.getsize(f) for f in files)
    env = dict(os.environ, PYTHONPATH=package_parent(), RE_ZIZAVEZOZI_PARSE_THREADS=str(threads))
    cat = cat_seconds(files, repeat)  # first: both figures then read cached bytes
    entry = "import sys; sys.argv[0] = 'tc-transcript'; from re_zizavezozi.cli import main; sys.exit(main())"
    stats = best_of(repeat, [sys.executable, "-c", entry, "stats", "--all", "--root", str(root)], env)
    yield {"name": f"stats --all over {len(files)} files, {size / 1e9:.2f} GB, {threads} threads",
           "figure": round(stats, 3), "unit": "s", "reference": "cat of the same bytes",
           "reference_figure": round(cat, 3), "target": "< 5 s"}
    yield {"name": "stats --all throughput", "figure": round(size / stats / 1e6, 1), "unit": "MB/s",
           "reference": "cat", "reference_figure": round(size / cat / 1e6, 1)}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--corpus", help="a corpus directory with projects/ (default: generated)")
    p.add_argument("--mb", type=float, help="size of the generated projects root in MiB")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--repeat", type=int)
    args = p.parse_args()
    for row in benchmarks(args.corpus, args.repeat, args.mb, args.threads):
        print(row)


if __name__ == "__main__":
    main()
