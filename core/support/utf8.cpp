// UTF-8: validation by simdjson's vectorised checker, decoding by ICU's macros and our
// own table of well-formed sequences, the lossy decode and the encoder.
#include "core/support/utf8.hpp"

#include <simdjson.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace rz::core::support {

// Checks, measures, decodes, repairs and encodes UTF-8. utf8_sequence_length holds the rules for
// well-formed sequences, and both the search for the first bad byte and the lossy copy advance by
// its answer. The two single-character decoders use ICU instead and report any ill-formed input as
// U+FFFD with length 1, so loops built on them always move. The lossy copy differs: it may replace
// several bytes with one U+FFFD.
bool is_valid_utf8(std::string_view bytes) noexcept { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::size_t first_invalid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t maximal = 0;
        const std::size_t n = utf8_sequence_length(bytes, i, maximal);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

// Returns 0 for an ill-formed sequence, and `maximal_invalid` then says how many bytes one
// replacement covers. For E2 82 41 the 82 fits but the 41 does not, so the result is 0 with
// `maximal_invalid` 2, and decoding resumes at the 41. `pos` must be inside the text.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos,
                                 std::size_t& maximal_invalid) noexcept {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    maximal_invalid = 1;
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    // Only the second byte has a narrower range: E0 and F0 raise `lo` to bar overlong forms, ED
    // lowers `hi` to bar surrogates, and F4 lowers it to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= text.size()) return 0;
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        maximal_invalid = k + 1;
    }
    return need + 1;
}

Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // The window ends at most four bytes past `pos`, enough for the longest sequence.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - pos, 4) + pos);
    auto i = static_cast<std::int32_t>(pos);
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(c), static_cast<std::uint8_t>(static_cast<std::size_t>(i) - pos)};
}

// `end` must be above 0, since U8_PREV steps back before it reads.
Utf8Char decode_utf8_before(std::string_view text, std::size_t end) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    // Indexes count from `base`, so they stay within 0..4 however long the text is. With end 10,
    // base is 6 and `i` starts at 4; a three-byte character leaves it at 1, giving length 10 - 6 -
    // 1 = 3.
    const std::size_t base = end > 4 ? end - 4 : 0;
    auto i = static_cast<std::int32_t>(end - base);
    UChar32 c;
    U8_PREV(s + base, 0, i, c);
    if (c < 0) return {0xFFFD, 1};
    return {static_cast<char32_t>(c), static_cast<std::uint8_t>(end - base - static_cast<std::size_t>(i))};
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t maximal = 0;
        const std::size_t n = utf8_sequence_length(bytes, i, maximal);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            // `maximal` is at least 1 here, so the loop always advances.
            i += maximal;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    append_utf8_lossy(out, bytes);
    return out;
}

// `out` needs room for up to four bytes and gets no terminator. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
std::size_t encode_utf8(char32_t c, char* out) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | ((c >> 18) & 0x07));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

std::size_t char_count(std::string_view text) noexcept {
    // Every byte but the continuation bytes (10xxxxxx) starts a character; eight bytes at a
    // time, since statistics count the characters of whole transcripts.
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t continuation = 0, i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        // memcpy allows any alignment, and byte order does not matter because the bytes are only
        // counted.
        std::memcpy(&w, text.data() + i, 8);
        // One per continuation byte, summed by the multiplication into the top byte (no
        // population-count instruction is assumed of the target).
        const std::uint64_t ones = (w & ~(w << 1) & kHigh) >> 7;
        // The left shift put each byte's bit 6 under its bit 7, so the mask kept bytes with the
        // top bits 10. The sum is at most 8 and cannot overflow the top byte.
        continuation += static_cast<std::size_t>((ones * 0x0101010101010101ull) >> 56);
    }
    for (; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++continuation;
    return text.size() - continuation;
}

void append_u_escape(std::string& out, std::uint16_t unit) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

}  // namespace rz::core::support
