// A parsed value as compact JSON text, the form tool inputs are shown and measured in.
#pragma once

#include <string>

#include "core/value/value.hpp"

namespace rz::core::model {

// A parsed value as compact text: value::append_compact_json with numbers in JSON style, a repeated
// key written once at its first place with its last value.
void write_parsed_json(const value::Value& v, std::string& out);
std::string parsed_json_string(const value::Value& v);

}  // namespace rz::core::model
