// Benchmark of the parse driver and the parallel parse jobs over a generated corpus
// (argv[1] or RZ_BENCH_CORPUS): single-threaded throughput beside simdjson's DOM parse of
// the same lines, scaling of the parallel jobs, and retained bytes of the parsed rows.
// Prints one JSON object a figure; asserts nothing.
#include <malloc.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/task_arena.h>

#include "core/parse/driver.hpp"
#include "core/parse/parallel.hpp"
#include "core/support/lines.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace rz::core;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void emit(const std::string& name, double figure, const char* unit, const char* reference = nullptr,
          double reference_figure = 0, const char* target = nullptr) {
    std::printf("{\"name\":\"%s\",\"figure\":%.4g,\"unit\":\"%s\"", name.c_str(), figure, unit);
    if (reference) std::printf(",\"reference\":\"%s\",\"reference_figure\":%.4g", reference, reference_figure);
    if (target) std::printf(",\"target\":\"%s\"", target);
    std::printf("}\n");
    std::fflush(stdout);
}

std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

std::string load_average() {
    std::string out = "?\n";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        char buf[128] = {};
        if (std::fgets(buf, sizeof buf, f)) out = buf;
        std::fclose(f);
    }
    return out;
}

struct Source {
    std::string path;
    std::uintmax_t size = 0;
};

std::vector<Source> corpus_files(const fs::path& root) {
    std::vector<Source> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        out.push_back({entry.path().string(), entry.file_size()});
    }
    return out;
}

// Seconds to run the jobs over `items` on an arena of `threads`. The consumer keeps every
// result, as a caller that builds transcripts from them does, and frees them after the
// clock stops; with `drop`, it frees each result as it arrives instead, so that one thread
// frees what all the others allocated.
double parallel_seconds(const std::vector<parse::ParseItem>& items, int threads, std::size_t& sent,
                        bool drop = false) {
    tbb::task_arena arena(threads, 0);
    parse::ParseJobContext context;
    // Two files in flight a thread, so that no thread waits for the next file to be handed over.
    const std::size_t permits = 2 * static_cast<std::size_t>(threads);
    context.results = std::make_shared<parse::BoundedChannel<parse::StreamedParse>>(permits);
    context.permits = std::make_shared<parse::BoundedChannel<parse::Permit>>(permits);
    for (std::size_t i = 0; i < permits; ++i) (void)context.permits->send(parse::Permit{});
    std::vector<parse::StreamedParse> kept;
    kept.reserve(items.size());
    const auto start = Clock::now();
    std::thread consumer([&] {
        parse::StreamedParse message;
        while (context.results->recv(message) == parse::RecvStatus::message) {
            if (!drop) kept.push_back(std::move(message));
            message = {};
            (void)context.permits->send(parse::Permit{});
        }
    });
    parse::ScanTally tally;
    tally = parse::scan_sources_parallel(items, context, &arena);
    context.results->close_sending();
    consumer.join();
    const double seconds = seconds_since(start);
    sent = tally.sent;
    return seconds;
}

// The same run in a child process of its own, so that every thread count starts from a
// process that has not allocated yet: first-touch page faults are a large share of the
// work, and memory left behind by an earlier run would flatter the later ones.
double isolated_parallel_seconds(const std::vector<parse::ParseItem>& items, unsigned threads, unsigned cores,
                                 std::size_t& sent, bool drop = false) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        tbb::global_control workers(tbb::global_control::max_allowed_parallelism, cores + 1);
        double result[2];
        std::size_t child_sent = 0;
        result[0] = parallel_seconds(items, static_cast<int>(threads), child_sent, drop);
        result[1] = static_cast<double>(child_sent);
        const ssize_t written = ::write(fds[1], result, sizeof result);
        ::_exit(written == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    ::close(fds[1]);
    double result[2] = {-1, 0};
    const ssize_t got = child > 0 ? ::read(fds[0], result, sizeof result) : -1;
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    if (got != static_cast<ssize_t>(sizeof result)) return -1;
    sent = static_cast<std::size_t>(result[1]);
    return result[0];
}

// GB/s at which `threads` threads of a fresh process fill 1 GiB of newly allocated memory
// in 1 MiB blocks: the ceiling that first-touch page faults put on any parse that keeps
// what it reads, since the rows own copies of their texts.
double first_touch_gb_s(unsigned threads) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        constexpr std::size_t kBlock = 1 << 20, kTotal = std::size_t{1} << 30;
        std::vector<std::thread> workers;
        std::vector<std::vector<char*>> blocks(threads);
        const auto start = Clock::now();
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (std::size_t done = 0; done < kTotal / threads; done += kBlock) {
                    char* p = static_cast<char*>(std::malloc(kBlock));
                    std::memset(p, 1, kBlock);
                    blocks[t].push_back(p);
                }
            });
        for (auto& w : workers) w.join();
        const double gb_s = static_cast<double>(kTotal) / 1e9 / seconds_since(start);
        const ssize_t written = ::write(fds[1], &gb_s, sizeof gb_s);
        ::_exit(written == static_cast<ssize_t>(sizeof gb_s) ? 0 : 1);
    }
    ::close(fds[1]);
    double gb_s = -1;
    const ssize_t got = child > 0 ? ::read(fds[0], &gb_s, sizeof gb_s) : -1;
    ::close(fds[0]);
    if (child > 0) ::waitpid(child, nullptr, 0);
    return got == static_cast<ssize_t>(sizeof gb_s) ? gb_s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* root = argc > 1 ? argv[1] : std::getenv("RZ_BENCH_CORPUS");
    if (root == nullptr) {
        std::fprintf(stderr, "usage: bench_parse CORPUS_DIR\n");
        return 2;
    }
    std::vector<Source> files = corpus_files(root);
    if (files.empty()) {
        std::fprintf(stderr, "no .jsonl files under %s\n", root);
        return 2;
    }
    std::sort(files.begin(), files.end(), [](const Source& a, const Source& b) { return a.size > b.size; });
    const Source& largest = files.front();

    // ---- single-threaded, largest file ----
    {
        simdjson::padded_string bytes;
        if (simdjson::padded_string::load(largest.path).get(bytes) != simdjson::SUCCESS) {
            std::fprintf(stderr, "cannot read %s\n", largest.path.c_str());
            return 2;
        }
        const std::string_view view(bytes.data(), bytes.size());
        const double mb = static_cast<double>(view.size()) / 1e6;

        // simdjson's own DOM parse of the same lines (the buffer's padding makes each line safe).
        simdjson::dom::parser parser;
        std::size_t documents = 0;
        auto start = Clock::now();
        support::for_each_line(view, [&](std::string_view line) {
            simdjson::dom::element element;
            if (parser.parse(line.data(), line.size(), false).get(element) == simdjson::SUCCESS) ++documents;
            return true;
        });
        const double ref_s = seconds_since(start);

        const std::size_t before = heap_in_use();
        start = Clock::now();
        auto parsed = parse::parse_transcript_bytes(view);
        const double ours_s = seconds_since(start);
        const std::size_t after = heap_in_use();
        if (!parsed.ok()) {
            std::fprintf(stderr, "largest file does not parse: %s\n", parsed.error().message.c_str());
            return 1;
        }
        std::fprintf(stderr, "largest: %s, %.1f MB, %zu rows, %zu simdjson documents\n", largest.path.c_str(), mb,
                     parsed->events.size(), documents);
        emit("parse.single_thread_mb_s", mb / ours_s, "MB/s", "simdjson dom::parse of the same lines", mb / ref_s,
             ">= 0.5 x reference");
        emit("parse.single_thread_ratio", ref_s / ours_s, "x simdjson", nullptr, 0, ">= 0.5");
        const double retained = static_cast<double>(after > before ? after - before : 0);
        emit("parse.retained_bytes_ratio", retained / static_cast<double>(view.size()), "x file size", nullptr, 0,
             "<= 1.5");
        // The same rows without the pre-sized room they did not use.
        parsed->events.shrink_to_fit();
        const std::size_t shrunk = heap_in_use();
        emit("parse.retained_bytes_ratio_unused_room_released",
             static_cast<double>(shrunk > before ? shrunk - before : 0) / static_cast<double>(view.size()),
             "x file size", nullptr, 0, "<= 1.5");
        std::fprintf(stderr, "row size %zu bytes, room for %zu rows before the first line\n",
                     sizeof(model::TranscriptEvent), parse::presized_rows(view.size()));
        // Half the file, to see that time is linear in size.
        const std::string_view half = view.substr(0, view.rfind('\n', view.size() / 2) + 1);
        start = Clock::now();
        auto half_parsed = parse::parse_transcript_bytes(half);
        const double half_s = seconds_since(start);
        emit("parse.linearity_full_over_half_time", ours_s / half_s, "x (2.0 is linear)", nullptr, 0, "about 2");
        // Once more after the earlier rows are given back: what a long-lived process sees
        // when the allocator can reuse memory instead of faulting in fresh pages.
        parsed = support::Result<parse::ParsedTranscript>(parse::ParsedTranscript{});
        half_parsed = support::Result<parse::ParsedTranscript>(parse::ParsedTranscript{});
        start = Clock::now();
        auto again = parse::parse_transcript_bytes(view);
        const double again_s = seconds_since(start);
        emit("parse.single_thread_ratio_second_parse", ref_s / again_s, "x simdjson", nullptr, 0, nullptr);
    }

    // ---- parallel jobs over all files ----
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    {
        const double one = first_touch_gb_s(1), all = first_touch_gb_s(cores);
        emit("memory.first_touch_gb_s.threads_1", one, "GB/s");
        emit("memory.first_touch_gb_s.threads_" + std::to_string(cores), all, "GB/s");
        emit("memory.first_touch_scaling_efficiency", all / one / cores, "x linear");
    }
    // Two sets: every file, and every file but the largest (which alone bounds the speed-up).
    for (int set = 0; set < 2; ++set) {
        std::vector<parse::ParseItem> items;
        std::uintmax_t bytes = 0;
        for (std::size_t i = set == 0 ? 0 : 1; i < files.size(); ++i) {
            items.push_back({files[i].path, 0});
            bytes += files[i].size;
        }
        // Largest first, so that no long file starts last.
        const std::string label = set == 0 ? "parse.parallel_all" : "parse.parallel_without_largest";
        std::size_t sent = 0;
        (void)isolated_parallel_seconds(items, cores, cores, sent);  // warms the page cache
        double one = 0;
        std::vector<unsigned> counts{1, 2, 4};
        if (cores > 4) counts.push_back(cores);
        for (unsigned n : counts) {
            if (n > cores) continue;
            const double s = isolated_parallel_seconds(items, n, cores, sent);
            if (n == 1) one = s;
            const double mb_s = static_cast<double>(bytes) / 1e6 / s;
            emit(label + ".threads_" + std::to_string(n) + "_mb_s", mb_s, "MB/s");
            std::fprintf(stderr, "%s threads %u: %.2f s, load average %s", label.c_str(), n, s, load_average().c_str());
            if (n > 1)
                emit(label + ".threads_" + std::to_string(n) + "_efficiency", one / s / n, "x linear", nullptr, 0,
                     ">= 0.8");
        }
        const double dropping = isolated_parallel_seconds(items, cores, cores, sent, true);
        emit(label + ".threads_" + std::to_string(cores) + "_consumer_frees_efficiency", one / dropping / cores,
             "x linear");
        std::fprintf(stderr, "%s: %zu files, %.1f MB, %zu sent\n", label.c_str(), items.size(),
                     static_cast<double>(bytes) / 1e6, sent);
    }
    return 0;
}
