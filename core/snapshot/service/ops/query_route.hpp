// The "query" operation: a question about a session's sub-agent graph or about one leased
// window, told apart by the request.
#pragma once

#include "core/codec/record.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/budget/request_kinds.hpp"

namespace rz::core::snapshot_service {

// "query": which of its two operations a request is, told by its `query` member: about the
// sub-agent graph when it sets `subagents` true or names a kind only the graph answers.
// The request travels on whole to the operation it is, which reads it by its own table.
struct QueryMembers : codec::TreeRecord<status::Error> {
    const value::Value* document = nullptr;
    const value::Value* query = nullptr;
    // The query's `kind` when it is a string, else empty.
    std::string_view kind;
    bool subagents = false;
};
inline constexpr auto kQueryRequest = codec::record<QueryMembers>(
    "QueryRequest", snapshot_budget::kRequestFamily,
    codec::field("", &QueryMembers::document, snapshot_budget::request_document),
    codec::field("query", &QueryMembers::query, snapshot_budget::request_member),
    codec::field("kind", &QueryMembers::kind, snapshot_budget::request_within("query", snapshot_budget::request_text_or_empty)),
    codec::field("subagents", &QueryMembers::subagents,
                 snapshot_budget::request_within("query", snapshot_budget::request_is(true))));
using QueryRequest = codec::FromTree<kQueryRequest>;

// Whether the query asks about the sub-agent graph.
bool names_subagent_graph(const QueryMembers& request);

// The handler the dispatcher runs for this file's operation.
OperationOutcome run_query(SnapshotOwner& owner, const QueryRequest& request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
