// The session query and tool facts module functions, as the module's execution step adds
// them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

// `query_session(path, max_events)`.
const NativeFunction* query_session_def();
// `tool_facts(paths, max_events)`.
const NativeFunction* tool_facts_def();

}  // namespace rz::py
