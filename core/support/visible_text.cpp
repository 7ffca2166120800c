// Escaping the control characters of a text for a terminal, with a fast path for text
// that needs none.
#include "core/support/visible_text.hpp"

#include "core/support/utf8.hpp"

namespace rz::core::support {

namespace {

void append_escape(std::string& out, std::string_view prefix, unsigned char u) {
    out.append(prefix);
    append_hex(out, u, 2);
}

bool is_escaped_ascii(unsigned char u, LineFeeds line_feeds) {
    return (u < 0x20 && u != '\t' && !(u == '\n' && line_feeds == LineFeeds::kept)) || u == 0x7f;
}

// The length of the first part of `text` that needs no escape.
std::size_t plain_prefix(std::string_view text, LineFeeds line_feeds) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x80) {
            if (is_escaped_ascii(u, line_feeds)) return i;
            continue;
        }
        std::size_t invalid = 0;
        const std::size_t length = utf8_sequence_length(text, i, invalid);
        // U+0080..U+009F are the two bytes 0xc2 0x80..0x9f; a lone byte in that range is
        // an 8-bit control to some terminals.
        if (length == 0 || (length == 2 && u == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) return i;
        i += length - 1;
    }
    return text.size();
}

}  // namespace

void append_visible_text(std::string& out, std::string_view text, LineFeeds line_feeds) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t plain = plain_prefix(text.substr(i), line_feeds);
        out.append(text.substr(i, plain));
        i += plain;
        if (i == text.size()) break;
        const auto u = static_cast<unsigned char>(text[i]);
        if (u < 0x80) {
            append_escape(out, "\\x", u);
            ++i;
            continue;
        }
        std::size_t invalid = 0;
        if (utf8_sequence_length(text, i, invalid) == 2) {
            append_escape(out, "\\u00", static_cast<unsigned char>(text[i + 1]));
            i += 2;
            continue;
        }
        for (std::size_t k = 0; k < invalid; ++k, ++i) {
            const auto b = static_cast<unsigned char>(text[i]);
            if (b < 0xa0 && b >= 0x80)
                append_escape(out, "\\x", b);
            else
                out.push_back(text[i]);
        }
    }
}

std::string visible_text(std::string_view text, LineFeeds line_feeds) {
    std::string out;
    out.reserve(text.size());
    append_visible_text(out, text, line_feeds);
    return out;
}

bool is_visible_text(std::string_view text, LineFeeds line_feeds) noexcept {
    return plain_prefix(text, line_feeds) == text.size();
}

void append_in_form(std::string& out, std::string_view text, ControlForm form) {
    if (form == ControlForm::visible)
        append_visible_text(out, text);
    else
        out.append(text);
}

std::string text_in_form(std::string_view text, ControlForm form) {
    if (form == ControlForm::raw) return std::string(text);
    return visible_text(text);
}

}  // namespace rz::core::support
