// The in-memory facts cache's steps under the state lock: lookup and touch, insertion with
// its ledger charge, and eviction of the least recent entries to make room.
#include "core/snapshot/prepared/facts_cache.hpp"

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_prepared {

// Keeps one table entry, one recency pair of (last use, key) and one ledger hold for each cached
// source, with facts_bytes as the running sum of their accounted facts. Insertion and eviction
// change these together, while a touch only moves the recency pair. To store new facts,
// cache_prepared_facts tries a touch, evicts the entry that failed to answer, makes room, prices
// the new entry, pays, and only then inserts. A change that updates one of the four and not the
// others trips the assertions here or leaves a pair without an entry.
std::uint64_t cached_facts_value_bytes(const CachedFacts& entry) {
    support::ByteEstimate e;
    e.add(support::text_bytes(entry.registry_generation)).add(support::text_bytes(entry.admission));
    e.add(value::estimate_value_bytes(entry.authority)).add(value::estimate_value_bytes(entry.classifier));
    // A sum that does not fit 64 bits becomes the largest value instead of wrapping round to a
    // small charge.
    return e.fits ? e.bytes : support::kU64Max;
}

// The id is built from the pointer to the facts object, so a release must be given the same object
// that was retained. The release paths do this by rebuilding the item from the stored entry.
ledger::LedgerItem facts_ledger_item(const SharedFacts& facts) {
    RZ_ASSERT(facts != nullptr, "cached facts exist");
    return {ledger::payload_id(facts.get()), facts->accounted, ledger::RetainClass::Facts};
}

SharedFacts touch_cached_facts(PreparedFactsCache& cache, const SourceIdentity& identity, const FactsScope& scope,
                               std::uint64_t now_unix_ms) {
    const ledger::SourceKey key = source_key_of(identity);
    auto entry = cache.table.find_for_update(key);
    if (!entry) return nullptr;
    // A matching key is not enough: one difference in identity or scope is a miss. The entry then
    // stays in the table, with its last use unchanged, until something evicts or replaces it.
    const bool answers = entry->identity == identity && entry->registry_generation == scope.registry_generation &&
                         entry->admission == scope.admission && entry->authority == scope.authority &&
                         entry->classifier == scope.classifier;
    if (!answers) {
        entry.end();
        return nullptr;
    }
    // The old pair must go before the field changes, since the field is what finds it. With a last
    // use of 100 touched at 250, {100, key} is erased and {250, key} inserted; overwriting first
    // would leave {100, key} behind.
    cache.recency.erase({entry->last_use_unix_ms, key});
    entry->last_use_unix_ms = now_unix_ms;
    cache.recency.insert({now_unix_ms, key});
    // This copy raises the use count above 1, so make_room_for_facts skips the entry for as long
    // as the caller keeps it.
    SharedFacts facts = entry->facts;
    entry.end();
    return facts;
}

std::uint64_t cached_facts_insert_cost(const PreparedFactsCache& cache, const ledger::SourceKey& key) {
    return cache.table.insert_cost(key);
}

void insert_cached_facts(PreparedFactsCache& cache, ledger::RetainedLedger& ledger, const ledger::SourceKey& key,
                         CachedFacts entry) {
    cache.table.reserve_slot(key);
    const ledger::LedgerItem item = facts_ledger_item(entry.facts);
    ledger::reserve_ledger_entries(ledger, ledger::unledgered_bytes_of(ledger, item).new_ids);
    // The new hold is taken before a replaced entry's hold is released, so facts shared by both
    // entries stay held throughout.
    ledger::retain_ledger_entry(ledger, item);
    // The pair and the byte count are read now because the entry is moved into the table next.
    const std::pair<std::uint64_t, ledger::SourceKey> order{entry.last_use_unix_ms, key};
    const std::uint64_t added = entry.facts->accounted;
    std::optional<CachedFacts> old = cache.table.insert(key, std::move(entry));
    if (old) {
        ledger::release_ledger_entry(ledger, facts_ledger_item(old->facts).id);
        cache.recency.erase({old->last_use_unix_ms, key});
        RZ_ASSERT(cache.facts_bytes >= old->facts->accounted, "balanced retained ledger");
        cache.facts_bytes -= old->facts->accounted;
    }
    cache.facts_bytes = support::saturating_add(cache.facts_bytes, added);
    // Comes after the old pair is erased: with equal last uses the two pairs are equal, and the
    // opposite order would erase the new one.
    cache.recency.insert(order);
}

std::optional<CachedFacts> evict_cached_facts(PreparedFactsCache& cache, ledger::RetainedLedger& ledger,
                                              const ledger::SourceKey& key) {
    std::optional<CachedFacts> entry = cache.table.take(key);
    if (!entry) return std::nullopt;
    ledger::release_ledger_entry(ledger, facts_ledger_item(entry->facts).id);
    cache.recency.erase({entry->last_use_unix_ms, key});
    RZ_ASSERT(cache.facts_bytes >= entry->facts->accounted, "balanced retained ledger");
    cache.facts_bytes -= entry->facts->accounted;
    return entry;
}

namespace detail {

status::Error facts_budget_exhausted() {
    return {"prepared facts cache budget exhausted", status::ErrorKind::retained_limit};
}

bool make_room_for_facts(PreparedFactsCache& cache, ledger::RetainedLedger& ledger, std::uint64_t bound,
                         std::uint64_t need) {
    // When the facts already exceed the bound the room is 0, since the unsigned subtraction would
    // wrap.
    auto room = [&] { return bound > cache.facts_bytes ? bound - cache.facts_bytes : 0; };
    auto next = cache.recency.begin();
    // With a bound of 100, 90 bytes held and a need of 30, the room is 10. Evicting 15 gives 25,
    // and evicting 10 more gives 35, which ends the loop. Entries evicted before a false return
    // stay evicted.
    while (room() < need) {
        while (next != cache.recency.end()) {
            const CachedFacts* entry = cache.table.find(next->second);
            RZ_ASSERT(entry != nullptr, "a recency pair names a cached entry");
            if (entry->facts.use_count() == 1) break;
            ++next;  // in use elsewhere: skipped
        }
        if (next == cache.recency.end()) return false;
        const ledger::SourceKey key = next->second;
        // Steps on first because the eviction erases this pair from the set, which invalidates an
        // iterator to it; the key is copied for the same reason.
        ++next;
        evict_cached_facts(cache, ledger, key);
    }
    return true;
}

std::uint64_t cached_facts_cost(const PreparedFactsCache& cache, const ledger::RetainedLedger& ledger,
                                const ledger::SourceKey& key, const CachedFacts& entry) {
    const ledger::UnledgeredBytes unseen = ledger::unledgered_bytes_of(ledger, facts_ledger_item(entry.facts));
    support::ByteEstimate e;
    e.add(unseen.bytes).add(ledger.growth_bytes(unseen.new_ids)).add(cached_facts_insert_cost(cache, key));
    e.add(cached_facts_value_bytes(entry));
    return e.fits ? e.bytes : support::kU64Max;
}

}  // namespace detail

}  // namespace rz::core::snapshot_prepared
