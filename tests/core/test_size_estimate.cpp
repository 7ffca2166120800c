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
