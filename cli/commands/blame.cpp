// The blame subcommand: the sessions that wrote one working-tree file, latest write first,
// one row per session and tree.
#include "cli/commands/fact_run.hpp"
#include "cli/commands/repository.hpp"
#include "cli/commands/runners.hpp"
#include "cli/timearg/timearg.hpp"
#include "core/blame/blame.hpp"
#include "core/render/rows.hpp"
#include "core/support/clock.hpp"

namespace rz::cli {

namespace {

constexpr std::string_view kBlameUsage = "tc-transcript blame [OPTIONS] <PATH>";
constexpr std::string_view kBlameCommand = "tc-transcript blame";

using core::blame::BlameRow;

}  // namespace

RunStatus run_blame(const Blame& args) {
    auto target = find_repository_root(args.path, kBlameUsage, kBlameCommand);
    if (!target) return RunStatus::failure(target.error().status);
    // Read once, so that --since and --until are both resolved against the same instant.
    const Timestamp now = core::support::now_instant();
    std::optional<Timestamp> since;
    std::optional<Timestamp> until;
    if (args.since) {
        auto bound = parse_time_bound("--since", *args.since, now, kBlameUsage, kBlameCommand);
        if (!bound) return RunStatus::failure(bound.error().status);
        since = *bound;
    }
    if (args.until) {
        auto bound = parse_time_bound("--until", *args.until, now, kBlameUsage, kBlameCommand);
        if (!bound) return RunStatus::failure(bound.error().status);
        until = *bound;
    }
    auto given_root = projects_root_or_default(args.root);
    if (!given_root) return RunStatus::failure(given_root.error().status);
    const std::string root = *std::move(given_root);
    std::optional<double> since_seconds;
    // Whole seconds only, so this bound is never later than the exact one: 1000.7 selects
    // transcripts from 1000, and the precise `since` goes to blame_path below. There is no
    // matching bound for --until, because a transcript that is still growing after that time can
    // hold writes from before it.
    if (since) since_seconds = static_cast<double>(since->unix_seconds);
    auto files = repository_transcripts(root, target->project_root, args.all_projects, since_seconds, kBlameUsage, kBlameCommand);
    if (!files) return RunStatus::failure(files.error().status);

    // Only the rows of each transcript are kept, not its events.
    std::vector<BlameRow> rows;
    for_each_loaded_transcript(*files, [&](LoadedTranscript&& t) {
        // A row belongs to a session, so a transcript without an id contributes none, and the walk
        // continues.
        if (!t.session_id) return true;
        std::vector<BlameRow> own = core::blame::blame_path(*t.session_id, path_text(t.path), t.events,
                                                            target->project_root, target->relative_path, since, until);
        // `own` is not used again, so its rows are moved rather than copied.
        rows.insert(rows.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
        return true;
    });
    // Ordering and limit wait until every selected transcript has been read, since the latest
    // write may sit in the last one. Applying the limit per transcript would keep the wrong rows.
    core::blame::order_latest_write_first(rows, args.limit);
    // Finding no rows counts as a failure, with --json as well. The message goes to stderr before
    // the output is opened, so a reader of stdout gets no stray line.
    if (rows.empty()) {
        write_stderr_line("no sessions wrote " + target->relative_path);
        return RunStatus::failure(kExitFailure);
    }

    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    // Text rows are rendered visible, so that the widths count the escapes.
    constexpr auto visible = core::support::ControlForm::visible;
    // Both renderers are handed over together with the flag. The text one is wrapped in a lambda
    // to fix its control form to the same `visible` that the line writer gets.
    if (auto stop = write_row_lines(
            output, rows, args.json, core::render::render_blame_json<BlameRow>,
            [](const BlameRow& row) { return core::render::render_blame_summary_line(row, visible); }, visible))
        return RunStatus::failure(*stop);
    return finish_command_output(output);
}

}  // namespace rz::cli
