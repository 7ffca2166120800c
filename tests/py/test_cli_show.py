"""`tc-transcript show` through the real console script: the default cap and its note,
the windows, the filters, tool names of results, text and JSON output, usage errors and
unreadable transcripts."""

import json
import os
import pathlib

import pytest

from cli_transcripts import assistant, at, mode, tc, text, tool_result, tool_use, usage_error, user, write_transcript

USAGE = ("tc-transcript show [OPTIONS] PATH", "tc-transcript show")


@pytest.fixture
def long_file(tmp_path):
    return write_transcript(tmp_path / "long.jsonl", [user(f"line {i}", at(i * 1000)) for i in range(250)])


def indexes(stdout: str) -> list[int]:
    return [int(line.split()[0]) for line in stdout.splitlines()]


def test_default_cap_prints_the_note_then_the_last_200(tmp_path, long_file):
    done = tc(tmp_path, "show", long_file)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "\u2026 50 earlier events hidden \u2014 use --head/--range/--all"
    assert indexes("\n".join(lines[1:])) == list(range(50, 250))
    assert lines[1].startswith("   50 user  ") and lines[1].endswith("line 50")

    as_json = tc(tmp_path, "show", "--json", long_file)
    assert as_json.returncode == 0
    assert as_json.stderr == "\u2026 50 earlier events hidden \u2014 use --head/--range/--all\n"
    rows = [json.loads(line) for line in as_json.stdout.splitlines()]
    assert [r["i"] for r in rows] == list(range(50, 250))
    assert list(rows[0])[:2] == ["i", "kind"] and rows[0]["kind"] == "user"

    everything = tc(tmp_path, "show", "--all", long_file)
    assert indexes(everything.stdout) == list(range(250))


@pytest.mark.parametrize("args, expected", [
    (["--head", "3"], [0, 1, 2]),
    (["--head", "0"], []),
    (["--tail", "2"], [248, 249]),
    (["--range", "10:13"], [10, 11, 12]),
    (["--range", "247:"], [247, 248, 249]),
    (["--range", ":2"], [0, 1]),
    (["--range", " 3 : 5 "], [3, 4]),
    (["--range=-5:+2"], [0, 1]),
    (["--range=5:-1"], []),
    (["--range=-9223372036854775808:3"], [0, 1, 2]),
])
def test_windows(tmp_path, long_file, args, expected):
    done = tc(tmp_path, "show", *args, long_file)
    assert done.returncode == 0, done.stderr
    assert indexes(done.stdout) == expected


def test_open_range_is_uncapped(tmp_path, long_file):
    assert indexes(tc(tmp_path, "show", "--range", ":", long_file).stdout) == list(range(250))


@pytest.mark.parametrize("args, message", [
    (["--head", "1", "--tail", "1"], "--head, --tail, and --range are mutually exclusive"),
    (["--head", "1", "--tail", "1", "--range", "1:2"], "--head, --tail, and --range are mutually exclusive"),
    (["--range", "5"], "invalid --range '5'; expected A:B"),
    (["--range", "1:2:3"], "invalid --range '1:2:3'; expected A:B"),
    (["--range", "a:2"], "invalid --range 'a:2'; expected A:B"),
    (["--range", " :2"], "invalid --range ' :2'; expected A:B"),
    (["--range", "99999999999999999999:"], "invalid --range '99999999999999999999:'; expected A:B"),
    (["--range=+-1:"], "invalid --range '+-1:'; expected A:B"),
    (["--range=1:2.0"], "invalid --range '1:2.0'; expected A:B"),
])
def test_usage_errors(tmp_path, long_file, args, message):
    done = tc(tmp_path, "show", *args, long_file)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr == usage_error(*USAGE, message)


def test_path_checks(tmp_path):
    missing = tc(tmp_path, "show", "./nope//x.jsonl")
    assert missing.returncode == 2
    assert missing.stderr == usage_error(*USAGE, "Invalid value for 'PATH': File 'nope/x.jsonl' does not exist.")
    directory = tc(tmp_path, "show", tmp_path)
    assert directory.returncode == 2
    assert directory.stderr.endswith(f"Error: Invalid value for 'PATH': File '{tmp_path}' is a directory.\n")


def test_unparseable_transcript(tmp_path):
    bad = tmp_path / ".torvane" / "bad.jsonl"
    bad.parent.mkdir()
    bad.write_text('{"type":"user","uuid":"u"}\n')
    done = tc(tmp_path, "show", bad)
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == ("warning: skipped 1 unparseable transcript(s): ~/.torvane/bad.jsonl\n"
                           "Error: failed to parse ~/.torvane/bad.jsonl\n")


@pytest.fixture
def mixed_file(tmp_path):
    return write_transcript(tmp_path / "mixed.jsonl", [
        user("please list", at(0)),
        assistant([text("running"), tool_use("t1", "Bash", {"command": "ls"})], at(1000)),
        {**user([tool_result("t1", "boom", True)], at(2000))},
        mode(),
        assistant([tool_use("t2", "Read", {"file_path": "/a"})], at(3000)),
        user([tool_result("t2", "ok")], at(4000)),
    ])


def test_filters_and_tool_names(tmp_path, mixed_file):
    # Results keep their tool's name although the calls are filtered out.
    users = tc(tmp_path, "show", "--kind", "user", mixed_file)
    assert indexes(users.stdout) == [0, 2, 5]
    assert "<-Bash[err] (4ch) boom" in users.stdout.splitlines()[1]
    assert "<-Read (2ch) ok" in users.stdout.splitlines()[2]
    assert indexes(tc(tmp_path, "show", "--kind", "mode", "--kind", "assistant", mixed_file).stdout) == [1, 3, 4]
    assert indexes(tc(tmp_path, "show", "--kind", "user", "--errors", mixed_file).stdout) == [2]
    assert tc(tmp_path, "show", "--kind", "assistant", "--errors", mixed_file).stdout == ""
    signal = tc(tmp_path, "show", "--signal", mixed_file)
    assert signal.returncode == 0
    assert tc(tmp_path, "show", "--signal", "--no-junk", mixed_file).stdout == signal.stdout
    assert len(indexes(tc(tmp_path, "show", "--no-junk", mixed_file).stdout)) <= 6


def test_line_options(tmp_path, mixed_file):
    wide = tc(tmp_path, "show", "--uuids", "--width", "0", "--range", "1:2", mixed_file)
    uuid = json.loads(mixed_file.read_text().splitlines()[1])["uuid"]
    assert wide.stdout.rstrip("\n").endswith(uuid)
    narrow = tc(tmp_path, "show", "--width", "3", "--range", "0:1", mixed_file)
    assert narrow.stdout.rstrip("\n").endswith("pl\u2026")
    as_json = [json.loads(x) for x in tc(tmp_path, "show", "--json", "--kind", "assistant", mixed_file).stdout.splitlines()]
    assert [r["i"] for r in as_json] == [1, 4]
    assert {"meta", "model", "text", "blocks", "stop_reason", "usage"} <= set(as_json[0])


def test_a_name_that_is_not_utf8_opens_its_own_bytes(tmp_path):
    # A file named by the replacement characters stands beside the raw name: replacing the
    # bytes before opening would show it instead.
    raw = pathlib.Path(os.fsdecode(os.fsencode(tmp_path) + b"/\xff\xfe.jsonl"))
    write_transcript(raw, [user("the raw name")])
    write_transcript(tmp_path / "\ufffd\ufffd.jsonl", [user("the look-alike")])
    done = tc(tmp_path, "show", raw)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.endswith("the raw name\n")
    # Without a look-alike the file still exists.
    alone = pathlib.Path(os.fsdecode(os.fsencode(tmp_path) + b"/\xfd.jsonl"))
    write_transcript(alone, [user("alone")])
    done = tc(tmp_path, "show", alone)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.endswith("alone\n")
    missing = tc(tmp_path, "show", os.fsdecode(os.fsencode(tmp_path) + b"/\xfc.jsonl"))
    assert missing.returncode == 2
    assert missing.stderr.endswith(f"File '{tmp_path}/\ufffd.jsonl' does not exist.\n")
