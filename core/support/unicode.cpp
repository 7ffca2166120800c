// Unicode helpers: white-space sets, trimming and lower-casing. The
// White_Space property and case mapping come from ICU; Python's isspace set is our own
// small table because it is not a Unicode property.
#include "core/support/unicode.hpp"

#include <charconv>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::support {

// Sorts code points into one of two white-space sets and builds trimming and word counting on that
// choice, next to lower-casing and integer reading. The set-dependent functions all ask
// is_space_in, which sends the character either to the local table or to the ASCII fast path with
// ICU behind it. Trims step through the text with the UTF-8 decoders and return views into the
// caller's bytes, so a result lives only as long as the text it came from.
bool is_white_space_slow(char32_t c) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

// U+001C..U+001F are what sets this apart from White_Space: U+001F is a space here but not for
// is_white_space.
bool is_python_space(char32_t c) noexcept {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_space_in(char32_t c, SpaceSet set) noexcept {
    return set == SpaceSet::python ? is_python_space(c) : is_white_space(c);
}

// An ill-formed byte decodes to U+FFFD, which is in neither set, so it ends the trim and stays in
// the result.
std::string_view trim_start(std::string_view text, SpaceSet set) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const Utf8Char ch = decode_utf8_at(text, pos);
        if (!is_space_in(ch.code_point, set)) break;
        pos += ch.length;
    }
    return text.substr(pos);
}

// `end` is exclusive: each step decodes the character that finishes just before it. Text of white
// space alone gives an empty view.
std::string_view trim_end(std::string_view text, SpaceSet set) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        const Utf8Char ch = decode_utf8_before(text, end);
        if (!is_space_in(ch.code_point, set)) break;
        end -= ch.length;
    }
    return text.substr(0, end);
}

std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
    if (text.starts_with('+')) {
        // from_chars takes a leading "-" but no "+", so the plus is dropped here. Without the next
        // check "+-5" would then read as -5.
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first non-digit without an error, so "12a" is refused only because
    // `end` falls short of the text's end.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string_view trim(std::string_view text, SpaceSet set) noexcept {
    return trim_end(trim_start(text, set), set);
}

void append_lower(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    if (i == text.size()) {
        out.reserve(out.size() + text.size());
        for (const char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        return;
    }
    // The whole text goes through ICU so that final sigma sees the letters around it.
    // ICU takes 32-bit lengths; longer texts are cut at character boundaries.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A cut that would land inside a character moves back to its start, so no piece begins or
        // ends with half a sequence.
        const std::size_t end = utf8_boundary_at_or_before(text, text.size() - pos > kChunk ? pos + kChunk : text.size());
        const std::string_view piece = text.substr(pos, end - pos);
        icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(piece.size()));
        // ICU calls do nothing when handed a failed status, so each piece starts with a fresh one.
        UErrorCode status = U_ZERO_ERROR;
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())),
                                  sink, nullptr, status);
        RZ_ASSERT(U_SUCCESS(status), "lower-casing a UTF-8 text succeeds");
        pos = end;
    }
}

std::string to_lower(std::string_view text) {
    std::string out;
    append_lower(out, text);
    return out;
}

// A word is counted at its first character, when `in_word` flips to true; "a  b" gives 2 and text
// of white space alone gives 0.
std::size_t count_words(std::string_view text, SpaceSet set) noexcept {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[pos]);
        char32_t c = byte;
        std::size_t length = 1;
        if (byte >= 0x80) {
            const Utf8Char decoded = decode_utf8_at(text, pos);
            c = decoded.code_point;
            length = decoded.length;
        }
        pos += length;
        if (is_space_in(c, set)) {
            in_word = false;
        } else if (!in_word) {
            in_word = true;
            ++words;
        }
    }
    return words;
}

}  // namespace rz::core::support
