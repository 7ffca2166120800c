// Tests of the stored entry form: generated entries of every variant round-trip byte for
// byte, every writer flavour measures exactly what the capped writer writes and stops at the
// same piece, and tables of stored texts give the exact texts they are rewritten as or fail with.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/core/random_entries.hpp"
#include "core/codec/record.hpp"
#include "core/model/entry.hpp"
#include "core/model/stored_entry.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/value.hpp"

namespace rz::core::model::stored {
namespace {

using support::LimitedJsonWriter;
using support::NestedJsonCounter;
using support::OutputLimit;
using support::PlainJsonWriter;
using support::OutputCountdown;
using support::RecordBuffer;
using support::RecordCounter;
using value::Value;

// Stands in for "no limit": no text built here comes near it, so a writer or countdown given this
// value does not run out. Because remainders count down from it, kMax minus the remainder gives
// the bytes used.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// ---- Generated entries ----

using test::EntryGen;

// Gives the reference text of an entry, which the tests below compare other writers, counters and
// rereads with. It runs the capped writer with a limit that cannot be reached, so a failure here
// means the entry itself could not be written.
std::string written(const TranscriptEvent& e) {
    RecordBuffer buf;
    LimitedJsonWriter<RecordBuffer> w(buf, kMax);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // compile only in functions returning void. On failure the test is marked failed and the bytes
    // written so far are still returned.
    EXPECT_TRUE(write_entry_capped(e, w).ok());
    return buf.bytes;
}

// Computes how many bytes a text takes once it is placed inside a JSON string, without the
// surrounding quotes. It is worked out here byte by byte, so that NestedJsonCounter is checked
// against a separate calculation. For example {"a":1} is 7 bytes and holds two quotes, which gives
// 9.
std::uint64_t escaped_width(std::string_view text) {
    std::uint64_t n = 0;
    for (unsigned char b : text) n += (b == '"' || b == '\\') ? 2 : b < 0x20 ? 6 : 1;
    return n;
}

// Goes from entry to text, back to an entry and to text again, and compares both halves. Comparing
// the entries shows that reading lost nothing, and comparing the texts shows that a stored entry
// does not change when it is loaded and saved.
TEST(StoredEntry, GeneratedEntriesRoundTripByteForByte) {
    // The fixed seed is meant to give the same entries on each run, so that a failure can be
    // repeated.
    EntryGen gen(0x5eed);
    for (int i = 0; i < 600; ++i) {
        // The argument cycles through 0 to 5, so 600 rounds give each selector 100 entries.
        const TranscriptEvent event = gen.event(static_cast<std::size_t>(i) % 6);
        const std::string text = written(event);
        auto back = read_entry(text);
        // Must be fatal, since the next lines dereference the result. The text is printed along
        // with the message because the generated entry appears nowhere in the source.
        ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text;
        EXPECT_TRUE(*back == event) << text;
        // Catches what comparing entries could miss, such as a value whose spelling changes on
        // rewriting while it still compares equal.
        EXPECT_EQ(written(*back), text);
    }
}

// Runs measure_entry over three counting sinks and holds each to the length of the text that the
// capped writer really produced. Callers can size an entry without building its text only as long
// as these numbers agree exactly.
TEST(StoredEntry, EveryFlavourMeasuresWhatTheCappedWriterWrites) {
    EntryGen gen(7);
    for (int i = 0; i < 300; ++i) {
        const TranscriptEvent event = gen.event(static_cast<std::size_t>(i) % 6);
        const std::string text = written(event);
        // The true length, taken from real output and not from a counter, so a mistake shared by
        // the counters would still show.
        const std::uint64_t n = text.size();

        // The plain counter starts without a ceiling and the writer has the unreachable limit, so
        // neither can stop the run and the whole entry is counted.
        RecordCounter counter;
        LimitedJsonWriter<RecordCounter> cw(counter, kMax);
        ASSERT_TRUE(measure_entry(event, cw).ok());
        EXPECT_EQ(counter.count, n);
        // The writer keeps its own allowance apart from the sink's count. Both have to move by the
        // same n, or a limit on the writer and a ceiling on the sink would mean different things.
        EXPECT_EQ(cw.remaining(), kMax - n);

        // Starts the countdown at exactly the length of the text. One byte too many in the
        // measurement would make it fail, and one too few would leave a remainder, so success
        // together with zero left pins the size from both sides.
        OutputCountdown budget(n);
        LimitedJsonWriter<OutputCountdown> bw(budget, kMax);
        ASSERT_TRUE(measure_entry(event, bw).ok());
        EXPECT_EQ(budget.remaining, 0u);

        NestedJsonCounter nested;
        // Here the writer's limit is the exact length, which shows that the limit is inclusive. It
        // also shows that the limit is charged with raw bytes: an entry's text contains quotes, so
        // its escaped width is larger than n, and charging that width would make this call fail.
        LimitedJsonWriter<NestedJsonCounter> ew(nested, n);
        ASSERT_TRUE(measure_entry(event, ew).ok());
        EXPECT_EQ(nested.raw, n);
        // One pass yields both widths: the raw one for the entry standing alone, and the escaped
        // one for the entry carried as a string inside other JSON.
        EXPECT_EQ(nested.escaped, escaped_width(text));
        EXPECT_EQ(ew.remaining(), 0u);
    }
}

// Tries each limit too small for the text and requires the sinks to give up after the same number
// of bytes, whichever bound ran out. A measuring pass can then predict not only whether a write
// fails but also where it stops and which limit is named.
TEST(StoredEntry, EveryFlavourStopsAtTheSamePiece) {
    EntryGen gen(11);
    // Only 12 entries, two for each selector, because an entry is encoded again for each byte of
    // its length, and seven times per limit.
    for (int i = 0; i < 12; ++i) {
        const TranscriptEvent event = gen.event(static_cast<std::size_t>(i) % 6);
        const std::string text = written(event);
        // Stops one short of the full length, so each run in the body must fail. The limit that
        // just fits is checked after the loop. At limit 0 the prefix may be empty, and the
        // comparisons still hold.
        for (std::uint64_t limit = 0; limit < text.size(); ++limit) {
            // The output budget runs out: every flavour names it and has taken the same bytes.
            RecordBuffer buf;
            // The buffer has no ceiling of its own here, so the writer's limit is the only bound
            // that can be hit and the failure has to be json_output.
            LimitedJsonWriter<RecordBuffer> w(buf, limit);
            const auto st = write_entry_capped(event, w);
            ASSERT_EQ(st.failure(), OutputLimit::json_output) << limit;
            // What was written before the stop must be an unchanged start of the full text. Its
            // length is not compared with the limit, since the writer may stop short of it when
            // the next piece does not fit. That length is the yardstick for the other sinks below.
            ASSERT_EQ(text.substr(0, buf.bytes.size()), buf.bytes);

            // Same writer limit, but the sink only counts. Its count must match the number of
            // bytes that the buffer took before the failure.
            RecordCounter counter;
            LimitedJsonWriter<RecordCounter> cw(counter, limit);
            ASSERT_EQ(measure_entry(event, cw).failure(), OutputLimit::json_output);
            ASSERT_EQ(counter.count, buf.bytes.size());

            // The countdown starts at kMax so that it cannot be what runs out, and the writer's
            // limit is again the one reported.
            OutputCountdown budget(kMax);
            LimitedJsonWriter<OutputCountdown> bw(budget, limit);
            ASSERT_EQ(measure_entry(event, bw).failure(), OutputLimit::json_output);
            // A countdown stores what is left, so the bytes taken are the start value minus the
            // remainder.
            ASSERT_EQ(kMax - budget.remaining, buf.bytes.size());

            NestedJsonCounter nested;
            LimitedJsonWriter<NestedJsonCounter> ew(nested, limit);
            ASSERT_EQ(measure_entry(event, ew).failure(), OutputLimit::json_output);
            // Only the raw width is compared, as it is the one that the limit applies to.
            ASSERT_EQ(nested.raw, buf.bytes.size());

            // The sink's own ceiling is the smaller bound.
            RecordBuffer capped(limit);
            // The bounds are now swapped: the writer's limit is out of reach and the sink refuses.
            // The reported failure must change to record_bytes, so a caller can tell which of the
            // two bounds was met.
            LimitedJsonWriter<RecordBuffer> cap(capped, kMax);
            ASSERT_EQ(write_entry_capped(event, cap).failure(), OutputLimit::record_bytes);
            // Compares the contents and not just the lengths: a ceiling in the sink has to cut the
            // text at the same place as an equal limit in the writer.
            ASSERT_EQ(capped.bytes, buf.bytes);

            // The counter with a ceiling must fail as the buffer with a ceiling does, under the
            // same name and after the same number of bytes. That makes it usable as a dry run for
            // the buffer.
            RecordCounter ccount(limit);
            LimitedJsonWriter<RecordCounter> ccw(ccount, kMax);
            ASSERT_EQ(measure_entry(event, ccw).failure(), OutputLimit::record_bytes);
            ASSERT_EQ(ccount.count, buf.bytes.size());

            // Here the countdown itself is the smaller bound. It reports output_countdown and not
            // record_bytes, so an exhausted budget stays distinct from a record that is too large.
            OutputCountdown small(limit);
            LimitedJsonWriter<OutputCountdown> sw(small, kMax);
            ASSERT_EQ(measure_entry(event, sw).failure(), OutputLimit::output_countdown);
            // The start value is limit this time, so the bytes taken are limit minus what remains.
            ASSERT_EQ(limit - small.remaining, buf.bytes.size());
        }
        // Sets both bounds to the exact length at once. As each smaller limit failed in the loop,
        // success here shows that the length of the text is the smallest limit that works, and
        // that meeting a bound exactly is not a failure.
        RecordBuffer exact(text.size());
        LimitedJsonWriter<RecordBuffer> ew(exact, text.size());
        EXPECT_TRUE(write_entry_capped(event, ew).ok());
        EXPECT_EQ(ew.remaining(), 0u);
    }
}

// Checks the writer, the counter and the reader for a lone tool result block against each other,
// and then against the same block inside an entry. The standalone text and the nested text must
// not drift apart, or a size measured for the block alone would be wrong for the entry.
TEST(StoredEntry, ToolResultBlockWritersMatchTheBlockPayload) {
    EntryGen gen(3);
    for (int i = 0; i < 50; ++i) {
        const ToolResultBlock block = gen.tool_result();
        RecordBuffer buf;
        LimitedJsonWriter<RecordBuffer> w(buf, kMax);
        ASSERT_TRUE(write_tool_result_block_capped(block, w).ok());
        RecordCounter counter;
        LimitedJsonWriter<RecordCounter> cw(counter, kMax);
        ASSERT_TRUE(measure_tool_result_block(block, cw).ok());
        // Both passes ran without a reachable limit, so the count covers the whole block and has
        // to equal the bytes written.
        EXPECT_EQ(counter.count, buf.bytes.size());

        // The same text is the payload of a ToolResult block.
        const std::string entry = written(AssistantEntry{gen.meta(), "m", {block}, {}, {}, {}, {}, {}, {}});
        // The entry holds just this one block, and the six empty initialisers leave the fields
        // after the blocks unset. The search includes the tag in front and the closing brace
        // behind, so the payload has to match in full and not merely appear as the start of
        // something longer.
        EXPECT_NE(entry.find("{\"ToolResult\":" + buf.bytes + "}"), std::string::npos);

        // Reads the payload without its ToolResult tag, straight from a reader, as the block
        // reader expects the bare struct and not the tagged form.
        codec::PullReader r(buf.bytes);
        auto back = read_tool_result_block(r);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_TRUE(*back == block);
    }
}

// ---- Exact texts ----

constexpr std::string_view kMetaIn =
    R"({"uuid":"u1","session_id":"s1","timestamp":"2025-03-01T10:00:00Z","is_sidechain":false,"is_meta":false,)"
    R"("is_compact_summary":false,"is_visible_in_transcript_only":false})";
// The envelope as it is written back. kMetaIn leaves out seven of the fourteen fields, and they
// return here as null, each in its fixed place. Expected outputs therefore need this longer form
// although the inputs use the short one.
constexpr std::string_view kMetaOut =
    R"({"uuid":"u1","parent_uuid":null,"session_id":"s1","timestamp":"2025-03-01T10:00:00Z","cwd":null,)"
    R"("git_branch":null,"version":null,"is_sidechain":false,"is_meta":false,"entrypoint":null,)"
    R"("is_compact_summary":false,"is_visible_in_transcript_only":false,"user_type":null,"slug":null})";

// "$M" stands for the envelope: kMetaIn in inputs, kMetaOut in expected outputs.
std::string sub(std::string_view s, std::string_view meta) {
    // The result is built in a separate string and the loop walks only the source, so inserted
    // envelope text is not scanned for further markers.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound is tested before the next character is read, so a '$' at the very end is
        // copied as it is, as is one followed by anything but M.
        if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == 'M') {
            out.append(meta);
            // Steps over the M, while the loop's own increment steps over the '$'. In [$M] the
            // index goes from 1 to 2 here and then to 3, so copying resumes at the closing
            // bracket.
            ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// "ok " and the text written back, or "err " and the message without its position suffix.
template <const auto& Kind>
std::string run(std::string_view text) {
    // The same Kind drives both the reading here and the writing below, so one table row tests the
    // two directions of one description. Text that cannot be read becomes part of the returned
    // string instead of failing the test, which lets the table expect errors.
    auto v = codec::read_document_as(text, Kind, codec::kStoredModelFamily);
    if (!v.ok()) {
        const std::string& m = v.error().message;
        // When the message has no position, find gives npos and substr keeps the whole message.
        // Otherwise the cut leaves the wording alone, so rows do not depend on line and column
        // numbers.
        return "err " + m.substr(0, m.find(" at line "));
    }
    std::string out;
    PlainJsonWriter w(out);
    // A value that was just read has to be writable. This uses the plain writer, so the table also
    // covers an output path that the generated tests above do not take.
    EXPECT_TRUE(Kind.write(w, *v).ok());
    return "ok " + out;
}

// These descriptions are namespace-scope objects because run takes its Kind by reference as a
// template argument, which needs static storage. For the envelope, an object may list its keys in
// any order, while an array must hold all 14 values in field order: 13 fail as an invalid length.
// When several required fields are absent, the first in field order is named, so an object with
// only a timestamp reports uuid.
constexpr auto kEntryMetaKind = codec::nested(kEntryMeta);
// A block is an object with a single key naming the variant, such as {"Text":""}. A second key is
// invalid JSON for this form, and a bare string like "Text" is refused because the variant carries
// a payload. Variant names are matched by exact case, so "text" is unknown.
constexpr auto kBlockKind = codec::tagged(kContentBlock);
// The optional wrapper is what lets a bare null through as "ok null". Token counts must be written
// as integers within 64 signed bits: 9223372036854775807 is accepted and one more is out of range.
// A number with a fraction or an exponent is refused even when it is whole, so 10.0 and 1e3 fail,
// the latter reported as 1000.0.
constexpr auto kUsageKind = codec::optional(codec::nested(kUsage));
// All three fields may be null, but the array form still needs three elements: [null,null,null]
// reads, while [] is an invalid length. A fourth element is not a length error but a syntax error,
// because the reader expects the closing bracket there.
constexpr auto kApiErrorKind = codec::optional(codec::nested(kApiError));
// Shows the two forms side by side. An empty object reads with all four fields null, since absent
// optional fields are filled in, while an empty array fails because nothing can be filled in by
// position.
constexpr auto kAttributionKind = codec::optional(codec::nested(kAttribution));
// Only the list as a whole is optional. A null list and an empty list stay distinct when written
// back, and a null element inside the list is an error.
constexpr auto kQuestionsKind = codec::optional(codec::list(codec::nested(kQuestion)));

// One row of the table: a text, the kind to read it as and the exact outcome. "$M" may appear in
// both texts and is replaced differently in each, so the views hold the unexpanded literals.
struct Case {
    // A plain function pointer is enough, as the kind is already fixed in the chosen instance of
    // run. That lets rows for different kinds share one array.
    std::string (*run)(std::string_view);
    std::string_view input;
    std::string_view expected;  // "ok <text>" or "err <message>"
};

// Rows pin the precise error text, so rewording a message or reordering or adding a field means
// changing the rows that list it. Some rows pin the order of checks. An unknown key fails before
// its value is read, so {"speed": @@} names the field and not the broken value. A duplicate key
// fails even when the first value was null. Raw values keep their number spelling and repeated
// keys, losing only whitespace: 2.50 stays 2.50.
const Case kCases[] = {
    // Entries: tagging.
    {run<kEntryKind>, "", "err EOF while parsing"},
    {run<kEntryKind>, "  \n", "err EOF while parsing"},
    {run<kEntryKind>, "5", "err Invalid JSON value"},
    {run<kEntryKind>, "null", "err Invalid JSON value"},
    {run<kEntryKind>, "{}", "err Invalid JSON value"},
    {run<kEntryKind>, "{5:1}", "err invalid type: integer `5`, expected variant identifier"},
    {run<kEntryKind>, R"("User")", "err invalid type: unit variant, expected newtype variant"},
    {run<kEntryKind>, R"("Nobody")",
     "err unknown variant `Nobody`, expected one of `User`, `Assistant`, `System`, `Mode`, `Other`, `Attachment`"},
    {run<kEntryKind>, R"({"user":{}})",
     "err unknown variant `user`, expected one of `User`, `Assistant`, `System`, `Mode`, `Other`, `Attachment`"},
    {run<kEntryKind>, R"({"Mode" {}})", "err Expected this character to be a ':' while parsing"},
    {run<kEntryKind>, R"({"Mode":{"session_id":"s","channel":"Mode","value":"v"},"Other":1})",
     "err Invalid JSON value"},
    {run<kEntryKind>, R"({"Mode":{"session_id":"s","channel":"Mode","value":"v"})", "err EOF while parsing"},
    {run<kEntryKind>, R"( { "Mode" : { "value" : "v" , "channel" : "PermissionMode" , "session_id" : "s" } } )",
     R"(ok {"Mode":{"session_id":"s","channel":"PermissionMode","value":"v"}})"},
    {run<kEntryKind>, R"({"Mode":"x"})", R"(err invalid type: string "x", expected struct ModeEntry)"},
    {run<kEntryKind>, R"({"Mode":null})", "err invalid type: null, expected struct ModeEntry"},
    // Mode entries and channels.
    {run<kEntryKind>, R"({"Mode":["s","PermissionMode","plan"]})",
     R"(ok {"Mode":{"session_id":"s","channel":"PermissionMode","value":"plan"}})"},
    {run<kEntryKind>, R"({"Mode":["s","PermissionMode"]})",
     "err invalid length 2, expected struct ModeEntry with 3 elements"},
    {run<kEntryKind>, R"({"Mode":["s","Mode","plan","x"]})",
     "err Expected this character to be either a ',' or a ']' while parsing"},
    {run<kEntryKind>, R"({"Mode":{"session_id":"s","channel":{"PermissionMode":null},"value":"v"}})",
     R"(ok {"Mode":{"session_id":"s","channel":"PermissionMode","value":"v"}})"},
    {run<kEntryKind>, R"({"Mode":{"session_id":"s","channel":{"PermissionMode":1},"value":"v"}})",
     "err invalid type: integer `1`, expected unit"},
    {run<kEntryKind>, R"({"Mode":{"session_id":"s","channel":{"Mode":false},"value":"v"}})",
     "err invalid type: boolean `false`, expected unit"},
    {run<kEntryKind>, R"({"Mode":{"session_id":"s","channel":"mode","value":"v"}})",
     "err unknown variant `mode`, expected `Mode` or `PermissionMode`"},
    {run<kEntryKind>, R"({"Mode":{"session_id":"s","channel":null,"value":"v"}})", "err Invalid JSON value"},
    {run<kEntryKind>, R"({"Mode":{"session_id":"s","channel":"Mode"}})", "err missing field `value`"},
    // Other entries.
    {run<kEntryKind>, R"({"Other":{"ty":"x","raw":null}})", R"(ok {"Other":{"ty":"x","raw":null}})"},
    {run<kEntryKind>, R"({"Other":{"raw": { "a" : [ 1 , 2.50 ] , "a" : 1e3 },"ty":"t"}})",
     R"(ok {"Other":{"ty":"t","raw":{"a":[1,2.50],"a":1e3}}})"},
    {run<kEntryKind>, R"({"Other":{"ty":"x"}})", "err missing field `raw`"},
    {run<kEntryKind>, R"({"Other":{"kind": @@@}})", "err unknown field `kind`, expected `ty` or `raw`"},
    {run<kEntryKind>, R"({"Other":[]})", "err invalid length 0, expected struct OtherEntry with 2 elements"},
    // User entries.
    {run<kEntryKind>, R"({"User":{"content":{"Plain":""},"meta":$M}})",
     R"(ok {"User":{"meta":$M,"content":{"Plain":""},"prompt_id":null,"prompt_source":null,"queue_priority":null,)"
     R"("image_paste_ids":null,"source_tool_use_id":null,"source_tool_assistant_uuid":null,"mcp_meta":null,)"
     R"("permission_mode":null,"interrupted_message_id":null}})"},
    {run<kEntryKind>,
     R"({"User":[$M,{"Blocks":[]},null,null,null,[],null,null,{"k":[1]},null,null]})",
     R"(ok {"User":{"meta":$M,"content":{"Blocks":[]},"prompt_id":null,"prompt_source":null,"queue_priority":null,)"
     R"("image_paste_ids":[],"source_tool_use_id":null,"source_tool_assistant_uuid":null,"mcp_meta":{"k":[1]},)"
     R"("permission_mode":null,"interrupted_message_id":null}})"},
    {run<kEntryKind>, R"({"User":[$M,{"Blocks":[]},null,null,null,null,null,null,null,null]})",
     "err invalid length 10, expected struct UserEntry with 11 elements"},
    {run<kEntryKind>, R"({"User":{}})", "err missing field `meta`"},
    {run<kEntryKind>, R"({"User":{"meta":$M}})", "err missing field `content`"},
    {run<kEntryKind>, R"({"User":{"met\u0061":$M,"content":{"Plain":"a\"\\\n"},"mcp_meta":null}})",
     R"(ok {"User":{"meta":$M,"content":{"Plain":"a\"\\\n"},"prompt_id":null,"prompt_source":null,)"
     R"("queue_priority":null,"image_paste_ids":null,"source_tool_use_id":null,"source_tool_assistant_uuid":null,)"
     R"("mcp_meta":null,"permission_mode":null,"interrupted_message_id":null}})"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":{"Plain":""},"prompt_id":null,"prompt_id":"p"}})",
     "err duplicate field `prompt_id`"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":"hello"}})",
     "err unknown variant `hello`, expected `Plain` or `Blocks`"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":"Plain"}})",
     "err invalid type: unit variant, expected newtype variant"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":null}})", "err Invalid JSON value"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":{}}})", "err Invalid JSON value"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":{"Plain":"a","Blocks":[]}}})", "err Invalid JSON value"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":{"Plain":5}}})",
     "err invalid type: integer `5`, expected a string"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":{"Blocks":{}}}})",
     "err invalid type: map, expected a sequence"},
    {run<kEntryKind>, R"({"User":{"meta":null,"content":{"Plain":""}}})",
     "err invalid type: null, expected struct EntryMeta"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":{"Plain":""},"image_paste_ids":[-1,1.5]}})",
     "err invalid type: floating point `1.5`, expected i64"},
    {run<kEntryKind>, R"({"User":{"meta":$M,"content":{"Plain":""},"image_paste_ids":[9223372036854775808]}})",
     "err invalid value: integer `9223372036854775808`, expected i64"},
    // Assistant entries.
    {run<kEntryKind>, R"({"Assistant":{"meta":$M,"model":"m","blocks":[],"usage":null,"attribution":null,"api_error":null}})",
     R"(ok {"Assistant":{"meta":$M,"model":"m","blocks":[],"stop_reason":null,"usage":null,"request_id":null,)"
     R"("forked_from":null,"attribution":null,"api_error":null}})"},
    {run<kEntryKind>, R"({"Assistant":{"meta":$M,"model":"m"}})", "err missing field `blocks`"},
    {run<kEntryKind>, R"({"Assistant":{"meta":$M,"model":"m","blocks":null}})",
     "err invalid type: null, expected a sequence"},
    {run<kEntryKind>, R"({"Assistant":{"type":1}})",
     "err unknown field `type`, expected one of `meta`, `model`, `blocks`, `stop_reason`, `usage`, `request_id`, "
     "`forked_from`, `attribution`, `api_error`"},
    {run<kEntryKind>, R"({"Assistant":[$M,"m",[]]})",
     "err invalid length 3, expected struct AssistantEntry with 9 elements"},
    // System and attachment entries.
    {run<kEntryKind>, R"({"System":{"meta":$M,"subtype":"turn_duration","detail":{"Other":5}}})",
     R"(ok {"System":{"meta":$M,"subtype":"turn_duration","content":null,"level":null,"detail":{"Other":5}}})"},
    {run<kEntryKind>, R"({"System":{"meta":$M,"subtype":""}})", "err missing field `detail`"},
    {run<kEntryKind>, R"({"System":{"meta":$M}})", "err missing field `subtype`"},
    {run<kEntryKind>, R"({"System":{"meta":$M,"subtype":null}})", "err invalid type: null, expected a string"},
    {run<kEntryKind>, R"({"System":{"meta":$M,"subtype":"","detail":null}})", "err Invalid JSON value"},
    {run<kEntryKind>, R"({"System":{"meta":$M,"subtype":"","detail":"TurnDuration"}})",
     "err invalid type: unit variant, expected newtype variant"},
    {run<kEntryKind>, R"({"System":{"meta":$M,"subtype":"","content":null,"content":"x"}})",
     "err duplicate field `content`"},
    {run<kEntryKind>, R"({"System":[$M,"s",null,null]})",
     "err invalid length 4, expected struct SystemEntry with 5 elements"},
    {run<kEntryKind>, R"({"System":{"x":1}})",
     "err unknown field `x`, expected one of `meta`, `subtype`, `content`, `level`, `detail`"},
    {run<kEntryKind>, R"({"Attachment":[$M,"",{"Other":{"a":1}}]})",
     R"(ok {"Attachment":{"meta":$M,"attachment_type":"","detail":{"Other":{"a":1}}}})"},
    {run<kEntryKind>, R"({"Attachment":{}})", "err missing field `meta`"},
    {run<kEntryKind>, R"({"Attachment":{"meta":$M,"detail":{"Other":1}}})", "err missing field `attachment_type`"},
    {run<kEntryKind>, R"({"Attachment":{"meta":$M,"attachment_type":"hook_success"}})",
     "err missing field `detail`"},
    {run<kEntryKind>, R"({"Attachment":[$M,""]})",
     "err invalid length 2, expected struct AttachmentEntry with 3 elements"},
    {run<kEntryKind>, R"({"Attachment":{"meta":$M,"attachment_type":"","detail":"QueuedCommand"}})",
     "err invalid type: unit variant, expected newtype variant"},
    // Envelope.
    {run<kEntryMetaKind>,
     R"({"slug":null,"user_type":null,"is_visible_in_transcript_only":false,"is_compact_summary":false,)"
     R"("entrypoint":null,"is_meta":false,"is_sidechain":false,"version":null,"git_branch":null,"cwd":null,)"
     R"("timestamp":"2025-03-01T10:00:00Z","session_id":"s1","parent_uuid":null,"uuid":"u1"})",
     "ok $M"},
    {run<kEntryMetaKind>,
     R"(["u1",null,"s1","2025-03-01T10:00:00Z",null,null,null,false,false,null,false,false,null,null])", "ok $M"},
    {run<kEntryMetaKind>, R"(["u1",null,"s1","2025-03-01T10:00:00Z",null,null,null,false,false,null,false,false,null])",
     "err invalid length 13, expected struct EntryMeta with 14 elements"},
    {run<kEntryMetaKind>, R"({"timestamp":"2025-03-01T10:00:00Z"})", "err missing field `uuid`"},
    {run<kEntryMetaKind>,
     R"({"uuid":"","session_id":"","timestamp":"2025-03-01T10:00:00Z","is_sidechain":false,"is_compact_summary":false})",
     "err missing field `is_meta`"},
    {run<kEntryMetaKind>, R"({"cwd":null,"cwd":"x"})", "err duplicate field `cwd`"},
    {run<kEntryMetaKind>, R"({"is_sidechain":null})", "err invalid type: null, expected a boolean"},
    {run<kEntryMetaKind>, R"({"is_sidechain":0})", "err invalid type: integer `0`, expected a boolean"},
    {run<kEntryMetaKind>, R"({"uuid":null})", "err invalid type: null, expected a string"},
    {run<kEntryMetaKind>, R"({"sessionId":"s"})",
     "err unknown field `sessionId`, expected one of `uuid`, `parent_uuid`, `session_id`, `timestamp`, `cwd`, "
     "`git_branch`, `version`, `is_sidechain`, `is_meta`, `entrypoint`, `is_compact_summary`, "
     "`is_visible_in_transcript_only`, `user_type`, `slug`"},
    {run<kEntryMetaKind>, R"({"timestamp":5})",
     "err invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
    {run<kEntryMetaKind>, R"({"timestamp":"2025-03-01T10:00:00"})", "err premature end of input"},
    {run<kEntryMetaKind>, R"({"timestamp":"2025-03-01T10:00:00Z x"})", "err trailing input"},
    {run<kEntryMetaKind>, R"({"timestamp":"2025-03-01X10:00:00Z"})", "err input contains invalid characters"},
    {run<kEntryMetaKind>, R"({"timestamp":"2025-03-01T10:00:00+24:00"})", "err input is out of range"},
    {run<kEntryMetaKind>, R"({"timestamp":"2025-03-01T10:00:00+05:60"})", "err input is out of range"},
    // Blocks.
    {run<kBlockKind>, R"({"Text":""})", R"(ok {"Text":""})"},
    {run<kBlockKind>, R"({"Text":"\u0001\u007f\/\u00e9\t"})", "ok {\"Text\":\"\\u0001\x7f/\xc3\xa9\\t\"}"},
    {run<kBlockKind>, R"({"Thinking":5})", "err invalid type: integer `5`, expected a string"},
    {run<kBlockKind>, R"("Text")", "err invalid type: unit variant, expected newtype variant"},
    {run<kBlockKind>, R"("Other")", "err invalid type: unit variant, expected struct variant"},
    {run<kBlockKind>, R"({"text":"x"})",
     "err unknown variant `text`, expected one of `Text`, `Thinking`, `ToolUse`, `ToolResult`, `Fallback`, `Other`"},
    {run<kBlockKind>, R"({"Text":"a","Thinking":"b"})", "err Invalid JSON value"},
    {run<kBlockKind>, R"([])", "err Invalid JSON value"},
    {run<kBlockKind>, R"({"ToolUse":{"input":null,"name":"n","id":"i"}})",
     R"(ok {"ToolUse":{"id":"i","name":"n","run_in_background":null,"subagent_type":null,"file_path":null,)"
     R"("questions":null,"input":null}})"},
    {run<kBlockKind>, R"({"ToolUse":{"id":"i","name":"n"}})", "err missing field `input`"},
    {run<kBlockKind>, R"({"ToolUse":{"id":"i"}})", "err missing field `name`"},
    {run<kBlockKind>, R"({"ToolUse":{"name":"a","name":"b"}})", "err duplicate field `name`"},
    {run<kBlockKind>, R"({"ToolUse":{"run_in_background":"yes"}})",
     R"(err invalid type: string "yes", expected a boolean)"},
    {run<kBlockKind>, R"({"ToolUse":{"extra":1}})",
     "err unknown field `extra`, expected one of `id`, `name`, `run_in_background`, `subagent_type`, `file_path`, "
     "`questions`, `input`"},
    {run<kBlockKind>, R"({"ToolUse":["i","n",true,null,"f",[],{"a":1}]})",
     R"(ok {"ToolUse":{"id":"i","name":"n","run_in_background":true,"subagent_type":null,"file_path":"f",)"
     R"("questions":[],"input":{"a":1}}})"},
    {run<kBlockKind>, R"({"ToolUse":["i","n",null,null,null,null]})",
     "err invalid length 6, expected struct ToolUseBlock with 7 elements"},
    {run<kBlockKind>, R"({"ToolUse":["i","n",null,null,null,null,1,2]})",
     "err Expected this character to be either a ',' or a ']' while parsing"},
    {run<kBlockKind>, R"({"ToolUse":null})", "err invalid type: null, expected struct ToolUseBlock"},
    {run<kBlockKind>, R"({"ToolResult":{"tool_use_id":"t","content":"c","is_error":false,"is_async":true}})",
     R"(ok {"ToolResult":{"tool_use_id":"t","content":"c","is_error":false,"is_async":true,"tool_use_result":null,)"
     R"("denial_kind":null}})"},
    {run<kBlockKind>, R"({"ToolResult":{"tool_use_id":"t","content":"c","is_error":false}})",
     "err missing field `is_async`"},
    {run<kBlockKind>, R"({"ToolResult":{}})", "err missing field `tool_use_id`"},
    {run<kBlockKind>, R"({"ToolResult":{"content":[]}})", "err invalid type: sequence, expected a string"},
    {run<kBlockKind>, R"({"ToolResult":{"is_error":"false"}})",
     R"(err invalid type: string "false", expected a boolean)"},
    {run<kBlockKind>, R"({"ToolResult":{"tool_use_result":null,"tool_use_result":1}})",
     "err duplicate field `tool_use_result`"},
    {run<kBlockKind>, R"({"ToolResult":{"toolUseResult":1}})",
     "err unknown field `toolUseResult`, expected one of `tool_use_id`, `content`, `is_error`, `is_async`, "
     "`tool_use_result`, `denial_kind`"},
    {run<kBlockKind>, R"({"ToolResult":["t","c",true,false,"denied"]})",
     "err invalid length 5, expected struct ToolResultBlock with 6 elements"},
    {run<kBlockKind>, R"({"ToolResult":["t","c",true,false,"denied",null]})",
     R"(ok {"ToolResult":{"tool_use_id":"t","content":"c","is_error":true,"is_async":false,)"
     R"("tool_use_result":"denied","denial_kind":null}})"},
    {run<kBlockKind>, R"({"ToolResult":null})", "err invalid type: null, expected struct ToolResultBlock"},
    {run<kBlockKind>, R"({"Fallback":["a","b"]})", R"(ok {"Fallback":{"from_model":"a","to_model":"b"}})"},
    {run<kBlockKind>, R"({"Fallback":["a"]})", "err invalid length 1, expected struct FallbackBlock with 2 elements"},
    {run<kBlockKind>, R"({"Fallback":{"model":"a"}})", "err unknown field `model`, expected `from_model` or `to_model`"},
    {run<kBlockKind>, R"({"Other":{"ty":"image","raw":{ "type" : "image" , "n" : [ 1 ] }}})",
     R"(ok {"Other":{"ty":"image","raw":{"type":"image","n":[1]}}})"},
    {run<kBlockKind>, R"({"Other":["x"]})",
     "err invalid length 1, expected struct variant ContentBlock::Other with 2 elements"},
    {run<kBlockKind>, R"({"Other":"x"})", R"(err invalid type: string "x", expected struct variant ContentBlock::Other)"},
    // Questions.
    {run<kQuestionsKind>, "null", "ok null"},
    {run<kQuestionsKind>, "[]", "ok []"},
    {run<kQuestionsKind>, R"([{"labels":[],"multi_select":true,"question":"q"}])",
     R"(ok [{"question":"q","header":null,"multi_select":true,"labels":[]}])"},
    {run<kQuestionsKind>, R"([{"question":"q","labels":[]}])", "err missing field `multi_select`"},
    {run<kQuestionsKind>, R"([{"header":"h"}])", "err missing field `question`"},
    {run<kQuestionsKind>, R"([{"question":"q","multi_select":true}])", "err missing field `labels`"},
    {run<kQuestionsKind>, R"([{"labels":null}])", "err invalid type: null, expected a sequence"},
    {run<kQuestionsKind>, R"([{"labels":["a",5]}])", "err invalid type: integer `5`, expected a string"},
    {run<kQuestionsKind>, R"([{"multiSelect":true}])",
     "err unknown field `multiSelect`, expected one of `question`, `header`, `multi_select`, `labels`"},
    {run<kQuestionsKind>, R"({})", "err invalid type: map, expected a sequence"},
    {run<kQuestionsKind>, R"([null])", "err invalid type: null, expected struct Question"},
    {run<kQuestionsKind>, R"([["q",null,false]])", "err invalid length 3, expected struct Question with 4 elements"},
    {run<kQuestionsKind>, R"([["q",null,false,[],1]])",
     "err Expected this character to be either a ',' or a ']' while parsing"},
    {run<kQuestionsKind>, R"([{"header":null,"header":"h"}])", "err duplicate field `header`"},
    // Usage.
    {run<kUsageKind>, "null", "ok null"},
    {run<kUsageKind>, R"({"cache_creation_input_tokens":4,"cache_read_input_tokens":3,"output_tokens":-1,"input_tokens":9223372036854775807})",
     R"(ok {"input_tokens":9223372036854775807,"output_tokens":-1,"cache_read_input_tokens":3,)"
     R"("cache_creation_input_tokens":4,"cache_creation":null,"service_tier":null,"inference_geo":null,)"
     R"("server_tool_use":null})"},
    {run<kUsageKind>, R"([1,2,3,-9223372036854775808,[5,6],"",null,{"web_fetch_requests":1,"web_search_requests":0}])",
     R"(ok {"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,)"
     R"("cache_creation_input_tokens":-9223372036854775808,"cache_creation":{"ephemeral_5m_input_tokens":5,)"
     R"("ephemeral_1h_input_tokens":6},"service_tier":"","inference_geo":null,"server_tool_use":)"
     R"({"web_search_requests":0,"web_fetch_requests":1}})"},
    {run<kUsageKind>, R"({})", "err missing field `input_tokens`"},
    {run<kUsageKind>, R"({"input_tokens":1,"cache_creation_input_tokens":1})", "err missing field `output_tokens`"},
    {run<kUsageKind>, R"({"input_tokens":1,"output_tokens":1,"cache_read_input_tokens":1})",
     "err missing field `cache_creation_input_tokens`"},
    {run<kUsageKind>, R"({"input_tokens":9223372036854775808})",
     "err invalid value: integer `9223372036854775808`, expected i64"},
    {run<kUsageKind>, R"({"input_tokens":1.5})", "err invalid type: floating point `1.5`, expected i64"},
    {run<kUsageKind>, R"({"input_tokens":10.0})", "err invalid type: floating point `10.0`, expected i64"},
    {run<kUsageKind>, R"({"input_tokens":1e3})", "err invalid type: floating point `1000.0`, expected i64"},
    {run<kUsageKind>, R"({"input_tokens":null})", "err invalid type: null, expected i64"},
    {run<kUsageKind>, R"({"input_tokens":"5"})", R"(err invalid type: string "5", expected i64)"},
    {run<kUsageKind>, R"({"service_tier":5})", "err invalid type: integer `5`, expected a string"},
    {run<kUsageKind>, R"({"speed": @@})",
     "err unknown field `speed`, expected one of `input_tokens`, `output_tokens`, `cache_read_input_tokens`, "
     "`cache_creation_input_tokens`, `cache_creation`, `service_tier`, `inference_geo`, `server_tool_use`"},
    {run<kUsageKind>, R"({"cache_creation":{}})", "err missing field `ephemeral_5m_input_tokens`"},
    {run<kUsageKind>, R"({"cache_creation":{"ephemeral_5m_input_tokens":1}})",
     "err missing field `ephemeral_1h_input_tokens`"},
    {run<kUsageKind>, R"({"cache_creation":[]})",
     "err invalid length 0, expected struct CacheCreation with 2 elements"},
    {run<kUsageKind>, R"({"cache_creation":{"ephemeral5m":1}})",
     "err unknown field `ephemeral5m`, expected `ephemeral_5m_input_tokens` or `ephemeral_1h_input_tokens`"},
    {run<kUsageKind>, R"({"cache_creation":null,"cache_creation":null})", "err duplicate field `cache_creation`"},
    {run<kUsageKind>, R"({"server_tool_use":{}})", "err missing field `web_search_requests`"},
    {run<kUsageKind>, R"({"server_tool_use":5})", "err invalid type: integer `5`, expected struct ServerToolUse"},
    {run<kUsageKind>, R"([1,2,3,4])", "err invalid length 4, expected struct Usage with 8 elements"},
    {run<kUsageKind>, R"([1,2,3,4,null,null,null,null,null])",
     "err Expected this character to be either a ',' or a ']' while parsing"},
    {run<kUsageKind>, R"("x")", R"(err invalid type: string "x", expected struct Usage)"},
    {run<kUsageKind>, R"(nulx)", "err Invalid literal (`true`, `false`, or a `null`) while parsing"},
    // Attribution and API errors.
    {run<kAttributionKind>, R"({})", R"(ok {"plugin":null,"skill":null,"mcp_server":null,"mcp_tool":null})"},
    {run<kAttributionKind>, R"([null,"s",null,""])", R"(ok {"plugin":null,"skill":"s","mcp_server":null,"mcp_tool":""})"},
    {run<kAttributionKind>, R"([])", "err invalid length 0, expected struct Attribution with 4 elements"},
    {run<kAttributionKind>, R"({"plugin":5})", "err invalid type: integer `5`, expected a string"},
    {run<kApiErrorKind>, R"([null,null,null])", R"(ok {"error":null,"status":null,"details":null})"},
    {run<kApiErrorKind>, R"({"status":-9223372036854775808})",
     R"(ok {"error":null,"status":-9223372036854775808,"details":null})"},
    {run<kApiErrorKind>, R"({"status":429.0})", "err invalid type: floating point `429.0`, expected i64"},
    {run<kApiErrorKind>, R"({"status":"429"})", R"(err invalid type: string "429", expected i64)"},
    {run<kApiErrorKind>, R"({"status":null,"status":null})", "err duplicate field `status`"},
    {run<kApiErrorKind>, R"({"Status":1})", "err unknown field `Status`, expected one of `error`, `status`, `details`"},
    {run<kApiErrorKind>, R"([null,null,null,null])",
     "err Expected this character to be either a ',' or a ']' while parsing"},
    {run<kApiErrorKind>, R"([])", "err invalid length 0, expected struct ApiError with 3 elements"},
    {run<kApiErrorKind>, R"(true)", "err invalid type: boolean `true`, expected struct ApiError"},
};

TEST(StoredEntry, StoredTextsReadAndWriteBackExactly) {
    // Goes through all rows even after a mismatch, because the check inside is not fatal, so one
    // run lists all the differences.
    for (const Case& c : kCases) {
        // Kept in a named string because run receives only a view of it, and because the expanded
        // text is what a failure should print.
        const std::string input = sub(c.input, kMetaIn);
        // Errors and successes are compared through the same string, so a row that expects an
        // error also fails if the text is unexpectedly accepted, and the other way round.
        // Expansion leaves rows without "$M" unchanged.
        EXPECT_EQ(c.run(input), sub(c.expected, kMetaOut)) << input;
    }
}

// Timestamps keep their offset; written back with a 3, 6 or 9 digit fraction only when not zero.
TEST(StoredEntry, TimestampsAreWrittenAtTheirOffset) {
    // Input on the left, stored form on the right. Loose spellings are made uniform: single digits
    // are padded, +0530 gains its colon, and a zero offset of either sign becomes Z. The fraction
    // takes the shortest of the three widths that loses nothing, so .1 becomes .100 and .001500
    // keeps six digits, while digits past the ninth are dropped: .12345678912 becomes .123456789.
    // A leap second stays at 60 and does not roll over into the next minute.
    const std::pair<std::string_view, std::string_view> kTimes[] = {
        {"2025-03-01T10:00:00+02:00", "2025-03-01T10:00:00+02:00"},
        {"2025-03-01T10:00:00+00:00", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00-00:00", "2025-03-01T10:00:00Z"},
        {"2025-3-1 9:5:7 +0530", "2025-03-01T09:05:07+05:30"},
        {"2025-03-01t10:00:00z", "2025-03-01T10:00:00Z"},
        {"2025-03-01 10:00:00 utc", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00Z  ", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00.1Z", "2025-03-01T10:00:00.100Z"},
        {"2025-03-01T10:00:00.000000000Z", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00.12345678912Z", "2025-03-01T10:00:00.123456789Z"},
        {"2025-01-31T09:05:07.001500Z", "2025-01-31T09:05:07.001500Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
        {"2025-01-31T09:05:07-03:00", "2025-01-31T09:05:07-03:00"},
    };
    for (const auto& [in, out] : kTimes) {
        // Builds a whole envelope around the time, since the timestamp is read as one of its
        // fields. The other required fields are present so that only the timestamp can decide the
        // outcome.
        const std::string meta = R"({"uuid":"u","session_id":"s","timestamp":")" + std::string(in) +
                                 R"(","is_sidechain":true,"is_meta":true,"is_compact_summary":true,)"
                                 R"("is_visible_in_transcript_only":true})";
        const std::string got = run<kEntryMetaKind>(meta);
        // The search takes in the key and the closing quote, so extra digits or a different offset
        // after the expected text would not match. If reading fails, got holds an "err" message
        // without this text, so the check fails then too and prints the message.
        EXPECT_NE(got.find(R"("timestamp":")" + std::string(out) + "\""), std::string::npos) << in << " -> " << got;
    }
}

// Covers the overload that works on a caller's reader. It must use up exactly one entry and leave
// the rest, so that entries can be read from within an enclosing array.
TEST(StoredEntry, EntryReaderStopsAtTheEntryInsideALargerDocument) {
    const std::string doc = sub(R"([{"Mode":{"session_id":"s","channel":"Mode","value":"v"}} , 1])", kMetaIn);
    codec::PullReader r(doc);
    // The caller steps into the array itself: after any blanks, bump passes the opening bracket,
    // and the reader then stands at the start of the entry.
    r.skip_ws();
    r.bump();
    auto e = read_entry(r);
    ASSERT_TRUE(e.ok()) << e.error().message;
    // The value is checked before the position, to show that the entry was really read and not
    // just skipped. std::get throws if the entry came back as another variant, which also fails
    // the test.
    EXPECT_EQ(std::get<ModeEntry>(*e).value, "v");
    // Peeking passes the blank after the entry and finds the comma without consuming it. This
    // shows that the reader stopped right behind the entry's closing brace and took nothing of the
    // following element.
    EXPECT_EQ(r.peek_nonblank(), ',');
}

TEST(StoredEntry, DeepNestingFailsWithoutOverflow) {
    // Raw values nest under their own budget; blocks inside entries take the document's.
    std::string deep = R"({"Other":{"ty":"x","raw":)";
    // One hundred thousand open brackets go far beyond any reasonable depth. Recursing once per
    // bracket without a bound could exhaust the stack and end the process, so a nesting limit has
    // to step in first.
    for (int i = 0; i < 100000; ++i) deep += '[';
    auto e = read_entry(deep);
    // Getting here at all is half of the test, as it means that the reader returned. The message
    // is not compared, only that the result is an error.
    ASSERT_FALSE(e.ok());
}

}  // namespace
}  // namespace rz::core::model::stored
