#include "core/status/error.hpp"

namespace rz::core::status {

std::string_view snapshot_error_kind_word(SnapshotErrorKind kind) noexcept {
    switch (kind) {
        case SnapshotErrorKind::incomplete: return "incomplete";
        case SnapshotErrorKind::missing: return "missing";
        case SnapshotErrorKind::changed: return "changed";
        case SnapshotErrorKind::source_limit: return "source_limit";
        case SnapshotErrorKind::entry_limit: return "entry_limit";
        case SnapshotErrorKind::retained_limit: return "retained_limit";
        case SnapshotErrorKind::lease_limit: return "lease_limit";
        case SnapshotErrorKind::output_limit: return "output_limit";
        case SnapshotErrorKind::deadline: return "deadline";
        case SnapshotErrorKind::cancelled: return "cancelled";
        case SnapshotErrorKind::parse_error: return "parse_error";
        case SnapshotErrorKind::permission_denied: return "permission_denied";
        case SnapshotErrorKind::stale_handle: return "stale_handle";
        case SnapshotErrorKind::stale_cursor: return "stale_cursor";
        case SnapshotErrorKind::invalid_request: return "invalid_request";
    }
    return "invalid_request";
}

}  // namespace rz::core::status
