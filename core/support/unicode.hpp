// Unicode helpers over UTF-8 text (the encoding itself is utf8.hpp): the White_Space property, the white-space set of
// Python's str.isspace, trimming by either set, full lower-casing, and the one reader of
// signed integer texts. ICU does the
// property and case mapping; ASCII takes a fast path that never reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/support/utf8.hpp"  // the code points these helpers classify

namespace rz::core::support {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space_slow(char32_t c) noexcept;
inline bool is_white_space(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return is_white_space_slow(c);
}

// Python's str.isspace: White_Space plus the separators U+001C..U+001F.
bool is_python_space(char32_t c) noexcept;

// Which white-space set a trim uses.
enum class SpaceSet : std::uint8_t {
    unicode,  // White_Space
    python,   // str.isspace
};

bool is_space_in(char32_t c, SpaceSet set) noexcept;

std::string_view trim_start(std::string_view text, SpaceSet set = SpaceSet::unicode) noexcept;
std::string_view trim_end(std::string_view text, SpaceSet set = SpaceSet::unicode) noexcept;
std::string_view trim(std::string_view text, SpaceSet set = SpaceSet::unicode) noexcept;
// The number of maximal runs of characters outside the white-space set.
std::size_t count_words(std::string_view text, SpaceSet set = SpaceSet::unicode) noexcept;

// A decimal signed 64-bit integer: an optional "+" or "-" and digits, nothing else (no
// white space); none when the text is not one or the number is out of range.
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;

// Full Unicode lower-casing (root locale: multi-character mappings such as U+0130 to
// "i\u0307", and final sigma by context). Ill-formed bytes pass through unchanged.
std::string to_lower(std::string_view text);
void append_lower(std::string& out, std::string_view text);

}  // namespace rz::core::support
