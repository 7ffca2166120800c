"""The declaration records the module carries and the stubs written from them agree with the
module: every exported name is declared, nothing is declared that the module lacks, and every
declared signature is the run-time text signature (names, order, defaults)."""

import ast
import collections
import copy
import importlib
import importlib.util
import inspect
import pathlib

import pytest

from re_zizavezozi import _native as native

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = pathlib.Path(native.__file__).parent
DEFAULT = "re_zizavezozi._native"
STUB_FILES = {"re_zizavezozi._native": "_native.pyi", "re_zizavezozi.models": "models.pyi",
              "re_zizavezozi.tools": "tools.pyi", "re_zizavezozi.command": "command.pyi"}


def _load_generator():
    spec = importlib.util.spec_from_file_location("stub_generate", ROOT / "py" / "stubs" / "generate.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


generate = _load_generator()


@pytest.fixture(scope="module")
def records():
    # The build-only module over the same records, beside the staged package in the build tree.
    found = sorted((PACKAGE.parents[1] / "stubgen").glob("_rz_stub_records*.so"))
    if not found:
        pytest.skip("the stub records module is built only in a build tree")
    return generate.load_extension(str(found[0]), "_rz_stub_records").declarations()


@pytest.fixture(scope="module")
def decl(records):
    return generate.Declarations(copy.deepcopy(records), DEFAULT)


def _signature(obj, drop_receiver):
    return [(n, d, v) for n, d, v, _ in generate.runtime_parameters(obj, drop_receiver)]


def _declared(params):
    return [(p["name"], p["default"], p["variadic"]) for p in params]


def test_every_exported_name_is_declared_and_nothing_more(decl):
    functions = {f["name"] for f in decl.functions}
    classes = {c["name"] for c in decl.classes}
    assert not functions & classes
    exported = set(native.__all__)
    # The exception is the one name written by hand; everything else has a record.
    assert exported - functions - classes == {"SnapshotOperationError"}
    assert functions | classes <= exported
    assert len(functions) == len(decl.functions) and len(classes) == len(decl.classes)


def test_function_records_equal_the_run_time_text_signatures(decl):
    for f in decl.functions:
        assert _declared(f["parameters"]) == _signature(getattr(native, f["name"]), False), f["name"]


def test_method_records_equal_the_run_time_text_signatures(decl):
    checked = 0
    for c in decl.classes:
        cls = getattr(native, c["name"])
        for m in c["methods"]:
            if m["kind"] == "constructor":
                obj, receiver = cls, False
            elif m["name"].startswith("__"):
                continue  # slot wrappers carry Python's own operand names
            else:
                obj, receiver = getattr(cls, m["name"]), m["kind"] == "instance"
            assert _declared(m["parameters"]) == _signature(obj, receiver), f"{c['name']}.{m['name']}"
            checked += 1
    assert checked > 60


def test_record_counts_and_shapes(decl, records):
    props = sum(len(b["properties"]) for b in records["member_blocks"])
    attrs = [a for b in records["member_blocks"] for a in b["class_attributes"]]
    methods = [m for b in records["member_blocks"] for m in b["methods"]]
    assert (props, len(attrs), len(methods)) == (410, 84, 131)
    # 81 classes keep __match_args__ in a block of its own; 13 have one block and
    # TaskResultBase none.
    per_class = collections.Counter(b["identity"] for b in records["member_blocks"])
    assert len(records["member_blocks"]) == 175
    assert collections.Counter(per_class.values()) == {2: 81, 1: 13} and len(per_class) == 94
    assert {a["name"] for a in attrs} == {"__match_args__"} and {a["type"]["text"] for a in attrs} == {"tuple"}
    assert all(not b["settable_properties"] for b in records["member_blocks"])
    params = [p for f in records["functions"] for p in f["parameters"]] + [p for m in methods for p in m["parameters"]]
    variadic = sorted(p["name"] for p in params if p["variadic"])
    assert variadic == ["argv", "argv", "patterns"]
    assert all(not p["variadic"] for p in params if p["default"] is not None)
    assert {p["default"] for p in params} - {None} == {"None", "False", "0", "20", "50", "40", "120", "6", "2", "200"}
    # Every derived default's own type is a builtin or a composition: no source module.
    assert all(p["default_type_module"] is None for p in params)
    by_name = {c["name"]: c for c in decl.classes}
    base = by_name["TaskResultBase"]
    assert base["subclassable"] and [b["text"] for b in base["bases"]] == ["tools.ToolResultBase"]
    assert not base["properties"] and not base["methods"] and not base["class_attributes"]
    assert sorted(n for n, c in by_name.items() if c["subclassable"]) == [
        "OtherAttachment", "TaskResultBase", "ToolCallBase", "ToolResultBase"]
    assert {c["module_path"] for c in decl.classes} == {None, "re_zizavezozi.models", "re_zizavezozi.tools",
                                                        "re_zizavezozi.command", "re_zizavezozi._native"}
    assert sorted(c["name"] for c in decl.classes if c["module_path"] == DEFAULT) == [
        "NativeSnapshotScope", "NativeSnapshotStore", "SnapshotCancellation"]
    kinds = sorted((c["name"], m["name"]) for c in decl.classes for m in c["methods"] if m["kind"] in ("class", "static"))
    assert kinds == [("Command", "parse"), ("CommandLine", "dequote"), ("CommandLine", "parse"), ("CommandLine", "quote")]


def _param(decl, function, name):
    f = next(f for f in decl.functions if f["name"] == function)
    return next(p for p in f["parameters"] if p["name"] == name)


def _method_param(decl, cls, method, name):
    c = next(c for c in decl.classes if c["name"] == cls)
    m = next(m for m in c["methods"] if m["name"] == method)
    return next(p for p in m["parameters"] if p["name"] == name)


@pytest.mark.parametrize("where, text, imports, references", [
    (("codex_resolve", "root"), "typing.Optional[builtins.str | os.PathLike | pathlib.Path]",
     ["builtins", "os", "pathlib", "typing"], {}),
    (("codex_children_of", "root"), "typing.Optional[builtins.str]", ["builtins", "typing"], {}),
    (("Command", "__new__", "redirects"), "typing.Optional[typing.Sequence[command.Redirect]]",
     ["re_zizavezozi.command", "typing"], {"Redirect": "re_zizavezozi.command"}),
    (("Word", "__new__", "span"), "typing.Optional[tuple[builtins.int, builtins.int]]", ["builtins", "typing"], {}),
    (("discovery_find_in", "known_mtimes"), "dict[str, float] | None", [], {}),
    (("register_mcp_tool", "span_edit"), "collections.abc.Mapping[str, str] | None", ["collections.abc"], {}),
    (("CommandLine", "splice", "replacements"), "typing.Mapping[builtins.int, builtins.str]",
     ["builtins", "typing"], {}),
])
def test_declared_types(decl, where, text, imports, references):
    p = _param(decl, *where) if len(where) == 2 else _method_param(decl, *where)
    assert (p["type"]["text"], p["type"]["imports"], p["type"]["references"]) == (text, imports, references)
    assert p["type"]["source_module"] is None


@pytest.mark.parametrize("cls, method, name, text, imports", [
    ("NativeSnapshotScope", "event", None, "typing.Any", ["typing"]),
    ("NativeSnapshotScope", "activity", None, "dict", []),
    ("NativeSnapshotScope", "mine", None, "builtins.list[dict]", ["builtins"]),
    ("NativeSnapshotStore", "publish_projection", None, "str", []),
    ("NativeSnapshotStore", "publish_projection", "records_json", "list", []),
    ("NativeSnapshotStore", "resume_projection", None, "typing.Optional[str]", ["typing"]),
    ("NativeSnapshotStore", "submit_classifier", "labels", "list", []),
])
def test_generic_python_values_of_the_store_and_scope_are_bare_builtins(decl, cls, method, name, text, imports):
    c = next(c for c in decl.classes if c["name"] == cls)
    m = next(m for m in c["methods"] if m["name"] == method)
    declared = m["returns"] if name is None else _method_param(decl, cls, method, name)["type"]
    assert (declared["text"], declared["imports"], declared["references"]) == (text, imports, {})
    assert declared["source_module"] is None


def test_derived_and_hand_written_defaults(decl):
    # A hand-written type with a default has no default-type provider; a derived one has.
    for function, name in [("discovery_find_in", "known_mtimes"), ("session_activity_probe", "waiting_tools"),
                           ("register_mcp_tool", "span_edit")]:
        p = _param(decl, function, name)
        assert p["default"] == "None" and not p["has_default_type_module"]
    p = _param(decl, "activity_lift_tail", "open_turn")
    assert p["default"] == "False" and p["has_default_type_module"] and p["type"]["text"] == "builtins.bool"
    anchor = _param(decl, "context_capture_window", "anchor_tool_use_id")
    assert anchor["default"] is None and anchor["type"]["text"] == "typing.Optional[builtins.str]"
    assert _method_param(decl, "EventList", "index", "start")["default"] == "0"
    assert _method_param(decl, "NativeFeedbackStore", "recent", "limit")["default"] == "20"


def test_class_leaves(decl, records):
    by_name = {f["name"]: f for f in decl.functions}
    assert by_name["stream_parse"]["returns"] == {"text": "ParseStream", "source_module": "", "imports": [""],
                                                  "references": {"ParseStream": ""}}
    question = next(c for c in decl.classes if c["name"] == "Question")
    new = next(m for m in question["methods"] if m["name"] == "__new__")
    assert new["returns"] == {"text": "models.Question", "source_module": "re_zizavezozi.models",
                              "imports": ["re_zizavezozi.models"], "references": {"Question": "re_zizavezozi.models"}}
    blocks = [b for b in records["member_blocks"] if b["identity"] == question["identity"]]
    assert len(blocks) == 2 and len({b["location"] for b in blocks}) == 2
    # The three classes of re_zizavezozi._native are named with their module path.
    methods = {(c["name"], m["name"]): m for c in decl.classes for m in c["methods"]}
    for (cls, method), name in {("SnapshotCancellation", "__new__"): "SnapshotCancellation",
                                ("NativeSnapshotStore", "__new__"): "NativeSnapshotStore",
                                ("NativeSnapshotStore", "borrow"): "NativeSnapshotScope"}.items():
        assert methods[(cls, method)]["returns"] == {"text": f"_native.{name}", "source_module": DEFAULT,
                                                     "imports": [DEFAULT], "references": {name: DEFAULT}}
    assert _method_param(decl, "NativeSnapshotStore", "request", "cancel")["type"]["text"] == "_native.SnapshotCancellation"


def test_records_carry_the_docstrings_python_shows(decl, records):
    classes = {c["name"]: c["doc"] for c in records["classes"]}
    assert sorted(n for n, d in classes.items() if not d) == [
        "NativeCorrectionLog", "NativeFeedbackStore", "NativeSnapshotScope", "NativeSnapshotStore", "ParseStream",
        "SnapshotCancellation", "SpecMatcher"]
    assert classes["WatchTailer"].startswith("A stateful tail over the transcript tree")
    assert classes["Question"] == native.Question.__doc__ and not classes["Question"].startswith("Question(")
    assert sum(bool(f["doc"]) for f in records["functions"]) == 18
    members = {(c["name"], m["name"]): m["doc"] for c in decl.classes for m in c["properties"] + c["methods"]}
    # These members, and no others, carry their own docstring (empty where they have none).
    listed = [("WatchTailer", "tick"), ("WatchTailer", "snapshot"), ("AskUserQuestionResult", "questions"),
              ("ToolUseBlock", "input"), ("ToolUseBlock", "call"), ("ToolUseBlock", "digest"),
              ("ToolUseBlock", "file_path"), ("ToolUseBlock", "questions"), ("CommandLine", "quote"),
              ("Command", "words"), ("Occurrence", "nesting"), ("Occurrence", "host"),
              ("Occurrence", "quote_contexts"), ("Occurrence", "embeddable"), ("Occurrence", "quote_for"),
              ("OtherCall", "error"), ("ToolCallBase", "name_matcher"), ("ToolCallBase", "digest"),
              ("ToolCallBase", "matches"), ("BashCall", "command_line")]
    for cls, name in listed:
        # A static method's descriptor shows its type's generic text; Python shows the function's.
        own = getattr(native, cls).__dict__[name]
        shown = getattr(getattr(native, cls), name) if isinstance(own, staticmethod) else own
        assert members[(cls, name)] == (shown.__doc__ or ""), f"{cls}.{name}"
    assert sorted(k for k, d in members.items() if d) == sorted(k for k in listed if members[k])
    assert sum(bool(members[k]) for k in listed) == 17
    # Members outside the list carry none, even where Python shows one.
    assert native.Transcript.path.__doc__ and members[("Transcript", "path")] == ""
    assert native.CommandLine.dequote.__doc__ and members[("CommandLine", "dequote")] == ""


QUOTE_DOC = "Quote the text as one POSIX-sh word, with the semantics of Python's shlex.quote."


def test_quote_says_what_it_does_at_run_time_and_in_the_stub(decl):
    members = {(c["name"], m["name"]): m["doc"] for c in decl.classes for m in c["methods"]}
    assert members[("CommandLine", "quote")] == QUOTE_DOC
    assert native.CommandLine.quote.__doc__ == QUOTE_DOC
    stub = next(n for n in _stub_tree("re_zizavezozi.command").body if getattr(n, "name", "") == "CommandLine")
    quote = next(n for n in stub.body if getattr(n, "name", "") == "quote")
    assert ast.get_docstring(quote).strip() == QUOTE_DOC


def test_native_methods_are_declared_in_the_order_of_their_classes(decl):
    methods = {c["name"]: [m["name"] for m in c["methods"]] for c in decl.classes}
    assert methods["NativeSnapshotStore"] == [
        "__new__", "default_registry_generation", "register_tool_registry", "owner_epoch", "record_transport",
        "request", "discard_response", "publish_projection", "resume_projection", "borrow", "prepare_classifier",
        "submit_classifier", "register_mining_policy", "register_classifier"]
    assert methods["NativeSnapshotScope"] == [
        "close", "checkpoint", "consume", "usage", "work", "description", "event_count", "source_facts",
        "prose_page", "event", "classifier_facts", "activity", "mine", "capture", "hydrate"]


@pytest.mark.parametrize("call, message", [
    (lambda: native.SnapshotCancellation(1),
     "SnapshotCancellation.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: native.NativeSnapshotStore(), "NativeSnapshotStore.__new__() missing 1 required positional argument: "
                                           "'config_json'"),
    (lambda: native.WatchTailer().tick(), "WatchTailer.tick() missing 1 required positional argument: 'roots'"),
    (lambda: native.NativeCorrectionLog("x").since(1, bogus=2),
     "NativeCorrectionLog.since() got an unexpected keyword argument 'bogus'"),
])
def test_method_binding_names_the_class(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_generator_refuses_records_that_drift(records):
    drifted = copy.deepcopy(records)
    f = next(f for f in drifted["functions"] if f["name"] == "judge_exact_upper_bound")
    f["parameters"][0]["name"] = "hit"
    c = next(c for c in drifted["classes"] if c["name"] == "Hunk")
    drifted["classes"].remove(c)
    drifted["functions"].append(dict(f, name="not_in_the_module"))
    next(c for c in drifted["classes"] if c["name"] == "Word")["doc"] = "A word."
    next(c for c in drifted["classes"] if c["name"] == "ParseStream")["module_path"] = "re_zizavezozi.models"
    block = next(b for b in drifted["member_blocks"] if any(p["name"] == "nesting" for p in b["properties"]))
    next(p for p in block["properties"] if p["name"] == "nesting")["doc"] = "Depth."
    problems = generate.check_against(generate.Declarations(drifted, DEFAULT), native)
    assert any(p.startswith("judge_exact_upper_bound: declared") for p in problems)
    assert "class Hunk has no declaration" in problems
    assert "function not_in_the_module is declared but the module lacks it" in problems
    assert any(p.startswith("class Word: declared docstring 'A word.'") for p in problems)
    assert ("class ParseStream: declared module re_zizavezozi.models, run-time re_zizavezozi._native"
            in problems)
    assert "Occurrence.nesting: declared docstring 'Depth.', run-time " + repr(native.Occurrence.nesting.__doc__) \
        in problems
    assert generate.check_against(generate.Declarations(copy.deepcopy(records), DEFAULT), native) == []


def _stub_tree(module):
    return ast.parse((PACKAGE / STUB_FILES[module]).read_text(encoding="utf-8"))


def _defined_names(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                names[alias.asname or alias.name] = alias
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
    return names


@pytest.mark.parametrize("module", sorted(STUB_FILES))
def test_shipped_stub_declares_every_exported_name(module):
    runtime = importlib.import_module(module)
    names = _defined_names(_stub_tree(module))
    missing = [n for n in runtime.__all__ if n not in names]
    assert missing == []


def _stub_parameters(node, drop_receiver):
    args = node.args
    positional = args.args[1:] if drop_receiver else args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    out = [(a.arg, d, False) for a, d in zip(positional, defaults)]
    if args.vararg:
        out.append((args.vararg.arg, None, True))
    assert not args.posonlyargs and not args.kwonlyargs and not args.kwarg
    return out


def test_shipped_stub_signatures_equal_the_run_time_text_signatures():
    checked = 0
    for module in STUB_FILES:
        for name, node in _defined_names(_stub_tree(module)).items():
            runtime = getattr(importlib.import_module(module), name, None)
            if isinstance(node, ast.FunctionDef) and module == DEFAULT:
                assert _stub_parameters(node, False) == _signature(runtime, False), name
                checked += 1
            if not isinstance(node, ast.ClassDef) or not isinstance(runtime, type):
                continue
            if runtime.__dict__.get("__module__", DEFAULT) != module:
                continue
            for item in node.body:
                if not isinstance(item, ast.FunctionDef):
                    continue
                decorators = {ast.unparse(d) for d in item.decorator_list}
                if "property" in decorators or (item.name.startswith("__") and item.name != "__new__"):
                    continue
                obj = runtime if item.name == "__new__" else getattr(runtime, item.name)
                receiver = "staticmethod" not in decorators
                expected = _signature(obj, "staticmethod" not in decorators and "classmethod" not in decorators
                                      and item.name != "__new__")
                assert _stub_parameters(item, receiver) == expected, f"{name}.{item.name}"
                checked += 1
    assert checked > 120
