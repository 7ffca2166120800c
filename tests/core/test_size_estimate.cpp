// Memory-size estimates of JSON values.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "tests/core/json_fixture.hpp"
#include "core/value/helpers.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/size_estimate.hpp"
#include "core/value/value.hpp"

namespace {
using namespace rz::core::value;

using rz::core::test::json;

struct EstimateCase {
    std::string_view json;
    std::uint64_t value_bytes;
    std::uint64_t owned_bytes;
};

TEST(SizeEstimate, TableOfShapes) {
    const EstimateCase cases[] = {
        {"\"abc\"", 3, 0},
        {"12345", 0, 0},
        {"-1.5e3", 0, 0},
        {"null", 0, 0},
        {"true", 0, 0},
        {"\"\"", 0, 0},
        {"[]", 0, 0},
        {"{}", 0, 0},
        {"[\"a\",\"bc\"]", 32 + 1 + 2, 16 + 32},
        {"{\"k\":null}", 32 + 1, 16 + 32},
        {"{\"k\":[1,2]}", 32 + 1 + 32, 16 + 32 + (16 + 32)},
        // Repeated keys are members like any other.
        {"{\"ab\":\"xyz\",\"ab\":{}}", 64 + 2 + 3 + 2, 16 + 64},
        {"[[[]]]", 16 + 16, 16 + 16 + 16 + 16},
        {"{\"\u00e9\":\"\u20ac\"}", 32 + 2 + 3, 16 + 32},
    };
    for (const auto& c : cases) {
        const Value v = json(c.json);
        EXPECT_EQ(estimate_value_bytes(v), c.value_bytes) << c.json;
        EXPECT_EQ(estimate_owned_value_bytes(v), c.owned_bytes) << c.json;
        // Read in place from a line's tokens, the same value has the same prices.
        const std::string line = "{\"v\":" + std::string(c.json) + "}";
        simdjson::dom::element root;
        ASSERT_EQ(tokenise_line(line, 0, root), LineTokens::dom) << c.json;
        const DomNode member = DomNode(root).find("v");
        EXPECT_EQ(estimate_value_bytes(member), c.value_bytes) << c.json;
        EXPECT_EQ(estimate_owned_value_bytes(member), c.owned_bytes) << c.json;
    }
}

TEST(SizeEstimate, RepeatedKeysReadFromTokensAsFromTheTree) {
    // Objects of up to 16 members are compared in place, larger ones sorted: repeats on
    // either side of that line, nested in arrays and objects, or none at all.
    std::string wide = "{";
    for (int i = 0; i < 20; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    const std::string distinct = wide + "}";
    const std::string repeat_past_16 = wide + ",\"k18\":0}";
    const std::string repeat_first_of_17 = wide.substr(0, wide.find(",\"k17\"")) + ",\"k0\":[]}";
    const std::string cases[] = {
        "1", "\"a\"", "null", "[]", "{}", "[1,[2,[3]]]",
        R"({"a":1,"a":2})",
        R"({"a":{"b":1},"c":{"b":2}})",
        R"([{"x":1},{"y":{"z":1,"z":{}}}])",
        R"({"a":[{"b":[{"c":1,"d":2,"c":3}]}]})",
        R"({"\u0061":1,"a":2})",
        distinct, repeat_past_16, repeat_first_of_17,
        "[" + distinct + "," + repeat_past_16 + "]",
    };
    for (const std::string& text : cases) {
        const Value tree = json(text);
        const std::string line = "{\"v\":" + text + "}";
        simdjson::dom::element root;
        ASSERT_EQ(tokenise_line(line, 0, root), LineTokens::dom) << text;
        const DomNode member = DomNode(root).find("v");
        // The one walk that prices a kept value read from tokens gives what the tree's
        // three walks give apart.
        const auto from_tree = duplicate_scan_scratch_bytes(tree);
        const KeptValuePrice price = kept_value_price(member);
        EXPECT_EQ(price.repeats_key, has_duplicate_keys(tree)) << text;
        EXPECT_EQ(price.value_bytes, estimate_value_bytes(tree)) << text;
        EXPECT_EQ(std::pair(price.scan_scratch.fits, price.scan_scratch.bytes), std::pair(from_tree.fits, from_tree.bytes))
            << text;
    }
    EXPECT_TRUE(has_duplicate_keys(json(repeat_past_16)));
    EXPECT_TRUE(has_duplicate_keys(json(repeat_first_of_17)));
    EXPECT_FALSE(has_duplicate_keys(json(distinct)));
}

TEST(SizeEstimate, BuiltValuesAreChargedByTheirLength) {
    std::vector<Value> items;
    items.reserve(64);  // spare room while building never reaches the charge
    items.push_back(Value::string("a"));
    items.push_back(Value::string("bc"));
    const Value arr = Value::array(std::move(items));
    EXPECT_EQ(estimate_value_bytes(arr), 35u);
    // Charging and releasing a copy gives the same figure.
    const Value copy = arr;
    EXPECT_EQ(estimate_value_bytes(copy), estimate_value_bytes(arr));
}

// Transcript readers tell a present field from an empty one by this test.
TEST(SizeEstimate, ValueHasContent) {
    const std::pair<std::string_view, bool> cases[] = {
        {"null", false}, {"false", false}, {"true", false}, {"0", true},      {"-1.5", true},
        {"\"\"", true},  {"\"a\"", true},  {"[]", false},   {"{}", false},    {"[null]", true},
        {"{\"k\":null}", true},
    };
    for (const auto& [text, has] : cases) EXPECT_EQ(value_has_content(json(text)), has) << text;
}

}  // namespace
