// The tools subcommand: every tool call of the chosen transcripts, narrowed by tool,
// file glob and time window, one line (or JSON object) a call in transcript order.
#include <algorithm>
#include <optional>

#include "cli/commands/fact_run.hpp"
#include "cli/commands/runners.hpp"
#include "cli/timearg/timearg.hpp"
#include "core/query/glob.hpp"
#include "core/support/clock.hpp"
#include "core/render/rows.hpp"
#include "core/toolcall/names.hpp"

namespace rz::cli {

namespace {

// Reads the options into a ToolRowFilter, lets run_fact_command gather the rows that its keeps
// test accepts, and then writes them as text or JSON. The test is passed as a lambda that refers
// to the filter, so the filter has to live until the gathering is done.
constexpr std::string_view kToolsUsage = "tc-transcript tools [OPTIONS] [PATHS]...";
constexpr std::string_view kToolsCommand = "tc-transcript tools";

// An unset field lets each row through; the set ones must all agree for a row to be kept.
struct ToolRowFilter {
    std::optional<std::string> tool;
    std::optional<core::query::CompiledGlob> file;
    std::optional<Timestamp> since;
    std::optional<Timestamp> until;

    bool keeps(const ToolCallRow& row) const {
        if (tool && !core::toolcall::match_tool_name(row.tool, *tool)) return false;
        // With a glob set, a row that has no file paths is dropped, because none_of is true for an
        // empty list.
        if (file && std::none_of(row.file_paths.begin(), row.file_paths.end(),
                                 [&](const std::string& p) { return core::query::path_matches_glob(p, *file); }))
            return false;
        // The window includes since and excludes until: from 10:00 to 11:00, a call at 10:00 is
        // kept and one at 11:00 is not.
        if (since && core::support::instant_order(row.ts, *since) < 0) return false;
        if (until && core::support::instant_order(row.ts, *until) >= 0) return false;
        return true;
    }
};

CliResult<ToolRowFilter> read_filter(const Tools& args) {
    // Read once, so that both bounds are worked out from the same instant.
    const Timestamp now = core::support::now_instant();
    ToolRowFilter filter;
    filter.tool = args.tool;
    if (args.file) filter.file = core::query::CompiledGlob::compile(*args.file);
    if (args.since) filter.since = RZ_TRY(parse_time_bound("--since", *args.since, now, kToolsUsage, kToolsCommand));
    if (args.until) filter.until = RZ_TRY(parse_time_bound("--until", *args.until, now, kToolsUsage, kToolsCommand));
    return filter;
}

}  // namespace

RunStatus run_tools(const Tools& args) {
    auto filter = read_filter(args);
    if (!filter) return RunStatus::failure(filter.error().status);
    std::optional<double> since_seconds;
    // Carries only the bound's whole seconds; keeps still compares the full instant.
    if (filter->since) since_seconds = static_cast<double>(filter->since->unix_seconds);
    auto run = run_fact_command(args.paths, args.discovery, "tools", since_seconds,
                                [&](const ToolCallRow& row) { return filter->keeps(row); });
    if (!run) return RunStatus::failure(run.error().status);

    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    // Text rows are rendered visible, so that the id's width counts the escapes.
    constexpr auto visible = core::support::ControlForm::visible;
    if (auto stop = write_row_lines(
            output, run->rows, args.json, core::render::render_tool_call_row_json<ToolCallRow>,
            [](const ToolCallRow& row) { return core::render::render_tool_call_row_text(row, visible); }, visible))
        return RunStatus::failure(*stop);
    // The footer is plain text, so it is left out of JSON output.
    if (!args.json)
        if (auto stop = write_searched_footer(output, *run)) return RunStatus::failure(*stop);
    return finish_command_output(output);
}

}  // namespace rz::cli
