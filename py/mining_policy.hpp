// `register_mining_policy` of NativeSnapshotStore: a mining spec and its bounded Python
// review formats registered with the owner under (id, version), run by "mine".
#pragma once

#include "core/snapshot/service/owner/owner_handle.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py::snapshot {

// The method's body for the store's owner (arguments id, version, spec_json,
// callable_formats of (name, pattern, callback, bounded) tuples); None or nullptr with
// the exception set.
PyObject* register_mining_policy(core::snapshot_service::SnapshotOwner& owner, PyObject* args, PyObject* kwargs);

}  // namespace rz::py::snapshot
