// Fixed charges of what the snapshot owner keeps. Every constant here is an accounting
// unit, not sizeof: it is charged exactly, whatever the implementation's own slots and
// records take, so that a charge is known before anything is allocated.
#pragma once

#include <cstdint>

namespace rz::core::ledger {

// One slot of predicted capacity of a keyed table, key and value together (a ledgered
// entry's three charge words included). Accounting units, not sizeof. (The ledger's own
// 24-byte slot and the row, block and list-slot charges are support::kLedgerSlotBytes,
// kEntryRowBytes, kContentBlockSlotBytes, kQuestionSlotBytes and kTextSlotBytes.)
inline constexpr std::uint64_t kLeaseTableSlotBytes = 160;
inline constexpr std::uint64_t kLoadReservationTableSlotBytes = 240;
inline constexpr std::uint64_t kExposedLeaseTableSlotBytes = 120;
inline constexpr std::uint64_t kClassifierCursorTableSlotBytes = 640;
inline constexpr std::uint64_t kRegistryTableSlotBytes = 80;
inline constexpr std::uint64_t kGenerationTableSlotBytes = 112;
inline constexpr std::uint64_t kChunkTableSlotBytes = 32;
inline constexpr std::uint64_t kClassifierStageTableSlotBytes = 48;
inline constexpr std::uint64_t kClassificationExpiryKeySlotBytes = 80;
inline constexpr std::uint64_t kLocationKeySlotBytes = 80;
inline constexpr std::uint64_t kGraphCursorTableSlotBytes = 496;
inline constexpr std::uint64_t kHandleTombstoneTableSlotBytes = 80;
inline constexpr std::uint64_t kPreparedGraphTableSlotBytes = 56;
inline constexpr std::uint64_t kPreparedBuildTableSlotBytes = 424;
inline constexpr std::uint64_t kWarmMembershipTableSlotBytes = 120;
inline constexpr std::uint64_t kPreparedFactsCacheTableSlotBytes = 224;
inline constexpr std::uint64_t kRootSelectorCacheSlotBytes = 32;
inline constexpr std::uint64_t kPendingLoadTableSlotBytes = 32;
inline constexpr std::uint64_t kSourceSnapshotTableSlotBytes = 32;
inline constexpr std::uint64_t kCodexCacheRecencyTableSlotBytes = 32;
inline constexpr std::uint64_t kWarmedSourceTableSlotBytes = 40;
inline constexpr std::uint64_t kDiscoveryCursorTableSlotBytes = 488;
inline constexpr std::uint64_t kDiscoveryCheckpointTableSlotBytes = 144;
inline constexpr std::uint64_t kResolutionCursorTableSlotBytes = 312;
inline constexpr std::uint64_t kLocationCursorTableSlotBytes = 464;
inline constexpr std::uint64_t kProjectionCursorTableSlotBytes = 216;
inline constexpr std::uint64_t kPreparedQueryCursorTableSlotBytes = 416;
inline constexpr std::uint64_t kDiskIndexSlotBytes = 56;

// One item of capacity of an expiry heap: its deadline and its key copy. Accounting
// units, not sizeof.
inline constexpr std::uint64_t kClassificationHeapItemBytes = 56;  // three words and a text
inline constexpr std::uint64_t kIdentityHeapItemBytes = 32;        // three words
inline constexpr std::uint64_t kTextHeapItemBytes = 32;            // a text

// One entry of the exposed-lease deadline index. Accounting unit, not sizeof.
inline constexpr std::uint64_t kDeadlineIndexEntryBytes = 24;

// Idle entries expire this long after their last use.
inline constexpr std::uint64_t kIdleExpiryMs = 1'800'000;

}  // namespace rz::core::ledger
