// The pull reader: one forward pass over a stored document, producing the fixed fault texts
// and the position suffix; raw values are built into the value tree, skipped values are
// scanned without building anything.
#include "core/codec/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::codec {

namespace {

// Reads a JSON document through one cursor, pos_, which moves forward over it. The typed readers
// peek at the next nonblank character and either consume a value of their kind or let invalid_type
// describe what stands there instead. read_value and skip_value share the recursive parse_any, so
// both accept the same texts. Strings come back as views into the document or into scratch_, and
// the latter are overwritten by the next escaped string. After the last value the caller needs
// finish, which refuses trailing text and invalid UTF-8 that no earlier fault has reported.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Whether a number text whose double conversion went out of range is too large (rather
// than too small) for a double.
bool beyond_double_range(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    // Power of ten of the first nonzero digit: 2 for 250, -3 for 0.004.
    long long magnitude = 0;
    bool found = false;
    std::size_t int_digits = 0;
    while (i < t.size() && is_digit(t[i])) {
        if (found || t[i] != '0') {
            if (!found) found = true;
            ++int_digits;
        }
        ++i;
    }
    if (found) magnitude = static_cast<long long>(int_digits) - 1;
    if (i < t.size() && t[i] == '.') {
        ++i;
        long long place = 0;
        while (i < t.size() && is_digit(t[i])) {
            ++place;
            if (!found && t[i] != '0') {
                found = true;
                magnitude = -place;
            }
            ++i;
        }
    }
    // With all digits zero the number is zero whatever its exponent, so it is not too large.
    if (!found) return false;
    long long exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
        while (i < t.size() && is_digit(t[i])) {
            // Stops growing once it reaches a billion, so an exponent of arbitrary length cannot
            // overflow; the sign of the sum below is all that matters.
            if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
            ++i;
        }
        if (neg) exp = -exp;
    }
    // The number is already known to be out of range, so its rough size decides: 1e400 gives 400,
    // too large, and 0.1e-400 gives -401, too small.
    return magnitude + exp >= 0;
}

}  // namespace

// Builds the message, a line and column counted from 1, a short excerpt of the document and a row
// of dots with a caret under the fault. The column counts bytes, not characters.
std::string with_position(std::string_view message, std::string_view doc, std::size_t index) {
    if (index > doc.size()) index = doc.size();
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Stops short of index, so a fault on a newline belongs to the line which that newline ends.
    for (std::size_t i = 0; i < index; ++i) {
        if (doc[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    const std::size_t column = 1 + (index - line_start);

    std::size_t start = index < 8 ? 0 : index - 8;
    // Moves back to the lead byte so that the excerpt does not open in the middle of a character.
    // The distance limit ends the walk in a long run of stray continuation bytes.
    while (start > 0 && index - start <= 16 && support::is_utf8_continuation(static_cast<unsigned char>(doc[start]))) {
        --start;
    }
    std::size_t end = index + 8 > doc.size() ? doc.size() : index + 8;
    // The loop runs only when end was not cut to the document size, so end is at least 8 and
    // doc[end - 1] exists.
    while (end < doc.size() && end - index <= 16 &&
           support::is_utf8_continuation(static_cast<unsigned char>(doc[end - 1]))) {
        ++end;
    }

    std::string out;
    out.reserve(message.size() + 64);
    out.append(message);
    out.append(" at line ");
    append_u64(out, line);
    out.append(" column ");
    append_u64(out, column);
    out.append("\n\n\t");
    support::append_utf8_lossy(out, doc.substr(start, end - start));
    out.append("\n\t");
    // One mark per excerpt byte: for index 10 in a 12-byte document the excerpt starts at 2,
    // giving eight dots, the caret and one more dot.
    out.append(index - start, '.');
    out.push_back('^');
    // At the end of the document end equals index, and the unsigned subtraction would wrap without
    // this test.
    if (end - index > 1) out.append(end - (index + 1), '.');
    out.push_back('\n');
    return out;
}

// names must hold count entries. One name stands alone, two are joined by "or", and three or more
// become a comma-separated list after "one of".
std::string expected_list(const std::string_view* names, std::size_t count) {
    std::string out;
    if (count == 1) {
        out.append("`").append(names[0]).append("`");
    } else if (count == 2) {
        out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
    } else {
        out.append("one of ");
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) out.append(", ");
            out.append("`").append(names[i]).append("`");
        }
    }
    return out;
}

std::string describe_number(const Number& n) {
    std::string out;
    switch (n.kind) {
        case Number::Kind::u64:
            out = "integer `";
            append_u64(out, n.u);
            break;
        case Number::Kind::i64: {
            out = "integer `";
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, n.i);
            out.append(buf, r.ptr);
            break;
        }
        case Number::Kind::f64: {
            out = "floating point `";
            std::string text;
            support::append_plain_decimal(n.d, text);
            // A whole double gets ".0", so that 3e0 is told apart from the integer 3 in the
            // message.
            if (text.find('.') == std::string::npos) text += ".0";
            out += text;
            break;
        }
    }
    out.push_back('`');
    return out;
}

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    support::append_debug_escaped(text, out);
    out.push_back('"');
    return out;
}

// Checks the whole document for valid UTF-8 once. The readers then work byte by byte without
// stopping at bad sequences, and fault_at and finish consult the flag.
PullReader::PullReader(std::string_view doc, std::uint32_t nesting_budget, FaultPositions positions)
    : doc_(doc),
      budget_(nesting_budget),
      positions_(positions),
      utf8_valid_(support::is_valid_utf8(doc)) {}

support::Error PullReader::fault_at(std::size_t index, std::string_view message) const {
    // A fault met after an invalid UTF-8 sequence is reported as that sequence.
    if (!utf8_valid_) {
        // Compared with pos_, not with index: a bad sequence the cursor has not passed yet does
        // not replace the fault at hand.
        const std::size_t bad = support::first_invalid_utf8(doc_);
        if (bad < pos_) {
            index = bad;
            message = msg::kInvalidUtf8;
        }
    }
    if (positions_ == FaultPositions::omitted) return support::Error::value(std::string(message));
    return support::Error::value(with_position(message, doc_, index));
}

support::Status<> PullReader::open_level() {
    // Tested before the bracket is consumed. A budget of 1 is already refused, so a reader given 4
    // can hold three levels open.
    if (budget_ <= 1) return fault_on_next(msg::kNesting);
    --budget_;
    bump();
    return support::Unit{};
}

support::Status<> PullReader::expect_colon() {
    skip_ws();
    if (at_end()) return fault(msg::kEof);
    // Consumes the character before judging it, so the cursor is already past a wrong one when the
    // fault is raised.
    bump();
    if (doc_[pos_ - 1] != ':') return fault(msg::kExpectedColon);
    return support::Unit{};
}

// The cursor must stand on the opening quote. Without escapes the result is a view straight into
// the document and nothing is copied.
support::Result<std::string_view> PullReader::read_str() {
    RZ_ASSERT(peek() == '"', "a string is read from its opening quote");
    ++pos_;
    const std::size_t start = pos_;
    const char* p = doc_.data();
    const std::size_t n = doc_.size();
    while (pos_ < n) {
        // Unsigned, because as a negative char a byte from 0x80 up would pass for a control
        // character.
        const auto c = static_cast<unsigned char>(p[pos_]);
        if (c == '"') {
            const std::string_view s(p + start, pos_ - start);
            ++pos_;
            return s;
        }
        // The slow path gets start so that it can copy the plain text already passed; the cursor
        // stays on the backslash.
        if (c == '\\') return read_str_slow(start);
        if (c < 0x20) {
            ++pos_;
            return fault(msg::kControlInString);
        }
        ++pos_;
    }
    return fault(msg::kEof);
}

// Reads exactly four hex digits, the first being the highest: 00e9 gives 14 * 16 + 9 = 233. The
// cursor ends after the last digit read, also when that digit is the wrong one.
support::Status<> PullReader::read_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (at_end()) return fault(msg::kEof);
        const char c = doc_[pos_++];
        const int v = support::hex_digit_value(c);
        if (v < 0) return fault(msg::kInvalidEscape);
        out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return support::Unit{};
}

// Decodes into scratch_ and returns a view of it, so a caller that needs the text beyond the next
// escaped string must copy it.
support::Result<std::string_view> PullReader::read_str_slow(std::size_t start) {
    scratch_.assign(doc_.data() + start, pos_ - start);
    const std::size_t n = doc_.size();
    while (pos_ < n) {
        const auto c = static_cast<unsigned char>(doc_[pos_]);
        if (c == '"') {
            ++pos_;
            return std::string_view(scratch_);
        }
        if (c < 0x20) {
            ++pos_;
            return fault(msg::kControlInString);
        }
        if (c != '\\') {
            // Copies everything up to the next quote, backslash or control character in one
            // append; multi-byte characters pass through unchanged.
            const std::size_t run = pos_;
            while (pos_ < n) {
                const auto b = static_cast<unsigned char>(doc_[pos_]);
                if (b == '"' || b == '\\' || b < 0x20) break;
                ++pos_;
            }
            scratch_.append(doc_.data() + run, pos_ - run);
            continue;
        }
        ++pos_;
        if (at_end()) return fault(msg::kEof);
        const char e = doc_[pos_++];
        switch (e) {
            case '"': scratch_.push_back('"'); break;
            case '\\': scratch_.push_back('\\'); break;
            case '/': scratch_.push_back('/'); break;
            case 'b': scratch_.push_back('\b'); break;
            case 'f': scratch_.push_back('\f'); break;
            case 'n': scratch_.push_back('\n'); break;
            case 'r': scratch_.push_back('\r'); break;
            case 't': scratch_.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = 0;
                RZ_TRY(read_hex4(cp));
                // A low surrogate is valid only as the second half of a pair, which is read
                // further down, so meeting one here is a fault.
                if (support::is_low_surrogate(cp)) return fault(msg::kInvalidSurrogate);
                if (support::is_high_surrogate(cp)) {
                    // The length test comes first so that neither index runs past the end. End of
                    // input is reported only when nothing at all follows; a single last backslash
                    // counts as a bad surrogate.
                    if (pos_ + 1 >= n || doc_[pos_] != '\\' || doc_[pos_ + 1] != 'u') {
                        if (at_end()) return fault(msg::kEof);
                        return fault(msg::kInvalidSurrogate);
                    }
                    pos_ += 2;
                    std::uint32_t lo = 0;
                    RZ_TRY(read_hex4(lo));
                    if (!support::is_low_surrogate(lo)) return fault(msg::kInvalidCodePoint);
                    // D83D followed by DE00 becomes U+1F600 and is stored as one four-byte
                    // character, not as two three-byte halves.
                    cp = support::combine_surrogates(cp, lo);
                }
                char buf[4];
                const std::size_t len = support::encode_utf8(cp, buf);
                scratch_.append(buf, len);
                break;
            }
            default:
                return fault(msg::kInvalidEscape);
        }
    }
    return fault(msg::kEof);
}

// First walks the JSON number grammar to find the lexeme, then converts it. The grammar check must
// come first, because from_chars alone would accept forms JSON forbids, such as 01.
support::Result<Number> PullReader::read_number() {
    const std::size_t start = pos_;
    bool negative = false;
    bool fraction = false;
    if (peek() == '-') {
        negative = true;
        ++pos_;
    }
    if (at_end()) return fault(msg::kEof);
    // A leading zero may be followed by a point or an exponent but not by another digit.
    if (doc_[pos_] == '0') {
        ++pos_;
        if (is_digit(peek())) return fault_on_next(msg::kInvalidNumber);
    } else if (is_digit(doc_[pos_])) {
        while (is_digit(peek())) ++pos_;
    } else {
        return fault_on_next(msg::kInvalidNumber);
    }
    if (peek() == '.') {
        fraction = true;
        ++pos_;
        if (at_end()) return fault(msg::kEof);
        if (!is_digit(peek())) return fault_on_next(msg::kInvalidNumber);
        while (is_digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
        // An exponent also makes the number a double, even when the value is whole, as in 1e3.
        fraction = true;
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (at_end()) return fault(msg::kEof);
        if (!is_digit(peek())) return fault_on_next(msg::kInvalidNumber);
        while (is_digit(peek())) ++pos_;
    }
    Number n;
    n.lexeme = doc_.substr(start, pos_ - start);
    const char* b = n.lexeme.data();
    const char* e = b + n.lexeme.size();
    if (!fraction) {
        // Plain digits become u64 and negative ones i64. Integers too big for these fall through
        // to double, as does -0, since an integer would lose its sign.
        if (!negative) {
            if (std::from_chars(b, e, n.u).ec == std::errc()) {
                n.kind = Number::Kind::u64;
                return n;
            }
        } else if (n.lexeme != "-0" && std::from_chars(b, e, n.i).ec == std::errc()) {
            n.kind = Number::Kind::i64;
            return n;
        }
    }
    n.kind = Number::Kind::f64;
    const auto r = std::from_chars(b, e, n.d);
    if (r.ec == std::errc::result_out_of_range) {
        if (beyond_double_range(n.lexeme)) return fault(msg::kFloatNotFinite);
        // Too small for a double, so it becomes zero with the sign kept; only numbers that are too
        // large are refused.
        n.d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || !std::isfinite(n.d)) {
        return fault(msg::kFloatNotFinite);
    }
    return n;
}

// The caller has already peeked at the first letter, so it is skipped and rest holds the others:
// "rue" for true. What follows the word is left to the next read.
support::Status<> PullReader::read_literal(std::string_view rest) {
    bump();
    for (char expected : rest) {
        if (at_end()) return fault(msg::kEof);
        if (doc_[pos_++] != expected) return fault(msg::kInvalidLiteral);
    }
    return support::Unit{};
}

// Reads a scalar in full before describing it, so a malformed one yields its own fault: "nul" is
// reported as a bad literal, not as a wrong type. Arrays and objects are named from their opening
// bracket without being read.
support::Error PullReader::invalid_type(std::string_view expectation) {
    skip_ws();
    std::string found;
    switch (peek()) {
        case -1: return fault(msg::kEof);
        case 'n': {
            auto s = read_literal("ull");
            if (!s.ok()) return std::move(s).error();
            return fault(std::string("invalid type: null, expected ").append(expectation));
        }
        case 't':
        case 'f': {
            const bool v = peek() == 't';
            auto s = read_literal(v ? "rue" : "alse");
            if (!s.ok()) return std::move(s).error();
            found = v ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '"': {
            auto s = read_str();
            if (!s.ok()) return std::move(s).error();
            found = describe_string(*s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (peek() == '-' || is_digit(peek())) {
                auto n = read_number();
                if (!n.ok()) return std::move(n).error();
                return invalid_type(*n, expectation);
            }
            return fault_on_next(msg::kInvalidValue);
        }
    }
    return fault(std::string("invalid type: ").append(found).append(", expected ").append(expectation));
}

support::Error PullReader::invalid_type(const Number& n, std::string_view expectation) const {
    return fault(std::string("invalid type: ").append(describe_number(n)).append(", expected ").append(expectation));
}

// For a number of an acceptable form but outside the range: with a maximum of 255, 300 is an
// invalid value, whereas 1.5 is an invalid type.
support::Error PullReader::invalid_value(const Number& n, std::string_view expectation) const {
    return fault(
        std::string("invalid value: ").append(describe_number(n)).append(", expected ").append(expectation));
}

support::Result<std::string_view> PullReader::read_string_value() {
    if (peek_nonblank() != '"') return invalid_type("a string");
    return read_str();
}

support::Result<bool> PullReader::read_bool() {
    const int c = peek_nonblank();
    if (c == 't') {
        RZ_TRY(read_literal("rue"));
        return true;
    }
    if (c == 'f') {
        RZ_TRY(read_literal("alse"));
        return false;
    }
    return invalid_type("a boolean");
}

support::Result<std::int64_t> PullReader::read_i64(const IntegerType& type) {
    const int c = peek_nonblank();
    if (c != '-' && !is_digit(c)) return invalid_type(type.word);
    const Number n = RZ_TRY(read_number());
    switch (n.kind) {
        case Number::Kind::u64:
            // The cast below keeps the value as long as type.max is no greater than INT64_MAX.
            if (n.u > type.max) return invalid_value(n, type.word);
            return static_cast<std::int64_t>(n.u);
        case Number::Kind::i64: return n.i;
        case Number::Kind::f64: break;
    }
    // Doubles end here even when whole, so 3.0 is refused, and so is a digit string too long for
    // 64 bits.
    return invalid_type(n, type.word);
}

support::Result<std::uint64_t> PullReader::read_unsigned(const IntegerType& type) {
    const int c = peek_nonblank();
    if (c != '-' && !is_digit(c)) return invalid_type(type.word);
    const Number n = RZ_TRY(read_number());
    switch (n.kind) {
        case Number::Kind::u64:
            if (n.u > type.max) return invalid_value(n, type.word);
            return n.u;
        // read_number gives this kind to negative numbers only, so it cannot fit an unsigned type.
        case Number::Kind::i64: return invalid_value(n, type.word);
        case Number::Kind::f64: break;
    }
    return invalid_type(n, type.word);
}

// Consumes the word only when the next value starts with n. On false the cursor stands at the
// value, ready for the caller's typed reader.
support::Result<bool> PullReader::read_null_if_present() {
    if (peek_nonblank() != 'n') return false;
    RZ_TRY(read_literal("ull"));
    return true;
}

// One grammar for both uses; with kBuild false the building steps are compiled out. budget is
// shared by reference, taken on opening a level and given back on closing it, so siblings do not
// add up, only nesting does. depth selects the stack that collects the members or elements of the
// current level.
template <bool kBuild>
support::Status<> PullReader::parse_any(value::Value* out, std::uint32_t& budget, std::size_t depth) {
    using value::Member;
    using value::Value;
    const int c = peek_nonblank();
    switch (c) {
        case -1: return fault(msg::kEof);
        case '{': {
            if (budget <= 1) return fault_on_next(msg::kNesting);
            --budget;
            bump();
            if constexpr (kBuild) {
                // The stacks are reached by index each time, never through a kept reference,
                // because a deeper call may resize this vector and move them.
                if (member_stacks_.size() <= depth) member_stacks_.resize(depth + 1);
                // Drops what an earlier object at this depth may have left behind, for instance
                // when a fault cut it short.
                member_stacks_[depth].clear();
            }
            int next = peek_nonblank();
            if (next == '}') {
                bump();
            } else {
                for (;;) {
                    if (next != '"') return fault_on_next_or_eof(msg::kExpectedKey);
                    const std::string_view k = RZ_TRY(read_str());
                    std::string held;
                    std::string_view key = k;
                    if constexpr (kBuild) {
                        // A key decoded into scratch storage is overwritten by the next string.
                        if (k.data() == scratch_.data()) {
                            held.assign(k);
                            key = held;
                        }
                    }
                    RZ_TRY(expect_colon());
                    Value child;
                    RZ_TRY(parse_any<kBuild>(&child, budget, depth + 1));
                    if constexpr (kBuild) member_stacks_[depth].emplace_back(key, std::move(child));
                    next = peek_nonblank();
                    if (next == ',') {
                        bump();
                        // Loads the next character for the key test at the top of the loop. A
                        // closing brace here gets its own message; a second comma fails as a
                        // missing key.
                        next = peek_nonblank();
                        if (next == '}') return fault_on_next(msg::kTrailingComma);
                        continue;
                    }
                    if (next == '}') {
                        bump();
                        break;
                    }
                    return fault_on_next_or_eof(msg::kExpectedObjectCommaOrEnd);
                }
            }
            ++budget;
            // Runs after the children are finished, so no deeper call is still using the stacks.
            if constexpr (kBuild) *out = Value::object(std::move(member_stacks_[depth]));
            return support::Unit{};
        }
        case '[': {
            if (budget <= 1) return fault_on_next(msg::kNesting);
            --budget;
            bump();
            if constexpr (kBuild) {
                if (element_stacks_.size() <= depth) element_stacks_.resize(depth + 1);
                // Same scheme as for objects: one reusable stack per depth, emptied on entry.
                element_stacks_[depth].clear();
            }
            if (peek_nonblank() == ']') {
                bump();
            } else {
                for (;;) {
                    Value child;
                    RZ_TRY(parse_any<kBuild>(&child, budget, depth + 1));
                    if constexpr (kBuild) element_stacks_[depth].push_back(std::move(child));
                    const int next = peek_nonblank();
                    if (next == ',') {
                        bump();
                        // Without this test the bracket would reach parse_any and be reported as
                        // an invalid value instead of a trailing comma.
                        if (peek_nonblank() == ']') return fault_on_next(msg::kTrailingComma);
                        continue;
                    }
                    if (next == ']') {
                        bump();
                        break;
                    }
                    return fault_on_next_or_eof(msg::kExpectedArrayCommaOrEnd);
                }
            }
            ++budget;
            if constexpr (kBuild) *out = Value::array(std::move(element_stacks_[depth]));
            return support::Unit{};
        }
        case '"': {
            const std::string_view s = RZ_TRY(read_str());
            if constexpr (kBuild) *out = Value::string(s);
            return support::Unit{};
        }
        case 't':
            RZ_TRY(read_literal("rue"));
            if constexpr (kBuild) *out = Value::boolean(true);
            return support::Unit{};
        case 'f':
            RZ_TRY(read_literal("alse"));
            if constexpr (kBuild) *out = Value::boolean(false);
            return support::Unit{};
        case 'n':
            RZ_TRY(read_literal("ull"));
            if constexpr (kBuild) *out = Value::null();
            return support::Unit{};
        default:
            break;
    }
    if (c == '-' || is_digit(c)) {
        const Number n = RZ_TRY(read_number());
        if constexpr (kBuild) {
            // Builds from the source text, not from the converted double. read_number has already
            // checked its form and range, which the assertion relies on.
            auto v = Value::number_from_text(n.lexeme, true);
            RZ_ASSERT(v.has_value(), "a checked finite JSON number builds a value");
            *out = std::move(*v);
        }
        return support::Unit{};
    }
    return fault_on_next(msg::kInvalidValue);
}

// Starts from its own nesting budget, so the levels inside a raw value neither use up nor depend
// on budget_.
support::Result<value::Value> PullReader::read_value() {
    std::uint32_t budget = kRawValueNestingBudget;
    value::Value v;
    RZ_TRY(parse_any<true>(&v, budget, 0));
    return v;
}

support::Status<> PullReader::skip_value() {
    std::uint32_t budget = kRawValueNestingBudget;
    // A null target is fine here, since out is written only in the building variant.
    return parse_any<false>(nullptr, budget, 0);
}

// Must come after the last value. Trailing text is checked first; the UTF-8 test then catches bad
// bytes that the string readers let through.
support::Status<> PullReader::finish() {
    skip_ws();
    if (!at_end()) return fault_on_next(msg::kTrailingCharacters);
    if (!utf8_valid_) return fault_at(support::first_invalid_utf8(doc_), msg::kInvalidUtf8);
    return support::Unit{};
}

}  // namespace rz::core::codec
