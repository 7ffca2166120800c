// The one policy for a tool payload that arrives as JSON text, shared by calls and results
// and by every client of the core: the text is read with number texts kept, repeated keys
// collapse as a Python dict reads them (the last value, in the first key's place); a call
// is then read by the strict or the lenient reader: malformed input, an unknown tool's
// input that is neither a mapping nor a string included, either fails (strict) or degrades
// to an OtherCall carrying the error (lenient).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/support/result.hpp"
#include "core/toolcall/input.hpp"
#include "core/toolcall/registry.hpp"
#include "core/toolcall/result.hpp"
#include "core/toolcall/types.hpp"

namespace rz::core::toolcall {

enum class InputPolicy : std::uint8_t { strict, lenient };

// The policy an `on_error` choice names: none or "raise" is strict, anything else lenient.
InputPolicy input_policy_of(std::optional<std::string_view> on_error) noexcept;

// The payload value; the error is the JSON reader's description of why the text is not one
// JSON document.
support::Result<value::Value, std::string> read_payload_text(std::string_view text);

// The call under `registry` by the reader the policy names.
InputResult<ToolCall> type_tool_call(const ToolRegistry& registry, std::string_view name, const value::Value& input,
                                     InputPolicy policy);

// Text to call, and text to result, under the policy above. A payload fails as JSON (the
// reader's description) or, in strict mode, as input.
struct JsonFault {
    std::string reason;
    bool operator==(const JsonFault&) const = default;
};
using PayloadFault = std::variant<JsonFault, ToolInputError>;
support::Result<ToolCall, PayloadFault> tool_call_from_text(const ToolRegistry& registry, std::string_view name,
                                                            std::string_view text, InputPolicy policy);
support::Result<ToolResult, JsonFault> tool_result_from_text(std::string_view name, std::string_view text);

}  // namespace rz::core::toolcall
