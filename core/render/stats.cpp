// The statistics as a JSON object and as the aligned text report, sizes in readable units.
#include "core/render/stats.hpp"

#include <cstdio>

#include "core/render/summaries.hpp"
#include "core/support/timestamp.hpp"

namespace rz::core::render {

// Turns one corpus statistics record into two reports that share no intermediate form: an ordered
// JSON object and a text of label and value rows. Both read the record without changing it and
// keep its lists in the order they arrive. The JSON side keeps raw numbers, while the text side
// passes character totals through the size formatter and name counts through count_list_text. An
// optional error event list decides in both whether its entry appears at all.
JsonTree counts_object(const stats::CountList& counts) {
    JsonTree::Object members;
    members.reserve(counts.size());
    for (const auto& [name, n] : counts) members.emplace_back(name, JsonTree::u64(n));
    return JsonTree::object(std::move(members));
}

// Pairs are appended in the order they should be listed. A missing timestamp still gets its key,
// with null as the value, whereas a missing error event list leaves its key out.
JsonTree render_stats_json(const stats::CorpusStats& s) {
    using J = JsonTree;
    std::vector<JsonMember> pairs;
    pairs.emplace_back("files", J::u64(s.files));
    pairs.emplace_back("events", J::u64(s.events));
    pairs.emplace_back("kinds", counts_object(s.kinds));
    pairs.emplace_back("models", counts_object(s.models));
    pairs.emplace_back("tools", counts_object(s.tools));
    pairs.emplace_back("tool_errors_by_name", counts_object(s.tool_errors_by_name));
    pairs.emplace_back("attachment_types", counts_object(s.attachment_types));
    pairs.emplace_back("text_chars", J::u64(s.text_chars));
    pairs.emplace_back("thinking_chars", J::u64(s.thinking_chars));
    pairs.emplace_back("tool_io_chars", J::u64(s.tool_io_chars));
    pairs.emplace_back("sessions", J::u64(s.sessions));
    pairs.emplace_back("first_timestamp", s.first_timestamp ? J::timestamp(*s.first_timestamp) : J::null());
    pairs.emplace_back("last_timestamp", s.last_timestamp ? J::timestamp(*s.last_timestamp) : J::null());
    pairs.emplace_back("interrupts", J::u64(s.interrupts));
    pairs.emplace_back("tool_errors", J::u64(s.tool_errors));
    if (s.error_events) {
        J::Array items;
        for (std::uint64_t p : *s.error_events) items.push_back(J::u64(p));
        pairs.emplace_back("error_events", J::array(std::move(items)));
    }
    J::Array slow;
    for (const stats::SlowTool& t : s.slowest_tools)
        slow.push_back(object_from_pairs(
            {{"tool", J::string(t.tool)}, {"duration_ms", J::i64(t.duration_ms)}, {"is_error", J::boolean(t.is_error)}}));
    pairs.emplace_back("slowest_tools", J::array(std::move(slow)));
    pairs.emplace_back("sidechain", J::u64(s.sidechain));
    return object_from_pairs(std::move(pairs));
}

// Picks the unit by integer comparison, then divides by that unit's size: 1023 gives "1023B" and
// 1536 gives "1.5KB". The unit is settled before rounding, so 1048575 stays in KB and prints as
// "1024.0KB". TB has no upper bound.
std::string size_text(std::uint64_t n) {
    if (n < 1024) return std::to_string(n) + "B";
    const char* unit = "TB";
    double div = 1099511627776.0;
    if (n < 1048576ull) unit = "KB", div = 1024.0;
    else if (n < 1073741824ull) unit = "MB", div = 1048576.0;
    else if (n < 1099511627776ull) unit = "GB", div = 1073741824.0;
    // The largest 64-bit input prints as "16777216.0TB", so the buffer has ample room.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%s", static_cast<double>(n) / div, unit);
    return buf;
}

std::string render_stats_text(const stats::CorpusStats& s) {
    std::vector<std::string> lines;
    // Pads the label to 12 characters and adds one space, so values start in the same column. The
    // 13-character "slowest tools" gets no padding and its value starts one column later.
    auto row = [&](std::string_view label, const std::string& value) {
        std::string line(label);
        if (line.size() < 12) line.append(12 - line.size(), ' ');
        line += ' ';
        line += value;
        lines.push_back(std::move(line));
    };
    row("files", std::to_string(s.files));
    row("events", std::to_string(s.events));
    row("kinds", count_list_text(s.kinds));
    row("models", count_list_text(s.models));
    row("tools", count_list_text(s.tools));
    row("tool errors", count_list_text(s.tool_errors_by_name));
    row("attachments", count_list_text(s.attachment_types));
    row("text", size_text(s.text_chars));
    row("thinking", size_text(s.thinking_chars));
    row("tool io", size_text(s.tool_io_chars));
    row("sessions", std::to_string(s.sessions));
    // A span needs both ends; with either one missing the row shows "-".
    row("span", s.first_timestamp && s.last_timestamp
                    ? date_time_text(*s.first_timestamp) + " \u2192 " + date_time_text(*s.last_timestamp)
                    : std::string("-"));
    row("interrupts", std::to_string(s.interrupts));
    row("errors", std::to_string(s.tool_errors));
    // An absent list gives no row, while a list that is present but empty gives a row with "-".
    if (s.error_events) {
        std::string v;
        for (std::size_t i = 0; i < s.error_events->size(); ++i) {
            if (i) v += " \u00b7 ";
            v += std::to_string((*s.error_events)[i]);
        }
        row("error events", v.empty() ? "-" : v);
    }
    std::string slow;
    for (std::size_t i = 0; i < s.slowest_tools.size(); ++i) {
        const stats::SlowTool& t = s.slowest_tools[i];
        if (i) slow += " \u00b7 ";
        slow += t.tool + " " + std::to_string(t.duration_ms) + "ms" + (t.is_error ? " [err]" : "");
    }
    row("slowest tools", slow.empty() ? "-" : slow);
    row("sidechain", std::to_string(s.sidechain));
    std::string out;
    // Line breaks go between rows only, so the report ends without one.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace rz::core::render
