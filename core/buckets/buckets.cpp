// Grouping by session, the three-minute origin and the bucket test.
#include "core/buckets/buckets.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/activity/text.hpp"
#include "core/agent_texts/agent_texts.hpp"
#include "core/support/utf8.hpp"
#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"

namespace rz::core::buckets {

namespace {

// Cuts a transcript into three-minute slots per session and returns the slots that hold both a
// substantial user text and an assistant entry. Events are first filtered and grouped by session;
// each group is then sorted by time, and its earliest event fixes the origin from which slots are
// numbered. The result refers to events by position in the caller's span and to sessions by view,
// so the session text must outlive it.
struct Kept {
    std::size_t position;
    const model::EntryMeta* meta;
    bool is_user;
    std::string text;  // user events only
};

// A user text the pattern cannot decide within its limits is kept: nothing is lost.
bool is_junk(std::string_view text) {
    auto hit = sentiment_junk_regex().is_match(text);
    return hit.ok() && *hit;
}

// Works in the event's own offset, so 10:47:31 local gives 10:45:00 local. Sixty is a multiple of
// three, so the hour never changes.
support::Timestamp bucket_origin(const support::Timestamp& first) {
    support::CivilDateTime local = first.local();
    local.minute = static_cast<std::uint8_t>(local.minute - local.minute % 3);
    local.second = 0;
    local.nanos = 0;
    support::Timestamp origin;
    RZ_ASSERT(support::make_timestamp(local, first.offset_seconds, origin), "bucket origin is a valid time");
    return origin;
}

}  // namespace

const support::Regex& sentiment_junk_regex() {
    static const support::Regex regex = [] {
        auto compiled = support::Regex::compile("(?i)" + std::string(agent_texts::kSentimentJunkPattern));
        RZ_ASSERT(compiled.ok(), "sentiment junk regex");
        return std::move(compiled).value();
    }();
    return regex;
}

std::vector<TimeBucket> bucket_events(std::span<const model::TranscriptEvent* const> events) {
    std::vector<std::string_view> order;
    std::unordered_map<std::string_view, std::vector<Kept>> groups;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const model::TranscriptEvent& event = *events[i];
        Kept kept{i, nullptr, false, {}};
        if (const auto* user = std::get_if<model::UserEntry>(&event)) {
            std::string scratch;
            kept.text = std::string(activity::user_entry_text(*user, scratch));
            if (is_junk(kept.text)) continue;
            kept.meta = &user->meta;
            kept.is_user = true;
        } else if (const auto* assistant = std::get_if<model::AssistantEntry>(&event)) {
            kept.meta = &assistant->meta;
        } else {
            continue;
        }
        // The map keeps no order, so a session's id goes into the order list when its group is
        // first created.
        auto [it, fresh] = groups.try_emplace(kept.meta->session_id);
        if (fresh) order.push_back(kept.meta->session_id);
        it->second.push_back(std::move(kept));
    }

    std::vector<TimeBucket> out;
    for (std::string_view session : order) {
        auto found = groups.find(session);
        RZ_ASSERT(found != groups.end(), "session_id from order");
        std::vector<Kept>& group = found->second;
        // Short user texts count towards these two as well; their length matters later, per slot.
        if (std::count_if(group.begin(), group.end(), [](const Kept& k) { return k.is_user; }) < 2) continue;
        // Stable, so events at the same instant stay in the caller's order.
        std::stable_sort(group.begin(), group.end(), [](const Kept& a, const Kept& b) {
            return support::instant_order(a.meta->timestamp, b.meta->timestamp) < 0;
        });
        const support::Timestamp origin = bucket_origin(group.front().meta->timestamp);
        std::size_t k = 0;
        while (k < group.size()) {
            // The origin is never after the earliest event, so the truncating division rounds
            // down: 450 seconds after the origin gives slot 2.
            const std::int64_t index = activity::micros_between(origin, group[k].meta->timestamp) / kBucketMicros;
            TimeBucket bucket{session, index, {}, {}};
            bool said = false, answered = false;
            // Shares k with the outer loop. Sorting made each slot one unbroken run, and the event
            // that gave the index is always taken, so the outer loop advances.
            for (; k < group.size(); ++k) {
                const Kept& kept = group[k];
                if (activity::micros_between(origin, kept.meta->timestamp) / kBucketMicros != index) break;
                bucket.events.push_back(kept.position);
                // A user text such as "ok" is still listed in the slot but does not count as said.
                if (!kept.is_user) answered = true;
                else if (support::char_count(support::trim(kept.text, support::SpaceSet::python)) >= 5) said = true;
            }
            if (!said || !answered) continue;
            bucket.bucket_start = support::Timestamp{origin.unix_seconds + index * 180, 0, origin.offset_seconds};
            out.push_back(std::move(bucket));
        }
    }
    return out;
}

}  // namespace rz::core::buckets
