// The visible form of text for a terminal: control characters a transcript could use to
// drive the terminal are shown as escapes instead. Every text writer of the command line
// and every line renderer asked for visible text use this one form, so a width counts the
// escapes it shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rz::core::support {

// How a rendered line carries the text of a transcript: as it is (Python results, JSON
// output) or in its visible form (text lines for a terminal).
enum class ControlForm : std::uint8_t { raw, visible };

// Whether a line feed stays one (text) or is escaped too (a name inside a line).
enum class LineFeeds : std::uint8_t { kept, escaped };

// C0 controls other than tab and line feed, DEL and lone bytes 0x80-0x9f become "\x1b",
// "\x7f", "\x9b"; C1 control characters (U+0080-U+009F) become "\u009b". Everything else,
// other invalid UTF-8 and backslashes included, stays as it is, so the visible form of a
// visible text is the text itself.
void append_visible_text(std::string& out, std::string_view text, LineFeeds line_feeds = LineFeeds::kept);
std::string visible_text(std::string_view text, LineFeeds line_feeds = LineFeeds::kept);
// Whether the text has nothing to escape.
bool is_visible_text(std::string_view text, LineFeeds line_feeds = LineFeeds::kept) noexcept;

// The text in the given form: appended as it is, or in its visible form.
void append_in_form(std::string& out, std::string_view text, ControlForm form);
std::string text_in_form(std::string_view text, ControlForm form);

}  // namespace rz::core::support
