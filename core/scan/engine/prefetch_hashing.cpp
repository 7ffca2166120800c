// The prefix hashing of a read-ahead: on the pool as pieces are read, four blocks side by
// side where four whole ones are read, and settled on the scan's thread where it is behind.
#include "core/scan/engine/prefetch_hashing.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/scan/engine/scan_pool.hpp"
#include "core/support/assert.hpp"

namespace rz::core::scan::read_ahead {

void PieceHashing::hash_span(std::uint64_t from, std::uint64_t to, support::SipHash13Stream& state, std::uint64_t& block_start,
                             std::vector<std::pair<std::uint64_t, std::uint64_t>>* blocks,
                             const std::vector<const Piece*>& span) {
    for (const Piece* p : span) {
        const std::uint64_t b = std::max(from, p->begin);
        const std::uint64_t e = std::min(to, p->begin + p->got);
        if (b >= e) continue;
        const std::string_view bytes(p->bytes + (b - p->begin), static_cast<std::size_t>(e - b));
        hash_prefix_blocks(bytes, b, block_size, state, block_start, [&](std::uint64_t end, std::uint64_t digest) {
            if (blocks) blocks->emplace_back(end, digest);
        });
    }
}

std::vector<const Piece*> PieceHashing::hashable(std::uint64_t limit) {
    std::vector<const Piece*> span;
    for (std::uint64_t i = queue_.index_of(hashed); hashed < limit && i < queue_.next; ++i) {
        const Piece* p = queue_.piece(i);
        if (p == nullptr || !p->read || p->begin >= limit) break;
        span.push_back(p);
        if (p->got < p->end - p->begin) break;
    }
    return span;
}

void PieceHashing::hash_four_blocks(std::uint64_t from, int lanes, const std::vector<const Piece*>& span,
                                    std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks, std::vector<Mark>& made) {
    const std::uint64_t first = span.front()->begin;
    const auto holding = [&](std::uint64_t at) -> const Piece& {
        return *span[static_cast<std::size_t>(queue_.index_of(at) - queue_.index_of(first))];
    };
    const support::SipHash13Stream fresh[4];
    support::SipHash13x4 four(fresh);
    for (std::uint64_t t = 0; t < block_size;) {
        std::uint64_t n = block_size - t;
        const char* at[4];
        for (int j = 0; j < 4; ++j) {
            const std::uint64_t pos = from + static_cast<std::uint64_t>(j < lanes ? j : 0) * block_size + t;
            const Piece& p = holding(pos);
            n = std::min(n, p.begin + p.got - pos);
            at[j] = p.bytes + (pos - p.begin);
        }
        four.update(at, static_cast<std::size_t>(n));
        t += n;
        for (int j = 0; j < lanes; ++j) {
            const std::uint64_t block = from + static_cast<std::uint64_t>(j) * block_size;
            const std::uint64_t pos = block + t;
            if (t == block_size) {
                blocks.emplace_back(pos, four.lane(static_cast<std::size_t>(j)).digest());
                if (pos == holding(pos - 1).begin + holding(pos - 1).got)
                    made.push_back(Mark{pos, support::SipHash13Stream(), pos});
            } else if (pos == holding(pos - 1).begin + holding(pos - 1).got) {
                made.push_back(Mark{pos, four.lane(static_cast<std::size_t>(j)), block});
            }
        }
    }
    std::sort(made.begin(), made.end(), [](const Mark& a, const Mark& b) { return a.at < b.at; });
}

std::uint64_t PieceHashing::side_by_side() const {
    if (hashed != hash_block_start || block_size == 0) return 0;
    const std::uint64_t whole = std::min<std::uint64_t>((queue_.end - hashed) / block_size, 4);
    return whole >= 2 ? whole : 0;
}
PieceHashing::FourBlocks PieceHashing::four_blocks() {
    const std::uint64_t lanes = side_by_side();
    if (lanes == 0) return FourBlocks::pieces;
    for (std::uint64_t i = queue_.index_of(hashed); i <= queue_.index_of(hashed + lanes * block_size - 1); ++i) {
        const Piece* p = i < queue_.next ? queue_.piece(i) : nullptr;
        if (p == nullptr || !p->read) return FourBlocks::wait;
        if (p->got < p->end - p->begin) return FourBlocks::pieces;
    }
    return FourBlocks::ready;
}

bool PieceHashing::next_job(std::unique_lock<std::mutex>& lock, Job& job) {
    for (;;) {
        if (queue_.stopped) break;
        const auto mode = four_blocks();
        if (mode == FourBlocks::wait) break;
        if (mode == FourBlocks::ready) {
            const std::uint64_t lanes = side_by_side();
            const std::uint64_t from = hashed, four = lanes * block_size;
            const auto blocks_ready = hashable(from + four);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
            std::vector<Mark> made;
            lock.unlock();
            hash_four_blocks(from, static_cast<int>(lanes), blocks_ready, blocks, made);
            lock.lock();
            hash_blocks.insert(hash_blocks.end(), blocks.begin(), blocks.end());
            hash_state = support::SipHash13Stream();
            hash_block_start = from + four;
            hashed = from + four;
            for (auto& m : made) marks.push_back(std::move(m));
            // A mark where the four blocks end, as a piece that ended there would leave.
            if (marks.empty() || marks.back().at != hashed) marks.push_back(Mark{hashed, hash_state, hash_block_start});
            continue;
        }
        const auto ready = hashable(queue_.end);
        if (ready.empty()) break;
        const Piece* p = ready.front();
        const std::uint64_t to = p->begin + p->got;
        if (to <= hashed) break;
        job.owner = this;
        job.piece = p;
        job.pos = hashed;
        job.to = to;
        job.state = hash_state;
        job.block_start = hash_block_start;
        job.blocks.clear();
        return true;
    }
    hash_running = false;
    queue_.changed.notify_all();
    return false;
}

bool PieceHashing::take_job(Job& job) {
    hash_blocks.insert(hash_blocks.end(), job.blocks.begin(), job.blocks.end());
    hash_state = job.state;
    hash_block_start = job.block_start;
    hashed = job.to;
    marks.push_back(Mark{job.to, job.state, job.block_start});
    if (job.piece->got < job.piece->end - job.piece->begin) {
        hash_running = false;
        queue_.changed.notify_all();
        return false;
    }
    return true;
}

// The pieces that runs of the hashing of different sources hash, gathered so that up to
// four of them are hashed side by side, one stream in each lane of the vector rounds: a
// source under 8 MiB has at most one whole block, and no blocks of its own to hash beside
// it. A run hands its first piece in and a few threads of the pool hash what is handed in,
// each taking pieces into its free lanes as it goes and handing each hashed piece back to
// its run, which gives it the next one it has read, or ends.
class HashLanes {
public:
    // Never destroyed: a pool thread may hash until the process ends.
    static HashLanes& get() {
        static HashLanes& lanes = *new HashLanes;
        return lanes;
    }

    // Takes the job in; this thread hashes it, and what else is handed in meanwhile, unless
    // another thread hashes already.
    void hand_in(PieceHashing::Job job) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(job));
            if (hashing_) return;
            hashing_ = true;
        }
        hash();
    }

private:
    using Job = PieceHashing::Job;
    static constexpr std::size_t kLanes = 4;

    // One thread hashes at a time (hashing_): it hashes four streams at several GB/s, more
    // than the scans of the sources it serves read, and a second one would take the streams
    // apart into lanes of their own.

    // Hashes what is handed in until nothing is left.
    void hash() {
        Job lanes[kLanes];
        std::size_t busy = 0;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                while (busy < kLanes && !waiting_.empty()) {
                    lanes[busy++] = std::move(waiting_.front());
                    waiting_.pop_front();
                }
                if (busy == 0) {
                    hashing_ = false;
                    return;
                }
            }
            step(lanes, busy);
            // Each piece hashed goes back to its run, which gives its lane the next one.
            for (std::size_t i = 0; i < busy;) {
                if (lanes[i].pos < lanes[i].to) {
                    ++i;
                    continue;
                }
                PieceHashing& owner = *lanes[i].owner;
                bool more = false;
                {
                    std::unique_lock lock(owner.queue_.mutex);
                    more = owner.take_job(lanes[i]) && owner.next_job(lock, lanes[i]);
                }
                if (more) {
                    ++i;
                    continue;
                }
                // The run ends: what it holds goes, off its mutex, and the last lane takes
                // this one's place.
                lanes[i].keep.reset();
                if (i != busy - 1) lanes[i] = std::move(lanes[busy - 1]);
                lanes[--busy] = Job{};
            }
        }
    }

    // The bytes of a lane's block left in its piece.
    static std::uint64_t segment(const Job& j) {
        return std::min(j.to, j.block_start + j.owner->block_size) - j.pos;
    }
    static const char* at(const Job& j) { return j.piece->bytes + (j.pos - j.piece->begin); }
    static void feed(Job& j, std::uint64_t n) {
        j.state.update(std::string_view(at(j), static_cast<std::size_t>(n)));
        j.pos += n;
    }

    // Hashes the lanes on to where the first of them ends a block or its piece: each to a word
    // boundary alone, the words side by side, and what is left of a block at its end alone.
    static void step(Job (&lanes)[kLanes], std::size_t busy) {
        std::uint64_t words = ~std::uint64_t{0};
        for (std::size_t i = 0; i < busy; ++i) {
            Job& j = lanes[i];
            if (!j.state.at_word()) feed(j, std::min<std::uint64_t>(segment(j), 8 - (j.state.length() & 7)));
            words = std::min(words, segment(j) / 8);
        }
        if (words > 0) {
            support::SipHash13Stream* streams[kLanes];
            const char* data[kLanes];
            for (std::size_t i = 0; i < busy; ++i) {
                streams[i] = &lanes[i].state;
                data[i] = at(lanes[i]);
            }
            support::sip13_words_side_by_side(streams, data, busy, static_cast<std::size_t>(words));
            for (std::size_t i = 0; i < busy; ++i) lanes[i].pos += 8 * words;
        }
        for (std::size_t i = 0; i < busy; ++i) {
            Job& j = lanes[i];
            if (segment(j) < 8) feed(j, segment(j));
            if (j.pos == j.block_start + j.owner->block_size) {
                j.blocks.emplace_back(j.pos, j.state.digest());
                j.state = support::SipHash13Stream();
                j.block_start = j.pos;
            }
        }
    }

    std::mutex mutex_;
    std::deque<Job> waiting_;
    bool hashing_ = false;  // a thread hashes what is waiting
};

void PieceHashing::hash_run(std::shared_ptr<void> keep) {
    Job job;
    {
        std::unique_lock lock(queue_.mutex);
        if (!next_job(lock, job)) return;
    }
    job.keep = std::move(keep);
    HashLanes::get().hand_in(std::move(job));
}

void PieceHashing::settle(std::uint64_t from, std::uint64_t to, std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks,
                          support::SipHash13Stream& state, std::uint64_t& block_start) {
    std::unique_lock lock(queue_.mutex);
    queue_.changed.wait(lock, [&] { return !hash_running; });
    if (hashed <= to) {
        // The hashing is behind (or stopped): the rest is hashed here.
        auto span = hashable(to);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> made;
        support::SipHash13Stream st = hash_state;
        std::uint64_t bs = hash_block_start;
        hash_span(hashed, to, st, bs, &made, span);
        hash_blocks.insert(hash_blocks.end(), made.begin(), made.end());
        hash_state = st;
        hash_block_start = bs;
        hashed = to;
        // A later settle behind this point starts from here.
        marks.push_back(Mark{to, st, bs});
        state = st;
        block_start = bs;
    } else {
        // Gone past: from the last piece start at or before `to`.
        const Mark* m = nullptr;
        for (const Mark& k : marks)
            if (k.at <= to) m = &k;
        RZ_ASSERT(m != nullptr, "a mark lies at or before every offset the scan settles at");
        state = m->state;
        block_start = m->block_start;
        std::vector<const Piece*> span;
        for (std::uint64_t i = queue_.index_of(m->at); i <= queue_.index_of(to) && i < queue_.next; ++i)
            if (const Piece* p = queue_.piece(i)) span.push_back(p);
        hash_span(m->at, to, state, block_start, nullptr, span);
    }
    for (const auto& b : hash_blocks)
        if (b.first > from && b.first <= to) blocks.push_back(b);
}

}  // namespace rz::core::scan::read_ahead
