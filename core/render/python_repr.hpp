// Parsed JSON values shown the way a Python programmer reads them: as Python literals, and
// as display text (strings bare, everything else as a literal).
#pragma once

#include <string>
#include <string_view>

#include "core/value/value.hpp"

namespace rz::core::render {

// None, True, False, numbers in Python style, strings through python_str_repr, lists and
// dicts with ", " and ": "; every stored member listed, repeated keys included.
std::string python_repr(const value::Value& value);
void append_python_repr(const value::Value& value, std::string& out);

// The string as a Python string literal: single quotes unless it holds a single quote and
// no double quote; a fixed set of characters escaped as \t \n \r \\ \xhh \uhhhh.
std::string python_str_repr(std::string_view text);
void append_python_str_repr(std::string_view text, std::string& out);

// A string's own text; any other value's python_repr.
std::string value_display_text(const value::Value& value);

// Python's bool() of the corresponding value.
bool json_truthy(const value::Value& value);

}  // namespace rz::core::render
