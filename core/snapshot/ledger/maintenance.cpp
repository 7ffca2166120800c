// The handle tombstones and the location index of the maintenance pass.
#include "core/snapshot/ledger/maintenance.hpp"

namespace rz::core::ledger {

// Tombstones and locations both expire against a time the caller passes in, but are found
// differently. Tombstones are found by scanning their whole table. Locations come from a deadline
// heap whose items may be stale, so a popped item only names a candidate and the deadline stored
// in the key table decides.
void record_handle_tombstone(HandleTombstones& tombstones, std::string key, std::string text,
                             std::uint64_t now_unix_ms) {
    // The check ignores whether the key is already present, so recording at 1,024 entries takes
    // one out even for a known key.
    if (tombstones.size() > kHandleTombstoneLimit - 1) {
        std::optional<std::string> earliest;
        std::uint64_t earliest_deadline = 0;
        tombstones.for_each([&](const std::string& k, const HandleTombstone& t) {
            if (!earliest || t.deadline_unix_ms < earliest_deadline) {
                earliest = k;
                earliest_deadline = t.deadline_unix_ms;
            }
        });
        tombstones.take(*earliest);
    }
    const std::uint64_t deadline = support::saturating_add(now_unix_ms, kHandleTombstoneMs);
    tombstones.reserve_slot(key);
    tombstones.insert(std::move(key), HandleTombstone{std::move(text), deadline});
}

void take_due_tombstones(HandleTombstones& tombstones, std::uint64_t now_unix_ms) {
    detail::take_due_entries(tombstones, now_unix_ms);
}

void index_location(LocationIndex& index, std::string key, std::string path, std::uint64_t deadline_unix_ms) {
    index.keys.reserve_slot(key);
    push_expiry_deadline(index.heap, deadline_unix_ms, key);
    index.keys.insert(std::move(key), LocationEntry{std::move(path), deadline_unix_ms});
    // Re-indexing leaves older heap items behind: one key indexed three times makes 3 items, over
    // 2 * 1, and the rebuild leaves one.
    if (index.heap.length() <= 2 * index.keys.size()) return;
    std::vector<TextExpiryHeap::Item> fresh;
    fresh.reserve(index.keys.size());
    index.keys.for_each([&](const std::string& k, const LocationEntry& e) { fresh.push_back({e.deadline_unix_ms, k}); });
    index.heap.replace_all(std::move(fresh));
}

void expire_locations(LocationIndex& index, std::uint64_t now_unix_ms) {
    // Without keys every heap item is stale, so due ones are dropped without a lookup.
    if (index.keys.size() == 0) {
        while (index.heap.top() && index.heap.top()->deadline_unix_ms <= now_unix_ms) index.heap.pop();
        return;
    }
    std::vector<std::string> expired;
    while (const TextExpiryHeap::Item* top = index.heap.top()) {
        if (top->deadline_unix_ms > now_unix_ms) break;
        std::optional<TextExpiryHeap::Item> item = pop_text_expiry_entry(index.heap);
        RZ_ASSERT(item.has_value(), "peeked ticket");
        const LocationEntry* entry = index.keys.find(item->key);
        if (!entry) continue;
        // A key moved from deadline 100 to 500 surfaces at 200 through its old item and goes back
        // with 500, which is past now, so the loop ends.
        if (entry->deadline_unix_ms > now_unix_ms) {
            push_expiry_deadline(index.heap, entry->deadline_unix_ms, std::move(item->key));
            continue;
        }
        expired.push_back(std::move(item->key));
    }
    // Keys stay in the table until here, so two due items for one key list it twice.
    for (const std::string& key : expired) index.keys.take(key);
}

}  // namespace rz::core::ledger
