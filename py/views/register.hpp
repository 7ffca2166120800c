// Adds the classes of `re_zizavezozi.models` to the module in their fixed order.
#pragma once

#include <vector>

#include "py/toolkit/python.hpp"

namespace rz::py {
class NativeFunction;
}

namespace rz::py::stubs {
struct MemberBlock;
}

namespace rz::py::views {

// Returns false with the Python error set at the first failure.
bool register_model_classes(PyObject* module);

// The module functions those classes bring (the tools functions), in the order they are added.
std::vector<const NativeFunction*> model_functions();

// The declared methods of those classes, a block a class.
std::vector<const stubs::MemberBlock*> model_methods();
// Each file's part of them, appended to `out`.
void add_command_line_methods(std::vector<const stubs::MemberBlock*>& out);
void add_transcript_methods(std::vector<const stubs::MemberBlock*>& out);
void add_tool_call_methods(std::vector<const stubs::MemberBlock*>& out);
void add_meta_methods(std::vector<const stubs::MemberBlock*>& out);
void add_tool_result_methods(std::vector<const stubs::MemberBlock*>& out);
void add_edit_value_methods(std::vector<const stubs::MemberBlock*>& out);
void add_command_value_methods(std::vector<const stubs::MemberBlock*>& out);

}  // namespace rz::py::views

namespace rz::py {
using views::register_model_classes;
}  // namespace rz::py
