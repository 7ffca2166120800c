// Python-literal JSON: one table of texts read and written again, with Python's own
// json.loads and json.dumps as the oracle of what reads and what it writes, and the
// reader's messages for what does not read; the kinds numbers read as; the writer alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/value/pyjson.hpp"
#include "tests/core/oracle_fixture.hpp"

namespace {

using namespace rz::core;
using value::Value;

// Folds both outcomes of a read into one string, so a single comparison covers success, written
// text and message. A success starts with "ok ", the same prefix the Python script prints, which
// lets the two be compared as they are.
std::string outcome_of(std::string_view text) {
    auto r = value::parse_pyjson(text);
    return r.ok() ? "ok " + value::pyjson_string(*r) : "error " + r.error().message;
}

// Repeats the opener, puts inner once in the middle, then repeats the closer: nested(2, "[", "]")
// gives "[[]]". One repetition may open more than one level, as "{\"a\":[" opens two, which is why
// that case repeats it kMaxNesting / 2 times.
std::string nested(std::size_t levels, std::string_view open, std::string_view close, std::string_view inner = "") {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += open;
    out += inner;
    for (std::size_t i = 0; i < levels; ++i) out += close;
    return out;
}

// Hex keeps a text on one line of Python's input even when it holds newlines or is empty. The loop
// takes unsigned char because a byte such as 0xc3 could be negative as plain char, and c >> 4
// would then index outside kHex; here it gives 'c' and '3'.
std::string hex_of(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// One text with its expected outcome. python_reads is looked at only where error is set, so rows
// that read leave it out.
struct Case {
    std::string text;
    // Empty: the text reads, and writes back as json.dumps(json.loads(text)) does.
    std::string error;
    // Python reads it, this reader does not: a lone surrogate has no UTF-8 form, and a
    // value tree nests at most kMaxNesting levels.
    bool python_reads = false;
};

TEST(ValuePyjson, ReadsAndWritesAsPythonsJsonModule) {
    // The limit is inclusive: this text reads, and the same text in one more pair of brackets does
    // not.
    const std::string deepest = nested(value::kMaxNesting, "[", "]");
    // Positions in the messages are byte offsets from zero. In "[1 2]" the space is skipped and
    // the 2 at offset 3 is reported. The depth messages pin the limit at 128 levels: the 129th "["
    // stands at offset 128, and the 129th "{\"a\":", five bytes long, at 128 * 5 = 640.
    const std::vector<Case> cases = {
        // numbers: unbounded integers, the three words, doubles in Python's repr
        {" [1,2.5 ,NaN,-Infinity,\"x\"] ", ""},
        {"[9223372036854775807, -9223372036854775808, 9223372036854775808, -9223372036854775809]", ""},
        {"[18446744073709551616, -123456789012345678901234567890, 1" + std::string(400, '0') + "]", ""},
        {"[1e22, 1e-7, 0.1, -0.0, 1E5, 0.00001, 1e16, 1e400, -1e400, 1e-400, -1e-400, 5e-324, -0]", ""},
        {"Infinity", ""},
        {"NaN", ""},
        // repeated keys: the first place, the last value
        {R"({"a": 1, "b": 2, "a": 3})", ""},
        {R"({"k": "tab\tquote\"slash/back\\ctl\u0001del)" "\x7f" R"(", "k": "last", "z": []})", ""},
        // escapes and characters outside ASCII
        {R"("\u00e9\u00E9\ud83d\ude00\/\b\f\n\r\t")", ""},
        {"\"\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa8\"", ""},
        {R"("\u2028\u0085\ufeff\u0000")", ""},
        {"\"a\\tb\"", ""},
        // containers
        {R"([[], {}, [[]], {"": ""}, {"a": {"b": [null, true, false]}}])", ""},
        {deepest, ""},
        {nested(value::kMaxNesting / 2, "{\"a\":[", "]}"), ""},
        // what does not read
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
        {"-NaN", "invalid number -"},
        {"+1", "unexpected byte 0x2b at position 0"},
        {"Infinit", "expected Infinity at position 0"},
        {"nan", "expected null at position 0"},
        {"\"a\tb\"", "invalid control character at position 2"},
        {"\"a\\qb\"", "invalid escape at position 3"},
        {"\"a\\", "invalid escape at position 3"},
        {"\"\\u12zz\"", "invalid digit found in string"},
        {"\"\\u12", "truncated \\u escape"},
        {"\"abc", "unterminated string"},
        {nested(5000, "[", "]"), "nesting depth limit exceeded at position 128"},
        {"\"\\ud800\"", "lone surrogate escape", true},
        {"\"\\udc00\"", "lone surrogate escape", true},
        {"\"\\ud800\\u0041\"", "unpaired surrogate escape", true},
        {"[" + deepest + "]", "nesting depth limit exceeded at position 128", true},
        {nested(value::kMaxNesting + 1, "{\"a\":", "}", "0"), "nesting depth limit exceeded at position 640", true},
    };
    // Input gets one line for each case in table order, which is what later lets verdict i be
    // matched with case i.
    std::string input, expected;
    for (const Case& c : cases) {
        input += hex_of(c.text) + "\n";
        // Messages are checked before Python is started, so these checks run even where the test
        // is then skipped.
        if (!c.error.empty()) {
            EXPECT_EQ(outcome_of(c.text), "error " + c.error) << c.text.substr(0, 80);
        }
    }
    // The script must print exactly one line for each input line. Catching Exception keeps a
    // failed read from ending the loop, and json.dumps escapes newlines and non-ASCII characters,
    // so a result cannot spread over two lines.
    const auto python = rz::core::test::run_python(
        "import json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    try:\n"
        "        print('ok ' + json.dumps(json.loads(bytes.fromhex(line).decode())))\n"
        "    except Exception:\n"
        "        print('error')\n",
        input);
    if (!python) GTEST_SKIP() << "no Python interpreter";
    std::vector<std::string> verdicts;
    // Cuts the output at its newlines: for "ok 1\nerror\n" start goes 0, 5, 11 and stops at the
    // size. The last line needs its newline too, which print supplies, because npos + 1 would wrap
    // start back to 0.
    for (std::size_t start = 0, end; start < python->size(); start = end + 1) {
        end = python->find('\n', start);
        verdicts.push_back(python->substr(start, end - start));
    }
    // Fatal on a mismatch, since the loop below indexes verdicts by case number.
    ASSERT_EQ(verdicts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string mine = outcome_of(c.text);
        if (c.error.empty()) {
            EXPECT_EQ(mine, verdicts[i]) << c.text.substr(0, 80);
            // What the writer gives reads back to the same text.
            EXPECT_EQ(outcome_of(mine.substr(3)), mine) << c.text.substr(0, 80);
        } else {
            // Only whether Python read the text is compared here, as its script prints no message.
            EXPECT_EQ(verdicts[i].substr(0, 2) == "ok", c.python_reads) << c.text.substr(0, 80);
        }
    }
}

TEST(ValuePyjson, NumbersKeepTheirKind) {
    // For texts expected to read; the result is unwrapped without a check.
    const auto read = [](std::string_view text) { return value::parse_pyjson(text).value(); };
    // Both ends of the signed 64-bit range still read as plain integers, with no digits kept as
    // text.
    EXPECT_EQ(read("9223372036854775807").kind(), value::Kind::i64);
    EXPECT_FALSE(read("9223372036854775807").has_number_text());
    EXPECT_EQ(read("-9223372036854775808").as_i64(), INT64_MIN);
    // Beyond the signed range an integer holds its digits, however many.
    const std::string huge = "-" + std::string(500, '9');
    EXPECT_EQ(read(huge).number_text(), huge);
    EXPECT_EQ(read("9223372036854775808").number_text(), "9223372036854775808");
    // Holding digits as text does not make a number a fraction: 2^63, the first integer past the
    // range, still counts as whole.
    EXPECT_FALSE(read("9223372036854775808").has_fraction_or_exponent());
    // NaN compares unequal to itself, so isnan is needed here where the infinities can use
    // EXPECT_EQ.
    EXPECT_TRUE(std::isnan(read("NaN").as_f64()));
    EXPECT_EQ(read("-Infinity").as_f64(), -INFINITY);
    EXPECT_EQ(read("1e400").as_f64(), INFINITY);
    EXPECT_FALSE(read("2.5").has_number_text());

    // Reading starts past the "[" and moves pos to the first byte not consumed: "true" fills
    // offsets 1 to 4, so pos ends at 5. The "]" left there is not an error, unlike trailing data
    // in parse_pyjson.
    std::size_t pos = 1;
    EXPECT_EQ(value::read_pyjson_value("[true]", pos).value(), Value::boolean(true));
    EXPECT_EQ(pos, 5u);
}

TEST(ValuePyjson, WriterOfTreesBuiltInCode) {
    EXPECT_EQ(value::pyjson_string(Value::from_u64(18446744073709551615ull)), "18446744073709551615");
    // Python writes at least two exponent digits, hence 1e-05.
    EXPECT_EQ(value::pyjson_string(Value::from_f64(1e-5)), "1e-05");
    EXPECT_EQ(value::pyjson_string(Value::from_f64(3.0, false)), "3.0");
    // A character above U+FFFF is written as a surrogate pair, so U+1F600 becomes d83d and de00.
    // 0x7f is ASCII and goes out raw, while the control character 0x01 is escaped.
    EXPECT_EQ(value::pyjson_string(Value::string("\u00e9\U0001F600\x7f\x01")), "\"\\u00e9\\ud83d\\ude00\x7f\\u0001\"");
    // Members are written as held.
    std::vector<value::Member> members;
    members.emplace_back("b", Value::from_i64(1));
    members.emplace_back("a", Value::array({}));
    // "b" stays ahead of "a", so the writer does not sort keys.
    EXPECT_EQ(value::pyjson_string(Value::object(std::move(members))), R"({"b": 1, "a": []})");
}

}  // namespace
