// Small text and time pieces every renderer and the activity analysis share: the plain
// text of content blocks and of a user entry, the agent-protocol tests on a user entry,
// and instants and durations as Unix milliseconds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/model/entry.hpp"
#include "core/support/timestamp.hpp"

namespace rz::core::render {


// The strings of the text blocks joined with one space; other blocks add nothing.
std::string blocks_text(std::span<const model::ContentBlock> blocks);
void append_blocks_text(std::span<const model::ContentBlock> blocks, std::string& out);

// A user entry's text: its plain content as it stands, else `blocks_text` of its blocks,
// built into `scratch` (the result then views `scratch`).
std::string_view user_entry_text(const model::UserEntry& entry, std::string& scratch);

// The text holds the interrupt marker, or the entry refers to an interrupted message.
bool entry_is_interrupted(const model::UserEntry& entry);
// The text, leading white space aside, opens like an injected relay banner.
bool entry_is_agent_injected(const model::UserEntry& entry);

// A count of microseconds as milliseconds: divided by 1e6 and multiplied by 1e3 in
// double precision, rounded half to even, saturated to the signed 64-bit range.
std::int64_t micros_to_millis(std::int64_t micros) noexcept;
// The instant as Unix milliseconds, from its whole microseconds; the offset plays no part.
std::int64_t timestamp_millis(const support::Timestamp& ts) noexcept;
// `to` minus `from` in whole microseconds, truncated toward zero, saturated.
std::int64_t micros_between(const support::Timestamp& from, const support::Timestamp& to) noexcept;

}  // namespace rz::core::render
