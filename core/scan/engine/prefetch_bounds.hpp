// What the parts of a source's read-ahead share with the whole (prefetch.hpp): how far ahead
// of its scan a source is read, and the prefix hashing a read-ahead does for the scan's
// prefix builder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/hash.hpp"

namespace rz::core::scan {

struct ReadAheadBounds {
    // Pieces read ahead of a scan, and of a source not yet scanned (which reads only as far
    // as its first long lines, to leave the pool to the source being scanned): enough to
    // keep the pool's threads busy with lines of several MB.
    static std::uint64_t read_ahead();
    static std::uint64_t read_ahead_next();
    // What a source not yet scanned reads ahead at most, and what all of them together read
    // ahead: as much as two such sources.
    static std::uint64_t next_source_bytes();
    static std::uint64_t next_sources_bytes() { return 2 * next_source_bytes(); }
};

// Hashes `bytes`, the source's own from `at` on, into `state`, the hash so far of the block
// that starts at `block_start`, in blocks of `block_size`: each block the bytes finish is
// handed to `finished(end, digest)`, and the next one starts afresh.
template <class Finished>
void hash_prefix_blocks(std::string_view bytes, std::uint64_t at, std::uint64_t block_size,
                        support::SipHash13Stream& state, std::uint64_t& block_start, Finished&& finished) {
    while (!bytes.empty()) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block_start + block_size - at, bytes.size()));
        state.update(bytes.substr(0, n));
        at += n;
        bytes.remove_prefix(n);
        if (at == block_start + block_size) {
            finished(at, state.digest());
            state = support::SipHash13Stream();
            block_start = at;
        }
    }
}

// Digests of a prefix hashed elsewhere (SipHash-1-3 in blocks of a fixed size, as the
// prefix builder hashes): the blocks that end in (from, to], the state of the block that
// `to` lies in, and where that block starts.
class PrefixHashing {
public:
    virtual ~PrefixHashing() = default;
    virtual void settle(std::uint64_t from, std::uint64_t to, std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks,
                        support::SipHash13Stream& state, std::uint64_t& block_start) = 0;
};

}  // namespace rz::core::scan
