// Mining inside a snapshot: the snapshot's events accounted against an input budget (by
// the service) without the interpreter lock, then the detector engine under an output
// budget and the request's deadline. Shared by NativeSnapshotScope.mine and the
// registered policies.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/mining/spec.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/service/ops/mining_policy.hpp"
#include "py/mining.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py::snapshot {

// The run's bounds and what it accounted are the service's (core/snapshot/service/mining_policy.hpp).
using core::snapshot_service::MiningRunLimits;
using core::snapshot_service::MiningUsage;

// The callable formats (extract_callable_formats_arg: (name, pattern, callback, bounded)
// tuples) as mining formats; the first one not registered as bounded is refused with
// "unbounded mining callback: {}" (incomplete). Nullopt with the exception set.
std::optional<std::vector<MiningFormat>> require_bounded_callbacks(std::vector<CallableFormat> formats);

// The samples as a new list of dicts, or nullptr with the exception set (a
// SnapshotOperationError of (kind, message) for every bound, liveness and budget failure).
// Entered and left with the interpreter lock held; `usage` reports what was accounted and
// emitted, also when the run fails.
PyObject* run_bounded_mining(const core::snapshot_service::Snapshot& snapshot, const core::mining::MiningSpec& spec,
                             std::vector<MiningFormat>& formats, const MiningRunLimits& limits,
                             const core::status::CancellationToken& cancellation, MiningUsage& usage);

}  // namespace rz::py::snapshot
