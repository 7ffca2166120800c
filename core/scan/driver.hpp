// The scan of one transcript source for a grep run: streamed line by line through the
// window, resumed from its checkpoint when the file and the query are the same, and its
// checkpoint saved again; or, for a Codex rollout and for error and result scans, read
// whole and searched with every tool result beside its call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/scan/budget.hpp"
#include "core/scan/grep.hpp"
#include "core/scan/stream.hpp"
#include "core/scan_index/store.hpp"

namespace rz::core::scan {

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
};

// Set on every hit the source's sink renders: the source's stream identity.
std::string stream_identity(const SourceIdentity& id);
std::string source_revision(const SourceIdentity& id);

SnapshotResult<SourceScanStatus> run_grep_scan(GrepScanEnv& env, ScanBudget& budget, const std::string& path);

// Every event of a whole transcript searched in order with context ranges, the tool names
// and tool results of the transcript at hand (the in-memory search of a read snapshot).
struct LoadedGrepResult {
    std::vector<std::pair<std::vector<std::uint64_t>, std::uint64_t>> hits;  // ids, event index
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;             // [start, end)
    ToolNamesMap names;
    ToolResultsMap results;
    bool saturated = false;
    bool complete = false;
};
SnapshotResult<LoadedGrepResult> grep_loaded_events(GrepQuery& query, std::span<const model::TranscriptEvent> events,
                                                    ScanBudget& budget, const CancellationToken& cancel);

}  // namespace rz::core::scan
