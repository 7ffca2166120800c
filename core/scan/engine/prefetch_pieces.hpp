// The read-ahead's pieces: a source read in fixed pieces, each with the lines it holds whole
// parsed and the line that runs past it; and the queue that hands them out to the pool in
// order and drops them once the scan has gone past.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/scan/engine/line_parse.hpp"

namespace rz::core::scan::read_ahead {

// A piece is several hundred typical lines: small enough that a source's first lines are
// soon ready, large enough that the pool threads are not busy handing pieces around.
inline constexpr std::uint64_t kPieceBytes = 1'048'576;
// The parser may read this far past a line (never interpreting it); every buffer a line is
// parsed in has it after the line's bytes.
inline constexpr std::size_t kPadding = 64;
// What a piece read ahead is lent: its buffer, and about what the events of its lines
// come to (their accounted size is some times their bytes); the part its events do not
// take goes back once they are parsed.
inline constexpr std::uint64_t kPieceLoanBytes = (1 + kPieceBytes + kPadding) + 3 * kPieceBytes;
// What a line gathered from several pieces is lent before it is gathered: its bytes, and
// about what its event and index line come to (some 1.5 times its bytes for a tool's long
// output, the event alone about as much as its bytes); the part they do not take goes back
// once it is parsed.
inline constexpr std::uint64_t tail_loan_bytes(std::uint64_t len) { return len + kPadding + len + len / 2; }

struct ParsedLine {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
    LineParse parse;
    std::uint64_t lent = 0;  // what the parse holds of the scan's arena, until the scan takes it
};

struct Piece {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::unique_ptr<char[]> buffer;  // the byte before `begin` when there is one, then the bytes
    const char* bytes = nullptr;      // [begin, end), then the padding
    std::uint64_t got = 0;            // bytes of [begin, end) the file held
    bool has_newline = false;
    std::uint64_t first_newline = 0;  // offset of the first line feed, when there is one
    // Where the last line that starts in the piece starts, when it runs past the piece.
    std::optional<std::uint64_t> tail;
    std::vector<ParsedLine> lines;  // the lines that start and end in the piece, in order
    std::size_t taken = 0;          // of those, the ones the scan has gone past
    std::optional<ParsedLine> tail_line;
    std::string tail_bytes;  // the tail line's bytes, then the padding
    std::uint64_t lent = 0;       // the buffer's loan from the scan's arena, when it has one
    std::uint64_t spare = 0;      // of that, what was lent ahead for the events of its lines
    std::uint64_t tail_lent = 0;  // the tail bytes' loan, until the scan takes them
    bool read = false;       // bytes and line feeds known
    bool inner = false;      // the lines inside the piece parsed
    // A thread has taken the parse of the lines inside: the pool's job for it, or the scan,
    // which parses them itself when it comes to the piece before the pool has.
    bool parse_taken = false;
    bool tail_done = false;  // the tail line parsed, or known to be left to the scan
    // A long tail line waits for the arena to have room for it (its pieces, when it does).
    bool tail_waiting = false;
    std::vector<const Piece*> tail_span;
    // The tail line's parse as it was handed to the pool, until a thread takes it: the
    // pool's job, or the scan, which parses the line itself when it comes to it first.
    struct TailJob {
        std::vector<const Piece*> span;
        bool long_line = false;
        bool lent_ahead = false;
        std::uint64_t lent = 0;
    };
    std::optional<TailJob> tail_job;
    bool parsed() const noexcept { return inner && tail_done; }
};

// The queue of pieces of one source's read-ahead. Pieces are handed to the pool in order:
// [first, next) are held, pieces[k] being piece first + k, and next <= count; a piece is
// dropped (first moves past it) only once the scan has gone past it (it lies before
// `line_piece`), its lines are parsed and the hashing no longer needs it, so a piece the scan
// may still ask for is never gone. Every field is read and written with `mutex` held, but
// for `scan_piece` and `line_piece`, which the scan's own thread also reads without it: the
// inner lines of `scan_piece` are parsed once it is set and do not change after, and only
// the scan's thread moves them.
struct PieceQueue {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t count = 0;  // pieces in [start, end)
    // How far the pool reads ahead of the scan: transcripts hold single lines of many MB (a
    // tool's whole output), and only lines read ahead are parsed side by side.
    std::uint64_t ahead = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Piece>> pieces;  // pieces[0] is piece `first`
    std::uint64_t first = 0;
    std::uint64_t next = 0;  // the next piece to hand to the pool
    bool stopped = false;
    // The scan's side: the piece of its current line, and the furthest piece it has asked for.
    std::uint64_t line_piece = 0;
    std::uint64_t reader_piece = 0;
    // The furthest piece the scan waits for: it and those before it hold the bytes of the
    // scan's window (charged as its capacity), the rest are lent.
    std::uint64_t needed = 0;
    // The piece of the scan's current line once its inner lines are parsed: they do not
    // change after that, and the piece stays while the scan is in it, so the scan takes
    // its next lines there without the lock.
    Piece* scan_piece = nullptr;

    PieceQueue() = default;
    PieceQueue(const PieceQueue&) = delete;
    PieceQueue& operator=(const PieceQueue&) = delete;

    std::uint64_t index_of(std::uint64_t offset) const { return offset / kPieceBytes - start / kPieceBytes; }
    std::uint64_t piece_begin(std::uint64_t i) const {
        return i == 0 ? start : std::min(end, (start / kPieceBytes + i) * kPieceBytes);
    }
    std::uint64_t piece_end(std::uint64_t i) const { return std::min(end, (start / kPieceBytes + i + 1) * kPieceBytes); }
    Piece* piece(std::uint64_t i) {
        return i >= first && i < first + pieces.size() ? pieces[static_cast<std::size_t>(i - first)].get() : nullptr;
    }
    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }
};

// The bytes [start, end) of a source that its scan read before its prefetch began, held
// from `at` of `buffer` until the pieces that take them (`pieces` more) are read, and let go
// then: those pieces copy them rather than read them again.
struct WindowHead {
    std::uint64_t end = 0;
    std::unique_ptr<char[]> buffer;
    std::size_t at = 0;
    std::uint64_t pieces = 0;
    // Whether the piece that begins at `begin` takes bytes (its own or the one before it)
    // from the head, `start` being where the prefetch starts.
    bool feeds(std::uint64_t begin, std::uint64_t start) const { return begin - (begin > start ? 1 : 0) < end; }
};

// The read-ahead's work for the pool. Work waits in queues of its own, so that what the scan
// waits for first (tail lines and the hashing) goes first, then the reads, which are short
// and tell where the tail lines end, and last the parsing of the lines inside the pieces
// read. Were a piece parsed as soon as it is read, the reads would keep only a little ahead
// of the parsing, and a line of many MB would be gathered and parsed, on one thread, just
// before the scan needs it. Each item queued has one job handed to the pool, which runs the
// first waiting item; `running` counts the items queued and not yet done (the source's
// descriptor stays while it is not 0). Used with the queue's mutex held.
struct PoolWork {
    enum class Priority { urgent, read, later };
    std::deque<std::function<void()>> urgent;
    std::deque<std::function<void()>> reads;
    std::deque<std::function<void()>> later;
    std::size_t running = 0;

    void queue(std::function<void()> job, Priority priority) {
        ++running;
        (priority == Priority::urgent ? urgent : priority == Priority::read ? reads : later).push_back(std::move(job));
    }
    std::function<void()> take() {
        auto& queue = !urgent.empty() ? urgent : !reads.empty() ? reads : later;
        std::function<void()> job = std::move(queue.front());
        queue.pop_front();
        return job;
    }
};

}  // namespace rz::core::scan::read_ahead
