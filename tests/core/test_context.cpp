// Context-window element readers: preview parts of the three kinds, question rounds,
// text maps and string arrays, and the all-or-nothing refusal of a misfit element.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/json_fixture.hpp"
#include "core/context/elements.hpp"
#include "core/value/value.hpp"

namespace {

using namespace rz::core;
using context::AskUserQuestionPart;
using context::PreviewPart;
using context::TextMap;
using context::TextPart;
using context::ToolCallPart;

using test::json;

TEST(ContextElementsTest, ReadsPartsOfEveryKindInOrder) {
    const auto parts = context::read_preview_parts(json(R"([
        {"kind":"text","text":"hello","extra":1},
        {"kind":"tool_call","name":"Bash","digest":"d1","summary":"ls"},
        {"kind":"ask_user_question",
         "questions":[{"question":"Which?","header":"H","multi_select":true,"labels":["a","b"]},
                      {"question":"Why?","labels":[]}],
         "selections":{"q2":"yes","q1":"ok","q3":3},
         "notes":{}}
    ])"));
    ASSERT_TRUE(parts.has_value());
    model::Question first{"Which?", "H", true, {"a", "b"}};
    model::Question second{"Why?", std::nullopt, false, {}};
    const std::vector<PreviewPart> expected{
        TextPart{"hello"},
        ToolCallPart{"Bash", "d1", "ls"},
        AskUserQuestionPart{{first, second}, TextMap{{"q1", "ok"}, {"q2", "yes"}}, TextMap{}},
    };
    EXPECT_EQ(*parts, expected);
    EXPECT_EQ(context::read_preview_parts(json("[]")), std::vector<PreviewPart>{});
}

TEST(ContextElementsTest, OneMisfitElementRefusesTheWholeArray) {
    const std::string good = R"({"kind":"text","text":"t"},{"kind":"tool_call","name":"n","digest":"d","summary":"s"},)";
    const std::string ask_tail = R"("selections":{},"notes":{}})";
    const char* misfits[] = {
        R"({"kind":"Text","text":"t"})",
        R"({"kind":"TOOL_CALL","name":"n","digest":"d","summary":"s"})",
        R"({"kind":"image"})",
        R"({"text":"no kind"})",
        R"({"kind":5,"text":"t"})",
        R"({"kind":"text"})",
        R"({"kind":"text","text":null})",
        R"({"kind":"tool_call","name":"n","digest":"d"})",
        R"({"kind":"tool_call","name":"n","digest":7,"summary":"s"})",
        R"({"kind":"ask_user_question","selections":{},"notes":{}})",
        R"({"kind":"ask_user_question","questions":{},"selections":{},"notes":{}})",
        R"({"kind":"ask_user_question","questions":[{"labels":[]}],"selections":{},"notes":{}})",
        R"({"kind":"ask_user_question","questions":[],"selections":["ok"],"notes":{}})",
        R"({"kind":"ask_user_question","questions":[],"notes":{}})",
        R"({"kind":"ask_user_question","questions":[],"selections":{}})",
        R"({"kind":"ask_user_question","questions":[],"selections":{},"notes":null})",
        R"("text")",
        R"(null)",
    };
    for (const char* misfit : misfits) {
        EXPECT_EQ(context::read_preview_parts(json("[" + good + misfit + "]")), std::nullopt) << misfit;
    }
    EXPECT_TRUE(context::read_preview_parts(
                    json("[" + good + R"({"kind":"ask_user_question","questions":[],)" + ask_tail + "]"))
                    .has_value());
    EXPECT_EQ(context::read_preview_parts(json(R"({"kind":"text","text":"t"})")), std::nullopt);
}

TEST(ContextElementsTest, FirstMemberOfARepeatedNameIsRead) {
    const auto parts = context::read_preview_parts(
        json(R"([{"kind":"text","text":"first","kind":"tool_call","text":2}])"));
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(*parts, std::vector<PreviewPart>{TextPart{"first"}});
}

TEST(ContextElementsTest, QuestionMembers) {
    struct Case {
        const char* json;
        std::optional<model::Question> expected;
    };
    const Case cases[] = {
        {R"({"question":"q","labels":["x"]})", model::Question{"q", std::nullopt, false, {"x"}}},
        {R"({"question":"q","header":null,"labels":[]})", model::Question{"q", std::nullopt, false, {}}},
        {R"({"question":"q","header":5,"labels":[]})", model::Question{"q", std::nullopt, false, {}}},
        {R"({"question":"q","header":"","labels":[]})", model::Question{"q", "", false, {}}},
        {R"({"question":"q","multi_select":true,"labels":[]})", model::Question{"q", std::nullopt, true, {}}},
        {R"({"question":"q","multi_select":1,"labels":[]})", model::Question{"q", std::nullopt, false, {}}},
        {R"({"question":"q","multi_select":"true","labels":[]})", model::Question{"q", std::nullopt, false, {}}},
        {R"({"question":"q","multi_select":false,"labels":[]})", model::Question{"q", std::nullopt, false, {}}},
        {R"({"question":"q"})", std::nullopt},
        {R"({"question":"q","labels":null})", std::nullopt},
        {R"({"question":"q","labels":["a",1]})", std::nullopt},
        {R"({"question":3,"labels":[]})", std::nullopt},
        {R"({"labels":[]})", std::nullopt},
        {R"(["q"])", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(context::read_preview_question(json(c.json)), c.expected) << c.json;
    }
}

TEST(ContextElementsTest, TextMapKeepsStringMembersOrderedByKey) {
    EXPECT_EQ(context::read_text_map(json(R"({"q1":"ok","q2":3})")), (TextMap{{"q1", "ok"}}));
    EXPECT_EQ(context::read_text_map(json(R"({"b":"2","a":"1","c":null,"d":{"e":"f"}})")),
              (TextMap{{"a", "1"}, {"b", "2"}}));
    // A repeated key takes its last value, as an object holds one value per key.
    EXPECT_EQ(context::read_text_map(json(R"({"k":"old","k":"new"})")), (TextMap{{"k", "new"}}));
    EXPECT_EQ(context::read_text_map(json(R"({"k":"old","k":1})")), TextMap{});
    for (const char* not_object : {"[]", R"(["a"])", "null", R"("s")", "1"}) {
        EXPECT_EQ(context::read_text_map(json(not_object)), std::nullopt) << not_object;
    }
}

TEST(ContextElementsTest, StringElementsAreAllOrNothing) {
    using Texts = std::vector<std::string>;
    EXPECT_EQ(context::read_string_elements(json(R"(["d1","","d3"])")), (Texts{"d1", "", "d3"}));
    EXPECT_EQ(context::read_string_elements(json("[]")), Texts{});
    for (const char* refused : {R"(["d1",2,"d3"])", R"([null])", R"([["d"]])", R"("d1")", "{}"}) {
        EXPECT_EQ(context::read_string_elements(json(refused)), std::nullopt) << refused;
    }
}

}  // namespace
