// Prepared queries: one yes/no question about one source, answered from its prepared facts
// without reading the transcript again.
#pragma once

#include "core/status/error.hpp"
#include "core/snapshot/records/payload.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_prepared {

// {"kind":"scalar","value":B} for the query's kind over the facts, or the query's error.
// Reads both arguments only.
status::SnapshotResult<value::Value> evaluate_prepared_query(const value::Value& query,
                                                                    const snapshot_records::PreparedFacts& facts);

}  // namespace rz::core::snapshot_prepared
