// Raw transcript lines into entry rows: dispatch, member rules, errors and the driver.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/core/json_fixture.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/line_reader.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/parse/watch_reader.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace {

using namespace rz::core;
using parse::parse_transcript_bytes;
using value::Value;

// The three members needed by entries that carry an envelope, written without braces so that
// line() can put them in front of a body.
constexpr const char* kEnv = R"("uuid":"u1","sessionId":"s1","timestamp":"2025-01-02T03:04:05Z")";

// The body is a list of members without braces. The envelope comes first, so a body that repeats
// "uuid" supplies the second occurrence of that key.
std::string line(const std::string& body) { return "{" + std::string(kEnv) + "," + body + "}"; }

using test::json;

// Reads one entry that is expected to succeed. On failure it returns a ModeEntry as a filler; a
// caller that asks std::get for another type then gets an exception instead of a half-read entry.
model::TranscriptEvent read_ok(const std::string& text) {
    value::RawValueTally tally;
    auto r = parse::read_transcript_entry(json(text), tally);
    EXPECT_TRUE(r.ok()) << text << " -> " << (r.ok() ? "" : r.error().message);
    return r.ok() ? r.value() : model::TranscriptEvent(model::ModeEntry{});
}

// For the key kind the message is the bare name of the member that was missing or had the wrong
// type; for the value kind it is a full sentence.
struct ErrorCase {
    const char* text;
    const char* message;
    support::ErrorKind kind;
};

TEST(RawEntry, ErrorsNameTheFirstFailingMember) {
    using K = support::ErrorKind;
    // Several inputs lack more than one member, so the table also fixes the order of reading: type
    // first, then the message content with its blocks, then the envelope. A user entry with
    // message "hi" reports content although uuid is missing too, while an empty content list gets
    // past the blocks and reports uuid.
    const ErrorCase cases[] = {
        {R"({"uuid":"u"})", "type", K::key},
        {R"({"type":"user"})", "message", K::key},
        {R"({"type":"user","message":"hi"})", "content", K::key},
        {R"({"type":"assistant","message":{"content":[]}})", "uuid", K::key},
        {R"({"type":"mode","mode":"plan"})", "sessionId", K::key},
        {R"({"type":"permission-mode","sessionId":"s"})", "permissionMode", K::key},
        {R"({"type":"user","uuid":5,"message":{"content":"x"}})", "uuid", K::key},
        {R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-02T03:04:05","message":{"content":"x"}})",
         "invalid timestamp 2025-01-02T03:04:05: premature end of input", K::value},
        {R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"2016-12-31T23:59:60Z","message":{"content":"x"}})",
         "invalid timestamp 2016-12-31T23:59:60Z: leap second", K::value},
        {R"({"type":"user","message":{"content":null}})", "message content is neither a string nor a list", K::value},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":3}]}})",
         "unexpected result content shape: int", K::value},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":3.5}]}})",
         "unexpected result content shape: float", K::value},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":{}}]}})",
         "unexpected result content shape: dict", K::value},
        {R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})", "content", K::key},
        {R"({"type":"assistant","message":{"content":"hi"}})", "message content is neither a string nor a list", K::value},
        {R"({"type":"assistant","message":{"content":[{}]}})", "type", K::key},
        {R"({"type":"assistant","message":{"content":[{"type":"fallback","from":{"model":"a"},"to":"b"}]}})", "model", K::key},
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"i","name":"n"}]}})", "input", K::key},
    };
    for (const auto& c : cases) {
        value::RawValueTally tally;
        auto r = parse::read_transcript_entry(json(c.text), tally);
        // This has to be an ASSERT, because the next two lines read the error, which a successful
        // result does not have.
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
    }
    // The envelope is read before the model of an assistant entry.
    value::RawValueTally tally;
    auto r = parse::read_transcript_entry(json(line(R"("type":"assistant","message":{"content":[]})")), tally);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "model");
}

TEST(RawEntry, ModeAndOtherEntries) {
    // Both kinds of mode line become one ModeEntry; the channel tells them apart, and the value
    // comes from "mode" or from "permissionMode" accordingly.
    auto mode = std::get<model::ModeEntry>(read_ok(R"({"type":"mode","sessionId":"s","mode":"plan"})"));
    EXPECT_EQ(mode.channel, model::ModeChannel::mode);
    EXPECT_EQ(mode.value, "plan");
    auto pm = std::get<model::ModeEntry>(
        read_ok(R"({"type":"permission-mode","sessionId":"s","permissionMode":"default"})"));
    EXPECT_EQ(pm.channel, model::ModeChannel::permission_mode);
    // The type is matched with its case, so "User" is not a user entry. Unknown and even empty
    // types are kept with their raw value and are not treated as errors.
    for (const char* text : {R"({"type":"summary"})", R"({"type":"User"})", R"({"type":""})"}) {
        auto other = std::get<model::OtherEntry>(read_ok(text));
        EXPECT_EQ(other.raw, json(text));
    }
    value::RawValueTally tally;
    // With a repeated key, dispatch takes the first "type" while the raw value that is kept holds
    // the last one. Removing the repeat means the value had to be rebuilt, which the tally records
    // once.
    auto dup = parse::read_transcript_entry(json(R"({"type":"x1","type":"x2"})"), tally);
    auto other = std::get<model::OtherEntry>(dup.value());
    EXPECT_EQ(other.ty, "x1");
    EXPECT_EQ(other.raw, json(R"({"type":"x2"})"));
    EXPECT_EQ(tally.rebuilt.size(), 1u);
}

TEST(RawEntry, EnvelopeMemberRules) {
    // The timestamp form with a space and a lower-case z is accepted as well.
    auto e = std::get<model::UserEntry>(read_ok(
        R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-02 03:04:05.123456789z",)"
        R"("parentUuid":"","version":"","cwd":"","isMeta":1,"isSidechain":[0],"isCompactSummary":0,)"
        R"("slug":5,"message":{"content":"hello"},"mcpMeta":null,"imagePasteIds":[1,"2",3.5,-4]})"));
    // An empty parentUuid or version reads as absent, whereas an empty cwd is kept as an empty
    // string.
    EXPECT_FALSE(e.meta.parent_uuid);
    EXPECT_FALSE(e.meta.version);
    EXPECT_EQ(e.meta.cwd, "");
    // These flags go by truthiness, not by JSON booleans: 1 and the non-empty list [0] count as
    // true, 0 as false.
    EXPECT_TRUE(e.meta.is_meta);
    EXPECT_TRUE(e.meta.is_sidechain);
    EXPECT_FALSE(e.meta.is_compact_summary);
    EXPECT_FALSE(e.meta.slug);
    // Fractions are cut to microseconds: .123456789 becomes 123456000 nanoseconds.
    EXPECT_EQ(e.meta.timestamp.nanos, 123456000u);
    EXPECT_EQ(std::get<std::string>(e.content), "hello");
    // An explicit null is present and holds null, which is different from a missing member.
    ASSERT_TRUE(e.mcp_meta);
    EXPECT_TRUE(e.mcp_meta->is_null());
    // Only the integers survive: the string "2" and 3.5 are left out without an error.
    EXPECT_EQ(e.image_paste_ids, (std::vector<std::int64_t>{1, -4}));
    // Counts the 3 characters of "abc"; the empty string and the number add nothing.
    EXPECT_EQ(parse::estimate_envelope_bytes(json(R"({"uuid":"abc","parentUuid":"","slug":5})")), 3u);
}

TEST(RawEntry, UserBlocksAndToolResults) {
    auto e = std::get<model::UserEntry>(read_ok(line(
        R"("type":"user","toolDenialKind":"","toolUseResult":{"isAsync":true},"message":{"content":[)"
        R"({"type":"image"},{"type":"text","text":"hi"},{"type":"text"},{"text":"x"},)"
        R"({"type":"tool_result","tool_use_id":"t","is_error":true,"content":[{"type":"text","text":"The user doesn't want to proceed with this tool use. The tool use was rejected"},{"type":"image"},{"type":"text","text":"!"}]}]})")));
    auto& blocks = std::get<std::vector<model::ContentBlock>>(e.content);
    // Of the five blocks the image, the text block without text and the block without a type are
    // dropped. In a user entry a block that cannot be used is no error.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(std::get<model::TextBlock>(blocks[0]).text, "hi");
    auto& r = std::get<model::ToolResultBlock>(blocks[1]);
    // The async flag is not in the block itself; it comes from toolUseResult on the surrounding
    // line.
    EXPECT_TRUE(r.is_async);
    // The empty toolDenialKind does not count as an answer, so the kind is derived from the text
    // of the failed result.
    EXPECT_EQ(r.denial_kind, "user-rejected");
    // The text parts are joined without a separator and the image between them is skipped, so
    // "rejected" and "!" end up side by side.
    EXPECT_TRUE(r.content.ends_with("rejected!"));
    auto p = std::get<model::UserEntry>(read_ok(line(
        R"("type":"user","toolDenialKind":"permission-rule","toolUseResult":null,"message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"no"}]})")));
    auto& pr = std::get<model::ToolResultBlock>(std::get<std::vector<model::ContentBlock>>(p.content)[0]);
    // A kind written on the line is used as it stands; this result has neither is_error nor a
    // rejection text to derive one from.
    EXPECT_EQ(pr.denial_kind, "permission-rule");
    EXPECT_FALSE(pr.is_async);
    // A null toolUseResult is kept as a present null and leaves the async flag off.
    ASSERT_TRUE(pr.tool_use_result);
    EXPECT_TRUE(pr.tool_use_result->is_null());
}

TEST(RawEntry, AssistantBlocksUsageAndAttribution) {
    auto a = std::get<model::AssistantEntry>(read_ok(line(
        R"("type":"assistant","attributionSkill":"","isApiErrorMessage":true,"apiErrorStatus":429.0,)"
        R"("message":{"model":"m","usage":{"input_tokens":1,"output_tokens":-3,"cache_read_input_tokens":0,)"
        R"("cache_creation_input_tokens":0,"cache_creation":0},"content":[{"type":"custom","data":1},)"
        R"({"type":"tool_use","id":"i","name":"AskUserQuestion","input":{"run_in_background":"yes","file_path":7,)"
        R"("questions":[{"question":"Q","options":[{"label":"A"},{"label":2},"B"]},{"header":"h"}]}},)"
        R"({"type":"fallback","from":{"model":"a"},"to":{"model":"b"}}]})")));
    // Unlike in user entries, a block of unknown type is kept here, as an OtherBlock, so the
    // positions match the source list.
    ASSERT_EQ(a.blocks.size(), 3u);
    EXPECT_EQ(std::get<model::OtherBlock>(a.blocks[0]).ty, "custom");
    auto& use = std::get<model::ToolUseBlock>(a.blocks[1]);
    // This flag needs a real boolean: "yes" does not count, though the envelope flags accept any
    // truthy value. A file_path that is a number reads as absent.
    EXPECT_FALSE(use.run_in_background);
    EXPECT_FALSE(use.file_path);
    ASSERT_TRUE(use.questions);
    // The second question has no question text and is dropped. Among the options of the first, the
    // numeric label and the bare string "B" are skipped, which leaves "A".
    ASSERT_EQ(use.questions->size(), 1u);
    EXPECT_EQ((*use.questions)[0].labels, std::vector<std::string>{"A"});
    EXPECT_EQ(std::get<model::FallbackBlock>(a.blocks[2]).to_model, "b");
    ASSERT_TRUE(a.usage);
    // Token counts are signed and taken as written, so a negative one passes through.
    EXPECT_EQ(a.usage->output_tokens, -3);
    // A cache_creation that is not an object reads as absent and does not fail the usage.
    EXPECT_FALSE(a.usage->cache_creation);
    // An empty skill is enough to create the attribution; the plugin then stays absent.
    ASSERT_TRUE(a.attribution);
    EXPECT_EQ(a.attribution->skill, "");
    EXPECT_FALSE(a.attribution->plugin);
    // The API error exists because of its flag, but the status 429.0 is a float and not an
    // integer, so it is left out.
    ASSERT_TRUE(a.api_error);
    EXPECT_FALSE(a.api_error->status);
    value::RawValueTally tally;
    auto bad = parse::read_transcript_entry(
        json(line(R"("type":"assistant","message":{"model":"m","content":[],"usage":{"input_tokens":1}})")), tally);
    // Once usage has members, its counts are required: a missing output_tokens fails the whole
    // entry.
    EXPECT_EQ(bad.error().message, "output_tokens");
}

TEST(RawEntry, SystemDetailsAndAttachments) {
    auto s = std::get<model::SystemEntry>(read_ok(line(
        R"("type":"system","subtype":"stop_hook_summary","hookInfos":[{"command":"a","durationMs":12},{"durationMs":3},{"command":"b"}],"toolUseID":"","stopReason":"")")));
    auto& h = std::get<model::StopHookSummary>(s.detail);
    // The hook without a command is dropped; the one without a duration stays.
    ASSERT_EQ(h.hook_infos.size(), 2u);
    EXPECT_EQ(h.hook_infos[0].duration_ms, 12);
    // An empty toolUseID reads as absent, while an empty stopReason is kept.
    EXPECT_FALSE(h.tool_use_id);
    EXPECT_EQ(h.stop_reason, "");
    auto c = std::get<model::SystemEntry>(read_ok(line(
        R"("type":"system","subtype":"compact_boundary","logicalParentUuid":"p","compactMetadata":{"precomputed":1,"preservedSegment":{"headUuid":"","anchorUuid":"a"}})")));
    auto& b = std::get<model::CompactBoundary>(c.detail);
    EXPECT_EQ(b.logical_parent_uuid, "p");
    // The number 1 is not accepted as a true boolean here.
    EXPECT_FALSE(b.precomputed);
    ASSERT_TRUE(b.preserved_segment);
    // The segment is kept for its anchor even though the empty head reads as absent.
    EXPECT_FALSE(b.preserved_segment->head_uuid);
    EXPECT_EQ(b.preserved_segment->anchor_uuid, "a");
    auto o = std::get<model::SystemEntry>(read_ok(line(R"("type":"system","subtype":"Stop_hook_summary")")));
    // Subtypes are matched with their case, so the capital S sends this line to the general
    // detail.
    EXPECT_TRUE(std::holds_alternative<model::OtherSystemDetail>(o.detail));

    auto q = std::get<model::AttachmentEntry>(read_ok(line(
        R"("type":"attachment","attachment":{"type":"queued_command","origin":{"kind":"agent"}})")));
    // The nested origin object is reduced to its kind.
    EXPECT_EQ(std::get<model::QueuedCommand>(q.detail).origin, "agent");
    auto hs = std::get<model::AttachmentEntry>(read_ok(line(
        R"("type":"attachment","attachment":{"type":"hook_success","toolUseID":"","hookName":"","exitCode":1.0})")));
    auto& success = std::get<model::HookSuccess>(hs.detail);
    // Empty strings again differ by member: the tool use id becomes absent and the hook name stays
    // empty. The exit code 1.0 is a float and reads as absent.
    EXPECT_FALSE(success.tool_use_id);
    EXPECT_EQ(success.hook_name, "");
    EXPECT_FALSE(success.exit_code);
    auto none = std::get<model::AttachmentEntry>(read_ok(line(R"("type":"attachment","attachment":{"type":7})")));
    // An attachment whose type is not a string is still an entry, with an empty type name and the
    // general detail.
    EXPECT_EQ(none.attachment_type, "");
    EXPECT_TRUE(std::holds_alternative<model::OtherAttachment>(none.detail));
}

TEST(ParseDriver, LinesBlanksAndErrors) {
    EXPECT_TRUE(parse_transcript_bytes("").value().events.empty());
    EXPECT_TRUE(parse_transcript_bytes("\n \t\r\n\n").value().events.empty());
    const std::string mode = R"({"type":"mode","sessionId":"s","mode":"plan"})";
    // The carriage return before a newline belongs to the line ending and must not turn a good
    // line into a bad one.
    auto two = parse_transcript_bytes(mode + "\r\n" + mode + "\r\n");
    EXPECT_EQ(two.value().events.size(), 2u);
    // An array, a null and text that is not JSON are skipped without an error, so one good row
    // remains.
    auto skipped = parse_transcript_bytes("[1]\nnull\nnot json\n" + mode);
    EXPECT_EQ(skipped.value().events.size(), 1u);
    // An object that lacks its type is different from a skipped line: it stops the whole parse,
    // and the rows read before it are not returned.
    auto stop = parse_transcript_bytes(mode + "\n{\"uuid\":\"u\"}\n" + mode);
    ASSERT_FALSE(stop.ok());
    EXPECT_EQ(stop.error().message, "type");
    // The row count for reserving space goes from 2 to 3 exactly at 2800 bytes.
    EXPECT_EQ(parse::presized_rows(2799), 2u);
    EXPECT_EQ(parse::presized_rows(2800), 3u);
}

TEST(ParseDriver, YearRuleUsesTheWrittenDate) {
    // The written date decides, to the second, whatever the instant's own year.
    const struct {
        const char* stamp;
        bool kept;
    } cases[] = {
        {"0000-12-31T23:30:00-01:00", false}, {"0001-01-01T00:30:00+01:00", true},
        {"0000-12-31T23:59:59.999999Z", false}, {"0001-01-01T00:00:00Z", true},
        {"0001-01-01T00:00:00+23:59", true},   {"0000-12-31T23:59:59-23:59", false},
    };
    // The first stamp is 00:30 UTC on the first day of year 1, yet it is dropped because its
    // written year is 0. The second is 23:30 UTC on the day before and is kept because its written
    // year is 1.
    for (const auto& c : cases) {
        const std::string line = std::string(R"({"type":"user","uuid":"u","sessionId":"s","timestamp":")") + c.stamp +
                                 R"(","message":{"content":"x"}})";
        // A dropped row is not an error: the parse succeeds with no events.
        EXPECT_EQ(parse_transcript_bytes(line).value().events.size(), c.kept ? 1u : 0u) << c.stamp;
    }
}

// The first rows that pass the year rule, up to the cap; a dropped row does not count.
TEST(ParseDriver, TakeFirstEvents) {
    auto events = parse_transcript_bytes(R"({"type":"mode","sessionId":"s","mode":"a"})" "\n"
                                         R"({"type":"mode","sessionId":"s","mode":"b"})" "\n"
                                         R"({"type":"mode","sessionId":"s","mode":"c"})")
                      .value()
                      .events;
    // A row whose date the driver would not have let through, as a Codex lowering can give.
    model::UserEntry early;
    early.meta.timestamp = support::parse_rfc3339_strict("0000-12-31T23:30:00-01:00").value();
    // The row is put in front so that a cap which counted it would return one mode row too few.
    events.insert(events.begin(), model::TranscriptEvent(std::move(early)));
    // Throws if the early row survived, since that one is a UserEntry.
    auto mode_of = [](const model::TranscriptEvent& e) { return std::get<model::ModeEntry>(e).value; };
    std::vector<model::TranscriptEvent> two = events;
    parse::take_first_events(two, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(mode_of(two[0]), "a");
    EXPECT_EQ(mode_of(two[1]), "b");
    std::vector<model::TranscriptEvent> none = events;
    parse::take_first_events(none, 0);
    EXPECT_TRUE(none.empty());
    // Even without an effective cap the early row has to go: four rows become three.
    parse::take_first_events(events, SIZE_MAX);
    EXPECT_EQ(events.size(), 3u);
}

TEST(ParseDriver, CodexDetection) {
    // The leading blank line is passed over and the first real line decides; the text after it
    // does not have to be JSON.
    EXPECT_TRUE(parse::is_codex_rollout("\n{\"type\":\"session_meta\",\"payload\":{}}\nanything"));
    // Here the last of two equal keys wins, whereas the entry reader dispatches on the first. A
    // payload that is null still counts as present.
    EXPECT_TRUE(parse::is_codex_rollout(R"({"type":"user","type":"event_msg","payload":null})"));
    EXPECT_FALSE(parse::is_codex_rollout(R"({"type":"session_meta"})"));
    // A form feed is not white space in JSON, so the line is not skipped over to find the object.
    EXPECT_FALSE(parse::is_codex_rollout("\f{\"type\":\"session_meta\",\"payload\":{}}"));
    // Without a payload the line goes to the ordinary reader, which keeps it as an entry of
    // unknown type.
    auto other = parse_transcript_bytes(R"({"type":"session_meta"})");
    EXPECT_EQ(std::get<model::OtherEntry>(other.value().events.at(0)).ty, "session_meta");
}

// The watcher reading real entries: envelope facts de-duplicate and name sessions, mode
// entries carry their own session, unreadable and non-object lines are skipped.
TEST(WatchReader, AppendedEntries) {
    namespace fs = std::filesystem;
    std::string dir = (fs::temp_directory_path() / "rz-watch-reader-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of dir, and dir
    // holds the real path only after this call.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string file = dir + "/p/agent-a1.jsonl";
    fs::create_directories(dir + "/p");
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next poll reads it.
    auto append = [&](const std::string& text) { std::ofstream(file, std::ios::app) << text; };
    append(line(R"("type":"user","message":{"content":"old"})") + "\n");

    watch::WatchState state;
    EXPECT_TRUE(parse::watch_transcripts(state, {dir}, false).empty());  // primed at the end
    append(line(R"("type":"user","message":{"content":"again"})") + "\n");  // skipped lines left no uuid
    // Puts a mode entry with its own session in front of a line that is valid JSON but not an
    // object.
    append(R"({"type":"mode","sessionId":"m9","mode":"plan"})" "\n[1]\n");
    // The timestamp cannot be read, so the watcher passes over this line, where the driver would
    // stop with an error.
    append(R"({"type":"user","uuid":"u2","sessionId":"s1","timestamp":"bad","message":{"content":"x"}})" "\n");
    // The last line has no closing brace and no newline, so it yields no item.
    append(R"({"type":"custom-title","title":"t"})" "\n" R"({"type":"user","uuid":"u3")");
    std::vector<parse::WatchedTranscriptEntry> items = parse::watch_transcripts(state, {dir}, false);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<model::UserEntry>(items[0].event));
    EXPECT_EQ(items[0].session_id, "s1");
    // The line carries no sidechain member, so the flag does not come from the entry itself.
    EXPECT_TRUE(items[0].is_subagent);
    EXPECT_EQ(items[1].session_id, "m9");
    EXPECT_TRUE(std::holds_alternative<model::ModeEntry>(items[1].event));
    EXPECT_EQ(items[2].session_id, "m9");  // an other entry keeps the file's last session
    EXPECT_TRUE(std::holds_alternative<model::OtherEntry>(items[2].event));

    // The first poll of a fresh state with from_start replays everything; the repeat of
    // the old uuid is dropped.
    watch::WatchState replay;
    // The file holds five complete objects: "old" is returned, "again" repeats its uuid, the bad
    // timestamp is skipped, and the mode and title lines make three.
    EXPECT_EQ(parse::watch_transcripts(replay, {dir}, true).size(), 3u);
    fs::remove_all(dir);
}

}  // namespace

namespace {

// Every line through both reads: the tree (parse_json_value, then the entry reader) and the
// read in place from the tokenised line that the driver uses. They must agree on skipping,
// on the row, on the error and on the tally of kept values.
void expect_reads_agree(const std::string& text) {
    // Names the input in a failure message and shortens it, since some lines hold over a thousand
    // brackets.
    SCOPED_TRACE(text.size() > 300 ? text.substr(0, 300) + "..." : text);
    std::vector<model::TranscriptEvent> events;
    support::Error error;
    // This is the path the driver uses; its row and its error are compared with the result of the
    // tree read below.
    const parse::LineOutcome outcome = parse::parse_entry_line(text, events, error);
    const std::optional<Value> tree = value::parse_json_value(text);
    // Text that is not JSON must make the driver carry on without adding a row; there is no tree
    // to compare beyond that.
    if (!tree) {
        EXPECT_EQ(outcome, parse::LineOutcome::proceed);
        EXPECT_TRUE(events.empty());
        return;
    }
    value::RawValueTally tree_tally;
    auto expected = parse::read_entry_value(*tree, tree_tally);
    // Both reads must fail with the same error, which covers the message as well as the kind, and
    // so the same choice of first failing member.
    if (!expected.ok()) {
        ASSERT_EQ(outcome, parse::LineOutcome::stop);
        EXPECT_EQ(error, expected.error());
        return;
    }
    ASSERT_EQ(outcome, parse::LineOutcome::proceed);
    // A successful read can still hold no entry, for example when the line is not an object or the
    // year rule drops it. The driver must then add no row either.
    ASSERT_EQ(events.size(), expected->has_value() ? 1u : 0u);
    if (!events.empty()) {
        EXPECT_TRUE(events[0] == **expected);
    }

    simdjson::dom::element root;
    // The in-place read needs a tokenised line; where the tokeniser gives another outcome, the
    // comparison with the driver above is the whole check.
    if (value::tokenise_line(text, 0, root) != value::LineTokens::dom) return;
    value::RawValueTally dom_tally;
    // Reads the tokens directly because parse_entry_line does not hand out its tally, and the
    // tally is what remains to be compared.
    auto in_place = parse::read_entry(parse::LineFields<value::DomNode>(value::DomNode(root)), dom_tally);
    ASSERT_TRUE(in_place.ok());
    EXPECT_EQ(dom_tally.shares_content, tree_tally.shares_content);
    EXPECT_EQ(dom_tally.rebuilt, tree_tally.rebuilt);
}

// Builds an array nested to the given depth: 2 gives [[]]. Inside an object the line is one level
// deeper, so 127 makes a depth of 128.
std::string nested(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace

TEST(RawEntry, ReadInPlaceAgreesWithTheTreeRead) {
    const std::string big(70, 'x');
    // The table has no expected results: a line passes when both reads treat it alike, whether
    // that is a row, a skip or an error. A new member rule therefore needs a line here with the
    // accepted kind, a wrong kind and a repeated key. The last entries go to the number limits:
    // 18446744073709551616 is one above the unsigned 64-bit range, -9223372036854775809 is one
    // below the signed range, and 1e400 does not fit a double.
    const std::vector<std::string> lines = {
        "", "   ", "[1]", "\"text\"", "{", R"({"type":"user")", "{\"type\":\"\xff\"}", R"({})",
        R"({"uuid":"u"})", R"({"type":7})",
        // kinds, truth values and repeated keys of the line itself
        line(R"("type":"user","message":{"content":"hi"},"isSidechain":"","isMeta":1.5,"isCompactSummary":[0],"version":"","parentUuid":"","cwd":"","slug":7)"),
        line(R"("type":"user","type":"assistant","message":{"content":"hi"},"message":{"content":[]})"),
        line(R"("type":"user","message":{"content":"a","content":"b"},"uuid":"second","promptId":"p","promptId":"q")"),
        line(R"("type":"user","message":{"content":"x"},"imagePasteIds":[1,-2,3.0,"4",9223372036854775807,18446744073709551615,1e2],"isApiErrorMessage":true)"),
        line(R"("type":"user","message":{"content":"x"},"mcpMeta":{"a":1,"a":2,"b":{"c":[1,{"d":0,"d":1}]}})"),
        line(R"("type":"user","message":{"content":"x"},"mcpMeta":null,"sourceToolUseID":"","permissionMode":"p")"),
        line(R"("type":"user","message":{"content":[{"type":"image"},{"type":"text","text":"hi"},{"type":"text"},{"text":"x"}]})"),
        line(R"("type":"user","toolDenialKind":"permission-rule","toolUseResult":{"isAsync":true,"k":"v","k":"w"},"message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]},{"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"The user doesn't want to proceed with this tool use. The tool use was rejected!"}]})"),
        line(R"("type":"user","toolUseResult":null,"message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[]}]})"),
        line(R"("type":"user","toolUseResult":{"isAsync":1},"message":{"content":[{"type":"tool_result","tool_use_id":"t","content":")" + big + R"("}]})"),
        line(R"("type":"user","message":{"content":[{"type":"tool_result","tool_use_id":5,"content":"c"}]})"),
        line(R"("type":"user","message":{"content":[{"type":"tool_result","content":1e5}]})"),
        line(R"("type":"user","message":{"content":[{"type":"tool_result","content":true}]})"),
        line(R"("type":"user","message":{"content":[{"type":"tool_result","content":null}]})"),
        line(R"("type":"user","message":{"content":[{"type":"tool_result","content":-0}]})"),
        line(R"("type":"user","message":{"content":[{"type":"tool_result","content":123456789012345678901234567890}]})"),
        line(R"("type":"user","message":{"content":{"type":"text","text":"x"}})"),
        // assistant blocks, usage, attribution and API errors
        line(R"("type":"assistant","requestId":"r","forkedFrom":"f","attributionSkill":"s","isApiErrorMessage":"yes","error":"e","apiErrorStatus":429,"errorDetails":"d","message":{"model":"m","stop_reason":"end","usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"service_tier":"t","cache_creation":{"ephemeral_5m_input_tokens":5,"ephemeral_1h_input_tokens":6},"server_tool_use":{"web_search_requests":7,"web_fetch_requests":8}},"content":[{"type":"text","text":"t"},{"type":"thinking","thinking":"th"},{"type":"tool_use","id":"i","name":"AskUserQuestion","input":{"run_in_background":true,"file_path":"/f","subagent_type":"a","questions":[{"question":"Q","options":[{"label":"A"},{"label":2},"B"],"multiSelect":true},{"header":"h"}]}},{"type":"fallback","from":{"model":"a"},"to":{"model":"b"}},{"type":"custom","data":{"x":1,"x":2}},{"type":""}]})"),
        line(R"("type":"assistant","message":{"model":"m","usage":{},"content":[]})"),
        line(R"("type":"assistant","message":{"model":"m","usage":0,"content":[]})"),
        line(R"("type":"assistant","message":{"model":"m","usage":{"input_tokens":1.0},"content":[]})"),
        line(R"("type":"assistant","message":{"model":"m","usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4,"cache_creation":{"ephemeral_5m_input_tokens":"5"}},"content":[]})"),
        line(R"("type":"assistant","message":{"model":7,"content":[]})"),
        line(R"("type":"assistant","message":{"model":"m","content":[{"type":"tool_use","id":"i","name":"n","input":null}]})"),
        line(R"("type":"assistant","message":{"model":"m","content":[{"type":"tool_use","id":"i","name":"n","input":{"run_in_background":"yes","file_path":7}}]})"),
        line(R"("type":"assistant","message":{"model":"m","content":[{"type":"text"}]})"),
        line(R"("type":"assistant","message":{"model":"m","content":[{"type":"fallback","from":{"model":"a"}}]})"),
        // system lines
        line(R"("type":"system","subtype":"informational","content":"c","level":"info","extra":{"a":1,"a":2})"),
        line(R"("type":"system","subtype":"turn_duration","durationMs":1500.0,"messageCount":"7","pendingWorkflowCount":-5)"),
        line(R"("type":"system","subtype":"compact_boundary","logicalParentUuid":"p","compactMetadata":{"trigger":"auto","preTokens":1,"preCompactDiscoveredTools":["a",1,"b"],"preservedSegment":{"headUuid":"","anchorUuid":"a"},"preservedMessages":{"uuids":["x"],"allUuids":"no"},"precomputed":false})"),
        line(R"("type":"system","subtype":"compact_boundary","compactMetadata":[1])"),
        line(R"("type":"system","subtype":"compact_boundary")"),
        line(R"("type":"system","subtype":"stop_hook_summary","hookCount":2,"hookInfos":[{"command":"a","durationMs":12},{"durationMs":3},{"command":"b"}],"hookErrors":["e"],"preventedContinuation":"yes","stopReason":"","toolUseID":"")"),
        line(R"("type":"system","subtype":"model_refusal_fallback","retractedMessageUuids":["x",3,"y"],"refusedUserMessageUuid":"","fallbackModel":"")"),
        line(R"("type":"system","subtype":5)"),
        // mode, attachments and other entries
        R"({"type":"mode","sessionId":"s","mode":"plan"})", R"({"type":"permission-mode","sessionId":"s","permissionMode":"auto"})",
        R"({"type":"permission-mode","sessionId":"s","mode":"auto"})",
        line(R"("type":"attachment","attachment":{"type":"hook_success","hookName":"h","exitCode":0,"durationMs":1.5,"toolUseID":""})"),
        line(R"("type":"attachment","attachment":{"type":"hook_cancelled","timedOut":1,"timeoutMs":5})"),
        line(R"("type":"attachment","attachment":{"type":"queued_command","prompt":"p","origin":{"kind":"k"}})"),
        line(R"("type":"attachment","attachment":{"type":"hook_blocking_error","blockingError":{"e":1,"e":2}})"),
        line(R"("type":"attachment","attachment":{"type":"async_hook_response","response":[1,2],"stdout":"o"})"),
        line(R"("type":"attachment","attachment":{"type":"deferred_tools_delta","addedNames":["a"],"removedNames":[1]},"dup":1,"dup":2)"),
        line(R"("type":"attachment","attachment":{"type":"hook_additional_context","content":["c",2]})"),
        line(R"("type":"attachment","attachment":{"type":"unknown_kind"})"),
        line(R"("type":"attachment","attachment":"text")"), line(R"("type":"attachment")"),
        line(R"("type":"file-history-snapshot","snapshot":{"a":[1,2,{"b":null}],"a":3})"),
        R"({"type":"summary","summary":"s"})",
        // the year rule, escapes, and nesting at and past the bound
        R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"0001-01-01T00:30:00+01:00","message":{"content":"x"}})",
        R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"0001-01-01T00:30:00-01:00","message":{"content":"x"}})",
        line(R"("type":"user","message":{"content":"\u00fc\n\"q\"\ud83d\ude00"},"cwd":"\/tmp")"),
        R"({"type":"other","deep":)" + nested(126) + "}", R"({"type":"other","deep":)" + nested(127) + "}",
        R"({"type":"other","deep":)" + nested(128) + "}", R"({"type":"other","deep":)" + nested(1100) + "}",
        R"({"type":"other","big":18446744073709551616})",
        line(R"("type":"user","message":{"content":"x"},"mcpMeta":{"n":[1e400]})"),
        line(R"("type":"user","message":{"content":"x"},"mcpMeta":{"n":-9223372036854775809})"),
    };
    // An ASSERT inside the helper returns from the helper alone, so after a mismatch the remaining
    // lines are still compared.
    for (const std::string& text : lines) expect_reads_agree(text);
}
