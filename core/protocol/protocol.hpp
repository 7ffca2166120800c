// Fixed texts the agent tool writes into transcripts: the user-interrupt marker, the
// rejection lead-in carrying the user's words, and the banners of injected relay messages.
// The two regexes behind them are compiled once per process on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/support/regex.hpp"

namespace rz::core::protocol {

inline constexpr std::string_view kUserSaidLeadIn = "To tell you how to proceed, the user said:\n";
inline constexpr std::string_view kUserSaidTrailer = "Note: The user's next message";

// "(?i)" plus the pattern; shared read-only by every thread.
const support::Regex& interrupt_regex();
const support::Regex& agent_injection_regex();

// The interruption marker opening the text (leading whitespace skipped), up to and
// including the first "]" of the text when it has one; a slice of `text`.
std::optional<std::string_view> find_interrupt_marker(std::string_view text);
// The text is an interruption marker and nothing else, whitespace aside.
bool is_bare_interrupt(std::string_view text);
// The words the user typed with a rejection: after the lead-in, cut at the trailer, trimmed.
std::optional<std::string> extract_user_said(std::string_view text);
// The text (leading whitespace skipped) opens like an injected relay banner.
bool is_agent_injected(std::string_view text);

}  // namespace rz::core::protocol
