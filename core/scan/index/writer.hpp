// Building and extending the scan index of one source while a grep reads it: each indexed
// line's record goes to the open block (in memory until it is sealed), sealed blocks go to
// the proj and events files, and every run of 64 sealed blocks becomes a segment file of
// postings. A failure of the index never fails the grep: the writer disables itself and
// only errors of the scan budget are returned.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan/checkpoint/records.hpp"
#include "core/scan/index/budget.hpp"
#include "core/scan/index/format.hpp"
#include "core/scan/index/reader.hpp"

namespace rz::core::scan_index {

// The projected record of one line as the writer takes it.
struct IndexedRecord {
    std::string_view encoded;                 // its own u32 length first
    std::span<const std::string_view> texts;  // the texts its quadgrams come from
    std::uint64_t content_bytes = 0;          // its strings and texts, charged as read
    // The texts' quadgrams worked out already (in any order, repeated or not) with how
    // many positions they fill; then `texts` is not read. The writer takes the vector's
    // contents over (it is left empty), so that no line's quadgrams are copied.
    std::vector<std::uint32_t>* quadgrams = nullptr;
    std::uint64_t quadgram_positions = 0;
    // The string `encoded` views, when the writer may take it over instead of copying it.
    std::string* owned = nullptr;
};

inline constexpr std::uint64_t kSealBytes = 32'767;
inline constexpr std::uint64_t kSealLines = 255;
inline constexpr std::string_view kIndexWriteFailedMessage = "an index write failed this run";
inline constexpr std::string_view kIndexThreadRefusedMessage = "index write thread could not start";

// A test's refused thread: while `error` is nonzero, the thread the index writers write on is
// refused with it, as the system refuses one it cannot make.
void inject_index_thread_refusal(int error) noexcept;

namespace detail {

// Quadgram -> value by open addressing over a power of two of slots, at most half full; a
// value of 0 marks an empty slot, so every value stored is non-zero. It holds the block
// masks of the current run of 64 blocks: one probe per distinct quadgram of a sealed
// block, the keys sorted only when a segment is written.
template <class Value>
class QuadgramTable {
public:
    explicit QuadgramTable(unsigned bits = 12) { reset(bits); }

    // The value of `q`; an absent `q` is inserted with 0, which the caller replaces at once.
    Value& at(std::uint32_t q) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        std::size_t i = home(q);
        while (slots_[i].value != 0 && slots_[i].key != q) i = (i + 1) & mask_;
        if (slots_[i].value == 0) {
            slots_[i].key = q;
            ++used_;
        }
        return slots_[i].value;
    }
    // Asks for the cache line of `q`'s home slot ahead of an `at` a few keys later: the
    // postings of a run of blocks outgrow the caches, and a block's keys land all over them.
    void prefetch(std::uint32_t q) const noexcept { __builtin_prefetch(&slots_[home(q)], 1); }
    std::size_t size() const noexcept { return used_; }
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_) {
            if (s.value != 0) f(s.key, s.value);
        }
    }
    void reset(unsigned bits) {
        slots_.assign(std::size_t{1} << bits, Slot{});
        bits_ = bits;
        mask_ = slots_.size() - 1;
        used_ = 0;
    }
    // Empties the table and keeps its slots: the next run of blocks fills about as many.
    void clear() {
        std::fill(slots_.begin(), slots_.end(), Slot{});
        used_ = 0;
    }

private:
    struct Slot {
        std::uint32_t key = 0;
        Value value = 0;
    };
    std::size_t home(std::uint32_t q) const noexcept {
        return static_cast<std::size_t>((q * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
    }
    void grow() {
        std::vector<Slot> old = std::move(slots_);
        reset(bits_ + 1);
        for (const Slot& s : old) {
            if (s.value == 0) continue;
            std::size_t i = home(s.key);
            while (slots_[i].value != 0) i = (i + 1) & mask_;
            slots_[i] = s;
            ++used_;
        }
    }
    std::vector<Slot> slots_;
    unsigned bits_ = 0;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

// The entries a table of 2^bits slots takes before it doubles: a quarter of them while it
// fits the second level cache, where a probe that stops at once is what counts, and half
// beyond, where the table's memory does (a line or a block of many MB can hold millions).
inline std::size_t dense_limit(unsigned bits) noexcept {
    constexpr unsigned kCachedBits = 16;
    return (std::size_t{1} << bits) >> (bits <= kCachedBits ? 2 : 1);
}

// A quadgram's home slot in a table of 2^bits: the product's top bits, one 32-bit multiply,
// which the vector paths work out eight at a time.
inline constexpr std::uint32_t kQuadgramHashFactor = 0x9E3779B1u;
inline std::size_t quadgram_home(std::uint32_t q, unsigned bits) noexcept {
    return static_cast<std::size_t>((q * kQuadgramHashFactor) >> (32 - bits));
}

// The distinct quadgrams of the open block: the same probing over bare keys (0 marks an
// empty slot and the quadgram 0 has its own flag), so that the table of a full block
// stays small and a repeated quadgram costs one compare. The keys are listed too, in the
// order they came: a block's seal reads that list, and a clear empties only their slots,
// instead of going over a table sized for the largest block of the run.
class QuadgramSet {
public:
    explicit QuadgramSet(unsigned bits = 12) { reset(bits); }
    // Whether `q` was not in the set before.
    bool insert(std::uint32_t q) {
        if (q == 0) {
            if (has_zero_) return false;
            has_zero_ = true;
            keys_.push_back(0);
            return true;
        }
        std::size_t i = quadgram_home(q, bits_);
        for (;;) {
            const std::uint32_t s = slots_[i];
            if (s == q) return false;
            if (s == 0) break;
            i = (i + 1) & mask_;
        }
        slots_[i] = q;
        keys_.push_back(q);
        if (keys_.size() > dense_limit(bits_)) grow();
        return true;
    }
    // Inserts every key of `list`. The lines of a block share many of their quadgrams: each
    // key is first looked for in its home slot, with no branch (whether a key repeats one is
    // as good as random), eight at a time where the processor has the vector instructions
    // for it, and only the keys not found there are inserted, a run at a time, their slots
    // still cached from that look.
    void insert_all(std::span<const std::uint32_t> list);
    // The same with the keys looked for one at a time.
    void insert_all_generic(std::span<const std::uint32_t> list);
    std::size_t size() const noexcept { return keys_.size(); }
    // The keys in the order they were first inserted.
    std::span<const std::uint32_t> keys() const noexcept { return keys_; }
    template <class F>
    void for_each(F&& f) const {
        for (const std::uint32_t q : keys_) f(q);
    }
    // Empties the set; one grown beyond 2^keep_bits slots shrinks back to that.
    void clear(unsigned keep_bits) {
        if (bits_ > keep_bits) {
            reset(keep_bits);
            return;
        }
        if (keys_.size() * 8 < slots_.size()) {
            // Each key is still where its probe from home finds it: the slots emptied
            // before it are passed over, not taken for the end of its run.
            for (const std::uint32_t q : keys_) {
                if (q == 0) continue;
                std::size_t i = quadgram_home(q, bits_);
                while (slots_[i] != q) i = (i + 1) & mask_;
                slots_[i] = 0;
            }
        } else {
            std::fill(slots_.begin(), slots_.end(), 0);
        }
        keys_.clear();
        has_zero_ = false;
    }

private:
#if defined(__x86_64__)
    void insert_all_avx2(std::span<const std::uint32_t> list);
#endif
    // The keys of `list` that `missed` marks (bit i: list[i]) inserted in order, with the
    // table's state held in registers over the run.
    [[gnu::always_inline]] void insert_missed(const std::uint32_t* list, std::uint64_t missed) {
        std::uint32_t* slots = slots_.data();
        std::size_t mask = mask_;
        unsigned bits = bits_;
        std::size_t limit = dense_limit(bits);
        for (; missed != 0; missed &= missed - 1) {
            const std::uint32_t q = list[__builtin_ctzll(missed)];
            if (q == 0) {
                if (!has_zero_) {
                    has_zero_ = true;
                    keys_.push_back(0);
                }
                continue;
            }
            std::size_t i = quadgram_home(q, bits);
            std::uint32_t s;
            while ((s = slots[i]) != q && s != 0) i = (i + 1) & mask;
            if (s == q) continue;
            slots[i] = q;
            keys_.push_back(q);
            if (keys_.size() > limit) {
                grow();
                slots = slots_.data();
                mask = mask_;
                bits = bits_;
                limit = dense_limit(bits);
            }
        }
    }
    void reset(unsigned bits) {
        slots_.assign(std::size_t{1} << bits, 0);
        bits_ = bits;
        mask_ = slots_.size() - 1;
        keys_.clear();
        has_zero_ = false;
    }
    void grow() {
        slots_.assign(slots_.size() * 2, 0);
        ++bits_;
        mask_ = slots_.size() - 1;
        for (const std::uint32_t q : keys_) {
            if (q == 0) continue;
            std::size_t i = quadgram_home(q, bits_);
            while (slots_[i] != 0) i = (i + 1) & mask_;
            slots_[i] = q;
        }
    }
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint32_t> keys_;
    unsigned bits_ = 0;
    std::size_t mask_ = 0;
    bool has_zero_ = false;
};

// The distinct quadgrams of one line, kept in the order they first occur, with the number
// of positions the line's texts fill. A slot holds a key with the stamp of its line, so that
// a new line starts a new stamp instead of clearing the slots, and probes only as many of
// them as its length calls for: a short line after a long one stays within a small, cached
// part of the table. A line of many MB holds few distinct quadgrams (a few thousand), so its
// table starts at a size that stays in the second level cache and grows only if it fills.
class LineQuadgrams {
public:
    // Starts a line whose texts hold about `bytes` bytes; a table grown beyond 2^keep_bits
    // slots shrinks back to that first.
    void start(std::uint64_t bytes, unsigned keep_bits) {
        if (capacity_bits_ > keep_bits) allocate(keep_bits);
        // Four times the line's windows: a line below the start size never grows its table.
        unsigned bits = kMinBits;
        while (bits < kStartBits && (std::uint64_t{1} << bits) < 4 * bytes) ++bits;
        if (bits > capacity_bits_) allocate(bits);
        use(bits);
        used_ = 0;
        if (++stamp_ == 0) {
            std::fill(slots_.begin(), slots_.end(), 0);
            stamp_ = 1;
        }
    }
    // Appends the text's quadgrams not seen before in this line to `out`; returns the
    // number of positions the text fills. Each window of a run is first looked for in its
    // home slot, with no branch (whether a window repeats one is as good as random in a
    // short line); only the windows not found there are probed in full, a run at a time and
    // in window order, which keeps each quadgram where it first occurs.
    std::uint64_t add(std::string_view text, std::vector<std::uint32_t>& out);
    // The same with each run's windows and their home slots worked out one at a time, as on
    // a processor without the vector instructions that `add` works out eight at a time with.
    std::uint64_t add_generic(std::string_view text, std::vector<std::uint32_t>& out);

    // Appends the quadgrams of `list` not seen before in this line to `out`.
    void join(std::span<const std::uint32_t> list, std::vector<std::uint32_t>& out) {
        for (const std::uint32_t q : list) insert(q, out);
    }

private:
    static constexpr unsigned kMinBits = 8;
    static constexpr unsigned kStartBits = 14;
#if defined(__x86_64__)
    std::uint64_t add_avx2(std::string_view text, std::vector<std::uint32_t>& out);
#endif
    // The windows of `missed` (bits of the run from `base`) probed in full, in window order;
    // the new ones go to `out` together, at the run's end. The table's state is held in
    // registers over the run: a slot's store could otherwise be taken for one to it.
    [[gnu::always_inline]] void insert_missed(const unsigned char* base, std::uint64_t missed,
                                              std::vector<std::uint32_t>& out) {
        std::uint32_t fresh[64];
        std::size_t n = 0;
        std::uint64_t* slots = slots_.data();
        std::size_t mask = mask_;
        unsigned bits = bits_;
        const std::uint64_t stamp = stamp_;
        std::size_t used = used_;
        for (; missed != 0; missed &= missed - 1) {
            const std::uint32_t q = window_at(base + __builtin_ctzll(missed));
            const std::uint64_t slot = stamp << 32 | q;
            std::size_t i = quadgram_home(q, bits);
            std::uint64_t s;
            while ((s = slots[i]) != slot && s >> 32 == stamp) i = (i + 1) & mask;
            if (s == slot) continue;
            slots[i] = slot;
            fresh[n++] = q;
            if (++used > limit_) {
                used_ = used;
                grow();
                slots = slots_.data();
                mask = mask_;
                bits = bits_;
            }
        }
        used_ = used;
        out.insert(out.end(), fresh, fresh + n);
    }
    // Adds `q` to the line's set, and to `out` when it is new there.
    void insert(std::uint32_t q, std::vector<std::uint32_t>& out) {
        const std::uint64_t slot = static_cast<std::uint64_t>(stamp_) << 32 | q;
        std::size_t i = quadgram_home(q, bits_);
        for (;;) {
            const std::uint64_t s = slots_[i];
            if (s == slot) return;
            if (s >> 32 != stamp_) break;
            i = (i + 1) & mask_;
        }
        slots_[i] = slot;
        out.push_back(q);
        if (++used_ > limit_) grow();
    }
    void allocate(unsigned bits) {
        slots_.assign(std::size_t{1} << bits, 0);
        capacity_bits_ = bits;
        stamp_ = 0;
    }
    void use(unsigned bits) {
        bits_ = bits;
        mask_ = (std::size_t{1} << bits) - 1;
        limit_ = dense_limit(bits);
    }
    // Doubles the slots in use, moving this line's entries (the table is reallocated when
    // it has no more room).
    void grow() {
        const std::vector<std::uint64_t> old(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(mask_ + 1));
        const std::uint32_t stamp = stamp_;
        if (bits_ + 1 > capacity_bits_) {
            allocate(bits_ + 1);
            stamp_ = stamp;
        } else {
            std::fill(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(std::size_t{2} << bits_), 0);
        }
        use(bits_ + 1);
        for (const std::uint64_t s : old) {
            if (s >> 32 != stamp) continue;
            std::size_t i = quadgram_home(static_cast<std::uint32_t>(s), bits_);
            while (slots_[i] >> 32 == stamp) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }
    // Each slot: the stamp of the line that filled it (0: none yet) above its key.
    std::vector<std::uint64_t> slots_;
    unsigned capacity_bits_ = 0;
    unsigned bits_ = 0;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
    std::size_t limit_ = 0;  // the entries the slots in use take before they grow
    std::uint32_t stamp_ = 0;
};

// Writes of sealed blocks, made in order on the thread the process's index writers share,
// so that the scan's thread does not wait for the page cache.
class BlockWrites;

}  // namespace detail

class IndexWriter {
public:
    // None when the index cannot be used this run (files not openable or private, shorter
    // than the layer says). `layer` is the stored layer being extended, or none for a fresh
    // index; `texts` decodes the records of a reloaded open block. The budget must outlive
    // the writer.
    static status::Result<std::optional<IndexWriter>> open(const std::string& dir,
                                                           const std::optional<scan_checkpoint::IndexLayer>& layer,
                                                           std::uint64_t proj_limit, IndexBudget& budget,
                                                           RecordTexts texts);

    // One newline-terminated line that parses into an entry, in source order; provisional
    // until its commit. `line` carries the line's offset and length.
    status::Result<support::Unit> index_scan_line(const scan_checkpoint::Span& line, std::uint64_t line_digest,
                                                  const IndexedRecord& record);
    status::Result<support::Unit> commit_index_line(std::uint64_t committed, std::span<const std::uint8_t> fence,
                                                    bool sniffed);
    // The layer the checkpoint stores; a provisional last line is left out.
    IoResult<scan_checkpoint::IndexLayer> flush_index_writer();
    IoResult<scan_checkpoint::SegmentRef> write_index_segment(std::uint64_t first, std::uint64_t blocks);
    // Unlinks the segment files replaced this run; only once a saved checkpoint no longer names them.
    void discard_index_segments();
    // Once the run's state writes failed and its checkpoint went unsaved: removes what this run
    // added to the index, which no stored checkpoint names, and closes the writer's files (an
    // unlinked file keeps its blocks while it is open). Those are the segment files it wrote and,
    // for a fresh index, its proj and events files; for an extended one, the bytes past the
    // sizes of the layer it opened with. The writer indexes nothing more.
    void discard_run_files();
    // Once flushed, with no line to index again: the postings' tables and their holds, the
    // record buffers and its share of the writing thread go, while what discard_index_segments
    // needs stays.
    void shed_flushed_buffers();

    IndexWriter(IndexWriter&&) noexcept;
    IndexWriter& operator=(IndexWriter&&) noexcept;
    ~IndexWriter();

    bool disabled() const noexcept { return disabled_; }
    bool damaged() const noexcept { return damaged_; }
    bool write_failed() const noexcept { return write_failed_; }
    // The system's error of the write that set write_failed.
    const std::optional<support::OsError>& write_error() const noexcept { return write_error_; }
    const std::string& generation() const noexcept { return generation_; }

private:
    IndexWriter(IndexBudget& budget);
    status::Result<support::Unit> reload_open_block();
    status::Result<support::Unit> seal_open_block();
    IoResult<support::Unit> write_out(std::string_view open_bytes);
    void queue_out();
    void push_pending_record();
    void disable(bool damaged, bool write_failed) noexcept;
    void fold_open_quadgrams();

    IndexBudget* budget_;
    RecordTexts texts_;
    support::UniqueFd dir_fd_;
    std::string generation_;
    // Shared with the folds queued on the writing thread, which fold sealed blocks into it
    // between waits: a writer that moves, or drops its postings before a flush (a scan that
    // stops inside its source), leaves them a table to finish.
    std::shared_ptr<detail::QuadgramTable<std::uint64_t>> postings_;
    // Room the segments' postings are sorted in, kept from one segment to the next.
    std::vector<Posting> sorted_;
    std::vector<Posting> sort_room_;
    bool postings_pending_ = false;
    std::optional<scan_checkpoint::SegmentRef> partial_segment_;
    std::vector<std::string> superseded_;
    std::vector<scan_checkpoint::BlockRef> blocks_;
    std::vector<scan_checkpoint::SegmentRef> segments_;
    std::uint64_t open_first_ = 0;
    std::uint64_t open_offset_ = 0;
    // The open block's bytes are held by the writing thread; here only their length, and
    // the record of a provisional line until its commit.
    std::uint64_t open_size_ = 0;
    std::optional<std::string> pending_record_;
    // The records committed to the open block and not yet handed to the writing thread,
    // which takes them with the block's seal.
    std::vector<std::string> committed_records_;
    // Quadgrams of the lines indexed since the last commit (a provisional line can still be
    // dropped); a commit folds them into open_distinct_, the open block's distinct quadgrams.
    std::vector<std::uint32_t> open_quadgrams_;
    detail::QuadgramSet open_distinct_;
    std::uint64_t open_lines_ = 0;
    bool open_loaded_ = false;
    scan_checkpoint::BlockRef stored_open_;
    std::string events_buffer_;
    std::uint64_t proj_written_ = 0;
    std::uint64_t events_written_ = 0;
    std::uint64_t events_total_ = 0;
    std::uint64_t committed_ = 0;
    std::vector<std::uint8_t> fence_;
    bool sniffed_ = false;
    std::uint64_t proj_limit_ = 0;
    support::UniqueFd proj_fd_;
    support::UniqueFd events_fd_;
    StagingHold open_hold_;
    StagingHold postings_hold_;
    bool pending_ = false;
    std::size_t rollback_bytes_ = 0;
    std::size_t rollback_quadgrams_ = 0;
    std::size_t rollback_events_ = 0;
    bool disabled_ = false;
    bool damaged_ = false;
    bool write_failed_ = false;
    std::optional<support::OsError> write_error_;
    std::vector<std::string> written_segments_;
    // Whether the index is this run's own, and else the proj bytes and line records of the
    // layer it extends, which its files keep whatever this run added.
    bool fresh_ = false;
    std::uint64_t opened_proj_ = 0;
    std::uint64_t opened_events_ = 0;
    // Last, so that its writes end before the files close.
    std::unique_ptr<detail::BlockWrites> writes_;
};

}  // namespace rz::core::scan_index
