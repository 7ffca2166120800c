// Finding an event by global index with a search over chunk starts, and the event refs
// grep takes of a whole snapshot.
#include "core/snapshot/service/loading/chunks.hpp"

#include <algorithm>
#include <string>

#include "core/snapshot/service/owner/snapshot.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_service {

namespace {

[[noreturn]] void index_out_of_bounds(std::uint64_t index, std::uint64_t length) {
    throw support::InvariantViolation("index out of bounds: the index is " + std::to_string(index) +
                                      " but the length is " + std::to_string(length));
}

}  // namespace

const model::TranscriptEvent& event_at(const Snapshot& snapshot, std::uint64_t index) {
    const std::vector<EventChunk>& chunks = snapshot.chunks;
    // The first chunk that starts after the index; the one before it holds the index.
    const auto after = std::upper_bound(chunks.begin(), chunks.end(), index,
                                        [](std::uint64_t i, const EventChunk& c) { return i < c.first_index; });
    if (after == chunks.begin()) index_out_of_bounds(index, chunks.size());
    const EventChunk& chunk = *(after - 1);
    const std::uint64_t row = index - chunk.first_index;
    const std::uint64_t rows = chunk.rows ? chunk.rows->rows.size() : 0;
    if (row >= rows) index_out_of_bounds(row, rows);
    return chunk.rows->rows[row];
}

std::vector<EventRef> copy_event_refs_for_grep(const Snapshot& snapshot) {
    std::vector<EventRef> out;
    bool reserved = false;
    for (const EventChunk& chunk : snapshot.chunks) {
        if (!chunk.rows || chunk.rows->rows.empty()) continue;
        if (!reserved) {
            out.reserve(std::max<std::size_t>(4, chunk.rows->rows.size()));
            reserved = true;
        }
        for (const model::TranscriptEvent& event : chunk.rows->rows) out.emplace_back(event);
    }
    return out;
}

}  // namespace rz::core::snapshot_service
