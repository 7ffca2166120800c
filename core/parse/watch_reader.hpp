// The transcript watcher over real entries: the parse driver's entry reader behind the
// watcher's line reader, and one poll that yields parsed rows. The Python follower and the
// command line's watch loop both poll through here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/watch/watch.hpp"

namespace rz::core::parse {

// One complete, non-blank line read as a transcript entry: JSON objects only, the entry
// reader's failures count as "no entry" (the watcher skips such lines).
class TranscriptWatchReader final : public watch::WatchEntryReader<model::TranscriptEvent> {
public:
    std::optional<model::TranscriptEvent> read(std::string_view line) override;
    watch::WatchEntryFacts facts(const model::TranscriptEvent& event) const override;
};

using WatchedTranscriptEntry = watch::WatchedEntry<model::TranscriptEvent>;

// One poll of `state` over `roots` with the entry reader above; never fails.
std::vector<WatchedTranscriptEntry> watch_transcripts(watch::WatchState& state, const std::vector<std::string>& roots,
                                                      bool from_start);

}  // namespace rz::core::parse
