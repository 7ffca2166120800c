// Writing a leased snapshot's description from the snapshot alone: its handle, identity,
// window start, latest model and counts, with the lease's classifier and expiry.
#include "core/snapshot/service/owner/describe.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::snapshot_service {

// Builds a flat description record from one immutable snapshot and the lease facts passed in,
// without consulting the lease table. describe_snapshot fills the record and relies on two scans
// over the snapshot's chunks: window_started_unix_ms goes forward to the first row with an
// envelope, description_model goes backward to the newest usable assistant row. Both scans step
// over chunks whose rows are null, and both answer with nothing instead of a default value when no
// row qualifies.
std::optional<std::int64_t> window_started_unix_ms(const Snapshot& snapshot) {
    if (snapshot.window_start == 0) return std::nullopt;
    for (const EventChunk& chunk : snapshot.chunks) {
        if (!chunk.rows) continue;
        for (const model::TranscriptEvent& event : chunk.rows->rows) {
            const model::EntryMeta* meta = model::meta_of(event);
            if (meta == nullptr) continue;
            const std::int64_t seconds = meta->timestamp.unix_seconds;
            // Nanoseconds are cut to whole milliseconds, not rounded: 12 s and 345,999,999 ns give
            // 12,345.
            return seconds * 1000 + static_cast<std::int64_t>(meta->timestamp.nanos / 1'000'000);
        }
    }
    return std::nullopt;
}

// Walks chunks and rows from the end, so the first match is the latest one. The view points into
// the snapshot's own row and must not outlive the snapshot.
std::optional<std::string_view> description_model(const Snapshot& snapshot) {
    for (auto chunk = snapshot.chunks.rbegin(); chunk != snapshot.chunks.rend(); ++chunk) {
        if (!chunk->rows) continue;
        const std::vector<model::TranscriptEvent>& rows = chunk->rows->rows;
        for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
            const auto* assistant = std::get_if<model::AssistantEntry>(&*row);
            if (assistant == nullptr || assistant->model == "<synthetic>") continue;
            return std::string_view(assistant->model);
        }
    }
    return std::nullopt;
}

snapshot_records::DescriptionRecord describe_snapshot(const SnapshotOwner& owner, const Snapshot& snapshot,
                                                     const value::Value& classifier, std::string_view lease_id,
                                                     std::uint64_t lease_expires_unix_ms) {
    snapshot_records::DescriptionRecord record;
    // The snapshot id goes in twice because validate_lease_at compares both the handle's
    // snapshot_id and its generation with that one id.
    record.handle = {owner.owner_epoch, snapshot.snapshot_id, snapshot.snapshot_id, std::string(lease_id)};
    record.canonical_path = support::utf8_lossy(snapshot.canonical_path);
    record.device = std::to_string(snapshot.identity.device);
    record.inode = std::to_string(snapshot.identity.inode);
    // Device 66306 and inode 1234 give "66306:1234".
    record.source_id = record.device + ":" + record.inode;
    record.mtime_ns = snapshot_prepared::int128_decimal(snapshot.identity.mtime_ns);
    record.ctime_ns = snapshot_prepared::int128_decimal(snapshot.identity.ctime_ns);
    record.provider = snapshot.provider == SourceProvider::codex ? "codex" : "torvane";
    record.parser_version = kParserVersion;
    record.source_bytes = snapshot.source_bytes;
    record.window_start = snapshot.window_start;
    record.window_started_unix_ms = window_started_unix_ms(snapshot);
    // The view is copied into an owned string, so the record can outlive the snapshot.
    if (const std::optional<std::string_view> model = description_model(snapshot)) record.model = std::string(*model);
    record.committed_bytes = snapshot.committed_bytes;
    record.event_count = snapshot.event_count;
    // A snapshot whose turns pointer is null reports 0 turns.
    record.turn_count = snapshot.activity.turns ? snapshot.activity.turns->size() : 0;
    record.classifier = classifier;
    record.provisional_tail = snapshot.provisional_tail;
    record.lease_expires_unix_ms = lease_expires_unix_ms;
    return record;
}

}  // namespace rz::core::snapshot_service
