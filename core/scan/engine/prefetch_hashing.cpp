// The prefix hashing of a read-ahead: on the pool as pieces are read, four blocks side by
// side where four whole ones are read, and settled on the scan's thread where it is behind.
#include "core/scan/engine/prefetch_hashing.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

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

void PieceHashing::hash_run() {
    std::unique_lock lock(queue_.mutex);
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
        const std::vector<const Piece*> span{p};
        const std::uint64_t from = hashed, to = p->begin + p->got;
        if (to <= from) break;
        support::SipHash13Stream state = hash_state;
        std::uint64_t block_start = hash_block_start;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
        lock.unlock();
        hash_span(from, to, state, block_start, &blocks, span);
        lock.lock();
        hash_blocks.insert(hash_blocks.end(), blocks.begin(), blocks.end());
        hash_state = state;
        hash_block_start = block_start;
        hashed = to;
        marks.push_back(Mark{to, state, block_start});
        if (p->got < p->end - p->begin) break;
    }
    hash_running = false;
    queue_.changed.notify_all();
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
