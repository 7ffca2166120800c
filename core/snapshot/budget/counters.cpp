// The counter table that names each of the twenty counters once, for adding a request's
// counters to the owner's and writing them, and the gauges computed from the state.
#include "core/snapshot/budget/counters.hpp"

#include <vector>

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_budget {

// Every member is in the table once: the struct is exactly twenty counters.
static_assert(sizeof(OwnerCounters) == 20 * sizeof(std::uint64_t));

// The loop walks `kOwnerCounterFields`, which is built from the record, so a member added to the
// struct must be added to the record too, or it is neither folded nor written. Saturation holds a
// full counter at the largest 64-bit value: one that is 3 below it and gains 10 stops there.
void OwnerCounters::add(const OwnerCounters& request) noexcept {
    for (const auto& [name, field] : kOwnerCounterFields) {
        this->*field = support::saturating_add(this->*field, request.*field);
    }
}

value::Value write_owner_counters(const OwnerCounters& counters) {
    return codec::record_value(kOwnerCountersRecord, counters);
}

Gauges compute_gauges(const GaugeSources& s) {
    // `total` runs through three checked additions: capacities of 100, 20, 30 and 5 give 120, then
    // 150, then 155. The `||` stops at the first overflow and leaves a useless partial sum, so the
    // assertion must stay ahead of the use of `total`.
    std::uint64_t total = 0;
    const bool overflow = __builtin_add_overflow(s.retained_entry_capacity_bytes, s.retained_index_capacity_bytes,
                                                 &total) ||
                          __builtin_add_overflow(total, s.retained_projection_bytes, &total) ||
                          __builtin_add_overflow(total, s.pending_input_capacity_bytes, &total);
    RZ_ASSERT(!overflow, "the owner's accounted total fits 64 bits");
    // The initializers are positional and all of one type, so a swapped pair would still compile;
    // keep them in the member order of `Gauges`, with the total fifth.
    return Gauges{s.retained_entry_capacity_bytes,
                  s.retained_index_capacity_bytes,
                  s.retained_projection_bytes,
                  s.pending_input_capacity_bytes,
                  total,
                  s.active_leases,
                  s.pending_loads,
                  s.live_generations};
}

value::Value write_gauges(const Gauges& g) {
    // Unlike the counters, the gauges have no shared table: a new gauge needs its own row here, at
    // the place where it is to be written.
    const std::pair<std::string_view, std::uint64_t> fields[] = {
        {"retained_entry_capacity_bytes", g.retained_entry_capacity_bytes},
        {"retained_index_capacity_bytes", g.retained_index_capacity_bytes},
        {"retained_projection_bytes", g.retained_projection_bytes},
        {"pending_input_capacity_bytes", g.pending_input_capacity_bytes},
        {"retained_total_accounted_bytes", g.retained_total_accounted_bytes},
        {"active_leases", g.active_leases},
        {"pending_loads", g.pending_loads},
        {"live_generations", g.live_generations},
    };
    std::vector<value::Member> members;
    members.reserve(std::size(fields));
    for (const auto& [name, n] : fields) members.emplace_back(name, value::Value::from_u64(n));
    return value::Value::object(std::move(members));
}

}  // namespace rz::core::snapshot_budget
