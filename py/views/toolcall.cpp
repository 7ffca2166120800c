// The tool-call views: the ToolCallBase class and one class per ToolCall variant over a
// shared record, each described by one table of its properties, and the helpers the
// tool-result views share with them. The edit value classes and the module functions
// stand in edit_values.cpp and tool_functions.cpp.
#include "py/views/toolcall.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/canonical_json/canonical_json.hpp"
#include "core/toolcall/names.hpp"
#include "core/toolcall/registry.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"
#include "py/toolkit/types.hpp"
#include "py/toolkit/value_protocol.hpp"
#include "py/views/register.hpp"
#include "py/views/store.hpp"
#include "py/views/toolcall_detail.hpp"

// The declarations of ToolCallBase's methods (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Presents parsed tool calls to Python as typed, read-only objects. wrap_tool_call_view picks a
// class by the call's variant index and stores the shared call, its registry and the rows' owner
// in one CallState; the property getters then convert fields from that record when they are read.
// Name matching, from a view or from a detached matcher, goes through match_under, which falls
// back to the ambient registry when none was captured. The classes come from per-variant property
// tables and must be listed consistently in the handles, the index array and the registration
// list.
constexpr Lit kToolCallBaseClass = "ToolCallBase";
constexpr char kToolCallBaseMatchesDoc[] =
    "Match aliases using the captured registry, or ambient definitions for an unscoped call.";
constexpr ParameterRecord kToolCallBaseMatchesParams[] = {
    {"spec", &param<Str>},
};
// base_matches binds its arguments against this same record, so a changed parameter list here must
// be followed by the indexing and the conversion there.
constexpr MethodRecord kToolCallBaseMatches{"matches", kToolCallBaseMatchesParams, &result<Bool>, kToolCallBaseMatchesDoc, MethodKind::Instance};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::views {

// ---- helpers shared with the result and command views ------------------------------------

namespace tool_views {

// Leaves by throwing, so a caller needs no result for the path after it. The message names the
// view class whose table met a record of a different variant.
void variant_mismatch(const char* class_name) {
    throw core::support::InvariantViolation(std::string("internal error: entered unreachable code: ") + class_name +
                                            "View over another variant");
}

// Answers only !=, by asking Python for == and negating it, so a class that supplies its own
// equality gets a matching != from here. Other operators, == included, return NotImplemented; for
// == Python then tries the other operand and at last falls back to identity.
PyObject* base_richcompare(PyObject* a, PyObject* b, int op) {
    if (op == Py_NE) {
        // The call yields 1, 0 or -1. The -1 must be caught before the negation, because !(-1) is
        // 0 and would turn a raised exception into a plain False.
        int eq = PyObject_RichCompareBool(a, b, Py_EQ);
        if (eq < 0) return nullptr;
        return PyBool_FromLong(!eq);
    }
    Py_RETURN_NOTIMPLEMENTED;
}

// Builds a representation with the name as its sole field, so the call's input does not show up in
// it. A failed text conversion returns null with the Python error left in place.
PyObject* name_only_repr(const char* class_name, std::string_view name) {
    FieldList list;
    list.class_name = class_name;
    Ref text = Ref::steal(text_to_py(name));
    if (!text) return nullptr;
    list.add("name", std::move(text));
    return fields_repr(list);
}

// Hashes a one-element tuple of the name, so two calls of the same tool with different input share
// a hash. That is allowed, since unequal objects may collide, but it puts many calls of one tool
// in the same dict bucket chain.
Py_hash_t name_only_hash(std::string_view name) {
    Ref text = Ref::steal(text_to_py(name));
    // CPython reads -1 from a hash function as "an exception is set", never as a hash value.
    if (!text) return -1;
    return hash_tuple({text.get()});
}

// An empty handle means the call was made outside a registry scope. The ambient registry is looked
// up at the time of use and not stored, so such a call can match differently once the ambient
// definitions change.
core::toolcall::ToolRegistryHandle registry_in_force(const core::toolcall::ToolRegistryHandle& captured) {
    return captured ? captured : core::toolcall::current_tool_registry();
}

}  // namespace tool_views

namespace tool_detail {

// The reference points into the record held by the view, so it is good only while the view, or
// another owner of the record, is alive. The object is not type-checked here; tool_call_of_view
// does that check first.
const tc::ToolCall& call_of(PyObject* self) { return *native<CallState>(self).record; }

// The handle returned by registry_in_force is a temporary that lasts until the end of this full
// expression, which keeps the registry alive for the whole match.
bool match_under(const tc::ToolRegistryHandle& registry, std::string_view name, std::string_view spec) {
    return tc::match_tool_name(*tool_views::registry_in_force(registry), name, spec);
}

namespace {

using tool_views::kToolsModule;

// ---- ToolCallBase ------------------------------------------------------------------------

ClassDescription describe_tool_call_base();
// The variant classes are described with a pointer to this handle, and they share the CallState
// layout whose size the description gives.
ClassHandle tool_call_base_handle(&describe_tool_call_base);

PyObject* base_name(PyObject* self, void*) { return text_to_py(tc::tool_call_name(call_of(self))); }
PyObject* base_raw(PyObject* self, void*) {
    return guarded([&] { return json_value_to_py(tc::tool_call_raw(call_of(self))); });
}
// Computes the digest from the name as invoked and the raw input, not from the typed properties,
// and does so anew on each read. Input that cannot be digested raises ValueError with the digest's
// own message.
PyObject* base_digest(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const auto& call = call_of(self);
        auto digest = core::canonical_json::tool_digest(tc::tool_call_name(call), tc::tool_call_raw(call));
        if (!digest.ok()) return raise(PyExc_ValueError, digest.error().message);
        return text_to_py(digest.value());
    });
}

// The name-matcher callable: a built-in function whose self is a capsule holding the name
// and the captured registry, so it keeps nothing of the call's input alive.
struct MatcherState {
    std::string name;
    // May be empty; the matcher then resolves the ambient registry at each call, just as the
    // view's own matches does.
    tc::ToolRegistryHandle registry;
};
// PyCapsule_GetPointer compares this name with the one given at creation and fails if they differ.
// The capsule stores the pointer and not a copy of the text, so the string must have static
// lifetime.
constexpr const char* kMatcherCapsule = "re_zizavezozi.name_matcher";

// Checks its arguments by hand instead of through a method record. Keywords raise TypeError and a
// wrong count raises ValueError: calling it with no arguments gives n = 0 and the message
// "expected tuple of length 1, but got tuple of length 0".
PyObject* matcher_call(PyObject* capsule, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        // CPython passes null for kwargs when the call has no keywords, so the pointer is tested
        // before the size; an empty dict is accepted too.
        if (kwargs && PyDict_Size(kwargs) > 0) return raise(PyExc_TypeError, "name matcher accepts one positional tool spec");
        Py_ssize_t n = PyTuple_Size(args);
        if (n != 1) {
            return raise(PyExc_ValueError,
                         "expected tuple of length 1, but got tuple of length " + std::to_string(n));
        }
        // This is a borrowed reference owned by the args tuple, so it must not be wrapped in a
        // stealing Ref.
        PyObject* spec = PyTuple_GetItem(args, 0);
        if (!PyUnicode_Check(spec)) return raise_bare_not_instance(spec, "str");
        Py_ssize_t len = 0;
        // The UTF-8 buffer belongs to the str object and lives as long as it does, so there is
        // nothing to free. A string with lone surrogates cannot be encoded and fails here with the
        // error set. Passing the length along keeps text after an embedded NUL.
        const char* text = PyUnicode_AsUTF8AndSize(spec, &len);
        if (!text) return nullptr;
        auto* state = static_cast<MatcherState*>(PyCapsule_GetPointer(capsule, kMatcherCapsule));
        if (!state) return nullptr;
        return bool_to_py(match_under(state->registry, state->name, std::string_view(text, static_cast<std::size_t>(len))));
    });
}

// PyCFunction_NewEx keeps a pointer to this definition in the function object, so it needs static
// storage and cannot be a local of the creating function.
PyMethodDef matcher_def{"name_matcher", cfunc(&matcher_call), METH_VARARGS | METH_KEYWORDS, nullptr};

// Runs when the last reference to the capsule goes, normally together with the function object
// that holds it, and frees the state allocated in new_name_matcher_callable.
void matcher_destroy(PyObject* capsule) {
    delete static_cast<MatcherState*>(PyCapsule_GetPointer(capsule, kMatcherCapsule));
}

// Ownership of the state passes to the capsule once PyCapsule_New succeeds. Before that point the
// destructor will not run, so the failure branch deletes the state itself; after it, deleting by
// hand would free it twice.
PyObject* new_name_matcher_callable(std::string name, tc::ToolRegistryHandle registry) {
    auto* state = new MatcherState{std::move(name), std::move(registry)};
    Ref capsule = Ref::steal(PyCapsule_New(state, kMatcherCapsule, &matcher_destroy));
    if (!capsule) {
        delete state;
        return nullptr;
    }
    // The function takes its own reference to the capsule, and the local Ref then drops the first
    // one. If creation fails, that drop is the last one and matcher_destroy releases the state.
    return PyCFunction_NewEx(&matcher_def, capsule.get(), nullptr);
}

PyObject* base_name_matcher(PyObject* self, void*) {
    return guarded([&] {
        const auto& s = native<CallState>(self);
        // The name is copied into a string of its own because the matcher may outlive this view
        // and its record.
        return new_name_matcher_callable(std::string(tc::tool_call_name(*s.record)), s.registry);
    });
}

// Gives the same verdict as calling the view's name_matcher with the same spec, since both end in
// match_under with the same name and registry; the two differ in how they check arguments.
PyObject* base_matches(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kToolCallBaseClass, stubs::kToolCallBaseMatches>(args, kwargs);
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

// Supplies -1 as the failure value, because a hash slot reports errors with that number and not
// with a null pointer.
Py_hash_t base_hash(PyObject* self) {
    return guarded([&] { return tool_views::name_only_hash(tc::tool_call_name(call_of(self))); }, Py_hash_t{-1});
}

// Ties the declared signature to the function that implements it. Both the class description and
// add_tool_call_methods read this object, so neither may run before it has been constructed.
const NativeMethods base_methods{&stubs::class_identity<"re_zizavezozi.tools", "ToolCallBase">,
                                 {
                                     {stubs::kToolCallBaseMatches, cfunc(&base_matches)},
                                 },
                                 {__FILE__, __LINE__}};

ClassDescription describe_tool_call_base() {
    // The type keeps pointers into this array after creation, hence static storage. The setter
    // column is null throughout, which makes the attributes read-only, and the all-null row marks
    // the end for CPython.
    static PyGetSetDef getset[] = {
        {"name", &base_name, nullptr, nullptr, nullptr},
        {"raw", &base_raw, nullptr, nullptr, nullptr},
        {"digest", &base_digest, nullptr, "The cross-language content digest of this call.", nullptr},
        {"name_matcher", &base_name_matcher, nullptr,
         "A name matcher retaining registry metadata without retaining this call's raw input.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    // The method table is also used by the type for as long as it exists, so the vector is static
    // and must not be changed after its data pointer has been handed out.
    static std::vector<PyMethodDef> methods = with_copy_methods(base_methods.definitions(), MemoParameter::named);
    // Static because the description carries its address out of this function.
    static const std::vector<const char*> no_match_args;
    auto slots = native_slots<CallState>();
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&tool_views::base_richcompare)});
    // Must accompany the comparison slot: a type that defines comparison without a hash is made
    // unhashable by Python.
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

// Taking the table as a template argument makes each instantiation a plain function without state,
// which is what a ClassHandle is built from. The argument must therefore be an object with static
// storage, as the tables below are.
template <class V, const CallSpec<V>& S>
ClassDescription describe_call() {
    // Passing the base handle matters to tool_call_of_view, which recognises a view by testing for
    // ToolCallBase or a subclass of it.
    return tool_views::describe_variant_view<CallState, V, S>(&tool_call_base_handle);
}

// Expands to a table entry whose captureless lambda receives the concrete variant as c, so the
// expression argument may use c freely. It fills only the first two members; an entry that needs
// the later flag or a docstring is written out in full.
#define RZ_PROP(V, py, expr) \
    CallProp<tc::V> { py, [](const tc::V& c) -> PyObject* { return expr; } }
#define RZ_NAME(V) RZ_PROP(V, "name", text_to_py(c.name))
#define RZ_TEXT(V, py, m) RZ_PROP(V, py, text_to_py(c.m))
#define RZ_OPT_TEXT(V, py, m) RZ_PROP(V, py, opt_text_to_py(c.m))
// The JSON forms hand over whatever JSON value the record holds, so the table fixes no Python type
// for such a property. The text and integer forms are for fields already typed in C++.
#define RZ_JSON(V, py, m) RZ_PROP(V, py, json_value_to_py(c.m))
#define RZ_OPT_JSON(V, py, m) RZ_PROP(V, py, opt_json_to_py(c.m))
#define RZ_INT(V, py, m) RZ_PROP(V, py, int_to_py(c.m))
#define RZ_OPT_INT(V, py, m) RZ_PROP(V, py, opt_int_to_py(c.m))

// Looks up the parser through the Python module, so the result is what Python code would get from
// parse_command_line. Nothing is stored, so reading the property twice parses twice. Each failed
// step returns null with its error already set.
PyObject* bash_command_line(const tc::BashCall& c) {
    Ref module = Ref::steal(PyImport_ImportModule("re_zizavezozi.command"));
    if (!module) return nullptr;
    Ref parse = Ref::steal(PyObject_GetAttrString(module.get(), "parse_command_line"));
    if (!parse) return nullptr;
    Ref text = Ref::steal(text_to_py(c.command));
    if (!text) return nullptr;
    return PyObject_CallFunctionObjArgs(parse.get(), text.get(), nullptr);
}

// Item i wraps edits[i], so the tuple keeps the order in which the edits apply. It is built again
// on each read.
PyObject* multi_edit_spans(const tc::MultiEditCall& c) {
    return build_tuple(c.edits.size(),
                    [&](std::size_t i) { return new_native<tc::EditSpan>(edit_span_class().type(), c.edits[i]); });
}

PyObject* patch_edits(const tc::ApplyPatchCall& c) {
    return build_tuple(c.edits.size(),
                    [&](std::size_t i) { return new_native<tc::PatchEdit>(patch_edit_class().type(), c.edits[i]); });
}

// command_line is the one entry here that is derived, from command, and not read from a field; it
// can therefore raise whatever the import or the parser raises.
const CallSpec<tc::BashCall> kBash{
    "BashCall",
    "A Bash/Execute shell invocation.",
    {RZ_NAME(BashCall), RZ_TEXT(BashCall, "command", command), RZ_OPT_JSON(BashCall, "timeout", timeout),
     RZ_OPT_JSON(BashCall, "description", description),
     RZ_OPT_JSON(BashCall, "run_in_background", run_in_background),
     {"command_line", &bash_command_line, false,
      "The command parsed into a :class:`~re_zizavezozi.command.CommandLine`."}}};

// The C++ member is new_ because new is a keyword; Python still sees the property as new.
// replace_all uses the non-optional JSON form, so the record holds a value for it in any case.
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

// agent_name is separate from name, which stays the name of the tool itself.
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

// Only the task id is plain text; the other fields are optional, so a reader must be ready for a
// change that leaves some of them out.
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

// There is no file_path property as on the other edit calls, because one patch can touch several
// files.
const CallSpec<tc::ApplyPatchCall> kApplyPatch{
    "ApplyPatchCall",
    "A codex apply_patch call: one :class:`PatchEdit` per file in the envelope.",
    {RZ_NAME(ApplyPatchCall), {"edits", &patch_edits}}};

const CallSpec<tc::UpdatePlanCall> kUpdatePlan{
    "UpdatePlanCall",
    "A codex update_plan call: the plan-step array and its optional narration.",
    {RZ_NAME(UpdatePlanCall), RZ_OPT_JSON(UpdatePlanCall, "plan", plan),
     RZ_OPT_TEXT(UpdatePlanCall, "explanation", explanation)}};

// The numbers here are typed integers, unlike the timeout of BashCall or the offset of ReadCall,
// which pass through as JSON.
const CallSpec<tc::WriteStdinCall> kWriteStdin{
    "WriteStdinCall",
    "A codex write_stdin call: the text written to a session's stdin and its target.",
    {RZ_NAME(WriteStdinCall), RZ_OPT_JSON(WriteStdinCall, "chars", chars),
     RZ_INT(WriteStdinCall, "session_id", session_id), RZ_OPT_INT(WriteStdinCall, "yield_time_ms", yield_time_ms),
     RZ_OPT_INT(WriteStdinCall, "max_output_tokens", max_output_tokens)}};

// file_path and new are spelled out instead of using the macros because they set the flag and
// carry their own docstrings.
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

// Since a known tool can end up here, the name does not settle the class: a call named after a
// typed tool may be an OtherCall with error set, and an isinstance test for the typed class will
// miss it.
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

// The type of the second template argument depends on the first, so pairing a variant with another
// variant's table does not compile. A new variant needs a table, a handle, a place in kCallClasses
// and a line in register_tool_call_classes.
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

}  // namespace

// The handle itself has internal linkage; this accessor is how code in other sources reaches it.
ClassHandle& tool_call_base_class() { return tool_call_base_handle; }

}  // namespace tool_detail

PyObject* new_name_matcher(std::string name, core::toolcall::ToolRegistryHandle registry) {
    return tool_detail::new_name_matcher_callable(std::move(name), std::move(registry));
}

PyObject* new_hunk_tuple(const std::vector<core::toolcall::Hunk>& hunks) { return tool_detail::hunks_tuple(hunks); }

// Returns null for an object that is not a tool-call view and sets no Python error for that case,
// so the caller decides what to raise. The object must not be null, and the returned pointer is
// borrowed from the view.
const core::toolcall::ToolCall* tool_call_of_view(PyObject* object) {
    if (!PyObject_TypeCheck(object, tool_detail::tool_call_base_class().type())) return nullptr;
    return &tool_detail::call_of(object);
}

// The view takes a share in the call and holds on to the owner and the registry, so all three last
// at least as long as the Python object.
PyObject* wrap_tool_call_view(std::shared_ptr<const core::toolcall::ToolCall> call, core::parse::SharedRows owner,
                              core::toolcall::ToolRegistryHandle registry) {
    return guarded([&]() -> PyObject* {
        RZ_ASSERT(call != nullptr, "a tool-call view wraps a call");
        // The array must follow the order of the variant's alternatives: index 0 gives bash_class
        // and index 19 gives other_class. Too few entries would still compile and leave null
        // pointers at the end, to be dereferenced here. The index is read before the next line
        // moves the call away.
        ClassHandle* cls = tool_detail::kCallClasses[call->index()];
        // CallState takes the registry before the owner, the reverse of this function's
        // parameters.
        return new_native<tool_detail::CallState>(cls->type(), tool_detail::CallState{std::move(call), std::move(registry), std::move(owner)});
    });
}

// Ends in null with a Python exception set on each path, so a caller can return its result
// directly. The message joins the name and the error text with a space. If the module, the class
// or the text cannot be obtained, that failure is what the caller sees instead.
PyObject* raise_tool_input_error(std::string_view name, const core::toolcall::ToolInputError& error) {
    std::string message = std::string(name) + " " + core::toolcall::display_tool_input_error(error);
    Ref module = Ref::steal(PyImport_ImportModule("re_zizavezozi.tools"));
    if (!module) return nullptr;
    Ref factory = Ref::steal(PyObject_GetAttrString(module.get(), "ToolInputError"));
    if (!factory) return nullptr;
    Ref text = Ref::steal(text_to_py(message));
    if (!text) return nullptr;
    Ref exception = Ref::steal(PyObject_CallFunctionObjArgs(factory.get(), text.get(), nullptr));
    if (!exception) return nullptr;
    // The factory is looked up by name at run time and could return any object, so the result is
    // checked before it is raised.
    if (!PyExceptionInstance_Check(exception.get()))
        return raise(PyExc_TypeError, "exceptions must derive from BaseException");
    // Uses the type of the instance actually made and not the factory, which may be a function or
    // may return a subclass. PyErr_SetObject takes its own references, so the Ref can release its
    // one afterwards.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
}

// Returns false at the first class that cannot be added, without removing those already added; the
// module functions come last and are skipped in that case.
bool register_tool_call_classes(PyObject* module) {
    using namespace tool_detail;
    // Besides the views, the list holds the value classes PatchEdit, EditSpan and Hunk, which are
    // reached through accessors because their handles are defined elsewhere.
    const std::pair<ClassHandle*, const char*> classes[] = {
        {&tool_call_base_handle, "ToolCallBase"}, {&bash_class, "BashCall"},
        {&edit_class, "EditCall"},               {&multi_edit_class, "MultiEditCall"},
        {&write_class, "WriteCall"},             {&read_class, "ReadCall"},
        {&notebook_edit_class, "NotebookEditCall"}, {&grep_class, "GrepCall"},
        {&glob_class, "GlobCall"},               {&task_class, "TaskCall"},
        {&workflow_class, "WorkflowCall"},       {&skill_class, "SkillCall"},
        {&task_create_class, "TaskCreateCall"},  {&task_update_class, "TaskUpdateCall"},
        {&exit_plan_mode_class, "ExitPlanModeCall"}, {&code_mode_class, "CodeModeCall"},
        {&apply_patch_class, "ApplyPatchCall"},  {&patch_edit_class(), "PatchEdit"},
        {&update_plan_class, "UpdatePlanCall"},  {&write_stdin_class, "WriteStdinCall"},
        {&span_edit_class, "SpanEditCall"},      {&other_class, "OtherCall"},
        {&edit_span_class(), "EditSpan"},          {&hunk_class(), "Hunk"},
    };
    for (const auto& [cls, name] : classes)
        if (!add_class(module, *cls, name)) return false;
    return add_tool_functions(module);
}

}  // namespace rz::py::views

namespace rz::py::views {

// Appends to the list and leaves earlier entries alone. The block comes from the same object that
// supplies the runtime method table, so the declared and the callable methods cannot drift apart.
void add_tool_call_methods(std::vector<const stubs::MemberBlock*>& out) {
    out.insert(out.end(), {&tool_detail::base_methods.block()});
}

}  // namespace rz::py::views
