#include "core/snapshot/budget/errors.hpp"

#include <cerrno>
#include <system_error>

namespace rz::core::snapshot_budget {

namespace {

status::SnapshotError exact(std::string message, status::SnapshotErrorKind kind) {
    message.shrink_to_fit();
    return status::SnapshotError{std::move(message), kind};
}

status::SnapshotError fixed(std::string_view message, status::SnapshotErrorKind kind) {
    return status::SnapshotError{std::string(message), kind};
}

constexpr status::SnapshotErrorKind kInvalid = status::SnapshotErrorKind::invalid_request;

}  // namespace

status::SnapshotError string_error_value(std::string message) { return exact(std::move(message), kInvalid); }
status::SnapshotError output_limit_error_value(std::string message) {
    return exact(std::move(message), status::SnapshotErrorKind::output_limit);
}
status::SnapshotError parse_error_value(std::string diagnostic) {
    return exact(std::move(diagnostic), status::SnapshotErrorKind::parse_error);
}

status::SnapshotError missing_handle_error() { return fixed("missing handle", kInvalid); }
status::SnapshotError missing_policy_error() { return fixed("missing policy", kInvalid); }
status::SnapshotError unregistered_policy_error() {
    return fixed("policy version is not registered with this owner", kInvalid);
}
status::SnapshotError window_not_json_text_error() { return fixed("window must be JSON text", kInvalid); }
status::SnapshotError publication_requires_limits_error() { return fixed("publication requires limits", kInvalid); }
status::SnapshotError invalid_sidechain_record_error() { return fixed("invalid sidechain record", kInvalid); }
status::SnapshotError classifier_cursor_consumed_error() {
    return fixed("classifier cursor already consumed", status::SnapshotErrorKind::stale_cursor);
}
status::SnapshotError candidate_session_differs_error() {
    return fixed("candidate source session differs from requested identity", status::SnapshotErrorKind::changed);
}
status::SnapshotError preview_chars_overflow_error() { return fixed("preview_chars overflow", kInvalid); }
status::SnapshotError capture_anchor_not_found_error() { return fixed("capture anchor not found", kInvalid); }

status::SnapshotResult<value::Value> check_candidate_session(std::string_view candidate_session_id,
                                                     std::string_view requested_session_id, value::Value value) {
    if (candidate_session_id != requested_session_id) return candidate_session_differs_error();
    return value;
}

status::SnapshotError os_error_value(const support::OsError& error) {
    status::SnapshotErrorKind kind = status::SnapshotErrorKind::changed;
    if (error.code == ENOENT) kind = status::SnapshotErrorKind::missing;
    else if (error.code == EACCES || error.code == EPERM) kind = status::SnapshotErrorKind::permission_denied;
    if (!error.reason.empty()) return fixed(error.reason, kind);
    std::string message = std::error_code(error.code, std::generic_category()).message();
    message += " (os error ";
    message += std::to_string(error.code);
    message += ')';
    return exact(std::move(message), kind);
}

}  // namespace rz::core::snapshot_budget
