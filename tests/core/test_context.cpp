// Context windows: the element readers of stored windows (preview parts, question rounds,
// text maps, string arrays, all-or-nothing), capture around an anchor (ranges, roles,
// previews, budgets), the stored document "tc-transcript.context/2" (exact text, round
// trips, the byte limit) and the reader's four messages.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/context/elements.hpp"
#include "core/context/record.hpp"
#include "core/context/window.hpp"
#include "core/render/text.hpp"
#include "core/value/value.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace {

using namespace rz::core;
using context::AskUserQuestionPart;
using context::PreviewPart;
using context::TextMap;
using context::TextPart;
using context::ToolCallPart;

using test::json;

// Text, tool call and question parts come out as three variant alternatives in array order. Extra
// members such as "extra" are ignored, and a non-string selection such as "q3":3 is dropped while
// its siblings stay.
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
    // The second question names neither header nor multi_select, so they read as nullopt and
    // false; labels must be given even when empty.
    model::Question second{"Why?", std::nullopt, false, {}};
    const std::vector<PreviewPart> expected{
        TextPart{"hello"},
        ToolCallPart{"Bash", "d1", "ls"},
        AskUserQuestionPart{{first, second}, TextMap{{"q1", "ok"}, {"q2", "yes"}}, TextMap{}},
    };
    EXPECT_EQ(*parts, expected);
    // An empty array gives an engaged optional holding no parts, which callers can tell apart from
    // the nullopt of a refused array.
    EXPECT_EQ(context::read_preview_parts(json("[]")), std::vector<PreviewPart>{});
}

// Two well-formed parts stand before each misfit, so a reader that kept what it had read so far
// would return two parts here instead of nullopt.
TEST(ContextElementsTest, OneMisfitElementRefusesTheWholeArray) {
    // The trailing comma lets a third element be appended directly, and the closing bracket is
    // added where the array is put together.
    const std::string good = R"({"kind":"text","text":"t"},{"kind":"tool_call","name":"n","digest":"d","summary":"s"},)";
    const std::string ask_tail = R"("selections":{},"notes":{}})";
    // The kinds are matched by exact case, unknown kinds are refused, and each kind's own members
    // must be present with the right type. A question part needs questions as an array, and both
    // selections and notes as objects, even if they are empty.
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
    // The control case: the same two leading parts with a well-formed third are accepted, so the
    // refusals above come from the misfit and not from the shared prefix.
    EXPECT_TRUE(context::read_preview_parts(
                    json("[" + good + R"({"kind":"ask_user_question","questions":[],)" + ask_tail + "]"))
                    .has_value());
    // A single part outside an array is refused too; the reader does not wrap it.
    EXPECT_EQ(context::read_preview_parts(json(R"({"kind":"text","text":"t"})")), std::nullopt);
}

TEST(ContextElementsTest, FirstMemberOfARepeatedNameIsRead) {
    // The second "kind" and the numeric second "text" would turn this into an incomplete tool call
    // if the last member won. Reading the first of each gives a plain text part.
    const auto parts = context::read_preview_parts(
        json(R"([{"kind":"text","text":"first","kind":"tool_call","text":2}])"));
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(*parts, std::vector<PreviewPart>{TextPart{"first"}});
}

// Only question and labels can refuse a question. A header or multi_select of the wrong type falls
// back to its default instead.
TEST(ContextElementsTest, QuestionMembers) {
    struct Case {
        const char* json;
        std::optional<model::Question> expected;
    };
    // A header counts only when it is a string, so null and 5 both become nullopt while "" stays
    // an empty string. For multi_select just the literal true gives true; 1 and "true" read as
    // false. One non-string label refuses the whole question.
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
    // A member whose value is not a string is left out without refusing the map, unlike the string
    // arrays, where one such element refuses everything.
    EXPECT_EQ(context::read_text_map(json(R"({"q1":"ok","q2":3})")), (TextMap{{"q1", "ok"}}));
    // Input order b, a comes back as a, b. The null and the nested object are dropped, and nothing
    // is taken from inside the nested object.
    EXPECT_EQ(context::read_text_map(json(R"({"b":"2","a":"1","c":null,"d":{"e":"f"}})")),
              (TextMap{{"a", "1"}, {"b", "2"}}));
    // A repeated key takes its last value, as an object holds one value per key.
    EXPECT_EQ(context::read_text_map(json(R"({"k":"old","k":"new"})")), (TextMap{{"k", "new"}}));
    // The last value wins before the string check is made: 1 replaces "old" and is then dropped,
    // so the key disappears and the old text does not come back.
    EXPECT_EQ(context::read_text_map(json(R"({"k":"old","k":1})")), TextMap{});
    // Something that is not an object gives nullopt, which is distinct from the empty map of an
    // object without string members.
    for (const char* not_object : {"[]", R"(["a"])", "null", R"("s")", "1"}) {
        EXPECT_EQ(context::read_text_map(json(not_object)), std::nullopt) << not_object;
    }
}

TEST(ContextElementsTest, StringElementsAreAllOrNothing) {
    using Texts = std::vector<std::string>;
    // The empty string is an element like the others and keeps its place, so positions in the
    // result match positions in the array.
    EXPECT_EQ(context::read_string_elements(json(R"(["d1","","d3"])")), (Texts{"d1", "", "d3"}));
    EXPECT_EQ(context::read_string_elements(json("[]")), Texts{});
    // Dropping the 2 from ["d1",2,"d3"] would shift "d3" from index 2 to index 1; the reader
    // refuses the array instead.
    for (const char* refused : {R"(["d1",2,"d3"])", R"([null])", R"([["d"]])", R"("d1")", "{}"}) {
        EXPECT_EQ(context::read_string_elements(json(refused)), std::nullopt) << refused;
    }
}

}  // namespace

namespace rz::core::context {
namespace {

using namespace rz::core::test;

// The meta is dereferenced unchecked, so i must name an event that carries an envelope. In
// four_turns that excludes index 5, the mode entry.
std::string uuid_at(const parse::ParsedTranscript& t, std::size_t i) { return model::meta_of(t.events[i])->uuid; }

// Captures the window of one anchor and reads the stored text back, so the tests that use it
// exercise the writer and the reader along with the capture.
ContextWindow capture_one(const parse::ParsedTranscript& t, const ContextRef& anchor, std::uint64_t before,
                          std::uint64_t after, std::int64_t chars) {
    // The span of length one is laid over the caller's anchor without copying it. The result holds
    // one document per anchor, so the window sought is element 0.
    auto docs = capture_context_windows(t.events, std::span(&anchor, 1), before, after, chars);
    EXPECT_TRUE(docs.ok()) << (docs.ok() ? "" : docs.error().message);
    // EXPECT_TRUE records a failure but lets the function run on, so this return keeps value()
    // from being called on an error result.
    if (!docs.ok()) return {};
    auto window = read_context_window(docs.value()[0]);
    EXPECT_TRUE(window.ok()) << docs.value()[0];
    return window.ok() ? window.value() : ContextWindow{};
}

// Four turns: a leading turn without a prompt, then three prompts.
parse::ParsedTranscript four_turns() {
    // The tool result at index 3 is a user entry but opens no turn, so turn 1 spans events 1 to 3.
    // The mode entry at 5 belongs to turn 2.
    return parsed({
        assistant(text("boot"), sec(0)),                                   // 0: turn 0
        user("one", sec(1)),                                               // 1: turn 1
        assistant(text("  ") + "," + text(" reply") + "," + use("b", "Bash", R"({"command":"ls"})"), sec(2)),  // 2
        user_blocks(result("b", "out"), sec(3)),                           // 3
        user("two", sec(4)),                                               // 4: turn 2
        kMode,                                                             // 5
        user("three", sec(5)),                                             // 6: turn 3
    });
}

TEST(ContextWindows, RangesRolesAndRefs) {
    const parse::ParsedTranscript t = four_turns();
    // The anchor points at the tool result in the middle of turn 1, and the whole turn becomes the
    // trigger. The tool use id "tu" matches nothing in the transcript and is simply carried
    // through.
    const ContextRef anchor{"s", uuid_at(t, 3), std::string("tu")};
    ContextWindow w = capture_one(t, anchor, 1, 1, 100);
    EXPECT_EQ(w.anchor, anchor);
    ASSERT_EQ(w.before.size(), 1u);
    // The leading turn has no prompt, so its role is assistant; the trigger opens with a prompt
    // and gets the role user.
    EXPECT_EQ(w.before[0].role, ContextRole::assistant);
    ASSERT_TRUE(w.trigger);
    EXPECT_EQ(w.trigger->role, ContextRole::user);
    // The refs cover events 1, 2 and 3 in order. The ref of event 2 has no tool use id although
    // that event holds the Bash call.
    EXPECT_EQ(w.trigger->refs.size(), 3u);
    EXPECT_EQ(w.trigger->refs[1], (ContextRef{"s", uuid_at(t, 2), std::nullopt}));
    // Of the two spaces after "assistant:", one belongs to the label and one to the untrimmed "
    // reply". The blank text adds no line, the call shows only its command, and the result text
    // "out" does not appear.
    EXPECT_EQ(w.trigger->preview, "user: one\nassistant:  reply\nls");
    ASSERT_EQ(w.trigger->tool_digests.size(), 1u);
    ASSERT_TRUE(w.trigger->previews);
    const auto& previews = *w.trigger->previews;
    ASSERT_EQ(previews.size(), 3u);  // prompt, " reply" (untrimmed), the Bash call; not the blank text
    EXPECT_EQ(std::get<TextPreview>(previews[0]).text, "one");
    EXPECT_EQ(std::get<TextPreview>(previews[1]).text, " reply");
    // The digest in the call's preview is the same one listed in tool_digests, so the two can be
    // matched up.
    EXPECT_EQ(std::get<ToolCallPreview>(previews[2]), (ToolCallPreview{"Bash", w.trigger->tool_digests[0], "ls"}));
    ASSERT_EQ(w.after.size(), 1u);
    EXPECT_EQ(w.after[0].refs.size(), 1u);  // the mode entry has no envelope
    EXPECT_EQ(w.fidelity, ContextFidelity::full);
    EXPECT_TRUE(w.has_preview_schema);

    // Turn 0 has nothing ahead of it, so asking for three earlier turns gives an empty list and
    // not an error.
    EXPECT_TRUE(capture_one(t, {"s", uuid_at(t, 0), {}}, 3, 0, 100).before.empty());
    EXPECT_TRUE(capture_one(t, {"s", uuid_at(t, 0), {}}, 3, 0, 100).after.empty());
    // The same holds at the other end: the anchor is in the last turn, and five following turns
    // clamp to none.
    EXPECT_TRUE(capture_one(t, {"s", uuid_at(t, 6), {}}, 0, 5, 100).after.empty());
    // Ten earlier turns are asked for and three exist, turns 0 to 2.
    EXPECT_EQ(capture_one(t, {"s", uuid_at(t, 6), {}}, 10, 0, 100).before.size(), 3u);
    // An `after` whose range end overflows reads as every following turn.
    EXPECT_EQ(capture_one(t, {"s", uuid_at(t, 1), {}}, 0, std::numeric_limits<std::uint64_t>::max(), 100).after.size(), 2u);
}

TEST(ContextWindows, BudgetsAndSessionLabels) {
    const parse::ParsedTranscript t = four_turns();
    // With a budget of 0 the three characters of "one" are all cut, leaving only the ellipsis and
    // the count of 3.
    const ContextWindow zero = capture_one(t, {"s", uuid_at(t, 1), {}}, 0, 0, 0);
    EXPECT_EQ(std::get<TextPreview>((*zero.trigger->previews)[0]).text, "\xE2\x80\xA6(+3ch)");
    // A negative budget cuts text just as 0 does, but the window stores the number as it was
    // given, so preview_chars stays -5.
    const ContextWindow negative = capture_one(t, {"s", uuid_at(t, 1), {}}, 0, 0, -5);
    EXPECT_EQ(negative.preview_chars, -5);
    EXPECT_EQ(negative.trigger, zero.trigger);
    // The anchor's session id only labels the lift.
    const ContextWindow other = capture_one(t, {"elsewhere", uuid_at(t, 4), {}}, 0, 0, 10);
    EXPECT_EQ(other.anchor.session_id, "elsewhere");
    // The first anchor exists and the second does not. The one miss fails the whole call, so no
    // partial list of documents is returned, and the message names the missing uuid with its own
    // session label.
    const ContextRef anchors[] = {{"s", uuid_at(t, 1), {}}, {"x", "missing", {}}};
    auto failed = capture_context_windows(t.events, anchors, 0, 0, 10);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "anchor missing not found in session x");
}

TEST(ContextWindows, QuestionsAndInputsWithoutDigest) {
    // The second option has no label and is left out, so the labels are just "A". The tool input
    // spells the flag multiSelect, while the stored window uses multi_select.
    const std::string ask = use("q", "AskUserQuestion",
                                R"({"questions":[{"question":"Which?","header":"H","multiSelect":true,"options":[{"label":"A"},{"x":1}]}]})");
    const parse::ParsedTranscript unanswered = parsed({user("go"), assistant(ask)});
    const ContextWindow w = capture_one(unanswered, {"s", uuid_at(unanswered, 0), {}}, 0, 0, 50);
    // Preview 0 is the prompt "go", so the question sits at index 1.
    const auto& preview = std::get<AskUserQuestionPreview>((*w.trigger->previews)[1]);
    ASSERT_EQ(preview.questions.size(), 1u);
    EXPECT_EQ(preview.questions[0], (PreviewQuestion{"Which?", "H", true, {"A"}}));
    // Without an answer in the transcript, selections and notes are present but empty, and the
    // questions are still shown.
    EXPECT_TRUE(preview.selections.empty());
    EXPECT_TRUE(preview.notes.empty());

    // Answers become selections, and each annotation gives its notes text. "Other" has an
    // annotation without notes, so it adds no entry to the notes map.
    const std::string payload = R"({"answers":{"Which?":"A"},"annotations":{"Which?":{"notes":"n"},"Other":{}}})";
    // The envelope is written out by hand because toolUseResult must sit on the entry itself,
    // beside the message and not inside it.
    const parse::ParsedTranscript answered =
        parsed({user("go"), assistant(ask), envelope("user", sec(1), ",\"toolUseResult\":" + payload) +
                                                R"(,"message":{"role":"user","content":[)" + result("q", "A") + "]}}"});
    const ContextWindow a = capture_one(answered, {"s", uuid_at(answered, 0), {}}, 0, 0, 50);
    const auto& filled = std::get<AskUserQuestionPreview>((*a.trigger->previews)[1]);
    EXPECT_EQ(filled.selections, (TextMap{{"Which?", "A"}}));
    EXPECT_EQ(filled.notes, (TextMap{{"Which?", "n"}}));

    // An integer beyond double precision has no canonical form: an error of the capture.
    const parse::ParsedTranscript big = parsed({user("go"), assistant(use("n", "Other", R"({"n":9007199254740993})"))});
    // The number in the call is 2^53 + 1, the first positive integer a double cannot hold. The
    // anchor is the prompt, but the call belongs to the same turn, so its input is still needed
    // and the capture fails.
    const ContextRef anchor{"s", uuid_at(big, 0), {}};
    auto docs = capture_context_windows(big.events, std::span(&anchor, 1), 0, 0, 10);
    ASSERT_FALSE(docs.ok());
    EXPECT_NE(docs.error().message.find("integer exceeds IEEE-754 double precision"), std::string::npos);
}

// Builds a window by hand and checks it against literal text, so a change in member order, null
// handling or escaping shows up here.
TEST(ContextRecords, ExactTextAndRoundTrips) {
    ContextWindow w;
    w.anchor = {"s", "u1", std::nullopt};
    ContextTurn turn;
    turn.role = ContextRole::user;
    // The quote inside the id must come out escaped in the stored text and be restored by the
    // reader.
    turn.refs = {{"s", "u1", std::string("t\"1")}};
    turn.preview = "user: hi\n";
    turn.tool_digests = {"d"};
    turn.previews = std::vector<TurnPreview>{
        TextPreview{"hi"}, ToolCallPreview{"Bash", "d", "ls"},
        AskUserQuestionPreview{{PreviewQuestion{"Q", std::nullopt, false, {"a", "b"}}}, {{"Q", "a"}}, {}}};
    w.trigger = turn;
    // This turn keeps its defaults: the role is assistant, and unset previews leave the member out
    // entirely instead of writing null.
    ContextTurn bare;
    bare.preview = "p";
    w.after = {bare};
    w.preview_chars = -3;
    // Members are in name order at every level, whatever the order of the struct fields. An absent
    // tool_use_id or header is written as null, while absent previews are omitted.
    const std::string want =
        R"({"after":[{"preview":"p","refs":[],"role":"assistant","tool_digests":[]}],)"
        R"("anchor":{"event_uuid":"u1","session_id":"s","tool_use_id":null},"before":[],"fidelity":"full",)"
        R"("preview_chars":-3,"preview_schema":"tc-transcript.preview/1","schema":"tc-transcript.context/2",)"
        R"("trigger":{"preview":"user: hi\n","previews":[{"kind":"text","text":"hi"},)"
        R"({"digest":"d","kind":"tool_call","name":"Bash","summary":"ls"},)"
        R"({"kind":"ask_user_question","notes":{},"questions":[{"header":null,"labels":["a","b"],"multi_select":false,"question":"Q"}],"selections":{"Q":"a"}}],)"
        R"("refs":[{"event_uuid":"u1","session_id":"s","tool_use_id":"t\"1"}],"role":"user","tool_digests":["d"]}})";
    auto text = write_context_window(w, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), want);
    auto back = read_context_window(want);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // The equality covers fields the test did not set, too: the default window already counts as
    // having a preview schema, which is why the text above carries one.
    EXPECT_EQ(back.value(), w);

    // The limit counts the whole document; exactly its length fits.
    EXPECT_TRUE(write_context_window(w, want.size()).ok());
    // The limit is measured in bytes, and one byte too few is an error; the text is not shortened
    // to fit.
    auto over = write_context_window(w, want.size() - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message, "context output limit");
    // A limit of 0 means no room at all, not an unlimited size.
    EXPECT_FALSE(write_context_window(w, 0).ok());

    // Read leniencies that write back in the canonical form.
    const std::string loose =
        R"({"schema":"tc-transcript.context/2","preview_schema":null,"extra":1,"fidelity":"summary","preview_chars":0,)"
        R"("anchor":{"session_id":"s","event_uuid":"e","tool_use_id":7},"before":[],"after":[],)"
        R"("trigger":{"role":"user","preview":"","refs":[],"tool_digests":[],)"
        R"("previews":[{"kind":"ask_user_question","questions":[],"selections":{"b":"1","a":2,"b":"3"},"notes":{}}]}})";
    // The null preview schema counts as absent, the numeric tool_use_id as not given, and "extra"
    // is ignored. In the selections the later "b" wins and the numeric "a" is dropped.
    auto read = read_context_window(loose);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_FALSE(read.value().has_preview_schema);
    EXPECT_FALSE(read.value().anchor.tool_use_id);
    EXPECT_EQ(std::get<AskUserQuestionPreview>((*read.value().trigger->previews)[0]).selections,
              (TextMap{{"b", "3"}}));
    auto rewritten = write_context_window(read.value(), 1 << 20);
    ASSERT_TRUE(rewritten.ok());
    // The reader's has_preview_schema of false carries over to the writer, so a window stored
    // without the schema does not gain one by being rewritten.
    EXPECT_EQ(rewritten.value().find("preview_schema"), std::string::npos);
    EXPECT_NE(rewritten.value().find(R"("tool_use_id":null)"), std::string::npos);
    auto again = read_context_window(rewritten.value());
    ASSERT_TRUE(again.ok());
    // Reading and writing once more changes nothing, so the first rewrite has already reached the
    // canonical form.
    EXPECT_EQ(write_context_window(again.value(), 1 << 20).value(), rewritten.value());
}

TEST(ContextRecords, ReaderMessages) {
    // An object left open on purpose: each case adds preview_chars, the trigger or whatever it
    // tests, and then the closing brace.
    const std::string head = R"({"schema":"tc-transcript.context/2","fidelity":"full","anchor":{"session_id":"s","event_uuid":"e"},"before":[],"after":[])";
    // A trigger of null is accepted but a missing one is malformed, and previews follow the
    // opposite rule: absent is fine, null is not. preview_chars must be written as an integer, so
    // 2.5 and even 1e3 are refused, as is 9223372036854775808, one above the signed 64-bit
    // maximum.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"{", "invalid JSON: "},
        {R"({"schema":"tc-transcript.context/1","x":"yyy"})",
         R"(expected schema "tc-transcript.context/2", got: {"schema":"tc-transcript.context/1","x":"yyy"})"},
        {"[]", R"(expected schema "tc-transcript.context/2", got: [])"},
        {head + R"(,"preview_chars":1,"trigger":null,"preview_schema":{"v":2}})",
         R"(expected preview schema "tc-transcript.preview/1", got: {"v":2})"},
        {head + R"(,"preview_chars":1})", "malformed context window: "},
        {head + R"(,"preview_chars":2.5,"trigger":null})", "malformed context window: "},
        {head + R"(,"preview_chars":1e3,"trigger":null})", "malformed context window: "},
        {head + R"(,"preview_chars":9223372036854775808,"trigger":null})", "malformed context window: "},
        {head + R"(,"preview_chars":1,"trigger":{"role":"user","preview":"","refs":[],"tool_digests":[],"previews":null}})",
         "malformed context window: "},
        {head + R"(,"preview_chars":1,"trigger":{"role":"bot","preview":"","refs":[],"tool_digests":[]}})",
         "malformed context window: "},
        {head + R"(,"preview_chars":1,"trigger":{"role":"user","preview":"","refs":[],"tool_digests":[1]}})",
         "malformed context window: "},
    };
    for (const auto& c : cases) {
        auto read = read_context_window(c.text);
        ASSERT_FALSE(read.ok()) << c.text;
        // Only the start is compared, because several of these messages continue with parser
        // detail or the quoted input.
        EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
    }
    // The lowest signed 64-bit value is still in range. This also shows that the shared head is
    // well formed, so the failures above come from the parts added to it.
    EXPECT_TRUE(read_context_window(head + R"(,"preview_chars":-9223372036854775808,"trigger":null})").ok());

    // Long inputs are quoted by their first 120 characters, never cut inside a character.
    const std::string long_schema = R"({"schema":")" + std::string(300, 'x') + "\"}";
    // The text is plain ASCII, so 120 bytes are 120 characters and substr gives the expected
    // quote.
    EXPECT_EQ(read_context_window(long_schema).error().message,
              "expected schema \"tc-transcript.context/2\", got: " + long_schema.substr(0, 120));
    std::string wide = R"({"pad":")";
    for (int i = 0; i < 120; ++i) wide += "\xC3\xA9";  // the 120th character ends inside this run
    // The pad member has already opened the object, so the head's own brace is removed before
    // joining.
    wide += "\"," + head.substr(1) + R"(,"preview_chars":1})";  // no trigger
    EXPECT_EQ(read_context_window(wide).error().message,
              "malformed context window: " + std::string(render::truncate_chars(wide, 120)));
    // The opening {"pad":" takes 8 one-byte characters, which leaves 112 two-byte ones: 8 + 224 =
    // 232 bytes for 120 characters.
    EXPECT_EQ(render::truncate_chars(wide, 120).size(), 8u + 2u * 112u);
}

TEST(ContextWindows, RenderedPreview) {
    ContextWindow w;
    w.fidelity = ContextFidelity::summary;
    // Neither window has turns yet, and the fidelity alone decides between the notice and an empty
    // text.
    EXPECT_EQ(render_context_preview(w, 10), "[summary fidelity \xE2\x80\x94 transcript unavailable]");
    w.fidelity = ContextFidelity::full;
    EXPECT_EQ(render_context_preview(w, 10), "");
    ContextTurn a, b, empty;
    a.preview = "abcdef";
    b.preview = "xy";
    // The turn with an empty preview is skipped together with its separator; otherwise the result
    // would hold an extra blank gap between the first turn and the trigger.
    w.before = {a, empty};
    w.trigger = b;
    w.after = {a};
    // The budget applies to each turn by itself: "abcdef" loses 2 of 6 characters at a limit of 4,
    // while "xy" stays whole.
    EXPECT_EQ(render_context_preview(w, 4), "abcd\xE2\x80\xA6(+2ch)\n\nxy\n\nabcd\xE2\x80\xA6(+2ch)");
}

}  // namespace
}  // namespace rz::core::context
