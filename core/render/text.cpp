#include "core/render/text.hpp"

#include <cstdint>
#include <cstring>

namespace rz::core::render {

std::size_t char_count(std::string_view text) {
    // Every byte but the continuation bytes (10xxxxxx) starts a character; eight bytes at a
    // time, since statistics count the characters of whole transcripts.
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t continuation = 0, i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        // One per continuation byte, summed by the multiplication into the top byte (no
        // population-count instruction is assumed of the target).
        const std::uint64_t ones = (w & ~(w << 1) & kHigh) >> 7;
        continuation += static_cast<std::size_t>((ones * 0x0101010101010101ull) >> 56);
    }
    for (; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++continuation;
    return text.size() - continuation;
}

std::string_view truncate_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen == n) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string truncate_with_count(std::string_view text, std::size_t n) {
    const std::size_t c = char_count(text);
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
        const support::Utf8Char u = char_at(text, i);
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
