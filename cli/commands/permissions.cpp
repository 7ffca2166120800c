// The permissions subcommand: the tool uses the user refused, with what they said instead.
// Refused plans and questions are not permission denials and stay out.
#include "cli/commands/fact_run.hpp"
#include "cli/commands/runners.hpp"
#include "core/render/rows.hpp"
#include "core/toolcall/names.hpp"

namespace rz::cli {

namespace {

constexpr std::string_view kNotPermissionTools = "ExitPlanMode|AskUserQuestion";

}  // namespace

RunStatus run_permissions(const Permissions& args) {
    const core::toolcall::NameSet excluded = core::toolcall::expand_tool_spec(kNotPermissionTools);
    auto run = run_fact_command(args.paths, args.discovery, "permissions", std::nullopt, [&](const ToolCallRow& row) {
        return row.denied && !core::toolcall::tool_name_in_set(row.tool, excluded);
    });
    if (!run) return RunStatus::failure(run.error().status);

    CommandOutput output = open_command_output(args.json ? OutputForm::records : OutputForm::text);
    if (auto stop = write_row_lines(output, run->rows, args.json, core::render::render_denial_json<ToolCallRow>,
                                    core::render::render_denial_text<ToolCallRow>))
        return RunStatus::failure(*stop);
    if (!args.json)
        if (auto stop = write_searched_footer(output, *run)) return RunStatus::failure(*stop);
    return finish_command_output(output);
}

}  // namespace rz::cli
