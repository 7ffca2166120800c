// Tests of the prepared-facts payload: counted and written at the same length, read back
// leniently with the exact texts, and re-priced by the accounting rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/snapshot/records/payload.hpp"
#include "core/value/size_estimate.hpp"
#include "tests/core/codec_fixture.hpp"
#include "tests/core/json_fixture.hpp"

namespace rz::core::snapshot_records {
namespace {

using test::expect_errors;
using value::Value;

// Puts the awkward cases in one value: a text with quotes, a backslash, a newline and a control
// character, and an event with no text and no tools. The 12345 isn't the measured size, so a round
// trip that recomputed it would fail the comparison.
PreparedFacts sample() {
    PreparedFacts f{test::json_kept(R"({"calls":[["Read",["a"]]],"commands":["ls"],"edited_files":[],"skills":[]})"), true,
                    std::vector<OverrideEvent>{{"say \"no\"\\\n\x01", {"Bash", "Edit"}}, {"", {}}}, 12345};
    return f;
}

TEST(PreparedFactsPayload, CountedWrittenAndReadBack) {
    const PreparedFacts facts = sample();
    auto text = write_prepared_facts_payload(facts, 1 << 20);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"inputs":{"calls":[["Read",["a"]]],"commands":["ls"],"edited_files":[],"skills":[]},)"
                     R"("has_error":true,"override_events":[{"text":"say \"no\"\\\n\u0001","tools":["Bash","Edit"]},)"
                     R"({"text":"","tools":[]}],"accounted":12345})");
    // The limit is inclusive. One byte under the text's length gives no text at all rather than a
    // cut one, and exactly its length gives the whole text.
    EXPECT_FALSE(write_prepared_facts_payload(facts, text->size() - 1));
    EXPECT_EQ(write_prepared_facts_payload(facts, text->size()), text);
    auto back = read_prepared_facts(" \t\r\n" + *text + "\n ");
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_TRUE(*back == facts);

    // An absent event list is written as null and an empty one, further down, as []. The two must
    // stay apart in the stored text.
    const PreparedFacts none{Value(), false, std::nullopt, 0};
    EXPECT_EQ(*write_prepared_facts_payload(none, 1000),
              R"({"inputs":null,"has_error":false,"override_events":null,"accounted":0})");
    // The 72 is the fixed part of the charge. Null inputs and an absent event list add nothing to
    // it.
    EXPECT_EQ(measure_prepared_facts(none), 72u);
    const PreparedFacts empty{Value(), false, std::vector<OverrideEvent>{}, 0};
    EXPECT_NE(write_prepared_facts_payload(empty, 1000)->find(R"("override_events":[])"), std::string::npos);
}

TEST(PreparedFactsPayload, ReadingTexts) {
    // Members may come in any order, an unknown one such as x is skipped with its nested value,
    // and a left-out event list reads as absent. The inputs and has_error have no such default, as
    // the cases below show.
    auto a = read_prepared_facts(R"({"accounted":18446744073709551615,"x":{"y":[1]},"has_error":false,"inputs":null})");
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_FALSE(a->override_events);
    // An event may also be an array, with its text first and its tools second.
    auto b = read_prepared_facts(R"({"inputs":1,"has_error":false,"override_events":[["t",[]]],"accounted":0})");
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_EQ(b->override_events->size(), 1u);
    // Each case holds a text, its message and a byte offset. A missing field is reported at the
    // last byte before the closing brace (13 for {"inputs":null}), a duplicate at the closing
    // quote of the second key, a bad scalar at its own last byte.
    expect_errors(
        {
            {R"({"has_error":false,"accounted":0})", "missing field `inputs`", 31},
            {R"({"inputs":null})", "missing field `has_error`", 13},
            {R"({"inputs":1,"inputs":1})", "duplicate field `inputs`", 19},
            {R"({"accounted":-1})", "invalid value: integer `-1`, expected u64", 14},
            {R"({"accounted":1.5})", "invalid type: floating point `1.5`, expected u64", 15},
            {R"({"override_events":[{"tools":[]}]})", "missing field `text`", 30},
            {R"({"override_events":[{"text":null}]})", "invalid type: null, expected a string", 31},
            {R"({"override_events":[{"text":"","tools":null}]})", "invalid type: null, expected a sequence", 42},
            {R"({"override_events":[["t"]]})", "invalid length 1, expected struct OverrideEvent with 2 elements", 23},
            {R"({"override_events":[{"tools":[],"tools":[]}]})", "duplicate field `tools`", 38},
            // The payload is an object: the positional form of the same four members is not.
            {R"([null,false,null,0])", "invalid type: sequence, expected struct PreparedFacts", 0},
            {R"( null)", "invalid type: null, expected struct PreparedFacts", 4},
            {R"({"inputs":null,"has_error":false,"accounted":0} {})",
             "JSON has non-whitespace trailing characters after the value", 48},
            {R"({"inputs":null,"has_error":false,"accounted":0})" "\f",
             "JSON has non-whitespace trailing characters after the value", 47},
        },
        [](std::string_view t) { return read_prepared_facts(t); });
    // The byte 0xff can't occur in UTF-8, so the text is refused although its JSON structure is
    // complete.
    EXPECT_FALSE(read_prepared_facts("{\"inputs\":\"\xff\",\"has_error\":false,\"accounted\":0}").ok());
}

TEST(PreparedFactsPayload, AccountedSize) {
    const PreparedFacts facts = sample();
    // 72, the inputs' estimate, 4 event slots of 48, then per event its text, 24 per tool
    // slot (4 for the two tools, 0 for none) and the tools' texts.
    const std::uint64_t inputs = value::estimate_value_bytes(facts.inputs);
    // The 11 is the length of the first text in memory; escaped in the JSON it takes 20 bytes. The
    // sum is 72 + inputs + 192 + 115.
    EXPECT_EQ(measure_prepared_facts(facts), 72 + inputs + 4 * 48 + (11 + 4 * 24 + 4 + 4) + 0);
    // Pricing replaces the sample's 12345 with the measured size and keeps the inputs.
    const auto priced = price_prepared_facts(facts);
    ASSERT_TRUE(priced);
    EXPECT_EQ(priced->accounted, measure_prepared_facts(facts));
    EXPECT_EQ(priced->inputs, facts.inputs);
}

TEST(PreparedFactsPayload, AnAccountedSizePast64BitsSaturatesAndIsRefused) {
    // Near the top, the events' charges would wrap to a small number: they saturate.
    const std::vector<OverrideEvent> events = {{"abc", {"Bash"}}};
    const std::uint64_t top = support::kU64Max - 100;
    // Taking 72 off first makes the fixed part land exactly on top, which fits. Starting from top
    // instead, the 72 leaves room for 28 bytes, and the one event needs 295.
    EXPECT_EQ(prepared_facts_estimate(top - 72, std::nullopt), (support::ByteEstimate{true, top}));
    EXPECT_FALSE(prepared_facts_estimate(top, events).fits);
    // Here the fixed 72 alone passes the maximum, without any events.
    EXPECT_FALSE(prepared_facts_estimate(support::kU64Max, std::nullopt).fits);
    // The same events fit when the inputs cost nothing, at 367 bytes, so the refusal above comes
    // from the sum and not from the events themselves.
    EXPECT_TRUE(prepared_facts_estimate(0, events).fits);
    EXPECT_EQ(prepared_facts_estimate(0, events).bytes, 72u + 4 * 48 + 3 + 4 * 24 + 4);
}

}  // namespace
}  // namespace rz::core::snapshot_records
