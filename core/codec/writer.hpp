// Member framing and value forms of stored records, generic over every writer of
// json_writer.hpp (capped buffers, counters, countdowns, the escaped counter, the plain
// buffer): all of them receive the same pieces, so counting and writing stop alike.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/value.hpp"

namespace rz::core::codec {

using support::JsonOutput;
using support::WriteStatus;

// A text as a quoted JSON string, through the one shared escaper.
template <JsonOutput W>
WriteStatus write_str(W& w, std::string_view text) {
    return support::write_json_string(w, text, true);
}

// Decimal digits formed in a 20-byte buffer and offered as one piece.
template <JsonOutput W>
WriteStatus write_u64(W& w, std::uint64_t v) {
    char buf[20];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return w.write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

template <JsonOutput W>
WriteStatus write_i64(W& w, std::int64_t v) {
    char buf[20];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return w.write(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

template <JsonOutput W>
WriteStatus write_bool(W& w, bool v) {
    return w.write(v ? std::string_view("true") : std::string_view("false"));
}

template <JsonOutput W>
WriteStatus write_null(W& w) {
    return w.write("null");
}

// The RFC 3339 text of a timestamp as a JSON string, offered piece by piece as it forms.
template <JsonOutput W>
WriteStatus write_timestamp(W& w, const support::Timestamp& ts) {
    RZ_WRITE(w.write("\""));
    RZ_WRITE(support::emit_rfc3339(ts, [&](std::string_view piece) {
        return support::write_json_string(w, piece, false);
    }));
    return w.write("\"");
}

// A value tree, compact: numbers as the tree holds them (kept text first), strings through
// the shared escaper, members in the order held. Values nest at most value::kMaxNesting
// levels, which bounds the recursion.
template <JsonOutput W>
WriteStatus write_json_value(W& w, const value::Value& v) {
    using value::Kind;
    switch (v.kind()) {
        case Kind::null: return w.write("null");
        case Kind::boolean: return write_bool(w, v.as_bool());
        case Kind::i64:
        case Kind::u64:
        case Kind::f64: {
            if (v.has_number_text()) return w.write(v.number_text());
            std::string text;
            value::append_json_number(v, text);
            return w.write(text);
        }
        case Kind::string: return write_str(w, v.as_string());
        case Kind::array: {
            RZ_WRITE(w.write("["));
            bool first = true;
            for (const value::Value& e : v.as_array()) {
                if (!first) RZ_WRITE(w.write(","));
                first = false;
                RZ_WRITE(write_json_value(w, e));
            }
            return w.write("]");
        }
        case Kind::object: {
            RZ_WRITE(w.write("{"));
            bool first = true;
            for (const value::Member& m : v.members()) {
                if (!first) RZ_WRITE(w.write(","));
                first = false;
                RZ_WRITE(write_str(w, m.key()));
                RZ_WRITE(w.write(":"));
                RZ_WRITE(write_json_value(w, m.value()));
            }
            return w.write("}");
        }
    }
    return {};
}

// The state of one JSON object while its members are written: "," before every member but
// the first, then the key as a JSON string, then ":", each offered as its own piece.
template <JsonOutput W>
class ObjectWriter {
public:
    explicit ObjectWriter(W& w) : w_(&w) {}

    W& out() noexcept { return *w_; }

    WriteStatus open() { return w_->write("{"); }
    WriteStatus close() { return w_->write("}"); }

    // The separator, the quoted key and the colon; the caller writes the value.
    WriteStatus key(std::string_view k) {
        if (!first_) RZ_WRITE(w_->write(","));
        first_ = false;
        RZ_WRITE(write_str(*w_, k));
        return w_->write(":");
    }

    // One whole member: key, then the value in the written form of `kind` (record.hpp).
    template <class Kind, class T>
    WriteStatus member(std::string_view k, const Kind& kind, const T& value) {
        RZ_WRITE(key(k));
        return kind.write(*w_, value);
    }

private:
    W* w_;
    bool first_ = true;
};

}  // namespace rz::core::codec
