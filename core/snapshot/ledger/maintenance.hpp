// The owner's housekeeping pass. There is no timer: every operation that admits bytes or
// reads retained state locks the owner's state and runs maintain_retained_ledger with the
// current time first, so that what it admits against sees only live bytes. The pass takes
// every due entry out of every table that carries a deadline or an idle period and
// releases what the entry held in the retained ledger; it reports nothing.
//
// The pass works on the owner's state through the members it names (each step runs for
// the members the state has in the types below; maintained_steps says which, and the
// owner asserts with maintenance_covers that each step is run or listed as done elsewhere):
//   ledger (RetainedLedger), generations (GenerationStore), classifications
//   (ClassificationRecords), handle_tombstones (HandleTombstones), sources
//   (SourceTables), exposed_leases (ExposedLeases), prepared_graphs (PreparedGraphTable),
//   prepared_query_cursors, prepared_builds (PreparedBuildTable), graph_cursors,
//   discovery_cursors, discovery_checkpoints, resolution_cursors, locations (LocationIndex),
//   location_cursors, leases, reservations, projection_cursors, warm_memberships
//   (WarmMembershipTable);
// and, found by argument-dependent lookup when the state's namespace declares them, the
// hooks detach_expired_owned_nodes(state, now), take_due_classified_snapshots(state, now)
// and release_graph_holdings(state, cursor).
//
// An entry is due when a deadline of it is at or before now. Entries of the plain cursor
// tables name their deadlines `expires_unix_ms` and/or `deadline_unix_ms` (data members
// or functions, the value itself or through a pointer), a reservation also
// `absolute_deadline_unix_ms`: any one due makes the entry due. A prepared query cursor
// is released when its `expires_unix_ms` is due and leaves a tombstone when its
// `deadline_unix_ms` is due as well; it offers reservation_token() (empty or a token
// text) and tombstone_text(). A reservation offers loading_identity() (a pointer: null,
// or the identity of the source it loads) and a load record identity(); a load pinned by
// a live reservation is kept until its deadline.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/expiry.hpp"
#include "core/snapshot/ledger/generations.hpp"
#include "core/snapshot/ledger/holdings.hpp"
#include "core/snapshot/ledger/leases.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/sources.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::ledger {

// ---- Handle tombstones ----

inline constexpr std::uint64_t kHandleTombstoneLimit = 1024;
inline constexpr std::uint64_t kHandleTombstoneMs = 5'000;

// What is left of a released prepared query cursor for a short while.
struct HandleTombstone {
    std::string text;
    std::uint64_t deadline_unix_ms = 0;
};
struct HandleTombstoneBytes {
    std::uint64_t operator()(const HandleTombstone& t) const { return support::text_bytes(t.text); }
};
// One slot of the handle-tombstone table. Accounting unit, not sizeof.
inline constexpr std::uint64_t kHandleTombstoneTableSlotBytes = 80;
using HandleTombstones = LedgeredTable<std::string, HandleTombstone, HandleTombstoneBytes>;

inline HandleTombstones make_handle_tombstones() { return HandleTombstones(kHandleTombstoneTableSlotBytes); }

// Records a tombstone due 5 s after now; a table already holding 1,024 first loses the
// tombstone with the earliest deadline (the first in table order among equals).
void record_handle_tombstone(HandleTombstones& tombstones, std::string key, std::string text,
                             std::uint64_t now_unix_ms);

// Takes out every tombstone whose deadline is at or before now.
void take_due_tombstones(HandleTombstones& tombstones, std::uint64_t now_unix_ms);

// ---- Location index ----

// A located session: its path and the deadline stored for its key.
struct LocationEntry {
    std::string path;
    std::uint64_t deadline_unix_ms = 0;
};
struct LocationEntryBytes {
    std::uint64_t operator()(const LocationEntry& e) const { return support::text_bytes(e.path); }
};

// Location keys with a heap of (deadline, key copy) items that may be stale.
// One slot of the location index's key table. Accounting unit, not sizeof.
inline constexpr std::uint64_t kLocationKeySlotBytes = 80;
struct LocationIndex {
    LedgeredTable<std::string, LocationEntry, LocationEntryBytes> keys{kLocationKeySlotBytes};
    TextExpiryHeap heap{kTextHeapItemBytes};

    std::uint64_t accounted_bytes() const {
        return support::saturating_add(heap.accounted_bytes(), keys.slot_charge());
    }
};

// Indexes (or re-indexes) a key with its path and deadline; the heap is rebuilt from the
// keys when it passes twice their number.
void index_location(LocationIndex& index, std::string key, std::string path, std::uint64_t deadline_unix_ms);

// Takes out every key whose stored deadline is at or before now; stale heap items of a
// key with a later stored deadline are pushed again with it.
void expire_locations(LocationIndex& index, std::uint64_t now_unix_ms);

// ---- Due rules ----

namespace detail {

template <class V>
decltype(auto) held_value(const V& v) {
    if constexpr (requires { *v; v == nullptr; }) return *v;
    else return (v);
}

template <class V>
std::optional<std::uint64_t> expires_of(const V& v) {
    if constexpr (requires { { v.expires_unix_ms() } -> std::convertible_to<std::uint64_t>; })
        return static_cast<std::uint64_t>(v.expires_unix_ms());
    else if constexpr (requires { { v.expires_unix_ms } -> std::convertible_to<std::uint64_t>; })
        return static_cast<std::uint64_t>(v.expires_unix_ms);
    else return std::nullopt;
}
template <class V>
std::optional<std::uint64_t> deadline_of(const V& v) {
    if constexpr (requires { { v.deadline_unix_ms() } -> std::convertible_to<std::uint64_t>; })
        return static_cast<std::uint64_t>(v.deadline_unix_ms());
    else if constexpr (requires { { v.deadline_unix_ms } -> std::convertible_to<std::uint64_t>; })
        return static_cast<std::uint64_t>(v.deadline_unix_ms);
    else return std::nullopt;
}

// A reservation's second deadline.
template <class V>
std::optional<std::uint64_t> absolute_deadline_of(const V& v) {
    if constexpr (requires { { v.absolute_deadline_unix_ms } -> std::convertible_to<std::uint64_t>; })
        return static_cast<std::uint64_t>(v.absolute_deadline_unix_ms);
    else return std::nullopt;
}

template <class V>
concept HasDeadline = requires(const V& v) {
    { v.absolute_deadline_unix_ms } -> std::convertible_to<std::uint64_t>;
} || requires(const V& v) {
    { v.expires_unix_ms() } -> std::convertible_to<std::uint64_t>;
} || requires(const V& v) {
    { v.expires_unix_ms } -> std::convertible_to<std::uint64_t>;
} || requires(const V& v) {
    { v.deadline_unix_ms() } -> std::convertible_to<std::uint64_t>;
} || requires(const V& v) {
    { v.deadline_unix_ms } -> std::convertible_to<std::uint64_t>;
};

// Due when either deadline the entry has is at or before now. An entry kind without a
// deadline does not compile: a misnamed field never leaves an entry swept by nothing.
template <class V>
bool entry_due(const V& held, std::uint64_t now) {
    const auto& v = held_value(held);
    static_assert(HasDeadline<std::remove_cvref_t<decltype(v)>>, "a swept entry names its deadlines");
    const std::optional<std::uint64_t> a = expires_of(v);
    const std::optional<std::uint64_t> b = deadline_of(v);
    const std::optional<std::uint64_t> c = absolute_deadline_of(v);
    return (a && *a <= now) || (b && *b <= now) || (c && *c <= now);
}

// The keys of the entries for which due(value) holds, copied before anything is taken.
template <class Table, class Due>
std::vector<typename Table::key_type> due_keys(const Table& table, Due&& due) {
    std::vector<typename Table::key_type> keys;
    table.for_each([&](const typename Table::key_type& key, const typename Table::mapped_type& value) {
        if (due(value)) keys.push_back(key);
    });
    return keys;
}

template <class Key>
decltype(auto) borrow_key(const Key& key) {
    return KeyTraits<Key>::borrow(key);
}

// Takes out every entry with a due deadline and drops it.
template <class Table>
void take_due_entries(Table& table, std::uint64_t now) {
    for (const auto& key : due_keys(table, [&](const auto& v) { return entry_due(v, now); }))
        table.take(borrow_key(key));
}

template <class S>
void expire_codex_caches(S& tables, std::uint64_t now) {
    tables.codex_recency.take_due(now, [&](const SourceKey& key, std::uint64_t) {
        // The recency is gone: the raw length leaves the count here, once, and the
        // snapshot's take below finds the key no longer indexed.
        if (const auto* snapshot = tables.snapshots.find(key)) debit_total(tables.raw_codex_bytes, raw_length_of(*snapshot));
        tables.snapshots.take(key);
    });
}

template <class S>
void expire_prepared_graphs(S& s, std::uint64_t now) {
    using Table = std::decay_t<decltype(s.prepared_graphs)>;
    std::vector<typename Table::key_type> keys;
    s.prepared_graphs.for_each([&](const std::string& key, const typename Table::mapped_type& graph) {
        const std::uint64_t deadline = graph->lock()->deadline_unix_ms();
        if (deadline <= now) keys.push_back(key);
    });
    std::vector<typename Table::mapped_type> taken;
    for (const std::string& key : keys)
        if (auto graph = s.prepared_graphs.take(key)) taken.push_back(std::move(*graph));
    for (auto& graph : taken) release_prepared_graph_items(s.ledger, *graph);
}

template <class S>
void expire_prepared_query_cursors(S& s, std::uint64_t now) {
    const auto keys = due_keys(s.prepared_query_cursors, [&](const auto& held) {
        const std::optional<std::uint64_t> release = expires_of(held_value(held));
        RZ_ASSERT(release.has_value(), "a prepared query cursor has a release deadline");
        return *release <= now;
    });
    for (const std::string& key : keys) {
        auto cursor = s.prepared_query_cursors.take(key);
        if (!cursor) continue;
        auto& c = *cursor;
        if constexpr (requires { s.reservations; }) {
            if (const auto token = held_value(c).reservation_token()) s.reservations.take(std::string_view(*token));
        }
        const std::optional<std::uint64_t> second = deadline_of(held_value(c));
        if constexpr (requires { take_due_tombstones(s.handle_tombstones, now); }) {
            if (second && *second <= now)
                record_handle_tombstone(s.handle_tombstones, key, std::string(held_value(c).tombstone_text()), now);
        }
    }
}

template <class S>
void expire_prepared_builds(S& s, std::uint64_t now) {
    for (const std::string& key : due_keys(s.prepared_builds, [&](const auto& b) { return entry_due(b, now); }))
        take_prepared_build(s.prepared_builds, s.ledger, key);
}

template <class S>
void expire_graph_cursors(S& s, std::uint64_t now) {
    for (const std::string& key : due_keys(s.graph_cursors, [&](const auto& c) { return entry_due(c, now); })) {
        auto cursor = s.graph_cursors.take(key);
        if (cursor) release_graph_holdings(s, std::move(*cursor));
    }
}

template <class S>
void expire_warm_memberships(S& s, std::uint64_t now) {
    const auto keys = due_keys(s.warm_memberships, [&](const auto& m) { return entry_due(m, now); });
    std::vector<std::uint64_t> ids;
    for (const std::string& key : keys) {
        auto membership = s.warm_memberships.take(key);
        if (!membership) continue;
        for (const LedgerItem& item : std::array<LedgerItem, 2>(membership->ledger_items())) ids.push_back(item.id);
    }
    for (std::uint64_t id : ids) release_ledger_entry(s.ledger, id);
}

// The identities the remaining reservations are loading.
template <class S>
    requires requires(const S& s, const typename std::decay_t<decltype(s.reservations)>::mapped_type& r) {
        held_value(r).loading_identity();
    }
auto pinned_sources(const S& s) {
    using Reservation = typename std::decay_t<decltype(s.reservations)>::mapped_type;
    using Identity = std::remove_cvref_t<decltype(*held_value(std::declval<const Reservation&>()).loading_identity())>;
    std::vector<Identity> pinned;
    s.reservations.for_each([&](const auto&, const Reservation& r) {
        if (const auto* identity = held_value(r).loading_identity()) pinned.push_back(*identity);
    });
    return pinned;
}

// Step 20 of a state whose reservations name no source they load.
struct NoPinnedSources {};

// A load's source identity, a member or a function of the load.
template <class Load>
decltype(auto) load_identity(const Load& load) {
    if constexpr (requires { load->identity(); }) return load->identity();
    else return (load->identity);
}

template <class S, class Pinned>
void take_unheld_loads(S& s, std::uint64_t now, const Pinned& pinned) {
    auto& tables = s.sources;
    using Load = typename std::decay_t<decltype(tables.pending_loads)>::mapped_type;
    std::vector<SourceKey> keys;
    tables.pending_loads.for_each([&](const SourceKey& key, const Load& load) {
        if constexpr (!std::is_same_v<Pinned, NoPinnedSources>) {
            const bool is_pinned = std::find(pinned.begin(), pinned.end(), load_identity(load)) != pinned.end();
            if (is_pinned && !entry_due(load, now)) return;
        }
        // Without a pin a load is kept while anything else holds it.
        if (load.use_count() > 1) return;
        keys.push_back(key);
    });
    for (const SourceKey& key : keys) take_pending_load(tables, key);
}

}  // namespace detail

// The steps of the pass, numbered in its order.
enum class MaintenanceStep : std::uint8_t {
    death_events = 1,
    classifications,
    handle_tombstones,
    codex_caches,
    exposed_leases,
    owned_nodes,
    prepared_graphs,
    prepared_query_cursors,
    prepared_builds,
    graph_cursors,
    classified_snapshots,
    discovery_cursors,
    discovery_checkpoints,
    resolution_cursors,
    location_index,
    location_cursors,
    leases,
    reservations,
    projection_cursors,
    pinned_sources,
    warmed_sources,
    warm_memberships,
    pending_loads,
};
inline constexpr std::size_t kMaintenanceSteps = 23;

// Which steps find their table (or hook) in the state S, in step order. The pass runs a
// step exactly when this says so, so the two cannot disagree.
template <class S>
constexpr std::array<bool, kMaintenanceSteps> maintained_steps() {
    return {
        requires(S& s) { apply_death_events(s.generations, s.ledger); },
        requires(S& s) { expire_classification_records(s.classifications, s.ledger, std::uint64_t{}); },
        requires(S& s) { take_due_tombstones(s.handle_tombstones, std::uint64_t{}); },
        requires(S& s) { forget_codex_cache_recency(s.sources, SourceKey{}); },
        requires(S& s) { take_due_exposed_leases(s.exposed_leases, std::uint64_t{}); },
        requires(S& s) { detach_expired_owned_nodes(s, std::uint64_t{}); },
        requires(S& s) { s.prepared_graphs; },
        requires(S& s) { s.prepared_query_cursors; },
        requires(S& s) { s.prepared_builds; },
        requires(S& s) { s.graph_cursors; },
        requires(S& s) { take_due_classified_snapshots(s, std::uint64_t{}); },
        requires(S& s) { s.discovery_cursors; },
        requires(S& s) { s.discovery_checkpoints; },
        requires(S& s) { s.resolution_cursors; },
        requires(S& s) { s.locations; },
        requires(S& s) { s.location_cursors; },
        requires(S& s) { s.leases; },
        requires(S& s) { s.reservations; },
        requires(S& s) { s.projection_cursors; },
        requires(const S& s) { detail::pinned_sources(s); },
        requires(S& s) { take_warmed_source(s.sources, SourceKey{}); },
        requires(S& s) { s.warm_memberships; },
        requires(S& s) { take_pending_load(s.sources, SourceKey{}); },
    };
}

template <class S>
constexpr bool maintains(MaintenanceStep step) {
    return maintained_steps<S>()[static_cast<std::size_t>(step) - 1];
}

// True when every step of the pass either finds its table in S or is listed as done
// elsewhere on purpose, and no listed step finds one (a list that has gone stale). The
// owner asserts it over its state, so a table renamed or never added is a compile error
// instead of a step the pass silently skips.
template <class S>
constexpr bool maintenance_covers(std::span<const MaintenanceStep> delegated) {
    for (std::size_t i = 0; i < kMaintenanceSteps; ++i) {
        const auto step = static_cast<MaintenanceStep>(i + 1);
        const bool listed = std::find(delegated.begin(), delegated.end(), step) != delegated.end();
        if (listed == maintains<S>(step)) return false;
    }
    return true;
}

// A state with every table of the pass.
template <class S>
concept CompleteMaintainedState = maintenance_covers<S>(std::span<const MaintenanceStep>());

// The pass, in its fixed order; each step works on what the previous ones left. Called
// with the owner's state lock held.
template <class S>
void maintain_retained_ledger(S& s, std::uint64_t now_unix_ms) {
    using enum MaintenanceStep;
    const std::uint64_t now = now_unix_ms;
    // 1. Chunk and generation deaths.
    if constexpr (maintains<S>(death_events)) apply_death_events(s.generations, s.ledger);
    // 2. Idle classification records.
    if constexpr (maintains<S>(classifications)) expire_classification_records(s.classifications, s.ledger, now);
    // 3. Handle tombstones.
    if constexpr (maintains<S>(handle_tombstones)) take_due_tombstones(s.handle_tombstones, now);
    // 4. Idle raw Codex caches and their source snapshots.
    if constexpr (maintains<S>(codex_caches)) detail::expire_codex_caches(s.sources, now);
    // 5. Exposed leases, through their deadline index.
    if constexpr (maintains<S>(exposed_leases)) take_due_exposed_leases(s.exposed_leases, now);
    // 6. Owned projection nodes.
    if constexpr (maintains<S>(owned_nodes)) detach_expired_owned_nodes(s, now);
    // 7. Prepared graphs (each deadline read under the graph's own lock).
    if constexpr (maintains<S>(prepared_graphs)) detail::expire_prepared_graphs(s, now);
    // 8. Prepared query cursors, their reservations and tombstones.
    if constexpr (maintains<S>(prepared_query_cursors)) detail::expire_prepared_query_cursors(s, now);
    // 9. Parked graph builds.
    if constexpr (maintains<S>(prepared_builds)) detail::expire_prepared_builds(s, now);
    // 10. Graph cursors and their holdings.
    if constexpr (maintains<S>(graph_cursors)) detail::expire_graph_cursors(s, now);
    // 11. Classified snapshots that are due or finished.
    if constexpr (maintains<S>(classified_snapshots)) take_due_classified_snapshots(s, now);
    // 12-14. Discovery cursors and checkpoints, resolution cursors.
    if constexpr (maintains<S>(discovery_cursors)) detail::take_due_entries(s.discovery_cursors, now);
    if constexpr (maintains<S>(discovery_checkpoints)) detail::take_due_entries(s.discovery_checkpoints, now);
    if constexpr (maintains<S>(resolution_cursors)) detail::take_due_entries(s.resolution_cursors, now);
    // 15. The location index.
    if constexpr (maintains<S>(location_index)) expire_locations(s.locations, now);
    // 16-19. Location cursors, leases, reservations, projection cursors.
    if constexpr (maintains<S>(location_cursors)) detail::take_due_entries(s.location_cursors, now);
    if constexpr (maintains<S>(leases)) detail::take_due_entries(s.leases, now);
    if constexpr (maintains<S>(reservations)) detail::take_due_entries(s.reservations, now);
    if constexpr (maintains<S>(projection_cursors)) detail::take_due_entries(s.projection_cursors, now);
    if constexpr (requires { s.classifier_cursors; }) {
        // A cursor's activity entry leaves the ledger with it.
        const auto due = [&](const auto& v) { return detail::entry_due(v, now); };
        for (const auto& key : detail::due_keys(s.classifier_cursors, due))
            take_classifier_cursor(s.classifier_cursors, s.ledger, key);
    }
    // 20. The sources the remaining reservations are loading.
    const auto pinned = [&] {
        if constexpr (maintains<S>(pinned_sources)) return detail::pinned_sources(std::as_const(s));
        else return detail::NoPinnedSources{};
    }();
    // 21. Idle warmed sources.
    if constexpr (maintains<S>(warmed_sources)) s.sources.warmed.take_due(now, [](auto&&, auto&&) {});
    // 22. Warm memberships.
    if constexpr (maintains<S>(warm_memberships)) detail::expire_warm_memberships(s, now);
    // 23. Pending loads that nothing else holds, unless a live reservation pins them.
    if constexpr (maintains<S>(pending_loads)) detail::take_unheld_loads(s, now, pinned);
}

}  // namespace rz::core::ledger
