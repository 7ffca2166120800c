// The one compact JSON value writer: writes (or counts) a value tree through any writer of
// json_writer.hpp, so raw values inside records are written, or measured, by the same
// template as the record around them, and plain buffers get the same bytes.
#pragma once

#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/helpers.hpp"
#include "core/value/value.hpp"

namespace rz::core::value {

// One piece per number, in the style (NumberStyle, value.hpp).
template <support::JsonOutput W>
support::WriteStatus write_json_number(W& w, const Value& number, NumberStyle style = NumberStyle::as_read) {
    const auto write_f64 = [&](double d) {
        if (style != NumberStyle::python) return support::write_json_f64(w, d);
        char buf[support::kJsonNumberMax];
        return w.write(std::string_view(buf, support::format_python_f64(d, buf)));
    };
    if (number.has_number_text()) {
        const std::string_view lexeme = number.number_text();
        if (style == NumberStyle::as_read) return w.write(lexeme);
        if (lexeme.find_first_of(".eE") != std::string_view::npos) return write_f64(read_float_lexeme(lexeme));
        return w.write(normalize_integer_text(lexeme));
    }
    switch (number.kind()) {
        case Kind::i64: return support::write_json_i64(w, number.as_i64());
        case Kind::u64: return support::write_json_u64(w, number.as_u64());
        default: return write_f64(number.as_f64());
    }
}

// Whether an object's repeated keys are written as they stand or once each.
enum class RepeatedKeys : bool { keep, collapse };

// Compact text: no whitespace, members in the order held; with RepeatedKeys::collapse one
// member per key, at its first place with its last value; numbers in the style. Strings go
// through the one string writer. Recursion is bounded by kMaxNesting.
template <support::JsonOutput W>
support::WriteStatus write_json_value(W& w, const Value& v, RepeatedKeys keys = RepeatedKeys::keep,
                                      NumberStyle numbers = NumberStyle::as_read) {
    switch (v.kind()) {
        case Kind::null: return w.write("null");
        case Kind::boolean: return w.write(v.as_bool() ? "true" : "false");
        case Kind::i64:
        case Kind::u64:
        case Kind::f64: return write_json_number(w, v, numbers);
        case Kind::string: return support::write_json_string(w, v.as_string(), true);
        case Kind::array: {
            RZ_WRITE(w.write("["));
            bool first = true;
            for (const Value& item : v.as_array()) {
                if (!first) RZ_WRITE(w.write(","));
                first = false;
                RZ_WRITE(write_json_value(w, item, keys, numbers));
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
                return write_json_value(w, value, keys, numbers);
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

// Bytes of write_json_value's text, through the counting sink.
inline std::uint64_t measure_json_value(const Value& v, RepeatedKeys keys = RepeatedKeys::keep,
                                        NumberStyle numbers = NumberStyle::as_read) {
    support::CappedCounter<support::OutputLimit::none> counter;
    support::LimitedJsonWriter w(counter, support::kU64Max);
    (void)write_json_value(w, v, keys, numbers);
    return counter.count;
}

}  // namespace rz::core::value

// The value writer for the writers that records and replies go through, which many units
// instantiate, compiled once in value.cpp.
#define RZ_VALUE_WRITER_INSTANCE(EXTERN, W)                                                              \
    RZ_FUNCTION_INSTANCE(EXTERN, rz::core::support::WriteStatus rz::core::value::write_json_value<W>(     \
                                     W&, const rz::core::value::Value&, rz::core::value::RepeatedKeys,    \
                                     rz::core::value::NumberStyle))                                       \
    RZ_FUNCTION_INSTANCE(EXTERN, rz::core::support::WriteStatus rz::core::value::write_json_number<W>(    \
                                     W&, const rz::core::value::Value&, rz::core::value::NumberStyle))
#define RZ_VALUE_WRITER_INSTANCES(EXTERN)                                                                      \
    RZ_VALUE_WRITER_INSTANCE(EXTERN, rz::core::support::PlainJsonWriter)                                       \
    RZ_VALUE_WRITER_INSTANCE(EXTERN, rz::core::support::LimitedJsonWriter<rz::core::support::RecordBuffer>)    \
    RZ_VALUE_WRITER_INSTANCE(EXTERN, rz::core::support::LimitedJsonWriter<rz::core::support::RecordCounter>)   \
    RZ_VALUE_WRITER_INSTANCE(EXTERN, rz::core::support::LimitedJsonWriter<                                     \
                                         rz::core::support::CappedCounter<rz::core::support::OutputLimit::none>>)
RZ_VALUE_WRITER_INSTANCES(extern)
