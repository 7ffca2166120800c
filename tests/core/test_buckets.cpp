// Time buckets: three-minute slots per session (boundaries checked against Python's
// datetime), the junk pattern and the keep rule of a bucket.
#include <gtest/gtest.h>

#include "core/buckets/buckets.hpp"
#include "tests/core/oracle_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::buckets {
namespace {

using namespace rz::core::test;

// Builds short transcripts, sorts their events into three-minute slots per session and checks
// which slots survive. `bucket` runs the whole path: it parses the lines, collects pointers to the
// parsed events and passes them to `bucket_events`, whose results name events by their position in
// that pointer list. `in_session` moves a fixture line from the default session to another, so
// that one input can mix sessions. The final test computes the same slots in Python and compares
// the printed lines.
std::string in_session(std::string line, const std::string& session) {
    const std::string from = "\"sessionId\":\"s\"";
    // The line must contain this exact field. If it did not, `find` would return npos and
    // `replace` would throw std::out_of_range.
    line.replace(line.find(from), from.size(), "\"sessionId\":\"" + session + "\"");
    return line;
}

// `refs` points into `t.events`, so the parsed transcript has to stay alive as long as the
// pointers are used. A copy of this struct would still point at the events of the original.
struct Bucketed {
    parse::ParsedTranscript t;
    std::vector<const model::TranscriptEvent*> refs;
    std::vector<TimeBucket> buckets;
};

Bucketed bucket(const std::vector<std::string>& lines) {
    Bucketed b{parsed(lines), {}, {}};
    // The addresses are taken from the member `b.t`, which is already in its final place within
    // `b`, and not from a temporary transcript.
    for (const auto& e : b.t.events) b.refs.push_back(&e);
    b.buckets = bucket_events(b.refs);
    return b;
}

std::vector<std::int64_t> indices(const std::vector<TimeBucket>& buckets) {
    std::vector<std::int64_t> out;
    for (const TimeBucket& b : buckets) out.push_back(b.bucket_index);
    return out;
}

// Taken together the cases say that a slot survives when its session has at least two user events
// that are not junk, and the slot itself holds both a user text of five or more trimmed characters
// and a reply.
TEST(Buckets, KeepRules) {
    // At 10:00:30 the reply falls in the same slot as the user message at 10:00.
    const std::string reply = assistant(text("sure"), at(10, 0, 30));
    // One user event: nothing, however many replies.
    EXPECT_TRUE(bucket({user("hello there", at(10, 0)), reply, reply}).buckets.empty());
    // The second user text is junk, so the session has one user event.
    EXPECT_TRUE(bucket({user("hello there", at(10, 0)), reply, user("[Request interrupted by user]", at(10, 1))})
                    .buckets.empty());
    // 4 characters after trimming are not enough; 5 are.
    EXPECT_TRUE(bucket({user("  abcd ", at(10, 0)), reply, user("x", at(10, 10))}).buckets.empty());
    // The "x" at 10:10 is too short to keep a slot of its own, but it still counts as the second
    // user event that the session needs.
    EXPECT_EQ(indices(bucket({user("  abcde ", at(10, 0)), reply, user("x", at(10, 10))}).buckets),
              (std::vector<std::int64_t>{0}));
    // A user message without a reply in its slot.
    EXPECT_TRUE(bucket({user("hello there", at(10, 0)), user("again please", at(10, 10))}).buckets.empty());
    // Slot edges: 10:02:59.999 shares slot 0; 10:03:00.000 opens slot 1; gaps stay gaps.
    const Bucketed edges = bucket({user("first words", at(10, 0)), assistant(text("a"), at(10, 2, 59, 999)),
                                   user("third words", at(10, 3)), assistant(text("b"), at(10, 3, 0, 1)),
                                   user("later words", at(10, 14)), assistant(text("c"), at(10, 14, 30))});
    // The origin is 10:00, so 10:14 is 14 minutes in and lands in slot 14 / 3 = 4. Slots 2 and 3
    // are empty, and the numbering does not close up over them.
    EXPECT_EQ(indices(edges.buckets), (std::vector<std::int64_t>{0, 1, 4}));
    EXPECT_EQ(edges.buckets[0].events, (std::vector<std::size_t>{0, 1}));
    // A bucket starts at its slot boundary, 10:00 plus 4 times 3 minutes, and not at its first
    // event at 10:14.
    EXPECT_EQ(support::to_rfc3339(edges.buckets[2].bucket_start, support::ZeroOffset::plus_zero),
              "2025-01-01T10:12:00+00:00");
}

TEST(Buckets, SessionsAndOrder) {
    // Two interleaved sessions; the one met first is listed first; events sort by time.
    const Bucketed b = bucket({
        in_session(user("second session talks", at(11, 0)), "b"),
        user("first session talks", at(10, 0)),
        in_session(assistant(text("r"), at(11, 1)), "b"),
        assistant(text("r"), at(10, 1)),
        in_session(user("more from b", at(10, 59)), "b"),
        user("more from s", at(10, 2)),
        kMode,
    });
    // The mode line at the end opens no bucket.
    ASSERT_EQ(b.buckets.size(), 2u);
    // Session b's origin is 10:57 (its earliest event, 10:59, is a user event alone in slot 0).
    EXPECT_EQ(b.buckets[0].session_id, "b");
    // Counted from 10:57, the events at 11:00 and 11:01 fall in slot 1. The dropped event at 10:59
    // still fixes the origin.
    EXPECT_EQ(b.buckets[0].bucket_index, 1);
    EXPECT_EQ(b.buckets[0].events, (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(b.buckets[1].session_id, "s");
    EXPECT_EQ(b.buckets[1].events, (std::vector<std::size_t>{1, 3, 5}));
}

// The cases show that letter case does not matter, that "-" and "_" are interchangeable in
// "system-reminder", and that some phrases count anywhere while others, such as "Base directory
// for this skill:", count only at the start. "<task-notificationX" fails because the tag name runs
// on.
TEST(Buckets, JunkPattern) {
    const struct {
        const char* text;
        bool junk;
    } cases[] = {
        {"<system-reminder>x", true},        {"see <SYSTEM_REMINDER>", true},
        {"<command-name>/x", true},          {"Stop hook feedback: no", true},
        {"ok. Stop hook feedback: no", true}, {"Base directory for this skill: /x", true},
        {"x Base directory for this skill: /x", false}, {"  [Request interrupted by user]", true},
        {"[request interrupted by user]", true}, {"<<my-tag>>", true},
        {"### a ### b ### c ###", true},     {"<bash-stdout>x", true},
        {"x <bash-stdout>", false},          {"REMAINING_TASKS_ACKNOWLEDGED", true},
        {"hello world", false},              {"<task-notificationX", false},
    };
    for (const auto& c : cases) {
        // Matching can itself fail, so the result is checked before it is read.
        auto hit = sentiment_junk_regex().is_match(c.text);
        ASSERT_TRUE(hit.ok());
        EXPECT_EQ(*hit, c.junk) << c.text;
    }
}

// Slot indices and starts at non-zero offsets, against Python's datetime.
TEST(Buckets, BoundariesMatchDatetime) {
    // The earliest instant is 10:07:59.5+02:00, which puts the origin at 10:06+02:00. The first
    // two stamps share slot 0, and 10:10:00 shares slot 1 with 10:09:59.999999, which comes later
    // in the input.
    const char* stamps[] = {"2025-03-30T10:07:59.500+02:00", "2025-03-30T10:08:01+02:00", "2025-03-30T10:10:00+02:00",
                            "2025-03-30T10:09:59.999999+02:00", "2025-03-30T11:59:59-05:30", "2025-03-31T00:00:00Z",
                            "2025-03-30T23:58:30+02:00"};
    std::vector<std::string> lines;
    std::string list;
    for (std::size_t i = 0; i < std::size(stamps); ++i) {
        // Each stamp gets a user message and a reply, so no slot is dropped by the keep rules.
        // That is also why the script doubles its count per slot.
        lines.push_back(user("words number " + std::to_string(i), stamps[i]));
        lines.push_back(assistant(text("r"), stamps[i]));
        list += std::string("'") + stamps[i] + "',";
    }
    const Bucketed b = bucket(lines);
    std::string got;
    for (const TimeBucket& t : b.buckets)
        got += std::to_string(t.bucket_index) + " " + support::to_rfc3339(t.bucket_start, support::ZeroOffset::plus_zero) +
               " " + std::to_string(t.events.size()) + "\n";
    // The script prints each start with the UTC offset of the earliest stamp, so the strings agree
    // only if `bucket_start` keeps that offset too. It counts in whole microseconds, 180000000 to
    // a slot, which avoids rounding at the edges.
    auto py = run_python(
        "import datetime as d\n"
        "ts = [d.datetime.fromisoformat(s.replace('Z', '+00:00')) for s in [" + list + "]]\n"
        "o = min(ts)\n"
        "o = o.replace(minute=o.minute - o.minute % 3, second=0, microsecond=0)\n"
        "slots = {}\n"
        "for t in ts:\n"
        "    us = (t - o) // d.timedelta(microseconds=1)\n"
        "    slots.setdefault(us // 180000000, []).append(t)\n"
        "for k in sorted(slots):\n"
        "    print(k, (o + d.timedelta(minutes=3 * k)).isoformat(), 2 * len(slots[k]))");
    if (!py) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(got, *py);
}

}  // namespace
}  // namespace rz::core::buckets
