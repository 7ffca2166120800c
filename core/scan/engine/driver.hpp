// The scan of one transcript source for a grep run: streamed line by line through the
// window, resumed from its checkpoint when the file and the query are the same, and its
// checkpoint saved again; or, for a Codex rollout and for error and result scans,
// acquired through the snapshot owner and searched whole with every tool result beside
// its call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/client.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/stream.hpp"
#include "core/scan/index/store.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

class ScanClient;

enum class SourceStatus : std::uint8_t { stopped = 0, stopped_names = 1, go_on = 2 };

struct SourceScanStatus {
    SourceStatus status = SourceStatus::go_on;
    bool complete_source = false;
    std::uint64_t resolved_through = 0;
};

struct GrepScanEnv {
    GrepQuery* query = nullptr;
    const scan_index::CheckpointStore* store = nullptr;  // none: no checkpoints
    bool structured = false;
    HitSink* sink = nullptr;
    ScanClient* client = nullptr;  // the owner's client, for sources searched as acquired snapshots
    // The sources to be scanned next, already being read, in the order they come, and the
    // index in the run's list of the first source not yet considered for reading ahead.
    std::deque<PendingPrefetch> next_sources = {};
    std::size_t ahead_through = 0;
    // Set once a source's checkpoint held no layer of this query: the run's query is then
    // new to the state directory, and a source with a checkpoint but no index is read ahead
    // too, as its scan will stream it from its start.
    bool query_new_to_checkpoints = false;
    // Sources are read and parsed ahead on the parse pool (off: each line is read and parsed
    // when the scan reaches it).
    bool read_ahead = true;
    // The query's event facts, for the threads that parse ahead.
    std::shared_ptr<const EventFactsFn> facts = nullptr;
    std::shared_ptr<const EventFactsFn> index_facts = nullptr;
};

// Set on every hit the source's sink renders: the source's stream identity.
std::string stream_identity(const SourceIdentity& id);
std::string source_revision(const SourceIdentity& id);

Result<SourceScanStatus> run_grep_scan(GrepScanEnv& env, ScanBudget& budget, const std::string& path);

// ---- Sources scanned ahead of their turn ----

// The hits of a source scanned ahead of its turn, kept as printed until its turn.
class HeldHits : public HitSink {
public:
    // Prints what was kept through the run's own output, charged to the run's budget; the
    // number of sources with hits it adds.
    virtual Result<Unit> release(ScanBudget& budget) = 0;
};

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

// The reducer state a source's scan ended with, as the scans after it learn it: set by the
// run once its turn is over, or first by its scan ahead (where that scan stands, the state
// the run will have). A scan ahead whose checkpoint holds query layers, none under the key
// of the state it was handed, waits for its predecessor's end while that one is resumed
// from a layer of its own (a repeated search, whose layers are keyed by the states before);
// a predecessor that streams instead (a query new to the checkpoints) is not waited for.
struct AheadEnd {
    struct State {
        std::vector<std::uint64_t> counts;
        std::uint64_t matched_items = 0;
        bool coverage_complete = true;
    };
    enum class Phase : std::uint8_t { unknown, resumed, streamed, ended };
    void set(const GrepQuery& query);
    void set(State end);
    void mark(Phase phase);
    // The end once known; none when the predecessor streams, or `cancel` is set first.
    std::optional<State> wait(const CancellationToken& cancel);
    // The end if it is known now; whether the predecessor streams.
    std::optional<State> known();
    bool streams();

    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::unknown;
    std::optional<State> state;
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

// Sources are opened and read ahead of their turn only where the run is sure to come to
// them and to read them whole, so that a grep reads and opens on any number of threads what
// it does on one: no pattern is capped (a cap may be reached inside any source), and the
// sources in flight, the one at its turn among them, fit together in ahead_room.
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
// Starts reading sources that come after `paths[current]`, the one about to be scanned, each
// one whose scan will stream it from its start (no checkpoint of it is kept, and it is not
// searched whole); the scan of each takes its reading over. Sources are read ahead while
// what they read stays within SourcePrefetch::next_sources_bytes(), and at most
// kMaxSourcesAhead of them: a run of small sessions keeps the pool busy across their
// starts, a large one reads ahead no more than two would.
void prefetch_sources_ahead(GrepScanEnv& env, const ScanBudget& budget, const std::vector<std::string>& paths,
                            std::size_t current);
inline constexpr std::size_t kMaxSourcesAhead = 8;

}  // namespace rz::core::scan
