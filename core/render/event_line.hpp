// One line of text per transcript event for people reading a session in a terminal:
// position, kind tag, wall-clock time and the compact text; and the display form of
// paths under the home directory.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/model/entry.hpp"
#include "core/support/visible_text.hpp"

namespace rz::core::render {

// Tool-use id to the name of the tool called, borrowed from the transcript's blocks.
using ToolNameMap = std::unordered_map<std::string_view, std::string_view>;

// The map of every tool-use block of the assistant entries and of user entries whose
// content is a block list, a later id replacing an earlier.
ToolNameMap tool_name_map(std::span<const model::TranscriptEvent> events);

// In the visible form every text of the transcript in the line is escaped and the width
// counts the escapes (a terminal's line); the raw form keeps the texts as they are.
std::string render_event_line(std::size_t position, const model::TranscriptEvent& event, const ToolNameMap& names,
                              std::size_t width, bool thinking, bool uuids,
                              support::ControlForm form = support::ControlForm::raw);
std::string render_compact_line(const model::TranscriptEvent& event, const ToolNameMap& names, std::size_t width,
                                bool thinking, support::ControlForm form = support::ControlForm::raw);
// "user", "asst", "sys", "mode", "other", "att".
std::string_view kind_tag(std::string_view kind_name);
// White space collapsed to single spaces and trimmed; in the visible form escaped then;
// cut to `width` characters with a final "…" when longer (0: no limit).
std::string fit_line_width(std::string_view text, std::size_t width,
                           support::ControlForm form = support::ControlForm::raw);
std::string attachment_summary(const model::AttachmentDetail& detail);
// "~/" and the rest for a path strictly under the home directory; else the path.
std::string shorten_home_path(std::string_view path);

}  // namespace rz::core::render
