"""A grep whose later sources are scanned ahead on threads of their own (RE_ZIZAVEZOZI_SCAN_THREADS
of them, set, whatever the machine has) against the same grep with none, which scans each
source in turn:
the same hits, `--scan-json` documents, exit statuses, warnings, checkpoints and index files
(index tokens normalised), cold and repeated, over corpora whose stops fall inside a later
source; and, where a stop comes at a moment of its own (Ctrl-C, the deadline), hits that are
the first ones of the whole scan, and a state directory from which a later grep finds exactly
what a fresh one does."""

import functools
import json
import os
import pathlib
import pickle
import random
import shutil
import signal
import subprocess
import sys
import time

import pytest

import cli_transcripts
from re_zizavezozi import _native

PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(_native.__file__)))
# Threads scanning beside the run's own: none is the scan of each source in its turn.
ONE = 0
MANY = 4
WORDS = ["alpha", "needle", "delta", "omega", "Straße", "kelvin", "zeta", "cargo", "test", "école"]

def entry(kind, session, i, rng):
    stamp = f"2025-01-01T{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}Z"
    text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(1, 8)))
    if kind == "user":
        return {"type": "user", "uuid": f"u{i}", "sessionId": session, "timestamp": stamp,
                "message": {"role": "user", "content": text}}
    if kind == "result":
        return {"type": "user", "uuid": f"r{i}", "sessionId": session, "timestamp": stamp,
                "message": {"role": "user", "content": [{"type": "tool_result", "tool_use_id": f"t{i - 1}",
                                                         "is_error": i % 7 == 0, "content": text}]}}
    return {"type": "assistant", "uuid": f"a{i}", "sessionId": session, "timestamp": stamp,
            "message": {"role": "assistant", "model": "m1", "id": f"m{i}", "type": "message",
                        "content": [{"type": "text", "text": text},
                                    {"type": "tool_use", "id": f"t{i}", "name": "Bash",
                                     "input": {"command": text}}]}}


# No word needs an escape in JSON, so a line is its text put into the bytes json.dumps writes
# for `entry`'s dictionaries, at a fraction of the time (a large source is 60,000 lines).
assert all(json.dumps(w, ensure_ascii=False) == f'"{w}"' for w in WORDS)


@functools.cache
def stamps(n):
    return [f"2025-01-01T{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}Z" for i in range(n)]


def session_lines(session, lines, rng, big_line=0):
    """The lines of `write_session`, drawing from `rng` just as `entry` does."""
    kinds = ["user", "assistant", "result"]
    choice, randint = rng.choice, rng.randint
    stamp = stamps(max(lines, 60_000))
    out = []
    for i in range(lines):
        if big_line and i == lines // 2:
            e = entry(kinds[i % 3], session, i, rng)
            e["message"]["content"] = "needle " + "x" * big_line
            out.append(json.dumps(e, ensure_ascii=False) + "\n")
            continue
        t = stamp[i]
        x = " ".join([choice(WORDS) for _ in range(randint(1, 8))])
        if i % 3 == 0:
            out.append(f'{{"type": "user", "uuid": "u{i}", "sessionId": "{session}", "timestamp": "{t}", '
                       f'"message": {{"role": "user", "content": "{x}"}}}}\n')
        elif i % 3 == 1:
            out.append(f'{{"type": "assistant", "uuid": "a{i}", "sessionId": "{session}", "timestamp": "{t}", '
                       f'"message": {{"role": "assistant", "model": "m1", "id": "m{i}", "type": "message", '
                       f'"content": [{{"type": "text", "text": "{x}"}}, {{"type": "tool_use", "id": "t{i}", '
                       f'"name": "Bash", "input": {{"command": "{x}"}}}}]}}}}\n')
        else:
            error = "true" if i % 7 == 0 else "false"
            out.append(f'{{"type": "user", "uuid": "r{i}", "sessionId": "{session}", "timestamp": "{t}", '
                       f'"message": {{"role": "user", "content": [{{"type": "tool_result", "tool_use_id": '
                       f'"t{i - 1}", "is_error": {error}, "content": "{x}"}}]}}}}\n')
    return out


def write_session(path, session, lines, rng, big_line=0):
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(session_lines(session, lines, rng, big_line))


def corpus_paths(root, sessions):
    return [root / f"-p{k % 3}" / f"{k:08d}-0000-4000-8000-000000000000.jsonl" for k in range(sessions)]


def make_corpus(root, seed, sessions=10, large=(), big_lines=(), growing=()):
    """Sessions newest first in the order written; `large`: positions of sources of 9 MB
    (indexed, and scanned ahead where the read budgets hold them); `big_lines`: positions holding one
    line of 7 MB; `growing`: positions of sources of 2,000 lines whose fourth line is longer
    than any before it (100 KB at the first such position, twice as long at each next), so
    that the run's staging grows there after the source was read ahead."""
    rng = random.Random(seed)
    paths = corpus_paths(root, sessions)
    for k, path in enumerate(paths):
        if k in growing:
            lines = session_lines(f"s{k}", 2_000, rng)
            e = entry("user", f"s{k}", 3, rng)
            e["message"]["content"] = "needle " + "x" * (100_000 << growing.index(k))
            lines[3] = json.dumps(e, ensure_ascii=False) + "\n"
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("".join(lines), encoding="utf-8")
            continue
        lines = 60_000 if k in large else rng.randint(20, 400)
        write_session(path, f"s{k}", lines, rng, 7_000_000 if k in big_lines else 0)
    now = time.time()
    for k, path in enumerate(paths):
        os.utime(path, (now - 100 * k, now - 100 * k))
    return paths


class Runner:
    def __init__(self, tmp_path):
        self.script = tmp_path / "bin" / "tc-transcript"
        self.script.parent.mkdir(exist_ok=True)
        self.script.write_text(f"#!{sys.executable}\nimport sys\nfrom re_zizavezozi.cli import main\nsys.exit(main())\n")
        self.script.chmod(0o755)

    def popen(self, home, args, threads, prefix=(), popen=subprocess.Popen):
        home.mkdir(parents=True, exist_ok=True)
        env = dict(os.environ, HOME=str(home), TZ="UTC", PYTHONPATH=PACKAGE_PARENT,
                   RE_ZIZAVEZOZI_SCAN_THREADS=str(threads))
        return popen([*map(str, prefix), str(self.script), *map(str, args)], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, env=env)

    def run(self, home, args, threads, prefix=()):
        # A run whose process the test does not touch may be a child of the fork server.
        p = self.popen(home, args, threads, prefix, cli_transcripts.ServedPopen)
        out, err = p.communicate(timeout=300)
        return p.returncode, out, err


# A random index token: 16 lowercase hex digits ending a file's name or quoted as a string
# of their own (a token may hold no letter at all), or holding a letter anywhere else; so
# always a whole run of hex digits, found by a search of the bytes mapped to their classes
# (a state directory holds megabytes of index files, compared after every scan).
HEX_CLASS = bytes(0x68 if chr(b) in "0123456789abcdef" else 0x2E for b in range(256))
TOKEN_RUN = b"h" * 16


def tokens_normalised(data):
    kinds = data.translate(HEX_CLASS)
    out, done = [], 0
    at = kinds.find(TOKEN_RUN)
    while at >= 0:
        stop = kinds.find(b".", at + 16)
        if stop < 0:
            stop = len(data)
        if stop - at == 16:
            before, after = data[at - 1:at] if at else b"", data[stop:stop + 1]
            if before == b"-" or before == after == b'"' or not data[at:stop].isdigit():
                out += (data[done:at], b"T")
                done = stop
        at = kinds.find(TOKEN_RUN, stop)
    out.append(data[done:])
    return b"".join(out)


def state_files(home):
    """Every checkpoint and index file of the state directory, by name, tokens normalised."""
    state = pathlib.Path(home) / ".torvane" / "tc-transcript" / "scan" / "stripes-1"
    out = {}
    if not state.exists():
        return out
    for path in sorted(state.rglob("*")):
        rel = path.relative_to(state)
        if rel.parts[0] == "locks":
            continue
        name = tokens_normalised(str(rel).encode()).decode()
        key = name
        while key in out:
            key += "+"
        out[key] = None if path.is_dir() else tokens_normalised(path.read_bytes())
    return dict(sorted(out.items()))


def one_thread_scans(runner, home, args, repeats):
    """The scans without threads ahead, repeated from the state each leaves: each step's
    result and the state files after it."""
    steps = []
    for _ in range(repeats):
        a = runner.run(home, args, ONE)
        steps.append((a, state_files(home)))
    return steps


def shared_one_thread_scans(session_tree, key, runner, tmp_path, args, repeats):
    """`one_thread_scans` over a tree every test reads, run once for all the thread counts
    that compare against them: neither the output nor the state names the home it ran in."""
    def run(d):
        (d / "runs").write_bytes(pickle.dumps(one_thread_scans(runner, tmp_path / f"one-{key}", args, repeats)))

    return pickle.loads((session_tree(key, run) / "runs").read_bytes())


def assert_same_scans(runner, tmp_path, args, repeats=2, tag="", many=MANY, one_thread=None):
    """`one_thread`: the steps of `one_thread_scans` for these arguments, where they were
    run already; else each runs just before the step it is compared with."""
    home = tmp_path / f"many{tag}"
    if one_thread is not None:
        assert len(one_thread) == repeats
    for step in range(repeats):
        if one_thread is None:
            [(a, a_state)] = one_thread_scans(runner, tmp_path / f"one{tag}", args, 1)
        else:
            a, a_state = one_thread[step]
        b = runner.run(home, args, many)
        assert b[0] == a[0], (step, a[2], b[2])
        assert b[1] == a[1], step
        assert b[2] == a[2], step
        assert state_files(home) == a_state, step
    return a


@pytest.fixture(scope="module")
def corpora(session_tree):
    return {"plain": session_tree("ahead-plain", lambda root: make_corpus(root, 1, sessions=12, large=(3, 7)))}


CASES = [
    ([], "the default cap, reached inside a later source"),
    (["--max-matches", "0"], "no stop"),
    (["--max-matches", "12"], "a small cap"),
    (["--pattern", "delta zeta", "--max-matches", "15"], "two capped patterns"),
    (["--max-matches", "0", "--max-read-bytes", "14000000"], "the read budget"),
    (["--max-matches", "0", "--max-source-read-bytes", "12000000"], "the source read budget"),
    (["--max-matches", "0", "--max-events", "70000"], "the event budget"),
    (["--max-matches", "0", "--max-output-bytes", "200000"], "the output budget"),
    (["--max-matches", "0", "--max-sources", "5"], "the source count"),
    (["--max-matches", "0", "--context", "2"], "context windows"),
]
PATTERN = "needle omega"


@pytest.mark.parametrize("flags, what", CASES, ids=[w for _, w in CASES])
@pytest.mark.parametrize("form", ["--scan-json", "--json", "text"])
def test_scanning_ahead_gives_the_one_thread_scan(corpora, tmp_path, flags, what, form):
    runner = Runner(tmp_path)
    args = ["grep", PATTERN, "--all", "--root", corpora["plain"], *flags] + ([] if form == "text" else [form])
    assert_same_scans(runner, tmp_path, args)


SMALL_CASES = [
    (["--max-matches", "0"], "no stop"),
    (["--max-matches", "120"], "a cap reached past the window"),
    (["--max-matches", "0", "--max-output-bytes", "60000"], "the output budget"),
]


@pytest.mark.parametrize("threads", [2, 7], ids=["two threads", "seven threads"])
@pytest.mark.parametrize("flags, what", SMALL_CASES, ids=[w for _, w in SMALL_CASES])
def test_many_small_sources_handed_out_past_the_window(session_tree, tmp_path, threads, flags, what):
    """More small sources than the threads' window reaches, scanned ahead by whichever
    thread is free, the run's own processor's among them."""
    root = session_tree("ahead-small", lambda root: make_corpus(root, 5, sessions=40))
    runner = Runner(tmp_path)
    args = ["grep", PATTERN, "--all", "--root", root, "--scan-json", *flags]
    one = shared_one_thread_scans(session_tree, f"ahead-small-one-{'-'.join(flags)}", runner, tmp_path, args, 2)
    assert_same_scans(runner, tmp_path, args, many=threads, one_thread=one)


def test_a_parse_error_inside_a_later_source(tmp_path):
    root = tmp_path / "projects"
    paths = make_corpus(root, 2, sessions=8, large=(5,))
    with open(paths[4], "a", encoding="utf-8") as f:
        f.write('{"uuid": "no type"}\n')
    runner = Runner(tmp_path)
    _, _, err = assert_same_scans(runner, tmp_path, ["grep", PATTERN, "--all", "--root", root, "--scan-json",
                                                     "--max-matches", "0"])
    assert b"parse_error" in err


def test_lines_whose_staging_the_lent_arena_refuses(tmp_path):
    """Sources whose long lines stage, all of them together, more than the staging lent to
    the scans ahead holds: those it refuses are scanned in their turn."""
    root = tmp_path / "projects"
    make_corpus(root, 3, sessions=8, big_lines=(1, 2, 3, 4, 5, 6))
    runner = Runner(tmp_path)
    assert_same_scans(runner, tmp_path, ["grep", "needle", "--all", "--root", root, "--scan-json", "--max-matches", "0"],
                      repeats=1)


@pytest.mark.parametrize("flags", [["--scan-json"], ["-C", "1"]])
def test_held_hits_past_a_chunk_and_a_line_longer_than_one(tmp_path, flags):
    """Sources scanned ahead whose hits, kept until their turn, fill more than one 64 KiB
    chunk, one of them a line of 100 KB or more: printed as the one-thread scan prints them,
    cold and resumed."""
    root = tmp_path / "projects"
    make_corpus(root, 7, sessions=6, growing=(2, 3, 4))
    runner = Runner(tmp_path)
    assert_same_scans(runner, tmp_path, ["grep", "needle", "--all", "--root", root, "--max-matches", "0", *flags])


def test_large_sources_whose_staging_waits_for_the_earlier_ones(tmp_path):
    """Large sources scanned ahead beside each other, each with a long line: a scan whose
    staging finds the lent room taken waits while an earlier one runs, and the earliest is
    refused and scanned in its turn."""
    root = tmp_path / "projects"
    make_corpus(root, 4, sessions=7, large=(1, 2, 3, 4, 5), big_lines=(1, 2, 3, 4, 5))
    runner = Runner(tmp_path)
    assert_same_scans(runner, tmp_path, ["grep", "needle", "--all", "--root", root, "--scan-json", "--max-matches", "0",
                                         "--max-output-bytes", str(1 << 40)], repeats=1)


@pytest.mark.parametrize("threads", [2, MANY], ids=["two threads", "four threads"])
def test_the_runs_own_staging_is_granted_as_on_one_thread(session_tree, tmp_path, threads):
    """Small sources of one 8 MB matching line each, whose staging (the line's hits at their
    full output) holds a grant of 128 MiB: a few of them scanned ahead fill the owner's cap
    for background work, and the run's own growth then still gets what it gets on one thread,
    neither refused (retained_limit) nor granted less."""
    def build(root):
        rng = random.Random(4)
        now = time.time()
        for k, path in enumerate(corpus_paths(root, 9)):
            # The middle line of 30 is a user entry's, which holds the long text.
            write_session(path, f"s{k}", 30, rng, 8_200_000 if k else 0)
            os.utime(path, (now - 100 * k, now - 100 * k))

    root = session_tree("ahead-staging-grants", build)
    runner = Runner(tmp_path)
    args = ["grep", "needle", "--all", "--root", root, "--scan-json", "--max-matches", "0",
            "--max-output-bytes", str(1 << 40)]
    one = shared_one_thread_scans(session_tree, "ahead-staging-grants-one", runner, tmp_path, args, 1)
    code, out, err = assert_same_scans(runner, tmp_path, args, repeats=1, many=threads, one_thread=one)
    assert (code, err) == (0, b"")
    assert json.loads(out)["outcome"]["progress"]["staging_peak_reserved_bytes"] == 128 << 20


def hits_of(out):
    return [(h["path"], h["i"]) for h in json.loads(out)["matches"]]


@pytest.mark.parametrize("stop", ["ctrl-c", "deadline"])
def test_a_stop_at_its_own_moment_keeps_a_prefix_and_a_usable_state(corpora, session_tree, tmp_path, stop):
    runner = Runner(tmp_path)
    args = ["grep", PATTERN, "--all", "--root", corpora["plain"], "--scan-json", "--max-matches", "0",
            "--max-output-bytes", str(1 << 40)]
    # The whole scan from no state, the same for either stop: run once.
    whole = session_tree("ahead-plain-whole",
                         lambda d: (d / "out").write_bytes(runner.run(tmp_path / "fresh", args, ONE)[1])) / "out"
    expected = hits_of(whole.read_bytes())
    for attempt, delay in enumerate((0.6, 1.0, 1.6)):
        home = tmp_path / f"stopped{attempt}"
        if stop == "deadline":
            status, out, err = runner.run(home, args + ["--timeout-ms", str(int(delay * 1000))], MANY)
        else:
            p = runner.popen(home, args, MANY)
            # The run holds Ctrl-C from before its scan opens the state directory; a signal
            # while a loaded machine is still starting the interpreter would stop Python, not
            # the scan.
            state = home / ".torvane" / "tc-transcript" / "scan"
            deadline = time.monotonic() + 60
            while not state.exists() and p.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(delay)
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=300)
            status = p.returncode
        if status == 3:
            assert (b"deadline reached" if stop == "deadline" else b"cancelled") in err
            got = hits_of(out)
            assert got == expected[:len(got)]
        else:
            assert status == 0 and hits_of(out) == expected
        # What the stop left behind serves a later scan as well as no state at all.
        again = runner.run(home, args, MANY)
        assert again[0] == 0 and hits_of(again[1]) == expected


@pytest.mark.parametrize("flags, threads", [(["--max-matches", "0"], MANY), ([], MANY), (["--max-matches", "0"], 1)],
                         ids=["no stop", "the default cap", "no stop, one thread"])
def test_a_repeated_search_over_sources_grown_since(session_tree, tmp_path, flags, threads):
    """Repeated searches answered from the checkpoints, the large sources' too, ahead of
    their turn (on one thread, where a large source is scanned ahead only as its checkpoint
    answers it, by either thread that scans ahead); then lines appended to a large source
    and to a small one after it, so that the scans after each start from a state their
    predecessor's checkpoint no longer gives."""
    # The sources grow: this test's own copy of them.
    root = shutil.copytree(session_tree("ahead-grown", lambda root: make_corpus(root, 4, sessions=8, large=(2, 5))),
                           tmp_path / "projects")
    paths = corpus_paths(root, 8)
    runner = Runner(tmp_path)
    args = ["grep", PATTERN, "--all", "--root", root, "--scan-json", *flags]
    assert_same_scans(runner, tmp_path, args, repeats=3, many=threads)
    rng = random.Random(5)
    kinds = ["user", "assistant", "result"]
    for k in (2, 3):
        with open(paths[k], "a", encoding="utf-8") as f:
            for i in range(60_000, 60_090):
                f.write(json.dumps(entry(kinds[i % 3], f"s{k}", i, rng), ensure_ascii=False) + "\n")
    assert_same_scans(runner, tmp_path, args, repeats=2, many=threads)


# Runs the command line in this process and reports on its last line of standard error the
# bytes the process read meanwhile (rchar: every read, the transcripts' and the state files'),
# after a first run that imports what every run imports. Given with -c, so that a run the
# test does not trace is a child of the fork server.
READS_PROBE = """
import os
import sys
from re_zizavezozi.cli import main
def rchar():
    with open("/proc/self/io") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("rchar:"))
argv, sys.argv = sys.argv, [sys.argv[0], "--version"]
kept, null = os.dup(1), os.open(os.devnull, os.O_WRONLY)
os.dup2(null, 1)
main()
os.dup2(kept, 1)
sys.argv = argv
before = rchar()
status = main()
sys.stderr.write("rchar %d\\n" % (rchar() - before))
sys.exit(status)
"""
STRACE = shutil.which("strace")


@pytest.fixture(scope="module")
def budget_corpus(session_tree):
    return session_tree("ahead-budgets-growing",
                        lambda root: make_corpus(root, 9, sessions=44, large=(12, 30), growing=(1, 2, 3, 4)))


# The budgets stop inside a source whose staging grows, inside the first large source (past
# the sources whose staging grows, 3.6 MB, where the read-ahead given up comes to more than
# a refill), inside the second large one, and nowhere (the corpus is 36 MB).
@pytest.mark.parametrize("threads", [ONE, 2, MANY])
@pytest.mark.parametrize("budget", [2_000_000, 5_000_000, 25_000_000, 60_000_000])
@pytest.mark.parametrize("flags", [["--max-matches", "0"], ["--max-matches", "1"], []],
                         ids=["no cap", "a cap of one", "the default cap"])
def test_reads_and_opens_stay_within_the_budgets(budget_corpus, session_tree, tmp_path, threads, budget, flags):
    """What a grep reads of its process's files stays within its source read budget and a
    refill's worth, whatever it read ahead and gave up, on any number of threads; uncapped, it
    opens each transcript it counts, once, and no other; capped, its scans ahead may open
    sources it never comes to, but no more than --max-sources lets it (held here to the
    sources the one-thread run counts, which leaves that run as it is); and it finds what the
    one-thread run finds."""
    runner = Runner(tmp_path)
    runner.script = pathlib.Path(sys.executable)
    args = ["-c", READS_PROBE, "grep", PATTERN, "--all", "--root", budget_corpus, "--scan-json",
            "--max-source-read-bytes", str(budget), *flags]
    trace = tmp_path / "opens"
    prefix = [STRACE, "-f", "-qq", "-e", "trace=openat", "-o", trace] if STRACE else []
    [(one, _)] = shared_one_thread_scans(session_tree, f"budgets-{budget}-{'-'.join(flags) or 'default'}",
                                         runner, tmp_path, args, 1)
    capped = flags != ["--max-matches", "0"]
    counted = json.loads(one[1])["outcome"]["progress"]
    held = ["--max-sources", str(counted["sources"])]
    for k, run_args in enumerate([args, args + held] if capped else [args]):
        status, out, err = runner.run(tmp_path / f"run{k}", run_args, threads, prefix)
        assert (status, out) == one[:2], err
        lines = err.decode().splitlines()
        assert lines[:-1] == one[2].decode().splitlines()[:-1]
        assert lines[-1].startswith("rchar ")
        assert int(lines[-1].split()[1]) <= budget + (1 << 20)
        if STRACE:
            opened = [l for l in trace.read_text().splitlines()
                      if str(budget_corpus) in l and ".jsonl" in l and "= -1" not in l]
            if not capped:
                assert len(opened) == counted["source_opens"]
            elif run_args != args:
                assert counted["source_opens"] <= len(opened) <= counted["sources"]


# Makes the n-th thread the process asks for (and every later one) a refusal, as an
# address-space or thread limit would.
REFUSING_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
static int calls;
int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*f)(void *), void *arg) {
    static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!real) real = (int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *))dlsym(RTLD_NEXT, "pthread_create");
    const char *at = getenv("REFUSE_THREAD_AT");
    if (at && ++calls >= atoi(at)) return EAGAIN;
    return real(t, a, f, arg);
}
"""


def test_a_thread_the_system_refuses_never_aborts_the_grep(tmp_path):
    """Whichever thread is refused (the scan pool's, a scan ahead's, an index writer's), the
    grep prints every hit the grep with all its threads prints, and says what it went without
    in warnings: a scan thread refused leaves each source to its turn, once said."""
    shim_c = tmp_path / "refuse.c"
    shim_c.write_text(REFUSING_SHIM)
    shim = tmp_path / "refuse.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(shim), str(shim_c), "-ldl"], check=True)
    root = tmp_path / "projects"
    make_corpus(root, 5, sessions=8, large=(3,))
    runner = Runner(tmp_path)
    args = ["grep", PATTERN, "--all", "--root", root, "--max-matches", "0"]
    expected = runner.run(tmp_path / "plain", args, MANY)
    assert expected[0] == 0, expected[2]
    fell_back = 0
    for at in range(1, 16):
        home = tmp_path / f"at{at}"
        home.mkdir()
        env = dict(os.environ, HOME=str(home), TZ="UTC", PYTHONPATH=PACKAGE_PARENT,
                   RE_ZIZAVEZOZI_SCAN_THREADS=str(MANY), LD_PRELOAD=str(shim), REFUSE_THREAD_AT=str(at))
        done = subprocess.run([str(runner.script), *map(str, args)], env=env, capture_output=True, timeout=300)
        assert (done.returncode, done.stdout) == expected[:2], (at, done.stderr)
        warnings = done.stderr.decode().splitlines()
        assert all(w.startswith("warning: ") for w in warnings), (at, done.stderr)
        refused = [w for w in warnings if w.startswith("warning: scan threads could not start: ")]
        assert refused in ([], [SCAN_THREADS_REFUSED]), (at, done.stderr)
        fell_back += len(refused)
    assert fell_back > 0


SCAN_THREADS_REFUSED = "warning: scan threads could not start: Resource temporarily unavailable; sources scanned in turn"


def refuse_every_thread():
    # glibc gives each new thread a stack of the soft stack limit: one of 100 TiB can never be
    # mapped, whatever the overcommit policy or the user, while the main thread's stack grows
    # as it always does.
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_STACK)
    resource.setrlimit(resource.RLIMIT_STACK, (100 << 40 if hard == resource.RLIM_INFINITY else hard, hard))


@pytest.mark.parametrize("threads", [ONE, MANY], ids=["no scan threads", "four scan threads"])
def test_a_grep_whose_scan_threads_the_system_refuses(session_tree, tmp_path, threads):
    """Every thread the process asks for is refused: a grep that wants scan threads scans each
    source in its turn and says so once; one of no scan threads builds no pool and has nothing
    to say. Either prints what the grep with its threads prints."""
    root = session_tree("ahead-small", lambda root: make_corpus(root, 5, sessions=40))
    runner = Runner(tmp_path)
    args = ["grep", PATTERN, "--all", "--root", root, "--scan-json", "--max-matches", "0"]
    expected = runner.run(tmp_path / "plain", args, MANY)
    assert expected[0] == 0 and expected[2] == b"", expected[2]
    p = runner.popen(tmp_path / "refused", args, threads,
                     popen=functools.partial(subprocess.Popen, preexec_fn=refuse_every_thread))
    out, err = p.communicate(timeout=300)
    assert (p.returncode, out) == expected[:2], err
    assert err.decode().splitlines() == ([SCAN_THREADS_REFUSED] if threads else []), err


RARE = "quokka sighting"


def rchar_of(err):
    last = err.decode().splitlines()[-1]
    assert last.startswith("rchar ")
    return int(last.split()[1])


@pytest.mark.parametrize("threads", [1, MANY], ids=["one thread", "four threads"])
def test_a_new_query_over_indexed_sources_reads_the_blocks_that_may_match(session_tree, tmp_path, threads):
    """A query no checkpoint holds a layer of, over sources an earlier query indexed: the
    large sources are served from their indexes, reading only the blocks whose postings
    allow a match, with the hits a fresh search finds; the same with the scans ahead (on
    one thread, a large source is served ahead of its turn from its index) as without."""
    def build(root):
        paths = make_corpus(root, 6, sessions=8, large=(1, 4, 6))
        with open(paths[4], "a", encoding="utf-8") as f:
            e = entry("user", "s4", 60_000, random.Random(6))
            e["message"]["content"] = f"a {RARE} at last"
            f.write(json.dumps(e) + "\n")

    root = session_tree("ahead-rare", build)
    paths = corpus_paths(root, 8)
    large = (1, 4, 6)
    small = sum(p.stat().st_size for k, p in enumerate(paths) if k not in large)
    indexed = sum(paths[k].stat().st_size for k in large)
    runner = Runner(tmp_path)
    runner.script = pathlib.Path(sys.executable)
    common = ["--all", "--root", root, "--scan-json", "--max-matches", "0"]
    first = ["-c", READS_PROBE, "grep", PATTERN, *common]
    new = ["-c", READS_PROBE, "grep", RARE, *common, "--context", "1"]
    queries = (first, new, new)

    def one_thread_runs(d):
        # The scans without threads ahead that either thread count compares against: the
        # same commands over the same sources, each from the same state, so run once.
        fresh = runner.run(tmp_path / "fresh", new, ONE)
        steps = []
        for args in queries:
            a = runner.run(tmp_path / "one", args, ONE)
            steps.append((a, state_files(tmp_path / "one")))
        (d / "runs").write_bytes(pickle.dumps((fresh, steps)))

    fresh, steps = pickle.loads((session_tree("ahead-rare-one-thread", one_thread_runs) / "runs").read_bytes())
    assert fresh[0] == 0, fresh[2]
    assert json.loads(fresh[1])["counts"] == [1]
    home = tmp_path / "many"
    reads = []
    for step, (args, (a, a_state)) in enumerate(zip(queries, steps)):
        b = runner.run(home, args, threads)
        assert (b[0], b[1]) == (a[0], a[1]), b[2]
        assert b[2].splitlines()[:-1] == a[2].splitlines()[:-1]
        assert state_files(home) == a_state
        reads.append((rchar_of(a[2]), rchar_of(b[2])))
        if step > 0:
            assert hits_of(b[1]) == hits_of(fresh[1])
            progress = json.loads(b[1])["outcome"]["progress"]
            assert progress["cache_hits"] >= len(large)
    # The first search reads every source; the new query reads the small ones, the
    # checkpoints and, of the large ones, little more than the block that holds the hit.
    assert min(reads[0]) >= small + indexed
    for one, many in reads[1:]:
        assert max(one, many) <= small + indexed // 8, reads


def capped_corpus(root):
    """Twelve sources, the sixth of them large, each ending in a line that holds RARE."""
    paths = make_corpus(root, 12, sessions=12, large=(5,))
    for k, path in enumerate(paths):
        e = entry("user", f"s{k}", 70_000, random.Random(k))
        e["message"]["content"] = f"a {RARE} at the end"
        stat = path.stat()
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(e) + "\n")
        os.utime(path, (stat.st_atime, stat.st_mtime))


# What each cap stops: (pattern, cap from the hits of the uncapped search by source, the
# sources the scan counts).
CAPPED = {
    "inside the first source": (PATTERN, lambda hits: hits[0] // 2, 1),
    "between sources": (RARE, lambda hits: 3, 3),
    "inside the large source": (PATTERN, lambda hits: sum(hits[:5]) + hits[5] // 2, 6),
    "fewer hits than the default cap": (RARE, None, 12),
}


@pytest.mark.parametrize("case", CAPPED)
def test_a_capped_grep_scans_ahead_as_it_does_in_turn(session_tree, tmp_path, case):
    """Under a cap, sources are scanned ahead too and taken in their order; what was scanned
    past the source the cap stops in is thrown away: the output, the structured document and
    the state directory are the one-thread run's, cold and resumed, wherever the cap stops."""
    root = session_tree("ahead-capped", capped_corpus)
    paths = corpus_paths(root, 12)
    runner = Runner(tmp_path)
    pattern, cap, sources = CAPPED[case]
    flags = []
    if cap is not None:
        def uncapped(d):
            args = ["grep", PATTERN, "--all", "--root", root, "--scan-json", "--max-matches", "0"]
            (d / "out").write_bytes(runner.run(tmp_path / "uncapped", args, ONE)[1])

        hits = [h["path"] for h in json.loads((session_tree("ahead-capped-hits", uncapped) / "out").read_bytes())["matches"]]
        by_source = [sum(1 for h in hits if h.endswith(p.name)) for p in paths]
        assert by_source[0] >= 2 and by_source[5] >= 2, by_source
        flags = ["--max-matches", str(cap(by_source))]
    args = ["grep", pattern, "--all", "--root", root, "--scan-json", *flags]
    status, out, _ = assert_same_scans(runner, tmp_path, args)
    assert (status, json.loads(out)["outcome"]["progress"]["sources"]) == (0, sources)
    # What it reads, the sources scanned ahead and thrown away among them, stays within a
    # source read budget that leaves the one-thread run as it is: what that run reads, and
    # the room of a checkpoint and a little more.
    runner.script = pathlib.Path(sys.executable)
    cold = runner.run(tmp_path / "cold", ["-c", READS_PROBE, *args], ONE)
    budget = json.loads(cold[1])["outcome"]["progress"]["source_bytes"] + (9 << 20)
    budgeted = ["-c", READS_PROBE, *args, "--max-source-read-bytes", str(budget)]
    for threads in (ONE, MANY):
        got = runner.run(tmp_path / f"budgeted-{threads}", budgeted, threads)
        assert got[:2] == cold[:2], got[2]
        assert rchar_of(got[2]) <= budget + (1 << 20)
