// The located-entry index: (key, value) text pairs that locating found, remembered for ten
// lease lifetimes so that later calls find a value without walking the roots again. A key
// table with each key's one current deadline and a min-heap of (deadline, key copy) items
// that may be stale; bounded to kLocatedEntryLimit entries, earliest deadlines leaving first.
//
// Sizes are accounting units: every slot of the key table is 80 bytes, every heap item 32.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ledger/charges.hpp"
#include "core/ledger/expiry.hpp"
#include "core/ledger/table.hpp"

namespace rz::core::snapshot_service {

inline constexpr std::uint64_t kLocatedEntryLimit = 4'096;
inline constexpr std::uint64_t kLocatedPairByteLimit = 8'192;  // key and value together
inline constexpr std::uint64_t kLocatedLifetimeLeases = 10;

struct LocatedEntry {
    std::string value;
    std::uint64_t deadline_unix_ms = 0;
    std::uint64_t key_bytes = 0;
    std::uint64_t value_bytes = 0;
    std::uint64_t spare = 0;  // always 0 here
};

struct LocatedIndex {
    ledger::TrackedTable<std::string, LocatedEntry> keys{ledger::kLocationKeySlotBytes};
    ledger::TextExpiryHeap heap{ledger::kTextHeapItemBytes};
    std::uint64_t entry_bytes = 0;  // key bytes + value bytes + spare over the entries

    // What the index holds: the table's slots, the entries' texts and the heap.
    std::uint64_t accounted_bytes() const;
    // The value indexed under the key, when it has not expired.
    const LocatedEntry* find(std::string_view key) const { return keys.find(key); }

    // Drops the entry of the earliest heap item when that item is current; a stale item
    // is filed again under its entry's deadline, one without an entry is dropped.
    void pop_earliest();
    // The maintenance pass: every entry whose deadline is not after `now` leaves.
    void expire(std::uint64_t now_unix_ms);
    // Removes a key's entry, its bytes leaving the entry total.
    void take(std::string_view key);
};

}  // namespace rz::core::snapshot_service
