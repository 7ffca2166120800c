"""`tc-transcript stats` through the real console script: the four modes, the footer
about a capped search, the slowest tool calls, named paths, discovery, unparseable
files and usage errors."""

import json
import os
import pathlib

import pytest

from cli_transcripts import assistant, at, mode, tc, text, tool_result, tool_use, usage_error, user, write_transcript

USAGE = ("tc-transcript stats [OPTIONS] [PATHS]...", "tc-transcript stats")


def timed_calls(session: str, durations: list) -> list:
    """One tool call per duration (None: never answered), each answered that many ms later."""
    lines, t = [user("go", at(0), session=session)], 1000
    for n, ms in enumerate(durations):
        lines.append(assistant([tool_use(f"{session}-{n}", f"T{n}", {})], at(t), session=session))
        if ms is not None:
            lines.append(user([tool_result(f"{session}-{n}", "ok", n == 1)], at(t + ms), session=session))
        t += 100
    return lines


@pytest.fixture
def root(tmp_path):
    projects = tmp_path / "projects"
    write_transcript(projects / "-a" / "one.jsonl", timed_calls("s1", [5, 9, None, 9]), mtime=3000)
    write_transcript(projects / "-a" / "two.jsonl", timed_calls("s2", [1, 7, 3, 2]), mtime=2000)
    write_transcript(projects / "-b" / "three.jsonl", [mode("s3")], mtime=1000)
    return projects


def stats(tmp_path, *args):
    done = tc(tmp_path, "stats", *args)
    assert done.returncode == 0, done.stderr
    return done


def test_aggregate_json(tmp_path, root):
    s = json.loads(stats(tmp_path, "--json", "--root", root).stdout)
    assert s["files"] == 3
    assert s["sessions"] == 3
    assert s["kinds"] == {"user": 9, "assistant": 8, "mode": 1}
    assert s["tools"]["T1"] == 2
    assert [(t["tool"], t["duration_ms"]) for t in s["slowest_tools"]] == [
        ("T1", 9), ("T3", 9), ("T1", 7), ("T0", 5), ("T2", 3)]
    assert [t["is_error"] for t in s["slowest_tools"]] == [True, False, True, False, False]
    assert "error_events" not in s


def test_per_file_json(tmp_path, root):
    lines = [json.loads(x) for x in stats(tmp_path, "--per-file", "--json", "--root", root).stdout.splitlines()]
    assert [list(x)[0] for x in lines] == ["path"] * 3
    assert [x["path"] for x in lines] == [str(root / "-a" / "one.jsonl"), str(root / "-a" / "two.jsonl"),
                                          str(root / "-b" / "three.jsonl")]
    assert [x["files"] for x in lines] == [1, 1, 1]
    # A transcript without a session id counts, but has no tool calls to time.
    assert lines[2]["events"] == 1 and lines[2]["slowest_tools"] == []
    assert lines[0]["error_events"] == [4]


def test_text_modes_and_footer(tmp_path, root):
    whole = stats(tmp_path, "--root", root).stdout
    assert whole.startswith("files        3\nevents       18\n")
    assert "slowest tools T1 9ms [err] \u00b7 T3 9ms \u00b7 T1 7ms [err] \u00b7 T0 5ms \u00b7 T2 3ms\n" in whole
    assert "searched" not in whole

    capped = stats(tmp_path, "--root", root, "--limit", "2").stdout
    assert capped.endswith("\nsearched 2 of 3 transcripts \u2014 use --all\n")
    assert capped.startswith("files        2\n")
    assert "searched" not in stats(tmp_path, "--root", root, "--limit", "2", "--all").stdout
    assert stats(tmp_path, "--root", root, "--limit", "2", "--json").stdout.count("\n") == 1

    per_file = stats(tmp_path, "--per-file", "--root", root, "--limit", "2").stdout
    blocks = per_file.split("\n\n")
    assert blocks[0].startswith("== ~/projects/-a/one.jsonl\nfiles        1\n")  # HOME is tmp_path
    assert blocks[1].startswith("== ~/projects/-a/two.jsonl\nfiles        1\n")
    assert blocks[2] == "searched 2 of 3 transcripts \u2014 use --all\n"


def test_home_paths_are_shortened(tmp_path):
    write_transcript(tmp_path / ".torvane" / "projects" / "-p" / "x.jsonl", [user("hi")])
    assert stats(tmp_path, "--per-file").stdout.startswith("== ~/.torvane/projects/-p/x.jsonl\n")


def test_selection(tmp_path, root):
    assert json.loads(stats(tmp_path, "--json", "--root", root, "--project", "b").stdout)["files"] == 1
    assert json.loads(stats(tmp_path, "--json", "--root", root, "--contains", "t").stdout)["files"] == 2
    assert json.loads(stats(tmp_path, "--json", "--root", root, "--limit", "0").stdout)["files"] == 0
    named = stats(tmp_path, "--limit", "1", root / "-b" / "three.jsonl", root / "-a" / "two.jsonl").stdout
    assert named.startswith("files        2\n") and "searched" not in named


def test_nothing_selected(tmp_path):
    empty = stats(tmp_path, "--root", tmp_path / "absent").stdout
    assert empty.startswith("files        0\nevents       0\n")
    assert "searched" not in empty and "error events" not in empty
    assert stats(tmp_path, "--per-file", "--root", tmp_path / "absent").stdout == ""
    assert stats(tmp_path, "--per-file", "--root", tmp_path, "--limit", "0").stdout == ""


def test_unparseable_files_are_skipped(tmp_path, root):
    bad = root / "-a" / "bad.jsonl"
    bad.write_text('{"type":"user","uuid":"u"}\n')
    done = stats(tmp_path, "--json", "--root", root)
    assert done.stderr == "warning: skipped 1 unparseable transcript(s): ~/projects/-a/bad.jsonl\n"
    assert json.loads(done.stdout)["files"] == 3


def test_usage_and_path_errors(tmp_path, root):
    a_file = root / "-a" / "one.jsonl"
    refused = tc(tmp_path, "stats", "--root", a_file)
    assert refused.returncode == 2
    assert refused.stderr == usage_error(*USAGE, f"Invalid value for '--root': Directory '{a_file}' is a file.")
    missing = tc(tmp_path, "stats", a_file, tmp_path / "nope.jsonl")
    assert missing.returncode == 2 and missing.stdout == ""
    assert missing.stderr == usage_error(*USAGE, f"Invalid value for '[PATHS]...': File '{tmp_path}/nope.jsonl' "
                                                 "does not exist.")
    directory = tc(tmp_path, "stats", root)
    assert directory.returncode == 2
    assert directory.stderr.endswith(f"File '{root}' is a directory.\n")


def test_closed_pipe_ends_quietly(tmp_path, root):
    import subprocess
    import sys
    from cli_transcripts import cli_env

    for n in range(20):
        write_transcript(root / "-c" / f"f{n}.jsonl", [user("x" * 50)])
    script = f"{sys.executable} -m re_zizavezozi.cli stats --per-file --all --root '{root}' | head -1"
    done = subprocess.run(["bash", "-o", "pipefail", "-c", script], capture_output=True, env=cli_env(tmp_path))
    assert done.returncode == 0, done.stderr
    assert done.stderr == b""
    assert done.stdout.startswith(b"== ")


def test_a_full_device_fails_quietly(tmp_path, root):
    import subprocess
    import sys
    from cli_transcripts import cli_env

    # Not a pipe: a write error other than a closed reader is a failure, reported by status only.
    for n in range(20):
        write_transcript(root / "-c" / f"f{n}.jsonl", [user("x" * 50)])
    for args in (["--per-file", "--all"], ["--json"]):
        with open("/dev/full", "wb") as full:
            done = subprocess.run([sys.executable, "-m", "re_zizavezozi.cli", "stats", *args, "--root", str(root)],
                                  stdout=full, stderr=subprocess.PIPE, env=cli_env(tmp_path), timeout=60)
        assert (done.returncode, done.stderr) == (1, b""), args


def test_a_name_that_is_not_utf8_opens_its_own_bytes(tmp_path):
    raw = pathlib.Path(os.fsdecode(os.fsencode(tmp_path) + b"/./\xff\xfe.jsonl"))
    write_transcript(raw, [user("one", at(0)), user("two", at(1000))])
    write_transcript(tmp_path / "\ufffd\ufffd.jsonl", [user("look-alike")])
    line = json.loads(stats(tmp_path, "--per-file", "--json", raw).stdout)
    # The path is shown with replacement characters, the counts are the raw file's.
    assert line["path"] == f"{tmp_path}/\ufffd\ufffd.jsonl"
    assert line["kinds"] == {"user": 2}
    text_block = stats(tmp_path, "--per-file", raw).stdout
    assert text_block.startswith("== ~/\ufffd\ufffd.jsonl\n")  # HOME is tmp_path
