// "query" is two operations behind one name: a question about a session's sub-agent graph
// walks many transcripts through graph cursors, any other question reads one leased window.
#include "core/snapshot/service/ops/query_route.hpp"

#include "core/snapshot/service/ops/subagent_graph.hpp"
#include "core/snapshot/service/ops/window.hpp"

namespace rz::core::snapshot_service {

bool names_subagent_graph(const QueryMembers& request) {
    if (request.query == nullptr) return false;
    if (request.subagents) return true;
    const std::string_view kind = request.kind;
    return kind == "direct_sidechains" || kind == "sidechain_membership" || kind == "deep_predicate_inputs";
}

OperationOutcome run_query(SnapshotOwner& owner, const QueryRequest& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    if (names_subagent_graph(request))
        return query_subagent_graph(owner, SubagentQueryRequest(*request.document), context, cancel, usage);
    return run_window_query(owner, WindowRequest(*request.document), context, cancel, usage);
}

}  // namespace rz::core::snapshot_service
