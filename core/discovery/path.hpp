// Path texts as the transcript sources see them: byte strings in the platform's encoding,
// never normalised. Joining, file names, stems, extensions and component-wise comparison.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rz::core::discovery {

// Parent joined with a name: one '/' unless the parent already ends with one; an empty
// parent gives the bare name.
std::string join_path(std::string_view parent, std::string_view name);
void append_path(std::string& out, std::string_view parent, std::string_view name);

// Last component, ignoring trailing '/' and '.' components. None for a path ending in
// "..", for the root and for the empty path.
std::optional<std::string_view> file_name(std::string_view path);
// The path without its last component; none for the root and the empty path.
std::optional<std::string_view> parent_path(std::string_view path);

// The name before its last '.', or the whole name when the last '.' is the first byte,
// when there is no '.', and for "..".
std::string_view name_stem(std::string_view name);
// The part after the last '.', when that '.' is not the first byte.
std::optional<std::string_view> name_extension(std::string_view name);
std::optional<std::string_view> file_stem(std::string_view path);
std::optional<std::string_view> file_extension(std::string_view path);

// Valid UTF-8, at least 6 bytes, ending ".jsonl" (case-sensitive).
bool is_transcript_name(std::string_view name);

// Paths compared by components: repeated slashes and '.' components do not count, an
// absolute path never equals a relative one.
bool paths_equal_by_components(std::string_view a, std::string_view b);
std::size_t path_components_hash(std::string_view path);
// Ordering by components, each by its bytes; a prefix sorts first, absolute before relative.
int compare_paths_by_components(std::string_view a, std::string_view b);

struct PathComponentsHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view p) const { return path_components_hash(p); }
};
struct PathComponentsEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return paths_equal_by_components(a, b);
    }
};

// Byte order of whole paths: common prefix by bytes, then the shorter first.
inline bool path_bytes_less(std::string_view a, std::string_view b) { return a < b; }

}  // namespace rz::core::discovery
