// Normalised-line overlap of hunks and the unified-diff hunk reader.
#include "core/activity/hunks.hpp"

#include <algorithm>

#include "core/activity/normalized_lines.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::activity {

std::vector<std::string> hunk_lines(std::string_view text) {
    // The by-value view is the reading position: each call of the reader moves it past the line it
    // returns.
    std::vector<std::string> lines;
    while (auto line = next_normalized_line(text)) lines.push_back(std::move(*line));
    return lines;
}

// New sides keep their order and repeats because each line counts towards the share. Old sides
// only answer whether a line occurs, so they are sorted and made unique for binary search.
PreparedHunks::PreparedHunks(std::span<const toolcall::Hunk> hunks) {
    new_lines_.reserve(hunks.size());
    old_sets_.reserve(hunks.size());
    for (const toolcall::Hunk& hunk : hunks) {
        new_lines_.push_back(hunk_lines(hunk.new_));
        std::vector<std::string> old = hunk_lines(hunk.old);
        std::sort(old.begin(), old.end());
        old.erase(std::unique(old.begin(), old.end()), old.end());
        old_sets_.push_back(std::move(old));
    }
}

double PreparedHunks::max_overlap_against(const PreparedHunks& b) const {
    double best = 0.0;
    if (b.old_sets_.empty()) return best;
    for (const std::vector<std::string>& lines : new_lines_) {
        if (lines.empty()) continue;  // overlap 0.0 against every b
        // Each old side is scored on its own, not pooled with the others. New lines a, a, b
        // against an old side holding only a give 2 hits of 3, about 0.67.
        for (const std::vector<std::string>& old : b.old_sets_) {
            std::size_t hits = 0;
            for (const std::string& line : lines)
                if (std::binary_search(old.begin(), old.end(), line)) ++hits;
            best = std::max(best, static_cast<double>(hits) / static_cast<double>(lines.size()));
        }
    }
    return best;
}

double hunk_overlap(const toolcall::Hunk& a, const toolcall::Hunk& b) {
    // The spans view the arguments as lists of one, and the temporaries live until the full
    // expression ends.
    return PreparedHunks(std::span(&a, 1)).max_overlap_against(PreparedHunks(std::span(&b, 1)));
}

double max_hunk_overlap(std::span<const toolcall::Hunk> a, std::span<const toolcall::Hunk> b) {
    return PreparedHunks(a).max_overlap_against(PreparedHunks(b));
}

namespace {

void join_into(std::string& out, const std::vector<std::string_view>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The newline goes between lines only, so the joined text has none at its end.
        if (i) out.push_back('\n');
        out.append(lines[i]);
    }
}

}  // namespace

std::vector<toolcall::Hunk> parse_show_hunks(std::string_view diff) {
    struct Open {
        // These are slices of `diff`; the text is copied only when the hunks are joined below.
        std::vector<std::string_view> old, new_;
    };
    std::vector<Open> open;
    auto take_line = [&](std::string_view line) {
        if (line.size() > 1 && line.starts_with("@@")) {
            // A hunk is opened by its header alone, so one without changed lines still appears in
            // the result with both sides empty.
            open.emplace_back();
            return;
        }
        // Besides dropping the text before the first header, this keeps back() from being called
        // on an empty list.
        if (open.empty() || line.empty()) return;
        if (line.size() > 2 && (line.starts_with("---") || line.starts_with("+++"))) return;
        if (line[0] == '-') open.back().old.push_back(line.substr(1));
        else if (line[0] == '+') open.back().new_.push_back(line.substr(1));
    };
    support::for_each_text_line(diff, false, take_line);

    std::vector<toolcall::Hunk> hunks;
    hunks.reserve(open.size());
    // Lines "-a", "-b" and "+c" under one header become old "a\nb" and new "c".
    for (const Open& o : open) {
        toolcall::Hunk hunk;
        join_into(hunk.old, o.old);
        join_into(hunk.new_, o.new_);
        hunks.push_back(std::move(hunk));
    }
    return hunks;
}

}  // namespace rz::core::activity
