// The system's one real-time clock: the current instant for time arguments counted back
// from now, Unix milliseconds for stored records and deadlines, and the local time zone's
// offset at an instant.
#pragma once

#include <cstdint>

#include "core/support/timestamp.hpp"

namespace rz::core::support {

// The local time zone's offset at an instant; 0 when the system cannot tell.
std::int32_t local_offset_at(std::int64_t unix_seconds) noexcept;

// The current instant, with the local time zone's offset.
Timestamp now_instant() noexcept;

// The current instant in Unix milliseconds; 0 before 1970.
std::uint64_t now_unix_ms() noexcept;

// Whether now_unix_ms() is still before `unix_ms`. The coarse clock, which costs next to
// nothing to read, answers while it leaves no doubt; only the last ticks before `unix_ms`
// read the exact one. Deadlines are checked at every unit of a scan's work.
bool now_before_unix_ms(std::uint64_t unix_ms) noexcept;

// The same clock read coarsely, in seconds: the one the kernel stamps file times from, so
// that a file time is never later than it.
double file_clock_seconds() noexcept;

}  // namespace rz::core::support
