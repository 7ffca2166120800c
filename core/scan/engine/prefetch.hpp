// Reading a source ahead of its scan on the parse pool: the file is read in fixed pieces,
// each by a pool thread that also finds its line feeds and parses the whole lines it holds;
// a line that runs across pieces is gathered and parsed once the pieces it spans are read.
// The scan, which decides, charges and emits in order on its own thread, then takes lines
// whose bytes and events are ready instead of waiting for the kernel and the JSON parser
// one line at a time, and copies no byte. A piece or a long line whose bytes are read but
// which no pool thread has begun to parse when the scan comes to it, the scan parses
// itself rather than wait behind the pool's other work.
//
// Nothing here touches the scan's budget: the scan still counts every byte and event as it
// takes them, in the order it always did, so a prefetched scan reports what an
// unprefetched one does. What is read ahead never reaches past the end the scan gave, and
// is held in the scan's projection arena, lent from the capacity the scan holds and leaves
// free (ProjectionArena::lend): the pieces past the ones the scan waits for, the lines
// gathered and the events parsed. So the scan and its read-ahead together hold no more than
// the scan alone would, and where the arena has no room left nothing more is read ahead.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/scan/engine/line_parse.hpp"
#include "core/scan/engine/prefetch_bounds.hpp"
#include "core/snapshot/ledger/arena.hpp"
#include "core/support/hash.hpp"

namespace rz::core::scan {

// A line as the pool read it: from `offset` to the first line feed after it (`terminated`)
// or, when the bytes read hold none, to the end of what was read.
struct PrefetchedLine {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    bool terminated = false;
    std::string_view bytes;          // valid until the next line is asked for
    std::size_t readable_after = 0;  // bytes after `bytes` a parser may read
    LineParse* parse = nullptr;      // none when no pool thread parsed it; valid as `bytes` are
    std::string gathered;            // holds `bytes` when they were gathered from several pieces
};

// Bytes of a source its scan has read already, from the start of a prefetch on: the prefetch
// takes them from here rather than from the file. `buffer` holds them from `at` on.
struct HeldBytes {
    std::unique_ptr<char[]> buffer;
    std::size_t at = 0;
    std::uint64_t len = 0;
};

// A source read ahead of its scan, as far as ReadAheadBounds gives (SourcePrefetch::read_ahead()
// and the rest).
class SourcePrefetch : public ReadAheadBounds {
public:
    // Reads [start, end) of `fd` (by offset: the descriptor's position is left alone);
    // `start` begins a line.
    // `ahead`: how many pieces may be read past the furthest one the scan has asked for.
    // `lender`: the scan's arena, which holds what is read ahead (none: read as far as
    // `ahead` allows). `scanned`: false for a source its scan has not opened yet, which then
    // holds nothing but what the arena lends it, until set_ahead hands it to its scan.
    // `head`: the bytes from `start` on that the scan's window holds (charged already), which
    // are not read again.
    SourcePrefetch(int fd, std::uint64_t start, std::uint64_t end, std::shared_ptr<const EventFactsFn> facts = nullptr,
                   std::uint64_t ahead = read_ahead(), std::shared_ptr<ledger::ProjectionArena> lender = nullptr,
                   bool scanned = true, HeldBytes head = {});
    ~SourcePrefetch();
    SourcePrefetch(const SourcePrefetch&) = delete;
    SourcePrefetch& operator=(const SourcePrefetch&) = delete;

    // The line that starts at `offset`, once the bytes up to its end are read. Lines are
    // asked for in order, each where the one before ended; asking for one gives up the
    // bytes before it.
    void line_at(std::uint64_t offset, PrefetchedLine& out);
    // Whether the file held every byte of [at, at + n) when it was read (n > 0, within the
    // range read).
    bool held(std::uint64_t at, std::uint64_t n);
    // From `at` (the start of the line last asked for) on, the bytes read are hashed on the
    // pool in blocks of `block_size` starting at `block_start`, continuing `state` (the
    // hash of [block_start, at)). The hashing outlives this prefetch for as long as its
    // digests are held. None when this prefetch already hashes one.
    std::shared_ptr<PrefixHashing> hash_from(std::uint64_t at, const support::SipHash13Stream& state,
                                             std::uint64_t block_start, std::uint64_t block_size);
    // Hashes a prefetch of a file from its start before any line is asked for, as a builder
    // that has been fed nothing would; hash_from(0, ...) with that block size then takes it.
    void hash_ahead(std::uint64_t block_size);
    // Copies [at, at + n) of what was read (the scan has been through held() for it, and
    // has not asked for a line past `at`) to `out`; false when the file held fewer bytes.
    bool copy(std::uint64_t at, std::uint64_t n, char* out);

    // What the pieces handed out so far read of the file from `pos` on (the byte before a
    // piece included), read or being read: what a scan at `pos` that gives this prefetch up
    // reads again.
    std::uint64_t read_past(std::uint64_t pos);

    std::uint64_t start() const noexcept { return start_; }
    std::uint64_t end() const noexcept { return end_; }
    void set_ahead(std::uint64_t ahead);

    // False on a thread of the pool, which must not wait for the pool's work, and where no
    // pool runs.
    static bool usable();
    // Runs `job` (which must not throw) on the pool the prefetches read on; where no pool
    // runs, here.
    static void pool_enqueue(std::function<void()> job);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::uint64_t start_;
    std::uint64_t end_;
};

}  // namespace rz::core::scan
