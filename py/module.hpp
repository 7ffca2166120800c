// Adding functions, classes and the exception to the module, keeping `__all__` in the
// order of addition.
#pragma once

#include <vector>

#include "py/toolkit/types.hpp"

namespace rz::py::stubs {
struct FunctionRecord;
struct MemberBlock;
}

namespace rz::py {

// Appends `name` to the module's `__all__` (created on first use), then sets the
// attribute. Steals nothing. Returns false with the Python error set.
bool add_object(PyObject* module, const char* name, PyObject* value);
// Creates a built-in function bound to the module from a definition with static storage.
bool add_function(PyObject* module, PyMethodDef* def);
bool add_class(PyObject* module, ClassHandle& handle, const char* name);

// The module path of the classes of `_native` itself.
inline constexpr const char* kNativeModule = "re_zizavezozi._native";

// Every module function's declaration, in the order the module adds them: what the stub
// generator walks.
std::vector<const stubs::FunctionRecord*> function_declarations();
// The declared methods of every native class, a block each: what the stub walk reads of them.
std::vector<const stubs::MemberBlock*> method_declarations();

// The exception type of failed snapshot operations (a RuntimeError), built once.
PyObject* snapshot_operation_error_type();

}  // namespace rz::py
