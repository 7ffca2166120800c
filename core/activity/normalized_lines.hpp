// The normalised lines of a text, the unit the overlap score of two edit hunks compares.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rz::core::activity {

// Step over a text's lines: the text is cut at every line-break character (LF, VT, FF,
// CR, U+001C..U+001E, U+0085, U+2028, U+2029; each ends a line by itself), each line's
// words (runs of non-space characters, Python's str.isspace set) are joined with one
// space, and lines left empty are skipped. Gives the next such line and advances `rest`
// past it; nothing once the text is used up.
std::optional<std::string> next_normalized_line(std::string_view& rest);

}  // namespace rz::core::activity
