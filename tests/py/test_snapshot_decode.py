"""The snapshot record decoders: pages of records of every record schema become Python
values equal to the views `parse_bytes` makes of the same transcript lines; page bounds,
codec checks and reader errors raise `SnapshotOperationError(kind, message)`."""

import datetime
import gc
import json

import pytest

from re_zizavezozi import _native as native
from re_zizavezozi.tools import Hunk

EVENT = "tc-transcript.event/1"
TURN = "tc-transcript.turn/1"
TOOL_USE = "tc-transcript.tool-use/1"
ENTRY_CODEC = "tc-transcript.native-entry/1"
TURN_CODEC = "tc-transcript.native-turn/1"
TOOL_USE_CODEC = "tc-transcript.native-tool-use/1"
MIB = 1 << 20


def compact(value):
    return json.dumps(value, separators=(",", ":"))


# ---- The same events, as transcript lines and as stored entries ----

def meta(uuid, ts):
    return {"uuid": uuid, "session_id": "s1", "timestamp": ts, "is_sidechain": False, "is_meta": False,
            "is_compact_summary": False, "is_visible_in_transcript_only": False}


# (transcript line, stored entry) of each event of a small session.
EVENTS = [
    ({"type": "user", "uuid": "u1", "sessionId": "s1", "timestamp": "2025-03-01T10:00:00Z",
      "message": {"role": "user", "content": "list the files"}},
     {"User": {"meta": meta("u1", "2025-03-01T10:00:00Z"), "content": {"Plain": "list the files"}}}),
    ({"type": "assistant", "uuid": "a1", "sessionId": "s1", "timestamp": "2025-03-01T10:00:01Z",
      "message": {"role": "assistant", "model": "m", "content": [
          {"type": "text", "text": "running"},
          {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "ls"}}]}},
     {"Assistant": {"meta": meta("a1", "2025-03-01T10:00:01Z"), "model": "m", "blocks": [
         {"Text": "running"}, {"ToolUse": {"id": "t1", "name": "Bash", "input": {"command": "ls"}}}]}}),
    ({"type": "user", "uuid": "u2", "sessionId": "s1", "timestamp": "2025-03-01T10:00:02Z",
      "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "a.py"}]}},
     {"User": {"meta": meta("u2", "2025-03-01T10:00:02Z"), "content": {"Blocks": [
         {"ToolResult": {"tool_use_id": "t1", "content": "a.py", "is_error": False, "is_async": False}}]}}}),
    ({"type": "permission-mode", "permissionMode": "plan", "sessionId": "s1"},
     {"Mode": {"session_id": "s1", "channel": "PermissionMode", "value": "plan"}}),
]


def parsed_views():
    raw = "\n".join(json.dumps(line) for line, _ in EVENTS).encode()
    return list(native.parse_bytes(raw).events)


def entry_record(i, entry, codec=ENTRY_CODEC):
    return compact({"codec": codec, "i": i, "event": entry})


def entry_records():
    return [entry_record(i, entry) for i, (_, entry) in enumerate(EVENTS)]


def tool_use_record(tool_use_id="t1", result=True, edits=(), turn_index=0, ts="2025-03-01T10:00:01+02:00",
                    codec=TOOL_USE_CODEC):
    return {
        "codec": codec,
        "ref": {"session_id": "s1", "event_uuid": "a1", "tool_use_id": tool_use_id},
        "call": {"Bash": {"name": "Bash", "raw": {"command": "ls"}, "command": "ls"}},
        "result": {"tool_use_id": tool_use_id, "content": "out " + tool_use_id, "is_error": False, "is_async": False,
                   "tool_use_result": None, "denial_kind": None} if result else None,
        "result_ts": "2025-03-01T10:00:02Z" if result else None,
        "edits": [list(e) for e in edits],
        "turn_index": turn_index,
        "ts": ts,
    }


def turn_record(index, events, tool_uses, started_at=None, ended_at=None, codec=TURN_CODEC):
    return {"codec": codec, "index": index, "prompt": "p%d" % index, "started_at": started_at, "ended_at": ended_at,
            "events": [{"codec": ENTRY_CODEC, "i": i, "event": e} for i, e in events], "tool_uses": tool_uses}


def raises_snapshot_error(kind, message, call, *args, **kwargs):
    with pytest.raises(native.SnapshotOperationError) as caught:
        call(*args, **kwargs)
    assert caught.value.args[0] == kind
    if message is not None:
        assert caught.value.args[1] == message
    return caught.value


# ---- Events ----

def test_event_pages_decode_to_the_views_of_the_same_lines():
    views = parsed_views()
    assert native.decode_snapshot_events(entry_records(), MIB) == views
    assert native.decode_snapshot_projection(EVENT, entry_records(), MIB) == views
    assert [type(v).__name__ for v in views] == ["UserEvent", "AssistantEvent", "UserEvent", "ModeEvent"]


def test_decoded_tool_calls_and_results_match_the_parsed_ones():
    decoded = native.decode_snapshot_events(entry_records(), MIB)
    parsed = parsed_views()
    assert decoded[1].blocks[1].call == parsed[1].blocks[1].call
    assert decoded[2].blocks == parsed[2].blocks


def test_views_of_one_call_outlive_the_list():
    first = native.decode_snapshot_events(entry_records(), MIB)[3]
    gc.collect()
    assert first.value == "plan"


@pytest.mark.parametrize("ts, year", [("+12025-03-01T10:00:00Z", 12025), ("0-1-1T0:0:0Z", 0)])
def test_a_stored_time_outside_the_years_datetime_shows_reads_and_raises_datetimes_error(ts, year):
    [event] = native.decode_snapshot_events([entry_record(0, {"User": {"meta": meta("u1", ts),
                                                                         "content": {"Plain": "x"}}})], MIB)
    assert event.meta.uuid == "u1"
    with pytest.raises(ValueError) as err:
        datetime.datetime(year, 1, 1)
    for read in (lambda: event.meta.timestamp, lambda: event.meta == event.meta, lambda: repr(event.meta)):
        with pytest.raises(ValueError) as raised:
            read()
        assert str(raised.value) == str(err.value)


@pytest.mark.parametrize("schema", [EVENT, TURN, TOOL_USE, "tc-transcript.file-ref/1", "tc-transcript.sidechain/1",
                                    "tc-transcript.mining-signal/1", "tc-transcript.predicate-inputs/1"])
def test_an_empty_page_is_an_empty_list(schema):
    assert native.decode_snapshot_projection(schema, [], 0) == []
    assert native.decode_snapshot_projection(schema, (), MIB, tool_registry_json="[]") == []


# ---- Page bounds ----

def test_page_bounds_come_before_parsing():
    page = "snapshot page needs {} bytes, over the {}-byte page bound"
    raises_snapshot_error("output_limit", page.format(2, 0), native.decode_snapshot_events, ["{}"], 0)
    assert native.decode_snapshot_events([], 0) == []
    raises_snapshot_error("output_limit", "snapshot page of 257 records exceeds the 256-record page bound",
                          native.decode_snapshot_events, ["x"] * 257, MIB)
    # 256 tiny records pass the bounds (and then fail to parse).
    raises_snapshot_error("parse_error", None, native.decode_snapshot_events, ["x"] * 256, MIB)
    raises_snapshot_error("output_limit", "snapshot record needs 1048577 bytes, over the 1048576-byte record bound",
                          native.decode_snapshot_events, ["x" * (MIB + 1)], 16 * MIB)
    raises_snapshot_error("parse_error", None, native.decode_snapshot_events, ["x" * MIB], 16 * MIB)
    raises_snapshot_error("output_limit", page.format(30, 25), native.decode_snapshot_events,
                          ["a" * 10, "b" * 20], 25)
    # A budget above the page bound is the page bound.
    raises_snapshot_error("output_limit", page.format(17 * MIB, 16 * MIB), native.decode_snapshot_events,
                          ["x" * MIB] * 17, 1 << 40)


def test_a_parse_failure_wins_over_an_earlier_wrong_codec():
    wrong = entry_record(0, EVENTS[3][1], codec="tc-transcript.event/1")
    raises_snapshot_error("parse_error", None, native.decode_snapshot_events, [wrong, "{"], MIB)
    raises_snapshot_error("invalid_request", "unsupported native projection codec tc-transcript.event/1",
                          native.decode_snapshot_events, [wrong, entry_records()[0]], MIB)


def test_strict_readers_refuse_unknown_and_repeated_keys():
    unknown = compact({"path": "a", "extra": 1})
    error = raises_snapshot_error("parse_error", None, native.decode_snapshot_projection,
                                  "tc-transcript.file-ref/1", [unknown], MIB)
    assert "unknown field `extra`" in error.args[1]
    raises_snapshot_error("parse_error", None, native.decode_snapshot_projection, "tc-transcript.file-ref/1",
                          ['{"path":"a","path":"b"}'], MIB)


# ---- Arguments ----

def test_argument_errors():
    with pytest.raises(ValueError, match="^unsupported snapshot record schema tc-transcript.native-entry/1$"):
        native.decode_snapshot_projection(ENTRY_CODEC, [], MIB)
    with pytest.raises(TypeError):
        native.decode_snapshot_events("{}", MIB)
    with pytest.raises(TypeError):
        native.decode_snapshot_events([b"{}"], MIB)
    with pytest.raises(OverflowError):
        native.decode_snapshot_events([], -1)
    with pytest.raises(TypeError):
        native.decode_snapshot_projection(1, [], MIB)
    with pytest.raises(TypeError):
        native.decode_snapshot_projection(EVENT, [], MIB, tool_registry_json=1)
    assert native.decode_snapshot_events(records=[], max_bytes=0) == []


# ---- Turns and tool uses ----

def test_turns_become_dicts_of_views():
    views = parsed_views()
    entries = [entry for _, entry in EVENTS]
    turns = [
        turn_record(0, [(0, entries[0]), (1, entries[1])],
                    [tool_use_record("t1"), tool_use_record("t2", result=False)],
                    started_at="2025-03-01T10:00:00+02:00"),
        turn_record(1, [], []),
        turn_record(2, [(2, entries[2]), (3, entries[3])],
                    [tool_use_record("t3", edits=[("x.py", [{"old": "a", "new": "b"}, {"old": "", "new": "c"}])],
                                     turn_index=2)]),
    ]
    decoded = native.decode_snapshot_projection(TURN, [compact(t) for t in turns], MIB)
    assert isinstance(decoded, list) and len(decoded) == 3
    first, empty, last = decoded
    assert list(first) == ["index", "prompt", "started_at", "ended_at", "events", "tool_uses"]
    assert first["index"] == 0 and first["prompt"] == "p0"
    assert first["started_at"] == datetime.datetime(2025, 3, 1, 10, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))
    assert first["started_at"].utcoffset() == datetime.timedelta(hours=2)
    assert first["ended_at"] is None
    assert first["events"] == tuple(views[:2]) and last["events"] == tuple(views[2:])
    assert empty["events"] == () and empty["tool_uses"] == ()
    # Results follow the visiting order across turns.
    assert [u["result"].content if u["result"] else None for t in decoded for u in t["tool_uses"]] == \
        ["out t1", None, "out t3"]
    use = last["tool_uses"][0]
    assert list(use) == ["ref", "call", "result", "result_ts", "edits", "turn_index", "ts"]
    assert use["ref"] == {"session_id": "s1", "event_uuid": "a1", "tool_use_id": "t3"}
    assert list(use["ref"]) == ["session_id", "event_uuid", "tool_use_id"]
    assert use["call"] == views[1].blocks[1].call
    assert use["result"].tool_use_id == "t3"
    assert use["result_ts"] == datetime.datetime(2025, 3, 1, 10, 0, 2, tzinfo=datetime.timezone.utc)
    assert use["edits"] == (("x.py", (Hunk("a", "b"), Hunk("", "c"))),)
    assert use["turn_index"] == 2
    assert first["tool_uses"][1]["edits"] == () and first["tool_uses"][1]["result_ts"] is None
    # One event view keeps the call's rows alive.
    kept = last["events"][1]
    del decoded, first, empty, last, use
    gc.collect()
    assert kept.value == "plan"


def test_turn_codecs_are_checked_turn_then_events_then_tool_uses():
    entries = [entry for _, entry in EVENTS]
    bad_use = turn_record(0, [(0, entries[0])], [tool_use_record(codec="x-use")])
    raises_snapshot_error("invalid_request", "unsupported native projection codec x-use",
                          native.decode_snapshot_projection, TURN, [compact(bad_use)], MIB)
    bad_event = turn_record(0, [], [tool_use_record(codec="x-use")])
    bad_event["events"] = [{"codec": "x-entry", "i": 0, "event": entries[0]}]
    raises_snapshot_error("invalid_request", "unsupported native projection codec x-entry",
                          native.decode_snapshot_projection, TURN, [compact(bad_event)], MIB)
    bad_turn = dict(bad_event, codec="x-turn")
    raises_snapshot_error("invalid_request", "unsupported native projection codec x-turn",
                          native.decode_snapshot_projection, TURN, [compact(bad_turn)], MIB)


def test_tool_use_pages():
    records = [compact(tool_use_record("t1")), compact(tool_use_record("t2", result=False)),
               compact(tool_use_record("t3"))]
    decoded = native.decode_snapshot_projection(TOOL_USE, records, MIB)
    assert [u["ref"]["tool_use_id"] for u in decoded] == ["t1", "t2", "t3"]
    assert [u["result"].content if u["result"] else None for u in decoded] == ["out t1", None, "out t3"]
    assert decoded[0]["ts"].utcoffset() == datetime.timedelta(hours=2)
    raises_snapshot_error("invalid_request", "unsupported native projection codec c",
                          native.decode_snapshot_projection, TOOL_USE, [compact(tool_use_record(codec="c"))], MIB)


# ---- The other schemas ----

def test_file_refs_sidechains_and_mining_signals():
    assert native.decode_snapshot_projection("tc-transcript.file-ref/1", ['{"path":"a/b.py"}', '{"path":"c"}'], MIB) == \
        [{"path": "a/b.py"}, {"path": "c"}]
    sidechain = {"path": "/p/agent-1.jsonl", "session_id": "s2", "provider": "torvane", "depth": 2,
                 "spawned_by": None, "description": {"task": ["x", 1.5, None]}}
    [decoded] = native.decode_snapshot_projection("tc-transcript.sidechain/1", [compact(sidechain)], MIB)
    assert decoded == sidechain and list(decoded) == list(sidechain)
    signals = [{"sample": {"id": 1}, "score": 0.5}, [1, "two"], None, "text"]
    assert native.decode_snapshot_projection("tc-transcript.mining-signal/1", [compact(s) for s in signals], MIB) == \
        signals


def test_predicate_inputs():
    record = {"calls": [["Bash", ["a.py", "b"]], ["Execute", []]], "commands": ["ls"],
              "edited_files": [{"path": "x.py"}], "skills": ["s"]}
    [decoded] = native.decode_snapshot_projection("tc-transcript.predicate-inputs/1", [compact(record)], MIB)
    assert list(decoded) == ["name_matchers", "calls", "commands", "edited_files", "skills"]
    assert decoded["calls"] == (("Bash", ("a.py", "b")), ("Execute", ()))
    assert decoded["commands"] == ("ls",) and decoded["skills"] == ("s",)
    assert decoded["edited_files"] == ({"path": "x.py"},)
    bash, execute = decoded["name_matchers"]
    assert bash("Bash") and not bash("Read")
    assert execute("Bash")  # an alias of the shell tool
    empty = {"calls": [], "commands": [], "edited_files": [], "skills": []}
    [decoded] = native.decode_snapshot_projection("tc-transcript.predicate-inputs/1", [compact(empty)], MIB)
    assert decoded["name_matchers"] == () and decoded["calls"] == ()


# ---- Tool registries ----

def test_a_passed_registry_types_the_decoded_calls():
    registry = compact([{"name": "lookup", "behaves_like": "Grep", "span_edit": None}])
    record = {"calls": [["mcp__notes__lookup", []]], "commands": [], "edited_files": [], "skills": []}
    [with_registry] = native.decode_snapshot_projection("tc-transcript.predicate-inputs/1", [compact(record)], MIB,
                                                        registry)
    [without] = native.decode_snapshot_projection("tc-transcript.predicate-inputs/1", [compact(record)], MIB)
    assert with_registry["name_matchers"][0]("Grep")
    assert not without["name_matchers"][0]("Grep")


def test_registry_failures_come_first():
    raises_snapshot_error("source_limit", "registry input byte limit", native.decode_snapshot_projection,
                          "no/such", [], MIB, "[" + " " * MIB)
    raises_snapshot_error("invalid_request", None, native.decode_snapshot_projection, "no/such", [], MIB, "[")
    raises_snapshot_error("invalid_request", None, native.decode_snapshot_projection, EVENT, [], MIB, '{"a":1}')
    # Exactly the bound is read (and here is a valid empty registry).
    assert native.decode_snapshot_projection(EVENT, [], MIB, "[" + " " * (MIB - 2) + "]") == []
    with pytest.raises(ValueError, match="unsupported snapshot record schema no/such"):
        native.decode_snapshot_projection("no/such", [], MIB, "[]")


def test_event_views_keep_the_passed_registry_after_the_call():
    registry = compact([{"name": "lookup", "behaves_like": "Grep", "span_edit": None}])
    entry = {"Assistant": {"meta": meta("a1", "2025-03-01T10:00:01Z"), "model": "m", "blocks": [
        {"ToolUse": {"id": "t1", "name": "mcp__notes__lookup", "input": {"pattern": "x"}}}]}}
    [scoped] = native.decode_snapshot_projection(EVENT, [entry_record(0, entry)], MIB, registry)
    [plain] = native.decode_snapshot_projection(EVENT, [entry_record(0, entry)], MIB)
    assert scoped.blocks[0].call.matches("Grep")
    assert not plain.blocks[0].call.matches("Grep")
    # A failed decoding under a registry leaves the thread's slot as it was.
    with pytest.raises(native.SnapshotOperationError):
        native.decode_snapshot_projection(EVENT, ["{"], MIB, registry)
    [again] = native.decode_snapshot_events([entry_record(0, entry)], MIB)
    assert not again.blocks[0].call.matches("Grep")
