// Character-counted cuts of display texts. Characters are Unicode scalar values of UTF-8
// text, never bytes or columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rz::core::render {

// The longest prefix holding at most `max_chars` characters; never cuts a character.
std::string_view truncate_chars(std::string_view text, std::uint64_t max_chars) noexcept;

// The text when it has at most `max_chars` characters; otherwise its first `max_chars`
// characters, "…(+", the number of characters cut and "ch)".
std::string truncate_with_count(std::string_view text, std::uint64_t max_chars);

// Number of characters of UTF-8 text (ill-formed bytes count one each).
std::uint64_t char_count(std::string_view text) noexcept;

}  // namespace rz::core::render
