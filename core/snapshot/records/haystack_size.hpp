// The byte size of an event's tool-block haystack (core/render/haystack.hpp) under a
// projection budget, found without building the text, and the budget's charges.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/model/entry.hpp"
#include "core/status/error.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_records {

inline constexpr std::string_view kHaystackBudgetMessage = "searchable event exceeds projection budget";
inline constexpr std::string_view kProjectionTextMessage = "projection text exceeds output budget";

// The byte length of tool_haystack, or the budget error (kind incomplete) once it would
// exceed the budget; only as much of the block is read as the budget allows.
support::Result<std::uint64_t, status::Error> tool_haystack_size(const model::ContentBlock& block,
                                                                               std::uint64_t budget);
// The byte length of write_parsed_json of the value, or the budget error.
support::Result<std::uint64_t, status::Error> walk_tool_input_haystack(const value::Value& v,
                                                                                     std::uint64_t budget);
// Adds n to the running count when the sum neither overflows nor exceeds the budget;
// otherwise leaves the count unchanged and fails with the budget error.
support::Status<status::Error> charge_projection_budget(std::uint64_t& count, std::uint64_t n,
                                                                       std::uint64_t budget);

// Bytes the texts take as JSON string literals (quotes included), or the error
// "projection text exceeds output budget" when that exceeds the budget.
support::Result<std::uint64_t> projection_text_cost(std::span<const std::string_view> texts, std::uint64_t budget);

}  // namespace rz::core::snapshot_records
