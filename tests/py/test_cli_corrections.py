"""corrections add, query and sql through the console script against a temporary HOME, checked with sqlite3."""

import json
import signal
import sqlite3
import subprocess
import time

import pytest

from cli_transcripts import _command, json_lines, read_first_line_and_close, run_cli

KEYS = ["ts_ms", "session_id", "source", "anchor_uuid", "incorrect_digest", "incorrect_file", "incorrect_old",
        "incorrect_new", "correction_origin", "correction_file", "correction_old", "correction_new",
        "correction_commit", "correction_text", "overlap", "detail"]
QUERY_USAGE = ("Usage: tc-transcript corrections query [OPTIONS]\nTry 'tc-transcript corrections query --help' for "
               "help.\n\nError: pass one of --session, --repo, or --since (and --digest only with --session)\n")


def ledger(home):
    return home / ".tc-transcript" / "corrections.db"


def add(home, *extra, session="s", anchor="a"):
    return run_cli("corrections", "add", "--session", session, "--source", "src", "--anchor", anchor,
                   "--incorrect-file", "f.py", *extra, home=home)


def stored(home, sql="SELECT * FROM corrections ORDER BY id"):
    with sqlite3.connect(ledger(home)) as db:
        db.row_factory = sqlite3.Row
        return [dict(r) for r in db.execute(sql)]


def query(home, *args):
    return run_cli("corrections", "query", *args, home=home)


def test_add_then_query(tmp_path):
    done = add(tmp_path, "--ts-ms", "7", "--origin", "git", "--incorrect-digest", "d1", "--incorrect-old", "o",
               "--correction-commit", "abc", "--correction-text", "", "--overlap=-0.5")
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    [row] = stored(tmp_path)
    assert row == {"id": 1, "ts_ms": 7, "session_id": "s", "source": "src", "anchor_uuid": "a",
                   "incorrect_digest": "d1", "incorrect_file": "f.py", "incorrect_old": "o", "incorrect_new": "",
                   "correction_origin": "git", "correction_file": None, "correction_old": None,
                   "correction_new": None, "correction_commit": "abc", "correction_text": "", "overlap": -0.5,
                   "detail_json": "{}"}
    lines = json_lines(query(tmp_path, "--session", "s").stdout)
    assert [list(line) for line in lines] == [KEYS]
    assert lines[0]["detail"] == {} and lines[0]["overlap"] == -0.5 and lines[0]["correction_file"] is None


@pytest.mark.parametrize("detail, repo, expected", [
    (None, None, {}),
    ("", None, {}),
    ("", "", {}),
    ('{"repo":"x","a":1}', "r", {"repo": "r", "a": 1}),
    ('{"a":1}', "r", {"a": 1, "repo": "r"}),
    ('{"k":"\u00e9\U0001f600","n":[1.5,null,true]}', None, {"k": "\u00e9\U0001f600", "n": [1.5, None, True]}),
])
def test_detail_is_stored_as_python_json_writes_it(tmp_path, detail, repo, expected):
    extra = (["--detail", detail] if detail is not None else []) + (["--repo", repo] if repo is not None else [])
    assert add(tmp_path, *extra).returncode == 0
    assert stored(tmp_path)[0]["detail_json"] == json.dumps(expected)


@pytest.mark.parametrize("detail, message", [
    ("[1]", "Error: --detail must be a JSON object\n"),
    ("{bad", "Error: invalid --detail JSON: "),
    # Not JSON once written: stored, they would break every query by repository.
    ('{"score":1e999}', "Error: --detail holds NaN or Infinity, which JSON cannot store\n"),
    ('{"v":[NaN]}', "Error: --detail holds NaN or Infinity, which JSON cannot store\n"),
    ('{"v":{"w":-Infinity}}', "Error: --detail holds NaN or Infinity, which JSON cannot store\n"),
])
def test_refused_detail_touches_nothing(tmp_path, detail, message):
    done = add(tmp_path, "--detail", detail)
    assert done.returncode == 1 and done.stderr.startswith(message)
    assert not (tmp_path / ".tc-transcript").exists()


def test_add_is_idempotent_per_digest(tmp_path):
    for _ in range(2):
        assert add(tmp_path, "--incorrect-digest", "d").returncode == 0
        assert add(tmp_path, anchor="b").returncode == 0
        assert add(tmp_path, "--incorrect-digest", "", anchor="c").returncode == 0
    rows = stored(tmp_path)
    assert [(r["anchor_uuid"], r["incorrect_digest"]) for r in rows] == [
        ("a", "d"), ("b", None), ("c", None), ("b", None), ("c", None)]


def test_add_times_and_refusals(tmp_path):
    before = time.time_ns() // 1_000_000
    assert add(tmp_path).returncode == 0
    after = time.time_ns() // 1_000_000
    assert add(tmp_path, "--ts-ms=-1", anchor="b").returncode == 0
    rows = stored(tmp_path)
    assert before <= rows[0]["ts_ms"] <= after and rows[1]["ts_ms"] == -1
    # A NaN overlap would bind as NULL and be dropped unseen by INSERT OR IGNORE: refused instead.
    nan = add(tmp_path, "--overlap", "nan", anchor="c")
    assert nan.returncode == 1 and nan.stderr == "Error: correction overlap is not a number\n"
    # Stored, an infinite overlap would read back as null.
    for inf in ("inf", "-inf", "1e999"):
        done = add(tmp_path, "--overlap=" + inf, anchor="c")
        assert done.returncode == 1 and done.stderr == "Error: correction overlap is infinite\n"
    assert len(stored(tmp_path)) == 2
    assert add(tmp_path, "--origin", "Git").returncode == 2
    assert add(tmp_path, "--ts-ms", "1.5").returncode == 2


def test_query_selections(tmp_path):
    for ts, anchor, source, repo, digest in [(5, "a", "x", "r", "d"), (3, "b", "", "r", None), (5, "c", "x", "q", "d"),
                                             (9, "d", "y", None, "e")]:
        extra = ["--ts-ms", str(ts), "--source", source] + (["--repo", repo] if repo else [])
        extra += ["--incorrect-digest", digest] if digest else []
        assert run_cli("corrections", "add", "--session", "s", "--anchor", anchor, "--incorrect-file", "f",
                       *extra, home=tmp_path).returncode == 0
    assert add(tmp_path, "--ts-ms", "4", session="t", anchor="e").returncode == 0

    def anchors(*args):
        done = query(tmp_path, *args)
        assert done.returncode == 0, done.stderr
        return [line["anchor_uuid"] for line in json_lines(done.stdout)]

    assert anchors("--session", "s") == ["b", "a", "c", "d"]
    assert anchors("--session", "s", "--digest", "d") == ["a", "c"]
    assert anchors("--session", "t", "--repo", "r") == ["e"]
    assert anchors("--repo", "r", "--digest", "zzz") == ["b", "a"]
    assert anchors("--repo", "r", "--since", "100") == ["b", "a"]
    assert anchors("--since", "4") == ["a", "c", "d"]
    assert anchors("--since", "4", "--source", "x") == ["a", "c"]
    assert anchors("--since", "0", "--source", "") == ["b"]
    assert anchors("--session", "nobody") == []


def test_query_without_selection_is_a_usage_error(tmp_path):
    for args in ([], ["--digest", "d"], ["--source", "x"]):
        done = query(tmp_path, *args)
        assert (done.returncode, done.stdout, done.stderr) == (2, "", QUERY_USAGE)
    assert ledger(tmp_path).exists()


def test_query_stops_at_an_unreadable_detail(tmp_path):
    for ts, anchor in [(1, "a"), (2, "b"), (3, "c")]:
        assert add(tmp_path, "--ts-ms", str(ts), anchor=anchor).returncode == 0
    assert run_cli("corrections", "sql", "UPDATE corrections SET detail_json = 'nope' WHERE anchor_uuid = 'b'",
                   home=tmp_path).returncode == 0
    done = query(tmp_path, "--session", "s")
    assert done.returncode == 1 and done.stderr.startswith("Error: invalid detail JSON: ")
    assert [line["anchor_uuid"] for line in json_lines(done.stdout)] == ["a"]


def nested(levels):
    return '{"d":' * (levels - 1) + "{}" + "}" * (levels - 1)


def test_a_detail_nests_one_level_less_than_its_listed_row(tmp_path):
    # The row's own object is one more level: the deepest detail it can hold is listed, one
    # deeper is refused when added and, stored behind the ledger's back, stops the query.
    assert add(tmp_path, "--detail", nested(127), anchor="deep").returncode == 0
    [line] = json_lines(query(tmp_path, "--session", "s").stdout)
    assert json.dumps(line["detail"]) == json.dumps(json.loads(nested(127)))
    done = add(tmp_path, "--detail", nested(128), anchor="deeper")
    assert done.returncode == 1 and done.stderr == "Error: invalid --detail JSON: nesting depth limit exceeded at position 635\n"
    assert run_cli("corrections", "sql", f"UPDATE corrections SET detail_json = '{nested(128)}'",
                   home=tmp_path).returncode == 0
    done = query(tmp_path, "--session", "s")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == "Error: invalid detail JSON: nesting depth limit exceeded at position 635\n"


def test_sql(tmp_path):
    assert add(tmp_path, "--detail", '{"a": 1}').returncode == 0

    def sql(text):
        return run_cli("corrections", "sql", "--", text, home=tmp_path)

    rows = json_lines(sql("SELECT * FROM corrections").stdout)
    assert list(rows[0])[0] == "id" and rows[0]["detail_json"] == '{"a": 1}'
    assert sql("SELECT 1 AS a, 2 AS a, 2.5 AS b, NULL AS c, 'x' AS d").stdout == '{"a":1,"b":2.5,"c":null,"d":"x"}\n'
    blob = sql("SELECT x'00'")
    assert (blob.returncode, blob.stderr) == (1, "Error: cannot serialize BLOB column \"x'00'\" as JSON\n")
    for text in ["", "-- only a comment", "SELECT 1; -- done\n /* trailing"]:
        done = sql(text)
        assert done.returncode == 0, (text, done.stderr)
    assert sql("").stdout == "" and sql("SELECT 1; -- done").stdout == '{"1":1}\n'
    two = sql("SELECT 1; SELECT 2")
    assert (two.returncode, two.stderr) == (1, "Error: You can only execute one statement at a time.\n")
    failing = sql("SELECT nope FROM corrections")
    assert failing.returncode == 1 and failing.stderr == "Error: no such column: nope\n"
    assert sql("SELECT ?").returncode == 1
    # Writes commit at once; the schema stays the ledger's own.
    assert sql("DELETE FROM corrections").returncode == 0 and stored(tmp_path) == []
    assert sql("DROP TABLE corrections").returncode == 1


def test_foreign_database_is_refused(tmp_path):
    ledger(tmp_path).parent.mkdir()
    with sqlite3.connect(ledger(tmp_path)) as db:
        db.execute("CREATE TABLE other (x)")
    done = query(tmp_path, "--since", "0")
    assert done.returncode == 1 and done.stderr.startswith("Error: ")


def test_closed_pipe_ends_quietly(tmp_path):
    assert add(tmp_path).returncode == 0
    with sqlite3.connect(ledger(tmp_path)) as db:
        db.executemany("INSERT INTO corrections (ts_ms, session_id, source, anchor_uuid, incorrect_file, "
                       "incorrect_old, incorrect_new, detail_json) VALUES (?, 's', 'x', ?, 'f', ?, '', '{}')",
                       [(i, str(i), "y" * 100) for i in range(3000)])
    assert read_first_line_and_close("corrections", "query", "--since=-1", home=tmp_path) == (0, b"")


def test_refused_detail_leaves_repo_queries_working(tmp_path):
    assert add(tmp_path, "--repo", "r").returncode == 0
    assert add(tmp_path, "--repo", "r", "--detail", '{"score":1e999}', anchor="b").returncode == 1
    done = query(tmp_path, "--repo", "r")
    assert done.returncode == 0, done.stderr
    assert [line["anchor_uuid"] for line in json_lines(done.stdout)] == ["a"]


def test_the_ledger_file_is_never_a_link_its_directory_may_be(tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    home = tmp_path / "home"
    (home / ".tc-transcript").mkdir(parents=True, mode=0o700)
    ledger(home).symlink_to(elsewhere / "target.db")  # dangling
    done = add(home)
    assert done.returncode == 1
    assert done.stderr == f"Error: {ledger(home)}: the store file is a symbolic link (os error 40)\n"
    assert not (elsewhere / "target.db").exists()
    # The directory a link to one of the user's own, as a dotfiles setup makes it.
    dotfiles = tmp_path / "dotfiles"
    dotfiles.mkdir()
    (dotfiles / ".tc-transcript").symlink_to(elsewhere)
    assert add(dotfiles).returncode == 0
    done = query(dotfiles, "--since", "0")
    assert done.returncode == 0, done.stderr
    assert [line["anchor_uuid"] for line in json_lines(done.stdout)] == ["a"]
    assert (elsewhere / "corrections.db").is_file() and not (elsewhere / "corrections.db").is_symlink()
    # A directory anyone may rename files in could have the ledger swapped for a link.
    other = tmp_path / "other"
    (other / ".tc-transcript").mkdir(parents=True, mode=0o700)
    (other / ".tc-transcript").chmod(0o777)
    done = add(other)
    assert done.returncode == 1
    assert done.stderr == f"Error: {other / '.tc-transcript'}: the store directory is writable by others (os error 1)\n"
    assert list((other / ".tc-transcript").iterdir()) == []


def test_ctrl_c_stops_a_runaway_statement(tmp_path):
    runaway = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"
    argv, env = _command(["corrections", "sql", runaway], tmp_path, None)
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        # The ledger exists once the run has opened it, its Ctrl-C handling long in place.
        deadline = time.monotonic() + 20
        while not ledger(tmp_path).exists():
            assert time.monotonic() < deadline, "the ledger was never opened"
            time.sleep(0.05)
        time.sleep(0.3)
        assert proc.poll() is None
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    finally:
        proc.kill()
        proc.wait()
    assert (proc.returncode, out, err) == (130, b"", b"")
