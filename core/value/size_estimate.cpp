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
        case Kind::string: return value.size();
        case Kind::array: {
            std::uint64_t n = saturating_mul(value.size(), support::kArraySlotBytes);
            for (const Value& item : value.as_array()) n = saturating_add(n, estimate_value_bytes(item));
            return n;
        }
        case Kind::object: {
            std::uint64_t n = saturating_mul(value.size(), support::kObjectSlotBytes);
            for (const Member& m : value.members())
                n = saturating_add(n, saturating_add(m.key().size(), estimate_value_bytes(m.value())));
            return n;
        }
        default: return 0;
    }
}

std::uint64_t estimate_owned_value_bytes(const Value& value) noexcept {
    switch (value.kind()) {
        case Kind::array: {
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
    if (size == 0) return 0;
    return saturating_add(saturating_add(support::kContainerHeaderBytes, saturating_mul(size, slot)), n);
}

// The repeated-key scan and its scratch read from a tokenised line's element (declared
// with the tree's in helpers.hpp): what they answer for the tree built from it.

bool has_duplicate_keys(const DomNode& value) {
    if (value.is_array()) {
        for (DomNode e : value.elements())
            if (has_duplicate_keys(e)) return true;
        return false;
    }
    if (!value.is_object()) return false;
    // The first keys are compared in place as they come; past kLinearKeySearch of them,
    // all are sorted.
    std::array<std::string_view, detail::kLinearKeySearch> few;
    std::vector<std::string_view> many;
    std::size_t count = 0;
    bool found = false;
    value.for_each_member([&](std::string_view key, DomNode member) {
        if (found) return;
        if (count < detail::kLinearKeySearch) {
            found = std::find(few.begin(), few.begin() + static_cast<std::ptrdiff_t>(count), key) !=
                    few.begin() + static_cast<std::ptrdiff_t>(count);
            few[count] = key;
        } else {
            if (count == detail::kLinearKeySearch) many.assign(few.begin(), few.end());
            many.push_back(key);
        }
        ++count;
        found = found || has_duplicate_keys(member);
    });
    if (found || many.empty()) return found;
    std::sort(many.begin(), many.end());
    return std::adjacent_find(many.begin(), many.end()) != many.end();
}

ByteEstimate duplicate_scan_scratch_bytes(const DomNode& value) {
    if (value.is_array()) {
        ByteEstimate e{};
        for (DomNode x : value.elements()) e.max_with(duplicate_scan_scratch_bytes(x));
        return e;
    }
    if (!value.is_object()) return ByteEstimate{};
    std::uint64_t members = 0;
    ByteEstimate deepest{};
    value.for_each_member([&](std::string_view, DomNode member) {
        ++members;
        deepest.max_with(duplicate_scan_scratch_bytes(member));
    });
    return detail::key_list_bytes(members).add(deepest);
}

}  // namespace rz::core::value
