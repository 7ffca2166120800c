/*
 * Classifies a path by successive prefix checks on its text alone, without touching the file
 * system.
 */
#include "core/scan/engine/predicates.hpp"

namespace rz::core::scan {

WorktreeOf worktree_of_path(std::string_view root, std::string_view path) {
    constexpr std::string_view kWorktrees = ".torvane/worktrees/";
    if (path == root) return RootTree{};
    if (path.size() <= root.size() || path.substr(0, root.size()) != root) return OutsideRoot{};
    // The size check above keeps this index in range; the test stops `/a/repository` from passing
    // as inside `/a/repo`.
    if (path[root.size()] != '/') return OutsideRoot{};
    const std::string_view below = path.substr(root.size() + 1);
    if (below.substr(0, kWorktrees.size()) != kWorktrees) return RootTree{};
    const std::string_view rest = below.substr(kWorktrees.size());
    const std::string_view name = rest.substr(0, rest.find('/'));
    // A path that ends right after `worktrees/` names no worktree.
    if (name.empty()) return OutsideRoot{};
    return std::string(name);
}

}  // namespace rz::core::scan
