"""discover and locate through NativeSnapshotStore, checked against os.walk of the same tree."""
import json
import os
import time

import pytest

from re_zizavezozi import _native

from cli_transcripts import run_cli

SCHEMA = "tc-transcript.snapshot/1"
NATIVE = {"id": "native", "version": "1"}
SESSION = json.dumps({"type": "user", "uuid": "u0", "sessionId": "s1-0", "timestamp": "2025-01-01T00:00:00Z",
                      "message": {"role": "user", "content": "hello"}}) + "\n"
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
    """Three projects of sessions with sub-agent files and other names."""
    for p in range(3):
        project = root / f"project-{p}"
        for s in range(4):
            (project / f"sub-{s}" / "subagents").mkdir(parents=True)
            (project / f"s{p}-{s}.jsonl").write_text("{}\n")
            (project / f"sub-{s}" / "subagents" / f"agent-a{p}{s}.jsonl").write_text("{}\n")
        for other in ("notes.txt", "a.JSONL", ".jsonl", "b.jsonl.bak"):
            (project / other).write_text("x")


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


def test_a_link_below_a_root_that_cannot_be_followed_fails_the_walks(store, tmp_path):
    root = tmp_path / "projects"
    make_tree(root)
    for link, target, status, reason, locate_passes_over in [
            ("dangling.jsonl", "gone.jsonl", "missing", "No such file or directory (os error 2)", True),
            ("loop.jsonl", "loop.jsonl", "changed", "Too many levels of symbolic links (os error 40)", False)]:
        os.symlink(root / "project-0" / target, root / "project-0" / link)
        # An id that is nowhere keeps locate walking past what an earlier call found.
        located = send(store, "locate", session_ids=["s2-3", "nowhere"], roots=[str(root)])
        for reply in (send(store, "discover", roots=[str(root)], checkpoint=None),
                      send(store, "resolve", session_ids=["s2-3"], roots=[str(root)], classifier=NATIVE),
                      *(() if locate_passes_over else (located,))):
            assert (reply["status"], reply["reason"], reply["data"]) == (status, reason, None), reply
        if locate_passes_over:
            # Locate passes over what is not found, as it does an entry that vanished.
            assert located["status"] == "ok", located
            assert [r["status"] for r in located["data"]["sessions"]] == ["ok", "missing"], located
        (root / "project-0" / link).unlink()


def test_an_unreadable_directory_fails_the_walks_that_would_hide_it(store, tmp_path, ran_bound_by_file_modes):
    if ran_bound_by_file_modes:
        return
    root = tmp_path / "projects"
    make_tree(root)
    (root / "project-1" / "s1-0.jsonl").write_text(SESSION)
    locked = root / "project-1"
    locked.chmod(0)
    try:
        for reply in (send(store, "discover", roots=[str(root)], checkpoint=None),
                      send(store, "resolve", session_ids=["s2-3"], roots=[str(root)], classifier=NATIVE),
                      send(store, "locate", session_ids=["s2-3"], roots=[str(root)])):
            assert (reply["status"], reply["reason"]) == ("permission_denied", "Permission denied (os error 13)"), reply
        # The command line's own walk finds nothing in a directory it cannot open and
        # goes on; grep, which discovers through the owner, says why its scan is incomplete.
        listed = run_cli("list", "--all", "--json", "--root", root)
        assert listed.returncode == 0, listed.stderr
        reachable = {os.path.join(d, n) for d, _, names in os.walk(root) for n in names if n.endswith(".jsonl")}
        assert reachable and not any(p.startswith(str(locked) + os.sep) for p in reachable)
        assert {json.loads(line)["path"] for line in listed.stdout.splitlines()} == reachable
        for command in ("stats", "tools"):
            ran = run_cli(command, "--all", "--root", root)
            assert ran.returncode == 0, (command, ran.stderr)
        grep = run_cli("grep", "hello", "--all", "--root", root)
        assert grep.returncode == 3, grep
        assert "Permission denied (os error 13)" in grep.stderr, grep.stderr
    finally:
        locked.chmod(0o755)
