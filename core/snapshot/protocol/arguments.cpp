// Reading a binding's JSON argument: the byte cap, the parse with number texts kept, each
// number normalised to a safe integer, then the validator of its member.
#include "core/snapshot/protocol/arguments.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/value/helpers.hpp"

namespace rz::core::snapshot_protocol {

using status::Error;
using status::ErrorKind;
using value::Kind;
using value::Member;
using value::Value;

namespace {

Error too_large() { return {"JSON input exceeds byte limit", ErrorKind::source_limit}; }
Error malformed() { return Error::invalid_request("malformed JSON input"); }
Error mismatch() { return Error::invalid_request("input does not match snapshot schema"); }
Error beyond_safe_range() { return Error::invalid_request("metadata integer exceeds safe range"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The argument tree's shape: one member per key (the last written wins), keys in
// ascending byte order. Nesting is bounded by the value tree's own limit.
Value argument_tree(const Value& v) {
    if (v.is_array()) {
        std::vector<Value> items;
        items.reserve(v.size());
        for (const Value& e : v.as_array()) items.push_back(argument_tree(e));
        return Value::array(std::move(items));
    }
    if (!v.is_object()) return v;
    auto members = value::deduplicated_members(v);
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Member> out;
    out.reserve(members.size());
    for (const auto& [key, member] : members) out.emplace_back(key, argument_tree(*member));
    return Value::object(std::move(out));
}

}  // namespace

status::Result<std::int64_t> normalize_json_number(std::string_view t) {
    bool negative = t.starts_with('-');
    if (negative) t.remove_prefix(1);
    std::size_t e = t.find_first_of("eE");
    std::string_view mantissa = t.substr(0, e);
    std::string_view exponent = e == std::string_view::npos ? std::string_view("0") : t.substr(e + 1);
    std::size_t dot = mantissa.find('.');
    std::int64_t fraction_digits = dot == std::string_view::npos ? 0 : static_cast<std::int64_t>(mantissa.size() - dot - 1);
    std::string digits(mantissa.substr(0, dot));
    if (dot != std::string_view::npos) digits.append(mantissa.substr(dot + 1));
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return std::int64_t{0};
    std::size_t last = digits.find_last_not_of('0');
    auto trailing_zeros = static_cast<std::int64_t>(digits.size() - last - 1);
    digits.resize(last + 1);

    std::string_view x = exponent;
    bool x_negative = false;
    if (!x.empty() && (x[0] == '+' || x[0] == '-')) {
        x_negative = x[0] == '-';
        x.remove_prefix(1);
    }
    Error exponent_error = status::exponent_out_of_range_error();
    if (x.empty()) return exponent_error;
    std::int64_t x_value = 0;
    for (char c : x) {
        if (!is_digit(c)) return exponent_error;
        std::int64_t d = c - '0';
        if (__builtin_mul_overflow(x_value, 10, &x_value) || __builtin_add_overflow(x_value, x_negative ? -d : d, &x_value))
            return exponent_error;
    }
    std::int64_t places = 0;
    if (__builtin_add_overflow(trailing_zeros, x_value, &places) || __builtin_sub_overflow(places, fraction_digits, &places))
        return exponent_error;
    if (places < 0) return Error::invalid_request("fractional metadata number");
    if (places > 16 || static_cast<std::int64_t>(digits.size()) + places > 16) return beyond_safe_range();
    std::uint64_t v = 0;
    for (char c : digits) {
        if (!is_digit(c)) return Error::invalid_request("invalid metadata integer");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    for (std::int64_t k = 0; k < places; ++k) v *= 10;
    if (v > static_cast<std::uint64_t>(kMaxSafeJsonInteger)) return beyond_safe_range();
    auto signed_value = static_cast<std::int64_t>(v);
    return negative ? -signed_value : signed_value;
}

status::Result<support::Unit> normalize_json_numbers(Value& tree) {
    if (tree.is_number()) {
        RZ_ASSERT(tree.has_number_text(), "argument numbers keep their text");
        std::int64_t n = RZ_TRY(normalize_json_number(tree.number_text()));
        tree = Value::from_i64(n);
    } else if (tree.is_array()) {
        for (Value& e : tree.as_array_mut()) RZ_TRY(normalize_json_numbers(e));
    } else if (tree.is_object()) {
        for (Member& m : tree.members_mut()) RZ_TRY(normalize_json_numbers(m.value()));
    }
    return support::Unit{};
}

status::Result<Value> read_json_argument(std::string_view text, SnapshotSchema member) {
    if (text.size() > kMaxJsonArgumentBytes) return too_large();
    const value::ParseOptions keep{.keep_number_text = true};
    // With their texts kept, numbers beyond the double range still read, so their own
    // normalisation (zero, or an error) decides; every other failure is not JSON.
    auto parsed = value::parse_json_text(text, keep);
    if (!parsed) return malformed();
    Value tree = argument_tree(*parsed);
    RZ_TRY(normalize_json_numbers(tree));
    if (!snapshot_validators()[member].accepts(tree)) return mismatch();
    return tree;
}

status::Result<Value> parse_json_argument(std::string_view text, std::size_t byte_limit) {
    if (text.size() > std::min(byte_limit, kMaxJsonArgumentBytes)) return too_large();
    auto parsed = value::parse_json_text(text);
    if (!parsed) return malformed();
    return std::move(*parsed);
}

status::Result<support::Unit> validate_json_value(const Value& v, SnapshotSchema member) {
    // Every value tree is representable here: it holds no non-finite number and no nesting
    // beyond the parser's, so the "invalid JSON value" refusal never arises.
    if (!snapshot_validators()[member].accepts(argument_tree(v))) return mismatch();
    return support::Unit{};
}

}  // namespace rz::core::snapshot_protocol
