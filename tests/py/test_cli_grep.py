"""`tc-transcript grep` and `corpus` through the real console script, over generated
transcripts: hits against ripgrep (or grep) where the semantics agree, stop reasons and
their exit statuses, checkpoints that let a repeated grep read almost nothing, and the
corpus extract."""

import json
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import threading

import pytest

import cli_transcripts
from re_zizavezozi import _native

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(_native.__file__)))
EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
WORDS = ["alpha", "Straße", "école", "ÉCOLE", "kelvin", "Kelvin", "delta", "omega", "naïve", "zeta", "ſtar", "STAR"]


def user_line(session, i, text):
    return json.dumps({"type": "user", "uuid": f"u{i}", "sessionId": session,
                       "timestamp": f"2025-01-01T00:{i // 60 % 60:02d}:{i % 60:02d}Z",
                       "message": {"role": "user", "content": text}}, ensure_ascii=False) + "\n"


def write_transcript(path, session, texts):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(user_line(session, i, t) for i, t in enumerate(texts)), encoding="utf-8")


@pytest.fixture
def tc(tmp_path):
    script = tmp_path / "bin" / "tc-transcript"
    script.parent.mkdir()
    script.write_text(f"#!{sys.executable}\nimport sys\nfrom re_zizavezozi.cli import main\nsys.exit(main())\n")
    script.chmod(0o755)
    home = tmp_path / "home"
    home.mkdir()

    def run(*args, input=None, timeout=120):
        env = dict(os.environ, HOME=str(home), TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
        return cli_transcripts.run([str(script), *map(str, args)], capture_output=True, env=env, input=input,
                              timeout=timeout)

    run.home = home
    return run


@pytest.fixture
def corpus(tmp_path):
    rng = random.Random(7)
    root = tmp_path / "projects"
    files = []
    for p in range(3):
        for s in range(3):
            texts = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 6))) for _ in range(rng.randint(5, 40))]
            f = root / f"-proj-{p}" / f"0000000{p}-0000-4000-8000-00000000000{s}.jsonl"
            write_transcript(f, f"s{p}{s}", texts)
            files.append(f)
    return root, files


def scan_doc(r):
    """The structured scan document: hits and the closing status."""
    doc = json.loads(r.stdout)
    return doc["matches"], doc


def hit_keys(matches):
    return sorted((m["path"], m["i"]) for m in matches if "context" not in m)


def oracle(pattern, files, ignore_case):
    """(path, 0-based line) of every line whose message text matches, by ripgrep over the
    texts alone (one per line), else grep."""
    found = []
    for f in files:
        texts = "".join(json.loads(line)["message"]["content"] + "\n" for line in f.read_text(encoding="utf-8").splitlines())
        tool = shutil.which("rg")
        if tool:
            cmd = [tool, "-n", "--no-heading", "--color", "never"] + (["-i"] if ignore_case else []) + ["-e", pattern, "-"]
        else:
            cmd = ["grep", "-nP"] + (["-i"] if ignore_case else []) + ["-e", pattern, "-"]
        r = subprocess.run(cmd, input=texts.encode(), capture_output=True)
        for line in r.stdout.decode().splitlines():
            found.append((str(f), int(line.split(":", 1)[0]) - 1))
    return sorted(found)


@pytest.mark.parametrize("pattern,ignore_case", [
    ("école", False), ("ÉCOLE", True), ("kelvin", True), ("Straße", False), (r"\bdelta\s+omega", False),
    ("star", True), ("na.ve z", False), ("alpha|zeta", False),
])
def test_hits_agree_with_ripgrep(tc, corpus, pattern, ignore_case):
    root, files = corpus
    args = ["grep", pattern, "--scan-json", "--all", "--max-matches", "0", "--where", "text", "--root", root]
    r = tc(*args, *(["--ignore-case"] if ignore_case else []))
    assert r.returncode in (0, 1), r.stderr
    matches, doc = scan_doc(r)
    assert hit_keys(matches) == oracle(pattern, files, ignore_case)
    assert doc["outcome"]["complete"] is True and doc["outcome"]["budget"] is None
    # Named paths give the same hits as discovery.
    named = tc("grep", pattern, "--scan-json", "--max-matches", "0", "--where", "text", *files,
               *(["--ignore-case"] if ignore_case else []))
    assert hit_keys(scan_doc(named)[0]) == hit_keys(matches)


@pytest.mark.parametrize("pattern", ["cargo test", "car(go)? test", "cargo"])
def test_hits_made_by_joining_pieces_or_behind_escapes(tc, tmp_path, pattern):
    head = '{"uuid":"u","sessionId":"s","timestamp":"2025-01-01T00:00:00Z",'

    def assistant(blocks):
        return head + '"type":"assistant","message":{"role":"assistant","model":"m","content":' + json.dumps(blocks) + "}}"

    def user(content):
        return head + '"type":"user","message":{"role":"user","content":' + content + "}}"

    # Matches made only by joining text blocks or result texts, or behind an escape.
    lines = [
        assistant([{"type": "text", "text": "run cargo"}, {"type": "text", "text": "test now"}]),
        user('[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"car"},{"type":"text","text":"go test"}]}]'),
        user('"\\u0063argo test"'),
        user('"cargo\\ttest"'),
        assistant([{"type": "thinking", "thinking": "cargo"}, {"type": "text", "text": "test"}]),
    ]
    f = tmp_path / "t.jsonl"
    f.write_text("\n".join(lines) + "\n", encoding="utf-8")
    r = tc("grep", pattern, "--scan-json", "--max-matches", "0", f)
    expected = [0, 1, 2, 3, 4] if pattern == "cargo" else [0, 1, 2]
    assert [i for _, i in hit_keys(scan_doc(r)[0])] == expected, r.stderr


def test_repeated_grep_resumes_from_checkpoints_and_sees_appended_lines(tc, corpus):
    root, files = corpus
    args = ["grep", "delta", "--scan-json", "--all", "--max-matches", "0", "--root", root]
    first = tc(*args)
    m1, d1 = scan_doc(first)
    total = sum(f.stat().st_size for f in files)
    assert d1["outcome"]["progress"]["source_bytes"] == total
    second = tc(*args)
    m2, d2 = scan_doc(second)
    assert m2 == m1
    p2 = d2["outcome"]["progress"]
    assert p2["cache_hits"] == len(files)
    # Only the fences and the hit lines are read again.
    hit_bytes = sum(len(json.dumps(m)) for m in m1)
    assert p2["source_bytes"] <= 64 * len(files) + hit_bytes
    # An appended line holding a match is found; the earlier hits stay.
    with files[0].open("a", encoding="utf-8") as f:
        f.write(user_line("s00", 999, "delta appended"))
    m3, d3 = scan_doc(tc(*args))
    assert hit_keys(m3) == oracle("delta", files, False)
    assert set(hit_keys(m1)) < set(hit_keys(m3))


def test_a_session_appended_to_during_the_grep_is_searched_as_it_was(tc, tmp_path):
    """A large transcript that a writer appends to while it is searched, so that it also grows
    while its prefix is read again at the end: every hit it held at the start, status 0."""
    f = tmp_path / "live.jsonl"
    filler = "x" * 160
    lines = [f'{{"type":"user","uuid":"u{i}","sessionId":"s","timestamp":"2025-01-01T00:00:00Z",'
             f'"message":{{"role":"user","content":"{"needle " if i % 4096 == 0 else ""}{i} {filler}"}}}}\n'
             for i in range(64 * 1024 * 1024 // 230)]
    f.write_text("".join(lines), encoding="utf-8")
    assert f.stat().st_size >= 64 * 1024 * 1024
    expected = [i for i in range(len(lines)) if i % 4096 == 0]
    stop = threading.Event()

    def append():
        with f.open("a", encoding="utf-8") as out:
            k = 0
            while not stop.wait(0.01):
                out.write(user_line("s", len(lines) + k, "appended " + filler))
                out.flush()
                k += 1

    writer = threading.Thread(target=append)
    writer.start()
    try:
        r = tc("grep", "needle", "--scan-json", "--max-matches", "0", f)
    finally:
        stop.set()
        writer.join()
    assert r.returncode == 0, r.stderr
    assert [m["i"] for m in scan_doc(r)[0]] == expected


@pytest.mark.parametrize("damage", ["truncate", "flip", "delete", "garbage", "fifo"])
def test_damaged_checkpoints_give_the_same_hits(tc, corpus, damage):
    root, files = corpus
    args = ["grep", "omega", "--scan-json", "--all", "--max-matches", "0", "--root", root]
    fresh = hit_keys(scan_doc(tc(*args))[0])
    state = tc.home / ".torvane" / "tc-transcript" / "scan" / "stripes-1"
    for cp in state.glob("*.json"):
        data = cp.read_bytes()
        if damage == "truncate":
            cp.write_bytes(data[: len(data) // 2])
        elif damage == "flip":
            i = len(data) // 3
            cp.write_bytes(data[:i] + bytes([data[i] ^ 0x01]) + data[i + 1:])
        elif damage == "delete":
            cp.unlink()
        elif damage == "fifo":
            cp.unlink()
            os.mkfifo(cp)
        else:
            cp.write_bytes(b"\x00\xff" * 10)
    if damage == "fifo":
        # FIFOs at the lock files too: nothing of the state may be waited for in its open.
        for lock in (state / "locks").glob("*.lock"):
            lock.unlink()
            os.mkfifo(lock)
    assert hit_keys(scan_doc(tc(*args, timeout=60))[0]) == fresh


STATE = ".torvane/tc-transcript/scan/stripes-1"


def grep_on_small_home(tmp_path, size, fill, args):
    """The console script with HOME on a file system of `size` of its own, in a mount namespace
    of the run's own, with the state directory made (and the rest of the room taken when
    `fill`); then the files left under the state directory, as the run left them. Skips where
    mounting one needs privileges the run lacks."""
    home = tmp_path / "small-home"
    home.mkdir()
    left = tmp_path / "left.txt"
    state = f"$HOME/{STATE}"
    script = (f'mount -t tmpfs -o size={size} tmpfs "$HOME" || exit 99; mkdir -p -m 0700 {state} {state}/locks; '
              + ('cat /dev/zero > "$HOME/fill" 2>/dev/null; ' if fill else '')
              + f'"$0" "$@"; status=$?; (cd {state} && find . -type f) > "{left}"; exit $status')
    env = dict(os.environ, HOME=str(home), TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
    try:
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script,
                            str(tmp_path / "bin" / "tc-transcript"), *map(str, args)],
                           capture_output=True, env=env, timeout=120)
    except FileNotFoundError:
        pytest.skip("no unshare to mount a small file system with")
    if r.returncode == 99 or b"unshare:" in r.stderr:
        pytest.skip("mounting a small file system needs privileges this run lacks")
    warnings = [l for l in r.stderr.decode().splitlines() if l.startswith("warning: ")]
    return r, home, warnings, sorted(left.read_text().split())


def test_a_full_disk_under_the_scan_state_loses_no_hit(tc, tmp_path, corpus):
    root, files = corpus
    args = ["grep", "omega", "--scan-json", "--all", "--max-matches", "0", "--root", root]
    fresh = hit_keys(scan_doc(tc(*args))[0])
    # Filled up once the state directory is made: every checkpoint write fails for want of room.
    r, home, warnings, _ = grep_on_small_home(tmp_path, "1m", True, args)
    assert r.returncode == 0, r.stderr
    assert hit_keys(scan_doc(r)[0]) == fresh
    assert len(warnings) == 1, r.stderr
    assert re.fullmatch(r"warning: scan state not saved: checkpoint write failed: No space left on device: "
                        + re.escape(f"{home}/{STATE}/") + r"[^/]+\.json", warnings[0])


def test_a_full_disk_keeps_no_index_that_no_checkpoint_names(tc, tmp_path):
    # A source large enough to be indexed, whose index outgrows the 4 MiB the state has.
    f = tmp_path / "big.jsonl"
    write_transcript(f, "s", [f"{'needle' if i % 97 == 0 else 'hay'} {i} " + "lorem ipsum dolor " * 8
                              for i in range(50_000)])
    assert f.stat().st_size > 8 << 20
    args = ["grep", "needle", "--scan-json", "--max-matches", "0", f]
    fresh = hit_keys(scan_doc(tc(*args))[0])
    r, home, warnings, left = grep_on_small_home(tmp_path, "4m", False, args)
    assert r.returncode == 0, r.stderr
    assert hit_keys(scan_doc(r)[0]) == fresh
    assert len(warnings) == 1 and re.fullmatch(
        r"warning: scan state not saved: index file write failed: No space left on device: "
        + re.escape(f"{home}/{STATE}/") + r"[0-9a-f]{64}\.idx", warnings[0]), r.stderr
    # No checkpoint was stored, so nothing of the index stays: only the lock files.
    assert all(p.startswith("./locks/") for p in left), left


@pytest.mark.parametrize("home, error", [("a regular file", "Not a directory"), ("/dev/null", "Not a directory"),
                                         ("/proc", "No such file or directory")])
def test_a_state_directory_that_cannot_be_made_is_reported_once(tc, tmp_path, corpus, home, error):
    root, files = corpus
    args = ["grep", "omega", "--scan-json", "--all", "--max-matches", "0", "--root", root]
    fresh = hit_keys(scan_doc(tc(*args))[0])
    if home == "a regular file":
        home = tmp_path / "home-file"
        home.write_text("")
    env = dict(os.environ, HOME=str(home), TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
    r = cli_transcripts.run([str(tmp_path / "bin" / "tc-transcript"), *map(str, args)], capture_output=True,
                            env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert hit_keys(scan_doc(r)[0]) == fresh
    warnings = [l for l in r.stderr.decode().splitlines() if l.startswith("warning: ")]
    assert warnings == [f"warning: scan state not saved: state directory cannot be created: {error}: "
                        f"{home}/.torvane/tc-transcript/scan/stripes-1"], r.stderr


def test_text_output_header_context_and_summary(tc, tmp_path):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", [f"line {i}" + (" needle" if i in (5, 9, 20) else "") for i in range(25)])
    r = tc("grep", "needle", "--context", "2", f)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.decode().splitlines()
    assert lines[0] == f"== {f}"
    # 3..11 is one window (7 lies in both contexts); 18..22 the next, after a separator.
    shown = [int(l.split()[0]) for l in lines[1:-1] if l != "--"]
    assert shown == list(range(3, 12)) + list(range(18, 23))
    assert lines.count("--") == 1
    assert lines[-1] == "1 files, 3 matches"
    none = tc("grep", "absent-word", f)
    assert none.returncode == 1 and none.stdout.decode() == "0 files, 0 matches\n"


def test_json_modes_mark_context_events(tc, tmp_path):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", ["a", "b needle", "c"])
    rows = [json.loads(l) for l in tc("grep", "needle", "--json", "-C", "1", f).stdout.decode().splitlines()]
    assert [r["i"] for r in rows] == [0, 1, 2]
    assert [r.get("context", False) for r in rows] == [True, False, True]
    assert all(next(iter(r)) == "path" for r in rows)
    matches, doc = scan_doc(tc("grep", "needle", "--scan-json", "-C", "1", f))
    assert [m["pattern_ids"] for m in matches] == [[], [0], []]
    st = f.stat()
    assert all(m["generation"] == f"stream:{st.st_dev}:{st.st_ino}:{st.st_size}" for m in matches)
    assert doc["counts"] == [1]


def test_several_patterns_share_one_traversal(tc, tmp_path):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", ["red", "green", "red green", "blue"])
    matches, doc = scan_doc(tc("grep", "red", "--pattern", "green", "--pattern", "blue", "--scan-json", f))
    assert [(m["i"], m["pattern_ids"]) for m in matches] == [(0, [0]), (1, [1]), (2, [0, 1]), (3, [2])]
    assert doc["counts"] == [2, 2, 1]


@pytest.mark.parametrize("flag,value,hint", [
    ("--max-events", 5, "raise --max-events above 5"),
    ("--max-source-read-bytes", 6000, "raise --max-source-read-bytes above 6000"),
    ("--max-output-bytes", 120, "raise --max-output-bytes above 120"),
])
def test_budget_stops_name_the_flag_and_exit_3(tc, tmp_path, flag, value, hint):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", [f"needle {i}" for i in range(100)])
    r = tc("grep", "needle", "--max-matches", "0", flag, value, f)
    assert r.returncode == 3
    err = r.stderr.decode()
    assert err.startswith("warning: scan incomplete: ") and err.rstrip().endswith(hint), err
    if flag != "--max-output-bytes":
        assert r.stdout.decode().splitlines()[-1].endswith("so far (incomplete scan)")


def test_output_budget_holds_in_both_modes(tc, tmp_path):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", [f"needle {i}" for i in range(200)])
    for mode in ([], ["--scan-json"], ["--json"]):
        limit = 4096 + 3000 if mode == ["--scan-json"] else 3000
        r = tc("grep", "needle", "--max-matches", "0", "--max-output-bytes", limit, *mode, f)
        assert r.returncode == 3
        assert len(r.stdout) <= limit


def test_limits_and_usage_errors(tc, tmp_path):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", ["x"])
    r = tc("grep", "x", "--max-events", "0", f)
    assert r.returncode == 2 and r.stderr.decode().endswith("Error: scan work limits must be positive\n")
    r = tc("grep", "(", f)
    assert r.returncode == 2 and "Usage: tc-transcript grep [OPTIONS] PATTERN [PATHS]..." in r.stderr.decode()
    r = tc("grep", "x", "--scan-json", "--max-output-bytes", "4095", f)
    assert r.returncode == 1 and r.stderr.decode() == "Error: structured scan output requires 4096 status bytes\n"
    assert r.stdout == b""
    r = tc("grep", "x", "--max-sources", "1", f, f)
    assert r.returncode == 3 and "source budget exhausted; raise --max-sources above 1" in r.stderr.decode()


def alternation(n):
    """Branches "k00000|k00001|…" of n bytes at most."""
    words = [f"k{i:05d}" for i in range((n + 1) // 7)]
    return "|".join(words)


@pytest.mark.parametrize("pattern,accepted", [
    ("a" * 32_000, True), (alternation(32_000), False), ("a" * 65_536, False), (alternation(65_536), False),
])
def test_patterns_past_the_engines_ceiling_are_over_the_size_limit(tc, tmp_path, pattern, accepted):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", ["a" * 32_000, "k00007"])
    r = tc("grep", pattern, f)
    if accepted:
        assert r.returncode == 0, r.stderr
        assert r.stdout.decode().splitlines()[-1] == "1 files, 1 matches"
    else:
        assert r.returncode == 3, r.stderr
        assert r.stderr.decode() == "warning: scan incomplete: regex compiled size limit exceeded\n"


def test_max_matches_stops_with_a_warning_and_status_0(tc, tmp_path):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", [f"needle {i}" for i in range(30)])
    r = tc("grep", "needle", "--max-matches", "4", f)
    assert r.returncode == 0
    assert r.stdout.decode().splitlines()[-1] == "1 files, 4 matches"
    assert "warning: stopped at --max-matches 4; more matches may exist" in r.stderr.decode()


def test_codex_rollout_is_searched(tc):
    rollout = next(os.path.join(d, n) for d, _, names in os.walk(os.path.join(EXAMPLES, "codex")) for n in names
                   if n.endswith(".jsonl"))
    r = tc("grep", ".", "--scan-json", "--max-matches", "1", rollout)
    matches, doc = scan_doc(r)
    assert r.returncode == 0 and len([m for m in matches if m["pattern_ids"]]) == 1


def test_grep_runs_over_the_examples(tc):
    r = tc("grep", "-i", "error", "--root", os.path.join(EXAMPLES, "projects"), "--all")
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines()[-1].endswith("matches")


def test_corpus_grep_mode(tc, tmp_path):
    extract = tmp_path / "extract.txt"
    extract.write_bytes(b"one needle\r\ntwo\nthree needle\nlast needle")
    r = tc("grep", "needle", "--corpus", extract)
    assert r.returncode == 0
    assert r.stdout.decode().splitlines() == ["one needle", "three needle", "last needle", f"3 matches in {extract}"]
    matches, doc = scan_doc(tc("grep", "needle", "--corpus", extract, "--scan-json"))
    assert [(m["line"], m["text"]) for m in matches] == [(1, "one needle"), (3, "three needle"), (4, "last needle")]
    r = tc("grep", "needle", "--corpus", extract, "--max-matches", "1")
    assert r.returncode == 0 and "stopped at --max-matches 1" in r.stderr.decode()


def test_corpus_grep_mode_stages_through_the_owner_and_names_the_bad_bytes(tc, tmp_path):
    extract = tmp_path / "extract.txt"
    extract.write_bytes(b"one needle\nbad \xe2\x82x needle\n")
    r = tc("grep", "needle", "--corpus", extract, "--scan-json")
    assert r.returncode == 3
    matches, doc = scan_doc(r)
    assert [m["line"] for m in matches] == [1]
    assert doc["outcome"]["reason"] == "invalid utf-8 sequence of 2 bytes from index 4"
    # The staging arena's capacity is what the owner granted: whole powers of two.
    reserved = doc["outcome"]["progress"]["staging_peak_reserved_bytes"]
    assert reserved > 0 and reserved & (reserved - 1) == 0, reserved


@pytest.mark.parametrize("args", [["grep", "needle", "FIFO"], ["grep", "needle", "FIFO", "--scan-json"],
                                  ["grep", "needle", "--corpus", "FIFO"]])
def test_a_fifo_named_on_the_command_line_is_refused_without_waiting_for_a_writer(tc, tmp_path, args):
    # No writer ever opens the FIFO: a reader that waited for one would never end.
    fifo = tmp_path / "p" / "s.jsonl"
    fifo.parent.mkdir()
    os.mkfifo(fifo)
    r = tc(*[fifo if a == "FIFO" else a for a in args], timeout=60)
    assert r.returncode == 3, (r.stdout, r.stderr)
    assert b"source must be a regular file" in r.stdout + r.stderr


def test_a_dangling_link_leaves_the_owner_discovery_incomplete_with_its_reason(tc, tmp_path):
    root = tmp_path / "projects"
    write_transcript(root / "-proj" / "s.jsonl", "s", ["needle"])
    os.symlink(root / "-proj" / "gone.jsonl", root / "-proj" / "dangling.jsonl")
    r = tc("grep", "needle", "--root", root)
    assert r.returncode == 3, (r.stdout, r.stderr)
    assert "missing: No such file or directory (os error 2)" in r.stderr.decode()


def test_names_that_are_not_utf8_are_scanned_by_their_bytes(tc, tmp_path):
    """A file and a project directory whose names hold the byte 0xff are searched with the
    rest; the hits name them with the replacement character."""
    root = tmp_path / "projects"
    files = [root / "-proj" / "plain.jsonl", root / "-proj" / os.fsdecode(b"odd\xff.jsonl"),
             root / os.fsdecode(b"-odd\xff") / "inner.jsonl"]
    for i, f in enumerate(files):
        write_transcript(f, f"s{i}", [f"needle {i}", "other"])
    r = tc("grep", "needle", "--scan-json", "--all", "--root", root)
    assert r.returncode == 0, r.stderr
    matches, doc = scan_doc(r)
    assert doc["outcome"]["complete"] is True
    shown = {os.fsencode(f).decode("utf-8", "replace") for f in files}
    assert {m["path"] for m in matches} == shown
    assert sorted(m["text"] for m in matches) == ["needle 0", "needle 1", "needle 2"]


def test_corpus_command_windows_and_refusals(tc, tmp_path):
    f = tmp_path / "p" / "t.jsonl"
    write_transcript(f, "s", ["say héllo there\nnow", "say héllo there\nnow", "nothing"])
    out = tmp_path / "out.txt"
    r = tc("corpus", "héllo", "--window", "4", "--out", out, f)
    assert r.returncode == 0, r.stderr
    assert out.read_text(encoding="utf-8") == "say héllo the\n"
    assert r.stderr.decode().endswith("1 files scanned, 1 windows kept, 1 duplicates dropped, 15 bytes written\n")
    r = tc("corpus", "there", "--window", "2", "--out", out, f)
    assert out.read_text(encoding="utf-8") == "o there\\nn\n"
    # The extract never overwrites one of its inputs.
    before = f.read_bytes()
    r = tc("corpus", "héllo", "--out", f, f)
    assert r.returncode == 2 and f.read_bytes() == before
    r = tc("corpus", "absent", "--out", out, f)
    assert r.returncode == 1 and out.read_bytes() == b""


@pytest.mark.parametrize("pattern,windows", [
    # x* matches empty at every position: each keeps the text around it.
    ("x*", ["a", "ab", "b", "c", "cd", "d"]),
    # \b matches empty at each word's edges only.
    (r"\b", ["a", "b", "c", "d"]),
])
def test_corpus_keeps_the_windows_of_empty_matches(tc, tmp_path, pattern, windows):
    f = tmp_path / "p" / "t.jsonl"
    write_transcript(f, "s", ["ab", "cd"])
    out = tmp_path / "out.txt"
    r = tc("corpus", pattern, "--window", "1", "--out", out, f)
    assert r.returncode == 0, r.stderr
    assert out.read_text(encoding="utf-8").splitlines() == windows
    written = sum(len(w) + 1 for w in windows)
    assert r.stderr.decode().endswith(f"1 files scanned, {len(windows)} windows kept, 0 duplicates dropped, "
                                      f"{written} bytes written\n")


def test_corpus_fails_where_the_regex_engine_gives_up(tc, tmp_path):
    # The first alternative makes the engine give up before it reaches the later match: the
    # run must say so and keep the previous extract, not write one that lacks the match.
    f = tmp_path / "p" / "t.jsonl"
    write_transcript(f, "s", ["a" * 40 + "b then MATCH here"])
    out = tmp_path / "out.txt"
    out.write_text("previous\n")
    r = tc("corpus", "(a|aa)+c|MATCH", "--out", out, f)
    assert (r.returncode, r.stderr.decode()) == (1, f"Error: {f}: regex match limit exceeded\n")
    assert out.read_text() == "previous\n"
    assert tc("grep", "(a|aa)+c|MATCH", f).returncode == 3
    # Searched in parallel, the first file in the given order whose search fails is named.
    files = [tmp_path / "p" / f"{name}.jsonl" for name in ("fine", "first", "second")]
    write_transcript(files[0], "s", ["MATCH alone"])
    for g in files[1:]:
        write_transcript(g, "s", ["a" * 40 + "b then MATCH here"])
    r = tc("corpus", "(a|aa)+c|MATCH", "--out", out, *files)
    assert (r.returncode, r.stderr.decode()) == (1, f"Error: {files[1]}: regex match limit exceeded\n")


def test_corpus_discovers_newest_first_like_grep(tc, tmp_path):
    root = tmp_path / "projects"
    files = [root / f"-p{i % 2}" / f"0000000{i}-0000-4000-8000-000000000000.jsonl" for i in range(4)]
    for i, f in enumerate(files):
        write_transcript(f, f"s{i}", [f"needle number {i}"])
        os.utime(f, (1_700_000_000 + i * 10, 1_700_000_000 + i * 10))
    (root / "-p0" / "notes.txt").write_text("needle number 9")
    found = sorted((os.path.join(d, n) for d, _, names in os.walk(root) for n in names if n.endswith(".jsonl")),
                   key=os.path.getmtime, reverse=True)
    expected = [f"needle number {os.path.basename(p)[7]}" for p in found]
    out = tmp_path / "out.txt"
    for limit, keep in [([], expected), (["--limit", "2"], expected[:2]), (["--limit", "2", "--all"], expected)]:
        r = tc("corpus", "needle", "--window", "20", "--root", root, "--out", out, *limit)
        assert r.returncode == 0, r.stderr
        assert out.read_text(encoding="utf-8").splitlines() == keep
        assert r.stderr.decode().startswith(f"{len(keep)} files scanned, {len(keep)} windows kept")
    r = tc("corpus", "needle", "--root", root, "--project", "p1", "--out", out)
    assert r.returncode == 0, r.stderr
    assert out.read_text(encoding="utf-8").splitlines() == [e for e in expected if int(e[-1]) % 2 == 1]


@pytest.mark.parametrize("seed", range(10))
def test_checkpointed_scans_agree_with_fresh_scans(tc, tmp_path, seed):
    """Over random transcripts, patterns and changes between runs, a grep that may resume from
    its checkpoints gives exactly the output of a grep with no state at all."""
    rng = random.Random(seed)
    root = tmp_path / f"projects-{seed}"
    files = [root / "-p" / f"0000000{i}-0000-4000-8000-000000000000.jsonl" for i in range(3)]
    for i, f in enumerate(files):
        write_transcript(f, f"s{i}", [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 5)))
                                      for _ in range(rng.randint(3, 30))])
    pattern = rng.choice(["école", "kelvin", r"\bst", "omega|zeta", "ß"])
    flags = rng.choice([[], ["--ignore-case"], ["--context", "2"], ["--max-matches", "3"], ["--where", "text"]])
    args = ["grep", pattern, "--scan-json", "--all", "--root", root, *flags]
    fresh_home = tmp_path / f"fresh-{seed}"

    def fresh():
        shutil.rmtree(fresh_home, ignore_errors=True)
        fresh_home.mkdir()
        return tc_with_home(fresh_home, args)

    for step in range(4):
        kept = tc(*args)
        expected = fresh()
        assert json.loads(kept.stdout)["matches"] == json.loads(expected.stdout)["matches"]
        assert kept.returncode == expected.returncode
        f = rng.choice(files)
        change = rng.choice(["append", "rewrite", "damage", "none"])
        if change == "append":
            with f.open("a", encoding="utf-8") as out:
                out.write(user_line("s", 500 + step, " ".join(rng.choice(WORDS) for _ in range(3))))
        elif change == "rewrite":
            write_transcript(f, "s", [rng.choice(WORDS) for _ in range(rng.randint(1, 10))])
        elif change == "damage":
            for cp in (tc.home / ".torvane" / "tc-transcript" / "scan" / "stripes-1").glob("*.json"):
                data = bytearray(cp.read_bytes())
                data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
                cp.write_bytes(bytes(data))


def tc_with_home(home, args):
    script = home.parent / "bin" / "tc-transcript"
    env = dict(os.environ, HOME=str(home), TZ="UTC", PYTHONPATH=PACKAGE_PARENT)
    return cli_transcripts.run([str(script), *map(str, args)], capture_output=True, env=env, timeout=120)


def test_errors_and_results_over_the_examples(tc):
    projects = os.path.join(EXAMPLES, "projects")
    rows = [json.loads(l) for l in tc("grep", "go test", "--with-result", "--json", "--root", projects, "--all")
            .stdout.decode().splitlines()]
    results = {r["i"]: r.get("results") for r in rows if r["kind"] == "assistant"}
    assert any(v and any(o["is_error"] and o["duration_ms"] == 2960 for o in v.values()) for v in results.values())
    assert all(r.get("results") is None for r in rows if r["kind"] == "user")
    text = tc("grep", "go test", "--with-result", "--root", projects, "--all").stdout.decode()
    assert "[err] (2960ms)" in text
    # Only erroring tool calls and their results are kept.
    errors = tc("grep", "-i", "fail|error", "--errors", "--scan-json", "--root", projects, "--all")
    kept = [(m["kind"], m["i"]) for m in scan_doc(errors)[0]]
    assert kept == [("assistant", 1), ("user", 2)]


def owner_projects(tmp_path, projects=3, sessions=16):
    """A projects root for owner discovery: more sessions than one discovery page holds, some
    in sub-agent folders, beside files discovery must pass over and a link to a session. Every
    session holds a line with its own marker; times are distinct and spread, the first file the
    oldest."""
    root = tmp_path / "projects"
    rng = random.Random(11)
    files = []
    for p in range(projects):
        for s in range(sessions):
            rel = f"-proj-{p}/s{p}-{s}.jsonl" if s % 4 else f"-proj-{p}/sub{s}/subagents/agent-{p}{s}.jsonl"
            f = root / rel
            texts = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 5))) for _ in range(rng.randint(2, 12))]
            write_transcript(f, f"s{p}{s}", texts + [f"marker-{p}-{s}"])
            files.append(f)
        for other in ("notes.txt", "a.JSONL", ".jsonl", "b.jsonl.bak"):
            (root / f"-proj-{p}" / other).write_text("marker-x\n")
    os.symlink(files[0], root / "-proj-0" / "alias.jsonl")
    for i, f in enumerate(files):
        os.utime(f, ns=(1_700_000_000_000_000_000 + i * 1_000_000_007,) * 2)
    return root, files


def walked_transcripts(root):
    """Files named *.jsonl (not only the extension); a link to such a file is a source of its
    own under its link name."""
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            if name.endswith(".jsonl") and len(name) > 6 and os.path.isfile(path):
                found.add(path)
    return found


@pytest.mark.parametrize("pattern,ignore_case", [("marker-", False), ("kelvin", True), ("école|Straße", False)])
def test_owner_discovery_over_pages_agrees_with_os_walk_and_ripgrep(tc, tmp_path, pattern, ignore_case):
    root, files = owner_projects(tmp_path)
    assert len(files) > 40
    r = tc("grep", pattern, "--scan-json", "--all", "--max-matches", "0", "--where", "text", "--root", root,
           *(["--ignore-case"] if ignore_case else []))
    assert r.returncode in (0, 1), r.stderr
    matches, doc = scan_doc(r)
    assert doc["outcome"]["complete"] is True
    walked = walked_transcripts(root)
    assert doc["outcome"]["available_sources"] == doc["outcome"]["selected_sources"] == len(walked)
    if pattern == "marker-":
        assert {m["path"] for m in matches} == walked
    assert hit_keys(matches) == oracle(pattern, [pathlib.Path(p) for p in sorted(walked)], ignore_case)


def test_owner_discovery_keeps_the_newest_sources(tc, tmp_path):
    root, files = owner_projects(tmp_path)
    r = tc("grep", "marker-", "--scan-json", "--limit", "7", "--max-matches", "0", "--root", root)
    assert r.returncode == 0, r.stderr
    matches, doc = scan_doc(r)
    newest = sorted(walked_transcripts(root), key=lambda p: (-os.stat(p).st_mtime_ns, p))[:7]
    seen = []
    for m in matches:
        if m["path"] not in seen:
            seen.append(m["path"])
    assert seen == newest
    total = len(walked_transcripts(root))
    assert (doc["outcome"]["selected_sources"], doc["outcome"]["available_sources"]) == (7, total)
    text = tc("grep", "marker-", "--limit", "7", "--root", root)
    assert text.stdout.decode().splitlines()[-1] == f"7 files, 7 matches · searched 7 of {total} transcripts — use --all"
    # Only the project named is searched; a name matching none finds nothing.
    one = tc("grep", "marker-", "--scan-json", "--all", "--project", "proj-2", "--root", root)
    assert {m["path"] for m in scan_doc(one)[0]} == {p for p in walked_transcripts(root) if "/-proj-2/" in p}
    none = tc("grep", "marker-", "--all", "--project", "nowhere", "--root", root)
    assert none.returncode == 1


def test_owner_discovery_stops_on_its_entry_budget(tc, tmp_path):
    root, _ = owner_projects(tmp_path)
    r = tc("grep", "marker-", "--root", root, "--all", "--max-discovery-entries", "30")
    assert r.returncode == 3
    assert r.stderr.decode().rstrip().endswith("discovery entry budget exhausted; raise --max-discovery-entries above 30")


TOOL_CALL = ('{"type":"assistant","uuid":"a%d","sessionId":"s1","timestamp":"2025-01-01T00:00:00Z","message":'
             '{"role":"assistant","model":"m1","id":"m%d","type":"message","content":[{"type":"tool_use",'
             '"id":"t%d","name":"Bash","input":{"command":"%s"}}]}}\n')
TOOL_RESULT = ('{"type":"user","uuid":"u%d","sessionId":"s1","timestamp":"2025-01-01T00:00:01Z","message":'
               '{"role":"user","content":[{"type":"tool_result","tool_use_id":"t%d","is_error":%s,"content":"ok"}]}}\n')


def write_tool_calls(root, name, go_test_every, error_every, done):
    """Short Bash calls and their results, call n running "go test" when go_test_every
    divides n and its result an error when error_every does, until done(calls, bytes)."""
    path = root / "-proj" / name
    path.parent.mkdir(parents=True)
    n = size = 0
    with open(path, "w") as f:
        while not done(n, size):
            lines = (TOOL_CALL % (n, n, n, "go test ./..." if n % go_test_every == 0 else "ls")
                     + TOOL_RESULT % (n, n, "true" if n % error_every == 0 else "false"))
            f.write(lines)
            size += len(lines)
            n += 1
    return n


@pytest.fixture(scope="module")
def large_transcript(tmp_path_factory):
    """~64 MB of short tool calls and results: decoded, such a transcript is accounted at
    several times its size. Every 5000th call runs "go test"; every 97th result is an error."""
    root = tmp_path_factory.mktemp("large") / "projects"
    n = write_tool_calls(root, "00000000-0000-4000-8000-0000000000aa.jsonl", 5000, 97,
                         lambda calls, size: size >= 64_000_000)
    return root, n


@pytest.mark.parametrize("flags", [("go test", "--with-result"), ("go test", "--errors")])
def test_a_large_transcript_stops_at_the_default_owners_retained_cap(tc, large_transcript, flags):
    """The run's owner has every limit at its default: a transcript that, decoded, takes more
    than a background scan may retain stops with retained_limit, reported, never silent."""
    root, _ = large_transcript
    r = tc("grep", *flags, "--max-matches", "0", "--scan-json", "--root", root, "--all")
    assert r.returncode == 3, r.stderr
    _, doc = scan_doc(r)
    assert doc["outcome"]["complete"] is False
    assert doc["outcome"]["reason"].startswith("retained_limit: ")
    assert b"warning: scan incomplete: retained_limit" in r.stderr


def test_a_transcript_within_the_default_owners_cap_is_searched_whole(tc, tmp_path):
    root = tmp_path / "projects"
    write_tool_calls(root, "00000000-0000-4000-8000-0000000000ab.jsonl", 500, 1 << 40,
                     lambda calls, size: calls == 20_000)
    r = tc("grep", "go test", "--with-result", "--max-matches", "0", "--scan-json", "--root", root, "--all")
    assert r.returncode == 0, r.stderr
    matches, doc = scan_doc(r)
    assert doc["outcome"]["complete"] is True
    assert len([m for m in matches if m["kind"] == "assistant"]) == 40


def hostile_cache_root(tmp_path, layout):
    """A temporary directory whose prepared facts cache root someone else laid out."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    root = tmpdir / "tc-transcript-prepared"
    if layout == "world-writable":
        root.mkdir()
        root.chmod(0o777)
    elif layout == "link":
        (tmpdir / "elsewhere").mkdir(mode=0o700)
        root.symlink_to(tmpdir / "elsewhere")
    elif layout == "file":
        root.write_bytes(b"")
    elif layout == "another user's":
        if os.geteuid() != 0:
            pytest.skip("giving a directory to another user needs root")
        root.mkdir(mode=0o700)
        os.chown(root, 65534, 65534)
    return tmpdir, root


@pytest.mark.parametrize("layout", ["world-writable", "link", "file", "another user's"])
def test_a_cache_root_someone_else_made_only_disables_the_cache(tc, tmp_path, corpus, layout):
    tmpdir, cache_root = hostile_cache_root(tmp_path, layout)
    root, files = corpus
    env = dict(os.environ, HOME=str(tc.home), TZ="UTC", PYTHONPATH=PACKAGE_PARENT, TMPDIR=str(tmpdir))
    script = tmp_path / "bin" / "tc-transcript"
    # corpus opens no owner (its sources are found and read directly), so it has no cache to
    # disable; it must still run.
    for args, warned in ((["grep", "alpha", "--all", "--root", root], 1),
                         (["corpus", "alpha", "--out", tmp_path / "out.txt", "--root", root], 0)):
        r = cli_transcripts.run([str(script), *map(str, args)], capture_output=True, env=env, timeout=120)
        assert r.returncode == 0, r.stderr
        warnings = [l for l in r.stderr.decode().splitlines() if l.startswith("warning: prepared facts disk cache disabled: ")]
        assert len(warnings) == warned, r.stderr
        if warned:
            assert warnings[0].endswith(f": {cache_root}")
            first = warnings[0]
    if layout == "world-writable":
        assert first == ("warning: prepared facts disk cache disabled: "
                               f"prepared facts cache namespace is not owner-private: {cache_root}")
    # A private root gives no warning.
    private = tmp_path / "private"
    private.mkdir()
    r = cli_transcripts.run([str(script), "grep", "alpha", "--all", "--root", str(root)], capture_output=True,
                       env=dict(env, TMPDIR=str(private)), timeout=120)
    assert r.returncode == 0 and b"warning: prepared facts" not in r.stderr


def grep_ordinals(run, *args):
    r = run("grep", "needle", "--scan-json", "--max-matches", "0", *args)
    assert r.returncode in (0, 1), r.stderr
    return json.loads(r.stdout)["matches"]


def fresh_matches(tmp_path, args):
    home = tmp_path / "fresh-home"
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir()
    r = tc_with_home(home, ["grep", "needle", "--scan-json", "--max-matches", "0", *args])
    assert r.returncode in (0, 1), r.stderr
    return json.loads(r.stdout)["matches"]


def test_resumed_grep_keeps_the_context_before_appended_hits(tc, tmp_path):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", ["needle" if i < 2 else f"hay {i}" for i in range(17)])
    first = grep_ordinals(tc, "-C", "1", f)
    assert [m["i"] for m in first] == [0, 1, 2]
    with f.open("a", encoding="utf-8") as out:
        out.write(user_line("s", 17, "needle") + user_line("s", 18, "needle"))
    resumed = grep_ordinals(tc, "-C", "1", f)
    assert [m["i"] for m in resumed] == [0, 1, 2, 16, 17, 18]
    assert resumed == fresh_matches(tmp_path, ["-C", "1", f])


# (context, events before the first append, hit ordinals, appends: each a list of texts; a
# text ending in "|" is written without its line feed, which the next append writes first).
RESUME_CASES = [
    (0, 10, [9], [["needle", "hay"]]),
    (1, 10, [3], [["hay", "needle"]]),
    (2, 10, [9], [["hay"]]),                      # lands inside the after-context of the last hit
    (2, 10, [9], [["hay", "hay", "hay", "needle"]]),
    (3, 10, [8], [["hay"], ["hay", "needle"]]),   # two appends, the first inside the after-context
    (3, 12, [1, 5], [["needle"]]),                # the before-context reaches three committed events
    (2, 6, [], [["hay", "needle", "hay"], ["needle"]]),
    (5, 4, [0], [["hay", "needle"]]),             # context wider than the committed part
    (1, 8, [7], [["needle|"], ["hay", "hay"]]),   # an unterminated hit, terminated by the next append
    (2, 9, [2], [[], ["needle"]]),                # an unchanged file first, then an append
]


@pytest.mark.parametrize("context,events,hits,appends", RESUME_CASES)
def test_resumed_grep_equals_a_fresh_one_after_appends(tc, tmp_path, context, events, hits, appends):
    f = tmp_path / "t.jsonl"
    write_transcript(f, "s", ["needle" if i in hits else f"hay {i}" for i in range(events)])
    args = ["--context", str(context), f]
    assert grep_ordinals(tc, *args) == fresh_matches(tmp_path, args)
    n = events
    open_line = False
    for texts in appends:
        with f.open("a", encoding="utf-8") as out:
            if open_line and texts:
                out.write("\n")
                open_line = False
            for text in texts:
                line = user_line("s", n, text.rstrip("|"))
                n += 1
                if text.endswith("|"):
                    out.write(line[:-1])
                    open_line = True
                else:
                    out.write(line)
        assert grep_ordinals(tc, *args) == fresh_matches(tmp_path, args)


def tool_transcript(path):
    head = {"sessionId": "s", "timestamp": "2025-01-01T00:00:00Z"}

    def assistant(i, tid, name, inp):
        return dict(head, type="assistant", uuid=f"a{i}", message={
            "role": "assistant", "model": "m", "content": [{"type": "tool_use", "id": tid, "name": name, "input": inp}]})

    def result(i, tid, text):
        return dict(head, type="user", uuid=f"u{i}", message={
            "role": "user", "content": [{"type": "tool_result", "tool_use_id": tid, "content": text}]})

    events = [
        assistant(0, "t1", "Bash", {"command": "echo needle"}),
        result(1, "t1", "needle out"),
        assistant(2, "t2", "Read", {"file_path": "/needle"}),
        result(3, "t2", "needle read"),
        dict(head, type="user", uuid="u4", message={"role": "user", "content": "needle plain"}),
        result(5, "t3", "needle before its call"),  # its tool use comes on the next line
        assistant(6, "t3", "Bash", {"command": "needle later"}),
    ]
    lines = [json.dumps(e) + "\n" for e in events]
    path.write_text("".join(lines), encoding="utf-8")
    return lines


@pytest.mark.parametrize("tool,expected", [("Bash", [0, 1, 5, 6]), ("Read", [2, 3]), ("Write", [])])
def test_tool_filter_keeps_uses_and_results_of_the_tool(tc, tmp_path, tool, expected):
    f = tmp_path / "t.jsonl"
    tool_transcript(f)
    for mode in (["--scan-json"], ["--json"]):
        r = tc("grep", "needle", "--tool", tool, "--max-matches", "0", *mode, f)
        assert r.returncode == (0 if expected else 1), r.stderr
        rows = json.loads(r.stdout)["matches"] if mode == ["--scan-json"] else [
            json.loads(l) for l in r.stdout.decode().splitlines()]
        assert [m["i"] for m in rows] == expected
    # Resumed from its checkpoint, and in a fresh state directory, the same.
    args = ["--tool", tool, f]
    assert grep_ordinals(tc, *args) == fresh_matches(tmp_path, args)
    text = tc("grep", "needle", "--tool", tool, "--max-matches", "0", f).stdout.decode().splitlines()
    assert text[-1] == f"{1 if expected else 0} files, {len(expected)} matches"


@pytest.mark.parametrize("args", [[], ["--tool", "Bash"], ["--tool", "Write", "--json"]])
def test_restored_tool_names_serve_a_grep_over_a_source_grown_with_new_tool_uses(tc, tmp_path, args):
    # The names the checkpoint lists are looked up, and then added to, only once the source
    # has grown past it: the repeated grep prints what a grep with no state prints and
    # leaves every name listed in id order.
    f = tmp_path / "t.jsonl"
    tool_transcript(f)
    first = tc("grep", "needle", "--max-matches", "0", *args, f)
    head = {"sessionId": "s", "timestamp": "2025-01-01T00:00:00Z"}
    appended = [
        dict(head, type="assistant", uuid="a7", message={"role": "assistant", "model": "m", "content": [
            {"type": "tool_use", "id": "t0", "name": "Write", "input": {"file_path": "/needle"}}]}),
        dict(head, type="user", uuid="u8", message={"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "t0", "content": "needle written"},
            {"type": "tool_result", "tool_use_id": "t1", "content": "needle again"}]}),
    ]
    with f.open("a", encoding="utf-8") as out:
        out.write("".join(json.dumps(e) + "\n" for e in appended))
    fresh_home = tmp_path / "fresh-home"
    fresh_home.mkdir()
    fresh = tc_with_home(fresh_home, ["grep", "needle", "--max-matches", "0", *args, f])
    # The first grep after the growth says, in its closing line, that it validated bytes.
    for shown in (slice(-1), slice(None)):
        again = tc("grep", "needle", "--max-matches", "0", *args, f)
        assert (again.returncode, again.stderr) == (fresh.returncode, fresh.stderr)
        assert again.stdout.splitlines()[shown] == fresh.stdout.splitlines()[shown]
    assert first.stdout != fresh.stdout
    [record] = checkpoint_records(tc.home)
    assert record["file"]["names"] == [["t0", "Write"], ["t1", "Bash"], ["t2", "Read"], ["t3", "Bash"]]
    assert checkpoint_records(tc.home) == checkpoint_records(fresh_home)


def test_a_stop_under_the_tool_filter_names_how_far_tool_names_were_resolved(tc, tmp_path):
    f = tmp_path / "t.jsonl"
    lines = tool_transcript(f)
    r = tc("grep", "needle", "--tool", "Bash", "--max-matches", "2", f)
    assert r.returncode == 0, r.stderr
    err = r.stderr.decode().splitlines()
    assert err[0].startswith("warning: stopped at --max-matches 2;")
    assert err[1] == f"warning: partial view: tool names resolved through byte {len(lines[0]) + len(lines[1])}"
    # Without the filter a stop says only that the cap was reached.
    r = tc("grep", "needle", "--max-matches", "2", f)
    assert len(r.stderr.decode().splitlines()) == 1


def checkpoint_query_key(tmp_path, args):
    """The query key of the one checkpoint a grep with `args` leaves in a fresh state directory."""
    home = tmp_path / "key-home"
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir()
    r = tc_with_home(home, ["grep", "needle", *args])
    assert r.returncode in (0, 1), r.stderr
    (cp,) = (home / ".torvane" / "tc-transcript" / "scan" / "stripes-1").glob("*.json")
    (layer,) = json.loads(cp.read_text())["queries"]
    return layer["key"]


def test_the_checkpoint_key_changes_with_every_option_that_changes_results(tc, tmp_path):
    f = tmp_path / "t.jsonl"
    tool_transcript(f)
    structured = ["--scan-json", f]
    changing = {
        "text mode": [f],
        "pattern": ["--scan-json", "--pattern", "other", f],
        "--max-matches": ["--scan-json", "--max-matches", "5", f],
        "--max-matches 0": ["--scan-json", "--max-matches", "0", f],
        "--kind": ["--scan-json", "--kind", "user", f],
        "--tool": ["--scan-json", "--tool", "Bash", f],
        "--ignore-case": ["--scan-json", "--ignore-case", f],
        "--where text": ["--scan-json", "--where", "text", f],
        "--where thinking": ["--scan-json", "--where", "thinking", f],
        "--where without tools": ["--scan-json", "--where", "text", "--where", "thinking", f],
        "patterns in one order": ["--scan-json", "--pattern", "other", "--pattern", "more", f],
        "patterns in the other": ["--scan-json", "--pattern", "more", "--pattern", "other", f],
        "--context": ["--scan-json", "--context", "1", f],
    }
    keys = {name: checkpoint_query_key(tmp_path, args) for name, args in changing.items()}
    keys["base"] = checkpoint_query_key(tmp_path, structured)
    assert len(set(keys.values())) == len(keys), keys
    same_as_structured = [
        ["--json", f],
        ["--scan-json", "--max-output-bytes", "1000000", f],
        ["--scan-json", "--timeout-ms", "60000", f],
        ["--scan-json", "--max-read-bytes", "100000000", f],
        ["--scan-json", "--max-source-read-bytes", "100000000", f],
        ["--scan-json", "--max-events", "1000000", f],
        ["--scan-json", "--max-sources", "5", f],
    ]
    for args in same_as_structured:
        assert checkpoint_query_key(tmp_path, args) == keys["base"], args
    for args in (["--width", "50", f], ["--uuids", f]):
        assert checkpoint_query_key(tmp_path, args) == keys["text mode"], args


def checkpoint_records(home):
    state = home / ".torvane" / "tc-transcript" / "scan" / "stripes-1"
    return [json.loads(p.read_text()) for p in sorted(state.glob("*.json"))]


def grep_progress(run, pattern, path):
    r = run("grep", pattern, "--scan-json", "--max-matches", "0", path)
    assert r.returncode in (0, 1), r.stderr
    doc = json.loads(r.stdout)
    return doc["matches"], doc["outcome"]["progress"]


def fresh_grep(tmp_path, pattern, path):
    home = tmp_path / "fresh-home"
    shutil.rmtree(home, ignore_errors=True)
    home.mkdir()
    r = tc_with_home(home, ["grep", pattern, "--scan-json", "--max-matches", "0", path])
    assert r.returncode in (0, 1), r.stderr
    return json.loads(r.stdout)["matches"]


def test_an_index_that_ends_before_its_file_layer_still_serves_and_is_extended(tc, tmp_path):
    # Two queries over one growing indexed source: the one that resumes its own layer past
    # the index leaves the index behind the file layer, which must not cost it.
    f = tmp_path / "t.jsonl"
    filler = "x" * 1000
    write_transcript(f, "s", [("needle " if i == 5 else "") + f"hay {i} {filler}" for i in range(9000)])
    assert f.stat().st_size >= 8 * 1024 * 1024

    def append(first, n):
        with f.open("a", encoding="utf-8") as out:
            out.write("".join(user_line("s", i, f"hay {i} {filler}") for i in range(first, first + n)))

    grep_progress(tc, "needle", f)                 # builds the index
    grep_progress(tc, "hay 12", f)                 # served from it
    append(9000, 5)
    grep_progress(tc, "needle", f)                 # resumes and extends it
    append(9005, 5)
    grep_progress(tc, "hay 12", f)                 # resumes its own layer past the index
    for _ in range(2):
        matches, progress = grep_progress(tc, "hay 12", f)
        assert progress["cache_invalidations"] == 0
    assert matches == fresh_grep(tmp_path, "hay 12", f)
    [record] = checkpoint_records(tc.home)
    assert record["file"]["index"] is not None
    # A new query is served from the index and streams only what it does not cover (the
    # hits' own lines are read back and parsed to be shown).
    matches, progress = grep_progress(tc, "hay 13", f)
    assert progress["cache_invalidations"] == 0 and progress["cache_hits"] == 1
    assert progress["parsed_events"] <= len(matches) + 10
    assert matches == fresh_grep(tmp_path, "hay 13", f)
    [record] = checkpoint_records(tc.home)
    assert record["file"]["index"]["events"] == 9010


def test_an_index_stopped_by_its_size_bound_keeps_the_lines_it_indexed(tc, tmp_path):
    # Records of these lines are longer than the lines, so the index reaches the source's
    # size before the source's end.
    f = tmp_path / "t.jsonl"
    f.write_text('{"type":"zz"}\n' * 640_000)
    assert f.stat().st_size >= 8 * 1024 * 1024
    _, first = grep_progress(tc, "needle", f)
    assert first["parsed_events"] == 640_000
    [record] = checkpoint_records(tc.home)
    index = record["file"]["index"]
    assert index is not None and 0 < index["events"] < 640_000
    _, second = grep_progress(tc, "other", f)
    assert second["cache_hits"] == 1 and second["cache_invalidations"] == 0
    assert second["parsed_events"] == 640_000 - index["events"]


def shown_hits(r, mode):
    """(path, ordinal) of every event the grep printed, in output order."""
    if mode == ["--scan-json"]:
        return [(m["path"], m["i"]) for m in json.loads(r.stdout)["matches"]]
    if mode == ["--json"]:
        return [(m["path"], m["i"]) for m in map(json.loads, r.stdout.decode().splitlines())]
    shown, path = [], None
    for line in r.stdout.decode().splitlines():
        if line.startswith("== "):
            path = line[3:]
        elif line.startswith("  "):
            shown.append((path, int(line.split()[0])))
    return shown


@pytest.mark.parametrize("mode", [[], ["--json"], ["--scan-json"], ["--with-result"]])
def test_a_hit_over_the_record_bound_is_charged_at_the_bound(tc, tmp_path, mode):
    # The matching tool result's record is over the 1 MiB record bound, which no flag can
    # raise: the hits around it, and those of the next file, are printed all the same.
    head = {"sessionId": "s", "timestamp": "2025-01-01T00:00:00Z"}
    big, later = tmp_path / "big.jsonl", tmp_path / "later.jsonl"
    big.write_text("".join(json.dumps(e) + "\n" for e in [
        dict(head, type="user", uuid="u0", message={"role": "user", "content": "first needle"}),
        dict(head, type="assistant", uuid="a1", message={"role": "assistant", "model": "m", "content": [
            {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "cat"}}]}),
        dict(head, type="user", uuid="u2", message={"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": "t1", "content": "needle " + "x" * 1_500_000}]}),
        dict(head, type="user", uuid="u3", message={"role": "user", "content": "last needle"}),
    ]))
    write_transcript(later, "t", ["later needle"])
    # Where the read left is below the bound, the stop names the record and the read budget.
    r = tc("grep", "needle", "--max-read-bytes", "3500000", *mode, big)
    assert r.returncode == 3, r.stderr
    assert re.search(r"^warning: scan incomplete: snapshot record needs 1048576 bytes, over the \d+-byte remaining "
                     r"output budget; raise --max-read-bytes above 3500000$", r.stderr.decode(), re.M), r.stderr
    if mode == ["--scan-json"]:
        assert json.loads(r.stdout)["outcome"]["budget"] == "read_bytes"
    # Resumed from the checkpoint that stop left, and in a fresh state directory, the same.
    (tmp_path / "fresh").mkdir()
    for run in (tc, lambda *a: tc_with_home(tmp_path / "fresh", a)):
        r = run("grep", "needle", *mode, big, later)
        assert r.returncode == 0, r.stderr
        assert shown_hits(r, mode) == [(str(big), 0), (str(big), 2), (str(big), 3), (str(later), 0)]
