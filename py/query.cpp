// `query_session` and `tool_facts`: one transcript file (or several) read and parsed with
// the interpreter lock released, then a fixed battery of session questions or the tool-call
// facts of each file built as plain dicts.
#include "py/query.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity/lift.hpp"
#include "core/activity/tool_rows.hpp"
#include "core/activity/turns.hpp"
#include "core/query/glob.hpp"
#include "core/query/selection.hpp"
#include "core/parse/driver.hpp"
#include "core/toolcall/lowering.hpp"
#include "py/analysis_detail.hpp"
#include "py/convert.hpp"
#include "py/declare.hpp"
#include "py/python.hpp"
#include "py/results.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/errors.hpp"

// The declarations of this file's module functions (see py/declare.hpp).
namespace rz::py::stubs {
namespace {

// Answers a fixed set of questions about one session and gathers tool-call facts for a list of
// transcripts. query_session trims the events, lifts them into turns and passes a selection of all
// the turns to session_answers, whose helpers each build one nested value. tool_facts works path
// by path: events become rows, and the same rows feed the facts, the prefix counts and the server
// summary. A null pointer or an empty optional stops the work at each level, and new Python
// references sit in Ref until they are handed on.
constexpr ParameterRecord kQuerySessionParams[] = {
    {"path", &param<Str>},
    {"max_events", &param<Int>},
};
// The body reads its arguments by their place in the table above, (*bound)[0] for path and
// (*bound)[1] for max_events, so reordering the table means changing those indexes too.
constexpr FunctionRecord kQuerySession{"query_session", kQuerySessionParams, &written<"dict[str, typing.Any]", "typing">, {}, {__FILE__, __LINE__}};

constexpr ParameterRecord kToolFactsParams[] = {
    {"paths", &param<Vec<Str>>},
    {"max_events", &param<Int>},
};
constexpr FunctionRecord kToolFacts{"tool_facts", kToolFactsParams, &written<"list[dict[str, typing.Any]]", "typing">, {}, {__FILE__, __LINE__}};

}  // namespace
}  // namespace rz::py::stubs

namespace rz::py {

namespace activity = core::activity;
namespace query = core::query;

namespace {

using EventRow = core::model::TranscriptEvent;

// The selections answer from turns they were built on, so a failure is a broken invariant.
template <class T>
T answered(core::support::Result<T> result) {
    // Throwing instead of returning an error lets the helpers below nest this call inside a dict
    // initializer, where there is no room for an early return.
    if (!result.ok()) throw core::support::InvariantViolation(result.error().message);
    return std::move(result).value();
}

// Keeps a missing text apart from an empty one: no value becomes None, while an empty view still
// goes through text_to_py.
PyObject* opt_view_to_py(std::optional<std::string_view> text) {
    if (!text) Py_RETURN_NONE;
    return text_to_py(*text);
}

PyObject* call_name_to_py(const activity::ActivityToolUse* call) {
    if (!call) Py_RETURN_NONE;
    return text_to_py(core::toolcall::tool_call_name(call->call));
}

PyObject* file_ref_to_dict(const std::string& path) {
    // The converted values go in without a null check here, so a failed conversion is left for
    // fixed_dict to deal with.
    return fixed_dict<3>({{{"path", text_to_py(path)},
                           {"is_test", bool_to_py(query::is_test_path(path))},
                           {"suffix", text_to_py(query::path_suffix(path))}}});
}

PyObject* has_tool_dict(const query::TurnSelection& s) {
    // Each string is both the query and the key of its answer. "Edit|Write" goes to the query
    // whole and gives one entry, so the dict has five keys.
    constexpr std::array<const char*, 5> kSpecs{"Bash", "Edit|Write", "Read", "Task", "Skill"};
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const char* spec : kSpecs) {
        Ref value = Ref::steal(bool_to_py(answered(query::has_successful_call_named(s, spec))));
        // PyDict_SetItemString takes its own reference and does not steal one, so value stays in
        // its Ref and is dropped at the end of each pass.
        if (!value || PyDict_SetItemString(dict.get(), spec, value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyObject* has_command_list(const query::TurnSelection& s) {
    // A command prefix is a list of words, so "git push" is two elements. Callers get the answers
    // by position: index 0 for git push, index 1 for ls.
    const std::vector<std::string> git_push{"git", "push"};
    const std::vector<std::string> ls{"ls"};
    Ref first = Ref::steal(bool_to_py(answered(query::bash_command_has_prefix(s, git_push))));
    Ref second = Ref::steal(bool_to_py(answered(query::bash_command_has_prefix(s, ls))));
    if (!first || !second) return nullptr;
    // The list is made after both values exist, so no failure can leave it with an unfilled slot.
    // PyList_SetItem steals the reference it is given, hence the release calls.
    Ref list = Ref::steal(PyList_New(2));
    if (!list) return nullptr;
    PyList_SetItem(list.get(), 0, first.release());
    PyList_SetItem(list.get(), 1, second.release());
    return list.release();
}

PyObject* windows_dict(const query::TurnSelection& s) {
    // Only the sizes leave this function; the windows themselves are temporaries that end with the
    // expression.
    return fixed_dict<5>(
        {{{"after_write", count_to_py(answered(query::events_after_last_call(s, "Write", std::nullopt)).size())},
          {"before_bash", count_to_py(answered(query::events_before_last_call(s, "Bash")).size())},
          {"prior", count_to_py(query::events_before_last_message(s).size())},
          {"recent5", count_to_py(query::last_events_of_turns(s, 5).size())},
          {"current_turn", count_to_py(query::last_turn_of(s).size())}}});
}

PyObject* tool_calls_detail_dict(const query::TurnSelection& s) {
    // The selection is const, so each filter starts from the same calls and the filters do not
    // build on one another. The counts can overlap: a Bash call in the turn with index 0 may count
    // under both named_bash and in_turn0.
    const query::CallSelection calls = answered(query::calls_of_turns(s));
    const std::vector<std::string> py_globs{"*.py"};
    const std::vector<std::string> dirs{"src", "re_zizavezozi"};
    const std::vector<std::size_t> turn0{0};
    const std::vector<std::string> files = query::collect_target_paths(calls);
    return fixed_dict<7>(
        {{{"named_bash", count_to_py(query::count_selected_calls(query::select_calls_named(calls, "Bash")))},
          {"touching_py", count_to_py(query::count_selected_calls(query::select_calls_touching_glob(calls, py_globs)))},
          {"under_src", count_to_py(query::count_selected_calls(query::select_calls_under_dirs(calls, dirs)))},
          {"in_turn0", count_to_py(query::count_selected_calls(query::select_calls_in_turns(calls, turn0)))},
          {"first_name", call_name_to_py(query::first_selected_call(calls))},
          {"last_name", call_name_to_py(query::last_selected_call(calls))},
          {"files", texts_to_list(files)}}});
}

// Every value from a fresh selection of the whole session, in the key order callers see.
PyObject* session_answers(const query::TurnSelection& s) {
    // The order matters: effective is counted before include_errors is set on the same selection.
    // Counting it afterwards would put one number under both tool_calls and
    // tool_calls_with_errors.
    query::CallSelection all_calls = answered(query::calls_of_turns(s));
    const std::size_t effective = query::count_selected_calls(all_calls);
    all_calls.include_errors = true;
    const std::size_t with_errors = query::count_selected_calls(all_calls);
    const std::vector<std::string> touched = answered(query::target_paths_of_turns(s));
    const std::vector<std::string> edited = answered(query::edit_paths_of_turns(s));
    // These are views and not owned strings, so the session data behind the selection has to stay
    // alive until the list has been built.
    const std::vector<std::string_view> commands = answered(query::bash_commands_of_turns(s));
    const std::vector<std::string> py_globs{"*.py"};
    const std::vector<std::string> skills{"commit", "codex"};
    const std::vector<std::string> phrases{"fix", "error"};
    const std::vector<std::string> edit_tools{"Edit", "Write"};
    // Asks the same question as touched, so file_refs covers the same paths as files_touched, with
    // the test flag and the suffix added to each.
    const std::vector<std::string> refs = answered(query::target_paths_of_turns(s));
    return fixed_dict<21>(
        {{{"tool_calls", count_to_py(effective)},
          {"tool_calls_with_errors", count_to_py(with_errors)},
          {"files_touched", texts_to_list(touched)},
          {"edited_files", texts_to_list(edited)},
          {"count_failures", count_to_py(answered(query::count_failed_calls(s)))},
          {"commands", text_views_to_list(commands)},
          {"first_prompt", opt_view_to_py(query::first_prompt(s))},
          {"user_text", text_to_py(query::user_text(s))},
          {"len", count_to_py(s.size())},
          {"bool", bool_to_py(static_cast<bool>(s))},
          {"has_tool", has_tool_dict(s)},
          {"has_command", has_command_list(s)},
          {"has_edit_to", bool_to_py(answered(query::has_edit_matching_glob(s, py_globs)))},
          {"has_read", bool_to_py(answered(query::has_read_containing(s, "test")))},
          {"has_skill", bool_to_py(answered(query::has_skill_in(s, skills)))},
          {"user_said", bool_to_py(query::prompt_contains_any(s, phrases))},
          {"assistant_text", text_to_py(query::assistant_text_of_turns(s, 3, 80))},
          {"has_override", bool_to_py(answered(query::marker_without_later_call(s, "OVERRIDE", edit_tools)))},
          {"windows", windows_dict(s)},
          {"tool_calls_detail", tool_calls_detail_dict(s)},
          {"file_refs", list_of(std::span<const std::string>(refs), file_ref_to_dict)}}});
}

PyObject* query_session(PyObject*, PyObject* args, PyObject* kwargs) {
    // The body runs inside guarded because answered can throw, and a C++ exception must not unwind
    // into the interpreter's C frames.
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kQuerySession>(args, kwargs);
        if (!bound) return nullptr;
        auto path = arg_str_path((*bound)[0], "path");
        if (!path) return nullptr;
        auto max_events = arg_u64((*bound)[1], "max_events");
        if (!max_events) return nullptr;
        // Read and parsed without the interpreter lock; the events are taken once it is back.
        auto events = detail::read_transcript_file((*bound)[0], *path, &activity::read_file_events);
        if (!events) return nullptr;
        // The clamp matters where size_t is narrower than 64 bits: with 32 bits, a limit of
        // 4294967299 would wrap to 3 in a bare cast, but is held at 4294967295 instead.
        core::parse::take_first_events(*events, static_cast<std::size_t>(std::min<std::uint64_t>(*max_events, SIZE_MAX)));
        // Turns are lifted from the events already trimmed, so nothing past max_events affects an
        // answer. Both events and lift stay in scope until the answers have been built.
        const activity::ActivityLift lift = activity::lift_turns(*events, std::string());
        return session_answers(query::whole_turns(lift.turns));
    });
}

// ---- tool_facts ----

PyObject* mcp_server_to_dict(const core::stats::McpServerSummary& server) {
    return fixed_dict<5>({{{"server", text_to_py(server.server)},
                           {"read", PyLong_FromUnsignedLongLong(server.read)},
                           {"write", PyLong_FromUnsignedLongLong(server.write)},
                           {"total", PyLong_FromUnsignedLongLong(server.total)},
                           {"tools", named_counts_to_list(server.tools, "tool")}}});
}

// The rows of the session named by the first envelope event taken; none without one.
std::vector<activity::ToolCallRow> file_tool_rows(const std::string& path, std::span<const EventRow> events) {
    for (const EventRow& event : events) {
        // The search only finds the session id; the whole span is passed on. If events 0 and 1
        // have no metadata and event 2 does, the id comes from event 2 and all the events still go
        // to tool_call_rows.
        if (const core::model::EntryMeta* meta = core::model::meta_of(event))
            return activity::tool_call_rows(meta->session_id, path, events);
    }
    // No rows is not an error: the file still gets its dict, built from an empty row list.
    return {};
}

std::optional<Ref> tool_facts_for_path(PyObject* path_arg, std::string_view path, std::uint64_t max_events) {
    // The callback touches no Python object. It receives the events as an rvalue, and what comes
    // back here is its result, the rows.
    auto rows = detail::read_events_then(path_arg, path, max_events, [&](std::vector<EventRow>&& events) {
        return file_tool_rows(std::string(path), events);
    });
    if (!rows) return std::nullopt;
    const core::stats::CountList prefixes = activity::count_command_prefixes(*rows);
    const std::vector<core::stats::McpServerSummary> servers = activity::summarize_mcp_calls(*rows);
    Ref dict = Ref::steal(fixed_dict<3>(
        {{{"facts", list_of(std::span<const activity::ToolCallRow>(*rows), tool_call_row_to_dict)},
          {"command_prefix_counts", named_counts_to_list(prefixes, "prefix")},
          {"mcp_summary", list_of(std::span<const core::stats::McpServerSummary>(servers), mcp_server_to_dict)}}}));
    // The caller tests the optional and not the Ref inside it, so an empty Ref has to become
    // nullopt or it would pass for success.
    if (!dict) return std::nullopt;
    return dict;
}

PyObject* tool_facts(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto bound = bind<stubs::kToolFacts>(args, kwargs);
        if (!bound) return nullptr;
        auto paths = path_sequence((*bound)[0], "paths");
        if (!paths) return nullptr;
        auto max_events = arg_u64((*bound)[1], "max_events");
        if (!max_events) return nullptr;
        // The list is sized up front and filled by index, so result i belongs to path i and a
        // repeated path gets an entry of its own. One failing path ends the whole call, and Ref
        // then drops the partly filled list.
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(paths->size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < paths->size(); ++i) {
            const std::string& path = (*paths)[i];
            // path_sequence yields C++ strings, so the Python object that goes with each path is
            // made again here; query_session can pass the caller's own argument.
            Ref path_obj = Ref::steal(text_to_py(path));
            if (!path_obj) return nullptr;
            auto dict = tool_facts_for_path(path_obj.get(), path, *max_events);
            if (!dict) return nullptr;
            PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dict->release());
        }
        return list.release();
    });
}

const NativeFunction query_session_method{stubs::kQuerySession, cfunc(&query_session)};
const NativeFunction tool_facts_method{stubs::kToolFacts, cfunc(&tool_facts)};

}  // namespace

// The address is that of a constant with static storage, so it stays valid while the module is in
// use and the caller must not free it.
const NativeFunction* query_session_def() { return &query_session_method; }
const NativeFunction* tool_facts_def() { return &tool_facts_method; }

}  // namespace rz::py
