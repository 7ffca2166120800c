// Canonical JSON text of a value and the tool digests built on it: texts that other
// programs and languages must be able to reproduce byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::canonical_json {

// Appends the canonical text: no whitespace, members sorted by the UTF-16 code units of
// their names (a repeated name keeps its last value), minimal string escapes, numbers in
// the ECMAScript form. On error `out` holds a partial text the caller discards.
support::Status<> write_canonical_json(const value::Value& value, std::string& out);

// Appends text as a canonical string literal, quotes included.
void write_canonical_json_string(std::string_view text, std::string& out);

// Fails with "integer exceeds IEEE-754 double precision: {n}" when |n| >= 2^53.
support::Status<> write_canonical_int(std::int64_t n, std::string& out);

// Fails with "number cannot canonicalize: {d}" for infinities and NaN.
support::Status<> write_canonical_float(double d, std::string& out);

// 64 lowercase hex digits: SHA-256 of {"input":<canonical input>,"tool":<name>}. The
// name is used exactly as given.
support::Result<std::string> tool_digest(std::string_view tool_name, const value::Value& input);

}  // namespace rz::core::canonical_json
