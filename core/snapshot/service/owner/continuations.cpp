// The lists over the continuation table, each in its descriptors' order, and the output
// allowance of a continuation token.
#include "core/snapshot/service/owner/continuations.hpp"

namespace rz::core::snapshot_service {

std::optional<std::uint64_t> continuation_output_allowance(const SnapshotState& state, std::string_view token) {
    for (const ContinuationDescriptor& kind : state.continuations.kinds) {
        if (!kind.output_allowance) continue;
        if (std::optional<std::uint64_t> allowance = kind.output_allowance(state, token)) return allowance;
    }
    return std::nullopt;
}

}  // namespace rz::core::snapshot_service
