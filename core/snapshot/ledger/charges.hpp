// The ledger's own fixed charges: the expiry heaps' items and the idle expiry. Every
// constant here is an accounting unit, not sizeof: it is charged exactly, whatever the
// implementation's own slots and records take, so that a charge is known before anything
// is allocated. A table's slot charge (one slot of its predicted capacity, key and value
// together, a ledgered entry's three charge words included) stands beside the table; the
// ledger's own 24-byte slot and the row, block and list-slot charges are
// support::kLedgerSlotBytes, kEntryRowBytes, kContentBlockSlotBytes, kQuestionSlotBytes
// and kTextSlotBytes.
#pragma once

#include <cstdint>

namespace rz::core::ledger {

// One item of capacity of an expiry heap: its deadline and its key copy. Accounting
// units, not sizeof.
inline constexpr std::uint64_t kIdentityHeapItemBytes = 32;  // three words
inline constexpr std::uint64_t kTextHeapItemBytes = 32;      // a text

// Idle entries expire this long after their last use.
inline constexpr std::uint64_t kIdleExpiryMs = 1'800'000;

}  // namespace rz::core::ledger
