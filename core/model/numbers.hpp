// Number texts of the renderers in their two styles: JSON style (the stored records' and
// the command line's form) and Python style (Python's float repr).
#pragma once

#include <string>
#include <string_view>

#include "core/value/value.hpp"

namespace rz::core::model {

// A double in JSON style (non-finite: null) or Python repr style (nan, inf, -inf), as a
// new string or appended to the text a renderer is building.
std::string write_json_number(double d, bool python_style);
void write_json_number(double d, bool python_style, std::string& out);

}  // namespace rz::core::model
