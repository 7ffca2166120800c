"""The tool-call and tool-result views of `re_zizavezozi.tools`: parse entries and their
dispatch, the value protocol, name matching, MCP registration and edit lowering."""

import copy
import hashlib
import json

import pytest

import re_zizavezozi.tools as tools
from re_zizavezozi import _native as native
from re_zizavezozi.tools import (
    EditSpan, Hunk, PatchEdit, QuestionAnnotation, ToolCallBase, ToolResultBase, TaskResultBase,
)


def call(name, payload, on_error=None):
    return native.toolcall_parse_view(name, json.dumps(payload), on_error)


def result(name, payload):
    return native.toolresult_parse_view(name, json.dumps(payload))


PATCH = (
    "*** Begin Patch\n*** Add File: new.txt\n+hello\n*** Delete File: old.txt\n"
    "*** Update File: mid.txt\n@@\n-a\n+b\n*** End Patch\n"
)

# (tool name, input) -> (class name, expected field values)
CALLS = [
    ("Bash", {"command": "ls"}, "BashCall",
     dict(command="ls", timeout=None, description=None, run_in_background=None)),
    ("Execute", {"command": "ls", "timeout": "5", "description": None}, "BashCall",
     dict(name="Execute", timeout="5", description=None)),
    ("Edit", {"file_path": "f", "old_string": "a", "new_string": "b"}, "EditCall",
     dict(file_path="f", old="a", new="b", replace_all=False)),
    ("Edit", {"file_path": "f", "old_string": "a", "new_string": "b", "replace_all": None}, "EditCall",
     dict(replace_all=None)),
    ("MultiEdit", {"file_path": "f", "edits": []}, "MultiEditCall", dict(edits=())),
    ("Write", {"file_path": "f", "content": "c"}, "WriteCall", dict(file_path="f", content="c")),
    ("Create", {"file_path": "f", "content": "c"}, "WriteCall", dict(name="Create")),
    ("Read", {"file_path": "f", "offset": 0}, "ReadCall", dict(offset=0, limit=None)),
    ("NotebookEdit", {"notebook_path": "n", "new_source": "s", "cell_id": 3}, "NotebookEditCall",
     dict(notebook_path="n", new_source="s", cell_id=3, edit_mode=None)),
    ("Grep", {"pattern": "p", "type": "py", "file_type": "ignored", "path": None}, "GrepCall",
     dict(pattern="p", file_type="py", path=None, glob=None, output_mode=None)),
    ("Glob", {"pattern": "*.py"}, "GlobCall", dict(pattern="*.py", path=None)),
    ("Task", {"prompt": "p", "subagent_type": None, "agent_type": "x", "name": "n"}, "TaskCall",
     dict(name="Task", prompt="p", agent_type="x", agent_name="n", run_in_background=None)),
    ("Agent", {"prompt": "p", "subagent_type": "a", "agent_type": "x", "run_in_background": "true"}, "TaskCall",
     dict(agent_type="a", run_in_background="true")),
    ("Workflow", {"scriptPath": "a", "script_path": "b", "name": "w", "args": {"k": 1}}, "WorkflowCall",
     dict(script=None, script_path="a", workflow_name="w", args={"k": 1}, resume_from_run_id=None)),
    ("Skill", {"skill": "s", "args": "x"}, "SkillCall", dict(skill="s", args="x")),
    ("TaskCreate", {"subject": "s"}, "TaskCreateCall", dict(subject="s", description=None)),
    ("TaskUpdate", {"task_id": "7", "status": "done"}, "TaskUpdateCall",
     dict(task_id="7", status="done", subject=None, description=None)),
    ("ExitSpecMode", {"plan": "p"}, "ExitPlanModeCall", dict(name="ExitSpecMode", plan="p")),
    ("exec", "print(1)", "CodeModeCall", dict(source="print(1)")),
    ("update_plan", json.dumps({"explanation": "e"}), "UpdatePlanCall", dict(plan=None, explanation="e")),
    ("write_stdin", json.dumps({"session_id": 4, "chars": "y"}), "WriteStdinCall",
     dict(session_id=4, chars="y", yield_time_ms=None, max_output_tokens=None)),
    ("TodoWrite", {"todos": []}, "OtherCall", dict(error=None)),
    ("mcp__notes__lookup", {}, "OtherCall", dict(raw={}, error=None)),
    ("mcp__notes__lookup", "text", "OtherCall", dict(raw="text", error=None)),
]


@pytest.mark.parametrize("name, payload, cls, fields", CALLS)
def test_toolcall_dispatch(name, payload, cls, fields):
    for mode in (None, "raise", "other"):
        view = call(name, payload, mode)
        assert type(view).__name__ == cls and type(view) is getattr(tools, cls)
        assert isinstance(view, ToolCallBase)
        assert view.name == fields.get("name", name)
        for key, value in fields.items():
            assert getattr(view, key) == value, key
        assert view.raw == payload
    assert call(name, payload) == call(name, payload, "other")
    assert call(name, payload).digest == call(name, payload, "other").digest


def test_apply_patch_edits():
    view = native.toolcall_parse_view("apply_patch", json.dumps(PATCH))
    assert type(view).__name__ == "ApplyPatchCall"
    added, deleted, updated = view.edits
    assert (added.kind, added.file_path, added.move_path, added.hunks) == ("add", "new.txt", None, (Hunk("", "hello"),))
    assert (deleted.kind, deleted.hunks) == ("delete", ())
    assert updated.kind == "update" and updated.hunks
    assert view.edits == view.edits and view.edits is not view.edits
    match added:
        case PatchEdit(f, k, m, h):
            assert (f, k, m, h) == ("new.txt", "add", None, (Hunk("", "hello"),))
    assert native.edits_of(view) == (("new.txt", (Hunk("", "hello"),)), ("old.txt", ()), ("mid.txt", updated.hunks))
    assert native.file_paths_of(view) == ("new.txt", "old.txt", "mid.txt")
    assert native.file_path_of(view) is None and native.hunks_of(view) == ()
    with pytest.raises(TypeError):
        PatchEdit()


def test_strict_and_lenient_failures():
    with pytest.raises(tools.ToolInputError) as err:
        call("Edit", {"file_path": "f"})
    assert str(err.value).startswith("Edit input missing or malformed")
    lenient = call("Edit", {"file_path": "f"}, "ignore")
    assert type(lenient).__name__ == "OtherCall" and lenient.error and not lenient.error.startswith("Edit ")
    for mode in ("other", "", "RAISE", "Raise"):
        assert type(call("Edit", [], mode)).__name__ == "OtherCall"
    with pytest.raises(tools.ToolInputError, match="^Edit input must be a mapping, got list$"):
        call("Edit", [])
    for mode in (None, "other"):
        with pytest.raises(ValueError, match="^invalid JSON: "):
            native.toolcall_parse_view("Bash", "", mode)
        with pytest.raises(ValueError, match="^invalid JSON: "):
            native.toolcall_parse_view("Bash", "{} {}", mode)


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, "{}"), "argument 'name': 'int' object is not an instance of 'str'"),
        (("x", None), "argument 'input_json': 'None' is not an instance of 'str'"),
        (("x", "{}", 1), "argument 'on_error': 'int' object is not an instance of 'str'"),
        (("x",), "toolcall_parse_view() missing 1 required positional argument: 'input_json'"),
    ],
)
def test_parse_argument_errors(args, message):
    with pytest.raises(TypeError) as err:
        native.toolcall_parse_view(*args)
    assert str(err.value) == message


# An unknown tool: a mapping or a string is an OtherCall without an error; any other input
# fails in strict reading, and the lenient reader's OtherCall carries that failure's text.
@pytest.mark.parametrize("name", ["FetchUrl", "mcp__srv__docs_write"])
@pytest.mark.parametrize("input_json, raw, error", [
    ("{}", {}, None),
    ('"s"', "s", None),
    ("null", None, "input must be a mapping, got NoneType"),
    ("true", True, "input must be a mapping, got bool"),
    ("3", 3, "input must be a mapping, got int"),
    ("2.5", 2.5, "input must be a mapping, got float"),
    ("[1]", [1], "input must be a mapping, got list"),
])
def test_unknown_tool_input_through_the_strict_and_lenient_readers(name, input_json, raw, error):
    lenient = native.toolcall_parse_view(name, input_json, "ignore")
    assert type(lenient).__name__ == "OtherCall" and lenient.name == name
    assert lenient.raw == raw and lenient.error == error
    if error is None:
        assert native.toolcall_parse_view(name, input_json) == lenient
    else:
        with pytest.raises(tools.ToolInputError) as err:
            native.toolcall_parse_view(name, input_json)
        assert str(err.value) == f"{name} {error}"


def test_an_unknown_tool_with_null_input_gets_one_answer_from_every_reader(tmp_path, monkeypatch):
    from test_snapshot_store import Client, acquired_handle, NATIVE
    line = {"type": "assistant", "uuid": "a1", "sessionId": "s1", "timestamp": "2025-03-01T10:00:00Z",
            "message": {"role": "assistant", "model": "m", "content": [
                {"type": "tool_use", "id": "t1", "name": "FetchUrl", "input": None}]}}
    path = tmp_path / "projects" / "-p" / "s1.jsonl"
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps(line) + "\n")
    [event] = native.parse_bytes(path.read_bytes()).events
    with pytest.raises(tools.ToolInputError, match="^FetchUrl input must be a mapping, got NoneType$"):
        event.blocks[0].call
    with pytest.raises(tools.ToolInputError, match="^FetchUrl input must be a mapping, got NoneType$"):
        native.toolcall_parse_view("FetchUrl", "null")
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    client = Client(native.NativeSnapshotStore("{}"))
    handle, _ = acquired_handle(client, path)
    view = {"handle": handle, "classifier": NATIVE, "selectors": [], "attachments": []}
    reply = client.send("query", view=view, query={"kind": "tool_calls", "order": "forward", "name": None})
    assert reply["status"] == "ok", reply
    [use] = native.decode_snapshot_projection("tc-transcript.tool-use/1", reply["data"]["records_json"], 1 << 20)
    assert use["call"] == native.toolcall_parse_view("FetchUrl", "null", "ignore")
    assert use["call"].error == "input must be a mapping, got NoneType"


def test_registered_span_edit_tool_keeps_its_input_model():
    native.register_mcp_tool("docs_write", "Edit", {"path": "file", "content": "body"})
    try:
        with pytest.raises(tools.ToolInputError, match="^mcp__srv__docs_write input missing or malformed: 'body'$"):
            native.toolcall_parse_view("mcp__srv__docs_write", '{"file": "f"}')
    finally:
        native.unregister_mcp_tool("docs_write")
    assert native.toolcall_parse_view("mcp__srv__docs_write", '{"file": "f"}').error is None


def test_repeated_keys_merge():
    assert native.toolcall_parse_view("X", '{"a": 1, "a": 2}').raw == {"a": 2}
    assert list(native.toolcall_parse_view("X", '{"a": 1, "b": 0, "a": 2}').raw) == ["a", "b"]
    assert native.toolresult_parse_view("X", '{"a": 1, "a": 2}').raw == {"a": 2}


def test_value_protocol_of_calls():
    a, b = call("Bash", {"command": "ls"}), call("Bash", {"command": "ls", "extra": 1})
    assert a == b and hash(a) == hash(b) and a.raw != b.raw
    assert repr(a) == "BashCall(name='Bash', command='ls', timeout=None, description=None, run_in_background=None)"
    edit = call("Edit", {"file_path": "f", "old_string": "a", "new_string": "b"})
    assert (a == edit, a != edit) == (False, True)
    with pytest.raises(TypeError):
        a < b
    assert call("X", {"a": 1}) == call("X", "s") and hash(call("X", {"a": 1})) == hash(call("X", "s"))
    unhashable = call("Bash", {"command": "ls", "description": ["x"]})
    assert unhashable == unhashable and "description=['x']" in repr(unhashable)
    with pytest.raises(TypeError):
        hash(unhashable)
    assert copy.copy(a) is a and copy.deepcopy(a) is a
    assert ToolCallBase.__repr__(a) == "ToolCallBase(name='Bash')"
    assert type(a).__match_args__ == () and ToolCallBase.__match_args__ == ()
    with pytest.raises(TypeError):
        ToolCallBase()
    with pytest.raises(TypeError):
        tools.BashCall()
    with pytest.raises(AttributeError):
        a.extra = 1
    match a:
        case tools.BashCall(command=c):
            assert c == "ls"


def test_digest():
    view = call("Execute", {"command": "ls", "timeout": 5})
    canonical = '{"input":{"command":"ls","timeout":5},"tool":"Execute"}'
    assert view.digest == hashlib.sha256(canonical.encode()).hexdigest()


def test_multi_edit_spans():
    view = call("MultiEdit", {"file_path": "f", "edits": [
        {"old_string": "a", "new_string": "b"}, {"old_string": "c", "new_string": "d", "replace_all": True}]})
    assert view.edits == (EditSpan("a", "b"), EditSpan("c", "d", True))
    assert view.edits[0] is not view.edits[0]
    assert native.hunks_of(view) == (Hunk("a", "b"), Hunk("c", "d"))


def test_command_line_goes_through_the_package_parser():
    view = call("Bash", {"command": "git status && ls"})
    line = view.command_line
    assert [c.executable for c in line.commands] == ["git", "ls"]
    assert view.command_line is line  # the package's parser is cached


def test_edit_values():
    assert repr(EditSpan("a", "b")) == "EditSpan(old='a', new='b', replace_all=False)"
    assert EditSpan(old="a", new="b", replace_all=True).replace_all is True
    assert Hunk("a", "b") == Hunk("a", "b") and hash(Hunk("a", "b")) == hash(Hunk("a", "b"))
    assert Hunk("a", "b") != ("a", "b") and EditSpan("a", "b") != Hunk("a", "b")
    match EditSpan("a", "b", True):
        case EditSpan(o, n, r):
            assert (o, n, r) == ("a", "b", True)
    assert copy.deepcopy(Hunk("", "x"), _memo={}) if False else copy.deepcopy(Hunk("", "x")) == Hunk("", "x")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: EditSpan("a", "b", 1), "argument 'replace_all': 'int' object is not an instance of 'bool'"),
        (lambda: EditSpan("a", "b", None), "argument 'replace_all': 'None' is not an instance of 'bool'"),
        (lambda: EditSpan("a"), "EditSpan.__new__() missing 1 required positional argument: 'new'"),
        (lambda: EditSpan("a", "b", True, 4),
         "EditSpan.__new__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: Hunk(None, "x"), "argument 'old': 'None' is not an instance of 'str'"),
        (lambda: Hunk("a", "b", "c"), "Hunk.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: Hunk(), "Hunk.__new__() missing 2 required positional arguments: 'old' and 'new'"),
        (lambda: Hunk("a", old="b"), "Hunk.__new__() got multiple values for argument 'old'"),
        (lambda: QuestionAnnotation(1), "argument 'preview': 'int' object is not an instance of 'str'"),
        (lambda: QuestionAnnotation("a", "b", "c"),
         "QuestionAnnotation.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    ],
)
def test_value_constructor_errors(make, message):
    with pytest.raises(TypeError) as err:
        make()
    assert str(err.value) == message


# ---- lowering ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, payload, hunks, edits, path, paths",
    [
        ("Edit", {"file_path": "f", "old_string": "a", "new_string": "b", "replace_all": True},
         (Hunk("a", "b"),), (("f", (Hunk("a", "b"),)),), "f", ("f",)),
        ("Write", {"file_path": "f", "content": "c"}, (Hunk("", "c"),), (("f", (Hunk("", "c"),)),), "f", ("f",)),
        ("NotebookEdit", {"notebook_path": "n", "new_source": "s"}, (Hunk("", "s"),),
         (("n", (Hunk("", "s"),)),), "n", ("n",)),
        ("Read", {"file_path": "f"}, (), (), "f", ("f",)),
        ("MultiEdit", {"file_path": "f", "edits": []}, (), (), "f", ("f",)),
        ("Bash", {"command": "ls"}, (), (), None, ()),
        ("Unknown", {}, (), (), None, ()),
    ],
)
def test_lowering_table(name, payload, hunks, edits, path, paths):
    view = call(name, payload)
    assert native.hunks_of(view) == hunks
    assert native.edits_of(call=view) == edits
    assert native.file_path_of(view) == path
    assert native.file_paths_of(view) == paths


def test_lowering_rejects_other_objects():
    fallback = tools.FallbackCall("X")
    assert native.edits_of(fallback) == () and native.file_paths_of(fallback) == ()
    for fn in (native.hunks_of, native.file_path_of):
        with pytest.raises(TypeError, match="^'FallbackCall' object is not an instance of 'ToolCallBase'$"):
            fn(fallback)
    for fn in (native.hunks_of, native.edits_of, native.file_path_of, native.file_paths_of):
        with pytest.raises(TypeError, match="^'dict' object is not an instance of 'ToolCallBase'$"):
            fn({})
        with pytest.raises(TypeError, match="^'None' is not an instance of 'ToolCallBase'$"):
            fn(None)


# ---- names and the MCP registry ----------------------------------------------------------


@pytest.mark.parametrize(
    "name, parts",
    [("mcp__notes__lookup", ("notes", "lookup")), ("mcp__a__b__c", ("a", "b__c")), ("mcp____x", ("", "x")),
     ("mcp__notes", None), ("mcp__", None), ("MCP__a__b", None), ("Bash", None)],
)
def test_mcp_parts(name, parts):
    assert native.mcp_parts(name) == parts


@pytest.mark.parametrize(
    "tool, access",
    [("search", "read"), ("list_items", "read"), ("vault_read", "read"), ("GetThing", "read"),
     ("deploy", "write"), ("readme_update", "read")],
)
def test_mcp_access(tool, access):
    assert native.mcp_access(tool) == access


def test_name_matching_without_registrations():
    assert native.matches_names("Execute", {"Bash"}) is False
    assert native.tool_name_matches("Execute", "Bash") is True
    assert native.matches_names("mcp__notes__Grep", {"Grep"}) is True
    for names in (["Bash"], ("Bash",), {"Bash": 1}):
        assert native.matches_names("Bash", names)
    assert native.matches_names("as", "Bash")  # a str tests substrings
    assert native.expand_tool_names("Bash") == frozenset({"Bash", "Execute", "exec_command"})
    assert "" in native.expand_tool_names("Bash|")
    with pytest.raises(TypeError):
        native.matches_names("x", 1)


@pytest.fixture
def lookup_registered():
    native.register_mcp_tool("lookup", "Grep")
    yield
    native.unregister_mcp_tool("lookup")


def test_registered_tool_matches(lookup_registered):
    assert native.tool_name_matches("mcp__notes__lookup", "Grep")
    assert native.matches_names("mcp__notes__lookup", {"Grep"})
    assert "lookup" in native.expand_tool_names("Grep")
    view = call("mcp__notes__lookup", {})
    assert view.matches("Grep") and view.name_matcher("Grep")
    assert native.unregister_mcp_tool("lookup") is True
    assert not native.tool_name_matches("mcp__notes__lookup", "Grep")
    assert not view.matches("Grep")  # an unscoped view sees the registry as it stands
    assert native.unregister_mcp_tool("lookup") is False


def test_span_edit_registration():
    with pytest.raises(KeyError):
        native.register_mcp_tool("writer", "Edit", {"path": "p"})
    with pytest.raises(TypeError, match="^argument 'span_edit': 'list' object is not an instance of 'Mapping'$"):
        native.register_mcp_tool("writer", "Edit", [])
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        native.register_mcp_tool("writer", "Edit", {"path": 1, "content": "c"})
    native.register_mcp_tool("writer", "Edit", {"path": "p", "content": "c", "delete": None})
    try:
        view = call("mcp__srv__writer", {"p": "a.txt", "c": "text"})
        assert type(view).__name__ == "SpanEditCall"
        assert (view.file_path, view.new) == ("a.txt", "text")
        assert native.hunks_of(view) == () and native.file_paths_of(view) == ("a.txt",)
        assert view.matches("Edit")
    finally:
        assert native.unregister_mcp_tool("writer")
    assert type(call("mcp__srv__writer", {"p": "a.txt"})).__name__ == "OtherCall"


def test_name_matcher_callable():
    view = call("Execute", {"command": "ls"})
    matcher = view.name_matcher
    assert matcher is not view.name_matcher
    assert matcher("Bash") is True and matcher("Grep") is False
    with pytest.raises(ValueError, match="^expected tuple of length 1, but got tuple of length 0$"):
        matcher()
    with pytest.raises(ValueError, match="^expected tuple of length 1, but got tuple of length 2$"):
        matcher("a", "b")
    with pytest.raises(TypeError, match="^name matcher accepts one positional tool spec$"):
        matcher(spec="Bash")
    with pytest.raises(TypeError, match="^'int' object is not an instance of 'str'$"):
        matcher(1)
    with pytest.raises(TypeError, match="argument 'spec'"):
        view.matches(1)


# ---- results -----------------------------------------------------------------------------

RESULTS = [
    ("Bash", None, "OtherResult", dict(raw=None)),
    ("Bash", "denied", "TextResult", dict(text="denied", raw="denied")),
    ("Edit", "x", "TextResult", dict(text="x")),
    ("Bash", [1], "OtherResult", dict(raw=[1])),
    ("Bash", 3, "OtherResult", dict(raw=3)),
    ("Bash", True, "OtherResult", dict(raw=True)),
    ("TodoWrite", {"a": 1}, "OtherResult", dict(raw={"a": 1})),
    ("bash", {"stdout": "x"}, "OtherResult", {}),
    ("mcp__a__Bash", {"stdout": "x"}, "OtherResult", {}),
    ("Bash", {"stdout": "ok"}, "BashResult",
     dict(stdout="ok", stderr=None, interrupted=False, is_image=False, no_output_expected=False,
          background_task_id=None, return_code_interpretation=None)),
    ("Execute", {"interrupted": None, "isImage": "yes"}, "BashResult", dict(interrupted=None, is_image="yes")),
    ("exec_command", {}, "BashResult", {}),
    ("Edit", {}, "EditResult",
     dict(file_path=None, old_string=None, new_string=None, replace_all=False, user_modified=False,
          stale_recovered=False, structured_patch=None, original_file=None)),
    ("Create", {"content": "c"}, "WriteResult", dict(name="Create", content="c", user_modified=False)),
    ("Read", {}, "ReadResult", dict(file=None, type=None)),
    ("Read", {"file": {"filePath": "f", "x": 1}, "type": "text"}, "ReadResult",
     dict(file={"filePath": "f", "x": 1}, type="text")),
    ("Agent", {"totalDurationMs": 5, "usage": {}}, "TaskResult", dict(total_duration_ms=5, usage={}, agent_id=None)),
    ("Task", {"outputFile": "o"}, "TaskLaunchResult", dict(output_file="o", is_async=False)),
    ("Agent", {"totalDurationMs": None, "outputFile": "o", "isAsync": None}, "TaskLaunchResult", dict(is_async=None)),
    ("Agent", {"totalDurationMs": None, "usage": None, "outputFile": None}, "OtherResult", {}),
    ("Skill", {}, "SkillResult", dict(command_name=None, success=False, allowed_tools=None)),
    ("Skill", {"allowedTools": []}, "SkillResult", dict(allowed_tools=())),
    ("Skill", {"allowedTools": ["a", 1]}, "SkillResult", dict(allowed_tools=("a", 1))),
    ("Skill", {"allowedTools": "a"}, "SkillResult", dict(allowed_tools=None)),
    ("AskUserQuestion", {"answers": {"q1": "a", "q2": 2, "q3": "c"}}, "AskUserQuestionResult",
     dict(answers={"q1": "a", "q3": "c"}, annotations={}, questions=())),
]


@pytest.mark.parametrize("name, payload, cls, fields", RESULTS)
def test_toolresult_dispatch(name, payload, cls, fields):
    view = result(name, payload)
    assert type(view) is getattr(tools, cls) and isinstance(view, ToolResultBase)
    assert view.name == fields.get("name", name)
    for key, value in fields.items():
        assert getattr(view, key) == value, key
    assert isinstance(view, TaskResultBase) == (cls in ("TaskResult", "TaskLaunchResult"))
    assert view == result(name, payload) and view.raw == payload


def test_question_results():
    view = result("AskUserQuestion", {
        "questions": [{"question": "Q?", "header": "H", "options": [{"label": "a"}]}, {"nope": 1}],
        "answers": {"Q?": "a"},
        "annotations": {"Q?": {"preview": "p", "notes": 3}, "R?": "text", "S?": {}},
    })
    assert view.annotations == {"Q?": QuestionAnnotation("p"), "S?": QuestionAnnotation()}
    (question,) = view.questions
    assert (question.question, question.header, question.labels) == ("Q?", "H", ("a",))
    assert view.questions == view.questions and view.questions is not view.questions
    other = result("AskUserQuestion", {"answers": {"Q?": "a"},
                                       "annotations": {"Q?": {"preview": "p"}, "S?": {}}})
    assert view == other
    with pytest.raises(TypeError):
        hash(view)
    assert repr(QuestionAnnotation("p", "n")) == "QuestionAnnotation(preview='p', notes='n')"
    assert hash(QuestionAnnotation()) == hash(QuestionAnnotation(None, None))
    match QuestionAnnotation("p", "n"):
        case QuestionAnnotation(p, n):
            assert (p, n) == ("p", "n")


def test_value_protocol_of_results():
    a, b = result("TodoWrite", {"a": 1}), result("TodoWrite", [2])
    assert a == b and hash(a) == hash(b) and repr(a) == repr(b) == "OtherResult(name='TodoWrite')"
    assert result("X", "t") != result("X", None)
    assert (a == "x", a != {}) == (False, True)
    with pytest.raises(TypeError):
        a < b
    read = result("Read", {"file": {"x": 1}})
    with pytest.raises(TypeError):
        hash(read)
    assert copy.copy(read) is read and copy.deepcopy(read) is read
    first = read.raw
    first["x"] = 2
    assert read.raw == {"file": {"x": 1}}
    assert tools.TextResult.__match_args__ == ()
    match result("X", "t"):
        case tools.TextResult(text=t):
            assert t == "t"
    with pytest.raises(TypeError):
        match result("X", "t"):
            case tools.TextResult(t):
                pass
    with pytest.raises(TypeError):
        ToolResultBase()


@pytest.mark.parametrize(
    "args, error",
    [(("Bash", ""), ValueError), (("Bash", "  "), ValueError), (("Bash", "1 2"), ValueError),
     ((b"Bash", "1"), TypeError), ((None, "1"), TypeError), (("Bash", 1), TypeError)],
)
def test_toolresult_parse_errors(args, error):
    with pytest.raises(error) as err:
        native.toolresult_parse_view(*args)
    if error is ValueError:
        assert str(err.value).startswith("invalid JSON: ")


def test_class_registration():
    assert tools.BashCall.__module__ == "re_zizavezozi.tools"
    assert tools.TaskResult.__mro__[1:3] == (TaskResultBase, ToolResultBase)
    class Sub(ToolCallBase):
        pass
    with pytest.raises(TypeError):
        class Sealed(tools.BashCall):
            pass
    order = [n for n in native.__all__ if n in ("ToolCallBase", "Hunk", "toolcall_parse_view", "mcp_access",
                                                 "ToolResultBase", "QuestionAnnotation", "toolresult_parse_view")]
    assert order == ["ToolCallBase", "Hunk", "toolcall_parse_view", "mcp_access", "ToolResultBase",
                     "QuestionAnnotation", "toolresult_parse_view"]


def test_integers_beyond_64_bits_stay_exact():
    big = 123456789012345678901234567890
    view = native.toolcall_parse_view("X", '{"n": %d}' % big)
    assert view.raw == {"n": big}
    with pytest.raises(ValueError, match="exceeds IEEE-754 double precision"):
        view.digest
    assert native.toolresult_parse_view("X", "[%d]" % big).raw == [big]


def _tool_use_block(name, tool_input):
    line = {"type": "assistant", "uuid": "u", "sessionId": "s", "timestamp": "2025-01-02T03:04:05Z",
            "message": {"model": "m", "content": [{"type": "tool_use", "id": "t1", "name": name,
                                                    "input": tool_input}]}}
    return native.parse_bytes(json.dumps(line).encode()).events[0].blocks[0]


def test_tool_use_block_call_is_typed_and_cached():
    block = _tool_use_block("Bash", {"command": "ls -la"})
    call = block.call
    assert isinstance(call, tools.BashCall) and call.command == "ls -la"
    assert block.call is call


def test_tool_use_block_call_of_malformed_input_raises_every_time():
    block = _tool_use_block("Bash", {"command": 5})
    for _ in range(2):
        with pytest.raises(tools.ToolInputError) as err:
            block.call
        assert str(err.value).startswith("Bash ")
