// What the files of the tool-call views share among themselves and with no other view: the
// native state of a call view, the classes the others build on, and each file's part of
// the module's registration.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/toolcall/lowering.hpp"
#include "core/toolcall/registry.hpp"
#include "core/toolcall/types.hpp"
#include "py/toolkit/types.hpp"
#include "py/views/toolcall.hpp"

namespace rz::py {
class NativeFunction;
}

namespace rz::py::views::tool_detail {

namespace tc = core::toolcall;

struct CallState {
    std::shared_ptr<const tc::ToolCall> record;
    tc::ToolRegistryHandle registry;  // the scoped registry when the view was made
    core::parse::SharedRows owner;    // keeps a transcript's parse output alive
};

// toolcall.cpp
const tc::ToolCall& call_of(PyObject* self);
ClassHandle& tool_call_base_class();
// Matches under `registry` when one was captured, else under the ambient registry.
bool match_under(const tc::ToolRegistryHandle& registry, std::string_view name, std::string_view spec);

// edit_values.cpp
ClassHandle& edit_span_class();
ClassHandle& hunk_class();
ClassHandle& patch_edit_class();
PyObject* hunks_tuple(const std::vector<tc::Hunk>& hunks);

// tool_functions.cpp
bool add_tool_functions(PyObject* module);
// The functions add_tool_functions adds, in its order.
std::span<const NativeFunction* const> tool_functions();

}  // namespace rz::py::views::tool_detail
