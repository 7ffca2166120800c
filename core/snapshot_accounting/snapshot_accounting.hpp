// The snapshot service's own fixed charges over the accounting model's growth rules
// (core/support/accounting.hpp): the slot charges of its keyed tables, and the sinks its
// replies are written and measured through.
#pragma once

#include <cstdint>

#include "core/support/json_writer.hpp"

namespace rz::core::snapshot_accounting {

// Slot charges of the snapshot owner's keyed tables: one slot of predicted capacity,
// key and value together, whatever the implementation's own slots take.
inline constexpr std::uint64_t kChunkTableSlotBytes = 32;
inline constexpr std::uint64_t kGenerationTableSlotBytes = 112;
inline constexpr std::uint64_t kClassifiedSnapshotTableSlotBytes = 32;
inline constexpr std::uint64_t kLeaseTableSlotBytes = 160;
inline constexpr std::uint64_t kExposedLeaseTableSlotBytes = 120;
inline constexpr std::uint64_t kClassifierCursorTableSlotBytes = 640;
inline constexpr std::uint64_t kLoadReservationTableSlotBytes = 240;
inline constexpr std::uint64_t kRegistryTableSlotBytes = 80;
inline constexpr std::uint64_t kGraphCursorTableSlotBytes = 496;
inline constexpr std::uint64_t kHandleTombstoneTableSlotBytes = 80;
inline constexpr std::uint64_t kPendingLoadTableSlotBytes = 32;
inline constexpr std::uint64_t kWarmedSourceTableSlotBytes = 40;
inline constexpr std::uint64_t kSourceSnapshotTableSlotBytes = 32;
inline constexpr std::uint64_t kCodexCacheRecencyTableSlotBytes = 32;
inline constexpr std::uint64_t kPreparedFactsCacheTableSlotBytes = 224;
inline constexpr std::uint64_t kPreparedGraphTableSlotBytes = 56;
inline constexpr std::uint64_t kWarmMembershipTableSlotBytes = 120;
inline constexpr std::uint64_t kPreparedBuildTableSlotBytes = 424;

// An owned page reply, at most kOwnedPageCeiling bytes.
inline constexpr std::uint64_t kOwnedPageCeiling = 1'044'480;  // 0xff000
using OwnedPageBuffer = support::CappedBuffer<support::OutputLimit::owned_page, kOwnedPageCeiling>;
using OwnedPageCounter = support::CappedCounter<support::OutputLimit::owned_page>;
using ProjectionBuffer = support::CappedBuffer<support::OutputLimit::projection_output>;
// The size pass of quoted strings of replies.
using ReplyCounter = support::CappedCounter<support::OutputLimit::reply_output>;

}  // namespace rz::core::snapshot_accounting
