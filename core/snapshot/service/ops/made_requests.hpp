// Requests a caller inside the program (the scan's client) makes of their members instead
// of writing documents: each is served by serve_made_request, in one pass through the
// owner, by the handler the dispatcher would run for the same request as a document.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"

namespace rz::core::snapshot_service {

// "acquire", under the request's own id; its limits' output bound is the one it asks for.
ServedReply serve(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                  const status::CancellationToken& cancel);

// "resume", under the request's own id, asking for `asked_output_bytes` of output (none:
// the continuation's recorded allowance).
ServedReply serve(SnapshotOwner& owner, const ResumeRequest& request, std::optional<std::uint64_t> asked_output_bytes,
                  const snapshot_budget::CallContext& context, const status::CancellationToken& cancel);

// "release" under `id`.
ServedReply serve(SnapshotOwner& owner, std::string_view id, const ReleaseRequest& request,
                  const snapshot_budget::CallContext& context, const status::CancellationToken& cancel);

// "discover" under `id`: its limits, its `roots` (an array the caller keeps while it is
// served), its checkpoint and how links and aliases are treated. A discovery that parks
// keeps its request whole and is charged for it, so the request is written out here once,
// with every member a caller states (the two link and alias members always), for that.
ServedReply serve(SnapshotOwner& owner, std::string_view id, const DiscoverRequest& request,
                  const snapshot_budget::CallContext& context, const status::CancellationToken& cancel);

}  // namespace rz::core::snapshot_service
