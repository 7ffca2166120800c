// EntryMeta, Attribution, ApiError, Usage, CacheCreation, ServerToolUse and Question.
#include "py/views/meta.hpp"

#include <array>

#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/module.hpp"
#include "py/toolkit/args.hpp"
#include "py/views/register.hpp"

// The declarations of Question's methods (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Passed with kQuestionNew as template arguments to bind_method in question_new, so both must stay
// constexpr objects at namespace scope.
constexpr Lit kQuestionClass = "Question";
// The order here is a contract with question_new, which reads the bound arguments by position: 0
// is question, 1 header, 2 multi_select and 3 labels. Inserting or swapping a record shifts those
// positions, so the indexes there must change with it. Only header is an Opt, which matches the
// None test that question_new makes for it.
constexpr ParameterRecord kQuestionNewParams[] = {
    {"question", &param<Str>},
    {"header", &param<Opt<Str>>},
    {"multi_select", &param<Bool>},
    {"labels", &param<Vec<Str>>},
};
// Ties the parameter list to __new__ and gives the result as the Question class itself. The same
// record is used twice: question_methods lists it among the class's methods, and question_new
// binds its arguments against it, so the declared signature and the accepted one cannot drift
// apart.
constexpr MethodRecord kQuestionNew{"__new__", kQuestionNewParams, &result<Cls<"re_zizavezozi.models", "Question">>, {}, MethodKind::Constructor};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py::views {
namespace {

using MetaProp = Prop<EntryRef>;
using UsageProp = Prop<UsageRef>;

// Each getter calls entry_meta on the stored reference when the attribute is read, so the view
// holds a reference to the row and not a copy of its fields. The converter states whether a field
// may be absent: an opt_ one yields None, as for parent_uuid on a root entry, while uuid,
// session_id and timestamp have to be present. Note that tc_version reads the record's version
// field.
const ViewSpec<EntryRef> kEntryMeta{
    "EntryMeta",
    "Envelope metadata shared by the conversational transcript events.\n\n"
    "Attributes:\n"
    "    uuid: The entry's unique identifier.\n"
    "    parent_uuid: The parent entry's id, or None for roots.\n"
    "    session_id: The session this entry belongs to.\n"
    "    timestamp: The entry's timezone-aware timestamp.\n"
    "    cwd: The working directory recorded for the entry.\n"
    "    git_branch: The git branch recorded for the entry.\n"
    "    tc_version: The Torvane Code version that wrote the entry.\n"
    "    is_sidechain: Whether the entry belongs to a subagent sidechain.\n"
    "    is_meta: Whether the entry is a meta entry injected by the client.\n"
    "    entrypoint: The entrypoint that produced the entry, e.g. ``cli``.\n"
    "    is_compact_summary: Whether the entry is a compaction summary.\n"
    "    is_visible_in_transcript_only: Whether the entry is transcript-only.\n"
    "    user_type: The ``userType`` recorded for the entry, e.g. ``external``, or None when absent.\n"
    "    slug: The session slug recorded for the entry, or None when absent.",
    {
        {"uuid", [](PyObject*, const EntryRef& r) { return text_to_py(entry_meta(r).uuid); }},
        {"parent_uuid", [](PyObject*, const EntryRef& r) { return opt_text_to_py(entry_meta(r).parent_uuid); }},
        {"session_id", [](PyObject*, const EntryRef& r) { return text_to_py(entry_meta(r).session_id); }},
        {"timestamp", [](PyObject*, const EntryRef& r) { return timestamp_to_py(entry_meta(r).timestamp); }},
        {"cwd", [](PyObject*, const EntryRef& r) { return opt_text_to_py(entry_meta(r).cwd); }},
        {"git_branch", [](PyObject*, const EntryRef& r) { return opt_text_to_py(entry_meta(r).git_branch); }},
        {"tc_version", [](PyObject*, const EntryRef& r) { return opt_text_to_py(entry_meta(r).version); }},
        {"is_sidechain", [](PyObject*, const EntryRef& r) { return bool_to_py(entry_meta(r).is_sidechain); }},
        {"is_meta", [](PyObject*, const EntryRef& r) { return bool_to_py(entry_meta(r).is_meta); }},
        {"entrypoint", [](PyObject*, const EntryRef& r) { return opt_text_to_py(entry_meta(r).entrypoint); }},
        {"is_compact_summary",
         [](PyObject*, const EntryRef& r) { return bool_to_py(entry_meta(r).is_compact_summary); }},
        {"is_visible_in_transcript_only",
         [](PyObject*, const EntryRef& r) { return bool_to_py(entry_meta(r).is_visible_in_transcript_only); }},
        {"user_type", [](PyObject*, const EntryRef& r) { return opt_text_to_py(entry_meta(r).user_type); }},
        {"slug", [](PyObject*, const EntryRef& r) { return opt_text_to_py(entry_meta(r).slug); }},
    }};

// Shared by the getters of kAttribution. It resolves the assistant entry again on each read and
// treats an empty attribution as a broken invariant, not as None, because a view of this class is
// only meant to exist for an entry that has one. The returned reference points into the entry and
// is not a copy.
const model::Attribution& attribution_of(const EntryRef& r) {
    const auto& a = assistant_entry(r);
    // Has to come before the dereference below, which is undefined on an empty value.
    if (!a.attribution) broken("attribution view over an attributed assistant entry");
    return *a.attribution;
}

// Absence has two levels here. An entry without any attribution must not get this view at all,
// while a view that exists may still return None for single components: a turn with only skill set
// gives its name for skill and None for plugin, mcp_server and mcp_tool.
const ViewSpec<EntryRef> kAttribution{
    "Attribution",
    "The plugin, skill, or MCP tool an assistant turn is attributed to.\n\n"
    "Present on an :class:`AssistantEvent` only when the entry carries at least one\n"
    "of the four attribution fields; each component is independently optional.\n\n"
    "Attributes:\n"
    "    plugin: The plugin the turn is attributed to, or None.\n"
    "    skill: The skill the turn is attributed to, or None.\n"
    "    mcp_server: The MCP server the turn is attributed to, or None.\n"
    "    mcp_tool: The MCP tool the turn is attributed to, or None.",
    {
        {"plugin", [](PyObject*, const EntryRef& r) { return opt_text_to_py(attribution_of(r).plugin); }},
        {"skill", [](PyObject*, const EntryRef& r) { return opt_text_to_py(attribution_of(r).skill); }},
        {"mcp_server", [](PyObject*, const EntryRef& r) { return opt_text_to_py(attribution_of(r).mcp_server); }},
        {"mcp_tool", [](PyObject*, const EntryRef& r) { return opt_text_to_py(attribution_of(r).mcp_tool); }},
    }};

// Works as attribution_of does, for the error record: whoever creates the view must have seen that
// api_error is set, and an empty one is reported through broken instead of being turned into None.
const model::ApiError& api_error_of(const EntryRef& r) {
    const auto& a = assistant_entry(r);
    if (!a.api_error) broken("api-error view over a failed assistant entry");
    return *a.api_error;
}

// The three parts are converted independently, so a record with a status but no error kind gives,
// for example, status 429 as a Python int and None for error.
const ViewSpec<EntryRef> kApiError{
    "ApiError",
    "The upstream API error an assistant turn failed with.\n\n"
    "Present on an :class:`AssistantEvent` only when the entry's\n"
    "``isApiErrorMessage`` flag is set; each component is independently optional.\n\n"
    "Attributes:\n"
    "    error: The error kind the API reported, e.g. ``rate_limit``, or None.\n"
    "    status: The HTTP status of the failed request, e.g. ``429``, or None.\n"
    "    details: The free-text error detail, or None.",
    {
        {"error", [](PyObject*, const EntryRef& r) { return opt_text_to_py(api_error_of(r).error); }},
        {"status", [](PyObject*, const EntryRef& r) { return opt_int_to_py(api_error_of(r).status); }},
        {"details", [](PyObject*, const EntryRef& r) { return opt_text_to_py(api_error_of(r).details); }},
    }};

// Goes from the usage reference to its cache split on each read. The cache_creation getter of
// kUsage tests for the split before it makes the view, so reaching the broken call means a view
// was made by a path that skipped that test.
const model::CacheCreation& cache_creation_of(const UsageRef& r) {
    const auto& u = resolve_usage(r);
    if (!u.cache_creation) broken("cache-creation view over a usage with a cache split");
    return *u.cache_creation;
}

// The counterpart of cache_creation_of for the server tool counts, with the same precondition,
// held by the server_tool_use getter of kUsage.
const model::ServerToolUse& server_tool_use_of(const UsageRef& r) {
    const auto& u = resolve_usage(r);
    if (!u.server_tool_use) broken("server-tool-use view over a usage with server tools");
    return *u.server_tool_use;
}

// Takes the same UsageRef as its parent Usage view, since the split has no handle of its own;
// cache_creation_of makes the extra step from the usage to its part.
const ViewSpec<UsageRef> kCacheCreation{
    "CacheCreation",
    "The split of cache-creation input tokens by TTL bucket.\n\n"
    "Attributes:\n"
    "    ephemeral_5m_input_tokens: Cache-creation tokens written to the 5-minute TTL bucket.\n"
    "    ephemeral_1h_input_tokens: Cache-creation tokens written to the 1-hour TTL bucket.",
    {
        {"ephemeral_5m_input_tokens",
         [](PyObject*, const UsageRef& r) { return int_to_py(cache_creation_of(r).ephemeral_5m_input_tokens); }},
        {"ephemeral_1h_input_tokens",
         [](PyObject*, const UsageRef& r) { return int_to_py(cache_creation_of(r).ephemeral_1h_input_tokens); }},
    }};

// Also built on the parent's UsageRef. The counts are plain integers once the record exists, so a
// zero means a recorded zero, and an absent record shows up as None on the parent instead.
const ViewSpec<UsageRef> kServerToolUse{
    "ServerToolUse",
    "Server-side tool invocation counts billed within a turn.\n\n"
    "Attributes:\n"
    "    web_search_requests: The number of server-side web-search requests.\n"
    "    web_fetch_requests: The number of server-side web-fetch requests.",
    {
        {"web_search_requests",
         [](PyObject*, const UsageRef& r) { return int_to_py(server_tool_use_of(r).web_search_requests); }},
        {"web_fetch_requests",
         [](PyObject*, const UsageRef& r) { return int_to_py(server_tool_use_of(r).web_fetch_requests); }},
    }};

}  // namespace

// The specs are template arguments of describe_view, so a handle must follow the spec it names.
// The handle is given the address of the describing function, not a finished class; add_class
// later puts the class into the module.
static ClassHandle entry_meta_class(&describe_view<EntryRef, kEntryMeta>);
static ClassHandle attribution_class(&describe_view<EntryRef, kAttribution>);
static ClassHandle api_error_class(&describe_view<EntryRef, kApiError>);
// This handle and the next must be declared before kUsage, whose getters name them to build the
// nested views. That is why the specs and handles in this file are interleaved and not grouped.
static ClassHandle cache_creation_class(&describe_view<UsageRef, kCacheCreation>);
static ClassHandle server_tool_use_class(&describe_view<UsageRef, kServerToolUse>);

namespace {

// The flat cache_creation_input_tokens and the split in cache_creation are read from separate
// fields, and nothing here adds or reconciles them. With 100 and 20 tokens in the two buckets, the
// flat number is still whatever the record holds, not a computed 120.
const ViewSpec<UsageRef> kUsage{
    "Usage",
    "Token usage and cache accounting for a single assistant turn or a -p (print mode) result.\n\n"
    "Exposes both the flat cache_creation_input_tokens and the per-TTL cache_creation\n"
    "split, faithfully and without opinion.\n\n"
    "Attributes:\n"
    "    input_tokens: The number of input tokens consumed by the turn.\n"
    "    output_tokens: The number of output tokens produced by the turn.\n"
    "    cache_read_input_tokens: The number of input tokens served from the cache.\n"
    "    cache_creation_input_tokens: The flat total of input tokens written to the cache.\n"
    "    cache_creation: The per-TTL split of cache-creation tokens, when present.\n"
    "    service_tier: The service tier that billed the turn, when present.\n"
    "    inference_geo: The inference geography that served the turn, when present.\n"
    "    server_tool_use: Server-side tool invocation counts, when present.",
    {
        {"input_tokens", [](PyObject*, const UsageRef& r) { return int_to_py(resolve_usage(r).input_tokens); }},
        {"output_tokens", [](PyObject*, const UsageRef& r) { return int_to_py(resolve_usage(r).output_tokens); }},
        {"cache_read_input_tokens",
         [](PyObject*, const UsageRef& r) { return int_to_py(resolve_usage(r).cache_read_input_tokens); }},
        {"cache_creation_input_tokens",
         [](PyObject*, const UsageRef& r) { return int_to_py(resolve_usage(r).cache_creation_input_tokens); }},
        {"cache_creation",
         [](PyObject*, const UsageRef& r) -> PyObject* {
             // Keeps the precondition of cache_creation_of: without this test a view would be made
             // whose attributes have nothing to read.
             if (!resolve_usage(r).cache_creation) Py_RETURN_NONE;
             // Hands on the same reference, so the child resolves the same usage as its parent.
             return make_view(cache_creation_class, r);
         }},
        {"service_tier", [](PyObject*, const UsageRef& r) { return opt_text_to_py(resolve_usage(r).service_tier); }},
        {"inference_geo", [](PyObject*, const UsageRef& r) { return opt_text_to_py(resolve_usage(r).inference_geo); }},
        {"server_tool_use",
         [](PyObject*, const UsageRef& r) -> PyObject* {
             // Same guard as for the cache split, here for server_tool_use_of.
             if (!resolve_usage(r).server_tool_use) Py_RETURN_NONE;
             return make_view(server_tool_use_class, r);
         }},
    }};

// Declared ahead because the slot table of kQuestion takes its address, while the definition needs
// is_numpy_bool first.
PyObject* question_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Must be defined before kQuestion, whose initializer calls class_doc on it: objects in one
// translation unit are initialized in order of definition, so swapping the two would use this one
// before it is constructed. add_meta_methods later hands out the address of its block.
const NativeMethods question_methods{&stubs::class_identity<"re_zizavezozi.models", "Question">,
                                     {
                                         {stubs::kQuestionNew},
                                     },
                                     {__FILE__, __LINE__}};

// Unlike the other views here, this one holds the model::Question itself and not a reference into
// a transcript row, so a Question can exist without any row behind it. The Py_tp_new slot is what
// lets Python code construct one, through question_new. labels is exposed as a tuple, so callers
// cannot change the stored list through it.
const ViewSpec<model::Question> kQuestion{
    "Question",
    question_methods.class_doc(
        "Question",
        "One AskUserQuestion round lifted from a tool-use input's ``questions`` array.\n\n"
    "Attributes:\n"
    "    question: The prompt text shown to the user.\n"
    "    header: The round's short header, or None when the input omits one.\n"
    "    multi_select: Whether the round accepted more than one selection.\n"
    "    labels: The option labels offered, in presentation order."),
    {
        {"question", [](PyObject*, const model::Question& q) { return text_to_py(q.question); }},
        {"header", [](PyObject*, const model::Question& q) { return opt_text_to_py(q.header); }},
        {"multi_select", [](PyObject*, const model::Question& q) { return bool_to_py(q.multi_select); }},
        {"labels", [](PyObject*, const model::Question& q) { return texts_to_tuple(q.labels); }},
    },
    nullptr,
    nullptr,
    false,
    {{Py_tp_new, reinterpret_cast<void*>(&question_new)}}};

// NumPy's boolean scalars count as booleans too.
bool is_numpy_bool(PyObject* value) {
    // Recognizes the type by module and name, which avoids importing NumPy or depending on its
    // headers. Only the value's own type is looked at, not its bases.
    Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__"));
    if (!module) {
        // A failed lookup just means "not a NumPy boolean". The error has to be cleared, because
        // question_new goes on to raise its own, and an exception left set beside a normal result
        // confuses the interpreter.
        PyErr_Clear();
        return false;
    }
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(value)));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    // __module__ can be any object, so the str check must come before the comparison. Both
    // spellings are needed because NumPy releases differ in the name of the scalar type: bool_ in
    // some and bool in others.
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// Arguments are checked in declaration order and the first bad one ends the call with its error
// set, so no partly filled Question reaches Python. The body runs inside guarded because the
// string and vector copies can throw, and a C++ exception must not travel through the
// interpreter's C frames.
PyObject* question_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind_method<stubs::kQuestionClass, stubs::kQuestionNew>(args, kwargs);
        if (!bound) return nullptr;
        model::Question q;
        auto question = arg_str((*bound)[0], "question");
        if (!question) return nullptr;
        q.question = std::string(*question);
        // None leaves q.header at its default, so the getter reports None again. An empty string
        // is not None and is stored as a header.
        if ((*bound)[1] != Py_None) {
            auto header = arg_str((*bound)[1], "header");
            if (!header) return nullptr;
            q.header = std::string(*header);
        }
        PyObject* multi = (*bound)[2];
        if (PyBool_Check(multi)) {
            // Comparing identity is enough: Python has just two bool objects, and bool cannot be
            // subclassed.
            q.multi_select = multi == Py_True;
        } else if (is_numpy_bool(multi)) {
            // Truth testing calls into the object's type and can fail, giving -1, which must not
            // be taken for true.
            int truth = PyObject_IsTrue(multi);
            if (truth < 0) return nullptr;
            q.multi_select = truth != 0;
        } else {
            // Other truthy or falsy values are refused, so multi_select=1 is an error and not
            // True.
            raise_not_instance(multi, "bool", "multi_select");
            return nullptr;
        }
        PyObject* labels = (*bound)[3];
        // A str is itself a sequence, so without the first test labels="ab" would be accepted as
        // the two labels "a" and "b". Sets and plain iterators fail the second test.
        if (PyUnicode_Check(labels) || !PySequence_Check(labels)) {
            raise_not_instance(labels, "Sequence", "labels");
            return nullptr;
        }
        // The length is read once. For a custom sequence this can run Python code and fail with
        // -1. An empty sequence is accepted and gives no labels.
        Py_ssize_t n = PySequence_Size(labels);
        if (n < 0) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Returns a new reference, which Ref releases at the end of each round. If the
            // sequence shrinks meanwhile, this fails and the whole call fails with it; items added
            // later are ignored.
            Ref item = Ref::steal(PySequence_GetItem(labels, i));
            if (!item) return nullptr;
            auto text = arg_str(item.get(), "labels");
            if (!text) return nullptr;
            q.labels.emplace_back(*text);
        }
        // Passes on the type Python gave to __new__ instead of naming the class again.
        return new_native<model::Question>(type, std::move(q));
    });
}

}  // namespace

// Placed after kUsage, which it names, and used by new_usage and the registration below.
static ClassHandle usage_class(&describe_view<UsageRef, kUsage>);
static ClassHandle question_class_handle(&describe_view<model::Question, kQuestion>);

// Returns the handle by reference, so users elsewhere share the one that new_question and
// register_meta_classes use.
ClassHandle& question_class() { return question_class_handle; }

PyObject* new_entry_meta(const EntryRef& ref) { return make_view(entry_meta_class, ref); }
// Does not test for the record itself: for an entry without one, the failure would only surface in
// attribution_of when an attribute is read. new_api_error relies on its caller in the same way.
PyObject* new_attribution(const EntryRef& ref) { return make_view(attribution_class, ref); }
PyObject* new_api_error(const EntryRef& ref) { return make_view(api_error_class, ref); }
// Taking UsageRef by value lets callers pass any of the places a usage can live, such as a whole
// print run or one print message, and one Usage class serves them all.
PyObject* new_usage(UsageRef ref) { return make_view(usage_class, std::move(ref)); }
PyObject* new_question(model::Question question) {
    return make_view(question_class_handle, std::move(question));
}

// Stops at the first failure and returns false; classes added before it stay in the module.
bool register_meta_classes(PyObject* module) {
    return add_class(module, entry_meta_class, "EntryMeta") &&
           add_class(module, attribution_class, "Attribution") &&
           add_class(module, api_error_class, "ApiError") &&
           add_class(module, question_class_handle, "Question") &&
           add_class(module, usage_class, "Usage") &&
           add_class(module, cache_creation_class, "CacheCreation") &&
           add_class(module, server_tool_use_class, "ServerToolUse");
}

}  // namespace rz::py::views

namespace rz::py::views {

// Only Question contributes, as the other views here have attributes but no declared methods. The
// pointer stays valid after the call because question_methods has static storage. Entries already
// in the vector are kept.
void add_meta_methods(std::vector<const stubs::MemberBlock*>& out) {
    out.insert(out.end(), {&question_methods.block()});
}

}  // namespace rz::py::views
