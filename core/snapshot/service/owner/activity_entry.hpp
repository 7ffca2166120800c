// A snapshot's activity entry: what a holder of a snapshot (a live generation, a label run
// parked between pages) retains in the ledger on its behalf. The snapshot's own items
// (its record, its chunks' rows, its raw Codex buffer, its records) and its activity's
// items, under a weak reference that keeps nothing alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"

namespace rz::core::snapshot_service {

// The fixed part of a snapshot's own item.
inline constexpr std::uint64_t kSnapshotItemBytes = 288;
// One slot of an entry's snapshot item list ({id, a, b}) and of its activity item list ({id, bytes}).
inline constexpr std::uint64_t kSnapshotItemSlotBytes = 24;
inline constexpr std::uint64_t kActivityItemSlotBytes = 16;

// In order: the snapshot itself (its owned texts, 8 per chunk slot, 288); each chunk's
// rows with their two byte counts; the raw Codex buffer (its length + 40) and the records
// (their sizes), when present. The ledger holds each as one EntryCapacity entry of a + b.
std::vector<snapshot_activity::SplitItem> snapshot_ledger_items(const Snapshot& snapshot);

struct ActivityEntry {
    std::string key;  // the registry generation it was made under
    std::vector<snapshot_activity::SplitItem> snapshot_items;
    std::vector<snapshot_activity::IdBytes> activity_items;  // the first at 72: held behind the entry
    std::weak_ptr<const Snapshot> snapshot;
    // The slots the two item lists were built with, by the list growth rule.
    std::uint64_t snapshot_item_slots = 0;
    std::uint64_t activity_item_slots = 0;

    // The snapshot items (EntryCapacity), then the activity items (IndexCapacity).
    std::vector<ledger::LedgerItem> ledger_items() const;
    // The two item lists as the activity pricing walks them, with an entry set after them
    // when one is given.
    snapshot_activity::ActivityEntryParts parts(std::optional<snapshot_activity::EntrySetParts> set = {}) const {
        return {snapshot_items, activity_items, std::move(set)};
    }
};

ActivityEntry weak_activity_entry(const SnapshotHandle& snapshot, std::string_view key);

}  // namespace rz::core::snapshot_service
