// What every bench_* program shares: its clock and the one JSON object it prints a figure.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace rz::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline void emit(const std::string& name, double figure, const char* unit, const char* reference = nullptr,
                 double reference_figure = 0, const char* target = nullptr) {
    std::printf("{\"name\":\"%s\",\"figure\":%.4g,\"unit\":\"%s\"", name.c_str(), figure, unit);
    if (reference) std::printf(",\"reference\":\"%s\",\"reference_figure\":%.4g", reference, reference_figure);
    if (target) std::printf(",\"target\":\"%s\"", target);
    std::printf("}\n");
    std::fflush(stdout);
}

}  // namespace rz::bench
