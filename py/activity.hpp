// The activity module functions, as the module's execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

// `session_activity_probe(path, waiting_tools=None, human_facing_tools=None)`.
const NativeFunction* session_activity_probe_def();

}  // namespace rz::py
