"""The snapshot protocol as a caller speaks it, and the transcripts its tests acquire: shared
by the store's tests and by the programs some of them start, which need none of pytest (its
import was most of such a program's start)."""

import json
import os
import time

from re_zizavezozi import _native

SCHEMA = "tc-transcript.snapshot/1"
LIMITS = {"max_read_bytes": 256 << 20, "max_source_read_bytes": 256 << 20, "max_events": 1_000_000,
          "max_items": 256, "max_output_bytes": 1 << 20, "max_discovery_entries": 1000, "max_sources": 64}
NATIVE = {"id": "native", "version": "1"}
# The operations that carry a deadline and limits.
BUDGETED = {"tail", "acquire", "resolve", "locate", "discover", "mine", "capture", "hydrate", "query",
            "prepare_graph", "query_graph", "warm_registered", "warm_root", "activity_probe"}
# What a store under load may answer besides success: the documented refusals.
REFUSALS = {"lease_limit", "retained_limit", "changed", "entry_limit", "source_limit", "deadline"}


def context_json(store, claimant="tester", admission="review"):
    return json.dumps({"claimant": claimant, "admission": admission,
                       "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                       "registry_generation": store.default_registry_generation()})


class Client:
    """One claimant's view of a store: requests built from keyword members, replies decoded."""

    def __init__(self, store, claimant="tester", limits=None, admission="review"):
        self.store = store
        self.context = context_json(store, claimant, admission)
        self.limits = dict(LIMITS, **(limits or {}))
        self.counter = 0

    def text(self, operation, cancel=None, **members):
        self.counter += 1
        request = {"schema": SCHEMA, "id": f"r{self.counter}", "operation": operation, **members}
        if operation in BUDGETED:
            request.setdefault("deadline_unix_ms", int(time.time() * 1000) + 60_000)
            request.setdefault("limits", self.limits)
        return self.store.request(json.dumps(request), self.context, cancel or _native.SnapshotCancellation())

    def send(self, operation, cancel=None, **members):
        return json.loads(self.text(operation, cancel, **members))

    def acquire_text(self, path, cancel=None, **members):
        """Acquire, resuming while the reply says the source is still loading (a source loads
        one step a call); the last reply's text. `acquisition_usage` sums the usage of every
        call of the acquisition."""
        text = self.text("acquire", cancel, path=str(path), classifier=NATIVE, **members)
        reply = json.loads(text)
        self.acquisition_usage = dict(reply.get("usage") or {})
        while reply["status"] == "incomplete" and (reply["data"] or {}).get("kind") == "loading":
            text = self.text("resume", cancel, cursor=reply["cursor"])
            reply = json.loads(text)
            for name, n in (reply.get("usage") or {}).items():
                self.acquisition_usage[name] = self.acquisition_usage.get(name, 0) + n
        return text

    def acquire(self, path, cancel=None, **members):
        """Acquire, resuming while the reply says the source is still loading."""
        return json.loads(self.acquire_text(path, cancel, **members))

    def release(self, handle):
        return self.send("release", kind="lease", token=handle["lease_id"], owner_epoch=handle["owner_epoch"])

    def gauges(self):
        reply = self.send("stats")
        assert reply["status"] == "ok", reply
        return reply["data"]["gauges"]


# json.dumps' own quoting of a string: a line is the bytes json.dumps writes for the entry's
# dictionary, built without the encoder's walk of it (a long transcript is 400,000 lines).
_quoted = json.encoder.encode_basestring_ascii


def event_line(session, i, text=None):
    return (f'{{"parentUuid": null, "isSidechain": false, "type": "user", "sessionId": {_quoted(session)}, '
            f'"uuid": {_quoted(f"{session}-{i:08d}")}, "timestamp": "2025-06-13T08:41:19.204Z", '
            f'"message": {{"role": "user", "content": {_quoted(text or f"line {i} of {session}")}}}}}\n')


def write_transcript(path, lines, start=0, pad=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    session = path.stem
    with open(path, "a", encoding="utf-8") as f:
        f.writelines(event_line(session, i, f"line {i} " + "x" * pad if pad else None)
                     for i in range(start, start + lines))
    return path


def acquired_handle(client, path):
    reply = client.acquire(path)
    assert reply["status"] == "ok", reply
    assert reply["data"]["kind"] == "acquired"
    return reply["data"]["description"]["handle"], reply
