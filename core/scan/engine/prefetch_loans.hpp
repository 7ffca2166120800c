// What the read-ahead holds of the scan's arena: each piece read ahead, each line gathered
// and each event parsed before the scan takes it is lent from the capacity the scan holds
// and leaves free.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/parse/footprint.hpp"
#include "core/scan/engine/prefetch_pieces.hpp"
#include "core/snapshot/ledger/arena.hpp"
#include "core/support/accounting.hpp"

namespace rz::core::scan::read_ahead {

// The arena's loans. What is lent is written down where it is held, in one field a loan (a
// piece's `lent`, of which `spare` is what was lent ahead for its events, a tail's
// `tail_lent`, a parsed line's `lent`, a tail job's `lent`), and repaid from there exactly
// once: repay_loan zeroes the field it repays. So what the read-ahead holds of the arena is
// the sum of those fields, and once a prefetch's pieces are gone it holds nothing. Without a
// lender nothing is lent and every field stays 0.
struct ArenaLoans {
    // The scan's arena, which lends what is held ahead of the scan: the bytes of the pieces
    // past the ones the scan waits for, tail lines gathered and events parsed. None reads
    // ahead as far as `ahead` allows.
    std::shared_ptr<ledger::ProjectionArena> lender;
    // A source being scanned (else one read before its scan opens it, all of it lent).
    bool scanned = true;

    bool borrow(std::uint64_t n, bool line = false) {
        using Loan = ledger::ProjectionArena::Loan;
        return !lender || n == 0 || lender->lend(n, !scanned ? Loan::later : line ? Loan::line : Loan::ahead);
    }
    void repay_loan(std::uint64_t& n) {
        if (lender && n != 0) lender->repay(n);
        n = 0;
    }
    // Everything a piece still holds of the arena, as it goes.
    void repay_piece(Piece& p) {
        repay_loan(p.lent);
        repay_loan(p.tail_lent);
        for (auto& l : p.lines) repay_loan(l.lent);
        if (p.tail_line) repay_loan(p.tail_line->lent);
    }
    // What a line's parse holds: its event's accounted size and, for a source being
    // indexed, its index line; borrowed for it, or the parse is dropped (the scan then
    // parses the line itself).
    bool hold_parse(ParsedLine& l, std::uint64_t* spare = nullptr) {
        if (!lender || (!l.parse.event && !(l.parse.facts && l.parse.facts->walked))) return true;
        std::uint64_t bytes = 0;
        if (l.parse.facts && l.parse.facts->footprint) bytes = *l.parse.facts->footprint;
        else bytes = parse::record_accounted_bytes(*l.parse.event).total();
        if (l.parse.facts && l.parse.facts->indexed)
            bytes = support::saturating_add(
                bytes, support::saturating_add(l.parse.facts->indexed->encoded.size(),
                                               support::saturating_mul(4, l.parse.facts->indexed->quadgrams.size())));
        // What was lent ahead for the events goes first (with a piece, so that a piece read
        // ahead is parsed ahead too; with a long line, before it was gathered).
        const std::uint64_t prepaid = spare != nullptr ? std::min(*spare, bytes) : 0;
        if (!borrow(bytes - prepaid)) return false;
        if (spare != nullptr) *spare -= prepaid;
        l.lent = bytes;
        return true;
    }
};

}  // namespace rz::core::scan::read_ahead
