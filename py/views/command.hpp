// Python views of parsed shell commands (module `re_zizavezozi.command`): Word, Redirect,
// Command, CommandLine, Occurrence and CommandLineQuery over the core shell model.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py::views {

// Adds Redirect, Word, Command, Occurrence, CommandLineQuery and CommandLine, in that order.
bool register_command_classes(PyObject* module);

}  // namespace rz::py::views
