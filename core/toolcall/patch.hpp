// Reader of apply_patch envelopes: "*** Begin Patch" ... "*** End Patch" texts that add,
// update, delete and move files. All or nothing: a malformed envelope gives no edits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/toolcall/edits.hpp"

namespace rz::core::toolcall {

// One edit per file section, in text order; empty for a malformed envelope.
std::vector<PatchEdit> read_patch_envelope(std::string_view text);

// The text after the first ':' of a header rest, trimmed of Unicode White_Space;
// none when there is no ':' or nothing is left.
std::optional<std::string_view> patch_header_path(std::string_view rest);

// Text trimmed at both ends of characters with the Unicode White_Space property.
std::string_view trim_unicode_whitespace(std::string_view text);

std::optional<Hunk> update_chunk_hunk(const std::vector<std::string_view>& chunk);
std::optional<Hunk> add_file_hunk(const std::vector<std::string_view>& chunk);

}  // namespace rz::core::toolcall
