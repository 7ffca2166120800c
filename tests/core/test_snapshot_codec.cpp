// Tests of the snapshot record codec: bounded encoding and its worded size errors, the
// native turn, tool-use and file-ref records and their pull sources, the page bounds and
// decoders with their codec checks, and the predicate-inputs footprint and split.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/pages.hpp"
#include "core/snapshot/records/predicate_inputs.hpp"
#include "core/value/value.hpp"
#include "tests/core/json_fixture.hpp"

namespace rz::core::snapshot_records {
namespace {

using status::ErrorKind;
using value::Value;

Value J(std::string_view text) { return test::json_kept(text); }

// A JSON string value whose compact text is `n` bytes long.
Value string_of_length(std::uint64_t n) { return Value::string(std::string(n - 2, 'x')); }

support::Timestamp ts(std::string_view text) {
    auto t = support::parse_rfc3339_relaxed(text);
    EXPECT_TRUE(t.ok());
    return *t;
}

// ---- Bounded encoding ----

TEST(SnapshotCodec, RecordBoundAndRemainingBudgetWording) {
    // The budget of 5,000,000 lies above the 1,048,576-byte record bound, so the record bound
    // alone decides the next two results: a text of exactly that size passes and one byte more
    // fails.
    const RecordBudget big{"snapshot record", 5'000'000, true};
    auto exact = write_value_record(string_of_length(kRecordBound), big);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), kRecordBound);
    auto over = write_value_record(string_of_length(kRecordBound + 1), big);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), status::Error::output_limit(
                                "snapshot record needs 1048577 bytes, over the 1048576-byte record bound"));

    const RecordBudget small{"event 12", 100, true};
    // 150 bytes fit the record bound but not the 100 left, so the message names the remaining
    // budget and opens with the budget's label.
    EXPECT_EQ(write_value_record(string_of_length(150), small).error().message,
              "event 12 needs 150 bytes, over the 100-byte remaining output budget");
    // 2,000,000 bytes break both limits, and the record bound is the one reported. The measuring
    // call words its error like the writing call does.
    EXPECT_EQ(measure_predicate_inputs(string_of_length(2'000'000), small).error().message,
              "event 12 needs 2000000 bytes, over the 1048576-byte record bound");
    // Even the four bytes of null are refused when nothing remains; a zero budget is a real limit,
    // not a way to switch the limit off.
    EXPECT_EQ(write_value_record(J("null"), RecordBudget{"snapshot record", 0, true}).error().message,
              "snapshot record needs 4 bytes, over the 0-byte remaining output budget");
    // The first argument is the event's index and goes into the label; the 9 is the remaining
    // budget and leaves the label alone.
    EXPECT_EQ(event_record_budget(12, 9).label, "event 12");

    // The false in the third field switches the record bound off, so 3,000,000 bytes can be
    // measured here although the same size is refused when the field is true.
    const RecordBudget unbounded{"predicate inputs", support::kU64Max, false};
    auto n = measure_predicate_inputs(string_of_length(3'000'000), unbounded);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 3'000'000u);
}

TEST(SnapshotCodec, MeasuringAgreesWithEncoding) {
    // The compact text takes at most 35 bytes, counting the escaped newline as two, so budgets
    // from 0 to 39 exercise both the refusals and the successes around the exact size.
    const Value v = J(R"({"a":[1,2.50,"x\n"],"b":{"c":null}})");
    for (std::uint64_t remaining = 0; remaining < 40; ++remaining) {
        const RecordBudget b{"snapshot record", remaining, true};
        auto text = write_value_record(v, b);
        auto size = measure_predicate_inputs(v, b);
        // Measuring has to give the same verdict as writing at each budget, then the same size or
        // the same error; otherwise a caller who measured first could be refused later, or the
        // reverse.
        ASSERT_EQ(text.ok(), size.ok()) << remaining;
        if (text.ok()) EXPECT_EQ(text->size(), *size);
        else EXPECT_EQ(text.error(), size.error());
    }
    // An empty string still costs its two quotes. A newline costs two more, because it is written
    // as a backslash and an n, which gives 4.
    EXPECT_EQ(*measure_json_string("", snapshot_record_budget(support::kU64Max)), 2u);
    EXPECT_EQ(*measure_json_string("\n", snapshot_record_budget(support::kU64Max)), 4u);
    EXPECT_EQ(measure_json_string("\n", snapshot_record_budget(3)).error().message,
              "snapshot record needs 4 bytes, over the 3-byte remaining output budget");
}

TEST(SnapshotCodec, EventRecordsUnderTheirBudgets) {
    const std::vector<model::TranscriptEvent> rows = {model::ModeEntry{"s", model::ModeChannel::mode, "plan"},
                                                      model::OtherEntry{"x", J(R"({"type":"x"})")}};
    // Position in the list and recorded number are separate arguments: 1 picks the second row,
    // while 12 is what ends up in the "i" field.
    auto text = write_event_record(rows, 1, 12, event_record_budget(12, support::kU64Max));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, R"({"codec":"tc-transcript.native-entry/1","i":12,"event":{"Other":{"ty":"x","raw":{"type":"x"}}}})");
    // The view points at the row instead of holding it, so rows must stay alive and unresized
    // while the view is in use.
    const EventRecordView view{kNativeEntryCodec, 12, &rows[1]};
    // A budget equal to the size passes and one byte less fails. The error still carries the full
    // size needed, so measuring does not stop counting where the budget runs out.
    EXPECT_EQ(*measure_event_record(view, event_record_budget(12, text->size())), text->size());
    EXPECT_EQ(measure_event_record(view, event_record_budget(12, text->size() - 1)).error().message,
              "event 12 needs " + std::to_string(text->size()) + " bytes, over the " +
                  std::to_string(text->size() - 1) + "-byte remaining output budget");
    // The writer that takes a view must give the same bytes as the one that takes a list and a
    // position.
    auto core = write_snapshot_event_record(view, support::kU64Max);
    ASSERT_TRUE(core.ok());
    EXPECT_EQ(*core, *text);
}

// ---- Native records ----

struct TurnFixture {
    // The members below point at one another: refs into events, and use.view at call. A change to
    // events therefore needs refs rebuilt, and a copied fixture would still point into the one it
    // was copied from.
    std::vector<model::TranscriptEvent> events;
    std::vector<const model::TranscriptEvent*> refs;
    toolcall::ToolCall call = toolcall::OtherCall{};
    std::vector<toolcall::Hunk> hunks{toolcall::Hunk{"x", "y"}};
    ToolUseEntry use;

    TurnFixture() {
        events.push_back(model::ModeEntry{"s", model::ModeChannel::mode, "plan"});
        // The address is taken after the push, since growth of the vector could move the element
        // and leave the pointer dangling.
        refs = {&events[0]};
        use.edits = {EditPairView{"a.txt", hunks}};
        use.view.codec = kNativeToolUseCodec;
        use.view.ref = {"sess", "e1", "t1"};
        use.view.call = &call;
        // The half second and the +02:00 offset are chosen to show how times are written back: the
        // fraction padded to three digits, the offset kept and not turned into UTC.
        use.view.ts = ts("2025-01-31T09:05:08.5+02:00");
        use.view.turn_index = 4;
        use.view.edits = use.edits;
    }
    // The window borrows its tool uses from this fixture, so it is valid only while the fixture
    // lives. Without parts both lists stay empty, but the index, prompt, start time and first
    // event number are still set.
    NativeTurnWindow window(bool with_parts, std::uint64_t first_event) const {
        NativeTurnWindow w;
        w.index = 4;
        w.prompt = "prompt";
        w.started_at = ts("2025-01-31T09:05:07Z");
        w.first_event = first_event;
        if (with_parts) {
            w.events = refs;
            // A span of one over the single view avoids a separate array of views; the tool use
            // itself stays in the fixture.
            w.tool_uses = std::span<const ToolUseRecordView>(&use.view, 1);
        }
        return w;
    }
};

TEST(SnapshotCodec, NativeTurnRecordNumbersItsEventsFromTheWindowsFirst) {
    const TurnFixture f;
    auto empty = write_native_turn_record(f.window(false, 0), support::kU64Max);
    ASSERT_TRUE(empty.ok());
    // Fields without a value are written out as null or an empty list, not left out; ended_at is
    // null because the window never sets it.
    EXPECT_EQ(*empty, R"({"codec":"tc-transcript.native-turn/1","index":4,"prompt":"prompt",)"
                      R"("started_at":"2025-01-31T09:05:07Z","ended_at":null,"events":[],"tool_uses":[]})");
    auto late = write_native_turn_record(f.window(true, 40), support::kU64Max);
    ASSERT_TRUE(late.ok());
    // The event carries no number of its own: the first one takes first_event, here 40, whatever
    // its position in the list handed over.
    EXPECT_NE(late->find(R"("events":[{"codec":"tc-transcript.native-entry/1","i":40,)"), std::string::npos) << *late;
    EXPECT_NE(late->find(R"("ref":{"session_id":"sess","event_uuid":"e1","tool_use_id":"t1"})"), std::string::npos);
    // Each edit is written as a pair of path and hunk list, and the time 09:05:08.5 comes out as
    // 09:05:08.500 with its offset.
    EXPECT_NE(late->find(R"("result":null,"result_ts":null,"edits":[["a.txt",[{"old":"x","new":"y"}]]],)"
                         R"("turn_index":4,"ts":"2025-01-31T09:05:08.500+02:00"})"),
              std::string::npos)
        << *late;
    // Reading the text back shows that the number 40 survives the round trip as a field, not just
    // as matching text.
    auto back = read_turn_records(std::vector<std::string_view>{*late});
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ((*back)[0].events[0].i, 40u);

    // One byte less than the whole turn is refused, and the needed size covers the complete record
    // with its nested events and tool uses.
    const std::uint64_t remaining = late->size() - 1;
    EXPECT_EQ(write_native_turn_record(f.window(true, 40), remaining).error().message,
              "snapshot record needs " + std::to_string(late->size()) + " bytes, over the " +
                  std::to_string(remaining) + "-byte remaining output budget");

    TurnFixture big;
    big.events.clear();
    // The raw value alone fills the record bound, so the codec, index and other fields around it
    // push the turn over. The remaining budget is unlimited, which leaves the record bound as the
    // only possible cause.
    big.events.push_back(model::OtherEntry{"x", string_of_length(kRecordBound)});
    // The clear above destroyed the element refs pointed at, so it must point at the new one
    // before a window is made.
    big.refs = {&big.events[0]};
    auto huge = write_native_turn_record(big.window(true, 0), support::kU64Max);
    ASSERT_FALSE(huge.ok());
    EXPECT_NE(huge.error().message.find("bytes, over the 1048576-byte record bound"), std::string::npos);
    EXPECT_EQ(huge.error().kind, ErrorKind::output_limit);
}

TEST(SnapshotCodec, FileRefRecordsAndSources) {
    auto r = write_file_ref_record(support::kU64Max, "docs/a.txt");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, R"({"path":"docs/a.txt"})");
    // The frame around the path takes 11 bytes and docs/a.txt takes 10, which makes 21.
    EXPECT_EQ(r->size(), 21u);

    // The source is given the address of this variable, not its value, so the variable must
    // outlive each source below and later changes to it take effect.
    std::uint64_t remaining = support::kU64Max;
    FileRefRecords src({"a", "b", "c"}, &remaining);
    EXPECT_EQ(src.size_hint(), 3u);
    // nth(1) passes over "a" and returns "b". Both are used up, which leaves a size hint of 1.
    auto second = src.nth(1);
    ASSERT_TRUE(second && second->ok());
    EXPECT_EQ(**second, R"({"path":"b"})");
    EXPECT_EQ(src.size_hint(), 1u);
    FileRefRecords fresh({"a", "b", "c"}, &remaining);
    // The result is the part of the request that could not be met: 5 asked for, 3 present, 2 left
    // over. The source is then at its end and next gives an empty optional.
    EXPECT_EQ(fresh.skip(5), 2u);
    EXPECT_FALSE(fresh.next());

    remaining = 5;  // read at each pull
    FileRefRecords tight({"a", "b"}, &remaining);
    // The record for "a" needs 12 bytes against the 5 left. The pull yields a present but failed
    // result, which is different from the empty optional that marks the end.
    auto failed = tight.next();
    ASSERT_TRUE(failed && !failed->ok());
    remaining = support::kU64Max;
    // A failed pull does not end the source: once the budget is raised, the next pull succeeds on
    // the same object.
    EXPECT_TRUE(tight.next()->ok());

    const TurnFixture f;
    // The source takes a copy of the tool use, but that copy still points at f.call, so f has to
    // stay alive until the record has been written.
    ToolUseRecords uses({f.use}, &remaining);
    auto u = uses.next();
    ASSERT_TRUE(u && u->ok());
    auto back = read_tool_use_records(std::vector<std::string_view>{**u}, support::kU64Max);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ((*back)[0].ref.session_id, "sess");

    // This source is built from finished texts and takes no budget pointer, unlike the two above.
    ReadyRecords ready({"x", "y"});
    EXPECT_EQ(*ready.nth(1).value(), "y");
}

TEST(SnapshotCodec, NativeEntryRecordsFailWhole) {
    std::vector<model::TranscriptEvent> rows = {model::ModeEntry{"s", model::ModeChannel::mode, "a"},
                                                model::OtherEntry{"x", string_of_length(500)},
                                                model::ModeEntry{"s", model::ModeChannel::mode, "b"}};
    const model::TranscriptEvent* refs[] = {&rows[0], &rows[1], &rows[2]};
    // No rows need no bytes, so a zero budget still gives an empty list and no error.
    EXPECT_TRUE(write_native_entry_records({}, 0, 0)->empty());
    auto all = write_native_entry_records(refs, 7, support::kU64Max);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 3u);
    // Numbers run on from the given first one: 7, 8 and then 9 for the third row.
    EXPECT_NE((*all)[2].find(R"("i":9,)"), std::string::npos);
    // The middle row alone holds 500 bytes of text, so it cannot fit 200. Its failure fails the
    // call, and the caller gets no list with just the rows that fit.
    auto failed = write_native_entry_records(refs, 0, 200);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message.find("over the 200-byte remaining output budget"), std::string::npos);
}

TEST(SnapshotCodec, SidechainRecords) {
    SidechainRecord r{"/p/agent-x.jsonl", std::string(256, 's'), "torvane", 1, "x", J(R"({"handle":{"lease_id":"l"}})")};
    auto text = write_sidechain_record(r);
    ASSERT_TRUE(text.ok());
    auto back = read_sidechain_records(std::vector<std::string_view>{*text}, support::kU64Max);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // Comparing whole records catches a field lost or swapped on the way, which a check of single
    // fields could miss.
    EXPECT_TRUE((*back)[0] == r);
    // The record passed with 256 characters here, so this one more is the first length refused.
    // The error is a fixed sentence without sizes, unlike the record budget errors.
    r.session_id.push_back('s');
    EXPECT_EQ(write_sidechain_record(r).error(),
              status::Error::output_limit("graph session identity exceeds record bound"));
    // The identity is made short again so that it cannot cause the next failure. The description
    // alone then fills the page bound, and the other fields push the record over it.
    r.session_id = "s";
    r.description = string_of_length(kGraphPageBound);
    EXPECT_EQ(write_sidechain_record(r).error(), status::Error::output_limit("encoded reply exceeds page bound"));
}

// ---- Pages ----

TEST(SnapshotCodec, PageBounds) {
    // A page with no records passes even with nothing remaining.
    EXPECT_TRUE(check_record_page_bounds({}, 0).ok());
    const std::vector<std::string_view> many(257, "x");
    EXPECT_EQ(check_record_page_bounds(std::span(many).first(256), support::kU64Max).ok(), true);
    // The records are one byte each and the budget is unlimited, so only their count can fail: 256
    // pass and 257 do not.
    EXPECT_EQ(check_record_page_bounds(many, support::kU64Max).error(),
              status::Error::output_limit("snapshot page of 257 records exceeds the 256-record page bound"));
    const std::string exact(kRecordBound, 'x'), over(kRecordBound + 1, 'x'), sixty(60, 'x');
    EXPECT_TRUE(check_record_page_bounds(std::vector<std::string_view>{exact}, support::kU64Max).ok());
    EXPECT_EQ(check_record_page_bounds(std::vector<std::string_view>{over}, support::kU64Max).error().message,
              "snapshot record needs 1048577 bytes, over the 1048576-byte record bound");
    // Each record fits the 100 bytes by itself; it is their sum of 120 that is refused.
    EXPECT_EQ(check_record_page_bounds(std::vector<std::string_view>{sixty, sixty}, 100).error().message,
              "snapshot page needs 120 bytes, over the 100-byte page bound");
    // The last record also breaks the record bound, yet the page total is reported. It is the sum
    // of all three, 60 + 60 + 1,048,577 = 1,048,697, so adding up does not stop at the first
    // excess.
    EXPECT_EQ(check_record_page_bounds(std::vector<std::string_view>{sixty, sixty, over}, 100).error().message,
              "snapshot page needs 1048697 bytes, over the 100-byte page bound");
    // The views share one string, so the test does not need 17 copies. Each record is just within
    // its own bound, but 17 times 1,048,576 is 17,825,792, and the page cap of 16 such records
    // holds even with an unlimited budget.
    const std::vector<std::string_view> seventeen(17, exact);
    EXPECT_EQ(check_record_page_bounds(seventeen, support::kU64Max).error().message,
              "snapshot page needs 17825792 bytes, over the 16777216-byte page bound");
}

TEST(SnapshotCodec, PassedToolRegistriesAreBoundedThenParsedThenLoaded) {
    // Spaces inside the brackets bring an empty array to exactly the input bound, so the size is
    // at its limit while the content stays trivial.
    const std::string empty = "[" + std::string(kRegistryInputBound - 2, ' ') + "]";
    auto at_bound = read_tool_registry_text(empty);
    ASSERT_TRUE(at_bound.ok()) << at_bound.error().message;
    EXPECT_TRUE(at_bound.value()->definitions().empty());
    // The text with one more space is still valid JSON, so the error can only come from the size
    // check, and its kind differs from that of malformed input.
    auto over = read_tool_registry_text(empty + " ");
    EXPECT_EQ(over.error(), (status::Error{"registry input byte limit", ErrorKind::source_limit}));
    // A parse failure is reported as an invalid request and keeps its position. The object tried
    // next parses but is refused on loading, with the same kind.
    auto broken = read_tool_registry_text("[");
    EXPECT_EQ(broken.error().kind, ErrorKind::invalid_request);
    EXPECT_NE(broken.error().message.find(" at line 1 column "), std::string::npos) << broken.error().message;
    auto refused = read_tool_registry_text(R"({"name":"x"})");
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_request);
    auto loaded = read_tool_registry_text(R"([{"name":"lookup","behaves_like":"Grep","span_edit":null}])");
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded.value()->definitions().size(), 1u);

    EXPECT_TRUE(is_projection_record_schema(kMiningSignalSchema));
    // A codec name is not a record schema, although both are short strings of the same style;
    // mixing them up must give false.
    EXPECT_FALSE(is_projection_record_schema(kNativeEntryCodec));
}

TEST(SnapshotCodec, DecodersByRecordSchema) {
    for (std::string_view schema : {kEventSchema, kTurnSchema, kToolUseSchema, kFileRefSchema, kSidechainSchema,
                                    kMiningSignalSchema, kPredicateInputsSchema}) {
        // An empty page is accepted for each of these schemas, while an unknown schema is refused
        // below even though its page is empty too.
        auto page = read_projection_page(schema, {}, support::kU64Max);
        ASSERT_TRUE(page.ok()) << schema;
    }
    EXPECT_EQ(read_projection_page("x/1", {}, support::kU64Max).error().message, "unsupported snapshot record schema x/1");

    const std::string ev = R"({"codec":"tc-transcript.native-entry/1","i":0,"event":{"Mode":{"session_id":"s",)"
                           R"("channel":"Mode","value":"v"}}})";
    const std::string foreign = R"({"codec":"tc-transcript.event/1","i":1,"event":{"Mode":{"session_id":"s",)"
                                R"("channel":"Mode","value":"v"}}})";
    // The same record is passed twice, with the same number 0, and both are returned: this decoder
    // does not demand unique or rising numbers.
    auto ok = read_native_entry_records(std::vector<std::string_view>{ev, ev}, support::kU64Max);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->size(), 2u);
    // The codec check runs after every text parsed: a parse failure later in the page wins.
    auto wrong = read_native_entry_records(std::vector<std::string_view>{foreign, ev}, support::kU64Max);
    EXPECT_EQ(wrong.error(),
              status::Error::invalid_request("unsupported native projection codec tc-transcript.event/1"));
    auto broken = read_native_entry_records(std::vector<std::string_view>{foreign, "{"}, support::kU64Max);
    EXPECT_EQ(broken.error().kind, ErrorKind::parse_error);
    // rfind with start position 0 only matches at the front, so this is a check of how the message
    // begins, and text after it may vary.
    EXPECT_EQ(broken.error().message.rfind("EOF while parsing at line 1 column 1", 0), 0u);

    // The text stops inside the open tool_uses list, so the records and the closing brackets can
    // be added further down.
    const std::string turn_head = R"({"codec":"tc-transcript.native-turn/1","index":0,"prompt":"","started_at":null,)"
                                  R"("ended_at":null,"events":[],"tool_uses":[)";
    // The ref is a list of three strings here, whereas the writer produces an object with named
    // fields. The reader takes both forms, so the test reaches the codec check instead of failing
    // to parse.
    const std::string use = R"({"codec":"%s","ref":["s","e","t"],"call":{"Other":{"name":"n","raw":null,"error":null}},)"
                            R"("result":null,"result_ts":null,"edits":[],"turn_index":0,"ts":"2025-01-01T00:00:00Z"})";
    auto use_with = [&](std::string_view codec) {
        std::string u = use;
        u.replace(u.find("%s"), 2, codec);
        return u;
    };
    // The turn and its first tool use have the right codec and only the second tool use does not,
    // so the check must visit each nested record to find it.
    const std::string turn = turn_head + use_with(kNativeToolUseCodec) + "," + use_with("other/1") + "]}";
    auto turns = read_projection_page(kTurnSchema, std::vector<std::string_view>{turn}, support::kU64Max);
    EXPECT_EQ(turns.error(), status::Error::invalid_request("unsupported native projection codec other/1"));
    // These records may be any JSON value, and blanks around the text are accepted: " 2 " reads as
    // 2.
    auto values = read_event_values(std::vector<std::string_view>{"[1,{}]", " 2 "}, support::kU64Max);
    ASSERT_TRUE(values.ok());
    EXPECT_EQ((*values)[1], J("2"));
}

// ---- Predicate inputs ----

Value inputs(std::vector<std::string> commands) {
    std::vector<Value> c;
    for (auto& t : commands) c.push_back(Value::string(std::move(t)));
    // The other three lists stay empty, so the commands alone decide the sizes and splits in the
    // tests that use this helper.
    return Value::object({{"calls", Value::array({})},
                          {"commands", Value::array(std::move(c))},
                          {"edited_files", Value::array({})},
                          {"skills", Value::array({})}});
}

TEST(SnapshotCodec, PredicateInputsFootprint) {
    auto empty = read_predicate_inputs_value(inputs({}), 2);
    ASSERT_TRUE(empty.ok());
    // Empty inputs still make one record, so a reader gets the four empty lists and not an empty
    // page.
    ASSERT_EQ(empty->size(), 1u);
    EXPECT_EQ((*empty)[0], R"({"calls":[],"commands":[],"edited_files":[],"skills":[]})");
    EXPECT_EQ((*empty)[0].size(), 56u);
    // 56 bytes of frame, 2 quotes, then the text.
    auto footprint_of = [](std::uint64_t n) { return *predicate_inputs_footprint(inputs({std::string(n - 58, 'x')})); };
    // All three results fit one rule: the first number is 2 plus one for each full 32,768 bytes of
    // text, and the second is the text size plus 80 for each of those. So 32,767 gives 2 and
    // 32,767 + 160, while one byte more gives 3 and 32,768 + 240.
    EXPECT_EQ(footprint_of(32'767), (PredicateInputsFootprint{2, 32'927}));
    EXPECT_EQ(footprint_of(32'768), (PredicateInputsFootprint{3, 33'008}));
    EXPECT_EQ(footprint_of(98'304), (PredicateInputsFootprint{5, 98'704}));
    // An object lacking one of the four lists is refused; absence is not read as an empty list.
    EXPECT_EQ(read_predicate_inputs_value(J(R"({"calls":[]})"), 2).error().message, "predicate input field");
}

TEST(SnapshotCodec, PredicateInputsSplitByWeight) {
    // A command of t letters is the compact text "…" (t + 2 bytes), which as a JSON string
    // literal takes t + 6 bytes (its quotes escaped), and weighs one more.
    auto element = [](std::uint64_t weight) { return std::string(weight - 7, 'c'); };
    // Two elements of 131,072 weigh 262,144 together and stay in one record, so the limit includes
    // that value.
    auto exact = read_predicate_inputs_value(inputs({element(131'072), element(131'072)}), 2);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), 1u);
    // The third element has weight 8, a single letter, and the sum of 262,152 is over the limit,
    // so it moves to a second record.
    auto more = read_predicate_inputs_value(inputs({element(131'072), element(131'072), element(8)}), 2);
    ASSERT_TRUE(more.ok());
    ASSERT_EQ(more->size(), 2u);
    EXPECT_EQ((*more)[1], R"({"calls":[],"commands":["c"],"edited_files":[],"skills":[]})");
    // An element heavier than the limit is not refused but gets a record of its own. Order is
    // kept, so "a" before it and "b" after it cannot share one, which makes three.
    auto heavy = read_predicate_inputs_value(inputs({"a", element(300'000), "b"}), 2);
    ASSERT_TRUE(heavy.ok());
    EXPECT_EQ(heavy->size(), 3u);

    // The weight runs on across the lists. The call weighs 21 (14 bytes, 4 escapes, 2 quotes, plus
    // one) and the long command 262,120, in total 262,141. Adding "z" with 8 passes 262,144, so
    // "z" and the lists after it go to the second record.
    auto split = read_predicate_inputs_value(
        Value::object({{"calls", J(R"([["Read",["a"]]])")},
                       {"commands", Value::array({Value::string(element(262'120)), Value::string("z")})},
                       {"edited_files", J(R"([{"path":"e"}])")},
                       {"skills", J(R"(["pdf"])")}}),
        2);
    ASSERT_TRUE(split.ok());
    ASSERT_EQ(split->size(), 2u);
    EXPECT_EQ((*split)[0].rfind(R"({"calls":[["Read",["a"]]],"commands":[")", 0), 0u);
    EXPECT_EQ((*split)[1], R"({"calls":[],"commands":["z"],"edited_files":[{"path":"e"}],"skills":["pdf"]})");
    // Each part has all four lists, so it can be decoded without knowing about the others.
    auto back = read_predicate_inputs_records(std::vector<std::string_view>{(*split)[0], (*split)[1]}, support::kU64Max);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ((*back)[1].edited_files[0].path, "e");

    // The reported size is the command's text plus its two quotes, 1,048,578, without the 56 bytes
    // of frame, so the bound applies to the single element here.
    auto too_big = read_predicate_inputs_value(inputs({std::string(kRecordBound, 'x')}), 2);
    EXPECT_EQ(too_big.error().message, "snapshot record needs 1048578 bytes, over the 1048576-byte record bound");
}

}  // namespace
}  // namespace rz::core::snapshot_records
