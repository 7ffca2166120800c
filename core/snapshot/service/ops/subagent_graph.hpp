// The sub-agent graph of a leased session: "query" requests that ask about the transcripts
// a session spawned are answered over the root and every sub-agent transcript reachable
// through `subagents` directories. The graph is discovered, acquired (through the owner's
// own acquire) and answered in bounded graph steps; a step that cannot finish stores the
// graph under a cursor token that "resume" continues.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codec/record.hpp"
#include "core/discovery/walk.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/projection/requests.hpp"
#include "core/snapshot/service/owner/discover_tables.hpp"
#include "core/snapshot/service/owner/graph_records.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/request_parts.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

inline constexpr std::string_view kGraphWorkIncomplete = "graph work incomplete";

// The accounted size of a graph's state (its slot in the cursor table aside).
std::uint64_t measure_graph_cursor_bytes(const GraphCursorState& graph);

// ---- Paths and lists the graph and the prepared-facts service share ----

// The sub-agent directory of a session: the name appended to the directory (a name
// starting with "/" replaces it), then "/subagents".
std::string join_source_path(std::string_view directory, std::string_view name);
// The agent id in a sidechain file name: its stem, read lossily when it is not valid UTF-8,
// without a leading "agent-".
std::string read_sidechain_filename(std::string_view path);
std::uint64_t sum_sidechain_name_lengths(const std::vector<std::string>& paths);
// Advances `it` past the first string value byte-equal to `text`; whether there was one.
bool scan_json_array_values(std::span<const value::Value>::iterator& it, std::span<const value::Value>::iterator end,
                            std::string_view text);
// Some value is not a string, is empty or has more than 256 code points.
bool dispatch_ids_out_of_bound(const std::vector<value::Value>& ids);

// ---- Graph steps ----

// The stored request, as its projection reads it, made member i's: no attachments, no
// selectors below the root, and the question not about sub-agents. (The projection reads
// no handle or classifier of the view; the member's own snapshot is the one projected.)
snapshot_projection::ProjectionRequest read_view_request(const snapshot_projection::ProjectionRequest& stored,
                                                         std::uint64_t member_index);
// `query.kind` is "direct_sidechains" or "sidechain_membership".
bool is_sidechain_records_query(const GraphCursorState& graph);

struct GraphStepResult {
    bool complete = false;
    ReplyData data;  // none: no page in this step
};

// One graph step over a graph the caller owns, its bytes charged to `reservation`.
status::Result<GraphStepResult> acquire_sidechain_graph(SnapshotOwner& owner, GraphCursorState& graph,
                                                                       AdmittedBytes& reservation,
                                                                       const status::CancellationToken& cancel,
                                                                       snapshot_budget::OwnerCounters& usage);

// Runs a graph step and stores the graph under the token when it is not complete; every
// failure first gives back what the graph holds.
OperationOutcome open_graph_cursor(SnapshotOwner& owner, std::string token, GraphCursorState graph,
                                   AdmittedBytes& reservation, const status::CancellationToken& cancel,
                                   snapshot_budget::OwnerCounters& usage);

// Under the state lock: moves a pending load reservation to the context that continues it
// (the growth of the stored context admitted first). None when no reservation has the id.
status::Result<std::optional<ReservationEntry>> rebind_waiters(SnapshotOwner& owner,
                                                                              SnapshotState& state,
                                                                              std::string_view reservation_id,
                                                                              const snapshot_budget::CallContext& context);

// Under the state lock: takes back the members of a lost page, gives back what the graph
// holds (release_graph_holdings) and runs the housekeeping pass afterwards.
void close_graph_cursor(SnapshotState& state, GraphCursorState& graph);

// ---- For "resume" ----

// Whether the graph stored under the token was opened under another `registry_generation`
// or `admission`; none when no graph is stored there.
std::optional<bool> graph_cursor_binding_differs(SnapshotState& state, std::string_view token,
                                                 std::string_view registry_generation, std::string_view admission);
// Continues the graph stored under the token; none when none is. Another claimant gets
// "graph cursor claimant differs" (stale_cursor) and the graph stays.
std::optional<OperationOutcome> resume_graph_cursor(SnapshotOwner& owner, std::string_view token,
                                                    const snapshot_budget::CallContext& context,
                                                    const status::CancellationToken& cancel,
                                                    snapshot_budget::OwnerCounters& usage);

// The question of a "query" about the sub-agent graph: its `kind`, the `dispatch_ids` of a
// "direct_sidechains" question ("missing dispatch ids" when absent or not an array) and its
// `order`, each refused when its step is reached (a refused text reads as empty).
struct SubagentQuestion : codec::TreeRecord<status::Error> {
    std::string_view kind;
    const value::Value* dispatch_ids = nullptr;
    std::string_view order;

    bool reverse() const { return order == "reverse"; }
};
inline constexpr auto kSubagentQuestion = codec::record<SubagentQuestion>(
    "DirectSidechains", snapshot_budget::kRequestFamily,
    codec::field("kind", &SubagentQuestion::kind, snapshot_budget::request_text),
    codec::field("dispatch_ids", &SubagentQuestion::dispatch_ids,
                 snapshot_budget::request_present_array(snapshot_budget::missing_as("missing dispatch ids"))),
    codec::field("order", &SubagentQuestion::order, snapshot_budget::request_text));

inline constexpr auto kSubagentView = view_members("missing view", snapshot_budget::request_present(snapshot_budget::missing_as("missing root handle")));

// A "query" about the sub-agent graph: the root view and the question asked of it (an
// absent `query` is a question whose every member is refused), read from the request and
// again from the stored one at each step of its cursor.
struct SubagentQueryMembers : codec::DocumentTreeRecord<status::Error> {
    snapshot_budget::Limits limits;
    // The view, read by its own table (always there once read).
    ViewMembers view;
    SubagentQuestion question;
};
inline constexpr auto kSubagentQueryRequest = codec::record<SubagentQueryMembers>(
    "QueryRequest", snapshot_budget::kRequestFamily,
    codec::field("limits", &SubagentQueryMembers::limits, snapshot_budget::request_limits),
    codec::field("view", &SubagentQueryMembers::view, snapshot_budget::request_nested(kSubagentView)),
    codec::field("query", &SubagentQueryMembers::question, snapshot_budget::request_nested(kSubagentQuestion)));
using SubagentQueryRequest = codec::FromTree<kSubagentQueryRequest>;

// The handler the dispatcher runs for this file's operation.
OperationOutcome query_subagent_graph(SnapshotOwner& owner, const SubagentQueryRequest& request,
                                      const snapshot_budget::CallContext& context,
                                      const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
