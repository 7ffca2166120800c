// Lease checks and borrowing, and renewal: a borrow or a renew raises a lease's expiry
// (never past its ceiling, never lower than it is) under the state lock, re-validating
// there because the lease may have been released or have lapsed since it was resolved.
#pragma once

#include <cstdint>
#include <span>

#include "core/status/error.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/result.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// ---- Lease entries ----

// The fixed part of a lease entry's charge: its lease id, its claimant and 208 for the
// record. Until a reply exposes the lease the table carries it (the id as the entry's key
// bytes, the rest pledged); the first exposure moves the pledged part into its record.
inline constexpr std::uint64_t kLeaseRecordBytes = 208;
std::uint64_t lease_fixed_bytes(std::string_view lease_id, std::string_view claimant);

// Inserts a granted lease, unexposed, with its fixed part pledged. The lease id must be
// new (a fresh owner token).
void insert_granted_lease(SnapshotState& state, std::string lease_id, Lease lease);

// validate_lease under a hold of the state lock taken here.
status::Result<support::Unit> validate_lease_locked(SnapshotOwner& owner, const LeaseHandle& handle,
                                                                   const snapshot_budget::CallContext& context);

// The tool registry the lease was taken under.
status::Result<toolcall::ToolRegistryHandle> lease_tool_registry(SnapshotOwner& owner,
                                                                                const LeaseHandle& handle,
                                                                                const snapshot_budget::CallContext& context);

struct BorrowedLease {
    SnapshotHandle snapshot;
    value::Value classifier;
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t description_bytes = 0;
};

// The smaller of the deadline and the ceiling, but never below the current expiry.
std::uint64_t extended_expiry(std::uint64_t current, std::uint64_t ceiling, std::uint64_t deadline);

// "borrow deadline expired" (deadline) unless the deadline is after now; then the handle's
// resolution and, in a second hold of the lock, the lease raised toward the deadline.
status::Result<BorrowedLease> borrow_lease(SnapshotOwner& owner, const LeaseHandle& handle,
                                                          const snapshot_budget::CallContext& context,
                                                          std::uint64_t deadline_unix_ms);

// A borrow with the description written afterwards (outside the lock), so that it shows
// the extended expiry.
status::Result<LeasedSnapshot> borrow_leased_snapshot(SnapshotOwner& owner, const LeaseHandle& handle,
                                                                     const snapshot_budget::CallContext& context,
                                                                     std::uint64_t deadline_unix_ms);

// The earliest expiry over the handles (each resolved first, in order; the first failure
// decides), never later than min(deadline, now + max_lease_ms).
status::Result<std::uint64_t> resolve_handle_leases(SnapshotOwner& owner,
                                                                   std::span<const value::Value> handles,
                                                                   const snapshot_budget::CallContext& context,
                                                                   std::uint64_t deadline_unix_ms);


// Sets a lease's expiry in the locked state, re-measuring its charge; a lease that is not
// in the table is the broken invariant "validated lease".
void store_lease_expiry(SnapshotState& state, std::string_view lease_id, std::uint64_t expires_unix_ms);

// Under the state lock: takes the lease out of its table and drops every owned projection
// that depends on it. Whether the lease was there.
bool take_lease(SnapshotState& state, std::string_view lease_id);

// Under the state lock: removes the lease (take_lease), and drops every exposure record that names it
// (releasing nothing else they name). Whether the lease was there.
bool release_lease_locked(SnapshotState& state, std::string_view lease_id);

}  // namespace rz::core::snapshot_service
