// The prepared-graph operations: "prepare_graph" (a root plus the transcripts of the same
// work, found by a bounded build or taken from a warm registered membership),
// "query_graph" (a predicate or the predicate inputs over a prepared graph, paged by a
// prepared query cursor) and what "resume" and "release" need of their continuations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/prepared/errors.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/request_parts.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// One bounded step of a graph build: the build parked under `token` again (incomplete),
// or the finished graph's handle. What the step adds is charged to `admitted`, the
// request's admission, out of which the parked build or the graph is paid first.
// One pass of the pending observers over a member's facts, within what is left of their
// time budget: a true answer is kept, a false one stays pending, a failed one is unknown;
// running out of time leaves the rest unanswered. The pass's time leaves the budget, and an
// exhausted budget drops every pending observer.
void evaluate_pending_observers(PreparedQueryCursor& cursor, const snapshot_records::PreparedFacts& facts);

OperationOutcome step_prepared_build(SnapshotOwner& owner, const std::string& token,
                                     std::shared_ptr<PreparedBuild> build, AdmittedBytes& admitted,
                                     const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters);

// One page of a prepared query: the final answer, or the cursor stored under `token` and
// the incomplete page. Queued records are charged to `admitted`, the request's admission,
// out of which the stored cursor is paid first.
OperationOutcome page_source_inputs(SnapshotOwner& owner, const std::string& token, PreparedQueryCursor cursor,
                                    const snapshot_budget::CallContext& context, AdmittedBytes& admitted,
                                    const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters);

// Whether the parked build's recorded registry generation or admission differs from the
// resuming context's (none: no such build).
std::optional<bool> prepared_build_binding_differs(SnapshotState& state, std::string_view token,
                                                   std::string_view registry_generation, std::string_view admission);
// Resumes a parked build (none: no such build). "prepared build claimant differs" leaves it
// in place; "prepared build context differs" drops it (both stale_cursor).
std::optional<OperationOutcome> resume_prepared_build(SnapshotOwner& owner, std::string_view token,
                                                      const snapshot_budget::CallContext& context,
                                                      const status::CancellationToken& cancel,
                                                      snapshot_budget::OwnerCounters& counters);

// A prepared query cursor binds only its claimant: never a differing binding.
std::optional<bool> prepared_query_binding_differs(SnapshotState& state, std::string_view token,
                                                   std::string_view registry_generation, std::string_view admission);
// Resumes a prepared query (none: no such query, live or expired). "prepared query
// claimant differs" (stale_cursor); a query past its deadline answers "prepared query
// deadline expired" (deadline) to its claimant.
std::optional<OperationOutcome> resume_prepared_query(SnapshotOwner& owner, std::string_view token,
                                                      const snapshot_budget::CallContext& context,
                                                      const status::CancellationToken& cancel,
                                                      snapshot_budget::OwnerCounters& counters);

// Release of kind "graph" under the state lock: "prepared graph claimant differs"
// (stale_handle) when the context does not own it; else the graph and its query cursors
// leave their tables. Whether a graph was there.
status::Result<bool> release_prepared_graph_locked(SnapshotState& state, std::string_view graph_id,
                                                                  const snapshot_budget::CallContext& context);

// Release of a continuation token: whether a parked build or prepared query holds it for
// another claimant, and (under the state lock) taking either out with what it holds.
bool prepared_cursor_claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant);
bool release_prepared_cursor_locked(SnapshotState& state, std::string_view token);

inline constexpr auto kPreparedGraphView =
    view_members("missing view", snapshot_budget::request_present(snapshot_budget::missing_as(snapshot_prepared::missing_root_handle)));

// "prepare_graph": the root view and the members (the shared parts read by their own
// tables), and the request itself, which a parked build keeps and whose digest names a
// registered membership.
struct PrepareGraphMembers : codec::DocumentTreeRecord<status::Error> {
    snapshot_budget::Limits limits;
    // The parts, read by their own tables (always there once read).
    ViewMembers view;
    MembershipParts members;
};
inline constexpr auto kPrepareGraphRequest = codec::record<PrepareGraphMembers>(
    "PrepareGraph", snapshot_budget::kRequestFamily,
    codec::field("limits", &PrepareGraphMembers::limits, snapshot_budget::request_limits),
    codec::field("view", &PrepareGraphMembers::view, snapshot_budget::request_nested(kPreparedGraphView)),
    codec::field("thread_ids", &PrepareGraphMembers::members,
                 snapshot_budget::request_whole(kPreparedMembership)));
using PrepareGraphRequest = codec::FromTree<kPrepareGraphRequest>;

// One element of a "query_graph" request's `observers`, and its `kind` when that is a string.
struct GraphObserver : codec::DocumentTreeRecord<status::Error> {
    std::optional<std::string_view> kind;
};
inline constexpr auto kGraphObserver = codec::record<GraphObserver>(
    "PreparedPredicate", snapshot_budget::kRequestFamily,
    codec::field("kind", &GraphObserver::kind, snapshot_budget::request_text_if_string));

// The prepared graph's handle a "query_graph" names: its `owner_epoch`, `graph_id`,
// `revision` and whether `complete` is true.
struct PreparedGraphHandleMembers : codec::TreeRecord<status::Error> {
    std::string_view owner_epoch;
    std::string_view graph_id;
    std::string_view revision;
    bool complete = false;
};
inline constexpr auto kPreparedGraphHandle = codec::record<PreparedGraphHandleMembers>(
    "GraphHandle", snapshot_budget::kRequestFamily,
    codec::field("owner_epoch", &PreparedGraphHandleMembers::owner_epoch, snapshot_budget::request_text),
    codec::field("graph_id", &PreparedGraphHandleMembers::graph_id, snapshot_budget::request_text),
    codec::field("revision", &PreparedGraphHandleMembers::revision, snapshot_budget::request_text),
    codec::field("complete", &PreparedGraphHandleMembers::complete, snapshot_budget::request_is(true)));

// The question of a "query_graph": its `kind`, and the query itself, which the cursor keeps.
struct PreparedGraphQuestion : codec::DocumentTreeRecord<status::Error> {
    std::string_view kind;
};
inline constexpr auto kPreparedGraphQuestion = codec::record<PreparedGraphQuestion>(
    "PreparedQuery", snapshot_budget::kRequestFamily,
    codec::field("kind", &PreparedGraphQuestion::kind, snapshot_budget::request_text));

// "query_graph": the prepared graph's handle, the question, the selectors of the root's
// part it is asked of, and the observers carried to the members.
struct QueryGraphMembers : codec::TreeRecord<status::Error> {
    PreparedGraphHandleMembers handle;
    snapshot_budget::Limits limits;
    PreparedGraphQuestion query;
    const value::Value* selectors = nullptr;
    std::vector<GraphObserver> observers;
};
inline constexpr auto kQueryGraphRequest = codec::record<QueryGraphMembers>(
    "QueryGraph", snapshot_budget::kRequestFamily,
    codec::field("handle", &QueryGraphMembers::handle,
                 snapshot_budget::request_nested(kPreparedGraphHandle,
                                                 snapshot_budget::missing_as("missing prepared graph handle"))),
    codec::field("limits", &QueryGraphMembers::limits, snapshot_budget::request_limits),
    codec::field("query", &QueryGraphMembers::query,
                 snapshot_budget::request_nested(kPreparedGraphQuestion,
                                                 snapshot_budget::missing_as(snapshot_prepared::missing_prepared_graph_query))),
    codec::field("selectors", &QueryGraphMembers::selectors,
                 snapshot_budget::request_present(snapshot_budget::missing_as(snapshot_prepared::missing_graph_selectors))),
    codec::field("observers", &QueryGraphMembers::observers, snapshot_budget::request_each(kGraphObserver)));
using QueryGraphRequest = codec::FromTree<kQueryGraphRequest>;

// `PreparedGraphResult`: the prepared graph's handle.
struct PreparedGraphData {
    codec::Fixed kind;
    snapshot_records::GraphHandleRecord handle;
};
inline constexpr auto kPreparedGraphData = codec::record<PreparedGraphData>(
    "PreparedGraphResult", snapshot_records::kReplyFamily,
    codec::field("kind", &PreparedGraphData::kind, codec::fixed("prepared_graph")),
    codec::field("handle", &PreparedGraphData::handle, codec::nested(snapshot_records::kGraphHandleRecord)));
value::Value encode_reply(PreparedGraphData data);

// `ObservedScalarResult`: the answer and, per observer in order, true, false or null when
// it went unanswered.
struct ObservedScalarData {
    codec::Fixed kind;
    bool value = false;
    std::vector<std::optional<bool>> observers;
};
inline constexpr auto kObservedScalarData = codec::record<ObservedScalarData>(
    "ObservedScalarResult", snapshot_records::kReplyFamily,
    codec::field("kind", &ObservedScalarData::kind, codec::fixed("observed_scalar")),
    codec::field("value", &ObservedScalarData::value, codec::boolean),
    codec::field("observers", &ObservedScalarData::observers, codec::list(codec::optional(codec::boolean))));
value::Value encode_reply(ObservedScalarData data);

// The handlers the dispatcher runs for this file's operations.
OperationOutcome run_query_graph(SnapshotOwner& owner, const QueryGraphRequest& request, const snapshot_budget::CallContext& context,
                                 const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_prepare_graph(SnapshotOwner& owner, const PrepareGraphRequest& request, const snapshot_budget::CallContext& context,
                                   const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
