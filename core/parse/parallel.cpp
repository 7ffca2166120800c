// The parse pool (named threads, all started when it is built), the per-file parse job
// and the stream that receives its results.
#include "core/parse/parallel.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/support/allocation.hpp"
#include "core/support/lines.hpp"
#include "core/support/platform.hpp"
#include "core/value/value.hpp"

namespace rz::core::parse {

// ---- pool ----

namespace {

constexpr std::string_view kThreadNamePrefix = "tc-transcript-parse-";

// Plain values: a worker's start registers no thread-exit destructor, which would take
// memory the system may no longer give.
constexpr std::size_t kNoIndex = SIZE_MAX;
thread_local std::size_t t_parse_thread_index = kNoIndex;
thread_local const void* t_pool_parts = nullptr;  // the Parts of the pool this thread serves


// Waits for jobs handed to the pool; the waiting thread stays outside the pool.
class JobLatch {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++pending_;
    }
    void done() {
        // Notified under the lock: the waiter may destroy the latch as soon as it sees zero.
        std::lock_guard lock(mutex_);
        if (--pending_ == 0) idle_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return pending_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
};

}  // namespace

// Frees the calling thread's read buffer (a pool thread's, which its next file grows again).
void drop_thread_read_buffer() noexcept;

// Every thread is started when the pool is built, so that a thread the system refuses fails
// the build, where the caller hears of it, and never a job later on some thread that
// cannot report it. Idle threads take the jobs in the order they were handed over.
struct ParsePool::Parts {
    static constexpr std::chrono::milliseconds kFirstIdleCollect{250};
    static constexpr std::size_t kIdleCollects = 6;

    struct ForThread {
        std::size_t thread;
        std::function<void()> job;
    };

    std::mutex mutex;
    std::condition_variable work;
    std::deque<std::function<void()>> jobs;
    // Jobs only one thread may run, each before that thread's next job from `jobs`; few
    // wait at a time (a stream's files waiting to be freed), so a thread finds its own by
    // a scan.
    std::deque<ForThread> for_thread;
    bool stopping = false;
    std::size_t busy = 0;  // threads running a job
    std::vector<std::thread> threads;

    // Under the lock: the next job thread `index` runs, if any.
    bool take(std::size_t index, std::function<void()>& job) {
        for (auto it = for_thread.begin(); it != for_thread.end(); ++it) {
            if (it->thread != index) continue;
            job = std::move(it->job);
            for_thread.erase(it);
            return true;
        }
        if (jobs.empty()) return false;
        job = std::move(jobs.front());
        jobs.pop_front();
        return true;
    }

    void serve(std::size_t index, const std::string& name) {
        (void)support::set_current_thread_name(name);
        support::keep_memory_for_pool_thread();
        t_parse_thread_index = index;
        t_pool_parts = this;
        std::unique_lock lock(mutex);
        // Idle after a job, the thread takes in what its consumers freed of the rows it
        // parsed, so that the pool's kept memory goes back: at kFirstIdleCollect, then at
        // twice the wait each time (rows received a while ago may still be dropped), at
        // most kIdleCollects times.
        std::size_t idle_collects = kIdleCollects;
        for (;;) {
            std::function<void()> job;
            bool taken = false;
            const auto ready = [&] { return (taken = take(index, job)) || stopping; };
            if (idle_collects < kIdleCollects) {
                if (!work.wait_for(lock, kFirstIdleCollect * (1 << idle_collects), ready)) {
                    ++idle_collects;
                    const bool all_idle = busy == 0;
                    lock.unlock();
                    // Once the pool has had its time to take up work again, the thread's read
                    // buffer goes too: up to 8 MiB a thread, it would also keep a segment of
                    // the kept memory from going back.
                    if (idle_collects > 1 && all_idle) drop_thread_read_buffer();
                    support::collect_kept_memory(all_idle);
                    lock.lock();
                    continue;
                }
            } else {
                work.wait(lock, ready);
            }
            if (!taken) return;  // stopping, and every job handed over for this thread has run
            idle_collects = 0;
            ++busy;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            --busy;
        }
    }
};

std::string parse_thread_name(std::size_t index) {
    std::string out(kThreadNamePrefix);
    out += std::to_string(index);
    return out;
}

std::optional<std::string> current_parse_thread_name() {
    if (t_parse_thread_index == kNoIndex) return std::nullopt;
    return parse_thread_name(t_parse_thread_index);
}

std::optional<std::size_t> requested_threads(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::size_t parse_pool_size(const char* env, long online_processors) {
    if (auto requested = requested_threads(env)) return *requested;
    const std::size_t online = online_processors < 1 ? 1 : static_cast<std::size_t>(online_processors);
    return std::min<std::size_t>(2 * online, kMaxDefaultParseThreads);
}

ParsePool::~ParsePool() {
    if (!parts_) return;
    {
        std::lock_guard lock(parts_->mutex);
        parts_->stopping = true;
    }
    parts_->work.notify_all();
    for (std::thread& thread : parts_->threads) thread.join();
}

std::unique_ptr<ParsePool> ParsePool::build(std::size_t size) {
    const std::size_t count = size > 0 ? size : static_cast<std::size_t>(std::max(support::usable_processors(), 1L));
    std::unique_ptr<ParsePool> built(new ParsePool());
    built->parts_ = std::make_unique<Parts>();
    Parts& parts = *built->parts_;
    // Room for every handle first: a count no process could hold fails here, before any
    // thread starts.
    if (count > parts.threads.max_size())
        throw std::length_error("a pool of " + std::to_string(count) + " threads is more than a process holds");
    parts.threads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            parts.threads.emplace_back([&parts, i, name = parse_thread_name(i)] { parts.serve(i, name); });
        } catch (const std::system_error& e) {
            // The threads already started are stopped and joined as `built` goes. The system's
            // own error stays at hand for a caller that goes on without the pool.
            throw std::system_error(e.code(), "thread " + std::to_string(i) + " of " + std::to_string(count) +
                                                  " could not start");
        } catch (const std::exception& e) {
            throw std::runtime_error("thread " + std::to_string(i) + " of " + std::to_string(count) +
                                     " could not start: " + e.what());
        }
    }
    built->size_ = count;
    return built;
}

bool ParsePool::owns_current_thread() const noexcept { return t_pool_parts == parts_.get(); }

void ParsePool::enqueue(std::function<void()> job) {
    {
        std::lock_guard lock(parts_->mutex);
        parts_->jobs.push_back(std::move(job));
    }
    parts_->work.notify_one();
}

void ParsePool::enqueue_first(std::function<void()> job) {
    {
        std::lock_guard lock(parts_->mutex);
        parts_->jobs.push_front(std::move(job));
    }
    parts_->work.notify_one();
}

void ParsePool::enqueue_on(std::size_t thread, std::function<void()> job) {
    {
        std::lock_guard lock(parts_->mutex);
        parts_->for_thread.push_back(Parts::ForThread{thread, std::move(job)});
    }
    // Every waiting thread, since only one of them may take it.
    parts_->work.notify_all();
}

std::optional<std::size_t> ParsePool::current_thread_index() const noexcept {
    if (!owns_current_thread()) return std::nullopt;
    return t_parse_thread_index;
}

namespace {

// One parallel loop: every thread taking part claims the next index until none is left, so
// an index is never waiting for a particular thread. A helper that starts after the loop
// ended claims nothing and never touches the body, which lives in the caller's frame.
struct IndexLoop {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};  // an index threw: the rest are claimed but not run
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;
    std::exception_ptr failure;

    void take_part() {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
            std::exception_ptr thrown;
            if (!stopped.load(std::memory_order_relaxed)) {
                try {
                    (*body)(i);
                } catch (...) {
                    thrown = std::current_exception();
                    stopped.store(true, std::memory_order_relaxed);
                }
            }
            std::lock_guard lock(mutex);
            if (thrown && !failure) failure = thrown;
            if (++done == n) all_done.notify_all();
        }
    }
};

}  // namespace

// Runs one loop over the pool. With `caller_takes_part` the calling thread claims indexes as
// the helpers do (a helper still queued behind other jobs when the loop ends claims nothing);
// without it the caller only waits, so that every index runs on a pool thread. A pool thread
// calling in always takes part and meanwhile runs no other job.
void ParsePool::run_loop(std::size_t n, const std::function<void(std::size_t)>& f, bool caller_takes_part) {
    if (n == 0) return;
    auto loop = std::make_shared<IndexLoop>();
    loop->body = &f;
    loop->n = n;
    const bool inside = owns_current_thread();
    caller_takes_part = caller_takes_part || inside;
    const std::size_t helpers = std::min(n - (caller_takes_part ? 1 : 0), size_ - (inside ? 1 : 0));
    std::size_t handed = 0;
    try {
        for (; handed < helpers; ++handed) enqueue([loop] { loop->take_part(); });
    } catch (...) {
        // Those handed over finish the loop between them, with the caller when it takes part;
        // with neither, it cannot run.
        if (!caller_takes_part && handed == 0) throw;
    }
    if (caller_takes_part) loop->take_part();
    std::unique_lock lock(loop->mutex);
    loop->all_done.wait(lock, [&] { return loop->done == n; });
    if (loop->failure) std::rethrow_exception(loop->failure);
}

void ParsePool::parallel(std::size_t n, const std::function<void(std::size_t)>& f) { run_loop(n, f, false); }

void ParsePool::share(std::size_t n, const std::function<void(std::size_t)>& f) { run_loop(n, f, true); }

void ParsePool::run(const std::function<void()>& job) {
    if (owns_current_thread()) {
        job();
        return;
    }
    JobLatch latch;
    std::exception_ptr failure;
    latch.add();
    enqueue([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        latch.done();
    });
    latch.wait();
    if (failure) std::rethrow_exception(failure);
}

namespace {

enum class PoolState { absent, built, poisoned };

struct PoolSlot {
    std::mutex mutex;
    PoolState state = PoolState::absent;
    ParsePool* pool = nullptr;
    ParseThreadsRequest request = nullptr;
};

PoolSlot& pool_slot() {
    static PoolSlot slot;
    return slot;
}

// The process-wide pool once built (a stream built it); none before, so that neither
// freeing a shared transcript nor telling where a file was parsed ever starts threads.
ParsePool* built_pool() noexcept {
    PoolSlot& slot = pool_slot();
    std::lock_guard lock(slot.mutex);
    return slot.state == PoolState::built ? slot.pool : nullptr;
}

}  // namespace

void set_parse_threads_request(ParseThreadsRequest read) {
    PoolSlot& slot = pool_slot();
    std::lock_guard lock(slot.mutex);
    slot.request = read;
}

ParsePool& parse_pool() {
    using State = PoolState;
    PoolSlot& slot = pool_slot();
    auto& state = slot.state;
    auto& pool = slot.pool;
    std::lock_guard lock(slot.mutex);
    if (state == State::built) return *pool;
    if (state == State::poisoned) throw support::InvariantViolation("Lazy instance has previously been poisoned");
    try {
        const std::size_t size =
            parse_pool_size(slot.request ? slot.request() : nullptr, support::online_processors());
        pool = ParsePool::build(size).release();  // never released: the pool lives until the process ends
        state = State::built;
        return *pool;
    } catch (const std::exception& e) {
        state = State::poisoned;
        throw support::InvariantViolation(std::string("parse pool builds: ") + e.what());
    }
}

// ---- jobs ----

namespace {

// Opens `path` for reading when it names a regular file: the descriptor and the size seen
// at open, or -errno (EISDIR for a directory, EINVAL for any other file that is not regular).
int open_regular_file(const std::string& path, std::size_t& size) {
    auto opened = support::open_regular_file(path.c_str());
    if (!opened) {
        const support::OpenFileFailure& failure = opened.error();
        if (!failure.not_regular()) return -failure.error;
        return S_ISDIR(failure.mode) ? -EISDIR : -EINVAL;
    }
    size = static_cast<std::size_t>(opened->status.st_size > 0 ? opened->status.st_size : 0);
    return opened->fd.release();
}

// A buffer with room for `room` bytes and kLineReadAhead more that are never filled, so
// that every line read into it can be tokenised in place.
struct ReadBuffer {
    FileBytes bytes;
    std::size_t room = 0;

    char* data() const noexcept { return bytes.data.get(); }
    std::size_t readable_after(std::size_t end) const noexcept { return room + kLineReadAhead - end; }
    // At least `want` bytes of room, keeping the first `filled`.
    void reserve(std::size_t want, std::size_t filled) {
        if (bytes.data && room >= want) return;
        auto grown = std::make_unique_for_overwrite<char[]>(want + kLineReadAhead);
        if (filled > 0) std::memcpy(grown.get(), bytes.data.get(), filled);
        bytes.data = std::move(grown);
        room = want;
    }
};

// Reads from `fd` after the first `filled` bytes until the room is full or the file ends.
// 0, or the errno of the failing call.
int fill(int fd, ReadBuffer& buffer, std::size_t& filled, bool& at_end) {
    at_end = false;
    if (filled >= buffer.room) return 0;
    const std::size_t want = buffer.room - filled;
    int error = 0;
    const auto got = static_cast<std::size_t>(support::read_full(fd, buffer.data() + filled, want, error));
    filled += got;
    if (error != 0) return error;
    at_end = got < want;
    return 0;
}

// Reads the rest of the file, growing the buffer as it fills.
int fill_to_end(int fd, ReadBuffer& buffer, std::size_t& filled) {
    for (bool at_end = false;;) {
        if (const int failure = fill(fd, buffer, filled, at_end); failure != 0) return failure;
        if (at_end) return 0;
        buffer.reserve(buffer.room * 2, filled);
    }
}

// The buffer a pool thread reads its files into, kept while it is small: the pages of a
// fresh buffer for every file are a large share of a parse's cost. A larger transcript is
// read through it a window at a time; only a line longer than the window, or a Codex
// rollout (read whole), grows it, and the grown buffer is given back after its parse.
constexpr std::size_t kKeptReadBufferBytes = std::size_t{8} << 20;

thread_local ReadBuffer t_read_buffer;

struct GiveBackLarge {
    ReadBuffer& buffer;
    ~GiveBackLarge() {
        if (buffer.room > kKeptReadBufferBytes) buffer = ReadBuffer{};
    }
};

// The end of the first line that is not blank, once the buffer holds all of it.
std::optional<std::size_t> first_line_end(std::string_view bytes, bool at_end) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) break;
        if (!value::is_json_blank(bytes.substr(pos, lf - pos))) return lf;
        pos = lf + 1;
    }
    if (at_end) return bytes.size();
    return std::nullopt;
}

// The Torvane lines of a file larger than the window: each complete line is read where it
// lies, the partial last one moved to the front before the next read.
support::Result<ParsedTranscript> parse_in_windows(int fd, ReadBuffer& buffer, std::size_t filled, bool at_end,
                                                   std::size_t size, int& read_error) {
    EntryLineReader reader(size);
    for (;;) {
        const std::string_view held(buffer.data(), filled);
        const std::size_t last_lf = held.rfind('\n');
        const std::size_t complete = last_lf == std::string_view::npos ? 0 : last_lf + 1;
        bool go = true;
        support::for_each_line(held.substr(0, complete), [&](std::string_view line) {
            const auto end = static_cast<std::size_t>(line.data() + line.size() - buffer.data());
            go = reader.read(line, buffer.readable_after(end));
            return go;
        });
        if (!go) break;
        if (at_end) {
            if (complete < filled) (void)reader.read(held.substr(complete), buffer.readable_after(filled));
            break;
        }
        std::memmove(buffer.data(), buffer.data() + complete, filled - complete);
        filled -= complete;
        if (filled == buffer.room) buffer.reserve(buffer.room * 2, filled);  // one line fills the window
        if ((read_error = fill(fd, buffer, filled, at_end)) != 0) break;
    }
    return std::move(reader).finish();
}

// Reads the whole file at `path` into `buffer`, grown to room for the size seen at open
// plus one byte, so that growth shows as a short read. 0 and the bytes read, or the errno
// of the failing call.
int read_file_into(const std::string& path, ReadBuffer& buffer, std::size_t& filled) {
    filled = 0;
    std::size_t size = 0;
    const int fd = open_regular_file(path, size);
    if (fd < 0) return -fd;
    const support::UniqueFd closing(fd);
    buffer.reserve(size + 1, 0);
    return fill_to_end(fd, buffer, filled);
}

}  // namespace

std::size_t thread_read_buffer_bytes() noexcept { return t_read_buffer.room; }

void drop_thread_read_buffer() noexcept { t_read_buffer = ReadBuffer{}; }

namespace {

FileParse parse_file(const std::string& path, ReadBuffer& buffer, std::size_t window) {
    FileParse out;
    std::size_t size = 0;
    const int fd = open_regular_file(path, size);
    if (fd < 0) {
        out.read_error = -fd;
        return out;
    }
    const support::UniqueFd closing(fd);
    buffer.reserve(std::min(size + 1, window), 0);
    std::size_t filled = 0;
    bool at_end = false;
    if ((out.read_error = fill(fd, buffer, filled, at_end)) != 0) return out;
    // The format shows in the first line that is not blank.
    std::optional<std::size_t> first_end;
    while (!(first_end = first_line_end(std::string_view(buffer.data(), filled), at_end))) {
        buffer.reserve(buffer.room * 2, filled);
        if ((out.read_error = fill(fd, buffer, filled, at_end)) != 0) return out;
    }
    if (!at_end && is_codex_rollout(std::string_view(buffer.data(), *first_end))) {
        buffer.reserve(std::max(buffer.room, size + 1), filled);
        if ((out.read_error = fill_to_end(fd, buffer, filled)) != 0) return out;
        at_end = true;
    }
    if (at_end) {
        out.parsed.emplace(parse_transcript_bytes(std::string_view(buffer.data(), filled)));
        return out;
    }
    auto parsed = parse_in_windows(fd, buffer, filled, at_end, size, out.read_error);
    if (out.read_error == 0) out.parsed.emplace(std::move(parsed));
    return out;
}

}  // namespace

FileParse parse_whole_file(const std::string& path) {
    ReadBuffer& buffer = t_read_buffer;
    // On a pool thread the buffer, which grows with the files the thread reads, comes from
    // the pool's kept region with the rows: elsewhere each larger buffer came from pages
    // given back as soon as the one before was freed, all faulted in anew, a page at a
    // time (at 8 threads, the largest share of a stream's page faults). A caller's region
    // is for rows freed before its next parse, not for a buffer its thread keeps.
    std::optional<support::KeptMemoryScope> kept;
    if (t_parse_thread_index != kNoIndex) kept.emplace();
    // The rows own copies of their texts: the buffer is free again once the parse returns,
    // or throws.
    const GiveBackLarge give_back{buffer};
    return parse_file(path, buffer, kKeptReadBufferBytes);
}

FileParse parse_file_in_windows(const std::string& path, std::size_t window_bytes) {
    ReadBuffer buffer;
    return parse_file(path, buffer, std::max<std::size_t>(window_bytes, 1));
}

std::optional<FileBytes> read_whole_file(const std::string& path, int* error_number) {
    ReadBuffer buffer;
    std::size_t filled = 0;
    const int failure = read_file_into(path, buffer, filled);
    if (failure != 0) {
        if (error_number) *error_number = failure;
        return std::nullopt;
    }
    buffer.bytes.size = filled;
    return std::move(buffer.bytes);
}

namespace {

enum class ItemOutcome { sent, unreadable, unparsed, discarded, failed };

ItemOutcome handle_item(const ParseItem& item, const ParseJobContext& context) {
    FileParse file = parse_whole_file(item.path);
    if (file.read_error != 0) return ItemOutcome::unreadable;
    if (!file.parsed->ok()) return ItemOutcome::unparsed;
    ParsedTranscript transcript = std::move(*file.parsed).value();
    transcript.rollout.reset();  // only the lowered rows travel
    StreamedParse message;
    message.path = item.path;
    message.provider = transcript.provider;
    message.mtime = item.mtime;
    if (ParsePool* pool = built_pool()) message.parse_thread = pool->current_thread_index();
    if (context.keep && *context.keep) {
        const EventKeep& keep = *context.keep;
        message.rows.reserve(transcript.events.size());
        for (auto& row : transcript.events)
            if (keep(row)) message.rows.push_back(std::move(row));
        transcript.events.clear();
        transcript.events.shrink_to_fit();
    } else {
        message.rows = std::move(transcript.events);
    }
    return context.results->send(std::move(message)) ? ItemOutcome::sent : ItemOutcome::discarded;
}

}  // namespace

ScanTally scan_sources_parallel(std::span<const ParseItem> items, const ParseJobContext& context,
                                ParsePool* pool) {
    // The calling thread takes a permit before it hands a file to the pool, and a sent
    // result keeps its permit until the consumer takes it. Files in flight plus results
    // waiting therefore never exceed the channel's room, so no pool thread ever waits:
    // streams that share the pool cannot starve each other however they are drained.
    // Every job gives its permit back unless it sent a result, whatever became of it;
    // a permit lost would stop the feeding for good.
    std::atomic<std::size_t> sent{0}, unreadable{0}, unparsed{0}, discarded{0}, failed{0};
    std::mutex failure_mutex;
    std::exception_ptr first_failure;
    std::size_t skipped = 0;
    ParsePool& threads = pool ? *pool : parse_pool();
    JobLatch latch;
    std::exception_ptr feeding_failure;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Permit permit;
        if (context.permits->recv(permit) != RecvStatus::message) {
            skipped = items.size() - i;
            break;
        }
        auto job = [&, i] {
            ItemOutcome outcome = ItemOutcome::failed;
            std::exception_ptr thrown;
            try {
                outcome = handle_item(items[i], context);
            } catch (...) {
                thrown = std::current_exception();
            }
            switch (outcome) {
                case ItemOutcome::sent: sent.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::unreadable: unreadable.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::unparsed: unparsed.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::discarded: discarded.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::failed: {
                    if (failed.fetch_add(1, std::memory_order_relaxed) == 0) {
                        std::lock_guard lock(failure_mutex);
                        first_failure = std::move(thrown);
                    }
                    break;
                }
            }
            if (outcome != ItemOutcome::sent) (void)context.permits->send(Permit{});
            latch.done();
        };
        latch.add();
        try {
            threads.enqueue(std::move(job));
        } catch (...) {
            // Nothing was handed over: undo the count, and stop feeding once the jobs
            // already handed out are done.
            latch.done();
            (void)context.permits->send(Permit{});
            skipped = items.size() - i;
            feeding_failure = std::current_exception();
            break;
        }
    }
    latch.wait();
    if (feeding_failure) std::rethrow_exception(feeding_failure);
    return ScanTally{sent.load(), unreadable.load(), unparsed.load(), discarded.load(), skipped, failed.load(),
                     std::move(first_failure)};
}

// ---- stream ----

namespace {

// Freed by the thread that parsed it, where known: its blocks then go back to that
// thread's own free lists, to serve its next file from memory still in its caches. Freed
// by another thread, each block went back through the allocator's list of remote frees,
// touched by a second core and reclaimed by its owner later: a stream on 8 threads spent
// a fifth more time in user space.
struct FreeOnPool {
    std::optional<std::size_t> parse_thread;

    void operator()(const ParsedTranscript* parsed) const noexcept {
        ParsePool* pool = built_pool();
        if (pool != nullptr) {
            const std::optional<std::size_t> here = pool->current_thread_index();
            try {
                if (parse_thread && parse_thread != here) {
                    pool->enqueue_on(*parse_thread, [parsed] { delete parsed; });
                    return;
                }
                if (!parse_thread && !here) {
                    pool->enqueue_first([parsed] { delete parsed; });
                    return;
                }
            } catch (...) {
                // No room for the job: freed here instead.
            }
        }
        delete parsed;
    }
};

}  // namespace

std::shared_ptr<const ParsedTranscript> share_freed_on_pool(ParsedTranscript&& parsed,
                                                            std::optional<std::size_t> parse_thread) {
    auto owned = std::make_unique<const ParsedTranscript>(std::move(parsed));
    std::shared_ptr<const ParsedTranscript> shared(owned.get(), FreeOnPool{parse_thread});
    (void)owned.release();
    return shared;
}

struct ParseStream::Shared {
    ParseJobContext jobs;
    mutable std::mutex mutex;
    std::optional<StreamEnd> end;
    bool lost_files_reported = false;
};

ParseStream ParseStream::start(std::vector<ParseItem> items, std::size_t prefetch, EventKeep keep) {
    ParsePool& pool = parse_pool();
    const std::size_t capacity = prefetch == 0 ? 1 : prefetch;
    auto shared = std::make_shared<Shared>();
    ParseJobContext& context = shared->jobs;
    if (keep) context.keep = std::make_shared<const EventKeep>(std::move(keep));
    context.results = std::make_shared<BoundedChannel<StreamedParse>>(capacity);
    context.permits = std::make_shared<BoundedChannel<Permit>>(capacity);
    for (std::size_t i = 0; i < capacity; ++i) (void)context.permits->send(Permit{});

    auto shared_items = std::make_shared<const std::vector<ParseItem>>(std::move(items));
    std::thread([shared_items, shared, &pool]() {
        StreamEnd end;
        try {
            end.tally = scan_sources_parallel(*shared_items, shared->jobs, &pool);
        } catch (...) {
            end.failure = std::current_exception();
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->end = std::move(end);
        }
        // Last: a receiver that sees the end finds the outcome already recorded.
        shared->jobs.results->close_sending();
    }).detach();
    return ParseStream(std::move(shared));
}

ParseStream& ParseStream::operator=(ParseStream&& other) noexcept {
    if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

ParseStream::~ParseStream() { close(); }

void ParseStream::report_lost_files() {
    // A stream its consumer closed ends quietly: nobody is left to hear of what it lost.
    if (shared_->jobs.results->is_closed()) return;
    std::exception_ptr lost;
    {
        // The end is recorded before the sending side closes, so it is here once seen.
        std::lock_guard lock(shared_->mutex);
        if (!shared_->end || shared_->lost_files_reported) return;
        lost = shared_->end->lost_files();
        if (!lost) return;
        shared_->lost_files_reported = true;
    }
    std::rethrow_exception(lost);
}

std::optional<StreamedParse> ParseStream::recv() {
    if (!shared_) return std::nullopt;
    StreamedParse out;
    if (shared_->jobs.results->recv(out) != RecvStatus::message) {
        report_lost_files();
        return std::nullopt;
    }
    (void)shared_->jobs.permits->send(Permit{});
    return out;
}

RecvStatus ParseStream::recv_for(StreamedParse& out, std::chrono::nanoseconds timeout) {
    if (!shared_) return RecvStatus::ended;
    const RecvStatus status = shared_->jobs.results->recv(out, timeout);
    if (status == RecvStatus::message) (void)shared_->jobs.permits->send(Permit{});
    if (status == RecvStatus::ended) report_lost_files();
    return status;
}

std::vector<StreamedParse> ParseStream::recv_many(std::size_t max) {
    std::vector<StreamedParse> out;
    auto first = recv();
    if (!first) return out;
    out.push_back(std::move(*first));
    StreamedParse next;
    while (out.size() < max && shared_->jobs.results->try_recv(next) == RecvStatus::message) {
        (void)shared_->jobs.permits->send(Permit{});
        out.push_back(std::move(next));
    }
    return out;
}

void ParseStream::close() {
    if (!shared_) return;
    // The shared state stays, so that a receive racing with the close sees the end. The
    // permits stay open: each result released here gives its permit back as a taken one
    // would, and the jobs still to come take theirs, find the results closed and give them
    // back, so the remaining files go on one permit at a time to the end of the list.
    const std::size_t released = shared_->jobs.results->close();
    for (std::size_t i = 0; i < released; ++i) (void)shared_->jobs.permits->send(Permit{});
}

std::optional<StreamEnd> ParseStream::end() const {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    return shared_->end;
}

}  // namespace rz::core::parse
