// The working state of a source being loaded into a snapshot (a build), the bytes it keeps
// beyond what it shares with the snapshot it extends, and its restart from the source's
// first byte when the final admission of a publication is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/service/owner/state.hpp"

namespace rz::core::snapshot_service {

// What the build has learnt of its source's format.
enum class SourceKind : std::uint8_t { undecided, torvane, codex };

// The fence and the comparison bytes are at most this long.
inline constexpr std::uint64_t kFenceBytes = 64;

// A cached parse of an earlier generation of the same file, offered for adoption: its
// snapshot and the last (at most 64) bytes of its committed text.
struct CachedSource {
    SnapshotHandle snapshot;
    std::string reference;
};

struct SnapshotBuild {
    // Where the window begins: 0 for the whole source; absent while a tail read has not
    // found it yet.
    std::optional<std::uint64_t> window_start;
    std::uint64_t backward_scanned = 0;  // bytes examined backwards while locating it

    std::string pending;           // read; its first `pending_head` bytes are decoded
    std::size_t pending_head = 0;  // dropped before the next read, not after each batch
    std::vector<EventChunk> chunks;
    std::uint64_t chunk_slots = 0;  // the chunk list's accounted capacity
    std::string fence;              // the last bytes of the committed range, pinned first
    std::string fence_check;        // the same range read again before publication
    std::string cache_check;        // the cached source's range read from the file
    std::string tail;               // the last 64 bytes of decoded text
    std::optional<std::string> session_id;
    snapshot_activity::SnapshotActivity activity = snapshot_activity::new_snapshot_activity();
    std::uint64_t consumed = 0;  // decoded position
    std::uint64_t position = 0;  // read position
    std::shared_ptr<const std::string> raw_codex;
    std::shared_ptr<const codex::CodexLoweringState> codex_state;
    std::shared_ptr<const value::Value> records;
    std::uint64_t events_total = 0;
    std::uint64_t events_lifted = 0;

    std::optional<CachedSource> cached;  // the base this build extends, until checked
    SnapshotHandle base;                 // the adopted base (its chunks are shared)
    std::uint64_t committed = 0;         // bytes of the source the build commits
    SnapshotHandle published;

    bool read_complete = false;
    bool fence_pinned = false;
    bool fence_verified = false;
    bool cached_verified = false;
    bool provisional_last_line = false;
    SourceKind kind = SourceKind::undecided;

    // The bytes read and not yet decoded.
    std::string_view pending_bytes() const { return std::string_view(pending).substr(pending_head); }

    // A build of the whole source (`tail_bytes` 0) or of a window still to be located.
    static SnapshotBuild for_window(std::uint64_t tail_bytes);
};

// The bytes the build keeps beyond its base: chunks the base does not share (both counts),
// a raw Codex buffer or records of its own, activity items the base does not hold, its
// buffers' sizes, the session id and 8 bytes a chunk-list slot.
std::uint64_t snapshot_build_bytes(const SnapshotBuild& build);

// Back to the state of a build opened on the same source with nothing read, keeping its
// base, the published snapshot and (with the load) the open file: the next step reads
// from offset 0 again. `tail_bytes` 0 puts the window at 0, else leaves it to be located.
void restart_snapshot_build(std::uint64_t tail_bytes, SnapshotBuild& build);

}  // namespace rz::core::snapshot_service
