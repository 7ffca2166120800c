// Compact JSON text of a parsed value through the one value writer.
#include "core/model/parsed_json.hpp"

#include "core/value/value_writer.hpp"

namespace rz::core::model {

void write_parsed_json(const value::Value& v, std::string& out) {
    value::append_compact_json(v, out, true, value::NumberStyle::json);
}

std::string parsed_json_string(const value::Value& v) {
    std::string out;
    write_parsed_json(v, out);
    return out;
}

}  // namespace rz::core::model
