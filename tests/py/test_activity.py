"""`session_activity_probe`: the waiting state of a transcript file as plain dicts."""

import json

import pytest

import re_zizavezozi._native as native

TS = "2025-01-01T00:00:00Z"
EPOCH = 1735689600


def entry(kind, n, message, **extra):
    line = {"type": kind, "uuid": f"u{n}", "sessionId": "s", "timestamp": TS, "message": message}
    line.update(extra)
    return json.dumps(line)


def prompt(n, text):
    return entry("user", n, {"role": "user", "content": text})


def call(n, tool_id, name, tool_input=None):
    block = {"type": "tool_use", "id": tool_id, "name": name, "input": tool_input or {}}
    return entry("assistant", n, {"model": "m", "content": [block]})


def answer(n, tool_id):
    block = {"type": "tool_result", "tool_use_id": tool_id, "content": "ok"}
    return entry("user", n, {"role": "user", "content": [block]})


def test_result_shape_and_key_order(write):
    path = write(prompt(1, "go"), call(2, "b1", "Bash", {"command": "ls"}))
    result = native.session_activity_probe(path)
    assert list(result) == ["is_waiting", "mid_tool", "last_event_epoch", "pending"]
    assert result == {
        "is_waiting": False,
        "mid_tool": True,
        "last_event_epoch": EPOCH,
        "pending": [{"tool_use_id": "b1", "name": "Bash", "kind": "mid_tool"}],
    }
    assert list(result["pending"][0]) == ["tool_use_id", "name", "kind"]


def test_empty_file(write):
    assert native.session_activity_probe(write()) == {
        "is_waiting": False,
        "mid_tool": False,
        "last_event_epoch": None,
        "pending": [],
    }


@pytest.mark.parametrize(
    ("tool", "waiting_tools", "human_facing_tools", "expected"),
    [
        # Defaults: Monitor waits; AskUserQuestion is human-facing and never mid_tool.
        ("Monitor", None, None, (True, True, "waiting_tool")),
        ("AskUserQuestion", None, None, (False, False, None)),
        # An empty list replaces the default instead of extending it.
        ("Monitor", [], None, (False, True, "mid_tool")),
        ("AskUserQuestion", None, [], (False, True, "mid_tool")),
        # A caller's names replace the defaults; repeats count once; a tuple is a sequence.
        ("Custom", ["Custom", "Custom"], None, (True, True, "waiting_tool")),
        ("Monitor", ("Custom",), None, (False, True, "mid_tool")),
        # Only the waiting set given: the default human-facing set stays.
        ("ExitPlanMode", ["Custom"], None, (False, False, None)),
    ],
)
def test_tool_name_sets(write, tool, waiting_tools, human_facing_tools, expected):
    path = write(prompt(1, "go"), call(2, "t1", tool))
    result = native.session_activity_probe(
        path, waiting_tools=waiting_tools, human_facing_tools=human_facing_tools
    )
    is_waiting, mid_tool, kind = expected
    assert result["is_waiting"] is is_waiting
    assert result["mid_tool"] is mid_tool
    assert [p["kind"] for p in result["pending"]] == ([kind] if kind else [])


def test_answered_calls_of_earlier_turns_are_not_pending(write):
    path = write(prompt(1, "one"), call(2, "w1", "ScheduleWakeup"), answer(3, "w1"), prompt(4, "two"))
    assert native.session_activity_probe(path)["pending"] == []


def test_codex_rollout_reports_its_pending_calls(write):
    lines = [
        {"timestamp": TS, "type": "event_msg", "payload": {"type": "task_started", "turn_id": "t"}},
        {
            "timestamp": "2025-01-01T00:00:07Z",
            "type": "response_item",
            "payload": {"type": "function_call", "name": "wait", "arguments": "{}", "call_id": "c1"},
        },
    ]
    path = write(*(json.dumps(line) for line in lines), name="rollout.jsonl")
    # The tool sets play no part for a rollout.
    assert native.session_activity_probe(path, waiting_tools=[]) == {
        "is_waiting": True,
        "mid_tool": True,
        "last_event_epoch": EPOCH + 7,
        "pending": [{"tool_use_id": "c1", "name": "wait", "kind": "mid_tool"}],
    }


def test_errors(write, tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        native.session_activity_probe(str(tmp_path / "absent.jsonl"))
    assert missing.value.filename == str(tmp_path / "absent.jsonl")
    with pytest.raises(IsADirectoryError):
        native.session_activity_probe(str(tmp_path))
    with pytest.raises(KeyError) as no_type:
        native.session_activity_probe(write(prompt(1, "go"), '{"uuid":"u"}'))
    assert no_type.value.args == ("'type'",)
    with pytest.raises(ValueError, match="invalid timestamp"):
        native.session_activity_probe(write(prompt(1, "go").replace(TS, "yesterday")))
    with pytest.raises(TypeError, match="waiting_tools"):
        native.session_activity_probe(write(), waiting_tools="Monitor")
    with pytest.raises(TypeError, match="human_facing_tools"):
        native.session_activity_probe(write(), human_facing_tools=[1])
    with pytest.raises(TypeError, match="path"):
        native.session_activity_probe(b"path")


def test_signature_and_registration():
    assert native.session_activity_probe.__text_signature__ == "(path, waiting_tools=None, human_facing_tools=None)"
    assert "session_activity_probe" in native.__all__
    order = native.__all__
    assert order.index("noise_spec_json") < order.index("session_activity_probe")
