// Adds the classes of `re_zizavezozi.models` to the module in their fixed order.
#pragma once

#include <vector>

#include "py/toolkit/python.hpp"

namespace rz::py {
class NativeFunction;
}

namespace rz::py::views {

// Returns false with the Python error set at the first failure.
bool register_model_classes(PyObject* module);

// The module functions those classes bring (the tools functions), in the order they are added.
std::vector<const NativeFunction*> model_functions();

}  // namespace rz::py::views

namespace rz::py {
using views::register_model_classes;
}  // namespace rz::py
