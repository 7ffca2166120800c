/*
 * Turns fixed phrases, owned texts and operating-system error numbers into SnapshotError values.
 * Literal phrases go through fixed and built strings through exact, so a function here mainly
 * chooses the wording and the kind. The kind is what callers can branch on, while the message is
 * for reading.
 */
#include "core/snapshot/owner/errors.hpp"

#include <cerrno>
#include <system_error>

namespace rz::core::owner {

namespace {

// A string built by appending may hold spare capacity, which the error would keep for as long as
// it lives; shrink_to_fit asks the library to drop it before the move.
service_error::SnapshotError exact(std::string message, service_error::SnapshotErrorKind kind) {
    message.shrink_to_fit();
    return service_error::SnapshotError{std::move(message), kind};
}

service_error::SnapshotError fixed(std::string_view message, service_error::SnapshotErrorKind kind) {
    return service_error::SnapshotError{std::string(message), kind};
}

constexpr service_error::SnapshotErrorKind kInvalid = service_error::SnapshotErrorKind::invalid_request;

}  // namespace

service_error::SnapshotError string_error_value(std::string message) { return exact(std::move(message), kInvalid); }
service_error::SnapshotError output_limit_error_value(std::string message) {
    return exact(std::move(message), service_error::SnapshotErrorKind::output_limit);
}
service_error::SnapshotError parse_error_value(std::string diagnostic) {
    return exact(std::move(diagnostic), service_error::SnapshotErrorKind::parse_error);
}

service_error::SnapshotError missing_handle_error() { return fixed("missing handle", kInvalid); }
service_error::SnapshotError missing_policy_error() { return fixed("missing policy", kInvalid); }
service_error::SnapshotError unregistered_policy_error() {
    return fixed("policy version is not registered with this owner", kInvalid);
}
service_error::SnapshotError window_not_json_text_error() { return fixed("window must be JSON text", kInvalid); }
service_error::SnapshotError publication_requires_limits_error() { return fixed("publication requires limits", kInvalid); }
service_error::SnapshotError invalid_sidechain_record_error() { return fixed("invalid sidechain record", kInvalid); }
// Carries its own kind, so a caller can tell a used-up cursor from a malformed request.
service_error::SnapshotError classifier_cursor_consumed_error() {
    return fixed("classifier cursor already consumed", service_error::SnapshotErrorKind::stale_cursor);
}
service_error::SnapshotError candidate_session_differs_error() {
    return fixed("candidate source session differs from requested identity", service_error::SnapshotErrorKind::changed);
}
service_error::SnapshotError preview_chars_overflow_error() { return fixed("preview_chars overflow", kInvalid); }
service_error::SnapshotError capture_anchor_not_found_error() { return fixed("capture anchor not found", kInvalid); }

// Takes the finished value and passes it through on a match; on a mismatch the value is dropped
// here and the error goes out in its place.
service_error::SnapshotResult<value::Value> check_candidate_session(std::string_view candidate_session_id,
                                                     std::string_view requested_session_id, value::Value value) {
    if (candidate_session_id != requested_session_id) return candidate_session_differs_error();
    return value;
}

// The kind follows the error code alone; a non-empty reason replaces only the wording. On Linux,
// ENOENT without a reason gives "No such file or directory (os error 2)" of kind missing, while
// EIO keeps the default, changed.
service_error::SnapshotError os_error_value(const support::OsError& error) {
    service_error::SnapshotErrorKind kind = service_error::SnapshotErrorKind::changed;
    if (error.code == ENOENT) kind = service_error::SnapshotErrorKind::missing;
    else if (error.code == EACCES || error.code == EPERM) kind = service_error::SnapshotErrorKind::permission_denied;
    if (!error.reason.empty()) return fixed(error.reason, kind);
    std::string message = std::error_code(error.code, std::generic_category()).message();
    message += " (os error ";
    message += std::to_string(error.code);
    message += ')';
    return exact(std::move(message), kind);
}

}  // namespace rz::core::owner
