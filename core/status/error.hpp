// The error value of the service, the scans, the stores and the analyses that answer
// through them: a fixed message, the kind whose word is the reply status, and the code
// some callers tell it apart by.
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

// A code is declared by the module that produces it, as for every error (support/result.hpp).
using support::ErrorCode;

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::invalid_request;
    const ErrorCode* code = nullptr;

    static Error output_limit(std::string m) { return {std::move(m), ErrorKind::output_limit}; }
    static Error parse_error(std::string m) { return {std::move(m), ErrorKind::parse_error}; }
    static Error invalid_request(std::string m) {
        return {std::move(m), ErrorKind::invalid_request};
    }
    bool has_code(const ErrorCode& c) const noexcept { return code == &c; }
    // What a reply shows of an error: its message and kind.
    bool operator==(const Error& other) const { return message == other.message && kind == other.kind; }
};

// An error of `kind` with `message`, for the modules that name their conditions one function
// each.
inline Error error(ErrorKind kind, std::string_view message) { return {std::string(message), kind}; }

// A decimal number whose written exponent, combined with the position of its decimal
// point, leaves the signed 64-bit range on the way to integer form.
inline Error exponent_out_of_range_error() {
    return Error::invalid_request("integer exponent exceeds safe range");
}

template <class T>
using Result = support::Result<T, Error>;

}  // namespace rz::core::status
