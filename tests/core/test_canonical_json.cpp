// Tests of canonical JSON and tool digests, against RFC 8785's examples and digests
// computed independently with Python's hashlib.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "core/canonical_json/canonical_json.hpp"
#include "core/value/value.hpp"

namespace rz::core::canonical_json {
namespace {

using value::Value;

// Turns JSON text into values and checks the canonical text, the errors and the digests made from
// them. `parsed` feeds `canonical`, which expects success, and `canonical_error`, which returns
// the message so that a table can compare it. The limits differ by kind of number: an integer of
// magnitude 2^53 or more is refused, while a finite double of that size is written. `tool_digest`
// reports the same integer error as the canonical writer, since its input goes through the same
// form.
Value parsed(std::string_view text, bool keep_number_text = false) {
    value::ParseOptions options;
    // With this set, numbers keep their source spelling. Tables below run both ways, because the
    // canonical result must not depend on it.
    options.keep_number_text = keep_number_text;
    auto v = value::parse_json_text(text, options);
    EXPECT_TRUE(v.has_value()) << text;
    // A failed parse is already recorded above; the empty value lets the test go on without
    // reading an empty optional.
    return v ? std::move(*v) : Value();
}

std::string canonical(const Value& v) {
    std::string out;
    auto status = write_canonical_json(v, out);
    // This is EXPECT and not ASSERT because googletest's ASSERT macros return without a value and
    // so do not compile in a function that returns a string. `error()` is read only after a
    // failure.
    EXPECT_TRUE(status.ok()) << (status.ok() ? "" : status.error().message);
    return out;
}

std::string canonical_error(const Value& v) {
    std::string out;
    auto status = write_canonical_json(v, out);
    // A success comes back as "ok", so a case that should fail but does not shows up as a plain
    // mismatch.
    return status.ok() ? "ok" : status.error().message;
}

TEST(IdsCanonical, Structure) {
    struct Case {
        const char* json;
        const char* canonical;
    };
    // A repeated name keeps its last value. Among the numbers, -0 becomes 0, 1e20 is written out
    // in full while 1e21 keeps an exponent, and 0.000001 stays plain while 1e-7 does not.
    const Case cases[] = {
        {"{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
        {" [ 1 , { \"z\" : null , \"y\" : [ true , false ] } ] ", "[1,{\"y\":[true,false],\"z\":null}]"},
        {"{}", "{}"},
        {"[]", "[]"},
        {"{\"ab\":1,\"a\":2,\"\":3}", "{\"\":3,\"a\":2,\"ab\":1}"},
        // RFC 8785, 3.2.3: names sorted by UTF-16 code units.
        {"{\"\\u20ac\":\"Euro Sign\",\"\\r\":\"Carriage Return\",\"\\ufb33\":\"Hebrew Letter Dalet With Dagesh\","
         "\"1\":\"One\",\"\\ud83d\\ude00\":\"Emoji: Grinning Face\",\"\\u0080\":\"Control\","
         "\"\\u00f6\":\"Latin Small Letter O With Diaeresis\"}",
         "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xc2\x80\":\"Control\","
         "\"\xc3\xb6\":\"Latin Small Letter O With Diaeresis\",\"\xe2\x82\xac\":\"Euro Sign\","
         "\"\xf0\x9f\x98\x80\":\"Emoji: Grinning Face\",\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}"},
        // U+FF61 sorts after U+1F600 although its UTF-8 bytes sort first.
        {"{\"\\uff61\":1,\"\\ud83d\\ude00\":2}", "{\"\xf0\x9f\x98\x80\":2,\"\xef\xbd\xa1\":1}"},
        {"[\"\\t\\u001f\\u007f\\u2028\\u00e9\\\"\\\\/\\b\\f\\n\\r\"]",
         "[\"\\t\\u001f\x7f\xe2\x80\xa8\xc3\xa9\\\"\\\\/\\b\\f\\n\\r\"]"},
        {"[9007199254740991,-9007199254740991,0,-0,100,1.0,-0.0,1e21,1e-7,0.000001,5.0,0.1,2.5,1e20,1.5e-7]",
         "[9007199254740991,-9007199254740991,0,0,100,1,0,1e+21,1e-7,0.000001,5,0.1,2.5,100000000000000000000,1.5e-7]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonical(parsed(c.json)), c.canonical) << c.json;
        EXPECT_EQ(canonical(parsed(c.json, true)), c.canonical) << c.json;
    }
    // Large objects take the merge sort.
    std::string json = "{";
    // Members go in from k29 down to k0, so the input is nowhere near sorted. The last one, i = 0,
    // closes the object instead of adding a comma.
    for (int i = 29; i >= 0; --i) json += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + (i ? "," : "}");
    std::string expected = "{";
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) names.push_back(std::string("k").append(std::to_string(i)));
    // The names sort as text: k0, k1, k10 to k19, k2 and so on. They are plain ASCII, where byte
    // order and UTF-16 order agree.
    std::sort(names.begin(), names.end());
    // The value is the number after the "k", so name and value can be checked as a pair after
    // sorting.
    for (const auto& n : names) expected += "\"" + n + "\":" + n.substr(1) + ",";
    // Overwrites the comma left by the last member.
    expected.back() = '}';
    EXPECT_EQ(canonical(parsed(json)), expected);
}

// The largest accepted magnitude is 2^53 - 1 = 9007199254740991. 2^53 is already refused, although
// a double holds it exactly.
TEST(IdsCanonical, IntegerLimits) {
    struct Case {
        const char* json;
        const char* result;
    };
    const Case cases[] = {
        {"[9007199254740992]", "integer exceeds IEEE-754 double precision: 9007199254740992"},
        {"[-9007199254740992]", "integer exceeds IEEE-754 double precision: -9007199254740992"},
        {"[18446744073709551615]", "integer exceeds IEEE-754 double precision: 18446744073709551615"},
        {"[9223372036854775807]", "integer exceeds IEEE-754 double precision: 9223372036854775807"},
        // Beyond 64 bits the value keeps its digits, and the message quotes them.
        {"[18446744073709551616]", "integer exceeds IEEE-754 double precision: 18446744073709551616"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(canonical_error(parsed(c.json)), c.result) << c.json;
        EXPECT_EQ(canonical_error(parsed(c.json, true)), c.result) << c.json;
    }
    // Kept texts: an integer beyond 64 bits fails with its own text; a fraction reads as a double.
    EXPECT_EQ(canonical_error(parsed("[123456789012345678901234567890]", true)),
              "integer exceeds IEEE-754 double precision: 123456789012345678901234567890");
    // Integers beyond 64 bits always keep their digits, so they fail the same way.
    EXPECT_EQ(canonical_error(parsed("[123456789012345678901234567890]")),
              "integer exceeds IEEE-754 double precision: 123456789012345678901234567890");
    // The spelling decides how a number is read: 1E2 has an exponent, so it is a double and prints
    // as 100.
    EXPECT_EQ(canonical(parsed("[1.50,1E2,-0]", true)), "[1.5,100,0]");
    std::string out;
    EXPECT_TRUE(write_canonical_int(-9007199254740991, out).ok());
    EXPECT_EQ(out, "-9007199254740991");
    // INT64_MIN has no positive counterpart in 64 bits, so this case guards against a limit check
    // or message that negates the value first.
    EXPECT_EQ(write_canonical_int(INT64_MIN, out).error().message,
              "integer exceeds IEEE-754 double precision: -9223372036854775808");
}

// Each input is given as the bits of a double, so that no decimal parser stands between the table
// and the writer.
TEST(IdsCanonical, FloatsMatchRfc8785) {
    struct Case {
        std::uint64_t bits;
        const char* text;
    };
    // Several rows are neighbours one bit apart, because the writer has to pick the shortest
    // digits that still read back as the same double. 0x444b1ae4d6e2ef4f gives
    // 999999999999999900000, and the next double up is exactly 1e+21, where the exponent form
    // begins.
    const Case cases[] = {
        {0x0000000000000000, "0"},
        {0x8000000000000000, "0"},
        {0x0000000000000001, "5e-324"},
        {0x8000000000000001, "-5e-324"},
        {0x7fefffffffffffff, "1.7976931348623157e+308"},
        {0xffefffffffffffff, "-1.7976931348623157e+308"},
        {0x4340000000000000, "9007199254740992"},
        {0xc340000000000000, "-9007199254740992"},
        {0x4430000000000000, "295147905179352830000"},
        {0x44b52d02c7e14af5, "9.999999999999997e+22"},
        {0x44b52d02c7e14af6, "1e+23"},
        {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
        {0x444b1ae4d6e2ef4e, "999999999999999700000"},
        {0x444b1ae4d6e2ef4f, "999999999999999900000"},
        {0x444b1ae4d6e2ef50, "1e+21"},
        {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
        {0x3eb0c6f7a0b5ed8d, "0.000001"},
        {0x41b3de4355555553, "333333333.3333332"},
        {0x41b3de4355555554, "333333333.33333325"},
        {0x41b3de4355555555, "333333333.3333333"},
        {0x41b3de4355555556, "333333333.3333334"},
        {0x41b3de4355555557, "333333333.33333343"},
        {0xbecbf647612f3696, "-0.0000033333333333333333"},
        {0x43143ff3c1cb0959, "1424953923781206.2"},
    };
    for (const Case& c : cases) {
        double d = 0;
        // Copying the bytes reinterprets the bits without breaking the aliasing rules, as a
        // pointer cast would.
        std::memcpy(&d, &c.bits, sizeof d);
        std::string out;
        ASSERT_TRUE(write_canonical_float(d, out).ok());
        EXPECT_EQ(out, c.text) << std::hex << c.bits;
    }
    // One string serves all three failing calls, and the check at the end shows that a refused
    // number leaves nothing behind in the output.
    std::string out;
    EXPECT_EQ(write_canonical_float(std::numeric_limits<double>::infinity(), out).error().message,
              "number cannot canonicalize: inf");
    EXPECT_EQ(write_canonical_float(-std::numeric_limits<double>::infinity(), out).error().message,
              "number cannot canonicalize: -inf");
    EXPECT_EQ(write_canonical_float(std::nan(""), out).error().message, "number cannot canonicalize: NaN");
    EXPECT_TRUE(out.empty());
}

TEST(IdsToolDigest, MatchesIndependentDigests) {
    // Expected digests: hashlib.sha256 of the canonical texts.
    EXPECT_EQ(*tool_digest("Bash", parsed("{\"command\":\"ls\"}")),
              "78932af53c2f206888f04ea464514a5a38c95d186d8e07d5ec2ce8572f52b3cb");
    // Extra spaces and a repeated member with the same value vanish in the canonical form, so the
    // digest does not change.
    EXPECT_EQ(*tool_digest("Bash", parsed(" { \"command\" : \"ls\" , \"command\" : \"ls\" } ")),
              "78932af53c2f206888f04ea464514a5a38c95d186d8e07d5ec2ce8572f52b3cb");
    // The tool name is part of what is hashed, and its letter case counts.
    EXPECT_EQ(*tool_digest("bash", parsed("{\"command\":\"ls\"}")),
              "0e0c57e03758869e217edfec236cfc2633cd2a75584c5b8d7af71375cf701c5e");
    // These two are compared with each other: member order and the spelling 2.50 must make no
    // difference.
    EXPECT_EQ(*tool_digest("Read", parsed("{\"b\":[1,2.50],\"a\":\"x\"}")),
              *tool_digest("Read", parsed("{\"a\":\"x\",\"b\":[1,2.5]}")));
    // An input that cannot be written canonically gets no digest, only the writer's message.
    EXPECT_EQ(tool_digest("Bash", parsed("{\"n\":9007199254740993}")).error().message,
              "integer exceeds IEEE-754 double precision: 9007199254740993");
    EXPECT_EQ(tool_digest("Bash", parsed("{\"n\":18446744073709551616}")).error().message,
              "integer exceeds IEEE-754 double precision: 18446744073709551616");
}

}  // namespace
}  // namespace rz::core::canonical_json
