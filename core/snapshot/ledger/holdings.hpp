// What the prepared-graph service holds between requests: prepared graphs (each behind
// its own "prepared graph" lock), warm memberships and parked graph builds. Each holding
// retains its large shared parts (slices, facts, build state) in the retained ledger and
// releases them when it leaves its table. The records are the service's; these tables
// only count them. Used only under the owner's state lock.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/leases.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::ledger {

// Element charges of the two shared slices of a graph or membership. Accounting units,
// not sizeof.
inline constexpr std::uint64_t kSourceSliceElementBytes = support::kSharedSliceElementBytes;
inline constexpr std::uint64_t kEdgeSliceElementBytes = support::kWideSharedSliceElementBytes;
// Fixed part of a warm membership's value charge. Accounting unit, not sizeof.
inline constexpr std::uint64_t kWarmMembershipFixedBytes = 72;

// The slice of source or edge elements (support's shared-slice sizes) + the elements' own
// bytes; a size past 64 bits is a broken invariant (nothing that large was ever admitted).
inline std::uint64_t shared_slice_bytes(std::uint64_t element_bytes, std::uint64_t length,
                                        std::uint64_t elements_own_bytes) {
    RZ_ASSERT(element_bytes == kSourceSliceElementBytes || element_bytes == kEdgeSliceElementBytes,
              "a shared slice holds source or edge elements");
    support::ByteEstimate e;
    e.add(element_bytes == kSourceSliceElementBytes ? support::shared_slice_bytes(length)
                                                    : support::wide_shared_slice_bytes(length));
    e.add(elements_own_bytes);
    RZ_ASSERT(e.fits, "a shared slice's size fits 64 bits");
    return e.bytes;
}

inline LedgerItem shared_slice_item(std::uint64_t id, std::uint64_t element_bytes, std::uint64_t length,
                                    std::uint64_t elements_own_bytes) {
    return {id, shared_slice_bytes(element_bytes, length, elements_own_bytes), RetainClass::Slices};
}

// ---- Prepared graphs ----

// A prepared graph's ledger items in their three parts: its inline items (its two slices),
// its optional own item, and one Facts item per entry of its shared map. `all` lists them
// in that order.
struct PreparedGraphItems {
    std::vector<LedgerItem> inline_items;
    std::optional<LedgerItem> own;
    std::vector<LedgerItem> shared_entries;
    std::vector<LedgerItem> all() const {
        std::vector<LedgerItem> out = inline_items;
        if (own) out.push_back(*own);
        out.insert(out.end(), shared_entries.begin(), shared_entries.end());
        return out;
    }
};

// A prepared graph offers its ledger items in their parts, its accounted bytes and its
// deadline; all read under its lock.
template <class G>
concept PreparedGraphRecord = requires(const G& g) {
    { g.ledger_parts() } -> std::convertible_to<PreparedGraphItems>;
    { g.accounted_bytes() } -> std::convertible_to<std::uint64_t>;
    { g.deadline_unix_ms() } -> std::convertible_to<std::uint64_t>;
};

template <PreparedGraphRecord G>
using SharedPreparedGraph = std::shared_ptr<Guarded<G>>;

template <PreparedGraphRecord G>
SharedPreparedGraph<G> make_shared_prepared_graph(G graph) {
    return std::make_shared<Guarded<G>>("prepared graph", std::move(graph));
}

// A graph is measured under its own lock; the caller holds the state lock only.
struct LockedGraphBytes {
    template <class G>
    std::uint64_t operator()(const std::shared_ptr<Guarded<G>>& graph) const {
        return graph->lock()->accounted_bytes();
    }
};

// One slot of the prepared-graph table. Accounting unit, not sizeof (as the slots below).
inline constexpr std::uint64_t kPreparedGraphTableSlotBytes = 56;

template <PreparedGraphRecord G>
using PreparedGraphTable = LedgeredTable<std::string, SharedPreparedGraph<G>, LockedGraphBytes>;

template <PreparedGraphRecord G>
PreparedGraphTable<G> make_prepared_graph_table() {
    return PreparedGraphTable<G>(kPreparedGraphTableSlotBytes);
}

template <PreparedGraphRecord G>
std::vector<LedgerItem> prepared_graph_ledger_items(Guarded<G>& graph) {
    return graph.lock()->ledger_parts().all();
}

template <PreparedGraphRecord G>
void release_prepared_graph_items(RetainedLedger& ledger, Guarded<G>& graph) {
    const auto locked = graph.lock();
    for (const LedgerItem& item : locked->ledger_parts().all()) release_ledger_entry(ledger, item.id);
}

template <PreparedGraphRecord G>
std::optional<SharedPreparedGraph<G>> release_prepared_graph(PreparedGraphTable<G>& graphs, RetainedLedger& ledger,
                                                             std::string_view handle) {
    std::optional<SharedPreparedGraph<G>> graph = graphs.take(handle);
    if (graph) release_prepared_graph_items(ledger, **graph);
    return graph;
}

template <PreparedGraphRecord G>
const SharedPreparedGraph<G>* find_prepared_graph(const PreparedGraphTable<G>& graphs, std::string_view handle) {
    return graphs.find(handle);
}

// ---- Warm memberships ----

// A warm membership offers the ledger items of its two slices (the 96-byte-element
// slice first), the byte count its builder gives it, and its deadline.
template <class M>
concept WarmMembershipRecord = requires(const M& m) {
    { m.ledger_items() } -> std::convertible_to<std::array<LedgerItem, 2>>;
    { m.accounted_bytes() } -> std::convertible_to<std::uint64_t>;
    { m.deadline_unix_ms() } -> std::convertible_to<std::uint64_t>;
};

struct WarmMembershipBytes {
    template <WarmMembershipRecord M>
    std::uint64_t operator()(const M& m) const {
        return support::saturating_add(kWarmMembershipFixedBytes, m.accounted_bytes());
    }
};

// One slot of the warm-membership table.
inline constexpr std::uint64_t kWarmMembershipTableSlotBytes = 120;

template <WarmMembershipRecord M>
using WarmMembershipTable = LedgeredTable<std::string, M, WarmMembershipBytes>;

template <WarmMembershipRecord M>
WarmMembershipTable<M> make_warm_membership_table() {
    return WarmMembershipTable<M>(kWarmMembershipTableSlotBytes);
}

template <WarmMembershipRecord M>
std::optional<M> take_warm_membership(WarmMembershipTable<M>& memberships, RetainedLedger& ledger,
                                      std::string_view key) {
    std::optional<M> membership = memberships.take(key);
    if (!membership) return std::nullopt;
    for (const LedgerItem& item : std::array<LedgerItem, 2>(membership->ledger_items()))
        release_ledger_entry(ledger, item.id);
    return membership;
}

template <WarmMembershipRecord M>
const M* find_warm_membership(const WarmMembershipTable<M>& memberships, std::string_view key) {
    return memberships.find(key);
}

// ---- Prepared builds ----

// A parked build offers the ledger item of its shared build state (class Facts), its
// accounted bytes and its entry deadline.
template <class B>
concept PreparedBuildRecord = requires(const B& b) {
    { b.state_ledger_item() } -> std::convertible_to<LedgerItem>;
    { b.accounted_bytes() } -> std::convertible_to<std::uint64_t>;
    { b.deadline_unix_ms() } -> std::convertible_to<std::uint64_t>;
};

// One slot of the prepared-build table.
inline constexpr std::uint64_t kPreparedBuildTableSlotBytes = 424;

template <PreparedBuildRecord B>
using PreparedBuildTable = LedgeredTable<std::string, B, CursorAccountedBytes>;

template <PreparedBuildRecord B>
PreparedBuildTable<B> make_prepared_build_table() {
    return PreparedBuildTable<B>(kPreparedBuildTableSlotBytes);
}

template <PreparedBuildRecord B>
std::optional<B> take_prepared_build(PreparedBuildTable<B>& builds, RetainedLedger& ledger, std::string_view token) {
    std::optional<B> build = builds.take(token);
    if (build) release_ledger_entry(ledger, LedgerItem(build->state_ledger_item()).id);
    return build;
}

}  // namespace rz::core::ledger
