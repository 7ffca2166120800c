// The read-ahead of a source on the parse pool: the pieces read and their inner lines
// parsed by pool threads, over the parts beside it (the queue of pieces, the arena's loans,
// the long-line gatherer, the prefix hashing), and the scan's side that takes the lines.
#include "core/scan/engine/prefetch.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/scan/engine/line_parse.hpp"
#include "core/scan/engine/prefetch_hashing.hpp"
#include "core/scan/engine/prefetch_loans.hpp"
#include "core/scan/engine/prefetch_pieces.hpp"
#include "core/scan/engine/prefetch_stash.hpp"
#include "core/scan/engine/prefetch_tails.hpp"
#include "core/scan/engine/scan_pool.hpp"
#include "core/support/assert.hpp"
#include "core/support/platform.hpp"

namespace rz::core::scan {

using read_ahead::kPadding;
using read_ahead::kPieceBytes;
using read_ahead::kPieceLoanBytes;
using read_ahead::ParsedLine;
using read_ahead::Piece;
using read_ahead::RunStash;

// What a prefetch and the pool jobs it hands out share, for as long as either holds it: the
// queue of its pieces and the parts that work over them (the arena's loans, the head of the
// scan's window, the pool's work, the tail lines, the prefix hashing), all under the queue's
// mutex. The pieces are read and their inner lines parsed here; each part keeps its own
// invariants.
struct SourcePrefetch::Shared final : read_ahead::PieceQueue {
    using Priority = read_ahead::PoolWork::Priority;

    int fd = -1;
    std::shared_ptr<const EventFactsFn> facts;
    read_ahead::ArenaLoans loans;
    read_ahead::WindowHead head;
    read_ahead::PoolWork work;
    read_ahead::TailGatherer tails;
    read_ahead::PieceHashing hash{*this};

    Shared() { RunStash::get().open(); }
    ~Shared() {
        std::vector<std::unique_ptr<char[]>> held;
        for (auto& p : pieces) {
            loans.repay_piece(*p);
            held.push_back(std::move(p->buffer));
            RunStash::get().give_line(std::move(p->tail_bytes));
        }
        RunStash::get().close(held);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    void spawn(const std::shared_ptr<Shared>& self, std::function<void()> job, Priority priority) {
        work.queue(std::move(job), priority);
        // A read-ahead is made only where the pool runs (usable).
        scan_pool()->enqueue([self] {
            std::function<void()> next_job;
            {
                std::lock_guard lock(self->mutex);
                next_job = self->work.take();
            }
            next_job();
            std::lock_guard lock(self->mutex);
            --self->work.running;
            self->changed.notify_all();
        });
    }

    // With the mutex held: drops the pieces the scan has gone past, hands out more, and the
    // tail lines whose pieces are all read.
    void advance(const std::shared_ptr<Shared>& self) {
        while (first < line_piece && !pieces.empty() && pieces.front()->parsed() && !hash.keeps(*pieces.front())) {
            hash.forget_marks_through(pieces.front()->end);
            loans.repay_piece(*pieces.front());
            if (pieces.front()->buffer) RunStash::get().give_piece(std::move(pieces.front()->buffer));
            pieces.pop_front();
            ++first;
        }
        const auto hand_out_tail = [&](std::uint64_t i) {
            spawn(self, [self, i] { self->take_tail(self, i); }, Priority::urgent);
        };
        // A long tail that found no room is lent it, once the arena has it, before any piece
        // past it.
        tails.lend_waiting(*this, loans, hand_out_tail);
        while (!stopped && next < count && next <= reader_piece + ahead) {
            if (tails.holds_back(next, needed)) break;
            std::uint64_t lent = 0;
            if (!loans.scanned || next > needed) {
                // Read ahead only into room the scan's arena has free; it is asked again as
                // pieces are given back or the scan comes to need the piece.
                if (!loans.borrow(kPieceLoanBytes)) break;
                lent = loans.lender ? kPieceLoanBytes : 0;
            }
            auto p = std::make_unique<Piece>();
            p->lent = lent;
            p->spare = lent > RunStash::kPieceBufferBytes ? lent - RunStash::kPieceBufferBytes : 0;
            p->begin = piece_begin(next);
            p->end = piece_end(next);
            Piece* raw = p.get();
            pieces.push_back(std::move(p));
            ++next;
            spawn(self, [self, raw] { self->fill(self, *raw); }, Priority::read);
        }
        if (hash.due()) {
            hash.hash_running = true;
            spawn(self, [self] { self->hash.hash_run(self); }, Priority::urgent);
        }
        tails.resolve_tails(*this, hand_out_tail);
    }

    void fill(const std::shared_ptr<Shared>& self, Piece& p) {
        const bool skip = is_stopped();
        if (!skip) {
            try {
                read_piece(p);
            } catch (...) {
                p.got = 0;
                p.has_newline = false;
                p.tail.reset();
            }
        }
        // A read piece may complete a tail line or let the hashing go on: both start here
        // rather than when the scan next asks for something.
        std::lock_guard lock(mutex);
        p.read = true;
        // A piece with no line feed has no lines of its own to parse: what it was lent for
        // their events goes back at once.
        if (!p.has_newline) {
            p.lent -= p.spare;
            loans.repay_loan(p.spare);
        }
        if (head.pieces != 0 && head.feeds(p.begin, start) && --head.pieces == 0) head.buffer.reset();
        advance(self);
        if (skip) {
            p.inner = true;
            p.tail_done = true;
        } else {
            // Found by its number when its turn comes: the scan may have parsed it and gone
            // past it by then.
            spawn(self, [self, i = index_of(p.begin)] { self->take_and_parse(i); }, Priority::later);
        }
        changed.notify_all();
    }

    void take_and_parse(std::uint64_t i) {
        Piece* p = nullptr;
        {
            std::lock_guard lock(mutex);
            p = piece(i);
            if (p == nullptr || p->parse_taken) return;
            p->parse_taken = true;
        }
        parse_piece(*p);
    }

    void parse_piece(Piece& p) {
        try {
            parse_inner(p);
        } catch (...) {
            // Nothing parsed: the scan parses these lines itself and meets the failure there.
            for (auto& l : p.lines) loans.repay_loan(l.lent);
            p.lines.clear();
        }
        std::lock_guard lock(mutex);
        p.inner = true;
        changed.notify_all();
    }

    void read_piece(Piece& p) {
        const std::uint64_t n = p.end - p.begin;
        // One byte before the piece tells whether its first byte starts a line.
        const std::uint64_t lead = p.begin > start ? 1 : 0;
        if (!p.buffer) p.buffer = RunStash::get().take_piece();
        char* buf = p.buffer.get();
        // What the scan's window held when this prefetch began is taken from there.
        const std::uint64_t from = p.begin - lead;
        std::uint64_t got = 0;
        if (from < head.end) {
            got = std::min(lead + n, head.end - from);
            std::memcpy(buf, head.buffer.get() + head.at + (from - start), static_cast<std::size_t>(got));
            if (got < lead + n) got += support::read_at(fd, buf + got, lead + n - got, from + got);
        } else {
            got = support::read_at(fd, buf, lead + n, from);
        }
        std::memset(buf + got, 0, kPadding);
        p.bytes = buf + lead;
        p.got = got > lead ? got - lead : 0;
        if (got <= lead) return;
        const std::size_t size = static_cast<std::size_t>(p.got);
        const void* nl = std::memchr(p.bytes, '\n', size);
        p.has_newline = nl != nullptr;
        // The last line start in the piece: after its last line feed, or its first byte when
        // that follows one.
        std::optional<std::uint64_t> line_start;
        if (nl != nullptr) {
            p.first_newline = p.begin + static_cast<std::uint64_t>(static_cast<const char*>(nl) - p.bytes);
            const void* last = ::memrchr(p.bytes, '\n', size);
            line_start = p.begin + static_cast<std::uint64_t>(static_cast<const char*>(last) - p.bytes) + 1;
        } else if (lead == 0 || buf[0] == '\n') {
            line_start = p.begin;
        }
        if (line_start && *line_start < p.end && p.got == n && p.end < end) p.tail = line_start;
    }

    LineParse parse(std::string_view line, std::size_t readable_after) const {
        return parse_line_bytes(line, readable_after, facts.get());
    }

    void parse_inner(Piece& p) {
        if (!p.has_newline) return;
        const std::size_t size = static_cast<std::size_t>(p.got);
        const char* base = p.bytes;
        const bool line_start = p.begin == start || p.buffer[0] == '\n';
        std::size_t at = line_start ? 0 : static_cast<std::size_t>(p.first_newline - p.begin) + 1;
        while (at < size) {
            const void* nl = std::memchr(base + at, '\n', size - at);
            if (nl == nullptr) break;
            const std::size_t e = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
            const std::string_view line(base + at, e - at);
            ParsedLine l{p.begin + at, line.size(), parse(line, size - e + kPadding)};
            // The lines the arena has no room for are parsed by the scan as it reaches them.
            const std::uint64_t spare = p.spare;
            const bool held = loans.hold_parse(l, &p.spare);
            p.lent -= spare - p.spare;
            if (!held) break;
            p.lines.push_back(std::move(l));
            at = e + 1;
        }
        // What the piece's events did not take goes back.
        p.lent -= p.spare;
        loans.repay_loan(p.spare);
    }

    // The tail line of piece i, unless a thread took it already (and the piece may be gone).
    void take_tail(const std::shared_ptr<Shared>& self, std::uint64_t i) {
        Piece* p = nullptr;
        Piece::TailJob job;
        {
            std::lock_guard lock(mutex);
            p = piece(i);
            if (p == nullptr || !p->tail_job) return;
            job = std::move(*p->tail_job);
            p->tail_job.reset();
        }
        parse_tail(self, *p, job.span, job.long_line, job.lent_ahead, job.lent);
    }

    // Piece p's tail line, gathered from `span` and parsed (see TailGatherer::gather), taken
    // by the piece unless it waits for room.
    void parse_tail(const std::shared_ptr<Shared>& self, Piece& p, const std::vector<const Piece*>& span,
                    bool long_line, bool lent_ahead, std::uint64_t lent) {
        auto gathered = read_ahead::TailGatherer::gather(*this, loans, facts.get(), p, span, long_line, lent_ahead, lent);
        if (!gathered) return;
        std::lock_guard lock(mutex);
        if (gathered->made) {
            p.tail_line = std::move(gathered->made);
            p.tail_bytes = std::move(gathered->bytes);
            p.tail_lent = gathered->bytes_lent;
        }
        p.tail_done = true;
        advance(self);
        changed.notify_all();
    }

    // With the mutex held: piece i once it is read (handed out first when it was not yet).
    Piece& wait_read(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Shared>& self, std::uint64_t i) {
        reader_piece = std::max(reader_piece, i);
        needed = std::max(needed, i);
        advance(self);
        Piece* p = piece(i);
        RZ_ASSERT(p != nullptr, "the scan asks for pieces it has not gone past");
        changed.wait(lock, [&] { return p->read; });
        return *p;
    }
};

SourcePrefetch::SourcePrefetch(int fd, std::uint64_t start, std::uint64_t end,
                               std::shared_ptr<const EventFactsFn> facts, std::uint64_t ahead,
                               std::shared_ptr<ledger::ProjectionArena> lender, bool scanned, HeldBytes head)
    : shared_(std::make_shared<Shared>()), start_(start), end_(end) {
    Shared& s = *shared_;
    s.fd = fd;
    s.facts = std::move(facts);
    s.ahead = ahead;
    s.loans.lender = std::move(lender);
    s.loans.scanned = scanned;
    s.start = start;
    s.end = end;
    if (end > start) s.count = (end - 1) / kPieceBytes - start / kPieceBytes + 1;
    s.head.end = start + std::min(head.len, end - start);
    if (s.head.end > start) {
        s.head.buffer = std::move(head.buffer);
        s.head.at = head.at;
        while (s.head.pieces < s.count && s.head.feeds(s.piece_begin(s.head.pieces), start)) ++s.head.pieces;
        // The pieces that hold the window's bytes are the scan's, not lent.
        s.needed = s.reader_piece = s.index_of(s.head.end - 1);
    }
    std::lock_guard lock(s.mutex);
    s.advance(shared_);
}

std::uint64_t ReadAheadBounds::read_ahead() { return std::clamp<std::uint64_t>(12 * scan_pool_threads(), 16, 96); }

std::uint64_t ReadAheadBounds::read_ahead_next() { return std::clamp<std::uint64_t>(4 * scan_pool_threads(), 8, 32); }

std::uint64_t ReadAheadBounds::next_source_bytes() { return read_ahead_next() * kPieceBytes; }

bool SourcePrefetch::usable() {
    const parse::ParsePool* pool = scan_pool();
    return pool != nullptr && !pool->owns_current_thread();
}

void SourcePrefetch::pool_enqueue(std::function<void()> job) {
    if (parse::ParsePool* pool = scan_pool()) pool->enqueue(std::move(job));
    else job();
}

void SourcePrefetch::set_ahead(std::uint64_t ahead) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    s.ahead = ahead;
    s.loans.scanned = true;
    s.advance(shared_);
}

SourcePrefetch::~SourcePrefetch() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.stopped = true;
    // The pieces being read use the descriptor, which goes once this returns.
    s.changed.wait(lock, [&] { return s.work.running == 0; });
}

std::shared_ptr<PrefixHashing> SourcePrefetch::hash_from(std::uint64_t at, const support::SipHash13Stream& state,
                                                         std::uint64_t block_start, std::uint64_t block_size) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    // The hashing holds the whole of what the prefetch shares, for as long as it is held.
    const std::shared_ptr<PrefixHashing> hashing(shared_, &s.hash);
    if (s.hash.hashing && s.hash.hashing_ahead && at == 0 && block_start == 0 && block_size == s.hash.block_size) {
        s.hash.hashing_ahead = false;
        return hashing;
    }
    if (s.hash.hashing || block_size == 0) return nullptr;
    RZ_ASSERT(at >= s.piece_begin(s.line_piece) && at <= s.end, "the hashing starts at the line last asked for");
    s.hash.begin(at, state, block_start, block_size);
    s.advance(shared_);
    return hashing;
}

void SourcePrefetch::hash_ahead(std::uint64_t block_size) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.hash.hashing || block_size == 0 || s.start != 0) return;
    s.hash.hashing_ahead = true;
    s.hash.begin(0, support::SipHash13Stream(), 0, block_size);
    s.advance(shared_);
}

bool SourcePrefetch::copy(std::uint64_t at, std::uint64_t n, char* out) {
    Shared& s = *shared_;
    if (n == 0) return true;
    RZ_ASSERT(at >= s.start && at + n <= s.end, "copied bytes lie in the range read");
    std::unique_lock lock(s.mutex);
    for (std::uint64_t i = s.index_of(at); i <= s.index_of(at + n - 1); ++i) {
        const Piece& p = s.wait_read(lock, shared_, i);
        const std::uint64_t b = std::max(at, p.begin);
        const std::uint64_t e = std::min(at + n, p.end);
        if (p.begin + p.got < e) return false;
        std::memcpy(out + (b - at), p.bytes + (b - p.begin), static_cast<std::size_t>(e - b));
    }
    return true;
}

std::uint64_t SourcePrefetch::read_past(std::uint64_t pos) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.next == 0) return 0;
    const std::uint64_t end = s.piece_end(s.next - 1);
    if (end <= pos) return 0;
    const std::uint64_t from = std::max(pos, s.start);
    return end - from + (s.next - s.index_of(from));
}

bool SourcePrefetch::held(std::uint64_t at, std::uint64_t n) {
    Shared& s = *shared_;
    RZ_ASSERT(n > 0 && at >= s.start && at + n <= s.end, "held bytes lie in the range read");
    std::unique_lock lock(s.mutex);
    for (std::uint64_t i = s.index_of(at); i <= s.index_of(at + n - 1); ++i) {
        const Piece& p = s.wait_read(lock, shared_, i);
        if (p.begin + p.got < std::min(at + n, p.end)) return false;
    }
    return true;
}

void SourcePrefetch::line_at(std::uint64_t offset, PrefetchedLine& out) {
    Shared& s = *shared_;
    out.offset = offset;
    out.len = 0;
    out.terminated = false;
    out.bytes = {};
    out.readable_after = 0;
    out.parse = nullptr;
    out.gathered.clear();
    if (offset >= s.end) return;
    const std::uint64_t i = s.index_of(offset);
    const auto take_parsed = [&](Piece& p) {
        while (p.taken < p.lines.size() && p.lines[p.taken].offset < offset) ++p.taken;
        if (p.taken == p.lines.size() || p.lines[p.taken].offset != offset) return false;
        ParsedLine& l = p.lines[p.taken++];
        s.loans.repay_loan(l.lent);  // the event is the scan's now, staged as it stages it
        const std::size_t at = static_cast<std::size_t>(offset - p.begin);
        out.len = l.len;
        out.terminated = true;
        out.bytes = std::string_view(p.bytes + at, static_cast<std::size_t>(l.len));
        out.readable_after = static_cast<std::size_t>(p.got) - at - static_cast<std::size_t>(l.len) + kPadding;
        out.parse = &l.parse;
        return true;
    };
    if (s.scan_piece != nullptr && s.line_piece == i && take_parsed(*s.scan_piece)) return;
    std::unique_lock lock(s.mutex);
    s.line_piece = i;
    // Past the long line: the pieces after it are read ahead again.
    s.tails.passed(offset);
    Piece& p = s.wait_read(lock, shared_, i);
    // The pool has not come to the lines of the piece the scan needs now (its threads are
    // on longer lines or pieces further on): rather than wait for one of them, the scan
    // parses them itself.
    if (!p.inner && !p.parse_taken) {
        p.parse_taken = true;
        lock.unlock();
        s.parse_piece(p);
        lock.lock();
    }
    s.changed.wait(lock, [&] { return p.inner; });
    s.scan_piece = &p;
    if (take_parsed(p)) return;
    if (p.tail && *p.tail == offset) {
        // Its pieces are handed out as the scan asks for them; the tail is parsed once they
        // are all read, which only this side looks for.
        while (!p.tail_done) {
            // A line longer than the read-ahead: one more piece at a time.
            if (s.tails.tail_needs_more(s, i)) {
                s.reader_piece = std::max(s.reader_piece, s.next - std::min(s.next, s.ahead));
                s.needed = std::max(s.needed, s.next);
            }
            s.advance(shared_);
            if (p.tail_waiting) {
                // Still no room for it ahead: the scan, which has come to it, takes it as it is.
                p.tail_waiting = false;
                p.tail_span.clear();
                p.tail_done = true;
            }
            if (!p.tail_done && p.tail_job) {
                // Its pieces are read but no pool thread has come to it: the scan, which
                // waits for nothing else, parses it itself.
                Piece::TailJob job = std::move(*p.tail_job);
                p.tail_job.reset();
                lock.unlock();
                s.parse_tail(shared_, p, job.span, job.long_line, job.lent_ahead, job.lent);
                lock.lock();
                continue;
            }
            if (!p.tail_done) s.changed.wait(lock);
        }
        if (p.tail_line) {
            // The line's bytes are the window's now, its event the scan's.
            s.loans.repay_loan(p.tail_line->lent);
            s.loans.repay_loan(p.tail_lent);
            out.len = p.tail_line->len;
            out.terminated = true;
            out.parse = &p.tail_line->parse;
            RunStash::get().give_line(std::move(out.gathered));
            out.gathered = std::move(p.tail_bytes);
            out.bytes = std::string_view(out.gathered.data(), static_cast<std::size_t>(out.len));
            out.readable_after = kPadding;
            return;
        }
    }
    // Not parsed ahead (a line that ends where the bytes read end, or a piece whose thread
    // failed): gathered here, up to its line feed or the end of what was read.
    for (std::uint64_t k = i; k < s.count; ++k) {
        const Piece& r = s.wait_read(lock, shared_, k);
        const std::uint64_t b = std::max(offset, r.begin);
        const std::uint64_t e = r.begin + r.got;
        if (e > b) {
            const char* from = r.bytes + (b - r.begin);
            const void* nl = std::memchr(from, '\n', static_cast<std::size_t>(e - b));
            const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - from)
                                        : static_cast<std::size_t>(e - b);
            out.gathered.append(from, take);
            if (nl != nullptr) {
                out.terminated = true;
                break;
            }
        }
        if (r.got < r.end - r.begin) break;
    }
    out.len = out.gathered.size();
    out.gathered.append(kPadding, '\0');
    out.bytes = std::string_view(out.gathered.data(), static_cast<std::size_t>(out.len));
    out.readable_after = kPadding;
}

}  // namespace rz::core::scan
