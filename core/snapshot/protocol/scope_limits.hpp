// The limits document a snapshot scope is borrowed under, read into its eight numbers once
// the `scope_limits` member of the validator set has passed it.
#pragma once

#include <cstdint>

#include "core/status/limits.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_protocol {

// {"limits": {...}, "deadline_unix_ms": n} as validated. The validation guarantees every
// member, so a missing or non-integer one is a broken invariant ("validated scope limits",
// "validated integer", "validated deadline"), never an error of the caller.
status::Limits parse_scope_limits(const value::Value& document);

}  // namespace rz::core::snapshot_protocol
