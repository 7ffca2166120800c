// The limits every request, scope and scan runs under: the seven budgets in their
// fixed order and the request's deadline. One record for the owner that reads them from a
// request or from a validated scope document and the scan that spends them (the scan
// keeps its deadline beside them and leaves this one unused).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace rz::core::status {

struct Limits {
    std::uint64_t max_read_bytes = 0;
    std::uint64_t max_source_read_bytes = 0;
    std::uint64_t max_events = 0;
    std::uint64_t max_items = 0;
    std::uint64_t max_output_bytes = 0;
    std::uint64_t max_discovery_entries = 0;
    std::uint64_t max_sources = 0;
    std::uint64_t deadline_unix_ms = ~std::uint64_t{0};  // none
    bool operator==(const Limits&) const = default;
};

// The seven budgets by their JSON names, in order (the deadline is not one of them).
inline constexpr std::array<std::pair<std::string_view, std::uint64_t Limits::*>, 7> kLimitFields{{
    {"max_read_bytes", &Limits::max_read_bytes},
    {"max_source_read_bytes", &Limits::max_source_read_bytes},
    {"max_events", &Limits::max_events},
    {"max_items", &Limits::max_items},
    {"max_output_bytes", &Limits::max_output_bytes},
    {"max_discovery_entries", &Limits::max_discovery_entries},
    {"max_sources", &Limits::max_sources},
}};

}  // namespace rz::core::status
