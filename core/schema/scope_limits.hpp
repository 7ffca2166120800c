// The limits document a snapshot scope is borrowed under, read into its eight numbers once
// the `scope_limits` member of the validator set has passed it.
#pragma once

#include <cstdint>

#include "core/value/value.hpp"

namespace rz::core::schema {

struct ScopeLimits {
    std::uint64_t max_read_bytes = 0;
    std::uint64_t max_source_read_bytes = 0;
    std::uint64_t max_events = 0;
    std::uint64_t max_items = 0;
    std::uint64_t max_output_bytes = 0;
    std::uint64_t max_discovery_entries = 0;
    std::uint64_t max_sources = 0;
    std::uint64_t deadline_unix_ms = 0;
    bool operator==(const ScopeLimits&) const = default;
};

// {"limits": {...}, "deadline_unix_ms": n} as validated. The validation guarantees every
// member, so a missing or non-integer one is a broken invariant ("validated scope limits",
// "validated integer", "validated deadline"), never an error of the caller.
ScopeLimits parse_scope_limits(const value::Value& document);

}  // namespace rz::core::schema
