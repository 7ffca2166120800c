// The output forms of the analysis's row records: tool-call rows (one JSON object or one
// text line a call), refused calls, blame rows and attribution verdicts. The records are
// defined by the analysis modules above this one, so the renderers are templates over
// them: `Row` has the fields of activity::ToolCallRow, `Blame` those of blame::BlameRow,
// and a verdict is the variant of an attributed write, a list of shell candidates
// (each with its `bash` commands) or nothing found.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/render/json_tree.hpp"
#include "core/render/text.hpp"
#include "core/support/visible_text.hpp"

namespace rz::core::render {

// Items joined with a separator.
std::string join_texts(const std::vector<std::string>& items, std::string_view separator);

// ---- tool-call rows ----

template <class Row>
JsonTree render_tool_call_row_json(const Row& r) {
    using J = JsonTree;
    return object_from_pairs({
        {"ts", J::timestamp(r.ts)},
        {"session_id", J::string(r.session_id)},
        {"path", J::string(r.path)},
        {"cwd", J::opt_string(r.cwd)},
        {"tool_use_id", J::string(r.tool_use_id)},
        {"tool", J::string(r.tool)},
        {"command_prefixes", string_array(r.command_prefixes)},
        {"command", J::opt_string(r.command)},
        {"mcp_server", J::opt_string(r.mcp_server)},
        {"mcp_tool", J::opt_string(r.mcp_tool)},
        {"mcp_access", J::opt_string(r.mcp_access)},
        {"file_path", J::opt_string(r.file_path)},
        {"file_paths", string_array(r.file_paths)},
        {"is_error", J::boolean(r.is_error)},
        {"denied", J::boolean(r.denied)},
        {"denial_kind", J::opt_string(r.denial_kind)},
        {"user_said", J::opt_string(r.user_said)},
        {"duration_ms", J::opt_i64(r.duration_ms)},
    });
}

// Date, 8-character session id, the tool (server/tool for MCP calls), the prefixes and
// a " [denied]" or " [err]" flag; in the visible form the texts are escaped and the id's
// width counts the escapes.
template <class Row>
std::string render_tool_call_row_text(const Row& r, support::ControlForm form = support::ControlForm::raw) {
    std::string line = date_time_text(r.ts);
    line += ' ';
    line += truncate_chars(support::text_in_form(r.session_id, form), 8);
    line += ' ';
    if (r.mcp_server && r.mcp_tool) support::append_in_form(line, *r.mcp_server + "/" + *r.mcp_tool, form);
    else support::append_in_form(line, r.tool, form);
    if (!r.command_prefixes.empty()) line += " " + support::text_in_form(join_texts(r.command_prefixes, ","), form);
    if (r.denied) line += " [denied]";
    else if (r.is_error) line += " [err]";
    return line;
}

// ---- refused calls ----

template <class Row>
JsonTree render_denial_json(const Row& r) {
    using J = JsonTree;
    return object_from_pairs({
        {"ts", J::timestamp(r.ts)},
        {"session", J::string(r.session_id)},
        {"path", J::string(r.path)},
        {"tool", J::string(r.tool)},
        {"command", J::opt_string(r.command)},
        {"file_path", J::opt_string(r.file_path)},
        {"denial_kind", J::opt_string(r.denial_kind)},
        {"user_said", J::opt_string(r.user_said)},
    });
}

// The tool, the command or else the file path, and " → " with what the user said.
template <class Row>
std::string render_denial_text(const Row& r) {
    std::string line = r.tool;
    if (r.command && !r.command->empty()) line += " " + *r.command;
    else if (r.file_path && !r.file_path->empty()) line += " " + *r.file_path;
    if (r.user_said && !r.user_said->empty()) line += " \u2192 " + *r.user_said;
    return line;
}

// ---- blame ----

template <class Blame>
JsonTree render_blame_json(const Blame& b) {
    using J = JsonTree;
    return object_from_pairs({
        {"session_id", J::string(b.session_id)},
        {"path", J::string(b.path)},
        {"tree", J::string(b.tree)},
        {"first_write_ts", J::timestamp(b.first_write_ts)},
        {"last_write_ts", J::timestamp(b.last_write_ts)},
        {"writes", J::i64(static_cast<std::int64_t>(b.writes))},
        {"tools", string_array(b.tools)},
        {"first_prompt", J::opt_string(b.first_prompt)},
    });
}

// "{last write} {session:8} {tree} {writes}w {tools} — {first prompt on one line, 80 chars}";
// in the visible form the texts are escaped and the widths count the escapes.
template <class Blame>
std::string render_blame_summary_line(const Blame& b, support::ControlForm form = support::ControlForm::raw) {
    const auto shown = [form](std::string_view text) { return support::text_in_form(text, form); };
    const std::string prompt =
        b.first_prompt ? std::string(truncate_chars(shown(collapse_white_space(*b.first_prompt)), 80))
                       : std::string("-");
    return date_time_text(b.last_write_ts) + " " + std::string(truncate_chars(shown(b.session_id), 8)) + " " +
           shown(b.tree) + " " + std::to_string(b.writes) + "w " + shown(join_texts(b.tools, ",")) + " \u2014 " +
           prompt;
}

namespace detail {
template <class T>
concept AttributedWriteLike = requires(const T& w) { w.tool_use_id; w.tool; w.ts; };
template <class T>
concept CandidateList = requires(const T& list) { list.begin()->bash; };
}  // namespace detail

template <class Verdict, class Timestamp>
JsonTree render_blame_verdicts_json(const Verdict& verdict, std::string_view file, const Timestamp& mtime) {
    using J = JsonTree;
    std::vector<JsonMember> pairs;
    pairs.emplace_back("file", J::string(file));
    pairs.emplace_back("mtime", J::timestamp(mtime));
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (detail::AttributedWriteLike<T>) {
                pairs.emplace_back("verdict", J::string("torvane"));
                pairs.emplace_back("session_id", J::string(v.session_id));
                pairs.emplace_back("evidence", object_from_pairs({
                                                   {"ts", J::timestamp(v.ts)},
                                                   {"tool", J::string(v.tool)},
                                                   {"tool_use_id", J::string(v.tool_use_id)},
                                                   {"tree", J::string(v.tree)},
                                                   {"path", J::string(v.path)},
                                               }));
            } else if constexpr (detail::CandidateList<T>) {
                pairs.emplace_back("verdict", J::string("generated"));
                J::Array candidates;
                for (const auto& c : v) {
                    J::Array bash;
                    for (const auto& cmd : c.bash)
                        bash.push_back(object_from_pairs({{"ts", J::timestamp(cmd.ts)}, {"command", J::string(cmd.command)}}));
                    candidates.push_back(object_from_pairs({
                        {"session_id", J::string(c.session_id)},
                        {"path", J::string(c.path)},
                        {"window_start", J::timestamp(c.window_start)},
                        {"window_end", J::timestamp(c.window_end)},
                        {"bash", J::array(std::move(bash))},
                    }));
                }
                pairs.emplace_back("candidates", J::array(std::move(candidates)));
            } else {
                pairs.emplace_back("verdict", J::string("external"));
            }
        },
        verdict);
    return object_from_pairs(std::move(pairs));
}

// The verdict's lines; `file` goes in as given. In the visible form the other texts are
// escaped and the ids' width counts the escapes.
template <class Verdict>
std::vector<std::string> render_blame_text(const Verdict& verdict, std::string_view file,
                                           support::ControlForm form = support::ControlForm::raw) {
    const auto shown = [form](std::string_view text) { return support::text_in_form(text, form); };
    return std::visit(
        [&](const auto& v) -> std::vector<std::string> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (detail::AttributedWriteLike<T>) {
                return {"torvane:" + shown(v.session_id), "  " + shown(v.tool) + " wrote " + std::string(file) + " at " +
                                                              date_time_text(v.ts) + " (" + shown(v.tree) + ")"};
            } else if constexpr (detail::CandidateList<T>) {
                std::vector<std::string> ids;
                for (const auto& c : v) ids.emplace_back(truncate_chars(shown(c.session_id), 8));
                std::vector<std::string> lines{"generated:" + join_texts(ids, ",")};
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    const auto& c = v[i];
                    lines.push_back("  " + ids[i] + " active " + date_time_text(c.window_start) + ".." +
                                    date_time_text(c.window_end));
                    for (const auto& cmd : c.bash) lines.push_back("    $ " + shown(collapse_white_space(cmd.command)));
                }
                return lines;
            } else {
                return {"external"};
            }
        },
        verdict);
}

}  // namespace rz::core::render
