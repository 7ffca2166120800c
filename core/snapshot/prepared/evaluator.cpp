// Answering each kind of prepared query from a source's stored facts: tool calls, read
// paths and globs, command prefixes and skills, the query's members read strictly.
#include "core/snapshot/prepared/evaluator.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/query/glob.hpp"
#include "core/shell/analysis.hpp"
#include "core/shell/parser.hpp"
#include "core/snapshot/budget/readers.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/regex.hpp"
#include "core/toolcall/names.hpp"

namespace rz::core::snapshot_prepared {

using status::Error;
using status::Result;

// ---- Readers of stored facts and query members (kind invalid_request) ----

std::optional<std::string_view> prepared_call_name(const value::Value& entry) {
    // A stored call is an array with the name first and the list of paths second, as in ["Read",
    // ["a.txt"]]. An entry without a text name yields nothing instead of an error, and the callers
    // here pass over it.
    if (!entry.is_array() || entry.size() == 0 || !entry.as_array()[0].is_string()) return std::nullopt;
    return entry.as_array()[0].as_string();
}

Result<std::span<const value::Value>> prepared_call_paths(const value::Value& entry) {
    // Stricter than the name: a call without a list of paths is an error, so damaged facts are not
    // mistaken for a call that read nothing.
    if (!entry.is_array() || entry.size() < 2 || !entry.as_array()[1].is_array())
        return Error::invalid_request("prepared call paths missing");
    // The span refers to the entry's own array, so `entry` must outlive it.
    return entry.as_array()[1].as_array();
}

Result<std::string_view> require_query_str(const value::Value& object, std::string_view name) {
    const value::Value* member = object.find(name);
    // An absent member and one of the wrong type give the same error, which names the member.
    if (member == nullptr || !member->is_string())
        return Error::invalid_request("missing or invalid " + std::string(name));
    return member->as_string();
}

Result<std::vector<std::string_view>> require_query_str_list(const value::Value& object, std::string_view name) {
    const value::Value* member = object.find(name);
    if (member == nullptr || !member->is_array())
        return Error::invalid_request("missing or invalid " + std::string(name));
    return snapshot_budget::read_string_list_member(member->as_array(), name);
}

namespace {

// The kind a prepared query names, when it is a text.
struct PreparedQueryKind : codec::TreeRecord<status::Error> {
    // Stays empty when the kind is not a text, which evaluate_prepared_query reports as "missing
    // or invalid kind".
    std::optional<std::string_view> kind;
};
constexpr auto kPreparedQueryKind = codec::record<PreparedQueryKind>(
    "PreparedQuery", snapshot_budget::kRequestFamily,
    codec::field("kind", &PreparedQueryKind::kind, snapshot_budget::request_text_if_string));


using status::Error;
using status::ErrorKind;
using status::Result;
using snapshot_records::PreparedFacts;

Error invalid(std::string message) { return {std::move(message), ErrorKind::invalid_request}; }

// Null stands for both an absent member and one that is not an array; each caller turns it into
// its own error.
const value::Value* array_member(const value::Value& inputs, std::string_view name) {
    const value::Value* v = inputs.find(name);
    return v != nullptr && v->is_array() ? v : nullptr;
}

// Walks the paths of the calls matching "Read" until `matches` accepts one.
template <class Matches>
Result<bool> any_read_path(const value::Value& calls, Matches&& matches) {
    for (const value::Value& call : calls.as_array()) {
        const std::optional<std::string_view> name = prepared_call_name(call);
        // Calls without a name or of another tool are skipped before their paths are looked at, so
        // only a matching call can fail for lacking them.
        if (!name || !toolcall::match_tool_name(*name, "Read")) continue;
        Result<std::span<const value::Value>> paths = prepared_call_paths(call);
        // Ends the whole query, but only when reached: an earlier path that matched has already
        // answered true.
        if (!paths) return std::move(paths).error();
        for (const value::Value& path : *paths)
            if (path.is_string() && matches(path.as_string())) return true;
    }
    return false;
}

std::vector<query::CompiledGlob> compile_value_globs(const std::vector<std::string_view>& values) {
    // The views are copied because compile_globs is given a vector of strings.
    const std::vector<std::string> owned(values.begin(), values.end());
    return query::compile_globs(owned);
}

// False for an empty list, so a query without globs matches no path.
bool any_glob(const std::vector<query::CompiledGlob>& globs, std::string_view path) {
    for (const query::CompiledGlob& glob : globs)
        if (query::path_matches_glob(path, glob)) return true;
    return false;
}

bool command_starts_with(std::string_view text, const std::vector<std::string_view>& values) {
    const shell::CommandLine line = shell::build_command_line(text);
    for (const shell::Part& part : line.parts) {
        // Each part of the line is tested by itself, after its argument list has been unwrapped,
        // so the prefix may match a later command in the line.
        const std::vector<std::string> argv = shell::unwrap_argv(part.command, shell::command_argv(part.command));
        // std::equal is given no end for argv, so this test keeps it from reading past a shorter
        // one.
        if (argv.size() < values.size()) continue;
        // Compares whole words: [git, commit] matches the arguments git commit -m, while [git,
        // com] does not.
        if (std::equal(values.begin(), values.end(), argv.begin())) return true;
    }
    return false;
}

bool skill_matches(std::string_view skill, const std::vector<std::string_view>& values, bool suffix) {
    for (const std::string_view v : values) {
        if (skill == v) return true;
        if (suffix) {
            // Cuts at the first colon only: "a:b" matches the value "b", but "a:b:c" matches "b:c"
            // and not "c". The full name, compared above, matches in either mode.
            const std::size_t colon = skill.find(':');
            if (colon != std::string_view::npos && skill.substr(colon + 1) == v) return true;
        }
    }
    return false;
}

// Keep this list in step with the branches of evaluate: a kind listed here without a branch there
// would be answered as has_override.
constexpr std::array<std::string_view, 11> kKinds = {
    "has_tool",    "has_read",          "has_read_glob", "has_edit",         "has_edit_to", "has_command",
    "has_command_regex", "has_skill", "has_skill_suffix", "has_error", "has_override"};

Result<bool> evaluate(std::string_view kind, const value::Value& query, const PreparedFacts& facts,
                              const value::Value& calls) {
    const value::Value& inputs = facts.inputs;
    if (kind == "has_tool") {
        // Read before the calls are walked, so a bad query fails even when there are no calls.
        const std::string_view pattern = RZ_TRY(require_query_str(query, "pattern"));
        for (const value::Value& call : calls.as_array()) {
            const std::optional<std::string_view> name = prepared_call_name(call);
            if (name && toolcall::match_tool_name(*name, pattern)) return true;
        }
        return false;
    }
    if (kind == "has_read") {
        const std::string_view pattern = RZ_TRY(require_query_str(query, "pattern"));
        // A plain, case-sensitive substring test; an empty pattern accepts the first text path of
        // a Read call.
        return any_read_path(calls, [&](std::string_view path) { return path.find(pattern) != std::string_view::npos; });
    }
    if (kind == "has_read_glob") {
        const std::vector<query::CompiledGlob> globs = compile_value_globs(RZ_TRY(require_query_str_list(query, "values")));
        return any_read_path(calls, [&](std::string_view path) { return any_glob(globs, path); });
    }
    if (kind == "has_edit") {
        const value::Value* edits = array_member(inputs, "edited_files");
        // A missing list is an error, while an empty one is a valid answer of false.
        if (edits == nullptr) return invalid("prepared edits missing");
        return !edits->as_array().empty();
    }
    if (kind == "has_edit_to") {
        const std::vector<query::CompiledGlob> globs = compile_value_globs(RZ_TRY(require_query_str_list(query, "values")));
        const value::Value* edits = array_member(inputs, "edited_files");
        if (edits == nullptr) return invalid("prepared edits missing");
        for (const value::Value& edit : edits->as_array()) {
            const value::Value* path = edit.find("path");
            // An edit without a text path is passed over rather than failing the query.
            if (path != nullptr && path->is_string() && any_glob(globs, path->as_string())) return true;
        }
        return false;
    }
    if (kind == "has_command") {
        const std::vector<std::string_view> values = RZ_TRY(require_query_str_list(query, "values"));
        const value::Value* commands = array_member(inputs, "commands");
        if (commands == nullptr) return invalid("prepared commands missing");
        // An empty prefix would equal the start of any command part, so it is answered here. The
        // check follows the one for missing commands, which is therefore still reported.
        if (values.empty()) return false;
        for (const value::Value& command : commands->as_array())
            if (command.is_string() && command_starts_with(command.as_string(), values)) return true;
        return false;
    }
    if (kind == "has_command_regex") {
        const std::string_view pattern = RZ_TRY(require_query_str(query, "pattern"));
        // The caller's pattern runs under the engine's match limits.
        auto regex = support::Regex::compile(pattern);
        // A pattern that does not compile is the request's fault, so the engine's message is
        // returned as invalid_request.
        if (!regex) return invalid(regex.error().message);
        const value::Value* commands = array_member(inputs, "commands");
        if (commands == nullptr) return invalid("prepared commands missing");
        for (const value::Value& command : commands->as_array()) {
            if (!command.is_string()) continue;
            support::Result<bool> found = regex->is_match(command.as_string());
            // A match the engine gives up on is an error, not a "no match" that would let the
            // search go on to a wrong answer.
            if (!found) return invalid(found.error().message);
            if (*found) return true;
        }
        return false;
    }
    // The two kinds differ only in the flag handed to skill_matches.
    if (kind == "has_skill" || kind == "has_skill_suffix") {
        const std::vector<std::string_view> values = RZ_TRY(require_query_str_list(query, "values"));
        const value::Value* skills = array_member(inputs, "skills");
        if (skills == nullptr) return invalid("prepared skills missing");
        for (const value::Value& skill : skills->as_array())
            if (skill.is_string() && skill_matches(skill.as_string(), values, kind == "has_skill_suffix")) return true;
        return false;
    }
    // Answered from a stored flag, with no further query members read.
    if (kind == "has_error") return facts.has_error;
    // has_override
    if (!facts.override_events)
        return Error{"prepared override text exceeded its bound", ErrorKind::incomplete};
    // Read after the check that the events exist, so facts without them give the incomplete error
    // even when the query is malformed too.
    const std::string_view token = RZ_TRY(require_query_str(query, "token"));
    const std::vector<std::string_view> invalidated_by = RZ_TRY(require_query_str_list(query, "invalidated_by"));
    const auto& events = *facts.override_events;
    // Walks back to the last event containing the token and stops one past its index; 0 means none
    // has it. With four events and the token in 0 and 2, `at` ends as 3.
    std::size_t at = events.size();
    while (at > 0 && events[at - 1].text.find(token) == std::string::npos) --at;
    if (at == 0) return false;
    // Starts after the token's own event, so tools recorded in that event do not cancel the
    // override. In the example above only event 3 is examined.
    for (std::size_t i = at; i < events.size(); ++i)
        for (const std::string& tool : events[i].tools)
            for (const std::string_view spec : invalidated_by)
                if (toolcall::match_tool_name(tool, spec)) return false;
    // The token was found and no later tool cancelled it; with an empty invalidated_by list the
    // token alone decides.
    return true;
}

}  // namespace

Result<bool> evaluate_prepared_query(const value::Value& query, const PreparedFacts& facts) {
    const std::optional<std::string_view> named = codec::read_tree(query, kPreparedQueryKind).kind;
    if (!named) return invalid("missing or invalid kind");
    const std::string_view kind = *named;
    // The inputs must be an object before a member is looked up in them.
    const value::Value* calls = facts.inputs.is_object() ? array_member(facts.inputs, "calls") : nullptr;
    // Required for every kind, even those such as has_error that never look at the calls, and
    // reported ahead of an unsupported kind.
    if (calls == nullptr) return invalid("prepared calls missing");
    if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end())
        return invalid("unsupported prepared query " + std::string(kind));
    // The kind is now known to be listed, which evaluate relies on when it treats its last case as
    // has_override without testing.
    return evaluate(kind, query, facts, *calls);
}

}  // namespace rz::core::snapshot_prepared
