"""One snapshot store under load, the long form of its load test: 8 Python threads acquire,
tail, describe and release 200 transcripts while a writer appends to them, for --seconds
(default 60). Prints the requests a second by operation and outcome, the highest retained
bytes seen against the cap, and whether the gauges came back to their idle values; fails
on any reply that is not a success or a documented refusal. Runs alone or through run.py
(`--py bench/bench_snapshot_load.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_snapshot_load.py [--seconds 60] [--threads 8] [--transcripts 200]
"""

import argparse
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "py"))

from test_snapshot_store import SnapshotLoad  # noqa: E402


def load_figures(seconds: float, threads: int, transcripts: int):
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TMPDIR"] = tmp
        root = pathlib.Path(tmp) / "projects"
        load = SnapshotLoad(root, transcripts=transcripts, threads=threads)
        idle, after, elapsed = load.run(seconds)
        problems = load.idle_problems(idle, after)
    for (operation, status), n in sorted(load.counts.items()):
        yield {"name": f"snapshot_load.{operation}.{status}", "figure": n / elapsed, "unit": "requests/s"}
    yield {"name": "snapshot_load.highest_retained_bytes", "figure": load.highest_retained, "unit": "bytes",
           "reference": "max_retained_bytes", "reference_figure": load.cap, "target": "<= 1"}
    yield {"name": "snapshot_load.unexpected_replies", "figure": len(load.unexpected), "unit": "replies", "target": "0"}
    yield {"name": "snapshot_load.gauges_back_at_idle", "figure": float(not problems), "unit": "bool", "target": "1"}
    if load.unexpected or problems or load.highest_retained > load.cap:
        print(f"unexpected: {load.unexpected[:3]}\nnot idle: {problems}", file=sys.stderr)


def benchmarks(corpus):
    yield from load_figures(float(os.environ.get("RZ_SNAPSHOT_LOAD_SECONDS", "60")), 8, 200)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--transcripts", type=int, default=200)
    args = parser.parse_args()
    ok = True
    for row in load_figures(args.seconds, args.threads, args.transcripts):
        print(f"{row['name']:<48} {row['figure']:>14.1f} {row['unit']}")
        if row["name"] in ("snapshot_load.unexpected_replies",) and row["figure"]:
            ok = False
        if row["name"] == "snapshot_load.gauges_back_at_idle" and not row["figure"]:
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
