"""The context module functions: windows around anchor events, their stored text read
and written back, and their preview."""

import json

import pytest

import re_zizavezozi._native as native


def entry(kind, n, message, session="s", ts=None):
    return json.dumps({"type": kind, "uuid": f"u{n}", "sessionId": session,
                       "timestamp": ts or f"2025-01-01T10:00:{n:02d}Z", "message": message})


def prompt(n, text, **kw):
    return entry("user", n, {"role": "user", "content": text}, **kw)


def say(n, text, **kw):
    return entry("assistant", n, {"model": "m", "content": [{"type": "text", "text": text}]}, **kw)


def raw(*lines):
    return "".join(line + "\n" for line in lines).encode()


# Three turns of session s and one of session t.
TRANSCRIPT = raw(
    prompt(1, "first question"), say(2, "first answer"),
    prompt(3, "second question"), say(4, "second answer"),
    prompt(5, "third question"), say(6, "third answer"),
    prompt(7, "other session", session="t"),
)


def test_capture_window_around_an_anchor():
    text = native.context_capture_window(TRANSCRIPT, "s", "u4", "tool-1", 1, 1, 200)
    window = json.loads(text)
    assert window["schema"] == "tc-transcript.context/2"
    assert window["anchor"] == {"event_uuid": "u4", "session_id": "s", "tool_use_id": "tool-1"}
    assert len(window["before"]) == 1 and len(window["after"]) == 1 and window["trigger"] is not None
    # Keys in byte order, compact, as the writer keeps them.
    assert text == json.dumps(window, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert native.context_capture_windows(TRANSCRIPT, [("s", "u4", "tool-1")], 1, 1, 200) == [text]
    none_id = json.loads(native.context_capture_window(TRANSCRIPT, "s", "u4", None, 0, 0, 200))
    assert none_id["anchor"]["tool_use_id"] is None and none_id["before"] == [] and none_id["after"] == []


def test_capture_windows_in_anchor_order():
    anchors = [("t", "u7", None), ("s", "u1", None), ("s", "u6", None)]
    windows = native.context_capture_windows(TRANSCRIPT, anchors, 5, 5, 50)
    assert [json.loads(w)["anchor"]["event_uuid"] for w in windows] == ["u7", "u1", "u6"]
    # The session id labels the turns; it does not filter them.
    assert len(json.loads(windows[1])["after"]) == 3


def test_capture_of_no_anchors_parses_nothing():
    assert native.context_capture_windows(b"not a transcript\n", [], 1, 1, 10) == []
    assert native.context_capture_windows(b"not a transcript\n", (), 1, 1, 10) == []


def test_capture_ignores_entries_before_year_one():
    early = raw(prompt(1, "ancient", ts="0000-06-01T00:00:00Z"), prompt(2, "now"))
    with pytest.raises(ValueError, match="^anchor u1 not found in session s$"):
        native.context_capture_window(early, "s", "u1", None, 1, 1, 10)
    assert json.loads(native.context_capture_window(early, "s", "u2", None, 1, 1, 10))["before"] == []


@pytest.mark.parametrize("anchors, error, pattern", [
    ("s", TypeError, "anchors"),
    ([("s", "u1")], ValueError, "length 3"),
    ([["s", "u1", None]], TypeError, "anchors"),
    ([("s", 1, None)], TypeError, "anchors"),
    ([("s", "u1", None), ("s", "missing", None)], ValueError, "^anchor missing not found in session s$"),
    ([("nobody", "u99", None)], ValueError, "^anchor u99 not found in session nobody$"),
])
def test_capture_windows_failures(anchors, error, pattern):
    with pytest.raises(error, match=pattern):
        native.context_capture_windows(TRANSCRIPT, anchors, 1, 1, 10)


def test_capture_argument_ranges():
    with pytest.raises(OverflowError):
        native.context_capture_window(TRANSCRIPT, "s", "u1", None, -1, 0, 10)
    assert native.context_capture_window(TRANSCRIPT, "s", "u1", None, 0, 0, -1)
    with pytest.raises(TypeError, match="raw"):
        native.context_capture_window(TRANSCRIPT.decode(), "s", "u1", None, 0, 0, 10)
    with pytest.raises(TypeError, match="anchor_tool_use_id"):
        native.context_capture_window(TRANSCRIPT, "s", "u1", 5, 0, 0, 10)
    with pytest.raises(ValueError, match="invalid timestamp"):
        native.context_capture_windows(raw(prompt(1, "x", ts="bad")), [("s", "u1", None)], 0, 0, 10)
    assert native.context_capture_window.__text_signature__ == \
        "(raw, session_id, anchor_uuid, anchor_tool_use_id, before, after, preview_chars)"
    assert native.context_capture_windows.__text_signature__ == "(raw, anchors, before, after, preview_chars)"


def test_roundtrip_keeps_its_own_text():
    text = native.context_capture_window(TRANSCRIPT, "s", "u3", None, 1, 1, 100)
    assert native.context_roundtrip(text) == text
    # Another key order and spacing come back in the writer's form.
    loose = json.dumps(json.loads(text), indent=2)
    assert native.context_roundtrip(data=loose) == text
    assert native.context_roundtrip.__text_signature__ == "(data)"


@pytest.mark.parametrize("data, start", [
    ("{", "invalid JSON: "),
    (json.dumps({"schema": "other/1"}), "expected schema "),
    ("[]", ""),
])
def test_roundtrip_failures(data, start):
    with pytest.raises(ValueError) as raised:
        native.context_roundtrip(data)
    assert str(raised.value).startswith(start)


def test_render_preview():
    text = native.context_capture_window(TRANSCRIPT, "s", "u3", None, 1, 1, 100)
    preview = native.context_render_preview(text, 1000)
    parts = preview.split("\n\n")
    assert len(parts) == 3 and "first question" in parts[0] and "second question" in parts[1]
    # A budget of 0 leaves the cut mark alone, which still counts the whole text.
    cut = native.context_render_preview(text, 0).split("\n\n")
    assert all(p.startswith("\u2026(+") and p.endswith("ch)") for p in cut)
    assert [int(p[3:-3]) for p in cut] == [len(p) for p in parts]
    with pytest.raises(ValueError, match="^expected schema "):
        native.context_render_preview(json.dumps({"schema": "x"}), 10)
    with pytest.raises(OverflowError):
        native.context_render_preview(text, -1)
    assert native.context_render_preview.__text_signature__ == "(data, turn_chars)"
