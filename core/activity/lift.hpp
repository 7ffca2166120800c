// Activity lifting over a transcript file, an event list the caller holds, and the tail
// of a live session: turns with their tool uses, and for a file the overlaps between
// edits of the same file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/support/result.hpp"

namespace rz::core::activity {

// The ids view the events the edits were lifted from.
struct EditOverlap {
    std::string_view a_tool_use_id;
    std::string_view b_tool_use_id;
    double overlap = 0.0;
    bool operator==(const EditOverlap&) const = default;
};

struct FileLift {
    // The taken events; `lift` and `result_index` refer into them.
    std::shared_ptr<const std::vector<model::TranscriptEvent>> events;
    ActivityLift lift;  // label empty
    std::vector<ToolResultEntry> result_index;
    std::vector<EditOverlap> overlaps;
};

// Why a file lift failed: the file could not be read (`os_error` holds the errno), or a
// line could not be read (`os_error` 0, `error` the entry reader's error).
struct FileLiftFailure {
    int os_error = 0;
    support::Error error;
};

// Reads and parses the file as a Torvane Code transcript (no Codex detection): every event.
support::Result<std::vector<model::TranscriptEvent>, FileLiftFailure> read_file_events(const std::string& path);

// The file's events as above, then its first `max_events` by `take_first_events`.
support::Result<std::vector<model::TranscriptEvent>, FileLiftFailure> read_taken_events(const std::string& path,
                                                                                        std::size_t max_events);

// The file lift after the read: takes the file's events in order until `max_events` are
// taken (envelope events dated before the year 1 are left out and not counted), lifts them
// and rates every pair of edits i < j on byte-equal paths. Apart from the read, so that a
// caller may read and parse under other conditions than it lifts.
FileLift lift_file_events(std::vector<model::TranscriptEvent> events, std::size_t max_events);

// Every pair i < j of the edits whose paths are byte-equal, in order of i then j, with the
// largest overlap of i's hunks against j's.
std::vector<EditOverlap> edit_overlaps(const std::vector<ActivityEdit>& edits);

struct EventToolUse {
    std::size_t event_idx = 0;
    std::string_view tool_use_id;
    std::optional<std::size_t> result_event_idx;
    bool operator==(const EventToolUse&) const = default;
};

struct EventTurn {
    std::string prompt;
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive
    std::optional<std::size_t> started_idx;  // first envelope event in [start, end)
    std::optional<std::size_t> ended_idx;    // last envelope event in [start, end)
    std::vector<EventToolUse> tool_uses;
    bool operator==(const EventTurn&) const = default;
};

// Tool-use id to the index of the user event carrying its (last) result.
using ResultMap = std::unordered_map<std::string_view, std::size_t>;
ResultMap build_result_map(Events events);

std::vector<EventTurn> lift_activity_events(Events events, const OpenerFlags* flags, const ResultMap& results);
std::vector<EventTurn> lift_activity_from_events(Events events, const OpenerFlags* flags = nullptr);

struct ActivityTail {
    std::vector<EventTurn> turns;
    std::vector<std::pair<std::string_view, std::size_t>> results;  // by ascending event index
    bool continued = false;
};

// `open_turn`: the events may continue a turn that opened before the first of them.
ActivityTail lift_activity_tail(Events events, const OpenerFlags* flags, bool open_turn);
// The same turns without their tool uses, and no results: for an index that types and
// answers its own tool uses.
ActivityTail lift_turn_tail(Events events, const OpenerFlags* flags, bool open_turn);

}  // namespace rz::core::activity
