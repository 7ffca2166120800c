// A scope's charges and the two documents (usage, work) that report them.
#include "core/snapshot/budget/scope_work.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/support/accounting.hpp"

namespace rz::core::snapshot_budget {

using support::saturating_add;
using support::saturating_sub;

// Each requested amount is weighed against the room its limit has left, and the charged counters
// move together only once all four fit. Bytes handed over are tallied apart, without a check, and
// narrow the output that remains. Both documents are built from the current counters on every
// call. The counters are plain fields with no lock, so calls that share a scope must not overlap.
status::Limits ScopeWork::remaining() const noexcept {
    status::Limits r = limits;
    r.max_read_bytes = saturating_sub(limits.max_read_bytes, read_bytes);
    r.max_events = saturating_sub(limits.max_events, events);
    r.max_items = saturating_sub(limits.max_items, items);
    // The two tallies are not summed; the larger one decides. With a limit of 100, 80 materialized
    // and 30 charged leave min(20, 70) = 20.
    r.max_output_bytes = std::min(saturating_sub(limits.max_output_bytes, materialized_output_bytes),
                                  saturating_sub(limits.max_output_bytes, output_bytes));
    return r;
}

bool ScopeWork::exhausted() const noexcept {
    // One spent dimension is enough, so a limit of 0 exhausts the scope from the start.
    return read_bytes >= limits.max_read_bytes || events >= limits.max_events || items >= limits.max_items ||
           remaining().max_output_bytes == 0;
}

std::optional<status::Error> ScopeWork::charge(std::uint64_t read, std::uint64_t charged_events,
                                               std::uint64_t charged_items, std::uint64_t output) {
    const auto refused = [](std::string_view which) { return status::error(status::ErrorKind::incomplete, which); };
    // Comparing with the room left avoids a sum that could wrap: at 90 of 100, a read of 10 passes
    // and 11 is refused.
    if (read > saturating_sub(limits.max_read_bytes, read_bytes)) return refused("read_limit");
    if (charged_events > saturating_sub(limits.max_events, events)) return refused("event_limit");
    if (charged_items > saturating_sub(limits.max_items, items)) return refused("item_limit");
    if (output > saturating_sub(limits.max_output_bytes, output_bytes)) return refused("output_limit");
    // Every check precedes the first write, so a refusal leaves no partial charge, and these plain
    // additions cannot overflow.
    read_bytes += read;
    events += charged_events;
    items += charged_items;
    output_bytes += output;
    return std::nullopt;
}

void ScopeWork::add_materialized(std::uint64_t bytes) noexcept {
    // No limit is checked here, so the sum saturates; a wrapped total would reopen output room.
    materialized_output_bytes = saturating_add(materialized_output_bytes, bytes);
}

void ScopeWork::count_failure(bool cancelled) noexcept {
    ++requests_failed;
    if (cancelled) ++requests_cancelled;
}

OwnerCounters ScopeWork::usage() const noexcept {
    OwnerCounters counters;
    counters.requests_cancelled = requests_cancelled;
    counters.requests_failed = requests_failed;
    // Only charged output is reported here; materialized bytes appear in work().
    counters.output_bytes = output_bytes;
    return counters;
}

value::Value ScopeWork::work(std::uint64_t elapsed_ms) const {
    const std::pair<std::string_view, std::uint64_t> fields[] = {
        {"read_bytes", read_bytes},
        {"events", events},
        {"items", items},
        {"output_bytes", output_bytes},
        {"materialized_output_bytes", materialized_output_bytes},
        {"elapsed_ms", elapsed_ms},
    };
    std::vector<value::Member> members;
    members.reserve(std::size(fields));
    // Members follow the order of the array above.
    for (const auto& [name, v] : fields) members.emplace_back(name, value::Value::from_u64(v));
    return value::Value::object(std::move(members));
}

std::string scope_usage_json(const ScopeWork& work) {
    std::string out;
    value::append_compact_json(write_owner_counters(work.usage()), out);
    return out;
}

// The caller measures the elapsed time, as the scope keeps no clock.
std::string scope_work_json(const ScopeWork& work, std::uint64_t elapsed_ms) {
    std::string out;
    value::append_compact_json(work.work(elapsed_ms), out);
    return out;
}

}  // namespace rz::core::snapshot_budget
