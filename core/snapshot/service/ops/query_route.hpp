// The "query" operation: a question about a session's sub-agent graph or about one leased
// window, told apart by the request.
#pragma once

#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/budget/request_fields.hpp"

namespace rz::core::snapshot_service {

namespace fields = snapshot_budget::fields;

// Whether the `query` member asks about the sub-agent graph: `subagents` true, or a kind
// only the graph answers.
bool names_subagent_graph(const value::Value& request, std::string_view key);

// "query": which of its two operations a request is.
struct QueryMembers : fields::RequestDocument {
    const value::Value* query = nullptr;
    // The query's `kind` when it is a string, else empty.
    std::string_view kind;
    bool subagent = false;
};
inline constexpr auto kQueryRequest = fields::request_record<QueryMembers>(
    "QueryRequest", fields::field("query", &QueryMembers::query, fields::member),
    fields::field("kind", &QueryMembers::kind, fields::within("query", fields::text_or_empty)),
    fields::field("query", &QueryMembers::subagent, fields::read_with<bool, names_subagent_graph>));
using QueryRequest = fields::ReadRequest<kQueryRequest>;

// The handler the dispatcher runs for this file's operation.
OperationOutcome run_query(SnapshotOwner& owner, const QueryRequest& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
