// Number texts in the JSON and the Python style, over support's one number writer.
#include "core/model/numbers.hpp"

#include "core/support/json_writer.hpp"

namespace rz::core::model {

void write_json_number(double d, bool python_style, std::string& out) {
    char buf[support::kJsonNumberMax];
    const std::size_t n = python_style ? support::format_python_f64(d, buf) : support::format_json_f64(d, buf);
    out.append(buf, n);
}

std::string write_json_number(double d, bool python_style) {
    std::string out;
    write_json_number(d, python_style, out);
    return out;
}

}  // namespace rz::core::model
