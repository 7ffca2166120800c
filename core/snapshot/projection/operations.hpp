// The single entry of projection operations over a leased snapshot: a fresh context, the
// liveness check before and after the body, the dispatch on `operation`, and a body cut
// short by a read or event limit turned into an incomplete reply. Also the activity probe.
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/snapshot/projection/projection.hpp"

namespace rz::core::snapshot_projection {

using ProjectionBody = std::function<ReplyResult(ProjectionContext&, const value::Value& request, std::uint64_t cursor)>;

// The bodies of "query", "capture" and "hydrate", supplied by the modules that build them
// (every one is set).
struct ProjectionBodies {
    ProjectionBody query;
    ProjectionBody capture;
    ProjectionBody hydrate;
};

// A projection request as the dispatcher reads it where it enters: the operation it names
// ("missing operation", or "operation must be a string", answered after the first
// liveness check) and the document the bodies read their own members from, which must
// outlive the record. Implicit, so that a request handed to the dispatcher is read there.
struct ProjectionRequest {
    ProjectionRequest(const value::Value& document);  // NOLINT(google-explicit-constructor)

    const value::Value& document;
    Result<std::string_view> operation;
};

// The members an "activity_probe" reads besides its view: the tools that mean the session
// waits, the human-facing ones, and the registry generation the reply names. Each holds
// its value or the error its reader gives, answered where the probe needs the member.
struct ActivityProbeRequest {
    explicit ActivityProbeRequest(const value::Value& request);

    Result<std::vector<std::string_view>> waiting_tools;
    Result<std::vector<std::string_view>> human_facing_tools;
    Result<std::string_view> tool_registry_generation;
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
ReplyResult probe_pending_activity(ProjectionContext& ctx, const value::Value& request);

}  // namespace rz::core::snapshot_projection
