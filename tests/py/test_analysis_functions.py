"""Module functions over values already in memory: cost, time buckets, task notifications."""

import json

import pytest

import re_zizavezozi._native as native

# ---- cost_of_json ----

ZERO = {"output_tokens": 0, "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0}


def usage(**counts):
    return json.dumps({**ZERO, **counts})


def test_cost_prices_a_turn_with_keys_in_order():
    cost = native.cost_of_json(usage(input_tokens=1_000_000), "pandu-3")
    assert list(cost.items()) == [("input_cost", 1.0), ("output_cost", 0.0), ("cache_read_cost", 0.0),
                                  ("cache_write_cost", 0.0), ("total", 1.0)]
    assert all(type(v) is float for v in cost.values())
    both = native.cost_of_json(model="skiel-x", usage_json=usage(input_tokens=2_000_000, output_tokens=1_000_000))
    assert both["total"] == pytest.approx(3.0 * 2 + 15.0)


def test_cost_repeated_key_prices_its_last_value():
    text = '{"input_tokens": 5, "input_tokens": 1000000, ' + usage()[1:]
    assert native.cost_of_json(text, "pandu")["input_cost"] == 1.0


@pytest.mark.parametrize("text, model, error, message", [
    (usage(input_tokens=1), "gpt-4", KeyError, "'no pricing for model: gpt-4'"),
    ("[1, 2]", "pandu", KeyError, "'cache_creation_input_tokens'"),
    (json.dumps(ZERO), "pandu", KeyError, "'input_tokens'"),
    (json.dumps({**ZERO, "input_tokens": 1, "cache_creation": [1]}), "pandu", TypeError,
     "cache_creation is not a mapping"),
    # A count beyond the double range is read and priced as the overflow it is.
    (usage(input_tokens=0).replace('"input_tokens": 0', '"input_tokens": 1e400'), "pandu", ValueError,
     "token count overflows f64"),
    (usage(input_tokens=0).replace('"input_tokens": 0', '"input_tokens": ' + "9" * 400), "pandu", ValueError,
     "token count overflows f64"),
])
def test_cost_failures(text, model, error, message):
    with pytest.raises(error) as raised:
        native.cost_of_json(text, model)
    assert str(raised.value) == message


def test_cost_invalid_json():
    with pytest.raises(ValueError, match="^invalid JSON: ."):
        native.cost_of_json("{", "pandu")


def test_cost_arguments_must_be_str():
    with pytest.raises(TypeError, match="usage_json"):
        native.cost_of_json(b"{}", "pandu")
    with pytest.raises(TypeError, match="model"):
        native.cost_of_json("{}", None)
    assert native.cost_of_json.__text_signature__ == "(usage_json, model)"


# ---- events ----

def line(kind, n, ts, message=None, session="s", **extra):
    out = {"type": kind, "uuid": f"u{session}{n}", "sessionId": session, "timestamp": ts}
    if message is not None:
        out["message"] = message
    out.update(extra)
    return json.dumps(out)


def user(n, text, ts, session="s"):
    return line("user", n, ts, {"role": "user", "content": text}, session)


def reply(n, text, ts, session="s"):
    return line("assistant", n, ts, {"model": "m", "content": [{"type": "text", "text": text}]}, session)


def parse(*lines):
    return native.parse_bytes("".join(l + "\n" for l in lines).encode()).events


def at(minute, second=0):
    return f"2025-01-01T10:{minute:02d}:{second:02d}Z"


# ---- bucket_events_from_events ----

def test_buckets_as_dicts():
    events = parse(user(1, "first words here", at(0)), reply(2, "sure", at(1)),
                   user(3, "more words here", at(3, 30)), reply(4, "ok", at(4)))
    buckets = native.bucket_events_from_events(events)
    start = 1735725600000  # 2025-01-01T10:00:00Z
    assert buckets == [
        {"session_id": "s", "bucket_index": 0, "bucket_start_ms": start, "indices": [0, 1]},
        {"session_id": "s", "bucket_index": 1, "bucket_start_ms": start + 180_000, "indices": [2, 3]},
    ]
    assert list(buckets[0]) == ["session_id", "bucket_index", "bucket_start_ms", "indices"]
    # A tuple is taken like a list.
    assert native.bucket_events_from_events(tuple(events)) == buckets


def test_buckets_same_event_twice_reports_its_last_position():
    events = parse(user(1, "first words here", at(0)), reply(2, "sure", at(1)), user(3, "again words", at(2)))
    got = native.bucket_events_from_events([events[0], events[1], events[2], events[0]])
    assert [b["indices"] for b in got] == [[3, 3, 1, 2]]


def test_buckets_mix_two_transcripts_per_session():
    a = parse(user(1, "words from a", at(0), "a"), reply(2, "r", at(1), "a"))
    b = parse(user(1, "words from b", at(0), "b"), reply(2, "r", at(1), "b"))
    a2 = parse(user(3, "again from a", at(2), "a"))
    got = native.bucket_events_from_events([a[0], b[0], a[1], b[1], a2[0]])
    assert [(g["session_id"], g["indices"]) for g in got] == [("a", [0, 2, 4])]


def test_bucket_before_1970_is_negative():
    events = parse(user(1, "first words here", "1969-12-31T23:58:00Z"), reply(2, "r", "1969-12-31T23:58:30Z"),
                   user(3, "second words", "1969-12-31T23:59:00Z"))
    # Slots sit on the three-minute grid: the first one opens at 23:57.
    assert native.bucket_events_from_events(events)[0]["bucket_start_ms"] == -180_000


@pytest.mark.parametrize("function", [native.bucket_events_from_events, native.notifications_from_events])
def test_event_arguments_refused(function):
    name = function.__name__
    assert function([]) == ([] if name.startswith("bucket") else {"queued": [], "delivered": [], "enqueued": []})
    with pytest.raises(TypeError, match="events"):
        function("abc")
    with pytest.raises(TypeError, match="events"):
        function(e for e in [])
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes parsed transcript events, got int$"):
        function([1])
    assert function.__text_signature__ == "(events)"


# ---- notifications_from_events ----

def queue(op, content=None):
    out = {"type": "queue-operation", "operation": op}
    if content is not None:
        out["content"] = content
    return json.dumps(out)


def test_notifications_replay_the_queue():
    note = "<task-notification><task-id>t1</task-id></task-notification>"
    events = parse(queue("enqueue", "a"), queue("enqueue", "b"), queue("dequeue"), user(1, note, at(0)))
    got = native.notifications_from_events(events)
    assert list(got) == ["queued", "delivered", "enqueued"]
    assert got == {"queued": ["b"], "delivered": [note], "enqueued": ["a", "b"]}
    # Order is the caller's: the dequeue before both enqueues removes nothing.
    assert native.notifications_from_events([events[2], events[0], events[1]])["queued"] == ["a", "b"]


# ---- activity ----

def call(n, tool_id, name, tool_input, ts):
    block = {"type": "tool_use", "id": tool_id, "name": name, "input": tool_input}
    return line("assistant", n, ts, {"model": "m", "content": [block]})


def result(n, tool_id, ts, is_error=False):
    block = {"type": "tool_result", "tool_use_id": tool_id, "content": "ok", "is_error": is_error}
    return line("user", n, ts, {"role": "user", "content": [block]})


def edit(n, tool_id, old, new, ts):
    return call(n, tool_id, "Edit", {"file_path": "/r/a.py", "old_string": old, "new_string": new}, ts)


SESSION = [
    user(1, "fix the bug", at(0)),
    edit(2, "t1", "x = 1", "x = 2\ny = 3", at(0, 10)),
    result(3, "t1", at(0, 11)),
    edit(4, "t2", "y = 3", "y = 4", at(0, 20)),
    user(5, "now the tests", at(1)),
    call(6, "t3", "Bash", {"command": "make"}, at(1, 5)),
]


@pytest.fixture
def session_file(tmp_path):
    path = tmp_path / "s.jsonl"
    path.write_text("".join(l + "\n" for l in SESSION), encoding="utf-8")
    return str(path)


def test_activity_lift_of_a_file(session_file):
    got = native.activity_lift(session_file, 100)
    assert list(got) == ["turn_count", "turns", "result_index", "hunk_overlaps"]
    assert got["turn_count"] == 2 == len(got["turns"])
    first, second = got["turns"]
    start = 1735725600000
    assert list(first) == ["index", "prompt", "started_at_ms", "ended_at_ms", "event_count", "tool_uses", "edits"]
    assert (first["index"], first["prompt"], first["started_at_ms"], first["ended_at_ms"], first["event_count"]) == \
        (0, "fix the bug", start, start + 20_000, 4)
    assert first["tool_uses"][0] == {"event_uuid": "us2", "tool_use_id": "t1", "name": "Edit", "ts_ms": start + 10_000,
                                     "has_result": True, "result_is_error": False, "result_ts_ms": start + 11_000,
                                     "duration_ms": 1000}
    unmatched = first["tool_uses"][1]
    assert (unmatched["has_result"], unmatched["result_is_error"], unmatched["result_ts_ms"],
            unmatched["duration_ms"]) == (False, None, None, None)
    assert first["edits"][0] == {"file_path": "/r/a.py", "tool": "Edit", "hunks": [{"old": "x = 1", "new": "x = 2\ny = 3"}],
                                 "event_uuid": "us2", "tool_use_id": "t1", "turn_index": 0, "ts_ms": start + 10_000}
    assert second["prompt"] == "now the tests" and second["edits"] == []
    assert got["result_index"] == [{"tool_use_id": "t1", "result_ts_ms": start + 11_000, "is_error": False}]
    # Half of t1's new lines are taken out again by t2.
    assert got["hunk_overlaps"] == [{"a_tool_use_id": "t1", "b_tool_use_id": "t2", "overlap": 0.5}]


def test_activity_lift_limits_and_failures(session_file, tmp_path):
    assert native.activity_lift(session_file, 0) == {"turn_count": 0, "turns": [], "result_index": [],
                                                     "hunk_overlaps": []}
    assert native.activity_lift(path=session_file, max_events=2)["turns"][0]["event_count"] == 2
    with pytest.raises(OverflowError):
        native.activity_lift(session_file, -1)
    with pytest.raises(TypeError, match="path"):
        native.activity_lift(b"x", 1)
    with pytest.raises(FileNotFoundError):
        native.activity_lift(str(tmp_path / "missing.jsonl"), 1)
    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"type": "user", "uuid": 5}\n')
    with pytest.raises((ValueError, KeyError)):
        native.activity_lift(str(bad), 10)


def test_activity_lift_from_events():
    events = parse(*SESSION)
    turns = native.activity_lift_from_events(events)
    assert [list(t) for t in turns][0] == ["prompt", "start", "end", "started_idx", "ended_idx", "tool_uses"]
    assert [(t["prompt"], t["start"], t["end"], t["started_idx"], t["ended_idx"]) for t in turns] == \
        [("fix the bug", 0, 4, 0, 3), ("now the tests", 4, 6, 4, 5)]
    assert turns[0]["tool_uses"] == [{"event_idx": 1, "tool_use_id": "t1", "result_event_idx": 2},
                                     {"event_idx": 3, "tool_use_id": "t2", "result_event_idx": None}]
    # Flags replace the opener rule: one turn from the start.
    flagged = native.activity_lift_from_events(events, [True] + [False] * 5)
    assert [(t["start"], t["end"]) for t in flagged] == [(0, 6)]


def test_activity_lift_from_events_arguments():
    assert native.activity_lift_from_events([]) == []
    assert native.activity_lift_from_events([], []) == []
    with pytest.raises(ValueError, match=r"^activity_lift_from_events\(\) got 1 opener_flags for 0 events$"):
        native.activity_lift_from_events([], [True])
    # The flag count is checked before the events themselves.
    with pytest.raises(ValueError, match=r"activity_lift_tail\(\) got 0 opener_flags for 1 events"):
        native.activity_lift_tail([object()], [])
    with pytest.raises(TypeError, match=r"^activity_lift_from_events\(\) takes parsed transcript events, got object$"):
        native.activity_lift_from_events([object()])
    with pytest.raises(TypeError, match="opener_flags"):
        native.activity_lift_from_events(parse(SESSION[0]), [1])
    with pytest.raises(TypeError, match="events"):
        native.activity_lift_from_events("abc")


def test_activity_lift_tail():
    events = parse(*SESSION[1:])
    tail = native.activity_lift_tail(events, open_turn=True)
    assert list(tail) == ["turns", "continued", "results"]
    assert tail["continued"] is True
    assert tail["results"] == [("t1", 1)]
    assert [t["prompt"] for t in tail["turns"]][-1] == "now the tests"
    assert native.activity_lift_tail(parse(*SESSION))["continued"] is False
    with pytest.raises(TypeError, match="open_turn"):
        native.activity_lift_tail(events, None, 1)


def test_hunk_functions():
    assert native.activity_hunk_overlap("a", "x\ny", "y\nz", "b") == 0.5
    assert native.activity_hunk_overlap(a_old="", a_new="", b_old="x", b_new="") == 0.0
    assert native.activity_overlap_between([], [("a", "b")]) == 0.0
    assert native.activity_overlap_between((("", "one"), ("", "two  three")), [("two three", "")]) == 1.0
    with pytest.raises(ValueError, match="length 2, but got tuple of length 1"):
        native.activity_overlap_between([("a", "b")], [("a",)])
    with pytest.raises(TypeError, match="correction"):
        native.activity_overlap_between([("a", "b")], [["a", "b"]])
    with pytest.raises(TypeError, match="incorrect"):
        native.activity_overlap_between("ab", [])
    diff = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n ctx\n-old1\n+new1\n@@ -9 +9 @@\n-gone\n"
    assert native.activity_parse_show_hunks(diff) == [("old1", "new1"), ("gone", "")]
    assert native.activity_parse_show_hunks("") == []
    assert native.activity_lift_tail.__text_signature__ == "(events, opener_flags=None, open_turn=False)"
