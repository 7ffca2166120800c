// A transcript source read as a stream under the scan budget: one line at a time through
// a byte window whose capacity is held as staging, never past the size recorded at open;
// recorded spans and prefix blocks read back; and the file's identity compared at the end.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scan/checkpoint/records.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/prefetch.hpp"
#include "core/scan/index/format.hpp"
#include "core/support/hash.hpp"
#include "core/support/platform.hpp"

struct stat;

namespace rz::core::scan {

struct SourceIdentity {
    __int128 mtime_ns = 0;
    __int128 ctime_ns = 0;
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    bool operator==(const SourceIdentity&) const = default;
};

// A source's identity from its status.
SourceIdentity source_identity_of(const struct stat& st);
// Whether `now` is `before` itself, or the same file (device and inode) grown larger: what an
// append alone leaves, whatever it did to the times.
bool same_or_appended(const SourceIdentity& now, const SourceIdentity& before);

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
    std::uint64_t block_start() const {
        settle();
        return block_start_;
    }
    // Never set while hashing elsewhere (that starts only once no block awaits proof).
    const std::optional<std::uint64_t>& pending() const noexcept { return pending_; }
    const std::vector<scan_checkpoint::PrefixPair>& blocks() const {
        settle();
        return blocks_;
    }

    // Feeds bytes of the current block without moving `fed` (proving a restored block).
    void feed_hasher(std::string_view bytes) {
        settle();
        hasher_.update(bytes);
    }
    std::uint64_t hasher_digest() const {
        settle();
        return hasher_.digest();
    }
    void clear_pending() noexcept { pending_.reset(); }

    // From here on the bytes fed are the source's own from fed() on, hashed by `hashing`
    // (which a prefetch continues from this builder's state); the builder only counts them
    // and takes the digests when it is read.
    bool hashing_elsewhere() const noexcept { return hashing_ != nullptr; }
    const support::SipHash13Stream& hasher() const noexcept { return hasher_; }
    void hash_elsewhere(std::shared_ptr<PrefixHashing> hashing);
    // Takes the digests of what was fed and hashes on its own again.
    void hash_here();

    // Rebuilt from a file layer's prefix pairs: a short last pair is the incomplete block,
    // awaiting proof.
    static BlockDigestBuilder restore(const std::vector<scan_checkpoint::PrefixPair>& pairs, std::uint64_t block_size);

private:
    void settle() const;

    std::uint64_t block_size_;
    mutable std::vector<scan_checkpoint::PrefixPair> blocks_;
    mutable std::uint64_t block_start_ = 0;
    std::uint64_t fed_ = 0;
    mutable support::SipHash13Stream hasher_;
    mutable std::optional<std::uint64_t> pending_;
    // While set, [settled_, fed_) is hashed there.
    mutable std::shared_ptr<PrefixHashing> hashing_;
    mutable std::uint64_t settled_ = 0;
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
    support::UniqueFd fd_;
    // Reads ahead of read_pos_ when set; it goes before the descriptor it reads. The window
    // then holds no bytes of its own: its positions and charges are kept as they would be,
    // and the line last read is the one its slices come from.
    support::UniqueFd prefetch_fd_;  // the prefetch's own descriptor, when it brought one
    std::unique_ptr<SourcePrefetch> prefetch_;
    PrefetchedLine current_;
    // A read-ahead given up starts again at a line the scan reads, lent by the same arena and
    // working out the same facts: the first line once the window has read up to
    // `ahead_resume_at_`, which lies further on each time it is given up again.
    std::shared_ptr<ProjectionArena> ahead_lender_;
    std::shared_ptr<const EventFactsFn> ahead_facts_;
    bool ahead_given_up_ = false;
    std::uint32_t ahead_give_ups_ = 0;
    std::uint64_t ahead_resume_at_ = 0;
};

// A source read ahead from its start before its scan opens it: the next one of a run, while
// the one before is scanned.
struct PendingPrefetch {
    std::string path;
    SourceIdentity identity;
    support::UniqueFd fd;
    std::unique_ptr<SourcePrefetch> prefetch;
};
// The file opened, none when it cannot be opened as a regular file or is empty; then
// read from its start (at most `room` bytes, its prefix hashed ahead in blocks of
// `block_size`).
std::optional<PendingPrefetch> open_pending_source(const std::string& path);
// Everything it reads or parses is lent by `lender`, the scan's arena.
void start_pending_source(PendingPrefetch& pending, std::uint64_t room, std::shared_ptr<const EventFactsFn> facts,
                          std::uint64_t block_size, std::shared_ptr<ProjectionArena> lender);
// What its read-ahead has read of the file, all of which its scan reads again unless it takes
// the read-ahead over.
std::uint64_t pending_read(PendingPrefetch& pending);
// Gives its read-ahead back to the arena and keeps the file open for its scan; returns what
// the read-ahead had read.
std::uint64_t drop_pending_read_ahead(PendingPrefetch& pending);

Result<ScanSource> open_scan_source(const std::string& path, std::uint64_t resume_offset, ScanBudget& budget,
                                            const CancellationToken& cancel);
// The same open from its start, of the descriptor `pending` read the file ahead through when
// it holds one for `path` (the file is then opened once), else of the path.
Result<ScanSource> open_scan_source(const std::string& path, std::deque<PendingPrefetch>& pending, ScanBudget& budget,
                                    const CancellationToken& cancel);
Result<Unit> seek_scan_source(ScanSource& source, std::uint64_t offset);
// From here on the source is read ahead on the parse pool, at most `room` bytes past the
// read position (and never past the size recorded at open), and its whole lines parsed
// there; a seek stops it. A window still holding bytes to hand out is left as it is.
// The one of `pending` that read this very file from the read position is taken over; it
// and those before it are given up either way.
// `facts`: worked out for every event parsed ahead. `lender`: the scan's arena, which holds
// what is read ahead of the bytes the scan reads. Returns what the read-ahead given up had
// read that the scan reads again (ScanBudget::lost_read_ahead).
std::uint64_t start_source_prefetch(ScanSource& source, std::uint64_t room, std::shared_ptr<ProjectionArena> lender,
                                    std::deque<PendingPrefetch>* pending = nullptr,
                                    std::shared_ptr<const EventFactsFn> facts = nullptr);
// The scan reads on by itself, from the bytes its window has come to: those are copied out
// of the prefetch into the window (whose capacity is charged already), and the prefix
// `hashing` takes the digests hashed so far and hashes on its own. What the prefetch held
// goes back to the arena. Called from the scan's thread between its steps, whenever its own
// staging needs the room lent to its read-ahead. A line read soon after (the first once
// the window has read a piece further, twice as far for each give-up after that, so that a
// source whose staging keeps taking the room back is not read ahead again and again) starts
// the read-ahead again from there, with the bytes the window holds past that line's start,
// which are not read again; restarted only where read_ahead_spare has room for all it may
// read. Returns what the read-ahead had read past the read position, which the window reads
// again (ScanBudget::lost_read_ahead).
std::uint64_t give_up_source_prefetch(ScanSource& source, BlockDigestBuilder* hashing);
// The prefetched parse of a line just read, when one was made of exactly these bytes.
LineParse* take_prefetched_parse(ScanSource& source, const SourceLine& line);
Result<std::optional<SourceLine>> read_source_line(ScanSource& source, ScanBudget& budget,
                                                           const CancellationToken& cancel);
// Bytes of the current window; valid until the next read or seek.
std::string_view source_window_slice(const ScanSource& source, std::uint64_t offset, std::uint64_t len);
// How many bytes of the current window follow that slice: a parser may read them as padding.
std::size_t source_window_bytes_after(const ScanSource& source, std::uint64_t offset, std::uint64_t len);
Result<std::string> read_source_span(ScanSource& source, const scan_checkpoint::Span& span,
                                             ScanBudget& budget, const CancellationToken& cancel);
Result<std::string> read_charged_source_span(ScanSource& source, const scan_checkpoint::Span& span,
                                                     ScanBudget& budget, const CancellationToken& cancel);
Result<std::pair<SourceIdentity, SourceIdentity>> stat_source_identity(const ScanSource& source);
Result<SourceChange> compare_source_identity(const ScanSource& source);
// The builder positioned after the recorded prefix, or none on a mismatch.
Result<std::optional<BlockDigestBuilder>> validate_source_blocks(
    ScanSource& source, const std::vector<scan_checkpoint::PrefixPair>& recorded, std::uint64_t block_size,
    ScanBudget& budget, const CancellationToken& cancel);

Error os_error(int code);

}  // namespace rz::core::scan
