// Benchmark of acquire: a transcript of about 100 MB acquired by an owner of the default
// configuration, the first "acquire" and then its preparation steps until the lease comes
// back, against parsing the same bytes once with the parse driver (what `parse_bytes`
// does with them). The transcript is RZ_BENCH_ACQUIRE_FILE when set, else generated under
// the temporary directory (RZ_BENCH_ACQUIRE_MB, default 100) and deleted afterwards.
// Prints the best of RZ_BENCH_REPEAT (default 3) runs of each, every run, and their ratio.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/parse/driver.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/preparation.hpp"
#include "core/value/value.hpp"

namespace {

using rz::bench::Clock;
using rz::bench::emit;
using rz::bench::seconds_since;
using namespace rz::core;

// Turns of a prompt, an assistant text with a tool use, and its result; one in fifty
// results is tens of KB.
std::string generate(std::uint64_t target_bytes) {
    // The file already exists, empty, when the stream opens it. An empty path tells main that it
    // couldn't be made.
    const std::string path = rz::bench::make_input_file("acquire");
    if (path.empty()) return {};
    std::ofstream out(path, std::ios::binary);
    std::uint64_t written = 0;
    // Starts from its fixed default seed, so the same target size gives the same transcript on
    // each run.
    rz::bench::XorShift next;
    // The size is checked between turns, so the last turn is written whole and the file ends at or
    // a little above the target.
    for (std::uint64_t i = 0; written < target_bytes; ++i) {
        char ts[64];
        // Turn i is i seconds after midnight: 3725 gives 01:02:05. After 86,400 turns the clock
        // wraps to 00:00:00 on the same date.
        std::snprintf(ts, sizeof ts, "2025-01-01T%02llu:%02llu:%02llu.000Z", static_cast<unsigned long long>((i / 3600) % 24),
                      static_cast<unsigned long long>((i / 60) % 60), static_cast<unsigned long long>(i % 60));
        const std::string id = "toolu_" + std::to_string(i);
        // The first draw picks the band, the second the length: 20,000 to 59,999 bytes for the
        // large results, 100 to 999 for the others.
        const std::size_t result_bytes = next() % 50 == 0 ? 20'000 + next() % 40'000 : 100 + next() % 900;
        // A turn is put together in memory first, so that its length can be added to written.
        std::ostringstream lines;
        lines << R"({"type":"user","uuid":"u)" << i << R"(a","sessionId":"bench","timestamp":")" << ts
              << R"(","message":{"role":"user","content":"please look at file )" << i << R"("}})" << '\n';
        lines << R"({"type":"assistant","uuid":"u)" << i << R"(b","sessionId":"bench","timestamp":")" << ts
              << R"(","message":{"model":"m","content":[{"type":"text","text":")" << std::string(100 + next() % 400, 'x')
              << R"("},{"type":"tool_use","id":")" << id << R"(","name":"Read","input":{"file_path":"/src/f)" << i
              << R"(.cpp"}}]}})" << '\n';
        // Carries the id of the tool call just above. The filler of repeated letters needs no JSON
        // escaping.
        lines << R"({"type":"user","uuid":"u)" << i << R"(c","sessionId":"bench","timestamp":")" << ts
              << R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" << id
              << R"(","content":")" << std::string(result_bytes, 'r') << R"("}]}})" << '\n';
        const std::string text = lines.str();
        out << text;
        written += text.size();
    }
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace

int main() {
    const char* given = std::getenv("RZ_BENCH_ACQUIRE_FILE");
    const char* mb = std::getenv("RZ_BENCH_ACQUIRE_MB");
    const char* repeat_env = std::getenv("RZ_BENCH_REPEAT");
    // At least one run is forced, since atoi gives 0 for text that isn't a number and the minimum
    // taken at the end needs an element.
    const int repeat = repeat_env ? std::max(1, std::atoi(repeat_env)) : 3;
    const std::uint64_t size_mb = mb ? std::strtoull(mb, nullptr, 10) : 100;
    // The shift counts in units of 1,048,576 bytes, so the default of 100 aims at 104,857,600
    // bytes.
    const std::string path = given ? std::string(given) : generate(size_mb << 20);
    if (path.empty()) {
        std::fprintf(stderr, "bench_snapshot_acquire: cannot write the transcript\n");
        return 1;
    }
    char dir[] = "/tmp/rz-bench-acquire-owner-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    ::setenv("TMPDIR", dir, 1);
    // Deletes the transcript only if it was generated here; a file given by the user stays. It is
    // an ordinary lambda, so each later way out of main has to call it.
    auto cleanup = [&] {
        std::filesystem::remove_all(dir);
        if (!given) std::filesystem::remove(path);
    };

    // The parse of the same bytes, from memory.
    std::vector<double> parse_runs;
    std::size_t parsed_events = 0;
    {
        // Read once, outside the timer, and freed at the end of this block before the acquire runs
        // begin.
        const std::string bytes = read_file(path);
        for (int k = 0; k < repeat; ++k) {
            const Clock::time_point start = Clock::now();
            auto parsed = parse::parse_transcript_bytes(bytes);
            // The time is taken while the parsed result is still alive, so freeing it isn't
            // counted.
            parse_runs.push_back(seconds_since(start) * 1000);
            if (!parsed.ok()) {
                std::fprintf(stderr, "bench_snapshot_acquire: the parse failed\n");
                cleanup();
                return 1;
            }
            parsed_events = parsed.value().events.size();
        }
    }

    // Acquire by a fresh owner each run, so that nothing is a cache hit.
    std::string quoted;
    // Encoded as a JSON string because a path may hold quotes or backslashes that would break the
    // request.
    value::append_compact_json(value::Value::string(path), quoted);
    const value::Value request = *value::parse_json_text(
        R"({"schema":"tc-transcript.snapshot/1","id":"b","operation":"acquire","path":)" + quoted +
        R"(,"classifier":{"id":"native","version":"1"},"deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":1099511627776,"max_source_read_bytes":1099511627776,"max_events":100000000,"max_items":256,"max_output_bytes":16777216,"max_discovery_entries":0,"max_sources":1}})");
    std::vector<double> acquire_runs;
    std::uint64_t calls = 0;
    std::uint64_t events = 0;
    for (int k = 0; k < repeat; ++k) {
        // Opening the owner, and closing it at the end of the loop body, both fall outside the
        // timed part.
        auto opened = snapshot_service::open_snapshot_service(*value::parse_json_text(R"({"max_retained_bytes":8589934592})"));
        if (!opened.ok()) {
            std::fprintf(stderr, "bench_snapshot_acquire: %s\n", opened.error().message.c_str());
            cleanup();
            return 1;
        }
        snapshot_service::OwnerHandle owner = std::move(opened).value();
        // Rebuilt for each run because it carries the registry generation of the owner just
        // opened.
        const value::Value context = *value::parse_json_text(
            R"({"claimant":"bench","admission":"review","authority":{"kind":"user","effective_uid":")" +
            std::to_string(::geteuid()) + R"("},"registry_generation":")" + owner->default_registry_generation + "\"}");
        const status::CancellationToken cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
        // New counters for each run, so the event count further down belongs to a single acquire.
        snapshot_budget::OwnerCounters usage;
        const Clock::time_point start = Clock::now();
        snapshot_service::OperationOutcome outcome = snapshot_service::acquire_snapshot(*owner, request, context, cancel, usage);
        // Set and not added to, so the reported number is that of the last run, first call
        // included.
        calls = 1;
        // While a reason is present the snapshot is still being prepared, and its cursor leads to
        // the next step. A failed step ends the loop too and is handled after the timing.
        while (outcome.ok() && outcome.value().reason) {
            // Copied out because outcome, which holds the cursor, is overwritten by the result of
            // the call that uses it.
            const std::string cursor = *outcome.value().cursor;
            snapshot_service::ReservationEntry working;
            outcome = snapshot_service::run_preparation_steps(*owner, cursor, working, std::nullopt, cancel, usage);
            ++calls;
        }
        acquire_runs.push_back(seconds_since(start) * 1000);
        if (!outcome.ok()) {
            std::fprintf(stderr, "bench_snapshot_acquire: %s\n", outcome.error().message.c_str());
            // The owner goes first, so that it is closed before cleanup deletes its directory.
            owner.reset();
            cleanup();
            return 1;
        }
        events = usage.events_parsed;
    }
    // Has to come before cleanup, which may delete the file.
    const std::uint64_t file_size = std::filesystem::file_size(path);
    cleanup();
    // Fastest run of each kind; the full lists go to emit, which prints them as the spread.
    const double parse_best = *std::min_element(parse_runs.begin(), parse_runs.end());
    const double acquire_best = *std::min_element(acquire_runs.begin(), acquire_runs.end());
    // The target is only text in the output: nothing here compares it with the figure, and a
    // slower acquire still exits with 0.
    emit("snapshot.acquire_100mb_ms", acquire_best, "ms", "parse_transcript_bytes", parse_best, "<= 1.3x the parse",
         acquire_runs);
    emit("snapshot.acquire_parse_ms", parse_best, "ms", nullptr, 0, nullptr, parse_runs);
    // An acquire of 130 ms beside a parse of 100 ms prints 1.3, right at the stated target.
    emit("snapshot.acquire_over_parse", acquire_best / parse_best, "ratio", nullptr, 0, "<= 1.3");
    emit("snapshot.acquire_calls", static_cast<double>(calls), "calls");
    // Emitted beside the parse driver's own event count, so the two can be compared by the reader.
    emit("snapshot.acquire_events", static_cast<double>(events), "events");
    emit("snapshot.acquire_parsed_events", static_cast<double>(parsed_events), "events");
    emit("snapshot.acquire_file_bytes", static_cast<double>(file_size), "bytes");
    return 0;
}
