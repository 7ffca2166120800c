// The single entry of projection operations over a leased snapshot: a fresh context, the
// liveness check before and after the body, the dispatch on `operation`, and a body cut
// short by a read or event limit turned into an incomplete reply. Also the activity probe.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/snapshot/projection/projection.hpp"
#include "core/snapshot/projection/requests.hpp"

namespace rz::core::snapshot_projection {

using ProjectionBody = std::function<ReplyResult(ProjectionContext&, const ProjectionRequest& request, std::uint64_t cursor)>;

// The bodies of "query", "capture" and "hydrate", supplied by the modules that build them
// (every one is set).
struct ProjectionBodies {
    ProjectionBody query;
    ProjectionBody capture;
    ProjectionBody hydrate;
};

struct ProjectionOutcome {
    ReplyResult reply;
    std::uint64_t bytes_read = 0;
    std::uint64_t events_read = 0;
};

ProjectionOutcome run_projection_operation(std::span<const snapshot_activity::RowChunk> chunks,
                                           const snapshot_activity::SnapshotActivity& activity,
                                           const ProjectionRequest& request, const snapshot_budget::Limits& limits,
                                           const status::CancellationToken& token, std::uint64_t cursor,
                                           const ProjectionBodies& bodies);

// Whether the session of the window waits on something: {"kind": "activity_probe",
// "waiting", "reason", "tool_registry_generation"}.
ReplyResult probe_pending_activity(ProjectionContext& ctx, const ProjectionView& view,
                                   const ActivityProbeRequest& members);

}  // namespace rz::core::snapshot_projection
