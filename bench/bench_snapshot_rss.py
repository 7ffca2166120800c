"""Resident memory of one snapshot store under many Python threads: --threads (default 24)
threads mix acquire, describe, renew, retain, query, borrow, release and tail over generated
transcripts (heavy-tailed line sizes, rare tool results of several MB) for --seconds (default
60) under a --cap-mib retained cap (default 64), while a writer appends to them. Prints the
resident size before the store is opened, the highest resident size seen (VmRSS sampled, and
VmHWM), the resident size once the threads ended and the store was dropped, the highest
retained bytes the store's gauges reported, and how many acquires succeeded (each one a
snapshot held while the thread describes, queries and borrows it). The acquires' limits
fit the cap: a load step admits its read budget and four times it before it runs, so the
threads acquire the sources of at most 1 MiB (some two thirds of them) within a 1 MiB read
budget; they tail every source with a read budget of 256 MiB, in steps of up to 8 MiB.
Targets: peak - before <= cap + 160 MiB, after drop - before <= 96 MiB. Runs alone or
through run.py (`--py bench/bench_snapshot_rss.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_snapshot_rss.py [--seconds 60] [--threads 24]
        [--cap-mib 64] [--corpus DIR] [--total-mb 400]

The transcripts are made once under the temporary directory by gen_corpus.py (or taken from
--corpus: its projects/ tree); the figures are the process's own, so run it alone.
"""

import argparse
import collections
import gc
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import threading
import time

from re_zizavezozi import _native

HERE = pathlib.Path(__file__).resolve().parent
MIB = 1 << 20
SCHEMA = "tc-transcript.snapshot/1"
NATIVE = {"id": "native", "version": "1"}
READ_LIMIT = 1 * MIB
LIMITS = {"max_read_bytes": READ_LIMIT, "max_source_read_bytes": READ_LIMIT, "max_events": 1_000_000,
          "max_items": 256, "max_output_bytes": 1 << 20, "max_discovery_entries": 1000, "max_sources": 64}
TAIL_LIMITS = dict(LIMITS, max_read_bytes=256 * MIB, max_source_read_bytes=256 * MIB)
QUERIES = ({"kind": "event_count"}, {"kind": "turn_count"}, {"kind": "failures"},
           {"kind": "has_tool", "pattern": "Read", "subagents": False},
           {"kind": "tool_calls", "order": "forward", "name": "Bash"})


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def rss_mib():
    return status_kib("VmRSS") / 1024


def corpus_root(total_mb, seed):
    """A projects tree of gen_corpus.py, made once a size and seed."""
    out = pathlib.Path(tempfile.gettempdir()) / f"rz-bench-rss-{int(total_mb)}-{seed}"
    if not (out / "done").exists():
        subprocess.run([sys.executable, str(HERE / "gen_corpus.py"), "--out", str(out), "--projects", "8",
                        "--sessions", "200", "--total-mb", str(total_mb), "--codex-share", "0", "--seed", str(seed),
                        "--jobs", "4", "--quiet"], check=True)
        (out / "done").write_text("")
    return out / "projects"


class Client:
    def __init__(self, store, claimant, admission="review"):
        self.store = store
        self.context = json.dumps({"claimant": claimant, "admission": admission,
                                   "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                                   "registry_generation": store.default_registry_generation()})
        self.counter = 0

    def deadline(self):
        return int(time.time() * 1000) + 60_000

    def send(self, operation, budgeted=False, **members):
        self.counter += 1
        request = {"schema": SCHEMA, "id": f"r{self.counter}", "operation": operation, **members}
        if budgeted:
            request.setdefault("deadline_unix_ms", self.deadline())
            request.setdefault("limits", LIMITS)
        return json.loads(self.store.request(json.dumps(request), self.context, _native.SnapshotCancellation()))

    def acquire(self, path):
        reply = self.send("acquire", True, path=str(path), classifier=NATIVE)
        while reply["status"] == "incomplete" and (reply["data"] or {}).get("kind") == "loading":
            reply = self.send("resume", cursor=reply["cursor"])
        return reply

    def release(self, handle):
        return self.send("release", kind="lease", token=handle["lease_id"], owner_epoch=handle["owner_epoch"])


class Load:
    def __init__(self, store, paths, threads, seed=44):
        self.store = store
        self.paths = paths
        self.acquired = [p for p in paths if p.stat().st_size <= READ_LIMIT]
        self.threads = threads
        self.seed = seed
        self.stop = threading.Event()
        self.counts = collections.Counter()
        self.lock = threading.Lock()
        self.highest_retained = 0
        self.highest_rss = 0.0

    def note(self, operation, status):
        with self.lock:
            self.counts[(operation, status)] += 1

    def worker(self, index):
        rng = random.Random(self.seed + index)
        client = Client(self.store, f"worker-{index}")
        while not self.stop.is_set():
            reply = client.acquire(rng.choice(self.acquired))
            self.note("acquire", reply["status"])
            self.note("tail", client.send("tail", True, path=str(rng.choice(self.paths)), count=rng.randint(1, 50),
                                          limits=TAIL_LIMITS)["status"])
            if reply["status"] != "ok":
                continue
            handle = reply["data"]["description"]["handle"]
            self.note("describe", client.send("describe", handle=handle)["status"])
            self.note("renew", client.send("renew", handle=handle)["status"])
            retained = client.send("retain", handle=handle)
            self.note("retain", retained["status"])
            if retained["status"] == "ok":
                self.note("release", client.release(retained["data"]["description"]["handle"])["status"])
            view = {"handle": handle, "classifier": NATIVE, "selectors": [], "attachments": []}
            self.note("query", client.send("query", True, view=view, query=rng.choice(QUERIES))["status"])
            self.borrow(client, handle, rng)
            self.note("release", client.release(handle)["status"])

    def borrow(self, client, handle, rng):
        limits = json.dumps({"limits": LIMITS, "deadline_unix_ms": client.deadline()})
        try:
            scope = self.store.borrow(json.dumps(handle), client.context, limits, _native.SnapshotCancellation())
        except _native.SnapshotOperationError as e:
            self.note("borrow", e.args[0])
            return
        try:
            n = scope.event_count()
            for _ in range(min(n, 8)):
                scope.event(rng.randrange(n))
            self.note("borrow", "ok")
        except _native.SnapshotOperationError as e:
            self.note("borrow", e.args[0])
        finally:
            scope.close()

    def writer(self):
        rng = random.Random(self.seed)
        while not self.stop.is_set():
            path = rng.choice(self.paths)
            with open(path, "rb") as f:
                f.seek(max(0, path.stat().st_size - 4096))
                tail = f.read().splitlines()
            if tail:
                with open(path, "ab") as f:
                    f.write(tail[-1] + b"\n")
            time.sleep(0.005)

    def watcher(self):
        client = Client(self.store, "watcher", admission="hook")
        while not self.stop.is_set():
            reply = client.send("stats")
            with self.lock:
                self.highest_rss = max(self.highest_rss, rss_mib())
                if reply["status"] == "ok":
                    self.highest_retained = max(self.highest_retained,
                                                reply["data"]["gauges"]["retained_total_accounted_bytes"])
            time.sleep(0.01)

    def run(self, seconds):
        threads = [threading.Thread(target=self.worker, args=(i,)) for i in range(self.threads)]
        threads += [threading.Thread(target=self.writer), threading.Thread(target=self.watcher)]
        started = time.monotonic()
        for t in threads:
            t.start()
        try:
            self.stop.wait(seconds)
        finally:
            self.stop.set()
            for t in threads:
                t.join()
        return time.monotonic() - started


def copy_tree(source, into):
    """The writer appends, so the store reads a copy of the generated tree."""
    paths = []
    for src in sorted(source.rglob("*.jsonl")):
        dst = into / src.relative_to(source)
        dst.parent.mkdir(parents=True, exist_ok=True)
        dst.write_bytes(src.read_bytes())
        paths.append(dst)
    return paths


def run(seconds, threads, cap_mib, corpus, total_mb):
    source = pathlib.Path(corpus) / "projects" if corpus else corpus_root(total_mb, 1)
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TMPDIR"] = tmp
        paths = copy_tree(source, pathlib.Path(tmp) / "projects")
        gc.collect()
        before = rss_mib()
        cap = cap_mib * MIB
        store = _native.NativeSnapshotStore(json.dumps({
            "max_retained_bytes": cap, "reserved_hook_accounted_bytes": cap // 8, "max_leases": 256,
            "reserved_hook_leases": 8, "max_pending_loads": 32, "reserved_hook_loads": 2, "max_lease_ms": 2000}))
        load = Load(store, paths, threads)
        elapsed = load.run(seconds)
        end_of_load = rss_mib()
        counts, highest_retained, highest_rss = load.counts, load.highest_retained, load.highest_rss
        del load, store
        gc.collect()
        after = rss_mib()
        time.sleep(2)
        settled = rss_mib()
        hwm = status_kib("VmHWM") / 1024
    peak = max(highest_rss, hwm)
    rows = [("snapshot_rss.before_mib", before, "MiB", None),
            ("snapshot_rss.peak_mib", peak, "MiB", None),
            ("snapshot_rss.end_of_load_mib", end_of_load, "MiB", None),
            ("snapshot_rss.after_drop_mib", after, "MiB", None),
            ("snapshot_rss.after_drop_2s_mib", settled, "MiB", None),
            ("snapshot_rss.peak_growth_mib", peak - before, "MiB", f"<= {cap_mib + 160}"),
            ("snapshot_rss.after_drop_growth_mib", after - before, "MiB", "<= 96"),
            ("snapshot_rss.accounted_peak_mib", highest_retained / MIB, "MiB", f"<= {cap_mib}"),
            ("snapshot_rss.acquires_ok", counts[("acquire", "ok")], "snapshots held", None)]
    for name, figure, unit, target in rows:
        row = {"name": name, "figure": figure, "unit": unit}
        if target:
            row["target"] = target
        yield row
    per_op = collections.Counter()
    for (operation, status), n in counts.items():
        per_op[operation] += n
    for operation, n in sorted(per_op.items()):
        ok = counts[(operation, "ok")]
        yield {"name": f"snapshot_rss.{operation}", "figure": n / elapsed, "unit": f"requests/s ({ok} ok of {n})"}


def benchmarks(corpus):
    yield from run(float(os.environ.get("RZ_SNAPSHOT_RSS_SECONDS", "60")), 24, 64, corpus, 400)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--threads", type=int, default=24)
    parser.add_argument("--cap-mib", type=int, default=64)
    parser.add_argument("--corpus", help="a corpus directory of gen_corpus.py (its projects/ tree is used)")
    parser.add_argument("--total-mb", type=float, default=400.0, help="size of the generated transcripts")
    args = parser.parse_args()
    for row in run(args.seconds, args.threads, args.cap_mib, args.corpus, args.total_mb):
        target = f"  (target {row['target']})" if "target" in row else ""
        print(f"{row['name']:<40} {row['figure']:>12.1f} {row['unit']}{target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
