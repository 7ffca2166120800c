// A registered mining policy as the owner keeps it: its identity and the run that turns
// one leased snapshot into a page of mining records. "mine" looks it up by its registry
// key and runs it outside every lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/service_error/error.hpp"
#include "core/service_error/liveness.hpp"
#include "core/snapshot/owner/limits.hpp"
#include "core/snapshot/service/state.hpp"
#include "core/snapshot/service/window.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

using MiningPolicyRun = std::function<service_error::SnapshotResult<ProjectionPage>(
    const Snapshot& snapshot, const value::Value& request, const owner::Limits& limits,
    const liveness::CancellationToken& cancel, std::uint64_t position)>;

struct MiningPolicy {
    std::string id;
    std::string version;
    MiningPolicyRun run;
};

}  // namespace rz::core::snapshot_service
