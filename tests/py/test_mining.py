"""`mine_events` from Python: spec errors with their exact texts, each detector over a small
session, callable review formats, and the argument checks."""

import datetime
import json

import pytest

from re_zizavezozi import _native

from mining_spec import Finding, spec

SAID = "To tell you how to proceed, the user said:\n"


def envelope(kind, uuid, ts="2025-01-02T03:04:05Z", **extra):
    return {"type": kind, "uuid": uuid, "sessionId": "s1", "timestamp": ts, "version": "2.0.1", **extra}


def user(uuid, content, **extra):
    return envelope("user", uuid, message={"role": "user", "content": content}, **extra)


def assistant(uuid, blocks):
    return envelope("assistant", uuid, message={"role": "assistant", "model": "m", "content": blocks})


def tool_use(id_, name, **input_):
    return {"type": "tool_use", "id": id_, "name": name, "input": input_}


def tool_result(id_, content, **extra):
    return {"type": "tool_result", "tool_use_id": id_, "content": content, **extra}


def events(*lines):
    data = "\n".join(json.dumps(line) for line in lines).encode()
    return list(_native.parse_bytes(data).events)


MINIMAL = spec([])


@pytest.mark.parametrize("doc,message", [
    ("{", "invalid mining spec json: "),
    ("{}", "mining spec missing 'reentry_lookback'"),
    ('{"reentry_lookback": -1}', "mining spec missing 'reentry_lookback'"),
    ('{"reentry_lookback": 2.0}', "mining spec missing 'reentry_lookback'"),
    ('{"reentry_lookback": "3"}', "mining spec missing 'reentry_lookback'"),
    ('{"reentry_lookback": 0, "subagent_tools": []}', "mining spec missing 'provenance'"),
    ('{"reentry_lookback": 0, "provenance": null}', "mining spec missing 'user_message'"),
    ('{"reentry_lookback": 0, "provenance": null, "user_message": {}}', "confidence spec missing 'stages' array"),
    ('{"reentry_lookback": 0, "provenance": null, "user_message": {"stages": []}}', "mining spec missing 'calibrated'"),
    ('{"reentry_lookback": 0, "provenance": null, "user_message": {"stages": []}, "calibrated": {"stages": []}}',
     "mining spec missing 'review'"),
    (spec([], user_message={"stages": [{}]}), "conf stage missing 'kind'"),
    (spec([], user_message={"stages": [{"kind": "base"}]}), "unknown conf stage kind: base"),
    (spec([], user_message={"stages": [{"kind": "DemoteIfShort", "max_words": -1}]}),
     "conf stage missing int 'max_words'"),
    (spec([], user_message={"stages": [{"kind": "DemoteIfShort", "max_words": 1}]}),
     "conf stage missing float 'delta'"),
    (spec([], user_message={"stages": [{"kind": "Base", "band": 1}]}), "conf stage missing string 'reason'"),
    (spec([], user_message={"stages": [{"kind": "DemoteIfHedged"}]}), "conf stage missing array 'groups'"),
    (spec([], calibrated={"stages": [{"kind": "DemoteIfHedged", "groups": [["l", "("]], "delta": 1,
                                      "reason": ""}]}), "invalid regex (?:(): "),
    (spec([], review={"regex_formats": ["x"]}), "conf stage missing string 'name'"),
    (spec([], review={"regex_formats": [{"name": "n"}]}), "conf stage missing array 'groups'"),
    (spec([], review={"regex_formats": [{"name": "n", "groups": [["l", "("]], "multiline": True,
                                         "ignore_case": True}]}), "invalid review regex (?m)(?i)(?:(): "),
    (spec([], review={"structured_formats": [{}]}), "conf stage missing string 'name'"),
])
def test_spec_errors(doc, message):
    with pytest.raises(ValueError) as info:
        _native.mine_events([], doc, [])
    assert str(info.value).startswith(message)


def test_valid_specs_and_arguments():
    assert _native.mine_events([], MINIMAL, []) == []
    ok = spec(["transcript_message"], user_message={"stages": [
        {"kind": "Base", "band": 1, "reason": ""}, {"kind": "BumpIfProximate", "within": -2, "delta": 0.1,
                                                    "reason": "x"}]}, provenance=None)
    assert _native.mine_events([], ok, []) == []
    with pytest.raises(TypeError, match="callable_formats"):
        _native.mine_events([], MINIMAL, "abc")
    with pytest.raises(ValueError, match="^expected tuple of length 3, but got tuple of length 2$"):
        _native.mine_events([], MINIMAL, [("a", None)])
    transcript = _native.parse_bytes(json.dumps(user("u1", "hi")).encode())
    with pytest.raises(TypeError, match=r"^mine\(\) takes parsed transcript events, got Transcript$"):
        _native.mine_events([transcript], MINIMAL, [])
    with pytest.raises(TypeError, match="events"):
        _native.mine_events("abc", MINIMAL, [])


SESSION = events(
    user("u0", "please fix the parser"),                                                   # 0
    assistant("a1", [tool_use("t1", "Edit", file_path="/x.py")]),                          # 1
    user("u2", [tool_result("t1", "Error: rejected\n" + SAID + "use tabs", is_error=True)],
         toolDenialKind="user-rejected"),                                                  # 2
    {"type": "mode", "sessionId": "s1", "mode": "plan"},                                   # 3
    user("u4", "   "),                                                                     # 4
    user("u5", "why did you edit that?"),                                                  # 5
    assistant("a6", [tool_use("t2", "ExitPlanMode")]),                                     # 6
    user("u7", [tool_result("t2", "no\n" + SAID + "not yet", is_error=True)],
         toolDenialKind="user-rejected"),                                                  # 7
    user("u8", [tool_result("t1", "[Request interrupted by user]")]),                      # 8
    user("u9", "[Request interrupted by user]"),                                           # 9
    user("u10", "stop and think", ts="2025-01-02T05:04:05.250+02:00"),                     # 10
)


def by_detector(samples, name):
    return [s for s in samples if s["detector"] == name]


def test_detectors_over_a_session():
    detectors = ["transcript_message", "exit_plan_rejection", "plan_reentry", "denial", "interrupt", "bogus"]
    samples = _native.mine_events(SESSION, spec(detectors), [])
    order = [s["detector"] for s in samples]
    assert order == sorted(order, key=detectors.index)

    messages = by_detector(samples, "transcript_message")
    assert [s["event_index"] for s in messages] == [0, 5, 10]
    first = messages[0]
    assert list(first) == ["kind", "detector", "session_id", "event_index", "event_uuid", "occurred_at", "text",
                           "tc_version", "trigger_index", "signal", "lower_bound", "evidence"]
    assert first["trigger_index"] is None and messages[1]["trigger_index"] == 1
    assert first["signal"] == {"confidence": 0.6, "reasons": ["base"], "durable": True}
    assert first["occurred_at"] == "2025-01-02T03:04:05+00:00" and first["tc_version"] == "2.0.1"
    assert messages[2]["occurred_at"] == datetime.datetime(
        2025, 1, 2, 5, 4, 5, 250000, datetime.timezone(datetime.timedelta(hours=2))).isoformat()

    plan = by_detector(samples, "exit_plan_rejection")
    assert [(s["kind"], s["event_index"], s["text"], s["trigger_index"]) for s in plan] == [
        ("plan_review", 7, "not yet", 6)]
    assert plan[0]["signal"]["reasons"] == ["embedded_text"] and plan[0]["signal"]["confidence"] == 0.5

    assert by_detector(samples, "plan_reentry") == []  # the edit lies outside the lookback of 3
    denial = by_detector(samples, "denial")
    assert [(s["event_index"], s["text"], s["evidence"]) for s in denial] == [
        (2, "use tabs", {"tool": "Edit", "file_path": "/x.py"}),
        (7, "not yet", {"tool": "ExitPlanMode", "file_path": None})]
    interrupt = by_detector(samples, "interrupt")
    assert [(s["event_index"], s["text"], s["signal"]) for s in interrupt] == [
        (8, "stop and think", {"confidence": 0.25, "reasons": ["bare_marker"], "durable": True})]


def test_plan_reentry_window():
    # The edit is at index 1 and the user message at 5: inside a lookback of 4, outside 3.
    samples = _native.mine_events(SESSION, spec(["plan_reentry"], reentry_lookback=4), [])
    assert [(s["event_index"], s["lower_bound"], s["signal"]["reasons"]) for s in samples] == [
        (5, 1, ["reentry_after_edit"])]
    assert _native.mine_events(SESSION, spec(["plan_reentry"], reentry_lookback=3), []) == []
    assert _native.mine_events(SESSION, spec(["plan_reentry"], reentry_lookback=0), []) == []


REVIEW_SESSION = events(
    user("r0", "x.py:12: rename this\ny.py:+7: and this"),
    assistant("r1", [tool_use("q1", "Task"), tool_use("q2", "Bash")]),
    user("r2", [tool_result("q1", json.dumps({"result": {"findings": [
        {"path": "a.c", "line": "10-12", "body": "leak", "fix": "free it"},
        {"path": "b.c", "line": 7, "body": None}]}})), tool_result("q2", '[{"body": {"k": 1}, "line": " 5 "}]')]),
)

REVIEW = {
    "regex_formats": [{"name": "colon", "groups": [["l", r"(\S+):(\s*[+-]?\d+):\s*(.*)"]], "file_group": 1,
                       "line_start_group": 2, "line_end_group": 2, "comment_groups": [3, 9]}],
    "structured_formats": [{"name": "json", "file_keys": ["path"], "line_keys": ["line"], "comment_keys": ["body"],
                            "fix_keys": ["fix"], "finding_keys": ["findings"]}],
    "surfaces": ["typed", "torvane", "surfaced", 1],
}


def test_review_comments():
    samples = _native.mine_events(REVIEW_SESSION, spec(["review_comment"], review=REVIEW), [])
    got = [(s["event_index"], s["text"], s["evidence"]) for s in samples]
    assert got == [
        (0, "rename this", {"format": "colon", "file": "x.py", "line_start": 12, "line_end": 12,
                            "provenance": "typed"}),
        (0, "and this", {"format": "colon", "file": "y.py", "line_start": 7, "line_end": 7, "provenance": "typed"}),
        (2, "leak free it", {"format": "json", "file": "a.c", "line_start": 10, "line_end": 12,
                             "provenance": "torvane"}),
        (2, '{"k":1}', {"format": "json", "file": None, "line_start": 5, "line_end": 5, "provenance": "surfaced"}),
    ]
    assert all(s["kind"] == "review_comment" and s["signal"]["reasons"] == ["format_match"] for s in samples)
    assert samples[0]["trigger_index"] is None and samples[2]["trigger_index"] is None
    only_typed = dict(REVIEW, surfaces=["surfaced"])
    assert [s["event_index"] for s in _native.mine_events(REVIEW_SESSION, spec(["review_comment"],
                                                                                review=only_typed), [])] == [2]


@pytest.mark.parametrize("line,error", [("-5", "invalid line : cannot parse integer from empty string"),
                                        ("10-", "invalid line : cannot parse integer from empty string"),
                                        ("1-x", "invalid line x: invalid digit found in string"),
                                        (9223372036854775808, "line value out of i64 range"),
                                        ("99999999999999999999", "invalid line 99999999999999999999: number too large "
                                                                 "to fit in target type")])
def test_structured_line_errors(line, error):
    session = events(assistant("a", [tool_use("q", "Bash")]),
                     user("u", [tool_result("q", json.dumps([{"body": "c", "line": line}]))]))
    review = {"structured_formats": [{"name": "j", "line_keys": ["line"], "comment_keys": ["body"]}],
              "surfaces": ["surfaced"]}
    with pytest.raises(ValueError, match="^" + error.replace("(", r"\(") + "$"):
        _native.mine_events(session, spec(["review_comment"], review=review), [])


def test_an_empty_review_regex_finds_one_comment_per_position():
    review = {"regex_formats": [{"name": "empty", "groups": []}], "surfaces": ["typed"]}
    for length in (3, 20000):
        session = events(user("u", "x" * length))
        assert len(_native.mine_events(session, spec(["review_comment"], review=review), [])) == length + 1


class Pattern:
    def __init__(self, result):
        self.result = result

    def search(self, text):
        return self.result


def test_callable_formats():
    session = events(user("u", "review: tidy up"))
    review = {"surfaces": ["typed"]}
    calls = []

    def callback(text):
        calls.append(text)
        return [Finding("tidy up", "z.py", 3, 4)]

    samples = _native.mine_events(session, spec(["review_comment"], review=review),
                                  [("py", Pattern(False), callback), ("skip", Pattern(None), callback)])
    assert calls == ["review: tidy up"]
    assert [(s["text"], s["evidence"]) for s in samples] == [
        ("tidy up", {"format": "py", "file": "z.py", "line_start": 3, "line_end": 4, "provenance": "typed"})]

    class NoLine:
        comment, file = "c", None

    with pytest.raises(AttributeError):
        _native.mine_events(session, spec(["review_comment"], review=review),
                            [("py", Pattern(1), lambda t: iter([NoLine()]))])
    with pytest.raises(OverflowError):
        _native.mine_events(session, spec(["review_comment"], review=review),
                            [("py", Pattern(1), lambda t: [Finding("c", None, 2**63)])])
    with pytest.raises(ZeroDivisionError):
        _native.mine_events(session, spec(["review_comment"], review=review), [("py", Pattern(1), lambda t: 1 / 0)])


def ask(questions):
    return tool_use("k", "AskUserQuestion", questions=questions)


QUESTIONS = [{"question": "Color?", "header": "C", "multiSelect": False,
              "options": [{"label": "Red, dark"}, {"label": "Blue (Recommended)"}, {"label": "Green"}]},
             {"question": "Size?", "multiSelect": True, "options": [{"label": "S"}, {"label": "M"}]}]
PREFIX, SUFFIX = "Your questions have been answered: ", ". You can now continue with these answers in mind."


@pytest.mark.parametrize("middle,want", [
    ('"Color?"="Red, dark, Blue (Recommended)", "Size?"="M"',
     [("Red, dark, Blue (Recommended)", ["Red, dark", "Blue (Recommended)"], True, True, ["option_pick"]),
      ("M", ["M"], True, False, ["option_pick"])]),
    ('"Color?"="2) because"', [("2) because", ["Blue (Recommended)"], False, True, ["freeform_answer"])]),
    ('"Color?"="Blue (Recommended), Red, dark"', [("Blue (Recommended), Red, dark", [], False, False,
                                                   ["freeform_answer"])]),
    ('"Color?"="3"', [("3", ["Green"], True, False, ["option_pick"])]),
    ('"Color?"="4"', [("4", [], False, False, ["freeform_answer"])]),
    ('"Color?"=(no option selected) notes: just pick', [("just pick", [], False, False, ["freeform_answer"])]),
    ('"Color?"="Green" selected preview:\nP notes: N', [("N", ["Green"], True, False, ["freeform_answer"])]),
    ('x"Color?"="Green"', []),
])
def test_question_answers_text_form(middle, want):
    session = events(assistant("a", [ask(QUESTIONS)]), user("u", [tool_result("k", PREFIX + middle + SUFFIX)]))
    samples = _native.mine_events(session, spec(["ask_user_question"]), [])
    got = [(s["text"], s["evidence"]["picked_labels"], s["evidence"]["option_pick"],
            s["evidence"]["recommended_pick"], s["signal"]["reasons"]) for s in samples]
    assert got == want
    for s in samples:
        assert s["kind"] == "question_answer" and s["trigger_index"] == 0


def test_question_answers_structured_form():
    payload = {"questions": QUESTIONS, "answers": {"Color?": "Green", "Size?": 3},
               "annotations": {"Color?": {"notes": "", "preview": 5}}}
    session = events(assistant("a", [ask(QUESTIONS)]),
                     user("u", [tool_result("k", "ignored")], toolUseResult=payload))
    samples = _native.mine_events(session, spec(["ask_user_question"]), [])
    assert len(samples) == 1
    assert samples[0]["evidence"] == {"question": "Color?", "header": "C", "multi_select": False, "option_pick": True,
                                      "picked_labels": ["Green"], "recommended_pick": False, "notes": ""}
    assert samples[0]["text"] == "" and samples[0]["signal"]["reasons"] == ["option_pick"]
    error = events(assistant("a", [ask(QUESTIONS)]),
                   user("u", [tool_result("k", PREFIX + '"Color?"="Green"' + SUFFIX, is_error=True)]))
    assert _native.mine_events(error, spec(["ask_user_question"]), []) == []


def turns_transcript(count):
    lines = []
    for t in range(count):
        lines += [user(f"q{t}", f"question {t}"), assistant(f"a{t}", [{"type": "text", "text": f"answer {t}"}])]
    return "\n".join(json.dumps(line) for line in lines).encode()


def test_mining_sample_refs():
    data = turns_transcript(6)
    refs = _native.mining_sample_refs(data, 3, [], 0, "seed")
    assert refs == _native.mining_sample_refs(data, 3, [], 0, "seed")
    assert len(refs) == 3 and [r[0] for r in refs] == sorted(r[0] for r in refs)
    assert all(r[1] == "s1" and r[2] == f"q{r[0]}" and r[0] < 5 for r in refs)  # the last turn is never drawn
    assert sorted(r[0] for r in _native.mining_sample_refs(data, 10, [], 0, "x")) == [0, 1, 2, 3, 4]
    # Radius 2 before the anchor in turn 3 excludes turns 1 to 3, whatever session the pair names.
    assert [r[0] for r in _native.mining_sample_refs(data, 10, [("other", "a3")], 2, "x")] == [0, 4]
    assert _native.mining_sample_refs(data, 0, [], 0, "x") == []
    assert _native.mining_sample_refs(turns_transcript(1), 5, [], 0, "x") == []
    with pytest.raises(ValueError, match="^transcript has no session id$"):
        _native.mining_sample_refs(b"", 1, [], 0, "x")
    with pytest.raises(TypeError, match="data"):
        _native.mining_sample_refs(bytearray(data), 1, [], 0, "x")
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 1$"):
        _native.mining_sample_refs(data, 1, [("a",)], 0, "x")
