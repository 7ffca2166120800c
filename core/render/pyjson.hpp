// Python-literal JSON: JSON as Python's json module reads and writes it. NaN, Infinity and
// -Infinity are numbers, integers have no size limit, a repeated key keeps its first place
// with its last value. The writer's output is pure ASCII and reads back to the same tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/render/json_tree.hpp"
#include "core/support/result.hpp"

namespace rz::core::render {

// Deepest nesting of arrays and objects the reader descends into.
inline constexpr std::size_t kPyjsonMaxDepth = 512;

// Exactly one value with optional white space (tab, line feed, carriage return, space)
// around it. Errors are fixed texts naming byte positions ("trailing data at position 4").
support::Result<JsonTree> parse_pyjson(std::string_view text);
// One value from `pos` (white space skipped first); `pos` moves past it on success.
support::Result<JsonTree> read_pyjson_value(std::string_view text, std::size_t& pos);

// ", " and ": " separators, no line breaks; Timestamp and Parsed nodes break an invariant.
void write_pyjson(const JsonTree& tree, std::string& out);
std::string pyjson_string(const JsonTree& tree);
// A double-quoted string, every character above 127 as \u escapes (surrogate pairs above FFFF).
void write_pyjson_string(std::string_view s, std::string& out);

}  // namespace rz::core::render
