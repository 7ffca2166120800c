// Mining inside a snapshot: the snapshot's events accounted against an input budget
// without the interpreter lock, then the detector engine under an output budget and the
// request's deadline. Shared by NativeSnapshotScope.mine and the registered policies.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/mining/spec.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "py/mining.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py::snapshot {

struct ScopeMiningLimits {
    std::uint64_t input_bytes = 0;
    std::uint64_t input_events = 0;
    std::uint64_t max_samples = 0;
    std::uint64_t max_output_bytes = 0;
    std::uint64_t deadline_unix_ms = core::status::kNoDeadline;
};

// What one run accounted and emitted; cleared when a run starts.
struct MiningUsage {
    std::uint64_t input_events = 0;
    std::uint64_t input_bytes = 0;
    std::uint64_t samples_emitted = 0;
    std::uint64_t output_bytes_used = 0;
};

// Every event's mining input cost on top of the bytes the snapshot holds for it.
inline constexpr std::uint64_t kMiningEventOverhead = 680;

// The callable formats (extract_callable_formats_arg: (name, pattern, callback, bounded)
// tuples) as mining formats; the first one not registered as bounded is refused with
// "unbounded mining callback: {}" (incomplete). Nullopt with the exception set.
std::optional<std::vector<MiningFormat>> require_bounded_callbacks(std::vector<CallableFormat> formats);

// The samples as a new list of dicts, or nullptr with the exception set (a
// SnapshotOperationError of (kind, message) for every bound, liveness and budget failure).
// Entered and left with the interpreter lock held; `usage` reports what was accounted and
// emitted, also when the run fails.
PyObject* run_bounded_mining(const core::snapshot_service::Snapshot& snapshot, const core::mining::MiningSpec& spec,
                             std::vector<MiningFormat>& formats, const ScopeMiningLimits& limits,
                             const core::status::CancellationToken& cancellation, MiningUsage& usage);

}  // namespace rz::py::snapshot
