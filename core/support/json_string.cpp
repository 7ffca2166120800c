// Escape widths and escape texts of the JSON string writer.
#include "core/support/json_string.hpp"

namespace rz::core::support::detail {

std::uint64_t escaped_body_length(std::string_view text) noexcept {
    std::uint64_t n = 0;
    for (unsigned char b : text) n += kEscapeWidth[b];
    return n;
}

std::size_t escape_of(unsigned char b, char (&out)[6]) noexcept {
    out[0] = '\\';
    switch (b) {
        case 0x08: out[1] = 'b'; return 2;
        case 0x09: out[1] = 't'; return 2;
        case 0x0A: out[1] = 'n'; return 2;
        case 0x0C: out[1] = 'f'; return 2;
        case 0x0D: out[1] = 'r'; return 2;
        case 0x22: out[1] = '"'; return 2;
        case 0x5C: out[1] = '\\'; return 2;
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = kHex[b >> 4];
    out[5] = kHex[b & 0xF];
    return 6;
}

}  // namespace rz::core::support::detail

namespace rz::core::support {

void append_debug_escaped(std::string_view text, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    out.push_back('}');
                } else {
                    out.push_back(ch);
                }
        }
    }
}

}  // namespace rz::core::support
