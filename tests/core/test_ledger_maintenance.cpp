// The maintenance pass, the source tables and the prepared holdings: worked edge cases of
// each step, and random sequences of inserts and sweeps checked against a sorted oracle of
// deadlines (what is left is exactly what is not yet due), with every table total equal
// to the sum of its entries' charges and the ledger equal to what the holders still hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <set>
#include <string>
#include <vector>

#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/generations.hpp"
#include "core/snapshot/ledger/holdings.hpp"
#include "core/snapshot/ledger/leases.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/maintenance.hpp"
#include "core/snapshot/ledger/sources.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace maint_test {

using namespace rz::core::ledger;

// Slot charges of the service's tables that the test state's tables stand in for.
constexpr std::uint64_t kPreparedQueryCursorTableSlotBytes = 416;
constexpr std::uint64_t kGraphCursorTableSlotBytes = 496;
constexpr std::uint64_t kDiscoveryCursorTableSlotBytes = 488;
constexpr std::uint64_t kDiscoveryCheckpointTableSlotBytes = 144;
constexpr std::uint64_t kResolutionCursorTableSlotBytes = 312;
constexpr std::uint64_t kLocationCursorTableSlotBytes = 464;
constexpr std::uint64_t kProjectionCursorTableSlotBytes = 216;

// Either of the two deadlines is enough to expire an entry, so a sweep must act on the smaller
// one. The bytes are what the entry is charged beyond the text of its key.
struct Timed {
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t deadline_unix_ms = 0;
    std::uint64_t bytes = 0;
};
struct TimedBytes {
    std::uint64_t operator()(const Timed& t) const { return t.bytes; }
};
using TimedTable = LedgeredTable<std::string, Timed, TimedBytes>;

struct Checkpoint {
    std::uint64_t deadline_unix_ms = 0;
    std::uint64_t bytes = 0;
};
struct CheckpointBytes {
    std::uint64_t operator()(const Checkpoint& c) const { return c.bytes; }
};

// The reservation, if set, is the key of an entry in the reservations table that leaves together
// with the cursor. The claimant is the text a tombstone keeps after the cursor has expired past
// both deadlines.
struct QueryCursor {
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t deadline_unix_ms = 0;
    std::optional<std::string> reservation;
    std::string claimant;
    std::uint64_t bytes = 0;
    const std::optional<std::string>& reservation_token() const { return reservation; }
    std::string tombstone_text() const { return claimant; }
};
struct QueryCursorBytes {
    std::uint64_t operator()(const QueryCursor& c) const { return c.bytes; }
};

struct Reservation {
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t deadline_unix_ms = 0;
    std::optional<std::uint64_t> loading;
    std::uint64_t bytes = 0;
    // The pointer refers into the optional itself, so it is good only while this reservation stays
    // where it is. Null means the reservation pins no pending load.
    const std::uint64_t* loading_identity() const { return loading ? &*loading : nullptr; }
};
struct ReservationBytes {
    std::uint64_t operator()(const Reservation& r) const { return r.bytes; }
};

struct Graph {
    std::vector<LedgerItem> items;
    std::uint64_t bytes = 0;
    std::uint64_t deadline = 0;
    // Only the list of items is filled in, so all a test graph holds in the ledger is what
    // retain_all put there for it.
    PreparedGraphItems ledger_parts() const { return {{}, std::nullopt, items}; }
    std::uint64_t accounted_bytes() const { return bytes; }
    std::uint64_t deadline_unix_ms() const { return deadline; }
};

struct Build {
    LedgerItem item;
    std::uint64_t bytes = 0;
    std::uint64_t deadline = 0;
    LedgerItem state_ledger_item() const { return item; }
    std::uint64_t accounted_bytes() const { return bytes; }
    std::uint64_t deadline_unix_ms() const { return deadline; }
};

struct Membership {
    std::array<LedgerItem, 2> items;
    std::uint64_t bytes = 0;
    std::uint64_t deadline = 0;
    std::array<LedgerItem, 2> ledger_items() const { return items; }
    std::uint64_t accounted_bytes() const { return bytes; }
    std::uint64_t deadline_unix_ms() const { return deadline; }
};

struct Load {
    // Mutable because pending_accounting hands out a writable reference from a const load. The
    // accounting has to follow the load after it leaves the table, when adjusting its bytes must
    // no longer move the owner's total.
    mutable PendingLoadAccounting acct;
    std::array<std::uint64_t, 3> terms{};
    std::uint64_t deadline_unix_ms = 0;
    std::uint64_t ident = 0;
    PendingLoadAccounting& pending_accounting() const { return acct; }
    // These terms are charged on top of the fixed bytes and the measured bytes. Terms of 1, 2 and
    // 3 with 100 measured bytes add 106 to the fixed charge.
    std::array<std::uint64_t, 3> further_bytes() const { return terms; }
    // This is compared with the loading identity of a reservation to find out whether the load is
    // pinned.
    const std::uint64_t& identity() const { return ident; }
};

struct Snap {
    std::uint64_t raw = 0;
    std::uint64_t raw_codex_bytes() const { return raw; }
};

// The pass is a template that reaches each table through its member name, so these names are part
// of the contract. A member renamed here would count as a missing table and break the coverage
// assertions below.
struct State {
    RetainedLedger ledger;
    HandleTombstones handle_tombstones = make_handle_tombstones();
    SourceTables<Load, Snap> sources;
    ExposedLeases exposed_leases;
    PreparedGraphTable<Graph> prepared_graphs = make_prepared_graph_table<Graph>();
    LedgeredTable<std::string, QueryCursor, QueryCursorBytes> prepared_query_cursors{kPreparedQueryCursorTableSlotBytes};
    PreparedBuildTable<Build> prepared_builds = make_prepared_build_table<Build>();
    TimedTable graph_cursors{kGraphCursorTableSlotBytes};
    TimedTable discovery_cursors{kDiscoveryCursorTableSlotBytes};
    LedgeredTable<std::string, Checkpoint, CheckpointBytes> discovery_checkpoints{kDiscoveryCheckpointTableSlotBytes};
    TimedTable resolution_cursors{kResolutionCursorTableSlotBytes};
    LocationIndex locations;
    TimedTable location_cursors{kLocationCursorTableSlotBytes};
    TimedTable leases{kLeaseTableSlotBytes};
    LedgeredTable<std::string, Reservation, ReservationBytes> reservations{kLoadReservationTableSlotBytes};
    TimedTable projection_cursors{kProjectionCursorTableSlotBytes};
    WarmMembershipTable<Membership> warm_memberships = make_warm_membership_table<Membership>();

    std::uint64_t detached_at = 0;
    std::vector<std::uint64_t> released_holdings;  // bytes of the graph cursors released
};

// The pass finds these hooks by argument-dependent lookup on the state, so they have to live in
// the namespace of the state types. This one only notes the time it was given, which lets a test
// see that it ran.
void detach_expired_owned_nodes(State& s, std::uint64_t now) { s.detached_at = now; }
// The cursor arrives by value once it is expired. Recording its bytes shows both that the hook ran
// and which cursor it was given.
void release_graph_holdings(State& s, Timed cursor) { s.released_holdings.push_back(cursor.bytes); }

struct Chunk {
    // The binding links the chunk to the store's queue of deaths. When the last shared holder
    // goes, the death is only queued there, and the ledger stays charged until a pass applies it.
    DeathBinding binding;
    std::uint64_t bytes = 0;
    explicit Chunk(std::uint64_t b) : bytes(b) {}
    const DeathBinding& death_binding() const { return binding; }
    std::uint64_t accounted_bytes() const { return bytes; }
};
struct Generation {
    DeathBinding binding;
    const DeathBinding& death_binding() const { return binding; }
};
struct Record {
    std::vector<std::uint64_t> id_list;
    // A record has no deadline of its own. It becomes due kIdleExpiryMs after this time, and its
    // ledger items are released with it.
    std::uint64_t last_use = 0;
    std::vector<LedgerItem> items;
    std::span<const std::uint64_t> ids() const { return id_list; }
    std::uint64_t count() const { return 1; }
    std::uint64_t last_use_unix_ms() const { return last_use; }
    std::vector<LedgerItem> ledger_items() const { return items; }
};

// Every table the pass knows, as the owner's state will hold them.
struct FullState : State {
    GenerationStore<Chunk, Generation> generations;
    ClassificationRecords<Record> classifications = make_classification_records<Record>();
    std::uint64_t classified_swept_at = 0;
};
void detach_expired_owned_nodes(FullState& s, std::uint64_t now) { s.detached_at = now; }
// This hook exists for FullState alone, which is why State has to list the classified snapshots
// step as done elsewhere while FullState must not.
void take_due_classified_snapshots(FullState& s, std::uint64_t now) { s.classified_swept_at = now; }
void release_graph_holdings(FullState& s, Timed cursor) { s.released_holdings.push_back(cursor.bytes); }

namespace {

using rz::core::support::InvariantViolation;
using rz::core::support::kU64Max;

// Large enough that the tests can subtract a few milliseconds for a deadline already past without
// wrapping below zero.
constexpr std::uint64_t kNow = 10'000'000;

template <class T>
void retain_all(RetainedLedger& ledger, const T& items) {
    for (const LedgerItem& item : items) {
        // Room is reserved only for an id the ledger does not hold yet; for one it holds,
        // retaining just adds a reference. The question is asked again for every item because an
        // earlier item of the same list may have brought in the same id.
        reserve_ledger_entries(ledger, ledger.contains(item.id) ? 0 : 1);
        retain_ledger_entry(ledger, item);
    }
}

void add_graph(State& s, const std::string& id, Graph graph) {
    // The items are retained before the graph is moved into the table, since the move would leave
    // nothing to read them from. The sweep later releases one reference for each item, so each
    // must have been taken here first.
    retain_all(s.ledger, graph.items);
    s.prepared_graphs.reserve_slot(id);
    s.prepared_graphs.insert(id, make_shared_prepared_graph(std::move(graph)));
}

void add_membership(State& s, const std::string& key, Membership m) {
    retain_all(s.ledger, m.items);
    s.warm_memberships.reserve_slot(key);
    s.warm_memberships.insert(key, m);
}

void add_build(State& s, const std::string& key, Build b) {
    // A build holds exactly one item, wrapped in an array so that it takes the same path as the
    // longer lists.
    retain_all(s.ledger, std::array<LedgerItem, 1>{b.item});
    s.prepared_builds.reserve_slot(key);
    s.prepared_builds.insert(key, b);
}

// Generations and classification records are swept by their own tested functions; the
// stand-in state leaves them out, which the pass allows.
static_assert(!CompleteMaintainedState<State>);

static_assert(CompleteMaintainedState<FullState>);
// A state covers the pass when what it lacks is listed as done elsewhere, and only then: a
// missing table that is not listed, or a listed step whose table is there, does not.
static_assert(maintenance_covers<State>(std::array{MaintenanceStep::death_events, MaintenanceStep::classifications,
                                                   MaintenanceStep::classified_snapshots}));
// Classifications are missing from State and are not listed here, so a step would be dropped
// silently. The assertions after it cover the opposite mistake, listing a step that the state can
// perform.
static_assert(!maintenance_covers<State>(
    std::array{MaintenanceStep::death_events, MaintenanceStep::classified_snapshots}));
static_assert(!maintenance_covers<FullState>(std::array{MaintenanceStep::leases}));
static_assert(!maintenance_covers<FullState>(std::array{MaintenanceStep::classified_snapshots}));

TEST(LedgerMaintenance, DeathsAndIdleClassificationsGoFirst) {
    FullState s;
    auto chunk = std::make_shared<const Chunk>(648);
    std::vector<std::shared_ptr<const Chunk>> chunks{chunk};
    // The store charges the chunk's 648 bytes to the ledger but does not keep it alive. Clearing
    // the vector therefore leaves the local pointer as the last holder, and the total is still 648
    // at that point.
    retain_chunks(s.generations, s.ledger, std::span<const std::shared_ptr<const Chunk>>(chunks));
    chunks.clear();
    EXPECT_EQ(s.ledger.total(RetainClass::EntryCapacity), 648u);
    chunk.reset();  // the last holder goes: its death is queued, applied by the next pass
    EXPECT_EQ(s.generations.deaths->pending(), 1u);
    auto record = std::make_shared<const Record>(Record{{1}, kNow, {{900, 64, RetainClass::IndexCapacity}}});
    index_classification_deadline(s.classifications, s.ledger, LineageKey{{1, 2, 3}, "lineage"}, record);
    // One millisecond before the record is due. The queued death has no deadline to wait for and
    // is applied at once, while the classification stays.
    maintain_retained_ledger(s, kNow + kIdleExpiryMs - 1);
    EXPECT_EQ(s.classified_swept_at, kNow + kIdleExpiryMs - 1);
    EXPECT_EQ(s.generations.deaths->pending(), 0u);
    EXPECT_EQ(s.generations.chunks.size(), 0u);
    EXPECT_EQ(s.ledger.total(RetainClass::EntryCapacity), 0u);
    EXPECT_EQ(s.classifications.keys().size(), 1u);  // 29:59.999 after its last use
    maintain_retained_ledger(s, kNow + kIdleExpiryMs);
    EXPECT_EQ(s.classifications.keys().size(), 0u);
    EXPECT_EQ(s.classifications.keys().total(), 0u);
    // The chunk's entry went in the first pass and item 900 in the second, so nothing is left
    // charged.
    EXPECT_EQ(s.ledger.size(), 0u);
}

// A state that has only some of the tables, some in types of its own: the pass sweeps what
// it knows and leaves the rest alone.
struct PartialSources {
    // The values here are plain integers and not loads. The pass has to tell this from the type
    // and leave the table alone, even though the table is the sole holder of its value, which
    // would make a real load leave.
    TrackedTable<SourceKey, std::shared_ptr<int>> pending_loads{kPendingLoadTableSlotBytes};
};
struct PartialState {
    RetainedLedger ledger;
    PartialSources sources;
    TrackedTable<std::string, std::uint64_t> handle_tombstones{kHandleTombstoneTableSlotBytes};
    TimedTable leases{kLeaseTableSlotBytes};
};
static_assert(!CompleteMaintainedState<PartialState>);

TEST(LedgerMaintenance, APartialStateIsSweptWhereItsTablesAreKnown) {
    PartialState s;
    s.sources.pending_loads.insert({1, 1, 0}, std::make_shared<int>(1));
    // Were this 0 read as a deadline it would be long past, so the tombstone surviving the pass
    // shows that a table with a foreign value type is not swept.
    s.handle_tombstones.insert("t", 0);
    s.leases.insert("due", {kNow, kNow, 1});
    s.leases.insert("live", {kNow + 1, kNow + 1, 1});
    maintain_retained_ledger(s, kNow);
    EXPECT_EQ(s.leases.size(), 1u);
    EXPECT_EQ(s.sources.pending_loads.size(), 1u);
    EXPECT_EQ(s.handle_tombstones.size(), 1u);
}

TEST(LedgerMaintenance, NothingDueChangesNothing) {
    State s;
    s.leases.insert("lease", {kNow + 1, kNow + 5, 7});
    s.discovery_checkpoints.insert("cp", {kNow + 1, 3});
    add_graph(s, "g", {{{1, 100, RetainClass::Slices}}, 9, kNow + 1});
    const auto totals = s.ledger.totals();
    const std::uint64_t lease_total = s.leases.total();
    maintain_retained_ledger(s, kNow);
    // The detach hook runs on every pass with the pass's own time, even when no entry is due.
    EXPECT_EQ(s.detached_at, kNow);
    EXPECT_EQ(s.leases.size(), 1u);
    EXPECT_EQ(s.leases.total(), lease_total);
    EXPECT_EQ(s.discovery_checkpoints.size(), 1u);
    EXPECT_EQ(s.prepared_graphs.size(), 1u);
    EXPECT_EQ(s.ledger.totals(), totals);
}

TEST(LedgerMaintenance, ADeadlineEqualToNowExpiresAndEitherDeadlineCounts) {
    State s;
    // Each of the first two cursors has just one deadline at now and the other ten milliseconds
    // ahead, so both fields are tested apart. The boundary is inclusive: kNow is due and kNow + 1
    // is not.
    s.discovery_cursors.insert("at-now", {kNow, kNow + 10, 5});
    s.discovery_cursors.insert("second-at-now", {kNow + 10, kNow, 5});
    s.discovery_cursors.insert("later", {kNow + 1, kNow + 1, 5});
    s.discovery_checkpoints.insert("cp-now", {kNow, 1});
    s.discovery_checkpoints.insert("cp-later", {kNow + 1, 1});
    // Only the second deadline has passed, yet the cursor is removed and handed to the release
    // hook, which is where the 44 comes from.
    s.graph_cursors.insert("gc", {kNow + 9, kNow - 1, 44});
    maintain_retained_ledger(s, kNow);
    EXPECT_EQ(s.discovery_cursors.size(), 1u);
    EXPECT_TRUE(s.discovery_cursors.contains("later"));
    EXPECT_EQ(s.discovery_cursors.total(), s.discovery_cursors.recount());
    EXPECT_EQ(s.discovery_cursors.total(), 5u + 5u);  // key text and bytes
    EXPECT_TRUE(s.discovery_checkpoints.contains("cp-later"));
    EXPECT_EQ(s.discovery_checkpoints.size(), 1u);
    EXPECT_EQ(s.graph_cursors.size(), 0u);
    EXPECT_EQ(s.released_holdings, std::vector<std::uint64_t>{44});
}

TEST(LedgerMaintenance, QueryCursorsTakeTheirReservationAndLeaveTombstonesOnlyPastBothDeadlines) {
    State s;
    s.reservations.insert("res", {kNow + 100, kNow + 100, std::nullopt, 10});
    // The first deadline has come but the second is 50 ms away, so this cursor goes without a
    // tombstone. It takes its reservation along although that has 100 ms left of its own.
    s.prepared_query_cursors.insert("q-early", {kNow, kNow + 50, std::string("res"), "claimant-a", 1});
    s.prepared_query_cursors.insert("q-both", {kNow - 5, kNow - 5, std::nullopt, "claimant-b", 1});
    maintain_retained_ledger(s, kNow);
    EXPECT_EQ(s.prepared_query_cursors.size(), 0u);
    EXPECT_EQ(s.reservations.size(), 0u);
    EXPECT_EQ(s.reservations.total(), 0u);
    ASSERT_EQ(s.handle_tombstones.size(), 1u);
    const HandleTombstone* t = s.handle_tombstones.find("q-both");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->text, "claimant-b");
    // The 5,000 ms run from the time of the pass and not from the cursor's deadlines, which were
    // already 5 ms old.
    EXPECT_EQ(t->deadline_unix_ms, kNow + 5'000);
    // The key "q-both" is 6 bytes and the text "claimant-b" is 10; the fixed slot charge is not
    // part of this total.
    EXPECT_EQ(s.handle_tombstones.total(), 6u + 10u);
    maintain_retained_ledger(s, kNow + 4'999);
    EXPECT_EQ(s.handle_tombstones.size(), 1u);
    maintain_retained_ledger(s, kNow + 5'000);
    EXPECT_EQ(s.handle_tombstones.size(), 0u);
    EXPECT_EQ(s.handle_tombstones.total(), 0u);
}

TEST(LedgerMaintenance, TombstonesStayAtMost1024AndTheEarliestGoesFirst) {
    HandleTombstones t = make_handle_tombstones();
    for (std::uint64_t i = 0; i < kHandleTombstoneLimit; ++i)
        record_handle_tombstone(t, "k" + std::to_string(i), "v", kNow + 10 + i);
    // Room is made before the new key goes in. Otherwise "early", with the smallest deadline of
    // all, would be the one evicted and k0 would stay.
    record_handle_tombstone(t, "early", "v", kNow);  // evicts k0, the earliest before it
    EXPECT_EQ(t.size(), kHandleTombstoneLimit);
    EXPECT_FALSE(t.contains("k0"));
    EXPECT_TRUE(t.contains("early"));
    record_handle_tombstone(t, "late", "vv", kNow + 99'999);  // evicts "early"
    EXPECT_FALSE(t.contains("early"));
    EXPECT_EQ(t.size(), kHandleTombstoneLimit);
    // Replacing a present key in a full table still makes room first, then moves the
    // key's value charge.
    record_handle_tombstone(t, "late", "vvvv", kNow + 99'999);
    EXPECT_EQ(t.total(), t.recount());
    // The replacement evicted k1, now the earliest at kNow + 11, and then added no key of its own,
    // so the table ends one below the limit at 1023.
    EXPECT_EQ(t.size(), kHandleTombstoneLimit - 1);
    EXPECT_EQ(t.find("late")->text, "vvvv");
}

TEST(LedgerMaintenance, ExpiredGraphsReleaseTheirItemsButSharedFactsStay) {
    State s;
    const LedgerItem shared{7, 500, RetainClass::Facts};
    add_graph(s, "old", {{{1, 100, RetainClass::Slices}, {2, 200, RetainClass::Slices}, shared}, 9, kNow});
    add_graph(s, "new", {{{3, 100, RetainClass::Slices}, {4, 100, RetainClass::Slices}, shared}, 9, kNow + 1});
    // This copies the shared pointer out of the table, so the graph outlives its entry while the
    // table's charge and the ledger items still go.
    const SharedPreparedGraph<Graph> outside = *s.prepared_graphs.find("old");
    maintain_retained_ledger(s, kNow);
    EXPECT_EQ(s.prepared_graphs.size(), 1u);
    EXPECT_EQ(s.prepared_graphs.total(), 3u + 9u);
    EXPECT_EQ(s.ledger.find(1), nullptr);
    // Both graphs retained item 7, so it had two references, and the expired graph gives back only
    // its own. Its 500 bytes are charged once however many holders it has, which keeps the Facts
    // total unchanged.
    EXPECT_EQ(s.ledger.find(7)->refs, 1u);
    EXPECT_EQ(s.ledger.total(RetainClass::Slices), 200u);
    EXPECT_EQ(s.ledger.total(RetainClass::Facts), 500u);
    EXPECT_EQ(outside->lock()->bytes, 9u);  // a holder outside keeps the graph, uncharged
}

TEST(LedgerMaintenance, BuildsAndMembershipsLeaveWithTheirItems) {
    State s;
    add_build(s, "b1", {{11, 40, RetainClass::Facts}, 5, kNow});
    add_build(s, "b2", {{12, 40, RetainClass::Facts}, 5, kNow + 1});
    // Both memberships hold item 21. When m1 expires, 22 leaves the ledger, but 21 drops from two
    // references to one and stays charged until m2 goes a millisecond later.
    add_membership(s, "m1", {{{{21, 16, RetainClass::Slices}, {22, 16, RetainClass::Slices}}}, 3, kNow});
    add_membership(s, "m2", {{{{21, 16, RetainClass::Slices}, {23, 16, RetainClass::Slices}}}, 3, kNow + 1});
    maintain_retained_ledger(s, kNow);
    EXPECT_FALSE(s.prepared_builds.contains("b1"));
    EXPECT_EQ(s.ledger.find(11), nullptr);
    EXPECT_NE(s.ledger.find(12), nullptr);
    EXPECT_EQ(s.prepared_builds.total(), s.prepared_builds.recount());
    EXPECT_FALSE(s.warm_memberships.contains("m1"));
    EXPECT_EQ(s.ledger.find(21)->refs, 1u);
    EXPECT_EQ(s.ledger.find(22), nullptr);
    EXPECT_EQ(s.warm_memberships.total(), 2u + kWarmMembershipFixedBytes + 3u);
    maintain_retained_ledger(s, kNow + 1);
    EXPECT_EQ(s.ledger.size(), 0u);
    EXPECT_EQ(s.ledger.totals(), (std::array<std::uint64_t, kRetainClasses>{}));
}

TEST(LedgerMaintenance, PendingLoadsPinnedByAReservationLastUntilTheirDeadlineAndHeldOnesStay) {
    State s;
    auto pinned = std::make_shared<Load>();
    // The identity matches the reservation inserted below, and that match is what pins the load.
    // Once the test lets go of it, nothing else would keep it in the table.
    pinned->ident = 1;
    pinned->deadline_unix_ms = kNow + 10;
    pinned->terms = {1, 2, 3};
    auto held = std::make_shared<Load>();
    held->ident = 2;
    // This deadline is long past, but the test keeps its own pointer for the whole run. A load
    // held outside the table stays whatever its deadline says.
    held->deadline_unix_ms = 0;
    auto loose = std::make_shared<Load>();
    loose->ident = 3;
    // The latest possible deadline does not save this load. The table is its only holder and no
    // reservation names it, so the first pass drops it.
    loose->deadline_unix_ms = kU64Max;
    insert_pending_load(s.sources, {1, 1, 0}, pinned);
    insert_pending_load(s.sources, {2, 2, 0}, held);
    insert_pending_load(s.sources, {3, 3, 0}, std::move(loose));
    adjust_pending_load_bytes(s.sources, *pinned, 100);
    // Three loads at the fixed charge, plus 1 + 2 + 3 further bytes and the 100 measured ones of
    // the pinned load.
    EXPECT_EQ(s.sources.pending_load_bytes, 3 * kPendingLoadFixedBytes + 106);
    s.reservations.insert("r", {kU64Max, kU64Max, std::uint64_t{1}, 0});
    // A weak pointer lets the test see the load die without counting as a holder, which would keep
    // it in the table.
    const std::weak_ptr<Load> watch = pinned;
    pinned.reset();
    maintain_retained_ledger(s, kNow);
    EXPECT_EQ(s.sources.pending_loads.size(), 2u);  // the loose load went
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(s.sources.pending_load_bytes, recount_pending_load_bytes(s.sources));
    maintain_retained_ledger(s, kNow + 10);  // the pin's deadline has come
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(s.sources.pending_loads.size(), 1u);
    EXPECT_EQ(s.sources.pending_load_bytes, kPendingLoadFixedBytes);
    // Adjusting a taken load changes no owner total.
    std::optional<std::shared_ptr<Load>> taken = take_pending_load(s.sources, {2, 2, 0});
    ASSERT_TRUE(taken.has_value());
    // A taken load is no longer counted by its former owner. Moving its 1,000 bytes into the total
    // here would leave a charge that no later removal subtracts.
    adjust_pending_load_bytes(s.sources, **taken, 1'000);
    EXPECT_EQ(s.sources.pending_load_bytes, 0u);
    // Re-inserting under one key counts only the new load.
    insert_pending_load(s.sources, {9, 9, 0}, std::make_shared<Load>());
    auto second = std::make_shared<Load>();
    second->terms = {5, 0, 0};
    insert_pending_load(s.sources, {9, 9, 0}, second);
    // The first load's fixed bytes are subtracted when the second replaces it. Counting both would
    // give twice the fixed charge plus 5.
    EXPECT_EQ(s.sources.pending_load_bytes, kPendingLoadFixedBytes + 5);
}

TEST(LedgerMaintenance, RawCodexCachesLeaveAfterThirtyMinutesCountedOnce) {
    State s;
    const SourceKey a{1, 1, 0};
    const SourceKey b{2, 2, 0};
    insert_source_snapshot(s.sources, a, std::make_shared<const Snap>(Snap{1000}));
    EXPECT_EQ(s.sources.raw_codex_bytes, 0u);  // not yet indexed
    // A snapshot's raw bytes count only while its key is in the recency index, so the total rises
    // by 1,000 here and not at the insert.
    touch_codex_cache_recency(s.sources, a, kNow);
    insert_source_snapshot(s.sources, b, std::make_shared<const Snap>(Snap{50}));
    touch_codex_cache_recency(s.sources, b, kNow + 100);
    EXPECT_EQ(s.sources.raw_codex_bytes, 1050u);
    touch_codex_cache_recency(s.sources, a, kNow + 10);  // its first heap item goes stale
    // The item pushed at kNow is due by now, but the key was used again at kNow + 10. A popped
    // item must therefore be checked against the key's latest use before the cache is dropped, and
    // a stays for one more millisecond.
    maintain_retained_ledger(s, kNow + kIdleExpiryMs + 9);
    EXPECT_EQ(s.sources.snapshots.size(), 2u);
    maintain_retained_ledger(s, kNow + kIdleExpiryMs + 10);
    EXPECT_FALSE(s.sources.snapshots.contains(a));
    EXPECT_EQ(s.sources.raw_codex_bytes, 50u);
    EXPECT_EQ(s.sources.raw_codex_bytes, recount_raw_codex_bytes(s.sources));
    // Forgetting then taking, or taking then forgetting, subtracts once.
    forget_codex_cache_recency(s.sources, b);
    take_source_snapshot(s.sources, b);
    EXPECT_EQ(s.sources.raw_codex_bytes, 0u);
    insert_source_snapshot(s.sources, b, std::make_shared<const Snap>(Snap{70}));
    touch_codex_cache_recency(s.sources, b, kNow);
    take_source_snapshot(s.sources, b);
    forget_codex_cache_recency(s.sources, b);
    EXPECT_EQ(s.sources.raw_codex_bytes, 0u);
}

TEST(LedgerMaintenance, RawCodexBytesAreTrimmedLeastRecentlyUsedFirst) {
    State s;
    const std::uint64_t mib = 1 << 20;
    for (std::uint64_t i = 0; i < 13; ++i) {
        const SourceKey key{i, i, 0};
        insert_source_snapshot(s.sources, key, std::make_shared<const Snap>(Snap{10 * mib}));
        touch_codex_cache_recency(s.sources, key, kNow + i);
    }
    EXPECT_EQ(s.sources.raw_codex_bytes, 130 * mib);
    // Thirteen caches of 10 MiB make 130 MiB. Dropping the one used first, key 0, brings the total
    // to 120 MiB, where trimming stops, so key 1 must survive.
    trim_raw_codex_caches(s.sources);
    EXPECT_EQ(s.sources.raw_codex_bytes, 120 * mib);
    EXPECT_FALSE(s.sources.snapshots.contains({0, 0, 0}));
    EXPECT_TRUE(s.sources.snapshots.contains({1, 1, 0}));
}

TEST(LedgerMaintenance, ExposedLeasesAndLocationsGoWithTheirIndexes) {
    State s;
    expose_lease(s.exposed_leases, std::make_shared<const std::string>("due"), {"t", {}, std::nullopt, kNow});
    expose_lease(s.exposed_leases, std::make_shared<const std::string>("later"), {"t", {}, std::nullopt, kNow + 1});
    index_location(s.locations, "loc-a", "/a", kNow);
    index_location(s.locations, "loc-b", "/b", kNow - 1);
    // Indexing the same location again moves its deadline, but the heap still has the item for
    // kNow - 1. The pass meets that item first and must not remove the key on its account.
    index_location(s.locations, "loc-b", "/b", kNow + 50);  // the earlier item is stale now
    maintain_retained_ledger(s, kNow);
    EXPECT_EQ(s.exposed_leases.size(), 1u);
    EXPECT_EQ(s.exposed_leases.index_entries(), 1u);
    EXPECT_FALSE(s.locations.keys.contains("loc-a"));
    EXPECT_TRUE(s.locations.keys.contains("loc-b"));
    // What is left is the key "loc-b" with 5 bytes and the path "/b" with 2.
    EXPECT_EQ(s.locations.keys.total(), 5u + 2u);
    maintain_retained_ledger(s, kNow + 50);
    EXPECT_EQ(s.locations.keys.size(), 0u);
    EXPECT_EQ(s.locations.keys.total(), 0u);
    // The heap counts the key text of its own items apart from the table, so a stale item left
    // behind would show here even with the table empty.
    EXPECT_EQ(s.locations.heap.key_bytes(), 0u);
}

// The capacity rule written out apart from the tables (as in the ledger's own tests).
struct Shadow {
    std::uint64_t items = 0, growth_left = 0, capacity = 0;
    void insert() {
        if (growth_left == 0) {
            // With no growth left, a table at most half full is cleaned in place and keeps its
            // capacity; otherwise it grows. For a capacity of 28 with 13 items left, 14 is not
            // above 28 / 2, so growth_left becomes 15 and drops to 14 after the insert.
            if (items + 1 <= capacity / 2) {
                growth_left = capacity - items;
            } else {
                capacity = rz::core::support::capacity_for(std::max(items + 1, capacity + 1));
                growth_left = capacity - items;
            }
        }
        ++items;
        --growth_left;
    }
    // The slot is not given back to growth_left, which recovers only when an insert finds it at
    // zero. A table can thus run out of growth while holding few items, and the order of inserts
    // and removes decides its tier.
    void remove() { --items; }
};

// Random loads, snapshots and recency uses against a shadow of every count: the pending-load
// bytes and raw Codex bytes equal their sums after every step, and each table's tier is the
// shadow's capacity.
TEST(SourceTables, RandomSequencesKeepCountsAndTiersEqualToShadows) {
    // A fixed seed makes every run draw the same sequence, so the step number in a failure message
    // is enough to find it again.
    std::mt19937_64 rng(112);
    SourceTables<Load, Snap> t;
    std::map<std::uint64_t, std::shared_ptr<Load>> loads;
    std::map<std::uint64_t, std::uint64_t> snapshots;  // inode -> raw length
    std::set<std::uint64_t> indexed;
    Shadow load_shadow, snapshot_shadow, recency_shadow;
    std::uint64_t now = 1'000;
    for (int step = 0; step < 4000; ++step) {
        // Only 60 inodes for 4,000 steps, so keys are often replaced, removed while absent and
        // inserted again.
        const std::uint64_t inode = rng() % 60;
        const SourceKey key{7, inode, 0};
        switch (rng() % 8) {
            case 0: {
                auto load = std::make_shared<Load>();
                // Elements of a braced list are evaluated left to right, so the three draws come
                // in a fixed order on every compiler.
                load->terms = {rng() % 100, rng() % 100, rng() % 100};
                load->acct.measured_bytes = rng() % 1000;
                // A replacement takes no new slot, so the shadow inserts only for an absent key.
                // This has to be asked before the map is updated below.
                if (!loads.count(inode)) load_shadow.insert();
                insert_pending_load(t, key, load);
                loads[inode] = load;
                break;
            }
            case 1:
                // The shadow removes only what was there, while the table is asked either way,
                // which also tests that taking an absent key changes nothing.
                if (loads.erase(inode)) load_shadow.remove();
                take_pending_load(t, key);
                break;
            case 2:
                if (loads.count(inode)) adjust_pending_load_bytes(t, *loads[inode], rng() % 5000);
                break;
            case 3: {
                const std::uint64_t raw = rng() % 10'000;
                if (!snapshots.count(inode)) snapshot_shadow.insert();
                insert_source_snapshot(t, key, std::make_shared<const Snap>(Snap{raw}));
                snapshots[inode] = raw;
                break;
            }
            case 4:
                if (snapshots.erase(inode)) snapshot_shadow.remove();
                take_source_snapshot(t, key);
                break;
            case 5: {
                if (indexed.insert(inode).second) recency_shadow.insert();
                // The length must be read before the touch, because the decision to rebuild
                // depends on how long the heap was then.
                const std::uint64_t before = t.codex_recency.heap().length();
                touch_codex_cache_recency(t, key, now);
                // The heap is rebuilt, to one item per key, exactly when its length before
                // the push was at least twice the keys (a new key counted); else it gains
                // the one item.
                const std::uint64_t keys = t.codex_recency.keys().size();
                ASSERT_EQ(keys, indexed.size());
                // With 10 keys, a heap of 20 items is rebuilt to 10, while one of 19 only grows to
                // 20. This keeps stale items from piling up when a few keys are used over and
                // over.
                if (before >= 2 * keys) {
                    ASSERT_EQ(t.codex_recency.heap().length(), keys) << "step " << step;
                    ASSERT_EQ(t.codex_recency.heap().capacity(), keys) << "step " << step;
                } else {
                    ASSERT_EQ(t.codex_recency.heap().length(), before + 1) << "step " << step;
                }
                break;
            }
            case 6:
                if (indexed.erase(inode)) recency_shadow.remove();
                forget_codex_cache_recency(t, key);
                break;
            default: {
                now += rng() % 400'000;
                State s;
                // The pass works on a whole state, so the tables are lent to an empty one and
                // swapped back afterwards. That state has no reservations, so no load is pinned.
                std::swap(s.sources, t);
                maintain_retained_ledger(s, now);
                std::swap(s.sources, t);
                // Idle caches left; loads held only by the table left too.
                for (auto it = indexed.begin(); it != indexed.end();) {
                    const SourceKey k{7, *it, 0};
                    // The keys still in the index tell which caches were idle, and the shadows
                    // follow them. The sums and tiers checked after the switch then have to agree
                    // with those removals.
                    if (t.codex_recency.keys().contains(k)) {
                        ++it;
                        continue;
                    }
                    recency_shadow.remove();
                    // A key can be touched when it has no snapshot, so losing its recency entry
                    // does not always mean that a snapshot went too.
                    if (snapshots.erase(*it)) snapshot_shadow.remove();
                    it = indexed.erase(it);
                }
                ASSERT_EQ(t.pending_loads.size(), loads.size());  // the map holds every load too
            }
        }
        std::uint64_t pending = 0;
        // The sum is made from the loads themselves at each step, so an adjustment the running
        // total missed shows up at once and not only at the end.
        for (const auto& [i, load] : loads) pending += pending_load_charge(*load);
        std::uint64_t raw = 0;
        for (const auto& [i, len] : snapshots)
            if (indexed.count(i)) raw += len;
        ASSERT_EQ(t.pending_load_bytes, pending) << "step " << step;
        ASSERT_EQ(t.raw_codex_bytes, raw) << "step " << step;
        ASSERT_EQ(t.pending_loads.tier(), load_shadow.capacity);
        ASSERT_EQ(t.snapshots.tier(), snapshot_shadow.capacity);
        ASSERT_EQ(t.codex_recency.keys().tier(), recency_shadow.capacity);
    }
    // The map was the second holder of every load. With it cleared, the table holds them alone and
    // the last pass can let them all go.
    loads.clear();
    State s;
    std::swap(s.sources, t);
    maintain_retained_ledger(s, kU64Max);
    EXPECT_EQ(s.sources.pending_loads.size(), 0u);
    EXPECT_EQ(s.sources.pending_load_bytes, 0u);
    EXPECT_EQ(s.sources.raw_codex_bytes, 0u);
    EXPECT_EQ(s.sources.codex_recency.keys().size(), 0u);
}

// Random inserts and sweeps over the plain deadline tables and the holdings, against a
// sorted oracle of deadlines; the ledger against a shadow of what the holders hold.
TEST(LedgerMaintenance, RandomSweepsMatchASortedOracleAndReleaseEverything) {
    std::mt19937_64 rng(29);
    for (int round = 0; round < 20; ++round) {
        State s;
        std::uint64_t now = 1'000;
        // key -> earliest deadline, per table
        std::map<std::string, std::uint64_t> cursors;
        std::map<std::string, std::uint64_t> graphs;
        std::map<std::string, std::uint64_t> memberships;
        std::map<std::string, std::uint64_t> builds;
        std::map<std::string, std::vector<LedgerItem>> held_items;  // holder -> items
        // The expected ledger is rebuilt from scratch out of what each holder still has, so it
        // shares no running state with the code under test.
        auto shadow_check = [&] {
            std::map<std::uint64_t, std::pair<std::uint32_t, LedgerItem>> shadow;
            for (const auto& [holder, items] : held_items)
                for (const LedgerItem& item : items) {
                    auto& slot = shadow[item.id];
                    // Every mention of an id adds a reference, also when one membership drew the
                    // same id twice, but only the first supplies the item. Its bytes are then
                    // added to the totals once.
                    if (slot.first++ == 0) slot.second = item;
                }
            std::array<std::uint64_t, kRetainClasses> totals{};
            for (const auto& [id, held] : shadow) {
                const LedgerEntry* entry = s.ledger.find(id);
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(entry->refs, held.first);
                totals[static_cast<std::size_t>(held.second.retain_class)] += held.second.bytes;
            }
            EXPECT_EQ(s.ledger.size(), shadow.size());
            EXPECT_EQ(s.ledger.totals(), totals);
            EXPECT_EQ(s.discovery_cursors.total(), s.discovery_cursors.recount());
            EXPECT_EQ(s.prepared_graphs.total(), s.prepared_graphs.recount());
            EXPECT_EQ(s.warm_memberships.total(), s.warm_memberships.recount());
            EXPECT_EQ(s.prepared_builds.total(), s.prepared_builds.recount());
        };
        auto item = [&](RetainClass c) {
            // A small id space per class, so that holders share items.
            const std::uint64_t id = 1 + 100 * static_cast<std::uint64_t>(c) + rng() % 12;
            // The id fixes both bytes and class, so two holders that share an id agree on what it
            // costs. For a class numbered 2 the ids run from 201 to 212 and the bytes from 2,010
            // to 2,120.
            return LedgerItem{id, 10 * id, c};
        };
        for (int step = 0; step < 300; ++step) {
            const std::string key = "k" + std::to_string(rng() % 40);
            const std::uint64_t deadline = now + rng() % 200;
            switch (rng() % 5) {
                case 0: {
                    const std::uint64_t second = now + rng() % 200;
                    s.discovery_cursors.insert(key, {deadline, second, rng() % 50});
                    // An entry goes at whichever deadline comes first, so the oracle keeps the
                    // smaller one. Inserting over a present key replaces its deadlines in the
                    // table, and the assignment does the same here.
                    cursors[key] = std::min(deadline, second);
                    break;
                }
                case 1: {
                    // A key that is still held is skipped. Its items are thus retained once and
                    // released once, and held_items never loses track of an older holder under the
                    // same key.
                    if (graphs.count(key)) break;
                    // Slices are per holder; facts ids are shared.
                    Graph g{{item(RetainClass::Slices), item(RetainClass::Facts)}, rng() % 100, deadline};
                    held_items["g" + key] = g.items;
                    add_graph(s, key, g);
                    graphs[key] = deadline;
                    break;
                }
                case 2: {
                    if (memberships.count(key)) break;
                    Membership m{{item(RetainClass::Slices), item(RetainClass::Slices)}, rng() % 100, deadline};
                    held_items["m" + key] = {m.items[0], m.items[1]};
                    add_membership(s, key, m);
                    memberships[key] = deadline;
                    break;
                }
                case 3: {
                    if (builds.count(key)) break;
                    Build b{item(RetainClass::Facts), rng() % 100, deadline};
                    held_items["b" + key] = {b.item};
                    add_build(s, key, b);
                    builds[key] = deadline;
                    break;
                }
                default: {
                    // Time moves by at most 59 ms while deadlines lie up to 199 ms ahead, so a
                    // sweep usually finds both due and live entries.
                    now += rng() % 60;
                    maintain_retained_ledger(s, now);
                    auto sweep = [&](std::map<std::string, std::uint64_t>& oracle, char prefix) {
                        for (auto it = oracle.begin(); it != oracle.end();) {
                            // A deadline equal to now counts as due, the same boundary the pass
                            // uses.
                            if (it->second > now) {
                                ++it;
                                continue;
                            }
                            // Cursors hold no ledger items and pass a zero prefix. For the others
                            // the prefix keeps holders with the same key in different tables
                            // apart.
                            if (prefix) held_items.erase(prefix + it->first);
                            it = oracle.erase(it);
                        }
                    };
                    sweep(cursors, 0);
                    sweep(graphs, 'g');
                    sweep(memberships, 'm');
                    sweep(builds, 'b');
                    auto keys_of = [](const auto& table) {
                        std::set<std::string> keys;
                        table.for_each([&](const std::string& k, const auto&) { keys.insert(k); });
                        return keys;
                    };
                    auto oracle_keys = [](const std::map<std::string, std::uint64_t>& m) {
                        std::set<std::string> keys;
                        for (const auto& [k, d] : m) keys.insert(k);
                        return keys;
                    };
                    EXPECT_EQ(keys_of(s.discovery_cursors), oracle_keys(cursors));
                    EXPECT_EQ(keys_of(s.prepared_graphs), oracle_keys(graphs));
                    EXPECT_EQ(keys_of(s.warm_memberships), oracle_keys(memberships));
                    EXPECT_EQ(keys_of(s.prepared_builds), oracle_keys(builds));
                }
            }
            shadow_check();
            // A failed assertion inside shadow_check returns from the lambda only. Without this
            // line the loop would go on and report the same mismatch at every later step.
            if (HasFailure()) return;
        }
        // At the largest time every deadline has passed, so all holders go together. Any entry or
        // byte still in the ledger would be a reference that was taken and never released.
        maintain_retained_ledger(s, kU64Max);
        EXPECT_EQ(s.ledger.size(), 0u);
        EXPECT_EQ(s.ledger.totals(), (std::array<std::uint64_t, kRetainClasses>{}));
        EXPECT_EQ(s.discovery_cursors.total(), 0u);
        EXPECT_EQ(s.prepared_graphs.total(), 0u);
        EXPECT_EQ(s.warm_memberships.total(), 0u);
        EXPECT_EQ(s.prepared_builds.total(), 0u);
    }
}

}  // namespace
}  // namespace maint_test
