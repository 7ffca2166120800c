// Escape widths and escape texts of the JSON string writer.
#include "core/support/json_string.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/support/utf8.hpp"

namespace rz::core::support::detail {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kLows = 0x7F7F7F7F7F7F7F7FULL;

// The high bit of every byte of the word that is zero, and nothing else.
inline std::uint64_t zero_bytes(std::uint64_t x) noexcept { return ~(((x & kLows) + kLows) | x | kLows); }
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char b) noexcept { return zero_bytes(w ^ (b * kOnes)); }
// How many bytes are flagged (flags hold only high bits): a multiply sums the eight.
inline std::uint64_t count(std::uint64_t flags) noexcept { return ((flags >> 7) * kOnes) >> 56; }

// Eight bytes at a time: each byte takes 1, a quotation mark or backslash one more, a
// control byte one more when it has a short escape and five more when it has none.
inline std::uint64_t word_escaped_length(std::uint64_t w) noexcept {
    const std::uint64_t quotes = bytes_equal(w, '"') | bytes_equal(w, '\\');
    const std::uint64_t controls = zero_bytes(w & (0xE0 * kOnes));
    if ((quotes | controls) == 0) [[likely]] return 8;
    std::uint64_t n = 8 + count(quotes);
    if (controls != 0) {
        const std::uint64_t short_escapes = bytes_equal(w, 0x08) | bytes_equal(w, 0x09) | bytes_equal(w, 0x0A) |
                                            bytes_equal(w, 0x0C) | bytes_equal(w, 0x0D);
        n += 5 * count(controls) - 4 * count(short_escapes);
    }
    return n;
}

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at `p` that needs an escape: a quotation mark, a
// backslash, or a byte below 0x20 (one whose unsigned maximum with 0x1F is 0x1F).
inline unsigned escaped_bits16(const char* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i below_space = _mm_set1_epi8(0x1F);
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
    const __m128i flagged = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control);
    return static_cast<unsigned>(_mm_movemask_epi8(flagged));
}
#endif

}  // namespace

std::uint64_t escaped_body_length(std::string_view text) noexcept {
    std::uint64_t n = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor has the registers, most of them needing no
    // escape (a hit's texts, measured before it is rendered); a step with one is counted by
    // its two words.
    for (; i + 16 <= text.size(); i += 16) {
        if (escaped_bits16(text.data() + i) == 0) [[likely]] {
            n += 16;
            continue;
        }
        std::uint64_t lo, hi;
        std::memcpy(&lo, text.data() + i, 8);
        std::memcpy(&hi, text.data() + i + 8, 8);
        n += word_escaped_length(lo) + word_escaped_length(hi);
    }
#endif
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        n += word_escaped_length(w);
    }
    for (; i < text.size(); ++i) n += kEscapeWidth[static_cast<unsigned char>(text[i])];
    return n;
}

std::size_t next_escaped(std::string_view text, std::size_t from) noexcept {
    std::size_t i = from;
#if defined(__SSE2__)
    // Sixteen bytes at a time where the processor has the registers: most texts a checkpoint
    // or a hit holds are a few dozen bytes, ended by their quote in the first or second step.
    for (; i + 16 <= text.size(); i += 16) {
        const unsigned mask = escaped_bits16(text.data() + i);
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t flags =
            bytes_equal(w, '"') | bytes_equal(w, '\\') | zero_bytes(w & (0xE0 * kOnes));
        // Little-endian: the lowest flagged byte is the first in the text.
        if (flags != 0) return i + static_cast<std::size_t>(__builtin_ctzll(flags)) / 8;
    }
    for (; i < text.size(); ++i) {
        if (kEscapeWidth[static_cast<unsigned char>(text[i])] != 1) return i;
    }
    return text.size();
}

std::size_t escape_of(unsigned char b, char (&out)[6]) noexcept {
    out[0] = '\\';
    switch (b) {
        case 0x08: out[1] = 'b'; return 2;
        case 0x09: out[1] = 't'; return 2;
        case 0x0A: out[1] = 'n'; return 2;
        case 0x0C: out[1] = 'f'; return 2;
        case 0x0D: out[1] = 'r'; return 2;
        case 0x22: out[1] = '"'; return 2;
        case 0x5C: out[1] = '\\'; return 2;
        default: break;
    }
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = hex_digit(b >> 4);
    out[5] = hex_digit(b);
    return 6;
}

}  // namespace rz::core::support::detail

namespace rz::core::support {

void append_debug_escaped(std::string_view text, std::string& out) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(hex_digit(c >> 4));
                    out.push_back(hex_digit(c));
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
}

}  // namespace rz::core::support

RZ_JSON_STRING_INSTANCES()
