// Leases: the one place a lease is created and entered into the owner's lease table, used
// by "retain", by the publication of an acquired snapshot and by derived classifications.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/status/error.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// What a lease keeps besides the lease table's growth for it: its classifier's estimate,
// twice its id and claimant (the record and the table's key), its registry generation and
// the fixed record.
std::uint64_t lease_kept_bytes(std::uint64_t classifier_bytes, std::string_view lease_id, std::string_view claimant,
                               std::string_view registry_generation);

// Under the caller's hold of the state lock: a new lease on `snapshot` under `classifier`,
// expiring at min(now + max_lease_ms, deadline bound), keyed by `lease_id`. `transfer` is
// what the caller already admitted for it among the bytes of requests in flight; they move
// into the lease and only the rest is admitted. Returns the lease's `Acquired` record.
// Refusals, in order: "lease admission exhausted" (lease_limit), "tool registry generation
// is not registered with this owner" (invalid_request), "lease preparation deadline
// expired" (deadline), the context readers' errors, the retained cap's refusal. Nothing is
// inserted on failure.
status::Result<snapshot_records::AcquiredData> retain_lease(SnapshotOwner& owner, SnapshotState& state,
                                                         const SnapshotHandle& snapshot, value::Value classifier,
                                                         const snapshot_budget::CallContext& context,
                                                         std::uint64_t deadline_unix_ms,
                                                         std::string lease_id, std::uint64_t transfer);

}  // namespace rz::core::snapshot_service
