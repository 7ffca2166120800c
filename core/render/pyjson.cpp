// The Python-literal JSON reader, bounded in depth, and its ASCII-only writer.
#include "core/render/pyjson.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/support/assert.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::render {

namespace {

using support::Error;
using support::Result;

bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

Error fail(std::string message) { return Error::value(std::move(message)); }
Error fail_at(std::string_view what, std::size_t pos) {
    return fail(std::string(what) + " at position " + std::to_string(pos));
}

std::string hex_byte(unsigned char b) {
    return std::string("0x") + support::hex_digit(b >> 4) + support::hex_digit(b);
}

// Checks a whole run against the JSON number grammar, moving i past each part. A leading 0 must
// stand alone: for 01 the index stops after the 0 and the final test against the size fails. A
// fraction and an exponent each need at least one digit, so 1. and 1e+ are refused, as are a lone
// minus and a leading plus.
bool valid_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size()) return false;
    if (s[i] == '0') ++i;
    else if (s[i] >= '1' && s[i] <= '9')
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    else return false;
    if (i < s.size() && s[i] == '.') {
        const std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    return i == s.size();
}

// Recursive-descent reader that keeps only a view, so the text must outlive it. The position
// belongs to the caller and is passed by reference through each method; after an error it may be
// left in the middle of a value.
class Reader {
public:
    explicit Reader(std::string_view text) : t_(text) {}

    // Picks the method from the first byte after white space. The depth counts the containers
    // already open around this value; scalars ignore it, and a container is entered with one more.
    // White space after the value is left for the caller.
    Result<JsonTree> value(std::size_t& pos, std::size_t depth) {
        skip(pos);
        if (pos >= t_.size()) return fail("unexpected end of input");
        const char c = t_[pos];
        switch (c) {
            case 'n': return literal(pos, "null", JsonTree::null());
            case 't': return literal(pos, "true", JsonTree::boolean(true));
            case 'f': return literal(pos, "false", JsonTree::boolean(false));
            case 'N': return literal(pos, "NaN", JsonTree::f64(std::numeric_limits<double>::quiet_NaN()));
            case 'I': return literal(pos, "Infinity", JsonTree::f64(std::numeric_limits<double>::infinity()));
            case '"': return string(pos);
            case '[': return array(pos, depth + 1);
            case '{': return object(pos, depth + 1);
            default: break;
        }
        // This test has to come before the number case, which would take the minus sign alone and
        // reject it.
        if (c == '-' && t_.substr(pos, 9) == "-Infinity") {
            pos += 9;
            return JsonTree::f64(-std::numeric_limits<double>::infinity());
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(pos);
        return fail_at("unexpected byte " + hex_byte(static_cast<unsigned char>(c)), pos);
    }

    void skip(std::size_t& pos) const {
        while (pos < t_.size() && is_ws(t_[pos])) ++pos;
    }

private:
    // Compares only as many bytes as the word has; substr shortens itself near the end of the
    // text, so a cut-off "nul" simply fails to match. In "nullx" the word is accepted and the x is
    // left for the caller to refuse.
    Result<JsonTree> literal(std::size_t& pos, std::string_view word, JsonTree v) {
        if (t_.substr(pos, word.size()) != word) return fail_at("expected " + std::string(word), pos);
        pos += word.size();
        return v;
    }

    // Takes the longest run of characters that can occur in a number and then checks it as a
    // whole, so 1-2 is reported as one invalid number instead of a 1 with something behind it. The
    // position moves only once the run is valid.
    Result<JsonTree> number(std::size_t& pos) {
        std::size_t end = pos;
        while (end < t_.size() && std::string_view("0123456789+-.eE").find(t_[end]) != std::string_view::npos) ++end;
        const std::string_view run = t_.substr(pos, end - pos);
        if (!valid_number(run)) return fail("invalid number " + std::string(run));
        pos = end;
        if (run.find_first_of(".eE") == std::string_view::npos) {
            std::int64_t n = 0;
            const auto r = std::from_chars(run.data(), run.data() + run.size(), n);
            // An integer outside the int64 range makes from_chars fail, and its digits are then
            // kept as text: 9223372036854775807 becomes an i64 node, 9223372036854775808 a
            // number_text node.
            if (r.ec == std::errc() && r.ptr == run.data() + run.size()) return JsonTree::i64(n);
            return JsonTree::number_text(std::string(run));
        }
        // A fraction or an exponent makes the node a double even when the value is whole, so 1.0
        // and 1e2 do not turn into integers.
        return JsonTree::f64(value::read_float_lexeme(run));
    }

    Result<std::uint32_t> hex4(std::size_t& pos) {
        // The subtraction is unsigned and needs pos <= size, which holds because callers step only
        // over bytes they have already seen.
        if (t_.size() - pos < 4) return fail("truncated \\u escape");
        const std::int32_t v = support::read_hex4(t_, pos);
        if (v < 0) return fail("invalid digit found in string");
        pos += 4;
        return static_cast<std::uint32_t>(v);
    }

    // Expects the position at the opening quote and leaves it after the closing one. Bytes outside
    // escapes are copied unchanged, without checking that they form valid UTF-8.
    Result<JsonTree> string(std::size_t& pos) {
        std::string out;
        ++pos;  // the opening quote
        while (true) {
            if (pos >= t_.size()) return fail("unterminated string");
            // The unsigned type matters for the control character test below: as a signed char, a
            // byte from 0x80 up would be negative and count as less than 0x20.
            const unsigned char b = static_cast<unsigned char>(t_[pos]);
            if (b == '"') {
                ++pos;
                return JsonTree::string(out);
            }
            if (b < 0x20) return fail_at("invalid control character", pos);
            if (b != '\\') {
                out.push_back(static_cast<char>(b));
                ++pos;
                continue;
            }
            ++pos;
            if (pos >= t_.size()) return fail_at("invalid escape", pos);
            // The position now stands after the escape letter, so hex4 can start at the digits;
            // the error in the default case steps back by one to name the letter.
            const char e = t_[pos++];
            switch (e) {
                case '"': out += '"'; break;
                case '/': out += '/'; break;
                case '\\': out += '\\'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = RZ_TRY(hex4(pos));
                    // UTF-8 has no encoding for a surrogate on its own, so a high one must be
                    // followed directly by an escaped low one. The escapes d83d and de00 combine
                    // to U+1F600, while a low one coming first is refused.
                    if (support::is_low_surrogate(cp)) return fail("lone surrogate escape");
                    if (support::is_high_surrogate(cp)) {
                        if (t_.substr(pos, 2) != "\\u") return fail("lone surrogate escape");
                        pos += 2;
                        const std::uint32_t low = RZ_TRY(hex4(pos));
                        if (!support::is_low_surrogate(low)) return fail("unpaired surrogate escape");
                        cp = support::combine_surrogates(cp, low);
                    }
                    char buf[4];
                    out.append(buf, support::encode_utf8(static_cast<char32_t>(cp), buf));
                    break;
                }
                default: return fail_at("invalid escape", pos - 1);
            }
        }
    }

    Result<JsonTree> array(std::size_t& pos, std::size_t depth) {
        // The outermost container arrives with depth 1, so 512 nested levels pass and the 513th
        // fails. Testing before any element is read keeps the recursion, and with it the stack,
        // bounded.
        if (depth > kPyjsonMaxDepth) return fail_at("nesting depth limit exceeded", pos);
        ++pos;
        JsonTree::Array items;
        skip(pos);
        // Only here may the bracket close without a value before it. After a comma the loop calls
        // value() again, so [1,] fails on the unexpected byte 0x5d.
        if (pos < t_.size() && t_[pos] == ']') {
            ++pos;
            return JsonTree::array(std::move(items));
        }
        while (true) {
            // Passes its own depth unchanged, since value() adds one when it opens a nested
            // container.
            items.push_back(RZ_TRY(value(pos, depth)));
            skip(pos);
            if (pos < t_.size() && t_[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < t_.size() && t_[pos] == ']') {
                ++pos;
                return JsonTree::array(std::move(items));
            }
            return fail_at("expected ',' or ']'", pos);
        }
    }

    Result<JsonTree> object(std::size_t& pos, std::size_t depth) {
        if (depth > kPyjsonMaxDepth) return fail_at("nesting depth limit exceeded", pos);
        ++pos;
        JsonTree::Object members;
        skip(pos);
        if (pos < t_.size() && t_[pos] == '}') {
            ++pos;
            return JsonTree::object(std::move(members));
        }
        while (true) {
            // The key goes through value(), which also skips the white space before it. A key of
            // another kind is read completely before it is refused, so {1: 2} reports position 2,
            // just after the 1.
            JsonTree key = RZ_TRY(value(pos, depth));
            if (key.kind() != JsonTree::Kind::string) return fail_at("expected a string key", pos);
            skip(pos);
            if (pos >= t_.size() || t_[pos] != ':') return fail_at("expected :", pos);
            ++pos;
            JsonTree v = RZ_TRY(value(pos, depth));
            // A repeated key overwrites the value in place, so {"a":1,"b":2,"a":3} gives a = 3
            // followed by b = 2. Each key is thus stored once, and the scan can stop at its first
            // match.
            bool replaced = false;
            for (JsonMember& m : members)
                if (m.first == key.as_string()) {
                    m.second = std::move(v);
                    replaced = true;
                    break;
                }
            if (!replaced) members.emplace_back(key.as_string(), std::move(v));
            skip(pos);
            if (pos < t_.size() && t_[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < t_.size() && t_[pos] == '}') {
                ++pos;
                return JsonTree::object(std::move(members));
            }
            return fail_at("expected ',' or '}'", pos);
        }
    }

    std::string_view t_;
};

}  // namespace

Result<JsonTree> read_pyjson_value(std::string_view text, std::size_t& pos) {
    Reader reader(text);
    // Reads with a copy of the position, so the caller's pos stays where it was when the value is
    // invalid.
    std::size_t at = pos;
    JsonTree v = RZ_TRY(reader.value(at, 0));
    pos = at;
    return v;
}

Result<JsonTree> parse_pyjson(std::string_view text) {
    std::size_t pos = 0;
    JsonTree v = RZ_TRY(read_pyjson_value(text, pos));
    Reader reader(text);
    // The value reader stops right after the value, so trailing white space has to be skipped
    // before anything left over counts as an error: "1 2" fails at position 2.
    reader.skip(pos);
    if (pos < text.size()) return fail_at("trailing data", pos);
    return v;
}

void write_pyjson_string(std::string_view s, std::string& out) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const support::Utf8Char u = support::decode_utf8_at(s, i);
        const char32_t c = u.code_point;
        // Advancing before the switch is required, because its cases continue the loop directly.
        i += u.length;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\f': out += "\\f"; continue;
            case '\r': out += "\\r"; continue;
            default: break;
        }
        if (c >= 0x20 && c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        // Reached by control characters without a short escape and by everything from 0x80 up.
        // U+0001 gives one unit, U+1F600 the two units d83d and de00, each written as its own
        // escape.
        const support::Utf16Units units = support::utf16_units(static_cast<char32_t>(c));
        for (std::uint8_t k = 0; k < units.count; ++k) support::append_u_escape(out, units.units[k]);
    }
    out.push_back('"');
}

namespace {

void write_pyjson_scalar(const JsonTree& tree, std::string& out) {
    using K = JsonTree::Kind;
    switch (tree.kind()) {
        case K::f64: {
            const double d = tree.as_f64();
            // Non-finite values are spelled with the very words that Reader::value() accepts, so
            // they survive being written and read back.
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
            else model::write_json_number(d, true, out);
            return;
        }
        case K::string: write_pyjson_string(tree.as_string(), out); return;
        case K::timestamp:
        case K::parsed: RZ_ASSERT(false, "pyjson trees carry only parsed scalars and containers"); return;
        // Null, booleans, integers and number_text nodes end up here; their compact JSON text is
        // also valid for this format.
        default: write_compact_scalar(tree, out);
    }
}

}  // namespace

void write_pyjson(const JsonTree& tree, std::string& out) {
    // Keys and string values share one string writer, so both get the same escapes. The style
    // supplies only separators and leaf texts; write_tree_with does the walking.
    static constexpr TreeStyle kPyjson{", ", ": ", &write_pyjson_scalar, &write_pyjson_string};
    write_tree_with(tree, out, kPyjson);
}

std::string pyjson_string(const JsonTree& tree) {
    std::string out;
    write_pyjson(tree, out);
    return out;
}

}  // namespace rz::core::render
