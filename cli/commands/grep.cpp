// The grep subcommand: its options read into work limits, a pattern set and a selection of
// transcripts (or a corpus extract), the search run by the engine under one budget with
// checkpoints in the private scan state directory, and what it found printed: the hits,
// a summary, and an exit status that keeps matches, no matches, usage errors and
// incomplete scans apart.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "core/scan/engine/search.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/support/allocation.hpp"

namespace rz::cli {

namespace {

using core::support::Unit;
using scan::ScanBudget;
using scan::Error;
using scan::ErrorKind;
using scan::Result;

// When an owner had to run without its prepared facts disk cache, that is said on standard
// error ("warning: prepared facts disk cache disabled: {message}: {path}"). Here, beside
// its one caller, so that the shared target code need not see the owner's state.
void warn_disk_cache_refusal(const core::snapshot_service::SnapshotOwner& owner) {
    // The refusal is optional, and an empty one prints nothing. A refusal is only a warning:
    // run_grep carries on with the owner.
    if (const auto& refusal = owner.disk_cache_refusal)
        write_stderr_line("warning: prepared facts disk cache disabled: " + refusal->error.message + ": " +
                          refusal->path);
}

constexpr std::string_view kGrepUsage = "tc-transcript grep [OPTIONS] PATTERN [PATHS]...";
constexpr std::string_view kGrepCommand = "tc-transcript grep";

// Clears the registered token on every way out.
struct ScanCancellationScope {
    explicit ScanCancellationScope(const scan::CancellationToken& token) { register_scan_cancellation(token); }
    ~ScanCancellationScope() { clear_scan_cancellation(); }
    // Copying is ruled out because the destructor of a copy would clear the registration while the
    // original scope was still active.
    ScanCancellationScope(const ScanCancellationScope&) = delete;
    ScanCancellationScope& operator=(const ScanCancellationScope&) = delete;
};

// Does nothing when called. Its address lies inside this module, which is what producer_identity
// needs to ask the loader for the module's file.
void producer_anchor() {}

// The build that writes checkpoints: the version, then the size and modification time of
// the module this code was loaded from (not the host program, which stays the same when
// the module is rebuilt).
std::string producer_identity() {
    // The running executable is the fallback when the loader cannot name the module or gives an
    // empty name.
    std::string file = "/proc/self/exe";
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&producer_anchor), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0')
        file = info.dli_fname;
    struct stat st {};
    std::string out = cli_version();
    // A file that cannot be examined still yields the same three fields, with zeros for size and
    // time, so only the version then distinguishes builds.
    if (::stat(file.c_str(), &st) != 0) return out + " 0 0.0";
    // A 1000-byte module modified at 5 seconds and 7 nanoseconds adds " 1000 5.7". The nanoseconds
    // are not padded: the text is an identity to compare, not a decimal number to read.
    out += ' ' + std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec);
    return out;
}

scan::ResolvedScanLimits resolve_limits(const ScanOptions& o) { return scan::resolve_scan_limits(o); }

GrepRenderOptions render_options(const Grep& args) {
    // Filled by position, so the order here must follow the order of the fields in
    // GrepRenderOptions.
    return GrepRenderOptions{args.context, args.width, args.uuids, args.with_result, args.json, args.scan_json};
}

// Ends a run whose patterns did not compile. An invalid request becomes a usage error before any
// output is opened. Other failures, such as an exhausted budget, go through the normal output
// path, so that structured output still gets its opening and its closing record.
std::int32_t pattern_failure(const Grep& args, ScanBudget& budget, const scan::ResolvedScanLimits& r, Error error,
                             std::size_t patterns) {
    if (error.kind == ErrorKind::invalid_request) return print_usage_error(kGrepUsage, kGrepCommand, error.message);
    auto output = open_grep_output(args.scan_json, r.timeout_ms, budget, render_options(args));
    if (!output) return kExitFailure;
    ScanOutcome outcome = scan::stopped_outcome(budget, std::move(error));
    // No query exists to supply counts, so one zero per pattern stands in: three patterns give
    // [0,0,0].
    return finish_grep_output(*output, outcome, std::vector<std::uint64_t>(patterns, 0));
}

// ---- Corpus mode ----

// A matching line of the extract as printed: the line itself, or its hit record.
class CorpusOutput final : public scan::CorpusLines {
public:
    // Keeps only a reference, so the GrepOutput must outlive this object.
    explicit CorpusOutput(GrepOutput& output) : output_(output) {}
    bool structured() const noexcept override { return output_.structured; }
    Result<Unit> write_corpus_hit(const scan::CorpusHit& hit, ScanBudget& budget) override {
        // Both forms end in charge_output_line, so a hit that does not fit the output budget stops
        // the search instead of being printed.
        if (!output_.structured) return output_.charge_output_line(hit.text, budget);
        // The record is assembled by hand. Path and text go through the JSON string writer because
        // they may need escaping, while the numbers can be appended as they are.
        std::string text = "{\"path\":";
        core::support::write_json_string_plain(text, path_text(hit.path), true);
        text += ",\"line\":" + std::to_string(hit.line_number) + ",\"text\":";
        core::support::write_json_string_plain(text, hit.text, true);
        text += ",\"pattern_ids\":[";
        // The comma goes before each id but the first, so ids 0 and 2 give [0,2].
        for (std::size_t i = 0; i < hit.pattern_ids->size(); ++i) {
            if (i) text += ',';
            text += std::to_string((*hit.pattern_ids)[i]);
        }
        text += "]}";
        return output_.charge_output_line(text, budget);
    }

private:
    GrepOutput& output_;
};

// Searches one extract in place of discovered transcripts, so it needs no projects root, source
// selection or checkpoint store. It makes its own budget, because run_grep branches here before
// creating one.
std::int32_t run_corpus_mode(const Grep& args, const scan::ResolvedScanLimits& r,
                             const core::snapshot_service::OwnerHandle& owner, const scan::CancellationToken& token) {
    // The deadline is set before the patterns are compiled, so compiling uses up part of the
    // timeout.
    ScanBudget budget = scan::make_cli_scan_claimant(owner, r.limits, scan::scan_deadline_after(r.timeout_ms), token);
    auto compiled = build_grep_patterns(args, budget, token);
    // The count is the main pattern plus those in args.patterns, the same sum run_grep passes.
    if (!compiled.ok()) return pattern_failure(args, budget, r, std::move(compiled).error(), 1 + args.patterns.size());
    scan::GrepQuery query = std::move(compiled).value();
    auto output = open_grep_output(args.scan_json, r.timeout_ms, budget, render_options(args));
    if (!output) return kExitFailure;
    const std::string path = *args.corpus;
    CorpusOutput lines(*output);
    ScanOutcome outcome = scan::search_corpus_extract(query, path, budget, lines);
    std::uint64_t matches = 0;
    for (auto c : query.counts) matches += c;
    if (!output->structured) {
        // Reaching the match cap also sets a reason, but that is a stop the user asked for, so
        // only other stops are called incomplete.
        const bool incomplete = outcome.reason && !outcome.result_limit;
        const std::string summary = std::to_string(matches) + " matches in " +
                                    core::render::shorten_home_path(path_text(path)) +
                                    (incomplete ? " so far (incomplete scan)" : "");
        auto printed = output->charge_output_line(summary, budget);
        // A summary that could not be written turns a finished scan into a stopped one. A scan
        // already incomplete keeps its first reason, which says more than the failed summary does.
        if (!printed.ok() && !incomplete) {
            auto c = scan::classify_scan_stop(budget, std::move(printed).error());
            outcome.reason = std::move(c.message);
            outcome.stop = c.reason;
            // finish_grep_output looks at result_limit before the stop reason. Left set, it would
            // report the match cap and hide the failed output.
            outcome.result_limit.reset();
            outcome.complete = false;
        }
    }
    // Copied after the summary was charged, so that the reported progress includes that line.
    outcome.progress = budget.counts;
    return finish_grep_output(*output, outcome, query.counts);
}

// Each source's hits rendered by a sink of its own, over the one output.
class GrepSinks final : public scan::SourceSinks {
public:
    GrepSinks(GrepOutput& output, const ScanBudget& budget) : output_(output), budget_(budget) {}
    scan::HitSink& sink_for(const std::string& path, std::string generation) override {
        // emplace destroys the previous source's sink, so the returned reference is good only
        // until the next call. Callers must be done with one source before asking for the next.
        return current_.emplace(output_, path, std::move(generation));
    }
    std::unique_ptr<scan::HeldHits> held_sink_for(const std::string& path, std::string generation) override {
        // Each call makes a separate object owned by the caller, so several sources can hold their
        // hits at the same time, unlike the single slot in sink_for.
        return std::make_unique<HeldSourceHits>(output_, budget_, path, std::move(generation));
    }

private:
    GrepOutput& output_;
    const ScanBudget& budget_;
    std::optional<GrepSourceSink> current_;
};

}  // namespace

RunStatus run_grep(const Grep& args) {
    // Discovery, the sources searched as acquired snapshots and the staging of every scan
    // (a corpus extract's too) go through an owner of this process with every limit at its
    // default.
    auto opened = core::snapshot_service::open_snapshot_service(core::value::Value::object({}));
    if (!opened.ok()) {
        print_scan_error(opened.error());
        return RunStatus::failure(kExitFailure);
    }
    const core::snapshot_service::OwnerHandle owner = std::move(opened).value();
    warn_disk_cache_refusal(*owner);
    const scan::ResolvedScanLimits r = resolve_limits(args.scan_options);
    // A zero in the resolved limits is refused as a usage error, before any scanning or output.
    if (r.any_zero()) return RunStatus::failure(print_usage_error(kGrepUsage, kGrepCommand, "scan work limits must be positive"));
    // Shared by the signal registration, the budget and pattern compilation, so that setting it
    // once reaches them together.
    const scan::CancellationToken token = std::make_shared<std::atomic<std::uint8_t>>(0);
    // Registered before the corpus branch, so both modes can be cancelled. Being declared after
    // the token, it is destroyed first and clears the registration while the token still exists.
    ScanCancellationScope registered(token);
    // Only kExitOk becomes a success. Other statuses pass through unchanged, among them the 3 that
    // finish_grep_output returns for an incomplete scan.
    const auto done = [](std::int32_t status) { return status == kExitOk ? RunStatus::success() : RunStatus::failure(status); };
    if (args.corpus) return done(run_corpus_mode(args, r, owner, token));
    const core::support::FreedPagesDelay freed_pages(scan::kScanFreedPagesDelayMs);
    const std::uint64_t deadline = scan::scan_deadline_after(r.timeout_ms);
    ScanBudget budget = scan::make_cli_scan_claimant(owner, r.limits, deadline, token);
    auto compiled = build_grep_patterns(args, budget, token);
    if (!compiled.ok())
        return done(pattern_failure(args, budget, r, std::move(compiled).error(), 1 + args.patterns.size()));
    scan::GrepQuery query = std::move(compiled).value();

    std::vector<std::string> paths;
    for (const auto& p : args.paths) paths.push_back(lexical_path(p));
    auto root = resolve_projects_root(args.discovery, kGrepUsage, kGrepCommand, !paths.empty());
    if (!root.ok()) return RunStatus::failure(root.error().status);

    std::optional<core::scan_index::CheckpointStore> store;
    // Without a state directory the store stays empty, env.store becomes null, and the search runs
    // without checkpoints.
    if (auto dir = core::scan_index::default_scan_state_dir()) {
        store.emplace();
        store->dir = *dir;
        store->producer = producer_identity();
    }
    // Wider than output->structured, which follows scan_json alone. Plain --json also drops the
    // text summary, but gets no opening or closing record.
    const bool structured = args.json || args.scan_json;
    // Opened only after the patterns and the root are settled, so a mistake in the arguments
    // leaves no half-written JSON on standard output.
    auto output = open_grep_output(args.scan_json, r.timeout_ms, budget, render_options(args));
    if (!output) return RunStatus::failure(kExitFailure);

    scan::ScanSourceSelection selection;
    selection.paths = paths;
    selection.root = root.value();
    selection.project = args.discovery.project;
    selection.contains = args.discovery.contains;
    selection.limit = args.discovery.limit.value_or(scan::kDefaultSourceLimit);
    selection.all = args.discovery.all;
    scan::ScanClient client(owner, budget);
    scan::OwnerDiscoverer discoverer(client);
    scan::GrepScanEnv env;
    // The environment holds bare pointers to locals of this function, which must stay alive until
    // search_transcripts returns.
    env.query = &query;
    env.store = store ? &*store : nullptr;
    env.structured = structured;
    env.client = &client;
    GrepSinks sinks(*output, budget);
    ScanOutcome outcome = scan::search_transcripts(env, budget, selection, discoverer, sinks);
    // Only the first failed checkpoint write is reported. It is a warning and does not touch the
    // outcome or the exit status.
    if (auto failed = store ? store->write_failure->first() : std::nullopt) {
        const auto& [path, error] = *failed;
        write_stderr_line("warning: scan state not saved: " + error.reason + ": " + std::strerror(error.code) + ": " +
                          path);
    }
    std::uint64_t matches = 0;
    for (auto c : query.counts) matches += c;
    if (!structured) {
        // The parts after the totals appear only when they apply. Two files with five hits from 50
        // of 120 transcripts give "2 files, 5 matches · searched 50 of 120 transcripts — use
        // --all".
        std::string summary = std::to_string(output->sources_with_hits) + " files, " + std::to_string(matches) + " matches";
        if (outcome.reason && !outcome.result_limit) summary += " so far (incomplete scan)";
        if (outcome.selected_sources < outcome.available_sources)
            summary += " · searched " + std::to_string(outcome.selected_sources) + " of " +
                       std::to_string(outcome.available_sources) + " transcripts — use --all";
        if (budget.counts.validated_bytes != 0)
            summary += " · re-read " + std::to_string(budget.counts.validated_bytes) + " bytes for validation";
        auto printed = output->charge_output_line(summary, budget);
        // As in corpus mode, a failed summary replaces the outcome only if the scan had finished
        // or stopped at the match cap. An earlier incomplete reason is kept.
        if (!printed.ok() && (!outcome.reason || outcome.result_limit)) {
            auto c = scan::classify_scan_stop(budget, std::move(printed).error());
            outcome.reason = std::move(c.message);
            outcome.stop = c.reason;
            outcome.result_limit.reset();
            outcome.complete = false;
        }
    }
    if (outcome.threads_refused)
        write_stderr_line("warning: scan threads could not start: " + *outcome.threads_refused +
                          "; sources scanned in turn");
    // Must follow the summary, whose bytes are charged to the same counts.
    outcome.progress = budget.counts;
    return done(finish_grep_output(*output, outcome, query.counts));
}

}  // namespace rz::cli
