// Python-literal JSON over the value tree: JSON as Python's json module reads and writes it.
// NaN, Infinity and -Infinity are numbers, integers have no size limit (one beyond 64 bits
// keeps its digits as the number's text), a repeated key keeps its first place with its
// last value. The writer's output is pure ASCII and reads back to the same tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::value {

// NaN or an infinity as a number of the tree: no JSON text holds one (Value::from_f64
// refuses them), but Python-literal JSON and stored REAL values do; the compact JSON
// writers give null for it. A finite `d` breaks an invariant.
Value non_finite_number(double d);

// Exactly one value with optional white space (tab, line feed, carriage return, space)
// around it. Errors are fixed texts naming byte positions ("trailing data at position 4");
// arrays and objects nest at most `max_nesting` levels ("nesting depth limit exceeded at
// position 128"). A caller that puts the value inside containers of its own gives fewer
// levels, so that the whole stays within the tree's kMaxNesting.
support::Result<Value> parse_pyjson(std::string_view text, std::size_t max_nesting = kMaxNesting);
// One value from `pos` (white space skipped first); `pos` moves past it on success.
support::Result<Value> read_pyjson_value(std::string_view text, std::size_t& pos,
                                         std::size_t max_nesting = kMaxNesting);

// ", " and ": " separators, no line breaks, members in the order held; integers as their
// kept digits or in decimal, doubles as Python's float repr, non-finite ones as NaN,
// Infinity and -Infinity.
void write_pyjson(const Value& v, std::string& out);
std::string pyjson_string(const Value& v);
// A double-quoted string, every character above 127 as \u escapes (surrogate pairs above FFFF).
void write_pyjson_string(std::string_view s, std::string& out);

}  // namespace rz::core::value
