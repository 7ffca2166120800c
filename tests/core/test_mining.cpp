// Mining specs: confidence stages and their deltas, the spec readers and review formats.
#include <gtest/gtest.h>

#include "core/mining/spec.hpp"
#include "core/value/value.hpp"

namespace rz::core::mining {
namespace {

// Keeps the written text of numbers. A text that does not parse is recorded as a test failure and
// becomes a default Value, so the caller never dereferences an empty result.
value::Value json(std::string_view text) {
    auto v = value::parse_json_text(text, {.keep_number_text = true});
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : value::Value{};
}

// Wraps the bare array in an object because read_conf_stages looks for a "stages" member. A read
// error gives an empty list after the failure is recorded.
std::vector<ConfidenceStage> stages(std::string_view stages_json) {
    auto r = read_conf_stages(json(std::string("{\"stages\":") + std::string(stages_json) + "}"));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(r).value() : std::vector<ConfidenceStage>{};
}

const MiningSignal kEmbedded{{"embedded_text"}, 0.5, true};

TEST(MiningStages, DeltasClampAndAppendReasons) {
    // From 0.5 the delta of -0.8 gives -0.3, which is clamped to 0.0. The new reason goes after
    // the reasons the signal came with.
    auto hedged = stages(R"([{"kind":"DemoteIfHedged","groups":[["h","maybe"]],"delta":-0.8,"reason":"hedged"}])");
    EXPECT_EQ(evaluate_stages(hedged, "maybe so", kEmbedded, {}),
              (MiningSignal{{"embedded_text", "hedged"}, 0.0, true}));
    // Without a hedge word the stage does not apply, so neither confidence nor reasons change.
    EXPECT_EQ(evaluate_stages(hedged, "surely", kEmbedded, {}), kEmbedded);
    auto bump = stages(R"([{"kind":"DemoteIfShort","max_words":10,"delta":0.3,"reason":"r"}])");
    // Two words are under the limit of 10, and 0.9 + 0.3 = 1.2 is clamped to 1.0.
    EXPECT_EQ(evaluate_stages(bump, "a b", MiningSignal{{}, 0.9, true}, {}).confidence, 1.0);
    // Base sets its band without clamping. A delta stage that applies clamps even when its delta
    // is 0, so 1.5 drops to 1.0 in the first check below and stays 1.5 in the second.
    auto base = stages(R"([{"kind":"Base","band":1.5,"reason":""},
                           {"kind":"DemoteIfShort","max_words":0,"delta":0,"reason":"short"}])");
    // The no-break space counts as white space, so this text has zero words and meets max_words 0.
    // The empty Base reason is still kept as an entry.
    EXPECT_EQ(evaluate_stages(base, " \t\u00a0", MiningSignal{}, {}), (MiningSignal{{"", "short"}, 1.0, true}));
    EXPECT_EQ(evaluate_stages(base, "word", MiningSignal{}, {}), (MiningSignal{{""}, 1.5, true}));
}

TEST(MiningStages, NoiseWinsAndEmptyGroupsMatchEverything) {
    auto noise = stages(R"([{"kind":"Base","band":0.7,"reason":"base"},
                            {"kind":"NoiseIfStructural","groups":[["a","x"]],"band":0.1,"reason":"first"},
                            {"kind":"NoiseIfStructural","groups":[],"band":0.2,"reason":"second"}])");
    // A noise hit replaces the reasons and the confidence gathered so far, and the first hit wins:
    // the second noise stage would match "x" too.
    EXPECT_EQ(evaluate_stages(noise, "x", kEmbedded, {}), (MiningSignal{{"first"}, 0.1, true}));
    // "y" misses the first noise stage, and the empty group list of the second matches it anyway.
    EXPECT_EQ(evaluate_stages(noise, "y", kEmbedded, {}), (MiningSignal{{"second"}, 0.2, true}));
    // A group with a label but no pattern leaves the signal unchanged here, though three words
    // meet min_words 0.
    auto substantive = stages(R"([{"kind":"BumpIfSubstantive","groups":[["only label"]],"delta":0.2,
                                   "min_words":0,"reason":"s"}])");
    EXPECT_EQ(evaluate_stages(substantive, "many words here", kEmbedded, {}), kEmbedded);
}

TEST(MiningStages, Proximity) {
    auto near = stages(R"([{"kind":"BumpIfProximate","within":2,"delta":0.1,"reason":"near"}])");
    // The distance is 5 - 3 = 2 and the limit is inclusive; with 2 as the other position the
    // distance is 3 and the bump is lost.
    EXPECT_EQ(evaluate_stages(near, "t", MiningSignal{}, Proximity{5, 3}).reasons, std::vector<std::string>{"near"});
    EXPECT_TRUE(evaluate_stages(near, "t", MiningSignal{}, Proximity{5, 2}).reasons.empty());
    EXPECT_TRUE(evaluate_stages(near, "t", MiningSignal{}, Proximity{5, std::nullopt}).reasons.empty());
    EXPECT_TRUE(evaluate_stages(near, "t", MiningSignal{}, std::nullopt).reasons.empty());
    // A negative window is not read as its absolute value: distance 2 gets no bump from -2.
    auto negative = stages(R"([{"kind":"BumpIfProximate","within":-2,"delta":0.1,"reason":"n"}])");
    EXPECT_TRUE(evaluate_stages(negative, "t", MiningSignal{}, Proximity{5, 3}).reasons.empty());
}

TEST(MiningReaders, StringSetsOptionalUnsignedAndValueText) {
    value::Value doc = json(R"({"d":["denial",7,"denial"],"s":"denial","n":0,"neg":-1,"f":1.0,"e":1e1,"str":"1"})");
    // The number is skipped and the repeated string collapses; a bare string, as in "s", is not
    // taken as a set of one.
    EXPECT_EQ(read_spec_string_set(doc, "d"), StringSet{"denial"});
    EXPECT_TRUE(read_spec_string_set(doc, "s").empty());
    EXPECT_EQ(read_optional_unsigned(doc, "n"), 0u);
    // A negative number, a float that happens to be whole, an exponent form and a quoted digit all
    // read as absent, not as errors.
    for (const char* key : {"neg", "f", "e", "str", "missing"}) EXPECT_FALSE(read_optional_unsigned(doc, key)) << key;
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {{R"("a\"b")", "a\"b"}, {"true", "True"},    {"false", "False"},  {"-12", "-12"},
                 {"1.0", "1"},          {"1e0", "1"},        {"2.5", "2.5"},      {"1e-7", "0.0000001"},
                 {"1e21", "1000000000000000000000"},         {"null", "null"},    {"[1, {\"a\": [ ]}]", "[1,{\"a\":[]}]"},
                 {"18446744073709551615", "18446744073709551615"}};
    for (const Case& c : cases) EXPECT_EQ(json_value_text(json(c.json)), c.text) << c.json;
    value::Value obj = json(R"({"a":null,"b":2,"c":3})");
    // The order of the keys decides, not the order in the object: "x" is missing, "a" is null, so
    // "c" is taken before "b".
    std::vector<std::string> keys{"x", "a", "c", "b"};
    const value::Value* first = first_non_null_member(obj, keys);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(json_value_text(*first), "3");
}

TEST(MiningReview, FormatsAndDefaults) {
    auto formats = read_review_formats(json(R"js({
        "regex_formats": [{"name": "r", "groups": [["a", "(x)"], ["b"], ["c", 3], ["d", "(y)(z)"]],
                           "multiline": "true", "file_group": 1.0, "line_start_group": 0,
                           "comment_groups": [1, "2", 3, 2, 2], "join": 5}],
        "structured_formats": [{"name": "s", "comment_keys": "body", "fix_keys": ["f", 1, "f"]}],
        "surfaces": ["typed", 1, "typed"]})js"));
    ASSERT_TRUE(formats.ok()) << formats.error().message;
    const RegexFormat& r = formats->regex_formats.at(0);
    // Groups without a string pattern ("b" and "c") are left out, and the others are joined as
    // alternatives. The quoted "true" does not switch multiline on.
    EXPECT_EQ(r.regex.pattern(), "(?:(x))|(?:(y)(z))");
    EXPECT_FALSE(r.file_group);
    EXPECT_EQ(r.line_start_group, 0u);
    // The string "2" is dropped, while order and repeats stay as written.
    EXPECT_EQ(r.comment_groups, (std::vector<std::uint64_t>{1, 3, 2, 2}));
    // A join that is not a string falls back to one space.
    EXPECT_EQ(r.join, " ");
    const StructuredFormat& s = formats->structured_formats.at(0);
    EXPECT_TRUE(s.comment_keys.empty());
    EXPECT_EQ(s.fix_keys, (std::vector<std::string>{"f", "f"}));
    EXPECT_EQ(formats->surfaces, StringSet{"typed"});
    auto flags = parse_review_regex(json(R"({"name":"n","groups":[["l","P"]],"multiline":true,"ignore_case":true})"));
    ASSERT_TRUE(flags.ok());
    EXPECT_EQ(flags->regex.pattern(), "(?m)(?i)(?:P)");
    // A wrong kind, a null and a missing member each read as an empty collection, not as an error.
    auto none = read_review_formats(json(R"({"regex_formats": {}, "structured_formats": null})"));
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->regex_formats.empty() && none->structured_formats.empty() && none->surfaces.empty());
}

}  // namespace
}  // namespace rz::core::mining
