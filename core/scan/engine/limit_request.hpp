// The seven work limits of a grep run as its caller gave them, each absent where the owner's
// scan default applies; the command line's options are this record. And the bounds within
// which the engine reads and scans sources ahead of the run's turn.
#pragma once

#include <cstddef>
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

// ---- Ahead of the run's turn ----

// Sources are read ahead for the run's own scan at most this many at a time: a run of small
// sessions keeps the pool busy across their starts, a large one reads ahead no more than two
// would.
inline constexpr std::size_t kMaxSourcesAhead = 8;
// A source scanned ahead is read and parsed on its own thread: one of this size or more is
// scanned so only where the read budgets hold it and enough threads scan ahead, and in its
// turn otherwise, read ahead on every thread of the pool.
inline constexpr std::uint64_t kAheadLargeSourceBytes = 8'388'608;
// The staging lent that a large source's scan ahead finds free at its start, unless no
// other scan ahead runs.
inline constexpr std::uint64_t kAheadLargeStartBytes = 67'108'864;
// Large sources are scanned ahead only when at least this many threads scan ahead.
inline constexpr std::size_t kMinThreadsForLargeAhead = 3;
// At most as many sources are scanned ahead as the run may use processors beside its own
// thread, and never more than this; small sources on one thread more, the run's own
// processor's.
inline constexpr std::size_t kMaxSourcesScannedAhead = 7;
// Sources below kAheadLargeSourceBytes are handed out up to this many a thread ahead of the
// run's turn, to be taken by whichever thread is free first.
inline constexpr std::size_t kSmallSourcesReachPerThread = 4;

}  // namespace rz::core::scan
