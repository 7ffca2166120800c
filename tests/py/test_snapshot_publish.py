"""Owned projections: records published from Python, bound to the lease of the snapshot they
were made from, and paged back through resume_projection; every refusal comes before
anything is retained."""

import json
import time

import pytest

from re_zizavezozi import _native
from test_snapshot_scope import Leased
from test_snapshot_store import LIMITS, cache_dir, projects, store  # noqa: F401


class Publisher:
    def __init__(self, leased, **limits):
        self.leased = leased
        self.store = leased.store
        self.scope = leased.borrow()
        self.limits = dict(LIMITS, max_items=1000, **limits)

    def request(self, **extra):
        request = {"id": "p1", "deadline_unix_ms": int(time.time() * 1000) + 60_000, "limits": self.limits,
                   "view": {"handle": self.leased.handle}}
        request.update(extra)
        return json.dumps(request)

    def publish(self, records, cancel=None, field="labels", metadata='{"kind":"demo"}', request=None, usage=None,
                work=None):
        return self.store.publish_projection(request or self.request(), self.leased.client.context,
                                             cancel or _native.SnapshotCancellation(), metadata, field, records,
                                             usage or self.scope.usage(), work or self.scope.work())

    def resume(self, cursor, cancel=None, context=None):
        return self.store.resume_projection(cursor, context or self.leased.client.context,
                                            cancel or _native.SnapshotCancellation())

    def retained(self):
        return self.leased.client.gauges()["retained_projection_bytes"]


@pytest.fixture
def publisher(store, projects):
    return Publisher(Leased(store, projects, lines=4))


def failure(call):
    with pytest.raises(_native.SnapshotOperationError) as raised:
        call()
    return raised.value.args


def test_signatures():
    cls = _native.NativeSnapshotStore
    assert cls.publish_projection.__text_signature__ == (
        "($self, request_json, context_json, cancel, metadata_json, field, records_json, usage_json, work_json)")
    assert cls.resume_projection.__text_signature__ == "($self, cursor, context_json, cancel)"


def test_records_come_back_page_by_page_in_order_and_the_last_page_leaves_nothing(publisher):
    records = [json.dumps({"n": i}) for i in range(300)]
    before = publisher.retained()
    first = json.loads(publisher.publish(records))
    assert (first["metadata"], first["field"], first["complete"]) == ({"kind": "demo"}, "labels", False)
    assert first["records_json"] == records[:256]
    assert first["cursor"].startswith("domain-projection:") and first["cursor"].endswith(":256")
    assert first["work"]["published_output_bytes"] == first["usage"]["output_bytes"] > 0
    assert publisher.retained() > before
    last = json.loads(publisher.resume(first["cursor"]))
    assert last["records_json"] == records[256:] and last["complete"] is True and last["cursor"] is None
    assert last["usage"]["output_bytes"] > first["usage"]["output_bytes"]
    # Only the latest cursor is valid, and a finished projection has none.
    assert failure(lambda: publisher.resume(first["cursor"])) == ("stale_cursor", "owned projection cursor is stale")
    assert publisher.retained() - before < 1024


def test_a_publication_that_fits_one_page_keeps_nothing(publisher):
    before = publisher.retained()
    page = json.loads(publisher.publish([]))
    assert (page["records_json"], page["complete"], page["cursor"]) == ([], True, None)
    assert publisher.retained() - before < 1024


def test_resume_answers_none_for_a_cursor_that_is_not_an_owned_projection_cursor(publisher):
    assert publisher.resume("r1:cursor") is None
    assert publisher.resume("domain-projection") is None
    assert failure(lambda: publisher.resume("domain-projection:x:+")) == ("stale_cursor",
                                                                        "owned projection cursor is stale")
    assert failure(lambda: publisher.resume("d" * 4097)) == ("invalid_request", "projection cursor exceeds byte limit")


def test_another_context_or_a_cancelled_resume_cannot_continue_and_the_latter_ends_it(publisher, store):
    first = json.loads(publisher.publish([json.dumps({"n": i}) for i in range(300)]))
    other = json.loads(publisher.leased.client.context)
    other["admission"] = "hook" if other["admission"] != "hook" else "review"
    assert failure(lambda: publisher.resume(first["cursor"], context=json.dumps(other)))[0] == "stale_cursor"
    reordered = json.dumps(dict(reversed(list(json.loads(publisher.leased.client.context).items()))))
    flag = _native.SnapshotCancellation()
    flag.cancel()
    assert failure(lambda: publisher.resume(first["cursor"], cancel=flag, context=reordered)) == (
        "cancelled", "request cancelled")
    assert failure(lambda: publisher.resume(first["cursor"]))[0] == "stale_cursor"


def test_a_released_lease_takes_its_projection_with_it(publisher):
    first = json.loads(publisher.publish([json.dumps({"n": i}) for i in range(300)]))
    publisher.leased.client.release(publisher.leased.handle)
    assert failure(lambda: publisher.resume(first["cursor"]))[0] in ("stale_cursor", "stale_handle")


@pytest.mark.parametrize("change, kind, message", [
    ({"field": ""}, "invalid_request", "invalid publication field"),
    ({"field": "f" * 257}, "invalid_request", "invalid publication field"),
    ({"metadata": "[]"}, "invalid_request", "projection metadata and counters must be objects"),
    ({"metadata": "{"}, "invalid_request", "malformed JSON input"),
    ({"records": [json.dumps(i) for i in range(1001)]}, "incomplete", "publication item limit"),
    ({"work": json.dumps({"read_bytes": 0, "events": 0, "items": 2000, "output_bytes": 0})},
     "incomplete", "producer work exceeded publication limits"),
    ({"work": json.dumps({"read_bytes": 0, "events": 0, "items": 0, "output_bytes": 0,
                          "published_output_bytes": 1})},
     "invalid_request", "published work cannot start another owned operation"),
    ({"work": json.dumps({"read_bytes": 0, "events": 0, "items": 0, "output_bytes": 0,
                          "produced_output_bytes": 7})},
     "invalid_request", "producer output accounting differs"),
    ({"records": ["x" * 16_777_217]}, "output_limit", "owned records exceed byte limit"),
    ({"records": ["é" * 8_388_609, "é" * 8_388_608]}, "output_limit", "owned records exceed byte limit"),
    ({"records": ["x" * 1_048_576]}, "output_limit", "owned page for record 0 of labels needs "),
])
def test_a_publication_over_a_bound_is_refused_before_anything_is_retained(publisher, change, kind, message):
    before = publisher.retained()
    arguments = {"records": [json.dumps({"n": 1})]}
    arguments.update(change)
    records = arguments.pop("records")
    got_kind, got = failure(lambda: publisher.publish(records, **arguments))
    assert got_kind == kind and got.startswith(message)
    assert publisher.retained() == before


def test_a_view_with_selectors_and_more_than_65536_records_fail_before_the_documents_are_read(publisher):
    with_selectors = json.loads(publisher.request())
    with_selectors["view"]["selectors"] = []
    assert failure(lambda: publisher.publish([], request=json.dumps(with_selectors))) == (
        "invalid_request", "input does not match snapshot schema")
    assert failure(lambda: publisher.publish(["1"] * 65_537, request="not json")) == (
        "output_limit", "too many owned records")


def test_items_must_be_exact_str_and_encodable(publisher):
    class Text(str):
        pass

    for bad in ([b"1"], [Text("1")]):
        with pytest.raises(TypeError):
            publisher.publish(bad)
    with pytest.raises(TypeError):
        publisher.publish(("1",))
    with pytest.raises(UnicodeEncodeError):
        publisher.publish(["\ud800"])


def test_a_cancelled_publication_is_refused_after_its_documents_are_read(publisher):
    flag = _native.SnapshotCancellation()
    flag.cancel()
    assert failure(lambda: publisher.publish([], cancel=flag)) == ("cancelled", "request cancelled")
    assert failure(lambda: publisher.publish([], cancel=flag, metadata="{")) == (
        "invalid_request", "malformed JSON input")
