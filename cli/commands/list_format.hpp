// The two column formats of the list command's text lines.
#pragma once

#include <cstdint>
#include <string>

namespace rz::cli {

// "512B", "1.5KB", "1.0MB", …: below 1024 the bytes, else one decimal of the largest unit.
std::string format_list_size(std::uint64_t bytes);
// Local date and time to the minute, "%Y-%m-%d %H:%M" (seconds dropped, not rounded).
std::string format_local_minute(double unix_seconds);

}  // namespace rz::cli
