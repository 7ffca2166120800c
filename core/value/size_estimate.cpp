// The two retained-byte prices of a JSON value.
#include "core/value/size_estimate.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/support/accounting.hpp"
#include "core/value/helpers.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::value {

using support::saturating_add;
using support::ByteEstimate;
using support::saturating_mul;

// Recursion is bounded by kMaxNesting.
std::uint64_t estimate_value_bytes(const Value& value) noexcept {
    switch (value.kind()) {
        // The text's length counts even when the string is short enough to sit inside its slot, so
        // the price depends on content and not on how it is stored.
        case Kind::string: return value.size();
        case Kind::array: {
            // Slots are charged first, then each item adds only what it holds beyond its slot:
            // ["ab", [1]] gives 2 * 16 + 2 + 16 = 50.
            std::uint64_t n = saturating_mul(value.size(), support::kArraySlotBytes);
            for (const Value& item : value.as_array()) n = saturating_add(n, estimate_value_bytes(item));
            return n;
        }
        case Kind::object: {
            std::uint64_t n = saturating_mul(value.size(), support::kObjectSlotBytes);
            // Keys are priced by length on top of the member slot: {"id": "abc"} gives 32 + 2 + 3
            // = 37.
            for (const Member& m : value.members())
                n = saturating_add(n, saturating_add(m.key().size(), estimate_value_bytes(m.value())));
            return n;
        }
        // Numbers cost nothing beyond their slot, even when they carry their original text.
        default: return 0;
    }
}

std::uint64_t estimate_owned_value_bytes(const Value& value) noexcept {
    switch (value.kind()) {
        case Kind::array: {
            // An empty container allocates no storage, so it is not charged a header either; it
            // costs only the slot its parent already counted.
            if (value.size() == 0) return 0;
            std::uint64_t n = saturating_add(support::kContainerHeaderBytes,
                                             saturating_mul(value.size(), support::kArraySlotBytes));
            for (const Value& item : value.as_array()) n = saturating_add(n, estimate_owned_value_bytes(item));
            return n;
        }
        case Kind::object: {
            if (value.size() == 0) return 0;
            std::uint64_t n = saturating_add(support::kContainerHeaderBytes,
                                             saturating_mul(value.size(), support::kObjectSlotBytes));
            // Neither the key nor a string value adds anything here: {"id": "abc"} gives 16 + 32 =
            // 48.
            for (const Member& m : value.members()) n = saturating_add(n, estimate_owned_value_bytes(m.value()));
            return n;
        }
        default: return 0;
    }
}

// A container's items are counted in the same pass that prices them: the slot charge is
// added once the count is known.
std::uint64_t estimate_value_bytes(const DomNode& value) noexcept {
    switch (value.kind()) {
        case Kind::string: return value.as_string().size();
        case Kind::array: {
            std::uint64_t size = 0;
            std::uint64_t n = 0;
            for (DomNode item : value.elements()) {
                ++size;
                n = saturating_add(n, estimate_value_bytes(item));
            }
            // Saturating sums of unsigned terms do not depend on order, so adding the slots last
            // still equals the price of the built tree, where they come first.
            return saturating_add(saturating_mul(size, support::kArraySlotBytes), n);
        }
        case Kind::object: {
            std::uint64_t size = 0;
            std::uint64_t n = 0;
            value.for_each_member([&](std::string_view key, DomNode member) {
                ++size;
                n = saturating_add(n, saturating_add(key.size(), estimate_value_bytes(member)));
            });
            return saturating_add(saturating_mul(size, support::kObjectSlotBytes), n);
        }
        default: return 0;
    }
}

std::uint64_t estimate_owned_value_bytes(const DomNode& value) noexcept {
    std::uint64_t size = 0;
    std::uint64_t n = 0;
    std::uint64_t slot = 0;
    switch (value.kind()) {
        case Kind::array:
            slot = support::kArraySlotBytes;
            for (DomNode item : value.elements()) {
                ++size;
                n = saturating_add(n, estimate_owned_value_bytes(item));
            }
            break;
        case Kind::object:
            slot = support::kObjectSlotBytes;
            value.for_each_member([&](std::string_view, DomNode member) {
                ++size;
                n = saturating_add(n, estimate_owned_value_bytes(member));
            });
            break;
        default: return 0;
    }
    // Both container kinds meet here; without this return an empty one would be charged a header
    // and differ from the tree's price.
    if (size == 0) return 0;
    return saturating_add(saturating_add(support::kContainerHeaderBytes, saturating_mul(size, slot)), n);
}

namespace {

// An object's keys compared as they come: the first kLinearKeySearch in place, past them
// all sorted once the object ends, so that no object makes the comparisons quadratic.
class RepeatedKeyScan {
public:
    // True once a key repeats one before it among the first few.
    bool add(std::string_view key) {
        if (count_ < detail::kLinearKeySearch) {
            // Only the first count_ entries of few_ are filled, so the search must stop there.
            const auto seen = few_.begin() + static_cast<std::ptrdiff_t>(count_);
            const bool repeated = std::find(few_.begin(), seen, key) != seen;
            few_[count_++] = key;
            return repeated;
        }
        // The old count equals the limit just once, on the first key past it. The early keys are
        // copied over then, so that the final sort also finds a late key repeating an early one.
        if (count_++ == detail::kLinearKeySearch) many_.assign(few_.begin(), few_.end());
        many_.push_back(key);
        // False here only postpones the answer to repeated_past_few.
        return false;
    }
    // Whether some key past the first few repeats another.
    bool repeated_past_few() {
        // With no key past the limit, add has already compared every pair.
        if (many_.empty()) return false;
        std::sort(many_.begin(), many_.end());
        return std::adjacent_find(many_.begin(), many_.end()) != many_.end();
    }

private:
    std::array<std::string_view, detail::kLinearKeySearch> few_;
    // These are views, so the key bytes must outlive the scan.
    std::vector<std::string_view> many_;
    std::size_t count_ = 0;
};

}  // namespace

// Unlike the estimates above this may throw, since an object with many keys makes the scan
// allocate.
KeptValuePrice kept_value_price(const DomNode& value) {
    KeptValuePrice out;
    switch (value.kind()) {
        case Kind::string: out.value_bytes = value.as_string().size(); return out;
        case Kind::array: {
            std::uint64_t size = 0;
            std::uint64_t n = 0;
            for (DomNode item : value.elements()) {
                ++size;
                const KeptValuePrice p = kept_value_price(item);
                n = saturating_add(n, p.value_bytes);
                // Siblings are scanned one after another, so the scratch needed is the largest
                // among them, not their sum.
                out.scan_scratch.max_with(p.scan_scratch);
                out.repeats_key = out.repeats_key || p.repeats_key;
            }
            out.value_bytes = saturating_add(saturating_mul(size, support::kArraySlotBytes), n);
            return out;
        }
        // Each object gets its own scan, so {"a": {"a": 1}} repeats no key.
        case Kind::object: {
            // The keys are compared as has_duplicate_keys compares them.
            RepeatedKeyScan keys;
            std::uint64_t size = 0;
            std::uint64_t n = 0;
            ByteEstimate deepest{};
            value.for_each_member([&](std::string_view key, DomNode member) {
                // Once a repeat is known, here or in a nested value, further keys are not
                // recorded; the walk goes on because the other two results still need every
                // member.
                if (!out.repeats_key) out.repeats_key = keys.add(key);
                ++size;
                const KeptValuePrice p = kept_value_price(member);
                n = saturating_add(n, saturating_add(key.size(), p.value_bytes));
                deepest.max_with(p.scan_scratch);
                out.repeats_key = out.repeats_key || p.repeats_key;
            });
            out.value_bytes = saturating_add(saturating_mul(size, support::kObjectSlotBytes), n);
            // An object's own key list is added to the largest need among its members: with two
            // objects inside, list(2) plus the larger of their two needs.
            out.scan_scratch = detail::key_list_bytes(size).add(deepest);
            // This must follow the walk, as late keys are compared only once all are gathered. It
            // is skipped when a repeat is known, because the gathered keys may then be incomplete.
            if (!out.repeats_key) out.repeats_key = keys.repeated_past_few();
            return out;
        }
        default: return out;
    }
}

}  // namespace rz::core::value
