// Validating a lease handle against the lease table and the caller, resolving it to its
// snapshot, the describe operation, and the comparison of classifier identities.
#include "core/snapshot/service/owner/handles.hpp"

#include <utility>

#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/describe.hpp"
#include "core/snapshot/records/reply_data.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::Result;

// Turns a caller's lease handle into the snapshot it leases, or refuses it. Resolving and
// describing both pass through validate_lease_at, which needs the state lock held because it
// returns a pointer into the lease table. What the caller needs is therefore copied into a
// LeasedSnapshot before the lock ends. Authority is checked twice around that: once without a path
// before the result is used, and once for the snapshot's path, which is known only after the lease
// resolves.
Error lease_claimant_mismatch_text() {
    return Error{"lease does not belong to this claimant or generation",
                         status::ErrorKind::stale_handle};
}

// Compares the handle and context with the lease in turn: epoch, lease id, claimant, registry
// generation, snapshot ids, expiry. Each mismatch gives the same stale_handle error, so a caller
// cannot tell an unknown lease from another claimant's. A field that fails its own check returns
// that check's error instead.
Result<const Lease*> validate_lease_at(const SnapshotOwner& owner, const SnapshotState& state,
                                               const LeaseHandle& handle, const snapshot_budget::CallContext& context,
                                               std::uint64_t now_unix_ms) {
    if (RZ_TRY(handle.checked(&LeaseHandleMembers::owner_epoch)) != owner.owner_epoch)
        return lease_claimant_mismatch_text();
    const Lease* lease = state.leases.find(RZ_TRY(handle.checked(&LeaseHandleMembers::lease_id)));
    if (lease == nullptr) return lease_claimant_mismatch_text();
    if (RZ_TRY(context.claimant()) != lease->claimant) return lease_claimant_mismatch_text();
    if (RZ_TRY(context.registry_generation()) != lease->registry_generation)
        return lease_claimant_mismatch_text();
    const std::string_view snapshot_id = lease->snapshot ? std::string_view(lease->snapshot->snapshot_id) : "";
    if (RZ_TRY(handle.checked(&LeaseHandleMembers::snapshot_id)) != snapshot_id) return lease_claimant_mismatch_text();
    if (RZ_TRY(handle.checked(&LeaseHandleMembers::generation)) != snapshot_id) return lease_claimant_mismatch_text();
    // Expiry is inclusive: a lease expiring at 5000 is already refused when now is 5000.
    if (lease->expires_unix_ms <= now_unix_ms) return lease_claimant_mismatch_text();
    return lease;
}

// Reads the clock itself; a caller that has already taken the time for other work under the same
// lock should pass it to validate_lease_at.
Result<const Lease*> validate_lease(const SnapshotOwner& owner, const SnapshotState& state,
                                            const LeaseHandle& handle, const snapshot_budget::CallContext& context) {
    return validate_lease_at(owner, state, handle, context, now_unix_ms());
}

namespace {

// The resolution, with the description written only when the caller keeps it.
Result<LeasedSnapshot> resolve_lease(SnapshotOwner& owner, const LeaseHandle& handle,
                                             const snapshot_budget::CallContext& context, bool describe) {
    // Refuses an unauthorised caller before the lock is taken or any housekeeping runs.
    RZ_TRY(read_authority(context));
    LeasedSnapshot out;
    {
        StateLock state = lock_snapshot_state(owner);
        // One clock reading serves both housekeeping and validation, so the lease is judged at the
        // same instant as the pass that ran just before.
        const std::uint64_t now = now_unix_ms();
        maintain_retained_ledger(*state, now);
        const Lease* lease = RZ_TRY(validate_lease_at(owner, *state, handle, context, now));
        const std::string_view lease_id = RZ_TRY(handle.checked(&LeaseHandleMembers::lease_id));
        // Copied under the lock because the lease pointer must not be used after this block, while
        // the path check below still needs the snapshot.
        out.snapshot = lease->snapshot;
        if (describe)
            out.description = describe_snapshot(owner, *lease->snapshot, lease->classifier, lease_id,
                                                          lease->expires_unix_ms);
    }
    // Runs after the lock is released; a refusal here discards the resolved snapshot and its
    // description.
    RZ_TRY(read_authority(context, std::string_view(out.snapshot->canonical_path)));
    return out;
}

}  // namespace

Result<LeasedSnapshot> resolve_handle_lease(SnapshotOwner& owner, const LeaseHandle& handle,
                                                    const snapshot_budget::CallContext& context) {
    return resolve_lease(owner, handle, context, true);
}

// Same checks as resolve_handle_lease, but skips building a description that would be thrown away.
Result<SnapshotHandle> resolve_handle_for_operation(SnapshotOwner& owner, const LeaseHandle& handle,
                                                            const snapshot_budget::CallContext& context) {
    LeasedSnapshot leased = RZ_TRY(resolve_lease(owner, handle, context, false));
    return std::move(leased.snapshot);
}

// Only id and version count; other differences between the two values are ignored. Versions are
// read only when the ids match, so a malformed version goes unreported for classifiers with
// different ids.
Result<bool> same_classifier_identity(const value::Value& a, const value::Value& b) {
    const ClassifierIdentity first(a);
    const ClassifierIdentity second(b);
    const std::string_view id_a = RZ_TRY(first.checked(&ClassifierMembers::id));
    const std::string_view id_b = RZ_TRY(second.checked(&ClassifierMembers::id));
    if (id_a != id_b) return false;
    const std::string_view version_a = RZ_TRY(first.checked(&ClassifierMembers::version));
    return version_a == RZ_TRY(second.checked(&ClassifierMembers::version));
}

// Makes the same two checks, in the same order, that describe_lease makes before it uses a lease,
// so a true answer means describe would get as far as the lease.
bool describe_reads_lease(const HandleRequest& request, const snapshot_budget::CallContext& context) {
    return request.reached(&HandleMembers::handle).ok() && read_authority(context).ok();
}

// The caller must hold the state lock for the whole call. No housekeeping runs here, but an
// expired lease is still refused by its own expiry time.
Result<LeasedSnapshot> read_described_lease(const SnapshotOwner& owner, const SnapshotState& state,
                                            const HandleRequest& request, const snapshot_budget::CallContext& context) {
    const LeaseHandle handle(request.handle);
    const Lease* lease = RZ_TRY(validate_lease(owner, state, handle, context));
    const std::string_view lease_id = RZ_TRY(handle.checked(&LeaseHandleMembers::lease_id));
    LeasedSnapshot out;
    out.snapshot = lease->snapshot;
    out.description = describe_snapshot(owner, *lease->snapshot, lease->classifier, lease_id, lease->expires_unix_ms);
    return out;
}

namespace {

// The describe answer: the lease read in a hold of the caller's (`held`), or in one of its own.
OperationOutcome describe_lease(SnapshotOwner& owner, const HandleRequest& request,
                                const snapshot_budget::CallContext& context, Result<LeasedSnapshot>* held) {
    RZ_TRY(request.reached(&HandleMembers::handle));
    // The request ran the housekeeping pass before dispatch, and the description is read in
    // the hold that checks the lease (the admission's, when it read it); the authority over
    // the snapshot's source, which takes no lock, follows it, and a refusal drops the
    // description written.
    RZ_TRY(read_authority(context));
    LeasedSnapshot leased;
    if (held != nullptr) {
        // An error stored in the held result surfaces only here, after the handle and authority
        // checks, so their errors come first just as they do when the lease is read below.
        leased = RZ_TRY(std::move(*held));
    } else {
        StateLock state = lock_snapshot_state(owner);
        leased = RZ_TRY(read_described_lease(owner, *state, request, context));
    }
    RZ_TRY(read_authority(context, std::string_view(leased.snapshot->canonical_path)));
    snapshot_records::AcquiredData acquired;
    acquired.description = std::move(leased.description);
    return OperationResult{std::move(acquired), std::nullopt, std::nullopt};
}

}  // namespace

// Passing no held result makes describe_lease take the state lock itself, so the caller must not
// already hold it.
OperationOutcome run_describe(SnapshotOwner& owner, const HandleRequest& request, const snapshot_budget::CallContext& context,
                              const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    (void)cancel;
    (void)usage;
    return describe_lease(owner, request, context, nullptr);
}

// For a caller that has already read the lease under its own lock. The held result is moved from,
// so it serves one call only.
OperationOutcome run_held_describe(SnapshotOwner& owner, const HandleRequest& request,
                                   const snapshot_budget::CallContext& context, Result<LeasedSnapshot>& held) {
    return describe_lease(owner, request, context, &held);
}

}  // namespace rz::core::snapshot_service
