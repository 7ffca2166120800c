// The window operations over leased snapshots: "mine", "capture", "hydrate",
// "activity_probe" and "query" about one window. Each call produces one page under the
// request's budgets; a page whose work can go on is kept as a projection cursor that
// "resume" continues, paid first from what the consumed cursor held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/activity/view_turn.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/projection/operations.hpp"
#include "core/snapshot/records/reply_sinks.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/request_parts.hpp"
#include "core/snapshot/service/ops/projection_page.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// No page carries more than this many bytes of data, whatever the request allows.
inline constexpr std::uint64_t kWindowPageOutputBytes = snapshot_records::kPageDataBound;
// Kept free of the output budget while hydration windows are gathered.
inline constexpr std::uint64_t kHydrationMarginBytes = 64;

// One element of a "hydrate" request's `handles`: a handle and the session it names.
struct HydrationHandle : codec::TreeRecord<status::Error> {
    const value::Value* handle = nullptr;
    std::string_view session_id;
};
inline constexpr auto kHydrationHandle = codec::record<HydrationHandle>(
    "SessionHandle", snapshot_budget::kRequestFamily,
    codec::field("handle", &HydrationHandle::handle, snapshot_budget::request_present(snapshot_budget::missing_as("missing handle"))),
    codec::field("session_id", &HydrationHandle::session_id, snapshot_budget::request_text));

inline constexpr auto kWindowView = view_members("missing view", snapshot_budget::request_present(snapshot_budget::missing_as("missing view handle")));

// The operations that read one leased window ("mine", "capture", "hydrate",
// "activity_probe" and a "query" that is not about sub-agents). The document travels on
// to the projection and is what a projection cursor keeps.
struct WindowMembers : codec::DocumentTreeRecord<status::Error> {
    snapshot_budget::Limits limits;
    std::string_view operation;
    // The view, read by its own table (always there once read).
    ViewMembers view;
    // "mine": the policy's `id` and `version`.
    ClassifierMembers policy;
    // "hydrate": the `handles`, element by element, and the `windows_json` array (each
    // "missing <name>" when absent or not an array).
    std::vector<HydrationHandle> handles;
    const value::Value* windows_json = nullptr;
};
inline constexpr auto kWindowRequest = codec::record<WindowMembers>(
    "Mine/Capture/Hydrate/ActivityProbe/QueryRequest", snapshot_budget::kRequestFamily,
    codec::field("limits", &WindowMembers::limits, snapshot_budget::request_limits),
    codec::field("operation", &WindowMembers::operation, snapshot_budget::request_text),
    codec::field("view", &WindowMembers::view, snapshot_budget::request_nested(kWindowView)),
    codec::field("policy", &WindowMembers::policy,
                 snapshot_budget::request_nested(kClassifier, snapshot_budget::missing_as(snapshot_budget::missing_policy_error))),
    codec::field("handles", &WindowMembers::handles,
                 snapshot_budget::request_each(kHydrationHandle, snapshot_budget::missing_as("missing handles"))),
    codec::field("windows_json", &WindowMembers::windows_json,
                 snapshot_budget::request_present_array(snapshot_budget::missing_as("missing windows_json"))));
using WindowRequest = codec::FromTree<kWindowRequest>;

// A snapshot's chunks as the projections read them: the rows in place, their recorded
// byte counts copied beside them.
struct SnapshotRows {
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> bytes;
    std::vector<snapshot_activity::RowChunk> chunks;
};
SnapshotRows snapshot_rows(const Snapshot& snapshot);

// This build's bodies of "query", "capture" and "hydrate", over the snapshot's session.
snapshot_projection::ProjectionBodies window_bodies(std::string_view session_id);

// One projection over a snapshot (the bodies of "query", "capture" and "hydrate" are this
// build's native queries and context windows), as a page.
status::Result<ProjectionPage> project_snapshot(const Snapshot& snapshot,
                                                               const snapshot_projection::ProjectionRequest& request,
                                                               const snapshot_budget::Limits& limits,
                                                               const status::CancellationToken& cancel,
                                                               std::uint64_t position);

// The body shared by the window operations, told apart by the operation's id. `limits` is
// lowered in place (output budget, deadline); `reservation` holds the bytes a consumed
// cursor gave back.
OperationOutcome run_window_operation(SnapshotOwner& owner, OperationId operation, const WindowRequest& request,
                                      const snapshot_budget::CallContext& context,
                                      const status::CancellationToken& cancel, snapshot_budget::Limits& limits,
                                      std::uint64_t position, AdmittedBytes& reservation);

// The page checked against the output budget and, when it can go on and every budget it
// charges still has room, kept as a projection cursor.
OperationOutcome admit_projection_page(SnapshotOwner& owner, const value::Value& request,
                                       const snapshot_budget::CallContext& context,
                                       snapshot_budget::Limits& limits, ProjectionPage page, AdmittedBytes& reservation);

// Whether the cursor under the token was made for another registry generation or
// admission; nothing when no projection cursor has the token. The caller holds the lock.
std::optional<bool> projection_cursor_binding_differs(SnapshotState& state, std::string_view token,
                                                      std::string_view registry_generation,
                                                      std::string_view admission);

// Takes the projection cursor (its claimant must be the context's: "cursor claimant
// differs", stale_cursor, leaving it in place) and runs its next page with the request,
// limits and position it recorded. Nothing when no projection cursor has the token.
std::optional<OperationOutcome> resume_projection_cursor(SnapshotOwner& owner, std::string_view token,
                                                         const snapshot_budget::CallContext& context,
                                                         const status::CancellationToken& cancel,
                                                         snapshot_budget::OwnerCounters& usage);

// The handlers the dispatcher runs for this file's operations.
OperationOutcome run_mine(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                          const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_capture(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_hydrate(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_activity_probe(SnapshotOwner& owner, const WindowRequest& request,
                                    const snapshot_budget::CallContext& context,
                                    const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);
OperationOutcome run_window_query(SnapshotOwner& owner, const WindowRequest& request, const snapshot_budget::CallContext& context,
                                  const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
