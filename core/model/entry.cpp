// Small accessors over the entry model.
#include "core/model/entry.hpp"

namespace rz::core::model {

const EntryMeta* meta_of(const TranscriptEvent& event) noexcept {
    // Each case must name the alternative that kind_of maps to it; a mismatched std::get would
    // throw, which in a noexcept function ends the program.
    switch (kind_of(event)) {
        case EventKind::user: return &std::get<UserEntry>(event).meta;
        case EventKind::assistant: return &std::get<AssistantEntry>(event).meta;
        case EventKind::system: return &std::get<SystemEntry>(event).meta;
        case EventKind::attachment: return &std::get<AttachmentEntry>(event).meta;
        case EventKind::mode:
        case EventKind::other: return nullptr;
    }
    return nullptr;
}

std::optional<std::string> first_session_id(std::span<const TranscriptEvent> events) {
    for (const auto& event : events)
        if (const auto* meta = meta_of(event)) return meta->session_id;
    return std::nullopt;
}

}  // namespace rz::core::model

// The empty argument turns the header's extern declarations into the definitions.
RZ_MODEL_ENTRY_INSTANCES()
