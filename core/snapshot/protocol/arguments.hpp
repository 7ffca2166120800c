// The JSON arguments of the snapshot bindings: a byte cap, one JSON document, every number
// normalised to an integer within ±(2^53 − 1) of at most 16 digits, then one member of the
// embedded validator set. None of these needs the interpreter lock or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/status/error.hpp"
#include "core/snapshot/protocol/snapshot_schemas.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_protocol {

inline constexpr std::size_t kMaxJsonArgumentBytes = 16'777'216;
inline constexpr std::int64_t kMaxSafeJsonInteger = 9'007'199'254'740'991;

// Reads, normalises and validates one argument. The value returned holds one member per
// key (the last one written), members in ascending byte order of their keys, and every
// number as an integer.
status::Result<value::Value> read_json_argument(std::string_view text, SnapshotSchema member);

// One JSON document as written (member order, repeated keys and numbers as they stand),
// under the smaller of `byte_limit` and kMaxJsonArgumentBytes; nothing is validated.
status::Result<value::Value> parse_json_argument(std::string_view text, std::size_t byte_limit);

// Validates a value the bindings built themselves; its numbers are not normalised.
status::Result<support::Unit> validate_json_value(const value::Value& v, SnapshotSchema member);

// The integer a number's JSON text stands for: 1.0 is 1, 2.50e1 is 25, -0.0 is 0; a
// fraction, more than 16 significant digits or a magnitude above 2^53 − 1 is an error.
status::Result<std::int64_t> normalize_json_number(std::string_view text);

// Rewrites every number of a tree read with its number texts kept, depth first, member
// values in the order held; the first error stops the walk.
status::Result<support::Unit> normalize_json_numbers(value::Value& tree);

}  // namespace rz::core::snapshot_protocol
