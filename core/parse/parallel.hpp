// Parallel per-file parse jobs on the process-wide parse pool: each file is read, parsed,
// filtered and sent over a bounded channel to its stream; permits bound the files in
// flight so that a slow consumer holds the pool back instead of piling up parsed files.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/entry.hpp"
#include "core/parse/driver.hpp"
#include "core/support/assert.hpp"

namespace rz::core::parse {

// ---- the parse pool ----

// "tc-transcript-parse-" and the index. The OS is given at most 15 bytes of it.
std::string parse_thread_name(std::size_t index);
// The full name of the calling thread when it is a parse pool thread, else none.
std::optional<std::string> current_parse_thread_name();

// The most threads the size rule gives when none is asked for.
inline constexpr std::size_t kMaxDefaultParseThreads = 32;

// A thread count as an environment setting gives it: an unsigned decimal ("+" allowed, no
// overflow), else none.
std::optional<std::size_t> requested_threads(const char* text);

// The size rule: `env` (the request, nullptr when there is none) when it is an
// unsigned decimal ("+" allowed, no overflow), however large, else
// min(2 * max(online, 1), 32). Zero leaves the size to the pool's own default.
std::size_t parse_pool_size(const char* env, long online_processors);

class ParsePool {
public:
    ~ParsePool();
    ParsePool(const ParsePool&) = delete;
    ParsePool& operator=(const ParsePool&) = delete;

    // The worker threads; every one of them runs jobs (a caller waiting for work never
    // takes one of their places).
    std::size_t size() const noexcept { return size_; }
    // Runs `job` on a pool thread and waits for it, rethrowing what it throws; from a
    // pool thread it runs directly.
    void run(const std::function<void()>& job);
    // Hands `job` to a pool thread without waiting. The job must not throw.
    void enqueue(std::function<void()> job);
    // The same, ahead of every job waiting: for work that gives memory back, which should
    // not wait behind the parses that take more.
    void enqueue_first(std::function<void()> job);
    // Hands `job` to the pool thread `thread` (an index below size()) alone, to run before
    // its next job from the others: for memory given back to the thread that took it.
    void enqueue_on(std::size_t thread, std::function<void()> job);
    // Runs f(0) … f(n - 1) spread over the pool's threads and waits for all of them; on a
    // pool thread that thread takes part, and meanwhile runs no other job.
    void parallel(std::size_t n, const std::function<void(std::size_t)>& f);
    // Runs f(0) … f(n - 1) on the calling thread and on the pool's threads as they come free,
    // and waits for all of them, rethrowing the first throw (the indexes not yet begun are
    // then left out): the caller never waits for a thread busy with other work, only for
    // the indexes already taken.
    void share(std::size_t n, const std::function<void(std::size_t)>& f);
    // True on one of this pool's threads.
    bool owns_current_thread() const noexcept;
    // The calling thread's index among this pool's threads; none on any other thread.
    std::optional<std::size_t> current_thread_index() const noexcept;

    // A pool of its own with `size` threads (0: one per usable processor), named as the
    // process-wide one; for the process-wide pool and for tests and benchmarks. Every
    // thread starts here: one the system refuses throws (std::system_error naming it, with
    // the system's code) once those already started are stopped and joined. Dropping the pool runs the jobs
    // handed over, then joins its threads.
    static std::unique_ptr<ParsePool> build(std::size_t size);

private:
    struct Parts;
    ParsePool() = default;
    void run_loop(std::size_t n, const std::function<void(std::size_t)>& f, bool caller_takes_part);
    std::size_t size_ = 0;
    std::unique_ptr<Parts> parts_;
};

// Where the process-wide pool's size rule finds its request (`env` of `parse_pool_size`):
// the edge that loads the core passes a reader of RE_ZIZAVEZOZI_PARSE_THREADS (nullptr when
// unset), called once, when the pool is first built; the core reads no environment of its
// own. Without a reader the pool takes the default size.
using ParseThreadsRequest = const char* (*)();
void set_parse_threads_request(ParseThreadsRequest read);

// The process-wide pool, built on first use. A failed build throws InvariantViolation
// "parse pool builds: <error>"; every later call throws "Lazy instance has previously
// been poisoned".
ParsePool& parse_pool();

// ---- channels ----

enum class RecvStatus : std::uint8_t { message, ended, timed_out };

// A bounded multi-producer, multi-consumer channel. Storage is allocated whole up front.
template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : slots_(capacity == 0 ? 1 : capacity) {}

    // Waits while full; false (the value released) once the channel is closed.
    bool send(T value) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return closed_ || count_ < slots_.size(); });
        if (closed_) return false;
        RZ_ASSERT(!sending_closed_, "no message is sent after the sending side closed");
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
        ++count_;
        not_empty_.notify_one();
        return true;
    }

    // Waits for a message, the end (sending side closed and drained, or channel closed),
    // or the timeout.
    RecvStatus recv(T& out, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return closed_ || count_ > 0 || sending_closed_; };
        if (timeout) {
            if (!not_empty_.wait_for(lock, *timeout, ready)) return RecvStatus::timed_out;
        } else {
            not_empty_.wait(lock, ready);
        }
        return take(out);
    }

    // A message already waiting, without waiting; timed_out when none is waiting yet.
    RecvStatus try_recv(T& out) {
        std::unique_lock lock(mutex_);
        if (!closed_ && count_ == 0 && !sending_closed_) return RecvStatus::timed_out;
        return take(out);
    }

    // No more messages will come; receivers drain what waits, then see the end.
    void close_sending() {
        std::lock_guard lock(mutex_);
        sending_closed_ = true;
        not_empty_.notify_all();
    }

    // Both sides gone: waiting messages are released, sends fail, receives end at once.
    // Returns how many messages were released (none on a later call).
    std::size_t close() {
        std::vector<std::optional<T>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return 0;
            closed_ = true;
            dropped.reserve(count_);
            for (; count_ > 0; --count_, head_ = (head_ + 1) % slots_.size())
                dropped.push_back(std::move(slots_[head_]));
            not_full_.notify_all();
            not_empty_.notify_all();
        }
        return dropped.size();
    }

    bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    std::size_t capacity() const noexcept { return slots_.size(); }

private:
    RecvStatus take(T& out) {
        if (closed_ || count_ == 0) return RecvStatus::ended;
        out = std::move(*slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
        not_full_.notify_one();
        return RecvStatus::message;
    }

    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool sending_closed_ = false;
    bool closed_ = false;
};

// ---- per-file jobs ----

struct ParseItem {
    std::string path;
    double mtime = 0;  // passed through untouched
};

// The message sent for one file.
struct StreamedParse {
    std::vector<model::TranscriptEvent> rows;  // after the filter, in file order
    std::string path;
    TranscriptProvider provider = TranscriptProvider::torvane;
    double mtime = 0;
    // The process-wide pool's thread that parsed the file, which allocated its rows.
    std::optional<std::size_t> parse_thread;
};

struct Permit {};

// The compiled filter spec's keep test, shared read-only by every job of a stream.
using EventKeep = std::function<bool(const model::TranscriptEvent&)>;

struct ParseJobContext {
    std::shared_ptr<const EventKeep> keep;  // none: every row is kept
    std::shared_ptr<BoundedChannel<StreamedParse>> results;
    std::shared_ptr<BoundedChannel<Permit>> permits;
};

// What became of the items of one iteration.
struct ScanTally {
    std::size_t sent = 0;
    std::size_t unreadable = 0;  // the file could not be read
    std::size_t unparsed = 0;    // the parse gave an error
    std::size_t discarded = 0;   // parsed, but the stream had gone
    std::size_t skipped = 0;     // no permit could be taken
    std::size_t failed = 0;      // the job itself failed (out of memory, a broken invariant)
    // What the first failed job threw, kept as thrown: taking its text could need memory
    // the job just failed to get, and a receiver rethrows it as it was.
    std::exception_ptr first_failure;
};

// The bytes of a whole file, in a buffer that is not cleared before it is read into.
struct FileBytes {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::string_view view() const noexcept { return {data.get(), size}; }
};

// The whole file, or none when it cannot be read (absent, unreadable, not a regular file);
// then `error_number`, when given, receives the errno of the failing call (EISDIR for a
// directory, EINVAL for any other file that is not a regular one: a FIFO would block the
// reading thread, a device could feed it for ever).
std::optional<FileBytes> read_whole_file(const std::string& path, int* error_number = nullptr);

// The bytes of the buffer the calling pool thread keeps for the files its jobs read (a few
// MB at most: a larger transcript is read through it a window at a time).
std::size_t thread_read_buffer_bytes() noexcept;

// One file read and parsed: the errno when it could not be read (then nothing was parsed),
// else the parse, the same as parse_transcript_bytes over the file's bytes.
struct FileParse {
    int read_error = 0;
    std::optional<support::Result<ParsedTranscript>> parsed;
};
// Reads into the buffer the calling thread keeps (see above), so that parsing many files
// does not pay for fresh pages each time, and a transcript of many GB needs no buffer of
// its size: its lines are parsed a window at a time (a Codex rollout is read whole).
FileParse parse_whole_file(const std::string& path);
// The same read through a buffer of its own, `window_bytes` at a time.
FileParse parse_file_in_windows(const std::string& path, std::size_t window_bytes);

// One parallel iteration over the items on the parse pool, fed from the calling thread
// (not a pool thread), which waits for permits; a sent result holds its permit until the
// consumer takes the result and sends the permit back, every other outcome gives the
// permit back at once. A job that fails skips its file and is counted as failed (its file
// is lost, where a read or parse failure only leaves out what cannot be had). Returns
// when every item is handled. Results arrive in the order files finish.
// `pool`: where the jobs run; the process-wide parse pool when none is given.
ScanTally scan_sources_parallel(std::span<const ParseItem> items, const ParseJobContext& context,
                                ParsePool* pool = nullptr);

// ---- ordered folds over many files ----

// How much an ordered map may hold at once. Small jobs (weight, a file's size, at most a
// quarter of `bytes`) start in index order, at most `jobs` ahead of the next result taken,
// and weigh at most `bytes` together while they run. Large jobs start as early as they can,
// however far ahead, at most `large_jobs` at a time beside the small ones: a huge file is
// the longest single piece of work, so it runs while the small ones keep the other threads
// busy instead of being met last. The files in memory thus stay within `bytes` plus
// `large_jobs` of the largest; finished results wait for their turn (they should be small).
struct OrderedWindow {
    std::size_t jobs = 16;
    std::uint64_t bytes = std::uint64_t{1} << 30;
    std::size_t large_jobs = 2;
};

// Runs `job(i)` for every i below `weights.size()` on the pool and hands each result to
// `take(i, result)` on the calling thread in index order, as soon as it and those before it
// are done. A caller folds a corpus file by file this way while only the files in flight are
// in memory, and the fold itself sees the files in their order. The first exception of a job
// or of `take` is rethrown once no job runs any more; the files not started are dropped.
// Not to be called from a thread of the pool.
template <class R, class Job, class Take>
void map_ordered(std::span<const std::uint64_t> weights, OrderedWindow window, Job&& job, Take&& take,
                 ParsePool* pool = nullptr) {
    ParsePool& threads = pool ? *pool : parse_pool();
    RZ_ASSERT(!threads.owns_current_thread(), "an ordered map is fed from outside its pool");
    const std::size_t count = weights.size();
    if (count == 0) return;
    struct Slot {
        std::optional<R> result;
        std::exception_ptr failure;
        bool started = false;
        bool done = false;
    };
    std::vector<Slot> slots(count);
    std::mutex mutex;
    std::condition_variable changed;
    const std::size_t ahead = std::max<std::size_t>(window.jobs, 1);
    const std::size_t large_limit = std::max<std::size_t>(window.large_jobs, 1);
    auto is_large = [&](std::size_t i) { return weights[i] > window.bytes / 4; };
    std::size_t next_small = 0, next_large = 0, next_take = 0, running = 0, running_large = 0;
    std::uint64_t running_bytes = 0;  // of the small jobs
    std::exception_ptr failure;

    std::unique_lock lock(mutex);
    // Whatever leaves this function, it waits for the jobs that reference its locals.
    struct Drain {
        std::unique_lock<std::mutex>& lock;
        std::condition_variable& changed;
        std::size_t& running;
        ~Drain() {
            if (!lock.owns_lock()) lock.lock();
            changed.wait(lock, [&] { return running == 0; });
        }
    } drain{lock, changed, running};

    auto skip_to = [&](std::size_t& cursor, bool large) {
        while (cursor < count && (slots[cursor].started || is_large(cursor) != large)) ++cursor;
    };
    // The next job allowed to start, or count when none is.
    auto next_to_start = [&]() -> std::size_t {
        skip_to(next_large, true);
        skip_to(next_small, false);
        if (next_large < count && (running == 0 || running_large < large_limit)) return next_large;
        if (next_small < count && next_small < next_take + ahead &&
            (running == 0 || running_bytes + weights[next_small] <= window.bytes))
            return next_small;
        return count;
    };
    auto count_in = [&](std::size_t i, bool in) {
        const bool large = is_large(i);
        if (in) {
            ++running;
            if (large) ++running_large;
            else running_bytes += weights[i];
        } else {
            --running;
            if (large) --running_large;
            else running_bytes -= weights[i];
        }
    };

    while (next_take < count && !failure) {
        for (std::size_t i = next_to_start(); i < count; i = next_to_start()) {
            slots[i].started = true;
            count_in(i, true);
            try {
                threads.enqueue([&, i] {
                    std::optional<R> result;
                    std::exception_ptr thrown;
                    try {
                        result.emplace(job(i));
                    } catch (...) {
                        thrown = std::current_exception();
                    }
                    std::lock_guard done_lock(mutex);
                    Slot& mine = slots[i];
                    mine.result = std::move(result);
                    mine.failure = thrown;
                    mine.done = true;
                    count_in(i, false);
                    changed.notify_all();
                });
            } catch (...) {
                count_in(i, false);
                failure = std::current_exception();
                break;
            }
        }
        if (failure) break;
        Slot& head = slots[next_take];
        // Woken by every finished job: one done out of order may free room for the next start
        // while the head of the order still runs.
        changed.wait(lock, [&] { return head.done || next_to_start() < count; });
        if (!head.done) continue;
        if (head.failure) {
            failure = head.failure;
            break;
        }
        std::optional<R> result = std::move(head.result);
        head.result.reset();
        const std::size_t i = next_take++;
        lock.unlock();
        try {
            take(i, std::move(*result));
        } catch (...) {
            failure = std::current_exception();
        }
        result.reset();
        lock.lock();
    }
    changed.wait(lock, [&] { return running == 0; });
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
}

// How a stream's iteration ended: its tally, and the failure that stopped the feeding
// early (then the files not handed out are counted as skipped).
struct StreamEnd {
    ScanTally tally;
    std::exception_ptr failure;
    // The failure that cost the stream files it could have delivered: the feeding's, else
    // the first failed job's; none when every file was sent or could not be read or parsed.
    std::exception_ptr lost_files() const noexcept { return failure ? failure : tally.first_failure; }
};

// Shares `parsed` so that whoever lets go of it last frees it on the parse pool, not on
// its own thread: a stream's consumer is one thread taking the files of all the pool's
// threads, and freeing every file's rows there made it the bottleneck (7 threads parsing,
// the consumer busy freeing for three quarters of the stream). Given the process-wide
// pool's thread that parsed it, that thread alone frees it; else any pool thread does.
// Freed on the calling thread when the pool cannot take the job, or when the caller is
// the thread that would free it.
std::shared_ptr<const ParsedTranscript> share_freed_on_pool(ParsedTranscript&& parsed,
                                                            std::optional<std::size_t> parse_thread = std::nullopt);

// The receiving end of a stream of parsed files. The jobs run on the parse pool from a
// detached background thread; closing (or dropping) the stream releases waiting results,
// and the files not yet handled are still read and parsed, one permit at a time, and
// their results released.
class ParseStream {
public:
    // Builds the pool on first use (its failure is thrown here, on the caller's thread).
    static ParseStream start(std::vector<ParseItem> items, std::size_t prefetch, EventKeep keep = {});

    ParseStream(ParseStream&&) noexcept = default;
    ParseStream& operator=(ParseStream&&) noexcept;
    ~ParseStream();

    // Waits for the next file; none at the end (and for ever after), or on timeout. When
    // files were lost to a failure (a job that could not get memory, the feeding stopped
    // early), the one receive that meets the end rethrows the first such failure instead
    // of ending, so that a short stream is never taken for a whole one; every later
    // receive ends. A stream left by close() ends without it.
    std::optional<StreamedParse> recv();
    RecvStatus recv_for(StreamedParse& out, std::chrono::nanoseconds timeout);
    // Waits for the first file as recv does (rethrowing as it does); then takes, without
    // waiting, what is already finished until `max` (at least 1) are held. Empty at the end.
    std::vector<StreamedParse> recv_many(std::size_t max);
    // Leaves the stream: waiting results are released and give their permits back, and every
    // later result is released as it is sent.
    void close();
    // Once every file is handled (recv has seen the end, or soon after a close): what became
    // of them, so that a caller learns of files skipped. None while files are in flight.
    std::optional<StreamEnd> end() const;

    struct Shared;

private:
    explicit ParseStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    // For a receive that met the end: rethrows the lost files' failure, the first time only.
    void report_lost_files();
    std::shared_ptr<Shared> shared_;
};

}  // namespace rz::core::parse
