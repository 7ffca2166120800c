// The two retained-byte prices of a JSON value.
#include "core/value/size_estimate.hpp"

#include "core/support/accounting.hpp"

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

}  // namespace rz::core::value
