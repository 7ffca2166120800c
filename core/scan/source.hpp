// A transcript source read as a stream under the scan budget: one line at a time through
// a byte window whose capacity is held as staging, never past the size recorded at open;
// recorded spans and prefix blocks read back; and the file's identity compared at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scan/budget.hpp"
#include "core/scan_checkpoint/records.hpp"
#include "core/scan_index/format.hpp"
#include "core/support/hash.hpp"

namespace rz::core::scan {

struct SourceIdentity {
    __int128 mtime_ns = 0;
    __int128 ctime_ns = 0;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool operator==(const SourceIdentity&) const = default;
};

struct SourceLine {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    bool terminated = false;
};

// The digests of a committed prefix in blocks of a fixed size (SipHash-1-3, zero key, the
// raw bytes of each block).
class BlockDigestBuilder {
public:
    explicit BlockDigestBuilder(std::uint64_t block_size = scan_checkpoint::kPrefixBlockBytes) : block_size_(block_size) {}

    void feed(std::string_view bytes);
    // The pairs plus the pair of the incomplete block.
    std::vector<scan_checkpoint::PrefixPair> finish() const;

    std::uint64_t block_size() const noexcept { return block_size_; }
    std::uint64_t fed() const noexcept { return fed_; }
    std::uint64_t block_start() const noexcept { return block_start_; }
    const std::optional<std::uint64_t>& pending() const noexcept { return pending_; }
    const std::vector<scan_checkpoint::PrefixPair>& blocks() const noexcept { return blocks_; }

    // Feeds bytes of the current block without moving `fed` (proving a restored block).
    void feed_hasher(std::string_view bytes) { hasher_.update(bytes); }
    std::uint64_t hasher_digest() const noexcept { return hasher_.digest(); }
    void clear_pending() noexcept { pending_.reset(); }

    // Rebuilt from a file layer's prefix pairs: a short last pair is the incomplete block,
    // awaiting proof.
    static BlockDigestBuilder restore(const std::vector<scan_checkpoint::PrefixPair>& pairs, std::uint64_t block_size);

private:
    std::uint64_t block_size_;
    std::vector<scan_checkpoint::PrefixPair> blocks_;
    std::uint64_t block_start_ = 0;
    std::uint64_t fed_ = 0;
    support::SipHash13Stream hasher_;
    std::optional<std::uint64_t> pending_;
};

enum class SourceChangeKind : std::uint8_t { unchanged, grown };
struct SourceChange {
    SourceChangeKind kind = SourceChangeKind::unchanged;
    SourceIdentity descriptor;
    SourceIdentity path;
};

class ScanSource {
public:
    ScanSource(ScanSource&&) noexcept = default;
    ScanSource& operator=(ScanSource&&) noexcept = default;

    const SourceIdentity& identity() const noexcept { return identity_; }
    const std::string& path() const noexcept { return path_; }
    std::uint64_t read_pos() const noexcept { return read_pos_; }
    int fd() const noexcept { return fd_.get(); }
    // Every byte recorded at open has been handed out.
    bool exhausted() const noexcept { return read_pos_ >= identity_.size && cursor_ >= size_; }

    ScanSource() = default;

    SourceIdentity identity_;
    StagingReservation staging_;
    std::uint64_t read_pos_ = 0;
    std::uint64_t window_start_ = 0;
    std::size_t cursor_ = 0;
    std::string path_;
    // The window's bytes are window_[0, size_); its capacity is what staging holds. Bytes
    // before the cursor stay until a refill needs their room.
    std::unique_ptr<char[]> window_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    scan_index::UniqueFd fd_;
};

SnapshotResult<ScanSource> open_scan_source(const std::string& path, std::uint64_t resume_offset, ScanBudget& budget,
                                            const CancellationToken& cancel);
SnapshotResult<Unit> seek_scan_source(ScanSource& source, std::uint64_t offset);
SnapshotResult<std::optional<SourceLine>> read_source_line(ScanSource& source, ScanBudget& budget,
                                                           const CancellationToken& cancel);
// Bytes of the current window; valid until the next read or seek.
std::string_view source_window_slice(const ScanSource& source, std::uint64_t offset, std::uint64_t len);
// How many bytes of the current window follow that slice: a parser may read them as padding.
std::size_t source_window_bytes_after(const ScanSource& source, std::uint64_t offset, std::uint64_t len);
SnapshotResult<std::string> read_source_span(ScanSource& source, const scan_checkpoint::Span& span,
                                             ScanBudget& budget, const CancellationToken& cancel);
SnapshotResult<std::string> read_charged_source_span(ScanSource& source, const scan_checkpoint::Span& span,
                                                     ScanBudget& budget, const CancellationToken& cancel);
SnapshotResult<std::pair<SourceIdentity, SourceIdentity>> stat_source_identity(const ScanSource& source);
SnapshotResult<SourceChange> compare_source_identity(const ScanSource& source);
// The builder positioned after the recorded prefix, or none on a mismatch.
SnapshotResult<std::optional<BlockDigestBuilder>> validate_source_blocks(
    ScanSource& source, const std::vector<scan_checkpoint::PrefixPair>& recorded, std::uint64_t block_size,
    ScanBudget& budget, const CancellationToken& cancel);

SnapshotError os_error(int code);

}  // namespace rz::core::scan
