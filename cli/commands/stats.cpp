// The stats subcommand: corpus statistics over the selected transcripts, for all of them
// together or one block per transcript, as text or JSON. Transcripts are folded one at a
// time in selection order while the parse pool loads the next ones, so that `--all` over a
// large corpus holds only the files in flight, never every file's events at once.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands/runners.hpp"
#include "cli/target/target.hpp"
#include "core/activity/tool_rows.hpp"
#include "core/parse/parallel.hpp"
#include "core/render/event_line.hpp"
#include "core/render/json_tree.hpp"
#include "core/render/stats.hpp"

namespace rz::cli {

namespace {

namespace render = core::render;

// Resolves the arguments to a selection of transcripts and reduces each one to a FileStats, which
// a second callback receives in selection order. For a total, that callback merges each file's
// report and the final figures are taken once at the end. In per-file mode the worker finishes and
// renders its own block, and the callback only collects the text. The output is opened after the
// whole fold, so blocks and totals are printed only when the last file has been dealt with.
constexpr std::string_view kStatsUsage = "tc-transcript stats [OPTIONS] [PATHS]...";
constexpr std::string_view kStatsCommand = "tc-transcript stats";
constexpr std::uint64_t kDefaultLimit = 50;

// What one transcript leaves behind once its events are gone.
struct FileStats {
    // Stays false when load_transcript gives nothing; the collecting callback then reports the
    // path as skipped instead of counting an empty transcript.
    bool loaded = false;
    core::activity::StatsReport stats;  // aggregate modes
    std::string rendered;               // per-file modes: the JSON line or the text block
};

std::uint64_t file_size(const std::string& path) {
    struct stat st{};
    // A failed stat gives 0 and not an error, because the size is only a weight for map_ordered;
    // whether the file can be used is decided later by load_transcript.
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

FileStats stats_of_file(const TranscriptFile& file, bool per_file, bool json) {
    FileStats out;
    std::optional<LoadedTranscript> transcript = load_transcript(file);
    if (!transcript) return out;
    out.loaded = true;
    out.stats.add_transcript(path_text(file.path), transcript->events);
    if (!per_file) return out;
    const core::stats::CorpusStats stats = out.stats.finish();
    if (json) {
        render::JsonTree object = render::render_stats_json(stats);
        auto& members = object.as_object();
        // Inserted at the front, so that path comes before the statistics in the printed object.
        members.insert(members.begin(), render::JsonMember("path", render::JsonTree::string(path_text(file.path))));
        render::write_json_tree(object, out.rendered);
    } else {
        out.rendered = "== " + terminal_name(render::shorten_home_path(path_text(file.path))) + "\n";
        out.rendered += render::render_stats_text(stats);
    }
    // The rendered text is all that per-file mode needs, so the report is dropped here and does
    // not wait in the ordered window.
    out.stats = {};
    return out;
}

}  // namespace

RunStatus run_stats(const Stats& args) {
    std::vector<std::string> paths;
    paths.reserve(args.paths.size());
    // Opened by the names' own bytes, shown with replacement characters.
    for (const std::string& p : args.paths) paths.push_back(lexical_path(p));
    if (auto valid = validate_file_arg(paths, "'[PATHS]...'", kStatsUsage, kStatsCommand); !valid)
        return RunStatus::failure(valid.error().status);
    CliResult<std::string> root = resolve_projects_root(args.discovery, kStatsUsage, kStatsCommand, !paths.empty());
    if (!root) return RunStatus::failure(root.error().status);
    CliResult<core::discovery::SelectedTranscripts> found =
        discover_transcripts_or_exit(paths, *root, args.discovery.project, args.discovery.contains,
                                     effective_cap(args.discovery, kDefaultLimit), std::nullopt);
    if (!found) return RunStatus::failure(found.error().status);
    const std::vector<TranscriptFile>& files = found->files;

    std::vector<std::uint64_t> weights;
    weights.reserve(files.size());
    // Weight i must belong to files[i], since both callbacks below use the same index to look up
    // the file.
    for (const TranscriptFile& f : files) weights.push_back(file_size(f.path));
    core::activity::StatsReport total;
    std::vector<std::string> blocks;
    std::vector<std::string> skipped;
    const std::size_t threads = core::parse::parse_pool().size();
    // The first limit grows with the pool: 8 threads give 8 * 8 + 8 = 72. The byte limit is the
    // one a default OrderedWindow carries.
    core::parse::map_ordered<FileStats>(
        weights, core::parse::OrderedWindow{8 * threads + 8, core::parse::OrderedWindow{}.bytes},
        [&](std::size_t i) { return stats_of_file(files[i], args.per_file, args.json); },
        [&](std::size_t i, FileStats&& file) {
            // This callback changes skipped, blocks and total without a lock, so it relies on
            // map_ordered running it one call at a time.
            if (!file.loaded) {
                skipped.push_back(files[i].path);
                return;
            }
            if (args.per_file) {
                blocks.push_back(std::move(file.rendered));
                return;
            }
            total.merge(std::move(file.stats));
        });
    warn_skipped_transcripts(skipped);

    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    // Writes a line only when the cap left transcripts out, for example "searched 50 of 320
    // transcripts". Returns nothing when there is no need for the line or the write went well, and
    // an exit status when the write failed.
    auto footer = [&]() -> std::optional<std::int32_t> {
        if (files.size() >= found->candidates) return std::nullopt;
        return write_output_line(output, "searched " + std::to_string(files.size()) + " of " +
                                             std::to_string(found->candidates) + " transcripts \u2014 use --all");
    };
    if (args.per_file) {
        for (const std::string& block : blocks) {
            if (auto stop = write_output_line(output, block)) return RunStatus::failure(*stop);
            // Text blocks are set apart by an empty line; JSON output stays at one object a line.
            if (!args.json)
                if (auto stop = write_output_line(output, "")) return RunStatus::failure(*stop);
        }
        if (!args.json)
            if (auto stop = footer()) return RunStatus::failure(*stop);
        return finish_command_output(output);
    }
    // Reached even when no file was loaded, in which case the figures of an empty report are
    // printed.
    const core::stats::CorpusStats stats = total.finish();
    if (args.json) {
        std::string line;
        render::write_json_tree(render::render_stats_json(stats), line);
        if (auto stop = write_output_line(output, line)) return RunStatus::failure(*stop);
    } else {
        if (auto stop = write_output_line(output, render::render_stats_text(stats))) return RunStatus::failure(*stop);
        if (auto stop = footer()) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace rz::cli
