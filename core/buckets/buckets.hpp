// Time buckets: each session's conversation cut into three-minute slots, keeping the slots
// where the user said something substantial and the assistant answered. Machinery posing
// as user text (command output, reminders, hook feedback, interruptions) is left out first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/support/regex.hpp"
#include "core/support/timestamp.hpp"

namespace rz::core::buckets {

inline constexpr std::int64_t kBucketMicros = 180'000'000;  // three minutes

struct TimeBucket {
    std::string_view session_id;  // the events' own text
    std::int64_t bucket_index = 0;
    support::Timestamp bucket_start;  // at the offset of the session's first event
    std::vector<std::size_t> events;  // positions in the caller's list, in time order
};

// The case-insensitive pattern of user texts that are machinery, compiled once.
const support::Regex& sentiment_junk_regex();

// Sessions in the order their first kept event appears; buckets by ascending index.
std::vector<TimeBucket> bucket_events(std::span<const model::TranscriptEvent* const> events);

}  // namespace rz::core::buckets
