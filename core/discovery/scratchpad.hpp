// The scratchpad directory of one session: <tmp>/torvane-<uid>/<project>/<session>/scratchpad,
// found from listings and metadata only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::core::discovery {

// The path with links and relative parts resolved, or unchanged when that fails.
std::string canonical_or_given_path(const std::string& path);
// The temporary directory (TMPDIR, TEMP, TMP, else /tmp) and /tmp, canonical, without repeats.
std::vector<std::string> scratchpad_roots();
// The project name of a working directory as the scratchpad uses it: one '-' for each
// character that is not an ASCII letter or digit.
std::string scratchpad_project_name(std::string_view cwd);
// The newest <root>/torvane-<uid>/<project>/<session>/scratchpad directory, else the one
// of the project named after the working directory.
std::optional<std::string> find_scratchpad_dir(const std::vector<std::string>& roots, std::uint32_t uid,
                                               std::string_view cwd_name, std::string_view session);

}  // namespace rz::core::discovery
