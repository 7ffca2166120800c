// The module functions of the tools module: the parse entry of tool-call views, tool-name
// matching and expansion, MCP tool registration and classification, and edit lowering.
// Each converts its arguments, calls the core and converts the answer back.
#include <array>
#include <string>
#include <vector>

#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"
#include "core/toolcall/payload.hpp"
#include "core/toolcall/registry.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/views/store.hpp"
#include "py/views/toolcall_detail.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Implements the Python functions that parse tool calls, match tool names, register MCP tools and
// lower calls to edits. The constexpr records give each function its name, parameters, result type
// and docstring; the bodies follow. A body binds its arguments against its own record, converts
// them, calls the core and converts the answer, all inside `guarded`. An empty result from `bind`
// or from a converter means that the Python error is already set, and null passes it on. Parsing
// and name matching work against a tool registry. `kFunctions` finally lists the functions for the
// module.
constexpr ParameterRecord kToolcallParseViewParams[] = {
    {"name", &param<Str>},
    {"input_json", &param<Str>},
    {"on_error", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr char kToolcallParseViewDoc[] =
    "Parse a tool's name and raw input (as a JSON document) into the typed view\n"
    "hierarchy; the ``re_zizavezozi.tools`` facade owns the public signature.";
// The record is also the template argument of `bind`, so the declared signature and the reading of
// arguments share one table. Parameter order is slot order: `(*b)[2]` in the body is `on_error`,
// the third entry above.
constexpr FunctionRecord kToolcallParseView{"toolcall_parse_view", kToolcallParseViewParams, &written<"re_zizavezozi.tools.ToolCall", "re_zizavezozi.tools">, kToolcallParseViewDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kMcpPartsParams[] = {
    {"name", &param<Str>},
};
constexpr char kMcpPartsDoc[] =
    "Split an ``mcp__server__tool`` name into ``(server, tool)``, else ``None``.\n"
    "\n"
    "Example:\n"
    "    >>> mcp_parts(\"mcp__notes__lookup\")\n"
    "    ('notes', 'lookup')\n"
    "    >>> mcp_parts(\"Bash\") is None\n"
    "    True";
constexpr FunctionRecord kMcpParts{"mcp_parts", kMcpPartsParams, &written<"tuple[str, str] | None">, kMcpPartsDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kMcpAccessParams[] = {
    {"tool", &param<Str>},
};
constexpr char kMcpAccessDoc[] =
    "Classify an MCP tool segment as ``\"read\"`` or ``\"write\"`` by its verbs.\n"
    "\n"
    "Returns ``\"read\"`` when ``tool`` starts with, or has an underscore-delimited\n"
    "token equal to, a read verb (``get``, ``list``, ``search``, …); otherwise\n"
    "``\"write\"``. The token check catches namespaced segments such as ``vault_read``.\n"
    "\n"
    "Example:\n"
    "    >>> mcp_access(\"search\")\n"
    "    'read'\n"
    "    >>> mcp_access(\"vault_read\")\n"
    "    'read'\n"
    "    >>> mcp_access(\"deploy\")\n"
    "    'write'";
constexpr FunctionRecord kMcpAccess{"mcp_access", kMcpAccessParams, &written<"typing.Literal[\"read\", \"write\"]", "typing">, kMcpAccessDoc, {__FILE__, __LINE__}};

// `names` is annotated as a container and is not converted in the body, which does no more than
// ask it `in`.
constexpr ParameterRecord kMatchesNamesParams[] = {
    {"actual", &param<Str>},
    {"names", &written<"collections.abc.Container[str]", "collections.abc">},
};
constexpr char kMatchesNamesDoc[] =
    "Whether ``actual`` is one of ``names``, exactly or as an MCP tool suffix.\n"
    "\n"
    "True when ``actual`` is in ``names``, or when it splits as\n"
    "``mcp__<server>__<tool>`` on the first two ``__`` and ``<tool>`` — or the\n"
    "built-in gate its registered spec ``behaves_like`` — is in ``names``. That\n"
    "closure lets a registered MCP tool (e.g. one that gates as ``Edit``) match an\n"
    "``Edit`` gate even under a name no built-in gate would catch. Display-name\n"
    "aliases from :data:`~re_zizavezozi.tools.TOOL_ALIASES` are not closed over —\n"
    "``names`` is taken verbatim; pre-expand with :func:`expand_tool_names` for those.\n"
    "\n"
    "Example:\n"
    "    >>> matches_names(\"mcp__notes__Grep\", {\"Grep\"})\n"
    "    True\n"
    "    >>> matches_names(\"Execute\", {\"Bash\"})\n"
    "    False";
constexpr FunctionRecord kMatchesNames{"matches_names", kMatchesNamesParams, &result<Bool>, kMatchesNamesDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kExpandToolNamesParams[] = {
    {"spec", &param<Str>},
};
constexpr char kExpandToolNamesDoc[] =
    "Expand a pipe-separated tool spec to include alias and MCP bare spellings.";
constexpr FunctionRecord kExpandToolNames{"expand_tool_names", kExpandToolNamesParams, &written<"frozenset[str]">, kExpandToolNamesDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kToolNameMatchesParams[] = {
    {"actual", &param<Str>},
    {"spec", &param<Str>},
};
constexpr char kToolNameMatchesDoc[] =
    "Whether ``actual`` matches a pipe spec, honoring aliases and MCP suffixes.\n"
    "\n"
    "Example:\n"
    "    >>> tool_name_matches(\"Execute\", \"Bash|Grep\")\n"
    "    True\n"
    "    >>> tool_name_matches(\"mcp__notes__Grep\", \"Grep\")\n"
    "    True";
constexpr FunctionRecord kToolNameMatches{"tool_name_matches", kToolNameMatchesParams, &result<Bool>, kToolNameMatchesDoc, {__FILE__, __LINE__}};

// Only `span_edit` has a default, so the two names must be given. The body treats a null slot as
// no mapping.
constexpr ParameterRecord kRegisterMcpToolParams[] = {
    {"tool", &param<Str>},
    {"behaves_like", &param<Str>},
    {"span_edit", &written<"collections.abc.Mapping[str, str] | None", "collections.abc">, &default_none, nullptr},
};
constexpr char kRegisterMcpToolDoc[] =
    "Register an MCP tool spec, keyed by its bare segment; last write wins.\n"
    "\n"
    "``behaves_like`` names the built-in gate the tool matches. ``span_edit``, when\n"
    "given, maps the payload key names — ``path``, ``content``, and optionally\n"
    "``delete`` — the tool's :class:`~re_zizavezozi.tools.SpanEditCall` lowering\n"
    "reads. Registrations are process-local.";
constexpr FunctionRecord kRegisterMcpTool{"register_mcp_tool", kRegisterMcpToolParams, &result<Nothing>, kRegisterMcpToolDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kUnregisterMcpToolParams[] = {
    {"tool", &param<Str>},
};
constexpr char kUnregisterMcpToolDoc[] =
    "Unregister an MCP tool by its bare segment; returns whether it was registered.";
constexpr FunctionRecord kUnregisterMcpTool{"unregister_mcp_tool", kUnregisterMcpToolParams, &result<Bool>, kUnregisterMcpToolDoc, {__FILE__, __LINE__}};

// This annotation recurs in the four lowering records; `lowering_input` does the type check at run
// time.
constexpr ParameterRecord kHunksOfParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall | re_zizavezozi.tools.FallbackCall", "re_zizavezozi.tools">},
};
constexpr char kHunksOfDoc[] =
    "Lower an edit-shaped call to before/after hunks; ``()`` for the rest.\n"
    "\n"
    "MultiEdit yields one hunk per span in application order — never just the\n"
    "first. Write and NotebookEdit are pure additions with an empty old side.\n"
    ":class:`~re_zizavezozi.tools.SpanEditCall` yields none: its payload carries no\n"
    "pre-image, so no honest hunk can be derived.";
constexpr FunctionRecord kHunksOf{"hunks_of", kHunksOfParams, &written<"tuple[re_zizavezozi.tools.Hunk, ...]", "re_zizavezozi.tools">, kHunksOfDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kEditsOfParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall | re_zizavezozi.tools.FallbackCall", "re_zizavezozi.tools">},
};
constexpr char kEditsOfDoc[] =
    "Every ``(file_path, hunks)`` a call lowers to: one entry per patched file for\n"
    "apply_patch (empty hunks for a deletion), else the singular 0/1-element projection.";
constexpr FunctionRecord kEditsOf{"edits_of", kEditsOfParams, &written<"tuple[tuple[str, tuple[re_zizavezozi.tools.Hunk, ...]], ...]", "re_zizavezozi.tools">, kEditsOfDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kFilePathOfParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall | re_zizavezozi.tools.FallbackCall", "re_zizavezozi.tools">},
};
constexpr char kFilePathOfDoc[] =
    "The file a call targets, when it targets one.";
constexpr FunctionRecord kFilePathOf{"file_path_of", kFilePathOfParams, &result<Opt<Str>>, kFilePathOfDoc, {__FILE__, __LINE__}};

constexpr ParameterRecord kFilePathsOfParams[] = {
    {"call", &written<"re_zizavezozi.tools.ToolCall | re_zizavezozi.tools.FallbackCall", "re_zizavezozi.tools">},
};
constexpr char kFilePathsOfDoc[] =
    "Every file a call targets: one entry per patched file for apply_patch, else the\n"
    "singular projection as a 0/1-element tuple.";
constexpr FunctionRecord kFilePathsOf{"file_paths_of", kFilePathsOfParams, &written<"tuple[str, ...]">, kFilePathsOfDoc, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::views::tool_detail {
namespace {


// Reads the text arguments, chooses the registry, lets the core parse and wraps the record in a
// view. A failed parse leaves as one of two Python errors: one for text that is not JSON, one for
// input that does not fit the tool.
PyObject* toolcall_parse_view(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind<stubs::kToolcallParseView>(args, kwargs);
        if (!b) return nullptr;
        auto name = arg_str((*b)[0], "name");
        if (!name) return nullptr;
        auto input = arg_str((*b)[1], "input_json");
        if (!input) return nullptr;
        // Stays empty when the slot is null, which leaves the default policy to `input_policy_of`.
        std::optional<std::string_view> on_error;
        if ((*b)[2]) {
            on_error = arg_str((*b)[2], "on_error");
            if (!on_error) return nullptr;
        }
        // Read once and used twice, so the registry that parses the call and the one handed to the
        // view come from the same override.
        const tc::ToolRegistryHandle scoped = tc::scoped_tool_registry_override();
        auto call = tc::tool_call_from_text(*tool_views::registry_in_force(scoped), *name, *input,
                                            tc::input_policy_of(on_error));
        if (!call.ok()) {
            const tc::PayloadFault& fault = call.error();
            // The two fault kinds become different exceptions. The `std::get` after this branch
            // relies on there being no third kind; it would throw `std::bad_variant_access` for
            // one.
            if (const auto* json = std::get_if<tc::JsonFault>(&fault))
                return raise(PyExc_ValueError, "invalid JSON: " + json->reason);
            return raise_tool_input_error(*name, std::get<tc::ToolInputError>(fault));
        }
        // The parsed call is moved into shared const storage, so the record can be held by several
        // owners without a copy.
        return wrap_tool_call_view(std::make_shared<const tc::ToolCall>(std::move(call).value()), nullptr, scoped);
    });
}


// A name that does not split is a normal case: `mcp__notes__lookup` gives `('notes', 'lookup')`,
// while `Bash` gives None with no error set.
PyObject* mcp_parts(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind<stubs::kMcpParts>(args, kwargs);
        if (!b) return nullptr;
        auto name = arg_str((*b)[0], "name");
        if (!name) return nullptr;
        auto parts = tc::mcp_name_parts(*name);
        if (!parts) Py_RETURN_NONE;
        Ref server = Ref::steal(text_to_py(parts->server));
        Ref tool = Ref::steal(text_to_py(parts->tool));
        if (!server || !tool) return nullptr;
        // `PyTuple_Pack` takes references of its own, so both `Ref` objects still release theirs.
        return PyTuple_Pack(2, server.get(), tool.get());
    });
}

// Expects the bare tool segment, not the full MCP name; `vault_read` is classed as a read because
// of its token `read`.
PyObject* mcp_access(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind<stubs::kMcpAccess>(args, kwargs);
        if (!b) return nullptr;
        auto tool = arg_str((*b)[0], "tool");
        if (!tool) return nullptr;
        return text_to_py(tc::classify_mcp_access(*tool));
    });
}

// `value in names` through Python's containment protocol; -1 with the error set.
int contains_text(PyObject* names, std::string_view value) {
    Ref text = Ref::steal(text_to_py(value));
    if (!text) return -1;
    // Gives 1, 0 or -1, and falls back to iterating when the container has no `__contains__`.
    return PySequence_Contains(names, text.get());
}

// Asks the container about each spelling of `actual` and stops at the first hit. With
// `mcp__notes__Grep` and a set holding only `Grep`, the full name gives 0, the bare `Grep` gives
// 1, and the result is True.
PyObject* matches_names(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind<stubs::kMatchesNames>(args, kwargs);
        if (!b) return nullptr;
        auto actual = arg_str((*b)[0], "actual");
        if (!actual) return nullptr;
        // `names` may be any container: each spelling is tested through its own `in`.
        const tc::ToolRegistryHandle registry = tc::current_tool_registry();
        // The registry handle is a named local so that it lasts through the loop, while `in` may
        // run the container's own Python code.
        for (std::string_view spelling : tc::tool_name_spellings(*registry, *actual)) {
            int found = contains_text((*b)[1], spelling);
            // Nonzero covers both a hit and an error. Reading it as a plain truth value would turn
            // -1 into True and leave an exception set.
            if (found != 0) return found < 0 ? nullptr : Py_NewRef(Py_True);
        }
        Py_RETURN_FALSE;
    });
}

// The resulting frozenset can be passed to `matches_names` as its `names`, which takes the set
// verbatim and adds no aliases itself.
PyObject* expand_tool_names(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind<stubs::kExpandToolNames>(args, kwargs);
        if (!b) return nullptr;
        auto spec = arg_str((*b)[0], "spec");
        if (!spec) return nullptr;
        tc::NameSet names = tc::expand_tool_spec(*tc::current_tool_registry(), *spec);
        // `PySet_Add` may fill a frozenset only while it is new and nobody else holds it, so
        // filling ends before `release` hands it out.
        Ref set = Ref::steal(PyFrozenSet_New(nullptr));
        if (!set) return nullptr;
        for (const auto& n : names) {
            Ref text = Ref::steal(text_to_py(n));
            // The set takes its own reference, so `text` drops its one at the end of each round. A
            // failure part way releases the unfinished set.
            if (!text || PySet_Add(set.get(), text.get()) < 0) return nullptr;
        }
        return set.release();
    });
}

// Takes a pipe-separated spec where `matches_names` takes a container, and leaves the alias and
// suffix rules to the core: `Execute` matches `Bash|Grep` through the alias for `Bash`.
PyObject* tool_name_matches(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind<stubs::kToolNameMatches>(args, kwargs);
        if (!b) return nullptr;
        auto actual = arg_str((*b)[0], "actual");
        if (!actual) return nullptr;
        auto spec = arg_str((*b)[1], "spec");
        if (!spec) return nullptr;
        return bool_to_py(tc::match_tool_name(*tc::current_tool_registry(), *actual, *spec));
    });
}

// The mapping item `key` as text; the mapping's own lookup error, or a bare TypeError.
std::optional<std::string> mapping_text(PyObject* mapping, const char* key) {
    Ref k = Ref::steal(PyUnicode_FromString(key));
    if (!k) return std::nullopt;
    // A missing key raises the mapping's own exception, `KeyError` for a dict, which is left in
    // place for the caller.
    Ref item = Ref::steal(PyObject_GetItem(mapping, k.get()));
    if (!item) return std::nullopt;
    // Tested before `arg_str` so that a value of another type raises the bare form of the
    // TypeError.
    if (!PyUnicode_Check(item.get())) {
        raise_bare_not_instance(item.get(), "str");
        return std::nullopt;
    }
    auto text = arg_str(item.get(), key);
    if (!text) return std::nullopt;
    // An owned copy, because `item` is released on return and may be the last reference to the
    // text.
    return std::string(*text);
}

// Answers without leaving an exception set. A dict passes with no import; other values are tested
// against `collections.abc.Mapping`, which also accepts classes that were registered with it.
bool is_mapping(PyObject* value) {
    if (PyDict_Check(value)) return true;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref mapping = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : Ref();
    // A failed import, a failed attribute lookup and a failed check all end up as -1.
    int is = mapping ? PyObject_IsInstance(value, mapping.get()) : -1;
    if (is < 0) {
        // Reports the error as unraisable and clears it, since the answer is a plain bool and the
        // caller raises its own TypeError on false.
        PyErr_WriteUnraisable(value);
        return false;
    }
    return is != 0;
}

// Checks and converts everything before it touches the registrations, so a bad argument leaves
// them as they were. With a `span_edit` that maps `path` to `file` and `content` to `body`, the
// map holds `file` and `body` as payload key names and `delete_` keeps its default.
PyObject* register_mcp_tool(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind<stubs::kRegisterMcpTool>(args, kwargs);
        if (!b) return nullptr;
        auto tool = arg_str((*b)[0], "tool");
        if (!tool) return nullptr;
        auto behaves_like = arg_str((*b)[1], "behaves_like");
        if (!behaves_like) return nullptr;
        // Remains empty when no mapping is given, which registers the tool without a span edit; an
        // incomplete mapping fails below instead.
        std::optional<tc::SpanEditMap> span_edit;
        if (PyObject* mapping = (*b)[2]) {
            if (!is_mapping(mapping)) {
                raise_not_instance(mapping, "Mapping", "span_edit");
                return nullptr;
            }
            tc::SpanEditMap map;
            // `path` and `content` are both required and read in this order, so when both are
            // missing the error is about `path`.
            auto path = mapping_text(mapping, "path");
            if (!path) return nullptr;
            auto content = mapping_text(mapping, "content");
            if (!content) return nullptr;
            map.path = std::move(*path);
            map.content = std::move(*content);
            Ref key = Ref::steal(PyUnicode_FromString("delete"));
            if (!key) return nullptr;
            // `delete` is optional, so its presence is tested first; a direct lookup would raise
            // for a missing key.
            int has = PySequence_Contains(mapping, key.get());
            if (has < 0) return nullptr;
            if (has) {
                Ref item = Ref::steal(PyObject_GetItem(mapping, key.get()));
                if (!item) return nullptr;
                // An explicit None counts the same as an absent key.
                if (item.get() != Py_None) {
                    if (!PyUnicode_Check(item.get())) return raise_bare_not_instance(item.get(), "str");
                    auto text = arg_str(item.get(), "delete");
                    if (!text) return nullptr;
                    map.delete_ = std::string(*text);
                }
            }
            span_edit = std::move(map);
        }
        // Passes owned strings, because the registration outlasts the Python arguments the text
        // was read from.
        tc::register_tool_definition(std::string(*tool), std::string(*behaves_like), std::move(span_edit));
        Py_RETURN_NONE;
    });
}

// An unknown tool is not an error; the answer is then False.
PyObject* unregister_mcp_tool(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind<stubs::kUnregisterMcpTool>(args, kwargs);
        if (!b) return nullptr;
        auto tool = arg_str((*b)[0], "tool");
        if (!tool) return nullptr;
        return bool_to_py(tc::unregister_tool_definition(*tool));
    });
}

// The call's record, or nullptr with TypeError set. With `fallback`, an instance of the
// package's FallbackCall sets `*is_fallback` instead.
const tc::ToolCall* lowering_input(PyObject* call, bool fallback, bool* is_fallback) {
    // The pointer leads to the record held by the Python object, so it is valid only while `call`
    // is alive; here the caller's arguments keep it so.
    if (tool_call_base_class().is_instance(call)) return &call_of(call);
    if (fallback) {
        // The class is looked up in the Python package only when the value is not a native view
        // and the caller accepts fallbacks. A failed import or lookup returns null with its own
        // exception.
        Ref module = Ref::steal(PyImport_ImportModule("re_zizavezozi.tools"));
        if (!module) return nullptr;
        Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), "FallbackCall"));
        if (!cls) return nullptr;
        int is = PyObject_IsInstance(call, cls.get());
        if (is < 0) return nullptr;
        if (is) {
            *is_fallback = true;
            // Null with no exception set, so the caller must look at `is_fallback` before it
            // treats null as a failure.
            return nullptr;
        }
    }
    raise_bare_not_instance(call, "ToolCallBase");
    return nullptr;
}

// The shared frame of the four lowering functions: `R` selects the record to bind against, and
// `lower` receives the checked call and returns a new reference, or null with the error set.
// `lower` runs inside `guarded` too, so C++ exceptions from the core take the same route as those
// from the binding.
template <const stubs::FunctionRecord& R, class F>
PyObject* lowering_function(bool fallback, PyObject* args, PyObject* kwargs, F&& lower) {
    return guarded([&]() -> PyObject* {
        auto b = bind<R>(args, kwargs);
        if (!b) return nullptr;
        bool is_fallback = false;
        const tc::ToolCall* call = lowering_input((*b)[0], fallback, &is_fallback);
        // Must come before the null test, because a fallback call also has a null record, and
        // returning null without an exception makes Python raise SystemError. The empty tuple fits
        // functions that return a tuple, so `fallback` has to stay false for one that returns
        // anything else.
        if (is_fallback) return PyTuple_New(0);
        if (!call) return nullptr;
        return lower(*call);
    });
}

// `edits_of` uses `hunks_tuple` as well, so a hunk has the same Python form from either function.
PyObject* hunks_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return lowering_function<stubs::kHunksOf>(false, args, kwargs,
                             [](const tc::ToolCall& call) { return hunks_tuple(tc::lower_call_hunks(call)); });
}

PyObject* edits_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return lowering_function<stubs::kEditsOf>(true, args, kwargs, [](const tc::ToolCall& call) {
        auto edits = tc::lower_call_edits(call);
        // Builds one `(path, hunks)` pair for each edit. If the second of three pairs fails,
        // `build_tuple` releases the first and returns null. An edit with no hunks keeps its pair,
        // with an empty inner tuple.
        return build_tuple(edits.size(), [&](std::size_t i) -> PyObject* {
            Ref path = Ref::steal(text_to_py(edits[i].file_path));
            Ref hunks = Ref::steal(hunks_tuple(edits[i].hunks));
            if (!path || !hunks) return nullptr;
            return PyTuple_Pack(2, path.get(), hunks.get());
        });
    });
}

// A call without a target file gives None, an ordinary answer that is distinct from null, which
// signals an error.
PyObject* file_path_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return lowering_function<stubs::kFilePathOf>(false, args, kwargs, [](const tc::ToolCall& call) -> PyObject* {
        auto path = tc::call_file_path(call);
        if (!path) Py_RETURN_NONE;
        return text_to_py(*path);
    });
}

// The tuple counterpart of `file_path_of`: a patch over two files gives two paths, and a call
// without a target gives an empty tuple.
PyObject* file_paths_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return lowering_function<stubs::kFilePathsOf>(true, args, kwargs, [](const tc::ToolCall& call) {
        auto paths = tc::call_file_paths(call);
        return build_tuple(paths.size(), [&](std::size_t i) { return text_to_py(paths[i]); });
    });
}

// Each object joins a record to the C function that binds against that same record. A wrong
// pairing would still compile, but the declared signature and the arguments read would then
// differ. The objects need static storage because `model_functions` hands out their addresses.
const NativeFunction toolcall_parse_view_function{stubs::kToolcallParseView, cfunc(&toolcall_parse_view)};
const NativeFunction register_mcp_tool_function{stubs::kRegisterMcpTool, cfunc(&register_mcp_tool)};
const NativeFunction unregister_mcp_tool_function{stubs::kUnregisterMcpTool, cfunc(&unregister_mcp_tool)};
const NativeFunction hunks_of_function{stubs::kHunksOf, cfunc(&hunks_of)};
const NativeFunction file_path_of_function{stubs::kFilePathOf, cfunc(&file_path_of)};
const NativeFunction file_paths_of_function{stubs::kFilePathsOf, cfunc(&file_paths_of)};
const NativeFunction edits_of_function{stubs::kEditsOf, cfunc(&edits_of)};
const NativeFunction expand_tool_names_function{stubs::kExpandToolNames, cfunc(&expand_tool_names)};
const NativeFunction matches_names_function{stubs::kMatchesNames, cfunc(&matches_names)};
const NativeFunction tool_name_matches_function{stubs::kToolNameMatches, cfunc(&tool_name_matches)};
const NativeFunction mcp_parts_function{stubs::kMcpParts, cfunc(&mcp_parts)};
const NativeFunction mcp_access_function{stubs::kMcpAccess, cfunc(&mcp_access)};

// The order here is the order in which the functions are added and in which `model_functions`
// lists them. A new function needs a record, a body, a `NativeFunction` above and an entry here;
// without the entry it is not added to the module.
constexpr const NativeFunction* kFunctions[] = {
    &toolcall_parse_view_function,
    &register_mcp_tool_function,
    &unregister_mcp_tool_function,
    &hunks_of_function,
    &file_path_of_function,
    &file_paths_of_function,
    &edits_of_function,
    &expand_tool_names_function,
    &matches_names_function,
    &tool_name_matches_function,
    &mcp_parts_function,
    &mcp_access_function,
};


}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const NativeFunction* const> tool_functions() { return kFunctions; }

// Adds from the same table that `tool_functions` returns, so the functions added and those listed
// cannot drift apart.
bool add_tool_functions(PyObject* module) {
    return add_functions(module, kFunctions);
}

}  // namespace rz::py::views::tool_detail
