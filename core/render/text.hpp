// Character-counted cuts of display texts and the collapsing of white space.
// Characters are Unicode scalar values of UTF-8 text, never bytes or columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::render {

// The longest prefix of at most n characters, never cut inside one.
std::string_view truncate_chars(std::string_view text, std::size_t n);
// The text when it has at most n characters, else its n-character prefix, "…(+", the
// number of characters cut and "ch)".
std::string truncate_with_count(std::string_view text, std::size_t n);

// The words of the text (split at runs of the white space of Python's str.isspace, line
// breaks included) joined with single spaces.
std::string collapse_white_space(std::string_view text);

}  // namespace rz::core::render
