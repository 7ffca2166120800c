#include "core/model/parsed_json.hpp"

#include "core/model/numbers.hpp"
#include "core/support/json_string.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::model {

namespace {

void append_string(std::string_view s, std::string& out) { support::write_json_string_plain(out, s, true); }

// Items joined by commas between `open` and `close`; each written by write_item.
template <class Items, class Write>
void write_items(const Items& items, std::string& out, char open, char close, Write&& write_item) {
    out += open;
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ',';
        first = false;
        write_item(item);
    }
    out += close;
}

}  // namespace

void write_parsed_json(const value::Value& v, std::string& out) {
    switch (v.kind()) {
        case value::Kind::null: out += "null"; return;
        case value::Kind::boolean: out += v.as_bool() ? "true" : "false"; return;
        case value::Kind::i64:
        case value::Kind::u64:
        case value::Kind::f64: append_json_number_text(v, false, out); return;
        case value::Kind::string: append_string(v.as_string(), out); return;
        case value::Kind::array:
            write_items(v.as_array(), out, '[', ']', [&](const value::Value& item) { write_parsed_json(item, out); });
            return;
        case value::Kind::object:
            write_items(value::deduplicated_members(v), out, '{', '}', [&](const auto& member) {
                append_string(member.first, out);
                out += ':';
                write_parsed_json(*member.second, out);
            });
            return;
    }
}

std::string parsed_json_string(const value::Value& v) {
    std::string out;
    write_parsed_json(v, out);
    return out;
}

}  // namespace rz::core::model
