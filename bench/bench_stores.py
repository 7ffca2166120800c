"""Store throughput from Python: appends a second to the corrections ledger
(`NativeCorrectionLog.append`, each its own transaction) and candidate inserts a second to
the feedback store (`insert_candidates`, one BEGIN IMMEDIATE ... COMMIT a batch), each
beside Python's sqlite3 doing the same inserts on a file of the same schema and journal
mode. Runs alone or through run.py (`--py bench/bench_stores.py`):

    PYTHONPATH=build/pkg .venv/bin/python bench/bench_stores.py [--appends 2000] [--batches 20] [--batch 500]
"""

import argparse
import asyncio
import os
import sqlite3
import tempfile
import time

from re_zizavezozi import _native

LEDGER_COLUMNS = ("ts_ms, session_id, source, anchor_uuid, incorrect_digest, incorrect_file, incorrect_old, "
                  "incorrect_new, correction_origin, correction_file, correction_old, correction_new, "
                  "correction_commit, correction_text, overlap, detail_json")
CANDIDATE_COLUMNS = ("dedup_key, source_kind, session_id, event_uuid, occurred_at, text, payload_json, "
                     "context_json, tc_version, ingested_at")
FEEDBACK_DDL = (
    "\nCREATE TABLE feedback_events (\n  id INTEGER PRIMARY KEY AUTOINCREMENT,\n  dedup_key TEXT NOT NULL UNIQUE,\n"
    "  source_kind TEXT NOT NULL,\n  session_id TEXT,\n  event_uuid TEXT,\n  occurred_at TEXT NOT NULL,\n"
    "  text TEXT NOT NULL,\n  payload_json TEXT,\n  context_json TEXT NOT NULL,\n  tc_version TEXT,\n"
    "  ingested_at TEXT NOT NULL\n);\nCREATE INDEX idx_feedback_source ON feedback_events(source_kind);\n"
    "CREATE INDEX idx_feedback_session ON feedback_events(session_id);\n")


def ledger_args(i):
    return (1_700_000_000_000 + i, f"session-{i % 17}", "bench", f"anchor-{i}", f"digest-{i}", "src/app.py",
            "old line\n" * 3, "new line\n" * 3, "review", None, None, None, None, "a note", 0.25)


def candidate(i):
    return [f"key-{i}", "review", f"session-{i % 17}", f"uuid-{i}", f"2024-01-01T00:{i % 60:02}:00Z",
            "feedback text " * 8, None, "{}", "1.0", "2024-01-02T00:00:00Z"]


def rate(count, seconds):
    return count / seconds if seconds > 0 else float("inf")


def bench_ledger(directory, appends):
    async def native():
        log = _native.NativeCorrectionLog(os.path.join(directory, "native-ledger.db"))
        await log.open()
        started = time.perf_counter()
        await asyncio.gather(*(log.append(*ledger_args(i), {"repo": "r"}) for i in range(appends)))
        seconds = time.perf_counter() - started
        await log.close()
        return seconds
    native_seconds = asyncio.run(native())

    # The same file layout the ledger makes: its schema from the native file, WAL, autocommit.
    con = sqlite3.connect(os.path.join(directory, "native-ledger.db"))
    ddl = [row[0] for row in con.execute("SELECT sql FROM sqlite_schema WHERE name LIKE '%corrections%' AND sql IS NOT NULL"
                                         " ORDER BY type DESC")]
    con.close()
    ref = sqlite3.connect(os.path.join(directory, "python-ledger.db"), isolation_level=None)
    ref.execute("PRAGMA busy_timeout = 2000")
    ref.execute("PRAGMA journal_mode = WAL")
    for statement in ddl:
        ref.execute(statement)
    insert = f"INSERT OR IGNORE INTO corrections ({LEDGER_COLUMNS}) VALUES ({', '.join('?' * 16)})"
    started = time.perf_counter()
    for i in range(appends):
        ref.execute(insert, ledger_args(i) + ('{"repo": "r"}',))
    python_seconds = time.perf_counter() - started
    ref.close()
    return rate(appends, native_seconds), rate(appends, python_seconds)


def bench_feedback(directory, batches, batch):
    async def native():
        store = _native.NativeFeedbackStore(os.path.join(directory, "native-feedback.db"), "bench", FEEDBACK_DDL, [],
                                            [], "verdicts", "accepted", "summary", None)
        await store.open()
        started = time.perf_counter()
        for b in range(batches):
            rows = [candidate(b * batch + i) for i in range(batch)]
            await store.begin_immediate()
            keys = await store.insert_candidates(rows)
            await store.commit()
            assert len(keys) == batch
        seconds = time.perf_counter() - started
        await store.close()
        return seconds
    native_seconds = asyncio.run(native())

    ref = sqlite3.connect(os.path.join(directory, "python-feedback.db"), isolation_level=None)
    ref.execute("PRAGMA journal_mode = WAL")
    ref.execute("PRAGMA foreign_keys = ON")
    ref.executescript(FEEDBACK_DDL)
    insert = f"INSERT OR IGNORE INTO feedback_events ({CANDIDATE_COLUMNS}) VALUES ({', '.join('?' * 10)}) RETURNING dedup_key"
    started = time.perf_counter()
    for b in range(batches):
        rows = [candidate(b * batch + i) for i in range(batch)]
        ref.execute("BEGIN IMMEDIATE")
        keys = [k for row in rows for (k,) in ref.execute(insert, row).fetchall()]
        ref.execute("COMMIT")
        assert len(keys) == batch
    python_seconds = time.perf_counter() - started
    ref.close()
    return rate(batches * batch, native_seconds), rate(batches * batch, python_seconds)


def figures(appends=2000, batches=20, batch=500):
    with tempfile.TemporaryDirectory() as directory:
        ledger, ledger_ref = bench_ledger(directory, appends)
        feedback, feedback_ref = bench_feedback(directory, batches, batch)
    yield {"name": f"ledger appends ({appends}, one transaction each)", "figure": round(ledger, 1), "unit": "rows/s",
           "reference": "Python sqlite3", "reference_figure": round(ledger_ref, 1)}
    yield {"name": f"feedback candidate inserts ({batches} batches of {batch})", "figure": round(feedback, 1),
           "unit": "rows/s", "reference": "Python sqlite3", "reference_figure": round(feedback_ref, 1)}


def benchmarks(corpus):  # run.py's entry point; the stores need no corpus
    del corpus
    yield from figures()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--appends", type=int, default=2000)
    parser.add_argument("--batches", type=int, default=20)
    parser.add_argument("--batch", type=int, default=500)
    args = parser.parse_args()
    for f in figures(args.appends, args.batches, args.batch):
        print(f"{f['name']}: {f['figure']:.0f} {f['unit']} (Python sqlite3: {f['reference_figure']:.0f} {f['unit']})")


if __name__ == "__main__":
    main()
