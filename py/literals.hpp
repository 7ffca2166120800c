// The embedded literals module function, as the module's execution step adds it.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

// `embedded_literals()`.
const NativeFunction* embedded_literals_def();

}  // namespace rz::py
