// Installed tool registries and their charges.
#include "core/snapshot/service/owner/registries.hpp"

#include "core/support/accounting.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

// registry_ is declared before footprint_, so the footprint is measured through the member once
// the parameter has been moved from. Swapping the two declarations would dereference an unset
// handle.
InstalledToolRegistry::InstalledToolRegistry(toolcall::ToolRegistryHandle registry, std::string generation)
    : registry_(std::move(registry)),
      generation_(std::move(generation)),
      footprint_(toolcall::hash_table_footprint(*registry_)) {}

// Three footprint slots, for example, give 32 + 3 × 16 = 80 bytes.
std::uint64_t InstalledToolRegistry::accounted_bytes() const noexcept {
    return support::saturating_add(kRegistryRecordChargeBytes,
                                   support::saturating_mul(footprint_.size(), kFootprintSlotBytes));
}

std::uint64_t InstalledToolRegistry::footprint_charge() const noexcept {
    std::uint64_t bytes = accounted_bytes();
    for (const auto& [id, item_bytes] : footprint_) bytes = support::saturating_add(bytes, item_bytes);
    return bytes;
}

// An estimate of 1,000 bytes asks for 4 × 1,000 + 65,536 = 69,536.
std::uint64_t tool_registry_admission_bytes(const value::Value& specs) {
    return support::saturating_add(support::saturating_mul(value::estimate_value_bytes(specs), 4), 65'536);
}

}  // namespace rz::core::snapshot_service
