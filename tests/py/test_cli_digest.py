"""`tc-transcript digest` through the real console script: generating the fixture corpus
from standard input (digests checked against their definition with hashlib), checking a
stored corpus, and every failure's message and status."""

import json
import pathlib
import signal
import subprocess
import time

import pytest

from cli_transcripts import _command, canonical_digest, tc, usage_error

USAGE = ("tc-transcript digest [OPTIONS]", "tc-transcript digest")
ROWS = [
    {"tool": "Bash", "input": {"command": "ls -la", "description": "list"}},
    {"tool": "Read", "input": {"file_path": "/r/é.py", "limit": 20}, "note": "extra members are dropped"},
    {"tool": "Nothing", "input": None, "digest": "stale"},
    {"tool": "Nested", "input": {"b": [1, {"z": True, "a": None}], "a": "x"}},
]


def test_generate(tmp_path):
    done = tc(tmp_path, "digest", input=json.dumps(ROWS))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert done.stdout == json.dumps(out, indent=2, ensure_ascii=False) + "\n"
    assert [list(row) for row in out] == [["tool", "input", "digest"]] * len(ROWS)
    assert [row["input"] for row in out] == [row["input"] for row in ROWS]
    assert [row["digest"] for row in out] == [canonical_digest(r["tool"], r["input"]) for r in ROWS]
    assert tc(tmp_path, "digest", input="[]").stdout == "[]\n"


def test_generated_corpus_checks_clean(tmp_path):
    fixture = tmp_path / "fixture.json"
    fixture.write_text(tc(tmp_path, "digest", input=json.dumps(ROWS)).stdout)
    done = tc(tmp_path, "digest", "--check", fixture)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def with_digests(rows):
    return [{**row, "digest": canonical_digest(row["tool"], row["input"])} for row in rows]


@pytest.mark.parametrize("rows, stderr", [
    ([{"tool": "A", "input": 1, "digest": canonical_digest("A", 1).upper()}],
     f"mismatch: A expected {canonical_digest('A', 1).upper()}, computed {canonical_digest('A', 1)}\n"),
    ([{"tool": "A", "input": 1, "digest": "x"}, {"tool": "B", "input": 2, "digest": "y"}],
     f"mismatch: A expected x, computed {canonical_digest('A', 1)}\n"
     f"mismatch: B expected y, computed {canonical_digest('B', 2)}\n"),
    ([{"tool": "A", "input": 1, "digest": "x"}, {"input": 2, "digest": "y"}],
     f"mismatch: A expected x, computed {canonical_digest('A', 1)}\nError: 'tool'\n"),
    ([{"tool": "A", "input": 1}], "Error: 'digest'\n"),
    ([{"tool": "A", "input": 1, "digest": 7}], "Error: 'digest'\n"),
    ([{"tool": "A", "digest": "x"}], "Error: 'input'\n"),
    ([["A", 1]], "Error: digest rows must be JSON objects\n"),
    ({"tool": "A"}, "Error: digest fixture must be a JSON array\n"),
])
def test_check_failures(tmp_path, rows, stderr):
    fixture = tmp_path / "fixture.json"
    fixture.write_text(json.dumps(rows))
    done = tc(tmp_path, "digest", "--check", fixture)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", stderr)


@pytest.mark.parametrize("stdin, stderr", [
    ('[{"tool": 5, "input": 1}]', "Error: 'tool'\n"),
    ('[{"tool": "A"}]', "Error: 'input'\n"),
    ('[1]', "Error: digest rows must be JSON objects\n"),
    ('{"tool": "A", "input": 1}', "Error: digest input must be a JSON array\n"),
    ('[{"tool": "A", "input": 1}, {"tool": "B", "input": 9007199254740993}]',
     "Error: integer exceeds IEEE-754 double precision: 9007199254740993\n"),
    ('[{"tool": "A", "input": [18446744073709551616]}]',
     "Error: integer exceeds IEEE-754 double precision: 18446744073709551616\n"),
])
def test_generate_failures_print_nothing(tmp_path, stdin, stderr):
    done = tc(tmp_path, "digest", input=stdin)
    assert (done.returncode, done.stdout, done.stderr) == (1, "", stderr)


def test_bad_documents(tmp_path):
    stdin = tc(tmp_path, "digest", input="[1,")
    assert stdin.returncode == 2 and stdin.stdout == ""
    assert stdin.stderr.startswith(usage_error(*USAGE, "invalid JSON on stdin: ").rstrip("\n"))
    not_utf8 = tc(tmp_path, "digest", input=b'["\xff"]')
    assert not_utf8.returncode == 1 and not_utf8.stderr.startswith("Error: stdin: ")

    fixture = tmp_path / "broken.json"
    fixture.write_text("[{")
    broken = tc(tmp_path, "digest", "--check", fixture)
    assert broken.returncode == 1 and broken.stderr.startswith("Error: invalid JSON: ")

    directory = tc(tmp_path, "digest", "--check", tmp_path)
    assert directory.returncode == 2
    assert directory.stderr == usage_error(*USAGE, f"Invalid value for '--check': File '{tmp_path}' is a directory.")
    missing = tc(tmp_path, "digest", "--check", tmp_path / "none.json")
    assert missing.returncode == 2
    assert missing.stderr.endswith(f"File '{tmp_path}/none.json' does not exist.\n")


def test_ctrl_c_while_waiting_for_input_ends_the_run(tmp_path):
    argv, env = _command(["digest"], tmp_path, None)
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    try:
        # Interrupt only once the run waits on its input, its Ctrl-C handling in place.
        deadline = time.monotonic() + 20
        while not pathlib.Path(f"/proc/{proc.pid}/wchan").read_text().endswith(("pipe_read", "pipe_wait")):
            assert time.monotonic() < deadline, "digest never waited for input"
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=10)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, out) == (130, b"")
