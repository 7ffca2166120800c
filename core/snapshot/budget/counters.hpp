// The owner's activity counters and gauges. Counters come in two instances: each request's
// own, all zero at its start, and the owner's lifetime ones, which only grow and take a
// request's values in one step under the state lock when it ends. Gauges are never stored:
// they are computed from the locked state when asked.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/codec/record.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_budget {

struct OwnerCounters {
    std::uint64_t source_opens = 0;
    std::uint64_t source_bytes_read = 0;
    std::uint64_t bytes_decoded = 0;
    std::uint64_t events_parsed = 0;
    std::uint64_t cold_parses = 0;
    std::uint64_t append_parses = 0;
    std::uint64_t activity_lifts = 0;
    std::uint64_t cache_hits = 0;
    std::uint64_t inflight_joins = 0;
    std::uint64_t generations_published = 0;
    std::uint64_t generations_invalidated = 0;
    std::uint64_t requests_cancelled = 0;
    std::uint64_t requests_failed = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t transport_bytes = 0;
    std::uint64_t nonincremental_lowering_calls = 0;
    std::uint64_t nonincremental_lowering_source_bytes = 0;
    std::uint64_t discovery_entries_examined = 0;
    std::uint64_t prepared_cache_reads = 0;
    std::uint64_t prepared_cache_bytes_read = 0;

    // Adds every counter of `request` (saturating: a lifetime counter never wraps).
    void add(const OwnerCounters& request) noexcept;
    bool operator==(const OwnerCounters&) const = default;
};

// `Usage`: the twenty members in JSON order, as unsigned integers; the one table the writers
// (a reply's usage, the stats' counters) and the fold walk.
inline constexpr auto kOwnerCountersRecord = codec::record<OwnerCounters>(
    "Usage", codec::kStoredModelFamily, codec::field("source_opens", &OwnerCounters::source_opens, codec::u64),
    codec::field("source_bytes_read", &OwnerCounters::source_bytes_read, codec::u64),
    codec::field("bytes_decoded", &OwnerCounters::bytes_decoded, codec::u64),
    codec::field("events_parsed", &OwnerCounters::events_parsed, codec::u64),
    codec::field("cold_parses", &OwnerCounters::cold_parses, codec::u64),
    codec::field("append_parses", &OwnerCounters::append_parses, codec::u64),
    codec::field("activity_lifts", &OwnerCounters::activity_lifts, codec::u64),
    codec::field("cache_hits", &OwnerCounters::cache_hits, codec::u64),
    codec::field("inflight_joins", &OwnerCounters::inflight_joins, codec::u64),
    codec::field("generations_published", &OwnerCounters::generations_published, codec::u64),
    codec::field("generations_invalidated", &OwnerCounters::generations_invalidated, codec::u64),
    codec::field("requests_cancelled", &OwnerCounters::requests_cancelled, codec::u64),
    codec::field("requests_failed", &OwnerCounters::requests_failed, codec::u64),
    codec::field("output_bytes", &OwnerCounters::output_bytes, codec::u64),
    codec::field("transport_bytes", &OwnerCounters::transport_bytes, codec::u64),
    codec::field("nonincremental_lowering_calls", &OwnerCounters::nonincremental_lowering_calls, codec::u64),
    codec::field("nonincremental_lowering_source_bytes", &OwnerCounters::nonincremental_lowering_source_bytes,
                 codec::u64),
    codec::field("discovery_entries_examined", &OwnerCounters::discovery_entries_examined, codec::u64),
    codec::field("prepared_cache_reads", &OwnerCounters::prepared_cache_reads, codec::u64),
    codec::field("prepared_cache_bytes_read", &OwnerCounters::prepared_cache_bytes_read, codec::u64));

// The table's keys and members, for the fold and for callers that walk the counters.
using CounterField = std::pair<std::string_view, std::uint64_t OwnerCounters::*>;
inline constexpr std::array<CounterField, 20> kOwnerCounterFields = codec::apply(
    [](const auto&... f) { return std::array<CounterField, 20>{CounterField{f.key, f.member}...}; },
    kOwnerCountersRecord.fields);

// {"source_opens": n, ...}: the record's tree.
value::Value write_owner_counters(const OwnerCounters& counters);

// What the gauges are computed from, read out of the locked state by its owner.
struct GaugeSources {
    std::uint64_t retained_entry_capacity_bytes = 0;
    std::uint64_t retained_index_capacity_bytes = 0;
    std::uint64_t retained_projection_bytes = 0;
    std::uint64_t pending_input_capacity_bytes = 0;
    std::uint64_t active_leases = 0;
    std::uint64_t pending_loads = 0;
    std::uint64_t live_generations = 0;
};

struct Gauges {
    std::uint64_t retained_entry_capacity_bytes = 0;
    std::uint64_t retained_index_capacity_bytes = 0;
    std::uint64_t retained_projection_bytes = 0;
    std::uint64_t pending_input_capacity_bytes = 0;
    std::uint64_t retained_total_accounted_bytes = 0;  // exactly the four above
    std::uint64_t active_leases = 0;
    std::uint64_t pending_loads = 0;
    std::uint64_t live_generations = 0;
    bool operator==(const Gauges&) const = default;
};

// The total is the plain sum of the four byte gauges; a sum past 64 bits means the totals
// are broken, an invariant failure rather than a wrapped figure.
Gauges compute_gauges(const GaugeSources& sources);

// {"retained_entry_capacity_bytes": n, ...}: the eight members in order.
value::Value write_gauges(const Gauges& gauges);

}  // namespace rz::core::snapshot_budget
