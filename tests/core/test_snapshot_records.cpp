// Tests of the snapshot records: generated event, tool-use and turn records round-trip byte
// for byte, their borrowed views write exactly what their owned tables write, counting
// equals writing under every limit, the strict readers give the exact texts and positions,
// and the small documents have their stated lengths.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/activity/view_turn.hpp"
#include "core/snapshot/records/activity_views.hpp"
#include "core/snapshot/records/pages.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/support/json_writer.hpp"
#include "tests/core/codec_fixture.hpp"
#include "tests/core/random_entries.hpp"
#include "tests/core/random_tool_calls.hpp"

namespace rz::core::snapshot_records {
namespace {

using support::LimitedJsonWriter;
using support::OutputLimit;
using support::RecordBuffer;
using support::RecordCounter;
using test::ErrorCase;
using test::expect_errors;

// ---- Generated records ----

struct RecordGen {
    test::EntryGen entries;
    test::ToolCallGen calls;

    // The calls get an engine of their own, seeded one higher, so that the two generators don't
    // start from the same state. Each test passes a fixed number as the seed rather than a fresh
    // random one.
    explicit RecordGen(std::uint64_t seed) : entries(seed), calls{std::mt19937_64(seed + 1)} {}

    std::uint64_t index() {
        // The values differ in written length and cross the 32-bit border: 4294967296 is the first
        // number that needs 33 bits, and the largest 64-bit value takes 20 digits. The result of
        // pick is used as a subscript, so it has to stay below its argument.
        const std::uint64_t kIndexes[] = {0, 1, 12, 4'294'967'296, support::kU64Max};
        return kIndexes[entries.pick(std::size(kIndexes))];
    }
    std::optional<support::Timestamp> opt_ts() {
        return entries.coin() ? std::nullopt : std::optional<support::Timestamp>(entries.timestamp());
    }
    EventRecord event() {
        return EventRecord{std::string(kNativeEntryCodec), index(), entries.event(entries.pick(6))};
    }
    ToolUseRecord tool_use() {
        ToolUseRecord t;
        t.codec = kNativeToolUseCodec;
        // Elements in braces are evaluated left to right, so the three draws land in the same
        // members with any compiler. As plain function arguments their order would be open.
        t.ref = RefRecord{entries.text(), entries.text(), entries.text()};
        t.call = calls.call(calls.pick(toolcall::kToolCallVariantCount));
        // The result and its time are drawn independently, so records also occur that have one
        // without the other, and the stored form has to carry both mixes.
        if (entries.coin()) t.result = entries.tool_result();
        t.result_ts = opt_ts();
        // Gives zero to two edits. The loop below binds each entry by reference and fills it in
        // place; binding copies would leave every path and hunk list empty.
        t.edits.resize(entries.pick(3));
        for (auto& [path, hunks] : t.edits) {
            path = entries.text();
            calls.fill(hunks);
        }
        t.turn_index = index();
        t.ts = entries.timestamp();
        return t;
    }
    TurnRecord turn() {
        TurnRecord t{std::string(kNativeTurnCodec), index(), entries.text(), opt_ts(), opt_ts(), {}, {}};
        // A turn gets up to three events and up to two tool uses, and zero of either is possible,
        // so empty lists are covered too. Each event draws its own index, so the indexes need not
        // rise or be distinct.
        for (std::size_t n = entries.pick(4); n > 0; --n) t.events.push_back(event());
        for (std::size_t n = entries.pick(3); n > 0; --n) t.tool_uses.push_back(tool_use());
        return t;
    }
};

template <class Spec>
std::string owned_text(const Spec& spec, const typename Spec::value_type& record) {
    // Writes through the table of the owned record, giving the reference text that the view
    // writers are compared with. The check is an EXPECT because the fatal ASSERT macros of
    // GoogleTest only compile in functions that return void.
    std::string out;
    support::PlainJsonWriter w(out);
    EXPECT_TRUE(write_owned(w, spec, record).ok());
    return out;
}

// Writing into a capped buffer and counting with the twin under the same limit stop at the
// same piece, with the same refusal, the buffer holding a prefix of the whole text.
template <class Write>
void expect_count_is_write(std::string_view text, std::uint64_t limit, bool as_ceiling, Write&& write) {
    // The limit goes to one of two places, and the other is left at the 64-bit maximum so that it
    // can't be the one that stops the write. As a ceiling it belongs to the buffer; otherwise it
    // is what the writer may still put out.
    const std::uint64_t remaining = as_ceiling ? support::kU64Max : limit;
    RecordBuffer buffer(as_ceiling ? limit : support::kU64Max);
    LimitedJsonWriter<RecordBuffer> bw(buffer, remaining);
    // Taking the ceiling from the buffer keeps the twins under the same limit in both modes.
    RecordCounter counter(buffer.ceiling);
    LimitedJsonWriter<RecordCounter> cw(counter, remaining);
    const support::WriteStatus written = write(bw);
    // The statuses are compared whole, so two failures with different reasons don't match. A
    // failing ASSERT leaves only this helper, and the calling test goes on with its next limit.
    ASSERT_EQ(written, write(cw)) << limit;
    // An exact fit succeeds: a text of 100 bytes passes at limits 100 and 101 and is refused at
    // 99.
    ASSERT_EQ(written.ok(), limit >= text.size()) << limit;
    if (!written.ok()) {
        // The reason tells which limit was hit: record_bytes for the ceiling of the buffer,
        // json_output for the allowance of the writer. Mixing them up would hide from a caller
        // which bound to look at.
        ASSERT_EQ(written.failure(), as_ceiling ? OutputLimit::record_bytes : OutputLimit::json_output);
    }
    // Checked after a refusal as well. The count needn't equal the limit then; it only has to
    // match what the buffer took in before the stop.
    ASSERT_EQ(counter.count, buffer.bytes.size());
    ASSERT_EQ(text.substr(0, buffer.bytes.size()), buffer.bytes);
    // Both writers must have used up the same allowance, so that whatever is written next through
    // either would meet the same bound.
    ASSERT_EQ(bw.remaining(), cw.remaining());
}

template <class Write>
void expect_count_is_write_under_limits(std::string_view text, std::mt19937_64& rng, Write&& write) {
    const std::uint64_t n = text.size();
    // For a text of 100 bytes these are 0, 1, a random value from 0 to 100, then 99, 100 and 101,
    // which surround the exact fit. The n - 1 needs a text that isn't empty, which holds here
    // since each one is a JSON object.
    const std::uint64_t limits[] = {0, 1, rng() % (n + 1), n - 1, n, n + 1};
    for (std::uint64_t limit : limits) {
        expect_count_is_write(text, limit, false, write);
        expect_count_is_write(text, limit, true, write);
    }
}

TEST(SnapshotRecords, GeneratedEventRecordsRoundTripAndMeasure) {
    RecordGen gen(0xe7e7);
    std::mt19937_64 rng(1);
    for (int round = 0; round < 300; ++round) {
        const EventRecord record = gen.event();
        // The view borrows from the record, so the record has to outlive it.
        const EventRecordView view = view_of(record);
        std::string text;
        support::PlainJsonWriter w(text);
        ASSERT_TRUE(write_event_record(w, view).ok());
        // Two writers exist for one format, the view writer and the owned table. Comparing their
        // bytes catches a member that was added, renamed or moved in only one of them.
        ASSERT_EQ(owned_text(kEventRecord, record), text);
        auto back = read_event_record(text);
        ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text;
        ASSERT_TRUE(*back == record) << text;
        // The lambda takes its writer as auto& because it is called with two types, the limited
        // writer over a buffer and the one over a counter. The same code then runs for writing and
        // for counting.
        expect_count_is_write_under_limits(text, rng, [&](auto& lw) { return write_event_record(lw, view); });
    }
}

TEST(SnapshotRecords, GeneratedToolUseRecordsRoundTripAndMeasure) {
    RecordGen gen(0x7001);
    std::mt19937_64 rng(2);
    for (int round = 0; round < 300; ++round) {
        const ToolUseRecord record = gen.tool_use();
        // The views are made for a list of records, so the single record is put in an array. The
        // array is named, not a temporary, because the views borrow from it until the end of the
        // round.
        const ToolUseRecord one[] = {record};
        const OwnedToolUseViews views = views_of(one);
        std::string text;
        support::PlainJsonWriter w(text);
        ASSERT_TRUE(write_tool_use_record(w, views.views[0]).ok());
        ASSERT_EQ(owned_text(kToolUseRecord, record), text);
        auto back = read_tool_use_record(text);
        ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text;
        // Equal text alone wouldn't show that the reader keeps every member, so the record read
        // back is compared with the generated one.
        ASSERT_TRUE(*back == record) << text;
        expect_count_is_write_under_limits(text, rng,
                                           [&](auto& lw) { return write_tool_use_record(lw, views.views[0]); });
    }
}

// The view of an owned turn (its parts kept alive beside it).
struct TurnViews {
    std::vector<EventRecordView> events;
    OwnedToolUseViews uses;
    TurnRecordView view;
    // The turn must outlive this object, since the views borrow its texts and lists.
    explicit TurnViews(const TurnRecord& t) : uses(views_of(t.tool_uses)) {
        for (const EventRecord& e : t.events) events.push_back(view_of(e));
        // Built last, once the event list has stopped growing. The view refers to that list, and a
        // later push_back could move the elements away from under it. A copy of this object would
        // also have a view that refers to the lists of the original.
        view = TurnRecordView{t.codec, t.index, t.prompt, t.started_at, t.ended_at, events, uses.views};
    }
};

TEST(SnapshotRecords, GeneratedTurnRecordsRoundTripAndMeasure) {
    RecordGen gen(0x7a7a);
    std::mt19937_64 rng(3);
    for (int round = 0; round < 150; ++round) {
        const TurnRecord record = gen.turn();
        // Kept as a named local for the whole round, because the lambda below writes from its view
        // again for each limit.
        const TurnViews views(record);
        std::string text;
        support::PlainJsonWriter w(text);
        ASSERT_TRUE(write_turn_record(w, views.view).ok());
        ASSERT_EQ(owned_text(kTurnRecord, record), text);
        auto back = read_turn_record(text);
        ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text;
        ASSERT_TRUE(*back == record) << text;
        expect_count_is_write_under_limits(text, rng, [&](auto& lw) { return write_turn_record(lw, views.view); });
    }
}

TEST(SnapshotRecords, CountIsWriteAtEveryLimitOfOneTurn) {
    RecordGen gen(99);
    // The first turn drawn may lack events or tool uses, so turns are drawn until both lists have
    // entries. The limits then also cut the text inside nested records.
    TurnRecord record = gen.turn();
    while (record.events.empty() || record.tool_uses.empty()) record = gen.turn();
    const TurnViews views(record);
    const std::string text = owned_text(kTurnRecord, record);
    // Runs up to and including the text's length, so the last limit is the one that succeeds and
    // all those before it are refused.
    for (std::uint64_t limit = 0; limit <= text.size(); ++limit) {
        // Even limits act as the ceiling of the buffer and odd ones as the allowance of the
        // writer, so each limit is tried in one of the two modes.
        expect_count_is_write(text, limit, limit % 2 == 0, [&](auto& lw) { return write_turn_record(lw, views.view); });
    }
}

TEST(SnapshotRecords, ActivityWindowCountsItsTurnsAndFraming) {
    RecordGen gen(5);
    const TurnRecord a = gen.turn(), b = gen.turn();
    const TurnViews va(a), vb(b);
    const TurnRecordView turns[] = {va.view, vb.view};
    const ActivityWindowView window{"s-1", turns};
    RecordCounter counter;
    LimitedJsonWriter<RecordCounter> cw(counter, support::kU64Max);
    ASSERT_TRUE(write_activity_window(cw, window).ok());
    // The lone comma in this text stands for the separator between the two turns, which gives 32
    // bytes of framing. A third turn would need a second comma.
    const std::uint64_t framing = std::string_view(R"({"session_id":"s-1","turns":[,]})").size();
    EXPECT_EQ(counter.count, framing + owned_text(kTurnRecord, a).size() + owned_text(kTurnRecord, b).size());

    // Without turns there is no separator, and the list is still written as [], 29 bytes in all.
    RecordCounter empty;
    LimitedJsonWriter<RecordCounter> ew(empty, support::kU64Max);
    ASSERT_TRUE(write_activity_window(ew, ActivityWindowView{"s", {}}).ok());
    EXPECT_EQ(empty.count, std::string_view(R"({"session_id":"s","turns":[]})").size());
}

TEST(SnapshotRecords, EmptyListsAndNullsAreWritten) {
    const model::TranscriptEvent event = model::ModeEntry{"s", model::ModeChannel::mode, "plan"};
    auto ts = support::parse_rfc3339_relaxed("2025-01-31T09:05:07.120Z");
    ASSERT_TRUE(ts.ok());
    const toolcall::ToolCall call = toolcall::OtherCall{};
    // The null result pointer and the empty result time both become null, while the empty edit
    // list becomes []. The view holds the address of the call, so the call has to stay alive until
    // the write is done.
    const ToolUseRecordView use{kNativeToolUseCodec, RefView{"s", "u", "t"}, &call, nullptr, std::nullopt, {}, 3, *ts};
    std::string text;
    support::PlainJsonWriter w(text);
    ASSERT_TRUE(write_tool_use_record(w, use).ok());
    // The time comes out with its three decimals, including the final zero of .120.
    EXPECT_NE(text.find(R"("result":null,"result_ts":null,"edits":[],"turn_index":3,"ts":"2025-01-31T09:05:07.120Z"})"),
              std::string::npos)
        << text;

    const toolcall::Hunk hunk{"a", "b"};
    // An edit is written as an array of path and hunks, not as an object, and a path without hunks
    // keeps its empty list. The second pair refers to the one hunk above by address and count.
    const EditPairView pairs[] = {EditPairView{"x.txt", {}}, EditPairView{"y", {&hunk, 1}}};
    std::string edits;
    support::PlainJsonWriter ew(edits);
    ASSERT_TRUE(toolcall::stored::write_edit_list(ew, pairs).ok());
    EXPECT_EQ(edits, R"([["x.txt",[]],["y",[{"old":"a","new":"b"}]]])");

    const EventRecordView ev{kNativeEntryCodec, 0, &event};
    const TurnRecordView turn{kNativeTurnCodec, 1, "", std::nullopt, std::nullopt, {}, {}};
    std::string t;
    support::PlainJsonWriter tw(t);
    ASSERT_TRUE(write_turn_record(tw, turn).ok());
    // No member is left out when it is empty: an absent time is null and a list is []. The codec
    // text is spelled out in full, so a change to the constant shows up here as a change of the
    // stored form.
    EXPECT_EQ(t, R"({"codec":"tc-transcript.native-turn/1","index":1,"prompt":"","started_at":null,)"
                 R"("ended_at":null,"events":[],"tool_uses":[]})");
    std::string e;
    support::PlainJsonWriter eww(e);
    ASSERT_TRUE(write_event_record(eww, ev).ok());
    // The event is wrapped in an object whose single key names its kind. The channel is stored as
    // Mode, with a capital, unlike the enumerator mode.
    EXPECT_EQ(e, R"({"codec":"tc-transcript.native-entry/1","i":0,"event":{"Mode":{"session_id":"s",)"
                 R"("channel":"Mode","value":"plan"}}})");
}

TEST(SnapshotRecords, ActivityTurnsWriteAsTurnRecordsThatReadBack) {
    // Takes the parsed value without checking for an error, so it is only fit for literals that
    // are known to parse.
    auto at = [](std::string_view t) { return *support::parse_rfc3339_relaxed(t); };
    model::EntryMeta m;
    m.uuid = "u1";
    m.session_id = "s";
    m.timestamp = at("2025-01-31T09:00:00Z");
    model::UserEntry prompt{m, std::string("fix it"), {}, {}, {}, {}, {}, {}, {}, {}, {}};
    model::EntryMeta am = m;
    am.uuid = "a1";
    // With its offset this is 08:00:01.5 in UTC, earlier than the prompt at 09:00. The three rows
    // are still expected to form one turn.
    am.timestamp = at("2025-01-31T09:00:01.5+01:00");
    auto input = value::parse_json_text(R"({"file_path":"x.txt","old_string":"a","new_string":"b"})", {});
    model::AssistantEntry call{am, "model", {model::ToolUseBlock{"t1", "Edit", {}, {}, {}, {}, *input}}, {}, {}, {}, {}, {}, {}};
    model::EntryMeta rm = m;
    rm.uuid = "u2";
    rm.timestamp = at("2025-01-31T09:00:03Z");
    // The block carries the id t1 of the tool call above. That shared id is what lets the result
    // be found for the tool use, as checked at the end.
    model::UserEntry result{rm, std::vector<model::ContentBlock>{model::ToolResultBlock{"t1", "ok", false, false, {}, {}}},
                            {}, {}, {}, {}, {}, {}, {}, {}, {}};
    const std::vector<model::TranscriptEvent> events = {prompt, call, result};
    // The turn as the activity projection assembles it from a snapshot's rows.
    namespace sa = snapshot_activity;
    const sa::SnapshotActivity activity = sa::lift_snapshot_activity(sa::new_snapshot_activity(), events);
    ASSERT_EQ(activity.turns->size(), 1u);
    // One pair for each event, so that both lists handed to the chunk have the same length.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes(events.size(), {1, 1});
    const sa::RowChunk chunk{0, events, bytes};
    sa::ProjectionReadBudget reader;
    // The reader refers to the chunk and the activity rather than owning them, so both stay in
    // scope until the turn is assembled. Its two limits are far above what three rows need, so
    // they don't come into play.
    reader.chunks = std::span(&chunk, 1);
    reader.activity = &activity;
    reader.max_read_bytes = 1 << 20;
    reader.max_events = 100;
    const auto assembled = sa::assemble_turn_activity(reader, 0);
    ASSERT_TRUE(assembled.ok());
    // The 40 is added to the position of each row, so the third event gets index 42. The session
    // id sess is given here and takes the place of the s in the entries when the tool use is
    // referred to.
    const ActivityTurnViews views = activity_turn_views(*assembled, 40, "sess");
    std::string text;
    support::PlainJsonWriter w(text);
    ASSERT_TRUE(write_turn_record(w, views.turn).ok());
    std::mt19937_64 rng(4);
    expect_count_is_write_under_limits(text, rng, [&](auto& lw) { return write_turn_record(lw, views.turn); });
    auto back = read_turn_records(std::vector<std::string_view>{text});
    ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text;
    const TurnRecord& turn = (*back)[0];
    EXPECT_EQ(turn.prompt, "fix it");
    ASSERT_EQ(turn.events.size(), 3u);
    EXPECT_EQ(turn.events[2].i, 42u);
    ASSERT_EQ(turn.tool_uses.size(), 1u);
    EXPECT_EQ(turn.tool_uses[0].ref, (RefRecord{"sess", "a1", "t1"}));
    ASSERT_EQ(turn.tool_uses[0].edits.size(), 1u);
    EXPECT_EQ(turn.tool_uses[0].edits[0].first, "x.txt");
    EXPECT_TRUE(turn.tool_uses[0].result);
    // Writing the turn that was read back through the owned table gives the same bytes, which ties
    // the views made from an activity to the owned form.
    EXPECT_EQ(owned_text(kTurnRecord, turn), text);
}

// ---- Strict reading ----

constexpr std::string_view kEvent = R"({"Mode":{"session_id":"s","channel":"Mode","value":"v"}})";

// Adds only the braces, so a test can list the members in whatever order it wants to try.
std::string event_doc(std::string_view members) { return "{" + std::string(members) + "}"; }

TEST(SnapshotRecords, EventRecordReadingTexts) {
    // The largest 64-bit index is accepted. The codec is read as plain text: x isn't one of the
    // known codec names and still passes.
    const std::string ok = event_doc(R"("codec":"x","i":18446744073709551615,"event":)" + std::string(kEvent));
    auto r = read_event_record(ok);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->codec, "x");
    EXPECT_EQ(r->i, support::kU64Max);
    auto reordered = read_event_record(event_doc(R"("event":)" + std::string(kEvent) + R"(,"i":18446744073709551615,"codec":"x")"));
    ASSERT_TRUE(reordered.ok());
    EXPECT_TRUE(*reordered == *r);

    // An unknown member is refused here, and the error points at the closing quote of its key,
    // hence the + 5 for the five letters of extra.
    const std::string extra = R"({"codec":"c","i":0,"event":)" + std::string(kEvent) + R"(,"extra":1})";
    // After the complete object come a space, a newline and a space, which are allowed, and then
    // the x at three bytes past the end, which isn't.
    const std::string trailing = ok + " \n x";
    // After the third element the reader accepts only the end of the array. The error points at
    // the comma of the surplus element, which is the third byte from the end.
    const std::string arr4 = R"(["c",0,)" + std::string(kEvent) + R"(,1])";
    const ErrorCase cases[] = {
        {extra, "unknown field `extra`, expected one of `codec`, `i`, `event`", extra.find("extra") + 5},
        {R"({"codec":"c","i":-1})", "invalid value: integer `-1`, expected usize", 18},
        {R"({"codec":"c","i":1.5})", "invalid type: floating point `1.5`, expected usize", 19},
        {R"({"codec":"c"})", "missing field `i`", 11},
        {R"({"codec":"c","codec":"d"})", "duplicate field `codec`", 19},
        {"[]", "invalid length 0, expected struct EventRecord with 3 elements", 0},
        {R"(["c",0])", "invalid length 2, expected struct EventRecord with 3 elements", 5},
        {arr4, "Expected this character to be either a ',' or a ']' while parsing", arr4.size() - 3},
        {"5", "invalid type: integer `5`, expected struct EventRecord", 0},
        {trailing, "JSON has non-whitespace trailing characters after the value", ok.size() + 3},
    };
    expect_errors(cases, [](std::string_view t) { return read_event_record(t); });
    EXPECT_TRUE(read_event_record(ok + " \n").ok());
}

TEST(SnapshotRecords, FileRefSidechainAndPredicateInputsReadingTexts) {
    // A record may be written as an array of its members in order, even when it has just one.
    auto f = read_file_ref_record(R"(["a"])");
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->path, "a");
    expect_errors(
        {
            {R"({"path":"a","extra":1})", "unknown field `extra`, expected `path`", 18},
            {R"({"k":1})", "unknown field `k`, expected `path`", 3},
            {"[]", "invalid length 0, expected struct FileRefRecord with 1 element", 0},
            {R"({"path":null})", "invalid type: null, expected a string", 11},
        },
        [](std::string_view t) { return read_file_ref_record(t); });

    // The members come out of order and spawned_by is left out, which reads as absent. A
    // description of null is kept as a null value, and an empty provider is accepted.
    auto s = read_sidechain_record(R"({"description":null,"depth":2,"provider":"","session_id":"s","path":"p"})");
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_TRUE(s->description.is_null());
    EXPECT_FALSE(s->spawned_by);
    // The array form has the order path, session_id, provider, depth, spawned_by, description. All
    // six must be there: spawned_by may be null but not dropped, as the case with five elements
    // shows.
    auto sa = read_sidechain_record(R"(["p","s","codex",0,null,{"b":1,"a":[2]}])");
    ASSERT_TRUE(sa.ok()) << sa.error().message;
    // The key b comes before a in the text and stays first, so the description keeps its key order
    // and isn't sorted.
    EXPECT_EQ(sa->description.members()[0].key(), "b");
    expect_errors(
        {
            {R"({"path":"p","session_id":"s","provider":"x"})", "missing field `depth`", 42},
            {R"({"session_id":"s","depth":1,"description":1})", "missing field `path`", 42},
            {R"({"spawned_by":null,"spawned_by":null})", "duplicate field `spawned_by`", 30},
            {R"({"depth":-1})", "invalid value: integer `-1`, expected usize", 10},
            {R"({"spawned_by":5})", "invalid type: integer `5`, expected a string", 14},
            {R"({"codec":"x"})", "unknown field `codec`, expected one of `path`, `session_id`, `provider`, `depth`, "
                                 "`spawned_by`, `description`",
             7},
            {R"(["p","s","x",1,null])", "invalid length 5, expected struct SidechainRecord with 6 elements", 18},
        },
        read_sidechain_record);

    auto p = read_predicate_inputs_record(R"({"skills":["pdf"],"calls":[["Read",["a","b"]]],"commands":["ls"],)"
                                          R"("edited_files":[{"path":"x"}]})");
    ASSERT_TRUE(p.ok()) << p.error().message;
    EXPECT_EQ(p->calls.size(), 1u);
    EXPECT_EQ(p->calls[0].second.size(), 2u);
    EXPECT_TRUE(read_predicate_inputs_record("[[],[],[],[]]").ok());
    // A call is a pair of name and texts, so one element is too few and a third is refused at its
    // comma. The checks reach into nested records as well: an unknown key within an edited file
    // fails like one at the top.
    expect_errors(
        {
            {"[[],[],[]]", "invalid length 3, expected struct PredicateInputsRecord with 4 elements", 8},
            {R"({"calls":[],"edited_files":[]})", "missing field `commands`", 28},
            {R"({"calls":[["Read"]]})", "invalid length 1, expected a tuple of size 2", 16},
            {R"({"calls":[["Read",[],1]]})", "Expected this character to be either a ',' or a ']' while parsing", 20},
            {R"({"calls":[["Read","a"]]})", "invalid type: string \"a\", expected a sequence", 20},
            {R"({"calls":["Read"]})", "invalid type: string \"Read\", expected a tuple of size 2", 15},
            {R"({"commands":null})", "invalid type: null, expected a sequence", 15},
            {R"({"skills":[1]})", "invalid type: integer `1`, expected a string", 11},
            {R"({"edited_files":["x"]})", "invalid type: string \"x\", expected struct FileRefRecord", 19},
            {R"({"edited_files":[{"path":"x","y":1}]})", "unknown field `y`, expected `path`", 31},
            {R"({"calls":[],"calls":[]})", "duplicate field `calls`", 18},
        },
        read_predicate_inputs_record);
}

TEST(SnapshotRecords, ToolUseAndTurnReadingTexts) {
    // A wrong type is reported as soon as it is met, so {"result_ts":5} fails on the number
    // although most members are missing too. Missing members are only looked for at the end of the
    // object, and the first one in declared order is named.
    expect_errors(
        {
            {R"(["c",["s","e","t"],{"Other":{"name":"n","raw":null,"error":null}},null,null,[]])",
             "invalid length 6, expected struct ToolUseRecord with 8 elements", 77},
            {R"({"ref":{"session_id":"s","event_uuid":"e"}})", "missing field `tool_use_id`", 40},
            {R"({"result_ts":5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", 13},
            {R"({"turn_index":1.5})", "invalid type: floating point `1.5`, expected usize", 16},
            {R"({"edits":[["a"]]})", "invalid length 1, expected a tuple of size 2", 13},
            {R"({"codec":"c"})", "missing field `ref`", 11},
        },
        [](std::string_view t) { return read_tool_use_record(t); });
    // Null is refused for the prompt and the lists. The last case also lacks both times, yet the
    // error names tool_uses, so the times may be left out.
    expect_errors(
        {
            {R"(["c",1,"p",null,null,[]])", "invalid length 6, expected struct TurnRecord with 7 elements", 22},
            {R"({"events":null})", "invalid type: null, expected a sequence", 13},
            {R"({"prompt":null})", "invalid type: null, expected a string", 13},
            {R"({"index":-1})", "invalid value: integer `-1`, expected usize", 10},
            {R"({"codec":"c","index":0,"prompt":"","events":[]})", "missing field `tool_uses`", 45},
        },
        read_turn_record);
    auto t = read_turn_record(R"(["c",1,"p",null,null,[],[]])");
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_FALSE(t->started_at);
}

// ---- Small documents ----

template <class Spec>
std::uint64_t counted(const Spec& spec, const typename Spec::value_type& doc, std::uint64_t limit = support::kU64Max) {
    RecordCounter counter;
    LimitedJsonWriter<RecordCounter> cw(counter, limit);
    // A refused document counts as 0. That can't be mistaken for a real length, since even an
    // empty object takes two bytes.
    if (!write_owned(cw, spec, doc).ok()) return 0;
    EXPECT_EQ(counter.count, owned_text(spec, doc).size());
    return counter.count;
}

TEST(SnapshotRecords, SmallDocumentsHaveTheirStatedLengths) {
    EXPECT_EQ(owned_text(kSourceFacts, SourceFacts{}), R"({"cwds":[],"first_user_contains":false})");
    EXPECT_EQ(counted(kSourceFacts, SourceFacts{}), 39u);
    // Two paths add nine bytes, "/a","/b", and true is one byte shorter than false: 39 + 9 - 1 =
    // 47.
    EXPECT_EQ(counted(kSourceFacts, SourceFacts{{"/a", "/b"}, true}), 47u);
    // One byte under the length of the document is refused, and the exact length on the next line
    // passes.
    EXPECT_EQ(counted(kSourceFacts, SourceFacts{}, 38), 0u);
    EXPECT_EQ(counted(kSourceFacts, SourceFacts{}, 39), 39u);
    EXPECT_EQ(counted(kProseRow, ProseRow{}), 78u);
    // The word assistant is five letters longer than user, which makes 78 into 83.
    EXPECT_EQ(counted(kProseRow, ProseRow{0, ProseRole::assistant, "", false, false}), 83u);
    EXPECT_EQ(counted(kProseRow, ProseRow{0, ProseRole::user, "\n\x01", false, false}), 86u);
    EXPECT_EQ(owned_text(kProsePage, ProsePage{}), R"({"rows":[],"next":null})");
    // The number 256 takes three bytes where null took four, so the page shrinks from 23 to 22.
    EXPECT_EQ(counted(kProsePage, ProsePage{{}, 256}), 22u);
    EXPECT_EQ(counted(kRecordsPage, RecordsPage{std::string(kEventSchema), {}, 0, "", false}), 104u);
    // A record is embedded as a JSON string, not as a nested object. The text of nine bytes gains
    // two quotes around it and four backslashes for the quotes inside, 15 bytes more than the
    // empty page.
    EXPECT_EQ(counted(kRecordsPage, RecordsPage{std::string(kEventSchema), {R"({"a":"b"})"}, 0, "", false}),
              104u + 2 + 9 + 4);
}

}  // namespace
}  // namespace rz::core::snapshot_records
