"""Sub-agent graph queries and resolve through NativeSnapshotStore, over sessions on disk."""
import json
import os
import time

import pytest

from re_zizavezozi import _native

SCHEMA = "tc-transcript.snapshot/1"
LIMITS = {"max_read_bytes": 1 << 29, "max_source_read_bytes": 1 << 29, "max_events": 1_000_000, "max_items": 1000,
          "max_output_bytes": 1 << 20, "max_discovery_entries": 100_000, "max_sources": 1000}
NATIVE = {"id": "native", "version": "1"}


def store_of(tmp_path, monkeypatch, config="{}"):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return _native.NativeSnapshotStore(config)


@pytest.fixture
def store(tmp_path, monkeypatch):
    return store_of(tmp_path, monkeypatch)


def send(store, operation, claimant="tester", limits=True, **members):
    context = json.dumps({"claimant": claimant, "admission": "review",
                          "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                          "registry_generation": store.default_registry_generation()})
    request = {"schema": SCHEMA, "id": "r1", "operation": operation, **members}
    if limits:
        request.update(limits=LIMITS, deadline_unix_ms=int(time.time() * 1000) + 60_000)
    return json.loads(store.request(json.dumps(request), context, _native.SnapshotCancellation()))


def gauges(store):
    reply = send(store, "stats", limits=False)
    assert reply["status"] == "ok", reply
    return reply["data"]["gauges"]


def write_session(path, session_id, turns=1):
    path.parent.mkdir(parents=True, exist_ok=True)
    line = {"type": "user", "sessionId": session_id, "timestamp": "2025-01-01T00:00:00Z",
            "message": {"role": "user", "content": "hi"}}
    path.write_text("".join(json.dumps({**line, "uuid": f"u{i}"}) + "\n" for i in range(turns)))


def write_command_session(path, session_id, command):
    """A session whose one turn runs the command through Bash."""
    path.parent.mkdir(parents=True, exist_ok=True)
    base = {"sessionId": session_id, "timestamp": "2025-01-01T00:00:00Z"}
    lines = [
        {**base, "type": "user", "uuid": "u1", "message": {"role": "user", "content": "go"}},
        {**base, "type": "assistant", "uuid": "a1", "message": {"model": "m", "content": [
            {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": command}}]}},
        {**base, "type": "user", "uuid": "r1", "message": {"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "t1", "content": "ok"}]}},
    ]
    path.write_text("".join(json.dumps(line) + "\n" for line in lines))


def to_end(store, reply):
    """The reply and every resume after it, up to the last."""
    replies = [reply]
    while replies[-1]["status"] == "incomplete" and replies[-1]["cursor"]:
        replies.append(send(store, "resume", limits=False, cursor=replies[-1]["cursor"]))
    return replies


def acquire(store, path):
    reply = send(store, "acquire", path=str(path), classifier=NATIVE)
    while reply["status"] == "incomplete":
        reply = send(store, "resume", limits=False, cursor=reply["cursor"])
    assert reply["status"] == "ok", reply
    return reply["data"]["description"]["handle"]


def make_graph(root):
    """A parent with sub-agents two levels deep, noise beside them, a dangling link and a loop."""
    parent = root / "project" / "parent.jsonl"
    write_session(parent, "parent")
    sub = root / "project" / "parent" / "subagents"
    for name in ("a", "b", "c"):
        write_session(sub / f"agent-{name}.jsonl", f"parent-{name}")
    for name in ("x", "y"):
        write_session(sub / "agent-b" / "subagents" / f"agent-{name}.jsonl", f"parent-b-{name}")
    for other in ("._agent-q.jsonl", "agent-q.json", "agent-q.JSONL"):
        (sub / other).write_text("{}\n")
    os.symlink(sub / "gone.jsonl", root / "project" / "dangling.jsonl")
    os.symlink(root / "project" / "loop.jsonl", root / "project" / "loop.jsonl")
    return parent


def sidechain_files(parent):
    found = set()
    for directory, _, files in os.walk(parent.parent / parent.stem):
        for name in files:
            if name.endswith(".jsonl") and not name.startswith("._") and len(name) > 6:
                found.add(os.path.join(directory, name))
    return found


def view(handle):
    return {"handle": handle, "classifier": NATIVE, "selectors": [], "attachments": []}


def records(reply):
    assert reply["data"]["record_schema"] == "tc-transcript.sidechain/1"
    return [json.loads(text) for text in reply["data"]["records_json"]]


def test_membership_finds_every_subagent_file(store, tmp_path):
    parent = make_graph(tmp_path)
    handle = acquire(store, parent)
    reply = send(store, "query", view=view(handle), query={"kind": "sidechain_membership", "order": "forward"})
    assert reply["status"] == "ok", reply
    found = records(reply)
    assert {r["path"] for r in found} == sidechain_files(parent)
    # Depth-first pre-order, each directory in path order.
    assert [(r["spawned_by"], r["depth"]) for r in found] == [("a", 1), ("b", 1), ("x", 2), ("y", 2), ("c", 1)]
    assert {r["session_id"] for r in found} == {"parent-a", "parent-b", "parent-c", "parent-b-x", "parent-b-y"}
    # Every record's lease is the caller's now: describing it works.
    for record in found:
        described = send(store, "describe", limits=False, handle=record["description"]["handle"])
        assert described["status"] == "ok", described

    direct = send(store, "query", view=view(handle),
                  query={"kind": "direct_sidechains", "order": "forward", "dispatch_ids": ["c", "x", "a"]})
    assert direct["status"] == "ok", direct
    assert [r["spawned_by"] for r in records(direct)] == ["a", "c"]


def test_an_unfinished_graph_is_stored_counted_and_released(tmp_path, monkeypatch):
    store = store_of(tmp_path, monkeypatch, json.dumps({"max_events_per_step": 1}))
    parent = make_graph(tmp_path)
    handle = acquire(store, parent)
    idle = gauges(store)["retained_projection_bytes"]
    reply = send(store, "query", view=view(handle), query={"kind": "sidechain_membership", "order": "forward"})
    assert reply["status"] == "incomplete", reply
    assert reply["reason"] == "graph work incomplete" and reply["data"] is None
    stored = gauges(store)["retained_projection_bytes"]
    assert stored > idle  # the stored graph is counted
    stranger = send(store, "release", claimant="other", limits=False, kind="cursor", token=reply["cursor"])
    assert stranger["status"] == "stale_cursor"
    released = send(store, "release", limits=False, kind="cursor", token=reply["cursor"])
    assert released["status"] == "ok" and released["data"]["released"] is True, released
    again = send(store, "release", limits=False, kind="cursor", token=reply["cursor"])
    assert again["data"]["released"] is False
    assert gauges(store)["retained_projection_bytes"] < stored


def test_resolve_answers_every_id_in_request_order(store, tmp_path):
    make_graph(tmp_path)
    # A link that cannot be followed would fail the walk with its reason.
    for link in ("dangling.jsonl", "loop.jsonl"):
        (tmp_path / "project" / link).unlink()
    write_session(tmp_path / "other" / "second.jsonl", "second")
    ids = ["second", "absent", "parent", "second"]
    reply = send(store, "resolve", session_ids=ids, roots=[str(tmp_path / "project"), str(tmp_path / "other")],
                 classifier=NATIVE)
    assert reply["status"] == "ok", reply
    rows = reply["data"]["sessions"]
    assert [(r["session_id"], r["status"]) for r in rows] == [
        ("second", "ok"), ("absent", "missing"), ("parent", "ok"), ("second", "ok")]
    assert rows[2]["description"]["canonical_path"] == str((tmp_path / "project" / "parent.jsonl").resolve())
    assert rows[1]["description"] is None

    bounded = dict(LIMITS, max_sources=1)
    context = json.dumps({"claimant": "tester", "admission": "review",
                          "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                          "registry_generation": store.default_registry_generation()})
    request = {"schema": SCHEMA, "id": "r2", "operation": "resolve", "session_ids": ["parent", "second"],
               "roots": [str(tmp_path)], "classifier": NATIVE, "limits": bounded,
               "deadline_unix_ms": int(time.time() * 1000) + 60_000}
    partial = json.loads(store.request(json.dumps(request), context, _native.SnapshotCancellation()))
    assert partial["status"] == "incomplete" and partial["reason"] == "bounded resolution incomplete", partial
    assert partial["cursor"] is None
    assert sorted(r["status"] for r in partial["data"]["sessions"]) == ["incomplete", "ok"]


@pytest.mark.parametrize("words, answer", [(["pwd"], True), (["ls"], True), (["rm"], False)])
def test_predicate_answers_over_root_and_subagents(store, tmp_path, words, answer):
    parent = make_graph(tmp_path)
    write_command_session(parent, "parent", "pwd")
    write_command_session(parent.parent / "parent" / "subagents" / "agent-b" / "subagents" / "agent-y.jsonl",
                          "parent-b-y", "ls -la")
    handle = acquire(store, parent)
    reply = send(store, "query", view=view(handle), query={"kind": "has_command", "values": words, "subagents": True})
    assert reply["status"] == "ok", reply
    assert reply["data"] == {"kind": "scalar", "value": answer}
    # The root's answer needs no listing; the others walk the sub-agent directories.
    assert (reply["usage"]["discovery_entries_examined"] == 0) == (words == ["pwd"])
    assert gauges(store)["active_leases"] == 1


def test_inputs_of_every_member_page_across_resumes(tmp_path, monkeypatch):
    store = store_of(tmp_path, monkeypatch, json.dumps({"max_items_per_page": 2}))
    parent = make_graph(tmp_path)
    write_command_session(parent, "parent", "pwd")
    write_command_session(parent.parent / "parent" / "subagents" / "agent-c.jsonl", "parent-c", "ls")
    handle = acquire(store, parent)
    replies = to_end(store, send(store, "query", view=view(handle),
                                 query={"kind": "deep_predicate_inputs", "order": "forward"}))
    assert replies[-1]["status"] == "ok", replies[-1]
    assert all(r["reason"] == "graph work incomplete" for r in replies[:-1])
    pages = [r["data"] for r in replies if r["data"] is not None]
    assert all(p["record_schema"] == "tc-transcript.predicate-inputs/1" for p in pages)
    assert [len(p["records_json"]) for p in pages] == [2, 2, 2]
    commands = [json.loads(text)["commands"] for p in pages for text in p["records_json"]]
    # The root first, then the sub-agents in discovery order: a, b, x, y, c.
    assert commands == [["pwd"], [], [], [], [], ["ls"]]
    assert gauges(store)["active_leases"] == 1


def test_membership_pages_resume_to_the_end(tmp_path, monkeypatch):
    store = store_of(tmp_path, monkeypatch, json.dumps({"max_items_per_page": 2}))
    parent = make_graph(tmp_path)
    handle = acquire(store, parent)
    replies = to_end(store, send(store, "query", view=view(handle),
                                 query={"kind": "sidechain_membership", "order": "reverse"}))
    assert replies[-1]["status"] == "ok" and replies[-1]["cursor"] is None, replies[-1]
    pages = [records(r) for r in replies if r["data"] is not None]
    assert [len(p) for p in pages] == [2, 2, 1]
    found = [r["spawned_by"] for p in pages for r in p]
    assert found == ["c", "y", "x", "b", "a"]
    assert {r["path"] for p in pages for r in p} == sidechain_files(parent)
    # The resumed cursor is gone once the graph answered.
    stale = send(store, "resume", limits=False, cursor=replies[-2]["cursor"])
    assert stale["status"] == "stale_cursor", stale


@pytest.fixture
def undecodable_graph(tmp_path):
    """A parent whose sub-agent directory holds a file whose name is not UTF-8, beside a
    valid sub-agent and a file named as the first name reads with its byte replaced."""
    parent = tmp_path / "project" / "parent.jsonl"
    write_command_session(parent, "parent", "pwd")
    sub = parent.parent / "parent" / "subagents"
    write_command_session(sub / "agent-a.jsonl", "parent-a", "ls")
    write_command_session(sub / os.fsdecode(b"\xffbad.jsonl"), "raw-name", "rmdir")
    write_command_session(sub / "\ufffdbad.jsonl", "replaced-name", "cat")
    return parent


def test_a_subagent_name_that_is_not_utf8_is_read_from_its_own_file(store, undecodable_graph):
    handle = acquire(store, undecodable_graph)
    membership = send(store, "query", view=view(handle), query={"kind": "sidechain_membership", "order": "forward"})
    assert membership["status"] == "ok", membership
    # In byte order of the names: agent-a, the replaced name (0xEF...), the raw one (0xFF).
    assert [r["session_id"] for r in records(membership)] == ["parent-a", "replaced-name", "raw-name"]

    replies = to_end(store, send(store, "query", view=view(handle),
                                 query={"kind": "deep_predicate_inputs", "order": "forward"}))
    assert replies[-1]["status"] == "ok", replies[-1]
    commands = [json.loads(text)["commands"] for r in replies if r["data"] for text in r["data"]["records_json"]]
    assert commands == [["pwd"], ["ls"], ["cat"], ["rmdir"]]

    for words, answer in [(["rmdir"], True), (["cat"], True), (["rm"], False)]:
        reply = send(store, "query", view=view(handle), query={"kind": "has_command", "values": words,
                                                               "subagents": True})
        assert (reply["status"], reply["data"]) == ("ok", {"kind": "scalar", "value": answer}), words
