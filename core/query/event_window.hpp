// The events of one transcript chosen for showing: by kind name, by a filter spec and by
// failing tool results, then cut by one window: the first n, the last n, a range of raw
// positions, or the last `cap` by default.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/filter/filter_spec.hpp"
#include "core/model/entry.hpp"
#include "core/support/timestamp.hpp"

namespace rz::core::query {

// An event with its position in the transcript.
using SelectedEvent = std::pair<std::size_t, const model::TranscriptEvent*>;

// A user entry carrying a tool result that is an error.
bool has_failing_result(const model::TranscriptEvent& event);

// The events whose kind name is among `kinds` (any when empty), that `spec` keeps (when
// given) and, with `errors`, that carry a failing tool result; in transcript order.
std::vector<SelectedEvent> select_events(const std::vector<model::TranscriptEvent>& events,
                                         const std::vector<std::string>& kinds, const filter::FilterSpec* spec,
                                         bool errors);

// [start, end) of raw positions, either side open.
struct EventRange {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

// "A:B" with each side empty (open) or a signed decimal, blanks around it allowed; none
// for any other text.
std::optional<EventRange> read_event_range(std::string_view text);

// At most one of `head`, `tail` and `range`; with none of them and not `all`, the last
// `cap` events.
struct EventWindow {
    std::optional<std::uint64_t> head;
    std::optional<std::uint64_t> tail;
    std::optional<EventRange> range;
    bool all = false;
    std::size_t cap = 200;
};

// Cuts `selected` to the window; returns how many earlier events the default cap hid.
std::size_t apply_event_window(std::vector<SelectedEvent>& selected, const EventWindow& window);

// A tool use of an assistant entry.
struct AssistantToolUse {
    const model::AssistantEntry* entry = nullptr;
    const model::ToolUseBlock* use = nullptr;
};

// The tool uses of the assistant entries timestamped in [since, until), in transcript order.
std::vector<AssistantToolUse> assistant_tool_uses_between(const std::vector<model::TranscriptEvent>& events,
                                                          const support::Timestamp& since,
                                                          const support::Timestamp& until);

}  // namespace rz::core::query
