// Events of a snapshot by global index: its chunks ascend by first index, so an event
// lies in the last chunk whose first index is not above it. Nothing is copied: the
// references are valid while the caller holds the snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/model/entry.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"

namespace rz::core::snapshot_service {

using EventRef = std::reference_wrapper<const model::TranscriptEvent>;

// Event i of the snapshot. An index before the first chunk or past the end of its chunk is
// a broken invariant (callers pass only indices below the event count).
const model::TranscriptEvent& event_at(const Snapshot& snapshot, std::uint64_t index);

// Every event of every chunk, in chunk and row order.
std::vector<EventRef> copy_event_refs_for_grep(const Snapshot& snapshot);

}  // namespace rz::core::snapshot_service
