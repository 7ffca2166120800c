// The forward-pass pull reader over one stored record document: tokens, strings, numbers,
// whole values and skipped values, a nesting budget, and the exact fault texts with their
// " at line L column C" suffix and excerpt. The record layer (record.hpp) drives it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::codec {


// Units of nesting a document starts with; entering a level when the last unit would be
// taken fails, so 254 levels of records, lists and variant objects read.
inline constexpr std::uint32_t kDocumentNestingBudget = 255;
// Raw JSON values are read by the value reader with a budget of their own, sized to the
// deepest value tree that may exist.
inline constexpr std::uint32_t kRawValueNestingBudget = value::kMaxNesting + 1;

namespace msg {
inline constexpr std::string_view kEof = "EOF while parsing";
inline constexpr std::string_view kExpectedColon = "Expected this character to be a ':' while parsing";
inline constexpr std::string_view kExpectedArrayCommaOrEnd =
    "Expected this character to be either a ',' or a ']' while parsing";
inline constexpr std::string_view kExpectedObjectCommaOrEnd =
    "Expected this character to be either a ',' or a '}' while parsing";
inline constexpr std::string_view kExpectedKey = "Expected this character to be '\"' or '}'";
inline constexpr std::string_view kInvalidLiteral =
    "Invalid literal (`true`, `false`, or a `null`) while parsing";
inline constexpr std::string_view kInvalidValue = "Invalid JSON value";
inline constexpr std::string_view kInvalidEscape = "Invalid escape chars";
inline constexpr std::string_view kInvalidNumber = "Invalid number";
inline constexpr std::string_view kFloatNotFinite = "Float number must be finite, not be Infinity or NaN";
inline constexpr std::string_view kInvalidCodePoint = "Invalid unicode code point";
inline constexpr std::string_view kInvalidSurrogate = "Invalid surrogate Unicode code point";
inline constexpr std::string_view kControlInString = "Control character found while parsing a string";
inline constexpr std::string_view kTrailingComma =
    "JSON has a comma after the last value in an array or object";
inline constexpr std::string_view kTrailingCharacters =
    "JSON has non-whitespace trailing characters after the value";
inline constexpr std::string_view kInvalidUtf8 = "Invalid UTF-8 characters in json";
inline constexpr std::string_view kNesting =
    "Encountered nesting of JSON maps and arrays more than 128 layers deep";
}  // namespace msg

// Texts a document of this many bytes or more are refused before reading.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{1} << 32;

// The message with " at line L column C", two line feeds, a tab, the excerpt around byte
// `index` of `doc`, a line feed, a tab, the marker and a line feed.
std::string with_position(std::string_view message, std::string_view doc, std::size_t index);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(const std::string_view* names, std::size_t count);

// A JSON number as the reader met it.
struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 } kind = Kind::u64;
    std::uint64_t u = 0;  // kind u64: every non-negative integer text that fits 64 bits
    std::int64_t i = 0;   // kind i64: negative integer texts down to the signed minimum
    double d = 0;         // kind f64: fractions, exponents, "-0" and integers beyond the ranges
    std::string_view lexeme;
};

// Integer types readable into record fields, with the short name their messages use.
struct IntegerType {
    std::string_view word;  // "i64", "u64", "usize", "u8"
    bool is_signed;
    std::uint64_t max;  // largest value (for i64: INT64_MAX)
};
inline constexpr IntegerType kI64{"i64", true, static_cast<std::uint64_t>(INT64_MAX)};
inline constexpr IntegerType kU64{"u64", false, UINT64_MAX};
inline constexpr IntegerType kUsize{"usize", false, UINT64_MAX};
inline constexpr IntegerType kU8{"u8", false, 255};

// Whether fault texts carry the " at line L column C" suffix and excerpt. Records read back
// from a value tree already in memory have no text of their own to point into.
enum class FaultPositions : bool { suffixed, omitted };

class PullReader {
public:
    explicit PullReader(std::string_view doc, std::uint32_t nesting_budget = kDocumentNestingBudget,
                        FaultPositions positions = FaultPositions::suffixed);
    PullReader(const PullReader&) = delete;
    PullReader& operator=(const PullReader&) = delete;

    std::string_view document() const noexcept { return doc_; }
    std::size_t offset() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ >= doc_.size(); }

    // Skips space, tab, line feed and carriage return.
    void skip_ws() noexcept {
        while (pos_ < doc_.size()) {
            const char c = doc_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }
    // The byte at the position, or -1 at the end.
    int peek() const noexcept { return pos_ < doc_.size() ? static_cast<unsigned char>(doc_[pos_]) : -1; }
    // The next non-blank byte, or -1 at the end.
    int peek_nonblank() noexcept {
        skip_ws();
        return peek();
    }
    void bump() noexcept {
        if (pos_ < doc_.size()) ++pos_;
    }
    // Steps over `n` bytes at once (at most to the end): for a piece already checked whole.
    void bump(std::size_t n) noexcept {
        if (pos_ < doc_.size()) pos_ += std::min(n, doc_.size() - pos_);
    }

    // ---- Faults ----
    // The fault is placed on the last byte stepped over (the first byte when none was).
    support::Error fault(std::string_view message) const { return fault_at(last_index(), message); }
    support::Error fault_at(std::size_t index, std::string_view message) const;
    // Steps over the byte at the position (if any) and faults on it.
    support::Error fault_on_next(std::string_view message) {
        bump();
        return fault(message);
    }
    // Skips blanks, steps over one byte whatever it is, then faults: how records that
    // close before placing their errors place them.
    support::Error fault_after_close_attempt(std::string_view message) {
        skip_ws();
        bump();
        return fault(message);
    }
    // "EOF while parsing" at the end, else `message` on the next byte.
    support::Error fault_on_next_or_eof(std::string_view message) {
        return at_end() ? fault(msg::kEof) : fault_on_next(message);
    }

    // ---- Nesting ----
    // At an opening bracket or brace: takes one unit and steps over it.
    support::Status<> open_level();
    void close_level() noexcept { ++budget_; }

    // ---- Tokens ----
    // Skips blanks and requires `:`.
    support::Status<> expect_colon();
    // At a double quote: reads the string, escapes resolved. The view points into the
    // document, or into scratch storage valid until the next string is read.
    support::Result<std::string_view> read_str();
    // Skips blanks; at a number, reads it; the caller checks the first byte.
    support::Result<Number> read_number();
    // At 'n', 't' or 'f': reads the literal (misspelt literals fail).
    support::Status<> read_literal(std::string_view rest);

    // ---- Typed scalars (each skips blanks first; wrong JSON types fail with the
    // wrong-type message naming `expectation`) ----
    support::Result<std::string_view> read_string_value();
    support::Result<bool> read_bool();
    support::Result<std::int64_t> read_i64(const IntegerType& type = kI64);
    support::Result<std::uint64_t> read_unsigned(const IntegerType& type);
    // Skips blanks; at "null" reads it and answers true; at any other value reads nothing.
    support::Result<bool> read_null_if_present();

    // ---- Whole values ----
    // Reads any JSON value into a value tree, numbers kept as their text, under a budget
    // of its own.
    support::Result<value::Value> read_value();
    // Reads over any JSON value without building it.
    support::Status<> skip_value();

    // At a value of the wrong JSON type: reads it (containers are not entered) and fails
    // with "invalid type: <found>, expected <expectation>", or with the null form, or with
    // "Invalid JSON value" when no value starts here.
    support::Error invalid_type(std::string_view expectation);
    // Wrong-type message for an already-read number.
    support::Error invalid_type(const Number& n, std::string_view expectation) const;
    // "invalid value: <found>, expected <expectation>" for an already-read number.
    support::Error invalid_value(const Number& n, std::string_view expectation) const;

    // After the top value: only blanks may follow; then the whole document must have
    // been valid UTF-8.
    support::Status<> finish();

private:
    std::size_t last_index() const noexcept { return pos_ == 0 ? 0 : pos_ - 1; }
    support::Result<std::string_view> read_str_slow(std::size_t start);
    support::Status<> read_hex4(std::uint32_t& out);
    template <bool kBuild>
    support::Status<> parse_any(value::Value* out, std::uint32_t& budget, std::size_t depth);

    std::string_view doc_;
    std::size_t pos_ = 0;
    std::uint32_t budget_;
    FaultPositions positions_;
    bool utf8_valid_;
    std::string scratch_;
    // Reused child stacks of raw values, one per depth.
    std::vector<std::vector<value::Value>> element_stacks_;
    std::vector<std::vector<value::Member>> member_stacks_;
};

// How a number is described in messages: "integer `5`", "floating point `1000.0`".
std::string describe_number(const Number& n);
// "string " and the text quoted, with quotes, backslashes and control characters escaped.
std::string describe_string(std::string_view text);

}  // namespace rz::core::codec
