// The Codex module functions, as the module's execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

// `codex_session_info(path)`, `codex_discover(root=None)`,
// `codex_children_of(session_id, root=None)`, `codex_resolve(session_id, root=None)`.
PyMethodDef* codex_session_info_def();
PyMethodDef* codex_discover_def();
PyMethodDef* codex_children_of_def();
PyMethodDef* codex_resolve_def();

}  // namespace rz::py
