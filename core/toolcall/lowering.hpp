// Projections that work alike for every ToolCall variant: name, raw input, target paths,
// and the hunks and per-file edits that edit-shaped calls lower to.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/toolcall/types.hpp"

namespace rz::core::toolcall {

// A file and the hunks written to it; the path is borrowed from the call.
struct FileEdit {
    std::string_view file_path;
    std::vector<Hunk> hunks;
    bool operator==(const FileEdit&) const = default;
};

std::string_view tool_call_name(const ToolCall& call) noexcept;
const value::Value& tool_call_raw(const ToolCall& call) noexcept;
const CallBase& tool_call_base(const ToolCall& call) noexcept;

std::vector<std::string_view> call_file_paths(const ToolCall& call);
// The one file a call targets; none for an apply_patch call, which may target several.
std::optional<std::string_view> call_file_path(const ToolCall& call);
std::vector<Hunk> lower_call_hunks(const ToolCall& call);
std::vector<FileEdit> lower_call_edits(const ToolCall& call);

}  // namespace rz::core::toolcall
