// The show subcommand: one transcript's events, filtered by kind, by the built-in signal
// or noise spec and by failing tool results, then windowed by --head, --tail, --range or
// the default cap of the last 200, as compact lines or JSON objects.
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
#include "core/query/event_window.hpp"
#include "core/render/event_json.hpp"
#include "core/render/event_line.hpp"
#include "core/render/json_tree.hpp"

namespace rz::cli {

namespace {

namespace model = core::model;
namespace render = core::render;

// Checks the window options before touching the file, then loads the transcript, selects events
// and applies the window to the selection. Filtering comes first, so --head, --tail and the
// default cap count the events that passed the filters, not those in the file. The result is
// written in one of two loops, JSON or text, which share the line buffer and stop at the first
// failed write.
constexpr std::string_view kShowUsage = "tc-transcript show [OPTIONS] PATH";
constexpr std::string_view kShowCommand = "tc-transcript show";
constexpr std::size_t kShowDefaultCap = 200;

CliResult<LoadedTranscript> load_one_transcript(const std::string& path) {
    struct stat st{};
    double mtime = 0.0;
    // If stat fails the time stays 0.0 and loading is still tried, so the loader decides whether
    // the file is usable.
    if (::stat(path.c_str(), &st) == 0)
        mtime = core::discovery::mtime_seconds(st);
    // The loader takes a list, so the one file is passed as a list of one; an empty result means
    // it could not be parsed.
    std::vector<LoadedTranscript> loaded = load_transcripts_parallel({TranscriptFile{path, mtime}});
    if (loaded.empty())
        return ExitStatus{print_error("failed to parse " + render::shorten_home_path(path_text(path)))};
    return std::move(loaded.front());
}

}  // namespace

RunStatus run_show(const Show& args) {
    // Counts the options present, so any two of them are refused. --all is not part of the count
    // and may accompany one of them.
    if (int(args.head.has_value()) + int(args.tail.has_value()) + int(args.range.has_value()) > 1)
        return RunStatus::failure(
            print_usage_error(kShowUsage, kShowCommand, "--head, --tail, and --range are mutually exclusive"));
    core::query::EventWindow window;
    window.head = args.head;
    window.tail = args.tail;
    window.all = args.all;
    window.cap = kShowDefaultCap;
    if (args.range) {
        window.range = core::query::read_event_range(*args.range);
        // An empty optional here means the text was not a valid range. It must be caught now, as
        // an unset range in the window reads as no --range at all.
        if (!window.range)
            return RunStatus::failure(print_usage_error(
                kShowUsage, kShowCommand, "invalid --range " + quote_cli_value(*args.range) + "; expected A:B"));
    }
    // Normalised but not re-encoded: the file is opened by the name's own bytes (and shown
    // with replacement characters).
    const std::string path = lexical_path(args.path);
    if (auto valid = validate_file_arg({path}, "'PATH'", kShowUsage, kShowCommand); !valid)
        return RunStatus::failure(valid.error().status);
    CliResult<LoadedTranscript> transcript = load_one_transcript(path);
    if (!transcript) return RunStatus::failure(transcript.error().status);
    // The selected entries refer to these events instead of holding copies, so the transcript has
    // to stay alive and unchanged until the last line is written.
    const std::vector<model::TranscriptEvent>& events = transcript->events;

    // --signal wins when both flags are given; a null spec means that neither built-in filter
    // applies.
    const core::filter::FilterSpec* spec = args.signal    ? &core::filter::signal_spec()
                                           : args.no_junk ? &core::filter::noise_spec()
                                                          : nullptr;
    std::vector<core::query::SelectedEvent> selected =
        core::query::select_events(events, args.kinds, spec, args.errors);
    std::optional<std::string> note;
    // The window trims the selection in place and returns how many events it hid; zero leaves the
    // note unset. With 260 selected events and no window option, the cap of 200 gives a note about
    // 60.
    if (const std::size_t hidden = core::query::apply_event_window(selected, window))
        note = "\u2026 " + std::to_string(hidden) + " earlier events hidden \u2014 use --head/--range/--all";

    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    std::string line;
    if (args.json) {
        // In JSON form the note goes to stderr, so that stdout holds nothing but JSON lines.
        if (note) write_stderr_line(*note);
        for (const auto& [index, event] : selected) {
            // The buffer is reused from one event to the next, so the previous object has to be
            // cleared out first.
            line.clear();
            render::write_json_tree(render::render_event_json(index, *event), line);
            if (auto stop = write_output_line(output, line)) return RunStatus::failure(*stop);
        }
        return finish_command_output(output);
    }
    // Built from all the events and not from the selection, so a shown event can still get a tool
    // name from an event that the filters or the window dropped.
    const render::ToolNameMap names = render::tool_name_map(events);
    // In text form the note is the first line of the output, above the events it refers to.
    if (note)
        if (auto stop = write_output_line(output, *note)) return RunStatus::failure(*stop);
    for (const auto& [index, event] : selected) {
        // Escaped as it is rendered, so that --width counts the escapes a terminal shows.
        line = render::render_event_line(index, *event, names, args.width, args.thinking, args.uuids,
                                         core::support::ControlForm::visible);
        if (auto stop = write_output_line(output, line, core::support::ControlForm::visible))
            return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace rz::cli
