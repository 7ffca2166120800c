// Benchmark of the renderers over the largest transcript of a corpus (argv[1] or
// RZ_BENCH_CORPUS; a .jsonl path is taken as the transcript itself): the parse of the
// file, then event lines, event JSON lines and search haystacks built for every event,
// and the byte sizing of every tool block, each as input throughput beside the parse.
// Prints one JSON object a figure; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/parse/driver.hpp"
#include "core/render/event_json.hpp"
#include "core/render/event_line.hpp"
#include "core/render/haystack.hpp"
#include "core/render/json_tree.hpp"
#include "core/snapshot/records/haystack_size.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace rz::core;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Prints four significant digits, so 123456 appears as 1.235e+05. The strings go out unescaped and
// must hold no quotes or backslashes. A null reference leaves out both reference fields.
void emit(const std::string& name, double figure, const char* unit, const char* reference = nullptr,
          double reference_figure = 0) {
    std::printf("{\"name\":\"%s\",\"figure\":%.4g,\"unit\":\"%s\"", name.c_str(), figure, unit);
    if (reference) std::printf(",\"reference\":\"%s\",\"reference_figure\":%.4g", reference, reference_figure);
    std::printf("}\n");
    // Flushed line by line, so that figures already measured are out even if a later stage fails.
    std::fflush(stdout);
}

// A regular file is returned as it is, whatever its extension; otherwise the tree is searched. The
// result is empty when nothing qualifies.
std::string largest_transcript(const fs::path& root) {
    if (fs::is_regular_file(root)) return root.string();
    std::string best;
    std::uintmax_t best_size = 0;
    std::error_code ec;
    // With the error_code forms, a root that is missing or can't be opened gives an end iterator,
    // so the loop is skipped instead of throwing.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!it->is_regular_file() || it->path().extension() != ".jsonl") continue;
        const auto size = it->file_size();
        // The strict comparison from zero means an empty file isn't chosen, and among equal sizes
        // the first one met stays.
        if (size > best_size) best_size = size, best = it->path().string();
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // The argument wins over the environment variable, which is read only when no argument is
    // given.
    const char* arg = argc > 1 ? argv[1] : std::getenv("RZ_BENCH_CORPUS");
    if (arg == nullptr) {
        std::fprintf(stderr, "usage: bench_render CORPUS_DIR_OR_TRANSCRIPT\n");
        return 2;
    }
    const std::string path = largest_transcript(arg);
    if (path.empty()) {
        std::fprintf(stderr, "no transcript under %s\n", arg);
        return 2;
    }
    std::string bytes;
    {
        // The whole file is in memory before the first timer starts, so disk reading isn't part of
        // the parse figure.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        bytes = std::move(ss).str();
    }
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    emit("render.transcript_size", mb, "MB");

    auto start = Clock::now();
    auto parsed = parse::parse_transcript_bytes(bytes);
    const double parse_s = seconds_since(start);
    if (!parsed.ok()) {
        std::fprintf(stderr, "parse failed: %s\n", parsed.error().message.c_str());
        return 1;
    }
    const auto& events = parsed->events;
    // Input megabytes over seconds. The three renderers below divide the same mb, not their output
    // size, so their figures compare directly with this one.
    const double parse_mbps = mb / parse_s;
    emit("render.parse", parse_mbps, "MB/s");
    emit("render.events", static_cast<double>(events.size()), "events");

    // Adding up the sizes uses each rendered string and gives the output figure; the extra 1
    // stands for a line break.
    std::size_t out_bytes = 0;
    start = Clock::now();
    // Built inside the timed part, so its one pass over the events counts towards the cost of the
    // event lines.
    const render::ToolNameMap names = render::tool_name_map(events);
    for (std::size_t i = 0; i < events.size(); ++i)
        out_bytes += render::render_event_line(i, events[i], names, 0, true, true).size() + 1;
    double s = seconds_since(start);
    emit("render.event_lines", mb / s, "MB/s", "render.parse", parse_mbps);
    emit("render.event_lines_rate", static_cast<double>(events.size()) / s / 1e6, "Mevents/s");
    emit("render.event_lines_output", static_cast<double>(out_bytes) / 1e6, "MB");

    out_bytes = 0;
    // Times both the building of the JSON tree and its conversion to text.
    start = Clock::now();
    for (std::size_t i = 0; i < events.size(); ++i)
        out_bytes += render::json_tree_to_string(render::render_event_json(i, events[i])).size() + 1;
    s = seconds_since(start);
    emit("render.event_json", mb / s, "MB/s", "render.parse", parse_mbps);
    emit("render.event_json_output", static_cast<double>(out_bytes) / 1e6, "MB");

    out_bytes = 0;
    start = Clock::now();
    // No byte is added for a line break here, as haystacks aren't counted as lines.
    for (const auto& e : events) out_bytes += render::event_haystack(e, render::HaystackParts{true, true, true}).size();
    s = seconds_since(start);
    emit("render.haystacks", mb / s, "MB/s", "render.parse", parse_mbps);
    emit("render.haystacks_output", static_cast<double>(out_bytes) / 1e6, "MB");

    std::uint64_t sized = 0;
    std::size_t blocks = 0;
    start = Clock::now();
    for (const auto& e : events) {
        // Stays null for entries that are neither assistant nor user, and for user entries whose
        // content isn't a list of blocks; those are skipped.
        const std::vector<model::ContentBlock>* list = nullptr;
        if (const auto* a = std::get_if<model::AssistantEntry>(&e)) list = &a->blocks;
        else if (const auto* u = std::get_if<model::UserEntry>(&e)) list = std::get_if<std::vector<model::ContentBlock>>(&u->content);
        if (list == nullptr) continue;
        for (const auto& b : *list) {
            if (!std::holds_alternative<model::ToolUseBlock>(b) && !std::holds_alternative<model::ToolResultBlock>(b))
                continue;
            ++blocks;
            // A block whose sizing fails still counts in blocks but adds nothing to sized.
            if (auto r = snapshot_records::tool_haystack_size(b, UINT64_MAX); r.ok()) sized += *r;
        }
    }
    s = seconds_since(start);
    // Divides the sized text and not the transcript's size, so unlike the figures above it has no
    // parse reference beside it.
    emit("render.haystack_sizing", static_cast<double>(sized) / 1e6 / s, "MB/s of sized text");
    emit("render.haystack_sizing_blocks", static_cast<double>(blocks), "tool blocks");
    return 0;
}
