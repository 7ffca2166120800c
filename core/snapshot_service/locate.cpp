/*
 * Files batches of located pairs in the owner's index and lets them leave by deadline. A batch
 * runs under one hold of the state lock: room is made, the bytes are admitted, then table and heap
 * are reserved and filled. The table decides a key's deadline; the heap only proposes who leaves
 * next, since re-indexing or removing a key leaves its older items behind until they reach the top
 * or the heap is rebuilt.
 */
#include "core/snapshot_service/locate.hpp"

#include <algorithm>
#include <vector>

#include "core/snapshot_service/admission.hpp"
#include "core/snapshot_service/owner.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_service {

using support::saturating_add;

std::uint64_t LocatedIndex::accounted_bytes() const {
    return saturating_add(saturating_add(keys.slot_charge(), entry_bytes), heap.accounted_bytes());
}

// Leaves the key's heap items in place; pop_earliest drops them later, when it finds no entry for
// them.
void LocatedIndex::take(std::string_view key) {
    std::optional<LocatedEntry> entry = keys.take(key);
    if (!entry) return;
    const std::uint64_t bytes = entry->key_bytes + entry->value_bytes + entry->spare;
    RZ_ASSERT(entry_bytes >= bytes, "balanced retained ledger");
    entry_bytes -= bytes;
}

void LocatedIndex::pop_earliest() {
    std::optional<ledger::TextExpiryHeap::Item> item = ledger::pop_text_expiry_entry(heap);
    if (!item) return;
    const LocatedEntry* entry = keys.find(item->key);
    if (entry == nullptr) return;
    if (entry->deadline_unix_ms == item->deadline_unix_ms) {
        take(item->key);
        return;
    }
    // Re-indexed since this item was pushed: filed again under the current deadline.
    ledger::push_expiry_deadline(heap, entry->deadline_unix_ms, std::move(item->key));
}

// A deadline equal to `now` leaves too. The loop ends because a stale item is refiled under its
// entry's deadline: if that is later it sinks, otherwise its next pop takes the entry.
void LocatedIndex::expire(std::uint64_t now) {
    while (const ledger::TextExpiryHeap::Item* top = heap.top()) {
        if (top->deadline_unix_ms > now) break;
        pop_earliest();
    }
}

void index_located_pairs(SnapshotOwner& owner, const std::vector<LocatedPair>& pairs, const value::Value& context) {
    if (pairs.empty()) return;
    StateLock state = lock_snapshot_state(owner);
    maintain_retained_ledger(*state, now_unix_ms());
    LocatedIndex& index = state->located;
    const auto fits = [](const LocatedPair& p) { return p.first.size() + p.second.size() <= kLocatedPairByteLimit; };

    std::uint64_t estimate = 0;
    // The key counts twice because the table and the heap item each hold a copy.
    for (const LocatedPair& p : pairs)
        if (fits(p)) estimate = saturating_add(estimate, p.second.size() + 2 * p.first.size() + 32);

    // Room first: earliest deadlines leave until the batch fits the bound.
    const std::uint64_t n = pairs.size();
    // `n` counts every pair, even oversized or already indexed ones: with 4,090 keys and 10 pairs,
    // entries leave until 4,086 remain.
    if (index.keys.size() + n > kLocatedEntryLimit) {
        if (index.keys.size() == 0) {
            while (ledger::pop_text_expiry_entry(index.heap)) {
            }
        } else {
            while (index.keys.size() + n > kLocatedEntryLimit && index.heap.length() != 0) index.pop_earliest();
        }
    }

    std::uint64_t batch = 0;
    std::uint64_t fresh = 0;
    for (const LocatedPair& p : pairs) {
        if (!fits(p)) continue;
        ++batch;
        if (!index.keys.contains(p.first)) ++fresh;
    }
    const std::uint64_t heap_capacity = index.heap.predicted_capacity(batch);
    std::uint64_t bytes = index.keys.growth_cost(fresh);
    bytes = saturating_add(bytes, estimate);
    bytes = saturating_add(bytes, index.heap.growth_bytes(batch));
    // A refusal leaves the new pairs out, but entries evicted above stay gone.
    if (!admit_storage_bytes(owner, *state, context, bytes).ok()) return;

    index.keys.reserve_slots(fresh);
    index.heap.reserve(batch);
    RZ_ASSERT(index.heap.capacity() == heap_capacity, "expiry index landed off its predicted capacity");
    // Saturating, so a huge lease setting gives the latest possible time instead of wrapping into
    // the past.
    const std::uint64_t deadline =
        saturating_add(now_unix_ms(), support::saturating_mul(kLocatedLifetimeLeases, owner.settings.max_lease_ms));
    for (const LocatedPair& p : pairs) {
        if (!fits(p)) continue;
        ledger::push_expiry_deadline(index.heap, deadline, p.first);
        if (LocatedEntry* entry = index.keys.find(p.first)) {
            RZ_ASSERT(index.entry_bytes >= entry->value_bytes, "balanced retained ledger");
            // The key's bytes are already counted, so only the value changes: 100 bytes replaced
            // by 40 lowers the total by 60.
            index.entry_bytes = index.entry_bytes - entry->value_bytes + p.second.size();
            entry->value = p.second;
            entry->value_bytes = p.second.size();
            entry->deadline_unix_ms = deadline;
        } else {
            index.keys.insert(p.first, LocatedEntry{p.second, deadline, p.first.size(), p.second.size(), 0});
            index.entry_bytes = saturating_add(index.entry_bytes, p.first.size() + p.second.size());
        }
        // Rebuilding with one current item per key bounds the leftovers: a single key indexed
        // three times reaches 3 items, above 2, and drops back to 1.
        if (index.heap.length() > 2 * index.keys.size()) {
            std::vector<ledger::TextExpiryHeap::Item> items;
            items.reserve(index.keys.size());
            index.keys.for_each([&](const std::string& key, const LocatedEntry& entry) {
                items.push_back(ledger::TextExpiryHeap::Item{entry.deadline_unix_ms, key});
            });
            index.heap.replace_all(std::move(items));
        }
    }
}

}  // namespace rz::core::snapshot_service
