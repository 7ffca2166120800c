// Parsed JSON values shown the way a Python programmer reads them: Python literals,
// display texts (strings bare, everything else as a literal) and Python truthiness.
#pragma once

#include <string>
#include <string_view>

#include "core/value/value.hpp"

namespace rz::core::model {

// None/True/False, numbers in Python repr style, strings by python_str_repr, lists and
// dicts with ", " and ": "; every stored member is listed, a repeated key once per time.
std::string python_repr(const value::Value& v);
void append_python_repr(const value::Value& v, std::string& out);
// A Python string literal with a fixed escape list (not the full printability table).
std::string python_str_repr(std::string_view s);
void append_python_str_repr(std::string_view s, std::string& out);
// A string as it is; any other value as python_repr.
std::string value_display_text(const value::Value& v);
// Python's bool() of the corresponding Python value.
bool json_truthy(const value::Value& v);

}  // namespace rz::core::model
