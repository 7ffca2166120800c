// The ledger items a snapshot's holder retains for it, with the room its item lists grew
// to, under a weak reference.
#include "core/snapshot/service/owner/activity_entry.hpp"

#include "core/snapshot/service/owner/snapshot.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using support::saturating_add;
using support::saturating_mul;

namespace {
// Room for the snapshot's own item, its chunks, its raw buffer and its records.
std::uint64_t snapshot_item_capacity(const Snapshot& snapshot) {
    return saturating_add(snapshot.chunks.size(), 3);
}
}  // namespace

std::vector<snapshot_activity::SplitItem> snapshot_ledger_items(const Snapshot& snapshot) {
    std::vector<snapshot_activity::SplitItem> items;
    items.reserve(snapshot_item_capacity(snapshot));
    // Its texts are held at their length; its chunk list grew one chunk at a time.
    std::uint64_t own = saturating_add(snapshot.snapshot_id.size(), snapshot.canonical_path.size());
    if (snapshot.session_id) own = saturating_add(own, snapshot.session_id->size());
    own = saturating_add(own, saturating_mul(support::list_slots(snapshot.chunks.size()), kChunkListSlotBytes));
    items.push_back({ledger::payload_id(&snapshot), saturating_add(own, kSnapshotItemBytes), 0});
    // The rows keep their two byte counts summed.
    for (const EventChunk& chunk : snapshot.chunks)
        items.push_back({ledger::payload_id(chunk.rows.get()), chunk.rows->accounted_bytes(), 0});
    if (snapshot.raw_codex)
        items.push_back({ledger::payload_id(snapshot.raw_codex.get()),
                         saturating_add(snapshot.raw_codex->size(), kRawCodexItemBytes), 0});
    if (snapshot.records)
        items.push_back(
            {ledger::payload_id(snapshot.records.get()), value::estimate_value_bytes(*snapshot.records), 0});
    return items;
}

std::vector<ledger::LedgerItem> ActivityEntry::ledger_items() const {
    std::vector<ledger::LedgerItem> out;
    out.reserve(snapshot_items.size() + activity_items.size());
    for (const snapshot_activity::SplitItem& item : snapshot_items)
        out.push_back({item.id, saturating_add(item.a, item.b), ledger::RetainClass::EntryCapacity});
    for (const auto& [id, bytes] : activity_items) out.push_back({id, bytes, ledger::RetainClass::IndexCapacity});
    return out;
}

ActivityEntry weak_activity_entry(const SnapshotHandle& snapshot, std::string_view key) {
    RZ_ASSERT(snapshot != nullptr, "an activity entry of a snapshot");
    ActivityEntry entry;
    entry.key = std::string(key);
    entry.snapshot_items = snapshot_ledger_items(*snapshot);
    entry.activity_items = snapshot_activity::activity_ledger_items(snapshot->activity);
    entry.activity_items.front().second = snapshot_activity::kHeldActivityValueBytes;
    entry.snapshot = snapshot;
    // The snapshot items' list is made room for once; the activity items' list grew item by item.
    entry.snapshot_item_slots = support::list_slots_after_reserve(0, 0, snapshot_item_capacity(*snapshot));
    entry.activity_item_slots = support::list_slots(entry.activity_items.size());
    return entry;
}

}  // namespace rz::core::snapshot_service
