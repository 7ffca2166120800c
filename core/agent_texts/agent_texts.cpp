// The agent's fixed texts and the two process-wide regexes that recognise them.
#include "core/agent_texts/agent_texts.hpp"

#include <string>

#include "core/support/assert.hpp"
#include "core/support/unicode.hpp"

namespace rz::core::agent_texts {

namespace {

support::Regex build(std::string_view pattern, const char* what) {
    auto compiled = support::Regex::compile(std::string("(?i)") + std::string(pattern));
    if (!compiled.ok()) support::invariant_failed(what, __FILE__, __LINE__);
    return std::move(compiled).value();
}

// A search error (only a match limit could cause one on these patterns) counts as no match.
std::optional<support::RegexMatch> search(const support::Regex& regex, std::string_view text) {
    auto found = regex.find(text);
    if (!found.ok()) return std::nullopt;
    return *found;
}

// Whether a text could open with one of the injection banners: each alternative starts,
// after white space, with one of five characters. Bytes that \s may match (any control or
// space byte, and every byte of a non-ASCII character) leave the question to the regex.
bool may_open_with_banner(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20) continue;
        if (b >= 0x80) return true;
        return c == '<' || c == '#' || c == '[' || c == 'a' || c == 'A';
    }
    return false;
}

}  // namespace

const support::Regex& interrupt_regex() {
    static const support::Regex regex = build(kInterruptMarkerPattern, "interrupt regex");
    return regex;
}

const support::Regex& agent_injection_regex() {
    static const support::Regex regex = build(kAgentInjectionPattern, "agent injection regex");
    return regex;
}

std::optional<std::string_view> find_interrupt_marker(std::string_view text) {
    const std::string_view s = support::trim_start(text);
    // The marker holds a bracket: a text without one is spared the regex.
    if (s.find('[') == std::string_view::npos) return std::nullopt;
    const auto match = search(interrupt_regex(), s);
    if (!match) return std::nullopt;
    const std::size_t bracket = s.find(']');
    if (bracket != std::string_view::npos) return s.substr(0, bracket + 1);
    return s.substr(0, match->end);
}

bool is_bare_interrupt(std::string_view text) {
    const auto marker = find_interrupt_marker(text);
    if (!marker) return false;
    const std::string_view t = support::trim(text);
    const std::string_view m = support::trim(*marker);
    RZ_ASSERT(t.substr(0, m.size()) == m, "the trimmed text starts with its trimmed interrupt marker");
    return support::trim(t.substr(m.size())).empty();
}

std::optional<std::string> extract_user_said(std::string_view text) {
    const std::size_t lead = text.find(kUserSaidLeadIn);
    if (lead == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(lead + kUserSaidLeadIn.size());
    const std::size_t trailer = rest.find(kUserSaidTrailer);
    if (trailer != std::string_view::npos) rest = rest.substr(0, trailer);
    return std::string(support::trim(rest));
}

bool is_agent_injected(std::string_view text) {
    const std::string_view s = support::trim_start(text);
    return may_open_with_banner(s) && search(agent_injection_regex(), s).has_value();
}

}  // namespace rz::core::agent_texts
