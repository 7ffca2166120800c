// The system detail views: StopHookSummary with HookInfo, CompactBoundary with
// PreservedSegment and PreservedMessages, TurnDuration, ModelRefusalFallback and
// OtherSystemDetail.
#pragma once

#include "py/views/store.hpp"

namespace rz::py::views {

// The detail view of a system entry, of the class of its stored variant.
PyObject* new_system_detail(const EntryRef& ref);

bool register_system_classes(PyObject* module);

}  // namespace rz::py::views
