// Hunk overlap: how much of the text one edit added a later edit took out again, line by
// line after white space is normalised; and the hunks of a unified diff, so that diffs
// printed by version-control tools compare the same way.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/toolcall/edits.hpp"

namespace rz::core::activity {

// The text's lines cut at every line boundary, white-space runs collapsed to one space,
// trimmed; lines left empty are dropped. Repeats are kept.
std::vector<std::string> hunk_lines(std::string_view text);

// Share of the normalised lines of a's new side that occur among the lines of b's old
// side (repeats counted each time); 0.0 when a's new side has no lines. Not symmetric.
double hunk_overlap(const toolcall::Hunk& a, const toolcall::Hunk& b);

// The largest hunk_overlap over every a of `a` and b of `b`; 0.0 when either is empty.
double max_hunk_overlap(std::span<const toolcall::Hunk> a, std::span<const toolcall::Hunk> b);

// The lines of one hunk list prepared once, so that many pairs of lists compare without
// building anything per pair.
class PreparedHunks {
public:
    explicit PreparedHunks(std::span<const toolcall::Hunk> hunks);
    // max_hunk_overlap of the lists these two were prepared from (this one as `a`).
    double max_overlap_against(const PreparedHunks& b) const;

private:
    std::vector<std::vector<std::string>> new_lines_;  // per hunk
    std::vector<std::vector<std::string>> old_sets_;   // per hunk: sorted, unique
};

// The hunks of a unified diff in header order: removed lines form `old`, added lines
// `new`, each joined with "\n". Text before the first "@@" header, file headers ("---",
// "+++") and context lines add nothing.
std::vector<toolcall::Hunk> parse_show_hunks(std::string_view diff);

}  // namespace rz::core::activity
