// The classified-snapshot table of the state (SnapshotState::classifier_stages): each
// classification in progress, under its classified key, with what the table charges for it
// in the pending-input total while it is counted there.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/service/owner/state.hpp"

namespace rz::core::snapshot_service {

// A snapshot generation as a classifier sees it: the base snapshot's chunks and
// descriptive members under a new id, with the activity lifted under the classifier.
struct ClassifiedSnapshot : Snapshot {};

// Fixed parts of a stage's charge. Accounting units, not sizeof.
inline constexpr std::uint64_t kClassifierStageRecordBytes = 328;
inline constexpr std::uint64_t kChunkReferenceSlotBytes = 8;

// The classification of one key in progress. The mutex is only ever try-locked: a second
// call on a busy stage reports progress instead of waiting.
struct ClassifierStage {
    ledger::NamedMutex mutex{"classifier stage"};
    // Guarded by `mutex`.
    snapshot_activity::SnapshotActivity tables = snapshot_activity::new_snapshot_activity();
    std::uint64_t done = 0;
    std::optional<snapshot_activity::SnapshotActivity> prefix_tables;
    std::shared_ptr<const ClassifiedSnapshot> result;
    // Fixed at creation.
    std::vector<EventChunk> chunks;
    std::uint64_t deadline_unix_ms = 0;
    std::uint64_t key_bytes = 0;
    // Changed atomically; `counted` while the stage's bytes are in the pending-input total.
    std::atomic<std::uint64_t> staged_bytes{0};
    std::atomic<bool> counted{false};
    std::atomic<bool> finished{false};
};

// What a stage holds in the pending-input total beside its staged bytes: its key, one
// chunk reference per chunk and its record.
std::uint64_t stage_fixed_bytes(const ClassifierStage& stage);

// The table's removal of a stage: its bytes leave the pending-input total.
void release_classifier_stage(SnapshotState& state, ClassifierStage& stage);

}  // namespace rz::core::snapshot_service
