// The scans of sources ahead of a grep run's turn: the staging lent to them, the end each
// source's scan leaves for the one after it, a scan ahead with its own query and budget, and
// the rules of what may be scanned ahead and how far; the scan itself (run_ahead_scan) and
// its result taken over at its turn (commit_ahead_scan). The hand-out of the sources to the
// threads is AheadSources'.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/scan/engine/ahead_end.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/client.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

class StreamedScan;
struct StreamedScanDeleter {
    void operator()(StreamedScan* scan) const noexcept;
};

// The staging of sources scanned ahead of their turn: each scans in an arena of its own,
// whose growth the run's owner grants under the run's admission, by the rules of the run's
// own arena, so that the owner's retained cap bounds the run and its scans ahead together.
// What a scan's arena was granted goes back to the owner as its live bytes fall (a long
// line passed) and as its scan ends, all but the staging it still holds, and the rest at
// its turn, whose replay through the run's own arena stands for it. A growth the owner
// refuses waits for scans that run and give room back: a scan waits while another running
// scan does not wait, and once every running one would wait, the latest of them is
// refused, so that its end gives room back and no scan waits on one that waits on it.
// A scan refused is dropped at its turn, and its source scanned then. The run's own growth
// comes first: while it is held (hold_run_growth), no scan ahead asks the owner for more.
struct AheadStaging {
    AheadStaging(snapshot_service::OwnerHandle owner, value::Value context);
    // What the scans ahead may be granted at most (the owner's cap for background work), as
    // the hand-out reckons room.
    const std::uint64_t cap;
    struct Arena {
        std::shared_ptr<ProjectionArena> arena;
        std::shared_ptr<OwnerArenaGrant> grant;  // what the arena holds of the owner
    };
    // The arena of the scan of the run's source at `position`; its growth stops waiting when
    // `cancel` is set or at `deadline_unix_ms`.
    Arena make_arena(const std::shared_ptr<AheadStaging>& self, std::size_t position, CancellationToken cancel,
                     std::uint64_t deadline_unix_ms);
    void started(std::size_t position);
    void ended(std::size_t position);
    // Gives back to the owner all but `bytes` of what a scan's arena holds of it.
    void keep(OwnerArenaGrant& grant, std::uint64_t bytes);
    // What the scans ahead hold of the owner.
    std::uint64_t taken();
    // Until the hold ends, a scan ahead whose arena must grow waits (or, cancelled, is
    // refused); the hold is made once no scan ahead is asking the owner.
    OwnerRoomHold hold_run_growth();
    // With the run's growth held: waits until the scans ahead hold less of the owner than
    // now, true then. False at once when every scan running waits for room (none can give
    // any back but by ending), when none runs, or after `patience` without any given back.
    bool await_give_back(std::chrono::milliseconds patience, const CancellationToken& cancel,
                         std::uint64_t deadline_unix_ms);

private:
    Result<std::uint64_t> grow(std::size_t position, OwnerArenaGrant& granted, std::uint64_t need,
                               std::uint64_t wanted, const CancellationToken& cancel, std::uint64_t deadline_unix_ms);
    void release(std::uint64_t reserved);

    const snapshot_service::OwnerHandle owner_;
    const value::Value context_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t used_ = 0;
    std::set<std::size_t> running_;
    std::set<std::size_t> waiting_;  // the scans waiting for room, by position
    std::size_t run_holds_ = 0;
    std::size_t asking_ = 0;
    std::size_t held_back_ = 0;  // scans whose growth waits for the run's hold to end
};

// A streamed source scanned on a thread of its own before the run reaches it, from the
// state the run had when it was handed out: its query's reducer state, and a budget of its
// own holding what then remained. Its hits are kept, its checkpoint not saved and its build
// lock held until its turn, when commit_ahead_scan either takes its result over (where it
// is what the run's own scan would have found from the run's state then) or drops it.
// Whatever such a scan would change in the state directory beyond its own fresh index
// (removals, a stale checkpoint, an index extended, a Codex rollout, a lock not taken)
// ends it as a scan that waits for its turn.
struct AheadScan {
    AheadScan(const GrepScanEnv& run_env, const ScanBudget& run_budget, std::uint64_t earlier_bytes,
              std::string source_path, std::size_t source_position, std::unique_ptr<HeldHits> held,
              std::shared_ptr<AheadStaging> lent);
    ~AheadScan();
    AheadScan(const AheadScan&) = delete;
    AheadScan& operator=(const AheadScan&) = delete;

    std::string path;
    std::size_t position;
    std::shared_ptr<AheadStaging> staging;
    std::shared_ptr<OwnerArenaGrant> grant;  // what its arena holds of the run's owner
    GrepQuery query;
    ScanBudget budget;
    GrepScanEnv env;
    std::unique_ptr<HeldHits> hits;
    std::vector<std::uint64_t> start_counts;
    std::uint64_t start_items = 0;
    bool start_coverage = true;
    std::uint64_t start_examined = 0;
    std::uint64_t start_searched = 0;
    std::uint64_t start_validated = 0;
    std::vector<std::uint64_t> trajectory;
    std::optional<Result<SourceScanStatus>> status;
    std::unique_ptr<StreamedScan, StreamedScanDeleter> scan;
    // The end of the source before it, and its own.
    std::shared_ptr<AheadEnd> before;
    std::shared_ptr<AheadEnd> end;
    // The stripe of the build lock it holds, -1 for none: the run's own lock or sweep on it
    // drops this scan.
    std::atomic<std::int64_t> stripe{-1};
    // Its source's key, set before `stripe`, when the build lock made its index directory:
    // the one the run's sweeps leave to it.
    std::string fresh_index_key;
    // A large source not scanned ahead whole is scanned ahead only where its checkpoint
    // answers it whole (a layer resumed, nothing past it to read): anything else waits for
    // its turn, which reads it on the pool.
    bool resume_only = false;
};

// Sources are read ahead of their turn for the run's own scan only where the run is sure to
// come to them and to read them whole: no pattern is capped (a cap may be reached inside any
// source), and the sources in flight, the one at its turn among them, fit together in
// ahead_room. Under a cap, sources are still scanned ahead on threads of their own within
// the same room, so that all a grep may read, what it throws away included, stays within
// its read budgets; what they read is charged only at a turn that takes it over.
bool may_open_ahead(const GrepQuery& query);
// What the state directory keeps of the source under the query's key: nothing (its scan
// streams it from its start), a checkpoint, or a checkpoint whose index is there too (a query
// new to the source is then served from it, reading only the blocks that may match).
enum class StoredSource : std::uint8_t { none, checkpoint, index };
StoredSource stored_source(const GrepScanEnv& env, const std::string& path);
// The bytes of sources in flight that no budget can stop the run inside: the remaining
// source read, and the remaining read halved (the bytes a source's events match are read
// bytes too, at most about its own), each less a checkpoint's read; the remaining events (a
// line of at least two bytes parses to at most one event, examined once); and the room the
// output left would take at the rate the run has printed so far, less what the scans ahead
// that were dropped have read already (`dropped_reads`).
std::uint64_t ahead_room(const ScanBudget& budget, std::uint64_t dropped_reads);

// On the scan's own thread, with the env and budget made for it.
void run_ahead_scan(AheadScan& ahead);
// The source's turn: its result, taken over into the run's query, budget, output and
// checkpoint; none when it cannot stand (the source is then scanned again, on the run's
// state). `ahead` is spent either way.
std::optional<Result<SourceScanStatus>> commit_ahead_scan(AheadScan& ahead, GrepScanEnv& env, ScanBudget& budget);

}  // namespace rz::core::scan
