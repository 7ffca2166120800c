// The one compact JSON value writer: writes (or counts) a value tree through any writer of
// json_writer.hpp, so raw values inside records are written, or measured, by the same
// template as the record around them, and plain buffers get the same bytes.
#pragma once

#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/helpers.hpp"
#include "core/value/value.hpp"

namespace rz::core::value {

// One piece per number: its kept source text as it stands, else its decimal or shortest
// round-trip form.
template <support::JsonOutput W>
support::WriteStatus write_json_number(W& w, const Value& number) {
    if (number.has_number_text()) return w.write(number.number_text());
    switch (number.kind()) {
        case Kind::i64: return support::write_json_i64(w, number.as_i64());
        case Kind::u64: return support::write_json_u64(w, number.as_u64());
        default: return support::write_json_f64(w, number.as_f64());
    }
}

// Whether an object's repeated keys are written as they stand or once each.
enum class RepeatedKeys : bool { keep, collapse };

// Compact text: no whitespace, members in the order held; with RepeatedKeys::collapse one
// member per key, at its first place with its last value. Strings go through the one
// string writer. Recursion is bounded by kMaxNesting.
template <support::JsonOutput W>
support::WriteStatus write_json_value(W& w, const Value& v, RepeatedKeys keys = RepeatedKeys::keep) {
    switch (v.kind()) {
        case Kind::null: return w.write("null");
        case Kind::boolean: return w.write(v.as_bool() ? "true" : "false");
        case Kind::i64:
        case Kind::u64:
        case Kind::f64: return write_json_number(w, v);
        case Kind::string: return support::write_json_string(w, v.as_string(), true);
        case Kind::array: {
            RZ_WRITE(w.write("["));
            bool first = true;
            for (const Value& item : v.as_array()) {
                if (!first) RZ_WRITE(w.write(","));
                first = false;
                RZ_WRITE(write_json_value(w, item, keys));
            }
            return w.write("]");
        }
        case Kind::object: {
            RZ_WRITE(w.write("{"));
            bool first = true;
            auto member = [&](std::string_view key, const Value& value) -> support::WriteStatus {
                if (!first) RZ_WRITE(w.write(","));
                first = false;
                RZ_WRITE(support::write_json_string(w, key, true));
                RZ_WRITE(w.write(":"));
                return write_json_value(w, value, keys);
            };
            if (keys == RepeatedKeys::collapse) {
                for (const auto& [key, value] : deduplicated_members(v)) RZ_WRITE(member(key, *value));
            } else {
                for (const Member& m : v.members()) RZ_WRITE(member(m.key(), m.value()));
            }
            return w.write("}");
        }
    }
    return {};
}

}  // namespace rz::core::value
