// Exposed leases: the table and its ordered deadline index move together, so a handle is
// indexed exactly when it is exposed, with the same deadline.
#include "core/snapshot/ledger/leases.hpp"

#include "core/value/size_estimate.hpp"

namespace rz::core::ledger {

std::uint64_t lease_value_bytes(const std::array<std::string_view, 3>& texts, const value::Value& value) {
    std::uint64_t n = value::estimate_value_bytes(value);
    // Saturates, so an oversized lease is charged the maximum rather than a small wrapped sum.
    for (std::string_view text : texts) n = support::saturating_add(n, support::text_bytes(text));
    return n;
}

std::uint64_t exposed_lease_bytes(const ExposedLease& lease) {
    support::ByteEstimate e;
    e.add(80).add(support::text_bytes(lease.text));
    e.add(support::list_bytes(lease.texts.size(), support::kTextSlotBytes));
    for (const std::string& text : lease.texts) e.add(support::text_bytes(text));
    if (lease.optional_text) e.add(support::text_bytes(*lease.optional_text));
    // One check covers every sum above: if any did not fit 64 bits, the lease is charged the
    // maximum.
    return e.fits ? e.bytes : support::kU64Max;
}

std::vector<std::pair<std::uint64_t, std::string>> ExposedLeases::index_in_order() const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const IndexEntry& entry : index_) out.emplace_back(entry.deadline_unix_ms, *entry.handle);
    return out;
}

void expose_lease(ExposedLeases& leases, SharedText handle, ExposedLease lease) {
    RZ_ASSERT(handle != nullptr, "an exposed lease has a handle");
    // The old index entry sits under the old deadline, so it must go before the new one is added.
    // Re-exposing a handle due at 100 with deadline 200 would otherwise index it twice, and the
    // second entry to come due would find no lease in the table.
    take_exposed_lease_indexed(leases, *handle);
    const auto [at, added] = leases.index_.insert({lease.deadline_unix_ms, handle});
    RZ_ASSERT(added, "one deadline per indexed key");
    leases.table_.insert(std::move(handle), std::move(lease));
}

std::optional<ExposedLease> take_exposed_lease_indexed(ExposedLeases& leases, std::string_view handle) {
    std::optional<ExposedLease> lease = leases.table_.take(handle);
    if (!lease) return std::nullopt;
    // The index sorts by deadline first, so the removed lease's own deadline is needed to find its
    // entry.
    const auto at = leases.index_.find(ExposedLeases::Probe{lease->deadline_unix_ms, handle});
    RZ_ASSERT(at != leases.index_.end(), "balanced deadline index");
    leases.index_.erase(at);
    return lease;
}

void presize_exposures(ExposedLeases& leases, std::uint64_t n) { leases.table_.reserve_slots(n); }

std::uint64_t presized_exposure_memory_bytes(std::uint64_t n) {
    // Counts buckets only, not the handles' texts or the deadline index.
    const std::uint64_t buckets = support::buckets_for_capacity(support::predicted_capacity(n));
    return support::saturating_mul(buckets, ExposedLeases::bucket_memory_bytes());
}

void evict_earliest_exposed_lease(ExposedLeases& leases) {
    if (leases.index_.empty()) return;
    const SharedText first = leases.index_.begin()->handle;
    take_exposed_lease_indexed(leases, *first);
}

void take_due_exposed_leases(ExposedLeases& leases, std::uint64_t now_unix_ms) {
    // The earliest deadline is always in front, so the walk stops at the first later one: with
    // 100, 200 and 300 at now = 200, only 300 stays.
    while (!leases.index_.empty() && leases.index_.begin()->deadline_unix_ms <= now_unix_ms) {
        // Keeps the text alive, since erasing the index entry drops that entry's reference before
        // the table lookup reads it.
        const SharedText handle = leases.index_.begin()->handle;
        leases.index_.erase(leases.index_.begin());
        const bool held = leases.table_.take(*handle).has_value();
        RZ_ASSERT(held, "indexed delivery");
    }
}

void evict_for_exposure(ExposedLeases& leases, std::uint64_t max_leases) {
    // Evicts at most one: with max_leases = 2, a table of 8 drops to 7, and the next exposure
    // refills it to 8.
    if (leases.size() >= support::saturating_mul(max_leases, 4)) evict_earliest_exposed_lease(leases);
}

}  // namespace rz::core::ledger
