// The bounds every snapshot request carries: its seven limits, its deadline and the
// readers of required members with their uniform texts; the liveness check before each
// budgeted step; the canonical path of a source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status/limits.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_budget {


// The request's `limits` and the `deadline_unix_ms` beside them. Bounds are the request
// schema's; the reader checks presence and type only.
using status::Limits;
static_assert(Limits{}.deadline_unix_ms == status::kNoDeadline);

// "missing limits" without the member, else the first "missing count <name>" in member
// order, the deadline last. Zero is read like any count.
status::Result<Limits> read_request_limits(const value::Value& request);
// The same members of a document the `scope_limits` schema passed, {"limits": {...},
// "deadline_unix_ms": n}, whose counts are the schema's integers however written (2.0e2
// is 200). The validation guarantees every member, so a missing or non-integer one is a
// broken invariant ("validated scope limits", "validated integer", "validated deadline"),
// never an error of the caller.
status::Result<Limits> read_validated_limits(const value::Value& document);
Limits read_scope_limits(const value::Value& document);
// The seven limits as a request's `limits` or a reservation's `remaining_work` carries
// them: {"max_read_bytes": n, ...} in limit order (the deadline is not one of them).
value::Value write_scan_limits(const Limits& limits);

// A member holding a non-negative integer of at most 64 bits, written without fraction or
// exponent; anything else (or a non-object) is "missing count <name>" (invalid_request).
status::Result<std::uint64_t> read_required_count(const value::Value& object, std::string_view name);
// A string member, borrowed from the value; else "missing string <name>" (invalid_request).
status::Result<std::string_view> read_required_str(const value::Value& object, std::string_view name);
// The same member, or none; and the error for its absence, for readers that keep the
// member and answer its absence later.
std::optional<std::string_view> find_str(const value::Value& object, std::string_view name);
status::Result<std::string_view> required_str(std::optional<std::string_view> text, std::string_view name);
// The same readers under the names the owned projection code uses.
inline status::Result<std::uint64_t> require_count_field(const value::Value& object, std::string_view name) {
    return read_required_count(object, name);
}
inline status::Result<std::string_view> require_str_field(const value::Value& object, std::string_view name) {
    return read_required_str(object, name);
}

// "projection metadata and counters must be objects" unless the value is an object.
status::Result<support::Unit> require_projection_objects(const value::Value& v);

inline constexpr std::uint64_t kDefaultMaxPreparedDiskBytes = 2'147'483'648;
// The configuration's `max_prepared_disk_bytes` when it is a non-negative integer, else
// the 2 GiB default (never an error).
std::uint64_t read_max_prepared_disk_bytes(const value::Value& config);

// The liveness check before each budgeted step: cancellation first, then the deadline.

// The canonical absolute path of `path`: a NUL byte is refused with its own text, a path
// of PATH_MAX bytes or more with ENAMETOOLONG before any system call.
support::Result<std::string, support::OsError> resolve_realpath(std::string_view path);

}  // namespace rz::core::snapshot_budget
