// The long-line gatherer of a read-ahead: a line that runs past the piece it starts in is
// gathered from the pieces it spans once they are read, and parsed on the pool; one that
// spans whole pieces holds back the pieces past it until the scan has gone past it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/scan/engine/line_parse.hpp"
#include "core/scan/engine/prefetch_loans.hpp"
#include "core/scan/engine/prefetch_pieces.hpp"

namespace rz::core::scan::read_ahead {

// The tail lines of a queue of pieces, with the queue's mutex held for every field. Tail
// lines are resolved in piece order: every piece before `resolve` has its tail settled (none
// to parse, its parse handed out, or left to the scan, its line's end not among what was
// read), and `resolve` is the first piece not read yet or whose tail line's end is still
// looked for among the pieces read. `long_tail` is the last tail line found to span whole pieces (ending in piece
// `long_tail_end`), until the scan has gone past it: no piece past its end is read ahead
// beyond those the scan waits for, so the room the arena lends goes to the long line before
// the lines after it. A long tail that found no room in the arena waits (`tail_waiting`) and
// is lent its room before any piece past it is handed out.
struct TailGatherer {
    std::uint64_t resolve = 0;  // the first piece whose tail line has not been handed out
    // The piece whose tail line runs across whole pieces, until the scan has gone past that
    // line, and the piece that ends it: no piece past that one is read ahead until then, so
    // that the room the arena lends goes to the long line before the lines after it, and the
    // scan's own staging for the line (its window, its event and what deciding it holds)
    // finds the room the line's loans give back rather than loans of the lines after it.
    Piece* long_tail = nullptr;
    std::uint64_t long_tail_end = 0;
    // While the end of a long tail line is looked for, the first piece not read yet past
    // the whole pieces known to lie in it (else 0).
    std::uint64_t searched = 0;
    static constexpr std::uint64_t kSearchPieces = 4;

    // Whether piece `next` is not to be read ahead yet: it lies past a long line the scan has
    // not gone past, or too far past the whole pieces known to lie in a line whose end is
    // looked for (while the scan does not wait for it).
    bool holds_back(std::uint64_t next, std::uint64_t needed) const {
        if (long_tail != nullptr && next > long_tail_end && next > needed) return true;
        // While the end of a long line is looked for, only a few pieces are read past
        // the ones known to lie in it.
        if (searched != 0 && next >= searched + kSearchPieces && next > needed) return true;
        return false;
    }
    // The scan has come to the line at `offset`: past the long line, the pieces after it are
    // read ahead again.
    void passed(std::uint64_t offset) {
        if (long_tail != nullptr && offset > *long_tail->tail) long_tail = nullptr;
    }
    // With the mutex held: whether the tail line of piece i waits for a piece not handed out
    // yet (every piece after it read, none with a line feed).
    bool tail_needs_more(PieceQueue& queue, std::uint64_t i) const;

    // With the mutex held: a long tail that found no room is lent it, once the arena has it,
    // before any piece past it; `hand_out(i)` then queues the parse of piece i's tail.
    template <class HandOut>
    void lend_waiting(PieceQueue& queue, ArenaLoans& loans, HandOut&& hand_out) {
        if (long_tail != nullptr && long_tail->tail_waiting && !queue.stopped) {
            const std::uint64_t len = long_tail->tail_span.back()->first_newline - *long_tail->tail;
            if (loans.borrow(tail_loan_bytes(len), true)) {
                long_tail->tail_waiting = false;
                Piece* p = long_tail;
                p->tail_job = Piece::TailJob{std::move(p->tail_span), true, true, loans.lender ? tail_loan_bytes(len) : 0};
                p->tail_span.clear();
                hand_out(queue.index_of(p->begin));
            }
        }
    }

    // With the mutex held: hands out the tail lines whose pieces are all read, in order;
    // `hand_out(i)` queues the parse of piece i's tail.
    template <class HandOut>
    void resolve_tails(PieceQueue& queue, HandOut&& hand_out) {
        while (!queue.stopped && resolve < queue.next) {
            Piece* p = queue.piece(resolve);
            if (p == nullptr || !p->read) return;
            if (!p->tail) {
                p->tail_done = true;
                ++resolve;
                continue;
            }
            std::uint64_t q = resolve + 1;
            for (; q < queue.next; ++q) {
                const Piece* r = queue.piece(q);
                if (!r->read) break;
                if (r->has_newline || r->got < r->end - r->begin) break;
            }
            // Still looking for the line's end: at a piece not read yet, or past those handed out.
            if (q == queue.next ? q < queue.count : !queue.piece(q)->read) {
                searched = q > resolve + 1 ? q : 0;
                return;
            }
            searched = 0;
            const Piece* last = q < queue.next ? queue.piece(q) : nullptr;
            if (last == nullptr || !last->has_newline) {
                p->tail_done = true;  // no line feed in what is read: the scan takes the rest as it is
            } else {
                std::vector<const Piece*> span;
                for (std::uint64_t k = resolve; k <= q; ++k) span.push_back(queue.piece(k));
                // A line across a whole piece or more holds back the pieces past it.
                const bool long_line = q > resolve + 1;
                if (long_line) {
                    long_tail = p;
                    long_tail_end = q;
                }
                p->tail_job = Piece::TailJob{std::move(span), long_line, false, 0};
                hand_out(resolve);
            }
            ++resolve;
        }
    }

    // A tail line gathered and parsed, for the piece to take with the mutex held: none when
    // it was left to the scan (no room, stopped, or its parse failed).
    struct Gathered {
        std::optional<ParsedLine> made;
        std::string bytes;            // the line's bytes, then the padding
        std::uint64_t bytes_lent = 0;  // their loan, until the scan takes them
    };
    // The line from the first piece's tail to the last piece's first line feed, gathered.
    // A line gathered ahead is lent its bytes; without room it is left to the scan, but a
    // long one (`long_line`) waits for room, lent with it the room its event takes too:
    // then it is marked waiting and none is returned. `lent_ahead`: it has been lent `lent`
    // already.
    static std::optional<Gathered> gather(PieceQueue& queue, ArenaLoans& loans, const EventFactsFn* facts, Piece& p,
                                          const std::vector<const Piece*>& span, bool long_line, bool lent_ahead,
                                          std::uint64_t lent);
};

}  // namespace rz::core::scan::read_ahead
