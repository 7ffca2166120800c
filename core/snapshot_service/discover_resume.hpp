// "resume" of a parked discovery, ahead of the other continuation kinds: the binding of
// the parked discovery is checked, then liveness, then the discovery takes its next page.
#pragma once

#include <optional>

#include "core/liveness/liveness.hpp"
#include "core/owner/counters.hpp"
#include "core/snapshot_service/operations.hpp"
#include "core/snapshot_service/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// None when the request's cursor names no parked discovery (the other kinds answer it).
// A context of another registry generation or admission gets "cursor registry or
// admission differs" (stale_cursor) and the discovery stays parked.
std::optional<OperationOutcome> resume_parked_discovery(SnapshotOwner& owner, const value::Value& request,
                                                        const value::Value& context,
                                                        const liveness::CancellationToken& cancel,
                                                        owner::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
