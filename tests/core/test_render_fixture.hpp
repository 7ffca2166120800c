// More for the rendering and query tests: entries with a chosen uuid, thinking blocks and
// results with extra members, parsed events and random parsed values.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "core/model/entry.hpp"
#include "core/parse/driver.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/utf8.hpp"
#include "core/value/value.hpp"
#include "json_fixture.hpp"
#include "oracle_fixture.hpp"
#include "transcript_fixture.hpp"

namespace rz::core::test {

// A line with an envelope; `extra` continues the object (begins with a comma).
inline std::string line(const std::string& type, const std::string& ts, const std::string& extra,
                        const std::string& uuid = "") {
    // The counter is shared by all callers in the process and moves on only when no uuid is given,
    // so generated ids run u1, u2 and so on. A test that needs a known id must pass one.
    static int counter = 0;
    const std::string id = uuid.empty() ? "u" + std::to_string(++counter) : uuid;
    // Type, id and timestamp go in unescaped, so they must hold nothing that JSON would escape.
    return R"({"type":")" + type + R"(","uuid":")" + id + R"(","sessionId":"sess-1234567890","timestamp":")" + ts +
           "\"" + extra + "}";
}
inline std::string thinking_block(const std::string& t) {
    return R"({"type":"thinking","thinking":)" + js(t) + "}";
}
// A tool result with further members (`extra` begins with a comma).
inline std::string result_block(const std::string& id, const std::string& content = "ok", bool is_error = false,
                                const std::string& extra = "") {
    std::string r = result(id, content, is_error);
    // The last character must be the closing brace: adding `,"x":1` to `{...}` gives
    // `{...,"x":1}`.
    r.insert(r.size() - 1, extra);
    return r;
}

inline std::vector<model::TranscriptEvent> events_of(const std::vector<std::string>& lines) {
    return parsed(lines).events;
}

inline model::TranscriptEvent event_of(const std::string& l) {
    auto events = events_of({l});
    // A gtest ASSERT cannot be used in a function that returns a value, so a wrong count is
    // recorded here and an empty list yields a default event.
    EXPECT_EQ(events.size(), 1u) << l;
    return events.empty() ? model::TranscriptEvent{} : std::move(events[0]);
}

// Random values of every kind the reader makes, with awkward strings.
inline value::Value random_value(std::mt19937_64& rng, int depth) {
    static const char32_t kChars[] = {'a', '\'', '"', '\\', '\t', '\n', '\r', 0x01, 0x1f, 0x7f, 0x85, 0xa0, 0xad,
                                      0xe9, 0x1680, 0x200b, 0x2028, 0x202e, 0x2061, 0x3000, 0xfeff, 0xe000, 0x1F600, ' '};
    // Below depth 2 only the five scalar cases remain, which ends the recursion: containers occur
    // at depths 0 to 2.
    switch (rng() % (depth > 2 ? 5 : 7)) {
        case 0: return value::Value();
        case 1: return value::Value::boolean(rng() % 2);
        case 2: return value::Value::from_i64(static_cast<std::int64_t>(rng()));
        case 3: {
            double d;
            // Raw bits reach every magnitude, and the loop redraws NaN and infinity, which
            // standard JSON cannot write.
            do d = std::bit_cast<double>(rng()); while (!std::isfinite(d));
            return value::Value::from_f64(d);
        }
        case 4: {
            std::string s;
            for (int n = rng() % 6; n > 0; --n) {
                char buf[4];
                // Four bytes hold the longest UTF-8 sequence, and the returned length bounds the
                // append, so no terminator is needed.
                s.append(buf, support::encode_utf8(kChars[rng() % std::size(kChars)], buf));
            }
            return value::Value::string(s);
        }
        case 5: {
            std::vector<value::Value> items;
            for (int n = rng() % 4; n > 0; --n) items.push_back(random_value(rng, depth + 1));
            return value::Value::array(std::move(items));
        }
        default: {
            std::vector<value::Member> members;
            // Up to three members share the names a, b and c, so duplicate keys turn up.
            for (int n = rng() % 4; n > 0; --n)
                members.emplace_back(std::string(1, static_cast<char>('a' + rng() % 3)), random_value(rng, depth + 1));
            return value::Value::object(std::move(members));
        }
    }
}

}  // namespace rz::core::test
