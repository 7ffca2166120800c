// Python-literal rendering of parsed JSON values.
#include "core/render/python_repr.hpp"

#include "core/render/numbers.hpp"
#include "core/render/text.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::render {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Code points written with two hex digits. None lies above 0xFF, so the two nibbles hold the whole
// value; a larger code point added here would be cut off.
bool escaped_as_x(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xA0 || c == 0xAD; }

// Code points written with four hex digits, chiefly special spaces, line separators and invisible
// format characters. They must stay at or below 0xFFFF to fit.
bool escaped_as_u(char32_t c) {
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || c == 0x205F ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

void append_python_str_repr(std::string_view text, std::string& out) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text has a single quote and no double one: it's
    // becomes "it's". If both occur, single quotes enclose the text and the inner single quotes
    // get a backslash.
    const char quote = has_single && !has_double ? '"' : '\'';
    out.push_back(quote);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const support::Utf8Char decoded = char_at(text, pos);
        const char32_t c = decoded.code_point;
        const std::size_t length = decoded.length;
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else if (c == static_cast<char32_t>(quote)) {
            out.push_back('\\');
            out.push_back(quote);
        } else if (escaped_as_x(c)) {
            out += "\\x";
            out.push_back(kHex[(c >> 4) & 0xF]);
            out.push_back(kHex[c & 0xF]);
        } else if (escaped_as_u(c)) {
            out += "\\u";
            // Emits the nibbles from the highest down: U+200B gives 2, 0, 0, b.
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
        } else {
            // Copies the character's original bytes, so letters such as é stay readable in the
            // output and are not escaped.
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    out.push_back(quote);
}

std::string python_str_repr(std::string_view text) {
    std::string out;
    append_python_str_repr(text, out);
    return out;
}

// Walks the value recursively and appends to one shared string. Objects keep the order of
// members(), and strings are quoted at every level: {"a":[1,null,true]} becomes {'a': [1, None,
// True]}.
void append_python_repr(const value::Value& value, std::string& out) {
    switch (value.kind()) {
        case value::Kind::null: out += "None"; return;
        case value::Kind::boolean: out += value.as_bool() ? "True" : "False"; return;
        case value::Kind::i64:
        case value::Kind::u64:
        // The true selects Python style, so a float lexeme of 0.00001 reads 1e-05.
        case value::Kind::f64: out += json_number_text(value, true); return;
        case value::Kind::string: append_python_str_repr(value.as_string(), out); return;
        case value::Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const value::Value& element : value.as_array()) {
                if (!first) out += ", ";
                first = false;
                append_python_repr(element, out);  // depth bounded by value::kMaxNesting
            }
            out.push_back(']');
            return;
        }
        case value::Kind::object: {
            out.push_back('{');
            bool first = true;
            for (const value::Member& member : value.members()) {
                if (!first) out += ", ";
                first = false;
                append_python_str_repr(member.key(), out);
                out += ": ";
                append_python_repr(member.value(), out);
            }
            out.push_back('}');
            return;
        }
    }
}

std::string python_repr(const value::Value& value) {
    std::string out;
    append_python_repr(value, out);
    return out;
}

// Only a string at the top level loses its quotes. The string a is shown as a, but an array
// holding it as ['a'].
std::string value_display_text(const value::Value& value) {
    if (value.is_string()) return std::string(value.as_string());
    return python_repr(value);
}

bool json_truthy(const value::Value& value) { return value::json_truth_value(value); }

}  // namespace rz::core::render
