// The "query" operation: a question about a session's sub-agent graph or about one leased
// window, told apart by the request.
#pragma once

#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/service/owner/requests.hpp"

namespace rz::core::snapshot_service {

// The handler the dispatcher runs for this file's operation.
OperationOutcome run_query(SnapshotOwner& owner, const QueryRequest& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
