// UTF-8, the one place that knows the encoding: validation, the first invalid byte,
// decoding, encoding, lossy decoding and character boundaries. Every module that walks or
// checks UTF-8 bytes uses these; none keeps a copy of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rz::core::support {

// ---- validation ----

// Well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;
// Offset of the first byte that starts no well-formed sequence; npos when there is none.
std::size_t first_invalid_utf8(std::string_view bytes) noexcept;

// ---- decoding ----

// One decoded code point and the bytes it took. A byte that starts no well-formed
// sequence decodes as U+FFFD with length 1, so a walk over any bytes always advances.
struct Utf8Char {
    char32_t code_point = 0;
    std::uint8_t length = 0;
};
// Requires pos < text.size().
Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) noexcept;
// The code point that ends at `end` (exclusive); requires end > 0. Ill-formed bytes: U+FFFD, 1.
Utf8Char decode_utf8_before(std::string_view text, std::size_t end) noexcept;

// Length of the well-formed UTF-8 sequence at text[pos] (pos < size), or 0 when there is
// none; then `maximal_invalid` receives the length of the maximal ill-formed subpart
// (at least 1), the unit a lossy decoder replaces with one U+FFFD.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos,
                                 std::size_t& maximal_invalid) noexcept;

// The bytes with each maximal ill-formed subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// ---- encoding ----

// Bytes of the UTF-8 encoding of a code point (1 below U+0080, 2 below U+0800,
// 3 below U+10000, else 4).
constexpr std::uint64_t utf8_length(char32_t c) noexcept {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}
// Encodes c into out (at least 4 bytes); returns the length.
std::size_t encode_utf8(char32_t c, char* out) noexcept;

// ---- character boundaries ----

constexpr bool is_utf8_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Bytes of the character that starts at text[i] (i < size), read from its lead byte: a
// piece never swallows a byte that is not a continuation byte, so ill-formed bytes step
// one by one and a walk over any bytes always advances.
inline std::size_t utf8_char_length_at(std::string_view text, std::size_t i) noexcept {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t want = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
    std::size_t len = 1;
    while (len < want && i + len < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[i + len])))
        ++len;
    return len;
}

// Whether a cut at `at` falls between characters: the end, or a byte that starts one.
constexpr bool is_utf8_char_boundary(std::string_view text, std::size_t at) noexcept {
    return at == text.size() || (at < text.size() && !is_utf8_continuation(static_cast<unsigned char>(text[at])));
}

// The first character boundary at or after pos; pos itself once it is at or past the end.
inline std::size_t utf8_boundary_at_or_after(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}

// The last character boundary at or before pos (pos <= text.size()); 0 at the latest.
inline std::size_t utf8_boundary_at_or_before(std::string_view text, std::size_t pos) noexcept {
    while (pos > 0 && pos < text.size() && is_utf8_continuation(static_cast<unsigned char>(text[pos]))) --pos;
    return pos;
}

// ---- UTF-16 code units: JSON's \u escapes and UTF-16 order ----
constexpr bool is_high_surrogate(std::uint32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }
// The code point a high and a low surrogate stand for.
constexpr char32_t combine_surrogates(std::uint32_t high, std::uint32_t low) noexcept {
    return static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

// The UTF-16 code units of a code point: itself below U+10000, else a surrogate pair.
struct Utf16Units {
    std::uint16_t units[2] = {0, 0};
    std::uint8_t count = 0;
};
constexpr Utf16Units utf16_units(char32_t c) noexcept {
    if (c < 0x10000) return Utf16Units{{static_cast<std::uint16_t>(c), 0}, 1};
    const std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
    return Utf16Units{
        {static_cast<std::uint16_t>(0xD800 + (v >> 10)), static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF))}, 2};
}

// The value of a hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The code unit of the four hexadecimal digits at text[pos] (pos + 4 <= size), or -1 when
// one of them is no digit.
constexpr std::int32_t read_hex4(std::string_view text, std::size_t pos) noexcept {
    std::int32_t unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int d = hex_digit_value(text[pos + k]);
        if (d < 0) return -1;
        unit = unit * 16 + d;
    }
    return unit;
}
// Appends the escape of one code unit: "\\u" and four lower-case hexadecimal digits.
void append_u_escape(std::string& out, std::uint16_t unit);

// ---- characters of text ----
// Number of Unicode scalar values of UTF-8 text (every byte but a continuation byte).
std::size_t char_count(std::string_view text) noexcept;

// The character at `pos` (< size): ASCII without decoding; ill-formed bytes as U+FFFD, 1.
inline Utf8Char char_at(std::string_view text, std::size_t pos) noexcept {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) return Utf8Char{byte, 1};
    return decode_utf8_at(text, pos);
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
        const Utf8Char c = char_at(text, pos);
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

}  // namespace rz::core::support
