#include "core/render/summaries.hpp"

#include <algorithm>

#include "core/render/text.hpp"

namespace rz::core::render {

namespace {

constexpr std::size_t kMaxPadding = 65535;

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

std::vector<std::string> render_mcp_summary_text(std::span<const stats::McpServerSummary> servers) {
    std::size_t width = 0;
    for (const auto& s : servers) width = std::max(width, support::char_count(s.server));
    std::vector<std::string> lines;
    for (const auto& s : servers) {
        std::string line;
        pad_right(line, s.server, width);
        line += "  read " + std::to_string(s.read) + " \u00b7 write " + std::to_string(s.write) + " \u00b7 total " +
                std::to_string(s.total) + "  ";
        const stats::CountList first(s.tools.begin(), s.tools.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, s.tools.size())));
        line += count_list_text(first);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> render_command_counts_text(const stats::CountList& counts) {
    stats::CountList sorted = counts;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    const std::size_t width = sorted.empty() ? 0 : std::to_string(sorted.front().second).size();
    std::vector<std::string> lines;
    for (const auto& [text, count] : sorted) {
        const std::string n = std::to_string(count);
        lines.push_back("  " + std::string(width - n.size(), ' ') + n + "  " + text);
    }
    return lines;
}

}  // namespace rz::core::render
