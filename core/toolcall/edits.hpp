// Nested records of the tool calls: before/after hunks, MultiEdit spans and the per-file
// edits of a patch envelope. Plain owned values with no JSON in them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/instances.hpp"

namespace rz::core::toolcall {

struct Hunk {
    std::string old;  // empty for pure additions
    std::string new_;
    bool operator==(const Hunk&) const = default;
};

struct EditSpan {
    std::string old;
    std::string new_;
    bool replace_all = false;
    bool operator==(const EditSpan&) const = default;
};

enum class PatchKind : std::uint8_t { Add = 0, Update = 1, Delete = 2 };

struct PatchEdit {
    std::string file_path;
    PatchKind kind = PatchKind::Update;
    std::optional<std::string> move_path;
    std::vector<Hunk> hunks;  // empty for a deletion
    bool operator==(const PatchEdit&) const = default;
};

}  // namespace rz::core::toolcall

// The calls' hunk and span lists, compiled once in types.cpp.
RZ_VECTOR_INSTANCE(extern, rz::core::toolcall::Hunk)
RZ_VECTOR_INSTANCE(extern, rz::core::toolcall::EditSpan)
