"""The command line over a generated projects root: `tc-transcript list --all` over
10,000 sessions (target under 1 s), beside `cat` of the same transcript bytes. Each figure
is the whole process, interpreter start included, best of --repeat runs. Runs alone or
through run.py (`--py bench/bench_cli.py`); the corpus is generated once (bench/gen_corpus.py)
under the temporary directory unless --corpus names one with a projects/ tree:

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_cli.py [--sessions 10000] [--repeat 3]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]

def package_parent() -> str:
    from re_zizavezozi import _native
    return os.path.dirname(os.path.dirname(os.path.abspath(_native.__file__)))


def corpus_for(sessions: int) -> pathlib.Path:
    out = pathlib.Path(tempfile.gettempdir()) / f"rz-bench-cli-{sessions}"
    if not (out / "projects").is_dir():
        subprocess.run([sys.executable, str(ROOT / "bench" / "gen_corpus.py"), "--out", str(out), "--projects", "40",
                        "--sessions", str(sessions), "--lines", str(sessions * 12), "--codex-share", "0",
                        "--subagent-share", "0", "--quiet"], check=True)
    return out


def best_of(repeat: int, argv: list[str], env: dict) -> float:
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
        best = min(best, time.perf_counter() - started)
    return best


def cat_seconds(files: list[str], repeat: int) -> float:
    """Best time of `cat` reading the files into /dev/null."""
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        with subprocess.Popen(["xargs", "-0", "cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL) as p:
            p.communicate("\0".join(files).encode())
        best = min(best, time.perf_counter() - started)
    return best


def benchmarks(corpus, repeat: int = 3, sessions: int = 10_000):
    corpus = pathlib.Path(corpus) if corpus and (pathlib.Path(corpus) / "projects").is_dir() else corpus_for(sessions)
    root = corpus / "projects"
    files = sorted(str(p) for p in root.rglob("*.jsonl"))
    env = dict(os.environ, PYTHONPATH=package_parent())
    entry = "import sys; sys.argv[0] = 'tc-transcript'; from re_zizavezozi.cli import main; sys.exit(main())"
    listing = best_of(repeat, [sys.executable, "-c", entry, "list", "--all", "--root", str(root)], env)
    total_bytes = sum(os.path.getsize(f) for f in files)
    cat = cat_seconds(files, repeat)
    yield {"name": f"list --all over {len(files)} sessions", "figure": round(listing, 3), "unit": "s",
           "reference": f"cat of the same {total_bytes / 1e6:.1f} MB", "reference_figure": round(cat, 3),
           "target": "< 1 s"}
    startup = best_of(repeat, [sys.executable, "-c", "from re_zizavezozi import _native"], env)
    yield {"name": "interpreter and module start (inside the list figure)", "figure": round(startup, 3), "unit": "s"}


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--corpus", help="a corpus directory with projects/ (default: generated)")
    p.add_argument("--sessions", type=int, default=10_000)
    p.add_argument("--repeat", type=int, default=int(os.environ.get("RZ_BENCH_REPEAT", "3")))
    args = p.parse_args()
    for row in benchmarks(args.corpus, args.repeat, args.sessions):
        print(row)


if __name__ == "__main__":
    main()
