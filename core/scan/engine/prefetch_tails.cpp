// Gathering and parsing the lines of a read-ahead that run past their piece.
#include "core/scan/engine/prefetch_tails.hpp"

#include <algorithm>
#include <string_view>

#include "core/scan/engine/prefetch_stash.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan::read_ahead {

bool TailGatherer::tail_needs_more(PieceQueue& queue, std::uint64_t i) const {
    if (resolve != i || queue.next >= queue.count) return false;
    for (std::uint64_t q = i + 1; q < queue.next; ++q) {
        const Piece* r = queue.piece(q);
        if (r == nullptr || !r->read || r->has_newline || r->got < r->end - r->begin) return false;
    }
    return true;
}

std::optional<TailGatherer::Gathered> TailGatherer::gather(PieceQueue& queue, ArenaLoans& loans,
                                                           const EventFactsFn* facts, Piece& p,
                                                           const std::vector<const Piece*>& span, bool long_line,
                                                           bool lent_ahead, std::uint64_t lent) {
    const Piece& q = *span.back();
    std::optional<ParsedLine> made;
    std::string bytes;
    const std::uint64_t from = *p.tail;
    const std::uint64_t len = q.first_newline - from;
    bool have = lent_ahead;
    if (!have && !queue.is_stopped()) {
        const std::uint64_t want = long_line ? tail_loan_bytes(len) : len + kPadding;
        have = loans.borrow(want, long_line);
        lent = have && loans.lender ? want : 0;
        if (!have && long_line) {
            std::lock_guard lock(queue.mutex);
            if (!queue.stopped) {
                p.tail_waiting = true;
                p.tail_span = span;
                queue.changed.notify_all();
                return std::nullopt;
            }
        }
    }
    std::uint64_t bytes_lent = 0;
    std::uint64_t spare = 0;  // lent for its event and index line
    if (have && queue.is_stopped()) {
        loans.repay_loan(lent);
        have = false;
    }
    if (have) {
        bytes_lent = loans.lender ? len + kPadding : 0;
        spare = lent - bytes_lent;
        try {
            // Appended rather than copied over a sized buffer: a line of many MB is then
            // written once, not zeroed first.
            if (len >= RunStash::kKeptLineBytes) bytes = RunStash::get().take_line(static_cast<std::size_t>(len + kPadding));
            bytes.reserve(static_cast<std::size_t>(len + kPadding));
            for (const Piece* r : span) {
                const std::uint64_t b = std::max(from, r->begin);
                const std::uint64_t e = std::min(q.first_newline, r->begin + r->got);
                if (e > b) bytes.append(r->bytes + (b - r->begin), static_cast<std::size_t>(e - b));
            }
            const std::size_t at = bytes.size();
            bytes.append(kPadding, '\0');
            if (at == len) {
                // A line of many MB is tokenised in a room lent by the run, when one is
                // free, rather than one this thread grows and gives back.
                std::optional<value::LineTokeniserRoom> room;
                if (len >= RunStash::kKeptLineBytes) room = RunStash::get().take_room();
                if (room) value::swap_thread_line_tokeniser(*room);
                struct GiveBack {
                    std::optional<value::LineTokeniserRoom>& room;
                    ~GiveBack() {
                        if (!room) return;
                        value::swap_thread_line_tokeniser(*room);
                        RunStash::get().give_room(std::move(*room));
                    }
                } give_back{room};
                made = ParsedLine{from, len, parse_line_bytes(std::string_view(bytes.data(), len), kPadding, facts)};
                if (!loans.hold_parse(*made, &spare)) made.reset();
            }
            // A pool thread's parser would otherwise keep the room of the longest line it
            // ever met, on every thread of the pool.
            value::trim_thread_parse_buffers();
        } catch (...) {
            if (made) loans.repay_loan(made->lent);
            made.reset();
        }
    }
    loans.repay_loan(spare);
    if (!made) loans.repay_loan(bytes_lent);
    return Gathered{std::move(made), std::move(bytes), bytes_lent};
}

}  // namespace rz::core::scan::read_ahead
