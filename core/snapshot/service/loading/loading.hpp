// The source loading step: one bounded step of a pending load. It checks that the open
// file is still the one opened, then does the first piece of work still outstanding, in a
// fixed order: pin the fence (the committed range's last bytes), check a cached parse,
// locate the window, lift decoded events into the activity index, read and decode new
// bytes, check the fence again, publish. The caller runs it again until the load is
// published or fails; a step never does more than its read, event and admitted-byte
// budgets allow. Lines are read by the parse driver's entry reader.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/service/owner/build_size.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/support/accounting.hpp"
#include "core/support/result.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// The owner keeps the line tokeniser of a step for the next one only while it holds lines of
// at most this many bytes.
inline constexpr std::size_t kHandedTokeniserBytes = std::size_t{256} << 10;

// What one step of a load works on: the open file, the identity recorded when it was
// opened (its `start_offset` is the nominal window start, its `size` the committed
// length), the canonical path, the build and the load's count of admitted bytes.
struct LoadSource {
    int fd = -1;
    const snapshot_prepared::SourceIdentity& identity;
    std::string_view canonical_path;
    SnapshotBuild& build;
    ledger::PendingLoadAccounting& charge;  // the load's staged bytes
};

struct LoadStepBudget {
    std::uint64_t read_bytes = 0;      // bytes the step may read, fence and re-checks included
    std::uint64_t events = 0;          // lines it may decode, events it may lift
    std::uint64_t admitted_bytes = 0;  // bytes a batch of decoded lines may admit
    std::uint64_t deadline_unix_ms = status::kNoDeadline;
    // Events the request may still produce: the bound of a Codex rollout's lowering, which
    // cannot stop part way and so runs whole within one step.
    std::uint64_t lowering_events = support::kU64Max;
};

// "source_read_limit" (incomplete): bytes are needed and the step may read none.
using snapshot_budget::source_read_limit_error;

// The file stem of the path's last component (a name whose only dot leads keeps it),
// invalid UTF-8 replaced.
std::string source_filename(std::string_view path);

// The first n chunks of a list, sharing their rows.
std::vector<EventChunk> clone_chunk_list(const std::vector<EventChunk>& chunks, std::size_t n);

// The rows the last step staged are published into the build's tables as the step commits
// them; this gives the bytes those tables now hold (the build's bytes beyond its base), the
// charge its load keeps between steps.
std::uint64_t publish_prepared_steps(const SnapshotBuild& build);

// One step. Success leaves the build consistent: `build.published` is set once the load
// is done, else more steps are needed. The registry is the thread's scoped tool registry
// for the duration of the step (the previous one is restored afterwards).
status::Result<support::Unit> load_source_step(SnapshotOwner& owner, LoadSource load,
                                                              const LoadStepBudget& budget,
                                                              const snapshot_budget::CallContext& context,
                                                              const status::CancellationToken& cancel,
                                                              snapshot_budget::OwnerCounters& usage,
                                                              const toolcall::ToolRegistryHandle& registry);

// One step of a pending load, for the preparation steps: the caller holds the load's
// "source load" lock, whose progress is `progress`. The load's open source, identity, path,
// staged bytes and registry are used; when the build is published its snapshot becomes
// `progress.snapshot`, and the source kind it found is `progress.source_kind`. A prior
// snapshot is adopted only when offered with its committed bytes
// (`progress.parse.cached`).
status::Result<support::Unit> load_source_step(SnapshotOwner& owner, SourceLoad& load,
                                                              LoadProgress& progress, const LoadStepBudget& budget,
                                                              const snapshot_budget::CallContext& context,
                                                              const status::CancellationToken& cancel,
                                                              snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
