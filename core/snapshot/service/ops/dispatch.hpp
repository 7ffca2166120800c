// The dispatcher: finds a request's operation in the table and runs its handler.
#pragma once

#include <string_view>

#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/service/owner/requests.hpp"

namespace rz::core::snapshot_service {

struct AcquireRequest;
struct LocateRequest;
struct ResumeRequest;

// The handlers of the operations, each defined in the file of the operation it serves
// (describe, renew and retain are the owner's: owner/operations.hpp). Each is handed its
// operation's request record, which the dispatcher reads once the request has passed the
// protocol's schema; "stats" reads nothing.
OperationOutcome run_tail(SnapshotOwner& owner, const TailRequest& request, const snapshot_budget::CallContext& context,
                          const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_mine(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                          const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_query(SnapshotOwner& owner, const QueryRequest& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_stats(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_resume(SnapshotOwner& owner, const ResumeRequest& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_locate(SnapshotOwner& owner, const LocateRequest& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_acquire(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_release(SnapshotOwner& owner, const ReleaseRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_capture(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_hydrate(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_resolve(SnapshotOwner& owner, const ResolveRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_discover(SnapshotOwner& owner, const DiscoverRequest& request, const snapshot_budget::CallContext& context,
                              const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_warm_root(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                               const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_query_graph(SnapshotOwner& owner, const QueryGraphRequest& request, const snapshot_budget::CallContext& context,
                                 const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_prepare_graph(SnapshotOwner& owner, const PrepareGraphRequest& request, const snapshot_budget::CallContext& context,
                                   const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_activity_probe(SnapshotOwner& owner, const WindowRequest& request,
                                    const snapshot_budget::CallContext& context,
                                    const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_warm_registered(SnapshotOwner& owner, const WarmRegisteredRequest& request,
                                     const snapshot_budget::CallContext& context,
                                     const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome query_subagent_graph(SnapshotOwner& owner, const SubagentQueryRequest& request,
                                      const snapshot_budget::CallContext& context,
                                      const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_window_query(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                                  const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// The descriptor of a name, or null for a name the protocol does not have.
const OperationDescriptor* find_operation(std::string_view name);

// How a request whose operation names no descriptor is carried up to the point where the
// dispatcher answers "unsupported operation": as an admitted, registry-scoped request.
inline constexpr OperationDescriptor kUnknownOperation{};

// The dispatcher: the context's authority, the protocol schema, the operation's name, the
// cancellation check where the descriptor puts it, then the handler with its record. "unsupported
// snapshot schema", "unsupported operation" (both invalid_request) and "request
// cancelled" (cancelled) are its own errors.
OperationOutcome dispatch_snapshot_operation(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                                             const snapshot_budget::CallContext& context,
                                             const status::CancellationToken& cancel,
                                             snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
