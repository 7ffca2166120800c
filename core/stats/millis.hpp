// Instants and durations as Unix milliseconds, the unit of every timing the analysis and
// the renderers report.
#pragma once

#include <cstdint>

#include "core/support/timestamp.hpp"

namespace rz::core::stats {

// A count of microseconds as milliseconds: divided by 1e6 and multiplied by 1e3 in
// double precision, rounded half to even, saturated to the signed 64-bit range.
std::int64_t micros_to_millis(std::int64_t micros) noexcept;
// The instant as Unix milliseconds, from its whole microseconds; the offset plays no part.
std::int64_t timestamp_millis(const support::Timestamp& ts) noexcept;
// `to` minus `from` in whole microseconds, truncated toward zero, saturated.
std::int64_t micros_between(const support::Timestamp& from, const support::Timestamp& to) noexcept;

}  // namespace rz::core::stats
