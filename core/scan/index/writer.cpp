// The index writer: records into the open block, sealed blocks written out on the thread
// the index writers share, postings sorted into segment files; it disables itself on any
// failure.
#include "core/scan/index/writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/scan/checkpoint/validate.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/directory.hpp"
#include "core/support/platform.hpp"

namespace rz::core::scan_index {

namespace {

// Postings sorted by quadgram in linear time: three counting passes of at most 11 bits,
// with counters small enough to clear at every pass.
void sort_postings(std::vector<Posting>& p, std::vector<Posting>& tmp) {
    if (p.size() < 4'096) {
        std::sort(p.begin(), p.end(), [](const Posting& a, const Posting& b) { return a.first < b.first; });
        return;
    }
    tmp.resize(p.size());
    std::array<std::size_t, 2'049> count{};
    for (int shift = 0; shift < 32; shift += 11) {
        count.fill(0);
        for (const Posting& v : p) ++count[((v.first >> shift) & 0x7FF) + 1];
        for (std::size_t k = 1; k < count.size(); ++k) count[k] += count[k - 1];
        for (const Posting& v : p) tmp[count[(v.first >> shift) & 0x7FF]++] = v;
        p.swap(tmp);
    }
}

using scan_checkpoint::BlockRef;
using scan_checkpoint::IndexLayer;
using scan_checkpoint::SegmentRef;
using scan_checkpoint::Span;
using support::saturating_mul;
using support::Unit;

constexpr std::size_t kMaxSweepEntries = 4'096;
constexpr std::uint64_t kPostingEntryCharge = 48;
constexpr unsigned kOpenTableBits = 16;  // slots the open block's table keeps between blocks

bool truncate_to(int fd, std::uint64_t size) {
    return support::retry_interrupted([&] { return ::ftruncate(fd, static_cast<off_t>(size)); }) == 0;
}

// Unlinks every entry of the directory that is not kept (at most 4,096 entries looked at).
void sweep_index_dir(int dir_fd, const std::set<std::string>& keep) {
    if (::lseek(dir_fd, 0, SEEK_SET) != 0) return;
    std::vector<std::string> doomed;
    {
        support::DirectoryEntries listing(dir_fd);
        for (std::size_t seen = 0; seen < kMaxSweepEntries; ++seen) {
            const char* e = listing.next();
            if (!e) break;
            const std::string name = e;
            if (name == "." || name == ".." || keep.count(name) != 0) continue;
            doomed.push_back(name);
        }
    }
    for (const std::string& name : doomed) (void)::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace

// The vector paths, lambdas within them included, are compiled for AVX2 and chosen at run
// time, so the rest of the library still runs on any x86-64.
#if defined(__x86_64__)
#if defined(__clang__)
#define RZ_QUADGRAM_VECTOR_BEGIN \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,bmi,bmi2,popcnt\"))), apply_to = function)")
#define RZ_QUADGRAM_VECTOR_END _Pragma("clang attribute pop")
#else
#define RZ_QUADGRAM_VECTOR_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,bmi,bmi2,popcnt\")")
#define RZ_QUADGRAM_VECTOR_END _Pragma("GCC pop_options")
#endif
#endif

namespace detail {

void QuadgramSet::insert_all(std::span<const std::uint32_t> list) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return insert_all_avx2(list);
#endif
    insert_all_generic(list);
}

void QuadgramSet::insert_all_generic(std::span<const std::uint32_t> list) {
    constexpr std::size_t kRun = 64;
    for (std::size_t at = 0; at < list.size(); at += kRun) {
        const std::size_t n = std::min(list.size() - at, kRun);
        const std::uint32_t* keys = list.data() + at;
        const std::uint32_t* slots = slots_.data();
        const unsigned bits = bits_;
        std::uint64_t missed = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // The key 0 marks an empty slot, so it always goes to the set.
            const std::uint32_t q = keys[k];
            missed |= static_cast<std::uint64_t>((slots[quadgram_home(q, bits)] != q) | (q == 0)) << k;
        }
        insert_missed(keys, missed);
    }
}

#if defined(__x86_64__)
RZ_QUADGRAM_VECTOR_BEGIN
void QuadgramSet::insert_all_avx2(std::span<const std::uint32_t> list) {
    constexpr std::size_t kRun = 64;
    const __m256i factor = _mm256_set1_epi32(static_cast<int>(kQuadgramHashFactor));
    const __m256i zero = _mm256_setzero_si256();
    std::size_t at = 0;
    for (; at + kRun <= list.size(); at += kRun) {
        const std::uint32_t* keys = list.data() + at;
        const auto* slots = reinterpret_cast<const int*>(slots_.data());
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(32 - bits_));
        std::uint64_t present = 0;
#pragma GCC unroll 8
        for (unsigned k = 0; k < kRun; k += 8) {
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + k));
            const __m256i h = _mm256_srl_epi32(_mm256_mullo_epi32(q, factor), shift);
            const __m256i s = _mm256_i32gather_epi32(slots, h, 4);
            const __m256i found = _mm256_andnot_si256(_mm256_cmpeq_epi32(q, zero), _mm256_cmpeq_epi32(s, q));
            present |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(found))))
                       << k;
        }
        insert_missed(keys, ~present);
    }
    if (at < list.size()) insert_all_generic(list.subspan(at));
}
RZ_QUADGRAM_VECTOR_END
#endif

std::uint64_t LineQuadgrams::add(std::string_view text, std::vector<std::uint32_t>& out) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return add_avx2(text, out);
#endif
    return add_generic(text, out);
}

std::uint64_t LineQuadgrams::add_generic(std::string_view text, std::vector<std::uint32_t>& out) {
    std::uint64_t positions = 0;
    text_window_runs(text, [&](const unsigned char* base, std::uint64_t clear) {
        positions += static_cast<std::uint64_t>(__builtin_popcountll(clear));
        const std::uint64_t* slots = slots_.data();
        const unsigned bits = bits_;
        const std::uint64_t stamp = static_cast<std::uint64_t>(stamp_) << 32;
        // Every window of the run is read (one with a line feed is dropped by its bit), so
        // that the loop has no branch and a fixed count.
        std::uint64_t present = 0;
#pragma GCC unroll 4
        for (unsigned k = 0; k < 64; ++k) {
            const std::uint32_t q = window_at(base + k);
            present |= static_cast<std::uint64_t>(slots[quadgram_home(q, bits)] == (stamp | q)) << k;
        }
        const std::uint64_t missed = clear & ~present;
        if (missed != 0) insert_missed(base, missed, out);
    });
    return positions;
}

#if defined(__x86_64__)
RZ_QUADGRAM_VECTOR_BEGIN
std::uint64_t LineQuadgrams::add_avx2(std::string_view text, std::vector<std::uint32_t>& out) {
    std::uint64_t positions = 0;
    // Windows k..k+3 of eight bytes from k and k+4..k+7 of eight from k+3, byte-reversed:
    // the eight bytes a lane reads stay within the three after the run that it may read.
    const __m256i pick = _mm256_setr_epi8(3, 2, 1, 0, 4, 3, 2, 1, 5, 4, 3, 2, 6, 5, 4, 3,  //
                                          4, 3, 2, 1, 5, 4, 3, 2, 6, 5, 4, 3, 7, 6, 5, 4);
    const __m256i factor = _mm256_set1_epi32(static_cast<int>(kQuadgramHashFactor));
    const std::uint64_t stamp = static_cast<std::uint64_t>(stamp_) << 32;
    text_window_runs(text, [&](const unsigned char* base, std::uint64_t clear) {
        positions += static_cast<std::uint64_t>(__builtin_popcountll(clear));
        const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(32 - bits_));
        // The windows and their home slots are worked out in vectors, the slots then read
        // one by one: eight reads a gather makes cost more than eight loads here.
        alignas(32) std::uint32_t windows[64];
        alignas(32) std::uint32_t homes[64];
#pragma GCC unroll 8
        for (unsigned k = 0; k < 64; k += 8) {
            const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + k));
            const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + k + 3));
            const __m256i q = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), pick);
            _mm256_store_si256(reinterpret_cast<__m256i*>(windows + k), q);
            _mm256_store_si256(reinterpret_cast<__m256i*>(homes + k),
                               _mm256_srl_epi32(_mm256_mullo_epi32(q, factor), shift));
        }
        const std::uint64_t* slots = slots_.data();
        std::uint64_t present = 0;
#pragma GCC unroll 8
        for (unsigned k = 0; k < 64; ++k)
            present |= static_cast<std::uint64_t>(slots[homes[k]] == (stamp | windows[k])) << k;
        const std::uint64_t missed = clear & ~present;
        if (missed != 0) insert_missed(base, missed, out);
    });
    return positions;
}
RZ_QUADGRAM_VECTOR_END
#endif

namespace {

// Or-s `bit` into the masks of `keys` (each inserted when absent), asking for the cache line
// of a key's home slot a few keys ahead.
void fold_postings(QuadgramTable<std::uint64_t>& postings, std::span<const std::uint32_t> keys, std::uint64_t bit) {
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i + kAhead < keys.size()) postings.prefetch(keys[i + kAhead]);
        postings.at(keys[i]) |= bit;
    }
}

}  // namespace

std::atomic<int> injected_thread_refusal{0};

// One piece of a writer's writes, run on the pool's thread in the order it was queued.
struct WriteJob {
    int fd = -1;  // none: `bytes` appended to the open block
    std::uint64_t offset = 0;
    std::string bytes;
    // With `seal`: the open block is sealed once `records` are appended to it, its bytes
    // from `done` on written at `offset` of `fd`, and its digest kept for block number `block`.
    bool seal = false;
    std::uint64_t done = 0;
    std::size_t block = 0;
    // Records appended to the open block before the job's own work.
    std::vector<std::string> records{};
    // With `postings`: a sealed block's distinct quadgrams, each or-ed into its mask with `bit`.
    std::shared_ptr<QuadgramTable<std::uint64_t>> postings{};
    std::vector<std::uint32_t> keys{};
    std::uint64_t bit = 0;
    std::uint64_t queued_bytes() const noexcept {
        std::uint64_t n = bytes.size();
        for (const std::string& r : records) n += r.size();
        return n;
    }
};

// The thread every index writer of the process writes on. A source's writes take a small
// share of a thread: a thread of its own for each indexed source made as many threads as
// sources being indexed at once, each woken for every block, and they waited for the
// processors the scan was using. Each writer's jobs run in their order, all those queued
// at once in one go, so that the sealed blocks a writer hands over together reach each
// file in one vectored write.
class WritePool {
public:
    static WritePool& get() {
        static WritePool* const pool = new WritePool();  // never released, as the scan pool
        return *pool;
    }
    // Starts the thread unless it runs; the system's refusal when it cannot be made (a later
    // writer asks again).
    std::optional<support::OsError> start() {
        std::lock_guard lock(mutex_);
        if (const int refused = injected_thread_refusal.load(std::memory_order_relaxed); refused != 0)
            return support::OsError(refused, std::string(kIndexThreadRefusedMessage));
        if (running_) return std::nullopt;
        try {
            std::thread thread([this] { run(); });
            (void)::pthread_setname_np(thread.native_handle(), "rz-index-write");
            thread.detach();
        } catch (const std::system_error& refused) {
            return support::OsError(refused.code().value(), std::string(kIndexThreadRefusedMessage));
        }
        running_ = true;
        return std::nullopt;
    }

private:
    friend class BlockWrites;
    void run();

    std::mutex mutex_;
    std::condition_variable more_;
    std::condition_variable done_;
    // The writers with jobs queued, each once, in the order they came.
    std::deque<BlockWrites*> ready_;
    bool running_ = false;
};

// A writer's side of the pool: its queued jobs, the open block's bytes (which the pool's
// thread holds between jobs) and what its writes came to.
class BlockWrites {
public:
    BlockWrites() = default;
    BlockWrites(const BlockWrites&) = delete;
    BlockWrites& operator=(const BlockWrites&) = delete;
    // Its writes end before the writer's files close.
    ~BlockWrites() { (void)wait(); }

    // Appends a record to the open block.
    void append(std::string record) { add(WriteJob{-1, 0, std::move(record)}); }
    // Appends the records to the open block, in order; `records` is left empty.
    void append(std::vector<std::string>& records) {
        if (records.empty()) return;
        WriteJob job;
        job.records = std::move(records);
        records.clear();
        add(std::move(job));
    }
    // Seals the open block once `records` are appended to it (`records` is left empty): its
    // bytes from `done` on are written at `offset` of `fd` and its digest is kept for block
    // number `block`. Then `events` are written at `events_offset` of `events_fd`. Sealed
    // blocks are handed to the pool's thread a batch at a time, so that it is woken once for
    // many blocks rather than once a block.
    void seal(int fd, std::uint64_t offset, std::uint64_t done, std::size_t block, std::vector<std::string>& records,
              int events_fd, std::uint64_t events_offset, std::string events) {
        WriteJob job;
        job.fd = fd;
        job.offset = offset;
        job.seal = true;
        job.done = done;
        job.block = block;
        job.records = std::move(records);
        records.clear();
        add(std::move(job));
        // A block's line records follow the last block's in the events file: one buffer.
        WriteJob* last = events_job_ < batch_.size() ? &batch_[events_job_] : nullptr;
        if (last != nullptr && last->fd == events_fd && last->offset + last->bytes.size() == events_offset) {
            last->bytes += events;
            batch_bytes_ += events.size();
            events.clear();
            if (spares_here_.size() < kMaxSpares) spares_here_.push_back(std::move(events));
        } else {
            events_job_ = batch_.size();
            add(WriteJob{events_fd, events_offset, std::move(events)});
        }
        if (batch_bytes_ >= kBatchBytes) hand_over();
    }
    // Or-s `bit` into the mask of every key in `postings` on the pool's thread, which holds
    // the table from here until the next `wait`: a run of 64 blocks' postings outgrows the
    // caches, so that each key's probe misses, and the scan's thread need not wait for that.
    void fold(std::shared_ptr<QuadgramTable<std::uint64_t>> postings, std::span<const std::uint32_t> keys,
              std::uint64_t bit) {
        WriteJob job;
        job.postings = std::move(postings);
        job.keys.assign(keys.begin(), keys.end());
        job.bit = bit;
        add(std::move(job));
    }
    // The open block's bytes, once every job before is done; the block is then empty here.
    std::string take_block() {
        (void)wait();
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(block_bytes_));
        for (const std::string& part : block_) bytes += part;
        clear_block();
        return bytes;
    }
    // An empty buffer, with the room of one already written when there is one.
    std::string spare() {
        if (!spares_here_.empty()) {
            std::string s = std::move(spares_here_.back());
            spares_here_.pop_back();
            return s;
        }
        WritePool& pool = WritePool::get();
        std::lock_guard lock(pool.mutex_);
        if (spares_.empty()) return {};
        std::string s = std::move(spares_.back());
        spares_.pop_back();
        return s;
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    // Waits for every write queued or batched; the first that failed, if one did.
    std::optional<support::OsError> wait() {
        hand_over();
        WritePool& pool = WritePool::get();
        std::unique_lock lock(pool.mutex_);
        pool.done_.wait(lock, [&] { return !scheduled_; });
        return error_;
    }
    // The digests of the blocks sealed (block number, digest), once `wait` returned.
    std::vector<std::pair<std::size_t, std::uint64_t>> digests() {
        WritePool& pool = WritePool::get();
        std::lock_guard lock(pool.mutex_);
        return std::exchange(digests_, {});
    }

private:
    friend class WritePool;
    static constexpr std::uint64_t kMaxInFlight = 8u << 20;
    static constexpr std::uint64_t kBatchBytes = 1u << 20;
    static constexpr std::size_t kMaxSpares = 4;
    static constexpr std::size_t kSharedPartBytes = 65'536;

    void add(WriteJob job) {
        batch_bytes_ += job.queued_bytes();
        batch_.push_back(std::move(job));
    }
    // The batch goes to the pool's thread; while more than a few blocks' bytes of this
    // writer are in flight there, it waits.
    void hand_over() {
        if (batch_.empty()) return;
        WritePool& pool = WritePool::get();
        std::unique_lock lock(pool.mutex_);
        pool.done_.wait(lock, [&] { return in_flight_ < kMaxInFlight || !scheduled_; });
        in_flight_ += batch_bytes_;
        for (WriteJob& job : batch_) jobs_.push_back(std::move(job));
        batch_.clear();
        batch_bytes_ = 0;
        events_job_ = kNoJob;
        const bool wake = !scheduled_;
        if (wake) {
            scheduled_ = true;
            pool.ready_.push_back(this);
        }
        lock.unlock();
        if (wake) pool.more_.notify_one();
    }

    // What a run of jobs on the pool's thread came to.
    struct Ran {
        std::uint64_t bytes = 0;
        std::optional<support::OsError> error;
        std::vector<std::pair<std::size_t, std::uint64_t>> digests;
        std::vector<std::string> spares;
    };
    // Bytes for one file, end to end from `start`, each string from its offset on.
    struct Gathered {
        int fd = -1;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::vector<std::pair<std::string, std::size_t>> parts;
    };

    // On the pool's thread: the jobs in their order, the writes of sealed blocks and of
    // line records gathered while they follow each other in their files. After a failure
    // nothing more is written (`skip`): the run's index is given up.
    Ran run_jobs(std::deque<WriteJob>& jobs, bool skip) {
        Ran ran;
        Gathered proj;
        Gathered events;
        auto write = [&](Gathered& g, bool block_parts) {
            if (g.parts.empty()) return;
            if (!skip && !ran.error) {
                views_.clear();
                for (const auto& [bytes, from] : g.parts) views_.push_back(std::string_view(bytes).substr(from));
                auto written = write_index_ranges(g.fd, g.start, views_);
                if (!written.ok()) ran.error = written.error();
            }
            for (auto& part : g.parts) {
                std::string& s = part.first;
                if (block_parts) {
                    if (s.capacity() <= 2 * kSharedPartBytes && s.capacity() > room_.capacity()) room_ = std::move(s);
                } else if (ran.spares.size() < kMaxSpares && s.capacity() != 0) {
                    s.clear();
                    ran.spares.push_back(std::move(s));
                }
            }
            room_.clear();
            g.parts.clear();
        };
        auto gather = [&](Gathered& g, bool block_parts, int fd, std::uint64_t offset, std::string bytes,
                          std::size_t from) {
            if (g.fd != fd || g.end != offset) {
                write(g, block_parts);
                g.fd = fd;
                g.start = g.end = offset;
            }
            g.end += bytes.size() - from;
            g.parts.emplace_back(std::move(bytes), from);
        };
        for (WriteJob& job : jobs) {
            ran.bytes += job.queued_bytes();
            if (job.postings != nullptr) fold_postings(*job.postings, job.keys, job.bit);
            job.postings.reset();
            for (std::string& record : job.records) add_block_part(record);
            job.records.clear();
            if (job.seal) {
                // Only this thread touches the open block between jobs.
                ran.digests.emplace_back(job.block, scan_checkpoint::sip13_digest_parts(block_));
                std::uint64_t at = 0;
                std::uint64_t offset = job.offset;
                for (std::string& part : block_) {
                    const std::uint64_t end = at + part.size();
                    if (end > job.done) {
                        const std::size_t from = static_cast<std::size_t>(job.done > at ? job.done - at : 0);
                        const std::uint64_t n = part.size() - from;
                        gather(proj, true, job.fd, offset, std::move(part), from);
                        offset += n;
                    }
                    at = end;
                }
                clear_block();
            } else if (job.fd < 0) {
                if (!job.bytes.empty()) add_block_part(job.bytes);
            } else {
                gather(events, false, job.fd, job.offset, std::move(job.bytes), 0);
            }
        }
        write(proj, true);
        write(events, false);
        return ran;
    }
    void add_block_part(std::string& record) {
        block_bytes_ += record.size();
        if (!block_.empty() && block_.back().size() < kSharedPartBytes && record.size() < kSharedPartBytes) {
            block_.back() += record;
            return;
        }
        if (record.size() < kSharedPartBytes) {
            // A part short records share is written into the room the last one left.
            block_.push_back(std::exchange(room_, {}));
            block_.back().assign(record);
            return;
        }
        block_.push_back(std::exchange(record, {}));
    }
    void clear_block() {
        for (std::string& part : block_)
            if (part.capacity() <= 2 * kSharedPartBytes && part.capacity() > room_.capacity()) room_ = std::move(part);
        room_.clear();
        block_.clear();
        block_bytes_ = 0;
    }

    // The writer's own: jobs not handed over yet, and line record buffers it merged.
    static constexpr std::size_t kNoJob = ~std::size_t{0};
    std::vector<WriteJob> batch_;
    std::uint64_t batch_bytes_ = 0;
    std::size_t events_job_ = kNoJob;  // the batch's last write of line records
    std::vector<std::string> spares_here_;
    // Under the pool's mutex.
    std::deque<WriteJob> jobs_;
    bool scheduled_ = false;  // queued on the pool or running there
    std::uint64_t in_flight_ = 0;
    std::vector<std::string> spares_;
    std::vector<std::pair<std::size_t, std::uint64_t>> digests_;
    std::optional<support::OsError> error_;
    std::atomic<bool> failed_{false};
    // The pool thread's while it runs this writer's jobs (the writer's once `wait` returned):
    // the open block's bytes, in order; a record of many MB stays the string it came in
    // rather than being copied behind the others, and short records share a part.
    std::vector<std::string> block_;
    std::uint64_t block_bytes_ = 0;
    std::string room_;  // kept from one block to the next
    std::vector<std::string_view> views_;
};

void WritePool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        more_.wait(lock, [&] { return !ready_.empty(); });
        BlockWrites* writes = ready_.front();
        ready_.pop_front();
        std::deque<WriteJob> jobs = std::exchange(writes->jobs_, {});
        const bool skip = writes->error_.has_value();
        lock.unlock();
        BlockWrites::Ran ran = writes->run_jobs(jobs, skip);
        jobs.clear();
        lock.lock();
        writes->in_flight_ -= ran.bytes;
        writes->digests_.insert(writes->digests_.end(), ran.digests.begin(), ran.digests.end());
        if (ran.error && !writes->error_) {
            writes->error_ = std::move(ran.error);
            writes->failed_.store(true, std::memory_order_release);
        }
        for (std::string& s : ran.spares)
            if (writes->spares_.size() < BlockWrites::kMaxSpares) writes->spares_.push_back(std::move(s));
        // Once it is not scheduled, its owner may drop it: it is not looked at again.
        if (writes->jobs_.empty()) writes->scheduled_ = false;
        else ready_.push_back(writes);
        done_.notify_all();
    }
}

}  // namespace detail

IndexWriter::IndexWriter(IndexBudget& budget) : budget_(&budget), open_hold_(budget), postings_hold_(budget) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&&) noexcept = default;
IndexWriter::~IndexWriter() = default;

status::Result<std::optional<IndexWriter>> IndexWriter::open(const std::string& dir,
                                                             const std::optional<IndexLayer>& layer,
                                                             std::uint64_t proj_limit, IndexBudget& budget,
                                                             RecordTexts texts) {
    using Out = std::optional<IndexWriter>;
    // A stored layer's numbers size the truncation and the reload below: check them first.
    if (layer && (layer->generation.empty() || layer->generation.find('/') != std::string::npos ||
                  !scan_checkpoint::index_layer_consistent(*layer))) {
        return Out{};
    }
    for (const SegmentRef& s : layer ? layer->segments : std::vector<SegmentRef>{}) {
        if (s.name.empty() || s.name.find('/') != std::string::npos || s.name == "." || s.name == "..") return Out{};
    }
    auto dir_fd = open_index_dir(dir);
    if (!dir_fd.ok()) return Out{};

    IndexWriter w(budget);
    w.texts_ = std::move(texts);
    w.generation_ = layer ? layer->generation : unique_index_token();
    std::set<std::string> keep{proj_file_name(w.generation_), events_file_name(w.generation_)};
    if (layer) {
        for (const SegmentRef& s : layer->segments) keep.insert(s.name);
    }
    sweep_index_dir(dir_fd->get(), keep);

    auto proj = open_index_file(dir_fd->get(), proj_file_name(w.generation_), true);
    if (!proj.ok()) return Out{};
    auto events = open_index_file(dir_fd->get(), events_file_name(w.generation_), true);
    if (!events.ok()) return Out{};
    const std::uint64_t P = layer ? layer->proj : 0;
    const std::uint64_t E = layer ? layer->events : 0;
    const std::uint64_t event_bytes = E * kEventRecordBytes;  // checked against overflow above
    struct stat st{};
    if (::fstat(proj->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < P || !truncate_to(proj->get(), P)) {
        return Out{};
    }
    if (::fstat(events->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < event_bytes ||
        !truncate_to(events->get(), event_bytes)) {
        return Out{};
    }
    if (layer) {
        w.segments_ = layer->segments;
        if (!w.segments_.empty() && w.segments_.back().blocks < scan_checkpoint::kSegmentBlocks) {
            w.partial_segment_ = w.segments_.back();
            w.segments_.pop_back();
        }
        w.stored_open_ = layer->open;
        w.committed_ = layer->committed;
        w.fence_ = layer->fence;
        w.sniffed_ = layer->sniffed;
        w.blocks_ = layer->blocks;
    } else {
        w.stored_open_ = BlockRef{0, 0, scan_checkpoint::sip13_digest({})};
    }
    w.open_first_ = w.stored_open_.first;
    w.open_offset_ = w.stored_open_.offset;
    w.open_lines_ = E - w.open_first_;
    w.proj_written_ = w.opened_proj_ = P;
    w.events_written_ = w.events_total_ = w.opened_events_ = E;
    w.fresh_ = !layer;
    w.proj_limit_ = proj_limit;
    w.dir_fd_ = std::move(*dir_fd);
    w.proj_fd_ = std::move(*proj);
    w.events_fd_ = std::move(*events);
    return Out(std::move(w));
}

void IndexWriter::disable(bool damaged, bool write_failed) noexcept {
    disabled_ = true;
    damaged_ = damaged_ || damaged;
    write_failed_ = write_failed_ || write_failed;
}

status::Result<Unit> IndexWriter::reload_open_block() {
    const std::uint64_t size = proj_written_ - open_offset_;
    RZ_TRY(budget_->charge_read(size));
    RZ_TRY(open_hold_.grow(saturating_mul(size, 2)));
    const auto bytes = read_index_range(proj_fd_.get(), open_offset_, size);
    std::optional<std::vector<std::string_view>> run;
    if (bytes && scan_checkpoint::sip13_digest(*bytes) == stored_open_.digest) run = split_record_run(*bytes);
    bool sound = run && run->size() == open_lines_ && (texts_ || run->empty());
    open_distinct_.clear(kOpenTableBits);
    for (std::size_t k = 0; sound && k < run->size(); ++k) {
        const auto texts = texts_((*run)[k]);
        if (!texts) {
            sound = false;
            break;
        }
        text_quadgrams(*texts, [&](std::uint32_t q) { open_distinct_.insert(q); });
    }
    if (!sound) {
        open_distinct_.clear(kOpenTableBits);
        disable(true, false);
        return Unit{};
    }
    if (!writes_) {
        if (auto refused = detail::WritePool::get().start()) {
            // No thread to write on: the index is not written, as after a failed write, and
            // the scan goes on without it.
            write_error_ = std::move(refused);
            disable(false, true);
            return Unit{};
        }
        writes_ = std::make_unique<detail::BlockWrites>();
    }
    open_size_ = bytes->size();
    writes_->append(std::move(*bytes));
    open_quadgrams_.clear();
    open_loaded_ = true;
    return Unit{};
}

void IndexWriter::push_pending_record() {
    if (!pending_record_) return;
    committed_records_.push_back(std::move(*pending_record_));
    pending_record_.reset();
}

status::Result<Unit> IndexWriter::index_scan_line(const Span& line, std::uint64_t line_digest,
                                                 const IndexedRecord& record) {
    if (disabled_) return Unit{};
    RZ_TRY(budget_->charge_read(record.content_bytes));
    if (!open_loaded_) {
        RZ_TRY(reload_open_block());
        if (disabled_) return Unit{};
    }
    const std::uint64_t end = open_offset_ + open_size_;
    if (end > proj_limit_ || record.encoded.size() > proj_limit_ - end) {
        disable(false, false);
        return Unit{};
    }
    // A line indexed without a commit before this one stays: only the newest line is provisional.
    fold_open_quadgrams();
    push_pending_record();
    std::uint64_t positions;
    if (record.quadgrams != nullptr) {
        open_quadgrams_.swap(*record.quadgrams);
        record.quadgrams->clear();
        positions = record.quadgram_positions;
    } else {
        text_quadgrams(record.texts, [&](std::uint32_t q) { open_quadgrams_.push_back(q); });
        positions = open_quadgrams_.size();
    }
    std::uint64_t charge = saturating_mul(record.encoded.size(), 2);
    const std::uint64_t more = saturating_mul(positions, 4) + kEventRecordBytes;
    charge = charge > ~more ? ~std::uint64_t{0} : charge + more;
    auto grown = open_hold_.grow(charge);
    if (!grown.ok()) {
        open_quadgrams_.clear();
        return std::move(grown).error();
    }
    pending_ = true;
    rollback_bytes_ = open_size_;
    rollback_quadgrams_ = 0;
    rollback_events_ = events_buffer_.size();
    // The record joins the open block on the writing thread once the line is committed.
    if (record.owned != nullptr) pending_record_ = std::move(*record.owned);
    else pending_record_.emplace(record.encoded);
    open_size_ += record.encoded.size();
    append_event_record(events_buffer_, EventRecord{line.offset, static_cast<std::uint32_t>(line.len), line_digest});
    ++open_lines_;
    ++events_total_;
    return Unit{};
}

// The block being sealed goes to the writing thread: its bytes not yet on disk and the
// pending line records. What is queued counts as written; a failure is seen at a later
// seal or at the flush.
void IndexWriter::queue_out() {
    const std::uint64_t done = proj_written_ - open_offset_;
    const std::uint64_t at = proj_written_;
    proj_written_ = open_offset_ + open_size_;
    open_size_ = 0;
    std::string events = std::move(events_buffer_);
    events_buffer_ = writes_->spare();
    writes_->seal(proj_fd_.get(), at, done, blocks_.size() - 1, committed_records_, events_fd_.get(),
                  events_written_ * kEventRecordBytes, std::move(events));
    events_written_ = events_total_;
}

IoResult<Unit> IndexWriter::write_out(std::string_view open_bytes) {
    RZ_TRY(write_index_range(proj_fd_.get(), proj_written_,
                             open_bytes.substr(static_cast<std::size_t>(proj_written_ - open_offset_))));
    proj_written_ = open_offset_ + open_bytes.size();
    RZ_TRY(write_index_range(events_fd_.get(), events_written_ * kEventRecordBytes, events_buffer_));
    events_written_ = events_total_;
    events_buffer_.clear();
    return Unit{};
}

status::Result<Unit> IndexWriter::commit_index_line(std::uint64_t committed, std::span<const std::uint8_t> fence,
                                                   bool sniffed) {
    if (disabled_) return Unit{};
    committed_ = committed;
    fence_.assign(fence.begin(), fence.end());
    sniffed_ = sniffed;
    pending_ = false;
    fold_open_quadgrams();
    push_pending_record();
    if (open_size_ <= kSealBytes && open_lines_ <= kSealLines) return Unit{};
    return seal_open_block();
}

void IndexWriter::fold_open_quadgrams() {
    open_distinct_.insert_all(open_quadgrams_);
    open_quadgrams_.clear();
}

status::Result<Unit> IndexWriter::seal_open_block() {
    if (!postings_) {
        detail::QuadgramTable<std::uint64_t> loaded;
        if (partial_segment_) {
            auto opened = check_index_segment(dir_fd_.get(), *partial_segment_, *budget_);
            if (!opened.ok()) return std::move(opened).error();
            if (!opened->ok()) {
                disable(true, false);
                return Unit{};
            }
            const OpenSegment& segment = opened->value();
            for (std::size_t i = 0; i < segment.entries.size(); ++i) {
                auto pairs = read_postings_block(segment, i, *budget_);
                if (!pairs.ok()) return std::move(pairs).error();
                if (!pairs->ok()) {
                    disable(true, false);
                    return Unit{};
                }
                for (const auto& [q, mask] : pairs->value()) {
                    // Only quadgrams that occur are stored: a zero mask is damage.
                    if (mask == 0) {
                        disable(true, false);
                        return Unit{};
                    }
                    loaded.at(q) = mask;
                }
            }
        }
        RZ_TRY(postings_hold_.grow(saturating_mul(loaded.size(), kPostingEntryCharge)));
        postings_ = std::make_shared<detail::QuadgramTable<std::uint64_t>>(std::move(loaded));
    }
    if (writes_ && writes_->failed()) {
        write_error_ = writes_->wait();
        disable(false, true);
        return Unit{};
    }
    RZ_TRY(postings_hold_.grow(saturating_mul(open_distinct_.size(), kPostingEntryCharge)));
    RZ_ASSERT(postings_ != nullptr, "postings loaded");
    const std::uint64_t bit = std::uint64_t{1} << (blocks_.size() % scan_checkpoint::kSegmentBlocks);
    if (writes_) writes_->fold(postings_, open_distinct_.keys(), bit);
    else detail::fold_postings(*postings_, open_distinct_.keys(), bit);
    // Its digest is worked out where it is written (see queue_out).
    blocks_.push_back(BlockRef{open_first_, open_offset_, 0});
    queue_out();
    open_distinct_.clear(kOpenTableBits);
    open_first_ = events_total_;
    open_offset_ = proj_written_;
    open_lines_ = 0;
    open_loaded_ = true;
    open_hold_ = StagingHold(*budget_);
    postings_pending_ = true;
    if (blocks_.size() % scan_checkpoint::kSegmentBlocks == 0) {
        postings_hold_ = StagingHold(*budget_);
        auto written = write_index_segment(blocks_.size() - scan_checkpoint::kSegmentBlocks, scan_checkpoint::kSegmentBlocks);
        if (!written.ok()) {
            write_error_ = written.error();
            disable(false, true);
            return Unit{};
        }
        segments_.push_back(std::move(*written));
        postings_->clear();
        if (partial_segment_) superseded_.push_back(partial_segment_->name);
        partial_segment_.reset();
        postings_pending_ = false;
    }
    return Unit{};
}

IoResult<SegmentRef> IndexWriter::write_index_segment(std::uint64_t first, std::uint64_t blocks) {
    RZ_ASSERT(postings_ != nullptr, "postings loaded");
    // The blocks' folds are done once the writing thread has run every job queued; a write
    // that failed meanwhile is seen at the next seal or at the flush.
    if (writes_) (void)writes_->wait();
    std::vector<Posting>& sorted = sorted_;
    sorted.clear();
    sorted.reserve(postings_->size());
    postings_->for_each([&](std::uint32_t q, std::uint64_t mask) { sorted.emplace_back(q, mask); });
    sort_postings(sorted, sort_room_);
    const SegmentImage image = build_segment_image(sorted, static_cast<std::uint32_t>(blocks));
    const std::string name = segment_file_name(generation_, first, blocks, unique_index_token());
    const std::string temporary = name + ".tmp";
    const auto fail = [&](support::OsError e) -> IoResult<SegmentRef> {
        (void)::unlinkat(dir_fd_.get(), temporary.c_str(), 0);
        return e;
    };
    auto fd = create_private_file(dir_fd_.get(), temporary);
    if (!fd.ok()) return fail(fd.error());
    auto written = write_index_range(fd->get(), 0, image.bytes);
    if (!written.ok()) return fail(written.error());
    if (::close(fd->release()) != 0) return fail(support::OsError{errno, "index file write failed"});
    if (::renameat(dir_fd_.get(), temporary.c_str(), dir_fd_.get(), name.c_str()) != 0) {
        return fail(support::OsError{errno, "index file rename failed"});
    }
    written_segments_.push_back(name);
    return SegmentRef{name, first, blocks, image.bytes.size(), image.head};
}

IoResult<IndexLayer> IndexWriter::flush_index_writer() {
    if (writes_) {
        if (auto error = writes_->wait()) {
            write_failed_ = true;
            if (!write_error_) write_error_ = std::move(error);
        }
        for (const auto& [block, digest] : writes_->digests()) blocks_[block].digest = digest;
    }
    if (write_failed_) return support::OsError{EIO, std::string(kIndexWriteFailedMessage)};
    if (pending_) {
        pending_record_.reset();
        open_size_ = rollback_bytes_;
        open_quadgrams_.resize(rollback_quadgrams_);
        events_buffer_.resize(rollback_events_);
        --open_lines_;
        --events_total_;
        pending_ = false;
    }
    BlockRef open = stored_open_;
    if (open_loaded_) {
        // A line indexed and committed without a seal since is in the open block.
        push_pending_record();
        writes_->append(committed_records_);
        const std::string open_bytes = writes_->take_block();
        RZ_ASSERT(open_bytes.size() == open_size_, "the open block holds what was indexed");
        auto written = write_out(open_bytes);
        writes_->append(open_bytes);
        RZ_TRY(written);
        open = BlockRef{open_first_, open_offset_, scan_checkpoint::sip13_digest(open_bytes)};
    }
    std::vector<SegmentRef> segments = segments_;
    if (postings_pending_) {
        const std::uint64_t sealed = blocks_.size();
        auto written = RZ_TRY(write_index_segment(sealed - sealed % scan_checkpoint::kSegmentBlocks,
                                                  sealed % scan_checkpoint::kSegmentBlocks));
        if (partial_segment_) superseded_.push_back(partial_segment_->name);
        partial_segment_ = std::move(written);
        postings_pending_ = false;
    }
    if (partial_segment_) segments.push_back(*partial_segment_);
    return IndexLayer{generation_, committed_,  fence_, sniffed_, events_total_, proj_written_,
                      blocks_,     open,        std::move(segments)};
}

void IndexWriter::shed_flushed_buffers() {
    postings_.reset();
    sorted_ = {};
    sort_room_ = {};
    open_distinct_ = detail::QuadgramSet();
    open_hold_ = StagingHold(*budget_);
    postings_hold_ = StagingHold(*budget_);
    events_buffer_ = {};
    committed_records_ = {};
    // Its share of the writing thread goes too: that thread holds the open block's bytes
    // again after the flush.
    writes_.reset();
}

void IndexWriter::discard_index_segments() {
    for (const std::string& name : superseded_) (void)::unlinkat(dir_fd_.get(), name.c_str(), 0);
    superseded_.clear();
}

void IndexWriter::discard_run_files() {
    // A write still queued would lengthen a file again after it is cut back.
    if (writes_) (void)writes_->wait();
    for (const std::string& name : written_segments_) (void)::unlinkat(dir_fd_.get(), name.c_str(), 0);
    written_segments_.clear();
    if (fresh_) {
        (void)::unlinkat(dir_fd_.get(), proj_file_name(generation_).c_str(), 0);
        (void)::unlinkat(dir_fd_.get(), events_file_name(generation_).c_str(), 0);
    } else {
        (void)truncate_to(proj_fd_.get(), opened_proj_);
        (void)truncate_to(events_fd_.get(), opened_events_ * kEventRecordBytes);
    }
    // An unlinked file's blocks are freed only once its last descriptor closes.
    writes_.reset();
    proj_fd_.reset();
    events_fd_.reset();
    // A flush after it fails as after a failed write.
    disable(false, true);
}

void inject_index_thread_refusal(int error) noexcept {
    detail::injected_thread_refusal.store(error, std::memory_order_relaxed);
}

}  // namespace rz::core::scan_index
