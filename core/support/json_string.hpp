// The one JSON string writer: writes (or counts) a UTF-8 text as a JSON string literal
// into any writer of json_writer.hpp. Every character or escape is one piece, so a limit
// cuts the literal at a piece boundary and counting stops where writing would.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/json_writer.hpp"

namespace rz::core::support {

namespace detail {

// Bytes each byte takes inside a JSON string literal: 1 as itself, 2 for the escapes
// \" \\ \b \t \n \f \r, 6 for \u00xx.
inline constexpr std::array<std::uint8_t, 256> kEscapeWidth = [] {
    std::array<std::uint8_t, 256> t{};
    for (auto& w : t) w = 1;
    for (int b = 0; b < 0x20; ++b) t[b] = 6;
    for (int b : {0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x22, 0x5C}) t[b] = 2;
    return t;
}();

// Length of the escaped body of text (no quotes).
std::uint64_t escaped_body_length(std::string_view text) noexcept;

// The position of the first byte at or after `from` whose width is not 1, or the length.
std::size_t next_escaped(std::string_view text, std::size_t from) noexcept;

// The escape of one byte whose width is not 1; returns its length (2 or 6).
std::size_t escape_of(unsigned char b, char (&out)[6]) noexcept;

// The piece-by-piece walk: used when the whole literal might not fit.
template <JsonOutput W>
WriteStatus write_json_string_pieces(W& w, std::string_view text, bool quoted) {
    if (quoted) RZ_WRITE(w.write("\""));
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        if (kEscapeWidth[b] != 1) {
            char esc[6];
            RZ_WRITE(w.write(std::string_view(esc, escape_of(b, esc))));
            ++i;
        } else {
            const std::size_t len = utf8_char_length_at(text, i);
            RZ_WRITE(w.write(text.substr(i, len)));
            i += len;
        }
    }
    if (quoted) RZ_WRITE(w.write("\""));
    return {};
}

}  // namespace detail

// Writes text as a JSON string: the quotes only when `quoted`. A literal that fits whole
// is handed over in runs (or counted at once); otherwise it goes piece by piece so that
// the refused piece and everything after it are absent, as with a piecewise walk.
template <JsonOutput W>
WriteStatus write_json_string(W& w, std::string_view text, bool quoted) {
    if constexpr (!requires { W::kNeverFails; }) {
        const std::uint64_t total = detail::escaped_body_length(text) + (quoted ? 2 : 0);
        if (!w.fits(total)) return detail::write_json_string_pieces(w, text, quoted);
        if constexpr (W::kCountsOnly) return w.count(total);
    }
    // Everything fits: runs of plain bytes between escapes.
    if (quoted) RZ_WRITE(w.write("\""));
    std::size_t start = 0;
    for (std::size_t i = detail::next_escaped(text, 0); i < text.size(); i = detail::next_escaped(text, start)) {
        RZ_WRITE(w.write(text.substr(start, i - start)));
        char esc[6];
        RZ_WRITE(w.write(std::string_view(esc, detail::escape_of(static_cast<unsigned char>(text[i]), esc))));
        start = i + 1;
    }
    RZ_WRITE(w.write(text.substr(start)));
    if (quoted) RZ_WRITE(w.write("\""));
    return {};
}

// Bytes of the JSON string literal of text (quotes included when `quoted`).
inline std::uint64_t json_string_length(std::string_view text, bool quoted) {
    return detail::escaped_body_length(text) + (quoted ? 2 : 0);
}

// Appends text to a plain buffer as write_json_string writes it; a plain buffer never fails.
inline void write_json_string_plain(std::string& out, std::string_view text, bool quoted) {
    PlainJsonWriter w(out);
    (void)write_json_string(w, text, quoted);
}

// ---- Text output for formatted values ----

// What a TextOutput makes of each piece: the text as it stands, or the escaped body of a
// JSON string (the caller writes the quotes), for values written through their display
// text such as timestamps.
enum class TextForm : bool { raw, string_body };

// Forwards formatted text to a writer piece by piece and keeps the failure of the last
// refused piece, so the caller of the formatting can report it.
template <JsonOutput W>
class TextOutput {
public:
    explicit TextOutput(W& w, TextForm form = TextForm::raw) : w_(&w), form_(form) {}

    bool write_str(std::string_view s) {
        return keep(form_ == TextForm::raw ? w_->write(s) : write_json_string(*w_, s, false));
    }
    bool write_char(char32_t c) {
        if (form_ == TextForm::raw) return keep(w_->write_char(c));
        char buf[4];
        return write_str(std::string_view(buf, encode_utf8(c, buf)));
    }
    // printf-style formatting; the formatted text goes out as one piece.
    bool write_fmt(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    WriteStatus failure() const noexcept { return failure_; }

private:
    bool keep(WriteStatus s) {
        if (!s.ok()) failure_ = s;
        return s.ok();
    }
    W* w_;
    TextForm form_;
    WriteStatus failure_;
};

template <JsonOutput W>
bool TextOutput<W>::write_fmt(const char* fmt, ...) {
    char small[128];
    std::string large;
    va_list ap;
    va_start(ap, fmt);
    const std::string_view text = detail::vformat(small, large, fmt, ap);
    va_end(ap);
    return write_str(text);
}

// Appends text in the quoted debug form that error messages use (not JSON): the quotation
// mark and the backslash escaped, \n \r \t \0, other control bytes and DEL as \u{hex},
// every other byte as it stands.
void append_debug_escaped(std::string_view text, std::string& out);

}  // namespace rz::core::support

// The string writer for the writers that records and replies go through, which many units
// instantiate, compiled once in json_string.cpp.
#define RZ_JSON_STRING_INSTANCE(EXTERN, W) \
    RZ_FUNCTION_INSTANCE(EXTERN, rz::core::support::WriteStatus rz::core::support::write_json_string<W>(W&, std::string_view, bool))
#define RZ_JSON_STRING_INSTANCES(EXTERN)                                          \
    RZ_JSON_STRING_INSTANCE(EXTERN, rz::core::support::PlainJsonWriter)            \
    RZ_JSON_STRING_INSTANCE(EXTERN, rz::core::support::LimitedJsonWriter<rz::core::support::RecordBuffer>) \
    RZ_JSON_STRING_INSTANCE(EXTERN, rz::core::support::LimitedJsonWriter<rz::core::support::RecordCounter>) \
    RZ_JSON_STRING_INSTANCE(EXTERN, rz::core::support::LimitedJsonWriter<rz::core::support::CappedCounter<rz::core::support::OutputLimit::none>>)
RZ_JSON_STRING_INSTANCES(extern)
