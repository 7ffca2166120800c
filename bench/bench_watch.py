"""The transcript follower under load, the long form of the soak tests: writers append,
truncate, rewrite, rename over and delete 50 transcripts while a follower reads them
(a `WatchTailer` ticking on a thread, then `tc-transcript watch --json` as a process), and
rounds of new transcripts that are read and deleted again show whether resident memory
stays flat. Prints the lines written and reported a second and the resident size after
each round; it checks that every line was reported once, and asserts no times. Runs alone
or through run.py (`--py bench/bench_watch.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_watch.py [--seconds 30] [--rounds 10] [--files 200] [--lines 1000]
"""

import argparse
import collections
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "py"))

from test_cli_watch import CliFollower  # noqa: E402
from test_watch import Soak, TailerFollower, WatchTailer, churn, self_rss  # noqa: E402


def soak_figures(name, seconds, start):
    with tempfile.TemporaryDirectory(prefix="rz-bench-watch-") as tmp:
        root = pathlib.Path(tmp) / "projects"
        root.mkdir()
        soak = Soak(root)
        follower = start(pathlib.Path(tmp), root, soak)
        began = time.perf_counter()
        try:
            soak.run(seconds)
        finally:
            follower.stop()
        took = time.perf_counter() - began
        soak.check()
        yield {"name": f"{name}.lines_reported", "figure": len(soak.written) / took, "unit": "lines/s"}
        yield {"name": f"{name}.generations", "figure": sum(f.gen for f in soak.files), "unit": "generations"}
        print(f"{name}: {len(soak.written)} lines in {took:.1f} s, operations {dict(soak.ops)}", file=sys.stderr)


def churn_figures(name, rounds, files, lines, make):
    with tempfile.TemporaryDirectory(prefix="rz-bench-watch-") as tmp:
        root = pathlib.Path(tmp) / "projects"
        root.mkdir()
        settle, rss, done = make(pathlib.Path(tmp), root)
        try:
            sizes = churn(root, settle, rss, rounds=rounds, files=files, lines=lines)
        finally:
            done()
        print(f"{name}: resident MB after each round {[s >> 20 for s in sizes]}", file=sys.stderr)
        yield {"name": f"{name}.rss_growth_per_round", "unit": "MB",
               "figure": (sizes[-1] - sizes[1]) / max(1, len(sizes) - 2) / 2**20}
        yield {"name": f"{name}.rss_last_round", "figure": sizes[-1] / 2**20, "unit": "MB"}


def tailer_churn(_home, root):
    tailer = WatchTailer()
    tailer.tick([str(root)])

    def settle(n):
        got = len(tailer.tick([str(root)]))
        while got < n:
            got += len(tailer.tick([str(root)]))

    return settle, self_rss, lambda: None


def cli_churn(home, root):
    counts = collections.Counter()

    class Counting:  # the follower's reports, counted
        def report(self, ids):
            counts["lines"] += len(ids)

    follower = CliFollower(home, root, Counting())

    def settle(n):
        if n == 0:
            time.sleep(0.3)  # some polls see the deletions
            return
        while counts["lines"] < n:
            time.sleep(0.01)
        counts["lines"] = 0

    return settle, follower.rss, follower.stop


def figures(seconds=30.0, rounds=10, files=200, lines=1000):
    yield from soak_figures("watch_soak.tailer", seconds, lambda _home, root, soak: TailerFollower(root, soak))
    yield from soak_figures("watch_soak.cli", seconds, CliFollower)
    yield from churn_figures("watch_churn.tailer", rounds, files, lines, tailer_churn)
    yield from churn_figures("watch_churn.cli", rounds, files, lines, cli_churn)


def benchmarks(corpus):  # run.py's entry point; the follower makes its own files
    del corpus
    yield from figures()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--lines", type=int, default=1000)
    args = parser.parse_args()
    for f in figures(args.seconds, args.rounds, args.files, args.lines):
        print(f"{f['name']}: {f['figure']:.1f} {f['unit']}")


if __name__ == "__main__":
    main()
