// The Codex module functions, as the module's execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

// `codex_session_info(path)`, `codex_discover(root=None)`,
// `codex_children_of(session_id, root=None)`, `codex_resolve(session_id, root=None)`.
const NativeFunction* codex_session_info_def();
const NativeFunction* codex_discover_def();
const NativeFunction* codex_children_of_def();
const NativeFunction* codex_resolve_def();

}  // namespace rz::py
