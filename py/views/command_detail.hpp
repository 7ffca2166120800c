// What the files of the shell-command views share among themselves: the line every line
// view holds, the conversions both files use, and the command class the line views hand
// out. Not for other views.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/shell.hpp"
#include "py/toolkit/args.hpp"
#include "py/toolkit/types.hpp"
#include "py/toolkit/value_protocol.hpp"

namespace rz::py::views::command_detail {

namespace cmd = core::shell;

inline constexpr const char* kCommandModule = "re_zizavezozi.command";
// A final value class of the command module with the tool views' copy methods.
template <class S, FieldsFn F>
ClassDescription describe_command_value(PyGetSetDef* getset, std::vector<PyMethodDef>& methods, const char* name,
                                        const char* doc, std::vector<PyType_Slot> extra,
                                        const std::vector<const char*>* match_args) {
    return describe_value_class<S, F>({name, kCommandModule, doc, getset, methods.data(), match_args, std::move(extra)});
}

// command_values.cpp
ClassHandle& command_class();
PyObject* new_command(cmd::Command c);
// The positional arguments of a `*argv` method, each a str.
std::optional<std::vector<std::string>> argv_args(PyObject* args, const char* name);
bool add_command_value_classes(PyObject* module);

}  // namespace rz::py::views::command_detail
