// The snapshot service's shared failure texts: one constructor per fixed message, the
// wording of operating-system errors, and the candidate-session check. Every text is a
// fixed phrase or names a member or value the caller gave; none carries a token or key.
#pragma once

#include <string>
#include <string_view>

#include "core/status/error.hpp"
#include "core/support/platform.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_budget {


// A fixed message of kind invalid_request (also the projection operations' constructor).
inline status::Error invalid_request_error(std::string_view message) {
    return status::Error::invalid_request(std::string(message));
}
inline status::Error projection_request_error(std::string_view message) { return invalid_request_error(message); }
// Owned texts: the error keeps an exact-size copy.
status::Error string_error_value(std::string message);
status::Error output_limit_error_value(std::string message);
// A line-decoding failure's diagnostic text, as a parse_error.
status::Error parse_error_value(std::string diagnostic);

// "source_read_limit" (incomplete): bytes are wanted and the read budget of the loading step
// or the scan allows none. Its code is what tells it apart from the other incomplete stops.
inline constexpr status::ErrorCode kSourceReadLimit{"source_read_limit"};
status::Error source_read_limit_error();

// A continuation held for another claimant (stale_cursor): unlike every other stale cursor,
// the entry stays where it is.
inline constexpr status::ErrorCode kClaimantRefused{"claimant_refused"};
status::Error claimant_refused_error(std::string message);

status::Error missing_handle_error();
status::Error missing_policy_error();
status::Error unregistered_policy_error();
status::Error window_not_json_text_error();
status::Error publication_requires_limits_error();
status::Error invalid_sidechain_record_error();
status::Error classifier_cursor_consumed_error();
status::Error candidate_session_differs_error();
status::Error preview_chars_overflow_error();
status::Error capture_anchor_not_found_error();
// The reason of a hydration reply whose windows could not all be rendered.
inline constexpr std::string_view kHydrationWorkIncomplete = "hydration work incomplete";

// The candidate's value when the loaded snapshot's session id is the requested one, else
// "candidate source session differs from requested identity" (changed). The caller drops
// its snapshot reference either way.
template <class T>
status::Result<T> check_candidate_session(std::string_view candidate_session_id, std::string_view requested_session_id,
                                          T value) {
    if (candidate_session_id != requested_session_id) return candidate_session_differs_error();
    return value;
}

// "root changed while it was opened" (changed): a directory a walk examined was another
// one by the time its listing opened, so what it lists is not what was checked.
status::Error directory_changed_error();

inline constexpr std::string_view kNulInPathText = "file name contained an unexpected NUL byte";

// "<description> (os error <n>)" (the fixed text alone when it has one); missing when the
// path does not exist, permission_denied when access was refused, changed otherwise.
status::Error os_error_value(const support::OsError& error);

}  // namespace rz::core::snapshot_budget
