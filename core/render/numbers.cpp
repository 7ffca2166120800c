// Float and integer texts in JSON and Python style.
#include "core/render/numbers.hpp"

#include <cmath>
#include <cstdlib>

#include "core/support/assert.hpp"
#include "core/support/json_writer.hpp"

namespace rz::core::render {

namespace {

// Works from the digits and the exponent e of the form d.ddd x 10^e. 12.5 has digits 125 and e =
// 1, so the point falls inside them; 1500.0 has digits 15 and e = 3, so two zeros and ".0" are
// appended; 0.00012 has e = -4 and gets three zeros after "0.". At e = -5 the fixed form ends, and
// 0.00001 becomes 1e-05.
std::string python_float_repr(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // The sign comes from the sign bit because -0.0 < 0 is false; negative zero must still print
    // as -0.0.
    std::string out = std::signbit(d) ? "-" : "";
    if (d == 0.0) return out + "0.0";
    std::string digits;
    const int e = value::shortest_round_trip_digits(d, digits) - 1;  // d.ddd x 10^e
    const int count = static_cast<int>(digits.size());
    if (e > -5 && e < 16) {
        if (e < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += digits;
        } else if (count > e + 1) {
            out.append(digits, 0, static_cast<std::size_t>(e + 1));
            out += '.';
            out.append(digits, static_cast<std::size_t>(e + 1));
        } else {
            out += digits;
            out.append(static_cast<std::size_t>(e + 1 - count), '0');
            out += ".0";
        }
        return out;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += e < 0 ? "e-" : "e+";
    const int mag = e < 0 ? -e : e;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
}

}  // namespace

std::string write_json_number(double d, bool python_style) {
    if (python_style) return python_float_repr(d);
    char buf[support::kJsonNumberMax];
    return std::string(buf, support::format_json_f64(d, buf));
}

// An empty lexeme also gives "0", and -0 loses its sign. Any other digit stops the scan short of
// the end, so -05 comes back as it is.
std::string normalize_integer_text(std::string_view lexeme) {
    std::size_t i = 0;
    while (i < lexeme.size() && lexeme[i] == '-') ++i;
    while (i < lexeme.size() && lexeme[i] == '0') ++i;
    return i == lexeme.size() ? std::string("0") : std::string(lexeme);
}

std::string json_number_text(const value::Value& number, bool python_style) {
    if (number.has_number_text()) {
        const std::string_view lexeme = number.number_text();
        if (lexeme.find_first_of(".eE") != std::string_view::npos) {
            // strtod needs a terminating null character, which a string_view does not promise,
            // hence the copy.
            const std::string text(lexeme);
            char* end = nullptr;
            const double d = std::strtod(text.c_str(), &end);  // beyond the range: infinity
            RZ_ASSERT(end == text.c_str() + text.size(), "JSON float lexeme parses");
            return write_json_number(d, python_style);
        }
        // An integer lexeme never passes through a double, which would round integers beyond 2^53.
        return normalize_integer_text(lexeme);
    }
    switch (number.kind()) {
        case value::Kind::i64: return std::to_string(number.as_i64());
        case value::Kind::u64: return std::to_string(number.as_u64());
        case value::Kind::f64: return write_json_number(number.as_f64(), python_style);
        default: break;
    }
    RZ_ASSERT(false, "a parsed number is an integer or a double");
    return {};
}

}  // namespace rz::core::render
