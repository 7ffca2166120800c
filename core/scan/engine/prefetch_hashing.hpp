// The prefix hashing of a read-ahead: the source's bytes from where the scan's prefix builder
// stands, hashed on the pool in the builder's blocks as the pieces holding them are read.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/scan/engine/prefetch_bounds.hpp"
#include "core/scan/engine/prefetch_pieces.hpp"
#include "core/support/hash.hpp"

namespace rz::core::scan::read_ahead {

class HashLanes;

// The prefix hashing over a queue of pieces, with the queue's mutex held for every field.
// [start of hashing, `hashed`) is hashed: the blocks it finished are in `hash_blocks`, in
// order, and `hash_state` is the hash of [hash_block_start, hashed). `marks` holds the state
// at every piece end the hashing passed (and where it began), in order, the first at or
// before the start of the first piece held, so that a settle at an offset the hashing has
// gone past hashes again from the last mark before it, over pieces still held: the queue
// keeps a piece until the hashing has gone past its end. At most one run of the hashing is
// on the pool at a time (`hash_running`), and a settle waits for it to end.
class PieceHashing final : public PrefixHashing {
public:
    explicit PieceHashing(PieceQueue& queue) : queue_(queue) {}
    PieceHashing(const PieceHashing&) = delete;
    PieceHashing& operator=(const PieceHashing&) = delete;

    // Hashing of the prefix: through `hashed`, with the state of the block `hashed` lies in;
    // the blocks it finished; and the state at each piece start passed, to settle at an
    // offset the hashing has already gone past.
    struct Mark {
        std::uint64_t at;
        support::SipHash13Stream state;
        std::uint64_t block_start;
    };
    bool hashing = false;
    bool hashing_ahead = false;  // started before any builder took it
    bool hash_running = false;
    std::uint64_t block_size = 0;
    std::uint64_t hashed = 0;
    support::SipHash13Stream hash_state;
    std::uint64_t hash_block_start = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hash_blocks;
    std::deque<Mark> marks;

    // Starts the hashing at `at`, `state` being the hash of [block_start, at).
    void begin(std::uint64_t at, const support::SipHash13Stream& state, std::uint64_t block_start,
               std::uint64_t block_size_) {
        hashing = true;
        block_size = block_size_;
        hashed = at;
        hash_state = state;
        hash_block_start = block_start;
        marks.push_back(Mark{at, state, block_start});
    }
    // Whether the hashing still needs `p`, which then stays in the queue.
    bool keeps(const Piece& p) const { return hashing && p.end > hashed; }
    // The marks no settle needs once the pieces through `end` are gone.
    void forget_marks_through(std::uint64_t end) {
        while (marks.size() > 1 && marks[1].at <= end) marks.pop_front();
    }
    // Whether a run of the hashing is to be handed to the pool: none runs, and what comes
    // next is read.
    bool due() {
        if (!hashing || hash_running || queue_.stopped || hashed >= queue_.end) return false;
        const Piece* h = queue_.piece(queue_.index_of(hashed));
        return h != nullptr && h->read && four_blocks() != FourBlocks::wait;
    }
    // One run of the pool's hashing: every piece read so far, four blocks at a time where
    // there are four more, else a piece at a time, side by side with the pieces of other
    // sources' runs (HashLanes). `keep` holds what the hashing is part of until the run ends,
    // which may be on another thread, after this returns.
    void hash_run(std::shared_ptr<void> keep);

    void settle(std::uint64_t from, std::uint64_t to, std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks,
                support::SipHash13Stream& state, std::uint64_t& block_start) override;

private:
    friend class HashLanes;
    // The rest of one piece, [pos, to), being hashed into `state` (the hash of
    // [block_start, pos)) off the mutex; the blocks it finishes go to `blocks`.
    struct Job {
        Job() = default;
        PieceHashing* owner = nullptr;
        std::shared_ptr<void> keep;
        const Piece* piece = nullptr;
        std::uint64_t pos = 0;
        std::uint64_t to = 0;
        support::SipHash13Stream state;
        std::uint64_t block_start = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
    };
    // With the mutex held: whole blocks side by side where they are read (the mutex let go
    // meanwhile), then the next piece to hash into `job`; false when the run ends there
    // (`hash_running` is then false).
    bool next_job(std::unique_lock<std::mutex>& lock, Job& job);
    // With the mutex held: the hashed piece taken in; false when the run ends with it.
    bool take_job(Job& job);
    // Hashes [from, to) of the pieces (read, and kept while not hashed) into `state`,
    // finishing blocks as the prefix builder does; the finished ones go to `blocks` when given.
    void hash_span(std::uint64_t from, std::uint64_t to, support::SipHash13Stream& state, std::uint64_t& block_start,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>>* blocks, const std::vector<const Piece*>& span);
    // With the mutex held: the read pieces from `hashed` on, up to `limit`.
    std::vector<const Piece*> hashable(std::uint64_t limit);
    // Hashes the `lanes` (2 to 4) blocks of [from, from + lanes * block_size) side by side
    // (`span`: the read pieces that hold them), with a mark at every piece end as one piece
    // at a time leaves; a lane left over hashes the first block again, unused.
    void hash_four_blocks(std::uint64_t from, int lanes, const std::vector<const Piece*>& span,
                          std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks, std::vector<Mark>& made);
    // How many whole blocks from `hashed` on are hashed side by side: up to four, and none
    // when fewer than two are left.
    std::uint64_t side_by_side() const;
    // With the mutex held: whether the hashing, at `hashed`, goes on with those whole blocks
    // (all read), waits for them to be read, or goes a piece at a time (fewer than two
    // blocks are left, or a piece among them came back short).
    enum class FourBlocks { ready, wait, pieces };
    FourBlocks four_blocks();

    PieceQueue& queue_;
};

}  // namespace rz::core::scan::read_ahead
