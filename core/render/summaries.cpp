// Server summaries, the command-prefix table and count lists, padded to the line format.
#include "core/render/summaries.hpp"

#include <algorithm>

#include "core/render/text.hpp"

namespace rz::core::render {

namespace {

// Formats counted names as text, either on one line or as columns whose width comes from the data.
// The column renderers find the widest entry before they write a line, because each line's padding
// depends on all the entries. Name widths are measured in characters of the text as it will be
// shown.
constexpr std::size_t kMaxPadding = 65535;

// Counts characters, not bytes, so a name with multi-byte letters still lines up. The chars <
// width test also keeps the unsigned subtraction from wrapping.
void pad_right(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    const std::size_t chars = support::char_count(text);
    // Beyond the line format's padding range a name is written without padding.
    if (width <= kMaxPadding && chars < width) out.append(width - chars, ' ');
}

}  // namespace

std::string count_list_text(const stats::CountList& counts) {
    if (counts.empty()) return "-";
    std::string out;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i) out += " \u00b7 ";
        out += counts[i].first;
        out += ' ';
        out += std::to_string(counts[i].second);
    }
    return out;
}

std::vector<std::string> render_mcp_summary_text(std::span<const stats::McpServerSummary> servers,
                                                 support::ControlForm form) {
    // Names are converted to the output form first, since escapes lengthen them and the width must
    // include that.
    std::vector<std::string> names;
    names.reserve(servers.size());
    std::size_t width = 0;
    for (const auto& s : servers) {
        names.push_back(support::text_in_form(s.server, form));
        width = std::max(width, support::char_count(names.back()));
    }
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        const auto& s = servers[i];
        std::string line;
        pad_right(line, names[i], width);
        line += "  read " + std::to_string(s.read) + " \u00b7 write " + std::to_string(s.write) + " \u00b7 total " +
                std::to_string(s.total) + "  ";
        // The min keeps the end iterator inside a list of fewer than five tools.
        const stats::CountList first(s.tools.begin(), s.tools.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, s.tools.size())));
        support::append_in_form(line, count_list_text(first), form);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> render_command_counts_text(const stats::CountList& counts) {
    stats::CountList sorted = counts;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    // After sorting, the front count has the most digits, so width - n.size() cannot go below
    // zero. Counts 120 and 7 give width 3, and 7 gets two extra spaces.
    const std::size_t width = sorted.empty() ? 0 : std::to_string(sorted.front().second).size();
    std::vector<std::string> lines;
    for (const auto& [text, count] : sorted) {
        const std::string n = std::to_string(count);
        lines.push_back("  " + std::string(width - n.size(), ' ') + n + "  " + text);
    }
    return lines;
}

}  // namespace rz::core::render
