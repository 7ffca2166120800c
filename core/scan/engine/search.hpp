// The search of one command-line grep run: its work limits resolved from what was given
// and the owner's scan defaults, its sources discovered and scanned one after another
// (each streamed, resumed or searched whole by run_grep_scan), or the lines of a corpus
// extract; what stopped it, if anything, is its outcome. What the run prints is its
// caller's: hits go to the sinks it lends, and the summary and closing status are its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/discovery.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/limit_request.hpp"
#include "core/scan/engine/source_sinks.hpp"
#include "core/status/limits.hpp"

namespace rz::core::scan {

// ---- Work limits ----

struct ResolvedScanLimits {
    status::Limits limits;
    std::uint64_t timeout_ms = 0;
    // A run refuses any limit of 0 before a budget exists.
    bool any_zero() const noexcept;
};

// Each absent limit takes the scan default of an owner built from an empty configuration;
// the source read defaults to the resolved read, and items to the resolved events.
ResolvedScanLimits resolve_scan_limits(const ScanLimitRequest& request);

// How long a transcript search's freed pages stay committed. The scan's pool gathers,
// parses, projects and indexes lines of many MB: freed at once, every such buffer went
// back to the system and the next was faulted in again page by page, a quarter of a cold
// search's CPU time. Measured over a 2.2 GB corpus on 6 threads, 100 ms kept about 70 MB
// more at the peak than 0 and took page faults from 1.8 M to 0.55 M; once the parse kept
// its own rows' memory, 20 ms held the peak to 370-460 MiB where 100 ms reached 430-530,
// for 0.21 M faults against 0.12 M and no time that stood out of the noise.
inline constexpr long kScanFreedPagesDelayMs = 20;

// ---- Outcome ----

// A run that ended at a result limit: every capped pattern reached its cap, or a cap dropped
// a match; where the last source's tool names were resolved only through a byte, that byte.
struct ResultLimit {
    std::optional<std::uint64_t> names_resolved_through;
    bool operator==(const ResultLimit&) const = default;
};

struct ScanOutcome {
    std::optional<std::string> reason;
    std::uint64_t selected_sources = 0;
    std::uint64_t available_sources = 0;
    ScanCounts progress;
    bool complete = false;
    std::optional<ScanStopReason> stop;
    // Set with the reason it reads as ("result_limit", then "; tool names resolved through
    // byte {}" where names_resolved_through is set).
    std::optional<ResultLimit> result_limit;
    // The system's error where a thread to scan on could not start: every source was then
    // scanned in its turn.
    std::optional<std::string> threads_refused;
    void stop_at_result_limit(ResultLimit limit);
};

// The outcome of a run that `error` stopped: its reason and stop reason, and the counts so far.
ScanOutcome stopped_outcome(const ScanBudget& budget, Error error);

// ---- Transcripts ----

// Discovers the selection's sources and scans them in order under `env` (its query,
// store, structured flag and client; its sink is set per source), until every capped
// pattern reached its cap, a stop, or the last source. The outcome's progress is left to
// the caller, which may still charge output.
ScanOutcome search_transcripts(GrepScanEnv& env, ScanBudget& budget, const ScanSourceSelection& selection,
                               SourceDiscoverer& discoverer, SourceSinks& sinks);

// ---- Corpus extract ----

// A matching line of an extract, borrowed for the call.
struct CorpusHit {
    std::string_view path;
    std::uint64_t line_number = 0;  // from 1
    std::string_view text;          // without its line ending
    const std::vector<std::uint64_t>* pattern_ids = nullptr;
};

// Where the matching lines of an extract go: rendered as the raw line or, structured, as
// a hit record, then charged and written.
class CorpusLines {
public:
    virtual ~CorpusLines() = default;
    virtual bool structured() const noexcept = 0;
    virtual Result<Unit> write_corpus_hit(const CorpusHit& hit, ScanBudget& budget) = 0;
};

// One source of the run: the extract at `path`, streamed line by line, every line one
// search unit of `query`. The outcome counts one selected and available source.
ScanOutcome search_corpus_extract(GrepQuery& query, const std::string& path, ScanBudget& budget, CorpusLines& lines);

}  // namespace rz::core::scan
