// The print-mode result views: PrintResult, PrintMessage, ModelUsage, InitInfo, Plugin
// and McpServer, all sharing one parsed result record.
#pragma once

#include "core/parse/print_result.hpp"
#include "py/views/store.hpp"

namespace rz::py::views {

// A new PrintResult owning the record; nullptr with the error set.
PyObject* make_print_result(core::parse::PrintResult&& result);

bool register_print_classes(PyObject* module);

}  // namespace rz::py::views

namespace rz::py {
using views::make_print_result;
}  // namespace rz::py
