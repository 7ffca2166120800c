// The registered membership of a warming request: the located sessions and direct paths,
// de-duplicated by file, with the sidechain transcripts found next to them, its revision
// and whether every thread id was located.
#pragma once

#include <cstdint>
#include <memory>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/owner/requests.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Every byte the membership will hold is charged to `admitted` before it is kept; the
// limits' max_discovery_entries and the counters' discovery_entries_examined follow the
// directory entries read, also on failure.
status::Result<WarmMembership> prepare_registered_sessions(
    SnapshotOwner& owner, std::uint64_t key_bytes, const MembershipMembers& request, const snapshot_budget::CallContext& context,
    const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters, snapshot_budget::Limits& limits,
    AdmittedBytes& admitted);

// Continues a warmed root's load under a reservation of its own (bounded by the load's
// preparation time and the request's deadline) and runs the preparation steps on it.
// "root warming reservation admission exhausted" (lease_limit) when the reservation table
// is at the context's lease cap.
OperationOutcome reserve_warm_root_load(SnapshotOwner& owner, std::shared_ptr<SourceLoad> load,
                                        const value::Value& classifier, const snapshot_budget::CallContext& context,
                                        const snapshot_budget::Limits& limits, bool has_tail,
                                        const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// The handlers the dispatcher runs for this file's operations.
OperationOutcome run_warm_root(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                               const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_warm_registered(SnapshotOwner& owner, const WarmRegisteredRequest& request,
                                     const snapshot_budget::CallContext& context,
                                     const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
