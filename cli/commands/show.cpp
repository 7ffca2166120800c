// The show subcommand: one transcript's events, filtered by kind, by the built-in signal
// or noise spec and by failing tool results, then windowed by --head, --tail, --range or
// the default cap of the last 200, as compact lines or JSON objects.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "cli/commands/runners.hpp"
#include "cli/target/target.hpp"
#include "core/discovery/walk.hpp"
#include "core/filter/filter_spec.hpp"
#include "core/parse/driver.hpp"
#include "core/render/event_json.hpp"
#include "core/render/event_line.hpp"
#include "core/render/json_tree.hpp"
#include "core/support/unicode.hpp"

namespace rz::cli {

namespace {

namespace model = core::model;
namespace render = core::render;

constexpr std::string_view kUsage = "tc-transcript show [OPTIONS] PATH";
constexpr std::string_view kCommand = "tc-transcript show";
constexpr std::size_t kDefaultCap = 200;

using SelectedEvent = std::pair<std::size_t, const model::TranscriptEvent*>;

struct RangeBounds {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
};

// Open for an empty part; else the trimmed part as a signed number; none when it is not one.
std::optional<std::optional<std::int64_t>> parse_range_bound(std::string_view part) {
    if (part.empty()) return std::optional<std::int64_t>();
    const std::optional<std::int64_t> n = core::support::parse_i64(core::support::trim(part));
    if (!n) return std::nullopt;
    return n;
}

CliResult<RangeBounds> read_range(std::string_view value) {
    const std::size_t colon = value.find(':');
    std::optional<std::optional<std::int64_t>> start, end;
    if (colon != std::string_view::npos && value.find(':', colon + 1) == std::string_view::npos) {
        start = parse_range_bound(value.substr(0, colon));
        end = parse_range_bound(value.substr(colon + 1));
    }
    if (!start || !end)
        return ExitStatus{print_usage_error(kUsage, kCommand,
                                            "invalid --range " + quote_cli_value(value) + "; expected A:B")};
    return RangeBounds{*start, *end};
}

bool has_failing_result(const model::TranscriptEvent& event) {
    const auto* user = std::get_if<model::UserEntry>(&event);
    if (user == nullptr) return false;
    const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&user->content);
    if (blocks == nullptr) return false;
    for (const auto& b : *blocks)
        if (const auto* r = std::get_if<model::ToolResultBlock>(&b); r != nullptr && r->is_error) return true;
    return false;
}

std::vector<SelectedEvent> select_show_events(const std::vector<model::TranscriptEvent>& events,
                                              const std::vector<std::string>& kinds,
                                              const core::filter::FilterSpec* spec, bool errors) {
    std::vector<SelectedEvent> out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const model::TranscriptEvent& event = events[i];
        if (!kinds.empty()) {
            const std::string_view kind = model::event_kind_name(model::kind_of(event));
            bool listed = false;
            for (const std::string& k : kinds) listed = listed || k == kind;
            if (!listed) continue;
        }
        if (spec != nullptr && !core::filter::spec_keeps_event(*spec, event)) continue;
        if (errors && !has_failing_result(event)) continue;
        out.emplace_back(i, &event);
    }
    return out;
}

CliResult<LoadedTranscript> load_one_transcript(const std::string& path) {
    struct stat st{};
    double mtime = 0.0;
    if (::stat(path.c_str(), &st) == 0)
        mtime = core::discovery::mtime_seconds(st);
    std::vector<LoadedTranscript> loaded = load_transcripts_parallel({TranscriptFile{path, mtime}});
    if (loaded.empty())
        return ExitStatus{print_error("failed to parse " + render::shorten_home_path(path_text(path)))};
    return std::move(loaded.front());
}

}  // namespace

RunStatus run_show(const Show& args) {
    if (int(args.head.has_value()) + int(args.tail.has_value()) + int(args.range.has_value()) > 1)
        return RunStatus::failure(
            print_usage_error(kUsage, kCommand, "--head, --tail, and --range are mutually exclusive"));
    std::optional<RangeBounds> range;
    if (args.range) {
        CliResult<RangeBounds> read = read_range(*args.range);
        if (!read) return RunStatus::failure(read.error().status);
        range = *read;
    }
    // Normalised but not re-encoded: the file is opened by the name's own bytes (and shown
    // with replacement characters).
    const std::string path = lexical_path(args.path);
    if (auto valid = validate_file_arg({path}, "'PATH'", kUsage, kCommand); !valid)
        return RunStatus::failure(valid.error().status);
    CliResult<LoadedTranscript> transcript = load_one_transcript(path);
    if (!transcript) return RunStatus::failure(transcript.error().status);
    const std::vector<model::TranscriptEvent>& events = transcript->events;

    const core::filter::FilterSpec* spec = args.signal    ? &core::filter::signal_spec()
                                           : args.no_junk ? &core::filter::noise_spec()
                                                          : nullptr;
    std::vector<SelectedEvent> selected = select_show_events(events, args.kinds, spec, args.errors);

    std::optional<std::string> note;
    if (args.head) {
        if (selected.size() > *args.head) selected.resize(*args.head);
    } else if (args.tail) {
        if (selected.size() > *args.tail) selected.erase(selected.begin(), selected.end() - std::ptrdiff_t(*args.tail));
    } else if (range) {
        std::erase_if(selected, [&](const SelectedEvent& e) {
            // Raw indexes fit a signed 64-bit number; a negative start bounds nothing.
            const auto i = static_cast<std::int64_t>(e.first);
            return (range->start && i < *range->start) || (range->end && i >= *range->end);
        });
    } else if (!args.all && selected.size() > kDefaultCap) {
        const std::size_t hidden = selected.size() - kDefaultCap;
        selected.erase(selected.begin(), selected.begin() + std::ptrdiff_t(hidden));
        note = "\u2026 " + std::to_string(hidden) + " earlier events hidden \u2014 use --head/--range/--all";
    }

    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    std::string line;
    if (args.json) {
        if (note) write_stderr_line(*note);
        for (const auto& [index, event] : selected) {
            line.clear();
            render::write_json_tree(render::render_event_json(index, *event), line);
            if (auto stop = write_output_line(output, line)) return RunStatus::failure(*stop);
        }
        return finish_command_output(output);
    }
    const render::ToolNameMap names = render::tool_name_map(events);
    if (note)
        if (auto stop = write_output_line(output, *note)) return RunStatus::failure(*stop);
    for (const auto& [index, event] : selected) {
        line = render::render_event_line(index, *event, names, args.width, args.thinking, args.uuids);
        if (auto stop = write_output_line(output, line)) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace rz::cli
