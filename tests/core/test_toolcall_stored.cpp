// Tests of the stored tool call: every variant round-trips byte for byte, the size pass
// counts what the writers write and fails at the same piece, and stored texts give the
// exact reading errors with their positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/core/codec_fixture.hpp"
#include "tests/core/random_tool_calls.hpp"
#include "core/codec/reader.hpp"
#include "core/codec/record.hpp"
#include "core/support/json_writer.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/stored.hpp"
#include "core/value/value.hpp"

namespace rz::core::toolcall::stored {
namespace {

using codec::with_position;
using value::Value;
using support::LimitedJsonWriter;
using support::OutputLimit;
using support::RecordBuffer;
using support::RecordCounter;

// Parses literal JSON for use as an expected or input Value. The option keeps each number's own
// spelling, which the byte comparisons rely on for texts such as 2.50 or -3e2. A text that does
// not parse is reported without stopping the test, and a default Value goes back to the caller in
// its place.
Value J(std::string_view text) {
    auto v = value::parse_json_text(text, {.keep_number_text = true});
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : Value();
}

// Gives the stored text of one call without any byte limit. The other tests take this string as
// the reference that the limited writer and the counter are compared with.
std::string buffered(const ToolCall& call) {
    std::string out;
    buffer_tool_call_json(call, out);
    return out;
}

// Fills name and raw, which each call record here has, and leaves the other members at their
// defaults. A test that sets nothing more therefore sees those defaults in the text, for example
// "file_path":"" and "edits":[] for a bare MultiEditCall.
template <class R>
R base(std::string name, Value raw) {
    R r;
    r.name = std::move(name);
    r.raw = std::move(raw);
    return r;
}

// Calls of every variant, with absent and present optionals, escapes, nested values and
// the edge values of the Parts.
std::vector<ToolCall> sample_calls() {
    // Each emplace_back below copies the local record into the list. A block can therefore go on
    // changing the same record and append it again: the later sample keeps what was set before and
    // differs just in the members assigned in between.
    std::vector<ToolCall> out;
    {
        auto c = base<BashCall>("Bash", J(R"j({"command":"ls -l","timeout":5})j"));
        c.command = "ls -l";
        c.timeout = J("5");
        out.emplace_back(c);
        // The name differs from the variant on purpose: the stored tag must come from the record's
        // type, so a BashCall named Execute still has to come back as a BashCall with its name
        // intact.
        auto d = base<BashCall>("Execute", Value());
        d.command = "";
        d.timeout = J(R"j("60s")j");
        // The nested value holds 2.50 and -3e2, spellings that a conversion to double and back
        // would turn into 2.5 and -300. They come out the same only if the number text itself is
        // carried through.
        d.description = J(R"j({"a":[1,2.50,-3e2]})j");
        d.run_in_background = J("1");
        out.emplace_back(d);
    }
    // replace_all of an EditCall holds a JSON value and not a bool, so null, a string and a number
    // must survive as well as the two booleans. Here null is a present value, not a missing one.
    for (const char* ra : {"false", "true", "null", R"j("yes")j", "1"}) {
        auto c = base<EditCall>("Edit", J(R"j({"file_path":"a"})j"));
        c.file_path = "a.txt";
        // One string covers the short escapes, a control byte without a short escape and a
        // non-ASCII letter. The space after \x01 is needed: hex escapes in C++ take as many hex
        // digits as follow, so a digit or a letter from a to f there would change the byte.
        c.old = "quote\" backslash\\ tab\t ctl\x01 nl\n é";
        c.new_ = "";
        c.replace_all = J(ra);
        out.emplace_back(c);
    }
    {
        auto c = base<MultiEditCall>("MultiEdit", J("{}"));
        c.file_path = "m.txt";
        out.emplace_back(c);
        // The first and third spans are equal, so a list that dropped duplicates or changed the
        // order would no longer compare equal after reading.
        c.edits = {EditSpan{"a", "b", false}, EditSpan{"", "\n", true}, EditSpan{"a", "b", false}};
        out.emplace_back(c);
    }
    {
        auto c = base<WriteCall>("Create", J(R"j({"file_path":"a.txt","content":"hi"})j"));
        c.file_path = "a.txt";
        c.content = "";
        out.emplace_back(c);
    }
    {
        auto c = base<ReadCall>("Read", J("[]"));
        c.file_path = "r.txt";
        out.emplace_back(c);
        // offset and limit keep whatever JSON stands there: a fraction and a quoted number must
        // both survive without being turned into integers.
        c.offset = J("1.5");
        c.limit = J(R"j("10")j");
        out.emplace_back(c);
    }
    {
        auto c = base<NotebookEditCall>("NotebookEdit", J("{}"));
        c.notebook_path = "n.ipynb";
        c.new_source = "print(1)";
        c.cell_id = J("3");
        c.edit_mode = J(R"j({"mode":"replace"})j");
        out.emplace_back(c);
    }
    {
        auto c = base<GrepCall>("Grep", J("{}"));
        c.pattern = "fo+";
        c.path = J("7");
        c.output_mode = J(R"j("content")j");
        out.emplace_back(c);
    }
    {
        auto c = base<GlobCall>("Glob", J(R"j("**/*.rs")j"));
        c.pattern = "**/*.rs";
        out.emplace_back(c);
        c.path = J(R"j(["a"])j");
        out.emplace_back(c);
    }
    {
        auto c = base<TaskCall>("Agent", J("{}"));
        c.prompt = "do it";
        c.agent_type = J(R"j("general")j");
        c.model = J("false");
        c.agent_name = J("{}");
        c.run_in_background = J(R"j("yes")j");
        out.emplace_back(c);
    }
    {
        // With nothing but name and raw set, this sample has all its optional members absent; the
        // second copy then sets several of them.
        auto c = base<WorkflowCall>("Workflow", J("{}"));
        out.emplace_back(c);
        c.script = J(R"j("run()")j");
        c.workflow_name = J(R"j("deploy")j");
        c.args = J("[1,{}]");
        c.resume_from_run_id = J("42");
        out.emplace_back(c);
    }
    {
        auto c = base<SkillCall>("Skill", J("{}"));
        c.skill = "pdf";
        out.emplace_back(c);
        c.args = J(R"j({"x":1})j");
        out.emplace_back(c);
    }
    {
        auto c = base<TaskCreateCall>("TaskCreate", J("{}"));
        c.subject = "";
        c.description = J("[1]");
        out.emplace_back(c);
    }
    {
        auto c = base<TaskUpdateCall>("TaskUpdate", J("{}"));
        c.task_id = "1";
        c.status = J(R"j({"s":"done"})j");
        out.emplace_back(c);
    }
    {
        auto c = base<ExitPlanModeCall>("ExitSpecMode", J("{}"));
        c.plan = "# Plan\n1. do";
        out.emplace_back(c);
    }
    {
        auto c = base<CodeModeCall>("exec", J(R"j({"cmd":"ls"})j"));
        // The source is itself JSON text. It has to be stored as an escaped string and read back
        // as a string, never embedded as an object.
        c.source = R"j({"not":"json"})j";
        out.emplace_back(c);
    }
    {
        auto c = base<ApplyPatchCall>("apply_patch", J(R"j("*** Begin Patch")j"));
        out.emplace_back(c);
        // The three edits cover the shapes of a patch: an addition whose hunk has an empty old
        // side, an update with a move path and two hunks, and a deletion with no hunks.
        c.edits = {PatchEdit{"new.txt", PatchKind::Add, std::nullopt, {Hunk{"", "hi\n"}}},
                   PatchEdit{"src/x.txt", PatchKind::Update, "src/y.txt", {Hunk{"a", "b"}, Hunk{"c", "d"}}},
                   PatchEdit{"old.txt", PatchKind::Delete, std::nullopt, {}}};
        out.emplace_back(c);
    }
    {
        // raw is null and both optionals are absent in the first copy. Absent optionals are also
        // written as null, so reading must tell the two cases apart by the member's type.
        auto c = base<UpdatePlanCall>("update_plan", Value());
        out.emplace_back(c);
        c.plan = J(R"j([{"step":"a","status":"pending"}])j");
        c.explanation = "why";
        out.emplace_back(c);
    }
    {
        auto c = base<WriteStdinCall>("write_stdin", J(R"j({"session_id":7,"chars":"y"})j"));
        c.chars = J(R"j("y")j");
        c.session_id = 7;
        out.emplace_back(c);
        // The lowest and highest 64-bit values catch any narrowing or passage through double. The
        // zero in yield_time_ms checks that a present 0 is not taken for an absent value.
        c.session_id = std::numeric_limits<std::int64_t>::min();
        c.yield_time_ms = 0;
        c.max_output_tokens = std::numeric_limits<std::int64_t>::max();
        out.emplace_back(c);
        // The record still carries yield_time_ms 0 and the maximum token count from the copy
        // before, so this sample adds a small negative session_id to them.
        c.session_id = -5;
        out.emplace_back(c);
    }
    {
        auto c = base<SpanEditCall>("mcp__ed__put", J("{}"));
        c.file_path = "f";
        out.emplace_back(c);
        // An empty new_ is a different call from one without new_: the first is written as "" and
        // the second as null, and the two must not merge on reading.
        c.new_ = "";
        out.emplace_back(c);
    }
    {
        auto c = base<OtherCall>("mcp__docs__search", Value());
        out.emplace_back(c);
        c.error = "bad input";
        out.emplace_back(c);
    }
    return out;
}

// ---- Writing ----

TEST(ToolCallStoredWrite, EveryVariantRoundTripsByteForByte) {
    // Each sample goes through reading, rewriting, limited writing and counting, with the
    // unlimited text as the common reference. The seen flags make sure that a variant missing from
    // the samples does not pass unnoticed.
    const auto calls = sample_calls();
    std::vector<bool> seen(kToolCallVariantCount, false);
    for (const ToolCall& call : calls) {
        seen[call.index()] = true;
        const std::string text = buffered(call);
        auto back = read_tool_call(text);
        // This has to stop the test on failure, since the following lines dereference the result.
        ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message;
        EXPECT_EQ(back->index(), call.index()) << text;
        // Comparing the records catches lost or changed members, while writing the record again
        // catches differences in the text that equality of the records might not show.
        EXPECT_TRUE(*back == call) << text;
        EXPECT_EQ(buffered(*back), text);

        // The same call is now written through the limited writer into a record buffer and then
        // counted through a counter. With the budget at the highest 64-bit value the writer's
        // limit cannot be reached, so both must succeed and agree with the reference text.
        RecordBuffer buf;
        LimitedJsonWriter bw(buf, support::kU64Max);
        ASSERT_TRUE(write_tool_call_json(call, bw).ok());
        EXPECT_EQ(buf.bytes, text);
        RecordCounter counter;
        LimitedJsonWriter cw(counter, support::kU64Max);
        ASSERT_TRUE(measure_tool_call_json(call, cw).ok());
        EXPECT_EQ(counter.count, text.size()) << text;
    }
    // An index that no sample produced fails here with the variant's name, so a new variant needs
    // an entry in sample_calls before this test passes.
    for (std::size_t i = 0; i < kToolCallVariantCount; ++i) EXPECT_TRUE(seen[i]) << kToolCallVariantNames[i];
}

// A round trip alone would accept any format that the reader and writer agree on. These literals
// fix the format itself: key order, the outer tag, nulls for absent members and escapes.
TEST(ToolCallStoredWrite, ExactWireForms) {
    auto write = base<WriteCall>("Write", J(R"j({"file_path":"a.txt","content":"hi"})j"));
    write.file_path = "a.txt";
    write.content = "hi";
    EXPECT_EQ(buffered(write),
              R"j({"Write":{"name":"Write","raw":{"file_path":"a.txt","content":"hi"},"file_path":"a.txt","content":"hi"}})j");

    // An absent optional is written as null and not left out. The reader takes both forms, but the
    // written text must always have the key.
    EXPECT_EQ(buffered(base<OtherCall>("mcp__docs__search", Value())),
              R"j({"Other":{"name":"mcp__docs__search","raw":null,"error":null}})j");

    // The parsed members follow raw and repeat part of it: session_id 7 and chars "y" appear once
    // inside raw, in raw's own order, and once as members in the record's order.
    auto stdin_call = base<WriteStdinCall>("write_stdin", J(R"j({"session_id":7,"chars":"y"})j"));
    stdin_call.chars = J(R"j("y")j");
    stdin_call.session_id = 7;
    EXPECT_EQ(buffered(stdin_call),
              R"j({"WriteStdin":{"name":"write_stdin","raw":{"session_id":7,"chars":"y"},"chars":"y","session_id":7,"yield_time_ms":null,"max_output_tokens":null}})j");
    stdin_call.session_id = -5;
    stdin_call.yield_time_ms = 0;
    // Searching for both keys together also checks their order and that a present zero is written
    // as 0, where the text above had null.
    EXPECT_NE(buffered(stdin_call).find(R"j("session_id":-5,"yield_time_ms":0,)j"), std::string::npos);

    auto bash = base<BashCall>("Bash", Value());
    bash.command = "a\"b\\c\td\x01";
    EXPECT_EQ(buffered(bash),
              R"j({"Bash":{"name":"Bash","raw":null,"command":"a\"b\\c\td\u0001","timeout":null,"description":null,"run_in_background":null}})j");

    // raw says "yes" while the member says false. The text must show the member as it was set, so
    // the writer may not derive it from raw. The closing braces in the searched text also fix
    // replace_all as the last key.
    auto edit = base<EditCall>("Edit", J(R"j({"replace_all":"yes"})j"));
    edit.replace_all = J("false");
    EXPECT_NE(buffered(edit).find(R"j(,"replace_all":false}})j"), std::string::npos);
    edit.replace_all = J(R"j("yes")j");
    EXPECT_NE(buffered(edit).find(R"j(,"replace_all":"yes"}})j"), std::string::npos);

    auto multi = base<MultiEditCall>("MultiEdit", J("{}"));
    EXPECT_EQ(buffered(multi), R"j({"MultiEdit":{"name":"MultiEdit","raw":{},"file_path":"","edits":[]}})j");
    multi.edits = {EditSpan{"a", "b", false}, EditSpan{"c", "d", true}};
    EXPECT_NE(buffered(multi).find(
                  R"j("edits":[{"old":"a","new":"b","replace_all":false},{"old":"c","new":"d","replace_all":true}])j"),
              std::string::npos);

    // A kind is written as a plain string and an absent move_path as null. An edit without hunks
    // still gets an empty list, which the reader needs because hunks has to be a sequence.
    auto patch = base<ApplyPatchCall>("apply_patch", J(R"j("p")j"));
    patch.edits = {PatchEdit{"src/x.txt", PatchKind::Update, std::nullopt, {Hunk{"a", "b"}}},
                   PatchEdit{"old.txt", PatchKind::Delete, std::nullopt, {}}};
    EXPECT_EQ(buffered(patch),
              R"j({"ApplyPatch":{"name":"apply_patch","raw":"p","edits":[{"file_path":"src/x.txt","kind":"Update","move_path":null,"hunks":[{"old":"a","new":"b"}]},{"file_path":"old.txt","kind":"Delete","move_path":null,"hunks":[]}]}})j");
}

TEST(ToolCallStoredWrite, NestedRecordsAndEditList) {
    std::string out;
    // The writer keeps appending to the same string, so out is cleared between the checks; without
    // that each literal would have to include the texts before it.
    support::PlainJsonWriter w(out);
    ASSERT_TRUE(write_hunk(w, Hunk{"", "line\n"}).ok());
    EXPECT_EQ(out, R"j({"old":"","new":"line\n"})j");
    out.clear();
    ASSERT_TRUE(write_edit_span(w, EditSpan{"a", "b", false}).ok());
    EXPECT_EQ(out, R"j({"old":"a","new":"b","replace_all":false})j");
    out.clear();
    // A move path is accepted together with Add: the writer puts down what the record holds and
    // does not check whether the combination makes sense.
    ASSERT_TRUE(write_patch_edit(w, PatchEdit{"new.txt", PatchKind::Add, "moved.txt", {Hunk{"", "x"}}}).ok());
    EXPECT_EQ(out, R"j({"file_path":"new.txt","kind":"Add","move_path":"moved.txt","hunks":[{"old":"","new":"x"}]})j");
    out.clear();
    // A file edit has no keys of its own: it is written as a two-element array of path and hunks,
    // unlike the hunk inside it, which is an object.
    const std::vector<FileEdit> edits = {FileEdit{"a.txt", {Hunk{"x", "y"}}}, FileEdit{"gone.txt", {}}};
    ASSERT_TRUE(write_edit_list(w, edits).ok());
    EXPECT_EQ(out, R"j([["a.txt",[{"old":"x","new":"y"}]],["gone.txt",[]]])j");
    // The list is read back through its own codec, which closes the round trip for a type that is
    // no member of a call.
    auto back = codec::read_document_as(out, kEditList, kFamily);
    ASSERT_TRUE(back.ok()) << back.error().message;
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0].first, "a.txt");
    EXPECT_EQ((*back)[0].second, edits[0].hunks);
    // A file with no hunks must stay in the list. Dropping it would also change the size checked
    // above.
    EXPECT_TRUE((*back)[1].second.empty());
    out.clear();
    ASSERT_TRUE(write_edit_list(w, std::vector<FileEdit>{}).ok());
    EXPECT_EQ(out, "[]");
}

// Under every output budget and every ceiling, writing and measuring succeed together,
// refuse the same piece with the same limit, and leave the same number of bytes taken.
TEST(ToolCallStoredWrite, CountingAndWritingFailAtTheSamePiece) {
    // Each sample is tried with every limit from 0 to its full length, once per kind of limit. The
    // 62 bytes of {"Other":{"name":"mcp__docs__search","raw":null,"error":null}} give 63 limits
    // and so 126 runs. The cost grows with the square of the text length, which is a reason to
    // keep the samples short.
    for (const ToolCall& call : sample_calls()) {
        const std::string text = buffered(call);
        const std::uint64_t n = text.size();
        for (std::uint64_t limit = 0; limit <= n; ++limit) {
            // Just one of the two limits is lowered at a time, and the other stays at the maximum.
            // A refusal can then be traced to either the writer's budget or the record's ceiling.
            for (const bool by_ceiling : {false, true}) {
                const std::uint64_t budget = by_ceiling ? support::kU64Max : limit;
                const std::uint64_t ceiling = by_ceiling ? limit : support::kU64Max;
                RecordBuffer buf(ceiling);
                LimitedJsonWriter bw(buf, budget);
                const auto written = write_tool_call_json(call, bw);
                // The counter gets the same ceiling as the buffer and its writer the same budget;
                // otherwise the two passes could stop at different pieces for reasons that have
                // nothing to do with the code under test.
                RecordCounter counter(ceiling);
                LimitedJsonWriter cw(counter, budget);
                const auto measured = measure_tool_call_json(call, cw);
                // This compares the whole result, so the two passes must agree on the limit that
                // was hit as well as on success.
                ASSERT_EQ(written, measured) << text << " limit " << limit;
                // After a refusal both sides must have taken the same number of bytes. A piece
                // that does not fit may not be counted in one pass and left out in the other.
                ASSERT_EQ(counter.count, buf.bytes.size()) << text << " limit " << limit;
                ASSERT_EQ(bw.remaining(), cw.remaining());
                // Whatever was written before the refusal must be the beginning of the full text,
                // so a failed write leaves a shortened text but never a different one.
                ASSERT_EQ(text.compare(0, buf.bytes.size(), buf.bytes), 0);
                // A limit equal to the length is enough, and one byte less is not. This fixes both
                // limits as inclusive.
                if (limit == n) {
                    ASSERT_TRUE(written.ok());
                    EXPECT_EQ(buf.bytes, text);
                    if (!by_ceiling) {
                        // The budget has been used to the last byte. In the other mode it started
                        // at the maximum, so there is nothing exact to compare here.
                        EXPECT_EQ(bw.remaining(), 0u);
                    }
                } else {
                    ASSERT_FALSE(written.ok());
                    // The two limits carry different failures and messages, and the caller must be
                    // told the one that was really hit.
                    EXPECT_EQ(written.failure(), by_ceiling ? OutputLimit::record_bytes : OutputLimit::json_output);
                    EXPECT_EQ(written.message(),
                              by_ceiling ? "snapshot record byte limit" : "JSON output byte limit");
                }
            }
        }
    }
}

// ---- Generated calls ----
// Every member of every record is filled through the record's own table, so a record and
// its table cannot drift apart unnoticed.

using Gen = test::ToolCallGen;

TEST(ToolCallStoredWrite, GeneratedCallsRoundTripAndMeasure) {
    // The fixed seed gives the same sequence of calls on each run of a build, so a failing round
    // can be repeated.
    Gen gen{std::mt19937_64(20240611)};
    for (int round = 0; round < 2000; ++round) {
        // The variant follows the round number and not chance. With the twenty variants named in
        // kVariantList, 2000 rounds give each of them 100 calls.
        const ToolCall call = gen.call(static_cast<std::size_t>(round) % kToolCallVariantCount);
        const std::string text = buffered(call);
        auto back = read_tool_call(text);
        ASSERT_TRUE(back.ok()) << text << "\n" << back.error().message;
        ASSERT_TRUE(*back == call) << text;
        ASSERT_EQ(buffered(*back), text);
        // The limits sit where mistakes are likely: nothing, one byte, one arbitrary point, and
        // one below, at and above the full length. The subtraction cannot wrap, since a stored
        // call is never an empty text.
        const std::uint64_t limits[] = {0, 1, gen.pick(text.size() + 1), text.size() - 1, text.size(), text.size() + 1};
        for (const std::uint64_t limit : limits) {
            // Some runs put the ceiling at the same value as the budget, so both limits can be
            // exceeded by one piece. The comparison of results then also checks that both passes
            // name the same limit in that case.
            RecordBuffer buf(gen.pick(2) ? limit : support::kU64Max);
            LimitedJsonWriter bw(buf, limit);
            // Taking the ceiling from the buffer keeps both passes under the limit that was drawn;
            // a second draw could give them different ones.
            RecordCounter counter(buf.ceiling);
            LimitedJsonWriter cw(counter, limit);
            const auto written = write_tool_call_json(call, bw);
            ASSERT_EQ(written, measure_tool_call_json(call, cw));
            // The ceiling is either equal to the budget or at the maximum, so the budget alone
            // decides success. For a text of 62 bytes, limits 62 and 63 succeed and 61 is refused.
            ASSERT_EQ(written.ok(), limit >= text.size());
            ASSERT_EQ(counter.count, buf.bytes.size());
            ASSERT_EQ(text.compare(0, buf.bytes.size(), buf.bytes), 0);
        }
    }
}

// ---- Reading ----

using test::ErrorCase;
using test::expect_errors;


// Runs a table of document, expected message and byte offset through the call reader. Offsets
// count from 0 in the whole document, so changing a document even before the wrong spot means
// counting again.
void expect_call_errors(const std::vector<ErrorCase>& cases) {
    expect_errors(cases, [](std::string_view d) { return read_tool_call(d); });
}

// The names stand in the order of the variant index, with Bash at 0, TaskCreate at 11, CodeMode at
// 14 and Other at 19. They are the stored tags, so a tool name such as Agent is not among them.
constexpr std::string_view kVariantList =
    "one of `Bash`, `Edit`, `MultiEdit`, `Write`, `Read`, `NotebookEdit`, `Grep`, `Glob`, `Task`, `Workflow`, "
    "`Skill`, `TaskCreate`, `TaskUpdate`, `ExitPlanMode`, `CodeMode`, `ApplyPatch`, `UpdatePlan`, `WriteStdin`, "
    "`SpanEdit`, `Other`";

// The refused name is put between the backquotes unchanged, so case, a trailing space or an empty
// name shows in the message as it was read.
std::string unknown_variant(std::string_view name) {
    return std::string("unknown variant `").append(name).append("`, expected ").append(kVariantList);
}

TEST(ToolCallStoredRead, FormsOfTheSameCall) {
    // This is the form the writer produces; the documents below are other spellings that must give
    // an equal record.
    auto a = read_tool_call(R"j({"CodeMode":{"name":"exec","raw":{"cmd":"ls"},"source":"print(1)"}})j");
    ASSERT_TRUE(a.ok()) << a.error().message;
    // The index is checked as a number because it depends on the order of the variants: moving one
    // would also shift the names in kVariantList.
    ASSERT_EQ(a->index(), 14u);
    EXPECT_EQ(std::get<CodeModeCall>(*a).source, "print(1)");
    // In turn: the record as an array in member order, the keys in another order, whitespace
    // around all parts with an escaped letter in a key, and an escaped letter in the tag. Keys and
    // tags must therefore be compared after their escapes are resolved.
    for (std::string_view doc : {
             R"j({"CodeMode":["exec",{"cmd":"ls"},"print(1)"]})j",
             R"j({"CodeMode":{"source":"print(1)","raw":{"cmd":"ls"},"name":"exec"}})j",
             " {\n\t\"CodeMode\" :\r\n{ \"n\\u0061me\" : \"exec\" , \"raw\" : { \"cmd\" : \"ls\" } , \"source\":\"print(1)\" } } ",
             R"j({"C\u006fdeMode":{"name":"exec","raw":{"cmd":"ls"},"source":"print(1)"}})j",
         }) {
        auto b = read_tool_call(doc);
        ASSERT_TRUE(b.ok()) << doc << "\n" << b.error().message;
        EXPECT_TRUE(*b == *a) << doc;
    }

    // The error key may be missing from an object. In the array form its place has to be filled
    // with null, because elements are matched by position and their number must be exact.
    auto other = read_tool_call(R"j({"Other":{"name":"mcp__docs__search","raw":null}})j");
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(std::get<OtherCall>(*other).raw.is_null());
    EXPECT_FALSE(std::get<OtherCall>(*other).error.has_value());
    for (std::string_view doc : {R"j({"Other":{"name":"mcp__docs__search","raw":null,"error":null}})j",
                                 R"j({"Other":["mcp__docs__search",null,null]})j"}) {
        auto b = read_tool_call(doc);
        ASSERT_TRUE(b.ok()) << doc;
        EXPECT_TRUE(*b == *other);
    }
    auto with_error = read_tool_call(R"j({"Other":{"name":"n","raw":1,"error":"bad input"}})j");
    ASSERT_TRUE(with_error.ok());
    EXPECT_EQ(std::get<OtherCall>(*with_error).error, "bad input");

    // Optional members: null and a missing key give the same record; values of any kind
    // are kept as they stand.
    auto bash = read_tool_call(R"j({"Bash":{"name":"b","raw":null,"command":"ls"}})j");
    auto bash_nulls = read_tool_call(R"j({"Bash":["b",null,"ls",null,null,null]})j");
    ASSERT_TRUE(bash.ok() && bash_nulls.ok());
    EXPECT_TRUE(*bash == *bash_nulls);
    auto kinds = read_tool_call(
        R"j({"Bash":{"name":"b","raw":"s","command":"","timeout":"60s","description":{"a":1},"run_in_background":2}})j");
    ASSERT_TRUE(kinds.ok());
    const auto& k = std::get<BashCall>(*kinds);
    EXPECT_EQ(k.timeout, J(R"j("60s")j"));
    EXPECT_EQ(k.description, J(R"j({"a":1})j"));
    EXPECT_EQ(k.run_in_background, J("2"));
    // raw is not required to be an object: a plain string is kept as the call's raw value.
    EXPECT_EQ(k.raw, J(R"j("s")j"));

    // The forms mix freely inside one document: the first edit is an object with its keys out of
    // order and no move_path, its kind is an object with a null value, and the second edit and its
    // hunk are arrays. Name and raw come after the edits, so the reader cannot rely on order.
    auto patch = read_tool_call(
        R"j({"ApplyPatch":{"edits":[{"hunks":[],"file_path":"a","kind":{ "Update" : null }},["b","Add",null,[["","x"]]]],"name":"apply_patch","raw":null}})j");
    ASSERT_TRUE(patch.ok()) << patch.error().message;
    const auto& p = std::get<ApplyPatchCall>(*patch);
    ASSERT_EQ(p.edits.size(), 2u);
    EXPECT_EQ(p.edits[0], (PatchEdit{"a", PatchKind::Update, std::nullopt, {}}));
    EXPECT_EQ(p.edits[1], (PatchEdit{"b", PatchKind::Add, std::nullopt, {Hunk{"", "x"}}}));
    // Whatever form was read, writing gives the one standard form: keys in record order, kind as a
    // string, move_path as null and hunks as objects.
    EXPECT_EQ(buffered(*patch),
              R"j({"ApplyPatch":{"name":"apply_patch","raw":null,"edits":[{"file_path":"a","kind":"Update","move_path":null,"hunks":[]},{"file_path":"b","kind":"Add","move_path":null,"hunks":[{"old":"","new":"x"}]}]}})j");

    // The integer reader takes -0 as 0, while the missing and null optionals stay absent. The
    // empty raw object is a value like any other.
    auto stdin_call = read_tool_call(R"j({"WriteStdin":{"name":"w","raw":{},"session_id":-0,"yield_time_ms":null}})j");
    ASSERT_TRUE(stdin_call.ok()) << stdin_call.error().message;
    EXPECT_EQ(std::get<WriteStdinCall>(*stdin_call).session_id, 0);
    EXPECT_FALSE(std::get<WriteStdinCall>(*stdin_call).yield_time_ms.has_value());
}

TEST(ToolCallStoredRead, OuterObjectAndTag) {
    // An unknown tag is reported at its closing quote, before its value is looked at: {"Agent":{}}
    // fails at 7. A text that ends early is reported at its last byte, and an empty text at 0.
    // Exactly one tag is allowed, so the comma before a second one is refused, and tags must match
    // in case and spacing.
    expect_call_errors({
        {R"j("CodeMode")j", "invalid type: unit variant, expected newtype variant", 9},
        {R"j("Nope")j", unknown_variant("Nope"), 5},
        {R"j({"Agent":{}})j", unknown_variant("Agent"), 7},
        {R"j({"bash":{}})j", unknown_variant("bash"), 6},
        {R"j({"codemode":{}})j", unknown_variant("codemode"), 10},
        {R"j({"Bash ":{}})j", unknown_variant("Bash "), 7},
        {R"j({"":{}})j", unknown_variant(""), 2},
        {R"j({})j", "Invalid JSON value", 1},
        {R"j({"Bash" 1})j", "Expected this character to be a ':' while parsing", 8},
        {R"j({"Bash":{"name":"b","raw":null,"command":"ls"},"Edit":{}})j", "Invalid JSON value", 46},
        {R"j({"Bash":{"name":"b","raw":null,"command":"ls"})j", "EOF while parsing", 45},
        {R"j({"Bash":)j", "EOF while parsing", 7},
        {R"j({5:1})j", "invalid type: integer `5`, expected variant identifier", 1},
        {R"j({null:1})j", "invalid type: null, expected variant identifier", 4},
        {"", "EOF while parsing", 0},
        {"[]", "Invalid JSON value", 0},
        {"null", "Invalid JSON value", 0},
        {R"j({"Other":{"name":"n","raw":1}} x)j", "JSON has non-whitespace trailing characters after the value", 31},
    });
}

TEST(ToolCallStoredRead, NestingBudget) {
    // The document has two levels of objects, yet a budget of 3 is the smallest that works: with 2
    // the inner object at offset 9 is already refused. The budget must be one larger than the
    // depth.
    const std::string_view doc = R"j({"Other":{"name":"n","raw":1}})j";
    {
        codec::PullReader r(doc, 3);
        auto ok = read_tool_call(r);
        EXPECT_TRUE(ok.ok());
    }
    codec::PullReader r(doc, 2);
    auto deep = read_tool_call(r);
    // The nesting error must win over anything inside the inner object, since reading stops at its
    // opening brace.
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, with_position(codec::msg::kNesting, doc, 9));
}

TEST(ToolCallStoredRead, TagReader) {
    // The leading space is skipped and the tag gives index 11. The colon must be left unread,
    // because whoever calls the tag reader continues from there.
    codec::PullReader a(R"j( "TaskCreate":)j");
    auto i = read_tool_call_tag(a);
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(*i, 11u);
    EXPECT_EQ(a.peek(), ':');
    // A complete value of the wrong kind is named in the message and placed at its last byte, here
    // the e of true at 3.
    codec::PullReader b("true");
    auto t = read_tool_call_tag(b);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message, with_position("invalid type: boolean `true`, expected variant identifier", "true", 3));
    // A byte that starts no value gets the general message at its own position, without a mention
    // of the expected identifier.
    codec::PullReader c("}");
    auto e = read_tool_call_tag(c);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, with_position("Invalid JSON value", "}", 0));
}

// These rules hold for records in general, so the variants with few members stand in for the rest.
// The tests after this one then concentrate on what is particular to each record.
TEST(ToolCallStoredRead, SharedRecordRules) {
    // Missing members are reported at the closing brace, the first in record order winning:
    // {"source":"s"} misses both name and raw but reports name. Unknown and duplicate keys are
    // reported at the colon before their value is read, so "path":tru fails for the key and not
    // for the broken literal. In the array form, too few elements are reported at the closing
    // bracket and one too many at the comma before it.
    expect_call_errors({
        {R"j({"CodeMode":"print(1)"})j", "invalid type: string \"print(1)\", expected struct CodeModeCall", 21},
        {R"j({"Other":null})j", "invalid type: null, expected struct OtherCall", 12},
        {R"j({"ExitPlanMode":5})j", "invalid type: integer `5`, expected struct ExitPlanModeCall", 16},
        {R"j({"CodeMode":{}})j", "missing field `name`", 13},
        {R"j({"CodeMode":{"name":"exec","source":"s"}})j", "missing field `raw`", 39},
        {R"j({"CodeMode":{"name":"exec","raw":{}}})j", "missing field `source`", 35},
        {R"j({"CodeMode":{"source":"s"}})j", "missing field `name`", 25},
        {R"j({"CodeMode":{"Raw":1}})j", "unknown field `Raw`, expected one of `name`, `raw`, `source`", 18},
        {R"j({"Other":{"title":1}})j", "unknown field `title`, expected one of `name`, `raw`, `error`", 17},
        {R"j({"TaskCreate":{"path":tru}})j",
         "unknown field `path`, expected one of `name`, `raw`, `subject`, `description`", 21},
        {R"j({"Other":{"name":"n","raw":1,"error":null,"error":"x"}})j", "duplicate field `error`", 49},
        {R"j({"Other":{"name":"n","name":5}})j", "duplicate field `name`", 27},
        {R"j({"ExitPlanMode":{"name":"ExitPlanMode","raw":{},"plan":null}})j", "invalid type: null, expected a string",
         58},
        {R"j({"ExitPlanMode":{"name":"ExitPlanMode","raw":{}}})j", "missing field `plan`", 47},
        {R"j({"CodeMode":{"name":"a",}})j", "JSON has a comma after the last value in an array or object", 24},
        {R"j({"CodeMode":{"name":"a" "raw":1}})j", "Expected this character to be either a ',' or a '}' while parsing",
         24},
        {R"j({"CodeMode":{,}})j", "Expected this character to be '\"' or '}'", 13},
        {R"j({"CodeMode":{"name":"a","raw":1,"source":"x"})j", "EOF while parsing", 44},
        {R"j({"CodeMode":{"name":"a","raw":nul,"source":"x"}})j",
         "Invalid literal (`true`, `false`, or a `null`) while parsing", 33},
        {R"j({"CodeMode":{"name":"a","raw":{"k":1,},"source":"x"}})j",
         "JSON has a comma after the last value in an array or object", 37},
        {R"j({"Other":["mcp__docs__search",null]})j", "invalid length 2, expected struct OtherCall with 3 elements", 34},
        {R"j({"CodeMode":[]})j", "invalid length 0, expected struct CodeModeCall with 3 elements", 13},
        {R"j({"CodeMode":["a",{},"s",1]})j", "Expected this character to be either a ',' or a ']' while parsing", 23},
        {R"j({"CodeMode":[,"a",{},"s"]})j", "Invalid JSON value", 13},
        {R"j({"CodeMode":["a" {},"s"]})j", "Expected this character to be either a ',' or a ']' while parsing", 17},
        {"{\"CodeMode\":{\"name\":\"a\tb\",\"raw\":1,\"source\":\"x\"}}", "Control character found while parsing a string",
         22},
        {"{\"CodeMode\":{\"name\":\"a\xff\",\"raw\":1,\"source\":\"x\"}}", "Invalid UTF-8 characters in json", 22},
        {R"j({"CodeMode":{"name":"a\q","raw":1,"source":"x"}})j", "Invalid escape chars", 23},
        {R"j({"CodeMode":{"name":"a","raw":01,"source":"x"}})j", "Invalid number", 31},
        {"{\"CodeMode\":{\"name\":\"a\",\n\"raw\":1,\n\"sourc\":\"x\"}}",
         "unknown field `sourc`, expected one of `name`, `raw`, `source`", 41},
    });
}

// Checks the two records with the most varied members: a required string, optional values of any
// kind, and required and optional integers.
TEST(ToolCallStoredRead, ShellCalls) {
    constexpr std::string_view kBashKeys =
        "one of `name`, `raw`, `command`, `timeout`, `description`, `run_in_background`";
    // null is fine for timeout but not for command, and it still counts as seen, so a second
    // timeout is a duplicate. A scalar of the wrong kind is reported at its last byte, but an
    // array or object at the byte before its opening: for "command":["ls"] that is the colon at
    // 37.
    expect_call_errors({
        {R"j({"Bash":{}})j", "missing field `name`", 9},
        {R"j({"Bash":{"name":"b","command":"ls"}})j", "missing field `raw`", 34},
        {R"j({"Bash":{"name":"b","raw":1,"command":"ls","timeout":null,"timeout":1}})j", "duplicate field `timeout`", 67},
        {R"j({"Bash":{"name":"b","raw":1,"command":"ls","Command":1}})j",
         std::string("unknown field `Command`, expected ").append(kBashKeys), 52},
        {R"j({"Bash":{"name":"b","raw":1,"timeout_ms":1}})j",
         std::string("unknown field `timeout_ms`, expected ").append(kBashKeys), 40},
        {R"j({"Bash":{"name":"b","raw":1,"command":null}})j", "invalid type: null, expected a string", 41},
        {R"j({"Bash":{"name":"b","raw":1,"command":["ls"]}})j", "invalid type: sequence, expected a string", 37},
        {R"j({"Bash":[]})j", "invalid length 0, expected struct BashCall with 6 elements", 9},
        {R"j({"Bash":["b",null,"ls",null,null]})j", "invalid length 5, expected struct BashCall with 6 elements", 32},
        {R"j({"Bash":["b",null,"ls",null,null,null,null]})j",
         "Expected this character to be either a ',' or a ']' while parsing", 37},
        {R"j({"Bash":"ls"})j", "invalid type: string \"ls\", expected struct BashCall", 11},
        {R"j({"Bash":5})j", "invalid type: integer `5`, expected struct BashCall", 8},
        {R"j({"WriteStdin":null})j", "invalid type: null, expected struct WriteStdinCall", 17},
        {R"j({"WriteStdin":{}})j", "missing field `name`", 15},
        {R"j({"WriteStdin":{"name":"w","raw":{},"chars":"y"}})j", "missing field `session_id`", 46},
        {R"j({"WriteStdin":["w",{},null,null,null,null]})j", "invalid type: null, expected i64", 30},
        {R"j({"WriteStdin":["w",{},null,7,null]})j", "invalid length 5, expected struct WriteStdinCall with 6 elements",
         33},
        {R"j({"WriteStdin":{"name":"w","raw":{},"session_id":1,"yield_time_ms":250.5}})j",
         "invalid type: floating point `250.5`, expected i64", 70},
    });
    // session_id: accepted values and the refusals of the integer kind.
    struct IntCase {
        // The text is placed in the document without quotes, so a case that should be read as a
        // string has to bring its own.
        std::string_view text;
        std::string_view message;  // empty: reads as `value`
        // Not looked at when a message is expected; the refused cases just put 0 here.
        std::int64_t value;
    };
    // The message depends on how the number is first classified. 9223372036854775808 still fits an
    // unsigned 64-bit integer and is refused as an integer out of range, while
    // 18446744073709551616 and -9223372036854775809 fit neither integer type and are refused as
    // floating point with rounded digits. 7e0 counts as floating point despite its whole value,
    // and 1e400 is too large for a double at all.
    const IntCase ints[] = {
        {"7", "", 7},
        {"-7", "", -7},
        {"0", "", 0},
        {"-9223372036854775808", "", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", "", std::numeric_limits<std::int64_t>::max()},
        {"7.0", "invalid type: floating point `7.0`, expected i64", 0},
        {"7e0", "invalid type: floating point `7.0`, expected i64", 0},
        {R"j("7")j", "invalid type: string \"7\", expected i64", 0},
        {"true", "invalid type: boolean `true`, expected i64", 0},
        {"null", "invalid type: null, expected i64", 0},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", 0},
        {"-9223372036854775809", "invalid type: floating point `-9223372036854776000.0`, expected i64", 0},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected i64", 0},
        {"1e400", "Float number must be finite, not be Infinity or NaN", 0},
        {"-0", "", 0},
        {"-0.0", "invalid type: floating point `-0.0`, expected i64", 0},
    };
    for (const IntCase& c : ints) {
        const std::string doc =
            std::string(R"j({"WriteStdin":{"name":"w","raw":{},"session_id":)j").append(c.text).append("}}");
        auto r = read_tool_call(doc);
        if (c.message.empty()) {
            ASSERT_TRUE(r.ok()) << doc << "\n" << r.error().message;
            EXPECT_EQ(std::get<WriteStdinCall>(*r).session_id, c.value);
            continue;
        }
        ASSERT_FALSE(r.ok()) << doc;
        // Here just the message and the " at " behind it are compared, four characters more than
        // the message. The position is left out because its offset would differ with the length of
        // each number; the tables above cover positions.
        EXPECT_EQ(r.error().message.substr(0, c.message.size() + 4), std::string(c.message).append(" at ")) << doc;
    }
}

// The Edit and NotebookEdit records share the pattern of required strings followed by less strict
// members, but differ in whether the last ones may be missing.
TEST(ToolCallStoredRead, EditCalls) {
    // replace_all accepts null but not absence: without it the object fails at its closing brace.
    // The string members old and new_source are stricter, as null, numbers and arrays are all
    // refused. Keys are those of the stored record, so old_string from a tool's own input is
    // unknown here.
    expect_call_errors({
        {R"j({"Edit":{}})j", "missing field `name`", 9},
        {R"j({"Edit":{"name":"e","raw":{},"file_path":"f","old":"a","new":"b"}})j", "missing field `replace_all`", 64},
        {R"j({"Edit":{"name":"e","raw":{},"file_path":"f","new":"b"}})j", "missing field `old`", 54},
        {R"j({"Edit":{"name":"e","raw":{},"file_path":"f","old":null}})j", "invalid type: null, expected a string", 54},
        {R"j({"Edit":{"name":"e","raw":{},"file_path":"f","old":5}})j", "invalid type: integer `5`, expected a string",
         51},
        {R"j({"Edit":{"Old":""}})j",
         "unknown field `Old`, expected one of `name`, `raw`, `file_path`, `old`, `new`, `replace_all`", 14},
        {R"j({"Edit":{"old_string":""}})j",
         "unknown field `old_string`, expected one of `name`, `raw`, `file_path`, `old`, `new`, `replace_all`", 21},
        {R"j({"Edit":[]})j", "invalid length 0, expected struct EditCall with 6 elements", 9},
        {R"j({"Edit":["e",{},"f","a","b"]})j", "invalid length 5, expected struct EditCall with 6 elements", 27},
        {R"j({"Edit":["e",{},"f","a","b",null,1]})j", "Expected this character to be either a ',' or a ']' while parsing",
         32},
        {R"j({"Edit":null})j", "invalid type: null, expected struct EditCall", 11},
        {R"j({"NotebookEdit":{}})j", "missing field `name`", 17},
        {R"j({"NotebookEdit":{"name":"n","raw":{},"notebook_path":"p"}})j", "missing field `new_source`", 56},
        {R"j({"NotebookEdit":{"name":"n","raw":{},"notebook_path":"p","new_source":["a"]}})j",
         "invalid type: sequence, expected a string", 69},
        {R"j({"NotebookEdit":{"source":1}})j",
         "unknown field `source`, expected one of `name`, `raw`, `notebook_path`, `new_source`, `cell_id`, `edit_mode`",
         25},
        {R"j({"NotebookEdit":"x"})j", "invalid type: string \"x\", expected struct NotebookEditCall", 18},
    });
    // Whatever stands in the last place is kept as it is, with no conversion of "s" or 1 to a
    // boolean. Equal old and new texts are also accepted: reading checks the form and not the
    // meaning.
    for (std::string_view ra : {"false", "true", "null", R"j("s")j", "1"}) {
        const std::string doc = std::string(R"j({"Edit":["e",{},"f","a","a",)j").append(ra).append("]}");
        auto r = read_tool_call(doc);
        ASSERT_TRUE(r.ok()) << doc;
        EXPECT_EQ(std::get<EditCall>(*r).replace_all, J(ra));
    }
    // An empty new_source is a valid string. The two nulls fill the places that the array form
    // needs and leave both optionals absent.
    auto nb = read_tool_call(R"j({"NotebookEdit":["n",{},"p","",null,null]})j");
    ASSERT_TRUE(nb.ok());
    EXPECT_FALSE(std::get<NotebookEditCall>(*nb).cell_id.has_value());
}

// Besides the errors, this test checks how few members each of these records really needs: three
// for Grep and Task, two for Workflow.
TEST(ToolCallStoredRead, SearchTaskAndWorkflowCalls) {
    constexpr std::string_view kGrepKeys =
        "one of `name`, `raw`, `pattern`, `path`, `glob`, `file_type`, `output_mode`";
    // The Grep cases take away one required member at a time and so show the order in which they
    // are checked: name, raw, pattern. The optional members are never reported missing, yet the
    // array form must have a place for each of them, seven in all.
    expect_call_errors({
        {R"j({"Grep":{}})j", "missing field `name`", 9},
        {R"j({"Grep":{"raw":1,"pattern":"p"}})j", "missing field `name`", 30},
        {R"j({"Grep":{"name":"g","pattern":"p"}})j", "missing field `raw`", 33},
        {R"j({"Grep":{"name":"g","raw":1}})j", "missing field `pattern`", 27},
        {R"j({"Grep":{"name":"g","raw":1,"PATH":1}})j", std::string("unknown field `PATH`, expected ").append(kGrepKeys),
         34},
        {R"j({"Grep":["g",1,"p",null,null,null]})j", "invalid length 6, expected struct GrepCall with 7 elements", 33},
        {R"j({"Grep":["g",1,"p",null,null,null,null,null]})j",
         "Expected this character to be either a ',' or a ']' while parsing", 38},
        {R"j({"Grep":1.5})j", "invalid type: floating point `1.5`, expected struct GrepCall", 10},
        {R"j({"Task":{"name":"t","raw":{},"prompt":5}})j", "invalid type: integer `5`, expected a string", 38},
        {R"j({"Task":{"name":"t","raw":{},"prompt":null}})j", "invalid type: null, expected a string", 41},
        {R"j({"Task":{"name":"t","raw":{}}})j", "missing field `prompt`", 28},
        {R"j({"Task":[]})j", "invalid length 0, expected struct TaskCall with 7 elements", 9},
        {R"j({"Workflow":{}})j", "missing field `name`", 13},
        {R"j({"Workflow":["w",{}]})j", "invalid length 2, expected struct WorkflowCall with 7 elements", 19},
        {R"j({"Workflow":{"name":"w","raw":{},"args":null,"args":[]}})j", "duplicate field `args`", 51},
        {R"j({"Workflow":null})j", "invalid type: null, expected struct WorkflowCall", 15},
    });
    // name and raw are enough for this record as an object. The array needs five nulls to say the
    // same, and both must compare equal.
    auto wf = read_tool_call(R"j({"Workflow":{"name":"w","raw":{}}})j");
    auto wf_seq = read_tool_call(R"j({"Workflow":["w",{},null,null,null,null,null]})j");
    ASSERT_TRUE(wf.ok() && wf_seq.ok());
    EXPECT_TRUE(*wf == *wf_seq);
    // A required string has to be present but may be empty, so this prompt is accepted while null
    // and 5 are refused above.
    auto task = read_tool_call(R"j({"Task":{"name":"t","raw":{},"prompt":""}})j");
    ASSERT_TRUE(task.ok());
    EXPECT_FALSE(std::get<TaskCall>(*task).agent_type.has_value());
}

TEST(ToolCallStoredRead, TrackerSkillPlanAndSpanEditCalls) {
    constexpr std::string_view kUpdateKeys = "one of `name`, `raw`, `task_id`, `status`, `subject`, `description`";
    // task_id must be a string, and a plain 3 is not converted. Two nulls for status are still a
    // duplicate, so the check goes by the key having been seen and not by the value. explanation
    // may be absent or null, but a present one has to be a string, unlike plan.
    expect_call_errors({
        {R"j({"TaskUpdate":{"name":"t","raw":{},"task_id":3}})j", "invalid type: integer `3`, expected a string", 45},
        {R"j({"TaskUpdate":{"name":"t","raw":{},"task_id":null}})j", "invalid type: null, expected a string", 48},
        {R"j({"TaskUpdate":{"taskId":"1"}})j", std::string("unknown field `taskId`, expected ").append(kUpdateKeys), 23},
        {R"j({"TaskUpdate":{"status":null,"status":null}})j", "duplicate field `status`", 37},
        {R"j({"TaskUpdate":["t",{},"1"]})j", "invalid length 3, expected struct TaskUpdateCall with 6 elements", 25},
        {R"j({"TaskUpdate":{"name":"t","raw":{}}})j", "missing field `task_id`", 34},
        {R"j({"TaskCreate":{"name":"t","raw":{},"subject":[]}})j", "invalid type: sequence, expected a string", 44},
        {R"j({"TaskCreate":{"name":"t","raw":{},"subject":"s","task_id":"1"}})j",
         "unknown field `task_id`, expected one of `name`, `raw`, `subject`, `description`", 58},
        {R"j({"TaskCreate":["t",{},"s"]})j", "invalid length 3, expected struct TaskCreateCall with 4 elements", 25},
        {R"j({"TaskCreate":["t",{},"s",null,1]})j", "Expected this character to be either a ',' or a ']' while parsing",
         30},
        {R"j({"TaskCreate":null})j", "invalid type: null, expected struct TaskCreateCall", 17},
        {R"j({"TaskCreate":"s"})j", "invalid type: string \"s\", expected struct TaskCreateCall", 16},
        {R"j({"TaskCreate":{"name":"t","subject":"s","description":null,"description":1}})j",
         "duplicate field `description`", 72},
        {R"j({"Skill":{"name":"s","raw":{}}})j", "missing field `skill`", 29},
        {R"j({"Skill":{"name":"s","skill":"k"}})j", "missing field `raw`", 32},
        {R"j({"Skill":["s",{},"k"]})j", "invalid length 3, expected struct SkillCall with 4 elements", 20},
        {R"j({"Skill":{"name":"s","raw":{},"skill":"k","args":1,"skills":1}})j",
         "unknown field `skills`, expected one of `name`, `raw`, `skill`, `args`", 59},
        {R"j({"UpdatePlan":{}})j", "missing field `name`", 15},
        {R"j({"UpdatePlan":{"steps":[]}})j", "unknown field `steps`, expected one of `name`, `raw`, `plan`, `explanation`",
         22},
        {R"j({"UpdatePlan":{"plan":null,"plan":[]}})j", "duplicate field `plan`", 33},
        {R"j({"UpdatePlan":["u",{}]})j", "invalid length 2, expected struct UpdatePlanCall with 4 elements", 21},
        {R"j({"UpdatePlan":["u",{},[],null,1]})j", "Expected this character to be either a ',' or a ']' while parsing",
         29},
        {R"j({"UpdatePlan":{"name":"u","raw":{},"explanation":5}})j", "invalid type: integer `5`, expected a string",
         49},
        {R"j({"SpanEdit":{"name":"m","raw":{}}})j", "missing field `file_path`", 32},
        {R"j({"SpanEdit":{"name":"m","raw":{},"file_path":null}})j", "invalid type: null, expected a string", 48},
        {R"j({"SpanEdit":["m",{}]})j", "invalid length 2, expected struct SpanEditCall with 4 elements", 19},
    });
    // Two nulls against two missing keys: the records must be equal, and the empty task_id is
    // accepted as a string.
    auto upd = read_tool_call(R"j({"TaskUpdate":{"name":"t","raw":{},"task_id":"","status":"done","subject":null,"description":null}})j");
    auto upd_short = read_tool_call(R"j({"TaskUpdate":{"name":"t","raw":{},"task_id":"","status":"done"}})j");
    ASSERT_TRUE(upd.ok() && upd_short.ok());
    EXPECT_TRUE(*upd == *upd_short);
    EXPECT_EQ(std::get<TaskUpdateCall>(*upd).status, J(R"j("done")j"));
    // An empty array is a present plan and is not turned into an absent one.
    auto plan = read_tool_call(R"j({"UpdatePlan":["u",{},[],null]})j");
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(std::get<UpdatePlanCall>(*plan).plan, J("[]"));
    EXPECT_FALSE(std::get<UpdatePlanCall>(*plan).explanation.has_value());
    // plan is kept as any JSON value, so a number is read without complaint; judging its shape is
    // left to whoever uses the record.
    auto plan_number = read_tool_call(R"j({"UpdatePlan":{"name":"u","raw":null,"plan":5}})j");
    ASSERT_TRUE(plan_number.ok());
    EXPECT_EQ(std::get<UpdatePlanCall>(*plan_number).plan, J("5"));
    // The pair shows why new_ is optional: null leaves it absent, while "" is a present empty
    // text. Code using the record must test for presence and not for emptiness.
    auto del = read_tool_call(R"j({"SpanEdit":{"name":"m","raw":{},"file_path":"f","new":null}})j");
    auto write_empty = read_tool_call(R"j({"SpanEdit":{"name":"m","raw":{},"file_path":"f","new":""}})j");
    ASSERT_TRUE(del.ok() && write_empty.ok());
    EXPECT_FALSE(std::get<SpanEditCall>(*del).new_.has_value());
    EXPECT_EQ(std::get<SpanEditCall>(*write_empty).new_, "");
}

// These are the records that name a file, among them MultiEdit, whose list holds nested records
// with rules of their own.
TEST(ToolCallStoredRead, FileCalls) {
    // A list must be a sequence, so null does not stand for an empty one. Errors inside a span
    // keep their position in the whole document. replace_all is a real boolean in a span, so null
    // is refused there, although the member of the same name in an Edit call takes it.
    expect_call_errors({
        {R"j({"MultiEdit":{"name":"m","raw":{},"file_path":"f","edits":null}})j", "invalid type: null, expected a sequence",
         61},
        {R"j({"MultiEdit":{"name":"m","raw":{},"file_path":"f","edits":{}}})j", "invalid type: map, expected a sequence",
         57},
        {R"j({"MultiEdit":{"old_string":1}})j",
         "unknown field `old_string`, expected one of `name`, `raw`, `file_path`, `edits`", 26},
        {R"j({"MultiEdit":["m",{},"f"]})j", "invalid length 3, expected struct MultiEditCall with 4 elements", 24},
        {R"j({"MultiEdit":{"name":"m","file_path":"f","edits":[]}})j", "missing field `raw`", 51},
        {R"j({"MultiEdit":{"name":"m","raw":{},"file_path":"f","edits":[{"old":"a","new":"b"}]}})j",
         "missing field `replace_all`", 79},
        {R"j({"MultiEdit":{"name":"m","raw":{},"file_path":"f","edits":[["a","b",null]]}})j",
         "invalid type: null, expected a boolean", 71},
        {R"j({"MultiEdit":{"name":"m","name":"n"}})j", "duplicate field `name`", 31},
        {R"j({"Write":[]})j", "invalid length 0, expected struct WriteCall with 4 elements", 10},
        {R"j({"Write":{"name":"w","raw":{},"file_path":"f","edits":[]}})j",
         "unknown field `edits`, expected one of `name`, `raw`, `file_path`, `content`", 53},
        {R"j({"Write":{"name":"w","raw":{},"file_path":"f","content":null}})j", "invalid type: null, expected a string",
         59},
        {R"j({"Write":{"name":"w","raw":{}}})j", "missing field `file_path`", 29},
        {R"j({"Read":{"Offset":1}})j", "unknown field `Offset`, expected one of `name`, `raw`, `file_path`, `offset`, `limit`",
         17},
        {R"j({"Read":{"offset":null,"offset":2}})j", "duplicate field `offset`", 31},
        {R"j({"Read":{"name":"r","raw":{},"file_path":3}})j", "invalid type: integer `3`, expected a string", 41},
        {R"j({"Read":{"name":"r","raw":{},"file_path":null}})j", "invalid type: null, expected a string", 44},
        {R"j({"Read":{"file_path":"f"}})j", "missing field `name`", 24},
        {R"j({"Read":["r",{},"f"]})j", "invalid length 3, expected struct ReadCall with 5 elements", 19},
        {R"j({"Read":["r",{},"f",null]})j", "invalid length 4, expected struct ReadCall with 5 elements", 24},
        {R"j({"Read":["r",{},"f",null,null,null]})j", "Expected this character to be either a ',' or a ']' while parsing",
         29},
        {R"j({"Glob":["g",{},"*"]})j", "invalid length 3, expected struct GlobCall with 4 elements", 19},
        {R"j({"Glob":null})j", "invalid type: null, expected struct GlobCall", 11},
    });
    // The escaped key must match file_path, and spans may be objects with their keys in any order
    // or arrays within the same list.
    auto multi = read_tool_call(
        R"j({"MultiEdit":{"name":"m","raw":null,"file\u005fpath":"f","edits":[{"replace_all":true,"new":"b","old":"a"},["a","b",false],["a","b",false]]}})j");
    ASSERT_TRUE(multi.ok()) << multi.error().message;
    const auto& m = std::get<MultiEditCall>(*multi);
    EXPECT_EQ(m.file_path, "f");
    // Both equal spans must remain, in the order read: edits are a sequence, and the reader merges
    // nothing.
    EXPECT_EQ(m.edits, (std::vector<EditSpan>{{"a", "b", true}, {"a", "b", false}, {"a", "b", false}}));
    auto read = read_tool_call(R"j({"Read":["r",{},"f",1.5,null]})j");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(std::get<ReadCall>(*read).offset, J("1.5"));
    EXPECT_FALSE(std::get<ReadCall>(*read).limit.has_value());
    // The tag alone selects the record; the name Create is plain data. Empty strings are accepted
    // for the path and the content.
    auto create = read_tool_call(R"j({"Write":{"name":"Create","raw":"x","file_path":"","content":""}})j");
    ASSERT_TRUE(create.ok());
    EXPECT_EQ(std::get<WriteCall>(*create).name, "Create");
}

// Reads the nested types as documents of their own, so their offsets count from the start of the
// small text. An empty message in these tables means that the text must be accepted.
TEST(ToolCallStoredRead, HunksEditSpansAndEditLists) {
    // With two keys the message says "expected `old` or `new`", and from three on it says "one
    // of". The key x is refused at its colon before the broken literal tru is reached. As in the
    // larger records, missing keys are named in record order.
    expect_errors(
        {
            {R"j({"new":"b","old":"a"})j", "", 0},
            {R"j(["a","b"])j", "", 0},
            {R"j({"\u006fld":"a","new":"b"})j", "", 0},
            {R"j(["a"])j", "invalid length 1, expected struct Hunk with 2 elements", 4},
            {R"j([])j", "invalid length 0, expected struct Hunk with 2 elements", 1},
            {R"j(["a","b","c"])j", "Expected this character to be either a ',' or a ']' while parsing", 8},
            {R"j({"old":"a"})j", "missing field `new`", 10},
            {R"j({})j", "missing field `old`", 1},
            {R"j({"old":"a","new":"b","x":tru})j", "unknown field `x`, expected `old` or `new`", 24},
            {R"j({"Old":"a","new":"b"})j", "unknown field `Old`, expected `old` or `new`", 6},
            {R"j({"old":"a","old":"b"})j", "duplicate field `old`", 16},
            {R"j(null)j", "invalid type: null, expected struct Hunk", 3},
            {R"j({"old":null,"new":"b"})j", "invalid type: null, expected a string", 10},
            {R"j({"old":1,"new":"b"})j", "invalid type: integer `1`, expected a string", 7},
        },
        [](std::string_view d) { return codec::read_document(d, kHunk); });
    // All three members are required, and the boolean takes neither null nor a string. A misspelt
    // literal gives a syntax error and not a type error, as there is no complete value to name.
    expect_errors(
        {
            {R"j(["a","b",true])j", "", 0},
            {R"j({"old":"a","new":"b"})j", "missing field `replace_all`", 20},
            {R"j({"old":"a","new":"b","replace_all":null})j", "invalid type: null, expected a boolean", 38},
            {R"j({"old":"a","new":"b","replace_all":"x"})j", "invalid type: string \"x\", expected a boolean", 37},
            {R"j({"old":"a","new":"b","replace_all":tru})j", "Invalid literal (`true`, `false`, or a `null`) while parsing",
             38},
            {R"j({"x":1})j", "unknown field `x`, expected one of `old`, `new`, `replace_all`", 4},
            {R"j({"replace_all":true,"replace_all":true})j", "duplicate field `replace_all`", 33},
            {R"j(["a","b"])j", "invalid length 2, expected struct EditSpan with 3 elements", 8},
            {R"j(["a","b",true,1])j", "Expected this character to be either a ',' or a ']' while parsing", 13},
            {R"j("s")j", "invalid type: string \"s\", expected struct EditSpan", 2},
        },
        [](std::string_view d) { return codec::read_document(d, kEditSpan); });
    // Each entry is a pair in array form only. An object is refused at offset 0, the byte before
    // it, and a third element at the comma. A trailing comma in the list of hunks is reported at
    // the closing bracket with the general message, unlike one inside an object.
    expect_errors(
        {
            {R"j([])j", "", 0},
            {R"j([["a",[]]])j", "", 0},
            {R"j([["a"]])j", "invalid length 1, expected a tuple of size 2", 5},
            {R"j([[]])j", "invalid length 0, expected a tuple of size 2", 2},
            {R"j([{"a":1}])j", "invalid type: map, expected a tuple of size 2", 0},
            {R"j([["a",[],1]])j", "Expected this character to be either a ',' or a ']' while parsing", 8},
            {R"j([[1,[]]])j", "invalid type: integer `1`, expected a string", 2},
            {R"j([["a",null]])j", "invalid type: null, expected a sequence", 9},
            {R"j([["a",[null]]])j", "invalid type: null, expected struct Hunk", 10},
            {R"j([["a",[{"old":"a","new":"b"},]]])j", "Invalid JSON value", 29},
        },
        [](std::string_view d) { return codec::read_document_as(d, kEditList, kFamily); });
}

// Each edit is tested inside a full ApplyPatch call and not alone, which also shows that positions
// are carried through the nesting.
TEST(ToolCallStoredRead, PatchKindsAndPatchEdits) {
    const std::string prefix = R"j({"ApplyPatch":{"name":"apply_patch","raw":null,"edits":[)j";
    // Appends the edit to the open list and closes the list, the record and the outer object, so
    // each case has to give one complete edit.
    const auto in_call = [&](std::string_view edit) { return prefix + std::string(edit) + "]}}"; };
    // The prefix is 56 bytes long. The case with "kind":0 has offset 24 within the edit, so its
    // error is expected at byte 80 of the document.
    const std::size_t p = prefix.size();
    struct Case {
        std::string edit;
        std::string_view message;
        std::size_t offset;  // within the edit
    };
    // A kind may be a string or an object with one known name and a null value. The object form
    // refuses any other value and a second key. A kind that starts as neither, such as 0 or null,
    // is reported at its first byte with the general message, while a wrong scalar elsewhere is
    // reported at its last byte with its type.
    const Case cases[] = {
        {R"j({"file_path":"a","kind":{"Update":null},"hunks":[]})j", "", 0},
        {R"j({"file_path":"a","kind":{ "Update" : null },"hunks":[]})j", "", 0},
        {R"j(["a","Update",null,[]])j", "", 0},
        {R"j({"file_path":"a","kind":{"Update":1},"hunks":[]})j", "invalid type: integer `1`, expected unit", 34},
        {R"j({"file_path":"a","kind":{"Update":null,"Add":null},"hunks":[]})j", "Invalid JSON value", 38},
        {R"j({"file_path":"a","kind":"update","hunks":[]})j",
         "unknown variant `update`, expected one of `Add`, `Update`, `Delete`", 31},
        {R"j({"file_path":"a","kind":0,"hunks":[]})j", "Invalid JSON value", 24},
        {R"j({"file_path":"a","kind":null,"hunks":[]})j", "Invalid JSON value", 24},
        {R"j({"file_path":"a","kind":{5:null},"hunks":[]})j", "invalid type: integer `5`, expected variant identifier", 25},
        {R"j({"file_path":"a","kind":"Add","move_path":null,"move_path":"b","hunks":[]})j",
         "duplicate field `move_path`", 58},
        {R"j({"file_path":"a","hunks":[]})j", "missing field `kind`", 27},
        {R"j({})j", "missing field `file_path`", 1},
        {R"j({"File_path":"a"})j",
         "unknown field `File_path`, expected one of `file_path`, `kind`, `move_path`, `hunks`", 12},
        {R"j(["a","Update"])j", "invalid length 2, expected struct PatchEdit with 4 elements", 13},
        {R"j(["a","Update",null,[],1])j", "Expected this character to be either a ',' or a ']' while parsing", 21},
        {R"j({"file_path":"a","kind":"Add","move_path":1,"hunks":[]})j", "invalid type: integer `1`, expected a string",
         42},
        {R"j({"file_path":"a","kind":"Add","hunks":null})j", "invalid type: null, expected a sequence", 41},
        {R"j(null)j", "invalid type: null, expected struct PatchEdit", 3},
    };
    for (const Case& c : cases) {
        const std::string doc = in_call(c.edit);
        auto r = read_tool_call(doc);
        if (c.message.empty()) {
            ASSERT_TRUE(r.ok()) << doc << "\n" << r.error().message;
            // The accepted cases must all describe this same edit. A case with another path or
            // kind therefore needs a check of its own, as the Delete case below has. at() throws
            // if the list came back empty, where plain indexing would be undefined.
            EXPECT_EQ(std::get<ApplyPatchCall>(*r).edits.at(0),
                      (PatchEdit{"a", PatchKind::Update, std::nullopt, {}}));
            continue;
        }
        ASSERT_FALSE(r.ok()) << doc;
        // The full text is compared, with the position worked out for the whole document.
        EXPECT_EQ(r.error().message, with_position(c.message, doc, p + c.offset)) << doc;
    }
    // These cases concern the call around the edits, so their offsets count from the start of the
    // document and the prefix length is not added.
    expect_call_errors({
        {R"j({"ApplyPatch":{"name":"apply_patch","raw":null,"edits":null}})j", "invalid type: null, expected a sequence",
         58},
        {R"j({"ApplyPatch":{"name":"apply_patch","edits":[]}})j", "missing field `raw`", 46},
        {R"j({"ApplyPatch":["apply_patch",null]})j", "invalid length 2, expected struct ApplyPatchCall with 3 elements",
         33},
        {R"j({"ApplyPatch":["apply_patch",null,[],1]})j",
         "Expected this character to be either a ',' or a ']' while parsing", 36},
        {R"j({"ApplyPatch":{"name":"p","raw":1,"edits":[],"moves":1}})j",
         "unknown field `moves`, expected one of `name`, `raw`, `edits`", 52},
        {R"j({"ApplyPatch":5})j", "invalid type: integer `5`, expected struct ApplyPatchCall", 14},
    });
    // A patch without edits is valid; the list just has to be present as a sequence.
    auto empty = read_tool_call(R"j({"ApplyPatch":{"name":"apply_patch","raw":null,"edits":[]}})j");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(std::get<ApplyPatchCall>(*empty).edits.empty());

    // The object form of a kind must work for the other names too, here with a space before the
    // brace and with the null move_path and empty hunks of a deletion.
    auto deleted = read_tool_call(
        R"j({"ApplyPatch":{"name":"apply_patch","raw":null,"edits":[{"file_path":"a","kind": {"Delete":null},"move_path":null,"hunks":[]}]}})j");
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(std::get<ApplyPatchCall>(*deleted).edits.at(0).kind, PatchKind::Delete);
}

}  // namespace
}  // namespace rz::core::toolcall::stored
