"""NativeSnapshotScope over leased snapshots of temporary transcripts: the checks before and
after every read, the all-or-nothing budget, the counters every failure carries, and the
record reads against the transcript lines they came from."""

import json
import time

import pytest

from re_zizavezozi import _native
from test_snapshot_store import (LIMITS, Client, acquired_handle, cache_dir, projects, store,  # noqa: F401
                                 write_transcript)


def limits_json(deadline_ms=60_000, **limits):
    return json.dumps({"limits": dict(LIMITS, **limits), "deadline_unix_ms": int(time.time() * 1000) + deadline_ms})


class Leased:
    """One acquired transcript and the client that holds its lease."""

    def __init__(self, store, projects, lines=12, name="s1"):
        self.client = Client(store)
        self.path = write_transcript(projects / "-home-dev-x" / f"{name}.jsonl", lines)
        self.handle, reply = acquired_handle(self.client, self.path)
        self.description = reply["data"]["description"]
        self.store = store

    def borrow(self, cancel=None, deadline_ms=60_000, **limits):
        return self.store.borrow(json.dumps(self.handle), self.client.context, limits_json(deadline_ms, **limits),
                                 cancel or _native.SnapshotCancellation())

    def lines(self):
        return [json.loads(line) for line in self.path.read_text().splitlines()]


@pytest.fixture
def leased(store, projects):
    return Leased(store, projects)


def work(scope):
    return json.loads(scope.work())


def usage(scope):
    return json.loads(scope.usage())


def counters(scope):
    w = work(scope)
    return (w["read_bytes"], w["events"], w["items"], w["output_bytes"], w["materialized_output_bytes"])


def failure(call):
    with pytest.raises(_native.SnapshotOperationError) as raised:
        call()
    return raised.value.args


# ---- The object, its small methods and its counters ----

def test_signatures_and_a_scope_is_made_only_by_borrow(store):
    assert _native.NativeSnapshotStore.borrow.__text_signature__ == \
        "($self, handle_json, context_json, limits_json, cancel)"
    scope = _native.NativeSnapshotScope
    expected = {"close": "($self)", "usage": "($self)", "consume": "($self, events, items, output_bytes)",
                "event": "($self, index)", "classifier_facts": "($self, prefix, event_limit=50)"}
    for name, signature in expected.items():
        assert getattr(scope, name).__text_signature__ == signature, name
    with pytest.raises(TypeError):
        scope()
    with pytest.raises(TypeError):
        type("Sub", (scope,), {})


def test_a_fresh_scope_reports_zero_work_and_a_usage_of_three_live_members(leased):
    scope = leased.borrow()
    text = scope.work()
    assert " " not in text
    w = json.loads(text)
    assert list(w) == ["read_bytes", "events", "items", "output_bytes", "materialized_output_bytes", "elapsed_ms"]
    assert counters(scope) == (0, 0, 0, 0, 0) and 0 <= w["elapsed_ms"] < 10_000
    assert scope.event_count() == 12
    scope.consume(0, 0, 10)
    u = usage(scope)
    assert len(u) == 20 and list(u)[:2] == ["source_opens", "source_bytes_read"]
    assert {k: v for k, v in u.items() if v} == {"output_bytes": 10}


def test_close_then_reads_fail_as_closed_while_usage_work_and_close_go_on(leased):
    scope = leased.borrow()
    assert scope.close() is None
    assert failure(scope.event_count)[:2] == ("stale_handle", "borrow scope is closed")
    assert failure(lambda: scope.consume(0, 0, 0))[:2] == ("stale_handle", "borrow scope is closed")
    assert scope.close() is None
    assert usage(scope)["requests_failed"] == 2


def test_a_cancelled_scope_fails_first_with_the_cancellation_and_counts_it_each_time(leased):
    flag = _native.SnapshotCancellation()
    scope = leased.borrow(flag)
    scope.checkpoint()
    flag.cancel()
    scope.close()  # closed and cancelled: the cancellation is what is reported
    for n in (1, 2):
        kind, message, usage_text, work_text = failure(scope.checkpoint)
        assert (kind, message) == ("cancelled", "request cancelled")
        u = json.loads(usage_text)
        assert (u["requests_failed"], u["requests_cancelled"]) == (n, n)
        assert json.loads(work_text)["events"] == 0


def test_a_passed_deadline_fails_every_read(leased):
    scope = leased.borrow(deadline_ms=150)
    time.sleep(0.3)
    for call in (scope.event_count, scope.checkpoint, scope.description, lambda: scope.event(0),
                 lambda: scope.prose_page(0)):
        assert failure(call)[:2] == ("deadline", "request deadline expired")


def test_a_released_lease_fails_the_next_call_and_charges_nothing(leased):
    scope = leased.borrow()
    scope.event(0)
    before = counters(scope)
    assert leased.client.release(leased.handle)["data"]["released"] is True
    for call in (scope.event_count, lambda: scope.event(1), lambda: scope.prose_page(0)):
        assert failure(call)[:2] == ("stale_handle", "lease does not belong to this claimant or generation")
    assert counters(scope) == before


def test_a_scope_whose_lease_lapsed_lets_its_snapshot_go_at_its_next_call(leased):
    scope = leased.borrow()
    other = leased.borrow()
    assert leased.client.gauges()["live_generations"] == 1
    # The owner keeps the file's published snapshot for its next acquire until a newer one
    # of the grown file takes its place; then only the lease and the scopes hold the old one.
    write_transcript(leased.path, 1, start=100)
    newer, _ = acquired_handle(leased.client, leased.path)
    leased.client.release(newer)
    assert leased.client.gauges()["live_generations"] == 2
    leased.client.release(leased.handle)
    # Two scopes still hold the generation until each learns that its lease is gone.
    assert leased.client.gauges()["live_generations"] == 2
    assert failure(scope.checkpoint)[0] == "stale_handle"
    assert leased.client.gauges()["live_generations"] == 2
    assert failure(other.event_count)[0] == "stale_handle"
    assert leased.client.gauges()["live_generations"] == 1
    # What it reports afterwards is still the lease, not a closed scope.
    assert failure(scope.event_count)[:2] == ("stale_handle", "lease does not belong to this claimant or generation")


def test_a_borrow_whose_arguments_fail_their_readers_raises_before_any_lease(leased, store):
    cancel = _native.SnapshotCancellation()
    with pytest.raises(_native.SnapshotOperationError) as raised:
        store.borrow("{}", leased.client.context, limits_json(), cancel)
    assert raised.value.args == ("invalid_request", "input does not match snapshot schema")
    with pytest.raises(TypeError):
        store.borrow(json.dumps(leased.handle), leased.client.context, limits_json(), None)
    cancel.cancel()
    assert failure(lambda: leased.borrow(cancel)) == ("cancelled", "request cancelled")


@pytest.mark.parametrize("charge, limits, refusal", [
    ((0, 0, 0), {}, None),
    ((5, 0, 0), {"max_events": 5}, None),
    ((6, 0, 0), {"max_events": 5}, "event_limit"),
    ((0, 3, 0), {"max_items": 3}, None),
    ((1, 4, 0), {"max_items": 3}, "item_limit"),
    ((1, 0, 101), {"max_output_bytes": 100}, "output_limit"),
    ((6, 4, 101), {"max_events": 5, "max_items": 3, "max_output_bytes": 100}, "event_limit"),
])
def test_consume_charges_all_or_nothing_and_names_the_first_amount_that_does_not_fit(leased, charge, limits, refusal):
    scope = leased.borrow(**limits)
    if refusal is None:
        scope.consume(*charge)
        assert counters(scope)[1:4] == charge
        return
    kind, message, usage_text, work_text = failure(lambda: scope.consume(*charge))
    assert (kind, message) == ("incomplete", refusal)
    assert counters(scope) == (0, 0, 0, 0, 0)
    assert json.loads(usage_text)["requests_failed"] == 1 and json.loads(work_text)["events"] == 0


def test_consume_refuses_arguments_outside_64_bits_naming_them(leased):
    scope = leased.borrow()
    with pytest.raises(OverflowError):
        scope.consume(-1, 0, 0)
    with pytest.raises(OverflowError):
        scope.consume(0, 0, 1 << 64)
    with pytest.raises(TypeError):
        scope.consume(1, 2)
    assert usage(scope)["requests_failed"] == 0


# ---- Record reads ----

def test_description_charges_nothing_and_materializes_its_length_each_time(leased):
    scope = leased.borrow()
    text = scope.description()
    # The borrow raised the lease's expiry toward its deadline; the rest is the acquired one.
    described = json.loads(text)
    assert described["lease_expires_unix_ms"] >= leased.description["lease_expires_unix_ms"]
    assert dict(described, lease_expires_unix_ms=0) == dict(leased.description, lease_expires_unix_ms=0)
    scope.description()
    assert counters(scope) == (0, 0, 0, 0, 2 * len(text.encode()))


def test_description_stops_once_materialized_output_has_used_the_budget(leased):
    size = len(leased.borrow().description().encode())
    scope = leased.borrow(max_output_bytes=size + size // 2)
    scope.description()
    kind, message, *_ = failure(scope.description)
    assert kind == "output_limit" and "remaining output budget" in message
    # The output budget left is the smaller of the two: consume no longer fits either.
    assert counters(scope)[4] == size


def test_events_equal_the_parsed_views_of_the_same_file_and_are_charged_each(leased):
    scope = leased.borrow()
    lines = leased.lines()
    parsed = _native.parse_bytes(leased.path.read_bytes()).events
    last = scope.event(len(lines) - 1)
    assert last == parsed[-1] and last.meta.uuid == lines[-1]["uuid"]
    first = scope.event(index=0)
    assert first == parsed[0] and first.text == lines[0]["message"]["content"]
    read, events, items, output, materialized = counters(scope)
    assert (events, items, output) == (2, 2, 0) and read > 0 and materialized > 0
    with pytest.raises(IndexError, match="event index out of range"):
        scope.event(len(lines))
    assert counters(scope) == (read, events, items, output, materialized)
    assert usage(scope)["requests_failed"] == 0


def test_an_event_past_the_item_budget_fails_before_anything_is_encoded(leased):
    scope = leased.borrow(max_items=1)
    scope.event(0)
    before = counters(scope)
    kind, message, _, work_text = failure(lambda: scope.event(1))
    assert (kind, message) == ("incomplete", "item_limit")
    assert counters(scope) == before


def test_an_event_record_over_the_remaining_output_fails_after_its_read_was_charged(leased):
    scope = leased.borrow(max_output_bytes=64)
    kind, message, *_ = failure(lambda: scope.event(3))
    assert kind == "output_limit" and message.startswith("event 3 needs ")
    read, events, items, _, materialized = counters(scope)
    assert (events, items, materialized) == (1, 1, 0) and read > 0


def test_a_prose_page_holds_the_user_texts_and_charges_what_it_read(leased):
    scope = leased.borrow()
    page = json.loads(scope.prose_page(0))
    texts = [row["text"] for row in page["rows"]]
    assert texts == [line["message"]["content"] for line in leased.lines()]
    assert [row["event_index"] for row in page["rows"]] == list(range(12))
    read, events, _, output, materialized = counters(scope)
    assert events == 12 and read > 0 and output == 0 and materialized > 0
    assert failure(lambda: scope.prose_page(13))[0] == "invalid_request"


def test_a_failed_prose_page_stays_charged_with_the_row_and_frame_it_took(leased):
    # One event allowed: the first user text becomes a row, the second event is refused.
    scope = leased.borrow(max_events=1)
    assert failure(lambda: scope.prose_page(0))[:2] == ("entry_limit", "narrow text event budget exceeded")
    read, events, items, output, materialized = counters(scope)
    assert (events, items, output) == (1, 1, 0) and read > 0 and materialized > 0


def test_source_facts_refuse_a_token_over_the_input_cap_and_answer_otherwise(leased):
    scope = leased.borrow()
    assert failure(lambda: scope.source_facts("x" * 16_777_217))[:2] == (
        "source_limit", "source fact token exceeds input budget")
    facts = json.loads(scope.source_facts("line 0"))
    assert facts["first_user_contains"] is True
    assert json.loads(scope.source_facts("not there"))["first_user_contains"] is False
    narrow = leased.borrow(max_read_bytes=3)
    assert failure(lambda: narrow.source_facts("line"))[0] == "source_limit"


@pytest.mark.parametrize("prefix, event_limit, found, events", [
    ("line 0", 50, True, 1),
    ("line 7", 5, False, 5),
    ("line 7", 8, True, 8),
    ("  line 3", 50, False, 12),
    ("nothing", 0, False, 0),
])
def test_classifier_facts_look_at_the_first_events_and_charge_the_prefix_and_one_item(leased, prefix, event_limit,
                                                                                      found, events):
    scope = leased.borrow()
    text = scope.classifier_facts(prefix, event_limit)
    facts = json.loads(text)
    assert list(facts) == ["has_users", "all_users_sidechain", "has_user_prefix"]
    assert facts == {"has_users": True, "all_users_sidechain": False, "has_user_prefix": found}
    read, charged_events, items, _, materialized = counters(scope)
    assert (charged_events, items, materialized) == (events, 1, len(text))
    assert read >= len(prefix) and (read == len(prefix)) == (events == 0)


def test_classifier_facts_refuse_a_prefix_over_the_remaining_read_budget_without_charging(leased):
    scope = leased.borrow(max_read_bytes=4)
    assert failure(lambda: scope.classifier_facts("line 0"))[:2] == (
        "source_limit", "classifier prefix exceeds input budget")
    assert counters(scope) == (0, 0, 0, 0, 0)


# ---- The activity window ----

def turn_lines(n, session="act"):
    from cli_transcripts import assistant, at, text, tool_result, tool_use, user
    lines = []
    for t in range(n):
        lines += [user(f"prompt {t}", at(t * 1000), session),
                  assistant([text(f"working on {t}"), tool_use(f"call{t}", "Bash", {"command": f"echo {t}"})],
                            at(t * 1000 + 100), session),
                  user([tool_result(f"call{t}", f"{t}\n")], at(t * 1000 + 200), session),
                  assistant([text(f"done {t}")], at(t * 1000 + 300), session)]
    return lines


@pytest.fixture
def active(store, projects):
    from cli_transcripts import write_transcript as write_lines
    leased = Leased.__new__(Leased)
    leased.client = Client(store)
    leased.store = store
    leased.path = write_lines(projects / "-home-dev-y" / "act.jsonl", turn_lines(10))
    leased.handle, reply = acquired_handle(leased.client, leased.path)
    leased.description = reply["data"]["description"]
    return leased


CLASSIFIER = json.dumps({"version": "1", "id": "native"})


def anchors(leased, *events):
    lines = leased.lines()
    return json.dumps([{"session_id": "act", "event_uuid": lines[i]["uuid"], "tool_use_id": None} for i in events])


def test_the_whole_session_window_is_every_turn_with_the_parsed_events_and_calls(active):
    scope = active.borrow()
    parsed = _native.parse_bytes(active.path.read_bytes()).events
    window = scope.activity(CLASSIFIER)
    assert list(window) == ["session_id", "turns"] and window["session_id"] == "act"
    turns = window["turns"]
    assert [t["index"] for t in turns] == list(range(10))
    assert list(turns[0]) == ["index", "prompt", "started_at", "ended_at", "events", "tool_uses"]
    assert [t["prompt"] for t in turns] == [f"prompt {t}" for t in range(10)]
    assert [e for t in turns for e in t["events"]] == list(parsed)
    assert turns[3]["started_at"].isoformat() == "2025-01-01T00:00:03+00:00"
    assert [len(t["tool_uses"]) for t in turns] == [1] * 10
    read, events, items, output, materialized = counters(scope)
    assert (events, items, output) == (40, 10, 0) and read > 0 and materialized > 0


@pytest.mark.parametrize("anchor_events, lookback, lookahead, expected", [
    ((20,), 2, 1, range(3, 7)),
    ((20,), 0, 0, range(5, 6)),
    ((4, 33), 1, 1, range(0, 10)),
    ((37,), 2, 50, range(7, 10)),
])
def test_an_anchored_window_spans_the_anchor_turns_and_their_neighbours(active, anchor_events, lookback, lookahead,
                                                                          expected):
    scope = active.borrow()
    window = scope.activity(CLASSIFIER, anchors(active, *anchor_events), lookback, lookahead=lookahead)
    assert [t["index"] for t in window["turns"]] == list(expected)
    assert counters(scope)[2] == len(expected)


@pytest.mark.parametrize("classifier, anchor_text, message", [
    (json.dumps({"id": "native", "version": "2"}), None, "classifier differs from pinned generation"),
    (CLASSIFIER, "[]", "input does not match snapshot schema"),
    (CLASSIFIER, json.dumps([{"session_id": "act", "event_uuid": "x", "tool_use_id": None}] * 257), "input does not match snapshot schema"),
    (CLASSIFIER, json.dumps([{"session_id": "other", "event_uuid": "x", "tool_use_id": None}]), "activity anchor session mismatch"),
    (CLASSIFIER, json.dumps([{"session_id": "act", "event_uuid": "nope", "tool_use_id": "t"}]), "activity anchor not found"),
])
def test_activity_refuses_what_does_not_name_this_snapshot(active, classifier, anchor_text, message):
    scope = active.borrow()
    kind, got, usage_text, _ = failure(lambda: scope.activity(classifier, anchor_text))
    assert (kind, got) == ("invalid_request", message)
    assert counters(scope) == (0, 0, 0, 0, 0) and json.loads(usage_text)["requests_failed"] == 1


@pytest.mark.parametrize("limits, kind, message", [
    ({"max_items": 9}, "incomplete", "item_limit"),
    ({"max_events": 30}, "incomplete", "event_limit"),
    ({"max_output_bytes": 512}, "output_limit", "activity window of 10 turns (0..10) retains"),
])
def test_a_window_over_the_budget_fails_before_any_record_is_built(active, limits, kind, message):
    scope = active.borrow(**limits)
    got_kind, got, *_ = failure(lambda: scope.activity(CLASSIFIER))
    assert got_kind == kind and got.startswith(message)
    read, events, items, *_ = counters(scope)
    assert items == 0
    if message == "item_limit":
        assert (read, events) == (0, 0)


def test_activity_over_a_snapshot_without_turns_is_empty_and_charges_no_item(store, projects):
    leased = Leased(store, projects, lines=0, name="quiet")
    scope = leased.borrow()
    assert scope.event_count() == 0
    assert scope.activity(CLASSIFIER)["turns"] == []
    assert counters(scope)[2] == 0


def test_activity_counts_a_cancellation_after_the_borrow(active):
    flag = _native.SnapshotCancellation()
    scope = active.borrow(flag)
    flag.cancel()
    kind, _, usage_text, _ = failure(lambda: scope.activity(CLASSIFIER))
    assert kind == "cancelled" and json.loads(usage_text)["requests_cancelled"] == 1


# ---- Capture and hydrate ----

RENDER = json.dumps({part: {"max_chars": 2000, "max_lines": 40} for part in ("before", "trigger", "after")})


def test_capture_and_hydrate_parse_their_arguments_before_anything_runs(active):
    scope = active.borrow()
    assert failure(lambda: scope.capture("["))[:2] == ("invalid_request", "malformed JSON input")
    assert failure(lambda: scope.hydrate("{", RENDER))[:2] == ("invalid_request", "malformed JSON input")
    assert failure(lambda: scope.hydrate("[]", "{}"))[:2] == ("invalid_request", "input does not match snapshot schema")
    narrow = active.borrow(max_read_bytes=8)
    assert failure(lambda: narrow.capture(anchors(active, 4)))[:2] == ("source_limit", "JSON input exceeds byte limit")
    assert failure(lambda: narrow.hydrate("[]", RENDER))[:2] == (
        "source_limit", "render parameters exceed input budget")
    assert counters(scope) == (0, 0, 0, 0, 0) and usage(scope)["requests_failed"] == 3


def test_a_spent_scope_runs_no_projection_and_a_built_request_is_validated(active):
    spent = active.borrow(max_items=1)
    spent.consume(0, 1, 0)
    assert failure(lambda: spent.capture("[1]"))[:2] == ("incomplete", "scope budget exhausted")
    scope = active.borrow()
    many = json.dumps([{"session_id": "act", "event_uuid": "x", "tool_use_id": None}] * 257)
    assert failure(lambda: scope.capture(many))[:2] == ("invalid_request", "input does not match snapshot schema")
    assert counters(scope) == (0, 0, 0, 0, 0)


BUDGETS = json.dumps({part: {"turn_chars": 100, "tool_chars": 100} for part in ("before", "trigger", "after")})
ANCHOR = {"session_id": "act", "event_uuid": "x", "tool_use_id": None}


@pytest.mark.parametrize("call, expected", [
    (lambda s: s.capture("[]"), "[]"),
    (lambda s: s.capture(json.dumps([ANCHOR]), before=2**53), "input does not match snapshot schema"),
    (lambda s: s.capture(json.dumps([ANCHOR]), preview_chars=2**53 - 1), "capture anchor not found"),
    (lambda s: s.capture(json.dumps([dict(ANCHOR, extra=1)])), "input does not match snapshot schema"),
    (lambda s: s.capture(json.dumps([{"session_id": "act", "event_uuid": "x"}])), "input does not match snapshot schema"),
    (lambda s: s.hydrate("[]", BUDGETS), "[]"),
    (lambda s: s.hydrate("[1]", BUDGETS), "input does not match snapshot schema"),
    (lambda s: s.hydrate(json.dumps(["x"] * 257), BUDGETS), "input does not match snapshot schema"),
])
def test_each_member_of_a_built_request_is_validated(active, call, expected):
    scope = active.borrow()
    try:
        got = call(scope)
    except _native.SnapshotOperationError as error:
        got = error.args[1]
    assert got == expected


def test_capture_returns_the_windows_of_the_anchors(active):
    scope = active.borrow()
    text = scope.capture(anchors(active, 8), before=1, after=1)
    windows = json.loads(text)
    assert isinstance(windows, list) and windows
    assert counters(scope)[2] >= 1


def test_a_second_call_during_a_run_fails_at_once_and_is_not_counted(store, projects):
    import threading
    from cli_transcripts import write_transcript as write_lines
    leased = Leased.__new__(Leased)
    leased.client, leased.store = Client(store), store
    leased.path = write_lines(projects / "-home-dev-w" / "act.jsonl", turn_lines(2000))
    leased.handle, _ = acquired_handle(leased.client, leased.path)
    scope = leased.borrow(max_items=65536, max_output_bytes=16 << 20)
    anchor = json.dumps([{"session_id": "act", "event_uuid": leased.lines()[4000]["uuid"], "tool_use_id": None}])
    done = threading.Event()
    errors = []

    def run():
        try:
            ran = 0
            while ran < 20:
                try:
                    scope.activity(CLASSIFIER, anchor, 50, 49)
                    ran += 1
                except RuntimeError as e:
                    # The other thread's call holds the scope for a moment too (while it checks
                    # the snapshot without the interpreter lock): the same busy refusal.
                    if str(e) not in ("Already borrowed", "Already mutably borrowed"):
                        raise
        except Exception as e:  # surfaced below
            errors.append(e)
        finally:
            done.set()

    worker = threading.Thread(target=run)
    worker.start()
    seen = set()
    while not done.is_set():
        for call in (scope.event_count, scope.usage):
            try:
                call()
            except RuntimeError as e:
                seen.add(str(e))
    worker.join()
    assert not errors
    assert seen <= {"Already borrowed", "Already mutably borrowed"} and "Already borrowed" in seen
    assert usage(scope)["requests_failed"] == 0


# ---- Mining ----

from test_mining import Finding, Pattern, spec as mining_spec  # noqa: E402

MESSAGES = mining_spec(["transcript_message"])
REVIEW = mining_spec(["review_comment"], review={"surfaces": ["typed"]})


def estimate(sample, constant=36):
    """The output bytes a transcript message sample is budgeted at."""
    carried = constant + sum(len(r.encode()) for r in sample["signal"]["reasons"]) + len(sample["text"].encode())
    carried += len(sample["session_id"]) + len(sample["event_uuid"]) + len(sample["tc_version"] or "")
    return 6 * carried + 4096


def test_mine_finds_what_mine_events_finds_in_the_same_file_and_charges_what_it_used(active):
    scope = active.borrow()
    parsed = list(_native.parse_bytes(active.path.read_bytes()).events)
    expected = _native.mine_events(parsed, MESSAGES, [])
    assert len(expected) == 10
    assert scope.mine(MESSAGES, []) == expected
    read, events, items, output, materialized = counters(scope)
    assert (events, items, output) == (len(parsed), len(expected), 0)
    assert read > len(MESSAGES) + 680 * len(parsed)
    assert materialized == sum(estimate(s) for s in expected)


@pytest.mark.parametrize("limits, spent_events, kind, message, charged", [
    ({"max_items": 3}, 0, "output_limit", "mining output budget exceeded", (40, 3)),
    ({"max_output_bytes": 5000}, 0, "output_limit", "mining output budget exceeded", (40, 1)),
    ({"max_events": 5}, 5, "entry_limit", "mining input event budget exceeded", (5, 0)),
    ({"max_events": 7}, 0, "entry_limit", "mining input event budget exceeded", (7, 0)),
    ({"max_read_bytes": 100}, 0, "source_limit", "mining spec exceeds input budget", (0, 0)),
])
def test_mine_stops_at_the_bound_it_passes_and_keeps_what_it_accounted(active, limits, spent_events, kind, message,
                                                                       charged):
    scope = active.borrow(**limits)
    if spent_events:
        scope.consume(spent_events, 0, 0)
    assert failure(lambda: scope.mine(MESSAGES, []))[:2] == (kind, message)
    _, events, items, _, materialized = counters(scope)
    # A failed run charges what it accounted and emitted, but materializes nothing.
    assert (events, items, materialized) == (*charged, 0)
    assert usage(scope)["requests_failed"] == 1


def test_mine_accepts_an_input_budget_of_exactly_its_costs_and_fails_one_byte_below(active):
    scope = active.borrow()
    scope.mine(MESSAGES, [])
    needed = work(scope)["read_bytes"]
    assert len(active.borrow(max_read_bytes=needed).mine(MESSAGES, [])) == 10
    short = active.borrow(max_read_bytes=needed - 1)
    assert failure(lambda: short.mine(MESSAGES, []))[:2] == ("source_limit", "mining input byte budget exceeded")
    assert work(short)["events"] == 39  # the last event did not fit


def test_mine_runs_only_bounded_callbacks_that_yield_findings_one_at_a_time(leased):
    scope = leased.borrow()
    searched = []

    class Counting(Pattern):
        def search(self, text):
            searched.append(text)
            return True

    def findings(text):
        yield Finding("tidy", "a.py", 1, 2)

    args = failure(lambda: scope.mine(REVIEW, [("ok", Counting(True), findings, True),
                                               ("loose", Counting(True), findings, False)]))
    assert args[:2] == ("incomplete", "unbounded mining callback: loose") and not searched
    args = failure(lambda: scope.mine(REVIEW, [("listy", Counting(True), lambda t: [Finding("x")], True)]))
    assert args[:2] == ("incomplete", "bounded mining callback listy must return an iterator")
    parsed = list(_native.parse_bytes(leased.path.read_bytes()).events)
    searched.clear()
    mined = leased.borrow().mine(REVIEW, [("py", Counting(True), findings, True)])
    assert mined == _native.mine_events(parsed, REVIEW, [("py", Pattern(True), findings)]) and mined
    searched.clear()
    spent = leased.borrow(max_items=1)
    spent.consume(0, 1, 0)
    args = failure(lambda: spent.mine(REVIEW, [("py", Counting(None), findings, True)]))
    assert args[:2] == ("output_limit", "mining output budget exceeded") and not searched


def test_mine_refuses_bad_specs_and_arguments_after_charging_the_spec(leased):
    scope = leased.borrow()
    assert failure(lambda: scope.mine("{}", []))[:2] == ("invalid_request", "mining spec missing 'reentry_lookback'")
    assert work(scope)["read_bytes"] == 2
    with pytest.raises(TypeError):
        scope.mine(MESSAGES, "formats")
    with pytest.raises(TypeError, match="expected tuple of length 4, but got tuple of length 3"):
        scope.mine(MESSAGES, [("py", Pattern(True), print)])
    cancel = _native.SnapshotCancellation()
    cancelled = leased.borrow(cancel=cancel)
    cancel.cancel()
    assert failure(lambda: cancelled.mine(MESSAGES, []))[:2] == ("cancelled", "request cancelled")


def test_a_cancellation_during_a_callback_stops_mining_at_the_next_finding(leased):
    cancel = _native.SnapshotCancellation()
    scope = leased.borrow(cancel=cancel)
    pulled = []

    def findings(text):
        pulled.append(text)
        yield Finding("first")
        cancel.cancel()
        yield Finding("second")
        pulled.append("past the cancellation")

    args = failure(lambda: scope.mine(REVIEW, [("py", Pattern(True), findings, True)]))
    assert args[:2] == ("cancelled", "request cancelled")
    assert len(pulled) == 1 and usage(scope)["requests_cancelled"] == 1
