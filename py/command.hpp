// The shell-command module functions over plain data, as the module's execution step adds
// them (the view classes of `re_zizavezozi.command` live in py/views).
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

// `command_prefixes(commands)`, `command_parse(command)`.
PyMethodDef* command_prefixes_def();
PyMethodDef* command_parse_def();

}  // namespace rz::py
