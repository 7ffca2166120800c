// The content-block views: TextBlock, ThinkingBlock, ToolUseBlock, ToolResultBlock,
// FallbackBlock and OtherBlock, each over a handle into its owner's block list.
#pragma once

#include "py/views/store.hpp"

namespace rz::py::views {

// A new view of block `index` of the owner's list, of the class of the block's kind. The
// view carries the owner entry's captured registry, else the thread's current override.
PyObject* new_block_view(BlockOwner owner, std::size_t index);

// The blocks tuple of a message: with `user_rule`, the text blocks then the tool-result
// blocks (others left out), otherwise every block in stored order.
PyObject* new_block_tuple(const BlockOwner& owner, bool user_rule);

// The value itself, or `re_zizavezozi.models.ReadOnlyDict(value)` for a dict.
PyObject* new_read_only_dict(Ref value);

bool register_block_classes(PyObject* module);

}  // namespace rz::py::views
