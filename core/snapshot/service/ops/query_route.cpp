// "query" is two operations behind one name: a question about a session's sub-agent graph
// walks many transcripts through graph cursors, any other question reads one leased window.
#include "core/snapshot/service/owner/operations.hpp"

namespace rz::core::snapshot_service {

bool is_subagent_query(const value::Value& request) {
    const value::Value* query = request.find("query");
    if (query == nullptr) return false;
    if (const value::Value* subagents = query->find("subagents"); subagents != nullptr && subagents->is_bool() &&
                                                                   subagents->as_bool())
        return true;
    const value::Value* kind = query->find("kind");
    if (kind == nullptr || !kind->is_string()) return false;
    const std::string_view name = kind->as_string();
    return name == "direct_sidechains" || name == "sidechain_membership" || name == "deep_predicate_inputs";
}

OperationOutcome run_query(SnapshotOwner& owner, const value::Value& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    if (is_subagent_query(request)) return query_subagent_graph(owner, request, context, cancel, usage);
    return run_window_query(owner, request, context, cancel, usage);
}

}  // namespace rz::core::snapshot_service
