// "query" is two operations behind one name: a question about a session's sub-agent graph
// walks many transcripts through graph cursors, any other question reads one leased window.
#include "core/snapshot/service/ops/query_route.hpp"

#include "core/snapshot/service/ops/subagent_graph.hpp"
#include "core/snapshot/service/ops/window.hpp"

namespace rz::core::snapshot_service {

bool names_subagent_graph(const value::Value& request, std::string_view key) {
    const value::Value* query = request.find(key);
    if (query == nullptr) return false;
    if (fields::is(true).read(*query, "subagents")) return true;
    const std::string_view kind = fields::text_or_empty.read(*query, "kind");
    return kind == "direct_sidechains" || kind == "sidechain_membership" || kind == "deep_predicate_inputs";
}

OperationOutcome run_query(SnapshotOwner& owner, const QueryRequest& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    if (request.subagent) return query_subagent_graph(owner, SubagentQueryRequest(request.document), context, cancel, usage);
    return run_window_query(owner, WindowRequest(request.document), context, cancel, usage);
}

}  // namespace rz::core::snapshot_service
