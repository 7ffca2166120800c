// The attribute subcommand: who made the current state of one working-tree file, an agent
// session, a generating command, or something outside the transcripts.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "cli/commands/fact_run.hpp"
#include "cli/commands/repository.hpp"
#include "cli/commands/runners.hpp"
#include "core/blame/blame.hpp"
#include "core/discovery/walk.hpp"
#include "core/render/rows.hpp"

namespace rz::cli {

namespace {

constexpr std::string_view kAttributeUsage = "tc-transcript attribute [OPTIONS] <PATH>";
constexpr std::string_view kAttributeCommand = "tc-transcript attribute";

// Float seconds as the instant the verdict compares: whole seconds floored, the fraction
// as nanoseconds, truncated.
core::support::Timestamp instant_of_seconds(double seconds) {
    // Flooring, not truncating toward zero, keeps the fraction non-negative for times before 1970
    // too: -1.25 becomes -2 whole seconds and 750'000'000 nanoseconds.
    const double whole = std::floor(seconds);
    core::support::Timestamp ts;
    ts.unix_seconds = static_cast<std::int64_t>(whole);
    // The cap matters when the subtraction rounds up to 1.0: -1e-20 floors to -1, the difference
    // is exactly 1.0 as a double, and the product would be a full 1'000'000'000 nanoseconds.
    ts.nanos = std::min<std::uint32_t>(static_cast<std::uint32_t>((seconds - whole) * 1e9), 999'999'999);
    return ts;
}

}  // namespace

RunStatus run_attribute(const Attribute& args) {
    auto target = find_repository_root(args.path, kAttributeUsage, kAttributeCommand);
    if (!target) return RunStatus::failure(target.error().status);
    // The file is read through the resolved target, but an error names the path as the user gave
    // it.
    struct stat st;
    if (::stat(target->file.c_str(), &st) != 0) {
        print_error_line(args.path, errno);
        return RunStatus::failure(kExitFailure);
    }
    // Taken before any transcript is read, so the verdict and both output forms speak of the same
    // file state.
    const core::support::Timestamp mtime = instant_of_seconds(core::discovery::mtime_seconds(st));
    auto given_root = projects_root_or_default(args.root);
    if (!given_root) return RunStatus::failure(given_root.error().status);
    const std::string root = *std::move(given_root);
    // No lower time bound is passed, unlike in blame: the write that made the current state may be
    // of any age.
    auto files = repository_transcripts(root, target->project_root, args.all_projects, std::nullopt, kAttributeUsage, kAttributeCommand);
    if (!files) return RunStatus::failure(files.error().status);
    // One session's events at a time: the verdict keeps only the best write or the candidates.
    const core::blame::AttributionSessions sessions([&](const core::blame::AttributionSessions::Visit& visit) {
        // Loading happens inside this callback, each time the sessions are walked, so `files` is
        // captured by reference and has to outlive `sessions`.
        for_each_loaded_transcript(*files, [&](LoadedTranscript&& t) {
            // Without a session id there is nobody to name, so the transcript is passed over and
            // the walk goes on.
            if (!t.session_id) return true;
            const std::string path = path_text(t.path);
            visit(core::activity::AttributionSession{*t.session_id, path, t.events});
            return true;
        });
    });
    const core::blame::AttributionVerdict verdict =
        core::blame::attribute_paths(sessions, target->project_root, target->relative_path, mtime);

    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    if (args.json) {
        // The record carries the relative path as it is; only the text form below passes it
        // through terminal_name.
        if (auto stop = write_json_line(output,
                                        core::render::render_blame_verdicts_json(verdict, target->relative_path, mtime)))
            return RunStatus::failure(*stop);
    } else {
        constexpr auto visible = core::support::ControlForm::visible;
        for (const std::string& line :
             core::render::render_blame_text(verdict, terminal_name(target->relative_path), visible))
            if (auto stop = write_output_line(output, line, visible)) return RunStatus::failure(*stop);
    }
    return finish_command_output(output);
}

}  // namespace rz::cli
