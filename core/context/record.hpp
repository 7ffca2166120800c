// The stored form of a context window, "tc-transcript.context/2": compact JSON with every
// object's keys in byte order, written under a byte limit and read back with four fixed
// messages. The turns' preview items are versioned by "preview_schema".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/window.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::context {

inline constexpr std::string_view kContextOutputLimit = "context output limit";
// Inputs quoted in reader messages are cut to this many characters.
inline constexpr std::uint64_t kQuotedInputChars = 120;

// The document, or "context output limit" when it takes more than `limit` bytes.
support::Result<std::string> write_context_window(const ContextWindow& window, std::uint64_t limit);

// "invalid JSON: {}", "expected schema {}, got: {}", "expected preview schema {}, got: {}"
// or "malformed context window: {}" (the head of the input). Unknown keys are ignored.
support::Result<ContextWindow> read_context_window(std::string_view text);

// Companions over parsed values: nothing when the shape does not fit.
std::optional<ContextRef> read_context_ref(const value::Value& value);
std::optional<ContextTurn> read_context_turn(const value::Value& value);
std::optional<std::vector<ContextTurn>> read_context_turns(const value::Value& value);
std::optional<ContextFidelity> parse_context_fidelity(std::string_view text);
std::string_view context_fidelity_name(ContextFidelity fidelity) noexcept;

}  // namespace rz::core::context
