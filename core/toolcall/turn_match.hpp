// Turn tool matching: projects one turn of a leased snapshot so that the tool uses whose
// names match a tool spec, and their results, are read in full while every other event is
// only referenced. The snapshot projection is reached through the small interface below,
// which the snapshot service's projection implements.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "core/support/result.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/names.hpp"
#include "core/toolcall/registry.hpp"

namespace rz::core::toolcall {

// What one tool use of a turn offers: its typed call, its tool-use id and its own event index.
template <class U>
concept TurnToolUse = requires(const U& u) {
    { u.call() } -> std::convertible_to<const ToolCall&>;
    { u.tool_use_id() } -> std::convertible_to<std::string_view>;
    { u.event_index() } -> std::convertible_to<std::size_t>;
};

// The view projection as turn tool matching uses it. `Error` is the snapshot error; the
// projection makes its "invalid_request" and "incomplete" kinds. Status-returning members
// give a support::Result<support::Unit, Error>.
template <class P>
concept TurnToolProjection = requires(P& p, const P& cp, std::size_t i, std::string_view id,
                                      std::string_view message) {
    typename P::Error;
    typename P::Turn;
    { cp.turn_count() } -> std::convertible_to<std::size_t>;
    { cp.turn_first_event(i) } -> std::convertible_to<std::size_t>;
    { cp.turn_end_event(i) } -> std::convertible_to<std::size_t>;
    { cp.turn_tool_uses(i) };  // a range of TurnToolUse, in turn order
    { cp.result_event_index(id) } -> std::convertible_to<std::optional<std::size_t>>;
    { cp.max_events() } -> std::convertible_to<std::size_t>;
    { P::invalid_request_error(message) } -> std::convertible_to<typename P::Error>;
    { P::incomplete_error(message) } -> std::convertible_to<typename P::Error>;
    { p.check_request_live() } -> std::same_as<support::Status<typename P::Error>>;
    { p.reference_window_event(i) } -> std::same_as<support::Status<typename P::Error>>;
    { p.read_window_events(i, i) } -> std::same_as<support::Status<typename P::Error>>;
    { p.assemble_turn_activity(i) } -> std::same_as<support::Result<typename P::Turn, typename P::Error>>;
};

struct ToolUseLookup {
    std::string_view name;
    std::size_t event_index = 0;
    std::optional<std::size_t> result_index;
};

template <class P, class U>
ToolUseLookup tool_use_lookup(const P& projection, const U& use) {
    return ToolUseLookup{tool_call_name(use.call()), static_cast<std::size_t>(use.event_index()),
                         projection.result_event_index(use.tool_use_id())};
}

template <TurnToolProjection P>
support::Result<typename P::Turn, typename P::Error> match_turn_tool_uses(P& projection, std::size_t turn,
                                                                          std::string_view tool_spec) {
    using Error = typename P::Error;
    if (turn >= projection.turn_count()) return Error(P::invalid_request_error("turn index out of range"));
    RZ_TRY(projection.check_request_live());
    const std::size_t first = projection.turn_first_event(turn);
    const std::size_t end = projection.turn_end_event(turn);
    const std::size_t n = end > first ? end - first : 0;
    if (n > projection.max_events()) return Error(P::incomplete_error("event_limit"));

    std::set<std::size_t> selected;
    // One registry for the whole matching, restored on every way out.
    {
        ScopedToolRegistry pin(current_tool_registry());
        const NameSet names = expand_tool_spec(tool_spec);
        for (const auto& use : projection.turn_tool_uses(turn)) {
            ToolUseLookup found = tool_use_lookup(projection, use);
            RZ_TRY(projection.check_request_live());
            if (tool_name_in_set(found.name, names)) {
                selected.insert(found.event_index);
                if (found.result_index) selected.insert(*found.result_index);
            }
        }
    }

    for (std::size_t i = first; i < end; ++i)
        if (!selected.count(i)) RZ_TRY(projection.reference_window_event(i));
    for (const auto& use : projection.turn_tool_uses(turn)) {
        auto result = projection.result_event_index(use.tool_use_id());
        if (result && !selected.count(*result)) RZ_TRY(projection.reference_window_event(*result));
    }
    for (std::size_t i : selected) RZ_TRY(projection.read_window_events(i, i + 1));
    return projection.assemble_turn_activity(turn);
}

}  // namespace rz::core::toolcall
