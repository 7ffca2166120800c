// Number texts of the renderers in their two styles: JSON style (the stored records' and
// the command line's form) and Python style (Python's float repr).
#pragma once

#include <string>
#include <string_view>

#include "core/value/value.hpp"

namespace rz::core::render {

// Shortest round-trip digits. JSON style: fixed notation for decimal exponents -5..15,
// else "e" and a signed exponent (1e+16, 1e-6), non-finite as "null". Python style:
// fixed for -4..15, exponents of at least two digits (1e-05), "nan", "inf", "-inf".
std::string write_json_number(double d, bool python_style);

// A parsed number: a kept lexeme decides (a fraction or exponent reads as a double, an
// integer lexeme keeps every digit), else its kind.
std::string json_number_text(const value::Value& number, bool python_style);

// "0" for a lexeme of only minus signs and zeros, else the lexeme unchanged.
std::string normalize_integer_text(std::string_view lexeme);

}  // namespace rz::core::render
