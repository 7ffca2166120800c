// Where a path lies against a repository root: the root's own tree, one of the agent
// worktrees kept under it (by name), or outside it. Compared on bytes.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace rz::core::scan {

struct RootTree {
    bool operator==(const RootTree&) const = default;
};
struct OutsideRoot {
    bool operator==(const OutsideRoot&) const = default;
};
using WorktreeOf = std::variant<RootTree, std::string, OutsideRoot>;

WorktreeOf worktree_of_path(std::string_view root, std::string_view path);

}  // namespace rz::core::scan
