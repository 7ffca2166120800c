// Python views of typed tool results (module `re_zizavezozi.tools`): the ToolResultBase
// family, QuestionAnnotation and `toolresult_parse_view`.
#pragma once

#include <memory>

#include "core/toolcall/result.hpp"
#include "py/toolkit/python.hpp"

namespace rz::py {
class NativeFunction;
}

namespace rz::py::views {

// A new view of the result's variant class; nullptr with the Python error set.
PyObject* wrap_tool_result_view(std::shared_ptr<const core::toolcall::ToolResult> result);

// Adds the result classes, QuestionAnnotation and `toolresult_parse_view`.
bool register_tool_result_classes(PyObject* module);
const NativeFunction& tool_result_parse_function();

}  // namespace rz::py::views
