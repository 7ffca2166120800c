// The attachment detail views: the seven hook and command kinds, DeferredToolsDelta and
// the verbatim OtherAttachment it derives from.
#pragma once

#include "py/views/store.hpp"

namespace rz::py::views {

// The detail view of an attachment entry, of the class of its stored variant.
PyObject* new_attachment_detail(const EntryRef& ref);

bool register_attachment_classes(PyObject* module);

}  // namespace rz::py::views
