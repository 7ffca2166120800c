// Reading rules for JSON tool inputs and results: optional members, required strings,
// integers, Python truth values and type names, and the strict reader's ToolInputError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::toolcall {

struct NotMapping {
    std::string type_name;
    bool operator==(const NotMapping&) const = default;
};
struct MissingKey {
    std::string key;
    bool operator==(const MissingKey&) const = default;
};
struct NotAString {
    std::string key;
    std::string type_name;
    bool operator==(const NotAString&) const = default;
};
struct Malformed {
    std::string message;
    bool operator==(const Malformed&) const = default;
};
using ToolInputError = std::variant<NotMapping, MissingKey, NotAString, Malformed>;

template <class T>
using InputResult = support::Result<T, ToolInputError>;

// "input must be a mapping, got {}" and the other display texts.
std::string display_tool_input_error(const ToolInputError& error);

// "NoneType", "bool", "int", "float", "str", "list", "dict".
std::string_view python_type_name(const value::Value& v) noexcept;

// Python's truth value of the JSON value.
bool input_value_truthy(const value::Value& v) noexcept;

// The member, or nullptr when absent, null, or the input is not an object.
const value::Value* present_field(const value::Value& input, std::string_view key) noexcept;

std::optional<value::Value> optional_field(const value::Value& input, std::string_view key);
std::optional<value::Value> optional_field_either(const value::Value& input, std::string_view first,
                                                  std::string_view second);
InputResult<std::string> required_str_field(const value::Value& input, std::string_view key);
InputResult<std::optional<std::int64_t>> optional_int_field(const value::Value& input,
                                                            std::string_view key);
bool has_field(const value::Value& input, std::string_view key) noexcept;
// The member's value (null included) when present; JSON false when absent.
value::Value field_or_false(const value::Value& input, std::string_view key);

}  // namespace rz::core::toolcall
