// The shared run of the fact commands (tools, commands, permissions, mcp): check the
// named paths, resolve the projects root, choose and load the transcripts, and turn each
// into its tool-call rows; plus the output steps every row-printing runner repeats.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.hpp"
#include "cli/records.hpp"
#include "cli/target/target.hpp"
#include "core/activity/tool_rows.hpp"
#include "core/render/json_tree.hpp"

namespace rz::cli {

using core::activity::ToolCallRow;

struct FactRun {
    std::vector<TranscriptFile> selected;  // discovery order
    std::uint64_t matched_total = 0;       // before the cap
    std::vector<ToolCallRow> rows;         // transcript after transcript
};

// Which rows a runner goes on to read; the others are dropped as each transcript is done.
using RowKeep = std::function<bool(const ToolCallRow&)>;

// `since_seconds` (tools only) drops transcripts modified before it from discovery. The
// transcripts are parsed a few at a time, so only their rows stay in memory together.
CliResult<FactRun> run_fact_command(const std::vector<std::string>& paths, const DiscoveryOpts& discovery,
                                    std::string_view command, std::optional<double> since_seconds,
                                    const RowKeep& keep);

// "searched {} of {} transcripts — use --all" when the cap left some out.
[[nodiscard]] std::optional<std::int32_t> write_searched_footer(CommandOutput& output, const FactRun& run);

// One compact JSON line.
[[nodiscard]] std::optional<std::int32_t> write_json_line(CommandOutput& output, const core::render::JsonTree& tree);

// Every row as one compact JSON line or as its text line (in `text_form`), stopping at the
// first failed write.
template <class Rows, class ToJson, class ToText>
[[nodiscard]] std::optional<std::int32_t> write_row_lines(
    CommandOutput& output, const Rows& rows, bool json, ToJson&& to_json, ToText&& to_text,
    core::support::ControlForm text_form = core::support::ControlForm::raw) {
    for (const auto& row : rows) {
        const auto stop =
            json ? write_json_line(output, to_json(row)) : write_output_line(output, to_text(row), text_form);
        if (stop) return stop;
    }
    return std::nullopt;
}

}  // namespace rz::cli
