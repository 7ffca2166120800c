// The tool-call views: one class per ToolCall variant over a shared record, the edit value
// classes, and the module functions for parsing, name matching, MCP registration and
// edit lowering. Every view class is described by one table of its properties.
#include "py/views/store.hpp"
#include "py/views/toolcall.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/ids/canonical_json.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"
#include "core/toolcall/payload.hpp"
#include "core/toolcall/reader.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/helpers.hpp"
#include "py/convert.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/types.hpp"
#include "py/toolkit/value_protocol.hpp"

namespace rz::py::views {

// ---- helpers shared with the result and command views ------------------------------------

namespace tool_views {

void append_copy_methods(std::vector<PyMethodDef>& methods) {
    if (!methods.empty() && methods.back().ml_name == nullptr) methods.pop_back();
    methods.push_back({"__copy__", &copy_self, METH_NOARGS, "__copy__($self)\n--\n\n"});
    methods.push_back({"__deepcopy__", cfunc(+[](PyObject* self, PyObject* args, PyObject* kwargs) -> PyObject* {
                           static constexpr std::array<Param, 1> params{{{"_memo", true}}};
                           if (!rz::py::bind("__deepcopy__()", params, args, kwargs)) return nullptr;
                           return Py_NewRef(self);
                       }),
                       METH_VARARGS | METH_KEYWORDS, "__deepcopy__($self, _memo)\n--\n\n"});
    methods.push_back({nullptr, nullptr, 0, nullptr});
}

PyObject* raise_bare_not_instance(PyObject* value, const char* expected) {
    if (value == Py_None) return raise(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
    std::string type = "?";
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    Py_ssize_t len = 0;
    const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &len) : nullptr;
    if (text) type.assign(text, static_cast<std::size_t>(len));
    PyErr_Clear();
    return raise(PyExc_TypeError, "'" + type + "' object is not an instance of '" + expected + "'");
}

void variant_mismatch(const char* class_name) {
    throw core::support::InvariantViolation(std::string("internal error: entered unreachable code: ") + class_name +
                                            "View over another variant");
}

PyObject* base_richcompare(PyObject* a, PyObject* b, int op) {
    if (op == Py_NE) {
        int eq = PyObject_RichCompareBool(a, b, Py_EQ);
        if (eq < 0) return nullptr;
        return PyBool_FromLong(!eq);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject* name_only_repr(const char* class_name, std::string_view name) {
    FieldList list;
    list.class_name = class_name;
    Ref text = Ref::steal(text_to_py(name));
    if (!text) return nullptr;
    list.add("name", std::move(text));
    return fields_repr(list);
}

Py_hash_t name_only_hash(std::string_view name) {
    Ref text = Ref::steal(text_to_py(name));
    if (!text) return -1;
    return hash_tuple({text.get()});
}

core::toolcall::ToolRegistryHandle registry_in_force(const core::toolcall::ToolRegistryHandle& captured) {
    return captured ? captured : core::toolcall::current_tool_registry();
}

bool passed_none(PyObject* args, PyObject* kwargs, Py_ssize_t position, const char* name) {
    if (args && PyTuple_Size(args) > position) return PyTuple_GetItem(args, position) == Py_None;
    if (!kwargs) return false;
    PyObject* v = PyDict_GetItemString(kwargs, name);
    return v == Py_None;
}

}  // namespace tool_views

namespace {

namespace tc = core::toolcall;
using tool_views::cfunc;
using tool_views::kToolsModule;

struct CallState {
    std::shared_ptr<const tc::ToolCall> record;
    tc::ToolRegistryHandle registry;  // the scoped registry when the view was made
    core::parse::SharedRows owner;    // keeps a transcript's parse output alive
};

const tc::ToolCall& call_of(PyObject* self) { return *native<CallState>(self).record; }

// Matches under `registry` when one was captured, else under the ambient registry.
bool match_under(const tc::ToolRegistryHandle& registry, std::string_view name, std::string_view spec) {
    return tc::match_tool_name(*tool_views::registry_in_force(registry), name, spec);
}

// ---- edit value classes ------------------------------------------------------------------

ClassDescription describe_edit_span();
ClassDescription describe_hunk();
ClassDescription describe_patch_edit();
ClassHandle edit_span_class(&describe_edit_span);
ClassHandle hunk_class(&describe_hunk);
ClassHandle patch_edit_class(&describe_patch_edit);

PyObject* new_hunk(const tc::Hunk& h) { return new_native<tc::Hunk>(hunk_class.type(), h); }

PyObject* hunks_tuple(const std::vector<tc::Hunk>& hunks) {
    return build_tuple(hunks.size(), [&](std::size_t i) { return new_hunk(hunks[i]); });
}

bool all_made(const FieldList& out) {
    for (const auto& f : out.fields)
        if (!f.value) return false;
    return true;
}

bool edit_span_fields(PyObject* self, FieldList& out) {
    const auto& s = native<tc::EditSpan>(self);
    out.class_name = "EditSpan";
    out.add("old", Ref::steal(text_to_py(s.old)));
    out.add("new", Ref::steal(text_to_py(s.new_)));
    out.add("replace_all", Ref::steal(bool_to_py(s.replace_all)));
    return all_made(out);
}

bool hunk_fields(PyObject* self, FieldList& out) {
    const auto& h = native<tc::Hunk>(self);
    out.class_name = "Hunk";
    out.add("old", Ref::steal(text_to_py(h.old)));
    out.add("new", Ref::steal(text_to_py(h.new_)));
    return all_made(out);
}

PyObject* patch_kind_to_py(tc::PatchKind kind) {
    switch (kind) {
        case tc::PatchKind::Add: return text_to_py("add");
        case tc::PatchKind::Delete: return text_to_py("delete");
        case tc::PatchKind::Update: break;
    }
    return text_to_py("update");
}

bool patch_edit_fields(PyObject* self, FieldList& out) {
    const auto& e = native<tc::PatchEdit>(self);
    out.class_name = "PatchEdit";
    out.add("file_path", Ref::steal(text_to_py(e.file_path)));
    out.add("kind", Ref::steal(patch_kind_to_py(e.kind)));
    out.add("move_path", Ref::steal(opt_text_to_py(e.move_path)));
    out.add("hunks", Ref::steal(hunks_tuple(e.hunks)));
    return all_made(out);
}

// A bool, or numpy's boolean scalar through its truth value.
std::optional<bool> arg_flag(PyObject* value, const char* name) {
    if (value == Py_True || value == Py_False) return value == Py_True;
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__"));
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    PyErr_Clear();
    if (module && type_name && PyUnicode_Check(module.get()) &&
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
        (PyUnicode_CompareWithASCIIString(type_name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(type_name.get(), "bool") == 0)) {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) return std::nullopt;
        return truth != 0;
    }
    return arg_bool(value, name);
}

constexpr std::array<Param, 3> kEditSpanParams{{{"old", true}, {"new", true}, {"replace_all", false}}};

PyObject* edit_span_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("EditSpan.__new__()", kEditSpanParams, args, kwargs);
        if (!b) return nullptr;
        tc::EditSpan s;
        auto old = arg_str((*b)[0], "old");
        if (!old) return nullptr;
        auto new_ = arg_str((*b)[1], "new");
        if (!new_) return nullptr;
        s.old = std::string(*old);
        s.new_ = std::string(*new_);
        PyObject* flag = (*b)[2];
        if (!flag && tool_views::passed_none(args, kwargs, 2, "replace_all")) flag = Py_None;
        if (flag) {
            auto r = arg_flag(flag, "replace_all");
            if (!r) return nullptr;
            s.replace_all = *r;
        }
        return new_native<tc::EditSpan>(type, std::move(s));
    });
}

constexpr std::array<Param, 2> kHunkParams{{{"old", true}, {"new", true}}};

PyObject* hunk_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("Hunk.__new__()", kHunkParams, args, kwargs);
        if (!b) return nullptr;
        auto old = arg_str((*b)[0], "old");
        if (!old) return nullptr;
        auto new_ = arg_str((*b)[1], "new");
        if (!new_) return nullptr;
        return new_native<tc::Hunk>(type, tc::Hunk{std::string(*old), std::string(*new_)});
    });
}

PyObject* span_old(PyObject* self, void*) { return text_to_py(native<tc::EditSpan>(self).old); }
PyObject* span_new(PyObject* self, void*) { return text_to_py(native<tc::EditSpan>(self).new_); }
PyObject* span_replace_all(PyObject* self, void*) { return bool_to_py(native<tc::EditSpan>(self).replace_all); }
PyObject* hunk_old(PyObject* self, void*) { return text_to_py(native<tc::Hunk>(self).old); }
PyObject* hunk_new_text(PyObject* self, void*) { return text_to_py(native<tc::Hunk>(self).new_); }
PyObject* patch_file_path(PyObject* self, void*) { return text_to_py(native<tc::PatchEdit>(self).file_path); }
PyObject* patch_kind(PyObject* self, void*) { return patch_kind_to_py(native<tc::PatchEdit>(self).kind); }
PyObject* patch_move_path(PyObject* self, void*) { return opt_text_to_py(native<tc::PatchEdit>(self).move_path); }
PyObject* patch_hunks(PyObject* self, void*) {
    return guarded([&] { return hunks_tuple(native<tc::PatchEdit>(self).hunks); });
}

template <class S, FieldsFn F>
ClassDescription describe_edit_value(const char* name, const char* doc, PyGetSetDef* getset,
                                     std::vector<PyMethodDef>& methods, void* new_fn,
                                     const std::vector<const char*>* match_args) {
    auto slots = native_slots<S>();
    for (auto s : value_protocol_slots<F>()) slots.push_back(s);
    slots.push_back({Py_tp_getset, getset});
    slots.push_back({Py_tp_methods, methods.data()});
    if (new_fn) slots.push_back({Py_tp_new, new_fn});
    return {name, kToolsModule, nullptr, doc, false, static_cast<int>(sizeof(Native<S>)), slots, match_args};
}

std::vector<PyMethodDef> copy_only() {
    std::vector<PyMethodDef> m;
    tool_views::append_copy_methods(m);
    return m;
}

ClassDescription describe_edit_span() {
    static PyGetSetDef getset[] = {{"old", &span_old, nullptr, nullptr, nullptr},
                                   {"new", &span_new, nullptr, nullptr, nullptr},
                                   {"replace_all", &span_replace_all, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = copy_only();
    static const std::vector<const char*> match_args{"old", "new", "replace_all"};
    return describe_edit_value<tc::EditSpan, &edit_span_fields>(
        "EditSpan", "EditSpan(old, new, replace_all=False)\n--\n\nOne replacement within a MultiEdit call, in application order.",
        getset, methods, reinterpret_cast<void*>(&edit_span_new), &match_args);
}

ClassDescription describe_hunk() {
    static PyGetSetDef getset[] = {{"old", &hunk_old, nullptr, nullptr, nullptr},
                                   {"new", &hunk_new_text, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = copy_only();
    static const std::vector<const char*> match_args{"old", "new"};
    return describe_edit_value<tc::Hunk, &hunk_fields>(
        "Hunk",
        "Hunk(old, new)\n--\n\nA before/after content pair lowered from an edit-shaped tool call.\n\n"
        "Attributes:\n"
        "    old: The content replaced; empty for pure additions such as Write.\n"
        "    new: The content written.",
        getset, methods, reinterpret_cast<void*>(&hunk_new), &match_args);
}

ClassDescription describe_patch_edit() {
    static PyGetSetDef getset[] = {{"file_path", &patch_file_path, nullptr, nullptr, nullptr},
                                   {"kind", &patch_kind, nullptr, nullptr, nullptr},
                                   {"move_path", &patch_move_path, nullptr, nullptr, nullptr},
                                   {"hunks", &patch_hunks, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = copy_only();
    static const std::vector<const char*> match_args{"file_path", "kind", "move_path", "hunks"};
    return describe_edit_value<tc::PatchEdit, &patch_edit_fields>(
        "PatchEdit",
        "One file's edit within a codex apply_patch envelope: its ``file_path``, ``kind``\n"
        "(``\"add\"``/``\"update\"``/``\"delete\"``), rename ``move_path``, and before/after\n"
        "``hunks`` (empty for a deletion, one addition hunk for an add).",
        getset, methods, nullptr, &match_args);
}

// ---- ToolCallBase ------------------------------------------------------------------------

ClassDescription describe_tool_call_base();
ClassHandle tool_call_base_class(&describe_tool_call_base);

PyObject* base_name(PyObject* self, void*) { return text_to_py(tc::tool_call_name(call_of(self))); }
PyObject* base_raw(PyObject* self, void*) {
    return guarded([&] { return json_value_to_py(tc::tool_call_raw(call_of(self))); });
}
PyObject* base_digest(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& call = call_of(self);
        auto digest = core::ids::tool_digest(tc::tool_call_name(call), tc::tool_call_raw(call));
        if (!digest.ok()) return raise(PyExc_ValueError, digest.error().message);
        return text_to_py(digest.value());
    });
}

// The name-matcher callable: a built-in function whose self is a capsule holding the name
// and the captured registry, so it keeps nothing of the call's input alive.
struct MatcherState {
    std::string name;
    tc::ToolRegistryHandle registry;
};
constexpr const char* kMatcherCapsule = "re_zizavezozi.name_matcher";

PyObject* matcher_call(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (kwargs && PyDict_Size(kwargs) > 0) return raise(PyExc_TypeError, "name matcher accepts one positional tool spec");
        Py_ssize_t n = PyTuple_Size(args);
        if (n != 1) {
            return raise(PyExc_ValueError,
                         "expected tuple of length 1, but got tuple of length " + std::to_string(n));
        }
        PyObject* spec = PyTuple_GetItem(args, 0);
        if (!PyUnicode_Check(spec)) return tool_views::raise_bare_not_instance(spec, "str");
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(spec, &len);
        if (!text) return nullptr;
        auto* state = static_cast<MatcherState*>(PyCapsule_GetPointer(capsule, kMatcherCapsule));
        if (!state) return nullptr;
        return bool_to_py(match_under(state->registry, state->name, std::string_view(text, static_cast<std::size_t>(len))));
    });
}

PyMethodDef matcher_def{"name_matcher", cfunc(&matcher_call), METH_VARARGS | METH_KEYWORDS, nullptr};

void matcher_destroy(PyObject* capsule) {
    delete static_cast<MatcherState*>(PyCapsule_GetPointer(capsule, kMatcherCapsule));
}

PyObject* new_name_matcher_callable(std::string name, tc::ToolRegistryHandle registry) {
    auto* state = new MatcherState{std::move(name), std::move(registry)};
    Ref capsule = Ref::steal(PyCapsule_New(state, kMatcherCapsule, &matcher_destroy));
    if (!capsule) {
        delete state;
        return nullptr;
    }
    return PyCFunction_NewEx(&matcher_def, capsule.get(), nullptr);
}

PyObject* base_name_matcher(PyObject* self, void*) {
    return guarded([&] {
        const auto& s = native<CallState>(self);
        return new_name_matcher_callable(std::string(tc::tool_call_name(*s.record)), s.registry);
    });
}

constexpr std::array<Param, 1> kSpecParam{{{"spec", true}}};

PyObject* base_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("matches()", kSpecParam, args, kwargs);
        if (!b) return nullptr;
        auto spec = arg_str((*b)[0], "spec");
        if (!spec) return nullptr;
        const auto& s = native<CallState>(self);
        return bool_to_py(match_under(s.registry, tc::tool_call_name(*s.record), *spec));
    });
}

PyObject* base_repr(PyObject* self) {
    return guarded([&] { return tool_views::name_only_repr("ToolCallBase", tc::tool_call_name(call_of(self))); });
}

Py_hash_t base_hash(PyObject* self) {
    return guarded([&] { return tool_views::name_only_hash(tc::tool_call_name(call_of(self))); }, Py_hash_t{-1});
}

ClassDescription describe_tool_call_base() {
    static PyGetSetDef getset[] = {
        {"name", &base_name, nullptr, nullptr, nullptr},
        {"raw", &base_raw, nullptr, nullptr, nullptr},
        {"digest", &base_digest, nullptr, "The cross-language content digest of this call.", nullptr},
        {"name_matcher", &base_name_matcher, nullptr,
         "A name matcher retaining registry metadata without retaining this call's raw input.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = [] {
        std::vector<PyMethodDef> m{{"matches", cfunc(&base_matches), METH_VARARGS | METH_KEYWORDS,
                                    "matches($self, spec)\n--\n\n"
                                    "Match aliases using the captured registry, or ambient definitions for an "
                                    "unscoped call."}};
        tool_views::append_copy_methods(m);
        return m;
    }();
    static const std::vector<const char*> no_match_args;
    auto slots = native_slots<CallState>();
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&tool_views::base_richcompare)});
    slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&base_hash)});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&base_repr)});
    slots.push_back({Py_tp_getset, getset});
    slots.push_back({Py_tp_methods, methods.data()});
    return {"ToolCallBase",
            kToolsModule,
            nullptr,
            "Common shape of every typed tool call.\n\n"
            "Attributes:\n"
            "    name: The tool name exactly as invoked (aliases are not normalized \xe2\x80\x94\n"
            "        the digest must match what the hook saw).\n"
            "    raw: The verbatim input value \xe2\x80\x94 a mapping for structured calls, a plain\n"
            "        string for Codex calls, or None when absent. The only digest substrate.",
            true,
            static_cast<int>(sizeof(Native<CallState>)),
            slots,
            &no_match_args};
}

// ---- the twenty view classes, each a table of properties over one variant ----------------

template <class V>
using CallProp = tool_views::VariantProp<V>;
template <class V>
using CallSpec = tool_views::VariantSpec<V>;

template <class V, const CallSpec<V>& S>
ClassDescription describe_call() {
    return tool_views::describe_variant_view<CallState, V, S>(&tool_call_base_class);
}

#define RZ_PROP(V, py, expr) \
    CallProp<tc::V> { py, [](const tc::V& c) -> PyObject* { return expr; } }
#define RZ_NAME(V) RZ_PROP(V, "name", text_to_py(c.name))
#define RZ_TEXT(V, py, m) RZ_PROP(V, py, text_to_py(c.m))
#define RZ_OPT_TEXT(V, py, m) RZ_PROP(V, py, opt_text_to_py(c.m))
#define RZ_JSON(V, py, m) RZ_PROP(V, py, json_value_to_py(c.m))
#define RZ_OPT_JSON(V, py, m) RZ_PROP(V, py, opt_json_to_py(c.m))
#define RZ_INT(V, py, m) RZ_PROP(V, py, int_to_py(c.m))
#define RZ_OPT_INT(V, py, m) RZ_PROP(V, py, opt_int_to_py(c.m))

PyObject* bash_command_line(const tc::BashCall& c) {
    Ref module = Ref::steal(PyImport_ImportModule("re_zizavezozi.command"));
    if (!module) return nullptr;
    Ref parse = Ref::steal(PyObject_GetAttrString(module.get(), "parse_command_line"));
    if (!parse) return nullptr;
    Ref text = Ref::steal(text_to_py(c.command));
    if (!text) return nullptr;
    return PyObject_CallFunctionObjArgs(parse.get(), text.get(), nullptr);
}

PyObject* multi_edit_spans(const tc::MultiEditCall& c) {
    return build_tuple(c.edits.size(),
                    [&](std::size_t i) { return new_native<tc::EditSpan>(edit_span_class.type(), c.edits[i]); });
}

PyObject* patch_edits(const tc::ApplyPatchCall& c) {
    return build_tuple(c.edits.size(),
                    [&](std::size_t i) { return new_native<tc::PatchEdit>(patch_edit_class.type(), c.edits[i]); });
}

const CallSpec<tc::BashCall> kBash{
    "BashCall",
    "A Bash/Execute shell invocation.",
    {RZ_NAME(BashCall), RZ_TEXT(BashCall, "command", command), RZ_OPT_JSON(BashCall, "timeout", timeout),
     RZ_OPT_JSON(BashCall, "description", description),
     RZ_OPT_JSON(BashCall, "run_in_background", run_in_background),
     {"command_line", &bash_command_line, false,
      "The command parsed into a :class:`~re_zizavezozi.command.CommandLine`."}}};

const CallSpec<tc::EditCall> kEdit{
    "EditCall",
    "An Edit replacement of ``old`` with ``new`` in one file.",
    {RZ_NAME(EditCall), RZ_TEXT(EditCall, "file_path", file_path), RZ_TEXT(EditCall, "old", old),
     RZ_TEXT(EditCall, "new", new_), RZ_JSON(EditCall, "replace_all", replace_all)}};

const CallSpec<tc::MultiEditCall> kMultiEdit{
    "MultiEditCall",
    "A MultiEdit applying ``edits`` to one file, in order.",
    {RZ_NAME(MultiEditCall), RZ_TEXT(MultiEditCall, "file_path", file_path),
     {"edits", &multi_edit_spans}}};

const CallSpec<tc::WriteCall> kWrite{
    "WriteCall",
    "A Write/Create of a whole file.",
    {RZ_NAME(WriteCall), RZ_TEXT(WriteCall, "file_path", file_path), RZ_TEXT(WriteCall, "content", content)}};

const CallSpec<tc::ReadCall> kRead{
    "ReadCall",
    "A Read of a file, optionally windowed.",
    {RZ_NAME(ReadCall), RZ_TEXT(ReadCall, "file_path", file_path), RZ_OPT_JSON(ReadCall, "offset", offset),
     RZ_OPT_JSON(ReadCall, "limit", limit)}};

const CallSpec<tc::NotebookEditCall> kNotebookEdit{
    "NotebookEditCall",
    "A NotebookEdit replacing a cell's source.",
    {RZ_NAME(NotebookEditCall), RZ_TEXT(NotebookEditCall, "notebook_path", notebook_path),
     RZ_TEXT(NotebookEditCall, "new_source", new_source), RZ_OPT_JSON(NotebookEditCall, "cell_id", cell_id),
     RZ_OPT_JSON(NotebookEditCall, "edit_mode", edit_mode)}};

const CallSpec<tc::GrepCall> kGrep{
    "GrepCall",
    "A Grep content search.",
    {RZ_NAME(GrepCall), RZ_TEXT(GrepCall, "pattern", pattern), RZ_OPT_JSON(GrepCall, "path", path),
     RZ_OPT_JSON(GrepCall, "glob", glob), RZ_OPT_JSON(GrepCall, "file_type", file_type),
     RZ_OPT_JSON(GrepCall, "output_mode", output_mode)}};

const CallSpec<tc::GlobCall> kGlob{
    "GlobCall",
    "A Glob file-pattern search.",
    {RZ_NAME(GlobCall), RZ_TEXT(GlobCall, "pattern", pattern), RZ_OPT_JSON(GlobCall, "path", path)}};

const CallSpec<tc::TaskCall> kTask{
    "TaskCall",
    "An Agent/Task subagent dispatch.",
    {RZ_NAME(TaskCall), RZ_TEXT(TaskCall, "prompt", prompt), RZ_OPT_JSON(TaskCall, "agent_type", agent_type),
     RZ_OPT_JSON(TaskCall, "model", model), RZ_OPT_JSON(TaskCall, "agent_name", agent_name),
     RZ_OPT_JSON(TaskCall, "run_in_background", run_in_background)}};

const CallSpec<tc::WorkflowCall> kWorkflow{
    "WorkflowCall",
    "A Workflow dynamic-orchestration dispatch.\n\n"
    "Attributes:\n"
    "    script: The inline workflow script, when passed directly.\n"
    "    script_path: Path to a script file on disk, when passed instead of\n"
    "        ``script``.\n"
    "    workflow_name: A predefined workflow's name (``raw[\"name\"]`` \xe2\x80\x94 distinct\n"
    "        from :attr:`ToolCallBase.name`, the tool name).\n"
    "    args: The value exposed to the script as its ``args`` global.\n"
    "    resume_from_run_id: A prior run to resume from.",
    {RZ_NAME(WorkflowCall), RZ_OPT_JSON(WorkflowCall, "script", script),
     RZ_OPT_JSON(WorkflowCall, "script_path", script_path),
     RZ_OPT_JSON(WorkflowCall, "workflow_name", workflow_name), RZ_OPT_JSON(WorkflowCall, "args", args),
     RZ_OPT_JSON(WorkflowCall, "resume_from_run_id", resume_from_run_id)}};

const CallSpec<tc::SkillCall> kSkill{
    "SkillCall",
    "A Skill invocation.",
    {RZ_NAME(SkillCall), RZ_TEXT(SkillCall, "skill", skill), RZ_OPT_JSON(SkillCall, "args", args)}};

const CallSpec<tc::TaskCreateCall> kTaskCreate{
    "TaskCreateCall",
    "A TaskCreate tracker entry.",
    {RZ_NAME(TaskCreateCall), RZ_TEXT(TaskCreateCall, "subject", subject),
     RZ_OPT_JSON(TaskCreateCall, "description", description)}};

const CallSpec<tc::TaskUpdateCall> kTaskUpdate{
    "TaskUpdateCall",
    "A TaskUpdate tracker change.",
    {RZ_NAME(TaskUpdateCall), RZ_TEXT(TaskUpdateCall, "task_id", task_id),
     RZ_OPT_JSON(TaskUpdateCall, "status", status), RZ_OPT_JSON(TaskUpdateCall, "subject", subject),
     RZ_OPT_JSON(TaskUpdateCall, "description", description)}};

const CallSpec<tc::ExitPlanModeCall> kExitPlanMode{
    "ExitPlanModeCall",
    "An ExitPlanMode/ExitSpecMode plan submission.",
    {RZ_NAME(ExitPlanModeCall), RZ_TEXT(ExitPlanModeCall, "plan", plan)}};

const CallSpec<tc::CodeModeCall> kCodeMode{
    "CodeModeCall",
    "A codex code-mode ``exec`` call whose ``source`` is a free-form program, kept\n"
    "verbatim \xe2\x80\x94 never JSON-decoded.",
    {RZ_NAME(CodeModeCall), RZ_TEXT(CodeModeCall, "source", source)}};

const CallSpec<tc::ApplyPatchCall> kApplyPatch{
    "ApplyPatchCall",
    "A codex apply_patch call: one :class:`PatchEdit` per file in the envelope.",
    {RZ_NAME(ApplyPatchCall), {"edits", &patch_edits}}};

const CallSpec<tc::UpdatePlanCall> kUpdatePlan{
    "UpdatePlanCall",
    "A codex update_plan call: the plan-step array and its optional narration.",
    {RZ_NAME(UpdatePlanCall), RZ_OPT_JSON(UpdatePlanCall, "plan", plan),
     RZ_OPT_TEXT(UpdatePlanCall, "explanation", explanation)}};

const CallSpec<tc::WriteStdinCall> kWriteStdin{
    "WriteStdinCall",
    "A codex write_stdin call: the text written to a session's stdin and its target.",
    {RZ_NAME(WriteStdinCall), RZ_OPT_JSON(WriteStdinCall, "chars", chars),
     RZ_INT(WriteStdinCall, "session_id", session_id), RZ_OPT_INT(WriteStdinCall, "yield_time_ms", yield_time_ms),
     RZ_OPT_INT(WriteStdinCall, "max_output_tokens", max_output_tokens)}};

const CallSpec<tc::SpanEditCall> kSpanEdit{
    "SpanEditCall",
    "An in-place file edit addressed by an opaque locator.\n\n"
    "A registered MCP tool whose spec carries a span-edit lowering. The payload\n"
    "carries no pre-image, so :func:`hunks_of` yields no hunk; ``new`` is ``None``\n"
    "when the call deletes rather than writes. Registrations are process-local.\n\n"
    "Attributes:\n"
    "    file_path: The file the edit targets.\n"
    "    new: The written content, or ``None`` when the call is a deletion.",
    {RZ_NAME(SpanEditCall),
     {"file_path", [](const tc::SpanEditCall& c) { return text_to_py(c.file_path); }, true,
      "The file the edit targets."},
     {"new", [](const tc::SpanEditCall& c) { return opt_text_to_py(c.new_); }, true,
      "The written content, or ``None`` when the call is a deletion."}}};

const CallSpec<tc::OtherCall> kOther{
    "OtherCall",
    "A tool the platform does not type: unknown names, MCP tools, and \xe2\x80\x94 under\n"
    "``on_error='other'`` \xe2\x80\x94 known tools whose input failed to parse.",
    {RZ_NAME(OtherCall),
     {"error", [](const tc::OtherCall& c) { return opt_text_to_py(c.error); }, false,
      "The strict-parse failure this call degraded from; None when the payload was well-formed but the tool "
      "has no typed model."}}};

#undef RZ_PROP
#undef RZ_NAME
#undef RZ_TEXT
#undef RZ_OPT_TEXT
#undef RZ_JSON
#undef RZ_OPT_JSON
#undef RZ_INT
#undef RZ_OPT_INT

ClassHandle bash_class(&describe_call<tc::BashCall, kBash>);
ClassHandle edit_class(&describe_call<tc::EditCall, kEdit>);
ClassHandle multi_edit_class(&describe_call<tc::MultiEditCall, kMultiEdit>);
ClassHandle write_class(&describe_call<tc::WriteCall, kWrite>);
ClassHandle read_class(&describe_call<tc::ReadCall, kRead>);
ClassHandle notebook_edit_class(&describe_call<tc::NotebookEditCall, kNotebookEdit>);
ClassHandle grep_class(&describe_call<tc::GrepCall, kGrep>);
ClassHandle glob_class(&describe_call<tc::GlobCall, kGlob>);
ClassHandle task_class(&describe_call<tc::TaskCall, kTask>);
ClassHandle workflow_class(&describe_call<tc::WorkflowCall, kWorkflow>);
ClassHandle skill_class(&describe_call<tc::SkillCall, kSkill>);
ClassHandle task_create_class(&describe_call<tc::TaskCreateCall, kTaskCreate>);
ClassHandle task_update_class(&describe_call<tc::TaskUpdateCall, kTaskUpdate>);
ClassHandle exit_plan_mode_class(&describe_call<tc::ExitPlanModeCall, kExitPlanMode>);
ClassHandle code_mode_class(&describe_call<tc::CodeModeCall, kCodeMode>);
ClassHandle apply_patch_class(&describe_call<tc::ApplyPatchCall, kApplyPatch>);
ClassHandle update_plan_class(&describe_call<tc::UpdatePlanCall, kUpdatePlan>);
ClassHandle write_stdin_class(&describe_call<tc::WriteStdinCall, kWriteStdin>);
ClassHandle span_edit_class(&describe_call<tc::SpanEditCall, kSpanEdit>);
ClassHandle other_class(&describe_call<tc::OtherCall, kOther>);

// The class of each variant, by variant index.
const std::array<ClassHandle*, tc::kToolCallVariantCount> kCallClasses{
    &bash_class,          &edit_class,          &multi_edit_class,  &write_class,      &read_class,
    &notebook_edit_class, &grep_class,          &glob_class,        &task_class,       &workflow_class,
    &skill_class,         &task_create_class,   &task_update_class, &exit_plan_mode_class,
    &code_mode_class,     &apply_patch_class,   &update_plan_class, &write_stdin_class, &span_edit_class,
    &other_class};

// ---- module functions --------------------------------------------------------------------

constexpr std::array<Param, 3> kParseParams{{{"name", true}, {"input_json", true}, {"on_error", false}}};

PyObject* toolcall_parse_view(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("toolcall_parse_view()", kParseParams, args, kwargs);
        if (!b) return nullptr;
        auto name = arg_str((*b)[0], "name");
        if (!name) return nullptr;
        auto input = arg_str((*b)[1], "input_json");
        if (!input) return nullptr;
        std::optional<std::string_view> on_error;
        if ((*b)[2]) {
            on_error = arg_str((*b)[2], "on_error");
            if (!on_error) return nullptr;
        }
        const tc::ToolRegistryHandle scoped = tc::scoped_tool_registry_override();
        auto call = tc::tool_call_from_text(*tool_views::registry_in_force(scoped), *name, *input,
                                            tc::input_policy_of(on_error));
        if (!call.ok()) {
            const tc::PayloadFault& fault = call.error();
            if (const auto* json = std::get_if<tc::JsonFault>(&fault))
                return raise(PyExc_ValueError, "invalid JSON: " + json->reason);
            return raise_tool_input_error(*name, std::get<tc::ToolInputError>(fault));
        }
        return wrap_tool_call_view(std::make_shared<const tc::ToolCall>(std::move(call).value()), nullptr, scoped);
    });
}

constexpr std::array<Param, 1> kNameParam{{{"name", true}}};
constexpr std::array<Param, 1> kToolParam{{{"tool", true}}};
constexpr std::array<Param, 1> kSpecOnlyParam{{{"spec", true}}};
constexpr std::array<Param, 2> kActualNamesParams{{{"actual", true}, {"names", true}}};
constexpr std::array<Param, 2> kActualSpecParams{{{"actual", true}, {"spec", true}}};
constexpr std::array<Param, 3> kRegisterParams{{{"tool", true}, {"behaves_like", true}, {"span_edit", false}}};
constexpr std::array<Param, 1> kCallParam{{{"call", true}}};

PyObject* mcp_parts(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("mcp_parts()", kNameParam, args, kwargs);
        if (!b) return nullptr;
        auto name = arg_str((*b)[0], "name");
        if (!name) return nullptr;
        auto parts = tc::mcp_name_parts(*name);
        if (!parts) Py_RETURN_NONE;
        Ref server = Ref::steal(text_to_py(parts->server));
        Ref tool = Ref::steal(text_to_py(parts->tool));
        if (!server || !tool) return nullptr;
        return PyTuple_Pack(2, server.get(), tool.get());
    });
}

PyObject* mcp_access(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("mcp_access()", kToolParam, args, kwargs);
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
    return PySequence_Contains(names, text.get());
}

PyObject* matches_names(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("matches_names()", kActualNamesParams, args, kwargs);
        if (!b) return nullptr;
        auto actual = arg_str((*b)[0], "actual");
        if (!actual) return nullptr;
        PyObject* names = (*b)[1];
        int found = contains_text(names, *actual);
        if (found != 0) return found < 0 ? nullptr : Py_NewRef(Py_True);
        auto segment = tc::mcp_tool_segment(*actual);
        if (!segment) Py_RETURN_FALSE;
        found = contains_text(names, *segment);
        if (found != 0) return found < 0 ? nullptr : Py_NewRef(Py_True);
        auto behaves_like = tc::registered_behaves_like(*tc::current_tool_registry(), *segment);
        if (!behaves_like) Py_RETURN_FALSE;
        found = contains_text(names, *behaves_like);
        if (found < 0) return nullptr;
        return bool_to_py(found != 0);
    });
}

PyObject* expand_tool_names(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("expand_tool_names()", kSpecOnlyParam, args, kwargs);
        if (!b) return nullptr;
        auto spec = arg_str((*b)[0], "spec");
        if (!spec) return nullptr;
        tc::NameSet names = tc::expand_tool_spec(*tc::current_tool_registry(), *spec);
        Ref set = Ref::steal(PyFrozenSet_New(nullptr));
        if (!set) return nullptr;
        for (const auto& n : names) {
            Ref text = Ref::steal(text_to_py(n));
            if (!text || PySet_Add(set.get(), text.get()) < 0) return nullptr;
        }
        return set.release();
    });
}

PyObject* tool_name_matches(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("tool_name_matches()", kActualSpecParams, args, kwargs);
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
    Ref item = Ref::steal(PyObject_GetItem(mapping, k.get()));
    if (!item) return std::nullopt;
    if (!PyUnicode_Check(item.get())) {
        tool_views::raise_bare_not_instance(item.get(), "str");
        return std::nullopt;
    }
    auto text = arg_str(item.get(), key);
    if (!text) return std::nullopt;
    return std::string(*text);
}

bool is_mapping(PyObject* value) {
    if (PyDict_Check(value)) return true;
    Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
    Ref mapping = abc ? Ref::steal(PyObject_GetAttrString(abc.get(), "Mapping")) : Ref();
    int is = mapping ? PyObject_IsInstance(value, mapping.get()) : -1;
    if (is < 0) {
        PyErr_WriteUnraisable(value);
        return false;
    }
    return is != 0;
}

PyObject* register_mcp_tool(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("register_mcp_tool()", kRegisterParams, args, kwargs);
        if (!b) return nullptr;
        auto tool = arg_str((*b)[0], "tool");
        if (!tool) return nullptr;
        auto behaves_like = arg_str((*b)[1], "behaves_like");
        if (!behaves_like) return nullptr;
        std::optional<tc::SpanEditMap> span_edit;
        if (PyObject* mapping = (*b)[2]) {
            if (!is_mapping(mapping)) {
                raise_not_instance(mapping, "Mapping", "span_edit");
                return nullptr;
            }
            tc::SpanEditMap map;
            auto path = mapping_text(mapping, "path");
            if (!path) return nullptr;
            auto content = mapping_text(mapping, "content");
            if (!content) return nullptr;
            map.path = std::move(*path);
            map.content = std::move(*content);
            Ref key = Ref::steal(PyUnicode_FromString("delete"));
            if (!key) return nullptr;
            int has = PySequence_Contains(mapping, key.get());
            if (has < 0) return nullptr;
            if (has) {
                Ref item = Ref::steal(PyObject_GetItem(mapping, key.get()));
                if (!item) return nullptr;
                if (item.get() != Py_None) {
                    if (!PyUnicode_Check(item.get())) return tool_views::raise_bare_not_instance(item.get(), "str");
                    auto text = arg_str(item.get(), "delete");
                    if (!text) return nullptr;
                    map.delete_ = std::string(*text);
                }
            }
            span_edit = std::move(map);
        }
        tc::register_tool_definition(std::string(*tool), std::string(*behaves_like), std::move(span_edit));
        Py_RETURN_NONE;
    });
}

PyObject* unregister_mcp_tool(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind("unregister_mcp_tool()", kToolParam, args, kwargs);
        if (!b) return nullptr;
        auto tool = arg_str((*b)[0], "tool");
        if (!tool) return nullptr;
        return bool_to_py(tc::unregister_tool_definition(*tool));
    });
}

// The call's record, or nullptr with TypeError set. With `fallback`, an instance of the
// package's FallbackCall sets `*is_fallback` instead.
const tc::ToolCall* lowering_input(PyObject* call, bool fallback, bool* is_fallback) {
    if (tool_call_base_class.is_instance(call)) return &call_of(call);
    if (fallback) {
        Ref module = Ref::steal(PyImport_ImportModule("re_zizavezozi.tools"));
        if (!module) return nullptr;
        Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), "FallbackCall"));
        if (!cls) return nullptr;
        int is = PyObject_IsInstance(call, cls.get());
        if (is < 0) return nullptr;
        if (is) {
            *is_fallback = true;
            return nullptr;
        }
    }
    tool_views::raise_bare_not_instance(call, "ToolCallBase");
    return nullptr;
}

template <class F>
PyObject* lowering_function(const char* function, bool fallback, PyObject* args, PyObject* kwargs, F&& lower) {
    return guarded([&]() -> PyObject* {
        auto b = rz::py::bind(function, kCallParam, args, kwargs);
        if (!b) return nullptr;
        bool is_fallback = false;
        const tc::ToolCall* call = lowering_input((*b)[0], fallback, &is_fallback);
        if (is_fallback) return PyTuple_New(0);
        if (!call) return nullptr;
        return lower(*call);
    });
}

PyObject* hunks_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return lowering_function("hunks_of()", false, args, kwargs,
                             [](const tc::ToolCall& call) { return hunks_tuple(tc::lower_call_hunks(call)); });
}

PyObject* edits_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return lowering_function("edits_of()", true, args, kwargs, [](const tc::ToolCall& call) {
        auto edits = tc::lower_call_edits(call);
        return build_tuple(edits.size(), [&](std::size_t i) -> PyObject* {
            Ref path = Ref::steal(text_to_py(edits[i].file_path));
            Ref hunks = Ref::steal(hunks_tuple(edits[i].hunks));
            if (!path || !hunks) return nullptr;
            return PyTuple_Pack(2, path.get(), hunks.get());
        });
    });
}

PyObject* file_path_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return lowering_function("file_path_of()", false, args, kwargs, [](const tc::ToolCall& call) -> PyObject* {
        auto path = tc::call_file_path(call);
        if (!path) Py_RETURN_NONE;
        return text_to_py(*path);
    });
}

PyObject* file_paths_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return lowering_function("file_paths_of()", true, args, kwargs, [](const tc::ToolCall& call) {
        auto paths = tc::call_file_paths(call);
        return build_tuple(paths.size(), [&](std::size_t i) { return text_to_py(paths[i]); });
    });
}

PyMethodDef kFunctions[] = {
    {"toolcall_parse_view", cfunc(&toolcall_parse_view), METH_VARARGS | METH_KEYWORDS,
     "toolcall_parse_view(name, input_json, on_error=None)\n--\n\n"
     "Parse a tool's name and raw input (as a JSON document) into the typed view\n"
     "hierarchy; the ``re_zizavezozi.tools`` facade owns the public signature."},
    {"register_mcp_tool", cfunc(&register_mcp_tool), METH_VARARGS | METH_KEYWORDS,
     "register_mcp_tool(tool, behaves_like, span_edit=None)\n--\n\n"
     "Register an MCP tool spec, keyed by its bare segment; last write wins.\n\n"
     "``behaves_like`` names the built-in gate the tool matches. ``span_edit``, when\n"
     "given, maps the payload key names \xe2\x80\x94 ``path``, ``content``, and optionally\n"
     "``delete`` \xe2\x80\x94 the tool's :class:`~re_zizavezozi.tools.SpanEditCall` lowering\n"
     "reads. Registrations are process-local."},
    {"unregister_mcp_tool", cfunc(&unregister_mcp_tool), METH_VARARGS | METH_KEYWORDS,
     "unregister_mcp_tool(tool)\n--\n\n"
     "Unregister an MCP tool by its bare segment; returns whether it was registered."},
    {"hunks_of", cfunc(&hunks_of), METH_VARARGS | METH_KEYWORDS,
     "hunks_of(call)\n--\n\n"
     "Lower an edit-shaped call to before/after hunks; ``()`` for the rest.\n\n"
     "MultiEdit yields one hunk per span in application order \xe2\x80\x94 never just the\n"
     "first. Write and NotebookEdit are pure additions with an empty old side.\n"
     ":class:`~re_zizavezozi.tools.SpanEditCall` yields none: its payload carries no\n"
     "pre-image, so no honest hunk can be derived."},
    {"file_path_of", cfunc(&file_path_of), METH_VARARGS | METH_KEYWORDS,
     "file_path_of(call)\n--\n\nThe file a call targets, when it targets one."},
    {"file_paths_of", cfunc(&file_paths_of), METH_VARARGS | METH_KEYWORDS,
     "file_paths_of(call)\n--\n\n"
     "Every file a call targets: one entry per patched file for apply_patch, else the\n"
     "singular projection as a 0/1-element tuple."},
    {"edits_of", cfunc(&edits_of), METH_VARARGS | METH_KEYWORDS,
     "edits_of(call)\n--\n\n"
     "Every ``(file_path, hunks)`` a call lowers to: one entry per patched file for\n"
     "apply_patch (empty hunks for a deletion), else the singular 0/1-element projection."},
    {"expand_tool_names", cfunc(&expand_tool_names), METH_VARARGS | METH_KEYWORDS,
     "expand_tool_names(spec)\n--\n\n"
     "Expand a pipe-separated tool spec to include alias and MCP bare spellings."},
    {"matches_names", cfunc(&matches_names), METH_VARARGS | METH_KEYWORDS,
     "matches_names(actual, names)\n--\n\n"
     "Whether ``actual`` is one of ``names``, exactly or as an MCP tool suffix.\n\n"
     "True when ``actual`` is in ``names``, or when it splits as\n"
     "``mcp__<server>__<tool>`` on the first two ``__`` and ``<tool>`` \xe2\x80\x94 or the\n"
     "built-in gate its registered spec ``behaves_like`` \xe2\x80\x94 is in ``names``. That\n"
     "closure lets a registered MCP tool (e.g. one that gates as ``Edit``) match an\n"
     "``Edit`` gate even under a name no built-in gate would catch. Display-name\n"
     "aliases from :data:`~re_zizavezozi.tools.TOOL_ALIASES` are not closed over \xe2\x80\x94\n"
     "``names`` is taken verbatim; pre-expand with :func:`expand_tool_names` for those.\n\n"
     "Example:\n"
     "    >>> matches_names(\"mcp__notes__Grep\", {\"Grep\"})\n"
     "    True\n"
     "    >>> matches_names(\"Execute\", {\"Bash\"})\n"
     "    False"},
    {"tool_name_matches", cfunc(&tool_name_matches), METH_VARARGS | METH_KEYWORDS,
     "tool_name_matches(actual, spec)\n--\n\n"
     "Whether ``actual`` matches a pipe spec, honoring aliases and MCP suffixes.\n\n"
     "Example:\n"
     "    >>> tool_name_matches(\"Execute\", \"Bash|Grep\")\n"
     "    True\n"
     "    >>> tool_name_matches(\"mcp__notes__Grep\", \"Grep\")\n"
     "    True"},
    {"mcp_parts", cfunc(&mcp_parts), METH_VARARGS | METH_KEYWORDS,
     "mcp_parts(name)\n--\n\n"
     "Split an ``mcp__server__tool`` name into ``(server, tool)``, else ``None``.\n\n"
     "Example:\n"
     "    >>> mcp_parts(\"mcp__notes__lookup\")\n"
     "    ('notes', 'lookup')\n"
     "    >>> mcp_parts(\"Bash\") is None\n"
     "    True"},
    {"mcp_access", cfunc(&mcp_access), METH_VARARGS | METH_KEYWORDS,
     "mcp_access(tool)\n--\n\n"
     "Classify an MCP tool segment as ``\"read\"`` or ``\"write\"`` by its verbs.\n\n"
     "Returns ``\"read\"`` when ``tool`` starts with, or has an underscore-delimited\n"
     "token equal to, a read verb (``get``, ``list``, ``search``, \xe2\x80\xa6); otherwise\n"
     "``\"write\"``. The token check catches namespaced segments such as ``vault_read``.\n\n"
     "Example:\n"
     "    >>> mcp_access(\"search\")\n"
     "    'read'\n"
     "    >>> mcp_access(\"vault_read\")\n"
     "    'read'\n"
     "    >>> mcp_access(\"deploy\")\n"
     "    'write'"},
};

}  // namespace

PyObject* wrap_tool_call_view(std::shared_ptr<const core::toolcall::ToolCall> call, core::parse::SharedRows owner,
                              core::toolcall::ToolRegistryHandle registry) {
    return guarded([&]() -> PyObject* {
        RZ_ASSERT(call != nullptr, "a tool-call view wraps a call");
        ClassHandle* cls = kCallClasses[call->index()];
        return new_native<CallState>(cls->type(), CallState{std::move(call), std::move(registry), std::move(owner)});
    });
}

PyObject* raise_tool_input_error(std::string_view name, const core::toolcall::ToolInputError& error) {
    std::string message = std::string(name) + " " + tc::display_tool_input_error(error);
    Ref module = Ref::steal(PyImport_ImportModule("re_zizavezozi.tools"));
    if (!module) return nullptr;
    Ref factory = Ref::steal(PyObject_GetAttrString(module.get(), "ToolInputError"));
    if (!factory) return nullptr;
    Ref text = Ref::steal(text_to_py(message));
    if (!text) return nullptr;
    Ref exception = Ref::steal(PyObject_CallFunctionObjArgs(factory.get(), text.get(), nullptr));
    if (!exception) return nullptr;
    if (!PyExceptionInstance_Check(exception.get()))
        return raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

bool register_tool_call_classes(PyObject* module) {
    const std::pair<ClassHandle*, const char*> classes[] = {
        {&tool_call_base_class, "ToolCallBase"}, {&bash_class, "BashCall"},
        {&edit_class, "EditCall"},               {&multi_edit_class, "MultiEditCall"},
        {&write_class, "WriteCall"},             {&read_class, "ReadCall"},
        {&notebook_edit_class, "NotebookEditCall"}, {&grep_class, "GrepCall"},
        {&glob_class, "GlobCall"},               {&task_class, "TaskCall"},
        {&workflow_class, "WorkflowCall"},       {&skill_class, "SkillCall"},
        {&task_create_class, "TaskCreateCall"},  {&task_update_class, "TaskUpdateCall"},
        {&exit_plan_mode_class, "ExitPlanModeCall"}, {&code_mode_class, "CodeModeCall"},
        {&apply_patch_class, "ApplyPatchCall"},  {&patch_edit_class, "PatchEdit"},
        {&update_plan_class, "UpdatePlanCall"},  {&write_stdin_class, "WriteStdinCall"},
        {&span_edit_class, "SpanEditCall"},      {&other_class, "OtherCall"},
        {&edit_span_class, "EditSpan"},          {&hunk_class, "Hunk"},
    };
    for (const auto& [cls, name] : classes)
        if (!add_class(module, *cls, name)) return false;
    for (auto& def : kFunctions)
        if (!add_function(module, &def)) return false;
    return true;
}

}  // namespace rz::py::views
