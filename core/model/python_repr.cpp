// Python's repr of strings and parsed values, their display texts and truthiness.
#include "core/model/python_repr.hpp"

#include "core/model/numbers.hpp"
#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::model {

namespace {

// The highest code point accepted is 0xAD, so two hex digits hold each of them. Tab, newline and
// carriage return also fall in the first range, but the caller's switch takes them earlier and
// writes their short forms.
bool escapes_as_x(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xA0 || c == 0xAD; }

// The gap from 0x2010 to 0x2027 is left out on purpose of output: dashes and curly quotes there
// are copied as they are. The values accepted all fit four hex digits.
bool escapes_as_u(char32_t c) {
    return c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || c == 0x205F ||
           (c >= 0x2060 && c <= 0x206F) || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

// Double quotes are chosen only when the text has a single quote and no double one: it's becomes
// "it's", while a text with both kinds stays in single quotes and has its single quotes escaped.
void append_python_str_repr(std::string_view s, std::string& out) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = has_single && !has_double ? '"' : '\'';
    out.push_back(quote);
    // `i` is a byte offset and moves by the decoded length, so a multi-byte character is tested
    // once as a whole.
    for (std::size_t i = 0; i < s.size();) {
        const support::Utf8Char u = support::decode_utf8_at(s, i);
        const char32_t c = u.code_point;
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\\': out += "\\\\"; break;
            default:
                // Reached only when the text holds both kinds of quote, since otherwise the chosen
                // quote does not occur in it.
                if (c == static_cast<char32_t>(quote)) {
                    out.push_back('\\');
                    out.push_back(quote);
                } else if (escapes_as_x(c)) {
                    out += "\\x";
                    support::append_hex(out, c, 2);
                } else if (escapes_as_u(c)) {
                    out += "\\u";
                    support::append_hex(out, c, 4);
                } else {
                    // Copies the source bytes of the character instead of encoding the code point
                    // again.
                    out.append(s.substr(i, u.length));
                }
        }
        i += u.length;
    }
    out.push_back(quote);
}

std::string python_str_repr(std::string_view s) {
    std::string out;
    append_python_str_repr(s, out);
    return out;
}

// Appends to `out` and calls itself for items and member values, so the stack depth grows with the
// nesting of the value.
void append_python_repr(const value::Value& v, std::string& out) {
    switch (v.kind()) {
        case value::Kind::null: out += "None"; return;
        case value::Kind::boolean: out += v.as_bool() ? "True" : "False"; return;
        case value::Kind::i64:
        case value::Kind::u64:
        case value::Kind::f64: value::append_json_number(v, out, value::NumberStyle::python); return;
        case value::Kind::string: append_python_str_repr(v.as_string(), out); return;
        case value::Kind::array: {
            out += '[';
            bool first = true;
            for (const value::Value& item : v.as_array()) {
                if (!first) out += ", ";
                first = false;
                append_python_repr(item, out);
            }
            out += ']';
            return;
        }
        case value::Kind::object: {
            out += '{';
            bool first = true;
            // Walks the stored members without merging keys: a repeated key "a" with 1 and then 2
            // gives {'a': 1, 'a': 2}.
            for (const value::Member& m : v.members()) {
                if (!first) out += ", ";
                first = false;
                append_python_str_repr(m.key(), out);
                out += ": ";
                append_python_repr(m.value(), out);
            }
            out += '}';
            return;
        }
    }
}

std::string python_repr(const value::Value& v) {
    if (v.is_string()) return python_str_repr(v.as_string());
    std::string out;
    append_python_repr(v, out);
    return out;
}

// Only a string at the top loses its quotes: the string x shows as x, a list holding it as ['x'].
std::string value_display_text(const value::Value& v) {
    return v.is_string() ? std::string(v.as_string()) : python_repr(v);
}

bool json_truthy(const value::Value& v) {
    // Both 0.0 and -0.0 are false; NaN compares unequal to zero and is true, as in Python.
    if (v.is_number()) return v.number_as_double() != 0.0;
    return value::json_truth_value(v);
}

}  // namespace rz::core::model
