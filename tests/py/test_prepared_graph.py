"""The prepared-graph operations through NativeSnapshotStore.request: a graph over a root,
its sub-agent transcripts and a direct path; its queries; registered warming and a graph
over the warmed membership; root warming; release of a graph."""

import errno
import hashlib
import json
import os
import shutil
import time
from pathlib import Path

import pytest

from re_zizavezozi import _native

from test_snapshot_store import NATIVE, Client, cache_dir, context_json, store  # noqa: F401


def session_lines(session, tool, tool_input):
    """One user turn whose assistant calls `tool`."""
    common = {"sessionId": session, "timestamp": "2025-06-13T08:41:19.204Z", "parentUuid": None,
              "isSidechain": False}
    return [
        json.dumps({**common, "type": "user", "uuid": f"{session}-1", "message": {"role": "user", "content": "go"}}),
        json.dumps({**common, "type": "assistant", "uuid": f"{session}-2",
                    "message": {"model": "m", "content": [
                        {"type": "tool_use", "id": "t1", "name": tool, "input": tool_input}]}}),
        json.dumps({**common, "type": "user", "uuid": f"{session}-3",
                    "message": {"role": "user", "content": [
                        {"type": "tool_result", "tool_use_id": "t1", "content": "ok"}]}}),
    ]


def write_session(path, tool, tool_input):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n".join(session_lines(path.stem, tool, tool_input)) + "\n")
    return path


@pytest.fixture
def tree(tmp_path):
    projects = tmp_path / "projects" / "p"
    root = write_session(projects / "root-session.jsonl", "Read", {"file_path": "/src/a.py"})
    write_session(projects / "root-session" / "subagents" / "agent-a.jsonl", "Bash", {"command": "make test"})
    write_session(projects / "root-session" / "subagents" / "._agent-b.jsonl", "Skill", {"skill": "x"})
    other = write_session(tmp_path / "elsewhere" / "other.jsonl", "Edit",
                          {"file_path": "/src/b.py", "old_string": "a", "new_string": "b"})
    return root, other, tmp_path / "projects"


def prepare(client, handle, **members):
    reply = client.send("prepare_graph", view={"attachments": [], "handle": handle, "classifier": NATIVE, "selectors": []},
                        **{"thread_ids": [], "roots": [], "direct_paths": [], **members})
    while reply["status"] == "incomplete":
        reply = client.send("resume", cursor=reply["cursor"])
    return reply


def query(client, handle, q, selectors=()):
    return client.send("query_graph", handle=handle, query={**q, "subagents": True}, selectors=list(selectors))


def test_an_ad_hoc_graph_answers_over_its_sidechains_and_direct_paths(store, tree):
    root, other, _ = tree
    client = Client(store)
    acquired = client.acquire(root)
    assert acquired["status"] == "ok", acquired
    lease = acquired["data"]["description"]["handle"]
    prepared = prepare(client, lease, direct_paths=[str(other)])
    assert prepared["status"] == "ok", prepared
    handle = prepared["data"]["handle"]
    assert list(handle) == ["graph_id", "owner_epoch", "revision", "complete"]
    assert handle["complete"] is True and handle["owner_epoch"] == store.owner_epoch()

    cases = [({"kind": "has_tool", "pattern": "Read"}, True),
             ({"kind": "has_tool", "pattern": "Bash"}, True),
             ({"kind": "has_edit"}, True),
             ({"kind": "has_skill", "values": ["x"]}, False),
             ({"kind": "has_tool", "pattern": "WebFetch"}, False)]
    for q, expected in cases:
        reply = query(client, handle, q)
        assert reply["status"] == "ok", (q, reply)
        assert reply["data"] == {"kind": "scalar", "value": expected}, q
    # The handle of a graph of the same files keeps the revision.
    again = prepare(client, lease, direct_paths=[str(other)])
    assert again["data"]["handle"]["revision"] == handle["revision"]
    assert again["data"]["handle"]["graph_id"] != handle["graph_id"]

    stranger = Client(store, claimant="someone-else")
    refused = stranger.send("release", kind="graph", token=handle["graph_id"], owner_epoch=handle["owner_epoch"])
    assert (refused["status"], refused["reason"]) == ("stale_handle", "prepared graph claimant differs")
    released = client.send("release", kind="graph", token=handle["graph_id"], owner_epoch=handle["owner_epoch"])
    assert released["data"] == {"kind": "released", "released": True}
    gone = query(client, handle, {"kind": "has_edit"})
    assert (gone["status"], gone["reason"]) == ("stale_handle", "prepared graph expired")


def test_a_direct_path_passed_over_as_inactive_is_checked_for_changes(store, tree):
    root, other, _ = tree
    hour_ago = time.time() - 3600
    os.utime(other, (hour_ago - 3600, hour_ago - 3600))
    client = Client(store)
    lease = client.acquire(root)["data"]["description"]["handle"]
    prepared = prepare(client, lease, direct_paths=[str(other)], active_since_unix_ms=int(hour_ago * 1000))
    assert prepared["status"] == "ok", prepared
    handle = prepared["data"]["handle"]
    assert handle["revision"] == graph_revision(root, root.parent / "root-session" / "subagents" / "agent-a.jsonl")
    edit = {"kind": "has_tool", "pattern": "Edit"}
    for _ in range(2):
        assert query(client, handle, edit)["data"] == {"kind": "scalar", "value": False}
    # Touched, it is active now: the graph no longer stands for the request.
    os.utime(other)
    changed = query(client, handle, edit)
    assert (changed["status"], changed["reason"]) == ("changed", "prepared graph sidechain membership changed")


def graph_revision(*paths):
    """The revision of a graph whose sources are these files, in this order."""
    digest = hashlib.sha256()
    for path in paths:
        real = os.path.realpath(path)
        st = os.stat(real)
        digest.update(real.encode())
        digest.update(f"{st.st_dev}:{st.st_ino}:0:{st.st_size}:{st.st_mtime_ns}:{st.st_ctime_ns}".encode())
    return digest.hexdigest()


def test_repeated_direct_paths_are_examined_once_at_their_first_place(store, tmp_path):
    root = write_session(tmp_path / "root.jsonl", "Read", {"file_path": "/a"})
    a, b, c = (write_session(tmp_path / "direct" / f"{name}.jsonl", "Edit", {}) for name in "abc")
    client = Client(store)
    lease = client.acquire(root)["data"]["description"]["handle"]
    prepared = prepare(client, lease, direct_paths=[str(p) for p in (b, a, b, c, a, c)])
    assert prepared["status"] == "ok", prepared
    assert prepared["data"]["handle"]["revision"] == graph_revision(root, b, a, c)

    # Many distinct paths, each given twice: the repeats go in one pass, so the first step
    # reaches its examination (the third distinct path does not exist) instead of spending
    # the request's time comparing paths with each other.
    many = [str(b), str(a)] + [str(tmp_path / "gone" / f"{i:06d}-{'x' * 64}.jsonl") for i in range(50_000)]
    reply = client.send("prepare_graph", view={"attachments": [], "handle": lease, "classifier": NATIVE,
                                               "selectors": []},
                        thread_ids=[], roots=[], direct_paths=many + many)
    assert (reply["status"], reply["reason"]) == ("missing", os.strerror(errno.ENOENT) + " (os error 2)")


def background_client(store, admission="review"):
    client = Client(store, admission=admission)
    context = json.loads(client.context)
    context["work_class"] = "background"
    client.context = json.dumps(context)
    return client


def test_registered_warming_then_a_graph_over_the_warm_membership(store, tree):
    root, other, projects = tree
    warm = background_client(store)
    members = {"thread_ids": [root.stem], "roots": [str(projects)], "direct_paths": [str(other)]}
    reply = warm.send("warm_registered", classifier=NATIVE, start_index=0, membership_revision=None, **members)
    assert reply["status"] == "ok", reply
    for _ in range(20):
        if reply["data"]["complete"]:
            break
        reply = warm.send("warm_registered", classifier=NATIVE, start_index=reply["data"]["next_index"],
                          membership_revision=reply["data"]["membership_revision"], **members)
        assert reply["status"] == "ok", reply
    data = reply["data"]
    assert data["kind"] == "warmed_registry" and data["complete"] is True
    # The root, its one sidechain (not the "._" file) and the direct path.
    assert data["next_index"] == 3
    assert data["fact_cache_writes"] >= 3

    foreground = Client(store)
    refused = foreground.send("warm_registered", classifier=NATIVE, start_index=0, membership_revision=None, **members)
    assert (refused["status"], refused["reason"]) == ("invalid_request",
                                                      "registered warming requires background work class")

    # A graph over the warmed membership, in the context it was warmed in.
    client = Client(store)
    client.context = warm.context
    lease = client.acquire(root)["data"]["description"]["handle"]
    prepared = prepare(client, lease, **members)
    assert prepared["status"] == "ok", prepared
    handle = prepared["data"]["handle"]
    assert query(client, handle, {"kind": "has_tool", "pattern": "Bash"})["data"]["value"] is True
    assert query(client, handle, {"kind": "has_tool", "pattern": "Nope"})["data"]["value"] is False


def test_root_warming_requires_a_background_hook_and_reports_its_revision(store, tree):
    root, _, _ = tree
    refused = Client(store).send("warm_root", path=str(root), classifier=NATIVE)
    assert (refused["status"], refused["reason"]) == ("invalid_request",
                                                      "root warming requires background hook admission")
    hook = background_client(store, admission="hook")
    reply = hook.send("warm_root", path=str(root), classifier=NATIVE)
    for _ in range(50):
        if reply["status"] != "ok" or reply["data"]["complete"]:
            break
        reply = hook.send("warm_root", path=str(root), classifier=NATIVE)
    assert reply["status"] == "ok", reply
    data = reply["data"]
    st = os.stat(root)
    assert list(data) == ["kind", "owner_epoch", "source_revision", "source_offset", "source_size", "complete",
                          "facts_complete"]
    assert data["complete"] is True and data["facts_complete"] is True
    assert data["source_size"] == st.st_size
    assert data["source_revision"] == (f"{st.st_dev}:{st.st_ino}:0:{st.st_size}:"
                                       f"{st.st_mtime_ns}:{st.st_ctime_ns}")
    missing = hook.send("warm_root", path=str(root.parent / "nope.jsonl"), classifier=NATIVE)
    assert missing["status"] == "missing"


def test_a_warmed_root_stays_acquirable_past_the_preparation_time(cache_dir, tmp_path):
    preparation_ms = 200
    store = _native.NativeSnapshotStore(json.dumps({"max_preparation_ms": preparation_ms}))
    sample = next((Path(__file__).parents[2] / "examples" / "projects").glob("*/67c8ee21-*.jsonl"))
    root = tmp_path / "root.jsonl"
    shutil.copyfile(sample, root)
    # Each warm reads a small slice, so the preparation stays pending across many calls.
    hook = background_client(store, admission="hook")
    hook.limits = {**hook.limits, "max_source_read_bytes": 256}
    reader = Client(store)

    def warm():
        reply = hook.send("warm_root", path=str(root), classifier=NATIVE)
        assert reply["status"] == "ok", reply
        return reply["data"]

    def acquire():
        reply = reader.acquire(root)
        assert reply["status"] == "ok", reply
        assert reader.release(reply["data"]["description"]["handle"])["status"] == "ok"

    # A warm left idle for longer than a preparation may take.
    assert warm()["complete"] is False
    time.sleep(1.5 * preparation_ms / 1000)
    acquire()

    # The owner keeps the acquired snapshot of the unchanged file, so a file put in its
    # place is what warming prepares again, in warms that keep continuing one preparation,
    # for three times as long.
    shutil.copyfile(sample, tmp_path / "replacement.jsonl")
    os.replace(tmp_path / "replacement.jsonl", root)
    first = warm()
    offsets = [first["source_offset"]]
    start = time.monotonic()
    while time.monotonic() - start < 3 * preparation_ms / 1000:
        time.sleep(preparation_ms / 4000)
        data = warm()
        assert data["complete"] is False
        offsets.append(data["source_offset"])
    assert offsets == sorted(offsets) and offsets[-1] > offsets[0]
    acquire()
    for _ in range(200):
        if warm()["complete"]:
            break
    else:
        pytest.fail("root warming never completed")
    acquire()


def test_continuing_a_warmed_root_needs_a_free_reservation(cache_dir, tmp_path):
    store = _native.NativeSnapshotStore(json.dumps({"max_leases": 3, "reserved_hook_leases": 1}))
    sample = next((Path(__file__).parents[2] / "examples" / "projects").glob("*/67c8ee21-*.jsonl"))
    files = [tmp_path / f"s{i}.jsonl" for i in range(3)]
    for f in files:
        shutil.copyfile(sample, f)
    hook = background_client(store, admission="hook")
    hook.limits = {**hook.limits, "max_source_read_bytes": 256}
    assert hook.send("warm_root", path=str(files[0]), classifier=NATIVE)["data"]["complete"] is False
    # Two acquires left loading fill what background work may reserve.
    slow = Client(store, limits={"max_source_read_bytes": 256})
    for f in files[1:]:
        assert slow.send("acquire", path=str(f), classifier=NATIVE)["status"] == "incomplete"
    refused = hook.send("warm_root", path=str(files[0]), classifier=NATIVE)
    assert (refused["status"], refused["reason"]) == ("lease_limit", "root warming reservation admission exhausted")


@pytest.fixture
def sample_graph(store, tmp_path):
    """A graph over the sample session that edits report.py and hands work to a sub-agent,
    copied with its sub-agent transcript: the client, the root's path and the graph's handle."""
    sample = next((Path(__file__).parents[2] / "examples" / "projects").glob("*/67c8ee21-*.jsonl"))
    project = tmp_path / "projects" / sample.parent.name
    project.mkdir(parents=True)
    root = project / sample.name
    shutil.copyfile(sample, root)
    shutil.copytree(sample.with_suffix(""), project / sample.stem)
    client = Client(store)
    acquired = client.acquire(root)
    assert acquired["status"] == "ok", acquired
    prepared = prepare(client, acquired["data"]["description"]["handle"])
    assert prepared["status"] == "ok", prepared
    return client, root, prepared["data"]["handle"]


@pytest.mark.parametrize("values, expected", [(["*.py"], True), (["report.py"], True),
                                              (["/home/dev/src/ledgerline/ledgerline/report.py"], True),
                                              (["*.rs"], False)])
def test_has_edit_to_answers_for_the_file_a_sample_edits(sample_graph, values, expected):
    client, _, handle = sample_graph
    reply = query(client, handle, {"kind": "has_edit_to", "values": values})
    assert reply["status"] == "ok", reply
    assert reply["data"] == {"kind": "scalar", "value": expected}


def test_a_sample_root_rewritten_after_its_graph_was_prepared_is_refused_as_changed(sample_graph):
    client, root, handle = sample_graph
    lines = root.read_bytes().splitlines(keepends=True)
    steps = [
        ("grown", lambda: root.open("ab").write(lines[-1]), "ok", None),
        ("truncated and rewritten", lambda: root.write_bytes(b"".join(lines[: len(lines) // 2])), "changed",
         "prepared root generation changed"),
        ("deleted", root.unlink, "changed", "prepared graph root disappeared"),
    ]
    for name, change, status, reason in steps:
        change()
        reply = query(client, handle, {"kind": "has_edit"})
        assert (reply["status"], reply["reason"]) == (status, reason), name
