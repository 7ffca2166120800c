"""The immutable views of re_zizavezozi.models over one parse: fields, None rules, the
value protocol, EventList as a sequence, timestamps and the print-mode result views."""

import copy
import datetime
import gc
import json
import weakref

import pytest

from re_zizavezozi import _native, models


class _FrozenDict(dict):
    """Stands in for the package's ReadOnlyDict where the package has none yet."""

    def __setitem__(self, key, value):
        raise TypeError("read-only")


@pytest.fixture(autouse=True)
def read_only_dict(monkeypatch):
    if not hasattr(models, "ReadOnlyDict"):
        monkeypatch.setattr(models, "ReadOnlyDict", _FrozenDict, raising=False)
    return models.ReadOnlyDict


def env(uuid, ts="2024-05-01T10:00:00Z", **extra):
    out = {"uuid": uuid, "sessionId": "s1", "timestamp": ts}
    out.update(extra)
    return out


BANNER = "The user doesn't want to proceed with this tool use. The tool use was rejected"

LINES = [
    # 0: plain user text with a full envelope
    dict(type="user", **env("u0", "2024-05-01T10:00:00.123456789+05:30", parentUuid="p", cwd="/w",
                             gitBranch="main", version="1.2", isSidechain=True, entrypoint="cli",
                             userType="external", slug="s-l"),
         message={"role": "user", "content": "hello"}, promptId="pr1", imagePasteIds=[3, 1],
         mcpMeta={"k": [1, 2.5]}, permissionMode="plan"),
    # 1: tool result then two texts
    dict(type="user", **env("u1"), toolUseResult={"isAsync": True, "x": 1},
         message={"role": "user", "content": [
             {"type": "tool_result", "tool_use_id": "t1", "content": "out"},
             {"type": "text", "text": "a"}, {"type": "text", "text": ""}]}),
    # 2: assistant with every block kind it keeps
    dict(type="assistant", **env("a2"), requestId="req",
         message={"role": "assistant", "model": "m1", "stop_reason": "end_turn", "content": [
             {"type": "thinking", "thinking": "hm"}, {"type": "text", "text": "hi"},
             {"type": "tool_use", "id": "t1", "name": "Read", "input": {"file_path": "/a", "n": 1}},
             {"type": "text", "text": "there"}, {"type": "widget", "w": 1}],
             "usage": {"input_tokens": 1, "output_tokens": 2, "cache_read_input_tokens": 3,
                       "cache_creation_input_tokens": 4, "service_tier": "std",
                       "cache_creation": {"ephemeral_5m_input_tokens": 5, "ephemeral_1h_input_tokens": 6},
                       "server_tool_use": {"web_search_requests": 7, "web_fetch_requests": 8}}}),
    # 3: an API-error assistant turn without usage
    dict(type="assistant", **env("a3"), isApiErrorMessage=True, error="rate_limit", apiErrorStatus=429,
         attributionSkill="sk", message={"role": "assistant", "model": "<synthetic>", "content": []}),
    # 4, 5: mode markers
    dict(type="mode", sessionId="s1", mode="plan"),
    dict(type="permission-mode", sessionId="s1", permissionMode="acceptEdits"),
    # 6: another entry type
    dict(type="summary", summary="x", leafUuid="l"),
    # 7: interrupted user turn
    dict(type="user", **env("u7"), message={"role": "user", "content": "  [REQUEST INTERRUPTED BY USER]"}),
]

SYSTEM_LINES = [
    dict(type="system", **env("y0"), subtype="stop_hook_summary", level="info", hookCount=2,
         hookInfos=[{"command": "c1", "durationMs": 5}, {"command": "c1", "durationMs": 5}, {"x": 1}],
         hookErrors=["e"], preventedContinuation=True),
    dict(type="system", **env("y1"), subtype="compact_boundary",
         compactMetadata={"trigger": "auto", "preTokens": -3,
                          "preservedSegment": {},
                          "preservedMessages": {"uuids": [], "allUuids": []}, "precomputed": False}),
    dict(type="system", **env("y2"), subtype="turn_duration", durationMs=12),
    dict(type="system", **env("y3"), subtype="model_refusal_fallback", originalModel="o",
         retractedMessageUuids=["r1", "r2"]),
    dict(type="system", **env("y4"), subtype="notice", content="c"),
    dict(type="system", **env("y5"), subtype="compact_boundary", compactMetadata={"trigger": "manual"}),
]

ATTACHMENT_LINES = [
    dict(type="attachment", **env("x0"), attachment={"type": "hook_success", "hookName": "H", "exitCode": 0,
                                                      "stdout": "", "content": "ctx"}),
    dict(type="attachment", **env("x1"), attachment={"type": "hook_blocking_error", "blockingError": "no"}),
    dict(type="attachment", **env("x2"), attachment={"type": "hook_blocking_error",
                                                      "blockingError": {"why": 1}}),
    dict(type="attachment", **env("x3"), attachment={"type": "hook_cancelled", "hookName": "H",
                                                      "hookEvent": "E", "toolUseID": "t", "command": "c",
                                                      "durationMs": 9, "timedOut": False}),
    dict(type="attachment", **env("x4"), attachment={"type": "hook_additional_context", "content": []}),
    dict(type="attachment", **env("x5"), attachment={"type": "queued_command", "prompt": "p"}),
    dict(type="attachment", **env("x6"), attachment={"type": "deferred_tools_delta",
                                                      "addedNames": ["A", "B"], "removedNames": []}),
    dict(type="attachment", **env("x7"), attachment={"type": "skill_listing", "n": 1}),
]


def jsonl(lines):
    return "\n".join(json.dumps(line) for line in lines).encode()


def parse(lines):
    return _native.parse_bytes(jsonl(lines))


@pytest.fixture(scope="module")
def events():
    return _native.parse_bytes(jsonl(LINES)).events


# ---- Transcript and EventList -------------------------------------------------------------


def test_transcript_of_a_bytes_parse():
    t = parse(LINES)
    assert t.path is None and t.mtime == 0.0 and t.provider == "torvane"
    assert t.events is not t.events and t.events == t.events
    assert copy.copy(t) is t and copy.deepcopy(t) is t
    assert t != parse(LINES)
    assert models.Transcript.__doc__.startswith(
        "The parsed events of a single transcript file, backed by the native parse\noutput;")


KEYS = [0, 3, -1, -8, True, False, slice(None), slice(None, None, -1), slice(5, 2), slice(1, 7, 2),
        slice(-3, None), slice(-100, 100), slice(6, 0, -2), slice(None, None, 3)]


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_event_list_indexing_matches_list(events, key):
    as_list = list(events)
    got = events[key]
    assert got == as_list[key]
    if isinstance(key, slice):
        assert type(got) is list


@pytest.mark.parametrize("key, error, message", [
    (8, IndexError, "EventList index out of range"),
    (-9, IndexError, "EventList index out of range"),
    (1.0, TypeError, "EventList indices must be integers or slices"),
    ("0", TypeError, "EventList indices must be integers or slices"),
    (2**64, TypeError, "EventList indices must be integers or slices"),
])
def test_event_list_index_errors(events, key, error, message):
    with pytest.raises(error) as err:
        events[key]
    assert str(err.value) == message


def test_event_list_zero_step(events):
    with pytest.raises(ValueError):
        events[::0]


@pytest.mark.parametrize("args", [(0,), (2,), (7,), (0, 1), (0, -1), (-1,), (0, 0, None), (1, 1, 5),
                                  (7, 0, 7), (0, -100, 100), (2, 3, 2)])
def test_event_list_index_matches_list(events, args):
    value_pos, *bounds = args
    as_list = list(events)
    value = as_list[value_pos]
    bounds = [len(as_list) if b is None else b for b in bounds]
    try:
        expected = as_list.index(value, *bounds)
    except ValueError:
        with pytest.raises(ValueError, match="^value is not in EventList$"):
            events.index(value, *args[1:])
    else:
        assert events.index(value, *args[1:]) == expected


def test_event_list_sequence_protocol(events):
    import collections.abc

    n = len(events)
    assert n == 8
    assert events == list(events) and events == tuple(events) and not (events != list(events))
    assert events != set() and events != list(events)[:-1]
    assert events.copy() == list(events) and type(events.copy()) is list
    assert list(reversed(events)) == list(events)[::-1]
    assert events.count(events[4]) == 1 and events.count("x") == 0
    assert events[0] in events and "x" not in events
    assert events[0] == events[0] and events[0] is not events[0]
    assert copy.copy(events) is events and copy.deepcopy(events) is events
    with pytest.raises(TypeError):
        hash(events)
    with pytest.raises(TypeError, match="start"):
        events.index(events[0], "a")
    if isinstance(events, collections.abc.Sequence):  # registered by the exec step
        assert not hasattr(models.EventList, "__contains__")


def test_empty_event_list():
    ev = _native.parse_bytes(b"").events
    assert len(ev) == 0 and ev.copy() == [] and ev == [] and ev == ()
    with pytest.raises(ValueError, match="^value is not in EventList$"):
        ev.index(1)


def test_views_outlive_their_transcript():
    t = parse(LINES)
    usage = t.events[2].usage
    cache = usage.cache_creation
    del t, usage
    gc.collect()
    assert cache.ephemeral_5m_input_tokens == 5


# ---- event views -------------------------------------------------------------------------


def test_user_event_fields(events):
    u = events[0]
    assert type(u) is models.UserEvent
    assert (u.text, u.blocks, u.interrupted, u.is_agent_injected) == ("hello", (), False, False)
    assert u.prompt_id == "pr1" and u.prompt_source is None and u.queue_priority is None
    assert u.image_paste_ids == (3, 1)
    assert u.mcp_meta == {"k": [1, 2.5]} and u.mcp_meta is not u.mcp_meta
    assert u.permission_mode == "plan" and u.interrupted_message_id is None
    assert models.UserEvent.__match_args__[:5] == ("meta", "text", "blocks", "interrupted",
                                                   "is_agent_injected")


def test_user_block_tuple_puts_texts_first(events):
    u = events[1]
    kinds = [type(b).__name__ for b in u.blocks]
    assert kinds == ["TextBlock", "TextBlock", "ToolResultBlock"]
    assert u.text == "a "
    assert u.blocks == u.blocks and u.blocks is not u.blocks
    r = u.blocks[2]
    assert (r.tool_use_id, r.content, r.is_error, r.is_async, r.denial_kind) == ("t1", "out", False, True, None)
    assert r.tool_use_result == {"isAsync": True, "x": 1}
    assert r.tool_use_result is r.tool_use_result
    assert isinstance(r.tool_use_result, models.ReadOnlyDict)


def test_assistant_event_fields(events):
    a = events[2]
    assert (a.model, a.text, a.stop_reason, a.request_id, a.forked_from) == ("m1", "hi there", "end_turn", "req", None)
    assert [type(b).__name__ for b in a.blocks] == ["ThinkingBlock", "TextBlock", "ToolUseBlock",
                                                    "TextBlock", "OtherBlock"]
    assert a.attribution is None and a.api_error is None
    e = events[3]
    assert e.usage is None and e.text == "" and e.blocks == ()
    assert repr(e.api_error) == "ApiError(error='rate_limit', status=429, details=None)"
    assert repr(e.attribution) == "Attribution(plugin=None, skill='sk', mcp_server=None, mcp_tool=None)"
    match e.api_error:
        case models.ApiError(error, status, details):
            assert (error, status, details) == ("rate_limit", 429, None)


def test_mode_and_other_events(events):
    m, p, o = events[4], events[5], events[6]
    assert (m.session_id, m.channel, m.value) == ("s1", "mode", "plan")
    assert (p.channel, p.value) == ("permission-mode", "acceptEdits")
    assert repr(m) == "ModeEvent(session_id='s1', channel='mode', value='plan')"
    assert hash(m) == hash(("s1", "mode", "plan"))
    assert o.type == "summary" and o.raw == LINES[6]
    assert hash(o) == hash("summary")
    assert m != p and m != o


@pytest.mark.parametrize("text, interrupted, injected", [
    ("  [REQUEST INTERRUPTED BY USER]", True, False),
    ("x [Request interrupted by user]", False, False),
    ("\n\n<teammate-message from=a>", False, True),
    ("<teammate-messagex", False, False),
    ("<agent-message>", False, True),
    ("Another Torvane session sent a message: hi", False, True),
    ("# Augment Agent", False, True),
    ("[Role Reminder] be nice", False, True),
    ("hello", False, False),
])
def test_interrupted_and_agent_injected(text, interrupted, injected):
    line = dict(type="user", **env("q"), message={"role": "user", "content": text})
    u = parse([line]).events[0]
    assert (u.interrupted, u.is_agent_injected) == (interrupted, injected)


def test_interrupted_message_id_marks_an_interruption():
    line = dict(type="user", **env("q"), interruptedMessageId="msg_1",
                message={"role": "user", "content": "fine"})
    u = parse([line]).events[0]
    assert u.interrupted and u.interrupted_message_id == "msg_1"


def test_event_hashes_follow_the_envelope():
    a = parse([LINES[0]]).events[0]
    b = parse([dict(LINES[0], promptId="other")]).events[0]
    assert hash(a) == hash(b) == hash(("s1", "u0")) and a != b
    assert a == parse([LINES[0]]).events[0]
    assistant = parse([dict(LINES[3], uuid="u0")]).events[0]
    assert hash(assistant) == hash(a) and assistant != a


# ---- value protocol, shared by every class ---------------------------------------------------


def all_views():
    ev = parse(LINES + SYSTEM_LINES + ATTACHMENT_LINES).events
    out = list(ev)
    for e in ev:
        if hasattr(e, "meta"):
            out.append(e.meta)
        out.extend(getattr(e, "blocks", ()))
        if hasattr(e, "detail"):
            out.append(e.detail)
    a = ev[2]
    out += [a.usage, a.usage.cache_creation, a.usage.server_tool_use, ev[3].api_error, ev[3].attribution]
    out += [models.Question("q", None, True, ["a"])]
    return out


@pytest.mark.parametrize("view", all_views(), ids=lambda v: type(v).__name__)
def test_value_protocol_of_every_view(view):
    cls = type(view)
    assert cls.__module__ == "re_zizavezozi.models"
    assert copy.copy(view) is view and copy.deepcopy(view) is view
    with pytest.raises(TypeError):
        view.__deepcopy__()
    assert view == view and not (view != view)
    assert view != object() and view != ()
    fields = [getattr(view, name) for name in cls.__match_args__]
    assert repr(view) == cls.__name__ + "(" + ", ".join(
        f"{n}={v!r}" for n, v in zip(cls.__match_args__, fields)) + ")"
    with pytest.raises(TypeError):
        view < view
    with pytest.raises(AttributeError):
        view.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(view)
    if cls is not models.Question:
        with pytest.raises(TypeError):
            cls()


def test_copies_of_views_compare_equal_across_parses():
    one, two = all_views(), all_views()
    for a, b in zip(one, two):
        assert a == b, type(a).__name__
        try:
            h = hash(a)
        except TypeError:
            continue
        assert h == hash(b)


# ---- envelope, usage and timestamps ----------------------------------------------------------


def test_entry_meta_fields(events):
    meta = events[0].meta
    assert (meta.uuid, meta.parent_uuid, meta.session_id, meta.cwd, meta.git_branch, meta.tc_version) == (
        "u0", "p", "s1", "/w", "main", "1.2")
    assert (meta.is_sidechain, meta.is_meta, meta.entrypoint, meta.user_type, meta.slug) == (
        True, False, "cli", "external", "s-l")
    assert events[0].meta == meta and events[0].meta is not meta
    assert hash(events[0].meta) == hash(meta)


TIMESTAMPS = [
    ("2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00"),
    ("2024-05-01T10:00:00.5+05:30", "2024-05-01T10:00:00.500000+05:30"),
    ("2024-05-01T10:00:00.123456789-08:00", "2024-05-01T10:00:00.123456-08:00"),
    ("2024-12-31T23:59:59.999999999Z", "2024-12-31T23:59:59.999999+00:00"),
    ("2024-03-01T00:30:00+01:00", "2024-03-01T00:30:00+01:00"),
]


@pytest.mark.parametrize("text, iso", TIMESTAMPS)
def test_timestamps_match_pythons_parse(text, iso):
    ts = parse([dict(type="user", **env("t", text), message={"role": "user", "content": "x"})]).events[0].meta.timestamp
    expected = datetime.datetime.fromisoformat(iso)
    assert ts == expected and ts.utcoffset() == expected.utcoffset()
    assert ts.isoformat() == iso
    if text.endswith("Z"):
        assert ts.tzinfo is datetime.timezone.utc


def test_same_instant_in_two_offsets():
    a = parse([dict(type="user", **env("t", "2024-05-01T10:00:00Z"), message={"role": "user", "content": "x"})])
    b = parse([dict(type="user", **env("t", "2024-05-01T12:00:00+02:00"), message={"role": "user", "content": "x"})])
    ma, mb = a.events[0].meta, b.events[0].meta
    assert ma.timestamp == mb.timestamp and repr(ma) != repr(mb)


def test_usage_views(events):
    u = events[2].usage
    assert (u.input_tokens, u.output_tokens, u.cache_read_input_tokens, u.cache_creation_input_tokens) == (1, 2, 3, 4)
    assert (u.service_tier, u.inference_geo) == ("std", None)
    assert repr(u.cache_creation) == "CacheCreation(ephemeral_5m_input_tokens=5, ephemeral_1h_input_tokens=6)"
    assert repr(u.server_tool_use) == "ServerToolUse(web_search_requests=7, web_fetch_requests=8)"
    assert u.cache_creation == u.cache_creation and u.cache_creation is not u.cache_creation
    match u:
        case models.Usage(i, o):
            assert (i, o) == (1, 2)
    bare = dict(LINES[2])
    bare["message"] = dict(bare["message"], usage={"input_tokens": 1, "output_tokens": 2,
                                                   "cache_read_input_tokens": 3,
                                                   "cache_creation_input_tokens": 4, "service_tier": "std",
                                                   "server_tool_use": {"web_search_requests": 7,
                                                                       "web_fetch_requests": 8}})
    other = parse([bare]).events[0].usage
    assert other.cache_creation is None and other != u


def test_question_constructor():
    q = models.Question("Pick?", None, False, ["a", "b"])
    assert (q.question, q.header, q.multi_select, q.labels) == ("Pick?", None, False, ("a", "b"))
    assert q == models.Question(question="Pick?", header=None, multi_select=False, labels=("a", "b"))
    assert hash(q) == hash(("Pick?", None, False, ("a", "b")))
    assert models.Question.__text_signature__ == "(question, header, multi_select, labels)"
    for args, name in [((1, None, False, []), "question"), (("q", 1, False, []), "header"),
                       (("q", None, 1, []), "multi_select"), (("q", None, False, "ab"), "labels"),
                       (("q", None, False, 5), "labels"), (("q", None, False, ["a", 1]), "labels")]:
        with pytest.raises(TypeError, match=f"'{name}'"):
            models.Question(*args)


# ---- content blocks ----------------------------------------------------------------------


def test_tool_use_block(events, read_only_dict):
    b = events[2].blocks[2]
    assert (b.id, b.name, b.file_path, b.questions) == ("t1", "Read", "/a", None)
    assert b.input == {"file_path": "/a", "n": 1} and isinstance(b.input, read_only_dict)
    assert b.input is b.input
    assert models.ToolUseBlock.__match_args__ == ("id", "name", "input")
    assert hash(b) == hash("t1")
    assert len(b.digest) == 64 and b.digest == b.digest.lower()
    assert models.ToolUseBlock.digest.__doc__ == "The cross-language content digest of this call."


def test_tool_use_digest_ignores_key_order_and_questions_lift():
    def block(inp):
        line = dict(type="assistant", **env("a"), message={"role": "assistant", "model": "m", "content": [
            {"type": "tool_use", "id": "t", "name": "AskUserQuestion", "input": inp}]})
        return parse([line]).events[0].blocks[0]

    one = block({"a": 1, "questions": [{"question": "Q?", "header": "H", "multiSelect": True,
                                        "options": [{"label": "x"}, {"label": "y"}]}]})
    two = block({"questions": one.input["questions"], "a": 1})
    assert one.digest == two.digest and one == two
    assert one.questions == (models.Question("Q?", "H", True, ["x", "y"]),)
    assert one.questions is one.questions
    listed = block([1, 2])
    assert listed.input == [1, 2] and listed.file_path is None and listed.questions is None
    assert block({"file_path": 5}).file_path is None


def test_an_integer_beyond_64_bits_keeps_its_digits_and_has_no_digest():
    line = dict(type="assistant", **env("a"), message={"role": "assistant", "model": "m", "content": [
        {"type": "tool_use", "id": "t", "name": "Bash", "input": {"n": 2**64}}]})
    [block] = parse([line]).events[0].blocks
    assert block.input == {"n": 18446744073709551616} and type(block.input["n"]) is int
    message = "^integer exceeds IEEE-754 double precision: 18446744073709551616$"
    with pytest.raises(ValueError, match=message):
        block.digest
    with pytest.raises(ValueError, match=message):
        _native.ids_tool_digest("Bash", '{"n": 18446744073709551616}')
    with pytest.raises(ValueError, match=message):
        _native.ids_canonical_json("[18446744073709551616]")


def test_other_and_simple_blocks(events):
    other = events[2].blocks[4]
    assert other.type == "widget" and other.raw == {"type": "widget", "w": 1}
    raw = other.raw
    raw["w"] = 2
    assert other.raw["w"] == 1 and hash(other) == hash("widget")
    text = events[2].blocks[1]
    assert hash(text) == hash(("hi",)) and repr(text) == "TextBlock(text='hi')"
    assert events[2].blocks[0].thinking == "hm"


def test_tool_result_denial_kinds():
    def result(extra, **block):
        line = dict(type="user", **env("u"), **extra, message={"role": "user", "content": [
            dict({"type": "tool_result", "tool_use_id": "t"}, **block)]})
        return parse([line]).events[0].blocks[0]

    assert result({}, content=BANNER + ".", is_error=True).denial_kind == "user-rejected"
    assert result({"toolDenialKind": "permission-rule"}, content="x", is_error=True).denial_kind == "permission-rule"
    plain = result({}, content="x")
    assert plain.tool_use_result is None and plain.is_async is False and plain.denial_kind is None
    assert result({"toolUseResult": "denied"}, content="x").tool_use_result == "denied"


def test_fallback_block_repr():
    line = dict(type="assistant", **env("a"), message={"role": "assistant", "model": "m", "content": [
        {"type": "fallback", "from": {"model": "a"}, "to": {"model": "b"}}]})
    block = parse([line]).events[0].blocks[0]
    assert repr(block) == "FallbackBlock(from_model='a', to_model='b')"
    assert hash(block) == hash(("a", "b"))


# ---- JSON payloads -----------------------------------------------------------------------


@pytest.mark.parametrize("text", [
    "9223372036854775807", "-9223372036854775808", "18446744073709551615", "-0", "-0.0", "1E2", "1.0",
    "0.1", "2.5e-3", '"\\ud83d\\ude00 \\u00e9"', "[]", "{}", '{"a": 1, "b": 2, "a": 3}', "[[1, [2.0]], null, true]",
])
def test_json_payloads_convert_like_json_loads(text):
    raw = '{"type": "summary", "v": %s}' % text
    got = _native.parse_bytes(raw.encode()).events[0].raw["v"]
    want = json.loads(text)
    assert got == want and type(got) is type(want)
    if isinstance(want, dict):
        assert list(got) == list(want)
    if isinstance(want, float):
        assert repr(got) == repr(want)


@pytest.mark.parametrize("text", ["123456789012345678901234567890", "-9223372036854775809"])
def test_integers_beyond_64_bits_stay_exact(text):
    raw = '{"type": "summary", "v": %s}' % text
    assert _native.parse_bytes(raw.encode()).events[0].raw["v"] == int(text)


def test_docstrings():
    assert models.ApiError.__doc__.splitlines()[-3:] == [
        "    error: The error kind the API reported, e.g. ``rate_limit``, or None.",
        "    status: The HTTP status of the failed request, e.g. ``429``, or None.",
        "    details: The free-text error detail, or None."]
    assert models.EventList.__doc__.startswith(
        "A lazily-materializing sequence of transcript events over one parse output.\n\n")
    assert models.EventList.index.__text_signature__ == "($self, value, start=0, stop=None)"
    assert models.Transcript.events.__doc__ == "The parsed events, in file order."
    assert models.UserEvent.text.__doc__ is None
    assert models.OtherSystemDetail.__doc__.endswith("Attributes:\n    raw: The entry's full decoded payload.")


# ---- system details ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def system_events():
    return parse(SYSTEM_LINES).events


def test_stop_hook_summary(system_events):
    e = system_events[0]
    assert (e.subtype, e.level, e.content) == ("stop_hook_summary", "info", None)
    d = e.detail
    assert type(d) is models.StopHookSummary
    assert (d.hook_count, d.hook_errors, d.hook_additional_context) == (2, ("e",), ())
    assert (d.prevented_continuation, d.stop_reason, d.has_output, d.tool_use_id) == (True, None, False, None)
    hooks = d.hook_infos
    assert len(hooks) == 2 and hooks[0] == hooks[1] and hash(hooks[0]) == hash(hooks[1])
    assert repr(hooks[0]) == "HookInfo(command='c1', duration_ms=5)"
    assert d.hook_infos == hooks and d.hook_infos[0] is not hooks[0]
    assert e.detail == d and e.detail is not d and hash(e.detail) == hash(d)


def test_compact_boundary(system_events):
    d = system_events[1].detail
    assert (d.trigger, d.pre_tokens, d.post_tokens, d.precomputed) == ("auto", -3, None, False)
    seg = d.preserved_segment
    assert (seg.head_uuid, seg.anchor_uuid, seg.tail_uuid) == (None, None, None)
    msgs = d.preserved_messages
    assert (msgs.anchor_uuid, msgs.uuids, msgs.all_uuids) == (None, (), ())
    bare = system_events[5].detail
    assert bare.preserved_segment is None and bare.preserved_messages is None and bare.precomputed is None
    assert d != system_events[2].detail


def test_turn_duration_refusal_and_other(system_events):
    t = system_events[2].detail
    assert repr(t) == ("TurnDuration(duration_ms=12, message_count=None, pending_workflow_count=None, "
                       "pending_background_agent_count=None)")
    r = system_events[3].detail
    assert (r.original_model, r.retracted_message_uuids, r.trigger) == ("o", ("r1", "r2"), None)
    o = system_events[4].detail
    assert type(o) is models.OtherSystemDetail and o.raw == SYSTEM_LINES[4]
    raw = o.raw
    raw["subtype"] = "x"
    assert o.raw["subtype"] == "notice"
    assert system_events[4].detail == o
    with pytest.raises(TypeError):
        hash(o)


# ---- attachment details ------------------------------------------------------------------


@pytest.fixture(scope="module")
def attachment_events():
    return parse(ATTACHMENT_LINES).events


def test_hook_attachments(attachment_events):
    e = attachment_events[0]
    assert e.attachment_type == "hook_success"
    s = e.detail
    assert (s.hook_name, s.exit_code, s.stdout, s.stderr, s.content) == ("H", 0, "", None, "ctx")
    assert attachment_events[1].detail.blocking_error == "no"
    assert hash(attachment_events[1].detail) == hash(attachment_events[1].detail)
    assert attachment_events[2].detail.blocking_error == {"why": 1}
    with pytest.raises(TypeError):
        hash(attachment_events[2].detail)
    c = attachment_events[3].detail
    match c:
        case models.HookCancelled(name, event, tool, command, duration, timed_out):
            assert (name, event, tool, command, duration, timed_out) == ("H", "E", "t", "c", 9, False)
    assert c.timeout_ms is None
    assert attachment_events[4].detail.content == ()
    assert repr(attachment_events[5].detail) == "QueuedCommand(prompt='p', command_mode=None, origin=None)"


def test_deferred_tools_delta_and_other_attachment(attachment_events):
    d = attachment_events[6].detail
    assert type(d) is models.DeferredToolsDelta and isinstance(d, models.OtherAttachment)
    assert (d.added_count, d.removed_count, d.added_names, d.removed_names) == (2, 0, ("A", "B"), ())
    assert d.raw == ATTACHMENT_LINES[6]
    assert models.DeferredToolsDelta.__match_args__[0] == "raw" and repr(d).startswith("DeferredToolsDelta(raw=")
    o = attachment_events[7].detail
    assert type(o) is models.OtherAttachment and o.raw == ATTACHMENT_LINES[7]
    assert o != d
    for view in (o, d):
        with pytest.raises(TypeError):
            hash(view)

    class Sub(models.OtherAttachment):
        pass

    with pytest.raises(TypeError):

        class Sub2(models.HookSuccess):
            pass


# ---- print-mode results ------------------------------------------------------------------

USAGE = {"input_tokens": 10, "output_tokens": 20, "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0}
PRINT_DOC = [
    {"type": "system", "subtype": "init", "mcp_servers": [{"name": "srv", "status": "connected"}],
     "plugins": [{"name": "pl", "path": "/p", "source": "src"}], "tools": ["Read", "Bash"], "skills": []},
    {"type": "user", "session_id": "s", "message": {"role": "user", "content": "do it"}},
    {"type": "user", "session_id": "s", "uuid": "u2", "message": {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "t", "content": "r"}, {"type": "text", "text": "txt"}]}},
    {"type": "assistant", "session_id": "s", "message": {"role": "assistant", "model": "m", "id": "msg_1",
                                                          "content": [{"type": "thinking", "thinking": "h"},
                                                                      {"type": "text", "text": "a"},
                                                                      {"type": "tool_use", "id": "t", "name": "Bash",
                                                                       "input": {"command": "ls"}},
                                                                      {"type": "text", "text": "b"}],
                                                          "usage": USAGE}},
    {"type": "result", "total_cost_usd": 0.5, "num_turns": 3, "is_error": False, "result": "done",
     "session_id": "s", "permission_denials": [{"tool": "x"}], "structured_output": [1, 2],
     "usage": dict(USAGE, input_tokens=99),
     "modelUsage": {"m": {"inputTokens": 1, "outputTokens": 2, "cacheReadInputTokens": 3,
                          "cacheCreationInputTokens": 4, "webSearchRequests": 5, "costUSD": 0.25,
                          "contextWindow": 1000, "maxOutputTokens": 100},
                    "n": {"inputTokens": 1, "outputTokens": 2, "cacheReadInputTokens": 3,
                          "cacheCreationInputTokens": 4, "webSearchRequests": 5, "costUSD": 0.25,
                          "contextWindow": 1000, "maxOutputTokens": 100}}},
]


def parse_print(doc):
    return _native.parse_print_result(json.dumps(doc).encode())


def test_print_result_fields():
    r = parse_print(PRINT_DOC)
    assert (r.total_cost_usd, r.num_turns, r.is_error, r.result, r.session_id) == (0.5, 3, False, "done", "s")
    assert (r.fast_mode_state, r.stop_reason, r.structured_output) == (None, None, [1, 2])
    assert r.permission_denials == ({"tool": "x"},)
    assert r.usage.input_tokens == 99 and r.messages[2].usage.input_tokens == 10
    mu = r.model_usage
    assert list(mu) == ["m", "n"] and mu["m"] == mu["n"] and hash(mu["m"]) == hash(mu["n"])
    assert "'m'" not in repr(mu["m"]) and mu["m"].cost_usd == 0.25
    mu.clear()
    assert len(r.model_usage) == 2
    init = r.init
    assert (init.tools, init.skills) == (("Read", "Bash"), ())
    assert repr(init.mcp_servers[0]) == "McpServer(name='srv', status='connected')"
    assert repr(init.plugins[0]) == "Plugin(name='pl', path='/p', source='src')"
    assert hash(init) == hash(r.init)
    with pytest.raises(TypeError):
        hash(r)
    assert r.messages == r.messages and r.messages is not r.messages
    assert copy.deepcopy(r) is r


def test_print_messages():
    r = parse_print(PRINT_DOC)
    plain, mixed, assistant = r.messages
    assert (plain.role, plain.text, plain.blocks, plain.model, plain.usage, plain.uuid) == (
        "user", "do it", (), None, None, None)
    assert [type(b).__name__ for b in mixed.blocks] == ["TextBlock", "ToolResultBlock"]
    assert mixed.text == "txt" and mixed.uuid == "u2"
    assert (assistant.role, assistant.model, assistant.id, assistant.text) == ("assistant", "m", "msg_1", "a b")
    assert len(assistant.blocks) == 4 and assistant.blocks[2].input == {"command": "ls"}
    kept = assistant
    del r, plain, mixed, assistant
    gc.collect()
    assert kept.usage.output_tokens == 20


def test_print_result_without_init():
    r = parse_print(PRINT_DOC[1:])
    assert r.init is None
    doc = [dict(PRINT_DOC[-1], structured_output=None)]
    assert parse_print(doc).structured_output is None
