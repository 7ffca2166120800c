"""Filter specs seen from Python: compile errors with their exact texts, a table of specs
over a table of events (SpecMatcher and parse_bytes agree), labels, the built-in noise
spec's text, and the SpecMatcher class itself."""

import copy
import json

import pytest

from re_zizavezozi import _native


def envelope(kind: str, uuid: str, **extra) -> dict:
    return {"type": kind, "uuid": uuid, "sessionId": "s", "timestamp": "2025-01-02T03:04:05Z",
            "entrypoint": "cli", **extra}


def user(uuid, content, **extra):
    return envelope("user", uuid, message={"role": "user", "content": content}, **extra)


def assistant(uuid, content, model="m-1", **extra):
    return envelope("assistant", uuid, message={"role": "assistant", "model": model, "content": content}, **extra)


TOOL_USE = {"type": "tool_use", "id": "t1", "name": "Bash", "input": {"command": "ls"}}
TOOL_RESULT = {"type": "tool_result", "tool_use_id": "t1", "content": "done"}

EVENTS = [
    user("u0", "hello there"),                                                    # 0
    user("u1", "   \t "),                                                         # 1
    assistant("a2", [{"type": "text", "text": "Done."}, TOOL_USE]),               # 2
    assistant("a3", [TOOL_USE]),                                                  # 3
    envelope("system", "s4", subtype="informational", content="note", level="info"),  # 4
    {"type": "mode", "sessionId": "s", "mode": "plan"},                           # 5
    user("u6", [TOOL_RESULT]),                                                    # 6
    assistant("a7", [{"type": "text", "text": "hi"}], model="<synthetic>"),       # 7
    user("u8", "  ok!! "),                                                        # 8
    user("u9", "  OK!! "),                                                        # 9
    user("u10", "x", isSidechain=True),                                           # 10
    user("u11", "<system-reminder>be brief</system-reminder>"),                   # 11
    user("u12", "   <bash-stdout>ls</bash-stdout>"),                              # 12
    {"type": "future-thing", "x": 1},                                             # 13
]
RAW = "\n".join(json.dumps(e) for e in EVENTS).encode()


@pytest.fixture(scope="module")
def events():
    parsed = list(_native.parse_bytes(RAW).events)
    assert len(parsed) == len(EVENTS)
    return parsed


def spec(*clauses) -> str:
    return json.dumps({"clauses": list(clauses)})


def drop(predicate, **extra) -> dict:
    return {"predicate": predicate, "action": "drop", **extra}


# Which events a one-clause drop spec removes: one character per event, 1 removed.
CASES = [
    (drop({"kind": "KindIs", "kinds": ["assistant", "user"]}), "11110011111110"),
    (drop({"kind": "KindIs", "kinds": ["assistant", "user"]}, negate=True), "00001100000001"),
    (drop({"kind": "MetaFlag", "flag": "is_sidechain"}), "00000000001000"),
    (drop({"kind": "MetaFlag", "flag": "is_meta"}, negate=True), "11111111111111"),
    (drop({"kind": "MetaFlag", "flag": "is_meta"}, negate=True, applies_to=["user", 5]), "11000010111110"),
    (drop({"kind": "EntrypointIn", "entrypoints": ["cli", 3]}), "11111011111110"),
    (drop({"kind": "ModelIs", "models": ["<synthetic>"]}), "00000001000000"),
    (drop({"kind": "TextEmpty"}), "01010010000000"),
    (drop({"kind": "TextEmpty", "consider_tool_use": True}), "01000010000000"),
    (drop({"kind": "TextEmpty", "consider_tool_use": "true"}), "01010010000000"),
    (drop({"kind": "TextMatchesAny", "groups": []}), "11111111111111"),
    (drop({"kind": "TextMatchesAny", "groups": [["n", 5]]}, applies_to=["user"]), "11000010111110"),
    (drop({"kind": "TextMatchesAny", "groups": [["a", r"^\s*ok"], ["b", "THERE$"]], "ignore_case": True}),
     "10000000110000"),
    (drop({"kind": "TextInSet", "phrases": ["ok"], "strip_trailing": ".!"}), "00000000110000"),
    (drop({"kind": "TextInSet", "phrases": ["OK"], "strip_trailing": ".!"}), "00000000000000"),
    (drop({"kind": "TextInSet", "phrases": ["done"], "strip_trailing": "."}), "00100000000000"),
    (drop({"kind": "WordCountAtMost", "n": 0}), "01011110000001"),
    (drop({"kind": "WordCountAtMost", "n": 1}, applies_to="user"), "01111111111011"),
]


@pytest.mark.parametrize("clause, removed", CASES, ids=[json.dumps(c[0]["predicate"]) for c in CASES])
def test_drop_clauses(events, clause, removed):
    text = spec(clause)
    matcher = _native.SpecMatcher(text)
    assert "".join("0" if matcher.keep(e) else "1" for e in events) == removed
    kept = _native.parse_bytes(RAW, text).events
    assert [e.uuid if hasattr(e, "uuid") else type(e).__name__ for e in kept] == \
        [e.uuid if hasattr(e, "uuid") else type(e).__name__ for e, r in zip(events, removed) if r == "0"]


@pytest.mark.parametrize("text, message", [
    ('{"clauses":{}}', "spec missing 'clauses' array"),
    ("[1]", "spec missing 'clauses' array"),
    ("{}", "spec missing 'clauses' array"),
    (spec({"action": "drop"}), "clause missing 'predicate'"),
    (spec(drop({"kind": 5})), "predicate missing 'kind'"),
    (spec(drop("KindIs")), "predicate missing 'kind'"),
    (spec(drop({"kind": "kindIs"})), "unknown predicate kind: kindIs"),
    (spec(drop({"kind": "MetaFlag"})), "MetaFlag missing 'flag'"),
    (spec(drop({"kind": "MetaFlag", "flag": "is_error"})), "unknown meta flag: is_error"),
    (spec(drop({"kind": "TextMatchesAny", "groups": "x"})), "TextMatchesAny missing 'groups'"),
    (spec(drop({"kind": "WordCountAtMost", "n": -1})), "WordCountAtMost missing 'n'"),
    (spec(drop({"kind": "WordCountAtMost", "n": 1.5})), "WordCountAtMost missing 'n'"),
    ('{"clauses":[{"predicate":{"kind":"WordCountAtMost","n":2.0},"action":"drop"}]}', "WordCountAtMost missing 'n'"),
    ('{"clauses":[{"predicate":{"kind":"WordCountAtMost","n":3e0},"action":"drop"}]}', "WordCountAtMost missing 'n'"),
    (spec(drop({"kind": "KindIs", "kinds": ["permission-mode"]})), "unknown event kind: permission-mode"),
    (spec(drop({"kind": "KindIs"}, applies_to=["user", "permission-mode"])), "unknown event kind: permission-mode"),
    (spec({"predicate": {"kind": "KindIs"}}), "clause missing 'action'"),
    (spec({"predicate": {"kind": "KindIs"}, "action": "Drop"}), "unknown clause action: Drop"),
    (spec({"predicate": {"kind": "Nope"}, "action": "Drop"}), "unknown predicate kind: Nope"),
    (spec(drop({"kind": "TextMatchesAny", "groups": [["a", "("]]})), "invalid regex (?:(): "),
    (spec(drop({"kind": "TextMatchesAny", "groups": [["a", "("]], "ignore_case": True})), "invalid regex (?i)(?:(): "),
    ("", "invalid filter spec json: "),
    ("{", "invalid filter spec json: "),
])
def test_compile_errors(text, message):
    for build in (_native.SpecMatcher, lambda t: _native.parse_bytes(b"", t),
                  lambda t: _native.stream_parse([], 1, t)):
        with pytest.raises(ValueError) as info:
            build(text)
        got = str(info.value)
        if message.endswith(" "):
            assert got.startswith(message) and len(got) > len(message)
        else:
            assert got == message


def test_labels(events):
    tag = lambda predicate, label=None, **extra: {"predicate": predicate, "action": "tag", "label": label, **extra}
    matcher = _native.SpecMatcher(spec(
        tag({"kind": "KindIs", "kinds": ["user"]}, "user"),
        tag({"kind": "KindIs", "kinds": ["user"]}),
        tag({"kind": "TextEmpty"}, "empty"),
        drop({"kind": "KindIs", "kinds": ["user"]}, label="dropped"),
        tag({"kind": "KindIs", "kinds": ["user"]}, "user"),
        tag({"kind": "KindIs", "kinds": ["user"]}, 7),
    ))
    assert matcher.labels(events[0]) == ["user", "user"]
    assert matcher.labels(events[1]) == ["user", "empty", "user"]
    assert matcher.labels(events[3]) == ["empty"]
    assert matcher.labels(event=events[5]) == []
    assert not matcher.keep(events[1]) and matcher.keep(event=events[3])


def test_noise_spec_text_and_behaviour(events):
    groups = [
        ["xml_tags", r"<(?:system[_-](?:instruction|reminder)|local-command-(?:stdout|stderr|caveat)|"
                     r"command-(?:name|message|args)|task-notification|persisted-output|output-file)\b"],
        ["local_command_caveat", r"Caveat: The messages below were generated by the user while running local commands\."],
        ["remaining_tasks_ack", "REMAINING_TASKS_ACKNOWLEDGED"],
        ["angle_token", r"<<[a-z][a-z0-9-]*>>"],
        ["skill_base_dir", r"^Base directory for this skill:"],
        ["hash_banner", r"(?:###\s+[\w][\w \-]{0,30}\s+){3,}###"],
    ]
    expected = {"clauses": [{"predicate": {"kind": "TextMatchesAny", "groups": groups, "ignore_case": True},
                             "action": "drop", "applies_to": ["user"], "negate": False, "label": None}]}
    text = _native.noise_spec_json()
    assert text == json.dumps(expected, separators=(",", ":"))
    matcher = _native.SpecMatcher(text)
    assert [i for i, e in enumerate(events) if not matcher.keep(e)] == [11]
    assert all(matcher.labels(e) == [] for e in events)


def test_spec_matcher_errors(events):
    matcher = _native.SpecMatcher(spec_json='{"clauses":[]}')
    with pytest.raises(TypeError, match=r"^keep\(\) takes parsed transcript events, got dict$"):
        matcher.keep({})
    with pytest.raises(TypeError, match=r"^labels\(\) takes parsed transcript events, got Transcript$"):
        matcher.labels(_native.parse_bytes(b""))
    with pytest.raises(TypeError, match="spec_json"):
        _native.SpecMatcher(5)
    with pytest.raises(TypeError, match="spec_json"):
        _native.SpecMatcher(None)
    with pytest.raises(TypeError):
        _native.SpecMatcher()
    assert matcher.keep(events[4]) and matcher.labels(events[4]) == []


def test_spec_matcher_class_shape(events):
    cls = _native.SpecMatcher
    # The docstring is only the text signature, which CPython moves out of __doc__.
    assert cls.__text_signature__ == "(spec_json)" and not cls.__doc__
    assert cls.__dict__["__module__"] == "re_zizavezozi._native" and cls.__qualname__ == "SpecMatcher"
    assert cls.keep.__text_signature__ == "($self, event)"
    assert cls.labels.__text_signature__ == "($self, event)"
    assert _native.noise_spec_json.__text_signature__ == "()"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # A copied event is still an event.
    assert _native.SpecMatcher(spec(drop({"kind": "KindIs", "kinds": ["user"]}))).keep(copy.copy(events[0])) is False
