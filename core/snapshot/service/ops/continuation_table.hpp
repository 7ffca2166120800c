// The service's continuation table and the owner built with it: what every program that
// serves the snapshot protocol opens its owner through.
#pragma once

#include "core/status/error.hpp"
#include "core/snapshot/service/owner/continuations.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Every continuation kind the operations leave, with resume's binding pass and lookup order.
const ContinuationTable& snapshot_continuation_table();

// A new owner serving the operations and their continuations (open_snapshot_owner, with
// its errors).
status::Result<OwnerHandle> open_snapshot_service(const value::Value& config, const char* random_device = kRandomDevice);

}  // namespace rz::core::snapshot_service
