// The parse driver: the bytes of one transcript become its rows. A Codex rollout (told by
// its first non-blank line) is lowered into the same rows; anything else is read as
// Torvane Code JSONL, one entry per line.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/support/result.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::codex {
struct Rollout;
}

namespace rz::core::value {
class DomNode;
class TreeNode;
}  // namespace rz::core::value

namespace rz::core::parse {

enum class TranscriptProvider : std::uint8_t { torvane = 0, codex = 1 };
std::string_view provider_name(TranscriptProvider provider) noexcept;

struct ParsedTranscript {
    std::vector<model::TranscriptEvent> events;
    TranscriptProvider provider = TranscriptProvider::torvane;
    // The rollout the events were lowered from; only for Codex sources.
    std::shared_ptr<const codex::Rollout> rollout;
};

// The rows of one parse, shared by every view made from them.
using SharedRows = std::shared_ptr<const ParsedTranscript>;

enum class LineOutcome : std::uint8_t { proceed, stop };

bool is_codex_rollout(std::string_view bytes);

support::Result<ParsedTranscript> parse_transcript_bytes(std::string_view bytes);

// The Torvane read of a whole buffer: every line through parse_entry_line into a list
// pre-sized by presized_rows; the first line error is the error of the whole read.
support::Result<std::vector<model::TranscriptEvent>> parse_entry_lines(std::string_view bytes);

// Bytes past a line's end that the JSON parser may read (never interpret). A reader that
// keeps this many readable bytes after every line spares the parser a padded copy.
inline constexpr std::size_t kLineReadAhead = 64;

// A Torvane transcript that arrives in pieces (a file read a window at a time): its lines
// go in one by one, in order, and the same rows, or the same first line error, come out
// as from parse_transcript_bytes over the whole.
class EntryLineReader {
public:
    // `expected_bytes`, the transcript's size as far as it is known, presizes the rows.
    explicit EntryLineReader(std::size_t expected_bytes);
    // One line without its line feed; false once a line has stopped the read.
    bool read(std::string_view line, std::size_t readable_after);
    support::Result<ParsedTranscript> finish() &&;

private:
    std::vector<model::TranscriptEvent> events_;
    support::Error error_;
    bool stopped_ = false;
};

// What reads a line's JSON beside its row: handed the line as the entry reader read it
// (tokenised, or its value tree) once it appended a row, for the length of the call.
class LineJsonVisitor {
public:
    virtual void dom(value::DomNode line) = 0;
    virtual void tree(value::TreeNode line) = 0;

protected:
    ~LineJsonVisitor() = default;
};

// Reads one line (without its line feed) and appends at most one row; on stop, `error`
// holds the line's support::Error. `readable_after`: bytes of the caller's buffer that follow
// the line and may be read (never interpreted) by the JSON parser. `visit`, when given, is
// handed the line's JSON once a row is appended.
LineOutcome parse_entry_line(std::string_view line, std::vector<model::TranscriptEvent>& events,
                             support::Error& error, std::size_t readable_after = 0,
                             LineJsonVisitor* visit = nullptr);

// One already-parsed line object: the row, nothing when the year rule drops it, or the
// support::Error.
support::Result<std::optional<model::TranscriptEvent>> read_entry_value(const value::Value& line,
                                                                        value::RawValueTally& tally);
// The same read of a line object in place, from the tokens tokenise_line left (the row is
// the one read_entry_value gives for the tree built from the same line).
support::Result<std::optional<model::TranscriptEvent>> read_entry_value(const value::DomNode& line,
                                                                        value::RawValueTally& tally);
// The same read of a line whose members are bound already (line_reader.hpp), as a row
// appended to `rows`: true when the row is kept (the last of `rows`), false when the year
// rule drops it. On false or an error `rows` is as it was.
template <class N>
class LineFields;
support::Result<bool> read_entry_value(const LineFields<value::DomNode>& line, std::vector<model::TranscriptEvent>& rows,
                                       value::RawValueTally& tally);
support::Result<bool> read_entry_value(const LineFields<value::TreeNode>& line, std::vector<model::TranscriptEvent>& rows,
                                       value::RawValueTally& tally);

// The row is kept when the date as written (at its own offset) lies in year 1 or later.
bool passes_year_rule(const model::TranscriptEvent& event);
bool passes_year_rule(const support::Timestamp& stamp);

// Keeps, in order, the first `max_events` rows that pass the year rule (an envelope event
// whose date, at its own offset, lies before the year 1 is left out and not counted).
void take_first_events(std::vector<model::TranscriptEvent>& events, std::size_t max_events);

// Rows a buffer of `length` bytes is given room for before its first line is read.
constexpr std::size_t presized_rows(std::size_t length) noexcept { return length / 1400 + 1; }

}  // namespace rz::core::parse
