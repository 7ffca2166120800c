// Prepared queries: one yes/no question about one source, answered from its prepared facts
// without reading the transcript again.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/status/error.hpp"
#include "core/snapshot/records/payload.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_prepared {

// ---- Readers of stored facts and query members (kind invalid_request) ----

// The tool name of a stored [name, [paths]] entry, when it has one.
std::optional<std::string_view> prepared_call_name(const value::Value& entry);
// "prepared call paths missing" unless the entry's second element is an array.
status::Result<std::span<const value::Value>> prepared_call_paths(const value::Value& entry);
// "missing or invalid <name>" / "invalid <name>".
status::Result<std::string_view> require_query_str(const value::Value& object, std::string_view name);
status::Result<std::vector<std::string_view>> require_query_str_list(const value::Value& object,
                                                                             std::string_view name);

// The answer of the query's kind over the facts, or the query's error. Reads both
// arguments only.
status::Result<bool> evaluate_prepared_query(const value::Value& query, const snapshot_records::PreparedFacts& facts);

}  // namespace rz::core::snapshot_prepared
