// The error value of the service, the scans, the stores and the analyses that answer
// through them: a fixed message and the kind whose word is the reply status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/result.hpp"

namespace rz::core::status {

// In reply-status order; the enumerator names are the status words.
enum class ErrorKind : std::uint8_t {
    incomplete,
    missing,
    changed,
    source_limit,
    entry_limit,
    retained_limit,
    lease_limit,
    output_limit,
    deadline,
    cancelled,
    parse_error,
    permission_denied,
    stale_handle,
    stale_cursor,
    invalid_request,
};

std::string_view error_kind_word(ErrorKind kind) noexcept;

// What a caller tells some errors apart by where their kind is not enough: a continuation
// that refuses another claimant stays where it is, unlike every other stale cursor.
enum class ErrorCode : std::uint8_t { unspecified, claimant_refused };

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::invalid_request;
    ErrorCode code = ErrorCode::unspecified;

    static Error output_limit(std::string m) { return {std::move(m), ErrorKind::output_limit}; }
    static Error parse_error(std::string m) { return {std::move(m), ErrorKind::parse_error}; }
    static Error invalid_request(std::string m) {
        return {std::move(m), ErrorKind::invalid_request};
    }
    // A continuation held for another claimant (stale_cursor, the entry left in place).
    static Error claimant_refused(std::string m) {
        return {std::move(m), ErrorKind::stale_cursor, ErrorCode::claimant_refused};
    }
    // What a reply shows of an error: its message and kind.
    bool operator==(const Error& other) const { return message == other.message && kind == other.kind; }
};

// A number of snapshot metadata whose written exponent, combined with the position of its
// decimal point, leaves the signed 64-bit range on the way to integer form.
inline Error exponent_out_of_range_error() {
    return Error::invalid_request("integer exponent exceeds safe range");
}

template <class T>
using Result = support::Result<T, Error>;

}  // namespace rz::core::status
