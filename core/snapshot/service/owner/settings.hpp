// The owner's settings: the twenty limits of its configuration (owner.hpp reads them).
#pragma once

#include <cstdint>

namespace rz::core::snapshot_service {

// The twenty limits of the configuration, in their order.
struct OwnerSettings {
    std::uint64_t max_retained_bytes = 1'073'741'824;
    std::uint64_t max_prepared_fact_memory_bytes = 134'217'728;
    std::uint64_t max_source_bytes = 536'870'912;
    std::uint64_t max_entry_bytes = 67'108'864;
    std::uint64_t max_projection_bytes = 16'777'216;
    // Includes the slots of reserved_hook_leases: by default 256 - 32 = 224 are open to callers
    // other than foreground hooks.
    std::uint64_t max_leases = 256;
    // An upper bound on a new lease's life; an earlier deadline shortens it.
    std::uint64_t max_lease_ms = 30'000;
    std::uint64_t max_preparation_ms = 120'000;
    std::uint64_t max_pending_loads = 4;
    std::uint64_t max_read_bytes_per_step = 8'388'608;
    std::uint64_t max_events_per_step = 4'096;
    std::uint64_t max_items_per_page = 256;
    std::uint64_t max_scan_read_bytes = 1'099'511'627'776;
    std::uint64_t max_scan_events = 4'294'967'296;
    std::uint64_t max_scan_discovery_entries = 1'048'576;
    std::uint64_t max_scan_sources = 1'048'576;
    std::uint64_t max_scan_validate_bytes = 1'073'741'824;
    std::uint64_t reserved_hook_loads = 1;
    // Taken out of max_leases, not added to it, so raising it alone lowers what other callers may
    // hold.
    std::uint64_t reserved_hook_leases = 32;
    std::uint64_t reserved_hook_accounted_bytes = 536'870'912;
    // Defaulted, so a limit added above takes part in the comparison without a change here.
    bool operator==(const OwnerSettings&) const = default;
};

}  // namespace rz::core::snapshot_service
