// Adds the classes of `re_zizavezozi.models` to the module in their fixed order.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py::views {

// Returns false with the Python error set at the first failure.
bool register_model_classes(PyObject* module);

}  // namespace rz::py::views

namespace rz::py {
using views::register_model_classes;
}  // namespace rz::py
