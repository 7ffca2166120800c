// Pricing by model family: the table's match order, the cache-write choice, the token
// lexeme arithmetic (integers shifted as decimal text) and every error.
#include <gtest/gtest.h>

#include <cmath>

#include "core/cost/pricing.hpp"

namespace rz::core::cost {
namespace {

// Parses with the number text kept, since pricing works on the digits as written. If parsing
// fails, the test is marked failed and a default value is returned.
value::Value usage(const std::string& text) {
    auto v = value::parse_json_text(text, {.keep_number_text = true});
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : value::Value();
}

// The four counts without braces, so that cases can add members. The last character is the zero of
// cache_creation_input_tokens, which the falsy cases below replace.
const std::string kZeros = R"("input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0)";

TEST(CostPricing, FamiliesAndCacheWrites) {
    // Calls value() without a check, so it is meant only for usages that price successfully.
    auto total = [](const std::string& json, const char* model) { return price_usage(usage(json), model).value(); };
    const UsageCost pandu = total(R"({"input_tokens":1000000,"output_tokens":1000000,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})",
                                  "torvane-pandu-4");
    // One million tokens each way show the rates directly: 1.0 for input and 5.0 for output, which
    // add up to the total of 6.0.
    EXPECT_EQ(pandu, (UsageCost{1.0, 5.0, 0.0, 0.0, 6.0}));
    // Match order: morvo before skiel when both occur.
    const std::string one_output = R"({"input_tokens":0,"output_tokens":1000000,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})";
    // The family name may stand anywhere in the model name. The same million output tokens cost
    // 15.0 under skiel and 25.0 under morvo.
    EXPECT_EQ(total(one_output, "x-skiel-4").output_cost, 15.0);
    EXPECT_EQ(total(one_output, "skiel-morvo").output_cost, 25.0);
    // A truthy cache_creation object replaces the top-level count, which may then be missing.
    const UsageCost split = total(R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,
        "cache_creation":{"ephemeral_5m_input_tokens":1000000,"ephemeral_1h_input_tokens":0}})", "velta");
    EXPECT_EQ(split.cache_write_cost, 12.5);
    const UsageCost both = total(R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":2000000,
        "cache_creation_input_tokens":999,"cache_creation":{"ephemeral_5m_input_tokens":1000000,"ephemeral_1h_input_tokens":1000000}})", "velta");
    // The 5m write costs 12.5 per million, as above, and the 1h write adds 20.0. The top-level 999
    // is not counted on top of the split.
    EXPECT_EQ(both.cache_write_cost, 32.5);
    EXPECT_EQ(both.cache_read_cost, 2.0);
    // Falsy cache_creation values fall back to cache_creation_input_tokens.
    for (const char* falsy : {"{}", "null", "0", "false", "\"\"", "[]"}) {
        // Drops the final 0 of the shared counts and writes 3000000 in its place. Three million at
        // 6.25 per million give 18.75, whichever falsy value follows.
        const std::string json = "{" + kZeros.substr(0, kZeros.size() - 1) + "3000000,\"cache_creation\":" + falsy + "}";
        EXPECT_EQ(total(json, "morvo").cache_write_cost, 18.75) << falsy;
    }
    // Negative and fractional counts are priced as they stand: -1000000 input tokens give -1.0,
    // and half an output token gives 0.5 * 5.0 / 1000000 = 2.5e-6.
    EXPECT_EQ(total(R"({"input_tokens":-1000000,"output_tokens":0.5,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})", "pandu").total,
              -1.0 + 2.5e-6);
}

TEST(CostPricing, TokenLexemes) {
    // Plain integers have their point moved six places, so "1234" becomes 0.001234 and the
    // 30-digit count keeps 24 digits ahead of the point. Fractions and exponents are accepted as
    // well.
    const struct {
        const char* lexeme;
        double millions;
    } cases[] = {
        {"1234", 0.001234}, {"12345678", 12.345678}, {"1000000", 1.0}, {"-0", 0.0}, {"0", 0.0},
        {"-1234567", -1.234567}, {"2.5", 0.0000025}, {"1e6", 1.0}, {"1E3", 0.001},
        {"123456789012345678901234567890", 123456789012345678901234.56789},
    };
    for (const auto& c : cases) {
        auto r = read_token_millions(usage(c.lexeme));
        ASSERT_TRUE(r.ok()) << c.lexeme;
        EXPECT_EQ(r.value(), c.millions) << c.lexeme;
        // 0.0 and -0.0 compare equal, so the check above cannot tell them apart; this one makes
        // sure "-0" comes out as positive zero.
        EXPECT_FALSE(std::signbit(r.value()) && r.value() == 0) << c.lexeme;
    }
    // An exact decimal shift, not a division: 0.1 + 0.2 style errors stay out.
    EXPECT_EQ(read_token_millions(usage("300000")).value(), 0.3);
}

// A count beyond the double range reaches the pricing, which names the overflow; the
// reader refuses such a literal only where it keeps no lexemes.
TEST(CostPricing, CountBeyondTheDoubleRange) {
    // Covers an exponent, a negative value with a capital E, and a plain run of 400 digits. That
    // last one stays beyond the double range even after six places are taken off.
    for (const std::string& lexeme : {std::string("1e400"), std::string("-1E999"), std::string(400, '9')}) {
        auto kept = value::parse_json_text(lexeme, {.keep_number_text = true});
        ASSERT_TRUE(kept) << lexeme;
        EXPECT_EQ(kept->number_text(), lexeme);
        auto r = read_token_millions(*kept);
        ASSERT_FALSE(r.ok()) << lexeme;
        EXPECT_EQ(pricing_error_message(r.error()), "token count overflows f64") << lexeme;
        // The same text without kept lexemes fails in the parser already, so the overflow message
        // can only arise when number text is kept.
        EXPECT_FALSE(value::parse_json_text(lexeme)) << lexeme;
    }
    const std::string json = R"({"input_tokens":1e400,"output_tokens":0,"cache_read_input_tokens":0,)"
                             R"("cache_creation_input_tokens":0})";
    // The overflow comes out of price_usage as an error of its own kind, not as an infinite cost.
    auto r = price_usage(usage(json), "pandu");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PricingError::Kind::overflow);
}

TEST(CostPricing, Errors) {
    // The order of the checks shows in the messages. With several counts missing,
    // cache_creation_input_tokens is reported before input_tokens. A truthy cache_creation must be
    // an object holding both ephemeral counts, and a lacking one is not made up from the top-level
    // count. The string "12" is not converted to a number.
    const struct {
        std::string json;
        const char* model;
        PricingError::Kind kind;
        const char* message;
    } cases[] = {
        {"{" + kZeros + "}", "gpt-x", PricingError::Kind::unknown_model, "no pricing for model: gpt-x"},
        {R"({"output_tokens":0})", "pandu", PricingError::Kind::missing_key, "cache_creation_input_tokens"},
        {R"({"cache_creation_input_tokens":0})", "pandu", PricingError::Kind::missing_key, "input_tokens"},
        {"[1]", "pandu", PricingError::Kind::missing_key, "cache_creation_input_tokens"},
        {"{" + kZeros + R"(,"cache_creation":5})", "pandu", PricingError::Kind::not_a_mapping, "cache_creation is not a mapping"},
        {"{" + kZeros + R"(,"cache_creation":"x"})", "pandu", PricingError::Kind::not_a_mapping, "cache_creation is not a mapping"},
        {"{" + kZeros + R"(,"cache_creation":{"ephemeral_5m_input_tokens":1}})", "pandu", PricingError::Kind::missing_key,
         "ephemeral_1h_input_tokens"},
        {R"({"input_tokens":"12","output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})", "pandu",
         PricingError::Kind::not_a_number, "token count is not a number: input_tokens"},
        {R"({"input_tokens":null,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})", "pandu",
         PricingError::Kind::not_a_number, "token count is not a number: input_tokens"},
    };
    for (const auto& c : cases) {
        const value::Value v = usage(c.json);
        auto r = price_usage(v, c.model);
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error().kind, c.kind) << c.json;
        // For a missing key the message is the bare key name, while the other kinds give a full
        // phrase.
        EXPECT_EQ(pricing_error_message(r.error()), c.message) << c.json;
    }
}

}  // namespace
}  // namespace rz::core::cost
