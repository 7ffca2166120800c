"""Text written for a terminal never carries the control characters of a transcript: the
text forms of show, tools, stats, list, watch and the other listings show them escaped
(C0 and DEL as \\x1b, C1 characters as \\u009b, a line feed inside a file name as \\x0a),
while JSON output keeps the text exactly."""

import json
import re

import pytest

from cli_transcripts import assistant, at, spawn, tc, text, tool_result, tool_use, user, write_transcript
from test_cli_watch import interrupt, read_lines

SESSION = "\x1b[2Jsess"
MESSAGE = "hi \x1b]0;pwned\x07 \x1b[2J \u009b31m del\x7f bye"
RAW_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


@pytest.fixture
def root(tmp_path):
    projects = tmp_path / "projects"
    write_transcript(projects / "-p" / "evil\x1b[2J\nname.jsonl", [
        user(MESSAGE, at(0), session=SESSION),
        assistant([text("ok \x1b[5m"), tool_use("t1", "Bash\x1b[31m", {"command": "ls"})], at(1000),
                  session=SESSION, model="m\x1b[5m"),
        user([tool_result("t1", "out\x1b[0m")], at(2000), session=SESSION),
    ])
    return projects


def transcript(root):
    return next((root / "-p").iterdir())


def assert_no_raw_controls(out: str):
    assert not RAW_CONTROL.search(out), repr(out)


def test_show_tools_stats_and_list_escape_controls(tmp_path, root):
    shown = tc(tmp_path, "show", transcript(root))
    assert shown.returncode == 0, shown.stderr
    assert_no_raw_controls(shown.stdout)
    assert "hi \\x1b]0;pwned\\x07 \\x1b[2J \\u009b31m del\\x7f bye" in shown.stdout
    assert "[m\\x1b[5m]" in shown.stdout and "<-Bash\\x1b[31m" in shown.stdout

    tools = tc(tmp_path, "tools", transcript(root))
    assert_no_raw_controls(tools.stdout)
    # The 8-character id column counts the escape it shows.
    assert " \\x1b[2Js Bash\\x1b[31m" in tools.stdout

    stats = tc(tmp_path, "stats", "--per-file", transcript(root))
    assert_no_raw_controls(stats.stdout)
    assert stats.stdout.startswith("== ~/projects/-p/evil\\x1b[2J\\x0aname.jsonl\n")
    assert "m\\x1b[5m" in stats.stdout and "Bash\\x1b[31m" in stats.stdout

    listed = tc(tmp_path, "list", "--root", root)
    assert_no_raw_controls(listed.stdout)
    lines = listed.stdout.splitlines()
    assert len(lines) == 2 and lines[0].endswith(" ~/projects/-p/evil\\x1b[2J\\x0aname.jsonl")


def test_width_cut_never_leaves_a_raw_escape(tmp_path):
    path = write_transcript(tmp_path / "dim.jsonl", [user("a" * 27 + "\x1b[2mdim")])
    shown = tc(tmp_path, "show", "--width", "30", path)
    assert_no_raw_controls(shown.stdout)
    assert shown.stdout.endswith("a" * 27 + "\\x\u2026\n")


def test_width_counts_the_escapes(tmp_path):
    # Controls on both sides of the cut, C1 characters among them: the text after the
    # line's position, tag and time never exceeds the width, escapes counted.
    prefix = len("    0 user  00:00:00 ")
    tail = "\x1b[2m\u009b31m\x07\x7f\u0085dim\x1b]0;t\x07"
    path = write_transcript(tmp_path / "dim.jsonl", [user("a" * k + tail, at(k)) for k in range(33)])
    shown = tc(tmp_path, "show", "--width", "30", path)
    assert shown.returncode == 0, shown.stderr
    assert_no_raw_controls(shown.stdout)
    lines = shown.stdout.splitlines()
    assert len(lines) == 33
    for line in lines:
        assert len(line) - prefix <= 30, line
    # U+0085 is white space, collapsed as in every compact line.
    assert lines[0][prefix:] == "\\x1b[2m\\u009b31m\\x07\\x7f dim\\\u2026"
    assert lines[20][prefix:] == "a" * 20 + "\\x1b[2m\\u\u2026"
    assert lines[32][prefix:] == "a" * 29 + "\u2026"
    # JSON keeps the text exactly.
    out = tc(tmp_path, "show", "--json", "--width", "30", path).stdout
    rows = [json.loads(line) for line in out.split("\n")[:-1]]  # U+0085 would split a JSON line
    assert rows[5]["text"] == "a" * 5 + tail


def test_json_output_keeps_the_text(tmp_path, root):
    rows = [json.loads(line) for line in tc(tmp_path, "show", "--json", transcript(root)).stdout.splitlines()]
    assert rows[0]["text"] == MESSAGE
    tools = json.loads(tc(tmp_path, "tools", "--json", transcript(root)).stdout)
    assert (tools["tool"], tools["session_id"]) == ("Bash\x1b[31m", SESSION)
    listed = json.loads(tc(tmp_path, "list", "--json", "--root", root).stdout)
    assert listed["path"] == str(transcript(root))


def test_watch_escapes_controls(tmp_path, root):
    proc = spawn(tmp_path, "watch", "--root", root, "--from-start", "--poll", "0.05")
    try:
        lines = read_lines(proc, 3)
    finally:
        interrupt(proc)
    assert_no_raw_controls("\n".join(lines))
    assert lines[0].split(" ", 2)[1] == "\\x1b[2Js"  # 8 characters, the escape counted
    assert lines[0].endswith("hi \\x1b]0;pwned\\x07 \\x1b[2J \\u009b31m del\\x7f bye")
