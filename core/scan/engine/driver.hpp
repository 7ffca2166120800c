// The scan of one transcript source for a grep run: streamed line by line through the
// window, resumed from its checkpoint when the file and the query are the same, and its
// checkpoint saved again; or, for a Codex rollout and for error and result scans,
// acquired through the snapshot owner and searched whole with every tool result beside
// its call.
#pragma once

#include <cstdint>
#include <memory>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/client.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/limit_request.hpp"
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

// ---- Ahead of a source's turn (the scans ahead themselves: ahead_scan.hpp) ----

// The hits of a source scanned ahead of its turn, kept as printed until its turn.
class HeldHits : public HitSink {
public:
    // Prints what was kept through the run's own output, charged to the run's budget; the
    // number of sources with hits it adds.
    virtual Result<Unit> release(ScanBudget& budget) = 0;
};

// Starts reading sources that come after `paths[current]`, the one about to be scanned, each
// one whose scan will stream it from its start (no checkpoint of it is kept, and it is not
// searched whole); the scan of each takes its reading over. Sources are read ahead while
// what they read stays within SourcePrefetch::next_sources_bytes(), and at most
// kMaxSourcesAhead of them.
void prefetch_sources_ahead(GrepScanEnv& env, const ScanBudget& budget, const std::vector<std::string>& paths,
                            std::size_t current);

}  // namespace rz::core::scan
