// The fixed failure texts with their kinds, the operating-system error wording and the
// candidate-session check.
#include "core/snapshot/budget/errors.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

namespace rz::core::snapshot_budget {

namespace {

// Takes the text by value so that callers can move it in. Text built by appending may hold spare
// capacity, which is asked to go before the error keeps the string.
status::Error exact(std::string message, status::ErrorKind kind) {
    message.shrink_to_fit();
    return status::Error{std::move(message), kind};
}

// Copies the view into a string the error owns, so the caller's text needs to last only through
// the call.
status::Error fixed(std::string_view message, status::ErrorKind kind) {
    return status::Error{std::string(message), kind};
}

constexpr status::ErrorKind kInvalid = status::ErrorKind::invalid_request;

}  // namespace

status::Error string_error_value(std::string message) { return exact(std::move(message), kInvalid); }
status::Error output_limit_error_value(std::string message) {
    return exact(std::move(message), status::ErrorKind::output_limit);
}
status::Error parse_error_value(std::string diagnostic) {
    return exact(std::move(diagnostic), status::ErrorKind::parse_error);
}

status::Error source_read_limit_error() {
    // The third member points at the code constant, which has static storage, so the pointer stays
    // valid however long the error is kept.
    return status::Error{"source_read_limit", status::ErrorKind::incomplete, &kSourceReadLimit};
}
status::Error claimant_refused_error(std::string message) {
    // The kind is the same as that of `classifier_cursor_consumed_error`, which sets no code; a
    // caller that must tell a refused claimant apart has to look at the code, not the kind.
    return status::Error{std::move(message), status::ErrorKind::stale_cursor, &kClaimantRefused};
}

status::Error missing_handle_error() { return fixed("missing handle", kInvalid); }
status::Error missing_policy_error() { return fixed("missing policy", kInvalid); }
status::Error unregistered_policy_error() {
    return fixed("policy version is not registered with this owner", kInvalid);
}
status::Error window_not_json_text_error() { return fixed("window must be JSON text", kInvalid); }
status::Error publication_requires_limits_error() { return fixed("publication requires limits", kInvalid); }
status::Error invalid_sidechain_record_error() { return fixed("invalid sidechain record", kInvalid); }
status::Error classifier_cursor_consumed_error() {
    return fixed("classifier cursor already consumed", status::ErrorKind::stale_cursor);
}
status::Error candidate_session_differs_error() {
    return fixed("candidate source session differs from requested identity", status::ErrorKind::changed);
}
status::Error directory_changed_error() {
    return fixed("root changed while it was opened", status::ErrorKind::changed);
}
status::Error preview_chars_overflow_error() { return fixed("preview_chars overflow", kInvalid); }
status::Error capture_anchor_not_found_error() { return fixed("capture anchor not found", kInvalid); }

status::Error os_error_value(const support::OsError& error) {
    // `changed` is the fallback: a code not tested below, such as EIO, ends up with this kind.
    status::ErrorKind kind = status::ErrorKind::changed;
    if (error.code == ENOENT) kind = status::ErrorKind::missing;
    else if (error.code == EACCES || error.code == EPERM) kind = status::ErrorKind::permission_denied;
    // A ready-made reason replaces the wording but not the kind, which still follows from the
    // code. The NUL refusal of `resolve_realpath` carries EINVAL and its own text, so it becomes
    // `changed` with that text and no number.
    if (!error.reason.empty()) return fixed(error.reason, kind);
    // The code is an errno value, hence the generic category. On Linux, ENOENT reads "No such file
    // or directory (os error 2)".
    std::string message = std::error_code(error.code, std::generic_category()).message();
    message += " (os error ";
    message += std::to_string(error.code);
    message += ')';
    return exact(std::move(message), kind);
}

}  // namespace rz::core::snapshot_budget
