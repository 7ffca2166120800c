// The reply-status word of each error kind.
#include "core/status/error.hpp"

namespace rz::core::status {

// Maps an ErrorKind to a fixed word spelled like its enumerator; the views refer to string
// literals, so callers may keep them for as long as they like.
std::string_view error_kind_word(ErrorKind kind) noexcept {
    // Without a default label, compilers that check enum switches can point out a kind added
    // without a word.
    switch (kind) {
        case ErrorKind::incomplete: return "incomplete";
        case ErrorKind::missing: return "missing";
        case ErrorKind::changed: return "changed";
        case ErrorKind::source_limit: return "source_limit";
        case ErrorKind::entry_limit: return "entry_limit";
        case ErrorKind::retained_limit: return "retained_limit";
        case ErrorKind::lease_limit: return "lease_limit";
        case ErrorKind::output_limit: return "output_limit";
        case ErrorKind::deadline: return "deadline";
        case ErrorKind::cancelled: return "cancelled";
        case ErrorKind::parse_error: return "parse_error";
        case ErrorKind::permission_denied: return "permission_denied";
        case ErrorKind::stale_handle: return "stale_handle";
        case ErrorKind::stale_cursor: return "stale_cursor";
        case ErrorKind::invalid_request: return "invalid_request";
    }
    // Reached only by a value outside the listed kinds, such as one cast from an integer.
    return "invalid_request";
}

}  // namespace rz::core::status
