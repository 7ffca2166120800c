// Reading lines that simdjson's DOM parser tokenised: the line tokeniser, a node over its
// elements for the readers that read fields straight from the tokenised line, and the
// build of our value tree from an element, for the values those readers keep whole.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/value/node.hpp"
#include "core/value/value.hpp"

namespace rz::core::value {

// A copy of the element; nothing when it nests deeper than kMaxNesting or holds a string
// or container of 2^32 or more bytes or items.
std::optional<Value> value_from_dom(simdjson::dom::element element);

enum class LineTokens : std::uint8_t {
    skip,       // blank, invalid (bad UTF-8 and nesting beyond kMaxNesting included) or not an object
    dom,        // `root` holds the line's object
    need_tree,  // valid, but holds an integer beyond 64 bits, which only the value tree reads
};

// Tokenises one transcript line with the calling thread's line parser, which also serves
// parse_json_line_borrowed: the elements are valid until its next call on this thread.
// A line gives `dom` exactly when parse_json_line_borrowed would give a value, bar integers
// beyond 64 bits (`need_tree`; parse_json_value reads them). `readable_after` as there.
LineTokens tokenise_line(std::string_view line, std::size_t readable_after, simdjson::dom::element& root);

// A member of a tokenised line, or an absent one; reads as a TreeNode of the tree that
// parse_json_line_borrowed builds from the same line.
class DomNode {
public:
    using element = simdjson::dom::element;
    using type = simdjson::dom::element_type;

    DomNode() = default;
    explicit DomNode(element e) noexcept : e_(e), present_(true) {}

    explicit operator bool() const noexcept { return present_; }
    Kind kind() const noexcept {
        switch (e_.type()) {
            case type::OBJECT: return Kind::object;
            case type::ARRAY: return Kind::array;
            case type::STRING: return Kind::string;
            case type::INT64: return Kind::i64;
            // The tokeniser gives UINT64 only above the signed range.
            case type::UINT64: return Kind::u64;
            case type::DOUBLE: return Kind::f64;
            case type::BOOL: return Kind::boolean;
            case type::NULL_VALUE: return Kind::null;
        }
        return Kind::null;
    }
    bool is_string() const noexcept { return e_.type() == type::STRING; }
    bool is_array() const noexcept { return e_.type() == type::ARRAY; }
    bool is_object() const noexcept { return e_.type() == type::OBJECT; }
    bool is_bool() const noexcept { return e_.type() == type::BOOL; }
    bool as_bool() const noexcept { return e_.get_bool().value_unsafe(); }
    std::string_view as_string() const noexcept { return e_.get_string().value_unsafe(); }
    // A double comes from a number text with a fraction or an exponent.
    bool has_fraction_or_exponent() const noexcept { return e_.type() == type::DOUBLE; }
    std::optional<std::int64_t> exact_i64() const noexcept {
        if (e_.type() != type::INT64) return std::nullopt;
        return e_.get_int64().value_unsafe();
    }
    bool truth() const noexcept {
        switch (e_.type()) {
            case type::NULL_VALUE: return false;
            case type::BOOL: return as_bool();
            case type::INT64: return e_.get_int64().value_unsafe() != 0;
            case type::UINT64: return e_.get_uint64().value_unsafe() != 0;
            case type::DOUBLE: return e_.get_double().value_unsafe() != 0.0;
            case type::STRING: return !as_string().empty();
            default: return has_content();
        }
    }
    bool has_content() const noexcept {
        switch (e_.type()) {
            case type::NULL_VALUE:
            case type::BOOL: return false;
            case type::ARRAY: {
                simdjson::dom::array a = e_.get_array().value_unsafe();
                return a.begin() != a.end();
            }
            case type::OBJECT: {
                simdjson::dom::object o = e_.get_object().value_unsafe();
                return o.begin() != o.end();
            }
            default: return true;
        }
    }
    DomNode find(std::string_view key) const noexcept {
        if (!present_ || e_.type() != type::OBJECT) return DomNode();
        element found;
        if (e_.get_object().value_unsafe().at_key(key).get(found) != simdjson::SUCCESS) return DomNode();
        return DomNode(found);
    }

    class Elements {
    public:
        struct iterator {
            simdjson::dom::array::iterator it;
            DomNode operator*() const noexcept { return DomNode(*it); }
            iterator& operator++() noexcept { return ++it, *this; }
            bool operator!=(const iterator& o) const noexcept { return it != o.it; }
        };
        explicit Elements(simdjson::dom::array a) : a_(a) {}
        // The tape's count, which stops at 2^24 - 1.
        std::size_t size_hint() const noexcept { return a_.size(); }
        iterator begin() const noexcept { return {a_.begin()}; }
        iterator end() const noexcept { return {a_.end()}; }

    private:
        simdjson::dom::array a_;
    };
    Elements elements() const noexcept { return Elements(e_.get_array().value_unsafe()); }

    template <class F>
    void for_each_member(F&& f) const {
        const simdjson::dom::object object = e_.get_object().value_unsafe();
        for (simdjson::dom::key_value_pair kv : object) f(kv.key, DomNode(kv.value));
    }

    // The raw-value rule over a tree built for the purpose.
    Value keep(RawValueTally& tally) const { return adopt_value_field(tally, copy()); }
    Value copy() const;

private:
    element e_;
    bool present_ = false;
};

}  // namespace rz::core::value
