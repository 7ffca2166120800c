// Registries of classifiers, policies and tool registries; retain; the classification run;
// acquire with its preparation steps.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/codex/rollout.hpp"
#include "core/parse/driver.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/loading/classification.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/loading/loading.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/preparation.hpp"
#include "core/snapshot/service/owner/registration.hpp"
#include "core/snapshot/service/owner/registries.hpp"
#include "core/snapshot/service/owner/retain.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/size_estimate.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace snapshot_acquire_test {
namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using status::ErrorKind;
using test::json;
using value::Value;
namespace stdfs = std::filesystem;

// ---- Registry keys, generations and admissions ----

TEST(SnapshotRegistries, KeysAreCompactJsonPairs) {
    EXPECT_EQ(classifier_key("a", "1"), R"(["a","1"])");
    // The quote, backslash and newline are escaped as JSON asks, while the accented letter stays
    // as its UTF-8 bytes. Two builders that escaped differently would give different keys for one
    // classifier.
    EXPECT_EQ(classifier_key("q\"\\\n", "é"), "[\"q\\\"\\\\\\n\",\"é\"]");
    // Joined with a comma these two would be the same text.
    EXPECT_NE(classifier_key("a,b", "c"), classifier_key("a", "b,c"));
    // Both parts are compared exactly: another version or another letter case of the id is not the
    // built-in classifier.
    EXPECT_TRUE(is_builtin_classifier("native", "1"));
    EXPECT_FALSE(is_builtin_classifier("native", "2"));
    EXPECT_FALSE(is_builtin_classifier("Native", "1"));
}

TEST(SnapshotRegistries, ToolRegistryGenerationAndRecord) {
    auto defs = toolcall::read_tool_registry_definitions(json(R"([{"name":"x","behaves_like":"Read","span_edit":null}])"));
    ASSERT_TRUE(defs);
    auto registry = std::make_shared<const toolcall::ToolRegistry>(*defs);
    const std::string generation = toolcall::tool_registry_digest(*registry);
    // A generation is the SHA-256 hex of the registry's canonical JSON, hence 64 characters. It
    // comes out the same from the built registry and from its plain definitions, and a registry
    // without definitions hashes the text "{}", which is the value of kEmptyGeneration below.
    EXPECT_EQ(generation, support::sha256_hex(registry->canonical_json()));
    EXPECT_EQ(generation.size(), 64u);
    EXPECT_EQ(toolcall::tool_registry_digest(*defs), generation);
    EXPECT_EQ(toolcall::tool_registry_digest(toolcall::ToolDefinitions{}), support::sha256_hex("{}"));
    // The footprint is a list of pairs of payload id and bytes. The id is taken from the registry
    // object's address, so it names this object and not its contents.
    const auto items = toolcall::hash_table_footprint(*registry);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].first, ledger::payload_id(registry.get()));
    // Canonical text, "x" and "Read", 3 slots of 120, and the record.
    EXPECT_EQ(items[0].second, registry->canonical_json().size() + 1 + 4 + 3 * 120 + 88);
    // Without definitions there are no slots to charge: the two characters of "{}" and the fixed
    // 88 bytes make 90.
    const toolcall::ToolRegistry empty(toolcall::ToolDefinitions{});
    EXPECT_EQ(toolcall::hash_table_footprint(empty)[0].second, 2 + 88u);
    const InstalledToolRegistry record(registry, generation);
    // The installed record has 48 bytes of its own, and its footprint charge adds the registry's
    // payload on top, so the two parts can be checked separately.
    EXPECT_EQ(record.accounted_bytes(), 32u + 16u);
    EXPECT_EQ(record.footprint_charge(), 48u + items[0].second);
}

TEST(SnapshotRegistries, AdmissionSaturates) {
    const auto specs = json(R"([{"name":"x","behaves_like":"Read","span_edit":null}])");
    // The estimate here is 142: 16 for the one array item, 96 for three members, 25 for their keys
    // and 5 for "x" and "Read". Four times that plus 65,536 gives an admission of 66,104 bytes, so
    // even a tiny registry asks for more than 64 KiB before it is registered.
    EXPECT_EQ(tool_registry_admission_bytes(specs), 4 * value::estimate_value_bytes(specs) + 65'536);
}

// ---- Against an owner ----

std::string uid_text() { return std::to_string(::geteuid()); }

// The generation of the empty registry that the fixture puts in scope. An owner opened under that
// scope has it registered from the start, so contexts naming it are accepted without any
// registration.
const std::string kEmptyGeneration = support::sha256_hex("{}");

// An empty generation argument stands for the default one. The arguments are pasted into the JSON
// text unescaped, so they must hold no quotes or backslashes; the authority carries the effective
// uid of the test process.
Value context_of(std::string_view admission = "review", std::string_view generation = "") {
    const std::string gen = generation.empty() ? kEmptyGeneration : std::string(generation);
    return json(R"({"claimant":"c1","admission":")" + std::string(admission) +
                R"(","authority":{"kind":"user","effective_uid":")" + uid_text() +
                R"("},"registry_generation":")" + gen + "\"}");
}

// Gives each test a private directory, a cancellation token, an empty tool registry in scope and
// at most one owner kept through owner_. Tests open the owner themselves because the configuration
// differs, and a second open() replaces the first owner. A reference returned by the earlier call
// must not be used after that.
class AcquireOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Zero means carry on; tests store 1 to cancel. The token is made anew for each test, so a
        // cancelled one does not reach the next.
        cancel_ = std::make_shared<std::atomic<std::uint8_t>>(0);
        scope_.emplace(std::make_shared<const toolcall::ToolRegistry>(toolcall::ToolDefinitions{}));
    }
    // The owner is let go before the registry scope it was opened under, the reverse of how they
    // were set up.
    void TearDown() override {
        owner_.reset();
        scope_.reset();
    }
    SnapshotOwner& open(const std::string& config = "{}") {
        auto opened = open_snapshot_service(json(config));
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().message);
        // Assigning the handle releases the owner held before, after the new one has been opened.
        // Tests that measure one owner and then open another with a computed cap rely on this
        // replacement.
        owner_ = *opened;
        return *owner_;
    }
    // Takes the state lock for a single reading. Code that already holds a StateLock calls
    // owner_gauges on that state instead of this helper. Taking the lock also applies the pending
    // death events of rows, so a reading made after dropping a snapshot reflects the drop.
    snapshot_budget::Gauges gauges() {
        StateLock state = lock_snapshot_state(*owner_);
        return owner_gauges(*state);
    }

    // Declared before dir_ because members are initialised in declaration order and dir_ copies
    // its path from here.
    test::PrivateTmpdir tmp_{"acquire"};
    const std::string dir_ = tmp_.path();
    status::CancellationToken cancel_;
    std::optional<toolcall::ScopedToolRegistry> scope_;
    OwnerHandle owner_;
};

TEST_F(AcquireOwnerTest, OwnerRegistersClassifiersAndPolicies) {
    SnapshotOwner& owner = open();
    struct Flags : RegisteredClassifier {
        status::Result<std::vector<bool>> classify(std::span<const EventChunk>, std::uint64_t s,
                                                                  std::uint64_t e) const override {
            // One false flag for each event of the half-open window from s to e, which is the
            // count a classification expects. This test looks at registration alone and does not
            // run it.
            return std::vector<bool>(e - s, false);
        }
    };
    ASSERT_TRUE(register_classifier_version(owner, "a", "1", std::make_shared<Flags>()));
    // A second, different object under the same id and version is refused: the pair decides, not
    // the object.
    EXPECT_EQ(register_classifier_version(owner, "a", "1", std::make_shared<Flags>()).error().message,
              "classifier version is already registered");
    // The id is reserved as a whole. Version 7 is no built-in version, yet it cannot be registered
    // either.
    EXPECT_EQ(register_classifier_version(owner, "native", "7", std::make_shared<Flags>()).error().message,
              "native classifier is reserved");
    EXPECT_NE(find_registered_classifier(owner, classifier_key("a", "1")), nullptr);
    EXPECT_EQ(find_registered_classifier(owner, classifier_key("a", "2")), nullptr);
    // Policies live in a table apart from classifiers: the pair "a" and "1" is already a
    // classifier and is still free here. A null policy is accepted, and it still occupies its
    // pair, as the second call shows.
    ASSERT_TRUE(register_policy_version(owner, "a", "1", nullptr));
    EXPECT_EQ(register_policy_version(owner, "a", "1", nullptr).error().message, "policy version is already registered");
}

TEST_F(AcquireOwnerTest, ToolRegistryRegistrationChargesOnce) {
    SnapshotOwner& owner = open();
    // The baseline is taken after open(), so the owner's standing charges, its default registry
    // among them, do not count as part of the registration.
    const snapshot_budget::Gauges before = gauges();
    const Value specs = json(R"([{"name":"docs_write","behaves_like":"Write","span_edit":null}])");
    auto first = register_tool_registry_specs(owner, specs, context_of());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->size(), 64u);
    auto defs = toolcall::read_tool_registry_definitions(specs);
    EXPECT_EQ(*first, toolcall::tool_registry_digest(*defs));
    const snapshot_budget::Gauges after = gauges();
    EXPECT_GT(after.retained_total_accounted_bytes, before.retained_total_accounted_bytes);
    {
        // The lock lives in a block of its own because the registration and the gauges() call
        // below go to the owner again and need it released.
        StateLock state = lock_snapshot_state(owner);
        EXPECT_EQ(state->admitted_request_bytes, 0u);  // the rest of the admission went back
        EXPECT_TRUE(state->registries.contains(*first));
    }
    // Registering equal specs again returns the same generation and changes no gauge: the
    // generation is a digest of the content, so the second call finds the first entry.
    auto second = register_tool_registry_specs(owner, specs, context_of());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(gauges(), after);
    // The registry's generation names it in contexts from now on.
    EXPECT_TRUE(check_registry_generation(owner, context_of("review", *first)));
}

TEST_F(AcquireOwnerTest, ToolRegistryFailuresLeaveNothing) {
    SnapshotOwner& owner = open();
    const snapshot_budget::Gauges before = gauges();
    struct Case {
        const char* specs;
        const char* message;
    };
    // The first input is an object where a list is expected; the second is a list whose entry has
    // no name. Each is matched by part of its message, so text around that part may change.
    for (const Case& c : {Case{R"({"name":"x"})", "tool registry definitions must be a list"},
                          Case{R"([{"behaves_like":"Edit","span_edit":null}])", "tool registry name must be a string"}}) {
        auto failed = register_tool_registry_specs(owner, json(c.specs), context_of());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, ErrorKind::invalid_request);
        EXPECT_NE(failed.error().message.find(c.message), std::string::npos) << failed.error().message;
    }
    // The specs are a well-formed empty list here, so the refusal can come from the context alone,
    // which has a claimant but no authority.
    auto no_authority = register_tool_registry_specs(owner, json("[]"), json(R"({"claimant":"c"})"));
    ASSERT_FALSE(no_authority);
    EXPECT_EQ(no_authority.error().message, "missing authority");
    EXPECT_EQ(gauges(), before);
}

TEST_F(AcquireOwnerTest, ToolRegistryAdmissionRefusedBeyondCap) {
    // The first owner is opened just to read what an idle owner is charged. The second gets that
    // figure plus 1,000 bytes as its cap, with nothing reserved for hooks. A registration asks for
    // at least 65,536 bytes up front, so it is refused before the registry is stored.
    open();
    const std::uint64_t footprint = gauges().retained_total_accounted_bytes;
    owner_.reset();
    SnapshotOwner& owner =
        open(R"({"max_retained_bytes":)" + std::to_string(footprint + 1000) + R"(,"reserved_hook_accounted_bytes":0})");
    const snapshot_budget::Gauges before = gauges();
    auto refused =
        register_tool_registry_specs(owner, json(R"([{"name":"t","behaves_like":"Read","span_edit":null}])"), context_of());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "accounted storage admission exhausted");
    EXPECT_EQ(refused.error().kind, ErrorKind::retained_limit);
    EXPECT_EQ(gauges(), before);
}

TEST_F(AcquireOwnerTest, ConcurrentRegistrationStoresOnce) {
    SnapshotOwner& owner = open();
    const Value specs = json(R"([{"name":"t","behaves_like":"Read","span_edit":null}])");
    // Sized before the threads start, so each thread writes an element of its own and the vector
    // is not resized while they run. The results are read after every thread has been joined.
    std::vector<std::string> generations(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < generations.size(); ++i)
        threads.emplace_back([&, i] { generations[i] = *register_tool_registry_specs(owner, specs, context_of()); });
    for (auto& t : threads) t.join();
    for (const std::string& g : generations) EXPECT_EQ(g, generations[0]);
    StateLock state = lock_snapshot_state(owner);
    // Six equal registrations leave one new entry, and no admission of any of the threads stays
    // behind.
    EXPECT_EQ(state->registries.size(), 2u);  // the default and the new one
    EXPECT_EQ(state->admitted_request_bytes, 0u);
}


// The tables grow past any small registry's estimate (the registry table at 1,024 entries,
// the ledger at each of its tiers): each admission covers that growth, so registrations
// keep being accepted, and every total stays the sum of what it counts.
TEST_F(AcquireOwnerTest, FiveThousandRegistriesRegisterAndBalance) {
    SnapshotOwner& owner = open();
    for (int i = 0; i < 5000; ++i) {
        const Value specs =
            json(R"([{"name":"tool)" + std::to_string(i) + R"(","behaves_like":"Grep","span_edit":null}])");
        auto registered = register_tool_registry_specs(owner, specs, context_of());
        ASSERT_TRUE(registered) << i << ": " << registered.error().message;
        // Locked after each registration, not just at the end, so a total that drifts is reported
        // with the number of the registration that caused it. The lock ends with the loop body,
        // before the next registration.
        StateLock state = lock_snapshot_state(owner);
        std::array<std::uint64_t, ledger::kRetainClasses> sums{};
        // Adds up the entries by retain class from scratch and compares them with the totals the
        // ledger keeps as it goes. A charge that is entered, moved or removed without its total
        // would show here.
        state->ledger.for_each([&](const std::uint64_t&, const ledger::LedgerEntry& entry) {
            sums[static_cast<std::size_t>(entry.retain_class)] += entry.bytes;
        });
        ASSERT_EQ(state->ledger.totals(), sums) << i;
        ASSERT_EQ(state->registries.total(), state->registries.recount()) << i;
        ASSERT_EQ(state->registries.size(), static_cast<std::uint64_t>(i) + 2);  // with the default
        ASSERT_EQ(state->admitted_request_bytes, 0u) << i;
    }
}

// ---- The classification run ----

Value native_classifier() { return json(R"({"id":"native","version":"1"})"); }

// A snapshot of n events (user and assistant turns with tool uses) in chunks of `per_chunk`
// events, each event recorded at `event_bytes` read cost.
SnapshotHandle snapshot_of(std::size_t n, std::size_t per_chunk, std::uint64_t event_bytes = 100,
                           bool provisional_tail = false) {
    std::vector<std::string> lines;
    // Each turn adds a user line and, if there is still room, an assistant line with one Read. An
    // odd n therefore ends on a user line: 7 gives four user and three assistant lines. The text
    // depends only on the index, so a longer snapshot begins with the same events as a shorter
    // one.
    for (std::size_t i = 0; lines.size() < n; ++i) {
        lines.push_back(test::user("ask " + std::to_string(i), test::sec(static_cast<int>(i))));
        if (lines.size() < n)
            lines.push_back(test::assistant(test::use("t" + std::to_string(i), "Read", R"({"file_path":"/a"})"),
                                            test::sec(static_cast<int>(i))));
    }
    auto events = parse::parse_entry_lines(test::join(lines));
    EXPECT_TRUE(events);
    auto snapshot = std::make_shared<Snapshot>();
    // The id comes from n and per_chunk alone, so two snapshots of the same shape carry the same
    // id. Tests that need two separate classifications on one owner use different shapes.
    snapshot->snapshot_id = "base-" + std::to_string(n) + "-" + std::to_string(per_chunk);
    snapshot->canonical_path = "/nowhere/s.jsonl";
    snapshot->event_count = events->size();
    snapshot->provisional_tail = provisional_tail;
    // Cuts the events into consecutive runs; the last may be shorter. Ten events at four a chunk
    // become 0 to 3, 4 to 7 and 8 to 9, with first indexes 0, 4 and 8.
    for (std::size_t first = 0; first < events->size(); first += per_chunk) {
        const std::size_t end = std::min(events->size(), first + per_chunk);
        std::vector<model::TranscriptEvent> rows(events->begin() + static_cast<std::ptrdiff_t>(first),
                                                 events->begin() + static_cast<std::ptrdiff_t>(end));
        EventChunk chunk;
        chunk.first_index = first;
        // Each event carries the read cost that classification budgets count, and the chunk's rows
        // are accounted at that cost times their number. Three events at 100 make rows of 300
        // bytes, the figure the retained-bytes checks below rely on.
        chunk.event_bytes.assign(end - first, EventBytes{event_bytes, 0});
        chunk.rows = std::make_shared<const ChunkRows>(std::move(rows), event_bytes * (end - first));
        snapshot->chunks.push_back(std::move(chunk));
    }
    return snapshot;
}

// Limits wide enough that the owner's step sizes, or the one field a test lowers, decide the
// outcome.
snapshot_budget::Limits ample_limits() {
    snapshot_budget::Limits limits;
    limits.max_read_bytes = 1'000'000;
    limits.max_source_read_bytes = 1'000'000;
    limits.max_events = 1'000'000;
    limits.max_items = 100;
    limits.max_output_bytes = 1'000'000;
    limits.max_discovery_entries = 100;
    limits.max_sources = 10;
    return limits;
}

TEST(SnapshotClassification, ChunkOfEventAndKeys) {
    // Chunks of 4, 4 and 2 events: index 3 is the last of the first chunk and 4 the first of the
    // second, the two sides of a boundary.
    const SnapshotHandle s = snapshot_of(10, 4);
    EXPECT_EQ(chunk_of_event(s->chunks, 0), 0u);
    EXPECT_EQ(chunk_of_event(s->chunks, 3), 0u);
    EXPECT_EQ(chunk_of_event(s->chunks, 4), 1u);
    EXPECT_EQ(chunk_of_event(s->chunks, 9), 2u);
    // The classifier key is JSON text already and goes in as a string, so its quotes are escaped
    // once more. This keeps the three parts apart whatever characters they hold.
    EXPECT_EQ(classified_key("s", R"(["a","1"])", "g"), R"(["s","[\"a\",\"1\"]","g"])");
}

TEST_F(AcquireOwnerTest, BuiltinClassificationRunsWindowByWindow) {
    SnapshotOwner& owner = open(R"({"max_events_per_step":4})");
    // Ten events in chunks of three with a step of four: the windows are 0 to 4, 4 to 8 and 8 to
    // 10, so they start and end inside chunks. At 100 bytes an event they cost 400, 400 and 200.
    const SnapshotHandle base = snapshot_of(10, 3);
    const snapshot_budget::Gauges idle = gauges();
    std::vector<std::uint64_t> windows;
    SnapshotHandle classified;
    // The result of each call is dropped at the end of the loop body, progress included, so the
    // work must be carried from call to call by the owner. The bound of five calls ends the loop
    // if the classification does not finish.
    for (int call = 0; call < 5 && !classified; ++call) {
        // Fresh counters for each call, so the check below sees the one lift of this window and
        // not a running sum.
        snapshot_budget::OwnerCounters usage;
        auto run = run_classification(owner, base, native_classifier(), context_of(), cancel_, ample_limits(), usage);
        ASSERT_TRUE(run) << run.error().message;
        windows.push_back(run->events);
        EXPECT_EQ(run->read_bytes, run->events * 100);
        EXPECT_EQ(usage.activity_lifts, 1u);
        if (run->classified) classified = run->classified;
        else EXPECT_NE(run->progress, nullptr);
    }
    EXPECT_EQ(windows, (std::vector<std::uint64_t>{4, 4, 2}));
    ASSERT_NE(classified, nullptr);
    // Classification makes a new snapshot with an id of its own instead of changing the base,
    // whose rows it shares.
    EXPECT_NE(classified->snapshot_id, base->snapshot_id);
    EXPECT_EQ(classified->event_count, 10u);
    EXPECT_EQ(classified->chunks.size(), base->chunks.size());
    EXPECT_EQ(classified->chunks[1].rows, base->chunks[1].rows);  // the same shared rows
    // Window by window, the lift comes out as one lift of everything.
    std::vector<model::TranscriptEvent> events;
    for (const EventChunk& c : base->chunks) events.insert(events.end(), c.rows->rows.begin(), c.rows->rows.end());
    // The reference result: one lift over all events at once. The windowed result must match it,
    // otherwise a turn cut by a window boundary would be split or counted twice.
    const snapshot_activity::SnapshotActivity whole =
        snapshot_activity::lift_snapshot_activity(snapshot_activity::new_snapshot_activity(), events);
    EXPECT_EQ(classified->activity.turns->size(), whole.turns->size());
    EXPECT_EQ(classified->activity.event_ids->size(), whole.event_ids->size());
    auto tool_uses = [](const snapshot_activity::SnapshotActivity& a) {
        std::uint64_t n = 0;
        for (const auto& turn : a.turns->items()) n += turn->tool_uses.size();
        return n;
    };
    EXPECT_EQ(tool_uses(classified->activity), tool_uses(whole));
    // Five of the ten events are assistant lines with one tool use each. Fixing the number here
    // keeps the comparison above from passing with two empty indexes.
    EXPECT_EQ(tool_uses(whole), 5u);
    // One generation more: the classified snapshot has been published, while the base was built by
    // hand and is not counted.
    EXPECT_EQ(gauges().live_generations, idle.live_generations + 1);

    // Asked again: the finished classification, with no work.
    snapshot_budget::OwnerCounters usage;
    auto again = run_classification(owner, base, native_classifier(), context_of(), cancel_, ample_limits(), usage);
    ASSERT_TRUE(again);
    // The same handle comes back, not an equal copy, and no event is looked at again.
    EXPECT_EQ(again->classified, classified);
    EXPECT_EQ(again->events, 0u);
    EXPECT_EQ(usage.activity_lifts, 0u);
    // The classified snapshot is itself live under this registry: the built-in fast path.
    auto fast = run_classification(owner, classified, native_classifier(), context_of(), cancel_, ample_limits(), usage);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->classified, classified);
    EXPECT_EQ(fast->progress, nullptr);    // Nothing of the finished work is left pending.
    EXPECT_EQ(gauges().pending_input_capacity_bytes, idle.pending_input_capacity_bytes);
}

TEST_F(AcquireOwnerTest, ClassificationBudgets) {
    SnapshotOwner& owner = open();
    // One chunk of six events at 500 bytes each, so the budgets below decide the window and chunk
    // boundaries play no part.
    const SnapshotHandle base = snapshot_of(6, 6, 500);
    snapshot_budget::OwnerCounters usage;
    snapshot_budget::Limits tight = ample_limits();
    // One byte less than the first event costs. No window can be formed, so the call fails as
    // incomplete instead of returning an empty window.
    tight.max_read_bytes = 499;
    auto read = run_classification(owner, base, native_classifier(), context_of(), cancel_, tight, usage);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "classifier read budget exhausted before callback");
    EXPECT_EQ(read.error().kind, ErrorKind::incomplete);
    tight = ample_limits();
    tight.max_events = 0;
    auto events = run_classification(owner, base, native_classifier(), context_of(), cancel_, tight, usage);
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().message, "classifier event budget exhausted");
    // The read budget cuts the window short: two events of 500 within 1200.
    tight = ample_limits();
    // Two events cost 1,000 and a third would make 1,500, so the window ends after two. A partly
    // sufficient budget is progress, not an error.
    tight.max_read_bytes = 1200;
    auto part = run_classification(owner, base, native_classifier(), context_of(), cancel_, tight, usage);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->events, 2u);
    EXPECT_EQ(part->classified, nullptr);
    // A cancelled request stops before any work.
    cancel_->store(1);
    auto cancelled = run_classification(owner, base, native_classifier(), context_of(), cancel_, ample_limits(), usage);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
}

// Returns a flag for each event of the window plus `skew` more, all true. A skew of 0 answers
// correctly and -1 gives one flag too few. The call count is an atomic and mutable because
// classify is const.
struct CountingClassifier : RegisteredClassifier {
    explicit CountingClassifier(std::int64_t skew) : skew(skew) {}
    status::Result<std::vector<bool>> classify(std::span<const EventChunk>, std::uint64_t start,
                                                              std::uint64_t end) const override {
        ++calls;
        // The sum is done in signed numbers so that a negative skew subtracts. With a skew of -1
        // the window must hold at least one event, or the size would turn into a huge unsigned
        // number.
        return std::vector<bool>(static_cast<std::size_t>(static_cast<std::int64_t>(end - start) + skew), true);
    }
    std::int64_t skew;
    mutable std::atomic<int> calls{0};
};

TEST_F(AcquireOwnerTest, RegisteredClassifiers) {
    SnapshotOwner& owner = open();
    const SnapshotHandle base = snapshot_of(5, 2);
    snapshot_budget::OwnerCounters usage;
    // Version 2 of "native" is neither built in nor registered, so it is looked up like any other
    // classifier and not found.
    auto unknown = run_classification(owner, base, json(R"({"id":"native","version":"2"})"), context_of(), cancel_,
                                      ample_limits(), usage);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "classifier version is not registered with this owner");

    auto short_by_one = std::make_shared<CountingClassifier>(-1);
    ASSERT_TRUE(register_classifier_version(owner, "short", "1", short_by_one));
    // One flag too few is refused as a whole: flags are matched to events by position, so a short
    // answer could not be lined up with them.
    auto mismatched = run_classification(owner, base, json(R"({"id":"short","version":"1"})"), context_of(), cancel_,
                                         ample_limits(), usage);
    ASSERT_FALSE(mismatched);
    EXPECT_EQ(mismatched.error().message, "classifier returned a mismatched flag count");

    auto exact = std::make_shared<CountingClassifier>(0);
    ASSERT_TRUE(register_classifier_version(owner, "all", "1", exact));
    auto done = run_classification(owner, base, json(R"({"id":"all","version":"1"})"), context_of(), cancel_,
                                   ample_limits(), usage);
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_NE(done->classified, nullptr);
    // All five events fit one window, so the classifier is asked once.
    EXPECT_EQ(exact->calls.load(), 1);
    // Every event flagged opens a turn at each user event.
    EXPECT_GE(done->classified->activity.turns->size(), 3u);
    // The finished classification answers this call: the same snapshot handle comes back and the
    // count stays at one.
    auto cached = run_classification(owner, base, json(R"({"id":"all","version":"1"})"), context_of(), cancel_,
                                     ample_limits(), usage);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->classified, done->classified);
    EXPECT_EQ(exact->calls.load(), 1);
}

TEST_F(AcquireOwnerTest, ProvisionalTailIsClassifiedLast) {
    SnapshotOwner& owner = open();
    const SnapshotHandle base = snapshot_of(7, 3, 100, true);  // chunks 3, 3, 1: the last provisional
    snapshot_budget::OwnerCounters usage;
    auto first = run_classification(owner, base, native_classifier(), context_of(), cancel_, ample_limits(), usage);
    ASSERT_TRUE(first);
    // The six committed events go first even though the step has room for the seventh. The
    // provisional event gets a window of its own, so the work on the committed part ends before a
    // line that may still change.
    EXPECT_EQ(first->events, 6u);
    EXPECT_EQ(first->classified, nullptr);
    auto second = run_classification(owner, base, native_classifier(), context_of(), cancel_, ample_limits(), usage);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->events, 1u);
    ASSERT_NE(second->classified, nullptr);
    EXPECT_TRUE(second->classified->provisional_tail);
}

TEST_F(AcquireOwnerTest, AnAbandonedClassificationIsSweptWithTheChunksItHeld) {
    // Two events a step leave the classification unfinished after one call, and the preparation
    // time of one second sets the deadline the sweep goes by.
    SnapshotOwner& owner = open(R"({"max_events_per_step":2,"max_preparation_ms":1000})");
    const snapshot_budget::Gauges idle = gauges();
    SnapshotHandle base = snapshot_of(10, 3);  // four chunks
    // A weak pointer watches the rows without holding them, so the test can tell whether the stage
    // is what keeps them alive.
    const std::weak_ptr<const ChunkRows> rows = base->chunks.front().rows;
    // The deadline is set somewhere inside the call below, so the clock is read before and after
    // it. The deadline must lie between the two readings, each plus 1,000 ms.
    const std::uint64_t before = now_unix_ms();
    {
        // The result may hold the stage through its progress member. It ends with this block, so
        // afterwards the owner's table is what keeps the stage.
        snapshot_budget::OwnerCounters usage;
        auto run = run_classification(owner, base, native_classifier(), context_of(), cancel_, ample_limits(), usage);
        ASSERT_TRUE(run) << run.error().message;
        ASSERT_EQ(run->classified, nullptr);
        EXPECT_EQ(run->events, 2u);
    }
    const std::uint64_t after = now_unix_ms();
    base.reset();  // the caller goes away mid-classification

    std::uint64_t deadline = 0;
    {
        StateLock state = lock_snapshot_state(owner);
        ASSERT_EQ(state->classifier_stages.size(), 1u);
        std::uint64_t charge = 0;
        state->classifier_stages.for_each([&](const std::string& key, const std::shared_ptr<ClassifierStage>& stage) {
            deadline = stage->deadline_unix_ms;
            // For this base that is the key's length, the staged bytes, 32 for the references to
            // four chunks, and 328. The figure is worked out from the live stage, since the staged
            // bytes depend on the lift.
            charge = key.size() + stage->staged_bytes.load() + 8 * 4 + 328;
        });
        // Its key, what it staged, a reference per chunk and its fixed part, in a table of
        // 32-byte slots (three for one entry).
        EXPECT_EQ(state->pending_input_bytes, idle.pending_input_capacity_bytes + charge);
        EXPECT_EQ(state->classifier_stages.slot_charge(), 3u * 32);
        EXPECT_GE(deadline, before + 1000);
        EXPECT_LE(deadline, after + 1000);
    }
    // The caller has dropped the snapshot, yet its rows are alive: the stage still needs them to
    // classify the remaining events.
    EXPECT_FALSE(rows.expired());

    {
        StateLock state = lock_snapshot_state(owner);
        // The time is an argument, so the test sets it instead of sleeping. One millisecond before
        // the deadline the stage stays; at the deadline itself it goes, so the bound is inclusive.
        maintain_retained_ledger(*state, deadline - 1);
        EXPECT_EQ(state->classifier_stages.size(), 1u);
        maintain_retained_ledger(*state, deadline);
        EXPECT_EQ(state->classifier_stages.size(), 0u);
    }
    EXPECT_TRUE(rows.expired());
    // The sweep gives back the whole pending charge along with the rows, so abandoned work leaves
    // the owner where it started.
    EXPECT_EQ(gauges().pending_input_capacity_bytes, idle.pending_input_capacity_bytes);
}

// The chunk table holds a published generation's rows until they die: a stage that
// outlives the generation keeps them counted, until the stage is swept at its deadline.
TEST_F(AcquireOwnerTest, AStageKeepsItsBaseRowsCountedAfterTheGenerationGoes) {
    SnapshotOwner& owner = open(R"({"max_events_per_step":2,"max_preparation_ms":1000})");
    const snapshot_budget::Gauges idle = gauges();
    SnapshotHandle base = snapshot_of(10, 3);  // four chunks of 300, 300, 300 and 100 bytes
    const std::weak_ptr<const ChunkRows> rows = base->chunks.front().rows;
    {
        StateLock state = lock_snapshot_state(owner);
        ledger::GenerationRecord record = snapshot_generation_record(base, kEmptyGeneration);
        // The slots of the record's two lists cost 24 and 16 bytes each. They are summed before
        // the publication below, which moves the record away.
        const std::uint64_t lists = 24 * record.item_slots + 16 * record.pair_slots;
        // The cost must be asked before publishing. Afterwards the chunks are in the table
        // already, and the same question gives just the generation's own bytes and lists, as the
        // last check of this block shows.
        const std::uint64_t cost = live_generation_cost(*state, *base, record);
        // Read under the same lock as the publication, so the difference taken afterwards holds
        // this publication and no other change.
        const std::uint64_t total = owner_gauges(*state).retained_total_accounted_bytes;
        publish_live_generation(*state, base, std::move(record));
        // Admitted: every byte the publication charges, and its lists' slots besides.
        EXPECT_EQ(owner_gauges(*state).retained_total_accounted_bytes - total + lists, cost);
        EXPECT_EQ(state->generations.chunks.size(), 4u);
        EXPECT_EQ(live_generation_cost(*state, *base, snapshot_generation_record(base, kEmptyGeneration)),
                  lists + 328 + 8 * 4);  // live already: only its own bytes and lists
    }
    const snapshot_budget::Gauges live = gauges();
    EXPECT_EQ(live.live_generations, idle.live_generations + 1);
    // The rows account for 300 + 300 + 300 + 100 = 1,000 bytes; the generation's own entry comes
    // on top, hence strictly more.
    EXPECT_GT(live.retained_entry_capacity_bytes, idle.retained_entry_capacity_bytes + 1000);
    std::uint64_t deadline = 0;
    {
        auto counting = std::make_shared<CountingClassifier>(0);
        ASSERT_TRUE(register_classifier_version(owner, "all", "1", counting));
        snapshot_budget::OwnerCounters usage;
        auto run = run_classification(owner, base, json(R"({"id":"all","version":"1"})"), context_of(), cancel_,
                                      ample_limits(), usage);
        ASSERT_TRUE(run) << run.error().message;
        ASSERT_NE(run->progress, nullptr);
        // Taken from the progress while the result is alive. When the block ends the caller's hold
        // on the stage goes, and the owner's remains.
        deadline = run->progress->deadline_unix_ms;
    }
    base.reset();  // the generation's last holder lets it go; the stage keeps the rows

    snapshot_budget::Gauges held = gauges();
    EXPECT_EQ(held.live_generations, idle.live_generations);
    // Exactly the 1,000 bytes of rows are still counted. The generation's own charge went away
    // with it, but the rows did not, because the stage refers to them.
    EXPECT_EQ(held.retained_entry_capacity_bytes, idle.retained_entry_capacity_bytes + 1000);
    EXPECT_FALSE(rows.expired());
    {
        StateLock state = lock_snapshot_state(owner);
        EXPECT_EQ(state->generations.chunks.size(), 4u);
        // The temporary pointer from lock() is used for its address and is gone at the end of the
        // statement. One reference is left in the ledger although the generation is dead.
        EXPECT_EQ(state->ledger.find(ledger::payload_id(rows.lock().get()))->refs, 1u);  // the chunk table's
        maintain_retained_ledger(*state, deadline);
    }
    EXPECT_TRUE(rows.expired());
    held = gauges();  // the rows' death events are applied when the state is next locked
    // Back to the idle figures in entries, index and pending input alike, so neither the
    // generation nor the stage leaves a remainder.
    EXPECT_EQ(held.retained_entry_capacity_bytes, idle.retained_entry_capacity_bytes);
    EXPECT_EQ(held.retained_index_capacity_bytes, idle.retained_index_capacity_bytes);
    EXPECT_EQ(held.pending_input_capacity_bytes, idle.pending_input_capacity_bytes);
    StateLock state = lock_snapshot_state(owner);
    EXPECT_EQ(state->generations.chunks.size(), 0u);
    EXPECT_EQ(state->generations.generations.size(), 0u);
}

TEST_F(AcquireOwnerTest, StageCapKeepsRoomForHooks) {
    // Two pending loads with one reserved for hooks leave a single place for ordinary requests.
    // One event a step keeps the first classification unfinished, so it goes on holding that
    // place.
    SnapshotOwner& owner = open(R"({"max_pending_loads":2,"reserved_hook_loads":1,"max_events_per_step":1})");
    snapshot_budget::OwnerCounters usage;
    const SnapshotHandle a = snapshot_of(3, 3);
    const SnapshotHandle b = snapshot_of(4, 4);
    auto first = run_classification(owner, a, native_classifier(), context_of(), cancel_, ample_limits(), usage);
    ASSERT_TRUE(first);
    ASSERT_NE(first->progress, nullptr);  // held by this caller
    auto refused = run_classification(owner, b, native_classifier(), context_of(), cancel_, ample_limits(), usage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "classifier preparation admission exhausted");
    EXPECT_EQ(refused.error().kind, ErrorKind::retained_limit);
    // The same snapshot that was just refused is accepted for a hook, which may use the reserved
    // place.
    auto hook = run_classification(owner, b, native_classifier(), context_of("hook"), cancel_, ample_limits(), usage);
    ASSERT_TRUE(hook) << hook.error().message;
}


// ---- Leases ----

SnapshotHandle bare_snapshot(std::string_view id) {
    // A snapshot without chunks or events, enough where a test looks at leases alone.
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->snapshot_id = std::string(id);
    snapshot->canonical_path = "/nowhere/s.jsonl";
    return snapshot;
}


status::Result<snapshot_records::AcquiredData> lease_on(SnapshotOwner& owner, const SnapshotHandle& snapshot,
                                              const Value& context, std::uint64_t bound) {
    // The lock is held over the whole grant, so the cap check and the entry of the lease cannot be
    // separated by another request. It is released on return, and callers can ask for gauges()
    // right after.
    StateLock state = lock_snapshot_state(owner);
    return retain_lease(owner, *state, snapshot, native_classifier(), context, bound, mint_owner_token(owner, "lease"), 0);
}

TEST_F(AcquireOwnerTest, LeaseCapsKeepRoomForHooks) {
    // Four leases with two reserved for hooks: ordinary requests get two and the third is refused.
    // Hooks may then fill the cap up to four, and the fifth lease is refused even to a hook.
    SnapshotOwner& owner = open(R"({"max_leases":4,"reserved_hook_leases":2})");
    const SnapshotHandle snapshot = bare_snapshot("s1");
    // A minute ahead, so no lease expires while the test counts them.
    const std::uint64_t bound = now_unix_ms() + 60'000;
    ASSERT_TRUE(lease_on(owner, snapshot, context_of(), bound));
    ASSERT_TRUE(lease_on(owner, snapshot, context_of(), bound));
    auto full = lease_on(owner, snapshot, context_of(), bound);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "lease admission exhausted");
    EXPECT_EQ(full.error().kind, ErrorKind::lease_limit);
    ASSERT_TRUE(lease_on(owner, snapshot, context_of("hook"), bound));
    ASSERT_TRUE(lease_on(owner, snapshot, context_of("hook"), bound));
    EXPECT_FALSE(lease_on(owner, snapshot, context_of("hook"), bound));
    EXPECT_EQ(gauges().active_leases, 4u);
}

TEST_F(AcquireOwnerTest, ReserveAboveCapLeavesNoLeaseForOthers) {
    // The reserve of 5 is larger than the cap of 2. The difference must count as no places at all;
    // an unsigned subtraction that wrapped would admit nearly any number of leases.
    SnapshotOwner& owner = open(R"({"max_leases":2,"reserved_hook_leases":5})");
    auto refused = lease_on(owner, bare_snapshot("s1"), context_of(), now_unix_ms() + 60'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "lease admission exhausted");
}

TEST_F(AcquireOwnerTest, LeaseLifeStopsAtItsBound) {
    // The owner would allow 30 seconds but the caller's bound is 5 seconds away, and the earlier
    // of the two wins. The lease must expire exactly at the bound.
    SnapshotOwner& owner = open(R"({"max_lease_ms":30000})");
    const std::uint64_t bound = now_unix_ms() + 5'000;
    auto data = lease_on(owner, bare_snapshot("s1"), context_of(), bound);
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(snapshot_records::encode_reply(*data).find("kind")->as_string(), "acquired");
    StateLock state = lock_snapshot_state(owner);
    std::uint64_t expires = 0;
    state->leases.for_each([&](const std::string&, const Lease& lease) { expires = lease.expires_unix_ms; });
    EXPECT_EQ(expires, bound);
}

TEST_F(AcquireOwnerTest, LeaseRefusals) {
    SnapshotOwner& owner = open();
    const snapshot_budget::Gauges before = gauges();
    auto late = lease_on(owner, bare_snapshot("s1"), context_of(), now_unix_ms() - 1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "lease preparation deadline expired");
    EXPECT_EQ(late.error().kind, ErrorKind::deadline);
    // Sixty-four letters have the length of a real generation, so what fails is the lookup and not
    // the form.
    auto unknown = lease_on(owner, bare_snapshot("s1"), context_of("review", std::string(64, 'a')), now_unix_ms() + 9'000);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "tool registry generation is not registered with this owner");
    auto no_claimant = lease_on(owner, bare_snapshot("s1"),
                                json(R"({"admission":"review","registry_generation":")" + kEmptyGeneration + "\"}"),
                                now_unix_ms() + 9'000);
    ASSERT_FALSE(no_claimant);
    EXPECT_EQ(no_claimant.error().message, "missing string claimant");
    // Compared once after all three refusals: none of them may leave a lease or a charge behind.
    EXPECT_EQ(gauges(), before);
}

TEST_F(AcquireOwnerTest, RetainGivesIndependentLeases) {
    SnapshotOwner& owner = open();
    auto first = lease_on(owner, bare_snapshot("s1"), context_of(), now_unix_ms() + 60'000);
    ASSERT_TRUE(first);
    const Value handle = snapshot_records::encode_handle(first->description.handle);
    const Value request = json(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"retain"})");
    // The members are copied so that the retain request gets a handle while `request` stays
    // without one. The latter is used further down for the refusal.
    std::vector<value::Member> members(request.members().begin(), request.members().end());
    members.emplace_back("handle", handle);
    const Value retain = Value::object(std::move(members));
    snapshot_budget::OwnerCounters usage;
    auto second = run_retain(owner, retain, context_of(), cancel_, usage);
    ASSERT_TRUE(second) << second.error().message;
    auto third = run_retain(owner, retain, context_of(), cancel_, usage);
    ASSERT_TRUE(third);
    // Copied into a string within the statement, because encode() returns a temporary and the text
    // read from it must not be kept as a view.
    const std::string a(second->data.encode().find("description")->find("handle")->find("lease_id")->as_string());
    const std::string b(third->data.encode().find("description")->find("handle")->find("lease_id")->as_string());
    EXPECT_NE(a, b);
    EXPECT_NE(a, handle.find("lease_id")->as_string());
    // The first lease and the two retained ones count separately, each under an id of its own.
    EXPECT_EQ(gauges().active_leases, 3u);
    auto missing = run_retain(owner, request, context_of(), cancel_, usage);
    ASSERT_FALSE(missing);
    // The stranger has the same uid, admission and registry and differs in the claimant alone. The
    // refusal is a stale handle.
    auto stranger = run_retain(owner, retain, json(R"({"claimant":"c2","admission":"review","authority":{"kind":"user","effective_uid":")" +
                                                   uid_text() + R"("},"registry_generation":")" + kEmptyGeneration + "\"}"),
                               cancel_, usage);
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().kind, ErrorKind::stale_handle);
}


// ---- Acquire: the classifier and the source ----

TEST(SnapshotAcquire, WindowStarts) {
    struct Case {
        std::uint64_t size;
        std::optional<std::uint64_t> tail;
        std::uint64_t start;
    };
    // No tail, or one as long as the file or longer, starts at 0. The other cases agree with
    // rounding the start down to a multiple of half the tail: 1,049 less 100 is 949, which becomes
    // 900, the same start as for 1,000. A slightly grown file thus keeps its window start.
    for (const Case& c : {Case{10, std::nullopt, 0}, Case{10, 10, 0}, Case{10, 11, 0}, Case{10, 1, 9}, Case{10, 4, 6},
                          Case{13, 5, 8}, Case{1000, 100, 900}, Case{1049, 100, 900}, Case{1050, 100, 950}}) {
        EXPECT_EQ(acquire_window_start(c.size, c.tail), c.start) << c.size << " " << c.tail.value_or(0);
    }
}

Value acquire_request(const std::string& path, std::string_view extra = "",
                      std::string_view classifier = R"({"id":"native","version":"1"})") {
    // The path goes through test::js, so characters that JSON must escape arrive intact. The
    // classifier and the extra text are pasted as they are, so extra members must begin with a
    // comma.
    return json(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"acquire","path":)" + test::js(path) +
                R"(,"classifier":)" + std::string(classifier) + std::string(extra) + "}");
}

TEST_F(AcquireOwnerTest, AcquireClassifierChecks) {
    SnapshotOwner& owner = open();
    auto native = check_acquire_classifier(owner, acquire_request("/x"));
    ASSERT_TRUE(native);
    EXPECT_TRUE(native->builtin);
    EXPECT_EQ(native->key, R"(["native","1"])");
    auto unregistered = check_acquire_classifier(owner, acquire_request("/x", "", R"({"id":"native","version":"2"})"));
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().message, "classifier version is not registered with this owner");
    // Registering the pair is what makes the request acceptable. The case above, with a version
    // that is not registered, differs in nothing else that matters here.
    ASSERT_TRUE(register_classifier_version(owner, "mine", "2", std::make_shared<CountingClassifier>(0)));
    EXPECT_TRUE(check_acquire_classifier(owner, acquire_request("/x", "", R"({"id":"mine","version":"2"})")));
    auto missing = check_acquire_classifier(owner, json(R"({"path":"/x"})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing classifier");
    auto no_version = check_acquire_classifier(owner, acquire_request("/x", "", R"({"id":"mine"})"));
    ASSERT_FALSE(no_version);
    EXPECT_EQ(no_version.error().message, "missing string version");
}

TEST_F(AcquireOwnerTest, AcquireOpensAndPinsTheSource) {
    // The source may be at most 64 bytes. The file starts with 40 and later grows to 80, so it
    // crosses the bound during the test.
    SnapshotOwner& owner = open(R"({"max_source_bytes":64})");
    const std::string file = dir_ + "/s.jsonl";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        std::fputs(std::string(40, 'x').c_str(), f);
        std::fclose(f);
    }
    const std::string link = dir_ + "/link.jsonl";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    snapshot_budget::OwnerCounters usage;
    // The path holds a "./" step and ends in a symbolic link. The canonical path must name the
    // real file, so that different spellings lead to one source.
    auto opened = open_acquire_source(owner, acquire_request(dir_ + "/./link.jsonl", R"(,"tail_bytes":10)"), context_of(), usage);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(opened->canonical_path, stdfs::canonical(file).string());
    EXPECT_TRUE(opened->fd.valid());
    EXPECT_TRUE(opened->has_tail);
    EXPECT_EQ(opened->identity.size, 40u);
    // 40 bytes with a tail of 10 start at 30.
    EXPECT_EQ(opened->identity.start_offset, 30u);
    EXPECT_EQ(usage.source_opens, 1u);

    // A window wider than the owner's bound.
    {
        std::FILE* f = std::fopen(file.c_str(), "a");
        std::fputs(std::string(40, 'y').c_str(), f);
        std::fclose(f);
    }
    // Without a tail the window is the whole file of 80 bytes, more than 64. The same file is
    // accepted below with a tail of 50, so the bound applies to the window and not to the file's
    // size.
    auto big = open_acquire_source(owner, acquire_request(file), context_of(), usage);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "source exceeds owner bound");
    EXPECT_EQ(big.error().kind, ErrorKind::source_limit);
    EXPECT_TRUE(open_acquire_source(owner, acquire_request(file, R"(,"tail_bytes":50)"), context_of(), usage));

    struct Case {
        std::string path;
        ErrorKind kind;
        std::string message;  // empty: the system's text
    };
    const std::vector<Case> cases = {
        {dir_ + "/absent.jsonl", ErrorKind::missing, ""},
        {dir_, ErrorKind::invalid_request, "source must be a regular file"},
        {std::string("/tmp/a\0b", 8), ErrorKind::changed, "file name contained an unexpected NUL byte"},
    };
    for (const Case& c : cases) {
        auto failed = open_acquire_source(owner, acquire_request(c.path), context_of(), usage);
        ASSERT_FALSE(failed) << c.path;
        EXPECT_EQ(failed.error().kind, c.kind) << failed.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(failed.error().message, c.message);
        }
    }
    // The directory was opened and counted; the missing path and the NUL were not opened.
    EXPECT_EQ(usage.source_opens, 4u);

    // Outside the caller's roots.
    const Value restricted = json(R"({"claimant":"c1","admission":"review","authority":{"kind":"restricted_roots","effective_uid":")" +
                                  uid_text() + R"(","roots":["/usr"]},"registry_generation":")" + kEmptyGeneration + "\"}");
    // The sole root is /usr and the file lies in the test's temporary directory, so the path check
    // refuses it although the process itself could read the file.
    auto outside = open_acquire_source(owner, acquire_request(file), restricted, usage);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "source is outside authorized roots");
    EXPECT_EQ(outside.error().kind, ErrorKind::permission_denied);
    // Zero is refused instead of being taken as no tail.
    auto bad_tail = open_acquire_source(owner, acquire_request(file, R"(,"tail_bytes":0)"), context_of(), usage);
    ASSERT_FALSE(bad_tail);
    EXPECT_EQ(bad_tail.error().message, "tail_bytes must be a positive integer");
}


// ---- Acquire end to end ----

std::string write_transcript(const std::string& path, std::size_t turns) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < turns; ++i) {
        // Each turn gives two lines, so a test that writes 20 turns expects 40 events. The
        // remainder by 3,000 keeps the time argument within a fixed range for long transcripts.
        lines.push_back(test::user("ask " + std::to_string(i), test::sec(static_cast<int>(i % 3000))));
        lines.push_back(test::assistant(test::use("t" + std::to_string(i), "Read", R"({"file_path":"/a"})"),
                                        test::sec(static_cast<int>(i % 3000))));
    }
    const std::string text = test::join(lines);
    // Mode "w" truncates, so a test can call this again on the same path to start over. The text
    // is returned because callers compare sizes with it or extend it.
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return text;
}

// Begins with a comma so that it can be passed as the extra text of acquire_request. The deadline
// is an absolute time in milliseconds. The codex event-bound test replaces the max_events member
// by searching for its exact spelling, so a change of that number here must be made there too.
std::string limits_member(std::uint64_t deadline) {
    return R"(,"deadline_unix_ms":)" + std::to_string(deadline) +
           R"(,"limits":{"max_read_bytes":100000000,"max_source_read_bytes":100000000,"max_events":1000000,"max_items":100,"max_output_bytes":1000000,"max_discovery_entries":100,"max_sources":10})";
}

// Acquire, then resume the reservation until a lease comes back; the number of calls.
struct Acquired {
    OperationOutcome outcome;
    int calls = 0;
};
Acquired acquire_fully(SnapshotOwner& owner, const Value& request, const Value& context,
                       const status::CancellationToken& cancel) {
    snapshot_budget::OwnerCounters usage;
    // The first call counts as one, and each resume adds another.
    Acquired out{acquire_snapshot(owner, request, context, cancel, usage), 1};
    // A reply with a reason is unfinished and carries the cursor to go on with; one without a
    // reason is final. An error ends the loop as well, and so does the bound of 10,000 calls.
    while (out.outcome && out.outcome->reason && out.calls < 10'000) {
        // Copied out because the next line but one assigns a new outcome over the one that holds
        // the cursor.
        const std::string cursor = *out.outcome->cursor;
        ReservationEntry working;
        out.outcome = run_preparation_steps(owner, cursor, working, std::nullopt, cancel, usage);
        ++out.calls;
    }
    return out;
}

TEST_F(AcquireOwnerTest, AcquireLeasesAClassifiedSnapshot) {
    SnapshotOwner& owner = open();
    const std::string file = dir_ + "/session.jsonl";
    write_transcript(file, 20);
    // Taken after the file is written and before the acquire, so the difference at the end is the
    // one lease.
    const snapshot_budget::Gauges idle = gauges();
    const Value request = acquire_request(file, limits_member(now_unix_ms() + 60'000));
    Acquired got = acquire_fully(owner, request, context_of(), cancel_);
    ASSERT_TRUE(got.outcome) << got.outcome.error().message;
    EXPECT_FALSE(got.outcome->reason);
    const Value data = got.outcome->data.encode();
    EXPECT_EQ(data.find("kind")->as_string(), "acquired");
    const Value* description = data.find("description");
    ASSERT_NE(description, nullptr);
    const Value* handle = description->find("handle");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->find("owner_epoch")->as_string(), owner.owner_epoch);
    {
        StateLock state = lock_snapshot_state(owner);
        // The handle is resolved back under the lock, which checks that the reply names a lease
        // the owner really holds for this context.
        auto lease = validate_lease(owner, *state, *handle, context_of());
        ASSERT_TRUE(lease) << lease.error().message;
        EXPECT_EQ((*lease)->snapshot->event_count, 40u);
        // Once the lease exists, neither the reservation nor the load is needed, and both have
        // left their tables.
        EXPECT_EQ(state->reservations.size(), 0u);
        EXPECT_EQ(state->sources.pending_loads.size(), 0u);
    }
    EXPECT_EQ(gauges().active_leases, idle.active_leases + 1);

    // A second acquire of the unchanged file is a cache hit and reads nothing.
    snapshot_budget::OwnerCounters usage;
    auto again = acquire_snapshot(owner, request, context_of(), cancel_, usage);
    // The whole answer comes from one call. A cache hit needs no resume.
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(usage.cache_hits, 1u);
    EXPECT_EQ(usage.cold_parses, 0u);
    EXPECT_EQ(usage.source_bytes_read, 0u);
}

// Records, at each window it classifies, the owner's bytes admitted to requests in flight.
struct InFlightProbe : RegisteredClassifier {
    explicit InFlightProbe(SnapshotOwner& owner) : owner(owner) {}
    status::Result<std::vector<bool>> classify(std::span<const EventChunk>, std::uint64_t start,
                                                       std::uint64_t end) const override {
        StateLock state = lock_snapshot_state(owner);
        seen.push_back(state->admitted_request_bytes);
        return std::vector<bool>(static_cast<std::size_t>(end - start), true);
    }
    SnapshotOwner& owner;
    mutable std::vector<std::uint64_t> seen;
};

TEST_F(AcquireOwnerTest, TheLeaseIsPreparedAndAdmittedWhenItsSnapshotIsPublished) {
    SnapshotOwner& owner = open(R"({"max_events_per_step":8})");
    auto probe = std::make_shared<InFlightProbe>(owner);
    ASSERT_TRUE(register_classifier_version(owner, "probe", "1", probe));
    const char* classifier = R"({"id":"probe","version":"1"})";
    const Value classifier_value = json(classifier);
    const std::string file = dir_ + "/session.jsonl";
    write_transcript(file, 10);  // 20 events: classified in three windows
    std::uint64_t growth = 0;
    {
        StateLock state = lock_snapshot_state(owner);
        // Asked before the acquire, while the table has no lease. Entering a lease may enlarge the
        // table, and the bytes admitted for the lease include that growth.
        growth = ledger::lease_table_growth_bytes(state->leases);
    }
    snapshot_budget::OwnerCounters usage;
    OperationOutcome got = acquire_snapshot(owner, acquire_request(file, limits_member(now_unix_ms() + 60'000), classifier),
                                            context_of(), cancel_, usage);
    std::vector<std::string> reasons;
    for (int i = 0; i < 100 && got && got->reason; ++i) {
        reasons.push_back(*got->reason);
        {
            // A call that ends without its lease gives the lease's bytes back.
            StateLock state = lock_snapshot_state(owner);
            EXPECT_EQ(state->admitted_request_bytes, 0u);
        }
        // A new working entry for every call: what carries over between calls is the cursor alone.
        ReservationEntry working;
        got = run_preparation_steps(owner, *got->cursor, working, std::nullopt, cancel_, usage);
    }
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_FALSE(got->reason);
    // Twenty events at eight a step make windows of 8, 8 and 4. The first two end their calls with
    // this reason, and the third finishes the work, hence two.
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "classifier preparation incomplete"), 2);
    ASSERT_EQ(probe->seen.size(), 3u);
    // The publishing call holds the lease's bytes while it classifies; the later calls,
    // whose snapshot is already live, prepare none and grant the lease at the end.
    const std::string_view lease_id =
        got->data.encode().find("description")->find("handle")->find("lease_id")->as_string();
    const std::uint64_t lease = lease_kept_bytes(value::estimate_value_bytes(classifier_value), lease_id, "c1",
                                                 kEmptyGeneration) + growth;
    // Three readings, one a window. The first equals the lease's own bytes plus the table growth
    // to the byte, so nothing else may be admitted at that moment.
    EXPECT_EQ(probe->seen[0], lease);
    EXPECT_EQ(probe->seen[1], 0u);
    EXPECT_EQ(probe->seen[2], 0u);
    StateLock state = lock_snapshot_state(owner);
    EXPECT_EQ(state->admitted_request_bytes, 0u);
    EXPECT_EQ(state->leases.size(), 1u);
}

TEST_F(AcquireOwnerTest, AcquireRunsInBoundedSteps) {
    // At 16 events a step the 400 events need at least 25 steps to lift. The check below asks for
    // more than five calls, so it does not pin how steps are divided.
    SnapshotOwner& owner = open(R"({"max_read_bytes_per_step":4096,"max_events_per_step":16})");
    const std::string file = dir_ + "/long.jsonl";
    write_transcript(file, 200);
    Acquired got = acquire_fully(owner, acquire_request(file, limits_member(now_unix_ms() + 60'000)), context_of(), cancel_);
    ASSERT_TRUE(got.outcome) << got.outcome.error().message;
    EXPECT_EQ(got.outcome->data.encode().find("kind")->as_string(), "acquired");
    EXPECT_GT(got.calls, 5);
}

TEST_F(AcquireOwnerTest, AcquireRefusals) {
    SnapshotOwner& owner = open();
    const std::string file = dir_ + "/s.jsonl";
    write_transcript(file, 2);
    snapshot_budget::OwnerCounters usage;
    // The deadline has passed by a millisecond when the request arrives.
    auto late = acquire_snapshot(owner, acquire_request(file, limits_member(now_unix_ms() - 1)), context_of(), cancel_, usage);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::deadline);
    auto no_limits = acquire_snapshot(owner, acquire_request(file), context_of(), cancel_, usage);
    ASSERT_FALSE(no_limits);
    EXPECT_EQ(no_limits.error().message, "missing limits");
    auto unknown = acquire_snapshot(owner, acquire_request(file, limits_member(now_unix_ms() + 9'000)),
                                    context_of("review", std::string(64, 'b')), cancel_, usage);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "tool registry generation is not registered with this owner");
    // Checked after all three refusals together: a refused first call must not leave a reservation
    // to resume or a load that holds a place.
    StateLock state = lock_snapshot_state(owner);
    EXPECT_EQ(state->reservations.size(), 0u);
    EXPECT_EQ(state->sources.pending_loads.size(), 0u);
}

TEST_F(AcquireOwnerTest, CancellationFromAnotherThreadStopsALongAcquire) {
    // Four events a step over 4,000 events leave many calls to go, so the cancellation falls in
    // the middle of the load and not after its end.
    SnapshotOwner& owner = open(R"({"max_read_bytes_per_step":1024,"max_events_per_step":4})");
    const std::string file = dir_ + "/long.jsonl";
    write_transcript(file, 2000);
    const Value request = acquire_request(file, limits_member(now_unix_ms() + 600'000));
    std::atomic<bool> started{false};
    // The thread waits until the first call has returned, so a reservation exists when the flag is
    // set. It runs beside the resume loop, and the token it stores to is the one those calls read.
    std::jthread canceller([&] {
        while (!started.load()) std::this_thread::yield();
        cancel_->store(1);
    });
    snapshot_budget::OwnerCounters usage;
    OperationOutcome outcome = acquire_snapshot(owner, request, context_of(), cancel_, usage);
    // Set whatever the outcome was. If this were skipped on an error, the thread would spin on and
    // the join below would not return.
    started.store(true);
    int calls = 1;
    while (outcome && outcome->reason && calls < 100'000) {
        const std::string cursor = *outcome->cursor;
        ReservationEntry working;
        outcome = run_preparation_steps(owner, cursor, working, std::nullopt, cancel_, usage);
        ++calls;
    }
    canceller.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "request cancelled");
    EXPECT_EQ(outcome.error().kind, ErrorKind::cancelled);
    StateLock state = lock_snapshot_state(owner);
    EXPECT_EQ(state->reservations.size(), 0u);  // a cancelled call takes its reservation
    // No reservation wants the unfinished load any more: the pass takes it, with its slot
    // and staged bytes.
    sweep_ledger_now(*state);
    // The load outlives the cancelled call, since a load is kept apart from the reservations that
    // want it. The sweep above is what removes it and its charges.
    EXPECT_EQ(state->sources.pending_loads.size(), 0u);
    EXPECT_EQ(state->sources.pending_load_bytes, 0u);
    EXPECT_EQ(state->pending_input_bytes, 0u);
}

// The load a reservation works on, and what its build is modelled to keep (taken in the
// lock order of the preparation steps: the load, then the state).
struct StagedView {
    std::shared_ptr<SourceLoad> load;
    bool building = false;
    std::uint64_t modelled = 0;
};
StagedView staged_view(SnapshotOwner& owner, const std::string& reservation_id) {
    StagedView view;
    {
        StateLock state = lock_snapshot_state(owner);
        const ReservationEntry* entry = state->reservations.find(reservation_id);
        // A reservation that is gone gives an empty view with `building` false, and callers skip
        // their checks for it.
        if (entry == nullptr) return view;
        // The shared pointer keeps the load alive after the state lock is released at the end of
        // this block.
        view.load = entry->load;
    }
    // Taken after the state lock has been let go. Holding the state while waiting for a load would
    // reverse the order the preparation steps use, and two threads could block each other.
    auto progress = view.load->progress.lock();
    view.building = !progress->snapshot;
    view.modelled = snapshot_build_bytes(progress->parse);
    return view;
}

TEST_F(AcquireOwnerTest, WhatStaysChargedIsTheBuildNotTheSumOfItsSteps) {
    // Small steps make the load take many calls, so a charge that was added for each step and not
    // given back would pile up and show.
    SnapshotOwner& owner = open(R"({"max_read_bytes_per_step":4096,"max_events_per_step":16})");
    const std::string file = dir_ + "/long.jsonl";
    write_transcript(file, 300);
    const snapshot_budget::Gauges idle = gauges();
    snapshot_budget::OwnerCounters usage;
    OperationOutcome outcome =
        acquire_snapshot(owner, acquire_request(file, limits_member(now_unix_ms() + 60'000)), context_of(), cancel_, usage);
    int checked = 0;
    for (int calls = 0; outcome && outcome->reason && calls < 10'000; ++calls) {
        const std::string cursor = *outcome->cursor;
        if (const StagedView view = staged_view(owner, cursor); view.building) {
            // Between calls the load holds its slot and its build's modelled size, nothing more.
            StateLock state = lock_snapshot_state(owner);
            // The measured bytes must equal what the build keeps at this point, not the sum of
            // what each step staged.
            ASSERT_EQ(view.load->accounting.measured_bytes.load(), view.modelled) << "call " << calls;
            // There is one load in this test, so the total of all pending loads must equal that
            // load's slot and bytes.
            ASSERT_EQ(state->sources.pending_load_bytes, load_slot_bytes(*view.load)) << "call " << calls;
            ++checked;
        }
        ReservationEntry working;
        outcome = run_preparation_steps(owner, cursor, working, std::nullopt, cancel_, usage);
    }
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->data.encode().find("kind")->as_string(), "acquired");
    // Guards the loop above: without it the test would pass even if no call had been caught while
    // building.
    EXPECT_GT(checked, 5);
    // Published: the build's bytes belong to the live generation; nothing stays pending.
    const snapshot_budget::Gauges after = gauges();
    EXPECT_EQ(after.pending_input_capacity_bytes, idle.pending_input_capacity_bytes);
    EXPECT_EQ(after.pending_loads, 0u);
    EXPECT_EQ(after.live_generations, idle.live_generations + 1);
}

TEST_F(AcquireOwnerTest, EachCallRunsOneLoadingStep) {
    SnapshotOwner& owner = open();
    const std::string file = dir_ + "/session.jsonl";
    // The helper returns the text it wrote, and its length is the number of bytes the reading step
    // must report.
    const std::uint64_t size = write_transcript(file, 20).size();
    const Value request = acquire_request(file, limits_member(now_unix_ms() + 60'000));
    // Per call: bytes read, lines decoded, lift batches; and the reply's reason.
    using Call = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::string>;
    std::vector<Call> calls;
    snapshot_budget::OwnerCounters usage;
    OperationOutcome outcome = acquire_snapshot(owner, request, context_of(), cancel_, usage);
    calls.emplace_back(usage.source_bytes_read, usage.events_parsed, usage.activity_lifts,
                       outcome && outcome->reason ? *outcome->reason : "");
    while (outcome && outcome->reason && calls.size() < 20) {
        ReservationEntry working;
        // Cleared before each call, so every tuple describes one call and not a running sum.
        usage = {};
        outcome = run_preparation_steps(owner, *outcome->cursor, working, std::nullopt, cancel_, usage);
        calls.emplace_back(usage.source_bytes_read, usage.events_parsed, usage.activity_lifts,
                           outcome && outcome->reason ? *outcome->reason : "");
    }
    ASSERT_TRUE(outcome) << outcome.error().message;
    const std::string more(kPreparationStepExhausted);
    // The fence; the file read and its lines decoded; the events lifted; reading found
    // complete, the fence read again, publication, classification and the lease.
    EXPECT_EQ(calls, (std::vector<Call>{{64, 0, 0, more}, {size, 40, 0, more}, {0, 0, 1, more}, {64, 0, 0, ""}}));
}

TEST_F(AcquireOwnerTest, ARefusedAcquireLeavesNothingCharged) {
    const std::string file = dir_ + "/long.jsonl";
    write_transcript(file, 3000);
    const Value request = acquire_request(file, limits_member(now_unix_ms() + 60'000));
    // What the whole acquire keeps, on an owner with room for it.
    std::uint64_t needed = 0;
    std::uint64_t standing = 0;
    {
        // This owner has no retained cap set, so the acquire finishes and shows what it needs.
        // Reserving nothing for hooks keeps the arithmetic exact for the second owner.
        open(R"({"reserved_hook_accounted_bytes":0,"max_read_bytes_per_step":65536})");
        standing = gauges().retained_total_accounted_bytes;
        Acquired got = acquire_fully(*owner_, request, context_of(), cancel_);
        ASSERT_TRUE(got.outcome) << got.outcome.error().message;
        // Measured while the lease is held, so it covers everything the finished acquire keeps.
        needed = gauges().retained_total_accounted_bytes - standing;
    }
    // Room for half of it: refused part way through the load.
    SnapshotOwner& owner = open(R"({"reserved_hook_accounted_bytes":0,"max_read_bytes_per_step":65536,"max_retained_bytes":)" +
                                std::to_string(standing + needed / 2) + "}");
    const snapshot_budget::Gauges idle = gauges();
    Acquired refused = acquire_fully(owner, request, context_of(), cancel_);
    ASSERT_FALSE(refused.outcome);
    EXPECT_EQ(refused.outcome.error().message, "accounted storage admission exhausted");
    EXPECT_EQ(refused.outcome.error().kind, ErrorKind::retained_limit);
    // More than one call means the load had begun and had charged something before it was refused.
    // A refusal in the first call would not test the giving back.
    EXPECT_GT(refused.calls, 1);
    {
        StateLock state = lock_snapshot_state(owner);
        // The failed request drops its reservation; the sweep then takes the load that no
        // reservation wants. Both must be gone before the totals are read.
        sweep_ledger_now(*state);
        EXPECT_EQ(state->reservations.size(), 0u);
        EXPECT_EQ(state->sources.pending_loads.size(), 0u);
        EXPECT_EQ(state->sources.pending_load_bytes, 0u);
        EXPECT_EQ(state->pending_input_bytes, 0u);
    }
    const snapshot_budget::Gauges after = gauges();
    EXPECT_EQ(after.pending_input_capacity_bytes, idle.pending_input_capacity_bytes);
    EXPECT_EQ(after.pending_loads, 0u);
}

TEST_F(AcquireOwnerTest, ARefusedPublicationRestartsTheBuildAndGivesBackWhatItRead) {
    // The cap is 67,108,864 bytes, far more than this load needs. The refusal is made later by
    // admitting bytes to the test itself.
    constexpr std::uint64_t kCap = 64ull << 20;
    // One event a step: the source is read, decoded and lifted over many calls, and one call
    // ends with only the fence check and the publication left.
    SnapshotOwner& owner = open(R"({"reserved_hook_accounted_bytes":0,"max_read_bytes_per_step":4096,"max_events_per_step":1,"max_retained_bytes":)" +
                                std::to_string(kCap) + "}");
    const std::string file = dir_ + "/long.jsonl";
    write_transcript(file, 20);
    const Value request = acquire_request(file, limits_member(now_unix_ms() + 60'000));
    snapshot_budget::OwnerCounters usage;
    OperationOutcome outcome = acquire_snapshot(owner, request, context_of(), cancel_, usage);
    // Holds admitted bytes for as long as it has a value; resetting it gives them back. It also
    // tells the loop that the wanted moment was reached.
    std::optional<AdmittedBytes> squeeze;
    std::shared_ptr<SourceLoad> load;
    std::weak_ptr<const ChunkRows> read_rows;
    // The last step may read only the fence check's bytes, so the room it stages before it
    // runs (read budget + 4 x the bound on what it decodes) is small next to the publication.
    snapshot_budget::Limits last = ample_limits();
    last.max_source_read_bytes = kFenceBytes;
    // Five times the fence's length. With the 64 bytes that a fence check reads in the step test
    // above, this is 320.
    const std::uint64_t staging = kFenceBytes + 4 * kFenceBytes;
    for (int calls = 0; outcome && outcome->reason && calls < 10'000 && !squeeze; ++calls) {
        const std::string cursor = *outcome->cursor;
        StagedView view = staged_view(owner, cursor);
        bool read = false;
        if (view.building) {
            auto progress = view.load->progress.lock();
            const SnapshotBuild& b = progress->parse;
            // True when all bytes are read, all events are lifted, no half line is pending and
            // there is at least one chunk, but the fence has not been checked again. The next step
            // then has the fence check and the publication left.
            read = b.read_complete && b.events_lifted == b.events_total && !b.fence_verified && !b.chunks.empty() &&
                   b.pending_bytes().empty();
            // Watches the rows read so far, to show later that the restart really drops them.
            if (read) read_rows = progress->parse.chunks.front().rows;
        }
        if (read) {
            // Only the last step's staging room and the fence check's few bytes fit now; the
            // publication does not.
            load = view.load;
            // What is left free is the staging room plus one fence length, 384 bytes with a fence
            // of 64. The step can start and read, but the rows and index to publish do not fit.
            const std::uint64_t room = kCap - gauges().retained_total_accounted_bytes - staging - kFenceBytes;
            auto held = admit_accounted_bytes(owner, context_of(), room);
            ASSERT_TRUE(held) << held.error().message;
            squeeze.emplace(std::move(*held));
            break;
        }
        ReservationEntry working;
        outcome = run_preparation_steps(owner, cursor, working, std::nullopt, cancel_, usage);
    }
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_TRUE(squeeze.has_value()) << "no call ended with only the publication left";
    ReservationEntry working;
    // Passes `last` where the other calls pass no limits. With a larger read limit the step would
    // stage more, and it would be refused before it reached the publication.
    const OperationOutcome refused = run_preparation_steps(owner, *outcome->cursor, working, last, cancel_, usage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "accounted storage admission exhausted");
    EXPECT_EQ(refused.error().kind, ErrorKind::retained_limit);
    // Emptied so that nothing the refused call left in it can keep the old rows alive when
    // read_rows is checked below.
    working = ReservationEntry{};
    {
        // Nothing was published; the build is back at the source's first byte, its reads
        // given back, and the load is charged what the empty build keeps.
        std::uint64_t kept = 0;
        {
            // The load's lock ends with this block, before the state is locked, in the order the
            // preparation steps use. The modelled size is taken while it is held and compared
            // afterwards.
            auto progress = load->progress.lock();
            EXPECT_FALSE(progress->snapshot);
            EXPECT_FALSE(progress->parse.published);
            EXPECT_EQ(progress->parse.position, 0u);
            EXPECT_TRUE(progress->parse.chunks.empty());
            // The start is set to 0, not empty: a restarted build still knows its window and reads
            // the same range again.
            EXPECT_EQ(progress->parse.window_start, std::optional<std::uint64_t>(0));
            kept = snapshot_build_bytes(progress->parse);
        }
        EXPECT_TRUE(read_rows.expired());
        StateLock state = lock_snapshot_state(owner);
        // The charge has shrunk with the build. If it kept the figure from before the restart, the
        // bytes of the dropped rows would stay charged to a load that no longer has them.
        EXPECT_EQ(load->accounting.measured_bytes.load(), kept);
        EXPECT_EQ(state->generations.generations.size(), 0u);
    }
    // With room again, the same load reads the source anew and is published.
    squeeze.reset();
    Acquired again = acquire_fully(owner, request, context_of(), cancel_);
    ASSERT_TRUE(again.outcome) << again.outcome.error().message;
    EXPECT_EQ(again.outcome->data.encode().find("kind")->as_string(), "acquired");
}

TEST_F(AcquireOwnerTest, TheFenceCheckIsCoveredByTheStepsStagingAllowance) {
    constexpr std::uint64_t kCap = 64ull << 20;
    SnapshotOwner& owner = open(R"({"reserved_hook_accounted_bytes":0,"max_read_bytes_per_step":4096,"max_events_per_step":1,"max_retained_bytes":)" +
                                std::to_string(kCap) + "}");
    const std::string file = dir_ + "/long.jsonl";
    write_transcript(file, 20);
    const Value request = acquire_request(file, limits_member(now_unix_ms() + 60'000));
    snapshot_budget::OwnerCounters usage;
    OperationOutcome outcome = acquire_snapshot(owner, request, context_of(), cancel_, usage);
    std::optional<AdmittedBytes> squeeze;
    std::shared_ptr<SourceLoad> load;
    snapshot_budget::Limits last = ample_limits();
    last.max_source_read_bytes = kFenceBytes;
    // The same allowance as in the test above. There one more fence length was left free; here
    // exactly this much is.
    const std::uint64_t staging = kFenceBytes + 4 * kFenceBytes;
    for (int calls = 0; outcome && outcome->reason && calls < 10'000; ++calls) {
        const std::string cursor = *outcome->cursor;
        StagedView view = staged_view(owner, cursor);
        if (view.building) {
            auto progress = view.load->progress.lock();
            const SnapshotBuild& b = progress->parse;
            // The same moment as in the test above: everything read and lifted, with the fence
            // check and the publication still to come.
            if (b.read_complete && b.events_lifted == b.events_total && !b.fence_verified && !b.chunks.empty() &&
                b.pending_bytes().empty()) {
                load = view.load;
                break;
            }
        }
        ReservationEntry working;
        outcome = run_preparation_steps(owner, cursor, working, std::nullopt, cancel_, usage);
    }
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_NE(load, nullptr) << "no call ended with only the fence check and the publication left";
    // Room for the last step's staging allowance and nothing more: the fence check's bytes
    // are within it, so the step reads and verifies them and only the publication is refused.
    auto held = admit_accounted_bytes(owner, context_of(), kCap - gauges().retained_total_accounted_bytes - staging);
    ASSERT_TRUE(held) << held.error().message;
    squeeze.emplace(std::move(*held));
    ReservationEntry working;
    const OperationOutcome refused = run_preparation_steps(owner, *outcome->cursor, working, last, cancel_, usage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::retained_limit);
    auto progress = load->progress.lock();
    EXPECT_EQ(progress->parse.position, 0u);  // refused at publication: the build restarted
    EXPECT_TRUE(progress->parse.chunks.empty());
}

TEST_F(AcquireOwnerTest, TakingAPendingLoadGivesBackWhatItStaged) {
    SnapshotOwner& owner = open();
    const std::string file = dir_ + "/s.jsonl";
    write_transcript(file, 2);
    // Opened just for fstat, which gives the device, inode and size that identify the source. The
    // load below is built by hand and does not use the descriptor.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    ::close(fd);
    auto load = std::make_shared<SourceLoad>(snapshot_prepared::source_identity_of(status, 0),
                                             mint_owner_token(owner, "load"), file, kEmptyGeneration, "c1", nullptr, 0);
    // A source is known by device, inode and window start, so one file loaded with another tail
    // would have another key.
    const ledger::SourceKey key{static_cast<std::uint64_t>(status.st_dev), status.st_ino, 0};
    std::uint64_t before = 0;
    std::uint64_t slot = 0;
    {
        StateLock state = lock_snapshot_state(owner);
        before = state->sources.pending_load_bytes;
        enter_pending_load(*state, key, load);
        // Nothing has been measured yet, so entering the load adds its slot and no more.
        slot = load_slot_bytes(*load);
        EXPECT_EQ(state->sources.pending_load_bytes, before + slot);
    }
    // Bytes a step charges while the load is counted join the total at once, so the next
    // admission sees them.
    ASSERT_TRUE(charge_scope_bytes(owner, load->accounting, context_of(), 1000));
    StateLock state = lock_snapshot_state(owner);
    EXPECT_EQ(load->accounting.measured_bytes.load(), 1000u);
    EXPECT_EQ(state->sources.pending_load_bytes, before + slot + 1000);
    // Taken out of its table, the load gives up its slot and what it staged.
    EXPECT_EQ(take_pending_load(*state, load->load_id), load);
    EXPECT_EQ(state->sources.pending_load_bytes, before);
    // Taken out, the load no longer counts toward the total, so the total must not be lowered a
    // second time for it.
    EXPECT_FALSE(load->accounting.counted.load());
}


TEST_F(AcquireOwnerTest, RetainThroughTheRequestPath) {
    SnapshotOwner& owner = open();
    const std::string file = dir_ + "/session.jsonl";
    write_transcript(file, 5);
    // Loaded one step a call, then leased.
    OperationOutcome acquired =
        acquire_fully(owner, acquire_request(file, limits_member(now_unix_ms() + 60'000)), context_of(), cancel_).outcome;
    ASSERT_TRUE(acquired) << acquired.error().message;
    ASSERT_FALSE(acquired->reason);
    // Copied as a value within the statement, since the reply it is read from is a temporary.
    const Value handle = *acquired->data.encode().find("description")->find("handle");
    std::vector<value::Member> members;
    members.emplace_back("schema", Value::string("tc-transcript.snapshot/1"));
    members.emplace_back("id", Value::string("r2"));
    members.emplace_back("operation", Value::string("retain"));
    members.emplace_back("handle", handle);
    // Goes through the full request path, so the reply is the outer envelope with a status, and
    // the lease sits under its data member.
    const Value retained = serve_snapshot_request(owner, Value::object(std::move(members)), context_of(), cancel_);
    ASSERT_EQ(retained.find("status")->as_string(), "ok") << retained.find("reason")->as_string();
    EXPECT_EQ(retained.find("data")->find("kind")->as_string(), "acquired");
    // The lease from the acquire and the retained one are both active.
    EXPECT_EQ(gauges().active_leases, 2u);
}


TEST_F(AcquireOwnerTest, ResumingAReservation) {
    SnapshotOwner& owner = open(R"({"max_read_bytes_per_step":4096})");
    const std::string file = dir_ + "/long.jsonl";
    write_transcript(file, 300);
    snapshot_budget::OwnerCounters usage;
    // The request-level call, whose unfinished reply is a "loading" record. The reservation id in
    // it is the cursor to resume with.
    auto first = run_acquire(owner, acquire_request(file, limits_member(now_unix_ms() + 60'000)), context_of(), cancel_,
                               usage);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->reason);
    EXPECT_EQ(first->data.encode().find("kind")->as_string(), "loading");
    const Value reservation = *first->data.encode().find("reservation");
    EXPECT_EQ(reservation.find("reservation_id")->as_string(), *first->cursor);
    EXPECT_EQ(reservation.find("owner_epoch")->as_string(), owner.owner_epoch);
    const Value resume = json(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resume","cursor":")" +
                              *first->cursor + "\"}");
    const Value stranger = json(R"({"claimant":"c2","admission":"review","authority":{"kind":"user","effective_uid":")" +
                                uid_text() + R"("},"registry_generation":")" + kEmptyGeneration + "\"}");
    // The refusals here and below must not use up the reservation: the rightful caller resumes it
    // right after.
    auto refused = run_resume(owner, resume, stranger, cancel_, usage);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cursor claimant differs");
    // The same claimant with another admission is refused too, so a reservation made for a review
    // cannot go on as a hook.
    auto hook = run_resume(owner, resume, context_of("hook"), cancel_, usage);
    ASSERT_FALSE(hook);
    EXPECT_EQ(hook.error().message, "cursor registry or admission differs");
    // The same resume request serves for every call, because the cursor stays the same until the
    // load is finished.
    OperationOutcome outcome = run_resume(owner, resume, context_of(), cancel_, usage);
    for (int i = 0; i < 1000 && outcome && outcome->reason; ++i)
        outcome = run_resume(owner, resume, context_of(), cancel_, usage);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->data.encode().find("kind")->as_string(), "acquired");
    // Granting the lease ended the reservation, so its cursor is now stale.
    auto gone = run_resume(owner, resume, context_of(), cancel_, usage);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "cursor expired or belongs to another owner");
    EXPECT_EQ(gone.error().kind, ErrorKind::stale_cursor);
}

// ---- Appending to a published snapshot ----

// Acquire and resume to the end with one set of counters; the leased snapshot.
SnapshotHandle acquire_counted(SnapshotOwner& owner, const Value& request, const Value& context,
                               const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    // Adds up all calls in the caller's counters, so a test can check what the whole acquire read
    // and decoded.
    OperationOutcome outcome = acquire_snapshot(owner, request, context, cancel, usage);
    for (int i = 0; i < 10'000 && outcome && outcome->reason; ++i) {
        ReservationEntry working;
        outcome = run_preparation_steps(owner, *outcome->cursor, working, std::nullopt, cancel, usage);
    }
    EXPECT_TRUE(outcome) << outcome.error().message;
    if (!outcome) return nullptr;
    StateLock state = lock_snapshot_state(owner);
    // Resolves the handle to its lease under the lock. The returned handle keeps the snapshot
    // alive for the caller after the lock is gone, and the lease stays with the owner.
    auto lease = validate_lease(owner, *state, *outcome->data.encode().find("description")->find("handle"), context);
    EXPECT_TRUE(lease);
    return lease ? (*lease)->snapshot : nullptr;
}

void write_text(const std::string& path, const std::string& text) {
    // Truncates and rewrites the same file, so its inode stays and the owner sees one source whose
    // content has changed, not a new file.
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

TEST_F(AcquireOwnerTest, AGrownFileIsParsedFromWhereItsSnapshotEnds) {
    const std::string more = test::join({test::user("later"), test::assistant(test::use("t-late", "Read", R"({"file_path":"/z"})"))});
    struct Case {
        const char* name;
        bool provisional_prior;  // the first generation ends in a line without newline
        bool rewrite_end;        // the old end is rewritten as the file grows
        bool other_registry;     // the second acquire names another registry generation
        std::uint64_t appends, colds;
        bool shares_chunks;
    };
    // With the old end rewritten, both counters are 1: an append is begun, the old end does not
    // match, and the file is parsed cold. A provisional last line or another registry generation
    // rules the append out from the start, so there only the cold parse counts.
    const Case cases[] = {
        {"grown", false, false, false, 1, 0, true},
        {"old end rewritten", false, true, false, 1, 1, false},
        {"provisional last line", true, false, false, 0, 1, false},
        {"another registry generation", false, false, true, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotOwner& owner = open();
        const std::string file = dir_ + "/grow.jsonl";
        std::string text = write_transcript(file, 20);
        // The file is written without its last newline, which makes the last line provisional. The
        // newline goes back into `text`, so growing the file completes that line before the new
        // ones follow.
        if (c.provisional_prior) {
            text.pop_back();
            write_text(file, text);
            text += "\n";
        }
        const Value request = acquire_request(file, limits_member(now_unix_ms() + 60'000));
        snapshot_budget::OwnerCounters first;
        const SnapshotHandle prior = acquire_counted(owner, request, context_of(), cancel_, first);
        ASSERT_NE(prior, nullptr);
        EXPECT_EQ(first.cold_parses, 1u);
        EXPECT_EQ(prior->provisional_tail, c.provisional_prior);

        if (c.rewrite_end) {
            const std::size_t at = text.rfind("\"/a\"");
            // The changed byte must lie within the last fence length, since that part of the old
            // content is compared. The new letter replaces one of the same width, so the length
            // gives nothing away.
            ASSERT_GT(at + kFenceBytes, text.size());
            text[at + 2] = 'b';
        }
        text += more;
        write_text(file, text);
        Value context = context_of();
        if (c.other_registry) {
            auto generation = register_tool_registry_specs(
                owner, json(R"([{"name":"docs_write","behaves_like":"Write","span_edit":null}])"), context_of());
            ASSERT_TRUE(generation) << generation.error().message;
            context = context_of("review", *generation);
        }
        snapshot_budget::OwnerCounters usage;
        const SnapshotHandle grown = acquire_counted(owner, request, context, cancel_, usage);
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(usage.append_parses, c.appends);
        EXPECT_EQ(usage.cold_parses, c.colds);
        EXPECT_EQ(usage.cache_hits, 0u);
        // In all four cases the earlier generation is replaced, whether or not its chunks are used
        // again.
        EXPECT_EQ(usage.generations_invalidated, 1u);
        // The same events as a parse of the whole file.
        auto parsed = parse::parse_transcript_bytes(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(grown->event_count, parsed.value().events.size());
        EXPECT_EQ(grown->committed_bytes, text.size());
        EXPECT_FALSE(grown->provisional_tail);
        EXPECT_EQ(grown->committed_tail(), std::string_view(text).substr(text.size() - kFenceBytes));
        // Compares the pointers: shared rows are the very same object, while equal rows parsed
        // again would not count.
        EXPECT_EQ(grown->chunks.front().rows == prior->chunks.front().rows, c.shares_chunks);
        if (c.shares_chunks) {
            // Only the appended lines were decoded; besides them only the fence (pinned, then
            // checked again) and the old end were read.
            EXPECT_EQ(usage.bytes_decoded, more.size());
            EXPECT_EQ(usage.events_parsed, 2u);
            EXPECT_EQ(usage.source_bytes_read, more.size() + 3 * kFenceBytes);
        } else {
            // The whole text is decoded once. In the rewritten case the append that was begun must
            // therefore have decoded nothing.
            EXPECT_EQ(usage.bytes_decoded, text.size());
        }
        // Lets the owner and its cache go, so the next case starts cold with the same file name.
        owner_.reset();
    }
}

// The events a snapshot holds, in order over its chunks.
std::vector<model::TranscriptEvent> snapshot_events(const Snapshot& snapshot) {
    std::vector<model::TranscriptEvent> out;
    for (const EventChunk& chunk : snapshot.chunks) out.insert(out.end(), chunk.rows->rows.begin(), chunk.rows->rows.end());
    return out;
}

TEST_F(AcquireOwnerTest, AGrownCodexRolloutLowersItsNewLinesOrRelowersWhenTheyChangeEarlierOnes) {
    auto line = [](const std::string& type, const std::string& payload) {
        // The payload is pasted in as JSON text. Each line ends in a newline, so no line made here
        // is provisional.
        return R"({"timestamp":"2025-01-01T00:00:00Z","type":")" + type + R"(","payload":)" + payload + "}\n";
    };
    const std::string head = line("session_meta", R"({"id":"S","cwd":"/w"})") +
                             line("turn_context", R"({"model":"m1","cwd":"/w"})") +
                             line("event_msg", R"({"type":"user_message","message":"hello"})") +
                             line("response_item", R"({"type":"message","role":"assistant","content":[{"text":"hi"}]})");
    const std::string plain =
        line("response_item", R"({"type":"function_call","name":"shell","arguments":"{}","call_id":"c1"})") +
        line("response_item", R"({"type":"function_call_output","call_id":"c1","output":"ok"})");
    // A user response-item message repeating an earlier user-message event line changes how
    // that line lowers, so the whole rollout is lowered again.
    const std::string echo = line("response_item", R"({"type":"message","role":"user","content":[{"text":"hello"}]})");
    SnapshotOwner& owner = open();
    const std::string file = dir_ + "/rollout.jsonl";
    // Grows over the steps: the second one is appended to the head and the plain lines together.
    std::string text = head;
    write_text(file, text);
    const Value request = acquire_request(file, limits_member(now_unix_ms() + 60'000));
    snapshot_budget::OwnerCounters first;
    SnapshotHandle prior = acquire_counted(owner, request, context_of(), cancel_, first);
    ASSERT_NE(prior, nullptr);
    // The request does not name a provider, so it was recognised from the content of the file.
    ASSERT_EQ(prior->provider, SourceProvider::codex);
    EXPECT_EQ(first.cold_parses, 1u);
    // The reference is a lowering of the whole text at once. Each grown snapshot is compared with
    // the same kind of reference.
    EXPECT_EQ(snapshot_events(*prior), codex::lower_rollout(codex::parse_rollout(text)).events);
    struct Step {
        const char* name;
        // A reference to one of the strings above, which outlive the loop.
        const std::string& more;
        bool relowered;
    };
    for (const Step& step : {Step{"new lines alone", plain, false}, Step{"an echo of an earlier line", echo, true}}) {
        SCOPED_TRACE(step.name);
        text += step.more;
        write_text(file, text);
        snapshot_budget::OwnerCounters usage;
        const SnapshotHandle grown = acquire_counted(owner, request, context_of(), cancel_, usage);
        ASSERT_NE(grown, nullptr);
        // Both steps count as appends, even when the lowering starts over. What tells them apart
        // is the lowering count, the bytes decoded and whether the first chunk is shared.
        EXPECT_EQ(usage.append_parses, 1u);
        EXPECT_EQ(usage.cold_parses, 0u);
        EXPECT_EQ(usage.nonincremental_lowering_calls, step.relowered ? 1u : 0u);
        EXPECT_EQ(usage.bytes_decoded, step.relowered ? text.size() : step.more.size());
        EXPECT_EQ(grown->chunks.front().rows == prior->chunks.front().rows, !step.relowered);
        EXPECT_EQ(snapshot_events(*grown), codex::lower_rollout(codex::parse_rollout(text)).events);
        // The raw text of the rollout is kept whole. An echo can change earlier events, and
        // lowering them again needs the old lines.
        EXPECT_EQ(*grown->raw_codex, text);
        EXPECT_EQ(grown->committed_bytes, text.size());
        // The next step grows from this snapshot, so chunk sharing is checked against the latest
        // generation and not the first.
        prior = grown;
    }
}

// The lowering of a grown rollout is bounded by the events the request may still produce,
// both when only the new lines are lowered and when the whole rollout is.
TEST_F(AcquireOwnerTest, ACodexRolloutIsLoweredWithinTheRequestsEventWorkOnItsFirstLoadAndWhenItGrows) {
    auto line = [](const std::string& type, const std::string& payload) {
        return R"({"timestamp":"2025-01-01T00:00:00Z","type":")" + type + R"(","payload":)" + payload + "}\n";
    };
    const std::string head = line("session_meta", R"({"id":"S","cwd":"/w"})") +
                             line("turn_context", R"({"model":"m1","cwd":"/w"})") +
                             line("event_msg", R"({"type":"user_message","message":"hello"})");
    const std::string call =
        line("response_item", R"({"type":"function_call","name":"shell","arguments":"{}","call_id":"c1"})") +
        line("response_item", R"({"type":"function_call_output","call_id":"c1","output":"ok"})") +
        line("event_msg", R"({"type":"agent_message","message":"done"})");
    const std::string echo = line("response_item", R"({"type":"message","role":"user","content":[{"text":"hello"}]})");
    struct Case {
        const char* name;
        const std::string& more;
        std::uint64_t max_events;
        const char* message;  // null: acquired
        bool first_load = false;  // the rollout is `more` alone, loaded for the first time
    };
    // Appending three lines with room for 2 entries fails on the new entries. The echo makes four
    // lines of the whole rollout, more than 3, so it fails before lowering again. A first load of
    // the three head lines with room for 2 fails in the same way.
    const Case cases[] = {
        {"new lines alone, within", call, 100, nullptr},
        {"new lines alone, past", call, 2, "lowered provider entries exceed work bound"},
        {"whole rollout, past its lines", echo, 3, "nonincremental provider lowering exceeds event work bound"},
        {"first load, within", head, 100, nullptr, true},
        {"first load, past its lines", head, 2, "nonincremental provider lowering exceeds event work bound", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One event a step: the lowering, which runs whole, is bounded by the request's
        // events, not by the step's.
        SnapshotOwner& owner = open(R"({"max_events_per_step":1})");
        const std::string file = dir_ + "/bounded-rollout.jsonl";
        if (c.first_load) {
            write_text(file, c.more);
        } else {
            write_text(file, head);
            snapshot_budget::OwnerCounters first;
            // The earlier generation is made with the wide limits, so the lowered bound meets the
            // growth alone.
            ASSERT_NE(acquire_counted(owner, acquire_request(file, limits_member(now_unix_ms() + 60'000)),
                                      context_of(), cancel_, first),
                      nullptr);
            write_text(file, head + c.more);
        }
        std::string limits = limits_member(now_unix_ms() + 60'000);
        const std::string wide = R"("max_events":1000000)";
        // Works on the text of the limits. If the member were spelled differently there, find()
        // would return npos and replace() would throw.
        limits.replace(limits.find(wide), wide.size(), R"("max_events":)" + std::to_string(c.max_events));
        snapshot_budget::OwnerCounters usage;
        OperationOutcome got = acquire_snapshot(owner, acquire_request(file, limits), context_of(), cancel_, usage);
        for (int i = 0; i < 1000 && got && got->reason; ++i) {
            ReservationEntry working;
            got = run_preparation_steps(owner, *got->cursor, working, std::nullopt, cancel_, usage);
        }
        if (c.message == nullptr) {
            ASSERT_TRUE(got) << got.error().message;
            if (c.first_load) {
                EXPECT_EQ(usage.nonincremental_lowering_calls, 1u);
                // On a first load the whole file is the source of the one lowering, so its full
                // size is counted.
                EXPECT_EQ(usage.nonincremental_lowering_source_bytes, c.more.size());
            } else {
                EXPECT_EQ(usage.append_parses, 1u);
            }
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, ErrorKind::entry_limit);
            EXPECT_EQ(got.error().message, c.message);
        }
        owner_.reset();
    }
}

// ---- Classification records ----

struct WindowLog : RegisteredClassifier {
    // Records each window as a half-open pair, so a test can see which events were classified and
    // which were carried over. The log has no lock and suits tests that classify from one thread.
    status::Result<std::vector<bool>> classify(std::span<const EventChunk>, std::uint64_t start,
                                                              std::uint64_t end) const override {
        windows.emplace_back(start, end);
        return std::vector<bool>(static_cast<std::size_t>(end - start), true);
    }
    mutable std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;
};

// The base's first `keep` chunks, then the chunks of `more` from event index `from` on.
SnapshotHandle grown_from(const Snapshot& base, std::size_t keep, const Snapshot& more, std::uint64_t from,
                          std::string id) {
    auto grown = std::make_shared<Snapshot>();
    grown->snapshot_id = std::move(id);
    grown->canonical_path = base.canonical_path;
    // The kept chunks point to the same rows as the base, which is what lets the owner recognise
    // them. `from` must be the event index where they end: keeping three chunks of two goes with
    // 6, or events would be repeated or skipped.
    grown->chunks.assign(base.chunks.begin(), base.chunks.begin() + static_cast<std::ptrdiff_t>(keep));
    for (const EventChunk& chunk : more.chunks)
        if (chunk.first_index >= from) grown->chunks.push_back(chunk);
    grown->event_count = more.event_count;
    return grown;
}

// The same snapshot over rows of its own: rows belong to the one owner that first
// retains them.
SnapshotHandle with_own_rows(const Snapshot& s) {
    auto copy = std::make_shared<Snapshot>();
    copy->snapshot_id = s.snapshot_id;
    copy->canonical_path = s.canonical_path;
    copy->event_count = s.event_count;
    copy->provisional_tail = s.provisional_tail;
    for (const EventChunk& chunk : s.chunks) {
        EventChunk own = chunk;
        // Copies the rows into a new object with the same accounted size. The events are equal,
        // but the identity that sharing is judged by is new.
        own.rows = std::make_shared<const ChunkRows>(std::vector(chunk.rows->rows), chunk.rows->accounted);
        copy->chunks.push_back(std::move(own));
    }
    return copy;
}

TEST_F(AcquireOwnerTest, AGrownSnapshotContinuesTheClassificationOfItsLeadingChunks) {
    const Value classifier = json(R"({"id":"log","version":"1"})");
    const SnapshotHandle eight = snapshot_of(8, 2);
    struct Case {
        const char* name;
        SnapshotHandle base;
        std::size_t keep;  // chunks of the base the grown snapshot shares
        std::uint64_t from;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> grown_windows;
    };
    const SnapshotHandle six = snapshot_of(6, 2);
    const SnapshotHandle seven_provisional = snapshot_of(7, 2, 100, true);  // chunks 2, 2, 2, 1 (provisional)
    // The first case classifies just events 6 and 7. Sharing one chunk of three is not enough to
    // continue, so that case starts at 0. In the third case the provisional event at index 6 is
    // classified again, because the line it came from may have changed.
    const Case cases[] = {
        {"shares every chunk", six, 3, 6, {{6, 8}}},
        {"shares only the first chunk", six, 1, 2, {{0, 8}}},
        {"a provisional tail is not carried over", seven_provisional, 3, 6, {{6, 8}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotOwner& owner = open();
        auto log = std::make_shared<WindowLog>();
        ASSERT_TRUE(register_classifier_version(owner, "log", "1", log));
        snapshot_budget::OwnerCounters usage;
        const SnapshotHandle own_base = with_own_rows(*c.base);
        // A base with a provisional tail needs a second call for that tail; the others finish in
        // the first.
        for (int i = 0; i < 3; ++i) {
            auto base = run_classification(owner, own_base, classifier, context_of(), cancel_, ample_limits(), usage);
            ASSERT_TRUE(base) << base.error().message;
            if (base->classified) break;
        }
        {
            // The finished classification is kept under its lineage, its bytes in the ledger.
            StateLock state = lock_snapshot_state(owner);
            // One record for the one classification, charged in bytes. It is what the grown
            // snapshot continues from.
            EXPECT_EQ(state->classifications.keys().size(), 1u);
            EXPECT_GT(state->classifications.keys().total(), 0u);
        }
        // Forgets the windows of the base, so the log compared below holds those of the grown
        // snapshot alone.
        log->windows.clear();
        const SnapshotHandle grown =
            grown_from(*own_base, c.keep, *with_own_rows(*eight), c.from, std::string("grown-") + c.name);
        auto classified = run_classification(owner, grown, classifier, context_of(), cancel_, ample_limits(), usage);
        ASSERT_TRUE(classified) << classified.error().message;
        ASSERT_NE(classified->classified, nullptr);
        EXPECT_EQ(log->windows, c.grown_windows);
        // The same index as classifying the grown snapshot from its first event.
        SnapshotOwner& fresh = open();
        ASSERT_TRUE(register_classifier_version(fresh, "log", "1", std::make_shared<WindowLog>()));
        auto whole =
            run_classification(fresh, with_own_rows(*grown), classifier, context_of(), cancel_, ample_limits(), usage);
        ASSERT_TRUE(whole && whole->classified);
        const auto& a = classified->classified->activity;
        const auto& b = whole->classified->activity;
        EXPECT_EQ(a.event_count, b.event_count);
        ASSERT_EQ(a.turns->size(), b.turns->size());
        // Turn by turn, since equal counts could hide a boundary moved by the continued lift. The
        // first new events may belong to the last turn of the base.
        for (std::size_t t = 0; t < a.turns->size(); ++t) {
            EXPECT_EQ(a.turns->items()[t]->first_event, b.turns->items()[t]->first_event);
            EXPECT_EQ(a.turns->items()[t]->end_event, b.turns->items()[t]->end_event);
            EXPECT_EQ(a.turns->items()[t]->tool_uses.size(), b.turns->items()[t]->tool_uses.size());
        }
        EXPECT_EQ(a.event_ids->size(), b.event_ids->size());
        EXPECT_EQ(a.tool_results->size(), b.tool_results->size());
        owner_.reset();
    }
}

TEST_F(AcquireOwnerTest, ARefusedAdmissionSweepsClassificationRecordsNothingElseHolds) {
    const Value classifier = json(R"({"id":"log","version":"1"})");
    SnapshotOwner& owner = open();
    ASSERT_TRUE(register_classifier_version(owner, "log", "1", std::make_shared<WindowLog>()));
    snapshot_budget::OwnerCounters usage;
    {
        // The base and the results end with this block. From then on the owner's table is the
        // holder of the classification record.
        const SnapshotHandle base = snapshot_of(6, 2);
        for (int i = 0; i < 3; ++i) {
            auto run = run_classification(owner, base, classifier, context_of(), cancel_, ample_limits(), usage);
            ASSERT_TRUE(run) << run.error().message;
            if (run->classified) break;
        }
    }
    // A second holder of the record, which stands for a request still using it while the sweep
    // runs.
    std::shared_ptr<const ClassificationRecord> held;
    std::uint64_t record_id = 0;
    {
        StateLock state = lock_snapshot_state(owner);
        ASSERT_EQ(state->classifications.keys().size(), 1u);
        state->classifications.keys().for_each([&](const ledger::LineageKey&, const auto& record) { held = record; });
        // Kept as a number so the ledger can be asked about the record after the object itself is
        // gone.
        record_id = ledger::payload_id(held.get());
        ASSERT_NE(state->ledger.find(record_id), nullptr);
    }
    const auto refuse = [&] {
        StateLock state = lock_snapshot_state(owner);
        // Asks for the largest 64-bit number of bytes, which does not fit under any cap. The
        // refusal is certain, and the test looks at the sweep that comes with it.
        auto refused = admit_storage_bytes(owner, *state, context_of(), support::kU64Max);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "accounted storage admission exhausted");
    };
    // A record someone still holds stays through the sweep.
    refuse();
    {
        StateLock state = lock_snapshot_state(owner);
        // The record is still in the table because `held` refers to it; dropping it would not have
        // freed its memory.
        EXPECT_EQ(state->classifications.keys().size(), 1u);
    }
    held.reset();
    refuse();
    StateLock state = lock_snapshot_state(owner);
    EXPECT_EQ(state->classifications.keys().size(), 0u);
    EXPECT_EQ(state->classifications.keys().total(), 0u);
    // The ledger entry is gone with the record, so its bytes are free for the next admission.
    EXPECT_EQ(state->ledger.find(record_id), nullptr);
}

}  // namespace
}  // namespace snapshot_acquire_test
