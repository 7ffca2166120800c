// Creating a lease and entering it in the table, its kept bytes taken over from the
// caller's admission, and the retain operation.
#include "core/snapshot/service/owner/retain.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/describe.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;

// Every step saturates, so an enormous size pins the charge at the 64-bit maximum instead of
// wrapping to a small one that would pass admission. With a 70-byte id, a 10-byte claimant and a
// 64-byte generation the texts come to 140 + 20 + 64 = 224, to which the fixed record and the
// classifier's estimate are added.
std::uint64_t lease_kept_bytes(std::uint64_t classifier_bytes, std::string_view lease_id, std::string_view claimant,
                               std::string_view registry_generation) {
    std::uint64_t bytes = support::saturating_mul(2, lease_id.size());
    bytes = support::saturating_add(bytes, support::saturating_mul(2, claimant.size()));
    bytes = support::saturating_add(bytes, registry_generation.size());
    bytes = support::saturating_add(bytes, kLeaseRecordBytes);
    return support::saturating_add(bytes, classifier_bytes);
}

// Everything that can refuse runs before the in-flight total or the lease table is touched, so on
// an error the caller still holds its transfer. Keep new fallible steps above the subtraction.
Result<snapshot_records::AcquiredData> retain_lease(SnapshotOwner& owner, SnapshotState& state, const SnapshotHandle& snapshot,
                                          value::Value classifier, const snapshot_budget::CallContext& context,
                                          std::uint64_t deadline_unix_ms, std::string lease_id,
                                          std::uint64_t transfer) {
    // 1-2: the lease cap of this admission.
    const bool foreground_hook = RZ_TRY(read_admission(context));
    const OwnerSettings& settings = owner.settings;
    // With the default settings a foreground hook may fill all 256 slots, while other callers stop
    // at 256 - 32 = 224. A reserve larger than the maximum leaves other callers a cap of 0, which
    // refuses them all.
    const std::uint64_t cap =
        foreground_hook ? settings.max_leases : support::saturating_sub(settings.max_leases, settings.reserved_hook_leases);
    if (state.leases.size() >= cap) return Error{"lease admission exhausted", ErrorKind::lease_limit};

    // 3: the registry the lease reads its snapshot with.
    const std::string_view generation = RZ_TRY(context.registry_generation());
    const InstalledToolRegistry* installed = state.registries.find(generation);
    if (installed == nullptr)
        return snapshot_budget::invalid_request_error("tool registry generation is not registered with this owner");
    toolcall::ToolRegistryHandle registry = installed->registry();

    // 4-5: its life.
    const std::uint64_t now = now_unix_ms();
    // A deadline equal to now already counts as expired.
    if (now >= deadline_unix_ms) return Error{"lease preparation deadline expired", ErrorKind::deadline};
    // With the default 30,000 ms, a deadline 12,000 ms away gives a lease of 12,000 ms, and one
    // 50,000 ms away gives 30,000.
    const std::uint64_t expires = std::min(support::saturating_add(now, settings.max_lease_ms), deadline_unix_ms);

    // 6-8: the description and the record.
    snapshot_records::AcquiredData acquired;
    // Built while the classifier and the lease id are still whole, since both are moved from
    // further down.
    acquired.description = describe_snapshot(owner, *snapshot, classifier, lease_id, expires);
    const std::string_view claimant = RZ_TRY(context.claimant());
    const std::string_view lease_generation = RZ_TRY(context.registry_generation());
    Lease lease;
    lease.claimant = std::string(claimant);
    lease.registry_generation = std::string(lease_generation);
    lease.snapshot = snapshot;
    lease.registry = std::move(registry);
    lease.expires_unix_ms = expires;
    lease.deadline_unix_ms = deadline_unix_ms;
    lease.fixed_bytes = lease_fixed_bytes(lease_id, claimant);
    lease.accounted_bytes = lease.fixed_bytes;
    // Measured before the move on the next line, which would leave nothing meaningful to estimate.
    const std::uint64_t classifier_bytes = value::estimate_value_bytes(classifier);
    lease.classifier = std::move(classifier);

    // 9-10: what the lease keeps, less what the caller already holds for it.
    std::uint64_t bytes = lease_kept_bytes(classifier_bytes, lease_id, claimant, lease_generation);
    // The table's growth is asked for before the insertion, while the table is still as the new
    // entry will find it.
    bytes = support::saturating_add(bytes, ledger::lease_table_growth_bytes(state.leases));
    // The transferred bytes are still in the in-flight total here, so admitting them again would
    // count them twice. A charge of 1,000 with a transfer of 300 admits 700; a transfer above the
    // charge admits 0.
    bytes = support::saturating_sub(bytes, transfer);
    RZ_TRY(admit_storage_bytes(owner, state, context, bytes));

    // 11: the transfer leaves the in-flight total as the lease takes the bytes over.
    RZ_ASSERT(state.admitted_request_bytes >= transfer, "balanced retained ledger");
    // Unsigned subtraction, which would wrap if more were transferred than is in flight; the
    // assertion above states that rule.
    state.admitted_request_bytes -= transfer;
    insert_granted_lease(state, std::move(lease_id), std::move(lease));

    // 12.
    return acquired;
}

}  // namespace rz::core::snapshot_service

namespace rz::core::snapshot_service {

// "retain": a second, independent lease on the snapshot the caller's valid handle names.
OperationOutcome run_retain(SnapshotOwner& owner, const HandleRequest& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    (void)cancel;
    (void)usage;
    RZ_TRY(request.reached(&HandleMembers::handle));
    const LeaseHandle handle(request.handle);
    // The authority over the snapshot's source is checked before the lease is taken.
    RZ_TRY(resolve_handle_for_operation(owner, handle, context));
    // Held from here to the return, so the lease validated below cannot change before the new one
    // is entered.
    StateLock state = lock_snapshot_state(owner);
    sweep_ledger_now(*state);
    const Lease* held = RZ_TRY(validate_lease(owner, *state, handle, context));
    // The snapshot and the classifier are copied out, so the new lease shares no entry with the
    // held one and nothing reads the held pointer once the table is inserted into.
    const SnapshotHandle snapshot = held->snapshot;
    value::Value classifier = held->classifier;
    // The new lease inherits the held lease's deadline, so a chain of retains cannot outlast the
    // first one's limit.
    const std::uint64_t bound = held->deadline_unix_ms;
    std::string lease_id = mint_owner_token(owner, "lease");
    // A transfer of 0, because nothing was admitted for this lease beforehand: its whole charge
    // goes through admission.
    auto data = RZ_TRY(retain_lease(owner, *state, snapshot, std::move(classifier), context, bound, std::move(lease_id), 0));
    return OperationResult{std::move(data), std::nullopt, std::nullopt};
}

}  // namespace rz::core::snapshot_service
