// Tests of the JSON value tree, the transcript-line reader, the member rules, the
// collapse of repeated keys with its estimates, and the raw-value tally.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/core/json_fixture.hpp"
#include "core/support/accounting.hpp"
#include "core/value/helpers.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/value.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::value {
namespace {

using test::json;

// Parses JSON through the general, line, borrowed and simdjson routes, then checks the resulting
// trees mostly by writing them back as compact text. Later tests build on the same trees: member
// accessors, the collapse of repeated keys, memory estimates and the tally that records what a
// collapse rebuilt. One rule runs through them: a tree keeps repeated members in order and lookup
// returns the first, while a collapse keeps the last value. Borrowed trees add a rule of order,
// because a value needed after the next borrowed parse must be copied first.
std::string compact(const Value& v) {
    std::string out;
    append_compact_json(v, out);
    return out;
}

// Writes with the collapsing flag set; for a tree without repeated keys the result must equal
// compact().
std::string collapsed_text(const Value& v) {
    std::string out;
    append_compact_json(v, out, true);
    return out;
}

TEST(ValueParse, TranscriptLines) {
    struct Case {
        std::string line;
        const char* expected;  // compact text, or nullptr for nothing
    };
    // A line must hold exactly one object, with only white space or a carriage return around it.
    // Numbers are uneven at the extremes: 1e400 is refused, while 1e-400 becomes 0.0. Repeated
    // members both stay in the tree, and -0 is written as 0.
    const Case cases[] = {
        {"", nullptr},
        {"   \t  ", nullptr},
        {"\r", nullptr},
        {"[1,2]", nullptr},
        {"\"lone\"", nullptr},
        {"42", nullptr},
        {"null", nullptr},
        {"{\"type\":\"user\"", nullptr},
        {"{\"a\":1", nullptr},
        {"{\"a\":[1", nullptr},
        {"{\"a\":\"\xff\"}", nullptr},
        {"{\"a\":\"\xed\xa0\x80\"}", nullptr},  // an encoded surrogate is not UTF-8
        {"{\"a\":1,}", nullptr},
        {"{\"a\":1}}", nullptr},
        {"{\"a\":1} x", nullptr},
        {"{\"a\":01}", nullptr},
        {"{\"a\":1e400}", nullptr},
        {"{\"a\":\"\\ud800\"}", nullptr},
        {"  {\"type\":\"user\"}  ", "{\"type\":\"user\"}"},
        {"{\"type\":\"user\"}\r", "{\"type\":\"user\"}"},
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
        {"{\"s\":\"\\u00e9\\ud83d\\ude00\\n\"}", "{\"s\":\"\xc3\xa9\xf0\x9f\x98\x80\\n\"}"},
        {"{\"n\":[0,-0,1.5,1e3,-7,18446744073709551615]}", "{\"n\":[0,0,1.5,1000.0,-7,18446744073709551615]}"},
        {"{\"big\":123456789012345678901234567890}", "{\"big\":123456789012345678901234567890}"},
        {"{\"tiny\":1e-400}", "{\"tiny\":0.0}"},
    };
    // The borrowed line read must agree, whether it copies the line or parses it where it
    // stands followed by bytes that would complete or extend the document.
    const std::string tail = "2}]\"}" + std::string(80, '9');
    for (const Case& c : cases) {
        // If a reader ran past the end of the line, {"a":1 followed by this tail would turn into
        // the complete object {"a":12}.
        const std::string buffer = c.line + tail;
        const std::string_view in_place(buffer.data(), c.line.size());
        // The third read parses inside buffer and is told of the 85 bytes after the line (5 + 80);
        // they may be there but must not affect the result.
        const std::optional<Value> reads[] = {parse_json_value(c.line), parse_json_line_borrowed(c.line),
                                              parse_json_line_borrowed(in_place, tail.size())};
        for (const auto& v : reads) {
            // A refused line must be refused by all three reads, since a difference between them
            // would make the outcome depend on where the line is stored.
            if (c.expected == nullptr) {
                EXPECT_FALSE(v.has_value()) << c.line;
            } else {
                ASSERT_TRUE(v.has_value()) << c.line;
                EXPECT_EQ(compact(*v), c.expected) << c.line;
            }
        }
    }
}

// Checks the lifetime rule of borrowed trees: other kinds of parse leave them intact, and copies
// taken in time outlive the next borrowed parse.
TEST(ValueParse, BorrowedLineCopiesOwnTheirStrings) {
    const std::string long_text(100, 'x');
    auto first = parse_json_line_borrowed(R"({"a_long_member_name":")" + long_text + R"(","n":[")" + long_text + R"("]})");
    ASSERT_TRUE(first);
    // Other parses on this thread, general or nested, leave the borrowed tree intact.
    ASSERT_TRUE(parse_json_text(R"({"a_long_member_name":")" + std::string(100, 'y') + R"("})"));
    EXPECT_EQ(first->find("a_long_member_name")->as_string(), long_text);
    // Copied while first is still current; after the next borrowed parse only this copy is read,
    // not first itself.
    Value kept = *first->find("n");
    const std::string nested = R"({"k":[{"a":[1,{"b":")" + long_text + R"("}]},[],{}],"t":true})";
    auto tree = parse_json_line_borrowed(nested);
    ASSERT_TRUE(tree);
    // The whole nested tree is copied before the parse below, so that strings and containers at
    // several levels are covered.
    Value whole = *tree;
    // A longer text than before, so bytes still shared with an older tree would be overwritten and
    // show up in the comparisons below.
    auto second = parse_json_line_borrowed(R"({"z":[")" + std::string(200, 'z') + R"(",{"q":[0,1,2,3]}]})");
    ASSERT_TRUE(second);
    // Copies made before the parser moved on own their strings and slots.
    EXPECT_EQ(compact(kept), "[\"" + long_text + "\"]");
    // Compared with an independently parsed tree first, then with the source text, which is
    // already in compact form.
    EXPECT_EQ(whole, *parse_json_value(nested));
    EXPECT_EQ(compact(whole), nested);
    tree.reset();
    first.reset();  // releasing a borrowed tree frees none of the parser's bytes
    // The newest tree must still read correctly after the two older ones have been released.
    EXPECT_EQ(compact(*second->find("z")), "[\"" + std::string(200, 'z') + R"(",{"q":[0,1,2,3]}])");
}

// parse_json_text takes a value of any kind at the root, unlike the line readers above, which
// refuse arrays and scalars. It still requires a single document, so "1 2" fails.
TEST(ValueParse, AnyKindOfText) {
    EXPECT_EQ(compact(json(" [1, \"x\", null, true] ")), "[1,\"x\",null,true]");
    EXPECT_EQ(compact(json("\"x\"")), "\"x\"");
    EXPECT_EQ(compact(json(" 12 ")), "12");
    EXPECT_EQ(compact(json("123456789012345678901234567890")), "123456789012345678901234567890");
    EXPECT_FALSE(parse_json_text("1 2"));
    EXPECT_FALSE(parse_json_text("truex"));
    EXPECT_FALSE(parse_json_text(""));
}

TEST(ValueParse, NestingLimit) {
    // Gives depth nested arrays with nothing inside, so the number passed is exactly the depth of
    // the tree.
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    // The limit is inclusive: kMaxNesting levels parse and one more does not.
    auto ok = parse_json_text(nested(kMaxNesting));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->depth(), kMaxNesting);
    EXPECT_FALSE(parse_json_text(nested(kMaxNesting + 1)));
    // The enclosing object counts as a level, so the same arrays that passed above are now one too
    // deep.
    EXPECT_FALSE(parse_json_value("{\"a\":" + nested(kMaxNesting) + "}"));
    // Far beyond the limit the parse must still return empty rather than exhaust the stack; the
    // next line repeats this with brackets that are never closed.
    EXPECT_FALSE(parse_json_text(nested(100000)));
    EXPECT_FALSE(parse_json_text(std::string(100000, '[')));
    std::string deep_objects;
    // The same limit reached through objects. The text is well formed with 200 levels, so the test
    // holds only while kMaxNesting is below 200.
    for (std::size_t i = 0; i < 200; ++i) deep_objects += "{\"k\":";
    deep_objects += '1';
    deep_objects.append(200, '}');
    EXPECT_FALSE(parse_json_value(deep_objects));
}

// The reason comes from the one parse, on both front ends: the tokeniser's message for
// text that is not JSON, kJsonBeyondLimits for JSON our tree cannot hold.
TEST(ValueParse, ReasonOfAFailedText) {
    // Balanced and valid JSON, one level too deep, so nesting is the only possible reason for
    // refusal.
    const std::string deep = std::string(kMaxNesting + 1, '[') + std::string(kMaxNesting + 1, ']');
    // Keeping number texts selects the other front end, so the loop runs each expectation through
    // both.
    for (const ParseOptions options : {ParseOptions{}, ParseOptions{.keep_number_text = true}}) {
        EXPECT_EQ(parse_json_text_or_reason("[1, 2]", options).value(), *parse_json_text("[1, 2]"));
        for (std::string_view bad : {"", "{", "[1,]", "nul", "1 2", "\"\xff\""}) {
            auto r = parse_json_text_or_reason(bad, options);
            ASSERT_FALSE(r.ok()) << bad;
            EXPECT_FALSE(r.error().empty()) << bad;
            // Callers can tell malformed text from valid JSON that is too large for the tree only
            // if these reasons never coincide.
            EXPECT_NE(r.error(), kJsonBeyondLimits) << bad;
        }
        auto r = parse_json_text_or_reason(deep, options);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), kJsonBeyondLimits);
    }
}

TEST(ValueParse, FromTokenisedLine) {
    simdjson::dom::parser parser;
    simdjson::dom::element line;
    // get() returns an error code that converts to false on success, hence ASSERT_FALSE for a
    // parse that must work.
    ASSERT_FALSE(parser.parse(std::string_view("{\"input\":{\"k\":[1,2.5,\"x\"],\"k\":null},\"n\":1}")).get(line));
    auto input = value_from_dom(line["input"].value());
    ASSERT_TRUE(input.has_value());
    EXPECT_EQ(compact(*input), "{\"k\":[1,2.5,\"x\"],\"k\":null}");
    std::string deep = std::string(kMaxNesting + 1, '[') + std::string(kMaxNesting + 1, ']');
    // Parsing again invalidates the elements of the previous document; input was already copied
    // into a Value. simdjson accepts this depth, so the refusal on the next line comes from
    // value_from_dom.
    ASSERT_FALSE(parser.parse(deep).get(line));
    EXPECT_FALSE(value_from_dom(line).has_value());
    // One level down, the same document is exactly kMaxNesting deep and is accepted, so depth is
    // counted from the element passed in.
    EXPECT_TRUE(value_from_dom(line.get_array().at(0).value()).has_value());

    // The copy of a tokenised element is the tree the text parses to, depths included.
    const std::string deepest = std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']');
    for (std::string_view text : {std::string_view("{}"), std::string_view("[]"), std::string_view("[[],{},[{}]]"),
                                  std::string_view(R"({"a":{"b":[1,{"c":"a text longer than inline"}]},"d":[]})"),
                                  std::string_view(R"([18446744073709551615,-9223372036854775808,1e300,true,null])"),
                                  std::string_view(R"({"k":1,"k":"\u00e9\ud83d\ude00","":[[[]]]})"),
                                  std::string_view(deepest)}) {
        ASSERT_FALSE(parser.parse(text).get(line)) << text;
        const auto copied = value_from_dom(line);
        const auto parsed = parse_json_text(text);
        ASSERT_TRUE(copied.has_value()) << text;
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_TRUE(*copied == *parsed) << text;
        // Depth is compared as well as content because the limit relies on it; the last text sits
        // exactly on kMaxNesting.
        EXPECT_EQ(copied->depth(), parsed->depth()) << text;
        EXPECT_EQ(compact(*copied), compact(*parsed)) << text;
    }
}

TEST(ValueNumbers, KindsFlagsAndText) {
    // fraction tells whether the text had a point or an exponent, and exact is the value when it
    // is an integer within the int64 range.
    struct Case {
        const char* text;
        Kind kind;
        bool fraction;
        std::optional<std::int64_t> exact;
    };
    // The kinds change at the edges: 9223372036854775807 is i64, one more is u64, and one past
    // 18446744073709551615 is f64. That last kind still reports no fraction, which distinguishes
    // an oversized integer from a real such as 5.0.
    const Case cases[] = {
        {"5", Kind::i64, false, 5},
        {"-1", Kind::i64, false, -1},
        {"-0", Kind::i64, false, 0},
        {"5.0", Kind::f64, true, std::nullopt},
        {"1e3", Kind::f64, true, std::nullopt},
        {"9223372036854775807", Kind::i64, false, INT64_MAX},
        {"-9223372036854775808", Kind::i64, false, INT64_MIN},
        {"9223372036854775808", Kind::u64, false, std::nullopt},
        {"18446744073709551615", Kind::u64, false, std::nullopt},
        {"18446744073709551616", Kind::f64, false, std::nullopt},
        {"-9223372036854775809", Kind::f64, false, std::nullopt},
    };
    for (const Case& c : cases) {
        for (bool keep : {false, true}) {
            std::string text = std::string("[") + c.text + "]";
            ParseOptions options;
            options.keep_number_text = keep;
            auto v = parse_json_text(text, options);
            ASSERT_TRUE(v.has_value()) << c.text;
            const Value& n = v->as_array()[0];
            EXPECT_EQ(n.kind(), c.kind) << c.text;
            EXPECT_EQ(n.has_fraction_or_exponent(), c.fraction) << c.text;
            EXPECT_EQ(n.exact_i64(), c.exact) << c.text;
            // Integers beyond 64 bits keep their digits even when texts are not asked for.
            const bool kept = keep || (c.kind == Kind::f64 && !c.fraction);
            EXPECT_EQ(n.has_number_text(), kept) << c.text;
            // Where no text was kept, number_text() is an empty view rather than a text made up
            // from the value.
            EXPECT_EQ(n.number_text(), kept ? std::string_view(c.text) : std::string_view()) << c.text;
        }
    }
    ParseOptions keep;
    keep.keep_number_text = true;
    auto v = parse_json_text("{\"t\":123456789012345678901234567890,\"f\":1.50}", keep);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(compact(*v), "{\"t\":123456789012345678901234567890,\"f\":1.50}");
    EXPECT_EQ(Value(*v), *v);  // copies keep the text
    // The temporary copy lives until the end of the full expression, so the view into it is still
    // valid when compared.
    EXPECT_EQ(Value(*v).find("f")->number_text(), "1.50");
}

TEST(ValueNumbers, WriterText) {
    struct Case {
        double d;
        const char* text;
    };
    // Plain notation covers 1e15 and 1e-5; 1e16 and 1e-6 switch to an exponent. Whole values in
    // plain notation end in .0, so that they read back as f64 and not as integers.
    const Case cases[] = {
        {1.0, "1.0"},       {-0.0, "-0.0"},          {0.0, "0.0"},        {1.5, "1.5"},
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.5e-7, "1.5e-7"}, {1e-5, "0.00001"},
        {1e-6, "1e-6"},     {123456.789, "123456.789"}, {-2.5e300, "-2.5e+300"}, {0.1, "0.1"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_json_number(Value::from_f64(c.d), out);
        EXPECT_EQ(out, c.text) << c.d;
        auto back = parse_json_text(out);
        ASSERT_TRUE(back.has_value()) << out;
        // The value must survive the round trip exactly. Since -0.0 == 0.0, this line cannot see a
        // lost sign; the text comparison above does.
        EXPECT_EQ(back->as_f64(), c.d);
    }
    std::string out;
    // Two numbers go into one string without clearing it, which shows that the writer appends and
    // adds no separator.
    append_json_number(Value::from_u64(18446744073709551615ULL), out);
    append_json_number(Value::from_i64(INT64_MIN), out);
    EXPECT_EQ(out, "18446744073709551615-9223372036854775808");
}

TEST(ValueNumbers, StylesAndTheSizePass) {
    // Number texts are kept so that as_read has the original spelling to return; the repeated key
    // "a" lets the same tree serve both key policies.
    auto v = parse_json_text(R"({"a":[-0,1.50,1E2,-1e-7,123456789012345678901234567890,1e-5],"a":{"b":"\"x"}})",
                             {.keep_number_text = true});
    ASSERT_TRUE(v);
    // Writes the tree and checks that the size pass predicts the length to the byte. EXPECT is
    // used because ASSERT returns without a value, which does not compile in a lambda that returns
    // a string.
    const auto text = [&](RepeatedKeys keys, NumberStyle numbers) {
        std::string out;
        support::PlainJsonWriter w(out);
        EXPECT_TRUE(write_json_value(w, *v, keys, numbers).ok());
        EXPECT_EQ(measure_json_value(*v, keys, numbers), out.size()) << out;
        return out;
    };
    EXPECT_EQ(text(RepeatedKeys::keep, NumberStyle::as_read),
              R"({"a":[-0,1.50,1E2,-1e-7,123456789012345678901234567890,1e-5],"a":{"b":"\"x"}})");
    // The json style writes numbers from their values: 1.50 becomes 1.5 and 1E2 becomes 100.0,
    // while the integer beyond 64 bits keeps its digits.
    EXPECT_EQ(text(RepeatedKeys::keep, NumberStyle::json),
              R"({"a":[0,1.5,100.0,-1e-7,123456789012345678901234567890,0.00001],"a":{"b":"\"x"}})");
    // The last "a" wins, so the whole number array disappears from this output.
    EXPECT_EQ(text(RepeatedKeys::collapse, NumberStyle::python), R"({"a":{"b":"\"x"}})");
    std::string py;
    // Collapsing removed the array, so its 1e-5 is reached through the first member directly. The
    // python style pads the exponent to two digits.
    append_json_number(v->members()[0].value().as_array()[5], py, NumberStyle::python);
    EXPECT_EQ(py, "1e-05");
}

TEST(ValueTree, StorageCopiesAndLookup) {
    const std::string long_text(100, 'x');
    Value v = Value::object({});
    std::vector<Member> members;
    members.emplace_back("short", Value::string("fourteen bytes"));
    members.emplace_back("long", Value::string(long_text));
    members.emplace_back("short", Value::from_i64(2));
    members.emplace_back("", Value::array({}));
    v = Value::object(std::move(members));
    EXPECT_EQ(v.size(), 4u);
    // The object is one level and the empty array inside it the second; scalars add none.
    EXPECT_EQ(v.depth(), 2u);
    EXPECT_EQ(v.find("short")->as_string(), "fourteen bytes");  // first occurrence
    EXPECT_EQ(v.find("long")->as_string(), long_text);
    EXPECT_TRUE(v.find("")->is_array());
    EXPECT_EQ(v.find("absent"), nullptr);
    // Looking up a key in a value that is not an object gives a null pointer, the same answer as
    // for an absent key.
    EXPECT_EQ(Value::from_i64(1).find("a"), nullptr);

    Value copy = v;
    EXPECT_EQ(copy, v);
    Value moved = std::move(copy);
    EXPECT_EQ(moved, v);
    EXPECT_TRUE(copy.is_null());  // NOLINT: moved-from values are null
    // Changes the member "long" in moved only. v must keep its text, which proves that the copy
    // did not share storage with it.
    moved.members_mut()[1].value() = Value::boolean(false);
    EXPECT_NE(moved, v);
    EXPECT_EQ(v.find("long")->as_string(), long_text);

    EXPECT_EQ(Value::from_i64(7), Value::from_u64(7));
    // Both have the same 64 bits, so equality has to take the sign into account instead of
    // comparing raw storage.
    EXPECT_NE(Value::from_i64(-1), Value::from_u64(18446744073709551615ULL));
    // Integers compare equal across i64 and u64, but an integer never equals a float here, even
    // with the same numeric value.
    EXPECT_NE(Value::from_i64(1), Value::from_f64(1.0));
    EXPECT_EQ(Value::string("").size(), 0u);
}

// ---- Member rules ----

TEST(ValueMembers, RequiredAndListRules) {
    auto r = required_str_member(json("{\"type\":5}"), "type");
    ASSERT_FALSE(r.ok());
    // A member of the wrong type reports the same key error as a missing one.
    EXPECT_EQ(r.error(), support::Error::key("type"));
    EXPECT_EQ(*required_str_member(json("{\"type\":\"\"}"), "type"), "");
    // With a repeated key the accessor takes the first value, the opposite of what a collapse
    // keeps.
    EXPECT_EQ(*required_str_member(json("{\"type\":\"a\",\"type\":\"b\"}"), "type"), "a");
    EXPECT_FALSE(required_str_member(json("{}"), "type").ok());
    // Only presence is required here, so a null member is a success. The result holds a pointer,
    // hence the extra dereference.
    EXPECT_TRUE((*required_member(json("{\"m\":null}"), "m"))->is_null());
    EXPECT_EQ(required_member(json("{}"), "m").error(), support::Error::key("m"));

    // Elements that are not strings are skipped without failing the list, and a member that is not
    // a list counts as empty.
    EXPECT_EQ(member_string_list(json("{\"names\":[\"a\",1,null,\"b\"]}"), "names"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(member_string_list(json("{\"names\":\"a\"}"), "names").empty());
    EXPECT_TRUE(member_string_list(json("{}"), "names").empty());
}

TEST(ValueMembers, OptionalRules) {
    Value line = json(
        "{\"parentUuid\":\"\",\"cwd\":\"\",\"e1\":1.0,\"e2\":\"1\",\"e3\":18446744073709551615,"
        "\"e4\":-1,\"t\":\"yes\",\"f\":false,\"n\":5.0}");
    // An empty id counts as absent, while the plain string accessor on the next line returns the
    // empty string.
    EXPECT_EQ(optional_id_member(line, "parentUuid"), std::nullopt);
    EXPECT_EQ(optional_str_member(line, "cwd"), std::string());
    EXPECT_EQ(optional_str_member(line, "e1"), std::nullopt);
    // Nothing is converted: 1.0 is a float, "1" is a string and 18446744073709551615 exceeds
    // int64, so these three give nullopt.
    EXPECT_EQ(optional_i64_member(line, "e1"), std::nullopt);
    EXPECT_EQ(optional_i64_member(line, "e2"), std::nullopt);
    EXPECT_EQ(optional_i64_member(line, "e3"), std::nullopt);
    EXPECT_EQ(optional_i64_member(line, "e4"), -1);
    // Only a real boolean is accepted; "yes" is neither true nor an error.
    EXPECT_EQ(exact_bool_member(line, "t"), std::nullopt);
    EXPECT_EQ(exact_bool_member(line, "f"), false);
    EXPECT_EQ(required_i64_member(line, "e4").value(), -1);
    // The required form turns the same refusal into a key error, both for a float such as 5.0 and
    // for an absent member.
    EXPECT_EQ(required_i64_member(line, "n").error(), support::Error::key("n"));
    EXPECT_EQ(required_i64_member(line, "absent").error(), support::Error::key("absent"));
}

TEST(ValueMembers, TruthValues) {
    struct Case {
        const char* json;
        bool truth;
    };
    // Truth follows Python: zero of either sign, null, false and empty strings or containers are
    // false. Contents do not matter, so "0", "no" and [null] are true.
    const Case cases[] = {
        {"0", false},    {"-0.0", false}, {"0.0", false},  {"\"\"", false}, {"[]", false},
        {"{}", false},   {"null", false}, {"false", false}, {"0.5", true},   {"\"0\"", true},
        {"\"no\"", true}, {"[null]", true}, {"[0]", true},  {"{\"a\":null}", true}, {"1", true},
        {"true", true},  {"18446744073709551615", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json_truth_value(json(c.json)), c.truth) << c.json;
        // The same value placed in a member must give the same answer, and the check after the
        // loop adds that an absent member is false.
        EXPECT_EQ(flag_member(json(std::string("{\"isMeta\":") + c.json + "}"), "isMeta"), c.truth);
    }
    EXPECT_FALSE(flag_member(json("{}"), "isMeta"));
}

TEST(ValueMembers, ErrorDebugText) {
    EXPECT_EQ(core_error_debug_text(support::Error::key("type")), "Key(\"type\")");
    // The quote, the newline and the backslash in the message each come out as a two-character
    // escape.
    EXPECT_EQ(core_error_debug_text(support::Error::value("bad \"x\"\n\\")), "Value(\"bad \\\"x\\\"\\n\\\\\")");
}

// ---- Repeated keys ----

TEST(ValueCollapse, DuplicateDetectionAndCollapse) {
    struct Case {
        const char* json;
        const char* collapsed;  // nullptr when no object repeats a key
    };
    // A surviving key keeps the place of its first occurrence and takes the last value: b, a, b
    // becomes b = 3, then a = 2. Repeats are found at depth too, and a dropped value takes its own
    // inner repeats with it, as in the last row.
    const Case cases[] = {
        {"{\"a\":1,\"b\":2}", nullptr},
        {"[1,[2,{\"x\":[3]}]]", nullptr},
        {"\"s\"", nullptr},
        {"{\"k\":1,\"k\":2,\"k\":3}", "{\"k\":3}"},
        {"{\"b\":1,\"a\":2,\"b\":3}", "{\"b\":3,\"a\":2}"},
        {"[[{\"ok\":1}],[{\"deep\":[{\"r\":1,\"r\":{\"z\":true}}]}]]", "[[{\"ok\":1}],[{\"deep\":[{\"r\":{\"z\":true}}]}]]"},
        {"{\"a\":{\"x\":1,\"x\":2},\"b\":[{\"k\":\"v\",\"k\":\"w\"}]}", "{\"a\":{\"x\":2},\"b\":[{\"k\":\"w\"}]}"},
        {"{\"a\":{\"p\":1,\"p\":2},\"a\":{\"q\":3}}", "{\"a\":{\"q\":3}}"},
    };
    for (const Case& c : cases) {
        Value v = json(c.json);
        EXPECT_EQ(has_duplicate_keys(v), c.collapsed != nullptr) << c.json;
        auto collapsed = collapse_duplicate_keys(v);
        // No repeats means no new tree: the collapse returns nothing and the caller goes on using
        // v.
        if (c.collapsed == nullptr) {
            EXPECT_FALSE(collapsed.has_value()) << c.json;
            EXPECT_EQ(collapsed_text(v), compact(v));
            continue;
        }
        ASSERT_TRUE(collapsed.has_value()) << c.json;
        EXPECT_EQ(compact(collapsed->value), c.collapsed);
        // text_bytes must equal the length of the compact text of the collapsed tree, so it can
        // stand in for writing it out.
        EXPECT_EQ(collapsed->text_bytes, std::string(c.collapsed).size());
        EXPECT_FALSE(has_duplicate_keys(collapsed->value));
    }
    EXPECT_EQ(collapse_duplicate_keys(json("{\"a\":{\"x\":1,\"x\":2},\"b\":[{\"k\":\"v\",\"k\":\"w\"}]}"))->text_bytes, 29u);
}

TEST(ValueCollapse, LargeObjects) {
    std::string text = "{";
    // Each entry leaves a trailing comma: unique cuts the last one off, while repeated uses it to
    // attach a second "k500".
    for (int i = 0; i < 1000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    Value unique = json(text.substr(0, text.size() - 1) + "}");
    EXPECT_FALSE(has_duplicate_keys(unique));
    Value repeated = json(text + "\"k500\":-1}");
    EXPECT_TRUE(has_duplicate_keys(repeated));
    auto pairs = deduplicated_members(repeated);
    ASSERT_EQ(pairs.size(), 1000u);
    // The repeat arrives last in the text, yet the key stays at index 500 with the new value -1,
    // and the keys after it do not move.
    EXPECT_EQ(pairs[500].first, "k500");
    EXPECT_EQ(pairs[500].second->as_i64(), -1);
    EXPECT_EQ(pairs[999].first, "k999");
}

// ---- Estimates ----

TEST(ValueEstimates, Examples) {
    Value v = json("{\"ab\":[null,true]}");
    // The compact text has only 18 bytes; 31 is an upper bound and not a length.
    EXPECT_EQ(json_text_bound(v), (support::ByteEstimate{true, 31}));
    EXPECT_EQ(duplicate_scan_scratch_bytes(v), (support::ByteEstimate{true, 64}));
    // With no members P is 0 and the smallest table has C = 3 slots, which leaves 24 × 3 = 72.
    EXPECT_EQ(collapse_scratch_bytes(json("{}")), (support::ByteEstimate{true, 72}));
    // The terms are 5 for two brackets and three elements, 3 for 1.5, 3 for -12 and 2 for the
    // empty string's quotes.
    EXPECT_EQ(json_text_bound(json("[1.5,-12,\"\"]")), (support::ByteEstimate{true, 5 + 3 + 3 + 2}));
    EXPECT_EQ(json_text_bound(json("[]")), (support::ByteEstimate{true, 2}));
    // Only objects need a key list, so arrays and scalars cost nothing.
    EXPECT_EQ(duplicate_scan_scratch_bytes(json("[1,[]]")), (support::ByteEstimate{true, 0}));
    // Five keys: a list of 8 slots; the inner object of one key adds its own 4 slots.
    EXPECT_EQ(duplicate_scan_scratch_bytes(json("{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":{\"x\":1}}")),
              (support::ByteEstimate{true, 16 * 8 + 16 * 4}));
    // A short string falls under the floor of 128. The next one exceeds it: 100 characters at up
    // to six bytes each plus two quotes make 602, and twice that is 1204.
    EXPECT_EQ(collapse_scratch_bytes(json("\"abc\"")), (support::ByteEstimate{true, 128}));
    EXPECT_EQ(collapse_scratch_bytes(json(std::string("\"") + std::string(100, 'x') + "\"")),
              (support::ByteEstimate{true, 2 * 602}));
    // {"a":1}: P = 64, C = 3 so S = 136; key 2 × 8, value 128, floor 128; plus 24.
    EXPECT_EQ(collapse_scratch_bytes(json("{\"a\":1}")), (support::ByteEstimate{true, 160}));
}

TEST(ValueEstimates, TableCapacityRule) {
    // The collapse table's capacities, written out as the growth rule states them.
    auto rule = [](std::uint64_t n) -> std::uint64_t {
        if (n < 4) return 3;
        if (n < 8) return 7;
        // From 8 to 14 this gives 14, for example 7 × (16 / 8) for n = 8.
        if (n < 15) return 7 * ((n + 8) / 8);
        std::uint64_t b = 1;
        while (b < 8 * n / 7) b <<= 1;
        // An eighth of the table stays free. For n = 20, 8 × 20 / 7 is 22, so b reaches 32 and the
        // capacity is 28, the C used below.
        return b - b / 8;
    };
    for (std::uint64_t n = 0; n < 5000; ++n) EXPECT_EQ(support::capacity_for(n), rule(n)) << n;
    std::string text = "{";
    for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":null,";
    // Overwrites the last comma, which closes the object without leaving a trailing separator.
    text.back() = '}';
    // 20 members: P = 16 × 32, C = 28; S = 512 + 672; plus 24 × 20.
    EXPECT_EQ(collapse_scratch_bytes(json(text)), (support::ByteEstimate{true, 512 + 672 + 480}));
}

// ---- Raw values kept whole ----

TEST(ValueTally, ReadValueField) {
    RawValueTally tally;
    Value kept = read_value_field(tally, json("{\"a\":[{\"k\":1,\"k\":2}],\"b\":true}"));
    EXPECT_EQ(compact(kept), "{\"a\":[{\"k\":2}],\"b\":true}");
    ASSERT_EQ(tally.rebuilt.size(), 1u);
    EXPECT_EQ(tally.rebuilt[0].first, kept);
    // The size recorded beside the rebuilt tree is that of its compact text, 24 bytes here.
    EXPECT_EQ(tally.rebuilt[0].second, 24u);
    // The rebuilt tree is recorded on its own, so the flag for shared content stays unset.
    EXPECT_FALSE(tally.shares_content);

    struct Case {
        const char* json;
        bool content;
    };
    // This is not the truth value: 0 and the empty string count as content although they are
    // false, while true does not count. Containers count once they have an element.
    const Case cases[] = {{"null", false}, {"true", false}, {"[]", false}, {"{}", false},
                          {"0", true},     {"\"\"", true},  {"[null]", true}, {"{\"a\":1}", true}};
    for (const Case& c : cases) {
        // A new tally for each row keeps a flag set by one value from showing up in the next.
        RawValueTally t;
        Value v = json(c.json);
        EXPECT_EQ(read_value_field(t, v), v);
        EXPECT_TRUE(t.rebuilt.empty());
        EXPECT_EQ(t.shares_content, c.content) << c.json;
    }

    RawValueTally t;
    // A member that is present but null yields a null Value, and an absent one yields no value at
    // all; callers can tell the two apart.
    auto meta = raw_value_member(t, json("{\"mcpMeta\":null}"), "mcpMeta");
    ASSERT_TRUE(meta.has_value());
    EXPECT_TRUE(meta->is_null());
    EXPECT_FALSE(raw_value_member(t, json("{}"), "mcpMeta").has_value());
}

}  // namespace
}  // namespace rz::core::value
