/*
 * Builds the error values of the snapshot owner, pairing each message with the kind that callers
 * can branch on. Messages made at run time and constant ones go through two small helpers, and
 * most of the named constructors use the invalid-request kind; the exceptions are output limits,
 * parse failures, consumed cursors and differing sessions. Operating-system errors get their kind
 * from the error code instead. The functions share no mutable state and can be called in any
 * order.
 */
#include "core/owner/errors.hpp"

#include <cerrno>
#include <system_error>

namespace rz::core::owner {

namespace {

// Takes over the caller's string instead of copying it and asks for spare capacity to be released,
// which the library may decline.
SnapshotError exact(std::string message, SnapshotErrorKind kind) {
    message.shrink_to_fit();
    return SnapshotError{std::move(message), kind};
}

// Copies the text, so the error does not depend on the lifetime of the view.
SnapshotError fixed(std::string_view message, SnapshotErrorKind kind) {
    return SnapshotError{std::string(message), kind};
}

constexpr SnapshotErrorKind kInvalid = SnapshotErrorKind::invalid_request;

}  // namespace

SnapshotError string_error_value(std::string message) { return exact(std::move(message), kInvalid); }
SnapshotError output_limit_error_value(std::string message) {
    return exact(std::move(message), SnapshotErrorKind::output_limit);
}
SnapshotError parse_error_value(std::string diagnostic) {
    return exact(std::move(diagnostic), SnapshotErrorKind::parse_error);
}

SnapshotError missing_handle_error() { return fixed("missing handle", kInvalid); }
SnapshotError missing_policy_error() { return fixed("missing policy", kInvalid); }
SnapshotError unregistered_policy_error() {
    return fixed("policy version is not registered with this owner", kInvalid);
}
SnapshotError window_not_json_text_error() { return fixed("window must be JSON text", kInvalid); }
SnapshotError publication_requires_limits_error() { return fixed("publication requires limits", kInvalid); }
SnapshotError projection_arena_overflow_error() { return fixed("projection arena overflow", kInvalid); }
SnapshotError projection_allocation_overflow_error() { return fixed("projection allocation overflow", kInvalid); }
SnapshotError invalid_sidechain_record_error() { return fixed("invalid sidechain record", kInvalid); }
// Reported as a stale cursor, not as an invalid request, so a caller can tell a used-up cursor
// from a malformed call.
SnapshotError classifier_cursor_consumed_error() {
    return fixed("classifier cursor already consumed", SnapshotErrorKind::stale_cursor);
}
SnapshotError candidate_session_differs_error() {
    return fixed("candidate source session differs from requested identity", SnapshotErrorKind::changed);
}
SnapshotError preview_chars_overflow_error() { return fixed("preview_chars overflow", kInvalid); }
SnapshotError capture_anchor_not_found_error() { return fixed("capture anchor not found", kInvalid); }

// Lets the value through only if the two ids are byte for byte equal; otherwise the value is
// dropped and the error has the kind "changed".
SnapshotResult<value::Value> check_candidate_session(std::string_view candidate_session_id,
                                                     std::string_view requested_session_id, value::Value value) {
    if (candidate_session_id != requested_session_id) return candidate_session_differs_error();
    return value;
}

SnapshotError os_error_value(const OsError& error) {
    // The fallback for every code not listed below, so an unexpected failure such as EIO is also
    // reported as "changed".
    SnapshotErrorKind kind = SnapshotErrorKind::changed;
    if (error.code == ENOENT) kind = SnapshotErrorKind::missing;
    else if (error.code == EACCES || error.code == EPERM) kind = SnapshotErrorKind::permission_denied;
    // Text supplied with the error is used unaltered, without the code; the kind still comes from
    // the code.
    if (!error.text.empty()) return fixed(error.text, kind);
    // The generic category reads the code as an errno value. On Linux, ENOENT without text gives
    // "No such file or directory (os error 2)".
    std::string message = std::error_code(error.code, std::generic_category()).message();
    message += " (os error ";
    message += std::to_string(error.code);
    message += ')';
    return exact(std::move(message), kind);
}

}  // namespace rz::core::owner
