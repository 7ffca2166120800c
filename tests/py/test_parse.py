"""The parse entry points and parse streams: argument errors, results, filtering while
parsing, which calls give the interpreter lock up, streams over many files, dropped
streams and the parse pool's threads."""

import gc
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from re_zizavezozi import _native

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
(ROLLOUT,) = (EXAMPLES / "codex" / "sessions").rglob("rollout-*.jsonl")
SESSIONS = sorted((EXAMPLES / "projects").glob("*/*.jsonl"))

DROP_ALL = json.dumps({"clauses": [{"predicate": {"kind": "KindIs", "kinds": []}, "action": "drop", "negate": True}]})
TAG_ALL = json.dumps({"clauses": [{"predicate": {"kind": "KindIs", "kinds": []}, "action": "tag", "negate": True,
                                   "label": "all"}]})
DROP_USERS = json.dumps({"clauses": [{"predicate": {"kind": "KindIs", "kinds": ["user"]}, "action": "drop"}]})


def user_line(i: int, text: str = "hello") -> str:
    return json.dumps({"type": "user", "uuid": f"u{i}", "sessionId": "s", "timestamp": "2025-01-02T03:04:05Z",
                       "message": {"content": f"{text} {i}"}})


def mode_line() -> str:
    return json.dumps({"type": "mode", "sessionId": "s", "mode": "plan"})


def transcript_bytes(n: int) -> bytes:
    return "\n".join(user_line(i) if i % 2 else mode_line() for i in range(n)).encode()


def kinds(transcript) -> list[str]:
    return [type(e).__name__ for e in transcript.events]


# ---- parse_bytes ----

def test_empty_bytes_give_an_empty_torvane_transcript():
    t = _native.parse_bytes(b"")
    assert len(t.events) == 0 and t.provider == "torvane" and t.path is None and t.mtime == 0.0


def test_parse_bytes_reads_a_session_and_a_rollout():
    t = _native.parse_bytes(raw=transcript_bytes(4))
    assert kinds(t) == ["ModeEvent", "UserEvent", "ModeEvent", "UserEvent"]
    for path in SESSIONS:
        assert len(_native.parse_bytes(path.read_bytes()).events) > 0
    assert _native.parse_bytes(ROLLOUT.read_bytes()).provider == "codex"


class BytesSub(bytes):
    pass


def test_bytes_subclasses_are_accepted():
    assert len(_native.parse_bytes(BytesSub(transcript_bytes(2))).events) == 2


@pytest.mark.parametrize("raw", [bytearray(b""), memoryview(b""), "", None, 5])
def test_raw_must_be_bytes(raw):
    with pytest.raises(TypeError, match="raw"):
        _native.parse_bytes(raw)
    with pytest.raises(TypeError, match="raw"):
        _native.parse_print_result(raw)


def test_spec_argument_errors():
    with pytest.raises(TypeError, match="spec_json"):
        _native.parse_bytes(b"", 5)
    with pytest.raises(ValueError) as info:
        _native.parse_bytes(b"", "")
    assert str(info.value).startswith("invalid filter spec json: ")
    # The spec is compiled before anything is parsed, so its error wins.
    with pytest.raises(ValueError, match="^spec missing 'clauses' array$"):
        _native.parse_bytes(b'{"uuid":"u"}', "{}")
    assert len(_native.parse_bytes(transcript_bytes(3), spec_json=None).events) == 3


@pytest.mark.parametrize("line, error, message", [
    ('{"uuid":"u"}', KeyError, "\"'type'\""),
    ('{"type":"user","message":{"content":null}}', ValueError, "message content is neither a string nor a list"),
])
def test_entry_errors_raise(line, error, message):
    with pytest.raises(error) as info:
        _native.parse_bytes((mode_line() + "\n" + line + "\n" + mode_line()).encode())
    assert str(info.value) == message


def test_specs_drop_while_parsing():
    raw = transcript_bytes(6)
    assert len(_native.parse_bytes(raw, DROP_ALL).events) == 0
    assert len(_native.parse_bytes(raw, TAG_ALL).events) == 6
    assert kinds(_native.parse_bytes(raw, DROP_USERS)) == ["ModeEvent"] * 3


def another_thread_ran_inside(call) -> bool:
    """Whether a thread waiting for the interpreter lock ran while `call()` ran. It is woken
    just before the call; with a switch interval far longer than the test, it can take the
    lock only where the call gives it up."""
    order = []
    go = threading.Event()
    other = threading.Thread(target=lambda: (go.wait(), order.append("other")))
    other.start()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        go.set()
        order.append("before")
        call()
        order.append("after")
        other.join()
    finally:
        sys.setswitchinterval(interval)
    assert order[0] == "before" and sorted(order) == ["after", "before", "other"]
    return order[1] == "other"


@pytest.mark.parametrize("function, lock_given_up", [
    ("parse_bytes", False),
    ("parse_print_result", False),
    # Only while it reads and parses its file.
    ("activity_lift", True),
])
def test_which_calls_give_the_interpreter_lock_up(tmp_path, function, lock_given_up):
    raw = transcript_bytes(100_000)  # some MB: a parse of tens of milliseconds
    path = tmp_path / "t.jsonl"
    path.write_bytes(raw)
    document = print_document([{"tool_name": "Bash", "tool_use_id": f"t{i}", "tool_input": {"command": "x" * 50}}
                               for i in range(50_000)])
    calls = {"parse_bytes": lambda: _native.parse_bytes(raw, DROP_USERS),
             "parse_print_result": lambda: _native.parse_print_result(document),
             "activity_lift": lambda: _native.activity_lift(str(path), 10)}
    assert another_thread_ran_inside(calls[function]) is lock_given_up


# ---- parse_print_result ----

def print_document(denials) -> bytes:
    return json.dumps([
        {"type": "result", "subtype": "success", "is_error": False, "duration_ms": 10, "num_turns": 1,
         "result": "done", "session_id": "s", "total_cost_usd": 0.5,
         "usage": {"input_tokens": 1, "output_tokens": 2, "cache_read_input_tokens": 0,
                   "cache_creation_input_tokens": 0},
         "modelUsage": {}, "permission_denials": denials},
    ]).encode()


def test_parse_print_result_errors():
    with pytest.raises(ValueError) as info:
        _native.parse_print_result(b"[1,")
    assert str(info.value).startswith("invalid JSON: ")
    with pytest.raises((ValueError, KeyError)):
        _native.parse_print_result(b"{}")


def test_parse_print_result_reads_a_result():
    result = _native.parse_print_result(raw=print_document([]))
    assert type(result).__name__ == "PrintResult"
    assert result.session_id == "s" and result.total_cost_usd == 0.5


def test_print_denials_collapse_repeated_keys():
    raw = print_document([]).replace(b'"permission_denials": []', b'"permission_denials": [{"a": 1, "b": 0, "a": 2}]')
    result = _native.parse_print_result(raw)
    assert result.permission_denials[0] == {"a": 2, "b": 0}
    assert list(result.permission_denials[0]) == ["a", "b"]


# ---- stream_parse ----

def drain(stream, many: int = 0) -> list:
    out = []
    while True:
        if many:
            got = stream.recv_many(many)
            if not got:
                return out
            assert len(got) <= max(many, 1)
            out.extend(got)
        else:
            t = stream.recv()
            if t is None:
                return out
            out.append(t)


@pytest.fixture
def many_files(tmp_path):
    pairs = []
    for i in range(40):
        path = tmp_path / f"s{i}.jsonl"
        path.write_bytes(transcript_bytes(i))
        pairs.append((str(path), float(i) + 0.5))
    return pairs


@pytest.mark.parametrize("prefetch, many", [(0, 0), (1, 0), (4, 0), (3, 5), (8, 1), (2, 0)])
def test_stream_parse_yields_every_file(many_files, prefetch, many):
    got = drain(_native.stream_parse(many_files, prefetch), many)
    assert sorted((str(t.path), t.mtime, len(t.events)) for t in got) == \
        sorted((p, m, int(m)) for p, m in many_files)
    assert all(t.provider == "torvane" for t in got)


def test_stream_ends_for_good(many_files):
    stream = _native.stream_parse(many_files[:2], 2)
    assert len(drain(stream)) == 2
    assert stream.recv() is None and stream.recv_many(3) == [] and stream.recv() is None
    assert _native.stream_parse([], 1).recv() is None


def test_stream_skips_unreadable_and_bad_files(tmp_path, many_files):
    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"uuid":"u"}\n')
    pairs = [(str(tmp_path / "missing.jsonl"), 1.0), (str(tmp_path), 2.0), (str(bad), 3.0), many_files[3],
             (str(ROLLOUT), 4.0)]
    got = drain(_native.stream_parse(pairs, 2))
    assert sorted((str(t.path), t.provider) for t in got) == sorted([(str(ROLLOUT), "codex"), (many_files[3][0], "torvane")])


def test_stream_spec(many_files):
    got = drain(_native.stream_parse(many_files, 4, DROP_ALL))
    assert len(got) == len(many_files) and all(len(t.events) == 0 for t in got)
    got = drain(_native.stream_parse(many_files, 4, spec_json=DROP_USERS))
    assert all(kinds(t) == ["ModeEvent"] * ((int(t.mtime) + 1) // 2) for t in got)


def test_recv_many_takes_only_what_is_finished(many_files):
    stream = _native.stream_parse(many_files[:1] * 3, 3)
    first = stream.recv_many(0)
    assert len(first) == 1
    assert len(drain(stream, 10)) == 2


def test_two_streams_at_once(many_files):
    streams = [_native.stream_parse(many_files[:20], 2), _native.stream_parse(many_files[20:], 3)]
    got: list[list] = [[], []]
    # Each stream has its own consumer: pool threads waiting on one stream's permits must
    # not keep the other's results from being taken.
    threads = [threading.Thread(target=lambda i=i: got[i].extend(drain(streams[i]))) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert [len(g) for g in got] == [20, 20]
    assert sorted(str(t.path) for t in got[0] + got[1]) == sorted(p for p, _ in many_files)


def test_many_receivers_share_one_stream(many_files):
    stream = _native.stream_parse(many_files * 3, 4)
    got: list = []
    lock = threading.Lock()

    def receive():
        for t in iter(stream.recv, None):
            with lock:
                got.append(str(t.path))

    threads = [threading.Thread(target=receive) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == sorted(p for p, _ in many_files * 3)


@pytest.mark.parametrize("paths, error", [
    ("some/path.jsonl", TypeError),
    (5, TypeError),
    ([["a", 1.0]], TypeError),
    ([(5, 1.0)], TypeError),
    ([("a", "x")], TypeError),
    ([("a", 1.0, 2)], TypeError),
    ([("a",)], TypeError),
])
def test_stream_parse_path_errors(paths, error):
    with pytest.raises(error) as info:
        _native.stream_parse(paths, 1)
    assert str(info.value).startswith("argument 'paths': ")


def test_a_pair_of_another_length_names_paths(tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'paths': expected tuple of length 2, but got tuple of length 3$"):
        _native.stream_parse([(str(tmp_path), 0.0, 1)], 1)


def test_stream_parse_refuses_a_path_with_a_nul_byte(tmp_path):
    (tmp_path / "a").write_text("")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        _native.stream_parse([(str(tmp_path / "a") + "\0b", 1.0)], 1)


def test_stream_parse_other_argument_errors(many_files):
    with pytest.raises(OverflowError):
        _native.stream_parse(many_files, -1)
    with pytest.raises(TypeError, match="prefetch"):
        _native.stream_parse(many_files, "2")
    with pytest.raises(ValueError, match="^unknown clause action: Drop$"):
        _native.stream_parse(many_files, 1, json.dumps({"clauses": [{"predicate": {"kind": "KindIs"},
                                                                      "action": "Drop"}]}))
    with pytest.raises(TypeError, match="spec_json"):
        _native.stream_parse(many_files, 1, 3)
    with pytest.raises(ValueError):
        _native.stream_parse(many_files, 2 ** 40)
    stream = _native.stream_parse(many_files, 1)
    with pytest.raises(OverflowError):
        stream.recv_many(-1)
    with pytest.raises(TypeError):
        iter(stream)


@pytest.mark.parametrize("call, name", [
    (lambda n: _native.stream_parse([], n), "prefetch"),
    (lambda n: _native.stream_parse([], 1).recv_many(n), "max"),
])
@pytest.mark.parametrize("value, error, message", [
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (2 ** 70, OverflowError, "int too big to convert"),
    ("3", TypeError, "'str' object cannot be interpreted as an integer"),
])
def test_a_bad_count_names_its_argument(call, name, value, error, message):
    with pytest.raises(error, match=f"^{re.escape(f'argument {name!r}: {message}')}$"):
        call(value)


def test_parse_stream_class_shape():
    cls = _native.ParseStream
    assert cls.__dict__["__module__"] == "re_zizavezozi._native" and cls.__doc__ is None
    with pytest.raises(TypeError):
        cls()
    assert cls.recv.__text_signature__ == "($self)"
    assert cls.recv_many.__text_signature__ == "($self, max)"
    assert _native.stream_parse.__text_signature__ == "(paths, prefetch, spec_json=None)"
    assert _native.parse_bytes.__text_signature__ == "(raw, spec_json=None)"
    assert _native.parse_print_result.__text_signature__ == "(raw)"


def bytes_read_by_this_process() -> int:
    with open("/proc/self/io") as io:
        return next(int(line.split()[1]) for line in io if line.startswith("rchar:"))


def test_a_dropped_stream_still_reads_every_file(tmp_path):
    big = tmp_path / "big.jsonl"
    big.write_bytes(transcript_bytes(2_000))
    count = 100
    before = bytes_read_by_this_process()
    stream = _native.stream_parse([(str(big), 0.0)] * count, 1)
    assert stream.recv() is not None
    del stream
    gc.collect()
    # The files left are still read (and parsed, and their results released), one at a time.
    deadline = time.monotonic() + 60
    while bytes_read_by_this_process() - before < count * big.stat().st_size:
        assert time.monotonic() < deadline, "the files of a dropped stream were not all read"
        time.sleep(0.01)


def pool_thread_count(big, env_value, expected) -> int:
    script = textwrap.dedent("""
        import os, sys, time
        from re_zizavezozi import _native
        path, expected = sys.argv[1], int(sys.argv[2])

        def pool_threads():
            names = []
            for t in os.listdir("/proc/self/task"):
                try:
                    names.append(open(f"/proc/self/task/{t}/comm").read().strip())
                except FileNotFoundError:  # a thread that ended meanwhile (the stream's feeder)
                    pass
            return sum(n.startswith("tc-transcript") for n in names)

        # The first stream builds the pool, which starts every thread; each names itself
        # once it runs, which on a busy machine can come late: the names are read until
        # they are all there, or for a while.
        stream = _native.stream_parse([(path, 0.0)] * 4, 64)
        while stream.recv_many(64):
            pass
        deadline = time.monotonic() + 30
        while pool_threads() < expected and time.monotonic() < deadline:
            time.sleep(0.01)
        print(pool_threads())
    """)
    env = dict(os.environ)
    env.pop("RE_ZIZAVEZOZI_PARSE_THREADS", None)
    if env_value is not None:
        env["RE_ZIZAVEZOZI_PARSE_THREADS"] = env_value
    out = subprocess.run([sys.executable, "-c", script, str(big), str(expected)], env=env, check=True,
                         capture_output=True, text=True)
    return int(out.stdout)


def test_parse_pool_size_and_names(tmp_path):
    big = tmp_path / "big.jsonl"
    big.write_bytes(transcript_bytes(5_000))
    default = min(2 * max(os.sysconf("SC_NPROCESSORS_ONLN"), 1), 32)
    # Every configured thread is a worker: the thread that feeds a stream waits outside.
    assert pool_thread_count(big, "4", 4) == 4
    assert pool_thread_count(big, "+3", 3) == 3
    # A request has no upper bound; only the processor-based default has one.
    assert pool_thread_count(big, "40", 40) == 40
    for fallback in (None, "-1", "abc", "", " 4"):
        assert pool_thread_count(big, fallback, default) == default, fallback


def test_a_pool_that_cannot_be_built_fails_every_request_for_it():
    script = textwrap.dedent("""
        from re_zizavezozi import _native
        for _ in range(2):
            try:
                _native.stream_parse([], 1)
            except BaseException as e:
                print(type(e).__name__, e)
    """)
    env = dict(os.environ, RE_ZIZAVEZOZI_PARSE_THREADS="18446744073709551615")
    out = subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True, text=True)
    first, again = out.stdout.splitlines()
    assert first.startswith("InvariantPanic parse pool builds: ")
    assert again == "InvariantPanic Lazy instance has previously been poisoned"


# The child's address space is held to what it uses plus 64 MiB before it asks for the pool:
# the system refuses thread stacks long before 100,000 of them.
REFUSED_THREADS = textwrap.dedent("""
    import resource, sys
    from re_zizavezozi import _native
    vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (64 << 20),) * 2)
""")


def test_a_pool_thread_the_system_refuses_fails_the_build():
    script = REFUSED_THREADS + textwrap.dedent("""
        for _ in range(2):
            try:
                _native.stream_parse([(sys.argv[1], 0.0)], 1)
            except BaseException as e:
                print(type(e).__name__, e)
    """)
    env = dict(os.environ, RE_ZIZAVEZOZI_PARSE_THREADS="100000")
    out = subprocess.run([sys.executable, "-c", script, str(SESSIONS[0])], env=env, capture_output=True,
                         text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    first, again = out.stdout.splitlines()
    assert first.startswith("InvariantPanic parse pool builds: thread "), first
    assert first.endswith(" of 100000 could not start: Resource temporarily unavailable"), first
    assert again == "InvariantPanic Lazy instance has previously been poisoned"

    # The command line loads its transcripts on the pool (an ordered fold, a batched load) and
    # ends with the same error.
    cli = REFUSED_THREADS + textwrap.dedent("""
        from re_zizavezozi.cli import main
        sys.argv = ["tc-transcript", *sys.argv[1:]]
        sys.exit(main())
    """)
    for command in ("stats", "tools"):
        done = subprocess.run([sys.executable, "-c", cli, command, "--all", *map(str, SESSIONS)], env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 1 and done.stdout == "", (command, done.stderr)
        assert done.stderr.startswith("Error: parse pool builds: thread "), (command, done.stderr)
        assert done.stderr.count("\n") == 1, (command, done.stderr)


# The child builds the pool and lets it read a few files, then holds its address space to
# what it uses plus 256 MiB: ample for small transcripts (the allocator reserves address
# space 32 MiB at a time), too little for one of 300,000 entries (rows of some 400 MiB).
LOST_TO_MEMORY = textwrap.dedent("""
    import json, resource, sys
    from re_zizavezozi import _native
    pairs = [(path, 0.0) for path in json.loads(sys.argv[2])]
    warm = _native.stream_parse([(sys.argv[1], 0.0)] * 32, 8)
    while warm.recv() is not None:
        pass
    vm = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (vm + (256 << 20),) * 2)
    stream = _native.stream_parse(pairs, 8)
    got = 0
    try:
        while stream.recv() is not None:
            got += 1
        outcome = "ended"
    except MemoryError:
        outcome = "MemoryError"
    later = (stream.recv(), stream.recv_many(4))
    # A stream dropped unread raises nothing, whatever it loses.
    abandoned = _native.stream_parse(pairs, 8)
    del abandoned
    print(outcome, got, later == (None, []))
""")


@pytest.mark.parametrize("layout, outcome, delivered", [
    ("all small", "ended", 200),
    ("one missing", "ended", 199),       # a file that cannot be read is skipped, silently
    ("one large", "MemoryError", 199),   # one that cannot be parsed for want of memory is not
    ("all large", "MemoryError", 0),
])
def test_a_stream_that_runs_out_of_memory_says_so(tmp_path, layout, outcome, delivered):
    small = tmp_path / "small.jsonl"
    small.write_text("\n".join(user_line(i) for i in range(50)) + "\n")
    large = tmp_path / "large.jsonl"
    paths = [str(small)] * 200
    if layout.endswith("large"):
        large.write_text((user_line(0) + "\n") * 300_000)
    if layout == "one missing":
        paths[100] = str(tmp_path / "missing.jsonl")
    elif layout == "one large":
        paths[100] = str(large)
    elif layout == "all large":
        paths = [str(large)] * 8
    env = dict(os.environ, RE_ZIZAVEZOZI_PARSE_THREADS="4")
    out = subprocess.run([sys.executable, "-c", LOST_TO_MEMORY, str(small), json.dumps(paths)], env=env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    ended, got, later_ended = out.stdout.split()
    assert later_ended == "True"
    # Every file, or an exception: never a short stream that ends as if whole.
    assert ended == outcome
    assert int(got) == delivered if outcome == "ended" else int(got) <= delivered


def test_examples_summary_counts_every_sample():
    out = subprocess.run([sys.executable, str(EXAMPLES / "summary.py")], check=True, capture_output=True,
                         text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}).stdout
    samples = sorted(EXAMPLES.rglob("*.jsonl"))
    total = sum(len(_native.parse_bytes(p.read_bytes()).events) for p in samples)
    assert out.splitlines()[-1].startswith(f"{len(samples)} transcripts, {total} events (")
    assert "sub-agent of session" in out and "codex rollout, codex:" in out


def test_execution_step_order():
    import collections.abc
    names = _native.__all__
    assert names[:9] == ["decode_snapshot_events", "decode_snapshot_projection", "SnapshotOperationError",
                         "SnapshotCancellation", "NativeSnapshotStore", "NativeSnapshotScope", "stream_parse",
                         "parse_bytes", "parse_print_result"]
    # The functions keep the module's fixed order, whichever of them are built so far.
    order = [
        "stream_parse",
        "parse_bytes",
        "parse_print_result",
        "cost_of_json",
        "notifications_from_events",
        "bucket_events_from_events",
        "lexicon_tokenize",
        "lexicon_polarity",
        "lexicon_has_hit",
        "lexicon_overrides",
        "embedded_literals",
        "noise_spec_json",
        "score_short_circuit",
        "score_post_process",
        "command_prefixes",
        "command_parse",
        "mine_events",
        "mining_sample_refs",
        "judge_sample_audit",
        "judge_exact_upper_bound",
        "ids_canonical_json",
        "ids_tool_digest",
        "session_activity_probe",
        "cli_main",
        "activity_lift",
        "activity_lift_from_events",
        "activity_lift_tail",
        "activity_hunk_overlap",
        "activity_overlap_between",
        "activity_parse_show_hunks",
        "context_capture_window",
        "context_capture_windows",
        "context_roundtrip",
        "context_render_preview",
        "query_session",
        "tool_facts",
        "render_tool_call",
        "render_tool_call_view",
        "render_turn_from_events",
        "render_compact_lines",
        "render_haystacks",
        "render_stats",
        "nlp_analyze",
        "discovery_find_transcripts",
        "discovery_find_transcript",
        "discovery_find_in",
        "discovery_subagent_paths",
        "discovery_subagent_transcripts",
        "discovery_is_subagent_path",
        "codex_session_info",
        "codex_discover",
        "codex_children_of",
        "codex_resolve",
    ]
    present = [n for n in names if n in order]
    assert present == sorted(present, key=order.index)
    tail = ["ParseStream", "SpecMatcher", "WatchTailer", "NativeCorrectionLog", "NativeFeedbackStore"]
    assert names[-len(tail):] == tail
    assert names.index("EventList") < names.index("ParseStream")
    events = _native.parse_bytes(b"").events
    assert isinstance(events, collections.abc.Sequence)
    assert issubclass(type(events), collections.abc.Sequence)
    assert collections.abc.Sequence not in type(events).__mro__, "registered, not inherited"


def test_streams_sharing_a_small_pool_drain_in_turn(many_files):
    # One thread takes one file of each stream in turn; with two pool threads, jobs that
    # waited inside the pool for room could starve the other stream for ever.
    script = textwrap.dedent("""
        import sys
        from re_zizavezozi import _native
        pairs = [(p, float(i)) for i, p in enumerate(sys.argv[1:])]
        a, b = _native.stream_parse(pairs, 1), _native.stream_parse(pairs, 1)
        got = 0
        while True:
            x, y = a.recv(), b.recv()
            if x is None and y is None:
                break
            got += (x is not None) + (y is not None)
        print(got)
    """)
    env = dict(os.environ, RE_ZIZAVEZOZI_PARSE_THREADS="2")
    out = subprocess.run([sys.executable, "-c", script, *(p for p, _ in many_files)], env=env,
                         check=True, capture_output=True, text=True, timeout=60)
    assert int(out.stdout) == 2 * len(many_files)
