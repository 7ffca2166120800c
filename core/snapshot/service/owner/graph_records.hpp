// What an open sub-agent graph query keeps between its steps (the graph cursor table's
// work, see state.hpp): its members, its queue, the directory it is listing, the member
// load it waits for and the records still to hand out, and what it holds until it ends.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/discovery/walk.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/discover_tables.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

struct GraphMember {
    std::string path;
    std::optional<std::string> spawned_by;
    SnapshotHandle snapshot;
    std::uint64_t depth = 0;
    snapshot_records::DescriptionRecord description;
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
inline constexpr std::uint64_t kGraphStepBytes = 4'144;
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

// Under the state lock: gives back the pending reservation and the leases of members
// not delivered.
void release_graph_holdings(SnapshotState& state, GraphCursorState& graph);

}  // namespace rz::core::snapshot_service
