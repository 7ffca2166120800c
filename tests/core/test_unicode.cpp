// Tests of the Unicode helpers against Python as the oracle: the str.isspace and
// White_Space sets over every code point, trimming by either set, and full lower-casing
// (str.lower of every single code point, and final sigma in context).
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace rz::core::support {
namespace {

// Exercises classification, trimming, integer reading, lower-casing, validation and UTF-16 escapes
// of UTF-8 text. Two tests sweep the code point range, while the others walk small tables or fixed
// texts with worked byte offsets. append_utf8 is a local encoder, so the input of the lower-casing
// sweep does not come from encode_utf8; it checks neither surrogates nor the upper limit, which
// its caller must do. The tests share only constants, so they can run in any order.
void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // U+3000 gives E3 80 80: its top four bits are 3 and both six-bit groups are zero.
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // U+1F600 gives F0 9F 98 80, from the groups 0, 0x1F, 0x18 and 0.
        s += static_cast<char>(0xF0 | (c >> 18));
        s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// [c for c in range(0x110000) if chr(c).isspace()] in Python 3.11.
constexpr char32_t kPythonSpace[] = {0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,
                                     0x1f,   0x20,   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002,
                                     0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a,
                                     0x2028, 0x2029, 0x202f, 0x205f, 0x3000};

TEST(UnicodeTest, SpaceSetsOverEveryCodePoint) {
    // Surrogates are part of this sweep; the table holds none, so both predicates must answer
    // false for them.
    for (char32_t c = 0; c < 0x110000; ++c) {
        const bool python = std::find(std::begin(kPythonSpace), std::end(kPythonSpace), c) != std::end(kPythonSpace);
        // An assertion that stops at the first mismatch keeps a broken table from printing a
        // failure for each code point.
        ASSERT_EQ(is_python_space(c), python) << std::hex << static_cast<unsigned>(c);
        // White_Space is the same set without the four information separators.
        ASSERT_EQ(is_white_space(c), python && !(c >= 0x1C && c <= 0x1F)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(UnicodeTest, TrimBySet) {
    // The outermost characters, U+001C and U+001F, belong to the Python set only, which is what
    // separates the next two results.
    const std::string text = "\x1c\u3000 \t ok \u2003x\u00a0\n\x1f";
    EXPECT_EQ(trim(text, SpaceSet::python), "ok \u2003x");
    // Trimming stops at the first character outside the set, so the separators at both ends shield
    // the U+3000 and the newline behind them.
    EXPECT_EQ(trim(text, SpaceSet::unicode), "\x1c\u3000 \t ok \u2003x\u00a0\n\x1f");
    EXPECT_EQ(trim("\u3000 \t ok \u2003x\u00a0\n", SpaceSet::unicode), "ok \u2003x");
    EXPECT_EQ(trim_start("\u2028\u2029a b ", SpaceSet::unicode), "a b ");
    EXPECT_EQ(trim_end("  a b\u0085", SpaceSet::unicode), "  a b");
    EXPECT_EQ(trim("\x1c\x1d\x1e\x1f", SpaceSet::python), "");
    EXPECT_EQ(trim("", SpaceSet::python), "");
    // U+180E stopped being white space; ill-formed bytes are never white space.
    EXPECT_EQ(trim("\u180e x", SpaceSet::python), "\u180e x");
    // A lone A0 byte is not U+00A0, which is encoded C2 A0, and E3 80 is only the start of U+3000.
    // Neither may be trimmed, so just the leading space goes.
    EXPECT_EQ(trim(" \xa0 \xe3\x80", SpaceSet::unicode), "\xa0 \xe3\x80");
}

TEST(UnicodeTest, SignedIntegerTexts) {
    // The whole text must be one optional sign and decimal digits. One past either rule gives
    // nullopt, and 9223372036854775808, one above INT64_MAX, must be refused rather than wrap.
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"0", 0},          {"-0", 0},       {"+7", 7},           {"-12", -12},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
        {"-", std::nullopt}, {"+-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt},
        {"1.0", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_i64(text), want) << text;
}

TEST(UnicodeTest, DecodeWalksIllFormedBytesOneAtATime) {
    // Offsets: 'a' at 0, U+3000 at 1 to 3, the stray FF at 4, a cut sequence E2 82 at 5 and 6, end
    // at 7.
    const std::string_view text = "a\xe3\x80\x80\xff\xe2\x82";
    EXPECT_EQ(decode_utf8_at(text, 1).code_point, 0x3000u);
    EXPECT_EQ(decode_utf8_at(text, 1).length, 3u);
    EXPECT_EQ(decode_utf8_at(text, 4).code_point, 0xFFFDu);
    EXPECT_EQ(decode_utf8_at(text, 4).length, 1u);
    // The cut sequence is stepped over byte by byte here, whereas utf8_lossy turns the same two
    // bytes into a single U+FFFD.
    EXPECT_EQ(decode_utf8_at(text, 5).length, 1u);
    // The offset is the end of the character sought, so 4 finds the three bytes that start at 1.
    EXPECT_EQ(decode_utf8_before(text, 4).code_point, 0x3000u);
    EXPECT_EQ(decode_utf8_before(text, 7).length, 1u);
}

// Python: FNV-1a 64 over chr(c).lower().encode() + b"\0" for every code point but surrogates.
constexpr std::uint64_t kPythonLowerDigest = 0xde73778c0d8d4c9cULL;

TEST(UnicodeTest, LowerOfEveryCodePointMatchesPython) {
    // One FNV-1a state runs through the whole sweep, so a mismatch says that some mapping differs
    // but not which one.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    std::string in, out;
    for (char32_t c = 0; c < 0x110000; ++c) {
        // Surrogates have no UTF-8 form and the expected digest leaves them out, so hashing them
        // would change the result.
        if (c >= 0xD800 && c < 0xE000) continue;
        in.clear();
        // append_lower adds to its output, so without this the earlier results would be hashed
        // again.
        out.clear();
        append_utf8(in, c);
        append_lower(out, in);
        // The zero byte marks where one mapping ends; without it, bytes moving from one result to
        // the next could go unnoticed.
        out.push_back('\0');
        for (const char b : out) {
            // The cast stops bytes from 0x80 up being sign-extended, which would flip the upper
            // bits of h on platforms where char is signed.
            h ^= static_cast<unsigned char>(b);
            h *= 0x100000001b3ULL;
        }
    }
    EXPECT_EQ(h, kPythonLowerDigest);
}

TEST(UnicodeTest, LowerInContextMatchesPython) {
    struct Row {
        const char* text;
        const char* lower;  // str.lower()
    };
    // A capital sigma becomes U+03C2 at the end of a word and U+03C3 elsewhere. A combining accent
    // before it or a full stop after it does not change that, but a sigma that opens a word stays
    // U+03C3. U+0130 grows from one code point to two.
    const Row rows[] = {
        {"GetItems", "getitems"},
        {"\u0130", "i\u0307"},
        {"\u0391\u03a3", "\u03b1\u03c2"},
        {"a\u03a3 b", "a\u03c2 b"},
        {"\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2"},
        {"\u038c\u03a3\u039f\u03a3.", "\u03cc\u03c3\u03bf\u03c2."},
        {"A\u0301\u03a3", "a\u0301\u03c2"},
        {"Stra\u00dfe \u1e9e", "stra\u00dfe \u00df"},
        {"\uff21\uff22\uff23", "\uff41\uff42\uff43"},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(to_lower(row.text), row.lower) << row.text;
}

TEST(UnicodeTest, LowerKeepsIllFormedBytes) {
    const std::string lowered = to_lower("AB\xff\xc3(C");
    EXPECT_EQ(lowered.substr(0, 2), "ab");
    // C3 announces a continuation byte, which '(' is not, so the bracket must survive instead of
    // being swallowed with the broken lead byte.
    EXPECT_NE(lowered.find('('), std::string::npos);
}

// The validator (vectorised), the first-invalid scan and the lossy decode agree on every
// case: Python's bytes.decode("utf-8", "replace") gives the lossy texts.
TEST(Utf8Test, ValidationFirstInvalidAndLossyAgree) {
    struct Case {
        std::string_view bytes;
        std::size_t first_invalid;
        std::string_view lossy;
    };
    constexpr auto npos = std::string_view::npos;
    // The lossy column follows maximal subparts: E2 82 is a valid beginning and yields one U+FFFD,
    // while C0 AF, ED A0 80 and F4 90 80 80 yield one for each byte. The literal "a\xff" is split
    // from "b" because a hex escape would take the b as another digit.
    const Case cases[] = {
        {"", npos, ""},
        {"plain ascii", npos, "plain ascii"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", npos, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a\xff" "b", 1, "a\xef\xbf\xbd" "b"},
        {"ab\xc0\xaf", 2, "ab\xef\xbf\xbd\xef\xbf\xbd"},           // overlong
        {"\xed\xa0\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"x\xe2\x82", 1, "x\xef\xbf\xbd"},                          // cut short: one maximal subpart
        {"\xf4\x90\x80\x80", 0, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        const std::string shown = testing::PrintToString(std::string(c.bytes));
        // Validity is derived from the same column as the offset, so the two functions cannot pass
        // while disagreeing.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.first_invalid == npos) << shown;
        EXPECT_EQ(first_invalid_utf8(c.bytes), c.first_invalid) << shown;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << shown;
    }
}

TEST(Utf8Test, EncodeDecodeRoundTripAndBoundaries) {
    // The values sit on both sides of each change in length (7F/80, 7FF/800, FFFF/10000) and at
    // both ends of the range.
    for (char32_t cp : {U'\0', U'A', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xffff', U'\x10000', U'\x10ffff'}) {
        char buf[4];
        const std::size_t n = encode_utf8(cp, buf);
        ASSERT_EQ(n, utf8_length(cp));
        // The view takes its length from n, since buf has no terminator and U+0000 is itself a
        // zero byte.
        const std::string_view text(buf, n);
        EXPECT_TRUE(is_valid_utf8(text));
        EXPECT_EQ(decode_utf8_at(text, 0).code_point, cp);
        EXPECT_EQ(decode_utf8_before(text, n).code_point, cp);
        EXPECT_EQ(utf8_char_length_at(text, 0), n);
    }
    // The two-byte character fills offsets 1 and 2, so 2 lies inside it and moves forward to 3 or
    // back to 1; offsets on a boundary stay put.
    const std::string_view mixed = "a\xc3\xa9z";
    EXPECT_EQ(utf8_boundary_at_or_after(mixed, 2), 3u);
    EXPECT_EQ(utf8_boundary_at_or_after(mixed, 1), 1u);
    // An offset past the end, here 9 in a text of 4 bytes, comes back unchanged.
    EXPECT_EQ(utf8_boundary_at_or_after(mixed, 9), 9u);
    EXPECT_EQ(utf8_boundary_at_or_before(mixed, 2), 1u);
    EXPECT_EQ(utf8_boundary_at_or_before(mixed, 3), 3u);
    EXPECT_EQ(utf8_boundary_at_or_before(mixed, 4), 4u);
    EXPECT_EQ(utf8_char_length_at("\xff\x80", 0), 1u);
}

TEST(Utf8Test, Utf16UnitsAndEscapesRoundTrip) {
    // Python's json.dumps("\U0001F600") gives "\ud83d\ude00"; a code point below U+10000 is its own unit.
    const struct {
        char32_t code_point;
        std::string escaped;
    } cases[] = {{0x0, "\\u0000"}, {0x1F, "\\u001f"}, {0xE9, "\\u00e9"}, {0xFFFF, "\\uffff"},
                 {0x10000, "\\ud800\\udc00"}, {0x1F600, "\\ud83d\\ude00"}, {0x10FFFF, "\\udbff\\udfff"}};
    for (const auto& c : cases) {
        // For U+1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits 0x3D give D83D and
        // its lower ten bits 0x200 give DE00.
        const Utf16Units units = utf16_units(c.code_point);
        std::string out;
        for (std::uint8_t k = 0; k < units.count; ++k) append_u_escape(out, units.units[k]);
        EXPECT_EQ(out, c.escaped) << static_cast<std::uint32_t>(c.code_point);
        const std::int32_t first = read_hex4(out, 2);
        // A failed read is -1, which must be ruled out before the casts to unsigned below.
        ASSERT_GE(first, 0);
        if (units.count == 2) {
            EXPECT_TRUE(is_high_surrogate(static_cast<std::uint32_t>(first)));
            // The second escape starts at 6, and its digits follow two characters later.
            const std::int32_t second = read_hex4(out, 8);
            EXPECT_TRUE(is_low_surrogate(static_cast<std::uint32_t>(second)));
            EXPECT_EQ(combine_surrogates(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(second)),
                      c.code_point);
        } else {
            EXPECT_FALSE(is_high_surrogate(static_cast<std::uint32_t>(first)) ||
                         is_low_surrogate(static_cast<std::uint32_t>(first)));
            EXPECT_EQ(static_cast<char32_t>(first), c.code_point);
        }
    }
    EXPECT_EQ(read_hex4("00aF", 0), 0xAF);
    EXPECT_EQ(read_hex4("00g0", 0), -1);
}

}  // namespace
}  // namespace rz::core::support
