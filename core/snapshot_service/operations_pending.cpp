// The operations this build does not serve yet: each answers with a clear refusal. An
// operation's own file defines its handler once its line here is removed.
#include "core/snapshot_service/operations.hpp"

namespace rz::core::snapshot_service {

#define RZ_PENDING(name)                                                                                    \
    OperationOutcome name(SnapshotOwner&, const value::Value&, const value::Value&, const liveness::CancellationToken&, \
                          owner::OwnerCounters&) {                                                                   \
        return operation_not_built();                                                                                \
    }

RZ_PENDING(query_subagent_graph)
RZ_PENDING(run_resolve)
RZ_PENDING(run_warm_root)
RZ_PENDING(run_query_graph)
RZ_PENDING(run_prepare_graph)
RZ_PENDING(run_warm_registered)

}  // namespace rz::core::snapshot_service

