// What a transcript line holds, read from its tokens without building the texts of its
// content: a user or assistant entry with every member read as the entry reader reads it,
// but with its message texts, thinking texts and tool-result contents left empty (each
// given beside it as a view of the tokenised line) and no copy of the line's
// toolUseResult; and the accounted size the whole entry would have. A search whose
// patterns cannot match the line's texts then needs no more of it than this.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"

namespace rz::core::value {
class DomNode;
}

namespace rz::core::parse {

struct EntryWalk {
    // The entry without its texts: text and thinking blocks hold empty texts, tool results
    // an empty content and no toolUseResult, a plain user content an empty text; every
    // other member (tool uses whole) as the reader reads it.
    model::TranscriptEvent shell;
    // A user's plain content.
    std::string_view plain;
    // One per content block of the shell: the text it was read without (the text, the
    // thinking, a tool result's content); empty for every other block.
    std::vector<std::string_view> texts;
    // record_accounted_bytes of the entry the reader builds from the line.
    std::uint64_t footprint = 0;
    // Tool-result contents joined from several text items: the texts above point here. A
    // list, which holds no room until a content is joined: most lines join none, and an
    // empty deque took two allocations for every line walked.
    std::list<std::string> joined;
};

// The walk of a tokenised line (its texts are views into the tokens, valid as long as
// they are); nothing when the line is not a user or assistant entry that the reader reads
// and keeps (its error, a date out of range, and the rarer shapes are the reader's to tell).
std::optional<EntryWalk> walk_entry_line(const value::DomNode& line);

}  // namespace rz::core::parse
