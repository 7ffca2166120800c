// Session query selections: a turn selection is an ordered list of windows over activity
// turns; a call selection an ordered list of tool uses with an include-errors flag. The
// operations narrow selections, derive call selections, and answer yes/no, counts, lists
// and texts. Selections borrow the turns and their events; they never copy them.
//
// Event identity: a tool use names the event it came from by a view of that event's
// uuid text, so two events are the same only when that text is the same object. A tool
// use whose event cannot be found where it is looked up is reported as the error "no entry
// found for key" (selections built by these operations never produce one).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/model/entry.hpp"
#include "core/support/regex.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::query {


inline constexpr std::string_view kNoEntryForKey = "no entry found for key";

// [start, end) of a turn's events; 0 <= start <= end <= the turn's event count.
struct TurnWindow {
    const activity::ActivityTurn* turn = nullptr;
    std::size_t start = 0;
    std::size_t end = 0;
    std::span<const model::TranscriptEvent> events() const { return turn->events.subspan(start, end - start); }
    bool operator==(const TurnWindow&) const = default;
};

struct TurnSelection {
    std::vector<TurnWindow> windows;
    // Number of positions: the sum of the windows' lengths.
    std::size_t size() const;
    // Whether any window is non-empty.
    explicit operator bool() const;
};

// The window over a whole turn; a window with other bounds, or an error when they leave the turn.
TurnWindow whole_turn(const activity::ActivityTurn& turn);
support::Result<TurnWindow> make_window(const activity::ActivityTurn& turn, std::size_t start, std::size_t end);
TurnSelection whole_turns(std::span<const activity::ActivityTurn> turns);

struct CallSelection {
    std::vector<const activity::ActivityToolUse*> calls;
    // Set: every call is effective; clear: calls whose result is an error are not.
    bool include_errors = false;
};

// ---- call selections ----

// The effective calls in order.
std::vector<const activity::ActivityToolUse*> select_calls_without_errors(const CallSelection& s);
// Calls whose result is present and an error; flag set.
CallSelection select_calls_with_errors(const CallSelection& s);
// By `match_tool_name` over the tool name as invoked; flag copied.
CallSelection select_calls_named(const CallSelection& s, std::string_view tool_spec);
// Calls with a target path under one of the names (`path_under_any`); flag copied.
CallSelection select_calls_under_dirs(const CallSelection& s, std::span<const std::string> names);
CallSelection select_calls_in_turns(const CallSelection& s, std::span<const std::size_t> turn_indices);
// Calls with a target path whose whole text or file name matches one of the globs; each
// glob is compiled once per call of this function.
CallSelection select_calls_touching_glob(const CallSelection& s, std::span<const std::string> globs);
std::size_t count_selected_calls(const CallSelection& s);
const activity::ActivityToolUse* first_selected_call(const CallSelection& s);  // nullptr: none
const activity::ActivityToolUse* last_selected_call(const CallSelection& s);
// Paths of the edits the effective calls lower to, call then edit order, repeats kept.
std::vector<std::string> collect_edit_paths(const CallSelection& s);
// Target paths of the effective calls, call then path order, repeats kept.
std::vector<std::string> collect_target_paths(const CallSelection& s);

// Conditions on a call's raw input members (an input that is not an object has none).
// The display text of a JSON value (a string as it is, anything else as a Python literal).
using DisplayTextFn = std::string (*)(const value::Value&);
struct InputPattern {
    support::Regex regex;
    DisplayTextFn display = nullptr;  // none: the caller's rendering default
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
// Calls whose raw input is an object satisfying every condition in order; flag copied.
CallSelection select_calls_with_input(const CallSelection& s, std::span<const InputCondition> conditions);

// ---- turn selections ----

support::Result<std::vector<const activity::ActivityToolUse*>> calls_of_turn(const TurnWindow& window);
support::Result<CallSelection> calls_of_turns(const TurnSelection& s);
std::vector<const model::TranscriptEvent*> events_of_turns(const TurnSelection& s);
TurnSelection last_events_of_turns(const TurnSelection& s, std::size_t n);
TurnSelection last_turn_of(const TurnSelection& s);
TurnSelection events_before_last_message(const TurnSelection& s);
support::Result<TurnSelection> events_before_last_call(const TurnSelection& s, std::string_view tool_spec);
support::Result<TurnSelection> events_after_last_call(const TurnSelection& s, std::string_view tool_spec,
                                             std::optional<std::string_view> path_fragment);
std::optional<std::string_view> first_prompt(const TurnSelection& s);
std::string_view user_text(const TurnSelection& s);

support::Result<std::vector<std::string>> edit_paths_of_turns(const TurnSelection& s);
support::Result<std::vector<std::string>> target_paths_of_turns(const TurnSelection& s);
support::Result<std::size_t> count_failed_calls(const TurnSelection& s);
support::Result<std::vector<std::string_view>> bash_commands_of_turns(const TurnSelection& s);
support::Result<bool> bash_command_has_prefix(const TurnSelection& s, std::span<const std::string> words);
support::Result<bool> has_edit_matching_glob(const TurnSelection& s, std::span<const std::string> globs);
support::Result<bool> has_read_containing(const TurnSelection& s, std::string_view fragment);
support::Result<bool> has_successful_call_named(const TurnSelection& s, std::string_view tool_spec);
support::Result<bool> has_skill_in(const TurnSelection& s, std::span<const std::string> skills);
support::Result<bool> marker_without_later_call(const TurnSelection& s, std::string_view marker,
                                       std::span<const std::string> tools);

bool prompt_contains_any(const TurnSelection& s, std::span<const std::string> phrases);
std::string assistant_text_of_turns(const TurnSelection& s, std::size_t last_n, std::size_t max_chars);
bool event_text_contains(std::string_view needle, const model::TranscriptEvent& event);

// One window as its consumers see it: the turn's index, its prompt only when the window
// starts at the turn's start, the window's events and calls.
struct ProjectedWindow {
    std::size_t index = 0;
    std::string_view prompt;
    std::span<const model::TranscriptEvent> events;
    std::vector<const activity::ActivityToolUse*> calls;
};
support::Result<ProjectedWindow> project_window(const TurnWindow& window);

}  // namespace rz::core::query
