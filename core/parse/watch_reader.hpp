// The transcript watcher over real entries: an appended line is read into a
// `TranscriptEvent` by the same entry reader the parse driver uses, and the watcher learns
// from it the envelope facts it de-duplicates and names sessions by.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/watch/watch.hpp"

namespace rz::core::parse {

class TranscriptWatchReader final : public watch::WatchEntryReader<model::TranscriptEvent> {
public:
    // Nothing for a line that is not a JSON object or whose entry cannot be read.
    std::optional<model::TranscriptEvent> read(std::string_view line) override;
    watch::WatchEntryFacts facts(const model::TranscriptEvent& event) const override;
};

// One appended entry: the file, the session the watcher gives it, the sidechain flag of a
// sub-agent transcript, and the event.
using WatchItem = watch::WatchedEntry<model::TranscriptEvent>;

// One poll of the live follower over the transcripts under `roots`.
std::vector<WatchItem> watch_tick(watch::WatchState& state, const std::vector<std::string>& roots, bool from_start);

}  // namespace rz::core::parse
