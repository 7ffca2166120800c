"""Refusals of the snapshot service that only a particular state of the store reaches: each row
builds that state through the store's own requests and reads the refusal off the reply (or the
raised error of a store method).

Three texts have no row. "prepared_cache_read_limit" is the code by which a bounded read of the
disk cache stops, and both readers that bound it (registered and root warming) answer it with
a reply of their own, so it never leaves the store. "warmed root changed" compares the leased
snapshot with the file as root warming found it just before acquiring it: only a change in
that instant gives it, which no request can arrange. "tool registry allocation exceeds
reservation" needs the owner's tables to grow between a registration's admission and its
charge twice over, once more after the shortfall was admitted."""

import gc
import glob
import json
import os
import sys
import threading

import pytest

from re_zizavezozi import _native
from test_prepared_graph import background_client, write_session
from test_snapshot_publish import Publisher
from test_snapshot_scope import Leased
from test_snapshot_store import NATIVE, Client, cache_dir, write_transcript  # noqa: F401

PRODUCER = json.dumps({"prepared_fact_producer": "refusal-tests"})
INPUTS = {"kind": "deep_predicate_inputs", "order": "forward"}
NEVER = {"kind": "has_tool", "pattern": "Nope", "subagents": True}


class Tree:
    """A root session with two sub-agents and a direct path beside it, on disk."""

    def __init__(self, base):
        self.base = base
        self.projects = base / "projects"
        self.root = write_session(self.projects / "p" / "root-session.jsonl", "Bash", {"command": "x" * 3000})
        for name, tool in (("a", "Read"), ("b", "Grep")):
            write_session(self.projects / "p" / "root-session" / "subagents" / f"agent-{name}.jsonl", tool,
                          {"file_path": f"/src/{name}.py"})
        self.other = write_session(base / "elsewhere" / "other.jsonl", "Edit",
                                   {"file_path": "/src/b.py", "old_string": "a", "new_string": "b"})
        self.members = {"thread_ids": [self.root.stem], "roots": [str(self.projects)],
                        "direct_paths": [str(self.other)]}


def view(handle):
    return {"attachments": [], "handle": handle, "classifier": NATIVE, "selectors": []}


def prepare(client, handle, **members):
    return client.send("prepare_graph", view=view(handle), **{"thread_ids": [], "roots": [], "direct_paths": [],
                                                              **members})


def graph(client, tree, **members):
    """The handle of a finished graph over the tree's root."""
    reply = prepare(client, client.acquire(tree.root)["data"]["description"]["handle"], **members)
    while reply["status"] == "incomplete" and reply["cursor"]:
        reply = client.send("resume", cursor=reply["cursor"])
    assert reply["status"] == "ok", reply
    return reply["data"]["handle"]


def query(client, handle, q):
    return client.send("query_graph", handle=handle, query=q, selectors=[])


def warm(client, tree):
    """Registered warming of the tree's membership to its end; the last reply."""
    reply = client.send("warm_registered", classifier=NATIVE, start_index=0, membership_revision=None, **tree.members)
    while reply["status"] == "ok" and not reply["data"]["complete"]:
        reply = client.send("warm_registered", classifier=NATIVE, start_index=reply["data"]["next_index"],
                            membership_revision=reply["data"]["membership_revision"], **tree.members)
    return reply


def narrowed(client, **limits):
    client.limits = dict(client.limits, **limits)
    return client


# ---- The rows: each gives the reply that carries its refusal ----

def query_cursors_full(store, tree):
    # A store whose non-hook work may hold two cursors: a third unfinished page finds no room.
    client = Client(store)
    handle = graph(client, tree)
    narrowed(client, max_items=1)
    for _ in range(2):
        assert query(client, handle, INPUTS)["status"] == "incomplete"
    return query(client, handle, INPUTS)


def graph_cursors_full(store, tree):
    client = Client(store)
    handle = client.acquire(tree.root)["data"]["description"]["handle"]
    membership = {"kind": "sidechain_membership", "order": "forward"}
    for _ in range(2):
        assert client.send("query", view=view(handle), query=membership)["status"] == "incomplete"
    return client.send("query", view=view(handle), query=membership)


def location_cursors_full(store, tree):
    # A walk of forty project directories for a session none holds, sixteen entries a step.
    for p in range(40):
        write_transcript(tree.base / "many" / f"project-{p}" / "s.jsonl", 1)
    client = Client(store)
    located = lambda: client.send("locate", session_ids=["nowhere"], roots=[str(tree.base / "many")])  # noqa: E731
    for _ in range(2):
        assert located()["status"] == "incomplete"
    return located()


def record_over_page(store, tree):
    # The root's record holds a 3,000-byte command; the page may hold 1,000 bytes.
    client = Client(store)
    handle = graph(client, tree)
    return query(narrowed(client, max_output_bytes=1000), handle, INPUTS)


def page_under_its_frame(store, tree):
    client = Client(store)
    handle = graph(client, tree)
    return query(narrowed(client, max_output_bytes=100), handle, NEVER)


def discovery_spent(store, tree):
    # The sidechain directory lists two sub-agents; the request may examine one entry.
    client = Client(store)
    handle = client.acquire(tree.root)["data"]["description"]["handle"]
    return prepare(narrowed(client, max_discovery_entries=1), handle)


def directory_as_source(store, tree):
    client = Client(store)
    handle = graph(client, tree, direct_paths=[str(tree.base)])
    reply = query(client, handle, NEVER)
    while reply["status"] == "incomplete" and reply["cursor"]:
        reply = client.send("resume", cursor=reply["cursor"])
    return reply


def evicted_revision(store, tree):
    # Facts the memory cache cannot keep are read back from the owner's own entries, which
    # were damaged in between.
    client = Client(store)
    handle = graph(client, tree)
    assert query(client, handle, NEVER)["status"] == "ok"
    entries = glob.glob(os.path.join(os.environ["TMPDIR"], "tc-transcript-prepared", "*", "*.facts"))
    assert entries
    for entry in entries:
        with open(entry, "r+b") as f:
            f.seek(-1, os.SEEK_END)
            f.write(b"!")
    return query(client, handle, NEVER)


def membership_changed(store, tree):
    warming = background_client(store)
    assert warm(warming, tree)["data"]["complete"] is True
    with open(tree.other, "a") as f:
        f.write("\n")
    client = Client(store)
    client.context = warming.context
    return prepare(client, client.acquire(tree.root)["data"]["description"]["handle"], **tree.members)


def disk_holds_one_entry(store, tree):
    # A disk cache with room for the largest entry of the membership and for no two entries:
    # warming each member evicts the one before it.
    assert warm(background_client(store), tree)["data"]["complete"] is True
    entries = glob.glob(os.path.join(os.environ["TMPDIR"], "tc-transcript-prepared", "*", "*.facts"))
    largest = max(os.path.getsize(entry) for entry in entries)
    bounded = _native.NativeSnapshotStore(json.dumps({"max_prepared_disk_bytes": largest + 1}))
    return warm(background_client(bounded), tree)


def warmed_entries(producer, tree):
    """A store of the producer that warmed the tree's membership and its root, then closed."""
    earlier = _native.NativeSnapshotStore(producer)
    assert warm(background_client(earlier), tree)["data"]["complete"] is True
    hook = background_client(earlier, admission="hook")
    assert hook.send("warm_root", path=str(tree.root), classifier=NATIVE)["data"]["complete"] is True
    del earlier, hook
    gc.collect()


def adopted_entry_over_budget(store, tree):
    # The next store of the same producer adopts those entries; each is larger than the
    # request's whole read budget.
    warmed_entries(PRODUCER, tree)
    later = _native.NativeSnapshotStore(PRODUCER)
    return warm(narrowed(background_client(later), max_source_read_bytes=16), tree)


def adopted_root_entry_over_budget(store, tree):
    warmed_entries(PRODUCER, tree)
    later = _native.NativeSnapshotStore(PRODUCER)
    hook = background_client(later, admission="hook")
    reader = Client(later)
    reader.context = hook.context
    assert reader.acquire(tree.root)["status"] == "ok"
    return narrowed(hook, max_source_read_bytes=16).send("warm_root", path=str(tree.root), classifier=NATIVE)


def root_over_owner_bound(store, tree):
    return background_client(store, admission="hook").send("warm_root", path=str(tree.root), classifier=NATIVE)


def released_while_classifying(store, tree, call):
    # A registered classifier releases the acquisition's own cursor from inside its call-th
    # window (four windows of eight events): before the last window the classification is
    # left unfinished, at the last one the lease is about to be made.
    path = write_transcript(tree.base / "labelled" / "s.jsonl", 30)
    client = Client(store)
    state = {"cursor": None, "calls": 0}

    def label(events):
        state["calls"] += 1
        if state["calls"] == call:
            assert client.send("release", kind="cursor", token=state["cursor"])["data"]["released"] is True
        return [False] * len(events)

    store.register_classifier("mine", "1", label)
    reply = client.send("acquire", path=str(path), classifier={"id": "mine", "version": "1"})
    while reply["status"] == "incomplete" and reply["cursor"]:
        state["cursor"] = reply["cursor"]
        reply = client.send("resume", cursor=reply["cursor"])
    return reply


def released_before_the_last_window(store, tree):
    return released_while_classifying(store, tree, 2)


def released_at_the_last_window(store, tree):
    return released_while_classifying(store, tree, 4)


def operation_error(call):
    try:
        call()
    except _native.SnapshotOperationError as error:
        return {"status": error.args[0], "reason": error.args[1]}
    return None


def record_list_grown(store, tree):
    # Another thread appends to the record list while the publication has given the
    # interpreter up: a metadata document of a few MB keeps the first such moment long enough
    # for the other thread to be woken into it.
    publisher = Publisher(Leased(store, tree.base / "published", lines=4))
    metadata = json.dumps({"kind": "demo", "padding": ["x" * 64] * 50_000})
    interval = sys.getswitchinterval()
    sys.setswitchinterval(10.0)
    try:
        for _ in range(20):
            records, armed = [], threading.Event()

            def grow(records=records, armed=armed):
                armed.wait()
                records.append("{}")

            grower = threading.Thread(target=grow)
            grower.start()
            armed.set()
            refused = operation_error(lambda records=records: publisher.publish(records, metadata=metadata))
            grower.join()
            if refused:
                return refused
    finally:
        sys.setswitchinterval(interval)
    return None


SMALL_LEASES = {"max_leases": 3, "reserved_hook_leases": 1}

ROWS = [
    ("prepared query admission exhausted", "lease_limit", SMALL_LEASES, query_cursors_full),
    ("graph cursor admission exhausted", "lease_limit", dict(SMALL_LEASES, max_events_per_step=1),
     graph_cursors_full),
    ("location cursor admission exhausted", "lease_limit", dict(SMALL_LEASES, max_events_per_step=16),
     location_cursors_full),
    ("prepared input record exceeds page bound", "output_limit", {}, record_over_page),
    ("prepared query output budget exhausted", "incomplete", {}, page_under_its_frame),
    ("prepared graph discovery budget exhausted", "incomplete", {}, discovery_spent),
    ("prepared graph source must be a file", "invalid_request", {}, directory_as_source),
    ("prepared facts revision was evicted", "incomplete", {"max_prepared_fact_memory_bytes": 1}, evicted_revision),
    ("registered membership changed or is incomplete", "incomplete", {}, membership_changed),
    ("prepared facts cache cannot retain complete membership", "retained_limit", {}, disk_holds_one_entry),
    ("prepared facts entry exceeds the warming read budget", "source_limit", {}, adopted_entry_over_budget),
    ("prepared facts entry exceeds the warming read budget", "source_limit", {}, adopted_root_entry_over_budget),
    ("root source exceeds owner bound", "source_limit", {"max_source_bytes": 100}, root_over_owner_bound),
    ("reservation released during classification", "cancelled", {"max_events_per_step": 8},
     released_before_the_last_window),
    ("reservation released during preparation", "cancelled", {"max_events_per_step": 8},
     released_at_the_last_window),
    ("record list grew during admission", "invalid_request", {}, record_list_grown),
]


@pytest.mark.parametrize("reason, status, settings, reach", ROWS,
                         ids=[row[3].__name__ for row in ROWS])
def test_each_refusal_is_reached_from_the_state_that_calls_for_it(cache_dir, tmp_path, reason, status, settings,
                                                                   reach):
    store = _native.NativeSnapshotStore(json.dumps(settings))
    reply = reach(store, Tree(tmp_path))
    assert reply is not None
    assert (reply["status"], reply["reason"]) == (status, reason), reply
