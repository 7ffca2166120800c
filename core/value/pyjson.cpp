// The Python-literal JSON reader, bounded by the value tree's nesting limit, and its
// ASCII-only writer.
#include "core/value/pyjson.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/support/json_writer.hpp"
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::value {

namespace {

using support::Error;
using support::Result;

// Just these four characters count as white space between tokens. A form feed or vertical tab
// stops the skipping and is then reported as an unexpected byte.
bool is_pyjson_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

Error pyjson_fault(std::string message) { return Error::value(std::move(message)); }
// The position is a zero-based byte offset into the whole text, not a count of characters, so a
// multi-byte character before the fault moves it by more than one.
Error pyjson_fault_at(std::string_view what, std::size_t pos) {
    return pyjson_fault(std::string(what) + " at position " + std::to_string(pos));
}

// Recursive descent over one borrowed text. value() looks at the first non-blank byte and hands
// over to the method for that form, and array() and object() call value() again for what they
// hold. Each method takes the cursor by reference and leaves it just past what it read. After a
// failure the cursor may stand anywhere, so a caller that needs the old position has to keep it.
class PyjsonReader {
public:
    PyjsonReader(std::string_view text, std::size_t max_nesting) : t_(text), max_nesting_(max_nesting) {}

    // `depth` counts the containers enclosing the value.
    Result<Value> value(std::size_t& pos, std::size_t depth) {
        skip(pos);
        if (pos >= t_.size()) return pyjson_fault("unexpected end of input");
        const char c = t_[pos];
        switch (c) {
            case 'n': return literal(pos, "null", Value::null());
            case 't': return literal(pos, "true", Value::boolean(true));
            case 'f': return literal(pos, "false", Value::boolean(false));
            case 'N': return literal(pos, "NaN", non_finite_number(std::numeric_limits<double>::quiet_NaN()));
            case 'I': return literal(pos, "Infinity", non_finite_number(std::numeric_limits<double>::infinity()));
            case '"': return string(pos);
            case '[': return array(pos, depth);
            case '{': return object(pos, depth);
            default: break;
        }
        // Tested before the number branch, which also starts on a minus sign. A shorter form such
        // as "-Inf" falls through to number(), whose run is then just "-", and is reported as an
        // invalid number.
        if (c == '-' && t_.substr(pos, 9) == "-Infinity") {
            pos += 9;
            return non_finite_number(-std::numeric_limits<double>::infinity());
        }
        if (c == '-' || (c >= '0' && c <= '9')) return number(pos);
        return pyjson_fault_at("unexpected byte " + hex_byte(static_cast<unsigned char>(c)), pos);
    }

    void skip(std::size_t& pos) const {
        while (pos < t_.size() && is_pyjson_blank(t_[pos])) ++pos;
    }

private:
    static std::string hex_byte(unsigned char b) {
        return std::string("0x") + support::hex_digit(b >> 4) + support::hex_digit(b);
    }

    // Matches the word as a prefix and doesn't look at what follows. For "nullx" it gives null and
    // leaves the cursor on the x, which the enclosing array, object or parse_pyjson then rejects.
    Result<Value> literal(std::size_t& pos, std::string_view word, Value v) {
        if (t_.substr(pos, word.size()) != word) return pyjson_fault_at("expected " + std::string(word), pos);
        pos += word.size();
        return v;
    }

    // Takes the longest run of bytes that could belong to a number and lets number_from_text judge
    // the grammar of the whole run. So "1-2" is one invalid number, not a 1 followed by stray
    // text.
    Result<Value> number(std::size_t& pos) {
        std::size_t end = pos;
        while (end < t_.size() && std::string_view("0123456789+-.eE").find(t_[end]) != std::string_view::npos) ++end;
        const std::string_view run = t_.substr(pos, end - pos);
        // With its text kept any grammatical number reads, however large.
        std::optional<Value> n = Value::number_from_text(run, true);
        if (!n) return pyjson_fault("invalid number " + std::string(run));
        pos = end;
        if (n->has_fraction_or_exponent()) {
            // 1e400 reads as an infinity, as Python's float() reads it.
            const double d = read_float_lexeme(run);
            return std::isfinite(d) ? Value::from_f64(d) : non_finite_number(d);
        }
        // An integer that fits 64 signed bits is rebuilt as a plain i64, so only larger ones go on
        // carrying their digits as text.
        if (const std::optional<std::int64_t> i = n->exact_i64()) return Value::from_i64(*i);
        return std::move(*n);  // beyond the signed 64-bit range: the digits as written
    }

    Result<std::uint32_t> hex4(std::size_t& pos) {
        // The subtraction can't wrap: callers advance the cursor only over bytes they have already
        // matched, so it is at most the text's size.
        if (t_.size() - pos < 4) return pyjson_fault("truncated \\u escape");
        const std::int32_t v = support::read_hex4(t_, pos);
        if (v < 0) return pyjson_fault("invalid digit found in string");
        pos += 4;
        return static_cast<std::uint32_t>(v);
    }

    Result<Value> string(std::size_t& pos) {
        std::string out;
        ++pos;  // the opening quote
        while (true) {
            if (pos >= t_.size()) return pyjson_fault("unterminated string");
            const unsigned char b = static_cast<unsigned char>(t_[pos]);
            if (b == '"') {
                ++pos;
                return Value::string(out);
            }
            if (b < 0x20) return pyjson_fault_at("invalid control character", pos);
            // Ordinary bytes are copied one at a time. This keeps UTF-8 sequences whole, since no
            // byte of a multi-byte character can equal a quote or a backslash or lie below 0x20.
            if (b != '\\') {
                out.push_back(static_cast<char>(b));
                ++pos;
                continue;
            }
            ++pos;
            if (pos >= t_.size()) return pyjson_fault_at("invalid escape", pos);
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
                    if (support::is_low_surrogate(cp)) return pyjson_fault("lone surrogate escape");
                    if (support::is_high_surrogate(cp)) {
                        if (t_.substr(pos, 2) != "\\u") return pyjson_fault("lone surrogate escape");
                        pos += 2;
                        const std::uint32_t low = RZ_TRY(hex4(pos));
                        if (!support::is_low_surrogate(low)) return pyjson_fault("unpaired surrogate escape");
                        cp = support::combine_surrogates(cp, low);
                    }
                    char buf[4];
                    out.append(buf, support::encode_utf8(static_cast<char32_t>(cp), buf));
                    break;
                }
                // The cursor has already passed the escape letter, so one is taken off to name the
                // letter itself.
                default: return pyjson_fault_at("invalid escape", pos - 1);
            }
        }
    }

    Result<Value> array(std::size_t& pos, std::size_t depth) {
        // The outermost container has depth 0, so exactly max_nesting_ levels are accepted. With a
        // limit of 2, "[[[" fails at its third bracket, position 2. The check comes before any
        // recursion and so also bounds the stack used.
        if (depth >= max_nesting_) return pyjson_fault_at("nesting depth limit exceeded", pos);
        ++pos;
        std::vector<Value> items;
        skip(pos);
        // The empty array is accepted only here, before the loop. After a comma value() must find
        // an element, so "[1,]" fails on the bracket at position 3.
        if (pos < t_.size() && t_[pos] == ']') {
            ++pos;
            return Value::array(std::move(items));
        }
        while (true) {
            items.push_back(RZ_TRY(value(pos, depth + 1)));
            skip(pos);
            if (pos < t_.size() && t_[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < t_.size() && t_[pos] == ']') {
                ++pos;
                return Value::array(std::move(items));
            }
            // Reached at the end of the text as well as on a wrong byte: "[1" gives position 2,
            // the length of the text.
            return pyjson_fault_at("expected ',' or ']'", pos);
        }
    }

    Result<Value> object(std::size_t& pos, std::size_t depth) {
        if (depth >= max_nesting_) return pyjson_fault_at("nesting depth limit exceeded", pos);
        ++pos;
        std::vector<Member> members;
        skip(pos);
        if (pos < t_.size() && t_[pos] == '}') {
            ++pos;
            return Value::object(std::move(members));
        }
        while (true) {
            // A key is read as a whole value first, so a fault inside it is the one reported.
            const Value key = RZ_TRY(value(pos, depth + 1));
            // The cursor is already past the offending key, so "{1:2}" reports position 2, not 1.
            if (!key.is_string()) return pyjson_fault_at("expected a string key", pos);
            skip(pos);
            if (pos >= t_.size() || t_[pos] != ':') return pyjson_fault_at("expected :", pos);
            ++pos;
            Value v = RZ_TRY(value(pos, depth + 1));
            bool replaced = false;
            for (Member& m : members)
                if (m.key() == key.as_string()) {
                    m.value() = std::move(v);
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
                return Value::object(std::move(members));
            }
            return pyjson_fault_at("expected ',' or '}'", pos);
        }
    }

    std::string_view t_;
    std::size_t max_nesting_;
};

void write_pyjson_number(const Value& v, std::string& out) {
    // A number held as f64 may still carry the text of an integer too large for 64 bits. It goes
    // out through append_json_number to keep its digits: 18446744073709551616 would otherwise be
    // written as 1.8446744073709552e+19.
    const bool kept_integer = v.has_number_text() && !v.has_fraction_or_exponent();
    if (v.kind() != Kind::f64 || kept_integer) {
        append_json_number(v, out, NumberStyle::python);
        return;
    }
    const double d = v.as_f64();
    // NaN and the infinities are dealt with first, so format_python_f64 receives only finite
    // values.
    if (std::isnan(d)) out += "NaN";
    else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
    else {
        char buf[support::kJsonNumberMax];
        out.append(buf, support::format_python_f64(d, buf));
    }
}

}  // namespace

Result<Value> read_pyjson_value(std::string_view text, std::size_t& pos, std::size_t max_nesting) {
    PyjsonReader reader(text, max_nesting);
    // Reading goes through a copy of the cursor, and the caller's own moves only on success. White
    // space after the value is left unread.
    std::size_t at = pos;
    Value v = RZ_TRY(reader.value(at, 0));
    pos = at;
    return v;
}

Result<Value> parse_pyjson(std::string_view text, std::size_t max_nesting) {
    std::size_t pos = 0;
    Value v = RZ_TRY(read_pyjson_value(text, pos, max_nesting));
    // Trailing blanks are skipped before the end check, so "12 x" is reported at position 3, where
    // the x stands.
    PyjsonReader(text, max_nesting).skip(pos);
    if (pos < text.size()) return pyjson_fault_at("trailing data", pos);
    return v;
}

void write_pyjson_string(std::string_view s, std::string& out) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const support::Utf8Char u = support::decode_utf8_at(s, i);
        const char32_t c = u.code_point;
        i += u.length;
        // Each `continue` here moves on to the next character of the string, while the default
        // case leaves the switch for the tests below.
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
        // Printable ASCII goes out as it is, and so does 0x7F, which lies below the 0x80 bound.
        if (c >= 0x20 && c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        const support::Utf16Units units = support::utf16_units(static_cast<char32_t>(c));
        for (std::uint8_t k = 0; k < units.count; ++k) support::append_u_escape(out, units.units[k]);
    }
    out.push_back('"');
}

// Appends to `out` without clearing it and calls itself once per nesting level, so the depth of
// the tree sets the stack used.
void write_pyjson(const Value& v, std::string& out) {
    switch (v.kind()) {
        case Kind::null: out += "null"; return;
        case Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
        case Kind::i64:
        case Kind::u64:
        case Kind::f64: write_pyjson_number(v, out); return;
        case Kind::string: write_pyjson_string(v.as_string(), out); return;
        case Kind::array: {
            out += '[';
            bool first = true;
            for (const Value& item : v.as_array()) {
                if (!first) out += ", ";
                first = false;
                write_pyjson(item, out);
            }
            out += ']';
            return;
        }
        case Kind::object: {
            out += '{';
            bool first = true;
            // Repeated keys aren't collapsed here: a tree that holds a key twice is written with
            // both members.
            for (const Member& m : v.members()) {
                if (!first) out += ", ";
                first = false;
                write_pyjson_string(m.key(), out);
                out += ": ";
                write_pyjson(m.value(), out);
            }
            out += '}';
            return;
        }
    }
}

std::string pyjson_string(const Value& v) {
    std::string out;
    write_pyjson(v, out);
    return out;
}

}  // namespace rz::core::value
