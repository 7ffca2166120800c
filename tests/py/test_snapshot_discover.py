"""discover and locate through NativeSnapshotStore, checked against os.walk of the same tree."""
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
    return _native.NativeSnapshotStore("{}")


def send(store, operation, **members):
    context = json.dumps({"claimant": "tester", "admission": "review",
                          "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                          "registry_generation": store.default_registry_generation()})
    request = {"schema": SCHEMA, "id": "r1", "operation": operation, "limits": LIMITS,
               "deadline_unix_ms": int(time.time() * 1000) + 60_000, **members}
    return json.loads(store.request(json.dumps(request), context, _native.SnapshotCancellation()))


def make_tree(root):
    """Three projects of sessions with sub-agent files, other names, a dangling link and a loop."""
    for p in range(3):
        project = root / f"project-{p}"
        for s in range(4):
            (project / f"sub-{s}" / "subagents").mkdir(parents=True)
            (project / f"s{p}-{s}.jsonl").write_text("{}\n")
            (project / f"sub-{s}" / "subagents" / f"agent-a{p}{s}.jsonl").write_text("{}\n")
        for other in ("notes.txt", "a.JSONL", ".jsonl", "b.jsonl.bak"):
            (project / other).write_text("x")
    os.symlink(root / "project-0" / "gone.jsonl", root / "project-0" / "dangling.jsonl")
    os.symlink(root / "project-0" / "loop.jsonl", root / "project-0" / "loop.jsonl")


def walked(root):
    found = set()
    for directory, _, files in os.walk(root):
        for name in files:
            path = os.path.join(directory, name)
            if name.endswith(".jsonl") and len(name) > 6 and not os.path.islink(path):
                found.add(path)
    return found


def test_discover_reports_every_transcript_once_and_then_only_changes(store, tmp_path):
    root = tmp_path / "projects"
    make_tree(root)
    first = send(store, "discover", roots=[str(root)], checkpoint=None)
    assert first["status"] == "ok", first
    paths = [e["path"] for e in first["data"]["entries"]]
    assert len(paths) == len(set(paths))
    assert set(paths) == walked(root)
    for entry in first["data"]["entries"]:
        st = os.stat(entry["path"])
        assert entry["revision"] == f"{st.st_dev}:{st.st_ino}:0:{st.st_size}:{st.st_mtime_ns}:{st.st_ctime_ns}"
        assert entry["mtime_ns"] == str(st.st_mtime_ns) and entry["size"] == st.st_size
    checkpoint = first["data"]["checkpoint"]

    grown = root / "project-1" / "s1-2.jsonl"
    with open(grown, "a") as f:
        f.write("{}\n")
    added = root / "project-2" / "new.jsonl"
    added.write_text("{}\n")
    gone = root / "project-0" / "s0-1.jsonl"
    gone.unlink()
    second = send(store, "discover", roots=[str(root)], checkpoint=checkpoint)
    assert second["status"] == "ok", second
    report = {(e["path"], e["state"]) for e in second["data"]["entries"]}
    assert report == {(str(grown), "present"), (str(added), "present"), (str(gone), "removed")}
    third = send(store, "discover", roots=[str(root)], checkpoint=second["data"]["checkpoint"])
    assert third["data"]["entries"] == []


def test_locate_finds_ids_and_reports_the_rest_missing(store, tmp_path):
    root = tmp_path / "projects"
    make_tree(root)
    reply = send(store, "locate", session_ids=["s2-3", "a11", "nowhere"], roots=[str(root)])
    assert reply["status"] == "ok", reply
    rows = {r["session_id"]: r for r in reply["data"]["sessions"]}
    assert rows["s2-3"]["path"] == str(root / "project-2" / "s2-3.jsonl")
    assert rows["a11"]["path"] == str(root / "project-1" / "sub-1" / "subagents" / "agent-a11.jsonl")
    assert rows["nowhere"] == {"session_id": "nowhere", "status": "missing", "path": None, "revision": None}
