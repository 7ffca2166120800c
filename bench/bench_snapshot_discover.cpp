// Benchmark of "discover" over a generated projects root of RZ_BENCH_DISCOVER_SESSIONS
// sessions (default 20,000) in 100 project directories, a third with a sub-agent file, plus
// a dangling link and a link loop: every page of a cold discovery (resumed until complete),
// then rediscoveries with its checkpoint when nothing changed (each beside an os.walk and a
// bare walk run right after it, and the median of those pairs' ratios) and after 100
// transcripts grew and 10 were added, against os.walk of the same tree from Python (python3
// on PATH) and a bare walk that reads every entry's status. Best of RZ_BENCH_REPEAT runs
// (default 3). The tree is made under
// the temporary directory and removed afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/support/hash.hpp"
#include "core/value/value.hpp"

namespace {

namespace fs = std::filesystem;
using rz::bench::Clock;
using rz::bench::emit;
using rz::bench::seconds_since;
using namespace rz::core;
using namespace rz::core::snapshot_service;

// A variable that is set but doesn't start with a number reads as 0 rather than as the fallback,
// so a caller that needs a positive count has to clamp the result itself, as main does for the
// repeat count.
std::uint64_t env_count(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Returns the canonical path of the new root, or an empty string when the directory can't be made,
// which main turns into exit status 1.
std::string make_tree(std::uint64_t sessions) {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/rz-bench-discover-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return {};
    const fs::path root = fs::canonical(tmpl);
    for (std::uint64_t i = 0; i < sessions; ++i) {
        // Sessions go round the projects by remainder: session 250 lands in project-50, beside
        // sessions 50 and 150.
        const fs::path dir = root / ("project-" + std::to_string(i % 100));
        const std::string id = "session-" + std::to_string(i);
        // The first 100 values of i name each project once, so the directories exist before a
        // later session comes back to them.
        if (i < 100) fs::create_directories(dir);
        // The stream is a temporary that is flushed and closed at the end of the statement, so no
        // more than one transcript is open at a time.
        std::ofstream(dir / (id + ".jsonl")) << "{\"type\":\"user\"}\n";
        // Sessions 0, 3, 6 and so on get a sub-agent file two levels below their project. The
        // default 20,000 sessions give 6,667 of them, hence 26,667 regular files in the tree.
        if (i % 3 == 0) {
            fs::create_directories(dir / id / "subagents");
            std::ofstream(dir / id / "subagents" / ("agent-" + id + ".jsonl")) << "{}\n";
        }
    }
    // The target is never created, so following this link fails; the next one names itself and
    // fails as a loop. Both end in .jsonl, so a walk that goes by name alone still meets them.
    fs::create_symlink(root / "project-0" / "gone.jsonl", root / "project-0" / "dangling.jsonl");
    fs::create_symlink(root / "project-0" / "loop.jsonl", root / "project-0" / "loop.jsonl");
    return root.string();
}

// Builds the request as text and parses it. The root and the checkpoint pass through the JSON
// writer first, which adds their quotes and escapes; with no checkpoint the bare word null is
// spliced in instead.
value::Value request_of(const std::string& root, const std::optional<std::string>& checkpoint) {
    std::string roots;
    value::append_compact_json(value::Value::string(root), roots);
    std::string named = "null";
    if (checkpoint) {
        named.clear();
        value::append_compact_json(value::Value::string(*checkpoint), named);
    }
    // The discovery, source, item and output limits lie far above what the tree holds, so the
    // limits of the request are not what splits a run into pages. The deadline is the largest
    // unsigned 64-bit number.
    auto parsed = value::parse_json_text(
        R"({"schema":"tc-transcript.snapshot/1","id":"b","operation":"discover","roots":[)" + roots +
        R"(],"checkpoint":)" + named +
        R"(,"limits":{"max_read_bytes":1,"max_source_read_bytes":1,"max_events":1,"max_items":10000000,)"
        R"("max_output_bytes":1000000000,"max_discovery_entries":100000000,"max_sources":10000000},)"
        R"("deadline_unix_ms":18446744073709551615})");
    return std::move(parsed).value();
}

// The figures of one discovery from its first page to its last: entries is a sum over the pages,
// while max_examined is the largest single call.
struct Pass {
    double seconds = 0;
    std::uint64_t entries = 0;
    std::uint64_t pages = 0;
    std::uint64_t max_examined = 0;
    // Stays empty when the last page carries no checkpoint string; request_of then asks for a cold
    // discovery.
    std::optional<std::string> checkpoint;
};

// Dispatches the request once, then resumes with the cursor of each reply until a reply has none.
// The time covers the calls and the encoding of each page that is needed to count its entries.
Pass run_discovery(SnapshotOwner& owner, const value::Value& context, const value::Value& request) {
    Pass pass;
    status::CancellationToken cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    const Clock::time_point start = Clock::now();
    snapshot_budget::OwnerCounters usage;
    OperationOutcome result = dispatch_snapshot_operation(owner, request, context, cancel, usage,
                                                           find_operation(request.find("operation")->as_string()), nullptr);
    for (;;) {
        // Checked for the first page and for each resumed one, so value() below is read only from
        // a result that succeeded.
        if (!result.ok()) {
            std::fprintf(stderr, "discover failed: %s\n", result.error().message.c_str());
            std::exit(1);
        }
        ++pass.pages;
        pass.max_examined = std::max(pass.max_examined, usage.discovery_entries_examined);
        pass.entries += result.value().data.encode().find("entries")->size();
        if (!result.value().cursor) break;
        // The token is copied out because the assignment below replaces the result that holds the
        // cursor.
        const std::string token = *result.value().cursor;
        // Fresh counters for each call keep max_examined a figure per call; carried over, they
        // would mix the work of several pages.
        usage = snapshot_budget::OwnerCounters{};
        result = std::move(*resume_discovery(owner, token, context, cancel, usage));
    }
    // The clock stops before the last page is encoded again for its checkpoint, so that second
    // encoding is not in the figure.
    pass.seconds = seconds_since(start);
    const value::Value data = result.value().data.encode();
    if (const value::Value* c = data.find("checkpoint"); c->is_string())
        pass.checkpoint = std::string(c->as_string());
    return pass;
}

// The script times itself around the walk and prints the seconds, which leaves the start of the
// shell and the interpreter out of the figure. The result is 0 when the pipe can't be opened or
// nothing is printed.
double os_walk_seconds(const std::string& root) {
    const std::string command =
        "python3 -c 'import os,sys,time\nt=time.perf_counter()\nn=0\nfor d,ds,fs in os.walk(sys.argv[1]):\n"
        " n+=sum(1 for f in fs if f.endswith(\".jsonl\"))\nprint(time.perf_counter()-t)' " + root;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, pipe) != nullptr;
    ::pclose(pipe);
    return read ? std::strtod(buf, nullptr) : 0;
}

// Takes its list by value, so sorting leaves the caller's runs in the order they were measured.
// Figures 0.2, 0.3 and 0.7 give 0.3; 0.2 and 0.4 give their mean, 0.3; an empty list gives 0.
double median(std::vector<double> figures) {
    if (figures.empty()) return 0;
    std::sort(figures.begin(), figures.end());
    const std::size_t mid = figures.size() / 2;
    return figures.size() % 2 ? figures[mid] : (figures[mid - 1] + figures[mid]) / 2;
}

// The least a walk that reports revisions asks of the system: every directory listed, and
// the status of every entry read relative to its open listing. Nothing is kept.
double stat_walk_seconds(const std::string& root) {
    const Clock::time_point start = Clock::now();
    std::vector<std::string> pending{root};
    std::uint64_t files = 0;
    while (!pending.empty()) {
        // The name is moved out before pop_back destroys the element, and before the pushes below
        // can reallocate the vector.
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) continue;
        while (const dirent* e = ::readdir(listing)) {
            const std::string_view name(e->d_name);
            // Without this, each directory would queue itself and its parent again.
            if (name == "." || name == "..") continue;
            struct stat st;
            // Flag 0 follows links, so the dangling link and the looping one fail here and are
            // passed over.
            if (::fstatat(::dirfd(listing), e->d_name, &st, 0) != 0) continue;
            // A link to a directory has the status of a directory after following, so the entry's
            // own type is checked too, which keeps the walk from entering it.
            if (S_ISDIR(st.st_mode) && e->d_type != DT_LNK) pending.push_back(dir + "/" + e->d_name);
            else if (S_ISREG(st.st_mode)) ++files;
        }
        ::closedir(listing);
    }
    return files == 0 ? 0 : seconds_since(start);
}

}  // namespace

// The phases depend on their order: the cold runs supply the checkpoint, the unchanged runs need
// the tree as it was then, and the growth of the tree comes last.
int main() {
    const std::uint64_t sessions = env_count("RZ_BENCH_DISCOVER_SESSIONS", 20'000);
    // At least one run is needed, since min_element below is dereferenced without a check for an
    // empty list.
    const std::uint64_t repeat = std::max<std::uint64_t>(1, env_count("RZ_BENCH_REPEAT", 3));
    const std::string root = make_tree(sessions);
    if (root.empty()) return 1;
    OwnerSettings settings;
    settings.max_lease_ms = 600'000;
    std::array<std::uint8_t, 32> key{};
    key[0] = 1;
    SnapshotOwner owner(settings, key, support::sha256_hex("bench"), "bench", snapshot_continuation_table());
    const value::Value context = std::move(value::parse_json_text(
        R"({"claimant":"bench","registry_generation":"bench","admission":"interactive","authority":{"effective_uid":")" +
        std::to_string(::geteuid()) + R"(","kind":"user"}})")).value();

    std::vector<double> cold_runs, walk_runs, stat_walk_runs;
    Pass cold;
    for (std::uint64_t i = 0; i < repeat; ++i) {
        // Each repeat passes no checkpoint. The Pass of the last repeat is the one kept, and its
        // checkpoint serves the later phases.
        cold = run_discovery(owner, context, request_of(root, std::nullopt));
        cold_runs.push_back(cold.seconds);
        walk_runs.push_back(os_walk_seconds(root));
        stat_walk_runs.push_back(stat_walk_seconds(root));
    }
    const double walk = *std::min_element(walk_runs.begin(), walk_runs.end());
    emit("discover.cold_seconds", *std::min_element(cold_runs.begin(), cold_runs.end()), "s", "os.walk", walk,
         "<= 2x os.walk", cold_runs);
    emit("discover.stat_walk_seconds", *std::min_element(stat_walk_runs.begin(), stat_walk_runs.end()), "s",
         "os.walk", walk, nullptr, stat_walk_runs);
    emit("discover.cold_entries", static_cast<double>(cold.entries), "entries");
    emit("discover.cold_pages", static_cast<double>(cold.pages), "pages");
    emit("discover.max_examined_per_call", static_cast<double>(cold.max_examined), "entries", nullptr, 0,
         "<= max_events_per_step");

    // Each rediscovery is paired with an os.walk and a status walk run right after it, so
    // that on a machine other work loads the ratios of a pair are taken at one speed.
    std::vector<double> warm_runs, warm_over_walk, stat_over_walk;
    Pass warm;
    for (std::uint64_t i = 0; i < repeat; ++i) {
        // The checkpoint is the cold one each time, not that of the previous warm run, so the
        // repeats ask the same question.
        warm = run_discovery(owner, context, request_of(root, cold.checkpoint));
        warm_runs.push_back(warm.seconds);
        const double walked = os_walk_seconds(root);
        const double stat_walked = stat_walk_seconds(root);
        // A walk that gave no time reads as 0; its pair is dropped from both lists rather than
        // divided by.
        if (walked > 0) {
            warm_over_walk.push_back(warm.seconds / walked);
            stat_over_walk.push_back(stat_walked / walked);
        }
    }
    emit("discover.checkpointed_unchanged_seconds", *std::min_element(warm_runs.begin(), warm_runs.end()), "s",
         "cold discover", *std::min_element(cold_runs.begin(), cold_runs.end()), "< cold / 10", warm_runs);
    emit("discover.checkpointed_unchanged_over_os_walk", median(warm_over_walk), "ratio", nullptr, 0, "<= 0.5",
         warm_over_walk);
    emit("discover.stat_walk_over_os_walk", median(stat_over_walk), "ratio", nullptr, 0, nullptr, stat_over_walk);

    // For i below 100 the remainder is i itself, so one existing transcript in each project grows
    // by a line.
    for (std::uint64_t i = 0; i < 100; ++i)
        std::ofstream(fs::path(root) / ("project-" + std::to_string(i % 100)) / ("session-" + std::to_string(i) + ".jsonl"),
                      std::ios::app)
            << "{\"more\":1}\n";
    for (std::uint64_t i = 0; i < 10; ++i)
        std::ofstream(fs::path(root) / "project-7" / ("added-" + std::to_string(i) + ".jsonl")) << "{}\n";
    // Still the checkpoint from before the changes, so the 100 grown and 10 added transcripts make
    // the 110 entries named as the target below. This runs once, because the tree changes once.
    const Pass changed = run_discovery(owner, context, request_of(root, cold.checkpoint));
    emit("discover.checkpointed_changed_seconds", changed.seconds, "s");
    emit("discover.checkpointed_changed_entries", static_cast<double>(changed.entries), "entries", nullptr, 0, "110");

    // With an error code the removal doesn't throw, and a failure to remove leaves the exit status
    // at 0.
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
