// The retained ledger: every shared object the snapshot owner keeps is counted once,
// under the id of its shared payload, with its holder count and its accounting class;
// the ledger keeps one byte total per class and charges its own slots (tier × 24).
// Callers price a batch first (unledgered bytes plus the ledger's growth), have it
// admitted, reserve the batch's new ids once and then retain item by item.
//
// Used only under the owner's state lock: no lock of its own, nothing atomic.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "core/model/entry.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/support/accounting.hpp"
#include "core/value/value.hpp"

namespace rz::core::ledger {

// The per-class totals; the owner's gauges report 0 and 1 as the entry and index
// capacity bytes and count 2 and 3 in the projection bytes.
enum class RetainClass : std::uint8_t { EntryCapacity = 0, IndexCapacity = 1, Facts = 2, Slices = 3 };
inline constexpr std::size_t kRetainClasses = 4;

struct LedgerItem {
    std::uint64_t id = 0;  // the address of the shared payload
    std::uint64_t bytes = 0;
    RetainClass retain_class = RetainClass::EntryCapacity;
};

struct LedgerEntry {
    std::uint64_t bytes = 0;
    std::uint32_t refs = 0;
    RetainClass retain_class = RetainClass::EntryCapacity;
    bool operator==(const LedgerEntry&) const = default;
};

// Bytes of the items not yet in the ledger and how many distinct new ids they are.
struct UnledgeredBytes {
    std::uint64_t bytes = 0;
    std::uint64_t new_ids = 0;
    bool operator==(const UnledgeredBytes&) const = default;
};

class RetainedLedger {
public:
    RetainedLedger() : entries_(support::kLedgerSlotBytes) {}

    std::uint64_t tier() const { return entries_.tier(); }
    std::uint64_t size() const { return entries_.size(); }
    std::uint64_t growth_left() const { return entries_.growth_left(); }
    // The ledger's own slots, charged on top of the class totals.
    std::uint64_t slot_charge() const { return entries_.slot_charge(); }
    std::uint64_t total(RetainClass c) const { return totals_[static_cast<std::size_t>(c)]; }
    const std::array<std::uint64_t, kRetainClasses>& totals() const { return totals_; }
    const LedgerEntry* find(std::uint64_t id) const { return entries_.find(id); }
    bool contains(std::uint64_t id) const { return entries_.contains(id); }
    // The bytes the ledger's slots grow by when it receives k new ids.
    std::uint64_t growth_bytes(std::uint64_t k) const { return entries_.growth_cost(k); }

    template <class F>
    void for_each(F&& f) const {
        entries_.for_each(f);
    }

private:
    friend std::uint64_t reserve_ledger_entries(RetainedLedger&, std::uint64_t);
    friend void retain_ledger_entry(RetainedLedger&, const LedgerItem&);
    friend void release_ledger_entry(RetainedLedger&, std::uint64_t);

    TrackedTable<std::uint64_t, LedgerEntry> entries_;
    std::array<std::uint64_t, kRetainClasses> totals_{};
};

// Makes room for `additional` new ids; returns the tier reached.
std::uint64_t reserve_ledger_entries(RetainedLedger& ledger, std::uint64_t additional);

// Adds one holder of the item's id. An id already held keeps its bytes and class.
void retain_ledger_entry(RetainedLedger& ledger, const LedgerItem& item);

// Removes one holder; the last one removes the entry and its bytes. An id not held is
// the broken invariant "balanced retained ledger".
void release_ledger_entry(RetainedLedger& ledger, std::uint64_t id);

UnledgeredBytes unledgered_bytes_of(const RetainedLedger& ledger, const LedgerItem& item);

// Each distinct id counted once however often it occurs.
UnledgeredBytes unledgered_bytes_of_range(const RetainedLedger& ledger, std::span<const LedgerItem> items);
std::uint64_t unledgered_count_of_range(const RetainedLedger& ledger,
                                        std::span<const std::pair<std::uint64_t, std::uint64_t>> items);

// Bytes that retaining the items would add: their unledgered bytes plus the ledger's own
// growth for their new ids.
std::uint64_t ledger_retain_cost(const RetainedLedger& ledger, std::span<const LedgerItem> items);

// A walk over a holder's items that prices what retaining them would add: an item counts
// when its id is neither in the ledger nor met earlier in the same walk.
class UnseenWalk {
public:
    explicit UnseenWalk(const RetainedLedger& ledger);
    // A walk of at most `items` items, whose ids are kept in buckets made at once for the
    // items left when the first id not in the ledger comes.
    UnseenWalk(const RetainedLedger& ledger, std::uint64_t items);
    ~UnseenWalk();
    UnseenWalk(const UnseenWalk&) = delete;
    UnseenWalk& operator=(const UnseenWalk&) = delete;
    void add(std::uint64_t id, std::uint64_t bytes);
    void add(const LedgerItem& item) { add(item.id, item.bytes); }
    // Bytes and count of the items that counted so far.
    UnledgeredBytes result() const { return out_; }

private:
    struct Seen;
    const RetainedLedger& ledger_;
    std::unique_ptr<Seen> seen_;
    UnledgeredBytes out_;
};

// A prepared graph's items as its pricing walks them: its optional own item, each shared
// entry of its map (charged what the entry stores), then its inline items (at most two).
UnledgeredBytes prepared_graph_unseen_cost(const RetainedLedger& ledger, const std::optional<LedgerItem>& own,
                                           std::span<const LedgerItem> shared_entries,
                                           std::span<const LedgerItem> inline_items);

// The ledger id of a shared object: the address of its payload.
template <class T>
std::uint64_t payload_id(const T* payload) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(payload));
}

// The charge of a load reservation: its key text, its text buffer and the estimates of
// the two JSON documents it keeps (absent: 0). Saturates, so that a charge too large to
// count is refused by admission rather than wrapped.
std::uint64_t reservation_entry_bytes(std::uint64_t key_bytes, std::uint64_t buffer_bytes,
                                      const value::Value* first, const value::Value* second);

}  // namespace rz::core::ledger
