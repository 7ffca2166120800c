#include "core/parse/watch_reader.hpp"

#include "core/parse/raw_readers.hpp"
#include "core/value/value.hpp"

namespace rz::core::parse {

std::optional<model::TranscriptEvent> TranscriptWatchReader::read(std::string_view line) {
    const std::optional<value::Value> object = value::parse_json_value(line);
    if (!object) return std::nullopt;
    Result<model::TranscriptEvent> entry = read_watch_entry(*object);
    if (!entry) return std::nullopt;
    return std::move(*entry);
}

watch::WatchEntryFacts TranscriptWatchReader::facts(const model::TranscriptEvent& event) const {
    watch::WatchEntryFacts facts;
    if (const model::EntryMeta* meta = model::meta_of(event)) {
        facts.kind = watch::WatchEntryKind::enveloped;
        facts.uuid = meta->uuid;
        facts.session_id = meta->session_id;
        facts.timestamp = meta->timestamp;
    } else if (const auto* mode = std::get_if<model::ModeEntry>(&event)) {
        facts.kind = watch::WatchEntryKind::mode;
        facts.session_id = mode->session_id;
    }
    return facts;
}

std::vector<WatchItem> watch_tick(watch::WatchState& state, const std::vector<std::string>& roots, bool from_start) {
    TranscriptWatchReader reader;
    return watch::watch_tick(state, roots, from_start, reader);
}

}  // namespace rz::core::parse
