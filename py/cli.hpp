// The module function that runs the command line.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

const NativeFunction* cli_main_def();

}  // namespace rz::py
