// The watcher's entry reader: each line through the JSON line parser and the same entry
// reader a whole-file parse uses, so a followed entry equals the row a parse would give.
#include "core/parse/watch_reader.hpp"

#include <variant>

#include "core/parse/raw_readers.hpp"
#include "core/value/value.hpp"

namespace rz::core::parse {

using value::Value;

std::optional<model::TranscriptEvent> TranscriptWatchReader::read(std::string_view line) {
    // The entry reader copies every text it keeps, so the parser's buffers may be borrowed.
    std::optional<Value> parsed = value::parse_json_line_borrowed(line);
    if (!parsed) return std::nullopt;
    auto entry = read_watch_entry(*parsed);
    if (!entry.ok()) return std::nullopt;
    return std::move(entry).value();
}

watch::WatchEntryFacts TranscriptWatchReader::facts(const model::TranscriptEvent& event) const {
    watch::WatchEntryFacts out;
    if (const model::EntryMeta* meta = model::meta_of(event)) {
        out.kind = watch::WatchEntryKind::enveloped;
        out.uuid = meta->uuid;
        out.session_id = meta->session_id;
        out.timestamp = meta->timestamp;
    } else if (const auto* mode = std::get_if<model::ModeEntry>(&event)) {
        out.kind = watch::WatchEntryKind::mode;
        out.session_id = mode->session_id;
    }
    return out;
}

std::vector<WatchedTranscriptEntry> watch_transcripts(watch::WatchState& state, const std::vector<std::string>& roots,
                                                      bool from_start) {
    TranscriptWatchReader reader;
    auto entries = watch::watch_tick(state, roots, from_start, reader);
    // A poll may meet one huge line; its parse buffers need not outlive the poll.
    value::trim_thread_parse_buffers();
    return entries;
}

}  // namespace rz::core::parse
