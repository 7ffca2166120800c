// A line's bytes parsed apart from the budget's checks, on whichever thread reads them: its
// event, or the error that stops its source, and the facts deciding it needs (and, for a
// source being indexed, what the index writer takes of it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/scan/engine/walked.hpp"

namespace rz::core::value {
class DomNode;
class TreeNode;
}  // namespace rz::core::value

namespace rz::core::scan {

// What the index writer takes of a line and its event.
struct IndexedLine {
    std::uint64_t digest = 0;
    std::string encoded;
    std::uint64_t content_bytes = 0;
    std::vector<std::uint32_t> quadgrams;  // each once, in the order they first occur
    std::uint64_t quadgram_positions = 0;
};
// What deciding an event needs that depends on the event alone, so that it can be worked
// out where the event is parsed: whether its haystack joins pieces (and then, a pattern at a
// time, whether a piece holds one of the pattern's literals), and its haystack's length.
// And, for a source being indexed, its index line.
struct EventFacts {
    bool joinable = false;
    // Bit i: a piece holds one of pattern i's literals (a query has at most 64 patterns).
    std::uint64_t literal_found = 0;
    std::optional<std::uint64_t> haystack_len;
    std::optional<IndexedLine> indexed;
    // The event's accounted size (its staging footprint in the window).
    std::optional<std::uint64_t> footprint;
    // A line no pattern can match, walked (parse/walk.hpp) instead of built: it has no
    // event, and is staged and decided from these facts alone and never shown.
    std::optional<WalkedEntry> walked;
    // Deciding the walked line takes no holds of its own: they were taken and given back
    // as it was staged, in the one step of the arena its whole pass through the window took.
    bool holds_passed = false;
};

// Events go from the thread that parsed them to the scan's window and on to the thread that
// frees them in a box of their own: an event is some hundred bytes of fields that a move
// would copy at every step.
using EventBox = std::unique_ptr<model::TranscriptEvent>;

// What a line's bytes parse to, apart from the budget's checks: an event, nothing (blank,
// not an object, dropped by the date rule), or the text of the parse error that stops the
// source; or, for a line that was walked, no event and facts that stand for it.
struct LineParse {
    EventBox event;
    std::optional<std::string> error;
    std::optional<EventFacts> facts;
};
// A line's JSON as the entry reader read it, beside its event: the tokenised line or its
// value tree (one of the two), valid while the facts are worked out.
struct LineJson {
    const value::DomNode* dom = nullptr;
    const value::TreeNode* tree = nullptr;
};
// Run on the pool thread that parsed an event; shared read-only by every thread.
struct EventFactsFn {
    std::function<EventFacts(const model::TranscriptEvent&, std::string_view line, const LineJson& json)> built;
    // Tried first on a tokenised line: what it parses to when no pattern can match it (no
    // event, its facts walked), or none when it is to be built and `built` run on it.
    std::function<std::optional<LineParse>(const value::DomNode& line, std::string_view bytes)> walk;

    EventFacts operator()(const model::TranscriptEvent& e, std::string_view line, const LineJson& json) const {
        return built(e, line, json);
    }
};
// With `facts`, the event's facts are worked out too, from the event and its line's JSON.
LineParse parse_line_bytes(std::string_view line, std::size_t readable_after, const EventFactsFn* facts = nullptr);

}  // namespace rz::core::scan
