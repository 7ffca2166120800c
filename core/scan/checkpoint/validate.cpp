// Consistency checks of a checkpoint's file, index and query layers in checked arithmetic,
// and the split of an index entry table into its entries.
#include "core/scan/checkpoint/validate.hpp"

#include <algorithm>
#include <limits>

#include "core/scan/checkpoint/digest.hpp"
#include "core/support/assert.hpp"

namespace rz::core::scan_checkpoint {

namespace {

// Builds the value from the last byte down, so the first byte ends up lowest: 78 56 34 12 in hex
// gives 0x12345678 on a host of either byte order. The span must hold at least sizeof(T) bytes,
// since indexing it checks nothing.
template <class T>
T little_endian(std::span<const std::uint8_t> bytes) {
    T value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
    return value;
}

}  // namespace

std::vector<IndexEntry> split_index_chunks(std::span<const std::uint8_t> table, std::size_t entry_size) {
    std::vector<IndexEntry> out;
    // An empty table returns before the size check, so it gives no entries whatever entry_size is.
    // For others a size of 0 would keep `at` from advancing.
    if (table.empty()) return out;
    RZ_ASSERT(entry_size != 0, "an index entry has a size");
    out.reserve(table.size() / entry_size + 1);
    for (std::size_t at = 0; at < table.size(); at += entry_size) {
        // With 16-byte entries, a 40-byte table gives pieces of 16, 16 and 8 bytes; the last meets
        // the first assertion below and fails the second.
        const std::span<const std::uint8_t> piece = table.subspan(at, std::min(entry_size, table.size() - at));
        // The two 32-bit halves are read first, then the 64-bit value: a short piece fails
        // at the first read it cannot make, a long one is not an entry either.
        RZ_ASSERT(piece.size() >= 8, "four bytes");
        RZ_ASSERT(piece.size() == kIndexEntryBytes, "eight bytes");
        out.push_back(IndexEntry{little_endian<std::uint32_t>(piece.subspan(0, 4)),
                                 little_endian<std::uint32_t>(piece.subspan(4, 4)),
                                 little_endian<std::uint64_t>(piece.subspan(8, 8))});
    }
    return out;
}

std::optional<std::size_t> to_index(std::uint64_t value) noexcept {
    // Matters where size_t is narrower than 64 bits: there the cast would drop the high bits and
    // turn a huge value into a plausible index.
    if (value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(value);
}

std::optional<std::uint64_t> span_end(const Span& span) noexcept {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(span.offset, span.len, &end)) return std::nullopt;
    // The line feed is added in a second checked step, because offset + len may fit exactly and
    // the extra byte may not. Offset 10 and length 5 end at 15, or at 16 when terminated.
    if (span.terminated && __builtin_add_overflow(end, std::uint64_t{1}, &end)) return std::nullopt;
    return end;
}

std::optional<std::uint64_t> events_layer_bytes(const IndexLayer& layer) noexcept {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(layer.events, kEventsEntryBytes, &bytes)) return std::nullopt;
    return bytes;
}

bool file_layer_consistent(const FileLayer& file, std::uint64_t size) noexcept {
    if (file.committed > size) return false;
    if (file.fence.size() > kMaxFenceBytes || file.fence.size() > file.committed) return false;
    // The number of blocks follows from `committed` alone, so a forged list cannot make the
    // caller walk (or allocate) more pairs than the consumed bytes have.
    const std::uint64_t blocks = file.committed / kPrefixBlockBytes + (file.committed % kPrefixBlockBytes != 0);
    if (file.prefix.size() != blocks) return false;
    for (std::size_t k = 0; k < file.prefix.size(); ++k) {
        const std::uint64_t full = (static_cast<std::uint64_t>(k) + 1) * kPrefixBlockBytes;  // k < blocks: no overflow
        const std::uint64_t end = full < file.committed ? full : file.committed;
        if (file.prefix[k].first != end) return false;
    }
    return true;
}

bool index_layer_consistent(const IndexLayer& layer) noexcept {
    if (layer.fence.size() > kMaxFenceBytes) return false;
    if (!events_layer_bytes(layer)) return false;
    // With no closed blocks the open block is the first one, so it must itself start at zero.
    const BlockRef& start = layer.blocks.empty() ? layer.open : layer.blocks.front();
    if (start.first != 0 || start.offset != 0) return false;
    std::uint64_t offset = 0;
    std::uint64_t first = 0;
    for (const BlockRef& b : layer.blocks) {
        // Equal neighbours pass; only a step backwards in offset or in first event fails.
        if (b.offset < offset || b.first < first) return false;
        offset = b.offset;
        first = b.first;
    }
    // `offset` and `first` still hold the last closed block's values, or zero when there is none.
    if (layer.open.offset < offset || layer.open.first < first) return false;
    if (layer.open.offset > layer.proj || layer.open.first > layer.events) return false;
    std::uint64_t covered = 0;
    for (std::size_t k = 0; k < layer.segments.size(); ++k) {
        const SegmentRef& s = layer.segments[k];
        // `covered` is the number of blocks in the segments so far, so gaps and overlaps both fail
        // here. For 130 blocks the segments start at 0, 64 and 128 and hold 64, 64 and 2.
        if (s.first != covered) return false;
        if (s.blocks == 0 || s.blocks > kSegmentBlocks) return false;
        // Only the last segment may be partly filled.
        if (k + 1 < layer.segments.size() && s.blocks != kSegmentBlocks) return false;
        if (__builtin_add_overflow(covered, s.blocks, &covered)) return false;
    }
    // The segments must account for exactly the closed blocks; the open block is not counted.
    return covered == layer.blocks.size();
}

bool query_layer_consistent(const QueryLayer& layer, const FileLayer& file, std::size_t pattern_count) noexcept {
    if (layer.committed > file.committed) return false;
    // The two are each bounded by `parsed` but not compared with each other.
    if (layer.decided > layer.parsed || layer.emitted > layer.parsed) return false;
    if (layer.reducer.counts.size() != pattern_count) return false;
    // Absent ids pass. Present ones must lie below pattern_count, so with 3 patterns the valid ids
    // are 0 to 2.
    const auto ids_ok = [pattern_count](const PatternIds& ids) {
        if (!ids) return true;
        for (std::uint64_t id : *ids) {
            if (id >= pattern_count) return false;
        }
        return true;
    };
    for (const Replayed& r : layer.replay) {
        if (!ids_ok(r.pattern_ids) || !span_end(r.span)) return false;
    }
    for (const Queued& q : layer.queue) {
        // A queued entry may have no span, unlike a replayed one, whose span end is always
        // computed.
        if (!ids_ok(q.pattern_ids) || (q.span && !span_end(*q.span))) return false;
    }
    return true;
}

}  // namespace rz::core::scan_checkpoint
