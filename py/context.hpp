// The context-window module functions, as the module's execution step adds them.
#pragma once

#include "py/toolkit/python.hpp"

namespace rz::py {

class NativeFunction;

// `context_capture_window(raw, session_id, anchor_uuid, anchor_tool_use_id, before, after,
// preview_chars)`, `context_capture_windows(raw, anchors, before, after, preview_chars)`,
// `context_roundtrip(data)`, `context_render_preview(data, turn_chars)`.
const NativeFunction* context_capture_window_def();
const NativeFunction* context_capture_windows_def();
const NativeFunction* context_roundtrip_def();
const NativeFunction* context_render_preview_def();

}  // namespace rz::py
