// Builds our value tree from an element of a line that simdjson's DOM parser tokenised,
// for readers that read fields straight from the tokenised line and keep a few whole.
#pragma once

#include <simdjson.h>

#include <optional>

#include "core/value/value.hpp"

namespace rz::core::value {

// A copy of the element; nothing when it nests deeper than kMaxNesting or holds a string
// or container of 2^32 or more bytes or items.
std::optional<Value> value_from_dom(simdjson::dom::element element);

}  // namespace rz::core::value
