"""`tc-transcript slice` through the real console script: the window's bounds, which
entries give lines, the touched files by call type, the digest (checked against its
definition with hashlib), usage errors and unknown sessions."""

import json

import pytest

from cli_transcripts import (assistant, at, canonical_digest, mode, tc, tool_result, tool_use, usage_error, user,
                             write_transcript)

USAGE = ("tc-transcript slice [OPTIONS]", "tc-transcript slice")
SESSION = "0b9e4c1a-5f1c-4d7e-9a51-3f0a8c2d1e77"
PATCH = "*** Begin Patch\n*** Add File: a.txt\n+hi\n*** Update File: b.txt\n@@\n-x\n+y\n*** End Patch"


@pytest.fixture
def root(tmp_path):
    projects = tmp_path / "projects"
    write_transcript(projects / "-r" / f"{SESSION}.jsonl", [
        user("go", at(0), session=SESSION),
        assistant([tool_use("r1", "Read", {"file_path": "/r/a.py"})], at(1000), session=SESSION),
        user([tool_result("r1", "ok")], at(1500), session=SESSION),
        mode(SESSION),
        assistant([tool_use("b1", "Bash", {"command": "ls"}), tool_use("p1", "apply_patch", PATCH)], at(2000),
                  session=SESSION),
        assistant([tool_use("p2", "apply_patch", "*** Begin Patch\n*** End Patch")], at(3000), session=SESSION),
        assistant([tool_use("w1", "Write", {"file_path": "/r/late", "content": "x"})], at(4000), session=SESSION),
    ])
    return projects


def slice_lines(tmp_path, root, since, until):
    done = tc(tmp_path, "slice", "--session", SESSION, "--since", since, "--until", until, "--root", root)
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_window_records(tmp_path, root):
    lines = slice_lines(tmp_path, root, at(1000), at(4000))
    assert [r["tool_use_id"] for r in lines] == ["r1", "b1", "p1", "p2"]
    read, bash, patch, empty_patch = lines
    assert list(read) == ["schema", "event_uuid", "tool_use_id", "ts_ms", "tool_name", "tool_digest", "file_path",
                          "summary"]
    assert read["schema"] == "tc-transcript.slice/1"
    assert read["ts_ms"] == 1735689601000
    assert read["file_path"] == "/r/a.py" and "file_paths" not in read
    assert read["tool_digest"] == canonical_digest("Read", {"file_path": "/r/a.py"})
    assert read["event_uuid"] == json.loads((root / "-r" / f"{SESSION}.jsonl").read_text().splitlines()[1])["uuid"]
    assert bash["file_path"] is None and "file_paths" not in bash
    assert bash["tool_name"] == "Bash" and "ls" in bash["summary"]
    assert patch["file_path"] == "a.txt" and patch["file_paths"] == ["a.txt", "b.txt"]
    assert patch["tool_digest"] == canonical_digest("apply_patch", PATCH)
    assert empty_patch["file_path"] is None and empty_patch["file_paths"] == []


def test_bounds_and_empty_windows(tmp_path, root):
    # The start is inclusive, the end exclusive, compared at full precision and across offsets.
    assert [r["tool_use_id"] for r in slice_lines(tmp_path, root, at(4000), at(4001))] == ["w1"]
    assert slice_lines(tmp_path, root, at(3001), at(4000)) == []
    assert [r["tool_use_id"] for r in slice_lines(tmp_path, root, "2025-01-01T02:00:03+02:00",
                                                  "2025-01-01T00:00:03.000000001Z")] == ["p2"]
    assert slice_lines(tmp_path, root, at(0), at(999)) == []


@pytest.mark.parametrize("since, until, message", [
    ("2025-01-01", at(1), "invalid --since '2025-01-01'; RFC 3339 requires a UTC offset"),
    ("2025-01-01T00:00:00", at(1), "invalid --since '2025-01-01T00:00:00'; RFC 3339 requires a UTC offset"),
    ("yesterday", at(1), "invalid --since 'yesterday'; expected an RFC 3339 timestamp"),
    (at(0), "soon", "invalid --until 'soon'; expected an RFC 3339 timestamp"),
])
def test_time_usage_errors(tmp_path, root, since, until, message):
    done = tc(tmp_path, "slice", "--session", SESSION, "--since", since, "--until", until, "--root", root)
    assert done.returncode == 2
    assert done.stderr == usage_error(*USAGE, message)


def test_roots_and_sessions(tmp_path, root):
    unknown = tc(tmp_path, "slice", "--session", "nope", "--since", at(0), "--until", at(9000), "--root", root)
    assert (unknown.returncode, unknown.stdout, unknown.stderr) == (1, "", "")
    a_file = root / "-r" / f"{SESSION}.jsonl"
    refused = tc(tmp_path, "slice", "--session", SESSION, "--since", at(0), "--until", at(1), "--root", a_file)
    assert refused.returncode == 2
    assert refused.stderr == usage_error(*USAGE, f"Invalid value for '--root': Directory '{a_file}' is a file.")
    # Without --root: the projects directory under HOME.
    home_root = tmp_path / ".torvane" / "projects"
    home_root.parent.mkdir()
    root.rename(home_root)
    done = tc(tmp_path, "slice", "--session", SESSION, "--since", at(0), "--until", at(1001))
    assert done.returncode == 0 and len(done.stdout.splitlines()) == 1


def test_unparseable_transcript(tmp_path):
    bad = tmp_path / "p" / "x" / f"{SESSION}.jsonl"
    bad.parent.mkdir(parents=True)
    bad.write_text('{"type":"user","uuid":"u"}\n')
    done = tc(tmp_path, "slice", "--session", SESSION, "--since", at(0), "--until", at(1), "--root", tmp_path / "p")
    assert done.returncode == 2
    assert done.stderr.startswith("warning: skipped 1 unparseable transcript(s): ")


def test_digest_failure(tmp_path):
    root = tmp_path / "p"
    write_transcript(root / f"{SESSION}.jsonl", [
        assistant([tool_use("a", "Read", {"n": 1})], at(0), session=SESSION),
        assistant([tool_use("b", "Calc", {"n": 9007199254740993})], at(1), session=SESSION),
    ])
    done = tc(tmp_path, "slice", "--session", SESSION, "--since", at(0), "--until", at(9), "--root", root)
    assert done.returncode == 1
    assert done.stderr.startswith("Error: integer exceeds IEEE-754 double precision")
    assert len(done.stdout.splitlines()) == 1
