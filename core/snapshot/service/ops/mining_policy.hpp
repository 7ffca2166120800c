// A registered mining policy as the owner keeps it: its identity and the run that turns
// one leased snapshot into a page of mining records. "mine" looks it up by its registry
// key and runs it outside every lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

using MiningPolicyRun = std::function<status::SnapshotResult<ProjectionPage>(
    const Snapshot& snapshot, const value::Value& request, const snapshot_budget::Limits& limits,
    const status::CancellationToken& cancel, std::uint64_t position)>;

struct MiningPolicy {
    std::string id;
    std::string version;
    MiningPolicyRun run;
};

}  // namespace rz::core::snapshot_service
