"""`WatchTailer` over real, growing and truncated transcript trees."""

import collections
import json
import os
import random
import subprocess
import sys
import threading
import time

import pytest

import re_zizavezozi._native as native
from re_zizavezozi._native import WatchTailer


def entry(n, session="s", kind="user", **extra):
    record = {"type": kind, "uuid": f"u{n}", "sessionId": session, "timestamp": "2025-01-01T00:00:00Z",
              "message": {"role": "user", "content": f"prompt {n}"}}
    record.update(extra)
    return json.dumps(record)


def append(path, *lines, end="\n"):
    with open(path, "a", encoding="utf-8") as f:
        f.write("".join(line + end for line in lines))


def uuids(ticked):
    return [event.meta.uuid for _, _, _, event in ticked]


@pytest.fixture
def root(tmp_path):
    (tmp_path / "p1").mkdir()
    (tmp_path / "p2").mkdir()
    append(tmp_path / "p1" / "a.jsonl", entry(1), entry(2))
    append(tmp_path / "p2" / "b.jsonl", entry(3, session=""))
    return tmp_path


def test_new_follower():
    tailer = WatchTailer()
    assert tailer.snapshot() == {"primed": False, "cursors": {}}
    assert tailer.tick([]) == []
    assert tailer.snapshot() == {"primed": True, "cursors": {}}


def test_first_tick_skips_existing_content_then_follows_appends(root):
    tailer = WatchTailer()
    assert tailer.tick([str(root)]) == []
    snap = tailer.snapshot()
    assert snap["primed"] is True
    assert set(snap["cursors"]) == {str(root / "p1" / "a.jsonl"), str(root / "p2" / "b.jsonl")}
    for path, cursor in snap["cursors"].items():
        assert list(cursor) == ["offset", "size", "mtime", "session_id", "seen"]
        assert cursor["offset"] == cursor["size"] == os.path.getsize(path)
        assert cursor["mtime"] == pytest.approx(os.stat(path).st_mtime, abs=1e-6)
        assert cursor["session_id"] is None and cursor["seen"] == []

    append(root / "p1" / "a.jsonl", entry(4), entry(5))
    got = tailer.tick((str(root),))
    assert [(p, s, side) for p, s, side, _ in got] == [(str(root / "p1" / "a.jsonl"), "s", False)] * 2
    assert uuids(got) == ["u4", "u5"]
    assert type(got[0][3]).__name__ == "UserEvent"
    assert got[0][3].text == "prompt 4"
    assert tailer.tick([str(root)]) == []
    cursor = tailer.snapshot()["cursors"][str(root / "p1" / "a.jsonl")]
    assert cursor["seen"] == ["u4", "u5"] and cursor["session_id"] == "s"


def test_from_start_reads_everything_in_path_order(root):
    tailer = WatchTailer()
    got = tailer.tick([str(root)], from_start=True)
    assert uuids(got) == ["u1", "u2", "u3"]
    # An entry without a session id takes the file's stem.
    assert [s for _, s, _, _ in got] == ["s", "s", "b"]
    # Files that appear after the first tick are read whole.
    (root / "p0").mkdir()
    append(root / "p0" / "new.jsonl", entry(6))
    assert uuids(tailer.tick([str(root)])) == ["u6"]


def test_partial_line_waits_for_its_line_feed(root):
    tailer = WatchTailer()
    tailer.tick([str(root)])
    path = root / "p1" / "a.jsonl"
    before = os.path.getsize(path)
    half = entry(7)
    append(path, half[:10], end="")
    assert tailer.tick([str(root)]) == []
    assert tailer.snapshot()["cursors"][str(path)]["offset"] == before
    append(path, half[10:], end="")
    assert tailer.tick([str(root)]) == []
    append(path, "", end="\n")
    assert uuids(tailer.tick([str(root)])) == ["u7"]
    assert tailer.tick([str(root)]) == []


def test_truncated_file_starts_over_and_repeats_are_dropped(root):
    tailer = WatchTailer()
    path = root / "p1" / "a.jsonl"
    assert uuids(tailer.tick([str(root)], from_start=True)) == ["u1", "u2", "u3"]
    append(path, entry(2), entry(8), "", "   ", "not json", "[1]", json.dumps({"type": "user"}))
    assert uuids(tailer.tick([str(root)])) == ["u8"]
    path.write_text(entry(1) + "\n")
    got = tailer.tick([str(root)])
    assert uuids(got) == ["u1"]
    cursor = tailer.snapshot()["cursors"][str(path)]
    assert cursor["seen"] == ["u1"] and cursor["offset"] == os.path.getsize(path)


def test_seen_ids_are_capped_oldest_first(tmp_path):
    path = tmp_path / "big.jsonl"
    append(path, *(entry(i) for i in range(4100)))
    tailer = WatchTailer()
    assert len(tailer.tick([str(tmp_path)], from_start=True)) == 4100
    seen = tailer.snapshot()["cursors"][str(path)]["seen"]
    assert len(seen) == 4096 and seen[0] == "u4" and seen[-1] == "u4099"


def test_mode_and_other_entries_are_followed(tmp_path):
    path = tmp_path / "m.jsonl"
    append(path, json.dumps({"type": "permission-mode", "permissionMode": "plan", "sessionId": "ms"}),
           json.dumps({"type": "summary", "summary": "x"}), json.dumps({"type": "summary", "summary": "x"}))
    got = WatchTailer().tick([str(tmp_path)], from_start=True)
    assert [type(e).__name__ for _, _, _, e in got] == ["ModeEvent", "OtherEvent", "OtherEvent"]
    # Other entries carry no session id: they take the one the file gave last.
    assert [s for _, s, _, _ in got] == ["ms", "ms", "ms"]


def test_subagent_transcripts_are_sidechains_of_their_session(tmp_path):
    agents = tmp_path / "proj" / "sess-1" / "subagents"
    agents.mkdir(parents=True)
    append(agents / "agent-7.jsonl", entry(1, session=""))
    append(agents / "._agent-7.jsonl", entry(2))
    append(agents / "agent-7.txt", entry(3))
    got = WatchTailer().tick([str(tmp_path)], from_start=True)
    assert [(p, s, side) for p, s, side, _ in got] == [(str(agents / "agent-7.jsonl"), "sess-1", True)]


def test_links_unreadable_files_and_odd_names(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    append(real / "r.jsonl", entry(1))
    watched = tmp_path / "watched"
    watched.mkdir()
    (watched / "dirlink").symlink_to(real, target_is_directory=True)
    (watched / "dangling.jsonl").symlink_to(tmp_path / "gone.jsonl")
    (watched / "filelink.jsonl").symlink_to(real / "r.jsonl")
    odd = os.path.join(os.fsencode(watched), b"\xff.jsonl")
    with open(odd, "w") as f:
        f.write(entry(2) + "\n")
    got = WatchTailer().tick([str(watched), str(tmp_path / "missing")], from_start=True)
    # A linked directory is not walked; a linked file is followed; a dangling one skipped.
    paths = [p for p, _, _, _ in got]
    assert sorted(paths) == paths
    assert str(watched / "filelink.jsonl") in paths
    assert not any("dirlink" in p for p in paths)
    odd_text = str(watched) + "/\ufffd.jsonl"
    assert odd_text in paths
    assert [s for p, s, _, _ in got if p == odd_text] == ["s"]


def test_unreadable_file_is_skipped_until_readable(tmp_path, ran_bound_by_file_modes):
    if ran_bound_by_file_modes:
        return
    path = tmp_path / "locked.jsonl"
    append(path, entry(1))
    path.chmod(0)
    tailer = WatchTailer()
    assert tailer.tick([str(tmp_path)], from_start=True) == []
    path.chmod(0o600)
    assert uuids(tailer.tick([str(tmp_path)])) == ["u1"]


def test_each_event_keeps_only_its_own_entry(root):
    got = WatchTailer().tick([str(root)], from_start=True)
    events = [e for _, _, _, e in got]
    assert events[0] != events[1]
    assert events[0] == WatchTailer().tick([str(root)], from_start=True)[0][3]


@pytest.mark.parametrize("call, error, fragment", [
    (lambda t: t.tick("root"), TypeError, "argument 'roots'"),
    (lambda t: t.tick(["a", 1]), TypeError, "argument 'roots'"),
    (lambda t: t.tick(None), TypeError, "roots"),
    (lambda t: t.tick([], from_start=1), TypeError, "argument 'from_start'"),
    (lambda t: t.tick([], from_start=None), TypeError, "argument 'from_start'"),
    (lambda t: t.tick([], True, 3), TypeError, "positional"),
    (lambda t: WatchTailer(1), TypeError, "positional"),
])
def test_argument_errors_leave_the_state_untouched(call, error, fragment):
    tailer = WatchTailer()
    with pytest.raises(error, match=fragment):
        call(tailer)
    assert tailer.snapshot()["primed"] is False


def test_concurrent_use_fails_at_once(tmp_path):
    # The worker's tick reads a large file with the interpreter lock released; meanwhile
    # this thread finds the follower held and is refused without waiting.
    big = tmp_path / "big.jsonl"
    append(big, *(entry(i) for i in range(40000)))
    tailer = WatchTailer()
    errors, got = [], []

    def ticking():
        while not got:
            try:
                got.append(tailer.tick([str(tmp_path)], from_start=True))
            except RuntimeError as e:  # this thread's own short ticks hold it too
                assert str(e) == "Already borrowed"

    worker = threading.Thread(target=ticking)
    worker.start()
    while worker.is_alive():
        for call in (tailer.snapshot, lambda: tailer.tick([])):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
    worker.join()
    assert len(got[0]) == 40000
    assert set(errors) <= {"Already borrowed", "Already mutably borrowed"}
    assert errors, "the follower was never found in use"


def test_docstrings():
    assert WatchTailer.__text_signature__ == "()"
    assert WatchTailer.__doc__.startswith("A stateful tail over the transcript tree")
    assert WatchTailer.tick.__text_signature__ == "($self, roots, from_start=False)"
    assert WatchTailer.tick.__doc__.startswith("Run one poll step over `roots`")
    assert "TailState" in WatchTailer.snapshot.__doc__
    assert "WatchTailer" in native.__all__


def remake(path, how, content):
    """Gives the transcript at `path` the text `content`: appended to it (when `content`
    begins with what it holds), written over it in place or renamed over it. "deleted and
    made again" only deletes it and returns True: the caller writes `content` once a tick
    has seen it gone."""
    if how == "appended":
        old = path.read_text()
        assert content.startswith(old)
        append(path, content[len(old):], end="")
    elif how == "rewritten in place":
        inode = os.stat(path).st_ino
        path.write_text(content)
        assert os.stat(path).st_ino == inode
    elif how == "renamed over":
        (path.parent / "s.tmp").write_text(content)
        os.replace(path.parent / "s.tmp", path)
    else:
        path.unlink()
        return True
    return False


def lines_of(ids, session="s"):
    return "".join(entry(i, session=session) + "\n" for i in ids)


OLD = range(20)
# How the transcript comes to hold its new text, what that text is, and the ids a follower
# that read the 20 old entries prints then: the new ones only while the old bytes are still
# there; all of them again from a file cut shorter than what was read; from a file whose
# old bytes changed, each id it has not printed yet.
REMADE = [(how, content, want) for how in ("appended", "rewritten in place", "renamed over", "deleted and made again")
          for content, want in [(lines_of(range(23)), list(range(20, 23)))]] + [
    (how, content, want) for how in ("rewritten in place", "renamed over", "deleted and made again")
    for content, want in [(lines_of(range(10)), list(range(10))),
                          (lines_of([99, *range(23)]), [99, 20, 21, 22]),
                          (lines_of(range(23), session="new"), list(range(20, 23)))]]


@pytest.mark.parametrize("how, content, want", REMADE,
                         ids=[f"{how}, {len(c.splitlines())} lines, {len(w)} printed" for how, c, w in REMADE])
def test_a_remade_transcript_prints_only_what_it_did_not_print(tmp_path, how, content, want):
    path = tmp_path / "s.jsonl"
    path.write_text(lines_of(OLD))
    tailer = WatchTailer()
    assert uuids(tailer.tick([str(tmp_path)], from_start=True)) == [f"u{i}" for i in OLD]
    if remake(path, how, content):
        assert tailer.tick([str(tmp_path)]) == []
        assert tailer.snapshot()["cursors"][str(path)]["offset"] == len(lines_of(OLD))  # kept while gone
        path.write_text(content)
    got = tailer.tick([str(tmp_path)])
    assert uuids(got) == [f"u{i}" for i in want]
    cursor = tailer.snapshot()["cursors"][str(path)]
    assert cursor["offset"] == cursor["size"] == len(content)
    assert tailer.tick([str(tmp_path)]) == []


def test_cursors_of_deleted_files_are_kept(root):
    tailer = WatchTailer()
    tailer.tick([str(root)])
    cursors = tailer.snapshot()["cursors"]
    (root / "p2" / "b.jsonl").unlink()
    assert tailer.tick([str(root)]) == []
    assert tailer.snapshot()["cursors"] == cursors
    # Made again with what it held and more, it goes on where it was.
    append(root / "p2" / "b.jsonl", entry(3, session=""), entry(9))
    assert uuids(tailer.tick([str(root)])) == ["u9"]


# Soak: writers append, truncate, rewrite, rename over and delete transcripts while a
# follower reads them. Before a writer destroys a generation of a file it waits until the
# follower has reported all of it, so every complete line written must be reported, once.
# Shared with the command line's soak and the benchmark.

# json.dumps' own quoting of a string: a line is the bytes json.dumps writes for the record,
# built without the encoder's walk of it (the churn writes 450,000 lines).
_quoted = json.encoder.encode_basestring_ascii


def soak_line(name, gen, seq):
    return (f'{{"uuid": {_quoted(f"{name}-g{gen:05d}-s{seq:06d}")}, "type": "user", "sessionId": "soak", '
            f'"timestamp": "2025-01-01T00:00:00Z", '
            f'"message": {{"role": "user", "content": {_quoted(f"line {seq} of {name}, generation {gen}")}}}}}\n')


class SoakFile:
    def __init__(self, path):
        self.path = path
        self.gen = 0
        self.lines = 0  # lines of the current generation
        self.exists = False


class Soak:
    OPS = ("append", "append", "append", "append", "truncate", "rewrite", "rename", "delete")

    def __init__(self, root, files=50, writers=5, seed=28):
        self.root = root
        self.files = [SoakFile(root / f"p{i % 7}" / f"t{i:03d}.jsonl") for i in range(files)]
        for f in self.files:
            f.path.parent.mkdir(parents=True, exist_ok=True)
        self.writers = writers
        self.seed = seed
        self.written = set()
        self.reported = collections.Counter()
        self.cond = threading.Condition()
        self.ops = collections.Counter()

    def report(self, ids):
        if ids:
            with self.cond:
                self.reported.update(ids)
                self.cond.notify_all()

    def wait_reported(self, ids, timeout=30.0):
        with self.cond:
            done = self.cond.wait_for(lambda: all(u in self.reported for u in ids), timeout)
        missing = [u for u in ids if u not in self.reported]
        assert done, f"{len(missing)} lines never reported, e.g. {missing[:3]}"

    def current_ids(self, f):
        return [json.loads(soak_line(f.path.stem, f.gen, s))["uuid"] for s in range(f.lines)]

    def lines_of(self, f, count):
        text = "".join(soak_line(f.path.stem, f.gen, s) for s in range(f.lines, f.lines + count))
        with self.cond:
            self.written.update(json.loads(line)["uuid"] for line in text.splitlines())
        f.lines += count
        return text.encode()

    def new_generation(self, f):
        self.wait_reported(self.current_ids(f))
        f.gen += 1
        f.lines = 0

    def step(self, f, rng):
        op = rng.choice(self.OPS) if f.exists else "append"
        self.ops[op] += 1
        if op == "append":
            if not f.exists:
                f.gen += 1
                f.lines = 0
                f.exists = True
            data = self.lines_of(f, rng.randint(1, 4))
            with open(f.path, "ab") as out:
                cut = rng.randrange(len(data)) if rng.random() < 0.3 else 0
                if cut:  # a partial line is on disk for a moment
                    out.write(data[:cut])
                    out.flush()
                    time.sleep(0.001)
                out.write(data[cut:])
            return
        old = f.lines
        self.new_generation(f)
        if op == "delete":
            f.path.unlink()
            f.exists = False
            return
        # Mostly at least as long as the generation it replaces.
        data = self.lines_of(f, max(1, old + rng.randint(-2, 3)))
        if op == "truncate":
            os.truncate(f.path, 0)
            time.sleep(0.001)
            with open(f.path, "ab") as out:
                out.write(data)
        elif op == "rewrite":
            with open(f.path, "wb") as out:
                out.write(data)
        else:
            tmp = f.path.with_suffix(".tmp")
            tmp.write_bytes(data)
            os.replace(tmp, f.path)

    def run(self, seconds):
        """Runs the writers for `seconds`, then waits until every line written is reported."""
        deadline = time.monotonic() + seconds
        errors = []

        def writer(k):
            rng = random.Random(self.seed * 1000 + k)
            mine = self.files[k::self.writers]
            try:
                while time.monotonic() < deadline:
                    self.step(rng.choice(mine), rng)
                    time.sleep(rng.random() * 0.002)
            except BaseException as e:  # noqa: BLE001 - shown by the main thread
                errors.append(e)

        threads = [threading.Thread(target=writer, args=(k,)) for k in range(self.writers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            raise errors[0]
        with self.cond:
            pending = list(self.written)
        self.wait_reported(pending)

    def check(self):
        with self.cond:
            reported = dict(self.reported)
        assert not set(reported) - self.written, "lines reported that were never written"
        twice = [u for u, n in reported.items() if n > 1]
        assert not twice, f"{len(twice)} lines reported more than once, e.g. {twice[:3]}"
        assert len(reported) == len(self.written)


def churn(root, settle, rss, rounds=6, files=50, lines=1500, same_paths=False):
    """Rounds of `files` new transcripts of `lines` entries each, reported and then
    deleted; `settle(n)` lets the follower catch up until it reported n entries in the
    round (n = 0: until it saw the deletions). With `same_paths` each round makes its
    transcripts again at the paths of the first, with entries of its own. Returns the
    resident size after each round."""
    sizes = []
    for r in range(rounds):
        paths = [root / "churn" / f"r{0 if same_paths else r:03d}-{i:03d}.jsonl" for i in range(files)]
        for path in paths:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("".join(soak_line(path.stem, r, s) for s in range(lines)))
        settle(files * lines)
        for path in paths:
            path.unlink()
        settle(0)
        sizes.append(rss())
    return sizes


def self_rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class TailerFollower:
    """A WatchTailer ticking on its own thread."""

    def __init__(self, root, soak):
        self.tailer = WatchTailer()
        self.root = str(root)
        self.soak = soak
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.loop)
        self.tailer.tick([self.root], from_start=True)
        self.thread.start()

    def loop(self):
        while not self.stopping.is_set():
            self.soak.report([event.meta.uuid for _, _, _, event in self.tailer.tick([self.root])])
            time.sleep(0.002)

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for _ in range(3):  # nothing may come again
            self.soak.report([event.meta.uuid for _, _, _, event in self.tailer.tick([self.root])])


def test_soak_writers_and_a_follower(tmp_path):
    soak = Soak(tmp_path)
    follower = TailerFollower(tmp_path, soak)
    try:
        soak.run(seconds=3.0)
    finally:
        follower.stop()
    soak.check()
    assert all(soak.ops[op] for op in Soak.OPS), soak.ops
    # A cursor for every transcript that was ever there, deleted or not.
    assert set(follower.tailer.snapshot()["cursors"]) == {str(f.path) for f in soak.files if f.gen}


def sizes_while_files_come_and_go(root):
    tailer = WatchTailer()
    tailer.tick([str(root)])
    files, lines = 10, 4200  # more entries than a cursor remembers ids of, in every round

    def settle(n):
        got = 0
        while True:
            got += len(tailer.tick([str(root)]))
            if got >= n:
                break
        assert got == n
        if n == 0:
            assert len(tailer.snapshot()["cursors"]) == files

    return churn(root, settle, self_rss, files=files, lines=lines, same_paths=True)


def test_memory_stays_flat_while_files_come_and_go(tmp_path):
    # In a process of its own: what earlier tests left in this one (the memory the parser
    # keeps across parses, filled in part by blocks they still hold) moves its resident size
    # by more than the bound below, which is about this tailer alone.
    script = (f"import pathlib, sys; sys.path.insert(0, {os.path.dirname(__file__)!r}); import test_watch; "
              f"print(*test_watch.sizes_while_files_come_and_go(pathlib.Path({str(tmp_path)!r})))")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    sizes = [int(size) for size in out.stdout.split()]
    # The cursors of the deleted files stay, each with its ids capped from the first round
    # on; what one round reads is about 8 MB of lines.
    assert sizes[-1] - sizes[1] < 6 << 20, [s >> 20 for s in sizes]
