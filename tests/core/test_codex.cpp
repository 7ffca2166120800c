// Codex rollouts: the line reader, the lowering into entry rows with their ids, the
// fallback other entries, line-value pairing, the session summary and the driver branch.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/codex/rollout.hpp"
#include "core/codex/summary.hpp"
#include "core/parse/driver.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::codex;
using model::TranscriptEvent;

// Default timestamp for each helper below. Its epoch is 1735689600, the number the probe test
// expects, so changing one means changing the other.
constexpr const char* kTs = "2025-01-01T00:00:00Z";

// One rollout line; `ts` null leaves the timestamp out.
std::string L(const std::string& type, const std::string& payload, const char* ts = kTs) {
    // Both arguments are spliced in unescaped, so `payload` must already be JSON text and `type`
    // must not need quoting. This also lets a test pass a payload of the wrong shape on purpose.
    std::string out = "{";
    // The comma travels with the timestamp, so a line without one is still well-formed JSON.
    if (ts) out += std::string("\"timestamp\":\"") + ts + "\",";
    return out + "\"type\":\"" + type + "\",\"payload\":" + payload + "}";
}
std::string R(const std::string& payload, const char* ts = kTs) { return L("response_item", payload, ts); }
std::string E(const std::string& payload, const char* ts = kTs) { return L("event_msg", payload, ts); }
// A head with nothing but an id: no working directory, parent or model provider, so tests that
// check those write their own session_meta line.
std::string head(const std::string& id = "S") { return L("session_meta", "{\"id\":\"" + id + "\"}"); }

// Ends the last line with a line feed too. Tests about an unfinished last line or blank lines in
// between build their text by hand and call parse_rollout directly.
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// As long as each string is one non-blank line, an item's position in the result equals its index
// in `lines` and its line number. The index-based checks below depend on that.
Rollout parse(const std::vector<std::string>& lines) { return parse_rollout(join(lines)); }
// Keeps only the events. Tests that need token totals or the parsed items call lower_rollout
// themselves.
std::vector<TranscriptEvent> lower(const std::vector<std::string>& lines) { return lower_rollout(parse(lines)).events; }

// Values are compared as text, so member order counts in these tests as well as content.
std::string compact(const Value& v) {
    std::string out;
    value::append_compact_json(v, out);
    return out;
}

// Uses EXPECT because ASSERT macros only work in functions returning void. On a mismatch the
// failure is recorded and a static empty entry is returned, so the test goes on without a dangling
// reference. On a match the reference points into the event, so the caller must keep the event
// list alive while using it.
const model::OtherEntry& as_other(const TranscriptEvent& e) {
    EXPECT_TRUE(std::holds_alternative<model::OtherEntry>(e));
    static const model::OtherEntry kNone;
    auto* o = std::get_if<model::OtherEntry>(&e);
    return o ? *o : kNone;
}
const model::UserEntry& as_user(const TranscriptEvent& e) {
    EXPECT_TRUE(std::holds_alternative<model::UserEntry>(e));
    static const model::UserEntry kNone;
    auto* u = std::get_if<model::UserEntry>(&e);
    return u ? *u : kNone;
}
const model::AssistantEntry& as_assistant(const TranscriptEvent& e) {
    EXPECT_TRUE(std::holds_alternative<model::AssistantEntry>(e));
    static const model::AssistantEntry kNone;
    auto* a = std::get_if<model::AssistantEntry>(&e);
    return a ? *a : kNone;
}
// The marker text makes a comparison fail readably when the content holds blocks instead of a
// plain string.
std::string plain(const model::UserEntry& u) {
    auto* t = std::get_if<std::string>(&u.content);
    return t ? *t : "<blocks>";
}
// Tool results are lowered as user entries holding exactly one block. Zero or several blocks are
// reported as a failure here, and the static empty block keeps the returned reference valid.
const model::ToolResultBlock& result_block(const TranscriptEvent& e) {
    static const model::ToolResultBlock kNone;
    const auto& u = as_user(e);
    auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&u.content);
    if (!blocks || blocks->size() != 1) {
        ADD_FAILURE() << "one tool-result block";
        return kNone;
    }
    auto* r = std::get_if<model::ToolResultBlock>(&blocks->front());
    return r ? *r : kNone;
}

// ---- reader --------------------------------------------------------------------------------

TEST(CodexRollout, LinesAreNumberedAcrossBlankAndUnreadableOnes) {
    // Empty input is not an error: it gives a rollout with no items and no id.
    EXPECT_TRUE(parse_rollout("").items.empty());
    EXPECT_FALSE(parse_rollout("").id);
    const std::string a = E(R"({"type":"context_compacted"})");
    Rollout r = parse_rollout(a + "\n\n \t\r\n" + a);  // no final line feed
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].line, 0u);
    EXPECT_EQ(r.items[1].line, 3u);
    // A final line feed closes the line and does not open another one.
    EXPECT_EQ(parse_rollout(a + "\n").items.size(), 1u);

    // A carriage return is JSON whitespace but counts in the line's bytes.
    const std::string kept = E(R"({"type":"exec_command_end","x":1})");
    // Uses exec_command_end because its line value is kept; without a kept value there would be no
    // byte count to check.
    Rollout cr = parse_rollout(kept + "\r\n");
    ASSERT_EQ(cr.items.size(), 1u);
    ASSERT_TRUE(cr.items[0].line_value);
    EXPECT_EQ(cr.items[0].line_value_bytes, kept.size() + 1);
}

TEST(CodexRollout, UnreadableLinesBecomeUnknownItems) {
    struct Case {
        std::string line;
        std::string text;
        // Absent means the line gave no readable type string, while an empty string means the type
        // was there and empty. The last case depends on the difference.
        std::optional<std::string> type_name;
        bool timestamp;
    };
    // The invalid byte comes out as U+FFFD in the text, and that line gets no type name although
    // it spells out event_msg. The line with type 5 keeps its timestamp, so a bad type does not
    // discard what else could be read. Unrecognised type names are passed on as they are, even the
    // empty one.
    const Case cases[] = {
        {"not json", "not json", std::nullopt, false},
        {"{\"type\":\"event_msg\",\"payload\":\"\xff\"}", "{\"type\":\"event_msg\",\"payload\":\"\xEF\xBF\xBD\"}",
         std::nullopt, false},
        {"[1,2]", "[1,2]", std::nullopt, false},
        {R"({"timestamp":"2025-01-01T00:00:00Z","type":5,"payload":{}})",
         R"({"timestamp":"2025-01-01T00:00:00Z","type":5,"payload":{}})", std::nullopt, true},
        {R"({"type":"brand_new","payload":{}})", R"({"type":"brand_new","payload":{}})", "brand_new", false},
        {R"({"type":"","payload":{}})", R"({"type":"","payload":{}})", "", false},
    };
    for (const Case& c : cases) {
        Rollout r = parse_rollout(c.line);
        ASSERT_EQ(r.items.size(), 1u) << c.line;
        auto* u = std::get_if<UnknownLine>(&r.items[0].body);
        ASSERT_NE(u, nullptr) << c.line;
        EXPECT_EQ(u->text, c.text);
        EXPECT_EQ(u->type_name, c.type_name) << c.line;
        EXPECT_EQ(r.items[0].timestamp.has_value(), c.timestamp) << c.line;
        // Unknown items carry their text instead of a line value; the pairing step later takes the
        // value from the lowered entry.
        EXPECT_FALSE(r.items[0].line_value);
    }
}

TEST(CodexRollout, MembersOfTheWrongTypeReadAsAbsent) {
    // One line per member under test; the checks below address them by position, so a new line
    // belongs at the end or the indices must move.
    Rollout r = parse({
        E(R"({"type":"user_message","message":"hi"})", "yesterday"),
        R(R"({"type":"message","content":"plain"})"),
        R(R"({"type":"function_call","call_id":"c","arguments":"{}"})"),
        R(R"({"type":"function_call","call_id":"c","name":"n","arguments":{"a":1}})"),
        E(R"({"type":"token_count","info":null})"),
        E(R"({"type":"token_count","info":{}})"),
        E(R"({"type":"task_started","model_context_window":128000.0})"),
        E(R"({"type":"task_started","model_context_window":128000})"),
        L("compacted", R"({"message":"m","replacement_history":{"type":"message"}})"),
        L("compacted", R"({"replacement_history":[{"type":"message","role":"user","content":[]}],"window_number":2})"),
        R(R"({"type":"compaction_summary","encrypted_content":"x","internal_chat_message_metadata_passthrough":{"turn_id":"t9"}})"),
    });
    ASSERT_EQ(r.items.size(), 11u);
    // Both lambdas return copies, and std::get throws on another alternative, so an item of the
    // wrong kind ends the test here instead of giving misleading field values.
    auto ev = [&](int i) { return std::get<EventMsg>(r.items[i].body).body; };
    auto resp = [&](int i) { return std::get<ResponseItem>(r.items[i].body); };

    // An unreadable timestamp is dropped on its own; the message on the same line is still read.
    EXPECT_FALSE(r.items[0].timestamp);
    EXPECT_EQ(std::get<event::UserMessage>(ev(0)).message, "hi");

    // A message whose content is a string instead of a list cannot be read as a message. It falls
    // back to the generic form with its type name and the untouched payload, so no data is lost.
    auto other = std::get<response::Other>(resp(1).body);
    EXPECT_EQ(other.type_name, "message");
    EXPECT_EQ(compact(other.payload), R"({"type":"message","content":"plain"})");
    // The name is required for a function call, so the whole item falls back without it. Arguments
    // are not: when they are an object instead of a string, the call stays a call and only that
    // member is absent.
    EXPECT_EQ(std::get<response::Other>(resp(2).body).type_name, "function_call");
    EXPECT_FALSE(std::get<response::FunctionCall>(resp(3).body).arguments);

    // A null info reads as absent, but an empty object reads as present with nothing set.
    EXPECT_FALSE(std::get<event::TokenCount>(ev(4)).info);
    EXPECT_EQ(std::get<event::TokenCount>(ev(5)).info, TokenCountInfo{});
    // Only an integer literal counts: 128000.0 reads as absent although its value is whole, and
    // 128000 is accepted.
    EXPECT_FALSE(std::get<event::TaskStarted>(ev(6)).model_context_window);
    EXPECT_EQ(std::get<event::TaskStarted>(ev(7)).model_context_window, 128000);

    // An object in place of the list reads as absent. The entries of a real list are parsed like
    // ordinary response items.
    EXPECT_FALSE(std::get<Compacted>(r.items[8].body).replacement_history);
    const auto& history = std::get<Compacted>(r.items[9].body).replacement_history;
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(std::get<response::Message>((*history)[0].body).role, "user");
    EXPECT_EQ(std::get<Compacted>(r.items[9].body).window_number, 2);

    // compaction_summary lands in the same alternative as a compaction. The turn id is lifted out
    // of the nested passthrough metadata onto the item itself.
    EXPECT_TRUE(std::holds_alternative<response::Compaction>(resp(10).body));
    EXPECT_EQ(resp(10).turn_id, "t9");
}

TEST(CodexRollout, SessionHeadIsTheFirstMetaLineWithAnId) {
    // The first line has an empty id and is passed over together with its cwd, the second becomes
    // the head, and S3 comes too late to replace it. Fields are not mixed between lines, so cwd is
    // /b and not /a.
    Rollout r = parse({
        L("session_meta", R"({"id":"","cwd":"/a"})"),
        L("session_meta", R"({"id":"S2","cwd":"/b","parent_thread_id":"P","base_instructions":{"text":"t"},"model_provider":"m"})"),
        L("session_meta", R"({"id":"S3"})"),
    });
    EXPECT_EQ(r.id, "S2");
    EXPECT_EQ(r.session_id, "S2");  // copied from `id`
    EXPECT_EQ(r.cwd, "/b");
    EXPECT_EQ(r.parent_thread_id, "P");
    ASSERT_TRUE(r.base_instructions);
    EXPECT_EQ(compact(*r.base_instructions), R"({"text":"t"})");
    ASSERT_NE(find_session_head(r.items), nullptr);
    EXPECT_EQ(find_session_head(r.items)->model_provider, "m");
    // An explicit session_id wins over the copy of `id`.
    EXPECT_EQ(parse({L("session_meta", R"({"id":"A","session_id":"B"})")}).session_id, "B");
    // Takes raw text, not a parsed rollout; a head that names no parent gives no value.
    EXPECT_EQ(rollout_head_parent(join({head()})), std::nullopt);
}

TEST(CodexRollout, LineValuesAreKeptOnlyForDataWorthKeeping) {
    struct Case {
        std::string line;
        bool kept;
    };
    // What counts is whether a line holds data that its typed form would lose or that is worth
    // showing. An empty turn_context or a world_state without `state` has none. An output keeps
    // its line even when it is an empty string, but not when the member is missing. Events known
    // only by their payload keep theirs, including unrecognised names.
    const Case cases[] = {
        {E(R"({"type":"exec_command_end","call_id":"c"})"), true},
        {E(R"({"type":"brand_new_event"})"), true},
        {E(R"({"type":"task_started","turn_id":"t"})"), false},
        {L("turn_context", "{}"), false},
        {L("turn_context", R"({"model":"m"})"), true},
        {L("world_state", R"({"full":true})"), false},
        {L("world_state", R"({"state":[1]})"), true},
        {R(R"({"type":"function_call_output","call_id":"c","output":"text"})"), true},
        {R(R"({"type":"function_call_output","call_id":"c","output":""})"), true},
        {R(R"({"type":"function_call_output","call_id":"c"})"), false},
        {R(R"({"type":"message","role":"user","content":[{"text":"x"}]})"), false},
        {R(R"({"type":"web_search_call","status":"s"})"), false},
        {L("compacted", R"({"message":"m"})"), false},
    };
    for (const Case& c : cases) {
        Rollout r = parse_rollout(c.line);
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].line_value.has_value(), c.kept) << c.line;
        // Counts the line without its line feed, since the cases here have none.
        if (c.kept) { EXPECT_EQ(r.items[0].line_value_bytes, c.line.size()); }
    }
}

TEST(CodexRollout, RepeatedKeysCollapseToTheLastValue) {
    // The outer type is first "x" and then "event_msg". The last one wins, so the line is read as
    // an event and not as an unknown type.
    const std::string line = R"({"type":"x","type":"event_msg","payload":{"type":"exec_command_end","a":1,"a":2}})";
    Rollout r = parse_rollout(line);
    ASSERT_EQ(r.items.size(), 1u);
    auto& body = std::get<event::PayloadEvent>(std::get<EventMsg>(r.items[0].body).body);
    EXPECT_EQ(body.kind, event::PayloadKind::exec_command_end);
    EXPECT_EQ(compact(body.payload), R"({"type":"exec_command_end","a":2})");
    ASSERT_TRUE(r.items[0].line_value);
    // Expected text after both levels have collapsed: the first outer type and `"a":1` are gone.
    const std::string collapsed = R"({"type":"event_msg","payload":{"type":"exec_command_end","a":2}})";
    EXPECT_EQ(compact(*r.items[0].line_value), collapsed);
    // For a line with repeated keys the size is that of the collapsed text, not of the source
    // line, so it matches the value that is actually kept.
    EXPECT_EQ(r.items[0].line_value_bytes, collapsed.size());
}

// ---- lowering ------------------------------------------------------------------------------

TEST(CodexLowering, IdsComeFromSessionAndLineOrResponseId) {
    Rollout r = parse_rollout(head() + "\n\n" + R(R"({"type":"message","role":"user","content":[]})") + "\n" +
                              R(R"({"id":"r1","type":"message","role":"user","content":[]})") + "\n" +
                              R(R"({"id":"r1","type":"function_call_output","call_id":"c","output":"o"})") + "\n" +
                              R(R"({"id":"r1","type":"reasoning","summary":[{"text":"t"}]})") + "\n");
    ASSERT_EQ(r.items.size(), 5u);
    // The literal ids pin the derivation. Any change to what goes into an id, or how, shows up
    // here, and would give existing rollouts new ids.
    EXPECT_EQ(codex_entry_uuid(r.items[0], "S"), "d93e5e49-6cf9-88ed-b8ee-6e755fe36e87");
    LoweredRollout low = lower_rollout(r);
    ASSERT_EQ(low.events.size(), 5u);
    const auto& u = as_user(low.events[1]);  // position 1, line 2
    EXPECT_EQ(u.meta.uuid, "a5fba8e3-c93c-898d-a907-14590a044f56");
    EXPECT_EQ(u.meta.session_id, "S");
    EXPECT_EQ(u.meta.timestamp, support::read_timestamp(kTs).value());
    EXPECT_FALSE(u.meta.parent_uuid);
    EXPECT_EQ(as_user(low.events[2]).meta.uuid, "c3ec762b-148d-8fa3-8f07-7e95bfbd7653");
    // Same id as the user message above: a response id alone decides, whatever the line or the
    // entry kind. Entry ids are therefore not unique within a rollout that repeats a response id.
    EXPECT_EQ(as_assistant(low.events[4]).meta.uuid, "c3ec762b-148d-8fa3-8f07-7e95bfbd7653");
    EXPECT_NE(as_user(low.events[3]).meta.uuid, "c3ec762b-148d-8fa3-8f07-7e95bfbd7653");  // outputs use the line
    // Lowering the same rollout twice gives equal events, so nothing random or time-based goes
    // into them.
    EXPECT_EQ(lower_rollout(r).events, low.events);

    // Without a head the session part is empty.
    Rollout none = parse_rollout("\n\n\n\n\n" + R(R"({"type":"message","role":"user","content":[]})"));
    EXPECT_EQ(as_user(lower_rollout(none).events[0]).meta.uuid, "7f0f098a-07d7-8190-a1f1-0b5198bc7362");
    EXPECT_EQ(as_user(lower_rollout(none).events[0]).meta.session_id, "");
}

TEST(CodexLowering, MessagesByRoleAndKind) {
    // The raw string leaves the \n as a JSON escape, so the decoded text starts with a line feed
    // and two spaces before the tag.
    const std::string env = R"("\n  <environment_context>x</environment_context>")";
    auto events = lower({
        head(),
        R(R"({"type":"message","role":"user","content":[{"text":)" + env + "}]}"),
        R(R"({"type":"message","role":"user","content":[{"text":"a<environment_context>"}]})"),
        R(R"({"type":"message","role":"developer","content":[{"text":"d"}]})"),
        R(R"({"type":"message","role":"system","content":[{"text":"s"}]})"),
        R(R"({"type":"message","content":[{"text":"s"}]})"),
        R(R"({"type":"message","role":"assistant","content":[{"text":"a"},7,{"text":"b"},{"type":"x"}]})"),
        R(R"({"type":"reasoning","summary":[{"text":" \n"}]})"),
        R(R"({"type":"reasoning","summary":[{"text":"a"},{"text":"b"}]})"),
        L("compacted", R"({"message":"summary"})"),
        L("compacted", "{}", nullptr),
        L("session_meta", R"({"id":"later"})"),
    });
    ASSERT_EQ(events.size(), 12u);
    // The tag is recognised behind leading whitespace, which marks the message as meta. In the
    // next message the same tag stands after an "a", and it stays an ordinary prompt.
    EXPECT_TRUE(as_user(events[1]).meta.is_meta);
    EXPECT_FALSE(as_user(events[2]).meta.is_meta);
    EXPECT_EQ(plain(as_user(events[3])), "d");
    EXPECT_TRUE(as_user(events[3]).meta.is_meta);
    // A system role and a missing role have no entry kind of their own, so both messages go to the
    // fallback.
    EXPECT_EQ(as_other(events[4]).ty, "codex-message");
    EXPECT_EQ(as_other(events[5]).ty, "codex-message");
    const auto& a = as_assistant(events[6]);
    // No turn context appears in this rollout, so there is no model name to take.
    EXPECT_EQ(a.model, "unknown");
    // The number 7 and the part without text are skipped, and the remaining parts are joined with
    // a line feed into one block.
    ASSERT_EQ(a.blocks.size(), 1u);
    EXPECT_EQ(std::get<model::TextBlock>(a.blocks[0]).text, "a\nb");
    // A summary of whitespace only would give an empty thinking block, so it becomes a fallback
    // entry instead.
    EXPECT_EQ(as_other(events[7]).ty, "codex-reasoning");
    EXPECT_EQ(std::get<model::ThinkingBlock>(as_assistant(events[8]).blocks[0]).thinking, "a\nb");
    EXPECT_EQ(plain(as_user(events[9])), "summary");
    EXPECT_TRUE(as_user(events[9]).meta.is_compact_summary);
    EXPECT_EQ(as_other(events[10]).ty, "codex-compacted");
    // A later session_meta line does not start a new session; it is lowered to a fallback entry
    // like the others.
    EXPECT_EQ(as_other(events[11]).ty, "codex-session_meta");
}

TEST(CodexLowering, EventMessagesYieldToEqualResponseMessages) {
    // The first event comes before the response message with the same text, so finding the
    // duplicate means looking ahead, not only back.
    auto events = lower({
        E(R"({"type":"user_message","message":"same"})"),
        R(R"({"type":"message","role":"user","content":[{"text":"same"}]})"),
        E(R"({"type":"user_message","message":"only event"})"),
        E(R"({"type":"agent_message"})"),
        R(R"({"type":"message","role":"assistant","content":[]})"),
        E(R"({"type":"agent_message","message":"said"})"),
        E(R"({"type":"turn_aborted"})"),
        E(R"({"type":"turn_aborted","turn_id":"t1"})"),
        E(R"({"type":"turn_aborted","turn_id":""})"),
    });
    // The event yields and the response message becomes the user entry, so the prompt appears
    // once. An event whose text no response message repeats becomes a real entry, as "only event"
    // does.
    EXPECT_EQ(as_other(events[0]).ty, "codex-user_message");
    EXPECT_EQ(plain(as_user(events[1])), "same");
    EXPECT_EQ(plain(as_user(events[2])), "only event");
    EXPECT_EQ(as_other(events[3]).ty, "codex-agent_message");
    EXPECT_EQ(std::get<model::TextBlock>(as_assistant(events[5]).blocks[0]).text, "said");
    const auto& aborted = as_user(events[6]);
    EXPECT_EQ(plain(aborted), "");
    // Without a turn id, or with an empty one, the entry names itself as the interrupted message;
    // the field is filled in either way.
    EXPECT_EQ(aborted.interrupted_message_id, aborted.meta.uuid);
    EXPECT_EQ(as_user(events[7]).interrupted_message_id, "t1");
    EXPECT_EQ(as_user(events[8]).interrupted_message_id, as_user(events[8]).meta.uuid);
}

TEST(CodexLowering, AgentMessagesAreMetaUnlessTriggeredDirectlyBefore) {
    const std::string am = R(R"({"type":"agent_message","content":[{"text":"hi"}]})");
    // Looks at the last event, since the metadata line before it is lowered to an event of its
    // own.
    auto meta_of = [&](const std::string& text) {
        auto low = lower_rollout(parse_rollout(text));
        return as_user(low.events.back()).meta.is_meta;
    };
    const std::string on = L("inter_agent_communication_metadata", R"({"trigger_turn":true})");
    const std::string off = L("inter_agent_communication_metadata", R"({"trigger_turn":false})");
    const std::string absent = L("inter_agent_communication_metadata", "{}");
    EXPECT_FALSE(meta_of(on + "\n" + am));
    EXPECT_TRUE(meta_of(off + "\n" + am));
    EXPECT_TRUE(meta_of(absent + "\n" + am));
    EXPECT_TRUE(meta_of(on + "\n\n" + am));  // not on the line directly before
    EXPECT_TRUE(meta_of(am));
}

TEST(CodexLowering, ToolCallsAndResults) {
    auto events = lower({
        R(R"({"type":"function_call","name":"search","namespace":"docs","arguments":"{\"q\":1}","call_id":"c1"})"),
        R(R"({"type":"function_call","name":"mcp__x__y","namespace":"z","arguments":"","call_id":"c2"})"),
        R(R"({"type":"function_call","name":"search","namespace":"","arguments":"a","call_id":"c3"})"),
        R(R"({"type":"function_call","name":"search","call_id":"c4"})"),
        R(R"({"type":"custom_tool_call","name":"apply_patch","namespace":"ns","input":"*** Begin","call_id":"c5"})"),
        R(R"({"type":"custom_tool_call","name":"apply_patch","call_id":"c6"})"),
        R(R"({"type":"function_call_output","call_id":"c1","output":"{\"output\":\"done\",\"metadata\":{\"exit_code\":1}}"})"),
        R(R"({"type":"function_call_output","call_id":"c1","output":{"metadata":{"exit_code":0}}})"),
        R(R"({"type":"custom_tool_call_output","call_id":"c5","output":[{"text":"a"},{"text":"b"}]})"),
        R(R"({"type":"function_call_output","call_id":"c1","output":null})"),
        R(R"({"type":"function_call_output","call_id":"c1","output":{"output":"o","metadata":{"exit_code":2.0}}})"),
        R(R"({"type":"function_call_output","call_id":"c1","output":"not json"})"),
    });
    auto tool = [&](int i) { return std::get<model::ToolUseBlock>(as_assistant(events[i]).blocks[0]); };
    // A namespace is folded into the name as mcp__namespace__name. A name that already starts with
    // mcp__ is left as it is, and an empty namespace adds nothing.
    EXPECT_EQ(tool(0).name, "mcp__docs__search");
    EXPECT_EQ(tool(0).id, "c1");
    // Arguments stay the string they arrived as and are not parsed into an object.
    EXPECT_EQ(compact(tool(0).input), R"("{\"q\":1}")");
    EXPECT_EQ(tool(1).name, "mcp__x__y");
    EXPECT_EQ(tool(2).name, "search");
    // Missing arguments turn the call into a fallback entry, while the empty string in the second
    // call is enough to keep it a call.
    EXPECT_EQ(as_other(events[3]).ty, "codex-function_call");
    // Custom tools keep their bare name even when a namespace is given.
    EXPECT_EQ(tool(4).name, "apply_patch");
    EXPECT_EQ(compact(tool(4).input), R"("*** Begin")");
    EXPECT_EQ(as_other(events[5]).ty, "codex-custom_tool_call");

    const auto& r6 = result_block(events[6]);
    EXPECT_EQ(r6.tool_use_id, "c1");
    // The output is a string that itself holds JSON. Its inner `output` becomes the content and
    // the exit code 1 sets the error flag. No structured result is attached, because the member
    // was a string and not an object.
    EXPECT_EQ(r6.content, "done");
    EXPECT_TRUE(r6.is_error);
    EXPECT_FALSE(r6.tool_use_result);
    const auto& r7 = result_block(events[7]);
    // An object without an inner `output` is shown as its own compact text, and the object is kept
    // as the structured result as well.
    EXPECT_EQ(r7.content, R"({"metadata":{"exit_code":0}})");
    EXPECT_FALSE(r7.is_error);
    ASSERT_TRUE(r7.tool_use_result);
    EXPECT_EQ(compact(*r7.tool_use_result), R"({"metadata":{"exit_code":0}})");
    EXPECT_EQ(result_block(events[8]).content, "a\nb");
    // A null output counts as no output, so there is no result block to build.
    EXPECT_EQ(as_other(events[9]).ty, "codex-function_call_output");
    EXPECT_EQ(result_block(events[10]).content, "o");
    EXPECT_FALSE(result_block(events[10]).is_error);  // 2.0 is no exit code
    EXPECT_EQ(result_block(events[11]).content, "not json");
}

TEST(CodexLowering, ModelsAndWorkingDirectoryFollowTurnContexts) {
    const std::string a = R(R"({"type":"message","role":"assistant","content":[]})");
    // Positions matter here: 0 is the head, the contexts are at 3 and 7, and the replies fill the
    // rest.
    auto low = lower_rollout(parse({
        L("session_meta", R"({"id":"S","cwd":"/head"})"), a, a, L("turn_context", R"({"model":"m1","cwd":"/t1"})"),
        a, a, a, L("turn_context", R"({"model":"m2"})"), a, a,
    }));
    auto model = [&](int i) { return as_assistant(low.events[i]).model; };
    // A reply before the first context borrows the model from the context that follows it, where
    // "unknown" would be the alternative. Event 5 is two places from either context and takes the
    // earlier one.
    EXPECT_EQ(model(1), "m1");
    EXPECT_EQ(model(5), "m1");
    EXPECT_EQ(model(9), "m2");
    // Unlike the model, the working directory is not borrowed from a later context: before the
    // first one it comes from the head.
    EXPECT_EQ(as_assistant(low.events[1]).meta.cwd, "/head");
    EXPECT_EQ(as_assistant(low.events[4]).meta.cwd, "/t1");
    EXPECT_EQ(as_assistant(low.events[9]).meta.cwd, "/t1");  // a context without cwd keeps it
    // With no contexts at all, any lookup gives the placeholder.
    EXPECT_EQ(model_at({}, 3), "unknown");
}

TEST(CodexLowering, TokenSummaryTakesTheLatestTotals) {
    auto low = lower_rollout(parse({
        E(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":1},"model_context_window":10}})"),
        E(R"({"type":"token_count","info":null})", nullptr),
        E(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":5,"total_tokens":6}}})"),
        E(R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":9}}})"),
    }));
    // Each token_count event is counted, including the one without info or timestamp.
    EXPECT_EQ(low.token_count_events, 4u);
    ASSERT_TRUE(low.total_token_usage);
    // The totals come from the third event. The fourth carries only the last usage and does not
    // clear them.
    EXPECT_EQ(low.total_token_usage->input_tokens, 5);
    EXPECT_EQ(low.total_token_usage->total_tokens, 6);
    // The window is tracked separately from the totals: only the first event names one, and later
    // events without it leave it standing.
    EXPECT_EQ(low.model_context_window, 10);
    EXPECT_EQ(lower_rollout(parse({head()})).token_count_events, 0u);
}

// ---- fallback entries --------------------------------------------------------------------

TEST(CodexFallback, OtherEntriesNameTheCodexKind) {
    struct Case {
        std::string line;
        const char* ty;
        const char* raw;
    };
    // Three groups are mixed here. Kinds with no data to show give null, known kinds show just the
    // telling member, such as `state` or `action`, and unrecognised ones keep the whole payload or
    // line. A line without a usable type name is called codex-other. The session_meta, compacted
    // and user message lines without a timestamp show that entries which need one end up here.
    const Case cases[] = {
        {L("session_meta", R"({"id":"S"})", nullptr), "codex-session_meta", R"({"id":"S"})"},
        {L("turn_context", R"({"model":"m"})"), "codex-turn_context", R"({"model":"m"})"},
        {L("world_state", R"({"state":{"k":1}})"), "codex-world_state", R"({"k":1})"},
        {L("world_state", "{}"), "codex-world_state", "null"},
        {L("compacted", R"({"message":"m"})", nullptr), "codex-compacted", "null"},
        {L("inter_agent_communication_metadata", "{}"), "codex-inter_agent_communication_metadata",
         R"({"trigger_turn":null})"},
        {L("inter_agent_communication_metadata", R"({"trigger_turn":true})"),
         "codex-inter_agent_communication_metadata", R"({"trigger_turn":true})"},
        {"not json", "codex-other", R"("not json")"},
        {"[1, 2]", "codex-other", "[1,2]"},
        {R"({"type":"mystery","payload":1})", "codex-mystery", R"({"type":"mystery","payload":1})"},
        {E(R"({"type":"token_count","info":{}})"), "codex-token_count", "null"},
        {E(R"({"type":"task_started"})"), "codex-task_started", "null"},
        {E(R"({"type":"exec_command_end","exit_code":0})"), "codex-exec_command_end",
         R"({"type":"exec_command_end","exit_code":0})"},
        {E(R"({"type":"collab_close_end"})"), "codex-collab_close_end", R"({"type":"collab_close_end"})"},
        {E(R"({"x":1})"), "codex-other", R"({"x":1})"},
        {E(R"({"type":"novel","x":1})"), "codex-novel", R"({"type":"novel","x":1})"},
        {R(R"({"type":"compaction_summary"})"), "codex-compaction", "null"},
        {R(R"({"type":"local_shell_call","action":{"cmd":"ls"}})"), "codex-local_shell_call", R"({"cmd":"ls"})"},
        {R(R"({"type":"local_shell_call"})"), "codex-local_shell_call", "null"},
        {R(R"({"type":"tool_search_call","arguments":[1]})"), "codex-tool_search_call", "[1]"},
        {R(R"({"type":"ghost_snapshot","commit":"c"})"), "codex-ghost_snapshot", R"({"type":"ghost_snapshot","commit":"c"})"},
        {R(R"({"type":"message","content":"s"})"), "codex-message", R"({"type":"message","content":"s"})"},
        {R(R"({"type":"message","role":"user","content":[]})", nullptr), "codex-message", "null"},
        {R(R"({"role":"user"})"), "codex-other", R"({"role":"user"})"},
    };
    for (const Case& c : cases) {
        Rollout r = parse_rollout(c.line);
        ASSERT_EQ(r.items.size(), 1u) << c.line;
        // Held in a local because as_other returns a reference into it.
        const auto events = lower_rollout(r).events;
        const auto& o = as_other(events[0]);
        EXPECT_EQ(o.ty, c.ty) << c.line;
        EXPECT_EQ(compact(o.raw), c.raw) << c.line;
        // The fallback needs only the item itself: called directly, it gives the same entry as
        // lowering the whole rollout.
        EXPECT_EQ(lower_as_other_entry(r.items[0]), events[0]);
    }
}

TEST(CodexFallback, InvalidUtf8LinesReparseWithReplacementCharacters) {
    // The lone lead byte is replaced before the text is parsed again, so the entry holds a real
    // object. Its kind stays codex-other, although the repaired text does have a type.
    Rollout r = parse_rollout("{\"type\":\"t\",\"payload\":\"\xc3\"}");
    const auto events = lower_rollout(r).events;
    const auto& o = as_other(events[0]);
    EXPECT_EQ(o.ty, "codex-other");
    ASSERT_TRUE(o.raw.is_object());
    EXPECT_EQ(o.raw.find("payload")->as_string(), "\xEF\xBF\xBD");
}

// ---- pairing -----------------------------------------------------------------------------

TEST(CodexPairing, EventsWithDataArePairedWithTheirValues) {
    // Two empty lists match and give no pairs.
    EXPECT_TRUE(pair_lowered_events({}, {}).empty());
    const std::string exec = E(R"({"type":"exec_command_end","x":1})");
    const std::string out_obj = R(R"({"type":"function_call_output","call_id":"c","output":{"k":1}})");
    const std::string out_str = R(R"({"type":"function_call_output","call_id":"c","output":"text"})");
    const std::string out_no_ts = R(R"({"type":"function_call_output","call_id":"c","output":{"k":1}})", nullptr);
    // Positions 0 to 6. Only 0, 2 and 5 are paired: the empty turn_context has nothing to keep,
    // the output without a timestamp is not lowered to a result, and the text output is fully
    // shown by its result.
    Rollout r = parse({exec, L("turn_context", "{}"), out_obj, out_no_ts, out_str, "garbage", "[]"});
    auto events = lower_rollout(r).events;
    auto pairs = pair_lowered_events(r.items, events);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].event_index, 0u);
    EXPECT_EQ(compact(pairs[0].value), compact(*r.items[0].line_value));
    EXPECT_EQ(pairs[0].bytes, exec.size());
    EXPECT_EQ(pairs[1].event_index, 2u);
    EXPECT_EQ(pairs[1].bytes, out_obj.size());
    EXPECT_TRUE(r.items[4].line_value);  // kept, but its result is a string
    EXPECT_EQ(pairs[2].event_index, 5u);
    EXPECT_EQ(compact(pairs[2].value), R"("garbage")");
    // Counts the seven characters of the source line, not the nine of the quoted JSON string the
    // value prints as.
    EXPECT_EQ(pairs[2].bytes, 7u);
    // "[]" reparses to an empty array: nothing to keep.
}

TEST(CodexPairing, MismatchedListsBreakAnInvariant) {
    Rollout r = parse({head()});
    // Items and events are matched by index, so one item against no events cannot be paired and
    // throws instead of pairing wrongly.
    EXPECT_THROW(pair_lowered_events(r.items, {}), support::InvariantViolation);
}

// ---- summary -------------------------------------------------------------------------------

std::string started(const char* id) {
    // A null id leaves the member out instead of writing an empty one, which makes the turn
    // anonymous.
    return id ? E(std::string(R"({"type":"task_started","turn_id":")") + id + "\"}") : E(R"({"type":"task_started"})");
}
std::string completed(const char* id) {
    return id ? E(std::string(R"({"type":"task_complete","turn_id":")") + id + "\"}") : E(R"({"type":"task_complete"})");
}
// The reason is written in each case; only the turn id is optional.
std::string aborted(const char* id, const char* reason = "interrupted") {
    std::string p = R"({"type":"turn_aborted","reason":")" + std::string(reason) + "\"";
    if (id) p += std::string(R"(,"turn_id":")") + id + "\"";
    return E(p + "}");
}
std::string call(const char* name, const char* id, const char* turn = nullptr) {
    std::string p = std::string(R"({"type":"function_call","name":")") + name + R"(","arguments":"{}","call_id":")" + id + "\"";
    // Ties the call to a turn by id. Without it, a call can only be placed by where it stands in
    // the rollout.
    if (turn) p += std::string(R"(,"internal_chat_message_metadata_passthrough":{"turn_id":")") + turn + "\"}";
    return R(p + "}");
}
std::string output(const char* id) {
    return R(std::string(R"({"type":"function_call_output","output":"ok","call_id":")") + id + "\"}");
}

// One rollout and the state expected after its last line. An empty `turn_id` means the lifecycle
// names no turn, either because there is none or because the turn is anonymous.
struct SummaryCase {
    const char* what;
    std::vector<std::string> lines;
    LifecycleState state;
    OptText turn_id;
    // In call order, with repeats, so the comparison also catches reordering and lost duplicates.
    std::vector<std::string> pending;  // call ids
};

TEST(CodexSummary, LifecycleAndPendingCalls) {
    using S = LifecycleState;
    // The last turn decides the state. Once it has ended, its open calls no longer count, but a
    // user message or a call not tied to that turn shows that work went on unrecorded, giving
    // no_instrumentation. A turn with an id collects calls from its first start, so c1 and c2
    // count and c0 does not; an anonymous one only from its latest start, leaving c2. An abort
    // without id closes the newest open turn, or adds an anonymous aborted one when none is open.
    const SummaryCase cases[] = {
        {"empty", {}, S::uninitialized, {}, {}},
        {"head only", {head(), L("turn_context", "{}")}, S::uninitialized, {}, {}},
        {"no turn events", {call("a", "c1"), call("b", "c2"), output("c2")}, S::no_instrumentation, {}, {"c1"}},
        {"open turn", {started("t1"), call("a", "c1", "t1")}, S::open, "t1", {"c1"}},
        {"completed turn", {started("t1"), call("a", "c1", "t1"), completed("t1")}, S::completed, "t1", {}},
        {"user message after the end", {started("t1"), completed("t1"), E(R"({"type":"user_message","message":"m"})")},
         S::no_instrumentation, {}, {}},
        {"new turn after the end", {started("t1"), completed("t1"), E(R"({"type":"user_message"})"), started("t2")},
         S::open, "t2", {}},
        {"calls after the end without a turn",
         {started("t1"), call("a", "c0"), completed("t1"), call("a", "c1"), call("b", "c2", "zz")},
         S::no_instrumentation, {}, {"c1", "c2"}},
        {"attributed call after the end", {started("t1"), completed("t1"), call("a", "c1", "t1")}, S::completed, "t1", {}},
        {"abort without id takes the last open turn", {started("t1"), started("t2"), aborted(nullptr)}, S::aborted, "t2",
         {}},
        {"abort with no open turn appends", {started("t1"), completed("t1"), aborted(nullptr)}, S::aborted, {}, {}},
        {"anonymous turns: calls after the later start",
         {call("a", "c0"), started(nullptr), call("a", "c1"), started(nullptr), call("a", "c2")}, S::open, {}, {"c2"}},
        {"id turn: calls after its first start",
         {call("a", "c0"), started("t1"), call("a", "c1"), completed("t1"), started("t1"), call("a", "c2")}, S::open,
         "t1", {"c1", "c2"}},
        {"earlier open turn does not matter", {started("t1"), started("t2"), completed("t2"), call("a", "c1", "t1")},
         S::completed, "t2", {"c1"}},
        {"tool search", {started("t1"), R(R"({"type":"tool_search_call","call_id":"s1"})")}, S::open, "t1", {"s1"}},
        {"repeated call listed twice", {started("t1"), call("a", "c1"), call("a", "c1")}, S::open, "t1", {"c1", "c1"}},
        {"compacted only", {L("compacted", "{}")}, S::no_instrumentation, {}, {}},
    };
    for (const SummaryCase& c : cases) {
        CodexSessionInfo info = summarize_codex_session(parse(c.lines));
        EXPECT_EQ(info.lifecycle.state, c.state) << c.what;
        EXPECT_EQ(info.lifecycle.turn_id, c.turn_id) << c.what;
        std::vector<std::string> ids;
        for (const auto& p : info.pending) ids.push_back(p.call_id);
        EXPECT_EQ(ids, c.pending) << c.what;
    }
}

TEST(CodexSummary, AbortReasonAndNames) {
    // The reason given in the event reaches the lifecycle unchanged, next to the turn it ended.
    CodexSessionInfo info = summarize_codex_session(parse({started("t1"), aborted("t1", "user")}));
    EXPECT_EQ(info.lifecycle, (CodexLifecycle{LifecycleState::aborted, "t1", "user"}));
    // Restarting an aborted turn reopens it in place and drops the reason.
    auto turns = codex_turns(parse({started("t1"), aborted("t1"), started("t2"), started("t1")}).items);
    // Three starts but two turns: the second start of t1 reuses its entry, which also keeps its
    // place before t2.
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0], (CodexTurn{"t1", TurnState::open, std::nullopt}));
    EXPECT_EQ(lifecycle_state_name(LifecycleState::no_instrumentation), "no_instrumentation");
    CodexSessionInfo search = summarize_codex_session(parse({started("t1"), R(R"({"type":"tool_search_call","call_id":"s"})")}));
    ASSERT_EQ(search.pending.size(), 1u);
    // These calls carry no name of their own, so a fixed one is filled in.
    EXPECT_EQ(search.pending[0].name, "tool_search");
}

TEST(CodexSummary, LastEventEpochDropsFractions) {
    // The stamps end in .9 and .1 of the same second. Cutting the fraction gives 1735689600 for
    // both, while rounding would push the first one up. The last line has no timestamp and does
    // not erase the result.
    auto info = summarize_codex_session(parse({head(), E(R"({"type":"x"})", "2025-01-01T00:00:00.9Z"),
                                               E(R"({"type":"x"})", "2025-01-01T00:00:00.1Z"),
                                               E(R"({"type":"x"})", nullptr)}));
    EXPECT_EQ(info.last_event_epoch, 1735689600);
    // With no timestamp anywhere the epoch is absent, not zero.
    EXPECT_FALSE(summarize_codex_session(parse({E(R"({"type":"x"})", nullptr)})).last_event_epoch);
}

TEST(CodexSummary, ProbeSummaryFlagsWaitingCalls) {
    struct Case {
        const char* name;
        bool waiting;
    };
    // The name must match exactly, including case: a longer name that merely starts with
    // wait_agent does not count. The unanswered call is pending in all four cases.
    for (const Case c : {Case{"wait_agent", true}, Case{"wait", true}, Case{"wait_agents", false}, Case{"Wait", false}}) {
        CodexProbeSummary p = codex_summary_for_probe(parse({started("t1"), call(c.name, "c1")}));
        EXPECT_EQ(p.waiting, c.waiting) << c.name;
        EXPECT_TRUE(p.has_pending);
        EXPECT_EQ(p.last_event_epoch, 1735689600);
    }
    // A finished turn has no pending calls, so there is nothing to wait for.
    CodexProbeSummary idle = codex_summary_for_probe(parse({started("t1"), completed("t1")}));
    EXPECT_FALSE(idle.has_pending);
    EXPECT_FALSE(idle.waiting);
}

// ---- driver ----------------------------------------------------------------------------------

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(CodexDriver, RolloutsParseIntoLoweredRows) {
    const std::string bytes = join({head(), R(R"({"type":"message","role":"user","content":[{"text":"q"}]})")});
    // No provider is passed in, so the driver has to recognise the format from the bytes alone.
    auto parsed = parse::parse_transcript_bytes(bytes);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->provider, parse::TranscriptProvider::codex);
    ASSERT_TRUE(parsed->rollout);
    EXPECT_EQ(parsed->rollout->id, "S");
    // The driver adds nothing of its own: its events equal those from parsing and lowering by
    // hand.
    EXPECT_EQ(parsed->events, lower_rollout(parse_rollout(bytes)).events);
    EXPECT_EQ(parsed->events.size(), 2u);
}

TEST(CodexDriver, SampleRolloutLowersToTheExpectedRows) {
    // The sample lives in the source tree's examples/ directory.
    const std::string root = std::string(RZ_SOURCE_DIR) + "/";
    const std::string path = root + "examples/codex/sessions/2025/06/14/rollout-2025-06-14T16-05-41-01976f30-8927-78d0-b8ad-c21dbf6e92ce.jsonl";
    const std::string bytes = read_file(path);
    // Stops with a clear failure when the sample is missing, before the parser sees empty input.
    ASSERT_FALSE(bytes.empty());
    auto parsed = parse::parse_transcript_bytes(bytes);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->provider, parse::TranscriptProvider::codex);
    std::string kinds;
    // One letter per event, chosen by its index in the TranscriptEvent variant. Reordering the
    // alternatives changes the letters, and a seventh one would need a letter added.
    for (const auto& e : parsed->events) kinds += "uasmoA"[e.index()];
    // meta, env ctx, prompt, user_message (dup), turn ctx, task_started, reasoning, agent_reasoning,
    // shell call, output, token count, patch call, patch end, output, call, output, agent_message (dup),
    // assistant message, token count, task complete.
    EXPECT_EQ(kinds, "ouuoooaoauoaouauoaoo");
    const auto& env = as_user(parsed->events[1]);
    EXPECT_TRUE(env.meta.is_meta);
    EXPECT_EQ(env.meta.session_id, "01976f30-8927-78d0-b8ad-c21dbf6e92ce");
    EXPECT_EQ(env.meta.cwd, "/home/dev/src/tidewater-api");
    // Position 8 is the shell call, so this shows the model from the turn context at 4 reaching
    // the replies after it.
    EXPECT_EQ(as_assistant(parsed->events[8]).model, "halden-5-codex");
    // Compares just the first 22 characters, the length of the expected path, so the rest of the
    // tool output need not be spelled out.
    EXPECT_EQ(result_block(parsed->events[9]).content.substr(0, 22), "internal/api/router.go");

    CodexSessionInfo info = summarize_codex_session(*parsed->rollout);
    // The turn ended normally, so there is no abort reason, and the turn id is the text "1", not a
    // number.
    EXPECT_EQ(info.lifecycle, (CodexLifecycle{LifecycleState::completed, "1", std::nullopt}));
    EXPECT_TRUE(info.pending.empty());
    LoweredRollout low = lower_rollout(*parsed->rollout);
    // Matches the two token counts at positions 10 and 18.
    EXPECT_EQ(low.token_count_events, 2u);
    EXPECT_EQ(low.total_token_usage->total_tokens, 20538);
    EXPECT_EQ(find_session_head(parsed->rollout->items)->model_provider, "halden");
}

}  // namespace
