// Block text, user-entry text and protocol tests, and the millisecond conversions.
#include "core/render/entry_text.hpp"

#include <cmath>
#include <limits>
#include <variant>

#include "core/agent_texts/agent_texts.hpp"

namespace rz::core::render {

// Reduces content blocks and user entries to plain text, tests that text for protocol markers, and
// turns microsecond counts into milliseconds. Both entry tests read through user_entry_text, which
// borrows plain content and otherwise refills the caller's scratch string by way of
// append_blocks_text.
void append_blocks_text(std::span<const model::ContentBlock> blocks, std::string& out) {
    bool first = true;
    for (const auto& block : blocks) {
        const auto* text = std::get_if<model::TextBlock>(&block);
        if (!text) continue;
        // A flag, not out.empty(), decides the separator: text the caller already had in `out`
        // gets no space after it, and an empty text block still earns its own.
        if (!first) out.push_back(' ');
        out += text->text;
        first = false;
    }
}

std::string blocks_text(std::span<const model::ContentBlock> blocks) {
    std::string out;
    append_blocks_text(blocks, out);
    return out;
}

std::string_view user_entry_text(const model::UserEntry& entry, std::string& scratch) {
    if (const auto* plain = std::get_if<model::Text>(&entry.content)) return *plain;
    scratch.clear();
    append_blocks_text(std::get<std::vector<model::ContentBlock>>(entry.content), scratch);
    return scratch;
}

bool entry_is_interrupted(const model::UserEntry& entry) {
    if (entry.interrupted_message_id) return true;
    std::string scratch;
    return agent_texts::find_interrupt_marker(user_entry_text(entry, scratch)).has_value();
}

bool entry_is_agent_injected(const model::UserEntry& entry) {
    std::string scratch;
    return agent_texts::is_agent_injected(user_entry_text(entry, scratch));
}

std::int64_t micros_to_millis(std::int64_t micros) noexcept {
    const double m = std::nearbyint(static_cast<double>(micros) / 1'000'000.0 * 1'000.0);
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    if (std::isnan(m)) return 0;
    // 2^63 is one above the largest int64, which a double cannot hold exactly; casting it would be
    // undefined, so the test is >=.
    if (m >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (m <= -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(m);
}

std::int64_t timestamp_millis(const support::Timestamp& ts) noexcept { return micros_to_millis(ts.unix_micros()); }

std::int64_t micros_between(const support::Timestamp& from, const support::Timestamp& to) noexcept {
    // Exact in nanoseconds first, so the truncation toward zero applies to the difference.
    const __int128 nanos = static_cast<__int128>(to.unix_seconds - from.unix_seconds) * 1'000'000'000 +
                           (static_cast<__int128>(to.nanos) - static_cast<__int128>(from.nanos));
    // From 900 ns to 1 s 100 ns is 999,999,200 ns, giving 999,999; cutting each instant to
    // microseconds first would give 1,000,000.
    const __int128 micros = nanos / 1'000;
    if (micros > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (micros < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(micros);
}

}  // namespace rz::core::render
