"""Every record schema a reply can carry, produced by the store over a small transcript on
disk (an edit, a shell call, a sub-agent) and read back by the module's own decoders: a
writer and a reader that spell a record differently fail here."""

import json
import pathlib
import shutil

import pytest

from re_zizavezozi import _native
from test_mining import spec as mining_spec
from test_snapshot_store import NATIVE, Client, acquired_handle, cache_dir, store  # noqa: F401

FIXTURE = pathlib.Path(__file__).resolve().parents[1] / "fixtures" / "subagent_session"
MIB = 1 << 20
EVENT = "tc-transcript.event/1"
# What the reply schema lets a records page name.
REPLY_RECORD_SCHEMAS = {EVENT, "tc-transcript.turn/1", "tc-transcript.tool-use/1", "tc-transcript.file-ref/1",
                        "tc-transcript.predicate-inputs/1", "tc-transcript.sidechain/1",
                        "tc-transcript.mining-signal/1"}


class Session:
    """The fixture copied under the test's directory, its root acquired."""

    def __init__(self, store, tmp_path):
        shutil.copytree(FIXTURE, tmp_path / "projects")
        self.store = store
        self.client = Client(store)
        self.root = tmp_path / "projects" / "-home-dev-app" / "rt-1.jsonl"
        self.handle, _ = acquired_handle(self.client, self.root)

    def view(self):
        return {"handle": self.handle, "classifier": NATIVE, "selectors": [], "attachments": []}

    def pages(self, reply):
        """The data of the reply and of every resume after it."""
        replies = [reply]
        while replies[-1]["status"] == "incomplete" and replies[-1]["cursor"]:
            replies.append(self.client.send("resume", cursor=replies[-1]["cursor"]))
        assert replies[-1]["status"] == "ok", replies[-1]
        return [r["data"] for r in replies if r["data"] is not None]

    def query(self, query):
        return self.pages(self.client.send("query", view=self.view(), query=query))

    def graph(self):
        reply = self.client.send("prepare_graph", view=self.view(), thread_ids=[], roots=[], direct_paths=[])
        (data,) = self.pages(reply)
        return data["handle"]

    def query_graph(self, query):
        return self.pages(self.client.send("query_graph", handle=self.graph(), query=query, selectors=[]))

    def tail(self):
        return self.pages(self.client.send("tail", path=str(self.root), count=3))

    def mine(self):
        self.store.register_mining_policy("messages", "1", mining_spec(["transcript_message"]), [])
        return self.pages(self.client.send("mine", view=self.view(), policy={"id": "messages", "version": "1"}))

    def label_pages(self):
        limits = json.dumps({"limits": self.client.limits, "deadline_unix_ms": 2 ** 53 - 1})
        reply = json.loads(self.store.prepare_classifier(json.dumps(self.handle), json.dumps({"id": "mine", "version": "1"}),
                                                         self.client.context, _native.SnapshotCancellation(), limits))
        return [reply]


@pytest.fixture
def session(store, tmp_path):
    return Session(store, tmp_path)


def edited_paths(records):
    return [f["path"] for r in records for f in r["edited_files"]]


def commands(records):
    return [c for r in records for c in r["commands"]]


# (name, the pages a request yields, the record schema they name, what their decoded records show)
CASES = [
    ("events", lambda s: s.query({"kind": "events", "order": "forward"}), EVENT,
     lambda records: [type(e).__name__ for e in records][:2] == ["UserEvent", "AssistantEvent"] and len(records) == 8),
    ("tail", lambda s: s.tail(), EVENT, lambda records: len(records) == 3),
    ("label pages", lambda s: s.label_pages(), EVENT, lambda records: len(records) >= 1),
    ("turns", lambda s: s.query({"kind": "turns", "order": "forward"}), "tc-transcript.turn/1",
     lambda records: len(records) == 1),
    ("tool calls", lambda s: s.query({"kind": "tool_calls", "order": "forward", "name": None}),
     "tc-transcript.tool-use/1",
     lambda records: [u["call"].name for u in records] == ["Bash", "Edit", "Task"]
     and [e[0] for u in records for e in u["edits"]] == ["/src/b.py"]),
    ("edited files", lambda s: s.query({"kind": "edited_files", "order": "forward"}), "tc-transcript.file-ref/1",
     lambda records: records == [{"path": "/src/b.py"}]),
    ("files touched", lambda s: s.query({"kind": "files_touched", "order": "forward"}), "tc-transcript.file-ref/1",
     lambda records: {"path": "/src/b.py"} in records),
    ("predicate inputs", lambda s: s.query({"kind": "predicate_inputs", "order": "forward"}),
     "tc-transcript.predicate-inputs/1",
     lambda records: edited_paths(records) == ["/src/b.py"] and commands(records) == ["git status"]),
    ("deep predicate inputs", lambda s: s.query({"kind": "deep_predicate_inputs", "order": "forward"}),
     "tc-transcript.predicate-inputs/1",
     lambda records: edited_paths(records) == ["/src/b.py"]
     and commands(records) == ["git status", "pytest tests/test_parser.py"]),
    ("graph predicate inputs", lambda s: s.query_graph({"kind": "deep_predicate_inputs", "order": "forward"}),
     "tc-transcript.predicate-inputs/1",
     lambda records: edited_paths(records) == ["/src/b.py"]
     and commands(records) == ["git status", "pytest tests/test_parser.py"]),
    ("sidechain membership", lambda s: s.query({"kind": "sidechain_membership", "order": "forward"}),
     "tc-transcript.sidechain/1",
     lambda records: [(r["spawned_by"], r["depth"], r["session_id"]) for r in records] == [("a1", 1, "rt-1")]),
    ("direct sidechains",
     lambda s: s.query({"kind": "direct_sidechains", "order": "forward", "dispatch_ids": ["a1"]}),
     "tc-transcript.sidechain/1", lambda records: [r["spawned_by"] for r in records] == ["a1"]),
    ("mining signals", lambda s: s.mine(), "tc-transcript.mining-signal/1", lambda records: len(records) >= 1),
]


def test_the_table_covers_every_record_schema_of_a_reply():
    assert {schema for _, _, schema, _ in CASES} == REPLY_RECORD_SCHEMAS


@pytest.mark.parametrize("name, produce, schema, shows", CASES, ids=[c[0] for c in CASES])
def test_a_page_the_store_writes_is_read_back_by_the_module(session, name, produce, schema, shows):
    pages = produce(session)
    assert pages and all(p["record_schema"] == schema for p in pages), pages
    texts = [t for p in pages for t in p["records_json"]]
    assert texts
    records = _native.decode_snapshot_projection(schema, texts, MIB)
    assert len(records) == len(texts)
    assert shows(records), records
    if schema == EVENT:
        events = _native.decode_snapshot_events(texts, MIB)
        assert [e.meta.uuid for e in events] == [e.meta.uuid for e in records]


@pytest.mark.parametrize("globs, expected", [(["*.py"], True), (["/src/b.py"], True), (["b.py"], True),
                                             (["*.rs"], False)])
def test_has_edit_to_answers_from_the_prepared_facts_of_an_edited_file(session, globs, expected):
    graph = session.graph()
    for q in ({"kind": "has_edit_to", "values": globs}, {"kind": "has_edit"}):
        reply = session.client.send("query_graph", handle=graph, query={**q, "subagents": True}, selectors=[])
        assert reply["status"] == "ok", reply
        assert reply["data"] == {"kind": "scalar", "value": expected if q["kind"] == "has_edit_to" else True}, q
