// Granting, validating, borrowing and renewing leases under the state lock, an expiry only
// ever raised and never past its ceiling, and the renew operation.
#include "core/snapshot/service/owner/leases.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/describe.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;

// Keeps a lease from grant to release: it enters the table with its charge measured, is checked
// against handles, has its expiry raised, and is taken out along with what depends on it. Borrow
// and renew work in two holds of the state lock: the handle is resolved first, then the lease is
// validated again in a second hold, where its new expiry is worked out and stored. Functions given
// a SnapshotState rely on the caller's hold of the lock, while those given the owner take it
// themselves or through a function they call.
std::uint64_t lease_fixed_bytes(std::string_view lease_id, std::string_view claimant) {
    return support::saturating_add(support::saturating_add(lease_id.size(), claimant.size()), kLeaseRecordBytes);
}

void insert_granted_lease(SnapshotState& state, std::string lease_id, Lease lease) {
    RZ_ASSERT(!state.leases.contains(lease_id), "a lease id is granted once");
    // Overwrites whatever the caller left in the field. With a 32-byte id and a 10-byte claimant
    // the fixed part is 32 + 10 + 208 = 250, of which 218 is pledged below.
    lease.fixed_bytes = lease_fixed_bytes(lease_id, lease.claimant);
    lease.exposed = false;
    // The id's bytes are the entry's key bytes; the rest of the fixed part is pledged.
    const std::uint64_t pledged = lease.fixed_bytes - std::min<std::uint64_t>(lease.fixed_bytes, lease_id.size());
    // The id is moved into the table by the next call, so a copy is kept to name the entry for the
    // pledge, which needs the entry to be there already.
    const std::string key = lease_id;
    ledger::insert_lease(state.leases, std::move(lease_id), std::move(lease));
    state.leases.pledge(key, pledged);
}

Result<support::Unit> validate_lease_locked(SnapshotOwner& owner, const LeaseHandle& handle,
                                                    const snapshot_budget::CallContext& context) {
    StateLock state = lock_snapshot_state(owner);
    // The lease pointer is dropped here, since it means nothing once the hold ends; the caller
    // learns only that the lease stood at that moment.
    RZ_TRY(validate_lease(owner, *state, handle, context));
    return support::Unit{};
}

Result<toolcall::ToolRegistryHandle> lease_tool_registry(SnapshotOwner& owner, const LeaseHandle& handle,
                                                                 const snapshot_budget::CallContext& context) {
    StateLock state = lock_snapshot_state(owner);
    const Lease* lease = RZ_TRY(validate_lease(owner, *state, handle, context));
    // The return value is built before the lock is released, so the lease is still valid while its
    // registry is read.
    return lease->registry;
}

std::uint64_t extended_expiry(std::uint64_t current, std::uint64_t ceiling, std::uint64_t deadline) {
    // The outer max wins over the ceiling, so an expiry never moves back. With current 500 and
    // ceiling 900, a deadline of 700 gives 700, 1200 gives 900 and 300 leaves 500.
    return std::max(current, std::min(deadline, ceiling));
}

void store_lease_expiry(SnapshotState& state, std::string_view lease_id, std::uint64_t expires_unix_ms) {
    // The entry is changed through an update that end() closes, so that its charge is measured
    // again.
    auto lease = state.leases.find_for_update(lease_id);
    RZ_ASSERT(static_cast<bool>(lease), "validated lease");
    lease->expires_unix_ms = expires_unix_ms;
    lease.end();
}

Result<BorrowedLease> borrow_lease(SnapshotOwner& owner, const LeaseHandle& handle,
                                           const snapshot_budget::CallContext& context, std::uint64_t deadline_unix_ms) {
    // A deadline equal to the present millisecond is already too late, and is refused before the
    // handle is looked at.
    if (deadline_unix_ms <= now_unix_ms())
        return Error{"borrow deadline expired", ErrorKind::deadline};
    LeasedSnapshot resolved = RZ_TRY(resolve_handle_lease(owner, handle, context));
    BorrowedLease out;
    {
        StateLock state = lock_snapshot_state(owner);
        // The resolution's hold has ended, so the lease may have gone or lapsed in between;
        // nothing is written unless it still stands.
        const Lease* lease = RZ_TRY(validate_lease(owner, *state, handle, context));
        const std::uint64_t expiry =
            extended_expiry(lease->expires_unix_ms, lease->deadline_unix_ms, deadline_unix_ms);
        out.classifier = lease->classifier;
        const std::string_view lease_id = RZ_TRY(handle.checked(&LeaseHandleMembers::lease_id));
        store_lease_expiry(*state, lease_id, expiry);
        out.expires_unix_ms = expiry;
        // Only the size of the description written by the resolution is passed on, not the
        // description itself.
        out.description_bytes = snapshot_records::description_accounted_bytes(resolved.description);
    }
    // Reached only when the second check passed. On a failure there the lock is released before
    // the resolved snapshot's reference is dropped, because the lock is the inner local.
    out.snapshot = std::move(resolved.snapshot);
    return out;
}

Result<LeasedSnapshot> borrow_leased_snapshot(SnapshotOwner& owner, const LeaseHandle& handle,
                                                      const snapshot_budget::CallContext& context,
                                                      std::uint64_t deadline_unix_ms) {
    BorrowedLease borrowed = RZ_TRY(borrow_lease(owner, handle, context, deadline_unix_ms));
    const std::string_view lease_id = RZ_TRY(handle.checked(&LeaseHandleMembers::lease_id));
    LeasedSnapshot out;
    // Written anew from the borrow's classifier and raised expiry, as the resolution's description
    // was made before the raise. The snapshot is read here, so it is moved out only afterwards.
    out.description = describe_snapshot(owner, *borrowed.snapshot, borrowed.classifier, lease_id,
                                                 borrowed.expires_unix_ms);
    out.snapshot = std::move(borrowed.snapshot);
    return out;
}

Result<std::uint64_t> resolve_handle_leases(SnapshotOwner& owner, std::span<const value::Value> handles,
                                                    const snapshot_budget::CallContext& context, std::uint64_t deadline_unix_ms) {
    // Each resolution takes and releases the lock on its own, so an early handle can lapse while
    // later ones are resolved; the loop below checks them all again.
    for (const value::Value& handle : handles) RZ_TRY(resolve_handle_lease(owner, handle, context));
    StateLock state = lock_snapshot_state(owner);
    // One instant serves every handle in this hold, so they are all judged against the same clock
    // reading.
    const std::uint64_t now = now_unix_ms();
    // With now 1000, max_lease_ms 500 and a deadline of 2000 the start is 1500, and a lease
    // expiring at 1300 brings it down to 1300. No handles at all yields the start value. No lease
    // is extended.
    std::uint64_t earliest =
        std::min(deadline_unix_ms, support::saturating_add(now, owner.settings.max_lease_ms));
    for (const value::Value& handle : handles) {
        const Lease* lease = RZ_TRY(validate_lease_at(owner, *state, handle, context, now));
        earliest = std::min(earliest, lease->expires_unix_ms);
    }
    return earliest;
}

// ---- The operation "renew" ----

OperationOutcome run_renew(SnapshotOwner& owner, const HandleRequest& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    (void)cancel;
    (void)usage;
    RZ_TRY(request.reached(&HandleMembers::handle));
    const LeaseHandle handle(request.handle);
    // The snapshot does not go into the reply; the call is made for the checks that resolution
    // performs.
    SnapshotHandle snapshot = RZ_TRY(resolve_handle_for_operation(owner, handle, context));
    std::uint64_t expiry = 0;
    {
        StateLock state = lock_snapshot_state(owner);
        const Lease* lease = RZ_TRY(validate_lease(owner, *state, handle, context));
        const std::string_view lease_id = RZ_TRY(handle.checked(&LeaseHandleMembers::lease_id));
        // The addition saturates, so a very large setting cannot wrap to an early time. With now
        // 10000, a setting of 5000 and a lease ceiling of 12000, the expiry becomes 12000, and
        // further renewals leave it there.
        const std::uint64_t wanted = support::saturating_add(now_unix_ms(), owner.settings.max_lease_ms);
        expiry = extended_expiry(lease->expires_unix_ms, lease->deadline_unix_ms, wanted);
        store_lease_expiry(*state, lease_id, expiry);
    }
    return OperationResult{RenewedData{{}, expiry}, std::nullopt, std::nullopt};
}

bool take_lease(SnapshotState& state, std::string_view lease_id) {
    // The id is read again after the entry is gone, so the caller must not pass a view into that
    // entry's own key.
    if (!state.leases.take(lease_id)) return false;
    snapshot_records::detach_owned_nodes_by_lease(state.owned_nodes, lease_id);
    // A label run cannot go on without its lease.
    ledger::take_lease_classifier_cursors(state.classifier_cursors, state.ledger, lease_id);
    return true;
}

bool release_lease_locked(SnapshotState& state, std::string_view lease_id) {
    if (!take_lease(state, lease_id)) return false;
    // Keys are copied out first and the records removed afterwards, so the table is not changed
    // while it is being walked.
    std::vector<std::string> naming;
    state.exposed_leases.table().for_each([&](const ledger::SharedText& key, const ledger::ExposedLease& record) {
        // One mention is enough: a record naming leases A and B is dropped whole when A is
        // released, while B stays in the lease table.
        if (std::find(record.texts.begin(), record.texts.end(), lease_id) != record.texts.end())
            naming.push_back(*key);
    });
    for (const std::string& key : naming) ledger::take_exposed_lease_indexed(state.exposed_leases, key);
    return true;
}

value::Value encode_reply(RenewedData data) { return codec::record_value(kRenewedData, data); }

}  // namespace rz::core::snapshot_service
