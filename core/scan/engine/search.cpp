// The steps of a grep run that are the engine's, not the command line's: limits resolved from
// the owner's scan defaults, discovery, the per-source loop and the corpus extract's search.
#include "core/scan/engine/search.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/scan/engine/ahead_sources.hpp"
#include "core/scan/engine/source.hpp"
#include "core/scan/engine/scan_pool.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/accounting.hpp"
#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

using support::saturating_add;
using support::saturating_mul;

// ---- Work limits ----

bool ResolvedScanLimits::any_zero() const noexcept {
    // Items are not tested because resolve_scan_limits sets them equal to the events, so a zero
    // there already shows as zero events.
    const auto& l = limits;
    return l.max_read_bytes == 0 || l.max_source_read_bytes == 0 || l.max_events == 0 || l.max_output_bytes == 0 ||
           l.max_discovery_entries == 0 || l.max_sources == 0 || timeout_ms == 0;
}

// Only an absent value takes a default. An explicit 0 is kept as it is, which is what lets
// any_zero find it afterwards.
ResolvedScanLimits resolve_scan_limits(const ScanLimitRequest& o) {
    const snapshot_service::OwnerSettings defaults{};
    ResolvedScanLimits r;
    auto& l = r.limits;
    l.max_read_bytes = o.max_read_bytes.value_or(defaults.max_scan_read_bytes);
    // This reads the line above, so the run's read limit has to be resolved first. With a
    // requested read of 1000 and no source read, a source may use 1000 as well; a given source
    // read is taken even if it is larger.
    l.max_source_read_bytes = o.max_source_read_bytes.value_or(l.max_read_bytes);
    l.max_events = o.max_events.value_or(defaults.max_scan_events);
    l.max_items = l.max_events;
    l.max_output_bytes = o.max_output_bytes.value_or(defaults.max_projection_bytes);
    l.max_discovery_entries = o.max_discovery_entries.value_or(defaults.max_scan_discovery_entries);
    l.max_sources = o.max_sources.value_or(defaults.max_scan_sources);
    r.timeout_ms = o.timeout_ms.value_or(defaults.max_preparation_ms);
    return r;
}

// ---- Outcome ----

void ScanOutcome::stop_at_result_limit(ResultLimit limit) {
    // The complete flag is left untouched, so it stays false on a fresh outcome. With names
    // resolved through byte 4096 the reason reads "result_limit; tool names resolved through byte
    // 4096".
    reason = "result_limit";
    if (limit.names_resolved_through)
        *reason += "; tool names resolved through byte " + std::to_string(*limit.names_resolved_through);
    result_limit = limit;
}

// The outcome starts fresh, so its source counts are zero and a caller that already knows them has
// to put them back. The counts are copied from the budget as they stand at the stop.
ScanOutcome stopped_outcome(const ScanBudget& budget, Error error) {
    ScanOutcome out;
    auto c = classify_scan_stop(budget, std::move(error));
    out.reason = std::move(c.message);
    out.stop = c.reason;
    out.progress = budget.counts;
    return out;
}

// ---- Transcripts ----

namespace {

// For each source, the sizes of those after it added up: what the run may still read once
// it is past that source (a source it cannot stat counts nothing: it is not read either).
std::vector<std::uint64_t> later_source_bytes(const std::vector<std::string>& paths) {
    // The walk goes from the last source to the first, so one pass is enough. Sizes of 10, 20 and
    // 30 give 50, 30 and 0, because each entry is stored before its own source's size is added to
    // the sum.
    std::vector<std::uint64_t> later(paths.size(), 0);
    std::uint64_t sum = 0;
    for (std::size_t i = paths.size(); i-- > 0;) {
        later[i] = sum;
        struct stat st {};
        if (::stat(paths[i].c_str(), &st) == 0 && st.st_size > 0)
            sum = saturating_add(sum, static_cast<std::uint64_t>(st.st_size));
    }
    return later;
}

// How the run ends after the sources: none while it goes on.
struct SourceEnd {
    // At most one of the two is set. A failure replaces the whole outcome in search_transcripts,
    // while ended means that scan_one_source has already written the result into the outcome.
    std::optional<Error> failure;
    bool ended = false;
};

// Scans source i, either by committing a scan made ahead or directly on this thread. An empty
// SourceEnd tells the loop to go on to the next source.
SourceEnd scan_one_source(GrepScanEnv& env, ScanBudget& budget, const std::vector<std::string>& paths, std::size_t i,
                          SourceSinks& sinks, ScanOutcome& outcome, AheadSources* ahead,
                          const std::vector<std::uint64_t>& later_bytes) {
    const std::string& path = paths[i];
    // The check comes before the count goes up, so with a limit of 2 the third source stops the
    // run and is not counted.
    if (budget.counts.sources >= budget.limits.max_sources)
        return {scan_stop_error(budget, ScanStopReason::sources), false};
    budget.counts.sources += 1;
    // The sums are an empty vector when the run does not read ahead, and the index test then makes
    // this 0.
    budget.later_source_bytes = i < later_bytes.size() ? later_bytes[i] : 0;
    // The sink has to be in env before either path below, since both commit_ahead_scan and
    // run_grep_scan are handed env to report through.
    env.sink = &sinks.sink_for(path, generation_at_take(path));
    std::optional<Result<SourceScanStatus>> scanned;
    if (ahead != nullptr) {
        // Filling comes before taking, so that source i can be among the scans made ahead. When
        // take still yields nothing, scanned stays empty and the direct scan below does the work.
        ahead->fill(i);
        // One that cannot stand is dropped (its lock and index files given back) before the
        // source is scanned again.
        if (auto made = ahead->take(i)) {
            // There are three outcomes here. An empty optional means the scan ahead cannot be
            // used, and the source is scanned again below. A success is retired. An error is kept
            // as this source's result and leads to no second scan.
            scanned = commit_ahead_scan(*made, env, budget);
            if (!scanned) ahead->dropped(*made);
            if (scanned && scanned->ok()) ahead->retire(std::move(made));
        }
    } else {
        // The sources after this one are read ahead while it is scanned.
        prefetch_sources_ahead(env, budget, paths, i);
    }
    // Reached without a result when there are no scans ahead, when none was ready for this source,
    // or when the one made was dropped.
    if (!scanned) scanned = run_grep_scan(env, budget, path);
    // Told of a success from either path, committed or direct, and before the status is moved out
    // of scanned.
    if (ahead != nullptr && scanned->ok()) ahead->finished(i, *env.query);
    auto status = std::move(*scanned);
    if (!status.ok()) {
        Error e = std::move(status).error();
        // Of the errors a source can end with, only this kind gets the path added, so that the
        // message says which source met the limit.
        if (e.kind == ErrorKind::source_limit) e.message += ": " + path;
        return {std::move(e), false};
    }
    if (status->status == SourceStatus::go_on) return {};
    // A stop still counts as a complete run when nothing was left to search. With three sources, a
    // stop at index 2 whose source was searched to its end is complete, while the same stop at
    // index 1 is a result limit.
    if (status->complete_source && i + 1 == paths.size()) {
        outcome.complete = true;
    } else {
        outcome.stop_at_result_limit(status->status == SourceStatus::stopped_names
                                         ? ResultLimit{status->resolved_through}
                                         : ResultLimit{});
    }
    return {std::nullopt, true};
}

}  // namespace

// Discovers the sources, decides whether scans run ahead, then scans in path order until one
// source fails or ends the run. The ending is worked out after the block, once the scans ahead
// have been destroyed.
ScanOutcome search_transcripts(GrepScanEnv& env, ScanBudget& budget, const ScanSourceSelection& selection,
                               SourceDiscoverer& discoverer, SourceSinks& sinks) {
    Result<DiscoveredSources> discovered = discover_scan_sources(budget, selection, discoverer);
    if (!discovered.ok()) return stopped_outcome(budget, std::move(discovered).error());
    const auto& sources = discovered.value();
    ScanOutcome outcome;
    outcome.selected_sources = sources.paths.size();
    outcome.available_sources = sources.total;
    SourceEnd end;
    {
        const GrepQuery& query = *env.query;
        // A query that selects on errors or asks for results is not streamed, so it neither starts
        // the pool nor scans ahead.
        const bool streamed = !query.options.errors && !query.options.with_result;
        // A thread the system refuses, of the pool or of the scans ahead, leaves every source
        // to its turn on the run's own thread, with the same results.
        if (streamed) outcome.threads_refused = start_scan_pool();
        const std::size_t threads = std::min(scan_workers(), kMaxSourcesScannedAhead);
        // Declared before the loan below, which may refer to it. Locals are destroyed in reverse
        // order, so the loan ends while the scans ahead still exist.
        std::optional<AheadSources> ahead;
        // Scans ahead stage what the run's owner grants: a run without one scans each source in
        // its turn.
        if (threads > 0 && sources.paths.size() > 1 && streamed && budget.owner && SourcePrefetch::usable()) {
            // If construction throws, the optional stays empty, and the loop below passes a null
            // pointer and scans each source in its turn. The message replaces one the pool may
            // have left.
            try {
                ahead.emplace(env, budget, sources.paths, sinks, threads);
            } catch (const std::system_error& e) {
                outcome.threads_refused = e.code().message();
            }
        }
        // The scans ahead are what the run lends the store and its staging; without them, nothing.
        const RunLent lent(budget, ahead ? static_cast<ScanRun&>(*ahead) : ScanRun::none());
        const std::vector<std::uint64_t> later = env.read_ahead ? later_source_bytes(sources.paths)
                                                                : std::vector<std::uint64_t>{};
        for (std::size_t i = 0; i < sources.paths.size() && !end.failure && !end.ended; ++i)
            end = scan_one_source(env, budget, sources.paths, i, sinks, outcome, ahead ? &*ahead : nullptr, later);
    }
    if (end.failure) {
        // stopped_outcome builds a new outcome, so the source counts and the refused thread's
        // message are saved here and copied back.
        const auto keep = outcome;
        outcome = stopped_outcome(budget, std::move(*end.failure));
        outcome.selected_sources = keep.selected_sources;
        outcome.available_sources = keep.available_sources;
        outcome.threads_refused = keep.threads_refused;
    } else if (!end.ended) {
        // No source ended the run, yet matches may have been left out along the way. Only full
        // coverage lets the run claim that it is complete.
        if (env.query->coverage_complete) outcome.complete = true;
        else outcome.stop_at_result_limit(ResultLimit{});
    }
    return outcome;
}

// ---- Corpus extract ----

namespace {

// What has to stay equal between opening and the end of reading for the extract to count as
// unchanged. The change time is compared as well as the modification time, since the latter can be
// set back by a program.
struct ExtractIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    __int128 mtime = 0;
    __int128 ctime = 0;
    bool operator==(const ExtractIdentity&) const = default;
};

// Times become whole nanoseconds: 2 s and 5 ns give 2000000005. The multiplication is done in 128
// bits because 64-bit seconds times a billion may not fit in 64.
ExtractIdentity extract_identity(const struct stat& st) {
    return {static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// One line of the extract; true when every capped pattern has reached its cap.
Result<bool> grep_corpus_line(CorpusLines& lines, GrepQuery& query, const std::string& path,
                              std::uint64_t line_number, std::string_view line, ScanBudget& budget) {
    const auto& cancel = budget.cancel;
    auto hit = RZ_TRY(grep_event_text(query, line, budget, cancel));
    if (!hit.ids.empty()) {
        // An upper estimate taken before anything is written. A 100-byte line with a 20-byte path
        // needs 120 * 6 + 1024 = 1744 bytes when structured and 102 when raw.
        const std::uint64_t need =
            lines.structured() ? saturating_add(saturating_mul(saturating_add(line.size(), path.size()), 6), 1'024)
                               : line.size() + 2;
        if (remaining_scan_budget(budget).remaining.max_output_bytes < need)
            return Error::output_limit("corpus match exceeds remaining output budget");
        // The reservation is held by a local, so it covers the write below and ends when this
        // function returns.
        auto hold = RZ_TRY(reserve_staging_bytes(budget, need, cancel));
        RZ_TRY(charge_scan_work(budget, line.size() + path.size(), 0, cancel));
        RZ_TRY(budget.check_live());
        RZ_TRY(lines.write_corpus_hit(CorpusHit{path, line_number, line, &hit.ids}, budget));
    }
    // A query in which no pattern has a cap returns false here and so reads the extract to its
    // end.
    bool capped = false;
    for (const auto& p : query.patterns) capped = capped || p.max.has_value();
    return capped && patterns_saturated(query);
}

// Streams the extract through its read buffer and a line buffer, both held as staging;
// `whole` is set when every byte was read and the file stayed as it was opened.
class ExtractScan {
public:
    // Keeps references only, so the query, path, budget and sink must outlive the object. It is
    // meant for one run, since the positions and totals are not reset.
    ExtractScan(GrepQuery& query, const std::string& path, ScanBudget& budget, CorpusLines& lines)
        : query_(query), path_(path), budget_(budget), lines_(lines) {}

    Result<Unit> run(bool& whole) {
        RZ_TRY(budget_.check_live());
        // Checked before the file is opened, so a source over the limit costs no open and leaves
        // the counts as they were.
        if (budget_.counts.sources >= budget_.limits.max_sources)
            return scan_stop_error(budget_, ScanStopReason::sources);
        // A FIFO or a device could hold the run past its deadline in a read, or end it with
        // a claim of absence: only a regular file is searched.
        auto opened = support::open_regular_file(path_.c_str());
        if (!opened) {
            if (opened.error().not_regular()) return Error::invalid_request("source must be a regular file");
            return os_error(opened.error().error);
        }
        // The number is copied before the descriptor is moved into its owner below. It is valid
        // only while run is on the stack, because the owner closes it on each way out.
        fd_ = opened->fd.get();
        const support::UniqueFd owned = std::move(opened->fd);
        const ExtractIdentity at_open = extract_identity(opened->status);
        base_ = budget_.counts.source_bytes;
        allowance_ = remaining_scan_budget(budget_).source_room();
        // The buffer is between 1 and 8192 bytes: an allowance of 3000 gives 3000. With no
        // allowance left it is still 1 byte, so an empty file can be searched whole, while
        // read_lines asks for nothing.
        const std::uint64_t cap = std::min<std::uint64_t>(std::max<std::uint64_t>(allowance_, 1), 8'192);
        auto buffer_hold = RZ_TRY(reserve_staging_bytes(budget_, cap, budget_.cancel));
        budget_.counts.sources += 1;
        budget_.counts.source_opens += 1;
        buffer_.assign(static_cast<std::size_t>(cap), '\0');
        const bool stop = RZ_TRY(read_lines(cap));
        // Taken from the open descriptor after the last read, so the comparison concerns the file
        // that was read even if the path now names another.
        struct stat again {};
        if (::fstat(fd_, &again) != 0) return os_error(errno);
        if (stop) {
            // A stop on the very last line still covers the extract: the buffer is used up, the
            // bytes read equal the size at open, and the identity is unchanged. With one line left
            // unread, whole stays false.
            whole = pos_ == have_ && total_ == at_open.size && !(extract_identity(again) != at_open);
            return Unit{};
        }
        // read_lines returns false both at the end of the file and when the allowance is used up.
        // A total below the size at open tells the second case apart, and a partly read last line
        // is then not searched.
        if (total_ < at_open.size) return read_limit_stop(budget_);
        // A last line without a newline is still waiting in line_. Its stop result is not needed,
        // since no data follows.
        if (!line_.empty()) RZ_TRY(finish_line());
        if (!(extract_identity(again) == at_open)) return incomplete_error("corpus changed during scan");
        whole = true;
        return Unit{};
    }

private:
    // Until the end of the data or a stop (true).
    Result<bool> read_lines(std::uint64_t cap) {
        for (;;) {
            RZ_TRY(budget_.check_live());
            if (pos_ == have_) {
                const std::uint64_t left = allowance_ - total_;
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
                ssize_t got = 0;
                if (want > 0) {
                    got = support::read_some(fd_, buffer_.data(), want);
                    if (got < 0) return os_error(errno);
                }
                // Zero comes from the end of the file or from a want of 0, when the allowance is
                // spent. run tells the two apart by total_.
                if (got == 0) return false;
                have_ = static_cast<std::size_t>(got);
                pos_ = 0;
                total_ += static_cast<std::uint64_t>(got);
                // Set from the base rather than added to, so the count is always what the run had
                // before this file plus what was read from it.
                budget_.counts.source_bytes = base_ + total_;
            }
            const void* nl = std::memchr(buffer_.data() + pos_, '\n', have_ - pos_);
            // One past the newline, or the end of the buffer. From "ab\ncd" the first turn takes
            // "ab\n" up to 3; the second finds no newline and keeps "cd" in line_ until more data
            // arrives.
            const std::size_t end = nl ? static_cast<const char*>(nl) - buffer_.data() + 1 : have_;
            const std::uint64_t need = line_.size() + (end - pos_);
            if (need > allowance_) return scan_stop_error(budget_, ScanStopReason::source_read_bytes);
            // The reservation grows by doubling, so a long line does not reserve anew for each
            // buffer: a need of 5000 reserves 8192, or the allowance if that is smaller. The new
            // one is taken before the old is replaced, so both are held for a moment.
            if (need > line_hold_.bytes()) {
                std::uint64_t want = 1;
                while (want < need) want <<= 1;
                want = std::min(want, allowance_);
                auto grown = RZ_TRY(reserve_staging_bytes(budget_, want, budget_.cancel));
                line_hold_ = std::move(grown);
            }
            line_.append(buffer_.data() + pos_, end - pos_);
            pos_ = end;
            if (nl != nullptr && RZ_TRY(finish_line())) return true;
        }
    }

    // Searches the line gathered in line_ and empties it. One newline and then one carriage return
    // are removed, so "ab\r\n" is searched as "ab".
    Result<bool> finish_line() {
        std::string_view text = line_;
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!support::is_valid_utf8(text)) {
            // The index counts bytes from the start of this line, not of the file.
            const std::size_t at = support::first_invalid_utf8(text);
            std::size_t invalid = 1;
            (void)support::utf8_sequence_length(text, at, invalid);
            return incomplete_error("invalid utf-8 sequence of " + std::to_string(invalid) + " bytes from index " +
                                    std::to_string(at));
        }
        RZ_TRY(charge_scan_work(budget_, 0, 1, budget_.cancel));
        // Blank lines are counted too, so the numbers match the file's own lines.
        line_number_ += 1;
        auto stop = RZ_TRY(grep_corpus_line(lines_, query_, path_, line_number_, text, budget_));
        // Cleared only after the search, since text is a view into line_. The reservation is kept
        // for the lines that follow.
        line_.clear();
        return stop;
    }

    GrepQuery& query_;
    const std::string& path_;
    ScanBudget& budget_;
    CorpusLines& lines_;
    int fd_ = -1;
    // The run's source bytes before this file, and below it what this file may still read; both
    // are fixed at the start of run.
    std::uint64_t base_ = 0;
    std::uint64_t allowance_ = 0;
    std::string buffer_;
    // The unread part of the buffer is from pos_ to have_; when the two are equal the next turn
    // reads again.
    std::size_t have_ = 0, pos_ = 0;
    std::uint64_t total_ = 0, line_number_ = 0;
    std::string line_;
    StagingReservation line_hold_;
};

}  // namespace

// On an error only the reason and the stop are filled in, and progress is left at its defaults. A
// scan that covered the whole file is still a result limit when the query's coverage is
// incomplete.
ScanOutcome search_corpus_extract(GrepQuery& query, const std::string& path, ScanBudget& budget, CorpusLines& lines) {
    ScanOutcome outcome;
    outcome.selected_sources = outcome.available_sources = 1;
    bool whole = false;
    auto scanned = ExtractScan(query, path, budget, lines).run(whole);
    if (!scanned.ok()) {
        auto c = classify_scan_stop(budget, std::move(scanned).error());
        outcome.reason = std::move(c.message);
        outcome.stop = c.reason;
    } else if (!whole || !query.coverage_complete) {
        outcome.stop_at_result_limit(ResultLimit{});
    } else {
        outcome.complete = true;
    }
    return outcome;
}

}  // namespace rz::core::scan
