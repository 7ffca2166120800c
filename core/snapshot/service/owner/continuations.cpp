// The lists over the continuation table, each in its descriptors' order, and the output
// allowance of a continuation token.
#include "core/snapshot/service/owner/continuations.hpp"

#include "core/support/assert.hpp"

namespace rz::core::snapshot_service {

namespace {

// Constant-initialised: the registration, made while the program starts, is never undone
// by this unit's own initialisation, whichever unit starts first.
constinit ContinuationTable registered{};

const ContinuationTable& table() {
    RZ_ASSERT(!registered.kinds.empty(), "continuation table registered");
    return registered;
}

}  // namespace

void register_continuation_table(const ContinuationTable& table) { registered = table; }

std::span<const ContinuationDescriptor> continuation_kinds() { return table().kinds; }
std::span<const ContinuationDescriptor* const> continuation_binding_pass() { return table().binding_pass; }
std::span<const ContinuationDescriptor* const> continuation_resume_order() { return table().resume_order; }

std::optional<std::uint64_t> continuation_output_allowance(const SnapshotState& state, std::string_view token) {
    for (const ContinuationDescriptor& kind : continuation_kinds()) {
        if (!kind.output_allowance) continue;
        if (std::optional<std::uint64_t> allowance = kind.output_allowance(state, token)) return allowance;
    }
    return std::nullopt;
}

}  // namespace rz::core::snapshot_service
