// The shared run of the fact commands and the row output steps.
#include "cli/commands/fact_run.hpp"

#include "core/render/json_tree.hpp"

namespace rz::cli {

namespace {

// The fallback handed to effective_cap along with the user's discovery options.
constexpr std::uint64_t kDefaultTranscriptCap = 50;

}  // namespace

CliResult<FactRun> run_fact_command(const std::vector<std::string>& paths, const DiscoveryOpts& discovery,
                                    std::string_view command, std::optional<double> since_seconds,
                                    const RowKeep& keep) {
    // Normalised but not re-encoded: a file whose name is not UTF-8 is still read (it is
    // shown with replacement characters).
    std::vector<std::string> named;
    named.reserve(paths.size());
    for (const std::string& path : paths) named.push_back(lexical_path(path));
    const std::string usage = "tc-transcript " + std::string(command) + " [OPTIONS] [PATHS]...";
    const std::string name = "tc-transcript " + std::string(command);
    // RZ_TRY leaves the function with the error when a step fails, so bad named paths are reported
    // before the root is resolved or discovery starts.
    RZ_TRY(validate_file_arg(named, "'[PATHS]...'", usage, name));
    // The last argument says whether paths were named on the command line.
    const std::string root = RZ_TRY(resolve_projects_root(discovery, usage, name, !named.empty()));
    core::discovery::SelectedTranscripts found =
        RZ_TRY(discover_transcripts_or_exit(named, root, discovery.project, discovery.contains,
                                            effective_cap(discovery, kDefaultTranscriptCap), since_seconds));
    FactRun run;
    // Taken from the count of candidates, not from the files chosen, so that write_searched_footer
    // can tell whether some were left out.
    run.matched_total = found.candidates;
    for_each_loaded_transcript(found.files, [&](LoadedTranscript&& transcript) {
        // A transcript without a session id gives no rows, yet it still counts among the selected
        // ones.
        if (!transcript.session_id) return true;
        for (ToolCallRow& row :
             core::activity::tool_call_rows(*transcript.session_id, path_text(transcript.path), transcript.events))
            if (keep(row)) run.rows.push_back(std::move(row));
        return true;
    });
    // Moved only now, because the loop above still reads found.files.
    run.selected = std::move(found.files);
    return run;
}

std::optional<std::int32_t> write_searched_footer(CommandOutput& output, const FactRun& run) {
    // With 50 of 120 transcripts selected the footer is printed. With 50 of 50 there is nothing to
    // say, and the empty result means no write failed.
    if (run.selected.size() >= run.matched_total) return std::nullopt;
    return write_output_line(output, "searched " + std::to_string(run.selected.size()) + " of " +
                                         std::to_string(run.matched_total) + " transcripts \u2014 use --all");
}

std::optional<std::int32_t> write_json_line(CommandOutput& output, const core::render::JsonTree& tree) {
    return write_output_line(output, core::render::json_tree_to_string(tree));
}

}  // namespace rz::cli
