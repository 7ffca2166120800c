// The plain text of content blocks and of a user entry, and the tests of the agent's fixed
// texts on a user entry: what every renderer and the analysis read entries by.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/model/entry.hpp"

namespace rz::core::model {

// The strings of the text blocks joined with one space; other blocks add nothing.
std::string blocks_text(std::span<const ContentBlock> blocks);
void append_blocks_text(std::span<const ContentBlock> blocks, std::string& out);

// A user entry's text: its plain content as it stands, else `blocks_text` of its blocks,
// built into `scratch` (the result then views `scratch`).
std::string_view user_entry_text(const UserEntry& entry, std::string& scratch);

// The text holds the interrupt marker, or the entry refers to an interrupted message.
bool entry_is_interrupted(const UserEntry& entry);
// The text, leading white space aside, opens like an injected relay banner.
bool entry_is_agent_injected(const UserEntry& entry);

}  // namespace rz::core::model
