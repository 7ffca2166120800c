"""The window operations through NativeSnapshotStore.request over a leased transcript: the
native queries checked against the same questions asked of parse_bytes views of the same
file, capture and hydration round trips, the activity probe, the output budget and a caller
pattern that would backtrack without end."""

import json
import time

import pytest

from re_zizavezozi import _native
from test_snapshot_store import Client, acquired_handle, cache_dir, projects, store  # noqa: F401

SESSION = "win-1"
TS = "2025-06-13T08:41:%02d.000Z"


def entry(kind, i, message, **extra):
    return {"parentUuid": None, "isSidechain": False, "type": kind, "sessionId": SESSION, "uuid": f"e{i:03d}",
            "timestamp": TS % i, "message": message, **extra}


def use(tid, name, **inputs):
    return {"type": "tool_use", "id": tid, "name": name, "input": inputs}


def result(tid, content="ok", is_error=False):
    return {"type": "tool_result", "tool_use_id": tid, "content": content, "is_error": is_error}


def transcript_lines():
    """Two turns: shell, read, skill and edit calls, one failing and one still waiting."""
    assistant = lambda i, *blocks: entry("assistant", i, {"role": "assistant", "model": "m", "content": list(blocks)})
    user_blocks = lambda i, *blocks: entry("user", i, {"role": "user", "content": list(blocks)})
    return [
        entry("user", 0, {"role": "user", "content": "deploy the service"}),
        assistant(1, {"type": "text", "text": "on it"}, use("t1", "Bash", command="cd repo && git push origin"),
                  use("t2", "Read", file_path="/src/a.py"), use("t3", "Skill", skill="ops:deploy")),
        user_blocks(2, result("t1"), result("t2"), result("t3")),
        assistant(3, use("t4", "Bash", command="git status"),
                  use("t5", "Edit", file_path="/src/b.py", old_string="x", new_string="y"),
                  use("t6", "Bash", command="RM -rf " + "a" * 100_000 + "b")),
        user_blocks(4, result("t4", "fatal", True), result("t5")),
        entry("user", 5, {"role": "user", "content": "OVERRIDE and continue"}),
        assistant(6, {"type": "text", "text": "done"}),
    ]


@pytest.fixture
def leased(store, projects):
    path = projects / "-home-dev-w" / f"{SESSION}.jsonl"
    path.parent.mkdir(parents=True)
    raw = "".join(json.dumps(line) + "\n" for line in transcript_lines()).encode()
    path.write_bytes(raw)
    client = Client(store)
    handle, _ = acquired_handle(client, path)
    return client, handle, _native.parse_bytes(raw).events


def view_of(handle, selectors=()):
    return {"handle": handle, "classifier": {"id": "native", "version": "1"}, "selectors": list(selectors),
            "attachments": []}


def ask(client, handle, query, selectors=(), **limits):
    if limits:
        client = Client(client.store, limits=limits)
    return client.send("query", view=view_of(handle, selectors), query=query)


# ---- The oracle: the same questions over parse_bytes views ----

def calls_of(events):
    """(block, result block or None) per tool use, in event order."""
    results = {}
    for e in events:
        for b in getattr(e, "blocks", ()):
            if type(b).__name__ == "ToolResultBlock":
                results[b.tool_use_id] = b
    out = []
    for e in events:
        if type(e).__name__ != "AssistantEvent":
            continue
        for b in e.blocks:
            if type(b).__name__ == "ToolUseBlock":
                out.append((b, results.get(b.id)))
    return out


def failed(r):
    return r is not None and r.is_error


def oracle(events):
    calls = calls_of(events)
    ok = [(c, r) for c, r in calls if not failed(r)]
    kinds = [type(e).__name__ for e in events]
    bash = [c.input["command"] for c, r in ok if c.name == "Bash"]
    return {
        ("event_count",): len(events),
        ("turn_count",): 2,
        ("failures",): sum(failed(r) for _, r in calls),
        ("has_error",): any(failed(r) for _, r in calls),
        ("has_edit",): any(c.name == "Edit" for c, _ in ok),
        ("has_tool", "Read"): any(c.name == "Read" for c, _ in ok),
        ("has_tool", "Write"): any(c.name == "Write" for c, _ in ok),
        ("has_read", "a.py"): any(c.name == "Read" and "a.py" in c.input["file_path"] for c, _ in ok),
        ("has_command", "git", "push"): any(cmd.split("&&")[-1].split()[:2] == ["git", "push"] for cmd in bash),
        ("has_command", "git", "status"): any(cmd.split()[:2] == ["git", "status"] for cmd in bash),
        ("has_skill", "ops:deploy"): any(c.name == "Skill" and c.input["skill"] == "ops:deploy" for c, _ in ok),
        ("has_pending_tool", "Bash"): any(c.name == "Bash" and r is None for c, r in calls),
        ("unresolved_tools", "Bash"): sum(c.name == "Bash" and r is None for c, r in calls),
        ("message_count", "user"): kinds.count("UserEvent"),
        ("message_count", "assistant"): kinds.count("AssistantEvent"),
        ("message_count", "any"): kinds.count("UserEvent") + kinds.count("AssistantEvent"),
        ("tool_count", "include"): len(calls),
        ("tool_count", "exclude"): len(ok),
        ("tool_count", "only"): sum(failed(r) for _, r in calls),
        ("tool_calls", "Bash"): [c.id for c, _ in calls if c.name == "Bash"],
    }


QUERIES = {
    ("event_count",): {"kind": "event_count"},
    ("turn_count",): {"kind": "turn_count"},
    ("failures",): {"kind": "failures"},
    ("has_error",): {"kind": "has_error", "subagents": False},
    ("has_edit",): {"kind": "has_edit", "subagents": False},
    ("has_tool", "Read"): {"kind": "has_tool", "pattern": "Read", "subagents": False},
    ("has_tool", "Write"): {"kind": "has_tool", "pattern": "Write", "subagents": False},
    ("has_read", "a.py"): {"kind": "has_read", "pattern": "a.py", "subagents": False},
    ("has_command", "git", "push"): {"kind": "has_command", "values": ["git", "push"], "subagents": False},
    ("has_command", "git", "status"): {"kind": "has_command", "values": ["git", "status"], "subagents": False},
    ("has_skill", "ops:deploy"): {"kind": "has_skill", "values": ["ops:deploy"], "subagents": False},
    ("has_pending_tool", "Bash"): {"kind": "has_pending_tool", "values": ["Bash"], "subagents": False},
    ("unresolved_tools", "Bash"): {"kind": "unresolved_tools", "names": ["Bash"]},
    ("message_count", "user"): {"kind": "message_count", "role": "user"},
    ("message_count", "assistant"): {"kind": "message_count", "role": "assistant"},
    ("message_count", "any"): {"kind": "message_count", "role": "any"},
    ("tool_count", "include"): {"kind": "tool_count", "name": None, "input_regex": None, "errors": "include"},
    ("tool_count", "exclude"): {"kind": "tool_count", "name": None, "input_regex": None, "errors": "exclude"},
    ("tool_count", "only"): {"kind": "tool_count", "name": None, "input_regex": None, "errors": "only"},
}


def test_each_native_query_answers_what_the_views_of_the_same_file_say(leased):
    client, handle, events = leased
    expected = oracle(events)
    for key, query in QUERIES.items():
        reply = ask(client, handle, query)
        assert reply["status"] == "ok", (key, reply)
        assert reply["data"] == {"kind": "scalar", "value": expected[key]}, key

    bash = ask(client, handle, {"kind": "tool_calls", "order": "forward", "name": "Bash"})
    assert bash["status"] == "ok", bash
    records = [json.loads(r) for r in bash["data"]["records_json"]]
    assert bash["data"]["record_schema"] == "tc-transcript.tool-use/1"
    assert [r["ref"]["tool_use_id"] for r in records] == expected[("tool_calls", "Bash")]
    assert all(r["ref"]["session_id"] == SESSION for r in records)


def test_event_pages_follow_the_views_in_both_orders(leased):
    client, handle, events = leased
    uuids = [e.meta.uuid for e in events]
    for order, wanted in (("forward", uuids), ("reverse", uuids[::-1])):
        reply = ask(client, handle, {"kind": "events", "order": order})
        assert reply["status"] == "ok", reply
        records = [json.loads(r) for r in reply["data"]["records_json"]]
        # An event record holds the entry under its variant's name.
        assert [next(iter(r["event"].values()))["meta"]["uuid"] for r in records] == wanted
        assert [r["i"] for r in records] == [uuids.index(u) for u in wanted]

    # An item budget of three: one short page, and no cursor since the budget is spent.
    page = ask(client, handle, {"kind": "events", "order": "forward"}, max_items=3)
    assert page["status"] == "incomplete" and page["reason"] == "item_limit"
    assert len(page["data"]["records_json"]) == 3 and page["cursor"] is None


def test_views_narrow_the_answer_and_the_output_budget_holds(leased):
    client, handle, events = leased
    last_turn = ask(client, handle, {"kind": "event_count"}, [{"kind": "current_turn"}])
    assert last_turn["data"]["value"] == 2
    assert ask(client, handle, {"kind": "turn_count"}, [{"kind": "recent_events", "count": 0}])["data"]["value"] == 0
    small = ask(client, handle, {"kind": "events", "order": "forward"}, max_output_bytes=64)
    assert small["status"] == "output_limit", small


def test_a_pattern_that_backtracks_without_end_returns_within_the_deadline(leased):
    client, handle, _ = leased
    query = {"kind": "tool_count", "name": "Bash", "errors": "include",
             "input_regex": {"field": "command", "pattern": "(a+)+$", "flags": 0}}
    deadline = int(time.time() * 1000) + 1500
    started = time.monotonic()
    reply = client.send("query", view=view_of(handle), query=query, deadline_unix_ms=deadline)
    elapsed = time.monotonic() - started
    assert elapsed < 2.5, elapsed
    assert reply["status"] in ("deadline", "invalid_request"), reply


@pytest.mark.parametrize("flags, pattern, status", [
    (4, "^rm -RF", "invalid_request"), (2 | 32, "^rm -RF", "ok"), (64 | 2, "^rm [ ] -RF  # the space is a class", "ok"),
])
def test_regex_flags_follow_pythons_numbering(leased, flags, pattern, status):
    client, handle, _ = leased
    query = {"kind": "tool_count", "name": "Bash", "errors": "include",
             "input_regex": {"field": "command", "pattern": pattern, "flags": flags}}
    reply = ask(client, handle, query)
    assert reply["status"] == status, reply
    if status == "ok":
        assert reply["data"]["value"] == 1


def test_capture_then_hydrate_renders_the_anchor_turns(leased):
    client, handle, events = leased
    anchor = {"session_id": SESSION, "event_uuid": events[5].meta.uuid, "tool_use_id": None}
    captured = client.send("capture", view=view_of(handle), anchors=[anchor], before=1, after=0, preview_chars=200)
    assert captured["status"] == "ok", captured
    (window,) = captured["data"]["windows_json"]
    parsed = json.loads(window)
    assert parsed["schema"] == "tc-transcript.context/2" and parsed["anchor"]["event_uuid"] == anchor["event_uuid"]
    assert len(parsed["before"]) == 1 and parsed["trigger"] is not None

    budget = {"turn_chars": 500, "tool_chars": 100}
    other = window.replace(f'"session_id":"{SESSION}"', '"session_id":"elsewhere"')
    hydrated = client.send("hydrate", handles=[{"handle": handle, "session_id": SESSION}], windows_json=[window, other],
                           render={"before": budget, "trigger": budget, "after": budget})
    assert hydrated["status"] == "ok", hydrated
    full, missing = hydrated["data"]["windows"]
    assert full["availability"] == "full" and full["input_index"] == 0
    assert "deploy the service" in full["rendered"] and "OVERRIDE and continue" in full["rendered"]
    assert missing == {"input_index": 1, "availability": "missing_ref", "rendered": None}

    outside = client.send("capture", view=view_of(handle, [{"kind": "current_turn"}]),
                          anchors=[{"session_id": SESSION, "event_uuid": events[0].meta.uuid, "tool_use_id": None}],
                          before=0, after=0, preview_chars=10)
    assert outside["status"] == "invalid_request" and outside["reason"] == "capture anchor outside view"


def test_capture_keeps_of_a_turn_only_what_lies_inside_the_view(leased):
    client, handle, events = leased
    anchor = {"session_id": SESSION, "event_uuid": events[5].meta.uuid, "tool_use_id": None}
    # The view's last four events start inside the first turn: its prompt and its first calls stay out.
    captured = client.send("capture", view=view_of(handle, [{"kind": "recent_events", "count": 4}]), anchors=[anchor],
                           before=1, after=0, preview_chars=200)
    assert captured["status"] == "ok", captured
    (cut,) = json.loads(captured["data"]["windows_json"][0])["before"]
    assert [r["event_uuid"] for r in cut["refs"]] == ["e003", "e004"]
    assert cut["role"] == "assistant" and "deploy the service" not in cut["preview"]
    assert [p["name"] for p in cut["previews"]] == ["Bash", "Edit", "Bash"] and len(cut["tool_digests"]) == 3


def test_activity_probe_reports_the_waiting_call(leased, store):
    client, handle, _ = leased
    reply = client.send("activity_probe", view=view_of(handle), waiting_tools=["Bash"], human_facing_tools=[],
                        tool_registry_generation=store.default_registry_generation(), policy_version="1")
    assert reply["status"] == "ok", reply
    assert reply["data"]["kind"] == "activity_probe"
    assert reply["data"]["tool_registry_generation"] == store.default_registry_generation()


def test_mine_without_a_registered_policy_is_refused(leased):
    client, handle, _ = leased
    reply = client.send("mine", view=view_of(handle), policy={"id": "none", "version": "1"})
    assert reply["status"] == "invalid_request"
    assert reply["reason"] == "policy version is not registered with this owner"


# ---- Registered mining policies ----

from test_mining import Pattern, spec as mining_spec  # noqa: E402


def mine(client, handle, policy, selectors=(), **limits):
    if limits:
        client = Client(client.store, limits=limits)
    return client.send("mine", view=view_of(handle, selectors), policy=policy)


def test_a_registered_policy_mines_what_mine_events_finds_in_the_same_file(leased, store):
    client, handle, events = leased
    spec_text = mining_spec(["transcript_message"])
    store.register_mining_policy("messages", "1", spec_text, [])
    reply = mine(client, handle, {"id": "messages", "version": "1"})
    assert reply["status"] == "ok", reply
    data = reply["data"]
    assert data["kind"] == "records" and data["record_schema"] == "tc-transcript.mining-signal/1"
    expected = [json.dumps(s) for s in _native.mine_events(list(events), spec_text, [])]
    assert expected and data["records_json"] == expected

    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.register_mining_policy("messages", "1", spec_text, [])
    assert raised.value.args == ("invalid_request", "policy version is already registered")
    narrowed = mine(client, handle, {"id": "messages", "version": "1"}, [{"kind": "current_turn"}])
    assert (narrowed["status"], narrowed["reason"]) == ("incomplete", "registered mining requires a complete source view")
    small = mine(client, handle, {"id": "messages", "version": "1"}, max_output_bytes=40)
    assert (small["status"], small["reason"]) == ("output_limit", "mining output budget exceeded")
    # The item bound, capped at 256 for a policy, stops the engine after that many samples.
    few = mine(client, handle, {"id": "messages", "version": "1"}, max_items=1)
    assert (few["status"], few["reason"]) == ("output_limit", "mining output budget exceeded")


@pytest.mark.parametrize("raised, status, reason", [
    (ValueError("bad"), "invalid_request", "mining policy failed: ValueError: bad"),
    (_native.SnapshotOperationError("deadline", "late"), "deadline", "late"),
    (_native.SnapshotOperationError("no_such_kind", "odd"), "invalid_request", "odd"),
])
def test_a_policy_callback_failure_reaches_the_reply_with_its_kind(leased, store, raised, status, reason):
    client, handle, _ = leased

    def callback(text):
        raise raised

    store.register_mining_policy("review", "1", mining_spec(["review_comment"], review={"surfaces": ["typed"]}),
                                 [("py", Pattern(True), callback, True)])
    reply = mine(client, handle, {"id": "review", "version": "1"})
    assert (reply["status"], reply["reason"]) == (status, reason)


def test_registration_refuses_unbounded_formats_and_bad_specs(store):
    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.register_mining_policy("p", "1", mining_spec([]), [("a", Pattern(None), print, True),
                                                                 ("b", Pattern(None), print, False)])
    assert raised.value.args == ("incomplete", "unbounded mining callback: b")
    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.register_mining_policy("p", "1", "{}", [])
    assert raised.value.args == ("invalid_request", "mining spec missing 'reentry_lookback'")
    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.register_mining_policy("", "1", mining_spec([]), [])
    assert raised.value.args[0] == "invalid_request"
    with pytest.raises(TypeError):
        store.register_mining_policy("p", "1", mining_spec([]), "formats")
    # Nothing was registered by the refusals.
    store.register_mining_policy("p", "1", mining_spec([]), [])


@pytest.mark.parametrize("formats, message", [
    ("abc", "argument 'callable_formats': 'str' object is not an instance of 'Sequence'"),
    ([("a", Pattern(None), print, 1)], "argument 'callable_formats': 'int' object is not an instance of 'bool'"),
    ([("a", Pattern(None), print)], "argument 'callable_formats': expected tuple of length 4, but got tuple of length 3"),
])
def test_a_malformed_callable_format_is_a_type_error_before_the_spec_is_read(store, formats, message):
    # The spec is malformed too: the argument's type is refused first.
    with pytest.raises(TypeError) as raised:
        store.register_mining_policy("p", "1", "{}", formats)
    assert str(raised.value) == message


def test_turn_and_tool_use_pages_decode_into_the_views_of_the_same_file(leased):
    client, handle, events = leased
    turns = ask(client, handle, {"kind": "turns", "order": "forward"})
    assert turns["status"] == "ok", turns
    decoded = _native.decode_snapshot_projection("tc-transcript.turn/1", turns["data"]["records_json"], 1 << 20)
    assert [t["index"] for t in decoded] == [0, 1]
    assert [e for t in decoded for e in t["events"]] == list(events)
    assert decoded[0]["prompt"] == "deploy the service"
    assert decoded[0]["started_at"] == events[0].meta.timestamp

    calls = ask(client, handle, {"kind": "tool_calls", "order": "forward", "name": None})
    uses = _native.decode_snapshot_projection("tc-transcript.tool-use/1", calls["data"]["records_json"], 1 << 20)
    blocks = [(c, r) for c, r in calls_of(events)]
    assert [u["ref"]["tool_use_id"] for u in uses] == [c.id for c, _ in blocks]
    assert [u["result"] for u in uses] == [r for _, r in blocks]
    assert [u["edits"][0][0] for u in uses if u["edits"]] == ["/src/b.py"]

    files = ask(client, handle, {"kind": "edited_files", "order": "forward"})
    assert _native.decode_snapshot_projection("tc-transcript.file-ref/1", files["data"]["records_json"], 1 << 20) \
        == [{"path": "/src/b.py"}]


def test_event_pages_continue_through_resume_to_the_end(store, projects):
    # More events than one page holds: the first page leaves a cursor, and "resume" gives the
    # rest in order, each event once, ending without a cursor.
    path = projects / "-home-dev-long" / "long-1.jsonl"
    path.parent.mkdir(parents=True)
    lines = [entry("user", i % 60, {"role": "user", "content": f"line {i}"}, uuid=f"e{i:04d}") for i in range(700)]
    raw = "".join(json.dumps(line) + "\n" for line in lines).encode()
    path.write_bytes(raw)
    client = Client(store, limits={"max_items": 10_000})
    handle, _ = acquired_handle(client, path)
    reply = ask(client, handle, {"kind": "events", "order": "forward"})
    seen, pages = [], 0
    while True:
        assert reply["status"] in ("ok", "incomplete"), reply
        seen += [next(iter(json.loads(r)["event"].values()))["meta"]["uuid"] for r in reply["data"]["records_json"]]
        pages += 1
        if reply["cursor"] is None:
            break
        reply = client.send("resume", cursor=reply["cursor"])
    assert seen == [e.meta.uuid for e in _native.parse_bytes(raw).events]
    assert pages >= 3
    # A consumed cursor is gone.
    assert client.send("resume", cursor="made-up")["reason"] == "cursor expired or belongs to another owner"


def test_tool_use_refs_name_the_snapshots_session_even_where_the_entry_names_another(store, projects):
    # The prompt is written in one session, the call and its result in another: every ref the
    # service hands out names the snapshot's session, and capture takes the tool-use page's own.
    from cli_transcripts import assistant, at, tool_result, tool_use, user
    lines = [user("prompt", at(0), "S-A"),
             assistant([tool_use("call1", "Bash", {"command": "ls"})], at(100), "S-B"),
             user([tool_result("call1", "a\n")], at(200), "S-B")]
    path = projects / "-home-dev-two" / "S-A.jsonl"
    path.parent.mkdir(parents=True)
    path.write_text("".join(json.dumps(line) + "\n" for line in lines))
    client = Client(store)
    handle, _ = acquired_handle(client, path)

    calls = ask(client, handle, {"kind": "tool_calls", "order": "forward", "name": None})
    assert calls["status"] == "ok", calls
    (use_ref,) = [json.loads(r)["ref"] for r in calls["data"]["records_json"]]
    turns = ask(client, handle, {"kind": "turns", "order": "forward"})
    (turn_ref,) = [u["ref"] for r in turns["data"]["records_json"] for u in json.loads(r)["tool_uses"]]
    limits = json.dumps({"limits": client.limits, "deadline_unix_ms": int(time.time() * 1000) + 60_000})
    scope = store.borrow(json.dumps(handle), client.context, limits, _native.SnapshotCancellation())
    window = scope.activity(json.dumps({"id": "native", "version": "1"}))
    (window_ref,) = [u["ref"] for t in window["turns"] for u in t["tool_uses"]]
    assert use_ref == turn_ref == window_ref
    assert use_ref == {"session_id": window["session_id"], "event_uuid": lines[1]["uuid"], "tool_use_id": "call1"}

    captured = client.send("capture", view=view_of(handle), anchors=[use_ref], before=0, after=0, preview_chars=50)
    assert captured["status"] == "ok", captured
    assert json.loads(captured["data"]["windows_json"][0])["anchor"] == use_ref


@pytest.mark.parametrize("query", [
    {"kind": "tool_calls", "order": "forward", "name": None},
    {"kind": "turns", "order": "forward"},
    {"kind": "files_touched", "order": "forward"},
])
def test_a_record_is_bounded_by_what_the_page_has_left(leased, query):
    # The first record's JSON string and its comma leave one byte too few for the second: the
    # second fails by its own size against what is left, not by the page's running check.
    client, handle, _ = leased
    whole = ask(client, handle, query, max_output_bytes=1 << 20)
    first, second = whole["data"]["records_json"][:2]
    left = len(json.dumps(first)) + 1
    short = ask(client, handle, query, max_output_bytes=left + len(second) - 1)
    assert (short["status"], short["reason"]) == (
        "output_limit", f"snapshot record needs {len(second)} bytes, over the {len(second) - 1}-byte remaining output budget")
    # With room for its text but not for its quoted form, the page's own check refuses it.
    quoted = ask(client, handle, query, max_output_bytes=left + len(second))
    assert (quoted["status"], quoted["reason"]) == ("output_limit", "projection exceeds serialized output limit")
