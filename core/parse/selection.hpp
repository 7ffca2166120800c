// Event selection helpers: a selection of a session's tool calls, narrowed step by step
// (by errors, name, path, turn, glob, input) and then counted, taken first or last, or
// collected into file paths. Selections borrow the calls; they never copy them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/support/regex.hpp"
#include "core/toolcall/types.hpp"
#include "core/value/value.hpp"

namespace rz::core::parse {

// One tool call of a session turn, as the query code pairs it with its result.
struct TurnCall {
    const toolcall::ToolCall* call = nullptr;
    std::optional<bool> result_is_error;  // none: no result matched the call
    const void* turn = nullptr;           // the turn it belongs to, compared by identity
};

struct CallSelection {
    std::vector<const TurnCall*> calls;
    // Set: failed calls count in the terminal operations; clear: they are left out there.
    bool keep_errors = true;
};

// The display text of a JSON value: a string as it is, any other value in its
// Python-style form. Supplied by the caller's rendering code.
using DisplayTextFn = std::string (*)(const value::Value&);

struct InputPattern {
    support::Regex regex;
    DisplayTextFn display = nullptr;
};
struct InputEquals {
    value::Value value;
};
struct InputPredicate {
    std::function<bool(const value::Value&)> test;
};
struct InputCondition {
    std::string member;
    std::variant<InputPattern, InputEquals, InputPredicate> test;
};

CallSelection select_all_calls(std::span<const TurnCall* const> calls);
std::vector<const TurnCall*> select_calls_without_errors(const CallSelection& selection);
std::size_t count_selected_calls(const CallSelection& selection);
bool any_call_without_errors(const CallSelection& selection);
const TurnCall* first_selected_call(const CallSelection& selection);  // nullptr: none
const TurnCall* last_selected_call(const CallSelection& selection);
// The calls with a result that is an error; keep_errors set whatever the input's flag.
CallSelection select_calls_with_errors(const CallSelection& selection);
// By `match_tool_name` over the tool name as invoked.
CallSelection select_calls_named(const CallSelection& selection, std::string_view tool_spec);
// A target file begins with a fragment or contains "/" followed by it.
CallSelection select_calls_under_paths(const CallSelection& selection, std::span<const std::string> fragments);
CallSelection select_calls_in_turns(const CallSelection& selection, std::span<const void* const> turns);
// A target file's full path, or its last non-empty "/" segment, matches a glob.
CallSelection select_calls_touching_glob(const CallSelection& selection, std::span<const std::string> globs);
// The raw input is an object and satisfies every condition, in order.
CallSelection select_calls_with_input(const CallSelection& selection, std::span<const InputCondition> conditions);

// Paths of the edits the effective calls lower to, call order then edit order, repeats kept.
std::vector<std::string> collect_touched_files(const CallSelection& selection);
// Target files of the effective calls, call order then patch order, repeats kept.
std::vector<std::string> collect_target_files(const CallSelection& selection);

// The target files of one call: the edited, written, read or notebook path, or each
// patched file of an ApplyPatch call.
std::vector<std::string_view> call_target_files(const toolcall::ToolCall& call);

// Whether the glob matches the whole text: "*" any run of characters ("/" included), "?"
// one character, "[...]" a class negated by a leading "!" or "^", anything else literal.
bool glob_matches(std::string_view text, std::string_view glob);
// The path begins with one of the fragments or contains "/" followed by one of them.
bool path_under_any(std::string_view path, std::span<const std::string> fragments);

}  // namespace rz::core::parse
