// The seven work limits of a grep run as its caller gave them, each absent where the owner's
// scan default applies; the command line's options are this record.
#pragma once

#include <cstdint>
#include <optional>

namespace rz::core::scan {

struct ScanLimitRequest {
    std::optional<std::uint64_t> max_read_bytes;
    std::optional<std::uint64_t> max_source_read_bytes;
    std::optional<std::uint64_t> max_events;
    std::optional<std::uint64_t> max_output_bytes;
    std::optional<std::uint64_t> max_discovery_entries;
    std::optional<std::uint64_t> max_sources;
    std::optional<std::uint64_t> timeout_ms;
    bool operator==(const ScanLimitRequest&) const = default;
};

// What a grep takes when its caller names no cap and no limit: the matches each pattern is
// capped at, and the newest sources selected.
inline constexpr std::uint64_t kDefaultMaxMatches = 20;
inline constexpr std::uint64_t kDefaultSourceLimit = 50;

}  // namespace rz::core::scan
