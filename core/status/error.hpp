// The error value of every snapshot operation: a fixed message and the kind whose word is
// the reply status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/result.hpp"

namespace rz::core::status {

// In reply-status order; the enumerator names are the status words.
enum class SnapshotErrorKind : std::uint8_t {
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

std::string_view snapshot_error_kind_word(SnapshotErrorKind kind) noexcept;

// What a caller tells some errors apart by where their kind is not enough: a continuation
// that refuses another claimant stays where it is, unlike every other stale cursor.
enum class SnapshotErrorCode : std::uint8_t { unspecified, claimant_refused };

struct SnapshotError {
    std::string message;
    SnapshotErrorKind kind = SnapshotErrorKind::invalid_request;
    SnapshotErrorCode code = SnapshotErrorCode::unspecified;

    static SnapshotError output_limit(std::string m) { return {std::move(m), SnapshotErrorKind::output_limit}; }
    static SnapshotError parse_error(std::string m) { return {std::move(m), SnapshotErrorKind::parse_error}; }
    static SnapshotError invalid_request(std::string m) {
        return {std::move(m), SnapshotErrorKind::invalid_request};
    }
    // A continuation held for another claimant (stale_cursor, the entry left in place).
    static SnapshotError claimant_refused(std::string m) {
        return {std::move(m), SnapshotErrorKind::stale_cursor, SnapshotErrorCode::claimant_refused};
    }
    // What a reply shows of an error: its message and kind.
    bool operator==(const SnapshotError& other) const { return message == other.message && kind == other.kind; }
};

// A number of snapshot metadata whose written exponent, combined with the position of its
// decimal point, leaves the signed 64-bit range on the way to integer form.
inline SnapshotError exponent_out_of_range_error() {
    return SnapshotError::invalid_request("integer exponent exceeds safe range");
}

template <class T>
using SnapshotResult = support::Result<T, SnapshotError>;

}  // namespace rz::core::status
