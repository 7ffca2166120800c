// Record pages: one page of record texts of a projection answer, at most
// min(max_items, 256) records, each record checked against what remains of the output
// bytes as it is added, and the whole page against max_output_bytes.
#pragma once

#include <functional>

#include "core/snapshot/projection/projection.hpp"

namespace rz::core::snapshot_projection {

inline constexpr std::uint64_t kPageRecordLimit = 256;

// The record text of the item at a source position (0 .. count - 1).
using RecordEncoder = std::function<SnapshotResult<std::string>(std::uint64_t position)>;

// The generic page: items taken from `cursor` on, in source order or last item first.
// "record cursor out of range" (invalid_request) for a cursor above the count.
ReplyResult write_record_page(std::string_view record_schema, std::uint64_t count, std::uint64_t cursor, bool reverse,
                              const owner::Limits& limits, const liveness::CancellationToken& token,
                              const RecordEncoder& encode);

ReplyResult write_file_ref_page(const std::vector<std::string>& paths, std::uint64_t cursor, bool reverse,
                                const owner::Limits& limits, const liveness::CancellationToken& token);

// Record texts already encoded (predicate-inputs records), in order.
ReplyResult write_ready_page(std::string_view record_schema, const std::vector<std::string>& texts,
                             std::uint64_t cursor, const owner::Limits& limits, const liveness::CancellationToken& token);

// Events of the window from `cursor` on, each charged as it is encoded; also at most
// max_events records.
ReplyResult write_event_page(ProjectionContext& ctx, Window w, std::uint64_t cursor, bool reverse);

}  // namespace rz::core::snapshot_projection
