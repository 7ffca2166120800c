// Member framing and value forms of stored records, generic over every writer of
// json_writer.hpp (capped buffers, counters, countdowns, the escaped counter, the plain
// buffer): all of them receive the same pieces, so counting and writing stop alike. Raw
// values go through the one value writer (value_writer.hpp), integers through support's
// number writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/timestamp.hpp"
#include "core/value/value.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::codec {


// A text as a quoted JSON string, through the one shared escaper.
template <support::JsonOutput W>
support::WriteStatus write_str(W& w, std::string_view text) {
    return support::write_json_string(w, text, true);
}

template <support::JsonOutput W>
support::WriteStatus write_bool(W& w, bool v) {
    return w.write(v ? std::string_view("true") : std::string_view("false"));
}

template <support::JsonOutput W>
support::WriteStatus write_null(W& w) {
    return w.write("null");
}

// The RFC 3339 text of a timestamp as a JSON string, offered piece by piece as it forms.
template <support::JsonOutput W>
support::WriteStatus write_timestamp(W& w, const support::Timestamp& ts) {
    RZ_WRITE(w.write("\""));
    RZ_WRITE(support::emit_rfc3339(ts, [&](std::string_view piece) {
        return support::write_json_string(w, piece, false);
    }));
    return w.write("\"");
}

// The state of one JSON object while its members are written: "," before every member but
// the first, then the key as a JSON string, then ":", each offered as its own piece.
template <support::JsonOutput W>
class ObjectWriter {
public:
    explicit ObjectWriter(W& w) : w_(&w) {}

    W& out() noexcept { return *w_; }

    support::WriteStatus open() { return w_->write("{"); }
    support::WriteStatus close() { return w_->write("}"); }

    // The separator, the quoted key and the colon; the caller writes the value.
    support::WriteStatus key(std::string_view k) {
        if (!first_) RZ_WRITE(w_->write(","));
        first_ = false;
        RZ_WRITE(write_str(*w_, k));
        return w_->write(":");
    }

    // One whole member: key, then the value in the written form of `kind` (record.hpp).
    template <class Kind, class T>
    support::WriteStatus member(std::string_view k, const Kind& kind, const T& value) {
        RZ_WRITE(key(k));
        return kind.write(*w_, value);
    }

private:
    W* w_;
    bool first_ = true;
};

}  // namespace rz::core::codec
