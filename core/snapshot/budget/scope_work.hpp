// What a snapshot scope has spent of the limits it was borrowed under, and its charges:
// the scope's own four counters (read bytes, events, items, output bytes), the bytes it
// has handed to Python, and the failures it has answered. The service charges a request
// through its owner; a scope charges itself here, all or nothing, by the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/snapshot/budget/counters.hpp"
#include "core/status/error.hpp"
#include "core/status/limits.hpp"

namespace rz::core::snapshot_budget {

struct ScopeWork {
    status::Limits limits;
    std::uint64_t read_bytes = 0;
    std::uint64_t events = 0;
    std::uint64_t items = 0;
    std::uint64_t output_bytes = 0;
    std::uint64_t materialized_output_bytes = 0;
    std::uint64_t requests_failed = 0;
    std::uint64_t requests_cancelled = 0;

    // The limits less what was spent; output is bounded by both the charged and the
    // materialized bytes.
    status::Limits remaining() const noexcept;
    // Whether no read, event, item or output byte is left.
    bool exhausted() const noexcept;
    // All or nothing: the first amount that does not fit is named ("read_limit",
    // "event_limit", "item_limit", "output_limit"; incomplete) and nothing changes.
    std::optional<status::Error> charge(std::uint64_t read, std::uint64_t events, std::uint64_t items,
                                        std::uint64_t output);
    // Bytes handed to the caller (saturating).
    void add_materialized(std::uint64_t bytes) noexcept;
    // A failed call, counted once (a cancelled one also as cancelled).
    void count_failure(bool cancelled) noexcept;

    // The reply schema's Usage: every owner counter, the scope's three kept and the rest 0.
    OwnerCounters usage() const noexcept;
    // {"read_bytes": n, "events": n, "items": n, "output_bytes": n,
    //  "materialized_output_bytes": n, "elapsed_ms": n}.
    value::Value work(std::uint64_t elapsed_ms) const;
};

// The two documents as compact JSON texts, as the scope hands them to Python.
std::string scope_usage_json(const ScopeWork& work);
std::string scope_work_json(const ScopeWork& work, std::uint64_t elapsed_ms);

}  // namespace rz::core::snapshot_budget
