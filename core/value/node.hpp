// A JSON value as the transcript readers see it, and the member rules over it. A reader
// written once against a node reads either a built value tree (TreeNode) or a line that
// simdjson tokenised and that is read in place (DomNode, simdjson_bridge.hpp); both give
// the same texts, numbers and kinds, so a reader gives the same row and the same error
// whichever it reads. A node may be absent: the member it stands for is not there.
//
// A node type N offers: explicit operator bool (present), kind(), as_bool(), as_string(),
// exact_i64(), truth(), has_content(), find(key) (first occurrence), elements() (arrays; their
// size_hint() the element count, or fewer past 2^24 elements: room to reserve, no more),
// for_each_member(f(key, N)) (objects), keep(tally) (the raw-value rule) and copy().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/helpers.hpp"

namespace rz::core::value {

// A member of a built tree, or an absent one.
class TreeNode {
public:
    TreeNode() = default;
    explicit TreeNode(const Value* v) noexcept : v_(v) {}

    explicit operator bool() const noexcept { return v_ != nullptr; }
    Kind kind() const noexcept { return v_->kind(); }
    bool is_string() const noexcept { return v_->is_string(); }
    bool is_array() const noexcept { return v_->is_array(); }
    bool is_object() const noexcept { return v_->is_object(); }
    bool is_bool() const noexcept { return v_->is_bool(); }
    bool as_bool() const { return v_->as_bool(); }
    std::string_view as_string() const { return v_->as_string(); }
    std::optional<std::int64_t> exact_i64() const noexcept { return v_->exact_i64(); }
    bool has_fraction_or_exponent() const noexcept { return v_->has_fraction_or_exponent(); }
    bool truth() const { return json_truth_value(*v_); }
    bool has_content() const { return value_has_content(*v_); }
    // Absent for an absent node and for anything but an object.
    TreeNode find(std::string_view key) const noexcept { return v_ ? TreeNode(v_->find(key)) : TreeNode(); }

    class Elements {
    public:
        struct iterator {
            const Value* p;
            TreeNode operator*() const noexcept { return TreeNode(p); }
            iterator& operator++() noexcept { return ++p, *this; }
            bool operator!=(const iterator& o) const noexcept { return p != o.p; }
        };
        explicit Elements(std::span<const Value> s) : s_(s) {}
        std::size_t size_hint() const noexcept { return s_.size(); }
        iterator begin() const noexcept { return {s_.data()}; }
        iterator end() const noexcept { return {s_.data() + s_.size()}; }

    private:
        std::span<const Value> s_;
    };
    Elements elements() const { return Elements(v_->as_array()); }

    template <class F>
    void for_each_member(F&& f) const {
        for (const Member& m : v_->members()) f(m.key(), TreeNode(&m.value()));
    }

    Value keep(RawValueTally& tally) const { return read_value_field(tally, *v_); }
    Value copy() const { return *v_; }
    const Value& value() const noexcept { return *v_; }

private:
    const Value* v_ = nullptr;
};

// ---- Member rules over nodes (the Value forms in helpers.hpp read through these) ----

template <class N>
support::Result<std::string_view> required_str(N v, std::string_view key) {
    if (!v || !v.is_string()) return missing(key);
    return v.as_string();
}

template <class N>
support::Result<std::int64_t> required_i64(N v, std::string_view key) {
    if (!v) return missing(key);
    auto n = v.exact_i64();
    if (!n) return missing(key);
    return *n;
}

template <class N>
support::Result<N> required_member(N object, std::string_view key) {
    const N v = object.find(key);
    if (!v) [[unlikely]] return missing(key);
    return v;
}

template <class N>
std::vector<std::string> member_string_list(N object, std::string_view key) {
    const N v = object.find(key);
    std::vector<std::string> out;
    if (!v || !v.is_array()) return out;
    for (N e : v.elements())
        if (e.is_string()) {
            // Room for four with the first kept text, then doubling, as the estimates count.
            if (out.empty()) out.reserve(4);
            out.emplace_back(e.as_string());
        }
    return out;
}

template <class N>
std::optional<std::string> optional_str(N v) {
    if (!v || !v.is_string()) return std::nullopt;
    return std::string(v.as_string());
}

template <class N>
std::optional<std::string> optional_id(N v) {
    if (!v || !v.is_string() || v.as_string().empty()) return std::nullopt;
    return std::string(v.as_string());
}

// The same rules into a member of a record in place, sparing the text a move through a
// temporary; the member ends as the rule's result, whatever it held before.
template <class N>
void set_optional_str(std::optional<std::string>& out, N v) {
    if (!v || !v.is_string()) out.reset();
    else out.emplace(v.as_string());
}

template <class N>
void set_optional_id(std::optional<std::string>& out, N v) {
    if (!v || !v.is_string() || v.as_string().empty()) out.reset();
    else out.emplace(v.as_string());
}

template <class N>
std::optional<std::int64_t> optional_i64(N v) {
    if (!v) return std::nullopt;
    return v.exact_i64();
}

template <class N>
bool flag(N v) {
    return v && v.truth();
}

template <class N>
std::optional<bool> exact_bool(N v) {
    if (!v || !v.is_bool()) return std::nullopt;
    return v.as_bool();
}

// The raw-value rule: the kept value (null included); nothing when absent.
template <class N>
std::optional<Value> raw_value(RawValueTally& tally, N v) {
    if (!v) return std::nullopt;
    return v.keep(tally);
}

}  // namespace rz::core::value
