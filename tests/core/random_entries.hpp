// Test fixture: generated transcript entries of every variant (texts with escapes, edge
// integers, timestamps at their offsets, value trees with kept number texts) for the
// round-trip and count == write properties of the record writers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "core/model/entry.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/value.hpp"
#include "tests/core/random_details.hpp"

namespace rz::core::test {

using namespace model;

// Generates transcript entries whose texts, numbers and times come from short lists of awkward
// values, so that few draws already reach the edge cases. event() builds the variant it is asked
// for out of meta(), blocks() and the detail helpers, which in turn use the small optional and
// list draws. The detail templates call back into this object. All randomness passes through
// pick(), so the seed and the order of calls decide what is produced, and adding a draw anywhere
// changes everything generated after it.
class EntryGen {
public:
    // The engine's sequence is fixed by the standard, but the distribution in pick() is not, so a
    // seed is sure to repeat its entries only under the same standard library.
    explicit EntryGen(std::uint64_t seed) : rng_(seed) {}

    bool coin() { return pick(2) == 0; }
    // The bounds are inclusive, so the result lies in 0 to n - 1. n must be at least 1: for 0 the
    // subtraction wraps to the largest size.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    Text text() {
        // Covers the empty text, quotes and backslashes, named and unnamed control characters,
        // DEL, and characters of two and three UTF-8 bytes.
        static const char* const kTexts[] = {"",       "plain",         "quote\"back\\slash", "line\nfeed\ttab\r",
                                             "\x01\x1f", "s/l\x7f\xc3\xbc\xe2\x82\xac", "uuid-1234",
                                             "a much longer text that spans more than a few words of prose"};
        return kTexts[pick(std::size(kTexts))];
    }
    OptText opt_text() { return coin() ? OptText{} : OptText{text()}; }
    std::int64_t integer() {
        static const std::int64_t kInts[] = {0, 1, -1, 429, std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max(), 1234567890123};
        return kInts[pick(std::size(kInts))];
    }
    OptInt opt_int() { return coin() ? OptInt{} : OptInt{integer()}; }
    // Tosses twice when present, so absent comes up half the time and true and false a quarter
    // each.
    OptBool opt_bool() { return coin() ? OptBool{} : OptBool{coin()}; }
    Texts texts() {
        Texts out(pick(3));
        for (auto& t : out) t = text();
        return out;
    }
    // Any JSON value; `allow_null` false for optional raw members, where null reads as absent.
    value::Value json(bool allow_null = true) {
        // Holds a repeated key, an integer above the signed but within the unsigned 64-bit range,
        // and numbers such as 1e16, -0 and 0.00001 whose spelling can differ once they are written
        // from their value.
        static const char* const kJson[] = {
            R"({"a":1,"b":[1.5,true,null,"x"],"a":{"deep":[[]]}})", R"(5)", R"("s\"q")", R"([])", R"({})",
            R"(1e16)", R"(-0)", R"({"type":"system","n":12345678901234567890,"f":0.00001})", R"(null)"};
        // Draws again while a null is unwanted. Only one of the nine texts is null, so the loop
        // soon ends.
        for (;;) {
            const char* t = kJson[pick(std::size(kJson))];
            auto v = value::parse_json_text(t, {.keep_number_text = coin()});
            if (!v) ADD_FAILURE() << t;
            if (allow_null || !v->is_null()) return *v;
        }
    }
    support::Timestamp timestamp() {
        // Includes a leap second, the first year, fractions down to nanoseconds, a fraction with a
        // trailing zero, and offsets on both sides of UTC.
        static const char* const kTimes[] = {"2025-03-01T10:00:00+02:00", "2016-12-31T23:59:60Z",
                                             "2025-01-31T09:05:07.123456Z", "2025-01-31T09:05:07.000000007-03:00",
                                             "0001-01-01T00:00:00Z",       "2025-01-31T23:30:00.120-05:30"};
        auto ts = support::parse_rfc3339_relaxed(kTimes[pick(std::size(kTimes))]);
        EXPECT_TRUE(ts.ok());
        return *ts;
    }

    EntryMeta meta() {
        return EntryMeta{text(),  opt_text(), text(), timestamp(), opt_text(), opt_text(), opt_text(),
                         coin(),  coin(),     opt_text(), coin(),  coin(),     opt_text(), opt_text()};
    }
    Question question() { return Question{text(), opt_text(), coin(), texts()}; }
    ContentBlock block() {
        switch (pick(6)) {
            case 0: return TextBlock{text()};
            case 1: return ThinkingBlock{text()};
            case 2: {
                // Three states matter to a writer: no list, an empty list, and a list of one or
                // two questions.
                std::optional<std::vector<Question>> qs;
                if (coin()) {
                    qs.emplace(pick(3));
                    for (auto& q : *qs) q = question();
                }
                return ToolUseBlock{text(), text(), opt_bool(), opt_text(), opt_text(), std::move(qs), json()};
            }
            case 3: return tool_result();
            case 4: return FallbackBlock{text(), text()};
            default: return OtherBlock{text(), json()};
        }
    }
    ToolResultBlock tool_result() {
        OptJson r;
        // A null here would read back as an absent member and break the round trip, hence
        // json(false).
        if (coin()) r = json(false);
        return ToolResultBlock{text(), text(), coin(), coin(), std::move(r), opt_text()};
    }
    std::vector<ContentBlock> blocks() {
        std::vector<ContentBlock> out;
        for (std::size_t n = pick(4); n > 0; --n) out.push_back(block());
        return out;
    }
    Usage usage() {
        Usage u{integer(), integer(), integer(), integer(), {}, opt_text(), opt_text(), {}};
        if (coin()) u.cache_creation = CacheCreation{integer(), integer()};
        if (coin()) u.server_tool_use = ServerToolUse{integer(), integer()};
        return u;
    }
    SystemDetail system_detail() { return test::random_system_detail(*this); }
    OptJson opt_json() { return coin() ? OptJson{} : OptJson{json(false)}; }
    value::Value any_json() { return json(); }
    AttachmentDetail attachment_detail() { return test::random_attachment_detail(*this); }

    // The caller chooses the variant, so a test can walk through them instead of waiting for
    // chance. Numbers from 5 up give an attachment entry.
    TranscriptEvent event(std::size_t variant) {
        switch (variant) {
            case 0: {
                UserEntry u;
                u.meta = meta();
                // Content is either one text or a list of blocks; both stored forms have to
                // survive.
                if (coin()) u.content = text();
                else u.content = blocks();
                u.prompt_id = opt_text();
                u.prompt_source = opt_text();
                u.queue_priority = opt_text();
                // As with the questions, absent and present but empty are distinct outcomes.
                if (coin()) {
                    u.image_paste_ids.emplace(pick(3));
                    for (auto& i : *u.image_paste_ids) i = integer();
                }
                u.source_tool_use_id = opt_text();
                u.source_tool_assistant_uuid = opt_text();
                u.mcp_meta = opt_json();
                u.permission_mode = opt_text();
                u.interrupted_message_id = opt_text();
                return u;
            }
            case 1: {
                AssistantEntry a{meta(), text(), blocks(), opt_text(), {}, opt_text(), opt_text(), {}, {}};
                if (coin()) a.usage = usage();
                if (coin()) a.attribution = Attribution{opt_text(), opt_text(), opt_text(), opt_text()};
                if (coin()) a.api_error = ApiError{opt_text(), opt_int(), opt_text()};
                return a;
            }
            case 2: return SystemEntry{meta(), text(), opt_text(), opt_text(), system_detail()};
            case 3: return ModeEntry{text(), coin() ? ModeChannel::mode : ModeChannel::permission_mode, text()};
            case 4: return OtherEntry{text(), json()};
            default: return AttachmentEntry{meta(), text(), attachment_detail()};
        }
    }

private:
    std::mt19937_64 rng_;
};

}  // namespace rz::core::test
