// The sinks the snapshot service's replies are written and measured through, over the
// accounting model's output limits (core/support/accounting.hpp). The slot charges of its
// keyed tables are the ledger's (core/snapshot/ledger/charges.hpp).
#pragma once

#include <cstdint>

#include "core/support/json_writer.hpp"

namespace rz::core::snapshot_records {

// Compact JSON bytes of a page's data, whatever the request allows: what every paged
// operation (tail, windows, labels, graph records, locate rows) answers at most.
inline constexpr std::uint64_t kPageDataBound = 1'042'432;

// Compact JSON bytes of a whole reply, envelope and usage included.
inline constexpr std::uint64_t kReplyBound = 1'044'480;

// An owned page reply, at most kOwnedPageCeiling bytes.
inline constexpr std::uint64_t kOwnedPageCeiling = 1'044'480;  // 0xff000
using OwnedPageBuffer = support::CappedBuffer<support::OutputLimit::page_bytes, kOwnedPageCeiling>;
using OwnedPageCounter = support::CappedCounter<support::OutputLimit::page_bytes>;
using ProjectionBuffer = support::CappedBuffer<support::OutputLimit::output_countdown>;
// The size pass of quoted strings of replies.
using ReplyCounter = support::CappedCounter<support::OutputLimit::measured_text>;

}  // namespace rz::core::snapshot_records
