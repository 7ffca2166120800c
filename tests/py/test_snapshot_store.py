"""NativeSnapshotStore and SnapshotCancellation: argument types, the interpreter lock, the
error conversion and the round trips of the snapshot protocol over temporary transcripts."""

import collections
import inspect
import json
import os
import random
import re
import subprocess
import sys
import threading
import time

import pytest

from re_zizavezozi import _native
# Other modules' tests take these from here too.
from snapshot_client import (LIMITS, NATIVE, REFUSALS, SCHEMA, Client, acquired_handle,  # noqa: F401
                             context_json, event_line, write_transcript)


# ---- SnapshotCancellation ----

def test_cancellation_takes_no_arguments_and_cancelling_twice_changes_nothing():
    flag = _native.SnapshotCancellation()
    assert flag.cancel() is None
    assert flag.cancel() is None
    with pytest.raises(TypeError):
        _native.SnapshotCancellation(1)
    assert str(inspect.signature(_native.SnapshotCancellation)) == "()"
    assert _native.SnapshotCancellation.cancel.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (_native.SnapshotCancellation,), {})


def test_cancel_may_be_called_from_any_thread():
    flag = _native.SnapshotCancellation()
    threads = [threading.Thread(target=flag.cancel) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# ---- The protocol, as a caller speaks it ----

@pytest.fixture
def cache_dir(tmp_path, monkeypatch):
    # Each store's disk cache under this test's own temporary directory.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


@pytest.fixture
def projects(tmp_path):
    root = tmp_path / "projects"
    root.mkdir()
    return root


@pytest.fixture
def store(cache_dir):
    return _native.NativeSnapshotStore("{}")




# ---- NativeSnapshotStore: construction, signatures, argument types ----

def test_the_text_signatures_are_the_methods_parameters_and_nothing_else():
    cls = _native.NativeSnapshotStore
    assert str(inspect.signature(cls)) == "(config_json)"
    expected = {"request": "($self, request_json, context_json, cancel)",
                "discard_response": "($self, response_json, context_json)", "record_transport": "($self, bytes)",
                "owner_epoch": "($self)", "default_registry_generation": "($self)"}
    for name, signature in expected.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ is None, name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("config, message", [
    ("[]", "input does not match snapshot schema"),
    ('{"max_leases": 0}', "input does not match snapshot schema"),
    ('{"unknown": 1}', "input does not match snapshot schema"),
    ('{"max_leases": 1.5}', "fractional metadata number"),
    ("{", "malformed JSON input"),
])
def test_a_configuration_that_fails_its_reader_raises_with_kind_and_message(cache_dir, config, message):
    with pytest.raises(_native.SnapshotOperationError) as raised:
        _native.NativeSnapshotStore(config)
    assert raised.value.args == ("invalid_request", message)


def test_a_configuration_over_the_byte_cap_is_refused_before_it_is_read(cache_dir):
    _native.NativeSnapshotStore("{}" + " " * (16_777_216 - 2))
    with pytest.raises(_native.SnapshotOperationError) as raised:
        _native.NativeSnapshotStore("{}" + " " * (16_777_216 - 1))
    assert raised.value.args == ("source_limit", "JSON input exceeds byte limit")


def table_capacity(n):
    """The capacity a keyed table of the owner reaches when sized for n entries."""
    if n < 4:
        return 3
    if n < 8:
        return 7
    if n < 15:
        return 14
    buckets = 1 << (n * 8 // 7 - 1).bit_length()
    return buckets - buckets // 8


LARGE_LEASES_PROBE = """
import json, os
from re_zizavezozi import _native
out = {}
for leases in (256, 3_000_000):
    store = _native.NativeSnapshotStore(json.dumps({"max_leases": leases, "max_retained_bytes": 9007199254740991}))
    context = json.dumps({"claimant": "c", "admission": "review",
                          "authority": {"kind": "user", "effective_uid": str(os.geteuid())},
                          "registry_generation": store.default_registry_generation()})
    stats = json.dumps({"schema": "tc-transcript.snapshot/1", "id": "g", "operation": "stats"})
    out[str(leases)] = json.loads(store.request(stats, context, _native.SnapshotCancellation()))["data"]["gauges"]
with open("/proc/self/status") as f:
    out["hwm_kib"] = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(json.dumps(out))
"""


def test_a_large_lease_bound_is_priced_at_its_full_presize_without_allocating_it(cache_dir):
    # The delivery table of 4 x 3,000,000 leases is charged as if it were allocated; the
    # process that builds it stays far below what allocating it would take (over 2 GB).
    run = subprocess.run([sys.executable, "-c", LARGE_LEASES_PROBE], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout)
    assert out["hwm_kib"] < 400 * 1024, out["hwm_kib"]
    small, large = out["256"], out["3000000"]
    presized = (table_capacity(4 * 3_000_000) - table_capacity(4 * 256)) * 120
    for gauge in ("retained_projection_bytes", "retained_total_accounted_bytes"):
        assert large[gauge] - small[gauge] == presized, gauge
    for gauge in ("retained_entry_capacity_bytes", "retained_index_capacity_bytes", "pending_input_capacity_bytes",
                  "active_leases", "pending_loads", "live_generations"):
        assert large[gauge] == small[gauge], gauge


@pytest.mark.parametrize("number, accepted", [
    ("2.0e2", True), ("1000.0e0", True), ("9007199254740991", True), ("9007199254740992", False),
    ("1e16", False), ("1e99999999999999999999", False), ("1.5", False),
])
def test_configuration_numbers_are_normalised_before_validation(cache_dir, number, accepted):
    config = '{"max_pending_loads": %s}' % number
    if accepted:
        _native.NativeSnapshotStore(config)
    else:
        with pytest.raises(_native.SnapshotOperationError) as raised:
            _native.NativeSnapshotStore(config)
        assert raised.value.args[0] == "invalid_request"
        assert raised.value.args[1] in ("metadata integer exceeds safe range", "integer exponent exceeds safe range",
                                        "fractional metadata number")


def is_json(text):
    """Python's reader as the judge of what is JSON; NaN and Infinity are not."""
    def refuse(name):
        raise ValueError(name)
    try:
        json.loads(text, parse_constant=refuse)
    except ValueError:
        return False
    return True


# Number-like texts that are not JSON, and a few that are (each normalising to 1 or 10).
NUMBER_TEXTS = ["01", "1.", "-", "00", "1.2.3", "--1", "-01", "1.e1", "+1", ".5", "1e", "1e+", "0x1", "1 1",
                "NaN", "Infinity", "1", "1.0", "10e-1", "0.1e1", "1E1", "10"]


@pytest.mark.parametrize("number", NUMBER_TEXTS)
def test_a_validated_argument_that_is_not_json_is_malformed(store, number):
    ctx, flag = context_json(store), _native.SnapshotCancellation()
    tail = json.dumps({"schema": SCHEMA, "id": "x", "operation": "tail", "path": "/nonexistent/a.jsonl",
                       "count": "@", "deadline_unix_ms": int(time.time() * 1000) + 60_000, "limits": LIMITS})
    calls = [lambda text: _native.NativeSnapshotStore(text % number),
             lambda text: store.request(text % number, ctx, flag)]
    for call, text in zip(calls, ['{"max_leases": %s}', tail.replace('"@"', "%s")]):
        if is_json(text % number):
            call(text)
        else:
            with pytest.raises(_native.SnapshotOperationError) as raised:
                call(text)
            assert raised.value.args == ("invalid_request", "malformed JSON input"), text % number


def test_owner_epochs_are_64_hex_digits_and_differ_between_stores(cache_dir):
    a, b = _native.NativeSnapshotStore("{}"), _native.NativeSnapshotStore("{}")
    for s in (a, b):
        assert re.fullmatch(r"[0-9a-f]{64}", s.owner_epoch())
        assert re.fullmatch(r"[0-9a-f]{64}", s.default_registry_generation())
    assert a.owner_epoch() != b.owner_epoch()
    assert a.owner_epoch() == a.owner_epoch()


def test_arguments_of_the_wrong_type_raise_type_error_naming_them(store):
    ctx, flag = context_json(store), _native.SnapshotCancellation()
    stats = json.dumps({"schema": SCHEMA, "id": "s", "operation": "stats"})
    cases = [
        (lambda: _native.NativeSnapshotStore(b"{}"), "config_json"),
        (lambda: store.request(None, ctx, flag), "request_json"),
        (lambda: store.request(stats, {}, flag), "context_json"),
        (lambda: store.request(stats, ctx, None), "cancel"),
        (lambda: store.request(stats, ctx, object()), "cancel"),
        (lambda: store.discard_response(1, ctx), "response_json"),
        (lambda: store.discard_response("{}", b"{}"), "context_json"),
        (lambda: store.record_transport("1"), "bytes"),
        (lambda: store.record_transport(1.0), "bytes"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError, match=name):
            call()
    with pytest.raises(TypeError):
        store.request(stats, ctx)
    with pytest.raises(TypeError):
        store.owner_epoch(1)


def test_record_transport_takes_zero_and_refuses_what_is_not_a_64_bit_count(store):
    client = Client(store)
    before = client.send("stats")["data"]["counters"]["transport_bytes"]
    assert store.record_transport(0) is None
    assert client.send("stats")["data"]["counters"]["transport_bytes"] == before
    store.record_transport(bytes=1234)
    assert client.send("stats")["data"]["counters"]["transport_bytes"] == before + 1234
    for bad in (-1, 1 << 64):
        with pytest.raises(OverflowError):
            store.record_transport(bad)


def test_a_request_outside_the_request_document_raises_invalid_request(store):
    ctx, flag = context_json(store), _native.SnapshotCancellation()
    for request in ({"schema": SCHEMA, "id": "x", "operation": "teleport"},
                    {"schema": SCHEMA, "id": "x", "operation": "stats", "limits": LIMITS},
                    {"schema": SCHEMA, "id": "x", "operation": "tail", "path": "/a", "count": 0,
                     "deadline_unix_ms": 1, "limits": LIMITS}):
        with pytest.raises(_native.SnapshotOperationError) as raised:
            store.request(json.dumps(request), ctx, flag)
        assert raised.value.args == ("invalid_request", "input does not match snapshot schema")
    stats = json.dumps({"schema": SCHEMA, "id": "x", "operation": "stats"})
    bad_context = json.dumps({"claimant": "c", "admission": "idle"})
    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.request(stats, bad_context, flag)
    assert raised.value.args == ("invalid_request", "input does not match snapshot schema")
    assert isinstance(raised.value, RuntimeError)


def test_a_well_formed_request_the_service_refuses_comes_back_as_a_reply(store, projects):
    client = Client(store)
    client.context = json.dumps(dict(json.loads(client.context),
                                     authority={"kind": "user", "effective_uid": str(os.geteuid() + 1)}))
    refused = client.send("stats")
    assert (refused["status"], refused["reason"]) == ("permission_denied", "effective uid differs from owner")
    assert refused["id"] == f"r{client.counter}" and refused["data"] is None
    client = Client(store)
    client.send("tail", path=str(write_transcript(projects / "p" / "s.jsonl", 1)), count=1)
    expired = client.send("tail", path=str(projects / "none.jsonl"), count=1, deadline_unix_ms=1)
    assert expired["status"] == "deadline" and expired["complete"] is False and expired["id"] == f"r{client.counter}"


def test_a_request_cancelled_before_the_call_answers_cancelled(store, projects):
    client = Client(store)
    path = write_transcript(projects / "p" / "s.jsonl", 3)
    flag = _native.SnapshotCancellation()
    flag.cancel()
    reply = client.send("tail", flag, path=str(path), count=1)
    assert reply["status"] == "cancelled", reply


def answered_without_a_writer(fifo, call, timeout=60):
    """The result of `call`, run on a thread; a call still waiting for a writer of the FIFO
    after `timeout` seconds is released by one and fails the test."""
    out = []
    worker = threading.Thread(target=lambda: out.append(call()), daemon=True)
    worker.start()
    worker.join(timeout)
    if worker.is_alive():
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        worker.join(10)
        pytest.fail("the request waited in open() for a writer of the FIFO")
    return out[0]


@pytest.mark.parametrize("operation, members", [("tail", {"count": 1}), ("acquire", {"classifier": NATIVE})])
def test_a_fifo_is_refused_at_once_without_waiting_for_a_writer(store, tmp_path, operation, members):
    fifo = tmp_path / "s.jsonl"
    os.mkfifo(fifo)
    client = Client(store)
    deadline = int(time.time() * 1000) + 30_000
    reply = answered_without_a_writer(
        fifo, lambda: client.send(operation, path=str(fifo), deadline_unix_ms=deadline, **members))
    assert time.time() * 1000 < deadline
    assert (reply["status"], reply["reason"]) == ("invalid_request", "source must be a regular file"), reply
    # The open was made (and counted) before the type was checked.
    assert client.send("stats")["data"]["counters"]["source_opens"] == 1


def test_the_stats_reply_has_the_counters_and_gauges_of_the_reply_document(store):
    reply = Client(store).send("stats")
    assert reply["status"] == "ok" and reply["complete"] is True and reply["cursor"] is None
    data = reply["data"]
    assert data["kind"] == "stats" and len(data["counters"]) == 20 and len(data["gauges"]) == 8
    assert data["gauges"]["active_leases"] == 0


def test_calls_release_the_interpreter_lock_so_threads_share_one_store(store):
    # Eight threads at once on one store; each call gives the lock up while it works, so
    # none waits for another's Python.
    errors = []

    def run():
        try:
            client = Client(store)
            for _ in range(50):
                assert client.send("stats")["status"] == "ok"
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


# ---- Round trips over a temporary projects root ----

@pytest.mark.parametrize("layout", ["world-writable", "link", "file", "another user's"])
def test_a_cache_root_someone_else_made_leaves_the_store_working(tmp_path, monkeypatch, projects, layout):
    root = tmp_path / "tc-transcript-prepared"
    if layout == "world-writable":
        root.mkdir()
        root.chmod(0o777)
    elif layout == "link":
        (tmp_path / "elsewhere").mkdir(mode=0o700)
        root.symlink_to(tmp_path / "elsewhere")
    elif layout == "file":
        root.write_bytes(b"")
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a directory to another user needs root")
        root.mkdir(mode=0o700)
        os.chown(root, 65534, 65534)
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    store = _native.NativeSnapshotStore("{}")
    client = Client(store)
    handle, reply = acquired_handle(client, write_transcript(projects / "-home-dev-x" / "s1.jsonl", 5))
    assert reply["data"]["description"]["event_count"] == 5
    assert client.release(handle)["status"] == "ok"
    # The cache's directories were left as found.
    assert root.is_symlink() if layout == "link" else (root.is_file() if layout == "file" else root.is_dir())
    # A configuration the cache refuses still fails.
    with pytest.raises(_native.SnapshotOperationError, match="capacity exhausted"):
        _native.NativeSnapshotStore('{"max_prepared_disk_bytes": 88}')


# Lines whose entry keeps a value of many small containers whole, one per kind of value kept.
PAIRS = [[1, 2]] * 64
KEPT_WHOLE = {
    "unknown entry type": {"type": "file-history-snapshot", "snapshot": PAIRS},
    "unknown system subtype": {"type": "system", "subtype": "brand_new", "detail": PAIRS},
    "unknown attachment type": {"type": "attachment", "attachment": {"type": "diagnostics",
                                                                      "files": [{"line": 1, "col": 2}] * 64}},
    "deferred tools delta": {"type": "attachment", "attachment": {"type": "deferred_tools_delta", "extra": PAIRS}},
    "hook blocking error": {"type": "attachment", "attachment": {"type": "hook_blocking_error",
                                                                  "blockingError": {"why": PAIRS}}},
    "async hook response": {"type": "attachment", "attachment": {"type": "async_hook_response",
                                                                  "response": {"ids": PAIRS}}},
}


@pytest.mark.parametrize("kind", KEPT_WHOLE)
def test_a_line_keeping_many_small_containers_whole_is_acquired(store, projects, kind):
    line = dict(KEPT_WHOLE[kind], uuid="u1", sessionId="s1", timestamp="2025-06-01T00:00:00Z")
    path = projects / "-home-dev-x" / "kept.jsonl"
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps(line) + "\n" + event_line("s1", 1))
    client = Client(store)
    handle, reply = acquired_handle(client, path)
    assert reply["data"]["description"]["event_count"] == 2
    assert client.release(handle)["status"] == "ok"


def test_acquire_describe_tail_renew_release(store, projects):
    client = Client(store)
    path = write_transcript(projects / "-home-dev-x" / "s1.jsonl", 20)
    handle, reply = acquired_handle(client, path)
    description = reply["data"]["description"]
    assert handle["owner_epoch"] == store.owner_epoch()
    assert description["canonical_path"] == os.path.realpath(path) and description["event_count"] == 20
    assert client.gauges()["active_leases"] == 1

    described = client.send("describe", handle=handle)
    assert described["status"] == "ok", described
    assert described["data"]["description"]["handle"] == handle

    tail = client.send("tail", path=str(path), count=5)
    assert tail["status"] == "ok", tail
    assert tail["data"]["kind"] == "tail" and len(tail["data"]["records_json"]) == 5
    assert tail["data"]["source_bytes"] == path.stat().st_size

    renewed = client.send("renew", handle=handle)
    assert renewed["status"] == "ok", renewed
    assert renewed["data"]["kind"] == "renewed"
    assert renewed["data"]["expires_unix_ms"] >= description["lease_expires_unix_ms"]

    released = client.release(handle)
    assert released["status"] == "ok" and released["data"] == {"kind": "released", "released": True}, released
    assert client.send("describe", handle=handle)["status"] == "stale_handle"
    assert client.release(handle)["data"]["released"] is False
    assert client.gauges()["active_leases"] == 0


@pytest.mark.parametrize("pad", [0, 40_000], ids=["short lines", "lines longer than the first look back"])
def test_a_tail_window_reads_about_its_tail_whatever_the_file_size(store, projects, pad):
    tail_bytes = 64 << 10
    client = Client(store, limits={"max_source_read_bytes": 512 << 10})
    path = write_transcript(projects / "-home-dev-x" / "big.jsonl", 3_000_000 // (pad + 200), pad=pad)
    data = path.read_bytes()
    assert len(data) > 2_500_000
    reply = client.acquire(path, tail_bytes=tail_bytes)
    assert reply["status"] == "ok", reply
    # The window starts after the last newline before its nominal start, and holds the lines from there.
    distance = len(data) - tail_bytes
    nominal = distance - distance % (tail_bytes // 2)
    start = data.rfind(b"\n", 0, nominal) + 1
    description = reply["data"]["description"]
    assert (description["window_start"], description["committed_bytes"]) == (start, len(data))
    assert description["event_count"] == data.count(b"\n", start) > 0
    assert client.acquisition_usage["source_bytes_read"] < len(data) - start + (pad + 200) * 2 + 8192


def test_a_released_file_is_acquired_again_from_the_snapshot_the_owner_kept(store, projects):
    client = Client(store)
    path = write_transcript(projects / "-home-dev-x" / "again.jsonl", 20)
    handle, _ = acquired_handle(client, path)
    assert client.acquisition_usage["cold_parses"] == 1
    assert client.release(handle)["data"]["released"] is True
    client.gauges()  # a housekeeping pass runs between the two
    acquired_handle(client, path)
    usage = client.acquisition_usage
    assert (usage["cold_parses"], usage["cache_hits"], usage["source_bytes_read"]) == (0, 1, 0), usage


def test_a_grown_file_is_parsed_from_where_its_leased_snapshot_ends(store, projects):
    client = Client(store)
    path = write_transcript(projects / "-home-dev-x" / "grow.jsonl", 20)
    first_handle, first = acquired_handle(client, path)
    first_usage = client.acquisition_usage
    assert (first_usage["cold_parses"], first_usage["append_parses"]) == (1, 0)
    before = path.stat().st_size
    write_transcript(path, 5, start=20)
    grown_handle, grown = acquired_handle(client, path)
    usage = client.acquisition_usage
    assert (usage["append_parses"], usage["cold_parses"], usage["cache_hits"]) == (1, 0, 0)
    assert usage["bytes_decoded"] == path.stat().st_size - before
    assert usage["generations_invalidated"] == 1
    assert grown["data"]["description"]["event_count"] == 25
    for handle in (first_handle, grown_handle):
        assert client.release(handle)["data"]["released"] is True
    assert client.gauges()["active_leases"] == 0


def test_an_expired_or_forged_lease_is_refused(cache_dir, projects):
    store = _native.NativeSnapshotStore(json.dumps({"max_lease_ms": 50}))
    client = Client(store)
    path = write_transcript(projects / "p" / "s.jsonl", 5)
    handle, _ = acquired_handle(client, path)
    forged = [dict(handle, lease_id="0" * 64), dict(handle, owner_epoch="f" * 64), dict(handle, snapshot_id="x")]
    for h in forged:
        reply = client.send("describe", handle=h)
        assert (reply["status"], reply["reason"]) == (
            "stale_handle", "lease does not belong to this claimant or generation"), h
    other = Client(store, claimant="someone else")
    assert other.send("describe", handle=handle)["status"] == "stale_handle"
    time.sleep(0.2)
    for operation in ("describe", "renew"):
        assert client.send(operation, handle=handle)["status"] == "stale_handle", operation


def test_a_handle_no_lease_stands_behind_is_refused(store):
    client = Client(store)
    handle = {"owner_epoch": store.owner_epoch(), "snapshot_id": "s" * 64, "generation": "s" * 64,
              "lease_id": "0" * 64}
    for operation in ("describe", "renew"):
        reply = client.send(operation, handle=handle)
        assert (reply["status"], reply["reason"]) == (
            "stale_handle", "lease does not belong to this claimant or generation"), operation
    released = client.release(handle)
    assert released["status"] == "ok" and released["data"] == {"kind": "released", "released": False}, released


def test_a_reply_stays_within_its_requested_output_bound(store, projects):
    path = write_transcript(projects / "p" / "big.jsonl", 300, pad=500)
    Client(store).send("tail", path=str(path), count=1)
    for bound in (2048, 16384, 65536):
        client = Client(store, limits={"max_output_bytes": bound})
        text = client.text("tail", path=str(path), count=256)
        reply = json.loads(text)
        if reply["status"] in ("ok", "incomplete"):
            # The bound is the data's: the envelope and its usage counters come on top.
            data = json.dumps(reply["data"], separators=(",", ":")).encode()
            assert len(data) <= bound, (bound, reply["status"])
            assert len(text.encode()) <= bound + 1024
        else:
            assert reply["status"] == "output_limit", reply
        client.store.discard_response(text, client.context)


def test_discard_response_gives_the_reply_back(store, projects):
    client = Client(store)
    path = write_transcript(projects / "p" / "s.jsonl", 50)
    # Loads what the service keeps of the file between leases, so that only the reply differs.
    warm, _ = acquired_handle(client, path)
    client.release(warm)
    # The ledgered tables keep the tier their entries grew them to (their slots count in the
    # retained bytes): "before" is measured once an acquire given back leaves the gauges
    # where it found them.
    before = client.gauges()
    for _ in range(5):
        warm_text = client.acquire_text(path)
        assert json.loads(warm_text)["status"] == "ok", warm_text
        store.discard_response(warm_text, client.context)
        warmed, before = before, client.gauges()
        if warmed == before:
            break
    assert warmed == before, "the tables still grow after five acquire and discard cycles"
    text = client.acquire_text(path)
    reply = json.loads(text)
    assert reply["status"] == "ok", reply
    assert client.gauges()["active_leases"] == before["active_leases"] + 1
    assert store.discard_response(text, client.context) is None
    assert client.gauges() == before
    handle = reply["data"]["description"]["handle"]
    assert client.send("describe", handle=handle)["status"] == "stale_handle"
    # Given back once: a second discard finds nothing and changes nothing.
    store.discard_response(text, client.context)
    assert client.gauges() == before


def test_discard_response_reads_its_reply_without_a_schema(store):
    ctx = context_json(store)
    assert store.discard_response('{"anything": 1.5}', ctx) is None
    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.discard_response("{", ctx)
    assert raised.value.args == ("invalid_request", "malformed JSON input")
    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.discard_response("{}", "{}")
    assert raised.value.args == ("invalid_request", "input does not match snapshot schema")


def test_cancelling_from_another_thread_stops_a_long_acquire(cache_dir, projects):
    # The snapshot of this file is modelled at about 4 times its size, above what the
    # default cap leaves to review callers; the store has room for it.
    store = _native.NativeSnapshotStore(json.dumps({"max_retained_bytes": 2 << 30}))
    client = Client(store)
    probe = client.acquire(write_transcript(projects / "p" / "small.jsonl", 2))
    assert probe["status"] == "ok", probe
    client.release(probe["data"]["description"]["handle"])
    path = write_transcript(projects / "p" / "long.jsonl", 400_000, pad=100)  # about 120 MB
    flag = _native.SnapshotCancellation()
    timer = threading.Timer(0.05, flag.cancel)
    timer.start()
    reply = client.acquire(path, flag)
    timer.join()
    assert (reply["status"], reply["reason"]) == ("cancelled", "request cancelled"), reply
    # Stopped at its next check, long before the whole file was read.
    assert reply["usage"]["source_bytes_read"] < path.stat().st_size
    assert client.gauges()["active_leases"] == 0
    assert Client(store).acquire(path)["status"] == "ok"


# ---- Load: several threads on one store while the transcripts grow ----
# Shared with the benchmark (bench/bench_snapshot_load.py), which runs it for longer.

class SnapshotLoad:
    """Threads acquire, tail, describe and release transcripts of one store while a writer
    appends to them; a watcher checks the retained bytes against the cap between requests."""

    def __init__(self, root, transcripts=200, threads=8, max_retained_bytes=32 << 20, lease_ms=1000, seed=30):
        self.root = root
        self.paths = [write_transcript(root / f"-home-dev-p{i % 10}" / f"s{i:04d}.jsonl", 20 + i % 40, pad=1000)
                      for i in range(transcripts)]
        self.lines = {p: 20 + i % 40 for i, p in enumerate(self.paths)}
        self.threads = threads
        self.cap = max_retained_bytes
        self.store = _native.NativeSnapshotStore(json.dumps({
            "max_retained_bytes": max_retained_bytes, "reserved_hook_accounted_bytes": max_retained_bytes // 8,
            "max_leases": 64, "reserved_hook_leases": 8, "max_pending_loads": 16, "reserved_hook_loads": 2,
            # A loading step admits its staging room (its read budget and four times the
            # bytes it may decode) before it runs: steps of the default 8 MiB would not fit
            # this cap at all, so this store reads in steps its cap can hold.
            "max_read_bytes_per_step": 256 << 10, "max_lease_ms": lease_ms}))
        self.lease_ms = lease_ms
        self.seed = seed
        self.stop = threading.Event()
        self.counts = collections.Counter()
        self.unexpected = []
        self.highest_retained = 0
        self.lock = threading.Lock()

    def note(self, operation, reply):
        status = reply["status"]
        with self.lock:
            self.counts[(operation, status)] += 1
            if status not in ("ok", "incomplete") and status not in REFUSALS:
                self.unexpected.append((operation, reply))

    def worker(self, index):
        rng = random.Random(self.seed + index)
        client = Client(self.store, claimant=f"worker-{index}")
        while not self.stop.is_set():
            path = rng.choice(self.paths)
            acquired = client.acquire(path)
            self.note("acquire", acquired)
            self.note("tail", client.send("tail", path=str(path), count=rng.randint(1, 50)))
            if acquired["status"] != "ok":
                continue
            handle = acquired["data"]["description"]["handle"]
            self.note("describe", client.send("describe", handle=handle))
            released = client.release(handle)
            self.note("release", released)

    def writer(self):
        rng = random.Random(self.seed)
        while not self.stop.is_set():
            path = rng.choice(self.paths)
            count = rng.randint(1, 5)
            write_transcript(path, count, start=self.lines[path], pad=1000)
            self.lines[path] += count
            time.sleep(0.001)

    def watcher(self):
        # A hook's admission may use the capacity held back for hooks, so the watcher is
        # still answered when the workers fill what review callers may use.
        client = Client(self.store, claimant="watcher", admission="hook")
        while not self.stop.is_set():
            reply = client.send("stats")
            self.note("stats", reply)
            if reply["status"] == "ok":
                with self.lock:
                    self.highest_retained = max(self.highest_retained,
                                                reply["data"]["gauges"]["retained_total_accounted_bytes"])
            time.sleep(0.005)

    def idle_problems(self, idle, after):
        """What is still held for a caller once everything was released: nothing may be (no
        lease, no load, no reply record waiting to lapse); the service's own cache of the
        transcripts' snapshots stays, within the cap."""
        problems = []
        # Replies given back release their loads; a load that a refused step left without
        # a reservation waits for the housekeeping pass after its lease time.
        time.sleep(2 * self.lease_ms / 1000)
        after = Client(self.store, claimant="watcher").gauges()
        if after["active_leases"] or after["pending_loads"]:
            problems.append(f"still held: {after}")
        if after["pending_input_capacity_bytes"] != idle["pending_input_capacity_bytes"]:
            problems.append(f"pending input {idle} -> {after}")
        if after["retained_total_accounted_bytes"] > self.cap:
            problems.append(f"above the cap: {after}")
        time.sleep(2 * self.lease_ms / 1000)
        later = Client(self.store, claimant="watcher").gauges()
        if later != after:
            problems.append(f"changed after the lease time: {after} -> {later}")
        return problems

    def run(self, seconds):
        idle = Client(self.store, claimant="watcher").gauges()
        threads = [threading.Thread(target=self.worker, args=(i,)) for i in range(self.threads)]
        threads += [threading.Thread(target=self.writer), threading.Thread(target=self.watcher)]
        started = time.monotonic()
        for t in threads:
            t.start()
        try:
            self.stop.wait(seconds)
        finally:
            self.stop.set()
            for t in threads:
                t.join()
        elapsed = time.monotonic() - started
        return idle, Client(self.store, claimant="watcher").gauges(), elapsed


def test_eight_threads_on_one_store_keep_the_cap_and_come_back_to_idle(cache_dir, projects):
    load = SnapshotLoad(projects)
    probe = Client(load.store)
    handle, _ = acquired_handle(probe, load.paths[0])
    probe.release(handle)
    idle, after, _ = load.run(float(os.environ.get("RZ_SNAPSHOT_LOAD_SECONDS", "3")))
    assert not load.unexpected, load.unexpected[:5]
    assert load.counts[("acquire", "ok")] > 0 and load.counts[("release", "ok")] > 0, load.counts
    assert load.highest_retained <= load.cap
    assert not load.idle_problems(idle, after)
