// Helpers over JSON values shared by the transcript readers and their callers: member
// rules, truth values, the collapse of repeated keys with its byte estimates, and the
// per-entry tally of raw values kept whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/accounting.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::value {

// The failure value of the transcript readers: kind key ("missing", carries the item's
// name; a Python KeyError) or kind value ("invalid", carries a message; a ValueError).

inline support::Error missing(std::string_view key) { return support::Error::key(std::string(key)); }

// Debug text of an error: Key("name") or Value("message"), the text with the usual escapes.
std::string core_error_debug_text(const support::Error& error);

// ---- Member rules (a key is found by its first occurrence) ----

// A string member (the empty string included); missing with the key otherwise.
support::Result<std::string_view> required_str_member(const Value& object, std::string_view key);
// A member of any kind, null included; missing with the key when absent.
support::Result<const Value*> required_member(const Value& object, std::string_view key);
// An integer written without fraction or exponent that fits 64 signed bits.
support::Result<std::int64_t> required_i64_member(const Value& object, std::string_view key);
// The string elements of an array member, other elements skipped; empty otherwise.
std::vector<std::string> member_string_list(const Value& object, std::string_view key);

// Optional text: a string member copied (empty kept); nothing for any other member.
std::optional<std::string> optional_str_member(const Value& object, std::string_view key);
// Optional id: as optional text, but the empty string also reads as nothing.
std::optional<std::string> optional_id_member(const Value& object, std::string_view key);
std::optional<std::int64_t> optional_i64_member(const Value& object, std::string_view key);
// Flag: the truth value of the member; false when absent.
bool flag_member(const Value& object, std::string_view key);
// Exact boolean: JSON true or false; nothing for any other member.
std::optional<bool> exact_bool_member(const Value& object, std::string_view key);

// null false; a boolean itself; a number unless zero; a string, array or object unless empty.
bool json_truth_value(const Value& value);

// False for null and booleans; true for strings and numbers; containers when non-empty.
bool value_has_content(const Value& value);

// ---- Repeated keys ----

// Whether any object in the value, at any depth, holds one key twice.
bool has_duplicate_keys(const Value& value);

// One pair per key: first position, last value. Borrowed from the object.
std::vector<std::pair<std::string_view, const Value*>> deduplicated_members(const Value& object);

struct CollapsedValue {
    Value value;
    std::uint64_t text_bytes = 0;  // length of the collapsed compact text
};

// Nothing when no object repeats a key; else the collapsed value and its text length.
std::optional<CollapsedValue> collapse_duplicate_keys(const Value& value);

// ---- Byte estimates (overflow reported through `fits`) ----

namespace detail {
// Objects up to this many members are searched for a repeated key in place; larger ones
// through a sorted list, so no object makes the key comparisons quadratic.
inline constexpr std::size_t kLinearKeySearch = 16;
// Bytes of the key list the repeated-key scan and the collapsing write keep for an object
// of n members.
support::ByteEstimate key_list_bytes(std::uint64_t n);
}  // namespace detail

// Upper bound of the value's compact text length.
support::ByteEstimate json_text_bound(const Value& value);
// Scratch bytes of has_duplicate_keys.
support::ByteEstimate duplicate_scan_scratch_bytes(const Value& value);
// Scratch bytes of the collapsing compact write (append_compact_json with collapsing).
support::ByteEstimate collapse_scratch_bytes(const Value& value);

// ---- Raw values kept whole ----

// Per-entry record of raw values an entry keeps, read by the memory accounting of its holder.
struct RawValueTally {
    // Every raw value rebuilt to collapse repeated keys, with its collapsed text length.
    std::vector<std::pair<Value, std::uint64_t>> rebuilt;
    // Set when a raw value was kept without rebuilding and has content.
    bool shares_content = false;
};

// Takes a raw value in to be kept: collapsed (and recorded) when some object repeats a
// key, else copied, raising shares_content when it has content.
Value read_value_field(RawValueTally& tally, const Value& value);

// The same rule for a value built for the purpose: moved in instead of copied.
Value adopt_value_field(RawValueTally& tally, Value&& value);

// The raw-value rule: read_value_field of the member (null included); nothing when absent.
std::optional<Value> raw_value_member(RawValueTally& tally, const Value& object, std::string_view key);

}  // namespace rz::core::value
