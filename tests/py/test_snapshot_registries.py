"""Tool registries registered with a NativeSnapshotStore: the generation as the digest of
the definitions, registration that costs once, concurrent registration, and refusals that
leave the store as it was."""

import hashlib
import json
import os
import re
import threading
import time

import pytest

from re_zizavezozi import _native

SCHEMA = "tc-transcript.snapshot/1"
SPECS = [{"name": "docs_write", "behaves_like": "Edit",
          "span_edit": {"path": "file", "content": "body", "delete": "remove"}},
         {"name": "lookup", "behaves_like": "Grep", "span_edit": None}]


def context_json(store, generation=None, uid=None):
    return json.dumps({"claimant": "tester", "admission": "review",
                       "authority": {"kind": "user", "effective_uid": str(os.geteuid() if uid is None else uid)},
                       "registry_generation": generation or store.default_registry_generation()})


def gauges(store, generation=None):
    request = json.dumps({"schema": SCHEMA, "id": "s", "operation": "stats"})
    reply = json.loads(store.request(request, context_json(store, generation), _native.SnapshotCancellation()))
    assert reply["status"] == "ok", reply
    return reply["data"]["gauges"]


@pytest.fixture
def store(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return _native.NativeSnapshotStore("{}")


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_the_generation_is_the_digest_of_the_definitions_and_a_second_registration_costs_nothing(store):
    idle = gauges(store)
    generation = store.register_tool_registry(json.dumps(SPECS), context_json(store))
    assert re.fullmatch(r"[0-9a-f]{64}", generation)
    # The oracle: SHA-256 of the canonical text of the definitions, by name, members sorted.
    by_name = {d["name"]: {"behaves_like": d["behaves_like"], "span_edit": d["span_edit"]} for d in SPECS}
    assert generation == hashlib.sha256(canonical(by_name).encode()).hexdigest()
    installed = gauges(store)
    assert installed != idle
    # The same definitions in another order of members: the same registry, charged nothing.
    reordered = [dict(reversed(list(d.items()))) for d in SPECS]
    assert store.register_tool_registry(json.dumps(reordered), context_json(store)) == generation
    assert gauges(store) == installed
    # A context may now name it: a resume under it gets as far as looking the cursor up.
    resume = json.dumps({"schema": SCHEMA, "id": "r", "operation": "resume", "cursor": "made-up"})
    for named, reason in [(generation, "cursor expired or belongs to another owner"),
                          ("0" * 64, "tool registry generation is not registered with this owner")]:
        reply = json.loads(store.request(resume, context_json(store, named), _native.SnapshotCancellation()))
        assert reply["reason"] == reason


def test_threads_registering_one_new_registry_store_and_charge_it_once(store, tmp_path):
    alone = _native.NativeSnapshotStore("{}")
    expected = alone.register_tool_registry(json.dumps(SPECS), context_json(alone))
    results = []
    barrier = threading.Barrier(8)

    def register():
        barrier.wait()
        results.append(store.register_tool_registry(json.dumps(SPECS), context_json(store)))

    threads = [threading.Thread(target=register) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * 8
    assert gauges(store) == gauges(alone)


@pytest.mark.parametrize("specs, message", [
    ([SPECS[1], SPECS[1]], "duplicate tool registry definition: lookup"),
    # The schema bounds the list before the reader sees it.
    ([{"name": f"t{i}", "behaves_like": "Read", "span_edit": None} for i in range(257)],
     "input does not match snapshot schema"),
])
def test_definitions_the_reader_refuses_are_invalid_requests_that_change_nothing(store, specs, message):
    idle = gauges(store)
    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.register_tool_registry(json.dumps(specs), context_json(store))
    assert raised.value.args == ("invalid_request", message)
    assert gauges(store) == idle


def test_the_context_is_read_first_and_its_authority_checked(store):
    idle = gauges(store)
    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.register_tool_registry("not json", "{}")
    assert raised.value.args[0] == "invalid_request"
    with pytest.raises(_native.SnapshotOperationError) as stranger:
        store.register_tool_registry(json.dumps(SPECS), context_json(store, uid=os.geteuid() + 1))
    assert stranger.value.args[0] == "permission_denied"
    assert gauges(store) == idle
    for args, name in [((SPECS, context_json(store)), "specs_json"), ((json.dumps(SPECS), {}), "context_json")]:
        with pytest.raises(TypeError, match=name):
            store.register_tool_registry(*args)


def test_five_thousand_registries_register_on_a_default_store_and_every_total_is_its_sum(store):
    # The registry table passes 1,024 entries and the ledger several tiers on the way: each
    # growth is admitted with the registration that causes it.
    idle = gauges(store)
    byte_gauges = ("retained_entry_capacity_bytes", "retained_index_capacity_bytes", "retained_projection_bytes",
                   "pending_input_capacity_bytes")
    context = context_json(store)
    total = idle["retained_total_accounted_bytes"]
    for i in range(5000):
        specs = [{"name": f"tool{i}", "behaves_like": "Grep", "span_edit": None}]
        store.register_tool_registry(json.dumps(specs), context)
        now = gauges(store)
        assert now["retained_total_accounted_bytes"] == sum(now[name] for name in byte_gauges), (i, now)
        # Charged, and nothing of the admission left in flight.
        assert now["retained_total_accounted_bytes"] > total, (i, now)
        assert now["pending_input_capacity_bytes"] == idle["pending_input_capacity_bytes"], (i, now)
        total = now["retained_total_accounted_bytes"]


# ---- Classifiers ----

def test_classifier_keys_are_id_version_pairs_and_native_is_reserved(store):
    def label(events):
        return [False] * len(events)

    store.register_classifier("a", "1", label)
    store.register_classifier("a", "2", label)
    store.register_classifier("Native", "1", label)
    # Two pairs that would read the same if merely joined with a comma.
    store.register_classifier("a,b", "c", label)
    store.register_classifier("a", "b,c", label)
    cases = [
        (("a", "1", label), ("invalid_request", "classifier version is already registered")),
        (("native", "2", label), ("invalid_request", "native classifier is reserved")),
        (("", "1", label), ("invalid_request", "input does not match snapshot schema")),
        (("x" * 257, "1", label), ("invalid_request", "input does not match snapshot schema")),
        # Callability is checked before the id and version are.
        (("", "1", "not callable"), ("invalid_request", "classifier must be callable")),
    ]
    for args, expected in cases:
        with pytest.raises(_native.SnapshotOperationError) as raised:
            store.register_classifier(*args)
        assert raised.value.args == expected, args
    with pytest.raises(TypeError, match="version"):
        store.register_classifier("a", 3, label)


def acquire(store, path, classifier):
    request = {"schema": SCHEMA, "id": "r", "operation": "acquire", "path": str(path), "classifier": classifier,
               "deadline_unix_ms": int(time.time() * 1000) + 60_000,
               "limits": {"max_read_bytes": 1 << 28, "max_source_read_bytes": 1 << 28, "max_events": 1_000_000,
                          "max_items": 256, "max_output_bytes": 1 << 20, "max_discovery_entries": 1000,
                          "max_sources": 64}}
    reply = json.loads(store.request(json.dumps(request), context_json(store), _native.SnapshotCancellation()))
    while reply["status"] == "incomplete":
        resume = {"schema": SCHEMA, "id": "r", "operation": "resume", "cursor": reply["cursor"]}
        reply = json.loads(store.request(json.dumps(resume), context_json(store), _native.SnapshotCancellation()))
    return reply


def transcript(tmp_path, lines, pad=0):
    path = tmp_path / "session.jsonl"
    with open(path, "w", encoding="utf-8") as f:
        for i in range(lines):
            f.write(json.dumps({"parentUuid": None, "isSidechain": False, "type": "user", "sessionId": "s",
                                "uuid": f"u-{i}", "timestamp": "2025-06-13T08:41:19.204Z",
                                "message": {"role": "user", "content": f"line {i}" + "x" * pad}}) + "\n")
    return path


def test_a_registered_classifier_is_asked_about_the_events_of_an_acquire(store, tmp_path):
    path = transcript(tmp_path, 12)
    seen = []

    def label(events):
        seen.extend(e.text for e in events)
        return tuple(e.text.endswith("3") for e in events)

    store.register_classifier("mine", "1", label)
    reply = acquire(store, path, {"id": "mine", "version": "1"})
    assert reply["status"] == "ok", reply
    assert reply["data"]["kind"] == "acquired"
    assert sorted(seen) == sorted(f"line {i}" for i in range(12))


@pytest.mark.parametrize("answer, reason", [
    (lambda events: 1 / 0, "classifier callback failed: ZeroDivisionError: division by zero"),
    (lambda events: "yes" * len(events), "classifier callback failed: TypeError: classifier must return a "
                                         "sequence of bool, got str"),
    (lambda events: [1] * len(events), "classifier callback failed: TypeError: classifier labels must be bool, "
                                       "got int"),
    (lambda events: [True], "classifier returned a mismatched flag count"),
])
def test_a_failing_classifier_fails_the_acquire_with_its_reason(store, tmp_path, answer, reason):
    path = transcript(tmp_path, 5)
    store.register_classifier("bad", "1", answer)
    reply = acquire(store, path, {"id": "bad", "version": "1"})
    assert (reply["status"], reply["reason"]) == ("invalid_request", reason)


def test_an_abandoned_classification_keeps_its_rows_counted_until_its_stage_is_swept(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    preparation_ms = 3000
    store = _native.NativeSnapshotStore(json.dumps({"max_events_per_step": 8, "max_preparation_ms": preparation_ms}))
    store.register_classifier("slow", "1", lambda events: [False] * len(events))
    path = transcript(tmp_path, 40, pad=20_000)
    idle = gauges(store)

    def send(operation, **members):
        request = {"schema": SCHEMA, "id": "r", "operation": operation, **members}
        return json.loads(store.request(json.dumps(request), context_json(store), _native.SnapshotCancellation()))

    # Loaded a step at a time, then classified one window: the stage holds the rows.
    reply = send("acquire", path=str(path), classifier={"id": "slow", "version": "1"},
                 deadline_unix_ms=int(time.time() * 1000) + 60_000,
                 limits={"max_read_bytes": 1 << 28, "max_source_read_bytes": 1 << 28, "max_events": 1_000_000,
                         "max_items": 256, "max_output_bytes": 1 << 20, "max_discovery_entries": 1000,
                         "max_sources": 64})
    while reply["reason"] != "classifier preparation incomplete":
        assert reply["status"] == "incomplete", reply
        reply = send("resume", cursor=reply["cursor"])
    staged = time.monotonic()
    assert send("release", kind="cursor", token=reply["cursor"])["data"]["released"] is True

    # The generation has gone with the acquisition; the rows the stage still holds stay
    # counted until the stage's deadline, 40 lines of some 20 kB each.
    rows = gauges(store)
    assert rows["live_generations"] == 0
    assert rows["retained_entry_capacity_bytes"] - idle["retained_entry_capacity_bytes"] > 40 * 20_000
    while time.monotonic() - staged < 60:
        now = gauges(store)
        if now["retained_entry_capacity_bytes"] == idle["retained_entry_capacity_bytes"]:
            break
        assert now["retained_entry_capacity_bytes"] == rows["retained_entry_capacity_bytes"]
        time.sleep(0.1)
    # Not before the deadline (the stage was made just before `staged`), and then all of it.
    assert time.monotonic() - staged >= preparation_ms / 1000 - 1
    for name in ("retained_entry_capacity_bytes", "retained_index_capacity_bytes", "pending_input_capacity_bytes"):
        assert now[name] == idle[name], (name, now)
