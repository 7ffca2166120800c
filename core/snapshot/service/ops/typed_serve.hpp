// Typed entries for callers inside the program: a request built as its struct, served as
// the document it stands for would be, without the caller writing that document by keys.
// Here the projections a borrowed snapshot scope asks of its own snapshot: a "capture" or a
// "hydrate" over the scope's lease, charged to the scope's own work rather than to the
// owner (a scope runs its projections on the snapshot it holds, outside the owner's
// request pass).
#pragma once

#include <cstdint>
#include <string>

#include "core/snapshot/budget/scope_work.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// The scope a projection is served in: the snapshot it holds, the lease handle it was
// borrowed with and the classifier that lease pinned, its cancellation flag and tool
// registry, and its work (its deadline and what is left of its limits, charged here).
struct ScopeServe {
    const Snapshot& snapshot;
    const value::Value& handle;
    const value::Value& classifier;
    const status::CancellationToken& cancellation;
    const toolcall::ToolRegistryHandle& tool_registry;
    snapshot_budget::ScopeWork& work;
};

// A capture around the scope's `anchors` (an array as the caller gave it): `before` and
// `after` turns around each, windows previewing `preview_chars` characters.
struct ScopeCaptureRequest {
    value::Value anchors;
    std::uint64_t before = 6;
    std::uint64_t after = 2;
    std::uint64_t preview_chars = 200;
};

// A hydration of `windows_json` (an array of window texts) under the `render` budgets,
// of windows of the scope's own session.
struct ScopeHydrateRequest {
    value::Value windows_json;
    value::Value render;
};

// Serves the request as the protocol's "capture" or "hydrate" of the scope's view (its
// handle, pinned classifier, no selectors and no attachments) under its deadline and what
// is left of its limits: "scope budget exhausted" (incomplete) when nothing is left; the
// document checked against the request schema; the projection's reads and events charged,
// then its items; an incomplete page its reason (incomplete); the page's windows written
// within the output left and counted as handed out. The windows' JSON text. Runs without
// the interpreter's lock and takes no lock of the owner.
status::Result<std::string> serve(const ScopeServe& scope, const ScopeCaptureRequest& request);
status::Result<std::string> serve(const ScopeServe& scope, const ScopeHydrateRequest& request);

}  // namespace rz::core::snapshot_service
