// The entry footprint estimate: exact figures for small records, overflow, and the bound
// itself: over varied raw lines the estimate is never below what the reader builds.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/parse/footprint.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/support/accounting.hpp"
#include "core/value/helpers.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/size_estimate.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core;
using parse::estimate_entry_bytes;
using support::ByteEstimate;
using value::Value;

using test::json;

// Prices one JSON line and hands back the plain number, so a table row can compare it directly.
// The overflow flag is checked with EXPECT because ASSERT returns void from the enclosing function
// and would not compile in one that returns a value. An overflow therefore marks the test failed
// but the caller still gets e.bytes.
std::uint64_t entry_bytes(const std::string& text) {
    ByteEstimate e = estimate_entry_bytes(json(text));
    EXPECT_TRUE(e.fits) << text;
    return e.bytes;
}

// One input line and the exact figure it must be priced at. These are equalities, not bounds, so
// any change to what the estimate counts shows up here first.
struct EntryCase {
    const char* text;
    std::uint64_t bytes;
};

// The sums are written in parts so that each term can be traced to a text or a list. Texts cost
// their length, including the record's own type. A list costs whole slots at a capacity of 4, 8,
// 16 and so on: 576 is four block slots of 144, whether one or two blocks are present.
TEST(Footprint, WorkedExamples) {
    // In the first row "mode" gives 4, "abc" 3 and "plan" 4, which makes 11. In the hook row three
    // commands of 5 bytes give 15 and four slots of 40 give 160, hence 175. The two
    // isApiErrorMessage rows show that 0 leaves "error" uncounted while the string "y" lets both
    // error texts count.
    const EntryCase cases[] = {
        {R"({"type":"mode","sessionId":"abc","mode":"plan"})", 11},
        {R"({"type":"permission-mode"})", 15},
        {R"({"type":"user","message":{"content":"hello"}})", 9},
        // One block slot rounds up to four.
        {R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})", 9 + 576 + 2},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"toolu01","content":"ok"}]}})",
         4 + (7 + 2 + 13) + 576},
        // An empty denial kind reads as none: the default text is counted.
        {R"({"type":"user","toolDenialKind":"","message":{"content":[{"type":"tool_result","tool_use_id":"toolu01","content":"ok"}]}})",
         4 + (7 + 2 + 13) + 576},
        {R"({"type":"user","toolDenialKind":"permission-rule","message":{"content":[{"type":"tool_result","tool_use_id":"toolu01","content":"ok"}]}})",
         4 + (7 + 2 + 15) + 576},
        // Pieces joined into one text: max(2s, 8).
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"ab"},{"type":"image"},{"text":"zz"},{"type":"text","text":"cde"}]}]}})",
         4 + (1 + 10 + 13) + 576},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"}]}]}})",
         4 + (1 + 8 + 13) + 576},
        // Every tool result block holds its own copy of the payload (32 + 1 + 2).
        {R"({"type":"user","toolUseResult":{"k":"vv"},"message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ok"},{"type":"image"},{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})",
         4 + 2 * 16 + 576 + 2 * 35},
        // A user text item without a string text takes no slot; dropped kinds take none.
        {R"({"type":"user","message":{"content":[{"type":"text","text":5},{"type":"image"},{"text":"x"}]}})", 4},
        // An assistant item without a string type still takes one.
        {R"({"type":"assistant","message":{"content":[{}]}})", 9 + 576},
        {R"({"type":"assistant","message":{"content":[{"type":5}]}})", 9 + 576},
        {R"({"type":"user","imagePasteIds":[1,3,2.5,"x"],"message":{"content":""}})", 4 + 32},
        // Five ids take eight slots, nine sixteen; an integer beyond i64 is skipped.
        {R"({"type":"user","imagePasteIds":[1,2,3,4,5,18446744073709551615],"message":{"content":""}})", 4 + 64},
        {R"({"type":"user","imagePasteIds":[1,2,3,4,5,6,7,8,9],"message":{"content":""}})", 4 + 128},
        {R"({"type":"system","subtype":"stop_hook_summary","hookInfos":[{"command":"aaaaa"},{"command":"bbbbb"},{"durationMs":1},{"command":"ccccc"}]})",
         6 + 17 + 175},
        {R"({"type":"system","subtype":"turn_duration","durationMs":5})", 6 + 13},
        // Two file_path members of 3 and 10 bytes count 10 (plus the input kept whole).
        {R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"file_path":"abc","file_path":"abcdefghij"}}]}})",
         9 + 576 + 10 + 10087},
        {R"({"type":"assistant","message":{"usage":{"service_tier":"std"},"content":"x"},"isApiErrorMessage":0,"error":"e"})",
         9 + 3},
        {R"({"type":"assistant","message":{"usage":{},"stop_reason":"end"},"isApiErrorMessage":"y","error":"e","errorDetails":"dd"})",
         9 + 3 + 1 + 2},
        {R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"go","origin":{"kind":"agent"}}})",
         10 + 14 + 2 + 5},
        {R"({"type":"attachment","attachment":{"type":"hook_additional_context","hookName":"h","content":["ab","cd",3]}})",
         10 + 23 + 1 + 4 + 96},
        // An unrecognised type keeps the record whole: the larger of its value price
        // (32 + 4 + 7) and its owned price (16 + 32), plus 64 (key scan) and the type.
        {R"({"type":"summary"})", 48 + 64 + 7},
        {R"({"a":1})", 48 + 64},
        {R"({"type":7})", 48 + 64},
        // Strings count in the value price only: here it is the larger.
        {R"({"type":"summary","text":"a long enough summary"})", 64 + 4 + 7 + 4 + 21 + 64 + 7},
    };
    // EXPECT keeps the loop going after a mismatch, so one run reports each wrong row, identified
    // by its text.
    for (const auto& c : cases) EXPECT_EQ(entry_bytes(c.text), c.bytes) << c.text;
}

// Prices a single raw value apart from any record. The cost has up to three parts: the value
// price, 64 for the scan that looks for repeated keys, and the rebuild cost when the scan would
// find one.
TEST(Footprint, RawValueEstimate) {
    // A missing value and a JSON null both cost nothing, not even the 64 for the key scan.
    EXPECT_EQ(parse::estimate_raw_value_bytes(nullptr), (ByteEstimate{true, 0}));
    const Value null_value;
    EXPECT_EQ(parse::estimate_raw_value_bytes(&null_value), (ByteEstimate{true, 0}));
    // No repeated key: value estimate 66 plus the key scan's 64.
    const Value plain = json(R"({"ab":[null,true]})");
    // The 66 is 32 for the one member, 2 for the key "ab" and 16 for each of the two array
    // elements; null and true add nothing of their own.
    EXPECT_EQ(parse::estimate_raw_value_bytes(&plain), (ByteEstimate{true, 130}));
    // A repeated key adds the rebuild: text bound 24, collapse scratch 184.
    const Value dup = json(R"({"a":1,"a":2})");
    // Two members of 32 and two one-byte keys give 66 again. The 5224 is what
    // collapse_rebuild_bytes returns for a text bound of 24 and a scratch of 184, the third row of
    // the next test, so the two tests must change together.
    EXPECT_EQ(parse::estimate_raw_value_bytes(&dup), (ByteEstimate{true, 66 + 64 + 5224}));
    // A repeat deep inside an array counts as well.
    const Value deep = json(R"([{"k":"v","k":"w"}])");
    // 4288 is the constant term in each rebuild figure below. Exceeding the value price by more
    // than that shows that a rebuild was charged, since the key scan alone adds only 64. The exact
    // figure is left open.
    EXPECT_GT(parse::estimate_raw_value_bytes(&deep).bytes, value::estimate_value_bytes(deep) + 4288);
}

// Pins the rebuild formula for a text bound n: n, then 16n but at least 432, then 4288, 8 times n
// with its lowest bit cleared, 56, the scratch, and a buffer of 2n. With n = 24 the 16n term would
// be 384, so 432 is used. With n = 0 the buffer costs nothing; with n = 1 it costs 8 rather than
// 2.
TEST(Footprint, RebuildCostAndOverflow) {
    struct Case {
        std::uint64_t text_bound, scratch;
        ByteEstimate expected;
    };
    // 2^59 is chosen to sit just inside the limit. The n-dependent terms add up to 27 times 2^59,
    // below the 32 times 2^59 that equals 2^64. Doubling it makes 16n alone reach 2^64, and adding
    // a scratch of 8 times 2^59 brings the sum to 35 times 2^59, so each way of overflowing has
    // its own row.
    const std::uint64_t big = std::uint64_t{1} << 59;
    const Case cases[] = {
        {0, 72, {true, 432 + 4288 + 56 + 72}},
        // The lowest bit is cleared before the 8 ×; the buffer is at least 8.
        {1, 0, {true, 1 + 432 + 4288 + 56 + 8}},
        {24, 184, {true, 24 + 432 + 4288 + 192 + 56 + 184 + 48}},
        {big, 0, {true, big + 16 * big + 4288 + 8 * big + 56 + 2 * big}},
        {big * 2, 0, ByteEstimate::overflow()},       // 16n passes 2^64 - 1
        {big, big * 8, ByteEstimate::overflow()},     // the sum does
        {0, support::kU64Max, ByteEstimate::overflow()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse::detail::collapse_rebuild_bytes(c.text_bound, c.scratch), c.expected)
            << c.text_bound << " " << c.scratch;
    }
}

// Covers the lookups that the estimate uses on objects whose keys may repeat. They have to look at
// each occurrence, because a bound taken from the first one alone could fall below a longer text
// further on.
TEST(Footprint, MembersByName) {
    const Value o = json(R"({"k":1,"k":"abc","j":"zzzzzzzzzzzz","k":"abcdefghij"})");
    std::vector<Value> seen;
    // The matches come back in document order with the repeats kept, whatever their type, and the
    // "j" member between them is passed over.
    for (const Value& v : parse::members_named(o, "k")) seen.push_back(v);
    EXPECT_EQ(seen, (std::vector<Value>{Value::from_i64(1), Value::string("abc"), Value::string("abcdefghij")}));
    const Value not_object = json(R"(["k"])");
    // Asking an array for a named member gives an empty range rather than an error, even when one
    // of its elements is the string "k".
    const auto none = parse::members_named(not_object, "k");
    EXPECT_TRUE(none.begin() == none.end());
    // The longest string among the three "k" members wins, which is the last one at 10 bytes. The
    // number 1 has no text length, and the 12 bytes under "j" belong to another key.
    EXPECT_EQ(parse::max_member_text_len(o, "k"), 10u);
    // Key comparison is case-sensitive: "K" matches nothing and the length falls back to 0.
    EXPECT_EQ(parse::max_member_text_len(o, "K"), 0u);
    EXPECT_TRUE(parse::has_text_member(o, "k"));
    // Having the key is not enough: neither 5 nor null is text, so two occurrences still answer
    // false. The next line shows the same for a value that is not an object.
    EXPECT_FALSE(parse::has_text_member(json(R"({"k":5,"k":null})"), "k"));
    EXPECT_FALSE(parse::has_text_member(Value::string("k"), "k"));

    // Only the strings count: "ab" and "cde" give 5 bytes, and two entries take four slots of 24,
    // which is 96.
    EXPECT_EQ(parse::estimate_text_list_bytes(json(R"({"l":["ab",1,null,"cde"]})"), "l"), (ByteEstimate{true, 101}));
    // A fifth entry moves the list to eight slots, so the slot cost becomes 8 × 24 = 192 while the
    // texts add one byte each.
    EXPECT_EQ(parse::estimate_text_list_bytes(json(R"({"l":["a","a","a","a","a"]})"), "l"),
              (ByteEstimate{true, 5 + 192}));
    // The four-slot minimum applies only once there is a string to hold. A non-list, an empty
    // list, a list without strings and a missing member are all free.
    for (const char* none : {R"({"l":"ab"})", R"({"l":[]})", R"({"l":[1]})", R"({})"}) {
        EXPECT_EQ(parse::estimate_text_list_bytes(json(none), "l"), (ByteEstimate{true, 0})) << none;
    }
}

// When "questions", "options" or "label" is repeated, the estimate takes the dearest occurrence
// instead of adding them up. That bounds the result whichever occurrence the reader ends up using.
TEST(Footprint, QuestionsTakeTheLargestOccurrence) {
    // One counted question (4 slots) with two counted labels (4 slots).
    const std::string first =
        R"([{"question":"Q1","header":"hh","options":[{"label":"A"},{"label":"BB"},{"label":5},"x"]},{"header":"no question"}])";
    // Four question slots of 80 give 320, "Q1" and "hh" give 2 each, four label slots of 24 give
    // 96, and "A" with "BB" gives 3, in total 423. The entry that has a header but no question
    // text adds nothing, not even its header.
    EXPECT_EQ(parse::estimate_questions_bytes(json(R"({"questions":)" + first + "}")),
              (ByteEstimate{true, 320 + 2 + 2 + 96 + 3}));
    // The occurrences are priced separately: 423 for the first, 0 for the string "x", and 320 + 2
    // = 322 for the last. The result is the largest, so it stays at 423.
    EXPECT_EQ(parse::estimate_questions_bytes(
                  json(R"({"questions":)" + first + R"(,"questions":"x","questions":[{"question":"a"},{"question":"b"}]})")),
              (ByteEstimate{true, 423}));
    // Repeated options and labels: the larger list, the longer label.
    const Value item = json(R"({"question":"q","options":[{"label":"abc"}],"options":[{"label":"a"},{"label":"b","label":"cdefgh"}]})");
    // The first option list costs 96 + 3 = 99. The second costs 96 + 1 + 6 = 103, since its second
    // option is charged for "cdefgh" and not also for "b".
    EXPECT_EQ(parse::estimate_options_bytes(item), (ByteEstimate{true, 96 + 1 + 6}));
    // The same item inside a full list adds its question slots and its one-byte question to the
    // 103. The std::string wrapper is what makes the + a concatenation, since two string literals
    // cannot be added.
    EXPECT_EQ(parse::estimate_questions_bytes(json(R"({"questions":[)" + std::string(R"({"question":"q","options":[{"label":"abc"}],"options":[{"label":"a"},{"label":"b","label":"cdefgh"}]})") + "]}")),
              (ByteEstimate{true, 320 + 1 + 103}));
    for (const char* none : {R"({})", R"({"questions":{}})", R"({"questions":[{"header":"h"}]})", R"("questions")"}) {
        EXPECT_EQ(parse::estimate_questions_bytes(json(none)), (ByteEstimate{true, 0})) << none;
    }
}

// ---- The accounted size of what the reader built, by fixed figures ----

model::EntryMeta meta(bool sidechain = false) {
    model::EntryMeta m;
    m.uuid = "u1";           // 2
    m.session_id = "sess";   // 4
    m.cwd = "/w";            // 2
    m.is_sidechain = sidechain;
    return m;
}

// Checks the price of each block kind on its own. The first figure holds texts and list slots, the
// second the value estimate of any JSON the block keeps, so the two can be told apart in a
// failure.
TEST(Footprint, ContentBlockBytes) {
    model::ToolUseBlock use;
    use.id = "toolu_1";     // 7
    use.name = "Ask";       // 3
    use.file_path = "a/b";  // 3
    // One question is still charged as four slots of 80, and its two labels as four slots of 24,
    // just as in the estimate.
    use.questions = std::vector<model::Question>{{"Why?", std::string("hd"), false, {"yes", "no"}}};
    use.input = json(R"({"a":"xy"})");  // 32 + 1 + 2
    model::ToolResultBlock result;
    result.tool_use_id = "toolu_1";
    result.content = "done";
    result.denial_kind = std::string("user");
    // No denial kind is set, so only the one-byte id is charged. The estimate counts a 13-byte
    // default text in the corresponding place, which is one reason it can lie above the accounted
    // size.
    model::ToolResultBlock bare;
    bare.tool_use_id = "t";
    const std::vector<std::pair<model::ContentBlock, parse::BlockBytes>> cases = {
        {model::TextBlock{"hello"}, {5, 0}},
        {model::ThinkingBlock{"hmm"}, {3, 0}},
        // 7 + 3 + 3; question list 4 slots × 80; "Why?" 4, labels 4 slots × 24 + 3 + 2, header 2
        {use, {13 + 320 + 4 + 96 + 5 + 2, 35}},
        {result, {7 + 4 + 4, 0}},
        {bare, {1, 0}},
        {model::FallbackBlock{"m1", "model-2"}, {9, 0}},
        {model::OtherBlock{"image", json(R"(["ab"])")}, {5, 18}},
    };
    // The variant's index is printed to tell which kind of block failed. BlockBytes is compared
    // whole, so a byte moved from one figure to the other is an error even if the total is right.
    for (const auto& [block, bytes] : cases) EXPECT_EQ(parse::content_block_bytes(block), bytes) << block.index();
    // A text's charge is its length, whatever buffer holds it.
    model::TextBlock roomy{"abc"};
    roomy.text.reserve(4096);
    EXPECT_EQ(parse::content_block_bytes(roomy).bytes, 3u);
}

// Checks whole entries as the reader would leave them, with the structures filled in by hand so
// that the figures do not depend on parsing. The figures use the same slot sizes and capacity
// steps as the estimate; otherwise the bound tested further down could not hold.
TEST(Footprint, AccountedBytesCountTextsListSlotsAndValues) {
    // A user entry: its envelope's texts (8), its text (5) and 8 per image id slot (4 slots).
    model::UserEntry u;
    u.meta = meta();
    u.content = std::string("hello");
    u.image_paste_ids = std::vector<std::int64_t>{1, 2};
    u.mcp_meta = json(R"({"k":"vv"})");
    EXPECT_EQ(parse::record_accounted_bytes(u), (parse::EntryBytes{8 + 5 + 4 * 8, 32 + 1 + 2}));

    // An assistant entry with one text block and one tool use: 4 block slots of 144, the
    // texts, and the tool input's value estimate apart.
    model::AssistantEntry a;
    a.meta = meta();
    a.model = "m1";
    a.blocks.push_back(model::TextBlock{"abc"});
    model::ToolUseBlock use;
    use.id = "t1";
    use.name = "Bash";
    use.input = json(R"({"command":"ls"})");
    a.blocks.push_back(use);
    // The first figure is 8 for the envelope, 2 for "m1", 576 for the block slots, 3 for "abc", 2
    // for "t1" and 4 for "Bash". The input is kept out of it: 32 for its member, 7 for "command"
    // and 2 for "ls".
    EXPECT_EQ(parse::record_accounted_bytes(a), (parse::EntryBytes{8 + 2 + 4 * 144 + 3 + 2 + 4, 32 + 7 + 2}));

    // Values kept whole are priced by the owned estimate.
    model::OtherEntry other{"weird", json(R"({"a":[1,2]})")};
    // 96 is 16 + 32 for the object with one member plus 16 + 2 × 16 for the array inside it. The
    // plain value price would give only 65, so pricing a whole kept record by that would
    // undercount it.
    EXPECT_EQ(parse::record_accounted_bytes(other), (parse::EntryBytes{5, 96}));

    model::SystemEntry sys;
    sys.meta = meta();
    sys.subtype = "stop_hook_summary";
    model::StopHookSummary summary;
    summary.hook_infos.push_back(model::HookInfo{"run", std::nullopt});
    summary.hook_errors = {"e1"};
    sys.detail = summary;
    // After the envelope and the 17-byte subtype come four hook slots of 40 with "run", then four
    // string slots of 24 with "e1". An absent duration adds nothing, and no JSON is kept, so the
    // second figure is 0.
    EXPECT_EQ(parse::record_accounted_bytes(sys), (parse::EntryBytes{8 + 17 + 4 * 40 + 3 + 4 * 24 + 2, 0}));

    // Only "sess" and "plan" are charged. The estimate also counts the record's type text, so it
    // lies above this figure for the same kind of line.
    EXPECT_EQ(parse::record_accounted_bytes(model::ModeEntry{"sess", model::ModeChannel::mode, "plan"}), (parse::EntryBytes{8, 0}));

    // A value the reader rebuilt adds its value estimate and its collapsed text.
    value::RawValueTally tally;
    // Each rebuilt entry pairs a value with the length of its collapsed text. Both are added to
    // the second figure, 35 for the value and 10 for the text, on top of what the record itself
    // costs.
    tally.rebuilt.emplace_back(json(R"({"k":"vv"})"), 10);
    EXPECT_EQ(parse::record_accounted_bytes(other, tally), (parse::EntryBytes{5, 96 + 32 + 1 + 2 + 10}));
}

// The envelope members shared by the long lines below. It is a macro so that the preprocessor can
// place it between adjacent string literals, which the compiler then joins into one. It has no
// comma at either end; each line using it must supply them.
#define ENV R"("uuid":"3f1c9a2e-0b7d-4c55-9e61-8a2f4d7b1c03","sessionId":"9d8e7f60-1a2b-4c3d-8e9f-0a1b2c3d4e5f","timestamp":"2025-06-01T12:34:56.789Z")"
// The fuller envelope starts with ENV and adds the optional texts, so that lines with and without
// them are both priced. Like ENV it ends without a comma.
#define ENV_FULL                                                                                              \
    ENV R"(,"parentUuid":"11111111-2222-4333-8444-555555555555","cwd":"/home/dev/projects/widget","gitBranch":"feature/parser",)" \
        R"("version":"2.0.14","entrypoint":"cli","userType":"external","slug":"quiet-harbor-lamp","isSidechain":false)"

// Each line is checked twice over: the estimate must be at least the accounted size of the row
// read from it, and reading from simdjson tokens must agree exactly with reading from the parsed
// tree.
TEST(Footprint, EstimateBoundsWhatTheReaderBuilds) {
    // Spliced into one user line at two places, after "Error: " in toolUseResult and at the start
    // of the tool result's content, so both carry the same wording.
    const std::string banner =
        "The user doesn't want to proceed with this tool use. The tool use was rejected";
    // Several lines repeat a key with texts of different lengths or give a member the wrong type,
    // since those are the cases where a too simple estimate would fall short. A line added here
    // must be one the reader accepts, as a read error stops the whole test.
    const std::vector<std::string> lines = {
        // user: text, blocks, tool results
        R"({"type":"user",)" ENV_FULL R"(,"promptId":"p-77","promptSource":"typed","message":{"role":"user","content":"Please fix the failing test in parser.cpp"}})",
        R"({"type":"user",)" ENV R"(,"mcpMeta":{"server":"docs","server":"docs-v2","args":{"q":"x","q":"yy"}},"message":{"content":"x"}})",
        R"({"type":"user",)" ENV_FULL R"(,"imagePasteIds":[1,2,3,4,5],"queuePriority":"next","mcpMeta":{"server":"docs","args":[1,"two"]},)"
        R"("permissionMode":"acceptEdits","interruptedMessageId":"m-1","message":{"role":"user","content":[)"
        R"({"type":"text","text":"Here is the screenshot"},{"type":"image","source":{"data":"AAAA"}},{"type":"text","text":"and the log"}]}})",
        R"({"type":"user",)" ENV_FULL R"(,"sourceToolUseID":"toolu_01","sourceToolAssistantUUID":"a-9",)"
        R"("toolUseResult":{"stdout":"ok\n","stderr":"","interrupted":false,"isImage":false,"isAsync":false},)"
        R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01A","content":"total 8\ndrwxr-xr-x  2 dev dev 4096 ."},)"
        R"({"type":"tool_result","tool_use_id":"toolu_01B","is_error":false,"content":[{"type":"text","text":"first part "},{"type":"image"},{"type":"text","text":"second"}]}]}})",
        R"({"type":"user",)" ENV R"(,"toolUseResult":"Error: )" + banner + R"(","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_02","is_error":true,"content":")" + banner + R"( because"}]}})",
        R"({"type":"user",)" ENV R"(,"toolDenialKind":"permission-rule","toolUseResult":{"file":{"path":"a","path":"bb"},"numLines":3},)"
        R"("message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":1,"content":[]},{"type":"tool_result","tool_use_id":"u","content":[{"type":"text","text":"x"}]}]}})",
        R"({"type":"user",)" ENV R"(,"promptId":"short","promptId":"a-much-longer-prompt-id","message":{"content":[{"type":"text","text":"dup"},{"type":"text","text":7},{"type":"tool_result","tool_use_id":"","content":""}]},"message":{"content":"x"}})",
        // assistant: text, thinking, tool uses with questions and repeated keys, fallback, others
        R"({"type":"assistant",)" ENV_FULL R"(,"requestId":"req_011CPQ","message":{"id":"msg_01","model":"tv-large-4","role":"assistant","stop_reason":"end_turn",)"
        R"("usage":{"input_tokens":12,"output_tokens":345,"cache_read_input_tokens":0,"cache_creation_input_tokens":7,"service_tier":"standard","inference_geo":"eu"},)"
        R"("content":[{"type":"thinking","thinking":"Let me look at the parser first.","signature":"sig"},{"type":"text","text":"I'll read the file."}]}})",
        R"({"type":"assistant",)" ENV R"(,"message":{"model":"tv-large-4","content":[{"type":"tool_use","id":"toolu_02","name":"AskUserQuestion","input":{)"
        R"("questions":[{"question":"Which database?","header":"DB","multiSelect":false,"options":[{"label":"SQLite","description":"embedded"},{"label":"Postgres"},{"label":7}]},)"
        R"({"question":"Run migrations?","options":[{"label":"Yes"},{"label":"Later"}]},{"header":"orphan"},{"question":"a"},{"question":"b"},{"question":"c"}]}},)"
        R"({"type":"tool_use","id":"toolu_08","name":"Task","input":{"subagent_type":"explorer","file_path":"/x/y","prompt":"Find the callers"}}]}})",
        R"({"type":"assistant",)" ENV R"(,"message":{"model":"tv-large-4","content":[{"type":"tool_use","id":"toolu_03","name":"AskUserQuestion","input":{)"
        R"("questions":[{"question":"Which database?","header":"DB","multiSelect":false,"options":[{"label":"SQLite","description":"embedded"},{"label":"Postgres"},{"label":7}]},)"
        R"({"question":"Run migrations?","question":"Run the migrations now?","options":[{"label":"Yes"}],"options":[{"label":"Yes","label":"Yes, now"},{"label":"Later"}]},{"header":"orphan"}],)"
        R"("questions":[{"question":"q"},{"question":"r"},{"question":"s"},{"question":"t"},{"question":"u"}]}}]}})",
        R"({"type":"assistant",)" ENV R"(,"forkedFrom":"sess-0","message":{"model":"m","content":[)"
        R"({"type":"tool_use","id":"toolu_04","name":"Edit","input":{"file_path":"/a","file_path":"/home/dev/projects/widget/src/parser.cpp","old_string":"x","new_string":"y"}},)"
        R"({"type":"tool_use","id":"toolu_05","name":"Task","input":{"subagent_type":"explorer","run_in_background":true,"prompt":"Find the callers"}},)"
        R"({"type":"tool_use","id":"toolu_06","name":"Odd","input":"just text"},{"type":"tool_use","id":"toolu_07","name":"Odder","input":[1,{"a":1,"a":2}]}]}})",
        R"({"type":"assistant",)" ENV R"(,"attributionPlugin":"fmt","attributionSkill":"","attributionMcpServer":"docs","attributionMcpTool":"search",)"
        R"("isApiErrorMessage":true,"error":"rate_limit","errorDetails":"429 Too Many Requests","apiErrorStatus":429,)"
        R"("message":{"model":"<synthetic>","usage":{"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,"cache_creation_input_tokens":0},"content":[)"
        R"({"type":"fallback","from":{"model":"tv-large-4"},"to":{"model":"tv-medium-4"}},)"
        R"({"type":"server_tool_use","id":"srv_1","input":{"query":"a","query":"bb"}},{"type":"redacted_thinking","data":"xyz"}]}})",
        R"({"type":"assistant",)" ENV R"(,"message":{"model":"m","content":[]}})",
        // system subtypes
        R"({"type":"system",)" ENV_FULL R"(,"subtype":"turn_duration","durationMs":5400,"messageCount":12,"level":"info"})",
        R"({"type":"system",)" ENV R"(,"subtype":"stop_hook_summary","hookCount":3,"hookInfos":[{"command":"npm test","durationMs":120},{"durationMs":1},{"command":"lint --fix"}],)"
        R"("hookErrors":["exit 1","timeout",3],"hookAdditionalContext":["ctx"],"preventedContinuation":true,"stopReason":"blocked by hook","toolUseID":"toolu_09","content":"Stop hooks ran"})",
        R"({"type":"system",)" ENV R"(,"subtype":"compact_boundary","content":"Conversation compacted","logicalParentUuid":"lp-1",)"
        R"("compactMetadata":{"trigger":"auto","preTokens":150000,"preCompactDiscoveredTools":["Read","Grep","Bash"],)"
        R"("preservedSegment":{"headUuid":"h-1","anchorUuid":"a-1","tailUuid":"t-1"},)"
        R"("preservedMessages":{"anchorUuid":"a-2","uuids":["u1","u2","u3","u4","u5"],"allUuids":["u1","u2","u3","u4","u5","u6","u7","u8","u9"]}}})",
        R"({"type":"system",)" ENV R"(,"subtype":"compact_boundary","compactMetadata":"not an object"})",
        R"({"type":"system",)" ENV R"(,"subtype":"model_refusal_fallback","apiRefusalCategory":"cyber","apiRefusalExplanation":"declined",)"
        R"("trigger":"refusal","direction":"down","originalModel":"tv-large-4","fallbackModel":"tv-medium-4","retractedMessageUuids":["r1","r2"],"refusedUserMessageUuid":"ru-1"})",
        R"({"type":"system",)" ENV R"(,"subtype":"informational","content":"Plan mode on","level":"notice","extra":{"k":[1,2,{"z":"zz"}],"k":{}}})",
        R"({"type":"system",)" ENV R"(,"subtype":"api_error","level":"error","cause":{"code":"ECONNRESET"},"retryInMs":500,"retryAttempt":2})",
        // attachments of every listed type, an unknown one and malformed ones
        R"({"type":"attachment",)" ENV_FULL R"(,"attachment":{"type":"hook_success","hookName":"PostToolUse:Edit","hookEvent":"PostToolUse","toolUseID":"toolu_04",)"
        R"("command":"prettier --write","content":"formatted","stdout":"1 file","stderr":"","exitCode":0,"durationMs":88}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"hook_cancelled","hookName":"Stop","hookEvent":"Stop","command":"sleep 100","timedOut":true,"timeoutMs":60000}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"hook_blocking_error","hookName":"PreToolUse:Bash","hookEvent":"PreToolUse","toolUseID":"toolu_10",)"
        R"("blockingError":{"blockingError":"rm -rf refused","command":"guard.sh","command":"guard-v2.sh"}}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"hook_blocking_error","hookName":"PreToolUse:Bash","blockingError":{"blockingError":"no","command":"guard.sh"}}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"async_hook_response","hookName":"Notify","stdout":"sent","response":{"ok":true,"ids":[1,2,3]}}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"hook_non_blocking_error","hookName":"SessionStart","hookEvent":"SessionStart","command":"setup.sh","stdout":"","stderr":"warn: x","exitCode":2}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"hook_additional_context","hookName":"UserPromptSubmit","hookEvent":"UserPromptSubmit","content":["Today is Monday","Branch is dirty",null]}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"async_hook_response","hookName":"Notify","hookEvent":"Notification","processId":"4242","stdout":"sent","stderr":"",)"
        R"("exitCode":0,"response":{"ok":true,"ids":[1,2,3],"ok":false}}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"queued_command","prompt":"also run the linter","commandMode":"prompt","origin":{"kind":"human"}}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"deferred_tools_delta","addedNames":["mcp__docs__search","mcp__docs__fetch"],"removedNames":["OldTool"]}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"file","filename":"/tmp/a.txt","content":{"type":"text","file":{"filePath":"/tmp/a.txt","content":"hello"}}}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":9,"content":"x"}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":["not","an","object"]})",
        // mode, permission mode, unknown types, repeated keys at the top
        R"({"type":"mode","sessionId":"9d8e7f60","mode":"plan"})",
        R"({"type":"permission-mode","sessionId":"9d8e7f60","permissionMode":"bypassPermissions"})",
        R"({"type":"file-history-snapshot","messageId":"m-1","snapshot":{"trackedFileBackups":{"a.txt":{"version":1}},"timestamp":"2025-06-01T00:00:00Z"},"isSnapshotUpdate":false})",
        R"({"type":"summary","summary":"Parser fixes","summary":"Parser fixes and tests","leafUuid":"l-1"})",
        R"({"type":"queue-operation","operation":"enqueue","content":"next"})",
    };
    for (const std::string& text : lines) {
        const Value record = json(text);
        const ByteEstimate estimate = estimate_entry_bytes(record);
        ASSERT_TRUE(estimate.fits) << text;
        // The reader records the values it rebuilt in the tally, and their cost is part of the
        // accounted size. It has to be fresh for each line, or rebuilds from earlier lines would
        // be charged again.
        value::RawValueTally tally;
        auto read = parse::read_transcript_entry(record, tally);
        ASSERT_TRUE(read.ok()) << text << " -> " << read.error().message;
        // The total of both figures is compared with >= because the estimate is an upper bound. It
        // counts things the built row may not hold, such as the record's type text or a default
        // denial kind.
        EXPECT_GE(estimate.bytes, parse::record_accounted_bytes(read.value(), tally).total()) << text;

        // Read in place from the line's tokens, the line gives the same numbers and the same
        // row as the tree the line parser builds from it.
        const std::optional<Value> tree = value::parse_json_value(text);
        ASSERT_TRUE(tree.has_value()) << text;
        // A simdjson element points into the document of the parser that made it and is valid only
        // until that parser parses again. The reads through dom below therefore stay within this
        // iteration.
        simdjson::dom::element root;
        ASSERT_EQ(value::tokenise_line(text, 0, root), value::LineTokens::dom) << text;
        const value::DomNode dom(root);
        const ByteEstimate from_tokens = estimate_entry_bytes(dom);
        const ByteEstimate from_tree = estimate_entry_bytes(*tree);
        // Unlike the bound above, this must be an equality: a line has to get the same overflow
        // flag and the same number whichever form it is priced from. The two value prices
        // underneath are compared for the same reason.
        EXPECT_EQ(std::pair(from_tokens.fits, from_tokens.bytes), std::pair(from_tree.fits, from_tree.bytes)) << text;
        EXPECT_EQ(value::estimate_owned_value_bytes(dom), value::estimate_owned_value_bytes(*tree)) << text;
        EXPECT_EQ(value::estimate_value_bytes(dom), value::estimate_value_bytes(*tree)) << text;
        // Each reading gets its own tally. With a shared one the rebuilt values of both would be
        // mixed, and the comparison of accounted sizes at the end would mean nothing.
        value::RawValueTally tree_tally;
        value::RawValueTally dom_tally;
        auto tree_row = parse::read_entry_value(*tree, tree_tally);
        auto dom_row = parse::read_entry_value(dom, dom_tally);
        ASSERT_TRUE(tree_row.ok() && dom_row.ok()) << text;
        // A successful read may still yield no row. Both forms must agree on that before either
        // optional is dereferenced, and with no row there is nothing further to compare.
        ASSERT_EQ(tree_row.value().has_value(), dom_row.value().has_value()) << text;
        if (!tree_row.value()) continue;
        EXPECT_EQ(*dom_row.value(), *tree_row.value()) << text;
        // Equal rows are not enough: the tallies also feed the accounted size, so this flag and
        // the totals computed with each row's own tally must match as well.
        EXPECT_EQ(dom_tally.shares_content, tree_tally.shares_content) << text;
        EXPECT_EQ(parse::record_accounted_bytes(*dom_row.value(), dom_tally),
                  parse::record_accounted_bytes(*tree_row.value(), tree_tally))
            << text;
    }
}

// A JSON text of small containers nested a few deep, with scalars, short strings and now
// and then a repeated key: the shapes whose owned price outgrows their value price.
std::string random_kept_json(std::mt19937_64& rng, int depth) {
    // Returns a number from 0 to n - 1, so n must not be zero.
    const auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    const unsigned kind = depth >= 9 ? 3 + pick(3) : pick(6);
    if (kind == 0 || kind == 1) {
        std::string out = "[";
        // A kind 1 array in the top two levels can have up to 23 elements, any other at most 2.
        // Wide arrays at each level would multiply the text out of hand. The count is drawn once,
        // and zero gives "[]".
        for (unsigned n = pick(kind == 1 && depth < 2 ? 24 : 3); n > 0; --n) {
            out += random_kept_json(rng, depth + 1);
            // The loop counts down, so n is 1 for the last element and no comma follows it. JSON
            // does not permit a trailing comma.
            if (n > 1) out += ',';
        }
        return out + "]";
    }
    if (kind == 2) {
        // With only four keys to draw from, repeats are common. For an object of four members just
        // 24 of the 256 possible draws have distinct keys, so about nine in ten contain a repeat.
        static const char* const kKeys[] = {"line", "col", "a", "k"};
        std::string out = "{";
        for (unsigned n = pick(5); n > 0; --n) {
            out += '"' + std::string(kKeys[pick(4)]) + "\":" + random_kept_json(rng, depth + 1);
            if (n > 1) out += ',';
        }
        return out + "}";
    }
    // Some leaves are small containers themselves, so even a value cut off at the depth limit can
    // nest up to two levels further.
    static const char* const kScalars[] = {"1", "2.5", "null", "true", "\"s\"", "[]", "{}", "[[1,2]]",
                                           R"({"line":1,"col":2})"};
    // The number of leaves is computed from the array's size, so the list can grow without a
    // second number to keep in step.
    return kScalars[pick(sizeof kScalars / sizeof *kScalars)];
}

// Applies the bound to generated values in each place where a record keeps JSON as it is. There
// the accounted size uses the owned price, which for nested small containers can exceed the value
// price.
TEST(Footprint, EstimateBoundsValuesKeptWhole) {
    // The six places a read entry keeps a value whole; @ stands for the value.
    const std::vector<std::string> shapes = {
        R"({"type":"file-history-snapshot",)" ENV R"(,"snapshot":@})",
        R"({"type":"system",)" ENV R"(,"subtype":"brand_new","content":"c","detail":@})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"diagnostics","files":@}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"deferred_tools_delta","addedNames":["A"],"extra":@}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"hook_blocking_error","hookName":"h","blockingError":@}})",
        R"({"type":"attachment",)" ENV R"(,"attachment":{"type":"async_hook_response","processId":"9","response":@}})",
    };
    // The fixed seed makes a failing record come up again on the next run of the same build.
    std::mt19937_64 rng(20250601);
    for (int round = 0; round < 200; ++round) {
        // One value is used in all six shapes, so a failure in only some of them points to the
        // place in the record rather than to the value. The 200 rounds make 1200 records.
        const std::string kept = random_kept_json(rng, 0);
        for (const std::string& shape : shapes) {
            // The shape is copied first because it serves again in later rounds. The search runs
            // before the value is inserted.
            std::string text = shape;
            text.replace(text.find('@'), 1, kept);
            const Value record = json(text);
            value::RawValueTally tally;
            auto read = parse::read_transcript_entry(record, tally);
            ASSERT_TRUE(read.ok()) << text;
            const std::uint64_t accounted = parse::record_accounted_bytes(read.value(), tally).total();
            const ByteEstimate from_tree = estimate_entry_bytes(record);
            ASSERT_TRUE(from_tree.fits) << text;
            // The message holds the complete generated line, which can be moved into the fixed
            // list above to keep the case.
            EXPECT_GE(from_tree.bytes, accounted) << text;
            simdjson::dom::element root;
            ASSERT_EQ(value::tokenise_line(text, 0, root), value::LineTokens::dom) << text;
            const ByteEstimate from_tokens = estimate_entry_bytes(value::DomNode(root));
            // Here the tokens are compared with the fixture's tree, the same one the bound was
            // checked on, so the bound carries over to lines priced straight from their tokens.
            EXPECT_EQ(std::pair(from_tokens.fits, from_tokens.bytes), std::pair(from_tree.fits, from_tree.bytes)) << text;
        }
    }
}

}  // namespace
