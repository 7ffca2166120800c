// Search haystacks: the pieces by part, and the sizing walk, which must give exactly the
// writer's byte count for every generated input and fail once the budget is one byte short.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/render/haystack.hpp"
#include "core/render/json_tree.hpp"
#include "core/snapshot/records/haystack_size.hpp"
#include "test_render_fixture.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::render;
using namespace rz::core::model;
using namespace rz::core::snapshot_records;
using namespace rz::core::test;

// The flags are positional. The cases below show the first one selecting message text and the
// second one thinking.
constexpr HaystackParts kAll{true, true, true};

TEST(RenderHaystack, PiecesByPart) {
    const auto a = event_of(assistant(text("a") + "," + thinking_block("b") + "," +
                                      use("t1", "Bash", R"({"command":"ls"})")));
    // Pieces are joined by a newline, and a tool call is its name, a space and its compact input.
    EXPECT_EQ(event_haystack(a, kAll), "a\nb\nBash {\"command\":\"ls\"}");
    EXPECT_EQ(event_haystack(a, HaystackParts{false, true, false}), "b");
    EXPECT_EQ(event_haystack(a, HaystackParts{}), "");
    EXPECT_EQ(event_haystack(event_of(user("plain")), HaystackParts{false, true, true}), "");
    // The empty result adds no piece, so no leading newline appears before "out".
    EXPECT_EQ(event_haystack(event_of(user_blocks(result_block("t1", "") + "," + result_block("t2", "out"))), kAll), "out");
    const auto mode = event_of(R"({"type":"mode","sessionId":"s","mode":"plan"})");
    EXPECT_EQ(event_haystack(mode, HaystackParts{true, false, false}), "mode=plan");
    EXPECT_EQ(event_haystack(mode, HaystackParts{false, true, true}), "");
    const auto sys = event_of(line("system", "2025-01-01T00:00:00Z", R"(,"subtype":"info","content":"a  b\nc")"));
    EXPECT_EQ(event_haystack(sys, kAll), "info: a  b\nc");  // never collapsed or cut
    const auto att = event_of(line("attachment", "2025-01-01T00:00:00Z",
                                   R"(,"attachment":{"type":"queued_command","prompt":" p "})"));
    // One of the two spaces separates type and prompt, the other belongs to the prompt, whose
    // trailing space is dropped.
    EXPECT_EQ(event_haystack(att, kAll), "queued_command  p");
}

TEST(RenderHaystack, SizingEdges) {
    model::ToolUseBlock bash{"t1", "Bash", {}, {}, {}, {}, json("{}")};
    const model::ContentBlock use = bash;
    // The name alone takes all 4 bytes, leaving no room for the space and the input.
    EXPECT_EQ(tool_haystack_size(use, 4).error().message, "searchable event exceeds projection budget");
    EXPECT_EQ(tool_haystack_size(use, 4).error().kind, status::ErrorKind::incomplete);
    // "Bash" is 4 bytes, the space 1 and "{}" 2, so 7 is the smallest budget that works.
    EXPECT_EQ(*tool_haystack_size(use, 7), 7u);
    EXPECT_FALSE(tool_haystack_size(use, 6).ok());
    // The written form counts: two quotes, a, b and the two-byte escaped quote make 6.
    EXPECT_EQ(*walk_tool_input_haystack(value::Value::string("a\"b"), 6), 6u);
    EXPECT_FALSE(walk_tool_input_haystack(value::Value::string("a\"b"), 5).ok());
    EXPECT_EQ(*walk_tool_input_haystack(json("[]"), 0), 2u);
    const model::ContentBlock empty_result = model::ToolResultBlock{"t1", "", false, false, {}, {}};
    EXPECT_EQ(*tool_haystack_size(empty_result, 0), 0u);

    // Reaching the limit exactly is allowed, and a refused charge leaves the count as it was.
    std::uint64_t count = 90;
    EXPECT_TRUE(charge_projection_budget(count, 10, 100).ok());
    EXPECT_EQ(count, 100u);
    count = 90;
    EXPECT_FALSE(charge_projection_budget(count, 11, 100).ok());
    EXPECT_EQ(count, 90u);
    // A plain sum would wrap round to 3 and seem to fit, so the check must notice overflow.
    count = UINT64_MAX - 1;
    EXPECT_FALSE(charge_projection_budget(count, 5, UINT64_MAX).ok());
    EXPECT_EQ(count, UINT64_MAX - 1);

    const std::string_view texts[] = {"ab", "\n\x01"};
    EXPECT_EQ(*projection_text_cost(texts, 14), 14u);
    EXPECT_EQ(projection_text_cost(texts, 13).error().message, "projection text exceeds output budget");
}

TEST(RenderHaystack, SizingEqualsTheWrittenBytes) {
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 2000; ++i) {
        const model::ToolUseBlock use{"t", i % 2 ? "Bash" : "mcp__s__t\u00e9", {}, {}, {}, {}, random_value(rng, 0)};
        const model::ContentBlock block = use;
        const std::uint64_t bytes = tool_haystack(block).size();
        ASSERT_EQ(*tool_haystack_size(block, UINT64_MAX), bytes) << tool_haystack(block);
        ASSERT_EQ(*tool_haystack_size(block, bytes), bytes);
        // The tool name is never empty, so `bytes - 1` cannot wrap.
        ASSERT_FALSE(tool_haystack_size(block, bytes - 1).ok()) << tool_haystack(block);
        ASSERT_EQ(*walk_tool_input_haystack(use.input, UINT64_MAX), parsed_json_string(use.input).size());
    }
}

}  // namespace
