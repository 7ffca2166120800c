// The error value of every snapshot operation: a fixed message and the kind whose word is
// the reply status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/result.hpp"

namespace rz::core::service_error {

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

struct SnapshotError {
    std::string message;
    SnapshotErrorKind kind = SnapshotErrorKind::invalid_request;

    static SnapshotError output_limit(std::string m) { return {std::move(m), SnapshotErrorKind::output_limit}; }
    static SnapshotError parse_error(std::string m) { return {std::move(m), SnapshotErrorKind::parse_error}; }
    static SnapshotError invalid_request(std::string m) {
        return {std::move(m), SnapshotErrorKind::invalid_request};
    }
    bool operator==(const SnapshotError&) const = default;
};

// A number of snapshot metadata whose written exponent, combined with the position of its
// decimal point, leaves the signed 64-bit range on the way to integer form.
inline SnapshotError exponent_out_of_range_error() {
    return SnapshotError::invalid_request("integer exponent exceeds safe range");
}

template <class T>
using SnapshotResult = support::Result<T, SnapshotError>;

}  // namespace rz::core::service_error
