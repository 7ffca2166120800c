// Classifiers registered from Python: a callable asked for one flag per event of a window
// of a snapshot, from whichever thread of the service classifies.
#pragma once

#include <memory>

#include "core/snapshot/service/owner/registration.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py {

// Holds a strong reference to `callback` (made with the interpreter lock held); the
// reference may end on any thread.
std::shared_ptr<const core::snapshot_service::RegisteredClassifier> python_classifier(PyObject* callback);

}  // namespace rz::py
