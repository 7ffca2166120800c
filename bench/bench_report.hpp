// What every bench_* program shares: its clock and the one JSON object it prints a figure.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace rz::bench {

using Clock = std::chrono::steady_clock;

// The generators' random source: xorshift64 from a fixed seed, so every run writes the same
// input.
struct XorShift {
    std::uint64_t state = 88172645463325252ull;
    std::uint64_t operator()() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// A new empty file "/tmp/rz-bench-{name}-XXXXXX" for a generated input: its path, or the
// empty text when it cannot be made.
inline std::string make_input_file(const std::string& name) {
    std::string pattern = "/tmp/rz-bench-" + name + "-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return {};
    ::close(fd);
    return pattern;
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::string spread_text(const std::vector<double>& figures) {
    std::string out = "[";
    for (std::size_t i = 0; i < figures.size(); ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.3g", i ? "," : "", figures[i]);
        out += buf;
    }
    return out + "]";
}

// `runs`: the figure of every repetition, printed as the spread when there are several.
inline void emit(const std::string& name, double figure, const char* unit, const char* reference = nullptr,
                 double reference_figure = 0, const char* target = nullptr, const std::vector<double>& runs = {}) {
    std::printf("{\"name\":\"%s\",\"figure\":%.4g,\"unit\":\"%s\"", name.c_str(), figure, unit);
    if (reference) std::printf(",\"reference\":\"%s\",\"reference_figure\":%.4g", reference, reference_figure);
    if (target) std::printf(",\"target\":\"%s\"", target);
    if (runs.size() > 1) std::printf(",\"runs\":%s", spread_text(runs).c_str());
    std::printf("}\n");
    std::fflush(stdout);
}

// The path of the largest .jsonl file under root, or empty when there is none.
inline std::string largest_transcript(const char* root) {
    std::string largest;
    std::uintmax_t largest_size = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl") continue;
        if (entry.file_size() > largest_size) {
            largest_size = entry.file_size();
            largest = entry.path().string();
        }
    }
    return largest;
}

}  // namespace rz::bench
