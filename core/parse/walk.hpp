// What a transcript line holds, read from its tokens without building its entry: a user or
// assistant entry checked member by member as the entry reader checks it, its texts (message
// texts, thinking texts, tool-result contents, ids and names) given as views of the
// tokenised line, and the accounted size the entry the reader builds would have. A search
// whose patterns cannot match the line's texts then needs no more of it than this, and a
// line walked this way allocates nothing of its own: a tool use's input and a tool result's
// texts stay where the tokens hold them, and the walk's room is kept from line to line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/model/entry.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::parse {

// The kinds a walk reads, as TranscriptEvent's variant indexes.
inline constexpr std::uint8_t kWalkedUser = 0;
inline constexpr std::uint8_t kWalkedAssistant = 1;
static_assert(std::is_same_v<std::variant_alternative_t<kWalkedUser, model::TranscriptEvent>, model::UserEntry>);
static_assert(std::is_same_v<std::variant_alternative_t<kWalkedAssistant, model::TranscriptEvent>, model::AssistantEntry>);

// One content block of a walked entry, in the order of the entry's blocks.
struct WalkedBlock {
    enum class Kind : std::uint8_t { text, thinking, tool_result, tool_use, other };
    Kind kind = Kind::other;
    // A text's text, a thinking's thinking, a tool result's content when it is one text.
    std::string_view text;
    // The length of the text; for a tool result, of its content as the reader flattens it.
    std::uint64_t len = 0;
    // A tool result's content of several texts, whose pieces the flattened content joins
    // (for_each_result_text); a tool use's input, read from the tokens. Absent otherwise.
    value::DomNode node;
    // A tool result's tool_use_id; a tool use's id and name.
    std::string_view id;
    std::string_view name;
    // A tool result's denial kind's length (0 without one).
    std::uint64_t denial_len = 0;
    // A tool use without `node`, or a rarer block, read whole as the reader reads it: its
    // place in `whole`.
    std::size_t whole = 0;
};

struct EntryWalk {
    std::uint8_t kind = kWalkedUser;
    // A user's content that is one text, and that text.
    bool plain_content = false;
    std::string_view plain;
    // The entry's content blocks (none for a plain user content).
    std::vector<WalkedBlock> blocks;
    // The rarer blocks, and tool uses whose input the reader rebuilds (repeated keys) or
    // reads more of (questions), as the reader builds them: such a tool use's haystack is its
    // input written as the reader keeps it.
    std::vector<model::ContentBlock> whole;
    // record_accounted_bytes of the entry the reader builds from the line.
    std::uint64_t footprint = 0;
};

// Walks a tokenised line into `out` (its views valid while the tokens and `out` are, until
// the next walk into it); false when the line is not a user or assistant entry that the
// reader reads and keeps: its error, a date out of range and the rarer shapes are the
// reader's to tell. `out` keeps its room from one walk to the next.
bool walk_entry_line(const value::DomNode& line, EntryWalk& out);

}  // namespace rz::core::parse
