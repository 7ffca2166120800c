// The two retained-byte prices of a JSON value.
#include "core/value/size_estimate.hpp"

#include "core/support/accounting.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::value {

using support::saturating_add;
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

namespace {

// Items of an array or members of an object.
std::uint64_t container_size(const DomNode& value) noexcept {
    std::uint64_t n = 0;
    if (value.is_array()) {
        for (DomNode item : value.elements()) {
            (void)item;
            ++n;
        }
    } else {
        value.for_each_member([&](std::string_view, DomNode) { ++n; });
    }
    return n;
}

}  // namespace

std::uint64_t estimate_value_bytes(const DomNode& value) noexcept {
    switch (value.kind()) {
        case Kind::string: return value.as_string().size();
        case Kind::array: {
            std::uint64_t n = saturating_mul(container_size(value), support::kArraySlotBytes);
            for (DomNode item : value.elements()) n = saturating_add(n, estimate_value_bytes(item));
            return n;
        }
        case Kind::object: {
            std::uint64_t n = saturating_mul(container_size(value), support::kObjectSlotBytes);
            value.for_each_member([&](std::string_view key, DomNode member) {
                n = saturating_add(n, saturating_add(key.size(), estimate_value_bytes(member)));
            });
            return n;
        }
        default: return 0;
    }
}

std::uint64_t estimate_owned_value_bytes(const DomNode& value) noexcept {
    switch (value.kind()) {
        case Kind::array:
        case Kind::object: {
            const std::uint64_t size = container_size(value);
            if (size == 0) return 0;
            const std::uint64_t slot = value.is_array() ? support::kArraySlotBytes : support::kObjectSlotBytes;
            std::uint64_t n = saturating_add(support::kContainerHeaderBytes, saturating_mul(size, slot));
            if (value.is_array()) {
                for (DomNode item : value.elements()) n = saturating_add(n, estimate_owned_value_bytes(item));
            } else {
                value.for_each_member(
                    [&](std::string_view, DomNode member) { n = saturating_add(n, estimate_owned_value_bytes(member)); });
            }
            return n;
        }
        default: return 0;
    }
}

}  // namespace rz::core::value
