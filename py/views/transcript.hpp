// Transcript, the object one parse produces, and EventList, the read-only sequence of its
// events; both hold the shared rows and make event views on demand.
#pragma once

#include <optional>
#include <string>

#include "py/views/store.hpp"

namespace rz::py::views {

// A new Transcript over `rows` (new reference) or nullptr with the error set. A bytes
// parse has no path and mtime 0.0.
PyObject* make_transcript(SharedRows rows);
PyObject* make_transcript(SharedRows rows, std::optional<std::string> path, double mtime);

// The EventList class (the exec step registers it as a virtual Sequence).
ClassHandle& event_list_class();

bool register_transcript_classes(PyObject* module);

}  // namespace rz::py::views

namespace rz::py {
using views::event_list_class;
using views::make_transcript;
}  // namespace rz::py
