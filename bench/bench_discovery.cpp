// Discovery over a generated projects root: builds N sessions (some with sub-agent
// transcripts) in a temporary directory, then times the walks the `list` command and the
// watcher rely on. Prints figures; asserts nothing about time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/discovery/discovery.hpp"
#include "core/watch/watch.hpp"

namespace {

namespace d = rz::core::discovery;
namespace w = rz::core::watch;

struct NoEntry {};
// Reports no entry for whatever it is given, so the watcher's timings include no decoding of
// entries by the reader; facts exists because the interface asks for it.
class NullReader final : public w::WatchEntryReader<NoEntry> {
public:
    std::optional<NoEntry> read(std::string_view) override { return std::nullopt; }
    w::WatchEntryFacts facts(const NoEntry&) const override { return {}; }
};

// Returns the fastest run in milliseconds, the one least disturbed by other work on the machine,
// and leaves the last run's result in count. With no runs it would return the starting 1e300 and
// leave count alone, so runs must be at least 1.
double best_ms(int runs, const std::function<std::size_t()>& body, std::size_t& count) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        count = body();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    long sessions = 10'000;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--sessions") && i + 1 < argc) sessions = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_discovery [--sessions N] [--runs N]\n");
            return 2;
        }
    }
    // Keeps best_ms to at least one run and makes sure last_id names a session that exists.
    if (sessions < 1 || runs < 1) return 2;

    // mkdtemp replaces the trailing X characters in place, so it needs a writable string, and root
    // is copied only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "rz-bench-discovery-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    const std::string root = tmpl;
    const long per_project = 100;
    const std::string line = R"({"type":"user","uuid":"u","sessionId":"s","message":{"content":"hi"}})" "\n";
    std::string last_id;
    auto t0 = std::chrono::steady_clock::now();
    for (long s = 0; s < sessions; ++s) {
        std::string project = root + "/-home-dev-project-" + std::to_string(s / per_project);
        // Sessions 0 to 99 share project 0, 100 to 199 project 1, and so on; the first of each
        // hundred makes the directory before any file is written into it.
        if (s % per_project == 0) std::filesystem::create_directories(project);
        char id[64];
        // Both fields are zero-padded hexadecimal: session 1 becomes
        // 00000001-1111-4222-8333-000000001eef. The first field alone keeps the ids distinct.
        std::snprintf(id, sizeof id, "%08lx-1111-4222-8333-%012lx", s, s * 7919);
        last_id = id;
        // The temporary stream closes at the end of the statement, so the file is written out
        // before any walk is timed.
        std::ofstream(project + "/" + id + ".jsonl") << line;
        // The default 10,000 sessions thus get 2,000 sub-agent files beside their own, 12,000
        // .jsonl files in all.
        if (s % 10 == 0) {  // every tenth session ran sub-agents
            std::string sub = project + "/" + id + "/subagents";
            std::filesystem::create_directories(sub);
            for (int a = 0; a < 2; ++a) std::ofstream(sub + "/agent-a" + std::to_string(a) + ".jsonl") << line;
        }
        if (s % 50 == 0) std::ofstream(project + "/notes-" + std::to_string(s) + ".txt") << "x";
    }
    double gen_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("corpus: %ld sessions under %s (generated in %.0f ms)\n", sessions, root.c_str(), gen_ms);

    std::size_t n = 0;
    double ms = best_ms(runs, [&] { return d::find_transcripts(root).size(); }, n);
    std::printf("find_transcripts        %8.2f ms  %zu paths   (target: well under 1000 ms)\n", ms, n);
    ms = best_ms(runs, [&] { return d::find_in(root, std::nullopt, nullptr, std::nullopt).size(); }, n);
    std::printf("find_in (stat each)     %8.2f ms  %zu files\n", ms, n);
    ms = best_ms(runs, [&] { return d::find_transcript(root, last_id) ? std::size_t{1} : 0; }, n);
    std::printf("find_transcript         %8.2f ms  %zu found\n", ms, n);
    // The state is made inside the timed body, so every run is a first poll; outside it, only the
    // first run would be.
    ms = best_ms(runs, [&] {
        w::WatchState state;
        NullReader reader;
        w::watch_tick(state, {root}, false, reader);
        return state.cursors.size();
    }, n);
    std::printf("watch_tick (first poll) %8.2f ms  %zu cursors\n", ms, n);
    {
        // Here one state outlives the runs, and an untimed tick fills it first. Nothing writes to
        // the corpus afterwards, so each timed tick finds it unchanged.
        w::WatchState state;
        NullReader reader;
        w::watch_tick(state, {root}, false, reader);
        ms = best_ms(runs, [&] {
            w::watch_tick(state, {root}, false, reader);
            return state.cursors.size();
        }, n);
        std::printf("watch_tick (unchanged)  %8.2f ms  %zu cursors\n", ms, n);
    }

    // With an error code given, a failed removal throws nothing and leaves the exit status at 0.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
