// The prepared-facts memory cache: the five-part hit test, re-measuring on every touch,
// replacement and eviction against the ledger, and the byte bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/retention.hpp"
#include "core/snapshot/prepared/facts_cache.hpp"
#include "core/support/accounting.hpp"
#include "core/value/size_estimate.hpp"
#include "core/value/value.hpp"

namespace {

using namespace rz::core::snapshot_prepared;
namespace ledger = rz::core::ledger;
namespace value = rz::core::value;
using rz::core::status::Result;
using rz::core::snapshot_records::PreparedFacts;
using rz::core::support::Unit;

// Exercises a cache whose entries are recorded in several places at once: the table by source key,
// the recency index, the running count of facts bytes and a holder in the ledger.
// cache_prepared_facts is the full path, with the bound, the admission and the caller's hold;
// insert, touch and evict are the steps that can be driven alone. The facts are empty but for a
// made-up size, as size and object identity are what the checks use. A caller's hold is a ledger
// reference apart from the cache's and has to be released by hand.
SharedFacts facts_of(std::uint64_t accounted) {
    PreparedFacts f;
    f.accounted = accounted;
    return std::make_shared<const PreparedFacts>(std::move(f));
}

SourceIdentity identity_of(std::uint64_t inode, std::uint64_t size = 10) {
    SourceIdentity id;
    id.device = 1;
    id.inode = inode;
    id.size = size;
    return id;
}

auto admit_all() {
    return [](std::uint64_t) -> Result<Unit> { return Unit{}; };
}

// The caller's hold of what the cache returns: one more ledger holder.
auto hold_in(ledger::RetainedLedger& ledger) {
    return [&ledger](SharedFacts facts) {
        ledger::retain_ledger_entry(ledger, facts_ledger_item(facts));
        return facts;
    };
}

struct Fixture {
    PreparedFactsCache cache;
    ledger::RetainedLedger ledger;
    value::Value authority = value::Value::null();
    value::Value classifier = value::Value::string("native");
    // Gives the four parts of a hit other than the file's identity: generation, admission,
    // authority and classifier.
    FactsScope scope() const { return {"gen-1", "request", authority, classifier}; }
};

TEST(PreparedFactsCache, HitsOnlyWhenAllFivePartsMatchAndRemeasures) {
    Fixture f;
    const SharedFacts facts = facts_of(1000);
    auto stored = cache_prepared_facts(f.cache, f.ledger, identity_of(5), facts, f.scope(), 1 << 20, 100, {},
                                       admit_all(), hold_in(f.ledger));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(f.ledger.find(ledger::payload_id(facts.get()))->refs, 2u);  // the cache's and the caller's
    const std::uint64_t total = f.cache.table.total();
    // The table is charged what an entry itself brings: 5 bytes of gen-1, 7 of request and the two
    // values. The 1,000 bytes of facts are not in this total, since the ledger counts those.
    EXPECT_EQ(total, 5u + 7u + value::estimate_value_bytes(f.authority) + value::estimate_value_bytes(f.classifier));
    EXPECT_EQ(touch_cached_facts(f.cache, identity_of(5), f.scope(), 200), facts);
    EXPECT_EQ(f.cache.recency.begin()->first, 200u);
    // Three near misses follow, with one part changed at a time: the admission, the file size and
    // the classifier. A miss must neither drop the entry nor renew it, so the recency stays at 200
    // though these calls come at 300.
    const FactsScope other_admission{"gen-1", "hook", f.authority, f.classifier};
    EXPECT_EQ(touch_cached_facts(f.cache, identity_of(5), other_admission, 300), nullptr);
    EXPECT_EQ(touch_cached_facts(f.cache, identity_of(5, 11), f.scope(), 300), nullptr);
    const value::Value other_classifier = value::Value::string("other");
    EXPECT_EQ(touch_cached_facts(f.cache, identity_of(5), {"gen-1", "request", f.authority, other_classifier}, 300),
              nullptr);
    EXPECT_EQ(f.cache.table.size(), 1u);
    EXPECT_EQ(f.cache.table.total(), total);
    EXPECT_EQ(f.cache.recency.begin()->first, 200u);
}

TEST(PreparedFactsCache, ReplacingReleasesTheOldFactsOnceAndSameFactsEndWhereTheyStarted) {
    Fixture f;
    const SharedFacts first = facts_of(100);
    const SharedFacts second = facts_of(200);
    const ledger::SourceKey key = source_key_of(identity_of(5));
    insert_cached_facts(f.cache, f.ledger, key, {identity_of(5), "g", "a", f.authority, f.classifier, first, 1});
    insert_cached_facts(f.cache, f.ledger, key, {identity_of(5), "g", "a", f.authority, f.classifier, second, 2});
    EXPECT_EQ(f.ledger.find(ledger::payload_id(first.get())), nullptr);
    EXPECT_EQ(f.cache.facts_bytes, 200u);
    EXPECT_EQ(f.cache.recency.size(), 1u);
    // The same facts replace themselves here. In whatever order the old hold is released and the
    // new one taken, the ledger must end at one holder.
    insert_cached_facts(f.cache, f.ledger, key, {identity_of(5), "g", "a", f.authority, f.classifier, second, 3});
    EXPECT_EQ(f.ledger.find(ledger::payload_id(second.get()))->refs, 1u);
    EXPECT_EQ(f.cache.table.total(), f.cache.table.recount());
    ASSERT_TRUE(evict_cached_facts(f.cache, f.ledger, key).has_value());
    EXPECT_EQ(f.ledger.size(), 0u);
    EXPECT_EQ(f.cache.table.total(), 0u);
    EXPECT_FALSE(evict_cached_facts(f.cache, f.ledger, key).has_value());
}

TEST(PreparedFactsCache, TheBoundEvictsUnheldEntriesLeastRecentlyUsedFirst) {
    Fixture f;
    const std::uint64_t bound = 1000;
    for (std::uint64_t i = 1; i <= 3; ++i) {
        auto r = cache_prepared_facts(f.cache, f.ledger, identity_of(i), facts_of(300), f.scope(), bound, i, {},
                                      admit_all(), hold_in(f.ledger));
        ASSERT_TRUE(r.ok());
        ledger::release_ledger_entry(f.ledger, facts_ledger_item(*r).id);  // the caller lets go
    }
    // Entry 1 is in use elsewhere: entry 2, the next least recently used, goes.
    const SharedFacts held = f.cache.table.find(source_key_of(identity_of(1)))->facts;
    // Three entries of 300 make 900, and a fourth would reach 1,200 over a bound of 1,000, so one
    // has to go. The test's copy of entry 1's pointer marks it as in use, which passes the
    // eviction on to entry 2, and the count ends at 900 again.
    auto fourth = cache_prepared_facts(f.cache, f.ledger, identity_of(4), facts_of(300), f.scope(), bound, 9, {},
                                       admit_all(), hold_in(f.ledger));
    ASSERT_TRUE(fourth.ok());
    EXPECT_TRUE(f.cache.table.contains(source_key_of(identity_of(1))));
    EXPECT_FALSE(f.cache.table.contains(source_key_of(identity_of(2))));
    EXPECT_EQ(f.cache.facts_bytes, 900u);
    // 1,001 is more than the whole bound, so no eviction could make room for it.
    auto too_big = cache_prepared_facts(f.cache, f.ledger, identity_of(5), facts_of(1001), f.scope(), bound, 10, {},
                                        admit_all(), hold_in(f.ledger));
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().message, "prepared facts cache budget exhausted");
    EXPECT_EQ(too_big.error().kind, rz::core::status::ErrorKind::retained_limit);
    EXPECT_NE(held, nullptr);
}

TEST(PreparedFactsCache, RandomSequencesKeepTotalsAndLedgerEqualToTheEntries) {
    std::mt19937_64 rng(113);
    Fixture f;
    std::vector<SharedFacts> pool;
    for (int i = 0; i < 6; ++i) pool.push_back(facts_of(50 + 10 * i));
    for (int step = 0; step < 2000; ++step) {
        // Ten keys share six facts objects, so the same facts often sit under several keys. The
        // ledger then has one entry for them with as many holders as keys, which the recount in
        // holds checks after each step.
        const ledger::SourceKey key{1, rng() % 10, 0};
        SourceIdentity id = identity_of(key.inode);
        if (rng() % 3 == 0) {
            evict_cached_facts(f.cache, f.ledger, key);
        } else {
            // The two spellings differ in length, 1 byte against 10, so replacing an entry can
            // change its charge, and a stale total would show.
            const std::string gen = (rng() % 2) ? "g" : "generation";
            insert_cached_facts(f.cache, f.ledger, key,
                                {id, gen, "a", f.authority, f.classifier, pool[rng() % pool.size()], static_cast<std::uint64_t>(step)});
        }
        std::uint64_t facts_bytes = 0;
        std::map<std::uint64_t, std::uint32_t> holds;
        f.cache.table.for_each([&](const ledger::SourceKey&, const CachedFacts& e) {
            facts_bytes += e.facts->accounted;
            ++holds[ledger::payload_id(e.facts.get())];
        });
        ASSERT_EQ(f.cache.table.total(), f.cache.table.recount());
        ASSERT_EQ(f.cache.facts_bytes, facts_bytes);
        ASSERT_EQ(f.cache.recency.size(), f.cache.table.size());
        ASSERT_EQ(f.ledger.size(), holds.size());
        for (const auto& [id, refs] : holds) ASSERT_EQ(f.ledger.find(id)->refs, refs);
    }
    // The pool still points to the facts, yet the ledger ends empty: it counts the holders that
    // were entered in it, not C++ references.
    for (std::uint64_t i = 0; i < 10; ++i) evict_cached_facts(f.cache, f.ledger, {1, i, 0});
    EXPECT_EQ(f.ledger.size(), 0u);
    EXPECT_EQ(f.cache.table.total(), 0u);
}

}  // namespace
