// Python-literal JSON: the reader's values and messages, the nesting bound, and the writer
// against Python's own json.dumps of json.loads over the same texts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/render/pyjson.hpp"
#include "test_render_fixture.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::render;
using J = JsonTree;

// Folds both outcomes into one string. The "(ok) " prefix keeps a text that parsed by mistake from
// matching an expected message, and shows what it was read as.
std::string error_of(std::string_view text) {
    auto r = parse_pyjson(text);
    return r.ok() ? "(ok) " + pyjson_string(*r) : r.error().message;
}

TEST(RenderPyjson, Values) {
    auto r = parse_pyjson(" [1,2.5 ,NaN,-Infinity,\"x\"] ");
    ASSERT_TRUE(r.ok());
    const auto& items = r->as_array();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0], J::i64(1));
    EXPECT_EQ(items[1], J::f64(2.5));
    // NaN is unequal to itself, so it needs isnan where the other items can be compared.
    EXPECT_TRUE(std::isnan(items[2].as_f64()));
    EXPECT_EQ(items[3], J::f64(-INFINITY));
    EXPECT_EQ(pyjson_string(*r), "[1, 2.5, NaN, -Infinity, \"x\"]");

    EXPECT_EQ(*parse_pyjson("9223372036854775807"), J::i64(9223372036854775807));
    EXPECT_EQ(*parse_pyjson("-9223372036854775808"), J::i64(INT64_MIN));
    // One past the largest signed 64-bit value switches to number text, which keeps every digit
    // instead of rounding through a double.
    EXPECT_EQ(*parse_pyjson("9223372036854775808"), J::number_text("9223372036854775808"));
    EXPECT_EQ(pyjson_string(*parse_pyjson("-123456789012345678901234567890")), "-123456789012345678901234567890");
    // A float too large for a double becomes infinity, as in Python, and is not an error.
    EXPECT_EQ(*parse_pyjson("1e400"), J::f64(INFINITY));
    // For a repeated key the last value wins but the first position stays, so a is written before
    // b.
    EXPECT_EQ(pyjson_string(*parse_pyjson(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
    EXPECT_EQ(pyjson_string(*parse_pyjson(R"("\u00e9\ud83d\ude00\/\b")")), R"("\u00e9\ud83d\ude00/\b")");
    EXPECT_EQ(pyjson_string(J::string("\u00e9\U0001F600\x7f\x01")), "\"\\u00e9\\ud83d\\ude00\x7f\\u0001\"");
    EXPECT_EQ(pyjson_string(J::u64(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(pyjson_string(J::f64(1e-5)), "1e-05");

    // The position is both input and output: reading starts at the t and stops at 5, on the
    // bracket, without requiring the text to end there.
    std::size_t pos = 1;
    EXPECT_EQ(*read_pyjson_value("[true]", pos), J::boolean(true));
    EXPECT_EQ(pos, 5u);
}

TEST(RenderPyjson, Errors) {
    // Positions count from zero. The first letter picks the literal to expect, so "nan" is
    // reported as a bad null, and a number is taken as a whole run before it is checked, so "1-2"
    // is one invalid number and not trailing data.
    const std::pair<const char*, const char*> cases[] = {
        {"nul", "expected null at position 0"},
        {"nullx", "trailing data at position 4"},
        {"", "unexpected end of input"},
        {" \t\n", "unexpected end of input"},
        {"[", "unexpected end of input"},
        {"[1", "expected ',' or ']' at position 2"},
        {"[1 2]", "expected ',' or ']' at position 3"},
        {"[1,]", "unexpected byte 0x5d at position 3"},
        {"{1: 2}", "expected a string key at position 2"},
        {"{\"a\" 1}", "expected : at position 5"},
        {"{\"a\":1 \"b\"}", "expected ',' or '}' at position 7"},
        {"}", "unexpected byte 0x7d at position 0"},
        {"01", "invalid number 01"},
        {"1.", "invalid number 1."},
        {"1-2", "invalid number 1-2"},
        {"-", "invalid number -"},
        {"+1", "unexpected byte 0x2b at position 0"},
        {"Infinit", "expected Infinity at position 0"},
        {"nan", "expected null at position 0"},
        {"\"a\tb\"", "invalid control character at position 2"},
        {"\"a\\qb\"", "invalid escape at position 3"},
        {"\"a\\", "invalid escape at position 3"},
        {"\"\\u12zz\"", "invalid digit found in string"},
        {"\"\\u12", "truncated \\u escape"},
        {"\"\\ud800\"", "lone surrogate escape"},
        {"\"\\udc00\"", "lone surrogate escape"},
        {"\"\\ud800\\u0041\"", "unpaired surrogate escape"},
        {"\"abc", "unterminated string"},
    };
    for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;
    // The escaped tab is accepted, whereas the raw tab in the table is refused.
    EXPECT_EQ(error_of("\"a\\tb\""), "(ok) \"a\\tb\"");
}

TEST(RenderPyjson, DeepNestingFailsWithAMessage) {
    const std::size_t deep = 100000;
    const std::string arrays = std::string(deep, '[') + std::string(deep, ']');
    // Each bracket is one byte, so the first one over the limit sits at the index equal to the
    // limit.
    EXPECT_EQ(error_of(arrays), "nesting depth limit exceeded at position " + std::to_string(kPyjsonMaxDepth));
    std::string objects;
    // These objects are never closed, so the depth error has to come before the end of input is
    // reached.
    for (std::size_t i = 0; i < deep; ++i) objects += "{\"a\":";
    EXPECT_NE(error_of(objects).find("nesting depth limit exceeded"), std::string::npos);
    // Exactly the maximum depth still parses, which pins the limit from both sides.
    const std::string fits = std::string(kPyjsonMaxDepth, '[') + std::string(kPyjsonMaxDepth, ']');
    EXPECT_TRUE(parse_pyjson(fits).ok());
}

TEST(RenderPyjson, WriterMatchesPythonJsonDumps) {
    const char* texts[] = {
        R"({"a": [1, 2.5, NaN, -Infinity, Infinity, "x\u00e9\ud83d\ude00"], "b": {"c": null, "d": true}})",
        R"([1e22, 1e-7, 0.1, -0.0, 123456789012345678901234567890, 1E5, 0.00001, 1e16])",
        R"({"k": "tab\tquote\"slash/back\\ctl\u0001del\u007f", "k": "last", "z": []})",
        R"("\u2028\u0085\ufeff")",
        R"([[], {}, [[]], {"": ""}])",
    };
    std::string mine, input;
    for (const char* t : texts) {
        auto r = parse_pyjson(t);
        ASSERT_TRUE(r.ok()) << t << ": " << r.error().message;
        mine += pyjson_string(*r) + "\n";
        input += std::string(t) + "\n";
        EXPECT_EQ(*parse_pyjson(pyjson_string(*r)), *r) << t;  // reads back to the same tree
    }
    const auto out = test::run_python(
        "import json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    print(json.dumps(json.loads(line)))\n",
        input);
    // The C++ round trips above have already run by now, so only the comparison with Python is
    // skipped.
    if (!out) GTEST_SKIP() << "no Python interpreter";
    EXPECT_EQ(mine, *out);
}

}  // namespace
