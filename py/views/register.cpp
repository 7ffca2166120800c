// The order in which the model classes are added (and so listed in `__all__`).
#include "py/views/register.hpp"

#include "py/views/attachment.hpp"
#include "py/views/blocks.hpp"
#include "py/views/command.hpp"
#include "py/views/events.hpp"
#include "py/views/meta.hpp"
#include "py/views/print.hpp"
#include "py/views/system.hpp"
#include "py/views/toolcall.hpp"
#include "py/views/toolcall_detail.hpp"
#include "py/views/toolresult.hpp"
#include "py/views/transcript.hpp"

namespace rz::py::views {

// Gathers what the models module exposes: its classes, its functions and its declared methods.
// Class registration is one chain of `&&`, so the first failure skips the remaining calls and
// false goes back with that call's Python error still set. The two list builders collect pointers
// and keep the order of their calls.
bool register_model_classes(PyObject* module) {
    return register_meta_classes(module) && register_block_classes(module) &&
           register_event_classes(module) && register_system_classes(module) &&
           register_attachment_classes(module) && register_print_classes(module) &&
           register_tool_call_classes(module) && register_tool_result_classes(module) &&
           register_transcript_classes(module) && register_command_classes(module);
}

// Copies pointers, not functions: the tool functions first, then the tool result parser as the
// last entry.
std::vector<const NativeFunction*> model_functions() {
    const std::span<const NativeFunction* const> tools = tool_detail::tool_functions();
    std::vector<const NativeFunction*> out(tools.begin(), tools.end());
    out.push_back(&tool_result_parse_function());
    return out;
}

std::vector<const stubs::MemberBlock*> model_methods() {
    std::vector<const stubs::MemberBlock*> out;
    add_command_line_methods(out);
    add_transcript_methods(out);
    add_tool_call_methods(out);
    add_meta_methods(out);
    add_tool_result_methods(out);
    add_edit_value_methods(out);
    add_command_value_methods(out);
    return out;
}

}  // namespace rz::py::views
