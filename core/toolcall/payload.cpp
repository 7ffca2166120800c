// Tool payload texts to typed calls and results.
#include "core/toolcall/payload.hpp"

#include "core/toolcall/reader.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::toolcall {

using value::Value;

InputPolicy input_policy_of(std::optional<std::string_view> on_error) noexcept {
    return !on_error || *on_error == "raise" ? InputPolicy::strict : InputPolicy::lenient;
}

support::Result<Value, std::string> read_payload_text(std::string_view text) {
    auto value = value::parse_json_text_or_reason(text, {.keep_number_text = true});
    if (!value) return std::move(value).error();
    // When the collapse hands back nothing, the parsed value goes on unchanged.
    if (auto collapsed = value::collapse_duplicate_keys(*value)) return std::move(collapsed->value);
    return std::move(*value);
}

InputResult<ToolCall> type_tool_call(const ToolRegistry& registry, std::string_view name, const Value& input,
                                     InputPolicy policy) {
    // Both branches share one result type, though only the strict one can put an error in it; the
    // lenient reader's call converts to a success.
    if (policy == InputPolicy::strict) return parse_tool_call_strict(registry, name, input);
    return parse_tool_call(registry, name, input);
}

support::Result<ToolCall, PayloadFault> tool_call_from_text(const ToolRegistry& registry, std::string_view name,
                                                            std::string_view text, InputPolicy policy) {
    auto value = read_payload_text(text);
    // Text that is not JSON fails under either policy, because there is no value yet that an
    // OtherCall could carry. The second fault below can arise only in strict mode.
    if (!value.ok()) return PayloadFault(JsonFault{std::move(value).error()});
    auto call = type_tool_call(registry, name, value.value(), policy);
    if (!call.ok()) return PayloadFault(std::move(call).error());
    return std::move(call).value();
}

support::Result<ToolResult, JsonFault> tool_result_from_text(std::string_view name, std::string_view text) {
    auto value = read_payload_text(text);
    // Bad JSON is the one fault a result can report, which is why no policy is taken here.
    if (!value.ok()) return JsonFault{std::move(value).error()};
    return parse_tool_result(name, value.value());
}

}  // namespace rz::core::toolcall
