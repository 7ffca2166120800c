// simdjson's DOM parse of every line of the files named on standard input (one path a
// line), the reference beside which bench/bench_py_parse.py puts parse_bytes over the same
// files: every file is read into memory first, then each run parses every line of every
// file with one parser on the calling thread. Prints one JSON object: the best run's
// seconds, every run, the bytes and the documents parsed. `RZ_BENCH_REPEAT` runs (default 3).
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/support/lines.hpp"

int main() {
    using rz::bench::Clock;
    using rz::bench::seconds_since;
    std::vector<simdjson::padded_string> files;
    std::size_t bytes = 0;
    for (std::string path; std::getline(std::cin, path);) {
        if (path.empty()) continue;
        simdjson::padded_string text;
        if (simdjson::padded_string::load(path).get(text) != simdjson::SUCCESS) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 2;
        }
        bytes += text.size();
        files.push_back(std::move(text));
    }
    int repeat = 3;
    if (const char* r = std::getenv("RZ_BENCH_REPEAT")) repeat = std::max(1, std::atoi(r));
    simdjson::dom::parser parser;
    std::size_t documents = 0;
    std::vector<double> runs;
    for (int r = 0; r < repeat; ++r) {
        documents = 0;
        const auto start = Clock::now();
        for (const auto& text : files) {
            // The padding after each file makes every line safe to parse in place.
            rz::core::support::for_each_line(std::string_view(text.data(), text.size()), [&](std::string_view line) {
                simdjson::dom::element element;
                if (parser.parse(line.data(), line.size(), false).get(element) == simdjson::SUCCESS) ++documents;
                return true;
            });
        }
        runs.push_back(seconds_since(start));
    }
    std::printf("{\"seconds\": %.6f, \"runs\": [", *std::min_element(runs.begin(), runs.end()));
    for (std::size_t i = 0; i < runs.size(); ++i) std::printf("%s%.6f", i ? ", " : "", runs[i]);
    std::printf("], \"bytes\": %zu, \"documents\": %zu}\n", bytes, documents);
    return 0;
}
