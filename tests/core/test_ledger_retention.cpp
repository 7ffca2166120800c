// Retaining prepared graphs, parked builds, warm memberships and raw Codex caches: count
// bounds, what the held admission covers, replacement, eviction and the hot rule.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/ledger/holdings.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/retention.hpp"
#include "core/snapshot/ledger/sources.hpp"
#include "core/support/accounting.hpp"

namespace retention_test {

using namespace rz::core::ledger;

// The slot charge of the service's root-selector caches, which the test's table stands in for.
constexpr std::uint64_t kRootSelectorCacheSlotBytes = 32;

// Item sizes live in items, apart from bytes, so a test can tell what is charged to the ledger
// from what is charged to the table. The accessors are the ones the retention templates call, and
// nothing here checks that the two figures agree.
struct Graph {
    std::vector<LedgerItem> items;
    std::uint64_t bytes = 0;
    std::uint64_t deadline = 0;
    // The items go in the third part and the first two stay empty, unlike SelectorGraph below,
    // which fills the first.
    PreparedGraphItems ledger_parts() const { return {{}, std::nullopt, items}; }
    std::uint64_t accounted_bytes() const { return bytes; }
    std::uint64_t deadline_unix_ms() const { return deadline; }
};
// A build reports a single ledger item for its state, while accounted_bytes excludes that item's
// size.
struct Build {
    LedgerItem item;
    std::uint64_t bytes = 0;
    std::uint64_t deadline = 0;
    LedgerItem state_ledger_item() const { return item; }
    std::uint64_t accounted_bytes() const { return bytes; }
    std::uint64_t deadline_unix_ms() const { return deadline; }
};
// Both items belong to one membership, so retaining or evicting it moves two ledger ids at once.
struct Membership {
    std::array<LedgerItem, 2> items;
    std::uint64_t bytes = 0;
    std::uint64_t deadline = 0;
    std::array<LedgerItem, 2> ledger_items() const { return items; }
    std::uint64_t accounted_bytes() const { return bytes; }
    std::uint64_t deadline_unix_ms() const { return deadline; }
};
// Fills the load parameter of SourceTables. The accounting is mutable because the const accessor
// hands out a reference through which callers may change it.
struct Load {
    mutable PendingLoadAccounting acct;
    PendingLoadAccounting& pending_accounting() const { return acct; }
    std::array<std::uint64_t, 3> further_bytes() const { return {}; }
};
// Reports a fixed raw cache size, so the running byte total can be predicted exactly.
struct Snap {
    std::uint64_t raw = 0;
    std::uint64_t raw_codex_bytes() const { return raw; }
};

namespace {

using rz::core::status::Error;
using rz::core::status::ErrorKind;
using rz::core::status::Result;
using rz::core::support::Unit;

// A stand-in for the owner's storage admission: records what it was asked and refuses
// above a cap.
struct Admissions {
    // The default cap lets every amount through. A cap of 0 still admits a request for 0 bytes,
    // which is why refuse_all exists beside it.
    std::uint64_t cap = rz::core::support::kU64Max;
    bool refuse_all = false;
    std::vector<std::uint64_t> asked;
    // The callable holds a pointer to this object, so the object must outlive it. Several calls to
    // admit() all write to the same record.
    auto admit() {
        return [this](std::uint64_t bytes) -> Result<Unit> {
            // Recorded before the decision, so a refused amount appears in asked too.
            asked.push_back(bytes);
            if (bytes > cap || refuse_all)
                return Error{"accounted storage admission exhausted", ErrorKind::retained_limit};
            return Unit{};
        };
    }
};

// Takes two consecutive ids for slices, first_id and first_id + 1, plus a facts id that callers
// may repeat to make graphs share one item. Callers must space first_id by at least 2 to keep the
// slices distinct.
Graph graph_of(std::uint64_t first_id, std::uint64_t facts_id) {
    return Graph{{{first_id, 116, RetainClass::Slices}, {first_id + 1, 128, RetainClass::Slices},
                  {facts_id, 1000, RetainClass::Facts}},
                 50, 0};
}

TEST(PreparedRetention, GraphCountBoundKeepsTheHookReserve) {
    PreparedGraphTable<Graph> graphs = make_prepared_graph_table<Graph>();
    RetainedLedger ledger;
    Admissions a;
    // With the flag false the reserve is held back, so the usable bound is 256 - 16 = 240. With it
    // true all 256 places are open.
    const CountLimit plain{256, 16, false};
    const CountLimit hook{256, 16, true};
    // Steps of 3 keep the slice ids apart (10 and 11, then 13 and 14), while every graph shares
    // facts id 1.
    for (std::uint64_t i = 0; i < 240; ++i)
        ASSERT_TRUE(retain_prepared_graph_entry(graphs, ledger, "g" + std::to_string(i), graph_of(10 + 3 * i, 1),
                                                plain, {}, a.admit())
                        .ok());
    auto refused = retain_prepared_graph_entry(graphs, ledger, "x", graph_of(5000, 1), plain, {}, a.admit());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              (Error{"prepared graph admission exhausted", ErrorKind::lease_limit}));
    // The same table that has just refused a plain caller takes 16 more graphs from a hook caller,
    // up to the full 256.
    for (std::uint64_t i = 240; i < 256; ++i)
        ASSERT_TRUE(retain_prepared_graph_entry(graphs, ledger, "g" + std::to_string(i), graph_of(10 + 3 * i, 1),
                                                hook, {}, a.admit())
                        .ok());
    EXPECT_FALSE(retain_prepared_graph_entry(graphs, ledger, "y", graph_of(6000, 1), hook, {}, a.admit()).ok());
    // One reference per retained graph: 240 + 16. The two refused graphs, which also name id 1,
    // must not have left a reference behind.
    EXPECT_EQ(ledger.find(1)->refs, 256u);
    // The running total has to match a fresh sum over the entries, which would expose any drift
    // from the refused attempts.
    EXPECT_EQ(graphs.total(), graphs.recount());
}

TEST(PreparedRetention, ReplacingAGraphChargesOnlyTheNewAndReleasesTheOld) {
    PreparedGraphTable<Graph> graphs = make_prepared_graph_table<Graph>();
    RetainedLedger ledger;
    Admissions a;
    std::uint64_t remaining = 1'000'000;
    std::uint64_t staging = 1'000'000;
    const CountLimit limit{8, 0, false};
    // Passes two held allowances. Both are debited by the same amount, and what they do not cover
    // goes to the admission callback.
    auto first = retain_prepared_graph_entry(graphs, ledger, "g", graph_of(10, 99), limit, {&remaining, &staging},
                                             a.admit());
    ASSERT_TRUE(first.ok());
    // The whole graph is covered; the ledger's growth (3 new ids: 3 × 24 slots of tier 3)
    // and the table's first tier (3 × 56) are admitted even so.
    const std::uint64_t graph_bytes = 50 + 1 + 116 + 128 + 1000;
    // That is 72 + 168 = 240 bytes. Both allowances have ample room left, so this shows that
    // growth is asked for separately by rule and not for want of cover.
    EXPECT_EQ(a.asked.back(), 3 * 24 + 3 * 56);
    // The sum is 1295: 50 graph bytes, 1 for the key "g" and 1244 of items, leaving 998,705.
    EXPECT_EQ(remaining, 1'000'000 - graph_bytes);
    EXPECT_EQ(staging, 1'000'000 - graph_bytes);
    // The replacement has new slice ids but keeps facts id 99, so the swap must release 10 and 11
    // without dropping the shared item.
    auto second = retain_prepared_graph_entry(graphs, ledger, "g", graph_of(20, 99), limit, {}, a.admit());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(graphs.size(), 1u);
    // The table counts the key and the graph's own bytes. Item sizes are counted in the ledger, so
    // they are absent here.
    EXPECT_EQ(graphs.total(), 1u + 50u);
    EXPECT_EQ(ledger.find(10), nullptr);
    EXPECT_NE(ledger.find(20), nullptr);
    // The new graph's reference replaces the old one's; a count of 2 would mean that the old graph
    // was never released.
    EXPECT_EQ(ledger.find(99)->refs, 1u);
    EXPECT_EQ(ledger.total(RetainClass::Slices), 116u + 128u);
    // A refusal changes nothing.
    Admissions none;
    none.cap = 0;
    // Ids 30, 31 and 98 are all new, so there is something to ask for and the zero cap refuses it.
    // The ledger must still hold just 20, 21 and 99.
    EXPECT_FALSE(retain_prepared_graph_entry(graphs, ledger, "h", graph_of(30, 98), limit, {}, none.admit()).ok());
    EXPECT_EQ(graphs.size(), 1u);
    EXPECT_EQ(ledger.size(), 3u);
}

TEST(PreparedRetention, ACoveringAdmissionPaysAWholeBuildAndItsPledge) {
    PreparedBuildTable<Build> builds = make_prepared_build_table<Build>();
    RetainedLedger ledger;
    Admissions a;
    std::uint64_t remaining = 100'000;
    std::uint64_t staging = 100'000;
    const CountLimit limit{2, 0, false};
    ASSERT_TRUE(retain_graph_work_entry(builds, ledger, "tok", Build{{7, 300, RetainClass::Facts}, 40, 0}, 5, limit,
                                        {&remaining, &staging}, a.admit())
                    .ok());
    // The pledge is 192 bytes: a fixed 184, the 3 bytes of "tok" and the 5 passed as an argument.
    const std::uint64_t pledge = 184 + 3 + 5;
    // Unlike a graph's, a build's ledger growth (72) and table growth (1272) are covered as well.
    // The cost is 40 + 300 + 192 + 72 + 1272 = 1876.
    const std::uint64_t cost = 40 + 300 + pledge + 3 * 24 + 3 * 424;
    // The callback still runs when everything is covered, but is asked for zero.
    EXPECT_EQ(a.asked.back(), 0u);
    EXPECT_EQ(remaining, 100'000 - cost);
    EXPECT_EQ(staging, 100'000 - cost);
    // This comes to 235. The 300 bytes of build state are left out because the ledger carries
    // them.
    EXPECT_EQ(builds.total(), 3u + 40u + pledge);
    // Replacing releases the old build state.
    ASSERT_TRUE(retain_graph_work_entry(builds, ledger, "tok", Build{{8, 300, RetainClass::Facts}, 40, 0}, 5, limit, {},
                                        a.admit())
                    .ok());
    EXPECT_EQ(ledger.find(7), nullptr);
    EXPECT_EQ(builds.total(), builds.recount());
    ASSERT_TRUE(retain_graph_work_entry(builds, ledger, "t2", Build{{9, 1, RetainClass::Facts}, 1, 0}, 0, limit, {},
                                        a.admit())
                    .ok());
    // "tok" was replaced in place and so counts once; with "t2" it fills the limit of 2, and a
    // third token is refused.
    auto full = retain_graph_work_entry(builds, ledger, "t3", Build{{10, 1, RetainClass::Facts}, 1, 0}, 0, limit, {},
                                        a.admit());
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().message, "prepared build admission exhausted");
    // Taking a build out must also drop its ledger reference and its pledge, so both tables end
    // empty.
    take_prepared_build(builds, ledger, "tok");
    take_prepared_build(builds, ledger, "t2");
    EXPECT_EQ(ledger.size(), 0u);
    EXPECT_EQ(builds.total(), 0u);
}

TEST(PreparedRetention, The33rdWarmMembershipEvictsTheEarliest) {
    WarmMembershipTable<Membership> memberships = make_warm_membership_table<Membership>();
    RetainedLedger ledger;
    Admissions a;
    // Ids come in pairs from 1000 + 2 * i, so different values of i never share an item.
    auto membership = [](std::uint64_t i, std::uint64_t deadline) {
        return Membership{{{{1000 + 2 * i, 16, RetainClass::Slices}, {1001 + 2 * i, 16, RetainClass::Slices}}},
                          8,
                          deadline};
    };
    // Deadlines fall as i rises, from 500 for m0 to 469 for m31. The newest entry is therefore the
    // first to expire, which separates eviction by deadline from eviction by age.
    for (std::uint64_t i = 0; i < 32; ++i)
        ASSERT_TRUE(retain_warm_membership_entry(memberships, ledger, "m" + std::to_string(i),
                                                 membership(i, 500 - i), {}, a.admit())
                        .ok());
    const std::uint64_t asks = a.asked.size();
    // The offered deadline of 1 must be ignored. Had it replaced m3's, m3 would be the earliest
    // below and would be evicted in place of m31.
    ASSERT_TRUE(retain_warm_membership_entry(memberships, ledger, "m3", membership(99, 1), {}, a.admit()).ok());
    EXPECT_EQ(a.asked.size(), asks);  // present: nothing more happens
    ASSERT_TRUE(retain_warm_membership_entry(memberships, ledger, "new", membership(40, 900), {}, a.admit()).ok());
    EXPECT_EQ(memberships.size(), 32u);
    EXPECT_FALSE(memberships.contains("m31"));  // deadline 469, the earliest
    // Id 1062 is 1000 + 2 * 31, the first item of the evicted m31. The ledger stays at 32 pairs,
    // or 64 items.
    EXPECT_EQ(ledger.find(1000 + 62), nullptr);
    EXPECT_EQ(ledger.size(), 64u);
    EXPECT_EQ(memberships.total(), memberships.recount());
}

TEST(PreparedRetention, OnlyHotSourcesKeepTheirRawCodexCache) {
    const std::uint64_t now = 10'000'000'000;
    const __int128 ms = 1'000'000;
    // The first argument is in nanoseconds and the second in milliseconds. A source stays hot up
    // to and including 1,800,000 ms (30 minutes) of age, and one dated in the future counts as
    // hot.
    EXPECT_TRUE(source_is_hot(static_cast<__int128>(now - 1'800'000) * ms, now));
    EXPECT_FALSE(source_is_hot(static_cast<__int128>(now - 1'800'001) * ms, now));
    EXPECT_TRUE(source_is_hot(static_cast<__int128>(now + 5) * ms, now));
    SourceTables<Load, Snap> tables;
    Admissions a;
    const SourceKey hot{1, 1, 0};
    const SourceKey cold{2, 2, 0};
    insert_source_snapshot(tables, hot, std::make_shared<const Snap>(Snap{300}));
    insert_source_snapshot(tables, cold, std::make_shared<const Snap>(Snap{400}));
    keep_raw_codex_cache(tables, hot, true, now, a.admit());
    EXPECT_EQ(a.asked.back(), 3u * 32u + 4u * 32u);  // a first tier of 3 keys and a heap of 4
    // A source that is not hot loses its snapshot, and its 400 bytes leave the total, so just the
    // hot 300 remain.
    keep_raw_codex_cache(tables, cold, false, now, a.admit());
    EXPECT_TRUE(tables.snapshots.contains(hot));
    EXPECT_FALSE(tables.snapshots.contains(cold));
    EXPECT_EQ(tables.raw_codex_bytes, 300u);
    keep_raw_codex_cache(tables, hot, true, now + 1, a.admit());
    EXPECT_EQ(a.asked.back(), 0u);  // already indexed
    Admissions refuse;
    // A second key fits in the first tier of 3, so the request may be zero bytes, which no cap
    // could refuse.
    refuse.refuse_all = true;
    insert_source_snapshot(tables, cold, std::make_shared<const Snap>(Snap{400}));
    // The source is hot this time, yet a refused admission has the same outcome as being cold: the
    // snapshot is dropped and the byte total follows it.
    keep_raw_codex_cache(tables, cold, true, now, refuse.admit());
    EXPECT_FALSE(tables.snapshots.contains(cold));
    EXPECT_EQ(tables.raw_codex_bytes, recount_raw_codex_bytes(tables));
}

}  // namespace

// Unlike Graph, its size and its ledger items change after it is retained, because the selector
// cache grows inside it.
struct SelectorGraph {
    std::vector<LedgerItem> items;
    TrackedTable<std::string, std::shared_ptr<const int>> selectors{kRootSelectorCacheSlotBytes};
    PreparedGraphItems ledger_parts() const {
        PreparedGraphItems out{items, std::nullopt, {}};
        selectors.for_each([&](const std::string&, const std::shared_ptr<const int>& r) {
            // The id comes from the result's address, and the size and class must match the item
            // given to resolve_root_selector_entry. Otherwise the graph would report something
            // different from what was added to the ledger.
            out.shared_entries.push_back({payload_id(r.get()), 10, RetainClass::Facts});
        });
        return out;
    }
    // An empty cache gives 100. The first tier of 3 slots raises it to 196, so the charge moves
    // with capacity and not with each selector.
    std::uint64_t accounted_bytes() const { return 32 * selectors.tier() + 100; }
    std::uint64_t deadline_unix_ms() const { return 0; }
    TrackedTable<std::string, std::shared_ptr<const int>>& root_selectors() { return selectors; }
};

namespace {

TEST(PreparedRetention, RootSelectorsAreCachedUpTo64AndRemeasureTheGraph) {
    PreparedGraphTable<SelectorGraph> graphs = make_prepared_graph_table<SelectorGraph>();
    RetainedLedger ledger;
    Admissions a;
    auto retained = retain_prepared_graph_entry(graphs, ledger, "g", SelectorGraph{}, CountLimit{4, 0, false}, {},
                                                a.admit());
    ASSERT_TRUE(retained.ok());
    // The first dereference unwraps the Result and the second follows the handle it holds.
    Guarded<SelectorGraph>& graph = **retained;
    EXPECT_EQ(graphs.total(), 1u + 100u);
    std::uint64_t remaining = 10'000;
    std::uint64_t staging = 10'000;
    auto result = std::make_shared<const int>(1);
    const LedgerItem item{payload_id(result.get()), 10, RetainClass::Facts};
    auto first = resolve_root_selector_entry(graphs, ledger, "g", graph, "sel", result, item, 7,
                                             {&remaining, &staging}, a.admit());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(a.asked.back(), 0u);  // wholly covered
    // The cost is 185: 10 for the item, 72 of ledger growth, the 7 passed as an argument and 96
    // for the cache's first tier. That leaves 9815.
    EXPECT_EQ(remaining, 10'000 - (10 + 3 * 24 + 7 + 3 * 32));
    EXPECT_EQ(graphs.total(), 1u + 100u + 3 * 32);  // the graph's charge follows its cache
    EXPECT_EQ(ledger.find(item.id)->refs, 1u);
    // The key is already cached, so the stored result wins and the new pointer and its item are
    // discarded.
    auto again = resolve_root_selector_entry(graphs, ledger, "g", graph, "sel", std::make_shared<const int>(2),
                                             LedgerItem{1, 10, RetainClass::Facts}, 7, {}, a.admit());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, result);
    // Holds every result for the whole loop, so no address, and hence no id, can be reused.
    std::vector<std::shared_ptr<const int>> keep;
    // Starts at 1 because "sel" already takes one of the 64 places.
    for (int i = 1; i < 64; ++i) {
        keep.push_back(std::make_shared<const int>(i));
        ASSERT_TRUE(resolve_root_selector_entry(graphs, ledger, "g", graph, "s" + std::to_string(i), keep.back(),
                                                LedgerItem{payload_id(keep.back().get()), 10, RetainClass::Facts}, 7,
                                                {}, a.admit())
                        .ok());
    }
    auto full = resolve_root_selector_entry(graphs, ledger, "g", graph, "one-more", result, item, 7, {}, a.admit());
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().kind, ErrorKind::incomplete);
    EXPECT_EQ(full.error().message, "prepared root selector cache exhausted");
    // A cached selector is still served when the cache is full, so the bound applies to new keys
    // alone.
    EXPECT_TRUE(resolve_root_selector_entry(graphs, ledger, "g", graph, "sel", result, item, 7, {}, a.admit()).ok());
    // The graph object is valid and has "sel" cached, but no graph is retained as "other", so the
    // name decides and the handle is stale.
    auto gone = resolve_root_selector_entry(graphs, ledger, "other", graph, "sel", result, item, 7, {}, a.admit());
    EXPECT_EQ(gone.error().kind, ErrorKind::stale_handle);
    // Releasing the graph releases its selector results with it.
    release_prepared_graph(graphs, ledger, "g");
    // The graph reports its cached results through ledger_parts, so all 64 items have to go along
    // with it.
    EXPECT_EQ(ledger.size(), 0u);
    EXPECT_EQ(graphs.total(), 0u);
}

}  // namespace
}  // namespace retention_test
