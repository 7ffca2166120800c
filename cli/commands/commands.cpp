// The commands subcommand: how often each shell command prefix occurs across the chosen
// transcripts, most frequent first, equal counts in the order first met.
#include "cli/commands/fact_run.hpp"
#include "cli/commands/runners.hpp"
#include "core/activity/tool_rows.hpp"
#include "core/render/summaries.hpp"

namespace rz::cli {

RunStatus run_commands(const Commands& args) {
    // The predicate keeps only calls with at least one command prefix, as the other rows would add
    // nothing to the counts.
    auto run = run_fact_command(args.paths, args.discovery, "commands", std::nullopt,
                                [](const ToolCallRow& row) { return !row.command_prefixes.empty(); });
    if (!run) return RunStatus::failure(run.error().status);
    // The rows stay in `run` after counting, because the footer of the text form still needs it.
    const core::stats::CountList counts = core::activity::count_command_prefixes(run->rows);

    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    using J = core::render::JsonTree;
    if (args.json) {
        // One object per prefix, in the order of `counts`.
        for (const auto& [prefix, count] : counts)
            if (auto stop = write_json_line(output, core::render::object_from_pairs(
                                                        {{"prefix", J::string(prefix)}, {"count", J::u64(count)}})))
                return RunStatus::failure(*stop);
    } else {
        for (const std::string& line : core::render::render_command_counts_text(counts))
            if (auto stop = write_output_line(output, line)) return RunStatus::failure(*stop);
        // The footer belongs to the text form alone; with --json each line stays a prefix and
        // count record that a program can parse.
        if (auto stop = write_searched_footer(output, *run)) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace rz::cli
