// Probe of how often a grep over a few small transcripts takes its owner's state lock: the
// search the command line runs (an owner of the default configuration, the command line's
// claimant budget, discovery through the owner's "discover", each source scanned in its
// turn with its checkpoint saved), over a projects root of RZ_BENCH_LOCKS_FILES transcripts
// (default 4), cold (a fresh state directory) and repeated (resumed from the checkpoints
// the cold one left). Like bench_snapshot_locks, a stand-in for the C library's mutex lock
// in this executable counts the calls on the state's mutex; the discovery's share of them
// is counted apart, as the locks taken inside the discoverer's calls. It prints each count
// (the same on every repeat, checked) and how long the grep took. The scan runs on the
// run's thread alone (RZ_BENCH_LOCKS_THREADS, default 0, sets the threads beside it).
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_report.hpp"
#include "bench/lock_probe.hpp"
#include "core/scan/engine/client.hpp"
#include "core/scan/engine/scan_pool.hpp"
#include "core/scan/engine/search.hpp"
#include "core/scan/index/store.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/value/value.hpp"

namespace {

using rz::bench::Clock;
using rz::bench::emit;
using rz::bench::probed;
using rz::bench::seconds_since;
using rz::bench::taken;
using namespace rz::core;

void write_transcript(const std::string& path, int file, int turns) {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < turns; ++i) {
        char line[512];
        std::snprintf(line, sizeof line,
                      R"({"type":"user","uuid":"u%d","sessionId":"s%d","timestamp":"2025-01-01T00:%02d:%02d.000Z","message":{"role":"user","content":"turn %d of the probe%s"}})"
                      "\n",
                      i, file, (i / 60) % 60, i % 60, i, i % 7 == 0 ? " needle" : "");
        out << line;
    }
}

class NoHits final : public scan::HitSink {
public:
    scan::Result<scan::Unit> render_grep_hit(const scan::HitRender&, scan::ScanBudget&,
                                             const scan::CancellationToken&) override {
        ++hits;
        return scan::Unit{};
    }
    std::uint64_t hits = 0;
};

class Sinks final : public scan::SourceSinks {
public:
    scan::HitSink& sink_for(const std::string&, std::string) override { return sink; }
    NoHits sink;
};

// Counts the locks taken inside the discoverer's calls.
class CountedDiscoverer final : public scan::SourceDiscoverer {
public:
    explicit CountedDiscoverer(scan::SourceDiscoverer& inner) : inner_(inner) {}
    scan::Result<std::vector<scan::DiscoveredSource>> discover(const scan::DiscoveryScope& scope,
                                                               scan::ScanBudget& budget) override {
        const std::uint64_t before = taken.load();
        auto found = inner_.discover(scope, budget);
        locks += taken.load() - before;
        return found;
    }
    std::uint64_t locks = 0;

private:
    scan::SourceDiscoverer& inner_;
};

const char* threads_request() {
    const char* set = std::getenv("RZ_BENCH_LOCKS_THREADS");
    return set != nullptr ? set : "0";
}


bool grep_once(const snapshot_service::OwnerHandle& owner, const scan::ResolvedScanLimits& limits,
               const std::string& root, const std::string& state_dir, const scan::CancellationToken& cancel,
               std::uint64_t& discovery) {
    scan::ScanBudget budget =
        scan::make_cli_scan_claimant(owner, limits.limits, scan::scan_deadline_after(limits.timeout_ms), cancel);
    std::vector<scan::GrepPattern> patterns(1);
    patterns[0].text = "needle";
    patterns[0].max = scan::kDefaultMaxMatches;
    auto compiled = scan::compile_grep_patterns(std::move(patterns), scan::GrepOptions{}, budget, cancel);
    if (!compiled.ok()) {
        std::fprintf(stderr, "bench_grep_locks: %s\n", compiled.error().message.c_str());
        return false;
    }
    scan::GrepQuery query = std::move(compiled).value();
    scan_index::CheckpointStore store;
    store.dir = state_dir;
    store.producer = "bench_grep_locks";
    scan::ScanSourceSelection selection;
    selection.root = root;
    selection.all = true;
    scan::ScanClient client(owner, budget);
    scan::OwnerDiscoverer owned(client);
    CountedDiscoverer discoverer(owned);
    scan::GrepScanEnv env;
    env.query = &query;
    env.store = &store;
    env.client = &client;
    Sinks sinks;
    const scan::ScanOutcome outcome = scan::search_transcripts(env, budget, selection, discoverer, sinks);
    discovery = discoverer.locks;
    if (outcome.reason && !outcome.result_limit) {
        std::fprintf(stderr, "bench_grep_locks: %s\n", outcome.reason->c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    const char* repeat_env = std::getenv("RZ_BENCH_REPEAT");
    const int repeat = repeat_env ? std::max(1, std::atoi(repeat_env)) : 5;
    const char* files_env = std::getenv("RZ_BENCH_LOCKS_FILES");
    const int files = files_env ? std::max(1, std::atoi(files_env)) : 4;
    scan::set_scan_threads_request(&threads_request);
    char dir[] = "/tmp/rz-bench-grep-locks-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    const std::string root = std::string(dir) + "/projects";
    std::filesystem::create_directories(root + "/-p");
    for (int f = 0; f < files; ++f) write_transcript(root + "/-p/s" + std::to_string(f) + ".jsonl", f, 200);

    auto opened = snapshot_service::open_snapshot_service(value::Value::object({}));
    if (!opened.ok()) {
        std::fprintf(stderr, "bench_grep_locks: %s\n", opened.error().message.c_str());
        return 1;
    }
    const snapshot_service::OwnerHandle owner = std::move(opened).value();
    const scan::ResolvedScanLimits limits = scan::resolve_scan_limits(scan::ScanLimitRequest{});
    int failed = 0;

    struct Probed {
        std::vector<double> counts;
        std::vector<double> discovery;
        std::vector<double> runs;
    };
    // One grep of "needle" (the default cap of 20, every source), its counts and time kept:
    // from its budget's making to its end, the arena's owner grant given back.
    auto grep = [&](Probed& into, const std::string& state_dir) {
        const scan::CancellationToken cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
        probed.store(&owner->state);
        taken.store(0);
        const Clock::time_point start = Clock::now();
        std::uint64_t discovery = 0;
        if (!grep_once(owner, limits, root, state_dir, cancel, discovery)) ++failed;
        into.runs.push_back(seconds_since(start) * 1e6);
        into.counts.push_back(static_cast<double>(taken.load()));
        into.discovery.push_back(static_cast<double>(discovery));
        probed.store(nullptr);
    };
    auto report = [&](const std::string& name, const Probed& probe) {
        if (probe.counts.empty()) return;
        for (const auto* figures : {&probe.counts, &probe.discovery})
            if (*std::min_element(figures->begin(), figures->end()) !=
                *std::max_element(figures->begin(), figures->end())) {
                std::fprintf(stderr, "bench_grep_locks: %s: the lock count varies\n", name.c_str());
                ++failed;
            }
        emit("grep.locks." + name, probe.counts.back(), "state locks", nullptr, 0, nullptr, probe.counts);
        emit("grep.locks." + name + "_discovery", probe.discovery.back(), "state locks", nullptr, 0, nullptr,
             probe.discovery);
        emit("grep.locks." + name + "_us", *std::min_element(probe.runs.begin(), probe.runs.end()), "us", nullptr, 0,
             nullptr, probe.runs);
    };

    Probed cold;
    Probed repeated;
    for (int k = 0; k < repeat && failed == 0; ++k) {
        const std::string state = std::string(dir) + "/state" + std::to_string(k);
        grep(cold, state);
        grep(repeated, state);
    }
    const std::string n = std::to_string(files) + "_files";
    report("cold_" + n, cold);
    report("repeated_" + n, repeated);
    std::filesystem::remove_all(dir);
    return failed == 0 ? 0 : 1;
}
