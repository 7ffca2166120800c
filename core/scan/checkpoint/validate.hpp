// Checks a checkpoint's callers run before they trust its numbers. A checkpoint is read
// from disk, so every offset, count and length in it is untrusted: these checks use
// checked arithmetic throughout, and a false answer means the checkpoint is stale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/scan/checkpoint/records.hpp"

namespace rz::core::scan_checkpoint {

inline constexpr std::size_t kMaxFenceBytes = 64;
inline constexpr std::uint64_t kEventsEntryBytes = 20;
inline constexpr std::uint64_t kSegmentBlocks = 64;

// One 16-byte entry of a segment's entry table: two unsigned 32-bit values and an unsigned
// 64-bit value, each little-endian; the scan index gives them their meaning.
struct IndexEntry {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::uint64_t third = 0;
    bool operator==(const IndexEntry&) const = default;
};
inline constexpr std::size_t kIndexEntryBytes = 16;

// The table cut into pieces of `entry_size` bytes (the last holding what is left), each
// decoded as an entry. The segment check passes whole 16-byte entries only, so a piece of
// another length, or an entry size of 0, is a broken invariant.
std::vector<IndexEntry> split_index_chunks(std::span<const std::uint8_t> table, std::size_t entry_size);

// The value as an index, when it fits one.
std::optional<std::size_t> to_index(std::uint64_t value) noexcept;

// offset + len, plus the line feed when terminated; none on overflow.
std::optional<std::uint64_t> span_end(const Span& span) noexcept;

// The bytes of the `events` layer file the index layer covers (events × 20); none on overflow.
std::optional<std::uint64_t> events_layer_bytes(const IndexLayer& layer) noexcept;

// The file layer against the document's size: committed within it, a fence of at most 64
// bytes and at most `committed`, and one prefix pair per 4,194,304-byte block of the
// consumed bytes, each ending where its block ends and the last at `committed`.
bool file_layer_consistent(const FileLayer& file, std::uint64_t size) noexcept;

// Blocks in file order from {first 0, offset 0} and before the open block, the open block within `proj` and
// `events`, segments covering the blocks 64 at a time in order, and a fence of at most 64 bytes.
bool index_layer_consistent(const IndexLayer& layer) noexcept;

// A query layer against its file layer and the query's pattern count: committed within the
// file layer's, decided and emitted within parsed, one count per pattern, and every
// pattern id naming a pattern.
bool query_layer_consistent(const QueryLayer& layer, const FileLayer& file, std::size_t pattern_count) noexcept;

}  // namespace rz::core::scan_checkpoint
