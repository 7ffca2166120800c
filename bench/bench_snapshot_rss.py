"""Resident memory of one snapshot store under many Python threads: --threads (default 24)
threads drive one store over generated transcripts (heavy-tailed line sizes, rare tool
results of several MB) for --seconds (default 60) a mix under a --cap-mib retained cap
(default 64), while a writer appends to them. The mixes (--mix, repeatable; all by default):

    broad    acquire, describe, renew, retain, query, borrow, an event page, release and tail
    acquire  acquire and release alone
    pages    acquire, then every event page of the snapshot ("events" and "resume"), release
    tail     tail alone

Each acquire takes a small source (at most 1 MiB, some two thirds of them, within a 1 MiB
read budget) or, every other time, a large one (1 to 8 MiB, within an 8 MiB budget): a load
step admits its read budget and four times the bytes it may hold pending before it runs, so
under the cap the large loads run a few at a time and the rest are refused. The tails read
every source with a read budget of 256 MiB, in steps of up to 8 MiB. Each mix runs in a
process of its own (the figures are the process's) and prints the resident size before the
store is opened, the highest resident size seen (VmRSS sampled, and VmHWM), the resident
size at the end of the load, once the threads ended and the store was dropped (and 2 s
later), the highest retained bytes the store's gauges reported, how many acquires succeeded
and the requests a second by operation. Targets: peak - before <= cap + 160 MiB, after
drop - before <= 96 MiB. Runs alone or through run.py (`--py bench/bench_snapshot_rss.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_snapshot_rss.py [--seconds 60] [--threads 24]
        [--cap-mib 64] [--mix broad --mix pages] [--corpus DIR] [--total-mb 400]

The transcripts are made once under the temporary directory by gen_corpus.py (or taken from
--corpus: its projects/ tree); run it alone on the machine.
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
LARGE_READ_LIMIT = 8 * MIB
LIMITS = {"max_read_bytes": READ_LIMIT, "max_source_read_bytes": READ_LIMIT, "max_events": 1_000_000,
          "max_items": 256, "max_output_bytes": 1 << 20, "max_discovery_entries": 1000, "max_sources": 64}
LARGE_LIMITS = dict(LIMITS, max_read_bytes=LARGE_READ_LIMIT, max_source_read_bytes=LARGE_READ_LIMIT)
TAIL_LIMITS = dict(LIMITS, max_read_bytes=256 * MIB, max_source_read_bytes=256 * MIB)
MIXES = ("broad", "acquire", "pages", "tail")
# Event pages one snapshot is read through at most (of up to 256 events or 1 MiB each).
MAX_PAGES = 64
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


def view_of(handle):
    return {"handle": handle, "classifier": NATIVE, "selectors": [], "attachments": []}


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

    def acquire(self, path, limits=LIMITS):
        reply = self.send("acquire", True, path=str(path), classifier=NATIVE, limits=limits)
        while reply["status"] == "incomplete" and (reply["data"] or {}).get("kind") == "loading":
            reply = self.send("resume", cursor=reply["cursor"])
        return reply

    def release(self, handle):
        return self.send("release", kind="lease", token=handle["lease_id"], owner_epoch=handle["owner_epoch"])


class Load:
    def __init__(self, store, paths, threads, mix, seed=44):
        self.store = store
        self.paths = paths
        self.small = [p for p in paths if p.stat().st_size <= READ_LIMIT]
        self.large = [p for p in paths if READ_LIMIT < p.stat().st_size <= LARGE_READ_LIMIT]
        self.threads = threads
        self.mix = mix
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
        large = bool(index % 2)
        while not self.stop.is_set():
            if self.mix == "tail":
                self.tail(client, rng)
                continue
            large = not large
            if large:
                reply = client.acquire(rng.choice(self.large), LARGE_LIMITS)
            else:
                reply = client.acquire(rng.choice(self.small))
            self.note("acquire", reply["status"])
            if self.mix == "broad":
                self.tail(client, rng)
            if reply["status"] != "ok":
                continue
            handle = reply["data"]["description"]["handle"]
            if self.mix == "broad":
                self.note("describe", client.send("describe", handle=handle)["status"])
                self.note("renew", client.send("renew", handle=handle)["status"])
                retained = client.send("retain", handle=handle)
                self.note("retain", retained["status"])
                if retained["status"] == "ok":
                    self.note("release", client.release(retained["data"]["description"]["handle"])["status"])
                self.note("query", client.send("query", True, view=view_of(handle), query=rng.choice(QUERIES))["status"])
                self.borrow(client, handle, rng)
                self.pages(client, handle, rng, 1)
            elif self.mix == "pages":
                self.pages(client, handle, rng, MAX_PAGES)
            self.note("release", client.release(handle)["status"])

    def tail(self, client, rng):
        self.note("tail", client.send("tail", True, path=str(rng.choice(self.paths)), count=rng.randint(1, 50),
                                      limits=TAIL_LIMITS)["status"])

    def pages(self, client, handle, rng, most):
        """Up to `most` event pages of the snapshot, in one order, each page's records decoded."""
        query = {"kind": "events", "order": rng.choice(("forward", "reverse"))}
        reply = client.send("query", True, view=view_of(handle), query=query)
        for _ in range(most):
            self.note("page", reply["status"])
            if reply["status"] not in ("ok", "incomplete") or not reply["data"]:
                return
            for record in reply["data"]["records_json"]:
                json.loads(record)
            if not reply.get("cursor"):
                return
            reply = client.send("resume", cursor=reply["cursor"])
        if reply.get("cursor"):
            client.send("release", kind="cursor", token=reply["cursor"])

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


def run_mix(mix, seconds, threads, cap_mib, tree):
    """One mix in this process: its figures as (name, figure, unit, target) rows."""
    paths = sorted(pathlib.Path(tree).rglob("*.jsonl"))
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TMPDIR"] = tmp
        gc.collect()
        before = rss_mib()
        cap = cap_mib * MIB
        store = _native.NativeSnapshotStore(json.dumps({
            "max_retained_bytes": cap, "reserved_hook_accounted_bytes": cap // 8, "max_leases": 256,
            "reserved_hook_leases": 8, "max_pending_loads": 32, "reserved_hook_loads": 2, "max_lease_ms": 2000}))
        load = Load(store, paths, threads, mix)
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
    rows = [("before_mib", before, "MiB", None),
            ("peak_mib", peak, "MiB", None),
            ("end_of_load_mib", end_of_load, "MiB", None),
            ("after_drop_mib", after, "MiB", None),
            ("after_drop_2s_mib", settled, "MiB", None),
            ("peak_growth_mib", peak - before, "MiB", f"<= {cap_mib + 160}"),
            ("after_drop_growth_mib", after - before, "MiB", "<= 96"),
            ("accounted_peak_mib", highest_retained / MIB, "MiB", f"<= {cap_mib}"),
            ("acquires_ok", counts[("acquire", "ok")], "snapshots held", None)]
    per_op = collections.Counter()
    for (operation, status), n in counts.items():
        per_op[operation] += n
    for operation, n in sorted(per_op.items()):
        ok = counts[(operation, "ok")]
        rows.append((operation, n / elapsed, f"requests/s ({ok} ok of {n})", None))
    return rows


def run(seconds, threads, cap_mib, corpus, total_mb, mixes=MIXES):
    """Each mix in a new process of this file, over one copy of the transcripts."""
    source = pathlib.Path(corpus) / "projects" if corpus else corpus_root(total_mb, 1)
    with tempfile.TemporaryDirectory() as tmp:
        tree = pathlib.Path(tmp) / "projects"
        copy_tree(source, tree)
        for mix in mixes:
            child = subprocess.run([sys.executable, __file__, "--child", mix, "--tree", str(tree),
                                    "--seconds", str(seconds), "--threads", str(threads), "--cap-mib", str(cap_mib)],
                                   check=True, stdout=subprocess.PIPE, text=True)
            for name, figure, unit, target in json.loads(child.stdout):
                row = {"name": f"snapshot_rss.{mix}.{name}", "figure": figure, "unit": unit}
                if target:
                    row["target"] = target
                yield row


def benchmarks(corpus):
    yield from run(float(os.environ.get("RZ_SNAPSHOT_RSS_SECONDS", "60")), 24, 64, corpus, 400)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--threads", type=int, default=24)
    parser.add_argument("--cap-mib", type=int, default=64)
    parser.add_argument("--mix", action="append", choices=MIXES, help="a mix to run (repeatable; default all)")
    parser.add_argument("--corpus", help="a corpus directory of gen_corpus.py (its projects/ tree is used)")
    parser.add_argument("--total-mb", type=float, default=400.0, help="size of the generated transcripts")
    parser.add_argument("--child", choices=MIXES, help=argparse.SUPPRESS)
    parser.add_argument("--tree", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_mix(args.child, args.seconds, args.threads, args.cap_mib, args.tree)))
        return 0
    for row in run(args.seconds, args.threads, args.cap_mib, args.corpus, args.total_mb, args.mix or MIXES):
        target = f"  (target {row['target']})" if "target" in row else ""
        print(f"{row['name']:<44} {row['figure']:>12.1f} {row['unit']}{target}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
