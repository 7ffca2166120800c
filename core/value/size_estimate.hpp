// Memory-size estimates of JSON values: fixed formulas over a value's shape by which a
// holder prices what it retains, so that the same value is always charged, and
// later released, the same number of bytes. (The content test is value_has_content in
// helpers.hpp.)
#pragma once

#include <cstdint>

#include "core/support/accounting.hpp"
#include "core/value/value.hpp"

namespace rz::core::value {

class DomNode;

// Strings their byte length; arrays 16 per slot, objects 32 per member slot plus their
// keys' bytes; scalars 0. A value's containers hold exactly their elements, so a
// container's capacity is its length.
std::uint64_t estimate_value_bytes(const Value& value) noexcept;

// Values owned as whole trees: a non-empty array 16 + 16 per item, a non-empty object
// 16 + 32 per member (keys not counted), plus the estimates of the items; everything
// else, strings included, 0.
std::uint64_t estimate_owned_value_bytes(const Value& value) noexcept;

// The same two prices read from a tokenised line's element, equal to those of the tree
// built from it (repeated keys count as the tree keeps them: every member).
std::uint64_t estimate_value_bytes(const DomNode& value) noexcept;
std::uint64_t estimate_owned_value_bytes(const DomNode& value) noexcept;

// What pricing a tokenised value kept whole reads of it, in one walk: its value estimate
// (kU64Max where it saturates), the repeated-key scan's scratch and whether some object
// repeats a key; what estimate_value_bytes, duplicate_scan_scratch_bytes and
// has_duplicate_keys (helpers.hpp) give for the tree built from it.
struct KeptValuePrice {
    std::uint64_t value_bytes = 0;
    support::ByteEstimate scan_scratch;
    bool repeats_key = false;
};
KeptValuePrice kept_value_price(const DomNode& value);

}  // namespace rz::core::value
