// An open source file as the loading steps and the tail see it: its status as a source
// identity, whether a later status keeps to a recorded one, and exact positioned reads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/status/error.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/support/result.hpp"

namespace rz::core::snapshot_service {

// A read that ended before the bytes it asked for (the file shrank under it).
inline constexpr std::string_view kShortReadText = "source ended before the bytes requested";

// Whether a second status of the same open source keeps to the recorded one: every field
// equal, or the same file that only grew.
bool unchanged_or_grown(const snapshot_prepared::SourceIdentity& recorded, const snapshot_prepared::SourceIdentity& now) noexcept;

// The status of an open file as a source identity, or the operating system's error.
status::Result<snapshot_prepared::SourceIdentity> stat_source(int fd, std::uint64_t window_start = 0);
// Exactly `buffer.size()` bytes at `offset`; a read that ends early is an error (changed).
status::Result<support::Unit> read_exact_at(int fd, std::uint64_t offset, std::span<char> buffer);

}  // namespace rz::core::snapshot_service
