// NativeSnapshotStore.publish_projection and resume_projection: records produced in Python
// handed to the owner as an owned projection, and its further pages.
#pragma once

#include "core/snapshot/service/owner/owner_handle.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py::snapshot {

PyObject* publish_projection_call(const core::snapshot_service::OwnerHandle& owner, PyObject* args, PyObject* kwargs);
PyObject* resume_projection_call(const core::snapshot_service::OwnerHandle& owner, PyObject* args, PyObject* kwargs);

}  // namespace rz::py::snapshot
