"""Every operation of the snapshot protocol driven through NativeSnapshotStore over the sample
transcripts under examples/, each reply compared byte for byte with the recorded reply in
golden/snapshot_replies.jsonl: member order, every count and `output_bytes` included.

Members that differ from run to run (owner epochs, lease ids, tokens, source identities,
times) are replaced by placeholders of their own length, so the length of every reply is
still compared. Device and inode numbers differ in length between machines; they are
replaced by runs of "#", and where such a run differs in length from the recorded one, the
comparison takes the difference off `output_bytes`.

RZ_RECORD_GOLDEN=1 writes the golden file from the current code instead of comparing."""

import json
import os
import re
import shutil
import tempfile
import time

import pytest

from re_zizavezozi import _native
from test_mining import spec as mining_spec

SCHEMA = "tc-transcript.snapshot/1"
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples")
GOLDEN = os.path.join(HERE, "golden", "snapshot_replies.jsonl")
NATIVE = {"id": "native", "version": "1"}
LIMITS = {"max_read_bytes": 1 << 24, "max_source_read_bytes": 1 << 24, "max_events": 100_000, "max_items": 256,
          "max_output_bytes": 1 << 20, "max_discovery_entries": 1000, "max_sources": 64}
# The operations that carry a deadline and limits.
BUDGETED = {"tail", "acquire", "resolve", "locate", "discover", "mine", "capture", "hydrate", "query",
            "prepare_graph", "query_graph", "warm_registered", "warm_root", "activity_probe"}
# Every sample file gets this modification time, so that revisions repeat.
MTIME_NS = 1_750_000_000_123_456_789
# The copied tree's root: a directory name of this fixed length, so paths keep their lengths.
ROOT_LENGTH = 120

LEDGERLINE = "-home-dev-src-ledgerline"
WITH_SUBAGENT = "67c8ee21-eefd-46bf-b7ee-ee1c0c8a265e"
PLAIN = "1296b8b1-1e2f-47b8-999e-522b8ea20c3d"
NOTES = "-home-dev-notes-site"
CODEX = "codex/sessions/2025/06/14/rollout-2025-06-14T16-05-41-01976f30-8927-78d0-b8ad-c21dbf6e92ce.jsonl"


# ---- Normalisation ----

# Texts that are the same length on every run: replaced by "~".
FIXED = [
    re.compile(r'(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])'),
    re.compile(r'(?<="ctime_ns":")[0-9]+'),
    re.compile(r'(?<=_unix_ms":)[0-9]+'),
]
# Device and inode numbers, which differ in length between machines: replaced by "#".
LOOSE = [
    re.compile(r'(?<="device":")[0-9]+'),
    re.compile(r'(?<="inode":")[0-9]+'),
    re.compile(r'(?<="source_id":")[0-9]+:[0-9]+'),
]
# A revision: device, inode, a zero, size, modification and change times.
REVISION = re.compile(r'"([0-9]+:[0-9]+):0:([0-9]+):([0-9]+):([0-9]+)"')


def normalise(text, root):
    text = text.replace(root, "@" * len(root))
    for pattern in FIXED:
        text = pattern.sub(lambda m: "~" * len(m.group(0)), text)
    for pattern in LOOSE:
        text = pattern.sub(lambda m: "#" * len(m.group(0)), text)
    return REVISION.sub(lambda m: f'"{"#" * len(m.group(1))}:0:{m.group(2)}:{m.group(3)}:{"~" * len(m.group(4))}"',
                        text)


def loose(text):
    """The text with each run of "#" shortened to one, and `output_bytes` less the removed length."""
    removed = sum(len(m.group(0)) - 1 for m in re.finditer(r"#+", text))
    text = re.sub(r"#+", "#", text)
    return re.sub(r'(?<="output_bytes":)[0-9]+', lambda m: str(int(m.group(0)) - removed), text, count=1)


# ---- The scenario ----

class Run:
    def __init__(self, store, root):
        self.store = store
        self.root = root
        self.replies = []
        self.count = 0

    def context(self, claimant="golden", admission="review", work_class=None):
        context = {"claimant": claimant, "admission": admission,
                   "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                   "registry_generation": self.store.default_registry_generation()}
        if work_class:
            context["work_class"] = work_class
        return json.dumps(context)

    def send(self, operation, context=None, **members):
        self.count += 1
        request = {"schema": SCHEMA, "id": f"g{self.count}", "operation": operation, **members}
        if operation in BUDGETED:
            request.setdefault("deadline_unix_ms", int(time.time() * 1000) + 600_000)
            request.setdefault("limits", LIMITS)
        text = self.store.request(json.dumps(request), context or self.context(), _native.SnapshotCancellation())
        reply = json.loads(text)
        assert reply["usage"]["output_bytes"] == len(text.encode()), text
        self.replies.append(f"{operation} {normalise(text, self.root)}")
        return reply

    def pages(self, reply):
        """The last reply of a paged answer, following its cursors."""
        while reply["status"] == "incomplete" and reply["cursor"]:
            reply = self.send("resume", cursor=reply["cursor"])
        return reply

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def session(self, project, session):
        return self.path("projects", project, f"{session}.jsonl")


def view_of(handle, selectors=()):
    return {"handle": handle, "classifier": NATIVE, "selectors": list(selectors), "attachments": []}


def scenario(run):
    main = run.session(LEDGERLINE, WITH_SUBAGENT)
    run.send("stats")
    run.send("tail", path=main, count=2)
    run.send("tail", path=run.path(CODEX), count=1)
    run.send("tail", path=run.session(NOTES, "absent"), count=1)

    # Loading in steps: the first answer is a reservation, resumed to the end.
    handle = run.pages(run.send("acquire", path=main, classifier=NATIVE))["data"]["description"]["handle"]
    run.pages(run.send("acquire", path=run.path(CODEX), classifier=NATIVE))
    run.send("describe", handle=handle)
    run.send("renew", handle=handle)
    run.send("retain", handle=handle)

    run.send("discover", roots=[run.path("projects", NOTES)], checkpoint=None)
    # An id that is not there makes the walk visit every entry; one project keeps the
    # order of the walk the same on every file system.
    run.pages(run.send("locate", session_ids=["b6ae8d37-ff48-4751-b627-2cfd03a036c0", "absent"],
                       roots=[run.path("projects", NOTES)]))
    run.pages(run.send("resolve", session_ids=[PLAIN, "absent"], roots=[run.path("projects", LEDGERLINE)],
                       classifier=NATIVE))

    view = view_of(handle)
    for query in ({"kind": "event_count"}, {"kind": "turn_count"}, {"kind": "failures"},
                  {"kind": "has_tool", "pattern": "Bash", "subagents": False},
                  {"kind": "has_tool", "pattern": "Bash", "subagents": True},
                  {"kind": "message_count", "role": "user"},
                  {"kind": "tool_count", "name": None, "input_regex": None, "errors": "include"}):
        run.send("query", view=view, query=query)
    run.send("query", view=view_of(handle, [{"kind": "current_turn"}]), query={"kind": "event_count"})

    run.send("mine", view=view, policy={"id": "absent", "version": "1"})
    run.store.register_mining_policy("messages", "1", mining_spec(["transcript_message"]), [])
    run.send("mine", view=view, policy={"id": "messages", "version": "1"})

    events = _native.parse_bytes(open(main, "rb").read()).events
    anchor = {"session_id": WITH_SUBAGENT, "event_uuid": events[3].meta.uuid, "tool_use_id": None}
    captured = run.send("capture", view=view, anchors=[anchor], before=1, after=1, preview_chars=200)
    budget = {"turn_chars": 300, "tool_chars": 80}
    run.send("hydrate", handles=[{"handle": handle, "session_id": WITH_SUBAGENT}],
             windows_json=captured["data"]["windows_json"], render={"before": budget, "trigger": budget, "after": budget})
    run.send("activity_probe", view=view, waiting_tools=["Bash"], human_facing_tools=[],
             tool_registry_generation=run.store.default_registry_generation(), policy_version="1")

    graph = run.pages(run.send("prepare_graph", view=view, thread_ids=[], roots=[], direct_paths=[]))["data"]["handle"]
    run.send("query_graph", handle=graph, query={"kind": "has_tool", "pattern": "Task", "subagents": True},
             selectors=[])
    run.send("query_graph", handle=graph, query={"kind": "has_edit", "subagents": True}, selectors=[])

    hook = run.context(admission="hook", work_class="background")
    run.send("warm_root", path=main, classifier=NATIVE)
    reply = run.send("warm_root", hook, path=main, classifier=NATIVE)
    for _ in range(20):
        if reply["status"] != "ok" or reply["data"]["complete"]:
            break
        reply = run.send("warm_root", hook, path=main, classifier=NATIVE)
    members = {"thread_ids": ["b6ae8d37-ff48-4751-b627-2cfd03a036c0"], "roots": [run.path("projects", NOTES)],
               "direct_paths": [main]}
    background = run.context(work_class="background")
    reply = run.send("warm_registered", background, classifier=NATIVE, start_index=0, membership_revision=None,
                     **members)
    for _ in range(20):
        if reply["status"] != "ok" or reply["data"]["complete"]:
            break
        reply = run.send("warm_registered", background, classifier=NATIVE, start_index=reply["data"]["next_index"],
                         membership_revision=reply["data"]["membership_revision"], **members)

    # Refusals.
    run.send("describe", run.context(claimant="other"), handle=handle)
    run.send("resume", cursor="0" * 64)
    run.send("release", kind="lease", token="0" * 64, owner_epoch=handle["owner_epoch"])

    run.send("release", kind="lease", token=handle["lease_id"], owner_epoch=handle["owner_epoch"])
    run.send("describe", handle=handle)


def replay(base):
    root = os.path.join(base, "r" * (ROOT_LENGTH - len(base) - 1))
    shutil.copytree(EXAMPLES, root, ignore=shutil.ignore_patterns("*.py", "*.ini", "*.md"))
    for directory, _, names in os.walk(root):
        for name in names:
            os.utime(os.path.join(directory, name), ns=(MTIME_NS, MTIME_NS))
    run = Run(_native.NativeSnapshotStore(json.dumps({"max_events_per_step": 8})), root)
    scenario(run)
    return run.replies


@pytest.fixture
def base(monkeypatch):
    base = tempfile.mkdtemp(prefix="rz-golden-")
    monkeypatch.setenv("TMPDIR", base)
    yield base
    shutil.rmtree(base, ignore_errors=True)


def test_every_reply_over_the_samples_is_the_recorded_reply(base):
    replies = replay(base)
    if os.environ.get("RZ_RECORD_GOLDEN") == "1":
        os.makedirs(os.path.dirname(GOLDEN), exist_ok=True)
        with open(GOLDEN, "w", encoding="utf-8") as f:
            f.writelines(line + "\n" for line in replies)
        pytest.skip("golden replies recorded")
    with open(GOLDEN, encoding="utf-8") as f:
        golden = f.read().splitlines()
    assert len(replies) == len(golden)
    for number, (got, want) in enumerate(zip(replies, golden), start=1):
        if got != want:
            assert loose(got) == loose(want), f"reply {number}"
