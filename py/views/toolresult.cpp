// The tool-result views: one class per ToolResult variant over a shared record, built from
// property tables, plus the QuestionAnnotation value class and the parse entry.
#include "py/views/toolresult.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/parse/raw_readers.hpp"
#include "core/toolcall/payload.hpp"
#include "core/value/value.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"
#include "py/views/meta.hpp"
#include "py/views/register.hpp"
#include "py/views/toolcall.hpp"

// The declarations of QuestionAnnotation's methods (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Passed as a template argument to bind_method in annotation_new, together with the constructor
// record below, so the binding of Python arguments is driven by these declarations.
constexpr Lit kQuestionAnnotationClass = "QuestionAnnotation";
// The order here is the order of the bound slots: annotation_new reads preview from slot 0 and
// notes from slot 1 by number. Reordering these records without changing those indexes would swap
// the two texts with no compile error. Both default to None, so `QuestionAnnotation()` is a valid
// call.
constexpr ParameterRecord kQuestionAnnotationNewParams[] = {
    {"preview", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
    {"notes", &param<Opt<Str>>, &default_none, &default_type_module<Opt<Str>>},
};
constexpr MethodRecord kQuestionAnnotationNew{"__new__", kQuestionAnnotationNewParams, &result<Cls<"re_zizavezozi.tools", "QuestionAnnotation">>, {}, MethodKind::Constructor};

}  // namespace
}  // namespace rz::py::stubs

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Neither record gives a default, unlike those of QuestionAnnotation. toolresult_parse_view reads
// the name from slot 0 and the payload from slot 1, so this order and those indexes must change
// together.
constexpr ParameterRecord kToolresultParseViewParams[] = {
    {"name", &param<Str>},
    {"payload_json", &param<Str>},
};
constexpr char kToolresultParseViewDoc[] =
    "Parse a tool's name and ``toolUseResult`` payload (as a JSON document) into\n"
    "the typed view hierarchy; the ``re_zizavezozi.tools`` facade owns the public\n"
    "signature.";
constexpr FunctionRecord kToolresultParseView{"toolresult_parse_view", kToolresultParseViewParams, &written<"re_zizavezozi.tools.ToolResult", "re_zizavezozi.tools">, kToolresultParseViewDoc, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::views {
namespace {

namespace tc = core::toolcall;
using tool_views::kToolsModule;
using tool_views::VariantProp;
using tool_views::VariantSpec;

// One native state serves every result class, bases included, which is why a getter defined on
// ToolResultBase can read an instance of a subclass. The record is shared and const, so views read
// it and never modify it. It must not be null: base_of dereferences it without a check, and
// wrap_tool_result_view asserts it before building a view.
struct ResultState {
    std::shared_ptr<const tc::ToolResult> record;
};

// Works whichever alternative the record holds, so it has no variant guard, unlike the property
// getters that go through variant_record. The reference points into the record and must not be
// kept beyond the life of `self`.
const tc::ResultBase& base_of(PyObject* self) { return tc::tool_result_base(*native<ResultState>(self).record); }

// ---- QuestionAnnotation ------------------------------------------------------------------

ClassDescription describe_annotation();
ClassHandle annotation_class(&describe_annotation);

// Supplies the field list that describe_value_class builds the value behaviour on. Both
// conversions finish before either value is added, so a failed conversion returns false without
// having added a field. The order, preview then notes, agrees with match_args.
bool annotation_fields(PyObject* self, FieldList& out) {
    const auto& a = native<tc::QuestionAnnotation>(self);
    out.class_name = "QuestionAnnotation";
    Ref preview = Ref::steal(opt_text_to_py(a.preview));
    if (!preview) return false;
    Ref notes = Ref::steal(opt_text_to_py(a.notes));
    if (!notes) return false;
    out.add("preview", std::move(preview));
    out.add("notes", std::move(notes));
    return true;
}

// Binds, converts and then allocates, so a bad argument returns before any Python object is
// created. A null slot leaves its member as default construction made it, while an empty string is
// assigned like any other text. The object is created from the `type` Python passed in, not from
// annotation_class.
PyObject* annotation_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind_method<stubs::kQuestionAnnotationClass, stubs::kQuestionAnnotationNew>(args, kwargs);
        if (!b) return nullptr;
        tc::QuestionAnnotation a;
        if ((*b)[0]) {
            auto text = arg_str((*b)[0], "preview");
            if (!text) return nullptr;
            // The explicit std::string gives the annotation its own storage, so the value does not
            // depend on the argument object staying alive after the call.
            a.preview = std::string(*text);
        }
        if ((*b)[1]) {
            auto text = arg_str((*b)[1], "notes");
            if (!text) return nullptr;
            a.notes = std::string(*text);
        }
        return new_native<tc::QuestionAnnotation>(type, std::move(a));
    });
}

PyObject* annotation_preview(PyObject* self, void*) { return opt_text_to_py(native<tc::QuestionAnnotation>(self).preview); }
PyObject* annotation_notes(PyObject* self, void*) { return opt_text_to_py(native<tc::QuestionAnnotation>(self).notes); }

// This one object has two uses: describe_annotation takes the class docstring from it, and
// add_tool_result_methods exports its member block. A change to the constructor's declaration
// therefore reaches both.
const NativeMethods annotation_methods{&stubs::class_identity<"re_zizavezozi.tools", "QuestionAnnotation">,
                                       {
                                           {stubs::kQuestionAnnotationNew},
                                       },
                                       {__FILE__, __LINE__}};

ClassDescription describe_annotation() {
    // The table is static because CPython's property descriptors keep pointers into it for as long
    // as the type lives; a local array would leave them dangling. The all-null entry ends the
    // table and must stay last.
    static PyGetSetDef getset[] = {{"preview", &annotation_preview, nullptr, nullptr, nullptr},
                                   {"notes", &annotation_notes, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = with_copy_methods({}, MemoParameter::named);
    // Fixes the positional order for pattern matching: `case QuestionAnnotation(p, n)` binds p to
    // preview and n to notes. The result views pass an empty list instead, so their patterns have
    // to use keywords.
    static const std::vector<const char*> match_args{"preview", "notes"};
    return describe_value_class<tc::QuestionAnnotation, &annotation_fields>(
        {"QuestionAnnotation",
         kToolsModule,
         annotation_methods.class_doc(
        "QuestionAnnotation", "A reviewer's annotation on one answered AskUserQuestion round.\n\n"
         "Attributes:\n"
         "    preview: The short preview the picker rendered under the answer, if any.\n"
         "    notes: The free-text note the reviewer attached, if any."),
         getset,
         methods.data(),
         &match_args,
         {{Py_tp_new, reinterpret_cast<void*>(&annotation_new)}}});
}

// ---- ToolResultBase and TaskResultBase ---------------------------------------------------

ClassDescription describe_result_base();
ClassDescription describe_task_result_base();
ClassHandle result_base_class(&describe_result_base);
ClassHandle task_result_base_class(&describe_task_result_base);

PyObject* base_name(PyObject* self, void*) { return text_to_py(base_of(self).name); }
// Converts the payload on each read, so changing a returned dict does not alter the record. No
// property table below lists raw: the variant classes inherit this getter, and the payload thereby
// stays out of their field lists.
PyObject* base_raw(PyObject* self, void*) { return guarded([&] { return json_value_to_py(base_of(self).raw); }); }

PyObject* base_repr(PyObject* self) {
    return guarded([&] { return tool_views::name_only_repr("ToolResultBase", base_of(self).name); });
}

// The second argument is what guarded returns on failure. Python reads -1 from a hash slot as "an
// exception is set", so a failure must yield exactly this value.
Py_hash_t base_hash(PyObject* self) {
    return guarded([&] { return tool_views::name_only_hash(base_of(self).name); }, Py_hash_t{-1});
}

ClassDescription describe_result_base() {
    static PyGetSetDef getset[] = {{"name", &base_name, nullptr, nullptr, nullptr},
                                   {"raw", &base_raw, nullptr, nullptr, nullptr},
                                   {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static std::vector<PyMethodDef> methods = with_copy_methods({}, MemoParameter::named);
    static const std::vector<const char*> no_match_args;
    // native_slots comes first as the foundation for the native state, and the slots special to
    // this class are appended to it. The getset and methods tables behind them are static for the
    // life of the type.
    auto slots = native_slots<ResultState>();
    slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(&tool_views::base_richcompare)});
    // Needed alongside the comparison slot: CPython makes a class unhashable when it defines
    // tp_richcompare without tp_hash.
    slots.push_back({Py_tp_hash, reinterpret_cast<void*>(&base_hash)});
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&base_repr)});
    slots.push_back({Py_tp_getset, getset});
    slots.push_back({Py_tp_methods, methods.data()});
    return {"ToolResultBase",
            kToolsModule,
            nullptr,
            "Common shape of every typed tool result.\n\n"
            "Attributes:\n"
            "    name: The tool name exactly as invoked (aliases are not normalized).\n"
            "    raw: The verbatim ``toolUseResult`` payload \xe2\x80\x94 a mapping for structured\n"
            "        results, a plain string for denials, or None when the record carried\n"
            "        none. Excluded from equality and repr.",
            true,
            static_cast<int>(sizeof(Native<ResultState>)),
            slots,
            &no_match_args};
}

// Adds no getters of its own, so name and raw come from ToolResultBase by inheritance. Its
// instance size is that of the same Native<ResultState>, which keeps the layout equal along the
// whole chain from base to variant class. A wrapped result never gets this class itself, since
// kResultClasses holds only variant classes.
ClassDescription describe_task_result_base() {
    return {"TaskResultBase",
            kToolsModule,
            &result_base_class,
            "The Agent/Task result family head; :meth:`from_raw` picks the variant.\n\n"
            "A terminal run (``totalDurationMs``/``usage`` present) becomes a\n"
            ":class:`TaskResult`; an in-flight launch (``outputFile`` present) becomes a\n"
            ":class:`TaskLaunchResult`; a payload matching neither shape degrades to\n"
            ":class:`OtherResult` rather than an all-None variant.",
            true,
            static_cast<int>(sizeof(Native<ResultState>)),
            native_slots<ResultState>(),
            nullptr};
}

// ---- the result view classes -------------------------------------------------------------

#define RZ_PROP(V, py, expr) \
    VariantProp<tc::V> { py, [](const tc::V& c) -> PyObject* { return expr; } }
// These macros expand to captureless lambdas, which convert to the plain function pointer
// VariantProp::get; the expression refers to the record as `c`. RZ_NAME opens each table, so name
// leads each field list, and the subclass property hides the base getter of the same name.
#define RZ_NAME(V) RZ_PROP(V, "name", text_to_py(c.name))
#define RZ_JSON(V, py, m) RZ_PROP(V, py, json_value_to_py(c.m))
// For members that may be absent, whereas RZ_JSON hands the member straight to the JSON converter.
// Choosing between them follows the member's type in the core record, not whether the payload
// usually carries the key.
#define RZ_OPT(V, py, m) RZ_PROP(V, py, opt_json_to_py(c.m))

// An absent value and one that is not an array both read as None, while an empty array gives an
// empty tuple, so callers can tell the two apart. For example, `["Read", "Bash"]` becomes
// `("Read", "Bash")`, but the bare string `"Read"` becomes None.
PyObject* allowed_tools(const tc::SkillResult& c) {
    if (!c.allowed_tools || !c.allowed_tools->is_array()) Py_RETURN_NONE;
    auto items = c.allowed_tools->as_array();
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* item = json_value_to_py(items[i]);
        // Returning here with a half-filled tuple is fine: Ref drops the tuple, and CPython
        // accepts unset slots when it destroys one.
        if (!item) return nullptr;
        // PyTuple_SetItem takes over the reference to the item, which is why `item` is a raw
        // pointer. Holding it in a Ref as well would release it twice.
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);
    }
    return tuple.release();
}

// Builds a new dict on each read, so edits by the caller do not reach the record. With no answers
// the result is an empty dict, not None. PyDict_SetItem takes its own references, unlike
// PyTuple_SetItem, so the key and value stay in Refs that release theirs at the end of each round.
PyObject* answers(const tc::AskUserQuestionResult& c) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [question, answer] : c.answers) {
        Ref k = Ref::steal(text_to_py(question));
        Ref v = Ref::steal(text_to_py(answer));
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* annotations(const tc::AskUserQuestionResult& c) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [question, note] : c.annotations) {
        Ref k = Ref::steal(text_to_py(question));
        // Creates the value directly from the core struct, without going through annotation_new
        // and its argument binding. The note is copied from the const record, so the Python object
        // remains valid after the result view is gone.
        Ref v = Ref::steal(new_native<tc::QuestionAnnotation>(annotation_class.type(), note));
        if (!k || !v || PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) return nullptr;
    }
    return dict.release();
}

// Derived from the raw payload on every access instead of being stored in the record, so callers
// that loop should keep the tuple. When read_questions yields nothing, n is 0 and the property is
// an empty tuple rather than an error; `*read` is then never touched.
PyObject* questions(const tc::AskUserQuestionResult& c) {
    auto read = core::parse::read_questions(c.raw);
    std::size_t n = read ? read->size() : 0;
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!tuple) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* q = new_question((*read)[i]);
        if (!q) return nullptr;
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), q);
    }
    return tuple.release();
}

// Table order is the field order that variant_fields reports. Each getter receives a pointer to
// its VariantProp as closure, so a table must stay unchanged and in place once its class is
// described. The core members stdout_ and stderr_ carry an underscore because the C library
// defines the plain names as macros; the Python attributes do not.
const VariantSpec<tc::BashResult> kBash{
    "BashResult",
    "A Bash/Execute execution result.",
    {RZ_NAME(BashResult), RZ_OPT(BashResult, "stdout", stdout_), RZ_OPT(BashResult, "stderr", stderr_),
     RZ_JSON(BashResult, "interrupted", interrupted), RZ_JSON(BashResult, "is_image", is_image),
     RZ_JSON(BashResult, "no_output_expected", no_output_expected),
     RZ_OPT(BashResult, "background_task_id", background_task_id),
     RZ_OPT(BashResult, "return_code_interpretation", return_code_interpretation)}};

// All of these count as fields, original_file included, so anything that gathers the field list
// converts the full file text along with the rest. Reading a single property converts that one
// value alone.
const VariantSpec<tc::EditResult> kEdit{
    "EditResult",
    "An Edit result: the applied replacement and its structured patch.\n\n"
    "``structured_patch`` and ``original_file`` are kept verbatim \xe2\x80\x94 the patch as\n"
    "the raw hunk list Torvane Code emits, the original file as its full text.",
    {RZ_NAME(EditResult), RZ_OPT(EditResult, "file_path", file_path), RZ_OPT(EditResult, "old_string", old_string),
     RZ_OPT(EditResult, "new_string", new_string), RZ_JSON(EditResult, "replace_all", replace_all),
     RZ_JSON(EditResult, "user_modified", user_modified), RZ_JSON(EditResult, "stale_recovered", stale_recovered),
     RZ_OPT(EditResult, "structured_patch", structured_patch), RZ_OPT(EditResult, "original_file", original_file)}};

const VariantSpec<tc::WriteResult> kWrite{
    "WriteResult",
    "A Write/Create result: the written content and its structured patch.",
    {RZ_NAME(WriteResult), RZ_OPT(WriteResult, "content", content), RZ_OPT(WriteResult, "file_path", file_path),
     RZ_OPT(WriteResult, "original_file", original_file), RZ_OPT(WriteResult, "structured_patch", structured_patch),
     RZ_JSON(WriteResult, "user_modified", user_modified)}};

const VariantSpec<tc::ReadResult> kRead{
    "ReadResult",
    "A Read result: the file payload and its content type.\n\n"
    "``file`` is kept verbatim \xe2\x80\x94 the raw mapping (``filePath``, ``content``,\n"
    "``numLines``, \xe2\x80\xa6) Torvane Code emits for the read window.",
    {RZ_NAME(ReadResult), RZ_OPT(ReadResult, "file", file), RZ_OPT(ReadResult, "type", type)}};

const VariantSpec<tc::TaskResult> kTask{
    "TaskResult",
    "A completed Agent/Task subagent run.\n\n"
    "``tool_stats``, ``usage``, and ``content`` are kept verbatim \xe2\x80\x94 the raw\n"
    "per-tool stats, usage mapping, and final content-block list the subagent\n"
    "returned.",
    {RZ_NAME(TaskResult), RZ_OPT(TaskResult, "agent_id", agent_id), RZ_OPT(TaskResult, "agent_type", agent_type),
     RZ_OPT(TaskResult, "status", status), RZ_OPT(TaskResult, "total_duration_ms", total_duration_ms),
     RZ_OPT(TaskResult, "total_tokens", total_tokens),
     RZ_OPT(TaskResult, "total_tool_use_count", total_tool_use_count), RZ_OPT(TaskResult, "tool_stats", tool_stats),
     RZ_OPT(TaskResult, "usage", usage), RZ_OPT(TaskResult, "content", content), RZ_OPT(TaskResult, "prompt", prompt),
     RZ_OPT(TaskResult, "resolved_model", resolved_model)}};

// Although agent_id, prompt, status and resolved_model also appear on TaskResult, they are
// separate properties of each class. Code that knows only that it has a TaskResultBase can rely on
// name and raw, nothing more.
const VariantSpec<tc::TaskLaunchResult> kTaskLaunch{
    "TaskLaunchResult",
    "An in-flight Agent/Task launch (async or backgrounded subagent).",
    {RZ_NAME(TaskLaunchResult), RZ_OPT(TaskLaunchResult, "agent_id", agent_id),
     RZ_OPT(TaskLaunchResult, "output_file", output_file), RZ_JSON(TaskLaunchResult, "is_async", is_async),
     RZ_JSON(TaskLaunchResult, "can_read_output_file", can_read_output_file),
     RZ_OPT(TaskLaunchResult, "description", description), RZ_OPT(TaskLaunchResult, "prompt", prompt),
     RZ_OPT(TaskLaunchResult, "status", status), RZ_OPT(TaskLaunchResult, "resolved_model", resolved_model)}};

const VariantSpec<tc::SkillResult> kSkill{
    "SkillResult",
    "A Skill invocation result.",
    {RZ_NAME(SkillResult), RZ_OPT(SkillResult, "command_name", command_name), RZ_JSON(SkillResult, "success", success),
     {"allowed_tools", &allowed_tools}}};

// The `false` on questions makes variant_fields skip it, so it can be read as an attribute but
// takes no part in the field list. The entries that omit the flag get its default, true.
const VariantSpec<tc::AskUserQuestionResult> kAskUserQuestion{
    "AskUserQuestionResult",
    "An AskUserQuestion result: the rounds, the answers, and any annotations.\n\n"
    "Attributes:\n"
    "    questions: The rounds echoed in the native result payload.\n"
    "    answers: A mapping from each round's question text to the chosen answer.\n"
    "        Non-string answer values are dropped, as the core result reader does.\n"
    "    annotations: A mapping from question text to the reviewer's\n"
    "        :class:`QuestionAnnotation`, present only for annotated rounds.\n"
    "        Non-string preview/notes leaves read as None, as the core result reader does.",
    {RZ_NAME(AskUserQuestionResult),
     {"answers", &answers},
     {"annotations", &annotations},
     {"questions", &questions, false, "The AskUserQuestion rounds echoed in the result payload."}}};

const VariantSpec<tc::TextResult> kText{
    "TextResult",
    "A plain-string tool result \xe2\x80\x94 denials and other unstructured payloads.",
    {RZ_NAME(TextResult), RZ_PROP(TextResult, "text", text_to_py(c.text))}};

const VariantSpec<tc::OtherResult> kOther{
    "OtherResult",
    "A tool result the platform does not type: unknown tools, untyped tools\n"
    "(such as TodoWrite), and known tools whose payload shape did not match.",
    {RZ_NAME(OtherResult)}};

#undef RZ_PROP
#undef RZ_NAME
#undef RZ_JSON
#undef RZ_OPT

// The base is chosen at compile time from the variant type, and anything not named in this test
// falls under ToolResultBase. A further Task variant has to be added to the condition, or
// `isinstance(x, TaskResultBase)` would be false for it.
template <class V, const VariantSpec<V>& S>
ClassDescription describe_result() {
    ClassHandle* base = std::is_same_v<V, tc::TaskResult> || std::is_same_v<V, tc::TaskLaunchResult>
                            ? &task_result_base_class
                            : &result_base_class;
    return tool_views::describe_variant_view<ResultState, V, S>(base);
}

ClassHandle bash_class(&describe_result<tc::BashResult, kBash>);
ClassHandle edit_class(&describe_result<tc::EditResult, kEdit>);
ClassHandle write_class(&describe_result<tc::WriteResult, kWrite>);
ClassHandle read_class(&describe_result<tc::ReadResult, kRead>);
ClassHandle task_class(&describe_result<tc::TaskResult, kTask>);
ClassHandle task_launch_class(&describe_result<tc::TaskLaunchResult, kTaskLaunch>);
ClassHandle skill_class(&describe_result<tc::SkillResult, kSkill>);
ClassHandle ask_class(&describe_result<tc::AskUserQuestionResult, kAskUserQuestion>);
ClassHandle text_class(&describe_result<tc::TextResult, kText>);
ClassHandle other_class(&describe_result<tc::OtherResult, kOther>);

// The class of each variant, by variant index.
const std::array<ClassHandle*, std::variant_size_v<tc::ToolResult>> kResultClasses{
    &bash_class, &edit_class, &write_class, &read_class, &task_class,
    &task_launch_class, &skill_class, &ask_class, &text_class, &other_class};

// Argument errors are returned as the binding and arg_str left them; only a payload that fails to
// parse is turned into a ValueError carrying the parser's reason. The payload must be JSON text: a
// denial is passed as `"denied"` with its quotes, since the bare word is not a JSON document.
PyObject* toolresult_parse_view(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto b = bind<stubs::kToolresultParseView>(args, kwargs);
        if (!b) return nullptr;
        auto name = arg_str((*b)[0], "name");
        if (!name) return nullptr;
        auto payload = arg_str((*b)[1], "payload_json");
        if (!payload) return nullptr;
        auto result = tc::tool_result_from_text(*name, *payload);
        if (!result.ok()) return raise(PyExc_ValueError, "invalid JSON: " + result.error().reason);
        // Reached only after ok() has been checked, as value() needs a successful result. The
        // parsed result is moved into a shared const record, which the new view then holds.
        return wrap_tool_result_view(std::make_shared<const tc::ToolResult>(std::move(result).value()));
    });
}

const NativeFunction kParseFunction{stubs::kToolresultParseView, cfunc(&toolresult_parse_view)};

}  // namespace

PyObject* wrap_tool_result_view(std::shared_ptr<const core::toolcall::ToolResult> result) {
    return guarded([&]() -> PyObject* {
        RZ_ASSERT(result != nullptr, "a tool-result view wraps a result");
        // The table must list the classes in the order of the ToolResult alternatives. Two swapped
        // entries would still compile, but the view's first property read would end in
        // variant_mismatch. An array entry left out would be a null pointer here, because the
        // array's size comes from the variant and not from the initializer.
        ClassHandle* cls = kResultClasses[result->index()];
        // The class has to be looked up before this line, since moving `result` into the state
        // leaves the local pointer empty.
        return new_native<ResultState>(cls->type(), ResultState{std::move(result)});
    });
}

const NativeFunction& tool_result_parse_function() { return kParseFunction; }

// A new variant needs an entry here as well as in kResultClasses: this list makes the class
// reachable from Python, the other lets parsed results use it. Both base classes stand ahead of
// the classes derived from them. The first failure returns false at once, leaving the classes
// added so far in the module.
bool register_tool_result_classes(PyObject* module) {
    const std::pair<ClassHandle*, const char*> classes[] = {
        {&result_base_class, "ToolResultBase"},  {&bash_class, "BashResult"},
        {&edit_class, "EditResult"},             {&write_class, "WriteResult"},
        {&read_class, "ReadResult"},             {&task_result_base_class, "TaskResultBase"},
        {&task_class, "TaskResult"},             {&task_launch_class, "TaskLaunchResult"},
        {&skill_class, "SkillResult"},           {&ask_class, "AskUserQuestionResult"},
        {&text_class, "TextResult"},             {&other_class, "OtherResult"},
        {&annotation_class, "QuestionAnnotation"},
    };
    for (const auto& [cls, name] : classes)
        if (!add_class(module, *cls, name)) return false;
    return add_function(module, kParseFunction.method());
}

}  // namespace rz::py::views

namespace rz::py::views {

// Appends to the caller's list without clearing it, so several contributors can share one vector.
// The stored pointer refers to the namespace-level annotation_methods rather than to a temporary.
// The result views contribute nothing here, as QuestionAnnotation is the one class above with a
// declared constructor.
void add_tool_result_methods(std::vector<const stubs::MemberBlock*>& out) {
    out.insert(out.end(), {&annotation_methods.block()});
}

}  // namespace rz::py::views
