// Block text, user-entry text and the tests of the agent's fixed texts.
#include "core/model/entry_text.hpp"

#include <variant>

#include "core/agent_texts/agent_texts.hpp"

namespace rz::core::model {

// `first` covers this call alone: text already in `out` gets no space before the new text. An
// empty text block still counts, so "" and "b" give " b".
void append_blocks_text(std::span<const ContentBlock> blocks, std::string& out) {
    bool first = true;
    for (const auto& block : blocks) {
        const auto* text = std::get_if<TextBlock>(&block);
        if (!text) continue;
        if (!first) out.push_back(' ');
        out += text->text;
        first = false;
    }
}

std::string blocks_text(std::span<const ContentBlock> blocks) {
    std::string out;
    append_blocks_text(blocks, out);
    return out;
}

// Plain content returns a view into `entry` and leaves `scratch` untouched, so the caller must
// keep both alive and unchanged while it uses the view.
std::string_view user_entry_text(const UserEntry& entry, std::string& scratch) {
    if (const auto* plain = std::get_if<Text>(&entry.content)) return *plain;
    scratch.clear();
    append_blocks_text(std::get<std::vector<ContentBlock>>(entry.content), scratch);
    return scratch;
}

bool entry_is_interrupted(const UserEntry& entry) {
    // The id settles the answer without building the text.
    if (entry.interrupted_message_id) return true;
    std::string scratch;
    // The marker is reduced to a bool here because the text may view the local `scratch`.
    return agent_texts::find_interrupt_marker(user_entry_text(entry, scratch)).has_value();
}

bool entry_is_agent_injected(const UserEntry& entry) {
    std::string scratch;
    return agent_texts::is_agent_injected(user_entry_text(entry, scratch));
}

}  // namespace rz::core::model
