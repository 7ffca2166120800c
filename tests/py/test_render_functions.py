"""The rendering module functions: statistics, haystacks and compact lines of raw
transcripts, and the text of a tool call or of a turn."""

import json

import pytest

import re_zizavezozi._native as native


def entry(kind, n, message, **extra):
    line = {"type": kind, "uuid": f"u{n}", "sessionId": "s", "timestamp": f"2025-01-01T10:00:0{n}Z",
            "message": message}
    line.update(extra)
    return json.dumps(line)


def prompt(n, text):
    return entry("user", n, {"role": "user", "content": text})


def assistant(n, *blocks):
    return entry("assistant", n, {"model": "m", "content": list(blocks)})


def text(t):
    return {"type": "text", "text": t}


def thinking(t):
    return {"type": "thinking", "thinking": t}


def tool_use(tool_id, name, tool_input):
    return {"type": "tool_use", "id": tool_id, "name": name, "input": tool_input}


def tool_result(n, tool_id, content):
    block = {"type": "tool_result", "tool_use_id": tool_id, "content": content}
    return entry("user", n, {"role": "user", "content": [block]})


def raw(*lines):
    return "".join(line + "\n" for line in lines).encode()


TRANSCRIPT = raw(
    prompt(1, "list the files"),
    assistant(2, thinking("look around"), text("Sure."), tool_use("b1", "Bash", {"command": "ls -la"})),
    tool_result(3, "b1", "a.txt"),
    json.dumps({"type": "mode", "mode": "plan", "sessionId": "s"}),
)

# ---- render_haystacks ----


@pytest.mark.parametrize("wheres, expected", [
    (["text"], ["list the files", "Sure.", "", "mode=plan"]),
    (["thinking"], ["", "look around", "", ""]),
    (["tools"], ["", 'Bash {"command":"ls -la"}', "a.txt", ""]),
    (("text", "thinking", "tools", "text", "other"),
     ["list the files", 'Sure.\nlook around\nBash {"command":"ls -la"}', "a.txt", "mode=plan"]),
    ([], ["", "", "", ""]),
])
def test_haystacks_one_text_per_event(wheres, expected):
    assert native.render_haystacks(TRANSCRIPT, wheres) == expected


def test_haystacks_arguments():
    with pytest.raises(TypeError, match="wheres"):
        native.render_haystacks(TRANSCRIPT, "text")
    with pytest.raises(TypeError, match="raw"):
        native.render_haystacks(bytearray(TRANSCRIPT), ["text"])
    with pytest.raises(ValueError, match="invalid timestamp"):
        native.render_haystacks(raw(entry("user", 1, {"role": "user", "content": "x"}, timestamp="bad")), [])
    assert native.render_haystacks(b"", ["text"]) == []
    assert native.render_haystacks.__text_signature__ == "(raw, wheres)"


# ---- render_compact_lines ----


def test_compact_lines_one_per_event():
    lines = native.render_compact_lines(TRANSCRIPT, 0, True, False)
    assert len(lines) == 4 and all(isinstance(line, str) and "\n" not in line for line in lines)
    assert "list the files" in lines[0] and "10:00:01" in lines[0]
    assert "look around" in lines[1]
    assert "look around" not in native.render_compact_lines(TRANSCRIPT, 0, False, False)[1]
    with_uuids = native.render_compact_lines(raw=TRANSCRIPT, width=0, thinking=False, uuids=True)
    assert "u1" in with_uuids[0] and "u1" not in native.render_compact_lines(TRANSCRIPT, 0, False, False)[0]
    narrow = native.render_compact_lines(TRANSCRIPT, 5, False, False)
    assert narrow != lines and len(narrow[0]) < len(lines[0])


def test_compact_lines_arguments():
    assert native.render_compact_lines(b"", 80, False, False) == []
    with pytest.raises(TypeError, match="thinking"):
        native.render_compact_lines(TRANSCRIPT, 80, 1, False)
    with pytest.raises(OverflowError):
        native.render_compact_lines(TRANSCRIPT, -1, False, False)
    assert native.render_compact_lines.__text_signature__ == "(raw, width, thinking, uuids)"


# ---- render_stats ----


def test_stats_of_buffers_in_any_byte_form():
    text = native.render_stats([TRANSCRIPT])
    assert isinstance(text, str) and text
    assert native.render_stats((bytearray(TRANSCRIPT),)) == text
    assert native.render_stats([list(TRANSCRIPT)]) == text
    both = native.render_stats([TRANSCRIPT, bytearray(TRANSCRIPT)])
    assert both != text
    nothing = native.render_stats([])
    assert isinstance(nothing, str) and nothing != text


def test_stats_failures():
    with pytest.raises(TypeError, match="raws"):
        native.render_stats(TRANSCRIPT.decode())
    with pytest.raises(TypeError, match="raws"):
        native.render_stats(["text"])
    with pytest.raises(ValueError):
        native.render_stats([[256]])
    bad = raw(entry("user", 1, {"role": "user", "content": "x"}, timestamp="bad"))
    with pytest.raises(ValueError, match="invalid timestamp"):
        native.render_stats([TRANSCRIPT, bad])
    assert native.render_stats.__text_signature__ == "(raws)"


# ---- render_tool_call ----


def test_tool_call_text():
    out = native.render_tool_call("Bash", '{"command": "ls -la"}', 1000, 1000)
    assert "ls -la" in out
    # A repeated key renders as its last value.
    assert native.render_tool_call("Bash", '{"command": "rm", "command": "ls -la"}', 1000, 1000) == out
    # Malformed input of a known tool renders as another call instead of raising.
    assert isinstance(native.render_tool_call("Bash", '{"command": 5}', 1000, 1000), str)
    short = native.render_tool_call("Bash", json.dumps({"command": "x" * 500}), 1000, 20)
    assert len(short) < 100


def test_tool_call_failures():
    with pytest.raises(ValueError, match="^invalid JSON: "):
        native.render_tool_call("Bash", "{", 10, 10)
    with pytest.raises(TypeError, match="name"):
        native.render_tool_call(None, "{}", 10, 10)
    with pytest.raises(OverflowError):
        native.render_tool_call("Bash", "{}", -1, 10)
    assert native.render_tool_call.__text_signature__ == "(name, input_json, turn_chars, tool_chars)"


def test_tool_call_view_renders_like_its_name_and_input():
    events = native.parse_bytes(TRANSCRIPT).events
    call = events[1].blocks[2].call
    assert isinstance(call, native.ToolCallBase)
    assert native.render_tool_call_view(call, 1000, 1000) == \
        native.render_tool_call("Bash", '{"command": "ls -la"}', 1000, 1000)
    with pytest.raises(TypeError, match="^'str' object is not an instance of 'ToolCallBase'$"):
        native.render_tool_call_view("Bash", 10, 10)
    # The budgets are read before the call is checked.
    with pytest.raises(OverflowError):
        native.render_tool_call_view("Bash", -1, 10)
    assert native.render_tool_call_view.__text_signature__ == "(call, turn_chars, tool_chars)"


# ---- render_turn_from_events ----


def test_turn_from_events():
    events = list(native.parse_bytes(TRANSCRIPT).events)
    text = native.render_turn_from_events("list the files", events, 1000, 1000, True)
    assert "user: list the files" in text and "assistant: Sure." in text and "ls -la" in text
    without = native.render_turn_from_events("list the files", events, 1000, 1000, False)
    assert "a.txt" in text and "a.txt" not in without
    assert native.render_turn_from_events("hi", [], 100, 100, False).startswith("user: hi")


def test_turn_from_events_failures():
    events = list(native.parse_bytes(TRANSCRIPT).events)
    with pytest.raises(TypeError, match=r"^render_turn_from_events\(\) takes parsed transcript events, got int$"):
        native.render_turn_from_events("p", [events[0], 3], 10, 10, False)
    with pytest.raises(TypeError, match="events"):
        native.render_turn_from_events("p", "abc", 10, 10, False)
    with pytest.raises(TypeError, match="tool_results"):
        native.render_turn_from_events("p", events, 10, 10, None)
    assert native.render_turn_from_events.__text_signature__ == \
        "(prompt, events, turn_chars, tool_chars, tool_results)"
