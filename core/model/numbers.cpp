#include "core/model/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/support/assert.hpp"
#include "core/support/json_writer.hpp"

namespace rz::core::model {

namespace {

bool is_float_lexeme(std::string_view lexeme) {
    return lexeme.find_first_of(".eE") != std::string_view::npos;
}

}  // namespace


double read_float_lexeme(std::string_view lexeme) {
    double d = 0;
    const auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large reads as an infinity, too small as a zero, each with its sign.
        const bool negative = !lexeme.empty() && lexeme[0] == '-';
        const std::size_t e = lexeme.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < lexeme.size() && lexeme[e + 1] == '-';
        const double mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return negative ? -mag : mag;
    }
    RZ_ASSERT(r.ec == std::errc() && r.ptr == lexeme.data() + lexeme.size(), "JSON float lexeme parses");
    return d;
}


void append_json_number(double d, bool python_style, std::string& out) {
    char buf[support::kJsonNumberMax];
    const std::size_t n = python_style ? support::format_python_f64(d, buf) : support::format_json_f64(d, buf);
    out.append(buf, n);
}

std::string write_json_number(double d, bool python_style) {
    std::string out;
    append_json_number(d, python_style, out);
    return out;
}

std::string normalize_integer_text(std::string_view lexeme) {
    std::size_t i = 0;
    while (i < lexeme.size() && lexeme[i] == '-') ++i;
    for (std::size_t j = i; j < lexeme.size(); ++j)
        if (lexeme[j] != '0') return std::string(lexeme);
    return "0";
}

void append_json_number_text(const value::Value& number, bool python_style, std::string& out) {
    if (number.has_number_text()) {
        const std::string_view lexeme = number.number_text();
        if (is_float_lexeme(lexeme)) append_json_number(read_float_lexeme(lexeme), python_style, out);
        else out += normalize_integer_text(lexeme);
        return;
    }
    char buf[support::kJsonNumberMax];
    switch (number.kind()) {
        case value::Kind::i64: out.append(buf, support::format_json_i64(number.as_i64(), buf)); return;
        case value::Kind::u64: out.append(buf, support::format_json_u64(number.as_u64(), buf)); return;
        case value::Kind::f64: append_json_number(number.as_f64(), python_style, out); return;
        default: RZ_ASSERT(false, "every parsed number is a signed, unsigned or floating number");
    }
}

std::string json_number_text(const value::Value& number, bool python_style) {
    std::string out;
    append_json_number_text(number, python_style, out);
    return out;
}

}  // namespace rz::core::model
