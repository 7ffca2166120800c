// The print-mode result reader: a handmade array of a whole run, and the table of errors.
#include <gtest/gtest.h>

#include <string>

#include "core/parse/print_result.hpp"

namespace {

using namespace rz::core;
using parse::read_print_result;

// One model's usage with mostly distinct numbers, so that a mixed-up field shows in the
// comparison. SmallestRunAndLenientMembers cuts the inner object out by position: {"m1": is six
// characters, so a longer model name would shift that cut.
constexpr const char* kModelUsage =
    R"({"m1":{"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,"cacheCreationInputTokens":4,)"
    R"("webSearchRequests":5,"costUSD":1,"contextWindow":200000,"maxOutputTokens":32000}})";
// ErrorsTable removes this from the result element again by its exact text.
constexpr const char* kUsage =
    R"({"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":0,"cache_creation_input_tokens":0})";

// Builds a complete result element that reads without error. extra lands just before the closing
// brace, so it has to start with a comma. The order and spacing of the members matter, because
// other tests find and cut pieces of this text literally.
std::string result_element(const std::string& extra = "") {
    return std::string(R"({"type":"result","total_cost_usd":0.5,"modelUsage":)") + kModelUsage +
           R"(,"usage":)" + kUsage +
           R"(,"num_turns":2,"is_error":false,"result":"done","session_id":"s1","permission_denials":[])" + extra +
           "}";
}

// A text that isn't JSON is reported here with its content, and the reader then gets a default
// Value, so the empty optional is not dereferenced.
support::Result<parse::PrintResult> read(const std::string& text) {
    auto doc = value::parse_json_text(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return read_print_result(doc ? *doc : value::Value());
}

TEST(PrintResult, ReadsAWholeRun) {
    // The second init has a number for mcp_servers and the second result has nothing besides its
    // type. Neither could give the values checked below, so a passing run shows that the first of
    // each is taken and that elements of other types are passed over.
    const std::string doc =
        std::string("[") +
        R"({"type":"system","subtype":"other"},)"
        R"({"type":"system","subtype":"init","mcp_servers":[{"name":"gh","status":"connected"}],)"
        R"("plugins":[{"name":"p","path":"/p","source":"local"}],"tools":["Bash","Read"],"skills":[]},)"
        R"({"type":"system","subtype":"init","mcp_servers":7},)"
        R"({"type":"user","session_id":"s1","message":{"content":"hi","usage":{}}},)"
        R"({"type":"assistant","uuid":"a1","session_id":"s1","message":{"model":"m1","id":"msg1",)"
        R"("content":[{"type":"text","text":"hello"}],"usage":)" +
        kUsage + R"(}},)" + result_element(R"(,"structured_output":{"k":1,"k":2},"stop_reason":"end_turn")") +
        R"(,{"type":"result"},{"type":"other"}])";
    auto r = read(doc);
    ASSERT_TRUE(r.ok()) << r.error().message;
    const parse::PrintResult& p = r.value();
    EXPECT_EQ(p.total_cost_usd, 0.5);
    ASSERT_EQ(p.model_usage.size(), 1u);
    EXPECT_EQ(p.model_usage[0], (parse::ModelUsage{"m1", 1, 2, 3, 4, 5, 1.0, 200000, 32000}));
    EXPECT_EQ(p.usage.input_tokens, 10);
    EXPECT_EQ(p.num_turns, 2);
    EXPECT_FALSE(p.is_error);
    EXPECT_EQ(p.result, "done");
    EXPECT_EQ(p.session_id, "s1");
    EXPECT_EQ(p.stop_reason, "end_turn");
    EXPECT_FALSE(p.fast_mode_state.has_value());
    // Of two members with the same key the later one wins, so {"k":1,"k":2} equals {"k":2}.
    ASSERT_TRUE(p.structured_output.has_value());
    EXPECT_EQ(*p.structured_output, *value::parse_json_text(R"({"k":2})"));  // collapsed
    ASSERT_TRUE(p.init.has_value());
    EXPECT_EQ(p.init->mcp_servers, (std::vector<parse::McpServer>{{"gh", "connected"}}));
    EXPECT_EQ(p.init->plugins, (std::vector<parse::Plugin>{{"p", "/p", "local"}}));
    EXPECT_EQ(p.init->tools, (std::vector<std::string>{"Bash", "Read"}));
    EXPECT_TRUE(p.init->skills.empty());
    // Of the eight elements only the user and the assistant one become messages, in array order.
    ASSERT_EQ(p.messages.size(), 2u);
    EXPECT_EQ(p.messages[0].role, parse::PrintRole::user);
    // content is a variant: plain text stays a string here, while the block array below becomes a
    // vector of ContentBlock. std::get throws if the other alternative is held.
    EXPECT_EQ(std::get<std::string>(p.messages[0].content), "hi");
    EXPECT_FALSE(p.messages[0].usage.has_value());  // an empty usage object reads as none
    EXPECT_FALSE(p.messages[0].model.has_value());
    const parse::PrintMessage& a = p.messages[1];
    EXPECT_EQ(a.role, parse::PrintRole::assistant);
    EXPECT_EQ(a.model, "m1");
    EXPECT_EQ(a.id, "msg1");
    EXPECT_EQ(a.uuid, "a1");
    ASSERT_TRUE(a.usage.has_value());
    EXPECT_EQ(a.usage->output_tokens, 20);
    const auto& blocks = std::get<std::vector<model::ContentBlock>>(a.content);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::get<model::TextBlock>(blocks[0]).text, "hello");
}

TEST(PrintResult, SmallestRunAndLenientMembers) {
    std::string element = result_element(R"(,"result":5,"structured_output":null)");
    // result_element already wrote a string result, so those 16 characters, comma included, are
    // taken out. What is left is the number 5, which must read as no result and not as an error.
    element.erase(element.find(R"("result":"done",)"), 16);
    auto r = read("[" + element + "]");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_FALSE(r->init.has_value());
    EXPECT_TRUE(r->messages.empty());
    EXPECT_FALSE(r->result.has_value());
    EXPECT_FALSE(r->structured_output.has_value());

    // Integer costs read as floats; a model named twice gives two entries.
    const std::string twice = R"({"type":"result","total_cost_usd":2,"modelUsage":{"m":)" +
                              std::string(kModelUsage).substr(6, std::string(kModelUsage).size() - 7) + R"(,"m":)" +
                              std::string(kModelUsage).substr(6, std::string(kModelUsage).size() - 7) +
                              R"(},"usage":)" + std::string(kUsage) + R"(,"num_turns":0,"is_error":true,"session_id":"s","permission_denials":[{"a":1,"a":3}]})";
    // substr(6, size - 7) drops the leading {"m1": and the last brace of kModelUsage, which leaves
    // the bare inner object to stand twice under the key m. This element also has no result
    // member.
    auto t = read("[" + twice + "]");
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(t->total_cost_usd, 2.0);
    ASSERT_EQ(t->model_usage.size(), 2u);
    // Repeated model names stay separate entries, while repeated keys inside permission_denials
    // collapse to the last value, as the check on {"a":3} shows.
    EXPECT_EQ(t->model_usage[1].model, "m");
    EXPECT_TRUE(t->is_error);
    ASSERT_EQ(t->permission_denials.size(), 1u);
    EXPECT_EQ(t->permission_denials[0], *value::parse_json_text(R"({"a":3})"));
}

TEST(PrintResult, ErrorsTable) {
    using K = support::ErrorKind;
    const std::string mu = kModelUsage;
    // Removes the first occurrence of member from the text. The caller includes one neighbouring
    // comma so that the document stays valid JSON, which read checks.
    auto without = [](std::string text, const std::string& member) {
        const auto at = text.find(member);
        EXPECT_NE(at, std::string::npos) << member;
        text.replace(at, member.size(), "");
        return text;
    };
    struct Case {
        std::string doc;
        std::string message;
        K kind;
    };
    // Rows about init and message elements append this good result, so the error can come only
    // from the element in front of it.
    const std::string r = result_element();
    // Wrong envelopes give a sentence and the kind value; bad members give just the member's name
    // and the kind key. Several rows lack more than one member, so they also fix the order of
    // checks: an empty modelUsage passes and the error is permission_denials, although
    // total_cost_usd is missing too. A float such as 3.0 is refused as a token count, and a string
    // as a cost.
    const Case cases[] = {
        {"{}", "envelope is not a JSON array", K::value},
        {"[]", "envelope has no result element", K::value},
        {R"([{"type":"other"}])", "envelope has no result element", K::value},
        {"[" + without(r, R"("modelUsage":)" + mu + ",") + "]", "modelUsage", K::key},
        {R"([{"type":"result","modelUsage":null}])", "modelUsage", K::key},
        {R"([{"type":"result","modelUsage":[]}])", "modelUsage", K::key},
        {R"([{"type":"result","modelUsage":{"m":1}}])", "inputTokens", K::key},
        {R"([{"type":"result","modelUsage":{"m":{"inputTokens":3.0}}}])", "inputTokens", K::key},
        {R"([{"type":"result","modelUsage":{"m":{"inputTokens":1,"outputTokens":1,"cacheReadInputTokens":1,)"
         R"("cacheCreationInputTokens":1,"webSearchRequests":1,"costUSD":"1"}}}])",
         "costUSD", K::key},
        {R"([{"type":"result","modelUsage":{}}])", "permission_denials", K::key},
        {R"([{"type":"result","modelUsage":{},"permission_denials":null}])", "permission_denials", K::key},
        {R"([{"type":"system","subtype":"init"},)" + r + "]", "mcp_servers", K::key},
        {R"([{"type":"system","subtype":"init","mcp_servers":[{"name":"x"}]},)" + r + "]", "status", K::key},
        {R"([{"type":"system","subtype":"init","mcp_servers":[],"plugins":{}},)" + r + "]", "plugins", K::key},
        {R"([{"type":"system","subtype":"init","mcp_servers":[],"plugins":[{"name":"p","source":"s"}]},)" + r + "]",
         "path", K::key},
        {R"([{"type":"system","subtype":"init","mcp_servers":[],"plugins":[],"tools":["a",1]},)" + r + "]", "tools",
         K::key},
        {R"([{"type":"system","subtype":"init","mcp_servers":[],"plugins":[],"tools":[]},)" + r + "]", "skills",
         K::key},
        {R"([{"type":"user","session_id":"s"},)" + r + "]", "message", K::key},
        {R"([{"type":"user","session_id":"s","message":"x"},)" + r + "]", "content", K::key},
        {R"([{"type":"user","message":{"content":"x"}},)" + r + "]", "session_id", K::key},
        {R"([{"type":"assistant","session_id":"s","message":{"content":[{"text":"no type"}]}},)" + r + "]", "type",
         K::key},
        {"[" + without(r, R"("total_cost_usd":0.5,)") + "]", "total_cost_usd", K::key},
        {"[" + without(r, R"(,"usage":)" + std::string(kUsage)) + "]", "usage", K::key},
        {"[" + without(r, R"("num_turns":2,)") + "]", "num_turns", K::key},
        {"[" + without(r, R"("is_error":false,)") + "]", "is_error", K::key},
        {"[" + without(r, R"(,"session_id":"s1")") + "]", "session_id", K::key},
    };
    for (const Case& c : cases) {
        auto got = read(c.doc);
        ASSERT_FALSE(got.ok()) << c.doc;
        EXPECT_EQ(got.error().message, c.message) << c.doc;
        EXPECT_EQ(got.error().kind, c.kind) << c.doc;
    }
}

}  // namespace
