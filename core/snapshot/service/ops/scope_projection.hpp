// The capture and hydration a snapshot scope runs over its leased snapshot in the process,
// without a reply envelope: the request it stands for is checked against the request
// schema, then projected from index 0.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/projection/operations.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/status/liveness.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// What a scope's request holds besides its constants: the scope's deadline and the limits
// left when the request was made.
struct ScopeRequestHead {
    std::uint64_t deadline_unix_ms = 0;
    snapshot_budget::Limits limits;
};

// "capture": the view of the scope's handle and the classifier of its description (no
// selectors, no attachments), the anchors as parsed, and the turn and preview counts.
struct ScopeCapture {
    ScopeRequestHead head;
    const value::Value& handle;
    const value::Value& classifier;
    const value::Value& anchors;
    std::uint64_t before = 0;
    std::uint64_t after = 0;
    std::uint64_t preview_chars = 0;
};

// "hydrate": the one session handle (the snapshot's session id and the scope's handle), the
// window texts as parsed and the render budgets as read.
struct ScopeHydration {
    ScopeRequestHead head;
    std::string_view session_id;
    const value::Value& handle;
    const value::Value& windows_json;
    const value::Value& render;
};

using ScopeProjection = std::variant<ScopeCapture, ScopeHydration>;

// The request checked ("input does not match snapshot schema", nothing read or charged when
// it does not match), then run through the projection dispatcher under `limits`.
snapshot_projection::ProjectionOutcome run_scope_projection(const Snapshot& snapshot, const ScopeProjection& request,
                                                           const snapshot_budget::Limits& limits,
                                                           const status::CancellationToken& cancel);

}  // namespace rz::core::snapshot_service
