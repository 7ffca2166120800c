// Member rules, truth values, the collapse of repeated keys and its estimates, and the
// raw-value tally.
#include "core/value/helpers.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/support/json_string.hpp"
#include "core/support/assert.hpp"
#include "core/value/node.hpp"

namespace rz::core::value {

using support::ByteEstimate;
using support::Result;

using detail::key_list_bytes;
using detail::kLinearKeySearch;

// Only the key kind prints as Key; every other kind prints as Value. A key error with message id
// gives Key("id").
std::string core_error_debug_text(const support::Error& error) {
    std::string out = error.kind == support::ErrorKind::key ? "Key(\"" : "Value(\"";
    support::append_debug_escaped(error.message, out);
    out += "\")";
    return out;
}

// ---- Member rules ----

Result<std::string_view> required_str_member(const Value& object, std::string_view key) {
    return required_str(TreeNode(object.find(key)), key);
}

Result<const Value*> required_member(const Value& object, std::string_view key) {
    // The pointer refers to the member inside the object's tree, not to a copy, so it must not
    // outlive that tree.
    return &RZ_TRY(required_member(TreeNode(&object), key)).value();
}

Result<std::int64_t> required_i64_member(const Value& object, std::string_view key) {
    return required_i64(TreeNode(object.find(key)), key);
}

std::vector<std::string> member_string_list(const Value& object, std::string_view key) {
    return member_string_list(TreeNode(&object), key);
}

std::optional<std::string> optional_str_member(const Value& object, std::string_view key) {
    return optional_str(TreeNode(object.find(key)));
}

std::optional<std::string> optional_id_member(const Value& object, std::string_view key) {
    return optional_id(TreeNode(object.find(key)));
}

std::optional<std::int64_t> optional_i64_member(const Value& object, std::string_view key) {
    return optional_i64(TreeNode(object.find(key)));
}

bool flag_member(const Value& object, std::string_view key) { return flag(TreeNode(object.find(key))); }

std::optional<bool> exact_bool_member(const Value& object, std::string_view key) {
    return exact_bool(TreeNode(object.find(key)));
}

// Strings, arrays and objects are true when not empty, so the string "0" is true while "" and []
// are false. Negative zero compares equal to 0.0 and is false.
bool json_truth_value(const Value& value) {
    switch (value.kind()) {
        case Kind::null: return false;
        case Kind::boolean: return value.as_bool();
        case Kind::i64: return value.as_i64() != 0;
        case Kind::u64: return value.as_u64() != 0;
        case Kind::f64: return value.as_f64() != 0.0;
        default: return value.size() != 0;
    }
}

// Differs from json_truth_value: 0 and "" count as content, while true does not. Only null,
// booleans and empty containers have none.
bool value_has_content(const Value& value) {
    switch (value.kind()) {
        case Kind::null:
        case Kind::boolean: return false;
        case Kind::string:
        case Kind::i64:
        case Kind::u64:
        case Kind::f64: return true;
        default: return value.size() != 0;
    }
}

// ---- Repeated keys ----

namespace {

// Short lists are compared pair by pair without allocating; longer ones sort views of the keys,
// which leaves equal keys side by side for adjacent_find.
bool keys_repeat(std::span<const Member> members) {
    if (members.size() <= kLinearKeySearch) {
        for (std::size_t i = 1; i < members.size(); ++i) {
            std::string_view k = members[i].key();
            for (std::size_t j = 0; j < i; ++j)
                if (members[j].key() == k) return true;
        }
        return false;
    }
    std::vector<std::string_view> keys;
    keys.reserve(members.size());
    for (const Member& m : members) keys.push_back(m.key());
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

}  // namespace

// Looks at every nesting level and stops at the first object that repeats a key. Scalars have no
// keys and give false.
bool has_duplicate_keys(const Value& value) {
    if (value.is_array()) {
        if (value.depth() < 2) return false;  // only scalars inside
        for (const Value& e : value.as_array())
            if (has_duplicate_keys(e)) return true;
        return false;
    }
    if (!value.is_object()) return false;
    auto members = value.members();
    if (keys_repeat(members)) return true;
    if (value.depth() < 2) return false;
    for (const Member& m : members)
        if (has_duplicate_keys(m.value())) return true;
    return false;
}

// A repeated key keeps its first position but takes its last value: {"a":1,"b":2,"a":3} gives a
// with 3, then b with 2. Keys and pointers borrow from the object, which must outlive the list.
std::vector<std::pair<std::string_view, const Value*>> deduplicated_members(const Value& object) {
    std::vector<std::pair<std::string_view, const Value*>> out;
    auto members = object.members();
    out.reserve(members.size());
    if (members.size() <= kLinearKeySearch) {
        for (const Member& m : members) {
            auto it = std::find_if(out.begin(), out.end(),
                                   [&](const auto& p) { return p.first == m.key(); });
            if (it != out.end()) it->second = &m.value();
            else out.emplace_back(m.key(), &m.value());
        }
        return out;
    }
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(members.size());
    for (const Member& m : members) {
        // out.size() is the position the new entry is about to take; for a known key try_emplace
        // keeps the earlier position, and the value there is replaced.
        auto [it, inserted] = index.try_emplace(m.key(), out.size());
        if (inserted) out.emplace_back(m.key(), &m.value());
        else out[it->second].second = &m.value();
    }
    return out;
}

// No value means that no key repeats and the caller can keep its original. Otherwise the value is
// written as compact JSON and parsed again into a new tree, returned with the length of that text.
std::optional<CollapsedValue> collapse_duplicate_keys(const Value& value) {
    if (!has_duplicate_keys(value)) return std::nullopt;
    std::string text;
    append_compact_json(value, text, true);
    ParseOptions options;
    options.check_utf8 = false;
    auto reparsed = parse_json_text(text, options);
    // A failed parse cannot be reported as nullopt, which would tell the caller that no key
    // repeats.
    RZ_ASSERT(reparsed.has_value(), "re-serialized JSON reparses");
    return CollapsedValue{std::move(*reparsed), text.size()};
}

// ---- Byte estimates ----

namespace {

std::uint64_t number_text_length(const Value& number) {
    if (number.has_number_text()) return number.number_text().size();
    std::string text;
    append_json_number(number, text);
    return text.size();
}

ByteEstimate escaped_length(std::uint64_t len, std::uint64_t extra) {
    return ByteEstimate{}.add_product(len, 6).add(extra);
}

}  // namespace

ByteEstimate detail::key_list_bytes(std::uint64_t n) { return ByteEstimate{}.add_product(support::list_slots(n), 16); }

// An upper bound, not the exact length: each string is taken as fully escaped, and a boolean
// counts as the five bytes of false.
ByteEstimate json_text_bound(const Value& value) {
    switch (value.kind()) {
        case Kind::null: return ByteEstimate{true, 4};
        case Kind::boolean: return ByteEstimate{true, 5};
        case Kind::string: return escaped_length(value.size(), 2);
        case Kind::array: {
            // One byte per element for its comma, plus two brackets. [1,2] is bounded by 2 + 2 + 1
            // + 1 = 6, one above its real length.
            ByteEstimate e = ByteEstimate{}.add(value.size()).add(2);
            for (const Value& x : value.as_array()) {
                e.add(json_text_bound(x));
                if (!e.fits) break;
            }
            return e;
        }
        case Kind::object: {
            ByteEstimate e{true, 2};
            for (const Member& m : value.members()) {
                // The 4 covers two quotes, the colon and a comma. {"a":1} gives 2 + (6 + 4) + 1 =
                // 13.
                e.add(escaped_length(m.key().size(), 4)).add(json_text_bound(m.value()));
                if (!e.fits) break;
            }
            return e;
        }
        default: return ByteEstimate{true, number_text_length(value)};
    }
}

// Siblings count by their maximum, not their sum; each object adds its own key list to the largest
// need among its members. Scalars need nothing.
ByteEstimate duplicate_scan_scratch_bytes(const Value& value) {
    if (value.is_array()) {
        ByteEstimate e{};
        for (const Value& x : value.as_array()) e.max_with(duplicate_scan_scratch_bytes(x));
        return e;
    }
    if (!value.is_object()) return ByteEstimate{};
    ByteEstimate list = key_list_bytes(value.size());
    ByteEstimate deepest{};
    for (const Member& m : value.members()) deepest.max_with(duplicate_scan_scratch_bytes(m.value()));
    return list.add(deepest);
}

ByteEstimate collapse_scratch_bytes(const Value& value) {
    if (value.is_array()) {
        ByteEstimate e{};
        for (const Value& x : value.as_array()) e.max_with(collapse_scratch_bytes(x));
        return e;
    }
    if (!value.is_object()) {
        ByteEstimate bound = json_text_bound(value);
        // Doubling a bound of 2^63 or more would wrap around in 64 bits, so it is reported as
        // overflow first.
        if (!bound.fits || bound.bytes >= (std::uint64_t{1} << 63)) return ByteEstimate::overflow();
        // Twice the text bound, but at least 128: null gives 128, a 100-byte string 2 * 602 =
        // 1204.
        return ByteEstimate{true, std::max<std::uint64_t>(128, 2 * bound.bytes)};
    }
    std::uint64_t n = value.size();
    ByteEstimate s = key_list_bytes(n);
    s.add_product(support::capacity_for(n), 24);
    for (const Member& m : value.members()) {
        ByteEstimate key = escaped_length(m.key().size(), 2);
        if (!key.fits || key.bytes >= (std::uint64_t{1} << 63)) return ByteEstimate::overflow();
        // Keys and member values compete for one peak with the object's own tables, so the largest
        // counts rather than the total. The 128 floor is applied in this loop, so an empty object
        // does not get it.
        s.max_with(ByteEstimate{true, 2 * key.bytes});
        s.max_with(collapse_scratch_bytes(m.value()));
        s.max_with(ByteEstimate{true, 128});
        if (!s.fits) return s;
    }
    // Added after the loop, so these bytes come on top of whichever need was largest.
    return s.add_product(n, 24);
}

// ---- Raw values kept whole ----

namespace {

Value take_collapsed(RawValueTally& tally, CollapsedValue&& collapsed) {
    // Record the value before the next line moves it out; the other order would tally a moved-from
    // value.
    tally.rebuilt.emplace_back(collapsed.value, collapsed.text_bytes);
    return std::move(collapsed.value);
}

}  // namespace

// A value with repeated keys is replaced by its collapsed form and listed in the tally's rebuilt
// entries. Any other value is returned as it is, and sets shares_content only if it has content.
Value read_value_field(RawValueTally& tally, const Value& value) {
    if (auto collapsed = collapse_duplicate_keys(value)) return take_collapsed(tally, std::move(*collapsed));
    if (value_has_content(value)) tally.shares_content = true;
    return value;
}

Value adopt_value_field(RawValueTally& tally, Value&& value) {
    if (auto collapsed = collapse_duplicate_keys(value)) return take_collapsed(tally, std::move(*collapsed));
    // The content test has to run before the move below, while the value is still intact.
    if (value_has_content(value)) tally.shares_content = true;
    return std::move(value);
}

std::optional<Value> raw_value_member(RawValueTally& tally, const Value& object, std::string_view key) {
    return raw_value(tally, TreeNode(object.find(key)));
}

}  // namespace rz::core::value
