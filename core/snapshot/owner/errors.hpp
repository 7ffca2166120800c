// The snapshot service's shared failure texts: one constructor per fixed message, the
// wording of operating-system errors, and the candidate-session check. Every text is a
// fixed phrase or names a member or value the caller gave; none carries a token or key.
#pragma once

#include <string>
#include <string_view>

#include "core/service_error/error.hpp"
#include "core/support/platform.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::owner {


// A fixed message of kind invalid_request (also the projection operations' constructor).
inline service_error::SnapshotError invalid_request_error(std::string_view message) {
    return service_error::SnapshotError::invalid_request(std::string(message));
}
inline service_error::SnapshotError projection_request_error(std::string_view message) { return invalid_request_error(message); }
// Owned texts: the error keeps an exact-size copy.
service_error::SnapshotError string_error_value(std::string message);
service_error::SnapshotError output_limit_error_value(std::string message);
// A line-decoding failure's diagnostic text, as a parse_error.
service_error::SnapshotError parse_error_value(std::string diagnostic);

service_error::SnapshotError missing_handle_error();
service_error::SnapshotError missing_policy_error();
service_error::SnapshotError unregistered_policy_error();
service_error::SnapshotError window_not_json_text_error();
service_error::SnapshotError publication_requires_limits_error();
service_error::SnapshotError invalid_sidechain_record_error();
service_error::SnapshotError classifier_cursor_consumed_error();
service_error::SnapshotError candidate_session_differs_error();
service_error::SnapshotError preview_chars_overflow_error();
service_error::SnapshotError capture_anchor_not_found_error();
// The reason of a hydration reply whose windows could not all be rendered.
inline constexpr std::string_view kHydrationWorkIncomplete = "hydration work incomplete";

// The candidate's value when the loaded snapshot's session id is the requested one, else
// "candidate source session differs from requested identity" (changed). The caller drops
// its snapshot reference either way.
service_error::SnapshotResult<value::Value> check_candidate_session(std::string_view candidate_session_id,
                                                     std::string_view requested_session_id, value::Value value);

inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// "<description> (os error <n>)" (the fixed text alone when it has one); missing when the
// path does not exist, permission_denied when access was refused, changed otherwise.
service_error::SnapshotError os_error_value(const support::OsError& error);

}  // namespace rz::core::owner
