// The parts of the owner's registries that its state holds: an installed tool registry
// with its charge, the built-in classifier's identity and the admission asked before a
// registry is built. Registration itself is registration.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// The built-in classifier is recognised by id and version, never looked up or registered.
inline constexpr std::string_view kNativeClassifierId = "native";
inline constexpr std::string_view kNativeClassifierVersion = "1";

inline bool is_builtin_classifier(std::string_view id, std::string_view version) noexcept {
    return id == kNativeClassifierId && version == kNativeClassifierVersion;
}

// Fixed part of an installed registry's charge and one slot of its footprint list.
// Accounting units, not sizeof.
inline constexpr std::uint64_t kRegistryRecordChargeBytes = 32;
inline constexpr std::uint64_t kFootprintSlotBytes = 16;

// An installed tool registry: the registry, its generation and its measured footprint. Its
// table entry is charged the generation text (the key) plus 32 + 16 per footprint slot; the
// footprint items themselves are retained in the ledger.
class InstalledToolRegistry {
public:
    InstalledToolRegistry(toolcall::ToolRegistryHandle registry, std::string generation);

    const toolcall::ToolRegistryHandle& registry() const noexcept { return registry_; }
    const std::string& generation() const noexcept { return generation_; }
    std::uint64_t accounted_bytes() const noexcept;
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ledger_items() const noexcept { return footprint_; }
    // 32 + the footprint items' bytes + 16 per footprint slot: everything but the key and
    // the tables' growth.
    std::uint64_t footprint_charge() const noexcept;

private:
    toolcall::ToolRegistryHandle registry_;
    std::string generation_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> footprint_;
};

// Admission asked before a registry is built from a specs document: 4 × the document's
// value estimate + 65,536, saturating.
std::uint64_t tool_registry_admission_bytes(const value::Value& specs);

}  // namespace rz::core::snapshot_service
