"""Text analysis, the sentiment lexicon, score specs and identifier functions from Python."""

import json
import threading

import pytest

from re_zizavezozi import _native


def test_analyze_example_sentences():
    text = "The dog barks. It is not good."
    tokens = _native.nlp_analyze(text)
    assert all(text[start:end] == form for form, _, _, _, start, end, _, _ in tokens)
    assert all(lower == form.lower() for form, lower, *_ in tokens)
    good = [t for t in tokens if t[0] == "good"]
    assert len(good) == 1 and good[0][7] is True and good[0][6] == 3
    assert {t[3] for t in tokens} <= {"ADJ", "ADP", "ADV", "AUX", "CCONJ", "DET", "INTJ", "NOUN", "NUM", "PART",
                                      "PRON", "PROPN", "PUNCT", "SCONJ", "SYM", "VERB", "X"}
    assert [t[0] for t in tokens].count(".") == 2  # two sentences, each closed by its full stop
    # Two sentences: the scope of "not" does not reach into the next one.
    tokens = _native.nlp_analyze("It is not here. Good work.")
    assert [t[7] for t in tokens if t[0] in ("Good", "work")] == [False, False]


def test_analyze_offsets_are_code_points():
    text = "\u00a0Ünïcödé wörds ΣΟΦΟΣ here."
    tokens = _native.nlp_analyze(text)
    assert tokens[0][4] == 1
    for form, lower, _, _, start, end, _, _ in tokens:
        assert text[start:end] == form
        assert lower == form.lower()


def test_analyze_empty_and_errors():
    assert _native.nlp_analyze("") == []
    assert _native.nlp_analyze(" \n\t\u3000") == []
    with pytest.raises(ValueError, match=r"^Invalid text \(contains null byte\)$"):
        _native.nlp_analyze("a\0b")
    with pytest.raises(TypeError, match="text"):
        _native.nlp_analyze(b"bytes")
    assert _native.nlp_analyze.__doc__.startswith("Analyze `text` with the embedded UDPipe model.")


def test_analyze_from_threads():
    text = "I do not like it, but it is fine."
    want = _native.nlp_analyze(text)
    results = []
    threads = [threading.Thread(target=lambda: results.append(_native.nlp_analyze(text))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 4


@pytest.mark.parametrize("token,score", [("broken", -3), ("fix", 2), ("good", 3), ("bad", -3), ("accept", 0),
                                         ("aborted", 0), ("Good", 0), ("", 0), ("solve", 2), ("zzzz", 0)])
def test_lexicon_polarity(token, score):
    assert _native.lexicon_polarity(token) == score


def test_lexicon_overrides_and_tokenize():
    overrides = dict(_native.lexicon_overrides())
    assert len(overrides) == 61
    assert overrides["incredible"] == 3 and overrides["stop"] == -3 and overrides["work"] == 2
    assert set(overrides.values()) == {-3, -2, 2, 3}
    assert _native.lexicon_tokenize("") == []
    assert _native.lexicon_tokenize("The Dog BARKS.") == [t[1] for t in _native.nlp_analyze("The Dog BARKS.")]


def test_lexicon_has_hit():
    assert _native.lexicon_has_hit("This is great.", False) is True
    assert _native.lexicon_has_hit("This is great.", True) is False
    assert _native.lexicon_has_hit("It is not good.", True) is True  # negated 3 counts as -3
    assert _native.lexicon_has_hit("It is not good.", False) is False
    for flag in (False, True):
        assert _native.lexicon_has_hit("The table is brown.", flag) is False
        assert _native.lexicon_has_hit("It is fine.", flag) is False
    with pytest.raises(TypeError, match="want_negative"):
        _native.lexicon_has_hit("x", 1)


def spec(*stages):
    return json.dumps({"stages": list(stages)})


@pytest.mark.parametrize("doc,message", [
    ("{", "invalid score spec json: "),
    ("{}", "score spec missing 'stages' array"),
    ('{"stages": {}}', "score spec missing 'stages' array"),
    (spec({}), "score stage missing 'kind'"),
    (spec({"kind": "positiveclamp"}), "unknown score stage kind: positiveclamp"),
    (spec({"kind": "PositiveClamp", "from_score": 1, "to_score": 0, "max_words": 2.0}),
     "score stage missing int 'max_words'"),
    (spec({"kind": "PositiveClamp", "from_score": 9223372036854775808, "to_score": 0, "max_words": 2}),
     "score stage missing int 'from_score'"),
    (spec({"kind": "FrustrationShortCircuit", "groups": "x", "score": 1}), "score stage missing array 'groups'"),
    (spec({"kind": "FrustrationShortCircuit", "groups": ["("], "score": 1}), "invalid regex (?:(): "),
    (spec({"kind": "MildIrritationDemote", "trigger_groups": [], "from_score": 1, "to_score": 0}),
     "score stage missing array 'hostile_groups'"),
    (spec({"kind": "ResumeClamp"}), "score stage missing int 'to_score'"),
])
def test_score_spec_errors(doc, message):
    for call in (lambda: _native.score_short_circuit(doc, [["a"]]),
                 lambda: _native.score_post_process(doc, [["a"]], [1])):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value).startswith(message)


def test_score_short_circuit():
    doc = spec({"kind": "FrustrationShortCircuit", "groups": ["wtf"], "ignore_case": True, "score": -5},
               {"kind": "FrustrationShortCircuit", "groups": ["WTF", "argh"], "score": -4},
               {"kind": "PositiveClamp", "from_score": 1, "to_score": 0, "max_words": 3})
    assert _native.score_short_circuit(doc, [["ok", "WTF"], ["argh"], [], ["fine"]]) == [-5, -4, None, None]
    assert _native.score_short_circuit(spec(), [["a"], []]) == [None, None]
    every = spec({"kind": "FrustrationShortCircuit", "groups": [1, None], "score": 2})
    assert _native.score_short_circuit(every, [["x"], []]) == [2, None]
    with pytest.raises(TypeError, match="buckets"):
        _native.score_short_circuit(doc, "abc")
    with pytest.raises(TypeError, match="buckets"):
        _native.score_short_circuit(doc, ["abc"])


def test_score_post_process():
    clamp = {"kind": "PositiveClamp", "from_score": 2, "to_score": 0, "max_words": 3}
    assert _native.score_post_process(spec(), [["a"], ["b"]], [5, 6]) == [5, 6]
    assert _native.score_post_process(spec(clamp), [["the red table"], ["this is great"], ["one two three four five"],
                                                    []], [2, 2, 2, 2]) == [0, 2, 2, 2]
    assert _native.score_post_process(spec(clamp), [["a"], ["b"], ["c"]], [2, 3]) == [0, 3]
    chain = spec({"kind": "PositiveClamp", "from_score": 2, "to_score": 0, "max_words": 5},
                 {"kind": "MildIrritationDemote", "trigger_groups": ["hmm"], "hostile_groups": ["idiot"],
                  "from_score": 0, "to_score": -1})
    assert _native.score_post_process(chain, [["hmm ok"], ["hmm you idiot"]], [2, 2]) == [-1, 0]
    resume = spec({"kind": "ResumeClamp", "phrases": ["continue"], "strip_trailing": ".!", "to_score": 0})
    texts = [["  Continue!! "], ["continue."], ["continue now"], []]
    assert _native.score_post_process(resume, texts, [3, 3, 3, 3]) == [0, 0, 3, 3]
    capital = spec({"kind": "ResumeClamp", "phrases": ["Continue"], "strip_trailing": ".!", "to_score": 0})
    assert _native.score_post_process(capital, [["  Continue!! "]], [3]) == [3]
    with pytest.raises(TypeError, match="raw"):
        _native.score_post_process(spec(), [["a"]], "1")
    with pytest.raises(OverflowError):
        _native.score_post_process(spec(), [["a"]], [2**63])


def test_ids_functions():
    a = _native.ids_canonical_json('{"b": [1, 2.50, "x"], "a": {"d": null, "c": true}}')
    b = _native.ids_canonical_json('{"a":{"c":true,"d":null},"b":[1,2.5,"x"]}')
    assert a == b == '{"a":{"c":true,"d":null},"b":[1,2.5,"x"]}'
    with pytest.raises(ValueError, match="^invalid JSON: "):
        _native.ids_canonical_json("{nope")
    with pytest.raises(ValueError):
        _native.ids_canonical_json("9007199254740993")
    d1 = _native.ids_tool_digest("Bash", '{"command": "ls", "timeout": 5}')
    d2 = _native.ids_tool_digest("Bash", '{"timeout":5,\n "command":"ls"}')
    assert d1 == d2 and len(d1) == 64
    assert d1 != _native.ids_tool_digest("Read", '{"command": "ls", "timeout": 5}')
    import hashlib
    assert d1 == hashlib.sha256(b'{"input":{"command":"ls","timeout":5},"tool":"Bash"}').hexdigest()
    with pytest.raises(TypeError, match="input_json"):
        _native.ids_tool_digest("Bash", 5)
