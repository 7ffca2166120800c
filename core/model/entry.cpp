// Small accessors over the entry model.
#include "core/model/entry.hpp"

namespace rz::core::model {

const EntryMeta* meta_of(const TranscriptEvent& event) noexcept {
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

}  // namespace rz::core::model
