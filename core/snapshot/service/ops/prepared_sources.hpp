// Preparing the facts of one graph source or root: the owner's in-memory prepared facts
// first, then an entry of the prepared-facts disk cache, else an acquisition of the source
// through the owner's own acquire (or, for a root, the computation over its leased
// snapshot). Facts are handed out as the caller's ledger hold of them (RetainedFacts).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/discovery/walk.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// {"id": "native", "version": "1"}: the classifier of every graph source's facts.
const value::Value& native_classifier();

struct ReadyFacts {
    RetainedFacts facts;
    bool memory_hit = false;
};

// A prepared source: ready facts, or the reservation of an acquisition still running.
struct PreparedSource {
    SourceIdentity identity;
    std::optional<ReadyFacts> ready;
    std::optional<std::string> pending_reservation;
};

// The code of "prepared_cache_read_limit" (incomplete): a disk entry larger than what the
// caller may still read, which the warming steps tell apart from other incomplete stops.
inline constexpr status::ErrorCode kPreparedCacheReadLimit{"prepared_cache_read_limit"};

// The facts of a graph source at `path` (its status taken by the caller), lowering the
// limits' max_source_read_bytes and max_events by what it spends. With `bounded`, a disk
// entry larger than `read_allowance` is "prepared_cache_read_limit" (incomplete) and what
// is read is charged to max_source_read_bytes.
status::Result<PreparedSource> prepare_graph_source(SnapshotOwner& owner, std::string_view path,
                                                                   const struct stat& status,
                                                                   const snapshot_budget::CallContext& context,
                                                                   snapshot_budget::Limits& limits,
                                                                   bool bounded, std::uint64_t read_allowance,
                                                                   const status::CancellationToken& cancel,
                                                                   snapshot_budget::OwnerCounters& counters);

// One more preparation call on a pending source's reservation.
status::Result<PreparedSource> continue_pending_source(SnapshotOwner& owner, std::string_view path,
                                                                      const SourceIdentity& identity,
                                                                      const std::string& reservation_id,
                                                                      const snapshot_budget::CallContext& context,
                                                                      snapshot_budget::Limits& limits,
                                                                      const status::CancellationToken& cancel,
                                                                      snapshot_budget::OwnerCounters& counters);

// The facts of a leased root for the classifier: memory, disk (bounded as above), else
// computed from the snapshot and written to the disk cache.
status::Result<RetainedFacts> load_root_facts(SnapshotOwner& owner, const SnapshotHandle& root,
                                                           const value::Value& classifier,
                                                           const snapshot_budget::CallContext& context, bool bounded,
                                                           std::uint64_t read_allowance,
                                                           const status::CancellationToken& cancel,
                                                           snapshot_budget::OwnerCounters& counters);

// The facts of the part of a snapshot the selectors pick (empty array: all of it).
status::Result<snapshot_records::PreparedFacts> compute_snapshot_facts(
    const Snapshot& snapshot, const value::Value& selectors, const snapshot_budget::Limits& limits,
    const status::CancellationToken& cancel);

// The snapshot's accounted bytes: its rows' recorded sizes, and never less than the
// predicted facts of the whole snapshot, so that the facts of any part of it fit in them.
std::uint64_t measure_snapshot_bytes(const Snapshot& snapshot);

// Drops a load reservation a pending source still held (under the state lock).
void drop_pending_reservation(SnapshotOwner& owner, std::string_view reservation_id);

// The listing of the directory at `path` (its canonical path, checked against the
// authority), opened without following a link and only when it is still the directory
// whose status the check took; else "prepared graph sidechain membership changed"
// (changed). Its entries are read one at a time, within the reader's budget.
status::Result<discovery::DirListing> open_checked_directory(const std::string& path,
                                                                            const struct stat& checked);

}  // namespace rz::core::snapshot_service
