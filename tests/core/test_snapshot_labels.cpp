// Label runs against an owner: the classifier cursor table's admission by admission word,
// its balance and its sweep, the counters a failed run leaves, and the derived
// publication paid from its reservation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/snapshot/service/owner/activity_entry.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/loading/classification.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/exposure.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/ops/label_runs.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace snapshot_labels_test {
namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using status::ErrorKind;
using test::json;
using value::Value;

// The same id and version are typed out again as "mine" and "1" wherever a test builds a
// LabelExecution, a ClassifierBinding or a classifier_key by hand, so changing them here means
// changing them there too.
const Value kClassifier = json(R"({"id":"mine","version":"1"})");

// Builds the request context as JSON text and parses it. The arguments are pasted in without
// escaping, so they must be plain words. Claimant "c1" and the hash of "{}" are repeated in the
// hand-built executions and bindings below and have to stay equal to these. An empty work_class
// leaves the key out altogether.
Value context_of(std::string_view admission = "review", std::string_view work_class = "") {
    std::string text = R"({"claimant":"c1","admission":")" + std::string(admission) +
                       R"(","authority":{"kind":"user","effective_uid":")" + std::to_string(::geteuid()) +
                       R"("},"registry_generation":")" + support::sha256_hex("{}") + "\"";
    if (!work_class.empty()) text += R"(,"work_class":")" + std::string(work_class) + "\"";
    return json(text + "}");
}

// The owner keeps a source's published snapshot after its leases are gone, so that the
// next acquire of the unchanged file is a cache hit; an admission that needs the room
// lets it go, with whatever only the owner's tables still hold.
void evict_for_room(SnapshotOwner& owner, SnapshotState& state) {
    // The amount is the largest a 64-bit count can express, so refusal is the expected answer;
    // callers want the eviction that is tried on the way. The state passed in must already be
    // locked by the caller.
    EXPECT_FALSE(admit_storage_bytes(owner, state, context_of(), support::kU64Max));
}

// Leaves every budget roomy for these small transcripts, so that only the deadline varies between
// tests. The deadline is fixed when this is called, `ms` after now, so the limits should be built
// right where the run starts.
snapshot_budget::Limits limits_for(std::uint64_t ms) {
    snapshot_budget::Limits limits;
    limits.max_read_bytes = 100'000'000;
    limits.max_source_read_bytes = 100'000'000;
    limits.max_events = 1'000'000;
    limits.max_items = 1'000;
    limits.max_output_bytes = 1'000'000;
    limits.max_discovery_entries = 100;
    limits.max_sources = 10;
    limits.deadline_unix_ms = now_unix_ms() + ms;
    return limits;
}

// Gives each test its own directory, cancellation token, empty tool registry and, once acquire()
// has run, an owner. gauges(), cursors() and counters() each take the state lock themselves, so
// tests call them only outside a scope that already holds a StateLock on that owner.
class LabelRunTest : public ::testing::Test {
protected:
    // The previous TMPDIR is copied into a string before it is overwritten, because setenv may
    // invalidate the pointer getenv returned.
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/rz-labels-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        ::setenv("TMPDIR", dir_.c_str(), 1);
        // Zero means not cancelled; the cancellation test passes a separate token holding 1 and
        // leaves this one alone.
        cancel_ = std::make_shared<std::atomic<std::uint8_t>>(0);
        scope_.emplace(std::make_shared<const toolcall::ToolRegistry>(toolcall::ToolDefinitions{}));
    }
    void TearDown() override {
        // The test's handle on the owner goes first, while the tool registry scope, TMPDIR and the
        // directory it was opened with are still in place; the files are removed last.
        owner_.reset();
        scope_.reset();
        // An empty optional means TMPDIR was not set at all, in which case it is unset again and
        // not left as an empty string.
        if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::error_code ec;
        // The error_code overload reports a failed removal through `ec` instead of throwing out of
        // TearDown.
        std::filesystem::remove_all(dir_, ec);
    }

    // An owner and one acquired transcript of `turns` user and assistant events each.
    Value acquire(const std::string& config, int turns) {
        // The checks in this helper are EXPECTs because gtest's ASSERT macros can only be used in
        // functions returning void, and this one returns the handle.
        auto opened = open_snapshot_service(json(config));
        EXPECT_TRUE(opened);
        owner_ = *opened;
        const std::string file = dir_ + "/session.jsonl";
        std::vector<std::string> lines;
        // Each turn adds two lines with the same timestamp, so 3 turns make 6 events. Only the
        // user events are labelled: after acquire("{}", 5) a label page takes five labels, and a
        // test that changes the turns must change its label count as well.
        for (int i = 0; i < turns; ++i) {
            lines.push_back(test::user("ask " + std::to_string(i), test::sec(i)));
            lines.push_back(test::assistant(test::text("ok"), test::sec(i)));
        }
        const std::string text = test::join(lines);
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        // The source is acquired under the native classifier. The label runs then work over that
        // snapshot with kClassifier, which is why a publication later adds a generation beside
        // this one.
        const Value request = json(
            R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"acquire","path":)" + test::js(file) +
            R"(,"classifier":{"id":"native","version":"1"},"deadline_unix_ms":)" +
            std::to_string(now_unix_ms() + 60'000) +
            R"(,"limits":{"max_read_bytes":100000000,"max_source_read_bytes":100000000,"max_events":1000000,)"
            R"("max_items":100,"max_output_bytes":1000000,"max_discovery_entries":100,"max_sources":10}})");
        Value reply = serve_snapshot_request(*owner_, request, context_of(), cancel_);
        // Loading may stop early with status "incomplete" and a cursor; each pass resumes from the
        // newest cursor. The bound of 100 turns a load that never finishes into a failed status
        // check below instead of a hang.
        for (int i = 0; i < 100 && reply.find("status")->as_string() == "incomplete"; ++i) {
            const Value resume = json(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resume","cursor":)" +
                                      test::js(std::string(reply.find("cursor")->as_string())) + "}");
            reply = serve_snapshot_request(*owner_, resume, context_of(), cancel_);
        }
        EXPECT_EQ(reply.find("status")->as_string(), "ok");
        return *reply.find("data")->find("description")->find("handle");
    }
    // Sweeps before reading, so that figures taken before and after an operation both describe
    // settled tables. One test calls this for the sweep alone and drops the result.
    snapshot_budget::Gauges gauges() {
        StateLock state = lock_snapshot_state(*owner_);
        sweep_ledger_now(*state);
        return owner_gauges(*state);
    }
    // Counts what the table holds without asking for a sweep first, so a test about expiry has to
    // call gauges() beforehand.
    std::size_t cursors() {
        StateLock state = lock_snapshot_state(*owner_);
        return state->classifier_cursors.size();
    }
    // Returned by value, so a copy taken before a run stays as it was while the owner goes on
    // counting.
    snapshot_budget::OwnerCounters counters() {
        StateLock state = lock_snapshot_state(*owner_);
        return state->counters;
    }

    std::string dir_;
    std::optional<std::string> old_tmpdir_;
    status::CancellationToken cancel_;
    std::optional<toolcall::ScopedToolRegistry> scope_;
    OwnerHandle owner_;
};

// With 6 leases of which 2 are reserved for hooks, ordinary admissions may store 6 - 2 = 4
// cursors, and foreground hooks may go on to 6. The lease from acquire() is alive all along, yet
// six cursors still fit, so the cap is applied to cursors on their own.
TEST_F(LabelRunTest, ForegroundHooksMayStoreCursorsUpToTheWholeLeaseCap) {
    const Value handle = acquire(R"({"max_leases":6,"reserved_hook_leases":2})", 3);
    const auto prepare = [&](const Value& context) {
        return run_label_execution(*owner_, handle, kClassifier, context, cancel_, limits_for(60'000));
    };
    // Fills the unreserved part. Every call prepares a new run over the same handle and leaves its
    // own cursor in the table.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(prepare(context_of())) << i;
    struct Case {
        Value context;
        bool stored;
    };
    // The order matters, since each case starts from the count the earlier ones left. At 4 cursors
    // a review and a background hook are both refused; two foreground hooks raise the count to 5
    // and 6; the last hook then meets the full cap.
    const Case cases[] = {
        {context_of(), false},
        {context_of("hook", "background"), false},
        {context_of("hook"), true},
        {context_of("hook"), true},
        {context_of("hook"), false},
    };
    for (const Case& c : cases) {
        // Read anew for each case, so the check after the call also proves that a refused run left
        // no cursor behind.
        const std::size_t before = cursors();
        auto reply = prepare(c.context);
        EXPECT_EQ(reply.ok(), c.stored);
        EXPECT_EQ(cursors(), before + (c.stored ? 1 : 0));
        if (!c.stored) {
            EXPECT_EQ(reply.error().message, "classifier cursor admission exhausted");
            EXPECT_EQ(reply.error().kind, ErrorKind::lease_limit);
        }
    }
}

// Follows the bytes of a run between two places, the cursor table and the in-flight request total,
// and expects both to return to zero however the cursor ends: released by its token or used up by
// a final page.
TEST_F(LabelRunTest, AStoredCursorHoldsItsBytesInTheTableUntilItIsReleased) {
    const Value handle = acquire("{}", 5);
    // Both figures are read under one lock, so the pair describes a single moment.
    const auto totals = [&] {
        StateLock state = lock_snapshot_state(*owner_);
        return std::pair{state->classifier_cursors.total(), state->admitted_request_bytes};
    };
    // The second round starts from the zero the first one had to reach, so bytes left over from a
    // release would show up here.
    for (int round = 0; round < 2; ++round) {
        auto reply = run_label_execution(*owner_, handle, kClassifier, context_of(), cancel_, limits_for(60'000));
        ASSERT_TRUE(reply) << reply.error().message;
        const std::string cursor(reply->find("cursor")->as_string());
        // Nothing stays in flight: what the run kept moved into the cursor table.
        const auto [held, in_flight] = totals();
        EXPECT_GT(held, 0u);
        EXPECT_EQ(in_flight, 0u);
        auto released = release_cursor(*owner_, cursor, context_of());
        // Two results are checked: that the call itself succeeded, and that its value is true for
        // a cursor that was stored.
        ASSERT_TRUE(released);
        EXPECT_TRUE(*released);
        EXPECT_EQ(totals(), std::pair(std::uint64_t{0}, std::uint64_t{0}));
    }
    // A submission that takes a cursor hands its bytes to the run and back to the next one.
    auto reply = run_label_execution(*owner_, handle, kClassifier, context_of(), cancel_, limits_for(60'000));
    ASSERT_TRUE(reply);
    // Five labels answer the five user turns, and false counts as an answer just as true does. The
    // page therefore completes the run, no further cursor is stored, and both totals fall to zero.
    auto done = run_label_page(*owner_, reply->find("cursor")->as_string(), std::vector<bool>(5, false), context_of(),
                               cancel_);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(done->find("complete")->as_bool());
    EXPECT_EQ(totals(), std::pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST_F(LabelRunTest, TheHousekeepingPassSweepsACursorPastItsExpiry) {
    const Value handle = acquire("{}", 2);
    // The cursor lives no longer than the run's deadline. 150 ms must be enough to finish the run
    // and see the cursor counted once; the 200 ms sleep that follows then surely passes the
    // deadline.
    auto reply = run_label_execution(*owner_, handle, kClassifier, context_of(), cancel_, limits_for(150));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(cursors(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Called for its housekeeping only; the returned figures are not needed.
    gauges();
    EXPECT_EQ(cursors(), 0u);
}

// A run that fails and a run that is cancelled must each raise exactly one counter. An unknown
// cursor adds one to requests_failed, a cancelled page adds one to requests_cancelled, and neither
// shows up in the other's count.
TEST_F(LabelRunTest, FailedRunsAreCountedAsFailedOrCancelled) {
    const Value handle = acquire("{}", 2);
    const snapshot_budget::OwnerCounters before = counters();
    auto unknown = run_label_page(*owner_, "classifier:none", {}, context_of(), cancel_);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "classifier cursor expired or consumed");
    auto reply = run_label_execution(*owner_, handle, kClassifier, context_of(), cancel_, limits_for(60'000));
    ASSERT_TRUE(reply);
    // Set to 1 before the call, so the page finds itself cancelled from the start. Its two labels
    // match the two user turns, which rules out a wrong label count as the reason for the error.
    auto cancelled = std::make_shared<std::atomic<std::uint8_t>>(1);
    auto late = run_label_page(*owner_, reply->find("cursor")->as_string(), {true, true}, context_of(), cancelled);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::cancelled);
    // A cancelled page has still consumed its cursor; it is not put back for another try.
    EXPECT_EQ(cursors(), 0u);
    const snapshot_budget::OwnerCounters after = counters();
    EXPECT_EQ(after.requests_failed, before.requests_failed + 1);
    EXPECT_EQ(after.requests_cancelled, before.requests_cancelled + 1);
}

TEST_F(LabelRunTest, APublicationTheReservationCannotPayForRetainsNothing) {
    const Value handle = acquire("{}", 3);
    // Borrowing gives the test the snapshot behind the handle, which the label functions below
    // need directly because they are called without going through run_label_execution.
    LeasedSnapshot leased = *borrow_leased_snapshot(*owner_, handle, context_of(), now_unix_ms() + 60'000);
    // The execution and the binding must describe the same run, but they list their members in a
    // different order: the registry generation comes third here and sixth in the binding. Take
    // care when editing either initializer.
    LabelExecution execution{owner_->owner_epoch, "c1", support::sha256_hex("{}"), leased.snapshot->snapshot_id,
                             "mine", "1", mint_owner_token(*owner_, "label-execution")};
    const ClassifierBinding binding{execution.owner_epoch, "c1", leased.snapshot->snapshot_id, "mine", "1",
                                    execution.registry_generation, execution.execution_id};
    // Produces a complete set of labels without storing a cursor: bind the snapshot, write the
    // page, answer every record with true, then stage. The cursor text must be the same for
    // writing and continuing. Publishing consumes the staged labels, even when it refuses, so each
    // attempt calls this again.
    const auto staged = [&] {
        LabelState label =
            *bind_classifier_source(leased.snapshot, binding, limits_for(60'000), 1'000'000'000, nullptr);
        const LabelPage page = *write_label_page(label, "classifier:p", binding, cancel_);
        EXPECT_TRUE(*continue_label_page(label, "classifier:p", std::vector<bool>(page.records.size(), true),
                                         binding, cancel_));
        return *stage_classifier_labels(std::move(label), binding, cancel_);
    };
    const snapshot_budget::Gauges before = gauges();
    {
        // 100 bytes are far too few for a publication. The reservation lives only in this block,
        // so that it is gone when the gauges are compared with the reading taken before it.
        AdmittedBytes small = std::move(admit_accounted_bytes(*owner_, context_of(), 100)).value();
        auto refused = publish_derived_classification(*owner_, staged(), execution, handle, context_of(), small);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "derived classifier publication exceeds reservation");
        EXPECT_EQ(refused.error().kind, ErrorKind::retained_limit);
    }
    EXPECT_EQ(gauges(), before);
    AdmittedBytes ample = std::move(admit_accounted_bytes(*owner_, context_of(), 4000000)).value();
    auto published = publish_derived_classification(*owner_, staged(), execution, handle, context_of(), ample);
    ASSERT_TRUE(published) << published.error().message;
    const Value tree = snapshot_records::encode_reply(*published);
    EXPECT_EQ(tree.find("kind")->as_string(), "acquired");
    const Value* derived = tree.find("description")->find("classifier");
    // The derived classifier's version is made from the execution id, not from the "1" in the
    // binding, so two runs of the same classifier publish under different versions.
    EXPECT_EQ(derived->find("version")->as_string(), "labels:" + execution.execution_id);
    // The publication gets a lease and a generation of its own; those of the source stay as they
    // are.
    EXPECT_EQ(gauges().active_leases, before.active_leases + 1);
    EXPECT_EQ(gauges().live_generations, before.live_generations + 1);
}

// Works out the price of a publication by hand and proves it from both sides: one byte less is
// refused, the exact sum is accepted with nothing left over. It then repeats this for a run seeded
// by the stored record, and finally lets everything lapse to show that the ledger returns to the
// state of a new owner.
TEST_F(LabelRunTest, APublicationIsChargedItsOwnPartsExactlyAndLeavesNothingOnceReleased) {
    Value handle = acquire("{}", 3);
    SnapshotHandle source = borrow_leased_snapshot(*owner_, handle, context_of(), now_unix_ms() + 60'000)->snapshot;
    // The arithmetic below holds only for a source with a single chunk, no raw buffer and no
    // provisional tail, so these are conditions for going on.
    ASSERT_EQ(source->chunks.size(), 1u);
    ASSERT_FALSE(source->raw_codex);
    ASSERT_FALSE(source->provisional_tail);
    const std::string generation = support::sha256_hex("{}");
    LabelExecution execution{owner_->owner_epoch, "c1", generation, source->snapshot_id,
                             "mine", "1", mint_owner_token(*owner_, "label-execution")};
    const ClassifierBinding binding{execution.owner_epoch, "c1", source->snapshot_id, "mine", "1",
                                    generation, execution.execution_id};
    const auto staged = [&] {
        LabelState label = *bind_classifier_source(source, binding, limits_for(60'000), 1'000'000'000, nullptr);
        const LabelPage page = *write_label_page(label, "classifier:p", binding, cancel_);
        EXPECT_TRUE(*continue_label_page(label, "classifier:p", std::vector<bool>(page.records.size(), true),
                                         binding, cancel_));
        return *stage_classifier_labels(std::move(label), binding, cancel_);
    };
    const std::string lineage = classification_lineage(classifier_key("mine", "1"), generation);

    // The charge, part by part. The labelled snapshot's own item and its activity record are
    // new; its rows (and records) are the source's, already held, yet charged in full.
    StagedLabels probe = staged();
    // Sized from the source, whose id, path and session the labelled snapshot shares. Besides the
    // texts this is 8 * 4 + 288 = 320 bytes; a missing session id adds nothing.
    const std::uint64_t own = source->snapshot_id.size() + source->canonical_path.size() +
                              source->session_id.value_or("").size() + 8 * 4 + 288;
    const std::uint64_t rows = source->chunks[0].rows->accounted_bytes();
    const std::uint64_t records = source->records ? value::estimate_value_bytes(*source->records) : 0;
    std::vector<snapshot_activity::IdBytes> activity = snapshot_activity::activity_ledger_items(*probe.tables);
    // The first item is the activity record itself, which is charged at 72 when held behind an
    // entry. The remaining items keep their own sizes.
    activity.front().second = 72;
    std::uint64_t a = 0;
    for (const auto& [id, bytes] : activity) a += bytes;
    std::uint64_t cost = 0;
    std::uint64_t new_ids = 0, new_index_bytes = 0;
    {
        // Growth costs depend on how full the tables are now, so they are read under the lock and
        // before anything is published.
        StateLock state = lock_snapshot_state(*owner_);
        ASSERT_TRUE(state->ledger.contains(ledger::payload_id(source->chunks[0].rows.get())));
        // With no classification stored yet, the record to come is a first key and has to pay for
        // the key table and heap as well.
        ASSERT_EQ(state->classifications.keys().size(), 0u);
        // The entry's new identities: its snapshot, its activity record, the lifted parts the
        // ledger does not hold; then the record and its activity record (its other parts are
        // the entry's).
        new_ids = 2 + 2;
        // Three index items of 72 bytes, 216 in all, although four identities are new: the
        // labelled snapshot's own item is counted as entry capacity and checked separately further
        // down.
        new_index_bytes = 72 + (64 + 8 * 1) + 72;
        // Starts at 1 because the activity record in front is already among the four. A part the
        // ledger holds already adds neither an identity nor index bytes, though `a` still charges
        // for it.
        for (std::size_t i = 1; i < activity.size(); ++i)
            if (!state->ledger.contains(activity[i].first)) {
                ++new_ids;
                new_index_bytes += activity[i].second;
            }
        const std::uint64_t generation_part = state->generations.generations.growth_cost(1);
        // The generation is a SHA-256 in hex, 64 characters, so the first terms come to 128 + 4 +
        // 64 + 208 = 404 bytes before the classifier value and the growth of the lease table.
        const std::uint64_t lease_part = 2 * 64 + 2 * 2 + generation.size() + 208 +
                                         value::estimate_value_bytes(probe.classifier) +
                                         ledger::lease_table_growth_bytes(state->leases);
        // The ledger's growth is asked for all new identities at once, so new_ids must be final by
        // this line.
        const std::uint64_t entry_part = (own + rows + records) + a + 16 * support::list_slots(activity.size()) +
                                         source->snapshot_id.size() +
                                         24 * 4 + state->ledger.growth_bytes(new_ids);
        // A first key: three key slots at 80, a heap of four at 56, the key text in the heap
        // item and in the key table.
        const std::uint64_t record_part = 3 * 80 + 4 * 56 + 2 * lineage.size() + (64 + 8 * 1) + 72;
        // Of this, the record part is 3 * 80 + 4 * 56 = 464 for the key table and heap, twice the
        // lineage text, and two items of 72.
        cost = generation_part + lease_part + entry_part + record_part + 80;
    }
    // The probe was needed only for its sizes. It is dropped before the baseline is read, and each
    // publication below stages labels afresh.
    probe = {};

    const snapshot_budget::Gauges before = gauges();
    // The lambda keeps the lock for this one expression, so the calls that follow can take it
    // again.
    const std::uint64_t ledger_size = [&] { return lock_snapshot_state(*owner_)->ledger.size(); }();
    {
        AdmittedBytes short_by_one = std::move(admit_accounted_bytes(*owner_, context_of(), cost - 1)).value();
        auto refused = publish_derived_classification(*owner_, staged(), execution, handle, context_of(), short_by_one);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "derived classifier publication exceeds reservation");
        // A refusal takes nothing from the reservation: every byte is still there, not just those
        // of the step that did not fit.
        EXPECT_EQ(short_by_one.bytes(), cost - 1);
    }
    EXPECT_EQ(gauges(), before);
    AdmittedBytes exact = std::move(admit_accounted_bytes(*owner_, context_of(), cost)).value();
    auto published = publish_derived_classification(*owner_, staged(), execution, handle, context_of(), exact);
    ASSERT_TRUE(published) << published.error().message;
    // Zero left proves the estimate is not merely sufficient: the publication moved the whole
    // reservation into the tables.
    EXPECT_EQ(exact.bytes(), 0u);
    exact.release();

    // What the tables took: the new items in the ledger, the entry's own bytes in the
    // generation's table entry, the record under its lineage.
    const snapshot_budget::Gauges after = gauges();
    EXPECT_EQ(after.retained_entry_capacity_bytes, before.retained_entry_capacity_bytes + own);
    EXPECT_EQ(after.retained_index_capacity_bytes, before.retained_index_capacity_bytes + new_index_bytes);
    EXPECT_EQ(after.live_generations, before.live_generations + 1);
    EXPECT_EQ(after.active_leases, before.active_leases + 1);
    {
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_EQ(state->ledger.size(), ledger_size + new_ids);
        EXPECT_EQ(state->classifications.keys().size(), 1u);
        std::uint64_t entry_bytes = 0;
        // Two generations are live, the acquired one and the published one. The acquired entry is
        // recognised by its fixed size and passed over; if no other were found, entry_bytes would
        // stay 0 and the check below would fail.
        state->generations.generations.for_each([&](std::uint64_t, const auto& held) {
            if (held.record.accounted_bytes != ledger::kClassifiedSnapshotFixedBytes + ledger::kIdSlotBytes)
                entry_bytes = held.record.accounted_bytes;
        });
        EXPECT_EQ(entry_bytes, 16 * support::list_slots(activity.size()) + source->snapshot_id.size() + 24 * 4);
    }

    // A second run seeded by that record: the seed's activity parts are not charged again
    // (only the new copy of its activity record is), the snapshot part still is in full; the
    // record, as good as the stored one, replaces it under the key already there.
    std::shared_ptr<const ClassificationRecord> stored;
    {
        StateLock state = lock_snapshot_state(*owner_);
        // A stored classification is found by the file's identity, that is device, inode and start
        // offset, together with the lineage text.
        const std::array<std::uint64_t, 3> words{static_cast<std::uint64_t>(source->identity.device),
                                                 source->identity.inode, source->identity.start_offset};
        const auto* held = state->classifications.keys().find(ledger::LineageKeyView{words, lineage});
        ASSERT_NE(held, nullptr);
        // Copying the shared pointer keeps the record usable after the lock is released and after
        // the second publication has replaced it in the table.
        stored = *held;
    }
    // Put together by hand from the source's chunks and the stored record's event count and
    // tables, so that it acts as an earlier labelled snapshot covering the whole source.
    auto seed = std::make_shared<ClassifiedSnapshot>();
    seed->snapshot_id = source->snapshot_id;
    seed->chunks = source->chunks;
    seed->event_count = stored->events;
    seed->activity = stored->tables;
    const LabelExecution second{owner_->owner_epoch, "c1", generation, source->snapshot_id,
                                "mine", "1", mint_owner_token(*owner_, "label-execution")};
    const ClassifierBinding second_binding{second.owner_epoch, "c1", source->snapshot_id, "mine", "1",
                                           generation, second.execution_id};
    // Since the seed covers every event, binding leaves no page pending and the labels can be
    // staged at once, with no write or continue step.
    const auto seeded = [&] {
        LabelState label =
            *bind_classifier_source(source, second_binding, limits_for(60'000), 1'000'000'000, seed);
        EXPECT_FALSE(label.pending);
        EXPECT_EQ(label.labelled(), source->event_count);
        return *stage_classifier_labels(std::move(label), second_binding, cancel_);
    };
    std::uint64_t seeded_cost = 0;
    {
        // Everything is priced again because the first publication changed how full the tables
        // are. seeded() is not handed the owner, so it can run while the state is locked.
        StateLock state = lock_snapshot_state(*owner_);
        StagedLabels staged_once = seeded();
        const std::uint64_t lease_part = 2 * 64 + 2 * 2 + generation.size() + 208 +
                                         value::estimate_value_bytes(staged_once.classifier) +
                                         ledger::lease_table_growth_bytes(state->leases);
        // New: the snapshot's own item, the activity record's copy, the record and its copy.
        const std::uint64_t entry_part = (own + rows + records) + 72 + 16 * support::list_slots(activity.size()) +
                                         source->snapshot_id.size() + 24 * 4 + state->ledger.growth_bytes(4);
        // The key is there: no key slot, the heap of four has room; both key texts.
        const std::uint64_t record_part = 2 * lineage.size() + (64 + 8 * 1) + 72;
        // Compared with the first run, the activity costs 72 instead of the full `a`, and the
        // record part lacks the 464 bytes for key slots and heap.
        seeded_cost = state->generations.generations.growth_cost(1) + lease_part + entry_part + record_part + 80;
    }
    {
        AdmittedBytes short_by_one = std::move(admit_accounted_bytes(*owner_, context_of(), seeded_cost - 1)).value();
        auto refused = publish_derived_classification(*owner_, seeded(), second, handle, context_of(), short_by_one);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::retained_limit);
    }
    // Read after the refused attempt has given its reservation back, as the baseline for the exact
    // one.
    const snapshot_budget::Gauges first = gauges();
    {
        AdmittedBytes exact_again = std::move(admit_accounted_bytes(*owner_, context_of(), seeded_cost)).value();
        auto again = publish_derived_classification(*owner_, seeded(), second, handle, context_of(), exact_again);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(exact_again.bytes(), 0u);
    }
    // The old record's own item and activity copy leave as the new ones come in.
    EXPECT_EQ(gauges().retained_entry_capacity_bytes, first.retained_entry_capacity_bytes + own);
    // Three items of 72 come in, namely the entry's activity record, the classification record and
    // that record's activity copy, and the old record takes two of 72 out: 216 - 144 = 72.
    EXPECT_EQ(gauges().retained_index_capacity_bytes, first.retained_index_capacity_bytes + 72);
    EXPECT_EQ(gauges().live_generations, first.live_generations + 1);
    // The test's own references have to go before the final count, here and in the lines below:
    // parts still held from outside the owner's tables would not be let go by the eviction.
    seed.reset();
    stored.reset();

    // Once both leases, their exposure and the record lapse, the ledger holds what a fresh
    // owner holds (its installed tool registry) and nothing else.
    source.reset();
    published = snapshot_records::AcquiredData{};
    OwnerHandle fresh = *open_snapshot_service(json("{}"));
    // The reference figures are copied out inside the lambda, so the new owner's lock is released
    // before the first owner's is taken.
    const auto [fresh_totals, fresh_size] = [&] {
        StateLock held = lock_snapshot_state(*fresh);
        return std::pair{held->ledger.totals(), held->ledger.size()};
    }();
    StateLock state = lock_snapshot_state(*owner_);
    // The clock passed in is an hour ahead, so the leases lapse without waiting. The order counts:
    // leases must end before eviction can drop their snapshots, and the sweep then clears what is
    // no longer held.
    maintain_retained_ledger(*state, now_unix_ms() + 3'600'000);
    evict_for_room(*owner_, *state);
    sweep_ledger_now(*state);
    EXPECT_EQ(state->ledger.totals(), fresh_totals);
    EXPECT_EQ(state->ledger.size(), fresh_size);
    EXPECT_EQ(state->generations.generations.size(), 0u);
    EXPECT_EQ(state->leases.size(), 0u);
    EXPECT_EQ(state->classifications.keys().size(), 0u);
}

TEST_F(LabelRunTest, APublicationWhoseLeaseIsRefusedLeavesNoGenerationAndPaysTheSlotsItGrew) {
    // The single lease allowed is taken by this acquire, so the publication below must fail at its
    // lease however many bytes it has.
    const Value handle = acquire(R"({"max_leases":1,"reserved_hook_leases":0})", 3);
    SnapshotHandle source = borrow_leased_snapshot(*owner_, handle, context_of(), now_unix_ms() + 60'000)->snapshot;
    const std::string generation = support::sha256_hex("{}");
    const LabelExecution execution{owner_->owner_epoch, "c1", generation, source->snapshot_id,
                                   "mine", "1", mint_owner_token(*owner_, "label-execution")};
    const ClassifierBinding binding{execution.owner_epoch, "c1", source->snapshot_id, "mine", "1",
                                    generation, execution.execution_id};
    LabelState label = *bind_classifier_source(source, binding, limits_for(60'000), 1'000'000'000, nullptr);
    const LabelPage page = *write_label_page(label, "classifier:p", binding, cancel_);
    ASSERT_TRUE(*continue_label_page(label, "classifier:p", std::vector<bool>(page.records.size(), false),
                                     binding, cancel_));
    StagedLabels staged = *stage_classifier_labels(std::move(label), binding, cancel_);

    // Reserved before the baseline is read, so that the reservation is part of both readings.
    // Capacity that a table gained during the refused publication then only moves within the
    // total, which must stay the same.
    AdmittedBytes ample = std::move(admit_accounted_bytes(*owner_, context_of(), 4'000'000)).value();
    const snapshot_budget::Gauges before = gauges();
    auto refused = publish_derived_classification(*owner_, std::move(staged), execution, handle, context_of(), ample);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "lease admission exhausted");
    const snapshot_budget::Gauges after = gauges();
    // The refusal comes at the lease, so a generation entered for this publication must not
    // outlive it.
    EXPECT_EQ(after.live_generations, before.live_generations);
    EXPECT_EQ(after.active_leases, before.active_leases);
    EXPECT_EQ(after.retained_entry_capacity_bytes, before.retained_entry_capacity_bytes);
    EXPECT_EQ(after.retained_index_capacity_bytes, before.retained_index_capacity_bytes);
    // Whatever capacity the tables kept was paid from the reservation: the total is unchanged.
    EXPECT_EQ(after.retained_total_accounted_bytes, before.retained_total_accounted_bytes);
    // No classification record remains either, so a later run cannot be seeded from a publication
    // that never took effect.
    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_EQ(state->classifications.keys().size(), 0u);
}

// While a cursor is stored, its table may pledge bytes for the exposure record that the reply will
// need. Once the reply is exposed, that pledge must have moved into the record, and the owner's
// total must count it only once.
TEST_F(LabelRunTest, ThePageReplysExposureRecordTakesOverTheCursorsPledge) {
    const Value handle = acquire("{}", 3);
    const snapshot_budget::Gauges leased = gauges();
    // Tables may grow during the run, so the exposure bytes and the cursor slot charge are taken
    // before and after it, and only the differences are used.
    const auto held = [&] {
        StateLock state = lock_snapshot_state(*owner_);
        return std::pair{state->exposed_leases.table().total() + state->exposed_leases.index_bytes(),
                         state->classifier_cursors.slot_charge()};
    };
    const auto [exposed_before, slots_before] = held();
    auto reply = run_label_execution(*owner_, handle, kClassifier, context_of(), cancel_, limits_for(60'000));
    ASSERT_TRUE(reply) << reply.error().message;
    const std::string cursor(reply->find("cursor")->as_string());
    const auto ids = read_reply_data(*reply);
    ASSERT_TRUE(ids);
    // The key is worked out from the reply and its ids in order to look up the record that the run
    // itself has already stored.
    const auto key = reply_exposure_key(*owner_, *reply, context_of(), *ids);
    ASSERT_TRUE(key);
    std::uint64_t cursor_bytes = 0;
    std::uint64_t record_bytes = 0;
    {
        StateLock state = lock_snapshot_state(*owner_);
        const ClassifierCursorEntry* entry = state->classifier_cursors.find(cursor);
        ASSERT_NE(entry, nullptr);
        const std::optional<ledger::Charge> charge = state->classifier_cursors.charge_of(cursor);
        ASSERT_TRUE(charge);
        // The claimant, cursor and record bytes (c1 + 75 + 184) now belong to the exposure.
        EXPECT_EQ(charge->pledged_bytes, 0u);
        // With the pledge gone, the table's total is down to this one cursor's own bytes.
        EXPECT_EQ(state->classifier_cursors.total(), entry->bytes);
        const ledger::ExposedLease* record = state->exposed_leases.table().find(*key);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->optional_text, std::optional<std::string>(cursor));
        // Sized while the lock is held, since `record` points into the owner's table.
        record_bytes = exposure_record_bytes(*key, *record);
        cursor_bytes = entry->bytes;
    }
    // What the run added: the cursor's own bytes and its table slots, and the record;
    // the pledge is counted once, in the record.
    const auto [exposed_after, slots_after] = held();
    EXPECT_EQ(exposed_after - exposed_before, record_bytes);
    // The total rises by exactly three things: the cursor's bytes, the exposure record and any new
    // cursor slots. A pledge still counted in the cursor table would make the left side larger.
    EXPECT_EQ(gauges().retained_total_accounted_bytes,
              leased.retained_total_accounted_bytes + cursor_bytes + record_bytes + (slots_after - slots_before));

    // Once the lease time has passed the cursor, the lease and the record have lapsed, and
    // nothing they held stays charged.
    {
        // This scope gives up the lock before gauges() below takes it again.
        StateLock state = lock_snapshot_state(*owner_);
        maintain_retained_ledger(*state, now_unix_ms() + 3'600'000);
        evict_for_room(*owner_, *state);
    }
    const snapshot_budget::Gauges lapsed = gauges();
    EXPECT_EQ(cursors(), 0u);
    EXPECT_EQ(lapsed.active_leases, 0u);
    EXPECT_EQ(lapsed.live_generations, 0u);
    {
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_EQ(state->exposed_leases.size(), 0u);
        EXPECT_EQ(state->classifier_cursors.total(), 0u);
        EXPECT_EQ(state->leases.total(), 0u);
        EXPECT_EQ(state->admitted_request_bytes, 0u);
    }
    EXPECT_EQ(lapsed.pending_input_capacity_bytes, 0u);
    EXPECT_EQ(lapsed.retained_entry_capacity_bytes, 0u);
    // A new owner already has some index capacity in use, so the lapsed owner is compared with one
    // and not with zero.
    auto fresh = open_snapshot_service(json("{}"));
    ASSERT_TRUE(fresh);
    StateLock state = lock_snapshot_state(**fresh);
    EXPECT_EQ(lapsed.retained_index_capacity_bytes, owner_gauges(*state).retained_index_capacity_bytes);
}

// A stored cursor must hold a reference to every ledger item of its source's activity entry, and
// give each back exactly once, whether a page takes the cursor or its token releases it. Reference
// counts are compared because shared items keep their byte charge however many holders they have.
TEST_F(LabelRunTest, AStoredCursorRetainsItsSourcesActivityEntry) {
    const Value handle = acquire("{}", 3);
    SnapshotHandle snapshot = borrow_leased_snapshot(*owner_, handle, context_of(), now_unix_ms() + 60'000)->snapshot;
    ASSERT_EQ(snapshot->chunks.size(), 1u);
    ASSERT_FALSE(snapshot->raw_codex);
    const std::string generation = support::sha256_hex("{}");
    const ActivityEntry entry = weak_activity_entry(snapshot, generation);
    EXPECT_EQ(entry.key, generation);
    // The entry refers to the snapshot weakly, so lock() yields the same snapshot only while
    // someone else, here the test and the owner, keeps it alive.
    EXPECT_EQ(entry.snapshot.lock(), snapshot);

    // The snapshot itself: its texts, 8 for each of the 4 slots its one chunk takes, 288;
    // then the chunk's rows; no raw buffer.
    const std::uint64_t own = snapshot->snapshot_id.size() + snapshot->canonical_path.size() +
                              snapshot->session_id.value_or("").size() + 8 * 4 + 288;
    const std::uint64_t rows = snapshot->chunks[0].rows->accounted_bytes();
    std::vector<std::uint64_t> split;
    for (const snapshot_activity::SplitItem& item : entry.snapshot_items) split.push_back(item.a + item.b);
    const std::size_t with_records = snapshot->records ? 1 : 0;
    // Expects the snapshot's own item and its one chunk's rows, plus one more item when the source
    // has records.
    ASSERT_EQ(split.size(), 2 + with_records);
    EXPECT_EQ(entry.snapshot_items[0].id, ledger::payload_id(snapshot.get()));
    EXPECT_EQ(split[0], own);
    EXPECT_EQ(split[1], rows);
    // The activity's items, its record held behind the entry at 72.
    auto activity = snapshot_activity::activity_ledger_items(snapshot->activity);
    activity.front().second = 72;
    EXPECT_EQ(entry.activity_items, activity);

    // Serves as the yardstick for the live generation and for the cursor alike. It holds ids and
    // sizes, so it can still be used at the end to ask the ledger about a snapshot that is gone.
    const std::vector<ledger::LedgerItem> items = entry.ledger_items();
    // Gives one count per item in the order of `items`, with 0 for an item the ledger does not
    // hold, so that two readings can be compared as whole lists.
    const auto refs = [&] {
        StateLock state = lock_snapshot_state(*owner_);
        std::vector<std::uint32_t> out;
        for (const ledger::LedgerItem& item : items) {
            const ledger::LedgerEntry* held = state->ledger.find(item.id);
            out.push_back(held != nullptr ? held->refs : 0);
        }
        return out;
    };
    {
        // The live generation retains the same entry: its snapshot items as entry capacity.
        StateLock state = lock_snapshot_state(*owner_);
        std::uint64_t entry_bytes = 0;
        for (std::size_t i = 0; i < split.size(); ++i) entry_bytes += split[i];
        // The acquired generation is the only one, so the ledger's whole entry capacity must equal
        // the sum of its snapshot items.
        EXPECT_EQ(state->ledger.total(ledger::RetainClass::EntryCapacity), entry_bytes);
        for (const ledger::LedgerItem& item : items) {
            const ledger::LedgerEntry* held = state->ledger.find(item.id);
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(held->bytes, item.bytes);
            EXPECT_EQ(held->retain_class, item.retain_class);
        }
    }
    const std::vector<std::uint32_t> before = refs();

    auto reply = run_label_execution(*owner_, handle, kClassifier, context_of(), cancel_, limits_for(60'000));
    ASSERT_TRUE(reply) << reply.error().message;
    const std::string cursor(reply->find("cursor")->as_string());
    {
        StateLock state = lock_snapshot_state(*owner_);
        const ClassifierCursorEntry* stored = state->classifier_cursors.find(cursor);
        ASSERT_NE(stored, nullptr);
        ASSERT_EQ(stored->items.size(), items.size());
        // Items are compared position by position, so the cursor must keep them in the same order
        // as the entry.
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(stored->items[i].id, items[i].id) << i;
            EXPECT_EQ(stored->items[i].bytes, items[i].bytes) << i;
        }
    }
    // The cursor is one more holder of each item next to the generation, so every count must go up
    // by exactly one.
    std::vector<std::uint32_t> held = before;
    for (std::uint32_t& n : held) ++n;
    EXPECT_EQ(refs(), held);

    // A page that takes the cursor gives its items back, whether or not it then fails.
    auto next = run_label_page(*owner_, cursor, {false}, context_of(), cancel_);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, "classifier label count differs from user event count");
    EXPECT_EQ(cursors(), 0u);
    EXPECT_EQ(refs(), before);
    // A second cursor, released by its token, does the same.
    reply = run_label_execution(*owner_, handle, kClassifier, context_of(), cancel_, limits_for(60'000));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(refs(), held);
    ASSERT_TRUE(release_cursor(*owner_, reply->find("cursor")->as_string(), context_of()));
    EXPECT_EQ(refs(), before);

    // Once the lease and its exposure lapse, nothing of the snapshot stays charged.
    snapshot.reset();
    StateLock state = lock_snapshot_state(*owner_);
    maintain_retained_ledger(*state, now_unix_ms() + 3'600'000);
    evict_for_room(*owner_, *state);
    sweep_ledger_now(*state);
    EXPECT_EQ(state->ledger.total(ledger::RetainClass::EntryCapacity), 0u);
    for (const ledger::LedgerItem& item : items) EXPECT_FALSE(state->ledger.contains(item.id));
}

}  // namespace
}  // namespace snapshot_labels_test
