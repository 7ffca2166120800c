"""`query_session` and `tool_facts`: transcript files read with the lock released and
answered as plain dicts with fixed keys."""

import datetime
import errno
import json
import os

import pytest

import re_zizavezozi._native as native

TS = "2025-01-01T00:00:0{}Z"


def entry(kind, n, message, session="s", ts=None, **extra):
    line = {"type": kind, "uuid": f"u{n}", "sessionId": session, "timestamp": ts or TS.format(n % 10),
            "message": message, "cwd": "/repo"}
    line.update(extra)
    return json.dumps(line)


def prompt(n, text, **kw):
    return entry("user", n, {"role": "user", "content": text}, **kw)


def call(n, tool_id, name, tool_input, **kw):
    block = {"type": "tool_use", "id": tool_id, "name": name, "input": tool_input}
    return entry("assistant", n, {"model": "m", "content": [block]}, **kw)


def result(n, tool_id, content="ok", is_error=False, **kw):
    block = {"type": "tool_result", "tool_use_id": tool_id, "content": content, "is_error": is_error}
    return entry("user", n, {"role": "user", "content": [block]}, **kw)


def say(n, text, **kw):
    return entry("assistant", n, {"model": "m", "content": [{"type": "text", "text": text}]}, **kw)


# A session of one turn: a Read of a test file, a Bash that works, a Bash that fails, an
# Edit of a Python file, and the assistant's last words.
SESSION = [
    prompt(1, "please fix the error"),
    call(2, "r1", "Read", {"file_path": "pkg/test_a.py"}),
    result(3, "r1"),
    call(4, "b1", "Bash", {"command": "git status"}),
    result(5, "b1"),
    call(6, "b2", "Bash", {"command": "ls -la"}),
    result(7, "b2", "no such file", is_error=True),
    call(8, "e1", "Edit", {"file_path": "src/app.py", "old_string": "a", "new_string": "b"}),
    result(9, "e1"),
    say(10, "done " + "x" * 100),
]

EMPTY_ANSWERS = {
    "tool_calls": 0,
    "tool_calls_with_errors": 0,
    "files_touched": [],
    "edited_files": [],
    "count_failures": 0,
    "commands": [],
    "first_prompt": None,
    "user_text": "",
    "len": 0,
    "bool": False,
    "has_tool": {"Bash": False, "Edit|Write": False, "Read": False, "Task": False, "Skill": False},
    "has_command": [False, False],
    "has_edit_to": False,
    "has_read": False,
    "has_skill": False,
    "user_said": False,
    "assistant_text": "",
    "has_override": False,
    "windows": {"after_write": 0, "before_bash": 0, "prior": 0, "recent5": 0, "current_turn": 0},
    "tool_calls_detail": {"named_bash": 0, "touching_py": 0, "under_src": 0, "in_turn0": 0, "first_name": None,
                          "last_name": None, "files": []},
    "file_refs": [],
}


def key_order(value):
    """The nested key order of a result's dicts, for comparing orders besides values."""
    return [(k, key_order(v)) for k, v in value.items()] if isinstance(value, dict) else None


def test_query_session_answers_the_fixed_questions(write):
    answers = native.query_session(write(*SESSION), 100)
    assert key_order(answers) == key_order(EMPTY_ANSWERS)
    assert [list(ref) for ref in answers["file_refs"]] == [["path", "is_test", "suffix"]] * 2
    assert answers == {
        # The failed Bash counts only where errors are included.
        "tool_calls": 3,
        "tool_calls_with_errors": 4,
        "files_touched": ["pkg/test_a.py", "src/app.py"],
        "edited_files": ["src/app.py"],
        "count_failures": 1,
        "commands": ["git status"],
        "first_prompt": "please fix the error",
        "user_text": "please fix the error",
        "len": 10,
        "bool": True,
        "has_tool": {"Bash": True, "Edit|Write": True, "Read": True, "Task": False, "Skill": False},
        "has_command": [False, False],
        "has_edit_to": True,
        "has_read": True,
        "has_skill": False,
        "user_said": True,
        "assistant_text": answers["assistant_text"],
        "has_override": False,
        "windows": {"after_write": 0, "before_bash": 5, "prior": 9, "recent5": 5, "current_turn": 10},
        "tool_calls_detail": {"named_bash": 1, "touching_py": 2, "under_src": 1, "in_turn0": 3, "first_name": "Read",
                              "last_name": "Edit", "files": ["pkg/test_a.py", "src/app.py"]},
        "file_refs": [{"path": "pkg/test_a.py", "is_test": True, "suffix": ".py"},
                      {"path": "src/app.py", "is_test": False, "suffix": ".py"}],
    }
    # The last assistant text, cut to 80 characters.
    assert answers["assistant_text"].startswith("done xxx") and len(answers["assistant_text"]) <= 81


@pytest.mark.parametrize("lines, max_events", [(SESSION, 0), ([], 100), ([json.dumps({"type": "mode", "mode": "x", "sessionId": "s"})], 0)])
def test_query_session_of_nothing(write, lines, max_events):
    assert native.query_session(write(*lines), max_events) == EMPTY_ANSWERS


def test_query_session_max_events_cuts_the_file(write):
    answers = native.query_session(path=write(*SESSION), max_events=5)
    assert answers["len"] == 5
    assert answers["commands"] == ["git status"]
    assert answers["tool_calls_with_errors"] == 2


def test_query_session_without_bash_or_write(write):
    answers = native.query_session(write(prompt(1, "hi"), say(2, "hello")), 10)
    assert answers["windows"]["after_write"] == 0
    assert answers["windows"]["before_bash"] == answers["len"] == 2


def test_query_session_skips_events_before_year_one(write):
    # Dated in the year 0 at its own offset: left out and not counted against max_events.
    early = prompt(1, "old", ts="0000-12-31T23:00:00-02:00")
    answers = native.query_session(write(early, prompt(2, "new"), say(3, "ok")), 2)
    assert answers["len"] == 2 and answers["first_prompt"] == "new"


def test_query_session_failures(write, tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        native.query_session(str(tmp_path / "absent.jsonl"), 1)
    assert missing.value.errno == errno.ENOENT and missing.value.filename == str(tmp_path / "absent.jsonl")
    with pytest.raises(IsADirectoryError):
        native.query_session(str(tmp_path), 1)
    bad = write(prompt(1, "x", ts="not a time"))
    with pytest.raises(ValueError, match="invalid timestamp"):
        native.query_session(bad, 10)
    with pytest.raises(TypeError, match="path"):
        native.query_session(tmp_path, 1)
    with pytest.raises(OverflowError):
        native.query_session(bad, -1)
    with pytest.raises(ValueError, match="null"):
        native.query_session("a\0b", 1)
    assert native.query_session.__text_signature__ == "(path, max_events)"


def test_query_session_unreadable_file(write, ran_bound_by_file_modes):
    if ran_bound_by_file_modes:
        return
    path = write(prompt(1, "x"))
    os.chmod(path, 0)
    with pytest.raises(PermissionError):
        native.query_session(path, 1)


# ---- tool_facts ----

ROW_KEYS = ["session_id", "cwd", "tool_use_id", "tool", "command_prefixes", "command", "mcp_server", "mcp_tool",
            "mcp_access", "file_path", "file_paths", "is_error", "denied", "denial_kind", "user_said", "duration_ms",
            "ts_ms", "ts"]


def test_tool_facts_rows_and_summaries(write):
    path = write(
        prompt(1, "go"),
        call(2, "b1", "Bash", {"command": "git status && ls"}, ts="2025-01-01T05:30:00.5+05:30"),
        result(3, "b1", ts="2025-01-01T00:00:01.25Z"),
        call(4, "b2", "Bash", {"command": "git status"}),
        call(5, "m1", "mcp__github__get_issue", {}),
        call(6, "m2", "mcp__github__create_issue", {}),
        call(7, "m3", "mcp__fs__read_file", {}),
        call(8, "m4", "mcp__fs__list_dir", {}),
        call(9, "m5", "mcp__broken", {}),
    )
    [facts] = native.tool_facts([path], 100)
    assert list(facts) == ["facts", "command_prefix_counts", "mcp_summary"]
    rows = facts["facts"]
    assert [list(r) for r in rows] == [ROW_KEYS] * 7
    first = rows[0]
    assert first == {
        "session_id": "s", "cwd": "/repo", "tool_use_id": "b1", "tool": "Bash", "command_prefixes": ["git status", "ls"],
        "command": "git status && ls", "mcp_server": None, "mcp_tool": None, "mcp_access": None, "file_path": None,
        "file_paths": [], "is_error": False, "denied": False, "denial_kind": None, "user_said": None,
        "duration_ms": 750, "ts_ms": 1735689600500, "ts": "2025-01-01T05:30:00.500+05:30",
    }
    # The timestamp text at its own offset names the same instant as ts_ms.
    instant = datetime.datetime.fromisoformat(first["ts"])
    assert round(instant.timestamp() * 1000) == first["ts_ms"]
    assert rows[1]["ts"] == "2025-01-01T00:00:04+00:00" and rows[1]["duration_ms"] is None
    assert [r["mcp_access"] for r in rows[2:]] == ["read", "write", "read", "read", None]
    assert facts["command_prefix_counts"] == [{"prefix": "git status", "count": 2}, {"prefix": "ls", "count": 1}]
    # Equal totals by name; the malformed MCP name has no server.
    assert facts["mcp_summary"] == [
        {"server": "fs", "read": 2, "write": 0, "total": 2,
         "tools": [{"tool": "read_file", "count": 1}, {"tool": "list_dir", "count": 1}]},
        {"server": "github", "read": 1, "write": 1, "total": 2,
         "tools": [{"tool": "get_issue", "count": 1}, {"tool": "create_issue", "count": 1}]},
    ]
    assert list(facts["mcp_summary"][0]) == ["server", "read", "write", "total", "tools"]


def test_tool_facts_orders_servers_by_total_then_name(write):
    calls = [call(i, f"t{i}", f"mcp__{server}__get_{i}", {}) for i, server in
             enumerate(["zz", "zz", "zz", "aa", "aa", "aa", "mm", "mm", "mm", "mm", "mm"], start=2)]
    [facts] = native.tool_facts((write(prompt(1, "go"), *calls),), 100)
    assert [(s["server"], s["total"]) for s in facts["mcp_summary"]] == [("mm", 5), ("aa", 3), ("zz", 3)]


def test_tool_facts_prefix_counts_most_frequent_first(write):
    commands = ["git log", "ls", "cat a", "git log", "ls", "cat b", "cat c", "git log", "ls", "cat d", "cat e"]
    calls = [call(i, f"b{i}", "Bash", {"command": c}) for i, c in enumerate(commands, start=2)]
    [facts] = native.tool_facts([write(prompt(1, "go"), *calls)], 100)
    assert facts["command_prefix_counts"] == [{"prefix": "cat", "count": 5}, {"prefix": "git log", "count": 3},
                                              {"prefix": "ls", "count": 3}]


EMPTY_FACTS = {"facts": [], "command_prefix_counts": [], "mcp_summary": []}


def test_tool_facts_of_nothing(write):
    busy = write(prompt(1, "go"), call(2, "b1", "Bash", {"command": "ls"}), name="busy.jsonl")
    empty = write(name="empty.jsonl")
    modes = write(json.dumps({"type": "mode", "mode": "plan", "sessionId": "s"}),
                  json.dumps({"type": "summary", "summary": "x"}), name="modes.jsonl")
    assert native.tool_facts([busy, empty, modes], 0) == [EMPTY_FACTS] * 3
    assert native.tool_facts([empty, modes], 10) == [EMPTY_FACTS] * 2
    assert native.tool_facts([], 10) == []
    twice = native.tool_facts([busy, busy], 10)
    assert twice[0] == twice[1] and twice[0] is not twice[1] and len(twice[0]["facts"]) == 1


def test_tool_facts_failures(write, tmp_path):
    good = write(prompt(1, "go"))
    with pytest.raises(FileNotFoundError):
        native.tool_facts([good, str(tmp_path / "absent.jsonl")], 10)
    with pytest.raises(ValueError, match="invalid timestamp"):
        native.tool_facts([write(prompt(1, "x", ts="nope"), name="bad.jsonl")], 10)
    with pytest.raises(TypeError, match="paths"):
        native.tool_facts(good, 10)
    with pytest.raises(TypeError, match="paths"):
        native.tool_facts([good, 3], 10)
    with pytest.raises(TypeError, match="paths"):
        native.tool_facts({good}, 10)
    with pytest.raises(OverflowError):
        native.tool_facts([good], -1)
    assert native.tool_facts.__text_signature__ == "(paths, max_events)"


@pytest.mark.parametrize("ts, ts_ms, text", [
    # Milliseconds round half to even; the text keeps the offset it was written with.
    ("1970-01-01T00:00:00.0005Z", 0, "1970-01-01T00:00:00.000500+00:00"),
    ("1970-01-01T00:00:00.0015Z", 2, "1970-01-01T00:00:00.001500+00:00"),
    ("1970-01-01T00:00:00.0025Z", 2, "1970-01-01T00:00:00.002500+00:00"),
    ("2025-03-04T05:06:07.123456789+05:30", 1741044967123, "2025-03-04T05:06:07.123456+05:30"),
    ("2025-03-04T05:06:07.120000999-01:00", 1741068367120, "2025-03-04T05:06:07.120-01:00"),
    ("2025-03-04T05:06:07.000000400Z", 1741064767000, "2025-03-04T05:06:07+00:00"),
    ("1969-12-31T23:59:59Z", -1000, "1969-12-31T23:59:59+00:00"),
])
def test_tool_facts_row_times(write, ts, ts_ms, text):
    line = json.loads(call(2, "b1", "Bash", {"command": "ls"}, ts=ts))
    del line["cwd"]
    [facts] = native.tool_facts([write(prompt(1, "go"), json.dumps(line))], 10)
    [row] = facts["facts"]
    assert (row["ts_ms"], row["ts"], row["cwd"]) == (ts_ms, text, None)
    # Python's datetime as the oracle of the instant: whole microseconds, halves to even.
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    micros = (datetime.datetime.fromisoformat(row["ts"]) - epoch) // datetime.timedelta(microseconds=1)
    assert row["ts_ms"] == round(micros / 1000)


def test_file_names_that_are_not_utf8(tmp_path):
    # os.fsdecode's lone surrogates stand for the name's undecodable bytes.
    name = os.fsdecode(b"s\xff.jsonl")
    path = tmp_path / name
    path.write_text(prompt(1, "go") + "\n" + call(2, "b1", "Bash", {"command": "ls"}) + "\n", encoding="utf-8")
    assert native.query_session(str(path), 10)["len"] == 2
    assert len(native.tool_facts([str(path)], 10)[0]["facts"]) == 1
    assert native.activity_lift(str(path), 10)["turn_count"] == 1
    assert native.session_activity_probe(str(path))["mid_tool"] is True
    gone = str(tmp_path / os.fsdecode(b"gone\xfe.jsonl"))
    with pytest.raises(FileNotFoundError) as raised:
        native.tool_facts([gone], 10)
    assert raised.value.filename == gone
