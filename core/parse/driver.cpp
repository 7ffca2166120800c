// The parse driver: format detection, line splitting, the per-line read and the year rule.
#include "core/parse/driver.hpp"

#include <string>
#include <type_traits>

#include "core/codex/rollout.hpp"
#include "core/parse/line_reader.hpp"
#include "core/parse/raw_readers.hpp"
#include "core/support/allocation.hpp"
#include "core/support/lines.hpp"
#include "core/value/simdjson_bridge.hpp"

namespace rz::core::parse {

using value::Value;

std::string_view provider_name(TranscriptProvider provider) noexcept {
    return provider == TranscriptProvider::codex ? "codex" : "torvane";
}

namespace {

constexpr std::string_view kRolloutTypes[] = {
    "event_msg",      "compacted",   "world_state", "session_meta",
    "turn_context",   "response_item", "inter_agent_communication_metadata"};

}  // namespace

bool passes_year_rule(const model::TranscriptEvent& event) {
    const model::EntryMeta* meta = model::meta_of(event);
    return !meta || passes_year_rule(meta->timestamp);
}

// The clock at the timestamp's own offset reads the year 1 or later from this many seconds
// on (0001-01-01T00:00:00, counted from 1970 at that offset): the date need not be worked out.
constexpr std::int64_t kYearOneLocalSeconds = -62'135'596'800;

bool passes_year_rule(const support::Timestamp& stamp) {
    return stamp.unix_seconds + stamp.offset_seconds >= kYearOneLocalSeconds;
}

bool is_codex_rollout(std::string_view bytes) {
    std::string_view first;
    support::for_each_line(bytes, [&](std::string_view line) {
        if (value::is_json_blank(line)) return true;
        first = line;
        return false;
    });
    if (first.empty()) return false;
    std::optional<Value> parsed = value::parse_json_text(first);
    if (!parsed || !parsed->is_object()) return false;
    // With repeated keys the last value counts here.
    const Value* type = nullptr;
    const Value* payload = nullptr;
    for (const auto& m : parsed->members()) {
        if (m.key() == "type") type = &m.value();
        if (m.key() == "payload") payload = &m.value();
    }
    if (!type || !type->is_string() || !payload) return false;
    for (std::string_view t : kRolloutTypes) {
        if (type->as_string() == t) return true;
    }
    return false;
}

support::Result<std::optional<model::TranscriptEvent>> read_entry_value(const Value& line,
                                                                        value::RawValueTally& tally) {
    model::TranscriptEvent event = RZ_TRY(read_transcript_entry(line, tally));
    if (!passes_year_rule(event)) return std::optional<model::TranscriptEvent>();
    return std::optional<model::TranscriptEvent>(std::move(event));
}

support::Result<std::optional<model::TranscriptEvent>> read_entry_value(const value::DomNode& line,
                                                                        value::RawValueTally& tally) {
    std::optional<model::TranscriptEvent> row(std::in_place);
    {
        const support::KeptMemoryScope kept;
        RZ_TRY(read_entry_into(LineFields<value::DomNode>(line), *row, tally));
    }
    if (!passes_year_rule(*row)) row.reset();
    return row;
}

void take_first_events(std::vector<model::TranscriptEvent>& events, std::size_t max_events) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < events.size() && kept < max_events; ++i) {
        if (!passes_year_rule(events[i])) continue;
        if (kept != i) events[kept] = std::move(events[i]);
        ++kept;
    }
    events.resize(kept);
}

namespace {

// A row holding the default record of `kind`, appended.
model::TranscriptEvent& append_entry(std::vector<model::TranscriptEvent>& events, model::EventKind kind) {
    switch (kind) {
        case model::EventKind::user: break;
        case model::EventKind::assistant: return events.emplace_back(std::in_place_type<model::AssistantEntry>);
        case model::EventKind::system: return events.emplace_back(std::in_place_type<model::SystemEntry>);
        case model::EventKind::mode: return events.emplace_back(std::in_place_type<model::ModeEntry>);
        case model::EventKind::other: return events.emplace_back(std::in_place_type<model::OtherEntry>);
        case model::EventKind::attachment: return events.emplace_back(std::in_place_type<model::AttachmentEntry>);
    }
    return events.emplace_back(std::in_place_type<model::UserEntry>);
}

// Appends the row the line's type makes and reads the line into it: true when the row is
// kept, false when the year rule drops it. On false or an error no row is left appended.
template <class N>
support::Result<bool> append_read_row(const LineFields<N>& fields, std::vector<model::TranscriptEvent>& events,
                                      value::RawValueTally& tally) {
    const std::string_view type = RZ_TRY(required_str(fields[LineKey::type], "type"));
    // Rows are large: each is read where it is kept, made once as the record its type
    // makes, and dropped again if it is not kept.
    model::TranscriptEvent& row = append_entry(events, entry_kind_for(type));
    support::Status<> read = support::ok_status();
    try {
        read = read_entry_made(fields, type, row, tally);
    } catch (...) {
        events.pop_back();
        throw;
    }
    if (!read.ok()) {
        events.pop_back();
        return std::move(read).error();
    }
    if (!passes_year_rule(row)) {
        events.pop_back();
        return false;
    }
    return true;
}

template <class N>
LineOutcome read_line_into(N line, std::vector<model::TranscriptEvent>& events, support::Error& error,
                           LineJsonVisitor* visit) {
    const LineFields<N> fields(line);
    value::RawValueTally tally;
    support::Result<bool> kept = append_read_row(fields, events, tally);
    if (!kept.ok()) {
        error = std::move(kept).error();
        return LineOutcome::stop;
    }
    if (kept.value() && visit != nullptr) {
        if constexpr (std::is_same_v<N, value::DomNode>) visit->dom(line);
        else visit->tree(line);
    }
    return LineOutcome::proceed;
}

template <class N>
support::Result<bool> read_bound_entry(const LineFields<N>& line, std::vector<model::TranscriptEvent>& rows,
                                       value::RawValueTally& tally) {
    // The service's loads read their rows one line at a time through here.
    const support::KeptMemoryScope kept;
    return append_read_row(line, rows, tally);
}

}  // namespace

support::Result<bool> read_entry_value(const LineFields<value::DomNode>& line, std::vector<model::TranscriptEvent>& rows,
                                       value::RawValueTally& tally) {
    return read_bound_entry(line, rows, tally);
}

support::Result<bool> read_entry_value(const LineFields<value::TreeNode>& line, std::vector<model::TranscriptEvent>& rows,
                                       value::RawValueTally& tally) {
    return read_bound_entry(line, rows, tally);
}

LineOutcome parse_entry_line(std::string_view line, std::vector<model::TranscriptEvent>& events,
                             support::Error& error, std::size_t readable_after, LineJsonVisitor* visit) {
    // Fields are read where the tokeniser left them; only the values an entry keeps whole
    // are built as trees, each straight into the row.
    simdjson::dom::element root;
    switch (value::tokenise_line(line, readable_after, root)) {
        case value::LineTokens::skip: return LineOutcome::proceed;
        case value::LineTokens::dom: return read_line_into(value::DomNode(root), events, error, visit);
        case value::LineTokens::need_tree: break;
    }
    std::optional<Value> parsed = value::parse_json_value(line);
    if (!parsed) return LineOutcome::proceed;
    return read_line_into(value::TreeNode(&*parsed), events, error, visit);
}

static_assert(kLineReadAhead >= simdjson::SIMDJSON_PADDING);

support::Result<std::vector<model::TranscriptEvent>> parse_entry_lines(std::string_view bytes) {
    std::vector<model::TranscriptEvent> events;
    events.reserve(presized_rows(bytes.size()));
    support::Error error;
    bool stopped = false;
    const char* const end = bytes.data() + bytes.size();
    support::for_each_line(bytes, [&](std::string_view line) {
        const auto after = static_cast<std::size_t>(end - (line.data() + line.size()));
        stopped = parse_entry_line(line, events, error, after) == LineOutcome::stop;
        return !stopped;
    });
    if (stopped) return error;
    return events;
}

namespace {

constexpr std::size_t kRoomKeptUntouched = std::size_t{64} << 20;

ParsedTranscript torvane_transcript(std::vector<model::TranscriptEvent> events) {
    // Transcripts with large lines leave most of the pre-sized room unused; rows are held
    // for as long as any view lives, so give the room back when it is a large share. A list
    // of kRoomKeptUntouched bytes or more is mapped for itself, and the room its rows never
    // reached was never touched: it holds address space only, and giving it back would
    // copy every row into memory touched afresh.
    const std::size_t room_bytes = events.capacity() * sizeof(model::TranscriptEvent);
    if (events.capacity() - events.size() > events.size() / 4 && room_bytes < kRoomKeptUntouched) {
        events.shrink_to_fit();
    }
    ParsedTranscript out;
    out.events = std::move(events);
    return out;
}

support::Result<ParsedTranscript> parse_transcript_bytes_kept(std::string_view bytes) {
    if (is_codex_rollout(bytes)) {
        auto rollout = std::make_shared<codex::Rollout>(codex::parse_rollout(bytes));
        ParsedTranscript out;
        out.events = codex::lower_rollout(*rollout).events;
        out.provider = TranscriptProvider::codex;
        out.rollout = std::move(rollout);
        return out;
    }
    return torvane_transcript(RZ_TRY(parse_entry_lines(bytes)));
}

}  // namespace

EntryLineReader::EntryLineReader(std::size_t expected_bytes) {
    const support::KeptMemoryScope kept;
    events_.reserve(presized_rows(expected_bytes));
}

bool EntryLineReader::read(std::string_view line, std::size_t readable_after) {
    const support::KeptMemoryScope kept;
    if (!stopped_) stopped_ = parse_entry_line(line, events_, error_, readable_after) == LineOutcome::stop;
    return !stopped_;
}

support::Result<ParsedTranscript> EntryLineReader::finish() && {
    const support::KeptMemoryScope kept;
    value::trim_thread_parse_buffers();
    if (stopped_) return std::move(error_);
    return torvane_transcript(std::move(events_));
}

support::Result<ParsedTranscript> parse_transcript_bytes(std::string_view bytes) {
    // A parse's rows are mostly freed before the next parse: their memory is kept for it.
    const support::KeptMemoryScope kept;
    auto out = parse_transcript_bytes_kept(bytes);
    // Pool threads live as long as the process: a huge line must not leave its buffers behind.
    value::trim_thread_parse_buffers();
    return out;
}

}  // namespace rz::core::parse
