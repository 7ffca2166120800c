// The located index's accounting, its earliest-deadline expiry over a heap that may hold
// stale items, and the locate tables' release.
#include "core/snapshot/service/owner/locate_index.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_service {

using support::saturating_add;

std::uint64_t LocatedIndex::accounted_bytes() const {
    // Saturating sums pin at the maximum on overflow, where wrapping would make a huge index look
    // small.
    return saturating_add(saturating_add(keys.slot_charge(), entry_bytes), heap.accounted_bytes());
}

// Leaves the key's heap item behind; pop_earliest later finds no entry for it and drops it.
void LocatedIndex::take(std::string_view key) {
    std::optional<LocatedEntry> entry = keys.take(key);
    if (!entry) return;
    // The same three sizes must have been added to entry_bytes when the entry went in, or the
    // total drifts.
    const std::uint64_t bytes = entry->key_bytes + entry->value_bytes + entry->spare;
    RZ_ASSERT(entry_bytes >= bytes, "balanced retained ledger");
    entry_bytes -= bytes;
}

void LocatedIndex::pop_earliest() {
    std::optional<ledger::TextExpiryHeap::Item> item = ledger::pop_text_expiry_entry(heap);
    if (!item) return;
    const LocatedEntry* entry = keys.find(item->key);
    if (entry == nullptr) return;
    // An item for 100 whose entry now says 500 expires nothing; its key goes back into the heap at
    // 500.
    if (entry->deadline_unix_ms == item->deadline_unix_ms) {
        take(item->key);
        return;
    }
    // Re-indexed since this item was pushed: filed again under the current deadline.
    ledger::push_expiry_deadline(heap, entry->deadline_unix_ms, std::move(item->key));
}

void LocatedIndex::expire(std::uint64_t now) {
    // Ends because a pass removes an item or refiles it under its entry's current deadline, which
    // matches if it surfaces again. A deadline equal to now is due.
    while (const ledger::TextExpiryHeap::Item* top = heap.top()) {
        if (top->deadline_unix_ms > now) break;
        pop_earliest();
    }
}

std::uint64_t LocateTables::standing_bytes() const {
    std::uint64_t bytes = saturating_add(index.accounted_bytes(), cursors.slot_charge());
    return saturating_add(bytes, cursors.total());
}

void LocateTables::expire(std::uint64_t now) {
    index.expire(now);
    // Tokens are copied out first, since taking a job inside for_each would change the table being
    // walked.
    std::vector<std::string> due;
    cursors.for_each([&](const std::string& token, const LocationJob& job) {
        // Either deadline alone ends the job.
        if (job.expires_unix_ms <= now || job.limits.deadline_unix_ms <= now) due.push_back(token);
    });
    for (const std::string& token : due) cursors.take(token);
}

// The pointer borrows from the stored job, so it must not outlive the job's removal.
const std::string* LocateTables::claimant_of(std::string_view token) const {
    const LocationJob* job = cursors.find(token);
    return job ? &job->claimant : nullptr;
}

// False for an unknown token, so a second release of the same one reports false.
bool LocateTables::release(std::string_view token) { return cursors.take(token).has_value(); }

value::Value encode_location(const LocationRecord& row) { return codec::record_value(kLocationRecord, row); }

value::Value encode_reply(LocatedData data) { return codec::record_value(kLocatedData, std::move(data)); }

}  // namespace rz::core::snapshot_service
