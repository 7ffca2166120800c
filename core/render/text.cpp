// Character-counted truncation.
#include "core/render/text.hpp"


namespace rz::core::render {

namespace {
std::size_t char_length(std::string_view text, std::size_t pos) noexcept { return char_at(text, pos).length; }
}  // namespace

std::string_view truncate_chars(std::string_view text, std::uint64_t max_chars) noexcept {
    std::size_t pos = 0;
    for (std::uint64_t n = 0; n < max_chars && pos < text.size(); ++n) pos += char_length(text, pos);
    return text.substr(0, pos);
}

std::uint64_t char_count(std::string_view text) noexcept {
    std::uint64_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) pos += char_length(text, pos);
    return n;
}

std::string truncate_with_count(std::string_view text, std::uint64_t max_chars) {
    const std::string_view head = truncate_chars(text, max_chars);
    if (head.size() == text.size()) return std::string(text);
    const std::uint64_t cut = char_count(text.substr(head.size()));
    std::string out(head);
    out += "\xE2\x80\xA6(+";
    out += std::to_string(cut);
    out += "ch)";
    return out;
}

}  // namespace rz::core::render
