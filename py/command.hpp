// The shell-command module functions over plain data, as the module's execution step adds
// them (the view classes of `re_zizavezozi.command` live in py/views).
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

// `command_prefixes(commands)`, `command_parse(command)`.
const NativeFunction* command_prefixes_def();
const NativeFunction* command_parse_def();

}  // namespace rz::py
