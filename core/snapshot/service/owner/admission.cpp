// Admitting bytes against the retained cap, evicting what nothing else holds when they do
// not fit, and the charges that add what was admitted in the same hold of the state lock.
#include "core/snapshot/service/owner/admission.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/snapshot/ledger/arena.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::Result;

namespace {

Error admission_exhausted_error() {
    return {"accounted storage admission exhausted", status::ErrorKind::retained_limit};
}

// The sum saturates instead of wrapping, so a huge n cannot come out as a small total and pass.
// Reaching the limit exactly still fits: with 900 held and a limit of 1000, n = 100 passes and n =
// 101 does not.
bool fits(std::uint64_t total, std::uint64_t n, std::uint64_t limit) {
    return support::saturating_add(total, n) <= limit;
}

// Drops what nothing outside its table holds: classified snapshots only the cache holds,
// current snapshots that no lease names and nothing else holds, then classification
// records only their index holds.
void evict_unheld(SnapshotOwner& owner, SnapshotState& state) {
    {
        auto classified = owner.classified.lock();
        for (auto it = classified->begin(); it != classified->end();) {
            // A use count of 1 means the table's own handle is the last one. The caller holds the
            // state lock here, so the classified table's lock nests inside it, and the enclosing
            // block releases it before the snapshot tables are walked.
            if (it->second.use_count() == 1) it = classified->erase(it);
            else ++it;
        }
    }
    // The views borrow ids from snapshots the leases keep alive, and the set is last read before
    // the first removal below.
    std::unordered_set<std::string_view> leased;
    state.leases.for_each([&](const std::string&, const Lease& lease) {
        if (lease.snapshot) leased.insert(lease.snapshot->snapshot_id);
    });
    std::vector<ledger::SourceKey> unheld;
    state.sources.snapshots.for_each([&](const ledger::SourceKey& key, const SnapshotHandle& snapshot) {
        // Empty handles go too. The id test also spares a snapshot when a lease holds a different
        // object under the same id, which the use count alone would miss. Keys are collected first
        // because removing entries inside for_each would change the table being walked.
        if (!snapshot || (!leased.contains(snapshot->snapshot_id) && snapshot.use_count() == 1)) unheld.push_back(key);
    });
    for (const ledger::SourceKey& key : unheld) ledger::take_source_snapshot(state.sources, key);
    ledger::evict_unheld_classification_records(state.classifications, state.ledger);
}

}  // namespace

Result<bool> read_admission(const snapshot_budget::CallContext& context) {
    const std::string_view admission = RZ_TRY(context.admission());
    // Another text is not an error: it just gets the smaller cap.
    if (admission != "hook") return false;
    return !context.background();
}

std::uint64_t admission_limit(const OwnerSettings& settings, bool foreground_hook) {
    if (foreground_hook) return settings.max_retained_bytes;
    // With a cap of 1000 and a reserve of 200, other work stops at 800 and the last 200 stay free
    // for foreground hooks.
    return support::saturating_sub(settings.max_retained_bytes, settings.reserved_hook_accounted_bytes);
}

Result<support::Unit> admit_storage_bytes(SnapshotOwner& owner, SnapshotState& state,
                                                  const snapshot_budget::CallContext& context, std::uint64_t n) {
    const bool foreground_hook = RZ_TRY(read_admission(context));
    const std::uint64_t limit = admission_limit(owner.settings, foreground_hook);
    // The total is compared even when n is 0, so a context limited to 800 is refused while the
    // owner holds 900.
    if (fits(owner_gauges(state).retained_total_accounted_bytes, n, limit)) return support::Unit{};
    evict_unheld(owner, state);
    // The gauges are read again because the eviction may have lowered the total. What was evicted
    // stays evicted even if the request is then refused.
    if (fits(owner_gauges(state).retained_total_accounted_bytes, n, limit)) return support::Unit{};
    return admission_exhausted_error();
}

Result<support::Unit> pay_from_guard(SnapshotOwner& owner, SnapshotState& state, AdmittedBytes& reservation,
                                             const snapshot_budget::CallContext& context, std::uint64_t need) {
    // The guard's bytes are already in the total, so admitting them again would count them twice.
    // A guard of 300 and a need of 500 pays 300 and admits 200.
    const std::uint64_t paid = std::min(reservation.bytes(), need);
    RZ_TRY(admit_storage_bytes(owner, state, context, need - paid));
    // The hand-over comes after admission, so a refusal leaves the guard as it was.
    reservation.hand_over(state, paid);
    return support::Unit{};
}

Result<AdmittedBytes> admit_accounted_bytes(SnapshotOwner& owner, const snapshot_budget::CallContext& context,
                                                    std::uint64_t n) {
    StateLock state = lock_snapshot_state(owner);
    // Housekeeping runs before the check, so what it releases no longer counts against this
    // request.
    sweep_ledger_now(*state);
    RZ_TRY(admit_storage_bytes(owner, *state, context, n));
    return AdmittedBytes::admit(owner.state, *state, n);
}

Result<support::Unit> charge_reservation_bytes(SnapshotOwner& owner, AdmittedBytes& reservation,
                                                       const snapshot_budget::CallContext& context, std::uint64_t n) {
    // The lock taken below covers this owner's state alone, so a foreign guard must be turned away
    // before its bytes are added here.
    if (!reservation.belongs_to(owner.state))
        return snapshot_budget::invalid_request_error("projection reservation belongs to another owner");
    StateLock state = lock_snapshot_state(owner);
    RZ_TRY(admit_storage_bytes(owner, *state, context, n));
    return reservation.grow(owner.state, *state, n);
}

Result<std::uint64_t> grant_projection_arena_bytes(SnapshotOwner& owner, std::optional<AdmittedBytes>& held,
                                                           const value::Value& context, std::uint64_t need,
                                                           std::uint64_t wanted) {
    if (held && !held->belongs_to(owner.state))
        return snapshot_budget::invalid_request_error("projection reservation belongs to another owner");
    StateLock state = lock_snapshot_state(owner);
    sweep_ledger_now(*state);
    RZ_TRY(admit_storage_bytes(owner, *state, context, need));
    const bool foreground_hook = RZ_TRY(read_admission(context));
    // The total is read after admission, so room made by an eviction counts towards the grant.
    // With a cap of 1000, a reserve of 200 and 700 held, work other than a foreground hook has
    // room for 100, even if it wanted 400.
    const std::uint64_t grant = ledger::projection_arena_grant(
        owner.settings.max_retained_bytes, owner.settings.reserved_hook_accounted_bytes, foreground_hook,
        owner_gauges(*state).retained_total_accounted_bytes, wanted);
    // The guard is created or grown only after admission, so a refusal leaves `held` unchanged.
    if (!held) held.emplace(AdmittedBytes::admit(owner.state, *state, grant));
    else RZ_TRY(held->grow(owner.state, *state, grant));
    return grant;
}

Result<support::Unit> charge_scope_bytes(SnapshotOwner& owner, ledger::PendingLoadAccounting& preparation,
                                                 const snapshot_budget::CallContext& context, std::uint64_t n) {
    // A zero charge returns before the lock and cannot be refused, even while the total is above
    // the cap.
    if (n == 0) return support::Unit{};
    StateLock state = lock_snapshot_state(owner);
    RZ_TRY(admit_storage_bytes(owner, *state, context, n));
    ledger::charge_pending_load_bytes(state->sources, preparation, n);
    return support::Unit{};
}

namespace {
ledger::LedgerItem facts_item(const snapshot_records::PreparedFacts& facts) {
    // The id is taken from the object's address, so holders of one facts object share a ledger
    // entry, while an equal copy would be a separate one.
    return {ledger::payload_id(&facts), facts.accounted, ledger::RetainClass::Facts};
}
}  // namespace

Result<RetainedFacts> retain_owner_entry_bytes(SnapshotOwner& owner, SnapshotState& state, AdmittedBytes* reservation,
                                               const snapshot_budget::CallContext& context,
                                               std::shared_ptr<const snapshot_records::PreparedFacts> facts) {
    if (reservation != nullptr && !reservation->belongs_to(owner.state))
        return snapshot_budget::invalid_request_error("projection reservation belongs to another owner");
    const ledger::LedgerItem item = facts_item(*facts);
    const ledger::UnledgeredBytes unseen = ledger::unledgered_bytes_of(state.ledger, item);
    // With 500 unledgered bytes and a guard of 300, 300 are covered and 200 are admitted along
    // with the ledger's growth. The minimum also keeps the subtraction below from going under
    // zero.
    const std::uint64_t covered = reservation != nullptr ? std::min(unseen.bytes, reservation->bytes()) : 0;
    const std::uint64_t growth = state.ledger.growth_bytes(unseen.new_ids);
    RZ_TRY(admit_storage_bytes(owner, state, context, support::saturating_add(unseen.bytes - covered, growth)));
    ledger::reserve_ledger_entries(state.ledger, unseen.new_ids);
    ledger::retain_ledger_entry(state.ledger, item);
    // The covered bytes are now in the ledger as well, so the guard gives them up. The state lock
    // hides the moment when both count them.
    if (reservation != nullptr) reservation->hand_over(state, covered);
    return RetainedFacts(owner.state, std::move(facts));
}

RetainedFacts retain_facts_entry(SnapshotOwner& owner, SnapshotState& state,
                                 std::shared_ptr<const snapshot_records::PreparedFacts> facts) {
    const ledger::LedgerItem item = facts_item(*facts);
    // Room for new ids is reserved before retaining, as in the admitted path, but nothing here can
    // refuse.
    ledger::reserve_ledger_entries(state.ledger, ledger::unledgered_bytes_of(state.ledger, item).new_ids);
    ledger::retain_ledger_entry(state.ledger, item);
    return RetainedFacts(owner.state, std::move(facts));
}

Result<std::uint64_t> lease_cap_for_context(const SnapshotOwner& owner, const snapshot_budget::CallContext& context) {
    const bool foreground_hook = RZ_TRY(read_admission(context));
    if (foreground_hook) return owner.settings.max_leases;
    // With 64 leases and a reserve of 8, other work may hold 56; a reserve above the maximum
    // leaves 0.
    return support::saturating_sub(owner.settings.max_leases, owner.settings.reserved_hook_leases);
}

status::Result<support::Unit> insert_admitted_reservation(SnapshotOwner& owner, SnapshotState& state,
                                                                        const snapshot_budget::CallContext& context,
                                                                        const std::string& id, ReservationEntry entry) {
    using support::saturating_add;
    // The sizes are read here because the entry is moved into the table below.
    const std::uint64_t pledge = saturating_add(saturating_add(entry.claimant.size(), id.size()), kReservationPledgeBase);
    std::uint64_t bytes = saturating_add(ledger::ReservationBytes{}(entry), pledge);
    // The insertion cost is asked for before the insert, while the table is still in the state the
    // cost describes.
    bytes = saturating_add(bytes, state.reservations.insert_cost(id));
    RZ_TRY(admit_storage_bytes(owner, state, context, bytes));
    ledger::insert_reservation(state.reservations, id, std::move(entry));
    // The pledge is filed under the id, so the entry must already be in the table.
    state.reservations.pledge(id, pledge);
    return support::Unit{};
}

}  // namespace rz::core::snapshot_service
