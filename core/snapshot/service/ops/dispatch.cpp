#include <utility>
#include <vector>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/service/owner/owner.hpp"

namespace rz::core::snapshot_service {

const OperationDescriptor* find_operation(std::string_view name) {
    for (const OperationDescriptor& operation : kOperations)
        if (operation.name == name) return &operation;
    return nullptr;
}

OperationOutcome dispatch_snapshot_operation(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                                             const snapshot_budget::CallContext& context,
                                             const status::CancellationToken& cancel,
                                             snapshot_budget::OwnerCounters& usage) {
    RZ_TRY(read_authority(context));
    const std::string_view schema = RZ_TRY(request.schema());
    if (schema != kSnapshotSchema) return snapshot_budget::invalid_request_error("unsupported snapshot schema");
    const OperationDescriptor* operation = find_operation(RZ_TRY(request.operation()));
    const CancellationCheck cancellation = operation ? operation->cancellation : kUnknownOperation.cancellation;
    if (cancellation == CancellationCheck::before_handler)
        RZ_TRY(status::check_request_live(cancel, status::kNoDeadline));
    if (operation == nullptr) return snapshot_budget::invalid_request_error("unsupported operation");
    return operation->handler(owner, request.document(), context, cancel, usage);
}

OperationOutcome run_stats(SnapshotOwner& owner, const value::Value&, const snapshot_budget::CallContext&,
                           const status::CancellationToken&, snapshot_budget::OwnerCounters&) {
    StateLock state = lock_snapshot_state(owner);
    sweep_ledger_now(*state);
    std::vector<value::Member> members;
    members.reserve(3);
    members.emplace_back("kind", value::Value::string("stats"));
    members.emplace_back("counters", snapshot_budget::write_owner_counters(state->counters));
    members.emplace_back("gauges", write_owner_gauges(*state));
    return OperationResult{value::Value::object(std::move(members)), std::nullopt, std::nullopt};
}

}  // namespace rz::core::snapshot_service
