// Label pages: a run pages a snapshot's user events, applies their labels and stages the
// result; the budgets end pages early or refuse them, and the embedded size of every record
// is what its JSON string takes on the page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/service/ops/label_pages.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::snapshot_service {
namespace snapshot_label_pages_test {
namespace {

using status::ErrorKind;

// A snapshot of `lines` in chunks of `per_chunk` events, each event counted 10 bytes.
SnapshotHandle source_of(const std::vector<std::string>& lines, std::size_t per_chunk, bool provisional_tail = false) {
    // Non-fatal checks are used in these helpers because gtest's ASSERT macros work only in
    // functions returning void.
    auto events = parse::parse_entry_lines(test::join(lines));
    EXPECT_TRUE(events);
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->snapshot_id = "generation-1";
    snapshot->canonical_path = "/nowhere/s.jsonl";
    snapshot->event_count = events->size();
    snapshot->provisional_tail = provisional_tail;
    // The last chunk may be short: 20 events at 8 per chunk give [0, 8), [8, 16) and [16, 20). A
    // per_chunk of zero would never advance.
    for (std::size_t first = 0; first < events->size(); first += per_chunk) {
        const std::size_t end = std::min(events->size(), first + per_chunk);
        std::vector<model::TranscriptEvent> rows(events->begin() + static_cast<std::ptrdiff_t>(first),
                                                 events->begin() + static_cast<std::ptrdiff_t>(end));
        EventChunk chunk;
        chunk.first_index = first;
        chunk.event_bytes.assign(end - first, EventBytes{10, 0});
        // The chunk's byte total has to agree with the 10 bytes given to each event above.
        chunk.rows = std::make_shared<const ChunkRows>(std::move(rows), 10 * (end - first));
        snapshot->chunks.push_back(std::move(chunk));
    }
    return snapshot;
}

// User events land on even indexes and assistant events on odd ones, so n turns give 2n events, n
// of them to label. The counts expected in the tests rest on this.
std::vector<std::string> conversation(int turns) {
    std::vector<std::string> lines;
    for (int i = 0; i < turns; ++i) {
        lines.push_back(test::user("ask " + std::to_string(i), test::sec(i)));
        lines.push_back(test::assistant(test::text("answer " + std::to_string(i)), test::sec(i)));
    }
    return lines;
}

ClassifierBinding binding() {
    // Initialised by position, so the order of the fields matters. The generation equals the
    // snapshot_id set in source_of, without which binding is refused, and the final run of 'a' is
    // the execution token that reappears in the staged version.
    return {std::string(64, 'e'), "alice", "generation-1", "mine", "1", "registry", std::string(64, 'a')};
}

snapshot_budget::Limits ample() {
    snapshot_budget::Limits limits;
    limits.max_read_bytes = 100'000'000;
    limits.max_events = 1'000'000;
    limits.max_items = 1'000'000;
    limits.max_output_bytes = 100'000'000;
    limits.deadline_unix_ms = status::kNoDeadline;
    return limits;
}

// Shared by all the tests and left at 0; storing 1 here would cancel the calls of every test that
// runs afterwards. Tests that need a cancelled token make their own.
const status::CancellationToken kLive = std::make_shared<std::atomic<std::uint8_t>>(0);

// The staging byte budget is fixed far above what these sources need, so only the limits passed in
// can end a page early.
LabelState bound(const SnapshotHandle& source, snapshot_budget::Limits limits = ample()) {
    auto state = bind_classifier_source(source, binding(), limits, 1'000'000'000, nullptr);
    EXPECT_TRUE(state.ok()) << state.error().message;
    return std::move(state).value();
}

// The result includes the surrounding quotes and every escape, so its size is what the text takes
// up as a value inside other JSON.
std::string json_quoted(std::string_view text) {
    std::string out;
    value::append_compact_json(value::Value::string(text), out);
    return out;
}

// Drives the whole cycle: write a page, label its records, submit the labels under the same
// cursor, and repeat until the submission reports that no events are left. Only then are the
// labels staged.
TEST(LabelPagesTest, PagesEveryUserEventOnceAndStagesUnderTheRunsOwnVersion) {
    const SnapshotHandle source = source_of(conversation(300), 100);
    LabelState state = bound(source);
    std::uint64_t pages = 0;
    std::vector<std::uint64_t> paged;
    for (bool done = false; !done; ++pages) {
        const std::string cursor = "classifier:p" + std::to_string(pages);
        auto page = write_label_page(state, cursor, binding(), kLive);
        ASSERT_TRUE(page.ok()) << page.error().message;
        // A page starts where the applied labels end, so neither a gap nor an overlap between
        // pages can go unnoticed.
        EXPECT_EQ(page->event_start, state.labelled());
        EXPECT_EQ(page->record_schema, "tc-transcript.event/1");
        // The limit is on the events a page spans, user or not, rather than on its records.
        EXPECT_LE(state.pending->end - state.pending->start, kLabelPageEvents);
        std::vector<bool> labels;
        for (const std::string& text : page->records) {
            const value::Value record = test::json(text);
            EXPECT_EQ(record.find("codec")->as_string(), "tc-transcript.native-entry/1");
            const std::uint64_t i = static_cast<std::uint64_t>(record.find("i")->as_i64());
            EXPECT_EQ(i % 2, 0u) << "only user events are paged";
            paged.push_back(i);
            // One label per record, in record order; the assistant events in between get none.
            // Here events 0, 4, 8 and so on are labelled true.
            labels.push_back(i % 4 == 0);
        }
        auto applied = continue_label_page(state, cursor, labels, binding(), kLive);
        ASSERT_TRUE(applied.ok()) << applied.error().message;
        done = *applied;
    }
    EXPECT_EQ(pages, 3u);  // 256 + 256 + 88 events
    ASSERT_EQ(paged.size(), 300u);
    // With 300 entries, finding 2k at each position k proves that every user event came once and
    // in order.
    for (std::size_t k = 0; k < paged.size(); ++k) EXPECT_EQ(paged[k], 2 * k);
    // Items are charged for the user events alone, events for everything the pages passed over:
    // 300 against 600.
    EXPECT_EQ(state.items_used, 300u);
    EXPECT_EQ(state.events_used, 600u);

    // The state is moved from here, so this has to be its last use.
    auto staged = stage_classifier_labels(std::move(state), binding(), kLive);
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    EXPECT_EQ(staged->tables->event_count, 600u);
    EXPECT_EQ(staged->classifier.find("id")->as_string(), "mine");
    // The version is built from the run's execution token, not from the version text in the
    // binding.
    EXPECT_EQ(staged->classifier.find("version")->as_string(), "labels:" + std::string(64, 'a'));
    // The source's six chunks of 100 survive, although the pages of 256 events cut across them.
    EXPECT_EQ(staged->chunks.size(), 6u);
}

// Pages must advance by events even when there is nothing to label; otherwise a long stretch of
// assistant events would stall the run.
TEST(LabelPagesTest, ASourceWithoutUserEventsIsPagedInRangesWithNoRecords) {
    std::vector<std::string> lines;
    for (int i = 0; i < 600; ++i) lines.push_back(test::assistant(test::text("a" + std::to_string(i)), test::sec(i)));
    LabelState state = bound(source_of(lines, 128));
    std::vector<std::uint64_t> starts;
    for (bool done = false; !done;) {
        // The same cursor can name each page in turn because the previous page is settled before
        // the next is written.
        auto page = write_label_page(state, "classifier:x", binding(), kLive);
        ASSERT_TRUE(page.ok()) << page.error().message;
        EXPECT_TRUE(page->records.empty());
        starts.push_back(page->event_start);
        // An empty label list is the matching answer to a page with no records, and it still moves
        // the start on by the page's range.
        done = continue_label_page(state, "classifier:x", {}, binding(), kLive).value();
    }
    // The last range is short: [512, 600) holds the remaining 88 events.
    EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 256, 512}));
}

TEST(LabelPagesTest, RefusalsInTheirOrderLeaveThePageAsItWas) {
    // All 20 events fit on one page, so it awaits exactly ten labels.
    LabelState state = bound(source_of(conversation(10), 8));
    ASSERT_TRUE(write_label_page(state, "classifier:one", binding(), kLive).ok());
    ClassifierBinding stranger = binding();
    stranger.claimant = "bob";
    stranger.execution_token = std::string(64, 'b');  // the claimant is compared first
    ClassifierBinding other_run = binding();
    other_run.execution_token = std::string(64, 'b');
    const auto cancelled = std::make_shared<std::atomic<std::uint8_t>>(1);
    const std::vector<bool> ten(10, false);
    // The initialisers run in order against the same state, so each refusal is also a test of the
    // one before it: had a refused call dropped or changed the page, the next message would
    // differ.
    const struct {
        status::Result<bool> result;
        std::string_view message;
        ErrorKind kind;
    } cases[] = {
        {continue_label_page(state, "classifier:one", ten, stranger, kLive),
         "classifier cursor belongs to another claimant", ErrorKind::permission_denied},
        {continue_label_page(state, "classifier:one", ten, other_run, kLive), "classifier cursor binding differs",
         ErrorKind::stale_cursor},
        {continue_label_page(state, "classifier:one", ten, binding(), cancelled), "request cancelled",
         ErrorKind::cancelled},
        {continue_label_page(state, "classifier:two", ten, binding(), kLive), "classifier cursor addresses another page",
         ErrorKind::stale_cursor},
        {continue_label_page(state, "classifier:one", std::vector<bool>(11, false), binding(), kLive),
         "classifier label count differs from user event count", ErrorKind::invalid_request},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.ok()) << c.message;
        EXPECT_EQ(c.result.error().message, c.message);
        EXPECT_EQ(c.result.error().kind, c.kind);
    }
    // A second page cannot be opened while one is pending, even under a new cursor.
    auto again = write_label_page(state, "classifier:two", binding(), kLive);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "classifier page still awaits labels");
    // The state is passed without a move because the pending page is still needed below.
    auto early = stage_classifier_labels(state, binding(), kLive);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().message, "classifier labels are incomplete");
    // Still pending: the right labels go through, and a second submission finds no page.
    EXPECT_TRUE(continue_label_page(state, "classifier:one", ten, binding(), kLive).value());
    auto twice = continue_label_page(state, "classifier:one", ten, binding(), kLive);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message, "classifier page is not pending");
}

TEST(LabelPagesTest, BindingChecksItsTexts) {
    const SnapshotHandle source = source_of(conversation(2), 8);
    // Differs from the snapshot's own id, so the labels would belong to another generation of the
    // source.
    ClassifierBinding elsewhere = binding();
    elsewhere.generation = "generation-2";
    ClassifierBinding missing = binding();
    missing.version.clear();
    auto stale = bind_classifier_source(source, elsewhere, ample(), 1'000'000, nullptr);
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().message, "classifier source generation differs");
    auto incomplete = bind_classifier_source(source, missing, ample(), 1'000'000, nullptr);
    ASSERT_FALSE(incomplete.ok());
    EXPECT_EQ(incomplete.error().message, "classifier binding is incomplete");
    // Same valid binding and limits as elsewhere; only the staging budget of 100 bytes is too
    // small, and that is found at binding, before any page is written.
    auto tight = bind_classifier_source(source, binding(), ample(), 100, nullptr);
    ASSERT_FALSE(tight.ok());
    EXPECT_EQ(tight.error().message, "classifier staging byte budget exceeded");
    EXPECT_EQ(tight.error().kind, ErrorKind::retained_limit);
}

TEST(LabelPagesTest, BudgetsEndAPageEarlyOrRefuseItsFirstEvent) {
    // The event budget: two user events per page, then none left.
    snapshot_budget::Limits limits = ample();
    // Assistant events are charged as well, so a budget of 4 covers events 0 to 3, of which only 0
    // and 2 are user events.
    limits.max_events = 4;
    LabelState state = bound(source_of(conversation(10), 8), limits);
    auto first = write_label_page(state, "classifier:a", binding(), kLive);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->records.size(), 2u);
    ASSERT_TRUE(continue_label_page(state, "classifier:a", {true, false}, binding(), kLive).ok());
    // Applying labels gives no budget back. With 16 events left but nothing to spend, the call is
    // refused instead of returning an empty page.
    auto spent = write_label_page(state, "classifier:b", binding(), kLive);
    ASSERT_FALSE(spent.ok());
    EXPECT_EQ(spent.error().message, "classifier event budget exhausted");
    EXPECT_EQ(spent.error().kind, ErrorKind::entry_limit);

    // The page bound: a small record, then one too large for what is left of the page.
    const std::vector<std::string> lines = {test::user("small", test::sec(0)),
                                            test::user(std::string(2'000, 'x'), test::sec(1))};
    snapshot_budget::Limits output = ample();
    // Room for the small record, but not for the one holding 2,000 characters, whether it shares a
    // page or not.
    output.max_output_bytes = 1'500;
    LabelState narrow = bound(source_of(lines, 8), output);
    auto ends = write_label_page(narrow, "classifier:c", binding(), kLive);
    ASSERT_TRUE(ends.ok()) << ends.error().message;
    EXPECT_EQ(ends->records.size(), 1u);
    // The end is exclusive: the page covers event 0 and leaves event 1 for the next.
    EXPECT_EQ(narrow.pending->end, 1u);
    ASSERT_TRUE(continue_label_page(narrow, "classifier:c", {true}, binding(), kLive).ok());
    auto alone = write_label_page(narrow, "classifier:d", binding(), kLive);
    // The large event now comes first, so ending the page early would yield no records and no
    // progress; it has to be an error.
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().message, "complete user event exceeds classifier page budget");
    EXPECT_EQ(alone.error().kind, ErrorKind::output_limit);
}

// A page normally spans up to 256 events and may cross chunks, but it stops where the provisional
// chunk begins, so that tables of the stable part can be kept on their own.
TEST(LabelPagesTest, TheProvisionalTailIsPagedAfterTheStableTablesAreKept) {
    LabelState state = bound(source_of(conversation(150), 200, /*provisional_tail=*/true));
    // Chunks [0, 200) and the provisional [200, 300).
    auto page = write_label_page(state, "classifier:a", binding(), kLive);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(state.pending->end, 200u);
    // Writing the page is not enough to build the stable tables; they appear once its labels are
    // applied.
    EXPECT_FALSE(state.stable_tables);
    // The 200 stable events hold 100 user events. The result is false because the provisional 100
    // events are still unlabelled.
    ASSERT_FALSE(continue_label_page(state, "classifier:a", std::vector<bool>(100, false), binding(), kLive).value());
    ASSERT_TRUE(state.stable_tables);
    EXPECT_EQ(state.stable_tables->event_count, 200u);
    auto tail = write_label_page(state, "classifier:b", binding(), kLive);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail->event_start, 200u);
    // The tail [200, 300) holds the other 50 user events, and labelling them finishes the run.
    EXPECT_TRUE(continue_label_page(state, "classifier:b", std::vector<bool>(50, true), binding(), kLive).value());
}

TEST(LabelPagesTest, RecordsCountWhatTheyTakeInsideAJsonString) {
    // Quotes, a backslash, a newline, a tab and a control character each need escaping. The
    // records are JSON texts themselves, so embedding them in a page escapes them once more.
    const std::vector<std::string> lines = {test::user("say \"hi\"\\ now\n\tthen\x01", test::sec(0)),
                                            test::user("plain", test::sec(1))};
    LabelState state = bound(source_of(lines, 8));
    auto page = write_label_page(state, "classifier:q", binding(), kLive);
    ASSERT_TRUE(page.ok()) << page.error().message;
    ASSERT_EQ(page->records.size(), 2u);
    // The oracle: the page written out with its records is exactly what was counted.
    const snapshot_records::RecordsPage full{std::string(snapshot_records::kEventSchema), page->records, 0,
                                           "classifier:q", false};
    // The comparison page must use the same cursor and start as the real one, since these are part
    // of the bytes measured.
    auto measured = snapshot_records::measure_bounded(snapshot_records::snapshot_record_budget(kLabelPageBound), [&](auto& w) {
        return codec::write_record(w, snapshot_records::kRecordsPage, full);
    });
    ASSERT_TRUE(measured.ok());
    EXPECT_EQ(state.output_bytes_used, *measured);
    // Guards the input: two bytes are the outer quotes, and more than six further ones must come
    // from escapes, so a count based on raw record sizes could not pass.
    EXPECT_GT(json_quoted(page->records[0]).size(), page->records[0].size() + 2 + 6);
}

// Only the execution token differs between the two bindings, so labels from separate runs of the
// same classifier id cannot be taken for each other.
TEST(LabelPagesTest, TwoRunsOfOneClassifierHaveTheirOwnVersions) {
    ClassifierBinding other = binding();
    other.execution_token = std::string(64, 'c');
    EXPECT_NE(describe_label_classifier(binding()).find("version")->as_string(),
              describe_label_classifier(other).find("version")->as_string());
    std::string text;
    value::append_compact_json(describe_label_classifier(binding()), text);
    // Pins the exact compact text, with the id ahead of the version.
    EXPECT_EQ(text, R"({"id":"mine","version":"labels:)" + std::string(64, 'a') + "\"}");
}

}  // namespace
}  // namespace snapshot_label_pages_test
}  // namespace rz::core::snapshot_service
