// Benchmark of the parse driver and the parallel parse jobs over a generated corpus
// (argv[1] or RZ_BENCH_CORPUS): single-threaded throughput beside simdjson's DOM parse of
// the same lines, scaling of the parallel jobs, and retained bytes of the parsed rows.
// Prints one JSON object a figure; asserts nothing.
#include <simdjson.h>
#include <sched.h>
#include <sys/resource.h>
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

#include "bench/bench_report.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/parallel.hpp"
#include "core/support/allocation.hpp"
#include "core/support/lines.hpp"

namespace {

using rz::bench::Clock;
using rz::bench::emit;
using rz::bench::seconds_since;
namespace fs = std::filesystem;
using namespace rz::core;

std::size_t heap_in_use() {
    std::size_t pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu %zu", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs of one figure: the best is reported, the others show the spread.
struct Runs {
    std::vector<double> seconds;
    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double worst() const { return *std::max_element(seconds.begin(), seconds.end()); }
};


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
    auto pool = parse::ParsePool::build(static_cast<std::size_t>(threads));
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
    tally = parse::scan_sources_parallel(items, context, pool.get());
    context.results->close_sending();
    consumer.join();
    const double seconds = seconds_since(start);
    sent = tally.sent;
    return seconds;
}

// Runs this benchmark again as `bench_parse --child ARGS...` and returns the numbers the
// child prints, or none. A child made by fork alone would start with the memory this
// process has freed already in its allocator's caches, copy-on-write shared with it: every
// write of the run would then copy a page instead of filling a fresh one, and those faults
// scale far worse than fresh ones. A new program image starts from nothing, as a caller's
// process does.
std::vector<double> run_child(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        static char self[] = "bench_parse";
        static char flag[] = "--child";
        argv.push_back(self);
        argv.push_back(flag);
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<double> numbers;
    const char* p = out.c_str();
    for (char* next = nullptr;; p = next) {
        const double d = std::strtod(p, &next);
        if (next == p) break;
        numbers.push_back(d);
    }
    return numbers;
}

// The files of one set: every file (set 0), or every file but the largest (set 1).
std::vector<parse::ParseItem> set_items(const std::vector<Source>& files, int set) {
    std::vector<parse::ParseItem> items;
    for (std::size_t i = set == 0 ? 0 : 1; i < files.size(); ++i) items.push_back({files[i].path, 0});
    return items;
}

// Seconds of the run over one set on `threads` threads, in a process of its own (see
// run_child); `cpu_seconds`, when given, receives the processor time (user and system) of
// the run's threads: on a machine that other work shares, wall times say little of
// scaling, but processor time that grows with the thread count is contention of our own.
double isolated_parallel_seconds(const std::string& root, int set, unsigned threads, unsigned cores,
                                 std::size_t& sent, bool drop = false, double* cpu_seconds = nullptr) {
    const std::vector<double> got = run_child({"parse", root, std::to_string(set), std::to_string(threads),
                                               std::to_string(cores), drop ? "1" : "0"});
    if (got.size() != 3) return -1;
    sent = static_cast<std::size_t>(got[1]);
    if (cpu_seconds) *cpu_seconds = got[2];
    return got[0];
}

std::vector<Source> corpus_by_size(const fs::path& root) {
    std::vector<Source> files = corpus_files(root);
    std::sort(files.begin(), files.end(), [](const Source& a, const Source& b) { return a.size > b.size; });
    return files;
}

// GB/s at which `threads` threads of a fresh process fill 1 GiB of newly allocated memory
// in 1 MiB blocks: the ceiling that first-touch page faults put on any parse that keeps
// what it reads, since the rows own copies of their texts.
double first_touch_gb_s(unsigned threads) {
    const std::vector<double> got = run_child({"touch", std::to_string(threads)});
    return got.size() == 1 ? got[0] : -1;
}

double touch_fresh_memory(unsigned threads) {
    constexpr std::size_t kBlock = 1 << 20, kTotal = std::size_t{1} << 30;
    std::vector<std::thread> workers;
    std::vector<std::vector<char*>> blocks(threads);
    const auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (std::size_t done = 0; done < kTotal / threads; done += kBlock) {
                // Through the allocator the parse's own objects come from.
                char* p = new char[kBlock];
                std::memset(p, 1, kBlock);
                blocks[t].push_back(p);
            }
        });
    for (auto& w : workers) w.join();
    return static_cast<double>(kTotal) / 1e9 / seconds_since(start);  // the blocks go with the process
}

// The child side of run_child: prints its numbers on standard output.
int child_main(int argc, char** argv) {
    const std::string what = argc > 2 ? argv[2] : "";
    if (what == "touch" && argc == 4) {
        std::printf("%.17g\n", touch_fresh_memory(static_cast<unsigned>(std::atoi(argv[3]))));
        return 0;
    }
    if (what == "parse" && argc == 8) {
        const std::vector<parse::ParseItem> items = set_items(corpus_by_size(argv[3]), std::atoi(argv[4]));
        const int threads = std::atoi(argv[5]);
        const auto cores = static_cast<std::size_t>(std::atoi(argv[6]));
        tbb::global_control workers(tbb::global_control::max_allowed_parallelism, cores + 1);
        std::size_t sent = 0;
        const double cpu_before = process_cpu_seconds();
        const double seconds = parallel_seconds(items, threads, sent, std::strcmp(argv[7], "1") == 0);
        std::printf("%.17g %zu %.17g\n", seconds, sent, process_cpu_seconds() - cpu_before);
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return child_main(argc, argv);
    const char* root = argc > 1 ? argv[1] : std::getenv("RZ_BENCH_CORPUS");
    if (root == nullptr) {
        std::fprintf(stderr, "usage: bench_parse CORPUS_DIR\n");
        return 2;
    }
    std::vector<Source> files = corpus_by_size(root);
    if (files.empty()) {
        std::fprintf(stderr, "no .jsonl files under %s\n", root);
        return 2;
    }
    const Source& largest = files.front();

    int repeat = 3;
    if (const char* r = std::getenv("RZ_BENCH_REPEAT")) repeat = std::max(1, std::atoi(r));
    std::fprintf(stderr, "allocator of C++ objects: %s; %d runs a figure; load average %s",
                 support::core_allocator_active() ? "mimalloc" : "the C library's", repeat, load_average().c_str());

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
        auto simdjson_seconds = [&] {
            documents = 0;
            const auto start = Clock::now();
            support::for_each_line(view, [&](std::string_view line) {
                simdjson::dom::element element;
                if (parser.parse(line.data(), line.size(), false).get(element) == simdjson::SUCCESS) ++documents;
                return true;
            });
            return seconds_since(start);
        };

        const std::size_t before = heap_in_use();
        auto start = Clock::now();
        auto parsed = parse::parse_transcript_bytes(view);
        const double first_s = seconds_since(start);
        const std::size_t after = heap_in_use();
        if (!parsed.ok()) {
            std::fprintf(stderr, "largest file does not parse: %s\n", parsed.error().message.c_str());
            return 1;
        }
        std::fprintf(stderr, "largest: %s, %.1f MB, %zu rows\n", largest.path.c_str(), mb, parsed->events.size());
        const double retained = static_cast<double>(after > before ? after - before : 0);
        emit("parse.retained_bytes_ratio", retained / static_cast<double>(view.size()), "x file size", nullptr, 0,
             "<= 1.5");
        // Half the file, to see that time is linear in size.
        const std::string_view half = view.substr(0, view.rfind('\n', view.size() / 2) + 1);
        start = Clock::now();
        auto half_parsed = parse::parse_transcript_bytes(half);
        const double half_s = seconds_since(start);
        emit("parse.linearity_full_over_half_time", first_s / half_s, "x (2.0 is linear)", nullptr, 0, "about 2");
        parsed = support::Result<parse::ParsedTranscript>(parse::ParsedTranscript{});
        half_parsed = support::Result<parse::ParsedTranscript>(parse::ParsedTranscript{});

        // Each run keeps its rows until its clock has stopped, as a caller does.
        Runs ours, reference;
        std::vector<double> ratios;
        for (int r = 0; r < repeat; ++r) {
            reference.seconds.push_back(simdjson_seconds());
            start = Clock::now();
            auto again = parse::parse_transcript_bytes(view);
            ours.seconds.push_back(seconds_since(start));
            ratios.push_back(reference.seconds.back() / ours.seconds.back());
        }
        std::fprintf(stderr, "largest: %zu simdjson documents; first parse %.3f s (fresh memory)\n", documents,
                     first_s);
        emit("parse.single_thread_mb_s", mb / ours.best(), "MB/s", "simdjson dom::parse of the same lines",
             mb / reference.best(), ">= 0.6 x reference");
        emit("parse.single_thread_ratio", reference.best() / ours.best(), "x simdjson", nullptr, 0, ">= 0.6", ratios);
    }

    // RZ_BENCH_SINGLE=1: the single-threaded figures alone, for profiling the per-line read.
    if (const char* single = std::getenv("RZ_BENCH_SINGLE"); single != nullptr && std::strcmp(single, "1") == 0) return 0;

    // ---- parallel jobs over all files ----
    // The processors this process may run on (taskset narrows them), not all the machine's.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                                ? static_cast<unsigned>(CPU_COUNT(&allowed))
                                : std::thread::hardware_concurrency();
    const unsigned cores = std::min<unsigned>(std::max(1u, usable),
                                              static_cast<unsigned>(parse::kMaxDefaultParseThreads));
    {
        const double one = first_touch_gb_s(1), all = first_touch_gb_s(cores);
        emit("memory.first_touch_gb_s.threads_1", one, "GB/s");
        emit("memory.first_touch_gb_s.threads_" + std::to_string(cores), all, "GB/s");
        emit("memory.first_touch_scaling_efficiency", all / one / cores, "x linear");
    }
    // Two sets: every file, and every file but the largest (which alone bounds the speed-up).
    for (int set = 0; set < 2; ++set) {
        const std::vector<parse::ParseItem> items = set_items(files, set);
        std::uintmax_t bytes = 0;
        for (std::size_t i = set == 0 ? 0 : 1; i < files.size(); ++i) bytes += files[i].size;
        // Largest first, so that no long file starts last.
        const std::string label = set == 0 ? "parse.parallel_all" : "parse.parallel_without_largest";
        std::size_t sent = 0;
        (void)isolated_parallel_seconds(root, set, cores, cores, sent);  // warms the page cache
        std::vector<unsigned> counts{1, 2, 4};
        if (cores > 4) counts.push_back(cores);
        std::vector<Runs> runs(counts.size());
        std::vector<Runs> cpu(counts.size());
        // Rounds over every thread count, so that a burst of load elsewhere spreads over them.
        for (int r = 0; r < repeat; ++r) {
            for (std::size_t c = 0; c < counts.size(); ++c) {
                if (counts[c] > cores) continue;
                double cpu_seconds = 0;
                runs[c].seconds.push_back(isolated_parallel_seconds(root, set, counts[c], cores, sent, false, &cpu_seconds));
                cpu[c].seconds.push_back(cpu_seconds);
                std::fprintf(stderr, "%s threads %u: %.3f s, load average %s", label.c_str(), counts[c],
                             runs[c].seconds.back(), load_average().c_str());
            }
        }
        const double mb = static_cast<double>(bytes) / 1e6;
        for (std::size_t c = 0; c < counts.size(); ++c) {
            const unsigned n = counts[c];
            if (runs[c].seconds.empty()) continue;
            std::vector<double> mb_s;
            for (double s : runs[c].seconds) mb_s.push_back(mb / s);
            emit(label + ".threads_" + std::to_string(n) + "_mb_s", mb / runs[c].best(), "MB/s", nullptr, 0, nullptr,
                 mb_s);
            if (n == 1) continue;
            // Per round: the round's one-thread time over its own n-thread time.
            std::vector<double> efficiency;
            for (std::size_t r = 0; r < runs[c].seconds.size(); ++r)
                efficiency.push_back(runs[0].seconds[r] / runs[c].seconds[r] / n);
            emit(label + ".threads_" + std::to_string(n) + "_efficiency", runs[0].best() / runs[c].best() / n,
                 "x linear (best times)", nullptr, 0, ">= 0.75", efficiency);
            // The same work's processor time on one thread over its time on n: 1.0 when
            // the threads cost each other nothing; the wall-time figure falls below it when
            // the machine lacks free cores.
            emit(label + ".threads_" + std::to_string(n) + "_cpu_efficiency", cpu[0].best() / cpu[c].best(),
                 "x (one thread's processor time over n threads')", nullptr, 0, nullptr, cpu[c].seconds);
        }
        if (set == 0) {
            // simdjson's DOM parse of every line of the same files on one thread, files read
            // as the jobs read them, beside the jobs on one thread.
            simdjson::dom::parser parser;
            Runs reference;
            for (int r = 0; r < repeat; ++r) {
                const auto start = Clock::now();
                for (const auto& item : items) {
                    simdjson::padded_string text;
                    if (simdjson::padded_string::load(item.path).get(text) != simdjson::SUCCESS) continue;
                    support::for_each_line(std::string_view(text.data(), text.size()), [&](std::string_view line) {
                        simdjson::dom::element element;
                        const simdjson::error_code error = parser.parse(line.data(), line.size(), false).get(element);
                        (void)error;
                        return true;
                    });
                }
                reference.seconds.push_back(seconds_since(start));
            }
            emit(label + ".threads_1_ratio", reference.best() / runs[0].best(), "x simdjson",
                 "simdjson dom::parse of the same lines, one thread", mb / reference.best(), ">= 0.6");
        }
        const double dropping = isolated_parallel_seconds(root, set, cores, cores, sent, true);
        emit(label + ".threads_" + std::to_string(cores) + "_consumer_frees_efficiency",
             runs[0].best() / dropping / cores, "x linear");
        std::fprintf(stderr, "%s: %zu files, %.1f MB, %zu sent\n", label.c_str(), items.size(), mb, sent);
    }
    return 0;
}
