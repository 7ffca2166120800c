// Cuts by character count, with the count of what was cut, and white-space collapsing.
#include "core/render/text.hpp"

namespace rz::core::render {

std::string_view truncate_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (support::is_utf8_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (seen == n) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string truncate_with_count(std::string_view text, std::size_t n, support::ControlForm form) {
    if (form == support::ControlForm::visible && !support::is_visible_text(text))
        return truncate_with_count(support::visible_text(text), n);
    const std::size_t c = support::char_count(text);
    if (c <= n) return std::string(text);
    std::string out(truncate_chars(text, n));
    out += "\u2026(+";
    out += std::to_string(c - n);
    out += "ch)";
    return out;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Runs of other characters are copied whole; each run of white space becomes one space.
    std::size_t run = 0;
    auto flush = [&](std::size_t end) {
        if (run >= end) return;
        if (!out.empty()) out += ' ';
        out.append(text.substr(run, end - run));
    };
    for (std::size_t i = 0; i < text.size();) {
        const support::Utf8Char u = support::char_at(text, i);
        if (support::is_python_space(u.code_point)) {
            flush(i);
            run = i + u.length;
        }
        i += u.length;
    }
    flush(text.size());
    return out;
}

}  // namespace rz::core::render
