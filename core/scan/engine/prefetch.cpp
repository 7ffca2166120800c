// The read-ahead of a source on the parse pool: pieces read and parsed by pool threads,
// lines gathered across pieces, prefix blocks hashed, all lent from the scan's arena.
#include "core/scan/engine/prefetch.hpp"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/parse/footprint.hpp"
#include "core/parse/parallel.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"
#include "core/support/platform.hpp"
#include "core/value/node.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

namespace {

// A piece is several hundred typical lines: small enough that a source's first lines are
// soon ready, large enough that the pool threads are not busy handing pieces around.
constexpr std::uint64_t kPieceBytes = 1'048'576;
// The parser may read this far past a line (never interpreting it); every buffer a line is
// parsed in has it after the line's bytes.
constexpr std::size_t kPadding = 64;
// What a piece read ahead is lent: its buffer, and about what the events of its lines
// come to (their accounted size is some times their bytes); the part its events do not
// take goes back once they are parsed.
constexpr std::uint64_t kPieceLoanBytes = (1 + kPieceBytes + kPadding) + 3 * kPieceBytes;
// What a line gathered from several pieces is lent before it is gathered: its bytes, and
// about what its event and index line come to (some 1.5 times its bytes for a tool's long
// output, the event alone about as much as its bytes); the part they do not take goes back
// once it is parsed.
constexpr std::uint64_t tail_loan_bytes(std::uint64_t len) { return len + kPadding + len + len / 2; }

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


// What the read-ahead of a run keeps from one piece or line to the next, for as long as some
// source is read ahead: a run reads thousands of pieces and gathers and tokenises lines of
// many MB, and memory freed goes back to the system at once (the allocator keeps no freed
// pages), so each new buffer was faulted in again page by page as it was written. The
// stash's bounds do not move with the pool's size: no more piece buffers than pieces can
// be read ahead at once (the current source's and the next sources'), and a few line
// buffers and tokeniser rooms for the longest lines. It is emptied when the last reading
// ahead ends.
class RunStash {
public:
    static RunStash& get() {
        static RunStash* const stash = new RunStash();  // never released, as the pool
        return *stash;
    }
    void open() {
        std::lock_guard lock(mutex_);
        ++users_;
    }
    // Gives back `held`; empties the stash when the last use ends.
    void close(std::vector<std::unique_ptr<char[]>>& held) {
        Dropped dropped;
        {
            std::lock_guard lock(mutex_);
            for (auto& b : held)
                if (b) give_piece_locked(std::move(b), dropped);
            if (--users_ == 0) {
                dropped.pieces.swap(pieces_);
                dropped.lines.swap(lines_);
                dropped.rooms.swap(rooms_);
            }
        }
        held.clear();
    }

    std::unique_ptr<char[]> take_piece() {
        {
            std::lock_guard lock(mutex_);
            if (!pieces_.empty()) {
                auto b = std::move(pieces_.back());
                pieces_.pop_back();
                return b;
            }
        }
        return std::make_unique_for_overwrite<char[]>(kPieceBufferBytes);
    }
    void give_piece(std::unique_ptr<char[]> buffer) {
        Dropped dropped;
        std::lock_guard lock(mutex_);
        give_piece_locked(std::move(buffer), dropped);
    }

    // An empty buffer, with room for `bytes` when the stash held one that large (else the
    // largest it held).
    std::string take_line(std::size_t bytes) {
        std::string out;
        std::lock_guard lock(mutex_);
        if (lines_.empty()) return out;
        std::size_t best = 0;
        for (std::size_t i = 1; i < lines_.size(); ++i) {
            const std::size_t c = lines_[i].capacity(), b = lines_[best].capacity();
            if (b < bytes ? c > b : (c >= bytes && c < b)) best = i;
        }
        out.swap(lines_[best]);
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(best));
        out.clear();
        return out;
    }
    // Keeps a line buffer worth keeping (one of many MB), in place of a smaller one when full.
    void give_line(std::string&& line) {
        if (line.capacity() < kKeptLineBytes) return;
        std::string dropped;
        std::lock_guard lock(mutex_);
        if (users_ == 0) return;
        if (lines_.size() < kLines) {
            lines_.push_back(std::move(line));
            return;
        }
        auto smallest = std::min_element(lines_.begin(), lines_.end(),
                                         [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
        if (smallest->capacity() < line.capacity()) {
            dropped.swap(*smallest);
            *smallest = std::move(line);
        }
    }

    std::optional<value::LineTokeniserRoom> take_room() {
        std::lock_guard lock(mutex_);
        if (rooms_.empty()) {
            if (rooms_out_ >= kRooms) return std::nullopt;
            ++rooms_out_;
            return value::LineTokeniserRoom();
        }
        auto r = std::move(rooms_.back());
        rooms_.pop_back();
        ++rooms_out_;
        return r;
    }
    void give_room(value::LineTokeniserRoom&& room) {
        std::optional<value::LineTokeniserRoom> dropped;
        std::lock_guard lock(mutex_);
        --rooms_out_;
        if (users_ == 0) dropped.emplace(std::move(room));
        else rooms_.push_back(std::move(room));
    }

    static constexpr std::size_t kPieceBufferBytes = static_cast<std::size_t>(1 + kPieceBytes + kPadding);
    // Lines gathered from several pieces and of at least this size are worth a kept buffer;
    // at most kLines of them, and kRooms tokeniser rooms, are kept (or lent out) at once.
    static constexpr std::size_t kKeptLineBytes = std::size_t{4} << 20;
    static constexpr std::size_t kLines = 4;
    static constexpr std::size_t kRooms = 3;

private:
    // Freed once the stash's lock is let go.
    struct Dropped {
        std::vector<std::unique_ptr<char[]>> pieces;
        std::vector<std::string> lines;
        std::vector<value::LineTokeniserRoom> rooms;
    };
    void give_piece_locked(std::unique_ptr<char[]> buffer, Dropped& dropped) {
        const std::size_t bound = static_cast<std::size_t>(SourcePrefetch::read_ahead() + 1 +
                                                           SourcePrefetch::next_sources_bytes() / kPieceBytes);
        if (users_ > 0 && pieces_.size() < bound) pieces_.push_back(std::move(buffer));
        else dropped.pieces.push_back(std::move(buffer));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<char[]>> pieces_;
    std::vector<std::string> lines_;
    std::vector<value::LineTokeniserRoom> rooms_;
    std::size_t rooms_out_ = 0;
    std::size_t users_ = 0;
};

}  // namespace

namespace {
std::atomic<ScanThreadsRequest> g_scan_threads_request{nullptr};
}  // namespace

void set_scan_threads_request(ScanThreadsRequest read) { g_scan_threads_request.store(read); }

std::size_t scan_workers() {
    static const std::size_t workers = [] {
        const ScanThreadsRequest read = g_scan_threads_request.load();
        if (auto requested = parse::requested_threads(read != nullptr ? read() : nullptr)) return *requested;
        return static_cast<std::size_t>(std::max(support::usable_processors() - 1, 0L));
    }();
    return workers;
}

// The pool the scans read ahead on: a thread for each of the scan's workers, at least two
// and up to eight, because each keeps parser and allocator room for the longest lines it
// met. With half the processors (at most four) the pool was the slower side of a cold
// scan, its threads busy while the scan waited on them.
parse::ParsePool& scan_pool() {
    // Never released, as the process-wide parse pool: its threads may still be freeing a
    // scan's events when the process ends.
    static parse::ParsePool* const pool =
        parse::ParsePool::build(std::clamp<std::size_t>(scan_workers(), 2, 8)).release();
    return *pool;
}

namespace {

// Works out an event's facts while its line's JSON is at hand.
class FactsVisitor final : public parse::LineJsonVisitor {
public:
    FactsVisitor(const EventFactsFn& facts, std::string_view line, std::vector<model::TranscriptEvent>& events,
                 LineParse& out)
        : facts_(facts), line_(line), events_(events), out_(out) {}
    void dom(value::DomNode node) override { out_.facts = facts_(events_.back(), line_, LineJson{&node, nullptr}); }
    void tree(value::TreeNode node) override { out_.facts = facts_(events_.back(), line_, LineJson{nullptr, &node}); }

private:
    const EventFactsFn& facts_;
    std::string_view line_;
    std::vector<model::TranscriptEvent>& events_;
    LineParse& out_;
};

// A line error as the scan reports it: its kind and its text, quoted.
std::string debug_form(const support::Error& error) {
    std::string text = error.kind == support::ErrorKind::key ? "Key(\"" : "Value(\"";
    support::append_debug_escaped(error.message, text);
    text += "\")";
    return text;
}

}  // namespace

LineParse parse_line_bytes(std::string_view line, std::size_t readable_after, const EventFactsFn* facts) {
    LineParse out;
    if (facts != nullptr && facts->walk) {
        // The line is tokenised once: walked when no pattern can match it, else built from
        // the same tokens.
        simdjson::dom::element root;
        switch (value::tokenise_line(line, readable_after, root)) {
            case value::LineTokens::skip: return out;
            case value::LineTokens::need_tree: break;
            case value::LineTokens::dom: {
                const value::DomNode node(root);
                if (auto walked = facts->walk(node, line)) return std::move(*walked);
                value::RawValueTally tally;
                auto read = parse::read_entry_value(node, tally);
                if (!read.ok()) {
                    out.error = debug_form(read.error());
                } else if (*read) {
                    out.facts = (*facts)(**read, line, LineJson{&node, nullptr});
                    out.event = std::make_unique<model::TranscriptEvent>(std::move(**read));
                }
                return out;
            }
        }
    }
    std::vector<model::TranscriptEvent> events;
    support::Error error;
    std::optional<FactsVisitor> visit;
    if (facts != nullptr) visit.emplace(*facts, line, events, out);
    if (parse::parse_entry_line(line, events, error, readable_after, visit ? &*visit : nullptr) ==
        parse::LineOutcome::stop) {
        out.error = debug_form(error);
    } else if (!events.empty()) {
        out.event = std::make_unique<model::TranscriptEvent>(std::move(events.back()));
    }
    return out;
}

struct SourcePrefetch::Shared final : PrefixHashing {
    int fd = -1;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t count = 0;  // pieces in [start, end)
    // How far the pool reads ahead of the scan: transcripts hold single lines of many MB (a
    // tool's whole output), and only lines read ahead are parsed side by side.
    std::uint64_t ahead = 0;
    std::shared_ptr<const EventFactsFn> facts;
    // The scan's arena, which lends what is held ahead of the scan: the bytes of the pieces
    // past the ones the scan waits for, tail lines gathered and events parsed. None reads
    // ahead as far as `ahead` allows.
    std::shared_ptr<ledger::ProjectionArena> lender;
    // A source being scanned (else one read before its scan opens it, all of it lent).
    bool scanned = true;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Piece>> pieces;   // pieces[0] is piece `first`

    Shared() { RunStash::get().open(); }
    ~Shared() override {
        std::vector<std::unique_ptr<char[]>> held;
        for (auto& p : pieces) {
            repay_piece(*p);
            held.push_back(std::move(p->buffer));
            RunStash::get().give_line(std::move(p->tail_bytes));
        }
        RunStash::get().close(held);
    }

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
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    std::uint64_t first = 0;
    std::uint64_t next = 0;     // the next piece to hand to the pool
    std::uint64_t resolve = 0;  // the first piece whose tail line has not been handed out
    std::size_t running = 0;
    bool stopped = false;
    // The scan's side: the piece of its current line, and the furthest piece it has asked for.
    std::uint64_t line_piece = 0;
    std::uint64_t reader_piece = 0;
    // The furthest piece the scan waits for: it and those before it hold the bytes of the
    // scan's window (charged as its capacity), the rest are lent.
    std::uint64_t needed = 0;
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
    // The bytes [start, head_end) that the scan read before this prefetch began, held from
    // `head_at` of `head` until the pieces that take them (head_pieces more) are read.
    std::uint64_t head_end = 0;
    std::unique_ptr<char[]> head;
    std::size_t head_at = 0;
    std::uint64_t head_pieces = 0;
    // Whether piece i takes bytes (its own or the one before it) from the head.
    bool takes_head(std::uint64_t i) const {
        const std::uint64_t b = piece_begin(i);
        return b - (b > start ? 1 : 0) < head_end;
    }
    // The piece of the scan's current line once its inner lines are parsed: they do not
    // change after that, and the piece stays while the scan is in it, so the scan takes
    // its next lines there without the lock.
    Piece* scan_piece = nullptr;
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

    std::uint64_t index_of(std::uint64_t offset) const { return offset / kPieceBytes - start / kPieceBytes; }
    std::uint64_t piece_begin(std::uint64_t i) const {
        return i == 0 ? start : std::min(end, (start / kPieceBytes + i) * kPieceBytes);
    }
    std::uint64_t piece_end(std::uint64_t i) const { return std::min(end, (start / kPieceBytes + i + 1) * kPieceBytes); }
    Piece* piece(std::uint64_t i) {
        return i >= first && i < first + pieces.size() ? pieces[static_cast<std::size_t>(i - first)].get() : nullptr;
    }

    // Work waits in queues of its own, so that what the scan waits for first (tail lines and
    // the hashing) goes first, then the reads, which are short and tell where the tail lines
    // end, and last the parsing of the lines inside the pieces read. Were a piece parsed as
    // soon as it is read, the reads would keep only a little ahead of the parsing, and a line
    // of many MB would be gathered and parsed, on one thread, just before the scan needs it.
    // Each job handed to the pool runs the first waiting item.
    enum class Priority { urgent, read, later };
    std::deque<std::function<void()>> urgent;
    std::deque<std::function<void()>> reads;
    std::deque<std::function<void()>> later;

    void spawn(const std::shared_ptr<Shared>& self, std::function<void()> job, Priority priority) {
        ++running;
        (priority == Priority::urgent ? urgent : priority == Priority::read ? reads : later).push_back(std::move(job));
        scan_pool().enqueue([self] {
            std::function<void()> next_job;
            {
                std::lock_guard lock(self->mutex);
                auto& queue = !self->urgent.empty() ? self->urgent : !self->reads.empty() ? self->reads : self->later;
                next_job = std::move(queue.front());
                queue.pop_front();
            }
            next_job();
            std::lock_guard lock(self->mutex);
            --self->running;
            self->changed.notify_all();
        });
    }

    // With the mutex held: drops the pieces the scan has gone past, hands out more, and the
    // tail lines whose pieces are all read.
    void advance(const std::shared_ptr<Shared>& self) {
        while (first < line_piece && !pieces.empty() && pieces.front()->parsed() &&
               (!hashing || pieces.front()->end <= hashed)) {
            while (marks.size() > 1 && marks[1].at <= pieces.front()->end) marks.pop_front();
            repay_piece(*pieces.front());
            if (pieces.front()->buffer) RunStash::get().give_piece(std::move(pieces.front()->buffer));
            pieces.pop_front();
            ++first;
        }
        // A long tail that found no room is lent it, once the arena has it, before any piece
        // past it.
        if (long_tail != nullptr && long_tail->tail_waiting && !stopped) {
            const std::uint64_t len = long_tail->tail_span.back()->first_newline - *long_tail->tail;
            if (borrow(tail_loan_bytes(len), true)) {
                long_tail->tail_waiting = false;
                Piece* p = long_tail;
                p->tail_job = Piece::TailJob{std::move(p->tail_span), true, true, lender ? tail_loan_bytes(len) : 0};
                p->tail_span.clear();
                spawn(self, [self, i = index_of(p->begin)] { self->take_tail(self, i); }, Priority::urgent);
            }
        }
        while (!stopped && next < count && next <= reader_piece + ahead) {
            if (long_tail != nullptr && next > long_tail_end && next > needed) break;
            // While the end of a long line is looked for, only a few pieces are read past
            // the ones known to lie in it.
            if (searched != 0 && next >= searched + kSearchPieces && next > needed) break;
            std::uint64_t lent = 0;
            if (!scanned || next > needed) {
                // Read ahead only into room the scan's arena has free; it is asked again as
                // pieces are given back or the scan comes to need the piece.
                if (!borrow(kPieceLoanBytes)) break;
                lent = lender ? kPieceLoanBytes : 0;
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
        if (hashing && !hash_running && !stopped && hashed < end) {
            const Piece* h = piece(index_of(hashed));
            if (h != nullptr && h->read && four_blocks() != FourBlocks::wait) {
                hash_running = true;
                spawn(self, [self] { self->hash_run(); }, Priority::urgent);
            }
        }
        while (!stopped && resolve < next) {
            Piece* p = piece(resolve);
            if (p == nullptr || !p->read) return;
            if (!p->tail) {
                p->tail_done = true;
                ++resolve;
                continue;
            }
            std::uint64_t q = resolve + 1;
            for (; q < next; ++q) {
                const Piece* r = piece(q);
                if (!r->read) break;
                if (r->has_newline || r->got < r->end - r->begin) break;
            }
            // Still looking for the line's end: at a piece not read yet, or past those handed out.
            if (q == next ? q < count : !piece(q)->read) {
                searched = q > resolve + 1 ? q : 0;
                return;
            }
            searched = 0;
            const Piece* last = q < next ? piece(q) : nullptr;
            if (last == nullptr || !last->has_newline) {
                p->tail_done = true;  // no line feed in what is read: the scan takes the rest as it is
            } else {
                std::vector<const Piece*> span;
                for (std::uint64_t k = resolve; k <= q; ++k) span.push_back(piece(k));
                // A line across a whole piece or more holds back the pieces past it.
                const bool long_line = q > resolve + 1;
                if (long_line) {
                    long_tail = p;
                    long_tail_end = q;
                }
                p->tail_job = Piece::TailJob{std::move(span), long_line, false, 0};
                spawn(self, [self, i = resolve] { self->take_tail(self, i); }, Priority::urgent);
            }
            ++resolve;
        }
    }

    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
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
            repay_loan(p.spare);
        }
        if (head_pieces != 0 && p.begin - (p.begin > start ? 1 : 0) < head_end && --head_pieces == 0) head.reset();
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
            for (auto& l : p.lines) repay_loan(l.lent);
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
        if (from < head_end) {
            got = std::min(lead + n, head_end - from);
            std::memcpy(buf, head.get() + head_at + (from - start), static_cast<std::size_t>(got));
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
            const bool held = hold_parse(l, &p.spare);
            p.lent -= spare - p.spare;
            if (!held) break;
            p.lines.push_back(std::move(l));
            at = e + 1;
        }
        // What the piece's events did not take goes back.
        p.lent -= p.spare;
        repay_loan(p.spare);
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

    // The line from the first piece's tail to the last piece's first line feed, gathered.
    // A line gathered ahead is lent its bytes; without room it is left to the scan, but a
    // long one (`long_line`) waits for room, lent with it the room its event takes too.
    // `lent_ahead`: it has been lent `lent` already.
    void parse_tail(const std::shared_ptr<Shared>& self, Piece& p, const std::vector<const Piece*>& span,
                    bool long_line, bool lent_ahead, std::uint64_t lent) {
        const Piece& q = *span.back();
        std::optional<ParsedLine> made;
        std::string bytes;
        const std::uint64_t from = *p.tail;
        const std::uint64_t len = q.first_newline - from;
        bool have = lent_ahead;
        if (!have && !is_stopped()) {
            const std::uint64_t want = long_line ? tail_loan_bytes(len) : len + kPadding;
            have = borrow(want, long_line);
            lent = have && lender ? want : 0;
            if (!have && long_line) {
                std::lock_guard lock(mutex);
                if (!stopped) {
                    p.tail_waiting = true;
                    p.tail_span = span;
                    changed.notify_all();
                    return;
                }
            }
        }
        std::uint64_t bytes_lent = 0;
        std::uint64_t spare = 0;  // lent for its event and index line
        if (have && is_stopped()) {
            repay_loan(lent);
            have = false;
        }
        if (have) {
            bytes_lent = lender ? len + kPadding : 0;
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
                    made = ParsedLine{from, len, parse(std::string_view(bytes.data(), len), kPadding)};
                    if (!hold_parse(*made, &spare)) made.reset();
                }
                // A pool thread's parser would otherwise keep the room of the longest line it
                // ever met, on every thread of the pool.
                value::trim_thread_parse_buffers();
            } catch (...) {
                if (made) repay_loan(made->lent);
                made.reset();
            }
        }
        repay_loan(spare);
        if (!made) repay_loan(bytes_lent);
        std::lock_guard lock(mutex);
        if (made) {
            p.tail_line = std::move(made);
            p.tail_bytes = std::move(bytes);
            p.tail_lent = bytes_lent;
        }
        p.tail_done = true;
        advance(self);
        changed.notify_all();
    }

    // Hashes [from, to) of the pieces (read, and kept while not hashed) into `state`,
    // finishing blocks as the prefix builder does; the finished ones go to `blocks` when given.
    void hash_span(std::uint64_t from, std::uint64_t to, support::SipHash13Stream& state, std::uint64_t& block_start,
                   std::vector<std::pair<std::uint64_t, std::uint64_t>>* blocks, const std::vector<const Piece*>& span) {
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

    // With the mutex held: the read pieces from `hashed` on, up to `limit`.
    std::vector<const Piece*> hashable(std::uint64_t limit) {
        std::vector<const Piece*> span;
        for (std::uint64_t i = index_of(hashed); hashed < limit && i < next; ++i) {
            const Piece* p = piece(i);
            if (p == nullptr || !p->read || p->begin >= limit) break;
            span.push_back(p);
            if (p->got < p->end - p->begin) break;
        }
        return span;
    }

    // Hashes the `lanes` (2 to 4) blocks of [from, from + lanes * block_size) side by side
    // (`span`: the read pieces that hold them), with a mark at every piece end as one piece
    // at a time leaves; a lane left over hashes the first block again, unused.
    void hash_four_blocks(std::uint64_t from, int lanes, const std::vector<const Piece*>& span,
                          std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks, std::vector<Mark>& made) {
        const std::uint64_t first = span.front()->begin;
        const auto holding = [&](std::uint64_t at) -> const Piece& {
            return *span[static_cast<std::size_t>(index_of(at) - index_of(first))];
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

    // How many whole blocks from `hashed` on are hashed side by side: up to four, and none
    // when fewer than two are left.
    std::uint64_t side_by_side() const {
        if (hashed != hash_block_start || block_size == 0) return 0;
        const std::uint64_t whole = std::min<std::uint64_t>((end - hashed) / block_size, 4);
        return whole >= 2 ? whole : 0;
    }
    // With the mutex held: whether the hashing, at `hashed`, goes on with those whole blocks
    // (all read), waits for them to be read, or goes a piece at a time (fewer than two
    // blocks are left, or a piece among them came back short).
    enum class FourBlocks { ready, wait, pieces };
    FourBlocks four_blocks() {
        const std::uint64_t lanes = side_by_side();
        if (lanes == 0) return FourBlocks::pieces;
        for (std::uint64_t i = index_of(hashed); i <= index_of(hashed + lanes * block_size - 1); ++i) {
            const Piece* p = i < next ? piece(i) : nullptr;
            if (p == nullptr || !p->read) return FourBlocks::wait;
            if (p->got < p->end - p->begin) return FourBlocks::pieces;
        }
        return FourBlocks::ready;
    }

    // One run of the pool's hashing: every piece read so far, four blocks at a time where
    // there are four more, else a piece at a time.
    void hash_run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stopped) break;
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
            const auto ready = hashable(end);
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
        changed.notify_all();
    }

    void settle(std::uint64_t from, std::uint64_t to, std::vector<std::pair<std::uint64_t, std::uint64_t>>& blocks,
                support::SipHash13Stream& state, std::uint64_t& block_start) override {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !hash_running; });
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
            for (std::uint64_t i = index_of(m->at); i <= index_of(to) && i < next; ++i)
                if (const Piece* p = piece(i)) span.push_back(p);
            hash_span(m->at, to, state, block_start, nullptr, span);
        }
        for (const auto& b : hash_blocks)
            if (b.first > from && b.first <= to) blocks.push_back(b);
    }

    // With the mutex held: whether the tail line of piece i waits for a piece not handed out
    // yet (every piece after it read, none with a line feed).
    bool tail_needs_more(std::uint64_t i) {
        if (resolve != i || next >= count) return false;
        for (std::uint64_t q = i + 1; q < next; ++q) {
            const Piece* r = piece(q);
            if (r == nullptr || !r->read || r->has_newline || r->got < r->end - r->begin) return false;
        }
        return true;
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
    s.lender = std::move(lender);
    s.scanned = scanned;
    s.start = start;
    s.end = end;
    if (end > start) s.count = (end - 1) / kPieceBytes - start / kPieceBytes + 1;
    s.head_end = start + std::min(head.len, end - start);
    if (s.head_end > start) {
        s.head = std::move(head.buffer);
        s.head_at = head.at;
        while (s.head_pieces < s.count && s.takes_head(s.head_pieces)) ++s.head_pieces;
        // The pieces that hold the window's bytes are the scan's, not lent.
        s.needed = s.reader_piece = s.index_of(s.head_end - 1);
    }
    std::lock_guard lock(s.mutex);
    s.advance(shared_);
}

std::uint64_t SourcePrefetch::read_ahead() { return std::clamp<std::uint64_t>(12 * scan_pool().size(), 16, 96); }

std::uint64_t SourcePrefetch::read_ahead_next() { return std::clamp<std::uint64_t>(4 * scan_pool().size(), 8, 32); }

std::uint64_t SourcePrefetch::next_source_bytes() { return read_ahead_next() * kPieceBytes; }

bool SourcePrefetch::usable() { return !scan_pool().owns_current_thread(); }

void SourcePrefetch::pool_enqueue(std::function<void()> job) { scan_pool().enqueue(std::move(job)); }

void SourcePrefetch::set_ahead(std::uint64_t ahead) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    s.ahead = ahead;
    s.scanned = true;
    s.advance(shared_);
}

SourcePrefetch::~SourcePrefetch() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.stopped = true;
    // The pieces being read use the descriptor, which goes once this returns.
    s.changed.wait(lock, [&] { return s.running == 0; });
}

std::shared_ptr<PrefixHashing> SourcePrefetch::hash_from(std::uint64_t at, const support::SipHash13Stream& state,
                                                         std::uint64_t block_start, std::uint64_t block_size) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.hashing && s.hashing_ahead && at == 0 && block_start == 0 && block_size == s.block_size) {
        s.hashing_ahead = false;
        return shared_;
    }
    if (s.hashing || block_size == 0) return nullptr;
    RZ_ASSERT(at >= s.piece_begin(s.line_piece) && at <= s.end, "the hashing starts at the line last asked for");
    s.hashing = true;
    s.block_size = block_size;
    s.hashed = at;
    s.hash_state = state;
    s.hash_block_start = block_start;
    s.marks.push_back(Shared::Mark{at, state, block_start});
    s.advance(shared_);
    return shared_;
}

void SourcePrefetch::hash_ahead(std::uint64_t block_size) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    if (s.hashing || block_size == 0 || s.start != 0) return;
    s.hashing = true;
    s.hashing_ahead = true;
    s.block_size = block_size;
    s.hashed = 0;
    s.hash_state = support::SipHash13Stream();
    s.hash_block_start = 0;
    s.marks.push_back(Shared::Mark{0, s.hash_state, 0});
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
        s.repay_loan(l.lent);  // the event is the scan's now, staged as it stages it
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
    if (s.long_tail != nullptr && offset > *s.long_tail->tail) s.long_tail = nullptr;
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
            if (s.tail_needs_more(i)) {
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
            s.repay_loan(p.tail_line->lent);
            s.repay_loan(p.tail_lent);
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
