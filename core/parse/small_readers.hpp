// Small readers other subsystems build on: the lease ids of a resolution reply, the
// string elements of prepared-query array members, and the normalised lines of a text
// that the hunk overlap score compares.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::parse {

// The error value of snapshot operations, reduced to what these readers make.
enum class SnapshotErrorKind { incomplete, invalid_request };

struct SnapshotError {
    std::string message;
    SnapshotErrorKind kind = SnapshotErrorKind::invalid_request;
    bool operator==(const SnapshotError&) const = default;
};

// Step over resolution records: skips records until one whose `status` is the string "ok"
// and whose `description`.`handle`.`lease_id` is a string, consumes it and gives a copy
// of that id; nothing once the records run out (then `records` is empty).
std::optional<std::string> read_resolution_lease(std::span<const value::Value>& records);

// The elements of a prepared-query array member, borrowed from the array. The first
// element that is not a string ends the read with "invalid <member>" (kind invalid_request).
support::Result<std::vector<std::string_view>, SnapshotError> read_string_list_member(
    std::span<const value::Value> elements, std::string_view member);
// As above, for the projection code's members; the error is "<member> must contain strings".
support::Result<std::vector<std::string_view>, SnapshotError> read_string_array_member(
    std::span<const value::Value> elements, std::string_view member);

// Step over a text's lines: the text is cut at every line-break character (LF, VT, FF,
// CR, U+001C..U+001E, U+0085, U+2028, U+2029; each ends a line by itself), each line's
// words (runs of non-space characters, Python's str.isspace set) are joined with one
// space, and lines left empty are skipped. Gives the next such line and advances `rest`
// past it; nothing once the text is used up.
std::optional<std::string> next_normalized_line(std::string_view& rest);

}  // namespace rz::core::parse
