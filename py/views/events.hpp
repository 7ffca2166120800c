// The six event views over one row each: UserEvent, AssistantEvent, SystemEvent,
// ModeEvent, OtherEvent and AttachmentEvent.
#pragma once

#include "py/views/store.hpp"

namespace rz::py::views {

// A new view of row `index` of `rows`, of the event class of the row's kind; captures the
// calling thread's registry override.
PyObject* new_event_view(SharedRows rows, std::size_t index);

bool register_event_classes(PyObject* module);

}  // namespace rz::py::views
