"""Tool registries registered with a NativeSnapshotStore: the generation as the digest of
the definitions, registration that costs once, concurrent registration, and refusals that
leave the store as it was."""

import hashlib
import json
import os
import re
import threading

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
