/*
 * Routes a snapshot request by its operation name to a handler in the `kOperations` table, and
 * answers the stats operation itself. Each check returns its error at once, so a handler runs only
 * after authority, schema and name have passed.
 */
#include <utility>
#include <vector>

#include "core/snapshot/owner/errors.hpp"
#include "core/snapshot/owner/limits.hpp"
#include "core/snapshot/service/context.hpp"
#include "core/snapshot/service/operations.hpp"
#include "core/snapshot/service/owner.hpp"

namespace rz::core::snapshot_service {

// Returns a pointer into the table, or null for an unknown name, which the caller must check.
const OperationDescriptor* find_operation(std::string_view name) {
    for (const OperationDescriptor& operation : kOperations)
        if (operation.name == name) return &operation;
    return nullptr;
}

OperationOutcome dispatch_snapshot_operation(SnapshotOwner& owner, const owner::RequestHead& request,
                                             const owner::CallContext& context,
                                             const liveness::CancellationToken& cancel,
                                             owner::OwnerCounters& usage) {
    RZ_TRY(read_authority(context));
    const std::string_view schema = RZ_TRY(request.schema());
    if (schema != kSnapshotSchema) return owner::invalid_request_error("unsupported snapshot schema");
    const OperationDescriptor* operation = find_operation(RZ_TRY(request.operation()));
    // An unknown name borrows the policy of `kUnknownOperation`, so where that asks for the early
    // check, a cancelled request fails on it before "unsupported operation" is reported.
    const CancellationCheck cancellation = operation ? operation->cancellation : kUnknownOperation.cancellation;
    if (cancellation == CancellationCheck::before_handler)
        RZ_TRY(liveness::check_request_live(cancel, liveness::kNoDeadline));
    if (operation == nullptr) return owner::invalid_request_error("unsupported operation");
    return operation->handler(owner, request.document(), context, cancel, usage);
}

OperationOutcome run_stats(SnapshotOwner& owner, const value::Value&, const owner::CallContext&,
                           const liveness::CancellationToken&, owner::OwnerCounters&) {
    // Held until the return, so the sweep, counters and gauges all see one state.
    StateLock state = lock_snapshot_state(owner);
    // Must precede the reads below, or they would report the ledger as it stood before the sweep.
    sweep_ledger_now(*state);
    std::vector<value::Member> members;
    members.reserve(3);
    members.emplace_back("kind", value::Value::string("stats"));
    members.emplace_back("counters", owner::write_owner_counters(state->counters));
    members.emplace_back("gauges", write_owner_gauges(*state));
    return OperationResult{value::Value::object(std::move(members)), std::nullopt, std::nullopt};
}

}  // namespace rz::core::snapshot_service
