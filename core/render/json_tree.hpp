// The output JSON tree every renderer builds, its compact and indented writers, the
// writer of parsed transcript values, the two number styles (JSON and Python repr), and
// the character-counted truncation of display texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/support/timestamp.hpp"
#include "core/model/numbers.hpp"
#include "core/model/parsed_json.hpp"
#include "core/render/text.hpp"
#include "core/value/value.hpp"

namespace rz::core::render {

class JsonTree;
using JsonMember = std::pair<std::string, JsonTree>;

// One output node. Objects keep their members in insertion order; nothing sorts or
// merges them, so a builder gives each key once.
class JsonTree {
public:
    enum class Kind : std::uint8_t { null, boolean, i64, u64, f64, number_text, string, timestamp, parsed, array, object };
    struct NumberText {
        std::string text;
        bool operator==(const NumberText&) const = default;
    };
    using Array = std::vector<JsonTree>;
    using Object = std::vector<JsonMember>;

    JsonTree() = default;
    static JsonTree null() { return JsonTree(); }
    static JsonTree boolean(bool b) { return JsonTree(Payload(std::in_place_index<1>, b)); }
    static JsonTree i64(std::int64_t n) { return JsonTree(Payload(std::in_place_index<2>, n)); }
    static JsonTree u64(std::uint64_t n) { return JsonTree(Payload(std::in_place_index<3>, n)); }
    static JsonTree f64(double d) { return JsonTree(Payload(std::in_place_index<4>, d)); }
    static JsonTree number_text(std::string text) {
        return JsonTree(Payload(std::in_place_index<5>, NumberText{std::move(text)}));
    }
    static JsonTree string(std::string_view s) { return JsonTree(Payload(std::in_place_index<6>, std::string(s))); }
    static JsonTree timestamp(const support::Timestamp& ts) { return JsonTree(Payload(std::in_place_index<7>, ts)); }
    static JsonTree parsed(const value::Value& v) { return JsonTree(Payload(std::in_place_index<8>, v)); }
    static JsonTree array(Array items) { return JsonTree(Payload(std::in_place_index<9>, std::move(items))); }
    static JsonTree object(Object members) { return JsonTree(Payload(std::in_place_index<10>, std::move(members))); }

    // Optional model fields: the value, or null when absent.
    static JsonTree opt_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }
    static JsonTree opt_i64(const std::optional<std::int64_t>& n) { return n ? i64(*n) : null(); }
    static JsonTree opt_bool(const std::optional<bool>& b) { return b ? boolean(*b) : null(); }
    static JsonTree opt_parsed(const std::optional<value::Value>& v) { return v ? parsed(*v) : null(); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool as_bool() const { return std::get<1>(v_); }
    std::int64_t as_i64() const { return std::get<2>(v_); }
    std::uint64_t as_u64() const { return std::get<3>(v_); }
    double as_f64() const { return std::get<4>(v_); }
    const std::string& as_number_text() const { return std::get<5>(v_).text; }
    const std::string& as_string() const { return std::get<6>(v_); }
    const support::Timestamp& as_timestamp() const { return std::get<7>(v_); }
    const value::Value& as_parsed() const { return std::get<8>(v_); }
    const Array& as_array() const { return std::get<9>(v_); }
    Array& as_array() { return std::get<9>(v_); }
    const Object& as_object() const { return std::get<10>(v_); }
    Object& as_object() { return std::get<10>(v_); }
    // The first member with this key; nullptr when absent or not an object.
    const JsonTree* find(std::string_view key) const;

    // Same kind and payload; a NaN equals a NaN so that read-back checks can compare.
    bool operator==(const JsonTree& other) const;

private:
    using Payload = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, NumberText, std::string,
                                 support::Timestamp, value::Value, Array, Object>;
    explicit JsonTree(Payload p) : v_(std::move(p)) {}
    Payload v_;
};

JsonTree object_from_pairs(std::vector<JsonMember> pairs);
JsonTree string_array(std::span<const std::string> items);

// How a tree writer spells what containers do not: the separators between items and after
// keys, the text of a scalar leaf and of a key. Containers are walked the same way by
// every writer of trees.
struct TreeStyle {
    std::string_view item_separator;
    std::string_view key_separator;
    void (*scalar)(const JsonTree& leaf, std::string& out);
    void (*key)(std::string_view key, std::string& out);
};
void write_tree_with(const JsonTree& tree, std::string& out, const TreeStyle& style);
// The compact text of a scalar leaf (a container is written whole).
void write_compact_scalar(const JsonTree& tree, std::string& out);

// Compact text: no white space anywhere; strings with the stored records' escapes.
void write_json_tree(const JsonTree& tree, std::string& out);
std::string json_tree_to_string(const JsonTree& tree);
// Indented text: two spaces per level, "key": value, empty containers as [] and {}.
void write_pretty_json(const JsonTree& tree, std::string& out, std::size_t level = 0);
std::string pretty_json_string(const JsonTree& tree);

void write_pretty_parsed_json(const value::Value& v, std::string& out, std::size_t level = 0);

// The JSON text of a timestamp node (without quotes): wall-clock time at its own offset,
// "%Y-%m-%dT%H:%M:%S", ".ffffff" only from one microsecond up, then "%:z" (+00:00 for UTC).
void append_timestamp_text(const support::Timestamp& ts, std::string& out);
// "%Y-%m-%d %H:%M:%S" and "%H:%M:%S" at the timestamp's own offset, no zone.
std::string date_time_text(const support::Timestamp& ts);
std::string clock_text(const support::Timestamp& ts);

}  // namespace rz::core::render
