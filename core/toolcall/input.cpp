// Tool input accessors and error texts, pure functions over JSON values.
#include "core/toolcall/input.hpp"

#include "core/value/helpers.hpp"

namespace rz::core::toolcall {

using value::Kind;
using value::Value;

// Each alternative of the variant has its own overload, so adding one to ToolInputError stops this
// from compiling until Visitor handles it. NotAString{"path", "int"} reads "input missing or
// malformed: path must be a str, got int".
std::string display_tool_input_error(const ToolInputError& error) {
    struct Visitor {
        std::string operator()(const NotMapping& e) const { return "input must be a mapping, got " + e.type_name; }
        std::string operator()(const MissingKey& e) const { return "input missing or malformed: '" + e.key + "'"; }
        std::string operator()(const NotAString& e) const {
            return "input missing or malformed: " + e.key + " must be a str, got " + e.type_name;
        }
        std::string operator()(const Malformed& e) const { return "input missing or malformed: " + e.message; }
    };
    return std::visit(Visitor{}, error);
}

std::string_view python_type_name(const Value& v) noexcept {
    switch (v.kind()) {
        case Kind::null: return "NoneType";
        case Kind::boolean: return "bool";
        case Kind::i64:
        case Kind::u64:
        // The stored kind does not settle the name: an f64 for which has_fraction_or_exponent() is
        // false is still called "int".
        case Kind::f64: return v.has_fraction_or_exponent() ? "float" : "int";
        case Kind::string: return "str";
        case Kind::array: return "list";
        case Kind::object: return "dict";
    }
    return "NoneType";
}

bool input_value_truthy(const Value& v) noexcept { return value::json_truth_value(v); }

const Value* present_field(const Value& input, std::string_view key) noexcept {
    const Value* m = input.find(key);
    // Folding null into absence here makes required_str_field report a null member as MissingKey,
    // not as NotAString with "NoneType".
    return m && !m->is_null() ? m : nullptr;
}

std::optional<Value> optional_field(const Value& input, std::string_view key) {
    if (const Value* m = present_field(input, key)) return *m;
    return std::nullopt;
}

std::optional<Value> optional_field_either(const Value& input, std::string_view first, std::string_view second) {
    // A null `first` falls through to `second`, but a non-null one wins whatever its type, as no
    // type is checked here.
    if (const Value* m = present_field(input, first)) return *m;
    return optional_field(input, second);
}

InputResult<std::string> required_str_field(const Value& input, std::string_view key) {
    const Value* m = present_field(input, key);
    if (!m) return ToolInputError{MissingKey{std::string(key)}};
    if (!m->is_string()) return ToolInputError{NotAString{std::string(key), std::string(python_type_name(*m))}};
    return std::string(m->as_string());
}

InputResult<std::optional<std::int64_t>> optional_int_field(const Value& input, std::string_view key) {
    const Value* m = present_field(input, key);
    // Absence is a success that holds an empty optional, so callers must tell it apart from the
    // error below.
    if (!m) return std::optional<std::int64_t>{};
    if (m->is_number()) {
        // A number without an exact 64-bit value falls through to the same error as a string or a
        // list.
        if (auto n = m->exact_i64()) return std::optional<std::int64_t>{*n};
    }
    return ToolInputError{
        Malformed{std::string(key) + " must be an int, got " + std::string(python_type_name(*m))}};
}

bool has_field(const Value& input, std::string_view key) noexcept { return present_field(input, key) != nullptr; }

Value field_or_false(const Value& input, std::string_view key) {
    // Uses find() directly because present_field would turn an explicit null into false.
    if (const Value* m = input.find(key)) return *m;
    return Value::boolean(false);
}

}  // namespace rz::core::toolcall
