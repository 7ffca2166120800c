// Handles of leased snapshots: a caller names a lease by {owner_epoch, snapshot_id,
// generation, lease_id}; the lease table and the caller's context decide whether the
// handle still stands, and a standing handle resolves into the shared snapshot and its
// description (what the describe operation answers). Also the comparison of two
// classifier identities.
#pragma once

#include <string_view>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// A snapshot handle as the lease checks read it (its table beside the reply's handle).
using snapshot_records::kLeaseHandle;
using snapshot_records::LeaseHandleMembers;
using LeaseHandle = codec::FromTree<kLeaseHandle>;
// The handle a reply of this owner carries, as the lease checks read it (borrowing the record).
inline LeaseHandle lease_handle_of(const snapshot_records::HandleRecord& handle) {
    return LeaseHandleMembers{{}, handle.owner_epoch, handle.lease_id, handle.snapshot_id, handle.generation};
}

// A classifier as a request names it: its `id` and `version`, each "missing string <name>"
// (invalid_request) when it is no text. Read where a classifier object is handed over.
struct ClassifierMembers : codec::TreeRecord<status::Error> {
    std::string_view id;
    std::string_view version;
};
inline constexpr auto kClassifier = codec::record<ClassifierMembers>(
    "Classifier", snapshot_budget::kRequestFamily, codec::field("id", &ClassifierMembers::id, snapshot_budget::request_text),
    codec::field("version", &ClassifierMembers::version, snapshot_budget::request_text));
using ClassifierIdentity = codec::FromTree<kClassifier>;

// "renew", "retain" and "describe": the `handle` they act on ("missing handle" without one).
struct HandleMembers : codec::TreeRecord<status::Error> {
    LeaseHandleMembers handle;
};
inline constexpr auto kHandleRequest = codec::record<HandleMembers>(
    "Renew/Retain/Describe", snapshot_budget::kRequestFamily,
    codec::field("handle", &HandleMembers::handle,
                 snapshot_budget::request_record(kLeaseHandle, snapshot_budget::missing_handle_error)));
using HandleRequest = codec::FromTree<kHandleRequest>;

// "lease does not belong to this claimant or generation" (stale_handle): the one answer
// for every handle that does not stand, so a caller learns nothing about why.
status::Error lease_claimant_mismatch_text();

// Under the caller's hold of the state lock: the lease the handle names, when its epoch,
// lease id, the context's claimant and registry generation, its snapshot id and
// generation all match and the lease has not expired (it is dead from the millisecond its
// expiry is reached). A member that is missing or not a text fails with "missing string
// <name>" (invalid_request) when its check is reached; the context is read only once the
// lease is found. The pointer is valid while the lock is held.
status::Result<const Lease*> validate_lease(const SnapshotOwner& owner, const SnapshotState& state,
                                                           const LeaseHandle& handle,
                                                           const snapshot_budget::CallContext& context);
// The same check at a given instant.
status::Result<const Lease*> validate_lease_at(const SnapshotOwner& owner, const SnapshotState& state,
                                                              const LeaseHandle& handle,
                                                              const snapshot_budget::CallContext& context,
                                                              std::uint64_t now_unix_ms);

// A leased snapshot and its description.
struct LeasedSnapshot {
    SnapshotHandle snapshot;
    snapshot_records::DescriptionRecord description;
};

// The authority check without a path, the housekeeping pass and the lease check under the
// state lock, the description written there; then, unlocked, the authority check over the
// snapshot's source path. A failure leaves no reference to the snapshot behind.
status::Result<LeasedSnapshot> resolve_handle_lease(SnapshotOwner& owner, const LeaseHandle& handle,
                                                                   const snapshot_budget::CallContext& context);

// resolve_handle_lease keeping only the snapshot (renew, retain and describe), so the
// description it would drop is never written.
status::Result<SnapshotHandle> resolve_handle_for_operation(SnapshotOwner& owner,
                                                                           const LeaseHandle& handle,
                                                                           const snapshot_budget::CallContext& context);

// Whether A and B have byte-equal `id`s and `version`s; the versions are read only when the
// ids agree. A missing member fails with "missing string id" / "missing string version".
status::Result<bool> same_classifier_identity(const value::Value& a, const value::Value& b);

// `Renewed`: the lease's new expiry ("renew").
struct RenewedData {
    codec::Fixed kind;
    std::uint64_t expires_unix_ms = 0;
};
inline constexpr auto kRenewedData = codec::record<RenewedData>(
    "Renewed", snapshot_records::kReplyFamily, codec::field("kind", &RenewedData::kind, codec::fixed("renewed")),
    codec::field("expires_unix_ms", &RenewedData::expires_unix_ms, codec::u64));
value::Value encode_reply(RenewedData data);

// The operations on a handle the owner answers itself ("describe" here, "renew" in
// leases.cpp, "retain" in retain.cpp), each handed its request record, the context, the
// cancellation token and the request's usage counters.
OperationOutcome run_renew(SnapshotOwner& owner, const HandleRequest& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_retain(SnapshotOwner& owner, const HandleRequest& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
// "describe" reads its lease in the hold of the state lock that admitted the request, right
// after the housekeeping pass, when the checks before it pass there (the dispatcher's, the
// handle's presence and the authority without a path, none of which takes a lock): the
// lease checked and its description written, or the check's refusal; the handler is then
// run_held_describe with that read, and otherwise run_describe, which takes a hold of its
// own for it.
bool describe_reads_lease(const HandleRequest& request, const snapshot_budget::CallContext& context);
status::Result<LeasedSnapshot> read_described_lease(const SnapshotOwner& owner, const SnapshotState& state,
                                                    const HandleRequest& request,
                                                    const snapshot_budget::CallContext& context);
OperationOutcome run_describe(SnapshotOwner& owner, const HandleRequest& request, const snapshot_budget::CallContext& context,
                              const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_held_describe(SnapshotOwner& owner, const HandleRequest& request,
                                   const snapshot_budget::CallContext& context, status::Result<LeasedSnapshot>& held);

}  // namespace rz::core::snapshot_service
