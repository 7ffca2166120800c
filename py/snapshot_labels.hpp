// NativeSnapshotStore.prepare_classifier and submit_classifier: a label run of the
// caller's own classifier, one page of user events at a time.
#pragma once

#include "core/snapshot/service/owner/owner_handle.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py::snapshot {

PyObject* prepare_classifier_call(const core::snapshot_service::OwnerHandle& owner, PyObject* args, PyObject* kwargs);
PyObject* submit_classifier_call(const core::snapshot_service::OwnerHandle& owner, PyObject* args, PyObject* kwargs);

}  // namespace rz::py::snapshot
