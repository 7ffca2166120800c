// Normalised text lines: line-break characters cut, Python's white-space set splits words.
#include "core/activity/normalized_lines.hpp"

#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::activity {

namespace {

// Walks a text one code point at a time and returns one cleaned line per call. The caller's view
// is the only state kept between calls, so calling until nothing comes back visits the whole text.
bool is_line_break(char32_t c) noexcept {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

}  // namespace

std::optional<std::string> next_normalized_line(std::string_view& rest) {
    std::string line;
    std::size_t pos = 0;
    bool space_pending = false;
    while (pos < rest.size()) {
        const auto byte = static_cast<unsigned char>(rest[pos]);
        char32_t c = byte;
        std::size_t length = 1;
        if (byte >= 0x80) {
            const support::Utf8Char decoded = support::decode_utf8_at(rest, pos);
            c = decoded.code_point;
            length = decoded.length;
        }
        // This test comes before the space test because Python's space set also holds the line
        // breaks; in the other order two lines would be joined by a space.
        if (is_line_break(c)) {
            pos += length;
            if (!line.empty()) {
                rest.remove_prefix(pos);
                return line;
            }
            space_pending = false;
            continue;
        }
        if (support::is_python_space(c)) {
            space_pending = true;
        } else {
            // A space is written only when another word starts, so "  a \t b  " gives "a b", with
            // nothing at either end.
            if (space_pending && !line.empty()) line.push_back(' ');
            space_pending = false;
            line.append(rest.substr(pos, length));
        }
        pos += length;
    }
    rest = {};
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace rz::core::activity
