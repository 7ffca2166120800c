// The owner's per-source tables, keyed by a source's (device, inode, start offset): the
// loads being acquired (pending loads), the sources kept warm, the published snapshot of
// each source, and the last use of the raw Codex caches those snapshots carry. Their
// values are the owner's records; these tables only count them:
// - pending-load bytes, the sum of 640 + measured + three further terms over the loads
//   the table counts (a load's counted flag says whether it is one of them), less the
//   640 and the further terms of a load whose pledge a reply's exposure took over;
// - raw Codex bytes, the raw lengths of the source snapshots whose key is also in the
//   recency table, adjusted by every insert and take of either table.
// Used only under the owner's state lock, except a load's measured bytes, which loading
// work updates atomically.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/expiry.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::ledger {

// Fixed part of a pending load's charge. Accounting unit, not sizeof.
inline constexpr std::uint64_t kPendingLoadFixedBytes = 640;

// Raw Codex caches are kept while their raw lengths sum to at most this.
inline constexpr std::uint64_t kRawCodexCacheBound = 134'217'728;

// The counting part of a load record, shared with the loading work.
struct PendingLoadAccounting {
    std::atomic<bool> counted{false};
    std::atomic<std::uint64_t> measured_bytes{0};
    // Its own record (the fixed part and its texts) is charged to an exposure record.
    std::atomic<bool> pledge_taken{false};
};

// A load record offers its accounting and its three further byte terms (set by the
// acquisition that builds it).
template <class L>
concept PendingLoadRecord = requires(const L& l) {
    { l.pending_accounting() } -> std::same_as<PendingLoadAccounting&>;
    { l.further_bytes() } -> std::convertible_to<std::array<std::uint64_t, 3>>;
};

// A published source snapshot offers the raw length of its raw Codex cache (0: none).
template <class S>
concept SourceSnapshotRecord = requires(const S& s) {
    { s.raw_codex_bytes() } -> std::convertible_to<std::uint64_t>;
};

struct RecencyLastUse {
    std::uint64_t operator()(std::uint64_t last_use_unix_ms) const { return last_use_unix_ms; }
};

// The Codex cache recency table (source key → last use) with its expiry index.
// One slot of the raw Codex caches' recency table. Accounting unit, not sizeof.
inline constexpr std::uint64_t kCodexCacheRecencyTableSlotBytes = 32;
using CodexCacheIndex = ExpiryIndex<SourceKey, std::uint64_t, TrackedTable<SourceKey, std::uint64_t>, RecencyLastUse>;

inline CodexCacheIndex make_codex_cache_index() {
    return CodexCacheIndex(TrackedTable<SourceKey, std::uint64_t>(kCodexCacheRecencyTableSlotBytes),
                           kIdentityHeapItemBytes);
}

// The record types need not be complete where the tables are declared (the owner's state
// names its load record before defining it); the functions below check them.
// One slot of the pending-load table and of the source-snapshot table. Accounting units,
// not sizeof.
inline constexpr std::uint64_t kPendingLoadTableSlotBytes = 32;
inline constexpr std::uint64_t kSourceSnapshotTableSlotBytes = 32;

template <class L, class S>
struct SourceTables {
    TrackedTable<SourceKey, std::shared_ptr<L>> pending_loads{kPendingLoadTableSlotBytes};
    std::uint64_t pending_load_bytes = 0;
    WarmedSourceIndex<std::shared_ptr<L>> warmed = make_warmed_source_index<std::shared_ptr<L>>();
    TrackedTable<SourceKey, std::shared_ptr<const S>> snapshots{kSourceSnapshotTableSlotBytes};
    CodexCacheIndex codex_recency = make_codex_cache_index();
    std::uint64_t raw_codex_bytes = 0;
};

// A load's own record: 640 and the three further terms, saturating.
template <PendingLoadRecord L>
std::uint64_t pending_load_pledge(const L& load) {
    std::uint64_t pledge = kPendingLoadFixedBytes;
    for (std::uint64_t term : std::array<std::uint64_t, 3>(load.further_bytes()))
        pledge = support::saturating_add(pledge, term);
    return pledge;
}

// Measured + its own record unless an exposure took that over, saturating (a charge that
// large is refused by admission before the load is entered).
template <PendingLoadRecord L>
std::uint64_t pending_load_charge(const L& load) {
    const std::uint64_t measured = load.pending_accounting().measured_bytes.load();
    if (load.pending_accounting().pledge_taken.load()) return measured;
    return support::saturating_add(pending_load_pledge(load), measured);
}

namespace detail {
inline void debit_total(std::uint64_t& total, std::uint64_t bytes) {
    RZ_ASSERT(total >= bytes, "balanced retained ledger");
    total -= bytes;
}
template <PendingLoadRecord L>
void uncount_load(std::uint64_t& pending_load_bytes, const L& load) {
    load.pending_accounting().counted.store(false);
    debit_total(pending_load_bytes, pending_load_charge(load));
}
}  // namespace detail

// ---- Pending loads ----

// Enters a load and counts it; a load already under the key is uncounted and dropped.
template <PendingLoadRecord L, SourceSnapshotRecord S>
void insert_pending_load(SourceTables<L, S>& tables, const SourceKey& key, std::shared_ptr<L> load) {
    RZ_ASSERT(load != nullptr, "a pending load has a record");
    tables.pending_loads.reserve_slot(key);
    load->pending_accounting().counted.store(true);
    tables.pending_load_bytes = support::saturating_add(tables.pending_load_bytes, pending_load_charge(*load));
    std::optional<std::shared_ptr<L>> old = tables.pending_loads.insert(key, std::move(load));
    if (old && *old) detail::uncount_load(tables.pending_load_bytes, **old);
}

template <PendingLoadRecord L, SourceSnapshotRecord S>
std::optional<std::shared_ptr<L>> take_pending_load(SourceTables<L, S>& tables, const SourceKey& key) {
    std::optional<std::shared_ptr<L>> load = tables.pending_loads.take(key);
    if (load && *load) detail::uncount_load(tables.pending_load_bytes, **load);
    return load;
}

// Replaces a load's measured bytes; the owner's total follows only while the load is
// counted.
template <PendingLoadRecord L, SourceSnapshotRecord S>
void adjust_pending_load_bytes(SourceTables<L, S>& tables, const L& load, std::uint64_t bytes) {
    const std::uint64_t old = load.pending_accounting().measured_bytes.exchange(bytes);
    if (!load.pending_accounting().counted.load()) return;
    detail::debit_total(tables.pending_load_bytes, old);
    tables.pending_load_bytes = support::saturating_add(tables.pending_load_bytes, bytes);
}

// Adds n admitted bytes to a load's measured bytes (saturating); the owner's total follows
// only while the load is counted. Under the state lock, like every change of the count.
template <class L, class S>
void charge_pending_load_bytes(SourceTables<L, S>& tables, PendingLoadAccounting& load, std::uint64_t n) {
    const std::uint64_t old = load.measured_bytes.load();
    const std::uint64_t grown = support::saturating_add(old, n);
    load.measured_bytes.store(grown);
    if (load.counted.load()) tables.pending_load_bytes = support::saturating_add(tables.pending_load_bytes, grown - old);
}

// Takes a counted load's own record out of the count once, for a reply's exposure record
// to be charged instead; its staged bytes stay counted. Zero when there is none to take.
template <PendingLoadRecord L, SourceSnapshotRecord S>
std::uint64_t take_pending_load_pledge(SourceTables<L, S>& tables, const L& load) {
    PendingLoadAccounting& accounting = load.pending_accounting();
    if (!accounting.counted.load() || accounting.pledge_taken.load()) return 0;
    const std::uint64_t pledge = pending_load_pledge(load);
    detail::debit_total(tables.pending_load_bytes, pledge);
    accounting.pledge_taken.store(true);
    return pledge;
}

template <PendingLoadRecord L, SourceSnapshotRecord S>
std::uint64_t source_slot_insert_cost(const SourceTables<L, S>& tables, const SourceKey& key) {
    return tables.pending_loads.insert_cost(key);
}

template <PendingLoadRecord L, SourceSnapshotRecord S>
const std::shared_ptr<L>* find_source_slot(const SourceTables<L, S>& tables, const SourceKey& key) {
    return tables.pending_loads.find(key);
}

// ---- Warmed sources ----

template <PendingLoadRecord L, SourceSnapshotRecord S>
const WarmedSource<std::shared_ptr<L>>* find_warmed_source(const SourceTables<L, S>& tables, const SourceKey& key) {
    return tables.warmed.keys().find(key);
}

template <PendingLoadRecord L, SourceSnapshotRecord S>
std::optional<WarmedSource<std::shared_ptr<L>>> take_warmed_source(SourceTables<L, S>& tables, const SourceKey& key) {
    return tables.warmed.take(key);
}

// ---- Source snapshots and raw Codex caches ----

template <SourceSnapshotRecord S>
std::uint64_t raw_length_of(const std::shared_ptr<const S>& snapshot) {
    return snapshot ? static_cast<std::uint64_t>(snapshot->raw_codex_bytes()) : 0;
}

// Returns the snapshot it replaces, if any.
template <PendingLoadRecord L, SourceSnapshotRecord S>
std::optional<std::shared_ptr<const S>> insert_source_snapshot(SourceTables<L, S>& tables, const SourceKey& key,
                                                               std::shared_ptr<const S> snapshot) {
    tables.snapshots.reserve_slot(key);
    const std::uint64_t added = raw_length_of(snapshot);
    std::optional<std::shared_ptr<const S>> old = tables.snapshots.insert(key, std::move(snapshot));
    if (tables.codex_recency.keys().contains(key)) {
        detail::debit_total(tables.raw_codex_bytes, old ? raw_length_of(*old) : 0);
        tables.raw_codex_bytes = support::saturating_add(tables.raw_codex_bytes, added);
    }
    return old;
}

template <PendingLoadRecord L, SourceSnapshotRecord S>
std::optional<std::shared_ptr<const S>> take_source_snapshot(SourceTables<L, S>& tables, const SourceKey& key) {
    std::optional<std::shared_ptr<const S>> snapshot = tables.snapshots.take(key);
    if (snapshot && tables.codex_recency.keys().contains(key))
        detail::debit_total(tables.raw_codex_bytes, raw_length_of(*snapshot));
    return snapshot;
}

template <PendingLoadRecord L, SourceSnapshotRecord S>
void forget_codex_cache_recency(SourceTables<L, S>& tables, const SourceKey& key) {
    if (!tables.codex_recency.take(key)) return;
    if (const std::shared_ptr<const S>* snapshot = tables.snapshots.find(key))
        detail::debit_total(tables.raw_codex_bytes, raw_length_of(*snapshot));
}

// The bytes indexing a source's raw Codex cache would add: 0 for a key already indexed,
// else 32 × the recency table's slot growth and 32 × the heap's growth for one item.
template <PendingLoadRecord L, SourceSnapshotRecord S>
std::uint64_t codex_cache_index_cost(const SourceTables<L, S>& tables, const SourceKey& key) {
    const CodexCacheIndex& index = tables.codex_recency;
    if (index.keys().contains(key)) return 0;
    return support::saturating_add(index.keys().growth_cost(1), index.heap().growth_bytes(1));
}

// Records a use of a source's raw Codex cache at `now`: a key already indexed moves its
// last use (its old heap item goes stale); a new key starts counting its snapshot's raw
// length. The heap is rebuilt from the keys when its length before the push was at least
// twice their number, a new key counted: the index's own rule (more than twice after the
// push), stated from the other side of the push.
template <PendingLoadRecord L, SourceSnapshotRecord S>
void touch_codex_cache_recency(SourceTables<L, S>& tables, const SourceKey& key, std::uint64_t now_unix_ms) {
    const bool fresh = !tables.codex_recency.keys().contains(key);
    tables.codex_recency.index(key, now_unix_ms);
    if (!fresh) return;
    if (const std::shared_ptr<const S>* snapshot = tables.snapshots.find(key))
        tables.raw_codex_bytes = support::saturating_add(tables.raw_codex_bytes, raw_length_of(*snapshot));
}

// While the raw Codex bytes are over their bound, the least recently used source (the
// first found on ties) loses its recency and its snapshot.
template <PendingLoadRecord L, SourceSnapshotRecord S>
void trim_raw_codex_caches(SourceTables<L, S>& tables) {
    while (tables.raw_codex_bytes > kRawCodexCacheBound) {
        std::optional<SourceKey> oldest;
        std::uint64_t oldest_use = 0;
        tables.codex_recency.keys().for_each([&](const SourceKey& key, const std::uint64_t& last_use) {
            if (!oldest || last_use < oldest_use) {
                oldest = key;
                oldest_use = last_use;
            }
        });
        RZ_ASSERT(oldest.has_value(), "raw codex cache exceeds bound");
        forget_codex_cache_recency(tables, *oldest);
        take_source_snapshot(tables, *oldest);
    }
}

// What the counts must equal (for checks): the raw lengths of the snapshots whose key is
// indexed, and the charges of the counted loads.
template <PendingLoadRecord L, SourceSnapshotRecord S>
std::uint64_t recount_raw_codex_bytes(const SourceTables<L, S>& tables) {
    std::uint64_t sum = 0;
    tables.snapshots.for_each([&](const SourceKey& key, const std::shared_ptr<const S>& snapshot) {
        if (tables.codex_recency.keys().contains(key)) sum = support::saturating_add(sum, raw_length_of(snapshot));
    });
    return sum;
}
template <PendingLoadRecord L, SourceSnapshotRecord S>
std::uint64_t recount_pending_load_bytes(const SourceTables<L, S>& tables) {
    std::uint64_t sum = 0;
    tables.pending_loads.for_each([&](const SourceKey&, const std::shared_ptr<L>& load) {
        if (load && load->pending_accounting().counted.load())
            sum = support::saturating_add(sum, pending_load_charge(*load));
    });
    return sum;
}

}  // namespace rz::core::ledger
