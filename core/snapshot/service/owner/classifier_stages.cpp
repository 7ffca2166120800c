// The stages of classifications in progress: their charge in 32-byte slots and their
// release, by the owner's maintenance sweep once a stage is done or past its deadline.
#include "core/snapshot/service/owner/classifier_stages.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_service {

using support::saturating_add;
using support::saturating_mul;

std::uint64_t stage_fixed_bytes(const ClassifierStage& stage) {
    return saturating_add(saturating_add(stage.key_bytes, saturating_mul(stage.chunks.size(), kChunkReferenceSlotBytes)),
                          kClassifierStageRecordBytes);
}

void release_classifier_stage(SnapshotState& state, ClassifierStage& stage) {
    if (!stage.counted.exchange(false)) return;
    const std::uint64_t bytes = saturating_add(stage_fixed_bytes(stage), stage.staged_bytes.load());
    RZ_ASSERT(state.pending_input_bytes >= bytes, "balanced retained ledger");
    state.pending_input_bytes -= bytes;
}

void take_due_classified_snapshots(SnapshotState& state, std::uint64_t now_unix_ms) {
    // A stage nobody finishes (its callers gone, or past its deadline) would otherwise hold
    // its base snapshot's chunks until newer stages pushed it out.
    std::vector<std::string> due;
    state.classifier_stages.for_each([&](const std::string& key, const std::shared_ptr<ClassifierStage>& stage) {
        if (stage->deadline_unix_ms <= now_unix_ms || stage->finished.load()) due.push_back(key);
    });
    std::vector<std::shared_ptr<ClassifierStage>> taken;
    taken.reserve(due.size());
    for (const std::string& key : due)
        if (std::optional<std::shared_ptr<ClassifierStage>> stage = state.classifier_stages.take(key))
            taken.push_back(std::move(*stage));
    for (const std::shared_ptr<ClassifierStage>& stage : taken) release_classifier_stage(state, *stage);
}

}  // namespace rz::core::snapshot_service
