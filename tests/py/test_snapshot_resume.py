"""resume through NativeSnapshotStore: discover and locate pages followed by their cursors to
the end, checked against os.walk, and the refusals that leave a cursor resumable."""
import json
import os
import time

import pytest

from re_zizavezozi import _native

SCHEMA = "tc-transcript.snapshot/1"
LIMITS = {"max_read_bytes": 1, "max_source_read_bytes": 1, "max_events": 1, "max_items": 1000,
          "max_output_bytes": 1 << 20, "max_discovery_entries": 100_000, "max_sources": 1000}


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return _native.NativeSnapshotStore(json.dumps({"max_events_per_step": 16}))


def context(store, claimant="tester", admission="review"):
    return json.dumps({"claimant": claimant, "admission": admission,
                       "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                       "registry_generation": store.default_registry_generation()})


def send(store, operation, ctx=None, cancel=None, **members):
    request = {"schema": SCHEMA, "id": f"r-{time.monotonic_ns()}", "operation": operation, **members}
    if operation != "resume":
        request.update(limits=LIMITS, deadline_unix_ms=int(time.time() * 1000) + 60_000)
    text = store.request(json.dumps(request), ctx or context(store), cancel or _native.SnapshotCancellation())
    return json.loads(text)


def pages(store, first, key):
    """Every item of a paged reply, following its cursors; and the number of pages."""
    items, reply, count = [], first, 1
    while True:
        assert reply["status"] in ("ok", "incomplete"), reply
        items.extend(reply["data"][key])
        if reply["cursor"] is None:
            return items, count
        reply = send(store, "resume", cursor=reply["cursor"])
        count += 1


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "projects"
    for p in range(5):
        for s in range(30):
            path = root / f"project-{p}" / f"s{p}-{s}.jsonl"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("{}\n")
    return root


def test_discover_and_locate_page_to_the_end_through_resume(store, tree):
    entries, count = pages(store, send(store, "discover", roots=[str(tree)], checkpoint=None), "entries")
    walked = {os.path.join(d, n) for d, _, names in os.walk(tree) for n in names}
    assert count > 3
    assert sorted(e["path"] for e in entries) == sorted(walked)

    ids = ["s4-29", "s0-0", "s2-17", "nowhere"]
    rows, count = pages(store, send(store, "locate", session_ids=ids, roots=[str(tree)]), "sessions")
    assert count > 3
    found = {r["session_id"]: r["path"] for r in rows}
    assert found == {"s4-29": str(tree / "project-4" / "s4-29.jsonl"), "s0-0": str(tree / "project-0" / "s0-0.jsonl"),
                     "s2-17": str(tree / "project-2" / "s2-17.jsonl"), "nowhere": None}


def test_refused_resumes_leave_the_cursor_to_its_owner(store, tree):
    first = send(store, "locate", session_ids=["s4-29"], roots=[str(tree)])
    cursor = first["cursor"]
    assert first["status"] == "incomplete"
    cancelled = _native.SnapshotCancellation()
    cancelled.cancel()
    refusals = [
        (dict(ctx=context(store, admission="hook"), cancel=cancelled), "cursor registry or admission differs"),
        (dict(cancel=cancelled), "request cancelled"),
        (dict(ctx=context(store, claimant="other")), "location cursor claimant differs"),
    ]
    for kwargs, reason in refusals:
        reply = send(store, "resume", cursor=cursor, **kwargs)
        assert reply["reason"] == reason
    rows, _ = pages(store, send(store, "resume", cursor=cursor), "sessions")
    assert rows[-1]["path"] == str(tree / "project-4" / "s4-29.jsonl")
    gone = send(store, "resume", cursor=cursor)
    assert (gone["status"], gone["reason"]) == ("stale_cursor", "cursor expired or belongs to another owner")
