// Number texts of the renderers in their two styles: JSON style (the stored records' and
// the command line's form) and Python style (Python's float repr).
#pragma once

#include <string>
#include <string_view>

#include "core/value/value.hpp"

namespace rz::core::model {

// A double in JSON style (non-finite: null) or Python repr style (nan, inf, -inf).
std::string write_json_number(double d, bool python_style);
void append_json_number(double d, bool python_style, std::string& out);
// A parsed number: a kept integer lexeme keeps every digit, a kept float lexeme is read
// and written in the style, otherwise by the number's kind.
std::string json_number_text(const value::Value& number, bool python_style);
void append_json_number_text(const value::Value& number, bool python_style, std::string& out);
// The nearest double of a JSON float lexeme; beyond the range an infinity (or a zero
// below it), each with the lexeme's sign. A lexeme that is no number breaks an invariant.
double read_float_lexeme(std::string_view lexeme);
// "-0", "-000" and "" give "0"; any other integer lexeme is returned unchanged.
std::string normalize_integer_text(std::string_view lexeme);

}  // namespace rz::core::model
