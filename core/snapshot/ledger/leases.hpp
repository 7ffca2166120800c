// What clients hold tokens for between requests, in ledgered tables: exposed leases with
// their deadline index, classifier cursors and installed registries, each with the shared
// parts it retains in the retained ledger. Used only under the owner's state lock.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/value.hpp"

namespace rz::core::ledger {

// A text shared by the exposed-lease table and its deadline index (no copy for the index).
using SharedText = std::shared_ptr<const std::string>;

template <>
struct KeyTraits<SharedText> {
    using Borrowed = std::string_view;
    static constexpr bool kKeepsHash = true;
    static Borrowed borrow(const SharedText& k) { return *k; }
    static std::uint64_t hash(Borrowed k) { return KeyTraits<std::string>::hash(k); }
    static bool equal(const SharedText& k, Borrowed b) { return *k == b; }
    static std::uint64_t text_bytes(Borrowed k) { return support::text_bytes(k); }
};

// ---- Leases and load reservations ----

// A lease (the owner's record) offers its three owned texts and its JSON value; its entry
// is charged its key text and, as value bytes, the three texts and the value's estimate.
template <class L>
concept RetainedLease = requires(const L& l) {
    { l.owned_texts() } -> std::convertible_to<std::array<std::string_view, 3>>;
    { l.value() } -> std::convertible_to<const value::Value&>;
};

std::uint64_t lease_value_bytes(const std::array<std::string_view, 3>& texts, const value::Value& value);

struct LeaseBytes {
    template <RetainedLease L>
    std::uint64_t operator()(const L& lease) const {
        return lease_value_bytes(lease.owned_texts(), lease.value());
    }
};

// One slot of the lease table. Accounting unit, not sizeof (as every slot charge here).
inline constexpr std::uint64_t kLeaseTableSlotBytes = 160;

template <RetainedLease L>
using LeaseTable = LedgeredTable<std::string, L, LeaseBytes>;

template <RetainedLease L>
LeaseTable<L> make_lease_table() {
    return LeaseTable<L>(kLeaseTableSlotBytes);
}

// The slot growth one more lease costs, asked before the lease id is known.
template <RetainedLease L>
std::uint64_t lease_table_growth_bytes(const LeaseTable<L>& leases) {
    return leases.growth_cost(1);
}

template <RetainedLease L>
std::optional<L> insert_lease(LeaseTable<L>& leases, std::string lease_id, L lease) {
    return leases.insert(std::move(lease_id), std::move(lease));
}

// A load reservation (the owner's record) offers its text buffer's bytes and its two JSON
// documents (either may be absent).
template <class R>
concept LoadReservation = requires(const R& r) {
    { r.buffer_bytes() } -> std::convertible_to<std::uint64_t>;
    { r.first_document() } -> std::convertible_to<const value::Value*>;
    { r.second_document() } -> std::convertible_to<const value::Value*>;
};

// The entry's key bytes carry the token's text and its value bytes the rest, so that the
// whole charge is reservation_entry_bytes with the token counted once.
struct ReservationBytes {
    template <LoadReservation R>
    std::uint64_t operator()(const R& r) const {
        return reservation_entry_bytes(0, r.buffer_bytes(), r.first_document(), r.second_document());
    }
};

// One slot of the load-reservation table.
inline constexpr std::uint64_t kLoadReservationTableSlotBytes = 240;

template <LoadReservation R>
using ReservationTable = LedgeredTable<std::string, R, ReservationBytes>;

template <LoadReservation R>
ReservationTable<R> make_reservation_table() {
    return ReservationTable<R>(kLoadReservationTableSlotBytes);
}

template <LoadReservation R>
std::optional<R> insert_reservation(ReservationTable<R>& reservations, std::string token, R reservation) {
    reservations.reserve_slot(token);
    return reservations.insert(std::move(token), std::move(reservation));
}

// ---- Exposed leases ----

// What a reply that handed a lease out recorded for it; only the texts' lengths matter here.
struct ExposedLease {
    std::string text;
    std::vector<std::string> texts;
    std::optional<std::string> optional_text;
    std::uint64_t deadline_unix_ms = 0;
};

// 80 + the first text + 24 per slot of the text list and its texts + the optional text.
std::uint64_t exposed_lease_bytes(const ExposedLease& lease);

struct ExposedLeaseBytes {
    std::uint64_t operator()(const ExposedLease& lease) const { return exposed_lease_bytes(lease); }
};

// One slot of the exposed-lease (delivery) table, and one entry of its deadline index.
inline constexpr std::uint64_t kExposedLeaseTableSlotBytes = 120;
inline constexpr std::uint64_t kDeadlineIndexEntryBytes = 24;

class ExposedLeases {
public:
    using Table = LedgeredTable<SharedText, ExposedLease, ExposedLeaseBytes, SharedTextKeyCharge>;
    static constexpr std::uint64_t bucket_memory_bytes() { return Table::kBucketMemoryBytes; }

    ExposedLeases() : table_(kExposedLeaseTableSlotBytes) {}

    const Table& table() const { return table_; }
    std::uint64_t size() const { return table_.size(); }
    std::uint64_t index_entries() const { return index_.size(); }
    // The deadline index's charge, counted beside the tables' slot charges.
    std::uint64_t index_bytes() const { return support::saturating_mul(index_.size(), kDeadlineIndexEntryBytes); }
    // The index in order: (deadline, handle) pairs.
    std::vector<std::pair<std::uint64_t, std::string>> index_in_order() const;

private:
    struct IndexEntry {
        std::uint64_t deadline_unix_ms;
        SharedText handle;
    };
    struct Probe {
        std::uint64_t deadline_unix_ms;
        std::string_view handle;
    };
    // By deadline, then by the handle's bytes (a prefix first).
    struct ByDeadline {
        using is_transparent = void;
        static Probe view(const IndexEntry& e) { return {e.deadline_unix_ms, *e.handle}; }
        static Probe view(const Probe& p) { return p; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const Probe x = view(a);
            const Probe y = view(b);
            if (x.deadline_unix_ms != y.deadline_unix_ms) return x.deadline_unix_ms < y.deadline_unix_ms;
            return x.handle < y.handle;
        }
    };

    friend void expose_lease(ExposedLeases&, SharedText, ExposedLease);
    friend std::optional<ExposedLease> take_exposed_lease_indexed(ExposedLeases&, std::string_view);
    friend void evict_earliest_exposed_lease(ExposedLeases&);
    friend void take_due_exposed_leases(ExposedLeases&, std::uint64_t);
    friend void presize_exposures(ExposedLeases&, std::uint64_t);

    Table table_;
    std::set<IndexEntry, ByDeadline> index_;
};

// Records an exposed lease under its handle, replacing any earlier one (one deadline per
// handle).
void expose_lease(ExposedLeases& leases, SharedText handle, ExposedLease lease);

// Removes an exposed lease and its index entry; none for a handle not exposed.
std::optional<ExposedLease> take_exposed_lease_indexed(ExposedLeases& leases, std::string_view handle);

// Makes room for n exposures at once (the owner presizes its delivery table).
void presize_exposures(ExposedLeases& leases, std::uint64_t n);
// The memory the delivery table's buckets take once presized for n entries (saturating).
std::uint64_t presized_exposure_memory_bytes(std::uint64_t n);

// Removes the exposed lease that is due first, if any.
void evict_earliest_exposed_lease(ExposedLeases& leases);

// Removes every exposed lease whose indexed deadline is at or before `now`, with its
// index entry; an indexed handle with no exposed lease is a broken invariant.
void take_due_exposed_leases(ExposedLeases& leases, std::uint64_t now_unix_ms);

// Exposed leases are bounded by four times the lease bound: before each exposure the
// earliest is evicted when the table already holds that many.
void evict_for_exposure(ExposedLeases& leases, std::uint64_t max_leases);

// ---- Classifier cursors ----

// A classifier cursor carries its accounted bytes (computed by its creator), the ledger
// items of its activity entry and its JSON state (whose `lease_id` binds it to a lease).
template <class C>
concept ClassifierCursor = requires(const C& c) {
    { c.accounted_bytes() } -> std::convertible_to<std::uint64_t>;
    { c.ledger_items() } -> std::convertible_to<std::span<const LedgerItem>>;
    { c.state() } -> std::convertible_to<const value::Value&>;
};

struct CursorAccountedBytes {
    template <class C>
    std::uint64_t operator()(const C& c) const {
        return c.accounted_bytes();
    }
};

// No key bytes: a cursor's charge is its own accounted bytes.
// One slot of the classifier-cursor table.
inline constexpr std::uint64_t kClassifierCursorTableSlotBytes = 640;

template <ClassifierCursor C>
using ClassifierCursorTable = LedgeredTable<std::string, C, CursorAccountedBytes, NoKeyCharge>;

template <ClassifierCursor C>
ClassifierCursorTable<C> make_classifier_cursor_table() {
    return ClassifierCursorTable<C>(kClassifierCursorTableSlotBytes);
}

namespace detail {
inline void retain_items(RetainedLedger& ledger, std::span<const LedgerItem> items) {
    reserve_ledger_entries(ledger, unledgered_bytes_of_range(ledger, items).new_ids);
    for (const LedgerItem& item : items) retain_ledger_entry(ledger, item);
}
inline void release_items(RetainedLedger& ledger, std::span<const LedgerItem> items) {
    for (const LedgerItem& item : items) release_ledger_entry(ledger, item.id);
}
}  // namespace detail

// Inserts or replaces the cursor under its token; the new cursor's items are retained
// before the old one's are released, so items common to both stay retained.
template <ClassifierCursor C>
void insert_classifier_cursor(ClassifierCursorTable<C>& cursors, RetainedLedger& ledger, std::string token, C cursor) {
    cursors.reserve_slot(token);
    detail::retain_items(ledger, cursor.ledger_items());
    std::optional<C> old = cursors.insert(std::move(token), std::move(cursor));
    if (old) detail::release_items(ledger, old->ledger_items());
}

template <ClassifierCursor C>
std::optional<C> take_classifier_cursor(ClassifierCursorTable<C>& cursors, RetainedLedger& ledger,
                                        std::string_view token) {
    std::optional<C> cursor = cursors.take(token);
    if (cursor) detail::release_items(ledger, cursor->ledger_items());
    return cursor;
}

// A cursor taken to run the next label page, with the bytes x it hands back to staging:
// its accounted bytes plus those of its items the release left unretained. The caller
// adds x to the staging bytes and to its accounted admission.
template <ClassifierCursor C>
struct LabelCursor {
    C cursor;
    std::uint64_t staged_bytes = 0;
};

template <ClassifierCursor C>
std::optional<LabelCursor<C>> take_label_cursor(ClassifierCursorTable<C>& cursors, RetainedLedger& ledger,
                                                std::string_view token) {
    std::optional<C> cursor = take_classifier_cursor(cursors, ledger, token);
    if (!cursor) return std::nullopt;
    const std::uint64_t unseen = unledgered_bytes_of_range(ledger, cursor->ledger_items()).bytes;
    const std::uint64_t staged = support::saturating_add(cursor->accounted_bytes(), unseen);
    return LabelCursor<C>{std::move(*cursor), staged};
}

// Removes every cursor whose state's `lease_id` is a text equal to the released lease's
// id; their ledger items are released after the walk.
template <ClassifierCursor C>
void take_lease_classifier_cursors(ClassifierCursorTable<C>& cursors, RetainedLedger& ledger,
                                   std::string_view lease_id) {
    std::vector<std::string> bound;
    cursors.for_each([&](const std::string& token, const C& cursor) {
        const value::Value* id = cursor.state().find("lease_id");
        if (id && id->is_string() && id->as_string() == lease_id) bound.push_back(token);
    });
    std::vector<std::uint64_t> ids;
    for (const std::string& token : bound) {
        std::optional<C> cursor = cursors.take(token);
        for (const LedgerItem& item : cursor->ledger_items()) ids.push_back(item.id);
    }
    for (std::uint64_t id : ids) release_ledger_entry(ledger, id);
}

// ---- Registries ----

// An installed tool registry: its accounted bytes and its (id, bytes) items, retained in
// the ledger under the index class.
template <class R>
concept InstalledRegistry = requires(const R& r) {
    { r.accounted_bytes() } -> std::convertible_to<std::uint64_t>;
    { r.ledger_items() } -> std::convertible_to<std::span<const std::pair<std::uint64_t, std::uint64_t>>>;
};

// One slot of the registry table.
inline constexpr std::uint64_t kRegistryTableSlotBytes = 80;

template <InstalledRegistry R>
using RegistryTable = LedgeredTable<std::string, R, CursorAccountedBytes>;

template <InstalledRegistry R>
RegistryTable<R> make_registry_table() {
    return RegistryTable<R>(kRegistryTableSlotBytes);
}

// Installs a registry under its generation, replacing (and releasing) the one there.
template <InstalledRegistry R>
void retain_registry_entries(RegistryTable<R>& registries, RetainedLedger& ledger, std::string generation,
                             R registry) {
    registries.reserve_slot(generation);
    const auto items = std::span<const std::pair<std::uint64_t, std::uint64_t>>(registry.ledger_items());
    reserve_ledger_entries(ledger, unledgered_count_of_range(ledger, items));
    for (const auto& [id, bytes] : items) retain_ledger_entry(ledger, {id, bytes, RetainClass::IndexCapacity});
    std::optional<R> old = registries.insert(std::move(generation), std::move(registry));
    if (!old) return;
    for (const auto& [id, bytes] : old->ledger_items()) release_ledger_entry(ledger, id);
}

}  // namespace rz::core::ledger
