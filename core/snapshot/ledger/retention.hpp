// Putting the prepared-graph service's long-lived results into the owner's state: prepared
// graphs, parked graph builds, warm memberships and the raw Codex caches of freshly
// acquired sources. Each retention prices its whole cost first from the predicted
// capacities, takes what the request's accounted admission still covers out of it (and out
// of the owner's staging bytes), has only the rest admitted, and changes nothing when that
// is refused. Called with the owner's state lock held; `admit` is the owner's storage
// admission of a byte count under that lock.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/ledger/holdings.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/sources.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/result.hpp"

namespace rz::core::ledger {

inline constexpr std::uint64_t kWarmMembershipLimit = 32;
inline constexpr std::uint64_t kRootSelectorLimit = 64;
// A source's raw Codex cache is kept while the source was modified within this long.
inline constexpr __int128 kHotSourceNs = static_cast<__int128>(1'800'000) * 1'000'000;

// The count bound of leases and of what is held like them: max_leases, less the hook
// reserve unless the request's admission is a hook's (saturating at zero).
struct CountLimit {
    std::uint64_t max_leases = 0;
    std::uint64_t reserved_hook_leases = 0;
    bool hook = false;
    std::uint64_t bound() const {
        if (hook) return max_leases;
        return max_leases > reserved_hook_leases ? max_leases - reserved_hook_leases : 0;
    }
};

// What a request has already had admitted (its remaining bytes, mirrored in the owner's
// staging bytes); null when the request holds no admission.
struct HeldAdmission {
    std::uint64_t* remaining = nullptr;
    std::uint64_t* staging = nullptr;
};

// Pays `coverable` + `uncoverable` bytes: min(remaining, coverable) from the held
// admission, the rest through `admit`. The admission is taken from only after `admit`
// succeeded.
template <class Admit>
status::Result<support::Unit> pay_retention(HeldAdmission held, std::uint64_t coverable,
                                                           std::uint64_t uncoverable, Admit&& admit) {
    const std::uint64_t covered = held.remaining ? std::min(*held.remaining, coverable) : 0;
    status::Result<support::Unit> admitted =
        admit(support::saturating_add(coverable - covered, uncoverable));
    if (!admitted) return admitted;
    if (covered > 0) {
        *held.remaining -= covered;
        RZ_ASSERT(held.staging != nullptr && *held.staging >= covered, "balanced retained ledger");
        *held.staging -= covered;
    }
    return support::Unit{};
}

namespace detail {
inline status::Error lease_limit(std::string message) {
    return {std::move(message), status::ErrorKind::lease_limit};
}
inline void retain_new_items(RetainedLedger& ledger, std::uint64_t new_ids, std::span<const LedgerItem> items) {
    reserve_ledger_entries(ledger, new_ids);
    for (const LedgerItem& item : items) retain_ledger_entry(ledger, item);
}
}  // namespace detail

// Stores a prepared graph under its id (replacing, and releasing, one already there) and
// returns the shared graph. The graph's own bytes may be covered by the held admission;
// the ledger's and the table's growth are always admitted.
template <PreparedGraphRecord G, class Admit>
status::Result<SharedPreparedGraph<G>> retain_prepared_graph_entry(
    PreparedGraphTable<G>& graphs, RetainedLedger& ledger, std::string graph_id, G graph, const CountLimit& limit,
    HeldAdmission held, Admit&& admit) {
    if (graphs.size() >= limit.bound()) return detail::lease_limit("prepared graph admission exhausted");
    const PreparedGraphItems parts = graph.ledger_parts();
    const std::vector<LedgerItem> items = parts.all();
    const UnledgeredBytes unseen =
        prepared_graph_unseen_cost(ledger, parts.own, parts.shared_entries, parts.inline_items);
    std::uint64_t graph_bytes = support::saturating_add(graph.accounted_bytes(), support::text_bytes(graph_id));
    graph_bytes = support::saturating_add(graph_bytes, unseen.bytes);
    const std::uint64_t growth =
        support::saturating_add(ledger.growth_bytes(unseen.new_ids), graphs.insert_cost(graph_id));
    if (auto paid = pay_retention(held, graph_bytes, growth, admit); !paid) return std::move(paid).error();
    SharedPreparedGraph<G> shared = make_shared_prepared_graph(std::move(graph));
    {
        const auto locked = shared->lock();
        detail::retain_new_items(ledger, unseen.new_ids, items);
    }
    graphs.reserve_slot(graph_id);
    std::optional<SharedPreparedGraph<G>> old = graphs.insert(std::move(graph_id), shared);
    if (old) release_prepared_graph_items(ledger, **old);
    return shared;
}

// Parks an unfinished graph build under its token (the caller has set its entry deadline);
// an entry already there is replaced and its build state released. The pledge share is
// 184 + the token's length + the build's leading text's length.
template <PreparedBuildRecord B, class Admit>
status::Result<support::Unit> retain_graph_work_entry(PreparedBuildTable<B>& builds,
                                                                     RetainedLedger& ledger, std::string token,
                                                                     B build, std::uint64_t leading_text_bytes,
                                                                     const CountLimit& limit, HeldAdmission held,
                                                                     Admit&& admit) {
    if (builds.size() >= limit.bound()) return detail::lease_limit("prepared build admission exhausted");
    const LedgerItem item = build.state_ledger_item();
    const UnledgeredBytes unseen = unledgered_bytes_of(ledger, item);
    std::uint64_t pledge = support::saturating_add(kContinuationPledgeBytes, support::text_bytes(token));
    pledge = support::saturating_add(pledge, leading_text_bytes);
    support::ByteEstimate cost;
    cost.add(build.accounted_bytes()).add(unseen.bytes).add(pledge);
    cost.add(ledger.growth_bytes(unseen.new_ids)).add(builds.insert_cost(token));
    if (auto paid = pay_retention(held, cost.fits ? cost.bytes : support::kU64Max, 0, admit); !paid) return paid;
    detail::retain_new_items(ledger, unseen.new_ids, std::array<LedgerItem, 1>{item});
    builds.reserve_slot(token);
    const std::string key = token;
    // A replaced build's pledge goes with it, so that the entry carries one pledge.
    if (builds.contains(key)) builds.clear_pledge(key);
    std::optional<B> old = builds.insert(std::move(token), std::move(build));
    if (old) release_ledger_entry(ledger, LedgerItem(old->state_ledger_item()).id);
    builds.pledge(key, pledge);
    return support::Unit{};
}

// Records a warm membership under its key; a present key changes nothing, and a full table
// (32) first loses the membership with the earliest deadline.
template <WarmMembershipRecord M, class Admit>
status::Result<support::Unit> retain_warm_membership_entry(WarmMembershipTable<M>& memberships,
                                                                          RetainedLedger& ledger, std::string key,
                                                                          M membership, HeldAdmission held,
                                                                          Admit&& admit) {
    if (memberships.contains(key)) return support::Unit{};
    if (memberships.size() >= kWarmMembershipLimit) {
        std::optional<std::string> earliest;
        std::uint64_t earliest_deadline = 0;
        memberships.for_each([&](const std::string& k, const M& m) {
            if (!earliest || m.deadline_unix_ms() < earliest_deadline) {
                earliest = k;
                earliest_deadline = m.deadline_unix_ms();
            }
        });
        RZ_ASSERT(earliest.has_value(), "full warm membership cache");
        take_warm_membership(memberships, ledger, std::string(*earliest));
    }
    const std::array<LedgerItem, 2> items = membership.ledger_items();
    const UnledgeredBytes unseen = unledgered_bytes_of_range(ledger, items);
    support::ByteEstimate cost;
    cost.add(unseen.bytes).add(ledger.growth_bytes(unseen.new_ids)).add(memberships.insert_cost(key));
    cost.add(kWarmMembershipFixedBytes).add(support::text_bytes(key)).add(membership.accounted_bytes());
    if (auto paid = pay_retention(held, cost.fits ? cost.bytes : support::kU64Max, 0, admit); !paid) return paid;
    detail::retain_new_items(ledger, unseen.new_ids, items);
    memberships.reserve_slot(key);
    memberships.insert(std::move(key), std::move(membership));
    return support::Unit{};
}

// A prepared graph's root selector result for `selector_key`: the cached one, or `result`
// entered into the graph's cache (at most 64) and retained with its ledger item. The graph
// offers root_selectors(), its TrackedTable of selector key → result, and counts the cached
// results among its ledger items; its table charge is re-measured afterwards.
template <PreparedGraphRecord G, class Result, class Admit>
status::Result<Result> resolve_root_selector_entry(PreparedGraphTable<G>& graphs, RetainedLedger& ledger,
                                                                  std::string_view graph_id, Guarded<G>& graph,
                                                                  std::string selector_key, Result result,
                                                                  const LedgerItem& result_item,
                                                                  std::uint64_t result_bytes, HeldAdmission held,
                                                                  Admit&& admit) {
    if (!graphs.contains(graph_id))
        return status::Error{"prepared graph expired", status::ErrorKind::stale_handle};
    {
        const auto locked = graph.lock();
        auto& cache = locked->root_selectors();
        if (const Result* cached = cache.find(selector_key)) return *cached;
        if (cache.size() >= kRootSelectorLimit)
            return status::Error{"prepared root selector cache exhausted",
                                                status::ErrorKind::incomplete};
        const UnledgeredBytes unseen = unledgered_bytes_of(ledger, result_item);
        support::ByteEstimate cost;
        cost.add(unseen.bytes).add(ledger.growth_bytes(unseen.new_ids)).add(result_bytes);
        cost.add(cache.insert_cost(selector_key));
        if (auto paid = pay_retention(held, cost.fits ? cost.bytes : support::kU64Max, 0, admit); !paid)
            return std::move(paid).error();
        detail::retain_new_items(ledger, unseen.new_ids, std::array<LedgerItem, 1>{result_item});
        cache.reserve_slot(selector_key);
        cache.insert(std::move(selector_key), result);
    }
    if (auto remeasured = graphs.find_for_update(graph_id)) remeasured.end();
    return result;
}

// A source is hot when it was modified at most 30 minutes before now (a modification
// after now counts as hot).
inline bool source_is_hot(__int128 mtime_ns, std::uint64_t now_unix_ms) {
    const __int128 now_ns = static_cast<__int128>(now_unix_ms) * 1'000'000;
    return mtime_ns >= now_ns - kHotSourceNs;
}

// After a source's facts were computed: a hot source whose index cost is admitted keeps its
// raw Codex cache (last use now), and the least recently used caches leave while their raw
// bytes are over the bound; a cold source, or a refused cost, loses it (not reported).
template <PendingLoadRecord L, SourceSnapshotRecord S, class Admit>
void keep_raw_codex_cache(SourceTables<L, S>& tables, const SourceKey& key, bool hot, std::uint64_t now_unix_ms,
                          Admit&& admit) {
    if (hot && admit(codex_cache_index_cost(tables, key)).ok()) {
        touch_codex_cache_recency(tables, key, now_unix_ms);
        trim_raw_codex_caches(tables);
        return;
    }
    forget_codex_cache_recency(tables, key);
    take_source_snapshot(tables, key);
}

}  // namespace rz::core::ledger
