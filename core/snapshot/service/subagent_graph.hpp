// The sub-agent graph of a leased session: "query" requests that ask about the transcripts
// a session spawned are answered over the root and every sub-agent transcript reachable
// through `subagents` directories. The graph is discovered, acquired (through the owner's
// own acquire) and answered in bounded graph steps; a step that cannot finish stores the
// graph under a cursor token that "resume" continues.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/discovery/walk.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/discover_tables.hpp"
#include "core/snapshot/service/operations.hpp"
#include "core/snapshot/service/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

inline constexpr std::string_view kGraphWorkIncomplete = "graph work incomplete";

struct GraphMember {
    std::string path;
    std::optional<std::string> spawned_by;
    SnapshotHandle snapshot;
    std::uint64_t depth = 0;
    value::Value description;
    bool emitted = false;
};

struct GraphSourceItem {
    std::string path;
    std::optional<std::string> spawned_by;
    std::uint64_t depth = 0;
};
struct GraphExpandItem {
    std::string path;
    std::uint64_t child_depth = 0;
};
using GraphQueueItem = std::variant<GraphSourceItem, GraphExpandItem>;

struct GraphDirectoryScan {
    std::string directory;
    std::vector<std::string> paths;
    discovery::DirListing listing;
    std::uint64_t child_depth = 0;
};

struct GraphPendingAcquire {
    std::string reservation_id;
    std::string path;
    std::optional<std::string> spawned_by;
    std::uint64_t depth = 0;
};

struct GraphPendingRecord {
    std::uint64_t member_index = 0;
    std::string text;
};

// Accounting units of the graph's lists (not sizeof).
inline constexpr std::uint64_t kGraphMemberSlotBytes = 88;
inline constexpr std::uint64_t kGraphQueueSlotBytes = 56;
inline constexpr std::uint64_t kGraphScanPathSlotBytes = 24;
inline constexpr std::uint64_t kGraphPendingRecordSlotBytes = 32;
inline constexpr std::uint64_t kGraphEmittedSlotBytes = 8;
inline constexpr std::uint64_t kGraphAcquireBytes = 64;
inline constexpr std::uint64_t kGraphStateRecordBytes = 496;

// One open graph query: owned by the request running a graph step, or by the graph cursor
// table between steps, never both.
struct GraphCursorState {
    std::string claimant;
    std::vector<GraphMember> members;  // the root first
    std::vector<GraphQueueItem> queue;  // a stack
    std::deque<GraphPendingRecord> pending_records;
    // The slots pending_records is charged for: it grows by the list rule and never shrinks.
    std::uint64_t pending_record_slots = 0;
    std::vector<std::uint64_t> emitted_members;
    std::optional<GraphDirectoryScan> directory_scan;
    std::optional<GraphPendingAcquire> pending_acquire;
    IdentitySet seen_sources{kFileIdentitySlotBytes};
    value::Value context;
    value::Value request;
    value::Value root_handle;
    snapshot_budget::Limits limits;  // the remaining work of the whole graph, with its deadline
    std::uint64_t emit_cursor = 0;
    std::uint64_t expires_unix_ms = 0;
    bool discovery_finished = false;
    bool root_predicate_done = false;
};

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
bool scan_json_array_values(std::vector<value::Value>::const_iterator& it,
                            std::vector<value::Value>::const_iterator end, std::string_view text);
// Some value is not a string, is empty or has more than 256 code points.
bool dispatch_ids_out_of_bound(const std::vector<value::Value>& ids);

// ---- Graph steps ----

// A copy of the request reading member i: no attachments, the member's handle and
// classifier, no selectors below the root, `query.subagents` false when present.
value::Value read_view_request(const GraphCursorState& graph, std::uint64_t member_index);
// `query.kind` is "direct_sidechains" or "sidechain_membership".
bool is_sidechain_records_query(const GraphCursorState& graph);

struct GraphStepResult {
    bool complete = false;
    value::Value data;  // null: no page in this step
};

// One graph step over a graph the caller owns, its bytes charged to `reservation`.
status::SnapshotResult<GraphStepResult> acquire_sidechain_graph(SnapshotOwner& owner, GraphCursorState& graph,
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
status::SnapshotResult<std::optional<ReservationEntry>> rebind_waiters(SnapshotOwner& owner,
                                                                              SnapshotState& state,
                                                                              std::string_view reservation_id,
                                                                              const snapshot_budget::CallContext& context);

// Under the state lock: gives back the pending reservation and the leases of members
// not delivered; close_graph_cursor first takes back the members of a lost page and runs
// the housekeeping pass afterwards.
void release_graph_holdings(SnapshotState& state, GraphCursorState& graph);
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

}  // namespace rz::core::snapshot_service
