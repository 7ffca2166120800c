// Predicate-inputs records: the prepared inputs of one source (an object of the four
// arrays `calls`, `commands`, `edited_files`, `skills`) priced before they are paged, and
// split into "tc-transcript.predicate-inputs/1" record texts of bounded weight whose
// elements are the compact JSON texts of the value's elements, copied in unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status/error.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_records {

// A record closes before an element that would take its weight past this.
inline constexpr std::uint64_t kPredicateChunkWeight = 262'144;
inline constexpr std::array<std::string_view, 4> kPredicateInputFields = {"calls", "commands", "edited_files",
                                                                         "skills"};

struct PredicateInputsFootprint {
    std::uint64_t records = 0;    // floor(n / 32768) + 2, n the value's compact length
    std::uint64_t accounted = 0;  // n + 80 per record
    bool operator==(const PredicateInputsFootprint&) const = default;
};

// The compact JSON texts of one record's elements, per field.
struct PredicateChunk {
    std::array<std::vector<std::string>, 4> lists;
};

status::Result<PredicateInputsFootprint> predicate_inputs_footprint(const value::Value& inputs);

// The record texts in order; at least one. `record_count` (from the footprint) sizes the
// list. A value lacking one of the four arrays fails with "predicate input field".
status::Result<std::vector<std::string>> read_predicate_inputs_value(const value::Value& inputs,
                                                                              std::uint64_t record_count);

// One record text, allocated at its exact length.
std::string write_predicate_inputs_record(const PredicateChunk& chunk);

}  // namespace rz::core::snapshot_records
