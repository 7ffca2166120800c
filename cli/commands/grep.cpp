// The grep subcommand: a bounded scan of transcripts (or of a corpus extract) for one or
// more patterns under seven work limits and a deadline, with checkpoints in the private
// scan state directory, closing with a summary and an exit status that keeps matches, no
// matches, usage errors and incomplete scans apart.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands/grep_output.hpp"
#include "cli/commands/grep_patterns.hpp"
#include "cli/commands/runners.hpp"
#include "cli/lib/ctrlc.hpp"
#include "cli/lib/run.hpp"
#include "cli/target/target.hpp"
#include "core/render/event_line.hpp"
#include "core/scan/engine/client.hpp"
#include "core/scan/engine/discovery.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/support/accounting.hpp"
#include "core/support/allocation.hpp"
#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"

namespace rz::cli {

namespace {

using core::support::saturating_add;
using core::support::saturating_mul;
using core::support::Unit;
using scan::ScanBudget;
using scan::Error;
using scan::ErrorKind;
using scan::Result;

constexpr std::string_view kUsage = "tc-transcript grep [OPTIONS] PATTERN [PATHS]...";
constexpr std::string_view kCommand = "tc-transcript grep";

constexpr std::uint64_t kDefaultReadBytes = 1'099'511'627'776;
constexpr std::uint64_t kDefaultEvents = 4'294'967'296;
constexpr std::uint64_t kDefaultOutputBytes = 16'777'216;
constexpr std::uint64_t kDefaultDiscoveryEntries = 1'048'576;
constexpr std::uint64_t kDefaultSources = 1'048'576;
constexpr std::uint64_t kDefaultTimeoutMs = 120'000;
// How long a grep's freed pages stay committed: measured over a 2.2 GB corpus, 100 ms kept
// about 70 MB more at the peak and took page faults from 1.8 M to 0.55 M; 1 s kept 230 MB
// more for 0.24 M.
constexpr long kFreedPagesDelayMs = 100;

// Clears the registered token on every way out.
struct ScanCancellationScope {
    explicit ScanCancellationScope(const scan::CancellationToken& token) { register_scan_cancellation(token); }
    ~ScanCancellationScope() { clear_scan_cancellation(); }
    ScanCancellationScope(const ScanCancellationScope&) = delete;
    ScanCancellationScope& operator=(const ScanCancellationScope&) = delete;
};

void producer_anchor() {}

// The build that writes checkpoints: the version, then the size and modification time of
// the module this code was loaded from (not the host program, which stays the same when
// the module is rebuilt).
std::string producer_identity() {
    std::string file = "/proc/self/exe";
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&producer_anchor), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0')
        file = info.dli_fname;
    struct stat st {};
    std::string out = cli_version();
    if (::stat(file.c_str(), &st) != 0) return out + " 0 0.0";
    out += ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec);
    return out;
}

struct ResolvedLimits {
    rz::core::status::Limits limits;
    std::uint64_t timeout_ms = 0;
};

ResolvedLimits resolve_limits(const ScanOptions& o) {
    ResolvedLimits r;
    auto& l = r.limits;
    l.max_read_bytes = o.max_read_bytes.value_or(kDefaultReadBytes);
    l.max_source_read_bytes = o.max_source_read_bytes.value_or(l.max_read_bytes);
    l.max_events = o.max_events.value_or(kDefaultEvents);
    l.max_items = l.max_events;
    l.max_output_bytes = o.max_output_bytes.value_or(kDefaultOutputBytes);
    l.max_discovery_entries = o.max_discovery_entries.value_or(kDefaultDiscoveryEntries);
    l.max_sources = o.max_sources.value_or(kDefaultSources);
    r.timeout_ms = o.timeout_ms.value_or(kDefaultTimeoutMs);
    return r;
}

bool any_zero(const ResolvedLimits& r) {
    const auto& l = r.limits;
    return l.max_read_bytes == 0 || l.max_source_read_bytes == 0 || l.max_events == 0 || l.max_output_bytes == 0 ||
           l.max_discovery_entries == 0 || l.max_sources == 0 || r.timeout_ms == 0;
}

ScanOutcome failed_outcome(const ScanBudget& budget, Error error) {
    ScanOutcome out;
    auto c = scan::classify_scan_stop(budget, std::move(error));
    out.reason = std::move(c.message);
    out.stop = c.reason;
    out.progress = budget.counts;
    return out;
}

GrepRenderOptions render_options(const Grep& args) {
    return GrepRenderOptions{args.context, args.width, args.uuids, args.with_result, args.json, args.scan_json};
}

std::int32_t pattern_failure(const Grep& args, ScanBudget& budget, const ResolvedLimits& r, Error error,
                             std::size_t patterns) {
    if (error.kind == ErrorKind::invalid_request) return print_usage_error(kUsage, kCommand, error.message);
    auto output = open_grep_output(args.scan_json, r.timeout_ms, budget, render_options(args));
    if (!output) return kExitFailure;
    ScanOutcome outcome = failed_outcome(budget, std::move(error));
    return finish_grep_output(*output, outcome, std::vector<std::uint64_t>(patterns, 0));
}

// ---- Corpus mode ----

struct ExtractIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    __int128 mtime = 0;
    __int128 ctime = 0;
    bool operator==(const ExtractIdentity&) const = default;
};

ExtractIdentity extract_identity(const struct stat& st) {
    return {static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size),
            static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// One line of the extract; true when every capped pattern has reached its cap.
Result<bool> grep_corpus_line(GrepOutput& output, scan::GrepQuery& query, const std::string& path,
                                      std::uint64_t line_number, std::string_view line, ScanBudget& budget) {
    const auto& cancel = budget.cancel;
    auto hit = RZ_TRY(scan::grep_event_text(query, line, budget, cancel));
    if (!hit.ids.empty()) {
        const std::uint64_t need =
            output.structured ? saturating_add(saturating_mul(saturating_add(line.size(), path.size()), 6), 1'024)
                              : line.size() + 2;
        if (scan::remaining_scan_budget(budget).remaining.max_output_bytes < need)
            return Error::output_limit("corpus match exceeds remaining output budget");
        auto hold = RZ_TRY(scan::reserve_staging_bytes(budget, need, cancel));
        RZ_TRY(scan::charge_scan_work(budget, line.size() + path.size(), 0, cancel));
        std::string text;
        if (output.structured) {
            text = "{\"path\":";
            core::support::write_json_string_plain(text, path_text(path), true);
            text += ",\"line\":" + std::to_string(line_number) + ",\"text\":";
            core::support::write_json_string_plain(text, line, true);
            text += ",\"pattern_ids\":[";
            for (std::size_t i = 0; i < hit.ids.size(); ++i) {
                if (i) text += ',';
                text += std::to_string(hit.ids[i]);
            }
            text += "]}";
        } else {
            text = std::string(line);
        }
        RZ_TRY(budget.check_live());
        RZ_TRY(output.charge_output_line(text, budget));
    }
    bool capped = false;
    for (const auto& p : query.patterns) capped = capped || p.max.has_value();
    return capped && scan::patterns_saturated(query);
}

std::int32_t run_corpus_mode(const Grep& args, const ResolvedLimits& r,
                             const core::snapshot_service::OwnerHandle& owner, const scan::CancellationToken& token) {
    ScanBudget budget = scan::make_cli_scan_claimant(owner, r.limits, scan::scan_deadline_after(r.timeout_ms), token);
    auto compiled = build_grep_patterns(args, budget, token);
    if (!compiled.ok()) return pattern_failure(args, budget, r, std::move(compiled).error(), 1 + args.patterns.size());
    scan::GrepQuery query = std::move(compiled).value();
    auto output = open_grep_output(args.scan_json, r.timeout_ms, budget, render_options(args));
    if (!output) return kExitFailure;
    const std::string path = *args.corpus;
    ScanOutcome outcome;
    outcome.selected_sources = outcome.available_sources = 1;
    bool whole = false;
    const auto scan_extract = [&]() -> Result<Unit> {
        RZ_TRY(budget.check_live());
        if (budget.counts.sources >= budget.limits.max_sources)
            return scan::scan_stop_error(budget, scan::ScanStopReason::sources);
        // A FIFO or a device could hold the run past its deadline in a read, or end it with a
        // claim of absence: only a regular file is searched.
        auto opened = core::support::open_regular_file(path.c_str());
        if (!opened) {
            if (opened.error().not_regular())
                return Error::invalid_request("source must be a regular file");
            return scan::os_error(opened.error().error);
        }
        const int fd = opened->fd.get();
        const core::support::UniqueFd owned = std::move(opened->fd);
        const ExtractIdentity at_open = extract_identity(opened->status);
        const std::uint64_t base = budget.counts.source_bytes;
        const std::uint64_t allowance = scan::remaining_scan_budget(budget).source_room();
        const std::uint64_t cap = std::min<std::uint64_t>(std::max<std::uint64_t>(allowance, 1), 8'192);
        auto buffer_hold = RZ_TRY(scan::reserve_staging_bytes(budget, cap, budget.cancel));
        budget.counts.sources += 1;
        budget.counts.source_opens += 1;
        std::string buffer(static_cast<std::size_t>(cap), '\0');
        std::size_t have = 0, pos = 0;
        std::uint64_t total = 0, line_number = 0;
        std::string line;
        scan::StagingReservation line_hold;
        bool stop = false;
        const auto finish_line = [&]() -> Result<bool> {
            std::string_view text = line;
            if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (!core::support::is_valid_utf8(text)) {
                const std::size_t at = core::support::first_invalid_utf8(text);
                std::size_t invalid = 1;
                (void)core::support::utf8_sequence_length(text, at, invalid);
                return scan::incomplete_error("invalid utf-8 sequence of " + std::to_string(invalid) +
                                              " bytes from index " + std::to_string(at));
            }
            RZ_TRY(scan::charge_scan_work(budget, 0, 1, budget.cancel));
            line_number += 1;
            auto s = RZ_TRY(grep_corpus_line(*output, query, path, line_number, text, budget));
            line.clear();
            return s;
        };
        for (;;) {
            RZ_TRY(budget.check_live());
            if (pos == have) {
                const std::uint64_t left = allowance - total;
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
                ssize_t got = 0;
                if (want > 0) {
                    got = core::support::read_some(fd, buffer.data(), want);
                    if (got < 0) return scan::os_error(errno);
                }
                if (got == 0) break;
                have = static_cast<std::size_t>(got);
                pos = 0;
                total += static_cast<std::uint64_t>(got);
                budget.counts.source_bytes = base + total;
            }
            const void* nl = std::memchr(buffer.data() + pos, '\n', have - pos);
            const std::size_t end = nl ? static_cast<const char*>(nl) - buffer.data() + 1 : have;
            const std::uint64_t need = line.size() + (end - pos);
            if (need > allowance) return scan::scan_stop_error(budget, scan::ScanStopReason::source_read_bytes);
            if (need > line_hold.bytes()) {
                std::uint64_t want = 1;
                while (want < need) want <<= 1;
                want = std::min(want, allowance);
                auto grown = RZ_TRY(scan::reserve_staging_bytes(budget, want, budget.cancel));
                line_hold = std::move(grown);
            }
            line.append(buffer.data() + pos, end - pos);
            pos = end;
            if (nl != nullptr) {
                stop = RZ_TRY(finish_line());
                if (stop) break;
            }
        }
        struct stat again {};
        if (::fstat(fd, &again) != 0) return scan::os_error(errno);
        if (stop) {
            whole = pos == have && total == at_open.size && !(extract_identity(again) != at_open);
            return Unit{};
        }
        if (total < at_open.size) return scan::read_limit_stop(budget);
        if (!line.empty()) RZ_TRY(finish_line());
        if (!(extract_identity(again) == at_open)) return scan::incomplete_error("corpus changed during scan");
        whole = true;
        return Unit{};
    };
    auto scanned = scan_extract();
    if (!scanned.ok()) {
        auto c = scan::classify_scan_stop(budget, std::move(scanned).error());
        outcome.reason = std::move(c.message);
        outcome.stop = c.reason;
    } else if (!whole || !query.coverage_complete) {
        outcome.reason = "result_limit";
    } else {
        outcome.complete = true;
    }
    std::uint64_t matches = 0;
    for (auto c : query.counts) matches += c;
    if (!output->structured) {
        const bool incomplete = outcome.reason && *outcome.reason != "result_limit";
        const std::string summary = std::to_string(matches) + " matches in " +
                                    core::render::shorten_home_path(path_text(path)) +
                                    (incomplete ? " so far (incomplete scan)" : "");
        auto printed = output->charge_output_line(summary, budget);
        if (!printed.ok() && !incomplete) {
            auto c = scan::classify_scan_stop(budget, std::move(printed).error());
            outcome.reason = std::move(c.message);
            outcome.stop = c.reason;
            outcome.complete = false;
        }
    }
    outcome.progress = budget.counts;
    return finish_grep_output(*output, outcome, query.counts);
}

}  // namespace

RunStatus run_grep(const Grep& args) {
    const ResolvedLimits r = resolve_limits(args.scan_options);
    if (any_zero(r)) return RunStatus::failure(print_usage_error(kUsage, kCommand, "scan work limits must be positive"));
    const scan::CancellationToken token = std::make_shared<std::atomic<std::uint8_t>>(0);
    ScanCancellationScope registered(token);
    const auto done = [](std::int32_t status) { return status == kExitOk ? RunStatus::success() : RunStatus::failure(status); };
    // Discovery, the sources searched as acquired snapshots and the staging of every scan
    // (a corpus extract's too) go through an owner of this process, configured for the
    // scan alone.
    auto opened = open_command_owner(scan::cli_scan_owner_config());
    if (!opened.ok()) return RunStatus::failure(opened.error().status);
    const core::snapshot_service::OwnerHandle owner = std::move(opened).value();
    if (args.corpus) return done(run_corpus_mode(args, r, owner, token));
    // The scan's pool gathers, parses, projects and indexes lines of many MB: freed at
    // once, every such buffer went back to the system and the next was faulted in again
    // page by page, a quarter of a cold search's CPU time.
    const core::support::FreedPagesDelay freed_pages(kFreedPagesDelayMs);
    const std::uint64_t deadline = scan::scan_deadline_after(r.timeout_ms);
    ScanBudget budget = scan::make_cli_scan_claimant(owner, r.limits, deadline, token);
    auto compiled = build_grep_patterns(args, budget, token);
    if (!compiled.ok())
        return done(pattern_failure(args, budget, r, std::move(compiled).error(), 1 + args.patterns.size()));
    scan::GrepQuery query = std::move(compiled).value();

    std::vector<std::string> paths;
    for (const auto& p : args.paths) paths.push_back(lexical_path(p));
    auto root = resolve_projects_root(args.discovery, kUsage, kCommand, !paths.empty());
    if (!root.ok()) return RunStatus::failure(root.error().status);

    std::optional<core::scan_index::CheckpointStore> store;
    if (auto dir = core::scan_index::default_scan_state_dir()) {
        store.emplace();
        store->dir = *dir;
        store->producer = producer_identity();
    }
    const bool structured = args.json || args.scan_json;
    auto output = open_grep_output(args.scan_json, r.timeout_ms, budget, render_options(args));
    if (!output) return RunStatus::failure(kExitFailure);

    scan::ScanSourceSelection selection;
    selection.paths = paths;
    selection.root = root.value();
    selection.project = args.discovery.project;
    selection.contains = args.discovery.contains;
    selection.limit = args.discovery.limit.value_or(50);
    selection.all = args.discovery.all;
    ScanOutcome outcome;
    scan::ScanClient client(owner, budget);
    scan::OwnerDiscoverer discoverer(client);
    Result<scan::DiscoveredSources> discovered = scan::discover_scan_sources(budget, selection, discoverer);
    if (!discovered.ok()) {
        outcome = failed_outcome(budget, std::move(discovered).error());
    } else {
        const auto& sources = discovered.value();
        outcome.selected_sources = sources.paths.size();
        outcome.available_sources = sources.total;
        scan::GrepScanEnv env;
        env.query = &query;
        env.store = store ? &*store : nullptr;
        env.structured = structured;
        env.client = &client;
        std::optional<Error> failure;
        bool ended = false;
        for (std::size_t i = 0; i < sources.paths.size() && !failure && !ended; ++i) {
            const std::string& path = sources.paths[i];
            if (budget.counts.sources >= budget.limits.max_sources) {
                failure = scan::scan_stop_error(budget, scan::ScanStopReason::sources);
                break;
            }
            budget.counts.sources += 1;
            // The identity handed with every hit is the file's at the moment it is opened: a
            // streamed source's is taken from its open descriptor (source_opened), a leased
            // one's from the path now.
            std::string generation;
            if (struct stat st {}; ::stat(path.c_str(), &st) == 0) {
                scan::SourceIdentity id;
                id.device = static_cast<std::int64_t>(st.st_dev);
                id.inode = static_cast<std::uint64_t>(st.st_ino);
                id.size = static_cast<std::uint64_t>(st.st_size);
                generation = scan::stream_identity(id);
            }
            GrepSourceSink sink(*output, path, generation);
            env.sink = &sink;
            // The sources after this one are read ahead while it is scanned.
            scan::prefetch_sources_ahead(env, budget, sources.paths, i);
            auto status = scan::run_grep_scan(env, budget, path);
            if (!status.ok()) {
                Error e = std::move(status).error();
                if (e.kind == ErrorKind::source_limit) e.message += ": " + path;
                failure = std::move(e);
                break;
            }
            if (status->status != scan::SourceStatus::go_on) {
                ended = true;
                if (!(status->complete_source && i + 1 == sources.paths.size())) {
                    outcome.reason = status->status == scan::SourceStatus::stopped_names
                                         ? "result_limit; tool names resolved through byte " +
                                               std::to_string(status->resolved_through)
                                         : std::string("result_limit");
                } else {
                    outcome.complete = true;
                }
            }
        }
        if (failure) {
            const auto keep = outcome;
            outcome = failed_outcome(budget, std::move(*failure));
            outcome.selected_sources = keep.selected_sources;
            outcome.available_sources = keep.available_sources;
        } else if (!ended) {
            if (query.coverage_complete) outcome.complete = true;
            else outcome.reason = "result_limit";
        }
    }
    std::uint64_t matches = 0;
    for (auto c : query.counts) matches += c;
    if (!structured) {
        std::string summary = std::to_string(output->sources_with_hits) + " files, " + std::to_string(matches) + " matches";
        if (outcome.reason && *outcome.reason != "result_limit" && outcome.reason->rfind("result_limit;", 0) != 0)
            summary += " so far (incomplete scan)";
        if (outcome.selected_sources < outcome.available_sources)
            summary += " · searched " + std::to_string(outcome.selected_sources) + " of " +
                       std::to_string(outcome.available_sources) + " transcripts — use --all";
        if (budget.counts.validated_bytes != 0)
            summary += " · re-read " + std::to_string(budget.counts.validated_bytes) + " bytes for validation";
        auto printed = output->charge_output_line(summary, budget);
        if (!printed.ok() && (!outcome.reason || outcome.reason->rfind("result_limit", 0) == 0)) {
            auto c = scan::classify_scan_stop(budget, std::move(printed).error());
            outcome.reason = std::move(c.message);
            outcome.stop = c.reason;
            outcome.complete = false;
        }
    }
    outcome.progress = budget.counts;
    return done(finish_grep_output(*output, outcome, query.counts));
}

}  // namespace rz::cli
