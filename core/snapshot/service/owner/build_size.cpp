// The bytes a build keeps beyond the snapshot it extends, and its restart from the first byte.
#include "core/snapshot/service/owner/build_size.hpp"

#include <unordered_set>

#include "core/snapshot/ledger/ledger.hpp"
#include "core/support/accounting.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

SnapshotBuild SnapshotBuild::for_window(std::uint64_t tail_bytes) {
    SnapshotBuild build;
    // An empty window_start means "not located yet", which differs from 0, the start of the
    // source.
    if (tail_bytes == 0) build.window_start = 0;
    return build;
}

std::uint64_t snapshot_build_bytes(const SnapshotBuild& build) {
    using support::saturating_add;
    std::uint64_t total = 0;
    std::unordered_set<std::uint64_t> base_chunks;
    if (build.base) {
        // Chunks are matched by the identity of their rows, not by content, so equal rows parsed
        // again count as the build's own.
        for (const EventChunk& chunk : build.base->chunks) base_chunks.insert(ledger::payload_id(chunk.rows.get()));
    }
    for (const EventChunk& chunk : build.chunks) {
        if (base_chunks.contains(ledger::payload_id(chunk.rows.get()))) continue;
        total = saturating_add(total, chunk.rows->accounted_bytes());
    }
    // This compares pointers: a buffer shared with the base costs nothing, and a different one
    // counts in full even if its text is equal.
    if (build.raw_codex && (!build.base || build.raw_codex != build.base->raw_codex)) {
        total = saturating_add(total, saturating_add(build.raw_codex->size(), kRawCodexItemBytes));
    }
    if (build.records && (!build.base || build.records != build.base->records)) {
        total = saturating_add(total, value::estimate_value_bytes(*build.records));
    }
    if (build.base) {
        std::unordered_set<std::uint64_t> base_items;
        for (const auto& [id, bytes] : snapshot_activity::activity_ledger_items(build.base->activity)) base_items.insert(id);
        for (const auto& [id, bytes] : snapshot_activity::activity_ledger_items(build.activity)) {
            if (!base_items.contains(id)) total = saturating_add(total, bytes);
        }
    } else {
        // Without a base every item counts: the activity's running total, not a walk.
        total = saturating_add(total, snapshot_activity::activity_accounted_bytes(build.activity));
    }
    // Decoded bytes still at the front of the buffer are left out: 1000 bytes with a head of 600
    // count as 400.
    total = saturating_add(total, build.pending_bytes().size());
    for (const std::string* buffer : {&build.fence, &build.fence_check, &build.cache_check, &build.tail}) {
        total = saturating_add(total, buffer->size());
    }
    if (build.session_id) total = saturating_add(total, build.session_id->size());
    // Slots are charged by the list's accounted capacity, so shared chunks skipped above still pay
    // for their place in the list.
    return saturating_add(total, support::saturating_mul(build.chunk_slots, kChunkListSlotBytes));
}

void restart_snapshot_build(std::uint64_t tail_bytes, SnapshotBuild& build) {
    build.consumed = 0;
    // Swapping with a temporary gives the buffer's memory back, where clear() could keep the
    // capacity. The chunk list and the other buffers are emptied the same way.
    std::string().swap(build.pending);
    build.pending_head = 0;
    build.position = 0;
    build.kind = SourceKind::undecided;
    std::vector<EventChunk>().swap(build.chunks);
    build.chunk_slots = 0;
    build.raw_codex.reset();
    build.codex_state.reset();
    build.records.reset();
    build.events_total = 0;
    build.activity = snapshot_activity::new_snapshot_activity();
    build.events_lifted = 0;
    build.read_complete = false;
    build.session_id.reset();
    std::string().swap(build.fence);
    // The fence flags fall together with the bytes they vouch for; a flag left set would let the
    // next pass skip a check on text it has not read.
    build.fence_pinned = false;
    std::string().swap(build.fence_check);
    build.fence_verified = false;
    std::string().swap(build.cache_check);
    build.cached_verified = false;
    build.backward_scanned = 0;
    // This repeats the choice made in for_window, so a restarted tail build has to locate its
    // window again.
    build.window_start = tail_bytes == 0 ? std::optional<std::uint64_t>(0) : std::nullopt;
    std::string().swap(build.tail);
    build.committed = 0;
    build.provisional_last_line = false;
}

}  // namespace rz::core::snapshot_service
