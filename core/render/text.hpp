// Character-counted cuts of display texts and the line walk of the text renderings.
// Characters are Unicode scalar values of UTF-8 text, never bytes or columns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::render {

// The character at `pos` (< size): ASCII without decoding; ill-formed bytes as U+FFFD, 1.
inline support::Utf8Char char_at(std::string_view text, std::size_t pos) noexcept {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) return support::Utf8Char{byte, 1};
    return support::decode_utf8_at(text, pos);
}

// The line boundaries of Python's str.splitlines.
constexpr bool is_line_boundary(char32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Calls each(line) for every line of the text, cut at the splitlines boundaries; a
// boundary at the very end starts no further line. With `crlf_joined` a CR LF pair is
// one boundary, else each ends a line by itself (leaving an empty line between).
template <class Each>
void for_each_text_line(std::string_view text, bool crlf_joined, Each&& each) {
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        const support::Utf8Char c = char_at(text, pos);
        std::size_t length = c.length;
        if (is_line_boundary(c.code_point)) {
            each(text.substr(start, pos - start));
            if (crlf_joined && c.code_point == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++length;
            start = pos + length;
        }
        pos += length;
    }
    if (start < text.size()) each(text.substr(start));
}

// The longest prefix of at most n characters, never cut inside one.
std::string_view truncate_chars(std::string_view text, std::size_t n);
// The text when it has at most n characters, else its n-character prefix, "…(+", the
// number of characters cut and "ch)".
std::string truncate_with_count(std::string_view text, std::size_t n);
// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

// The words of the text (split at runs of the white space of Python's str.isspace, line
// breaks included) joined with single spaces.
std::string collapse_white_space(std::string_view text);

}  // namespace rz::core::render
