"""`stream_parse` throughput from Python: every transcript of a corpus's projects tree parsed
on the parse pool (RE_ZIZAVEZOZI_PARSE_THREADS, default 8 here) and received as it comes, in
MB a second of file bytes, with the CPU time it took in user space and in the kernel; best of --repeat runs, each in a new process (the pool is built
once a process, and a new one starts from no memory), with the peak resident size:

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_py_stream.py --corpus /tmp/rz-corpus [--threads 8] [--repeat 3] [--linear]

Without --corpus it uses the tree bench_snapshot_rss.py generates.
"""

import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def child(root: pathlib.Path) -> None:
    from re_zizavezozi import _native

    paths = [(str(p), p.stat().st_mtime) for p in sorted(root.rglob("*.jsonl"))]
    size = sum(p.stat().st_size for p in root.rglob("*.jsonl"))
    for p, _ in paths:  # the page cache, not the disk
        with open(p, "rb") as f:
            while f.read(1 << 24):
                pass
    cpu = resource.getrusage(resource.RUSAGE_SELF)
    started = time.perf_counter()
    stream = _native.stream_parse(paths, 16)
    events = 0
    while got := stream.recv_many(16):
        events += sum(len(t.events) for t in got)
    seconds = time.perf_counter() - started
    spent = resource.getrusage(resource.RUSAGE_SELF)
    with open("/proc/self/status") as f:
        hwm = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    print(json.dumps({"seconds": seconds, "bytes": size, "events": events, "hwm_kib": hwm,
                      "user": spent.ru_utime - cpu.ru_utime, "system": spent.ru_stime - cpu.ru_stime}))


def benchmarks(corpus, threads=8, repeat=None):
    root = pathlib.Path(corpus) / "projects"
    repeat = repeat or int(os.environ.get("RZ_BENCH_REPEAT", "3"))
    env = dict(os.environ, RE_ZIZAVEZOZI_PARSE_THREADS=str(threads))
    runs = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, __file__, "--child", str(root)], env=env, check=True,
                             capture_output=True, text=True).stdout
        runs.append(json.loads(out.strip().splitlines()[-1]))
    best = min(runs, key=lambda r: r["seconds"])
    yield {"name": f"stream_parse.threads_{threads}", "figure": best["bytes"] / best["seconds"] / 1e6, "unit": "MB/s",
           "runs": [round(r["bytes"] / r["seconds"] / 1e6, 1) for r in runs]}
    yield {"name": f"stream_parse.threads_{threads}.cpu_user", "figure": best["user"], "unit": "s"}
    yield {"name": f"stream_parse.threads_{threads}.cpu_system", "figure": best["system"], "unit": "s"}
    yield {"name": f"stream_parse.threads_{threads}.peak_rss", "figure": max(r["hwm_kib"] for r in runs) / 1024,
           "unit": "MiB"}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--corpus", default="/tmp/rz-bench-rss-400-1")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--linear", action="store_true",
                        help="also run on one thread and print the ratio to one thread's throughput times --threads")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(pathlib.Path(args.child))
        return 0
    figures = {}
    for threads in ([1] if args.linear and args.threads != 1 else []) + [args.threads]:
        print(f"load average {os.getloadavg()[0]:.1f}")
        for row in benchmarks(args.corpus, threads, args.repeat):
            figures[row["name"]] = row["figure"]
            runs = f"  runs {row['runs']}" if "runs" in row else ""
            print(f"{row['name']:<40} {row['figure']:>10.1f} {row['unit']}{runs}")
    if args.linear and args.threads != 1:
        # Linear: the one-thread throughput times the thread count.
        ratio = figures[f"stream_parse.threads_{args.threads}"] / (figures["stream_parse.threads_1"] * args.threads)
        print(f"{f'stream_parse.threads_{args.threads}.of_linear':<40} {ratio:>10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
