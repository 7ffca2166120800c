// Owned projection output: bytes a caller is about to hold on behalf of a projection are
// admitted against the owner's retained cap before anything is built.
#pragma once

#include <cstdint>

#include "core/liveness/liveness.hpp"
#include "core/service_error/error.hpp"
#include "core/snapshot_service/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// No single projection may hold more than this many bytes at once.
inline constexpr std::uint64_t kOwnedProjectionOutputBound = 134'217'728;

// The cancellation flag first ("request cancelled"), then more than 134,217,728 bytes is
// "owned projection output limit" (output_limit); otherwise the owner admits n bytes and
// the guard returned gives them back when it ends.
service_error::SnapshotResult<AdmittedBytes> admit_owned_projection_output(SnapshotOwner& owner,
                                                                           const value::Value& context,
                                                                           const liveness::CancellationToken& token,
                                                                           std::uint64_t n);

}  // namespace rz::core::snapshot_service
