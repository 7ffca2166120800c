// The snapshot service's Python classes, NativeSnapshotStore and SnapshotCancellation, and
// the one conversion of the service's errors into SnapshotOperationError.
#pragma once

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "py/toolkit/types.hpp"

namespace rz::py::snapshot {

ClassHandle& snapshot_store_class();
ClassHandle& snapshot_cancellation_class();

// Raises SnapshotOperationError with the arguments (kind word, message); returns nullptr.
PyObject* snapshot_operation_error(const core::status::Error& error);

// The token of a `cancel` argument, or nothing with TypeError naming it set.
std::optional<core::status::CancellationToken> cancellation_arg(PyObject* value, const char* name);

}  // namespace rz::py::snapshot
