"""discover, locate, resolve and a sub-agent graph query through NativeSnapshotStore over a
projects root of 20,000 sessions (a third with a sub-agent file), each request within its step
bound, checked against os.walk of the same tree."""
import json
import os
import time

import pytest

from re_zizavezozi import _native

SCHEMA = "tc-transcript.snapshot/1"
LIMITS = {"max_read_bytes": 1 << 29, "max_source_read_bytes": 1 << 29, "max_events": 1_000_000,
          "max_items": 65_536, "max_output_bytes": 1 << 24, "max_discovery_entries": 1_000_000,
          "max_sources": 65_536}
NATIVE = {"id": "native", "version": "1"}
SESSIONS = 20_000
PROJECTS = 100
STEP = 4_096  # the owner's max_events_per_step
# Room for the 256 leases one resolve holds, beside the hooks' reserve.
CONFIG = {"max_events_per_step": STEP, "max_leases": 512}


def session_line(session_id, uuid="u0"):
    return json.dumps({"type": "user", "sessionId": session_id, "uuid": uuid, "timestamp": "2025-01-01T00:00:00Z",
                       "message": {"role": "user", "content": "hi"}}) + "\n"


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = tmp_path_factory.mktemp("many") / "projects"
    for p in range(PROJECTS):
        (root / f"project-{p:03}").mkdir(parents=True)
    for s in range(SESSIONS):
        project = root / f"project-{s % PROJECTS:03}"
        (project / f"s{s}.jsonl").write_text(session_line(f"s{s}"))
        if s % 3 == 0:
            sub = project / f"s{s}" / "subagents"
            sub.mkdir(parents=True)
            (sub / f"agent-s{s}a.jsonl").write_text(session_line(f"s{s}a"))
    # One session with a deeper graph for the membership query.
    deep = root / "project-000" / "s0" / "subagents"
    for name in ("b", "c"):
        (deep / f"agent-s0{name}.jsonl").write_text(session_line(f"s0{name}"))
        (deep / f"agent-s0{name}" / "subagents").mkdir(parents=True)
        (deep / f"agent-s0{name}" / "subagents" / f"agent-s0{name}x.jsonl").write_text(session_line(f"s0{name}x"))
    return root


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return _native.NativeSnapshotStore(json.dumps(CONFIG))


def send(store, operation, **members):
    context = json.dumps({"claimant": "tester", "admission": "review",
                          "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                          "registry_generation": store.default_registry_generation()})
    request = {"schema": SCHEMA, "id": f"r-{time.monotonic_ns()}", "operation": operation, **members}
    if operation != "resume":
        request.setdefault("limits", LIMITS)
        request.update(deadline_unix_ms=int(time.time() * 1000) + 120_000)
    return json.loads(store.request(json.dumps(request), context, _native.SnapshotCancellation()))


def pages(store, reply, key, bound=STEP):
    """Every page of a reply and its resumes (each within `bound` entries examined): the
    items and the replies."""
    items, replies = [], [reply]
    while True:
        assert reply["status"] in ("ok", "incomplete"), reply
        assert reply["usage"]["discovery_entries_examined"] <= bound, reply["usage"]
        items.extend(reply["data"][key])
        if reply["cursor"] is None:
            return items, replies
        reply = send(store, "resume", cursor=reply["cursor"])
        replies.append(reply)


def walked(root):
    return {os.path.join(d, n) for d, _, names in os.walk(root) for n in names
            if n.endswith(".jsonl") and not os.path.islink(os.path.join(d, n))}


def test_discover_pages_through_every_session_then_reports_exactly_the_changes(store, root):
    entries, replies = pages(store, send(store, "discover", roots=[str(root)], checkpoint=None), "entries")
    assert max(len(r["data"]["entries"]) for r in replies) <= 40
    paths = [e["path"] for e in entries]
    assert len(paths) == len(set(paths))
    assert set(paths) == walked(root)
    assert len(paths) == SESSIONS + (SESSIONS + 2) // 3 + 4
    checkpoint = replies[-1]["data"]["checkpoint"]
    assert checkpoint is not None

    grown = [root / f"project-{s % PROJECTS:03}" / f"s{s}.jsonl" for s in range(0, 2000, 20)]
    for path in grown:
        with open(path, "a") as f:
            f.write(session_line(path.stem, "u1"))
    added = [root / f"project-{p:03}" / f"new-{p}.jsonl" for p in range(10)]
    for path in added:
        path.write_text(session_line(path.stem))
    try:
        changes, _ = pages(store, send(store, "discover", roots=[str(root)], checkpoint=checkpoint), "entries")
        assert sorted((e["path"], e["state"]) for e in changes) == sorted(
            (str(p), "present") for p in grown + added)
    finally:
        for path in added:
            path.unlink()


def test_locate_and_resolve_answer_in_bounded_pages(store, root):
    ids = [f"s{s}" for s in range(0, SESSIONS, SESSIONS // 1000)]
    assert len(ids) == 1000
    rows, replies = pages(store, send(store, "locate", session_ids=ids, roots=[str(root)]), "sessions")
    assert len(replies) > 1
    located = {r["session_id"]: r["path"] for r in rows}
    assert located == {i: str(root / f"project-{int(i[1:]) % PROJECTS:03}" / f"{i}.jsonl") for i in ids}

    # Resolve walks its roots in one request, bounded by the request's own entry bound.
    wanted = ids[:256]
    bounded = dict(LIMITS, max_discovery_entries=50_000)
    reply = send(store, "resolve", session_ids=wanted, roots=[str(root)], classifier=NATIVE, limits=bounded)
    resolved, replies = pages(store, reply, "sessions", bound=50_000)
    assert [r["session_id"] for r in resolved] == wanted
    assert all(r["status"] == "ok" for r in resolved), [r for r in resolved if r["status"] != "ok"][:3]
    assert {r["description"]["canonical_path"] for r in resolved} == {located[i] for i in wanted}


def test_a_subagent_graph_query_finds_every_subagent_file(store, root):
    reply = send(store, "acquire", path=str(root / "project-000" / "s0.jsonl"), classifier=NATIVE)
    while reply["status"] == "incomplete":
        reply = send(store, "resume", cursor=reply["cursor"])
    assert reply["status"] == "ok", reply
    view = {"handle": reply["data"]["description"]["handle"], "classifier": NATIVE, "selectors": [],
            "attachments": []}
    found, _ = pages(store, send(store, "query", view=view, query={"kind": "sidechain_membership", "order": "forward"}),
                     "records_json")
    assert {json.loads(text)["path"] for text in found} == walked(root / "project-000" / "s0")
    assert len(found) == 5
