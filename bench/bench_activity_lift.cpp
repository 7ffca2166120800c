// Benchmark of the activity lift over the largest transcript of a corpus, beside the parse
// of the same bytes: the file lift's turns, tool-result index, edits and same-file edit
// overlaps against parse_entry_lines. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/activity/lift.hpp"
#include "core/parse/driver.hpp"
#include "core/parse/parallel.hpp"

namespace fs = std::filesystem;
using namespace rz::core;

namespace {

// Reads the steady clock, which never goes backwards, so a change of the system time during the
// run cannot distort a figure.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes one JSON object on a line of its own to standard output; the two optional parts appear
// only when their pointer is set. Strings go in unescaped, so a name, unit or target must hold no
// quote or backslash. For example figure("x", 12.5, "MB") prints
// {"name":"x","figure":12.5,"unit":"MB"}.
void figure(const char* name, double value, const char* unit, const char* reference = nullptr,
            double reference_figure = 0, const char* target = nullptr) {
    std::printf("{\"name\":\"%s\",\"figure\":%.6g,\"unit\":\"%s\"", name, value, unit);
    if (reference) std::printf(",\"reference\":\"%s\",\"reference_figure\":%.6g", reference, reference_figure);
    if (target) std::printf(",\"target\":\"%s\"", target);
    std::printf("}\n");
}

}  // namespace

int main(int argc, char** argv) {
    // The argument wins over the environment variable. Exit status 2 means there was no usable
    // input, 1 that the transcript did not parse.
    const char* root = argc > 1 ? argv[1] : std::getenv("RZ_BENCH_CORPUS");
    if (!root) {
        std::fprintf(stderr, "usage: bench_activity_lift CORPUS_DIR\n");
        return 2;
    }
    const std::string largest = rz::bench::largest_transcript(root);
    if (largest.empty()) {
        std::fprintf(stderr, "no .jsonl files under %s\n", root);
        return 2;
    }
    // The whole file is in memory before the clock starts, so reading the disk is not part of the
    // parse time.
    auto bytes = parse::read_whole_file(largest);
    if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", largest.c_str());
        return 2;
    }
    const double mb = static_cast<double>(bytes->size) / 1e6;

    auto start = std::chrono::steady_clock::now();
    auto parsed = parse::parse_entry_lines(bytes->view());
    const double parse_s = seconds_since(start);
    if (!parsed.ok()) {
        std::fprintf(stderr, "%s does not parse: %s\n", largest.c_str(), parsed.error().message.c_str());
        return 1;
    }
    const std::size_t rows = parsed.value().size();

    // The lift as the file lift runs it, step by step.
    const activity::Events events(parsed.value());
    // The clock starts after the events are built, so building them counts neither as parse nor as
    // lift.
    start = std::chrono::steady_clock::now();
    const activity::ActivityLift lift = activity::lift_turns(events, std::string());
    const double turns_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const auto results = activity::index_tool_results(events);
    const double index_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    // The steps form a chain: the edits come from the lifted turns and the overlaps from the
    // edits, so this order must stay.
    const auto edits = activity::collect_lift_edits(lift);
    const double edits_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const auto overlaps = activity::edit_overlaps(edits);
    const double overlaps_s = seconds_since(start);
    // Adds up the four timed spans only; restarting the clock before each keeps anything between
    // them out.
    const double lift_s = turns_s + index_s + edits_s + overlaps_s;

    std::size_t tool_uses = 0;
    for (const auto& turn : lift.turns) tool_uses += turn.tool_uses.size();
    // The readable summary goes to standard error, so that standard output holds nothing but JSON
    // lines.
    std::fprintf(stderr, "%s: %.1f MB, %zu rows, %zu turns, %zu tool uses, %zu results, %zu edits, %zu overlaps\n",
                 largest.c_str(), mb, rows, lift.turns.size(), tool_uses, results.size(), edits.size(), overlaps.size());
    std::fprintf(stderr, "parse %.3f s; lift: turns %.3f s, result index %.3f s, edits %.3f s, overlaps %.3f s\n",
                 parse_s, turns_s, index_s, edits_s, overlaps_s);

    figure("activity_lift.seconds", lift_s, "s", "parse_entry_lines", parse_s, "< parse");
    // A lift of 0.2 s beside a parse of 0.8 s gives 0.25. The target is only printed, never
    // compared with the figure.
    figure("activity_lift.share_of_parse", lift_s / parse_s, "x", nullptr, 0, "< 1");
    figure("activity_lift.file_mb", mb, "MB");
    figure("activity_lift.turns", static_cast<double>(lift.turns.size()), "turns");
    figure("activity_lift.edits", static_cast<double>(edits.size()), "edits");
    figure("activity_lift.overlaps", static_cast<double>(overlaps.size()), "pairs");
    figure("activity_lift.overlaps_seconds", overlaps_s, "s");
    return 0;
}
