"""Label runs of a classifier of the caller's own over a leased snapshot: pages of user
events handed out under single-use cursors, the labels handed back, the derived
classification published as a new lease, and the refusals a cursor meets."""

import json
import threading
import time

import pytest

from re_zizavezozi import _native
from test_snapshot_store import (LIMITS, Client, acquired_handle, cache_dir, context_json, projects, store,  # noqa: F401
                                 write_transcript)

CLASSIFIER = {"id": "mine", "version": "1"}


def limits_json(deadline_ms=60_000, **limits):
    return json.dumps({"limits": dict(LIMITS, **limits), "deadline_unix_ms": int(time.time() * 1000) + deadline_ms})


def failure(call):
    with pytest.raises(_native.SnapshotOperationError) as raised:
        call()
    return raised.value.args


class Run:
    """One acquired transcript and the calls of a label run over it."""

    def __init__(self, store, projects, lines=12, name="s1"):
        self.store = store
        self.client = Client(store)
        self.path = write_transcript(projects / "-home-dev-x" / f"{name}.jsonl", lines)
        self.handle, _ = acquired_handle(self.client, self.path)

    def prepare(self, context=None, classifier=CLASSIFIER, cancel=None, **limits):
        return json.loads(self.store.prepare_classifier(
            json.dumps(self.handle), json.dumps(classifier), context or self.client.context,
            cancel or _native.SnapshotCancellation(), limits_json(**limits)))

    def submit(self, cursor, labels, context=None, cancel=None):
        return json.loads(self.store.submit_classifier(cursor, labels, context or self.client.context,
                                                       cancel or _native.SnapshotCancellation()))

    def label_all(self, reply, label=lambda record: True):
        pages = []
        while not reply["complete"]:
            records = [json.loads(text) for text in reply["records_json"]]
            pages.append(records)
            reply = self.submit(reply["cursor"], [label(r) for r in records])
        return reply, pages


@pytest.fixture
def run(store, projects):
    return Run(store, projects)


def encoded_size(reply):
    return len(json.dumps(reply, separators=(",", ":"), ensure_ascii=False).encode())


def test_a_run_pages_every_user_event_once_and_publishes_a_derived_lease(run):
    first = run.prepare()
    assert list(first) == ["complete", "cursor", "record_schema", "records_json", "event_start", "work", "usage"]
    assert first["complete"] is False and first["cursor"].startswith("classifier:")
    assert len(first["cursor"]) == len("classifier:") + 64 and first["event_start"] == 0
    assert first["record_schema"] == "tc-transcript.event/1"
    records = [json.loads(text) for text in first["records_json"]]
    lines = [json.loads(line) for line in run.path.read_text().splitlines()]
    assert [r["i"] for r in records] == list(range(12))
    assert [r["event"]["User"]["meta"]["uuid"] for r in records] == [line["uuid"] for line in lines]
    assert first["work"]["items"] == 12 and first["work"]["events"] == 12
    assert first["usage"]["output_bytes"] == encoded_size(first)

    done = run.submit(first["cursor"], [i % 2 == 0 for i in range(12)])
    assert list(done) == ["complete", "cursor", "description", "work", "usage"]
    assert done["complete"] is True and done["cursor"] is None
    derived = done["description"]
    assert derived["classifier"]["id"] == "mine"
    assert derived["classifier"]["version"].startswith("labels:") and len(derived["classifier"]["version"]) == 71
    assert derived["handle"]["lease_id"] != run.handle["lease_id"]
    assert done["usage"]["activity_lifts"] == 1 and done["usage"]["output_bytes"] == encoded_size(done)
    # The derived lease is an ordinary lease of the claimant's.
    described = run.client.send("describe", handle=derived["handle"])
    assert described["status"] == "ok", described
    # Its cursor was used once.
    assert failure(lambda: run.submit(first["cursor"], [True] * 12)) == (
        "stale_cursor", "classifier cursor expired or consumed")


def test_a_second_run_of_the_same_classifier_starts_from_the_published_record(run):
    reply, pages = run.label_all(run.prepare())
    assert len(pages) == 1 and reply["complete"]
    again = run.prepare()
    assert again["complete"] is True and again["cursor"] is None
    assert again["work"] == {"events": 0, "input_bytes": 0, "items": 0, "output_bytes": 0}
    # Another version of it has its own lineage and labels again.
    other = run.prepare(classifier={"id": "mine", "version": "2"})
    assert other["complete"] is False


def test_pages_hold_at_most_256_events_and_go_on_from_where_they_ended(store, projects):
    run = Run(store, projects, lines=300)
    reply, pages = run.label_all(run.prepare(max_items=1000))
    assert [len(p) for p in pages] == [256, 44]
    assert [r["i"] for p in pages for r in p] == list(range(300))
    assert reply["complete"]


def test_the_runs_item_budget_spans_its_pages(store, projects):
    run = Run(store, projects, lines=30)
    first = run.prepare(max_items=7)
    assert len(first["records_json"]) == 7
    # The budget is the run's: the next page has none left for its first user event.
    assert failure(lambda: run.submit(first["cursor"], [True] * 7)) == (
        "output_limit", "classifier label item budget exhausted")


@pytest.mark.parametrize("change, refusal", [
    ({"claimant": "other", "admission": "hook"}, ("permission_denied", "classifier cursor claimant differs")),
    ({"admission": "hook"}, ("stale_cursor", "classifier admission differs")),
    ({"registry_generation": "0" * 64}, ("stale_cursor", "classifier registry generation differs")),
])
def test_a_cursor_refuses_another_context_and_stays_for_its_own(run, change, refusal):
    first = run.prepare()
    context = dict(json.loads(run.client.context), **change)
    assert failure(lambda: run.submit(first["cursor"], [True] * 12, json.dumps(context))) == refusal
    assert run.submit(first["cursor"], [True] * 12)["complete"] is True


def test_a_cancelled_submission_releases_the_cursor(run):
    first = run.prepare()
    cancel = _native.SnapshotCancellation()
    cancel.cancel()
    assert failure(lambda: run.submit(first["cursor"], [True] * 12, cancel=cancel)) == ("cancelled",
                                                                                         "request cancelled")
    # The flag was seen before the labels: a bad label changes nothing about that.
    assert failure(lambda: run.submit(first["cursor"], [None], cancel=cancel))[1] == "request cancelled"


def test_the_service_releases_a_cursor_whose_late_submission_it_refuses(store, projects):
    run = Run(store, projects)
    first = run.prepare(deadline_ms=300)
    time.sleep(0.4)
    assert failure(lambda: run.submit(first["cursor"], [True] * 12))[0] in ("stale_cursor", "deadline")
    assert failure(lambda: run.submit(first["cursor"], [True] * 12)) == (
        "stale_cursor", "classifier cursor expired or consumed")


def test_label_arguments_are_checked_before_the_service_sees_them(run):
    first = run.prepare()
    cursor = first["cursor"]
    assert failure(lambda: run.submit(cursor, [True] * 257)) == ("invalid_request",
                                                                 "classifier label page exceeds item limit")
    assert failure(lambda: run.submit("c" * 4097, [])) == ("invalid_request", "classifier cursor exceeds byte limit")
    # 4,096 bytes pass the length check and reach the cursor table.
    assert failure(lambda: run.submit("c" * 4096, [])) == ("stale_cursor", "classifier cursor expired or consumed")
    for bad in ([None], [1], [True, 0]):
        with pytest.raises(TypeError):
            run.submit(cursor, bad)
    with pytest.raises(TypeError):
        run.submit(cursor, (True,) * 12)
    assert run.submit(cursor, [False] * 12)["complete"] is True


def test_two_submissions_of_one_cursor_race_and_exactly_one_wins(store, projects):
    for attempt in range(5):
        run = Run(store, projects, name=f"race{attempt}")
        first = run.prepare()
        barrier = threading.Barrier(2)
        outcomes = []

        def submit():
            barrier.wait()
            try:
                outcomes.append(("ok", run.submit(first["cursor"], [True] * 12)["complete"]))
            except _native.SnapshotOperationError as error:
                outcomes.append(error.args)

        threads = [threading.Thread(target=submit) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert ("ok", True) in outcomes and len(outcomes) == 2
        loser = next(o for o in outcomes if o[0] != "ok")
        assert loser in {("stale_cursor", "classifier cursor already consumed"),
                         ("stale_cursor", "classifier cursor expired or consumed")}


def test_a_finished_run_or_a_released_cursor_leaves_no_cursor_behind(run):
    idle = run.client.gauges()
    first = run.prepare()
    assert run.client.gauges() != idle
    released = run.client.send("release", kind="cursor", token=first["cursor"])
    assert released["data"]["released"] is True
    assert failure(lambda: run.submit(first["cursor"], [True] * 12))[1] == "classifier cursor expired or consumed"


def test_releasing_the_runs_lease_ends_its_cursor(run):
    first = run.prepare()
    assert run.client.release(run.handle)["data"]["released"] is True
    assert failure(lambda: run.submit(first["cursor"], [True] * 12)) == (
        "stale_cursor", "classifier cursor expired or consumed")


@pytest.mark.parametrize("count", [0, 11, 13])
def test_a_miscounted_submission_is_refused_and_takes_its_cursor_with_it(run, count):
    # The cursor is taken before the labels are read against the page, and a failed page keeps
    # none: the right count on the same cursor then finds it gone.
    first = run.prepare()
    assert failure(lambda: run.submit(first["cursor"], [True] * count)) == (
        "invalid_request", "classifier label count differs from user event count")
    assert failure(lambda: run.submit(first["cursor"], [True] * 12)) == (
        "stale_cursor", "classifier cursor expired or consumed")
    assert run.prepare()["complete"] is False
