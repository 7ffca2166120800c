// The parse pool (a oneTBB arena whose worker threads carry the pool's names), the
// per-file parse job and the stream that receives its results.
#include "core/parse/parallel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "core/support/platform.hpp"

namespace rz::core::parse {

// ---- pool ----

namespace {

constexpr std::string_view kThreadNamePrefix = "tc-transcript-parse-";

thread_local std::optional<std::string> t_parse_thread_name;
thread_local const void* t_pool_parts = nullptr;  // the Parts of the pool this thread serves

std::optional<std::size_t> parse_unsigned(const char* text) {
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

// Names each worker as it enters the arena, by the slot it takes there.
class NamingObserver final : public tbb::task_scheduler_observer {
public:
    NamingObserver(tbb::task_arena& arena, const void* parts) : tbb::task_scheduler_observer(arena), parts_(parts) {
        observe(true);
    }
    ~NamingObserver() override { observe(false); }
    void on_scheduler_entry(bool is_worker) override {
        if (!is_worker) return;
        const int slot = tbb::this_task_arena::current_thread_index();
        if (slot < 0) return;
        std::string name = parse_thread_name(static_cast<std::size_t>(slot));
        (void)support::set_current_thread_name(name);
        t_parse_thread_name = std::move(name);
        t_pool_parts = parts_;
    }
    void on_scheduler_exit(bool is_worker) override {
        if (!is_worker) return;
        t_parse_thread_name.reset();
        t_pool_parts = nullptr;
    }

private:
    const void* parts_;
};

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

struct ParsePool::Parts {
    // Declared in this order so that they go in the reverse one.
    std::optional<tbb::global_control> workers;
    tbb::task_arena arena;
    std::optional<NamingObserver> observer;
};

std::string parse_thread_name(std::size_t index) {
    std::string out(kThreadNamePrefix);
    out += std::to_string(index);
    return out;
}

std::optional<std::string> current_parse_thread_name() { return t_parse_thread_name; }

std::size_t parse_pool_size(const char* env, long online_processors) {
    if (auto requested = parse_unsigned(env)) return std::min(*requested, kMaxParseThreads);
    const std::size_t online = online_processors < 1 ? 1 : static_cast<std::size_t>(online_processors);
    return std::min<std::size_t>(2 * online, kMaxParseThreads);
}

ParsePool::~ParsePool() = default;

std::unique_ptr<ParsePool> ParsePool::build(std::size_t size) {
    RZ_ASSERT(size <= kMaxParseThreads, "a parse pool is asked for at most 32 threads");
    std::unique_ptr<ParsePool> built(new ParsePool());
    built->parts_ = std::make_unique<Parts>();
    Parts& parts = *built->parts_;
    if (size > 0) {
        // Every slot goes to a worker (no slot is kept for callers, which wait outside);
        // the process-wide worker limit must leave room for all of them.
        const std::size_t current = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        if (current < size + 1) parts.workers.emplace(tbb::global_control::max_allowed_parallelism, size + 1);
        parts.arena.initialize(static_cast<int>(size), 0);
    } else {
        parts.arena.initialize(tbb::task_arena::automatic, 0);
    }
    parts.observer.emplace(parts.arena, &parts);
    built->size_ = static_cast<std::size_t>(parts.arena.max_concurrency());
    return built;
}

bool ParsePool::owns_current_thread() const noexcept { return t_pool_parts == parts_.get(); }

void ParsePool::enqueue(std::function<void()> job) { parts_->arena.enqueue(std::move(job)); }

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

ParsePool& parse_pool() {
    enum class State { absent, built, poisoned };
    static std::mutex mutex;
    static State state = State::absent;
    static ParsePool* pool = nullptr;
    std::lock_guard lock(mutex);
    if (state == State::built) return *pool;
    if (state == State::poisoned) throw support::InvariantViolation("Lazy instance has previously been poisoned");
    try {
        const std::size_t size =
            parse_pool_size(std::getenv("RE_ZIZAVEZOZI_PARSE_THREADS"), support::online_processors());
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

// Reads the whole file at `path` into `buffer`, which is grown (never shrunk) to room for
// the size seen at open plus one byte, so that growth shows as a short read. 0 and the
// bytes read, or the errno of the failing call.
int read_file_into(const std::string& path, FileBytes& buffer, std::size_t& room, std::size_t& filled) {
    filled = 0;
    // Non-blocking, so that opening a FIFO does not wait for a writer; the type is checked
    // on the open descriptor, so nothing can be swapped in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    int failure = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        failure = errno;
    } else if (S_ISDIR(st.st_mode)) {
        failure = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        failure = EINVAL;
    } else {
        const std::size_t want = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
        if (room < want || !buffer.data) {
            buffer.data = std::make_unique_for_overwrite<char[]>(want);
            room = want;
        }
        for (;;) {
            if (filled == room) {
                auto grown = std::make_unique_for_overwrite<char[]>(room * 2);
                std::memcpy(grown.get(), buffer.data.get(), filled);
                buffer.data = std::move(grown);
                room *= 2;
            }
            const ssize_t n = ::read(fd, buffer.data.get() + filled, room - filled);
            if (n < 0) {
                if (errno == EINTR) continue;
                failure = errno;
                break;
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return failure;
}

// The buffer a pool thread reads its files into, kept while it is small: the pages of a
// fresh buffer for every file are a large share of a parse's cost, and most transcripts
// fit. A larger file gets a buffer of its own, given back after its parse.
constexpr std::size_t kKeptReadBufferBytes = std::size_t{8} << 20;

struct ReadBuffer {
    FileBytes bytes;
    std::size_t room = 0;
};

thread_local ReadBuffer t_read_buffer;

}  // namespace

std::size_t thread_read_buffer_bytes() noexcept { return t_read_buffer.room; }

FileParse parse_whole_file(const std::string& path) {
    ReadBuffer& buffer = t_read_buffer;
    std::size_t filled = 0;
    FileParse out;
    out.read_error = read_file_into(path, buffer.bytes, buffer.room, filled);
    // The rows own copies of their texts: the buffer is free again once the parse returns,
    // or throws.
    struct GiveBackLarge {
        ReadBuffer& buffer;
        ~GiveBackLarge() {
            if (buffer.room > kKeptReadBufferBytes) buffer = ReadBuffer{};
        }
    } give_back{buffer};
    if (out.read_error == 0)
        out.parsed.emplace(parse_transcript_bytes(std::string_view(buffer.bytes.data.get(), filled)));
    return out;
}

std::optional<FileBytes> read_whole_file(const std::string& path, int* error_number) {
    FileBytes out;
    std::size_t room = 0, filled = 0;
    const int failure = read_file_into(path, out, room, filled);
    if (failure != 0) {
        if (error_number) *error_number = failure;
        return std::nullopt;
    }
    out.size = filled;
    return out;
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
    std::string first_failure;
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
            std::string why;
            try {
                outcome = handle_item(items[i], context);
            } catch (const std::exception& e) {
                why = e.what();
            } catch (...) {
                why = "unknown failure";
            }
            switch (outcome) {
                case ItemOutcome::sent: sent.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::unreadable: unreadable.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::unparsed: unparsed.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::discarded: discarded.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::failed: {
                    if (failed.fetch_add(1, std::memory_order_relaxed) == 0) {
                        std::lock_guard lock(failure_mutex);
                        first_failure = std::move(why);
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
    ScanTally tally{sent.load(), unreadable.load(), unparsed.load(), discarded.load(), skipped, failed.load(), {}};
    tally.first_failure = std::move(first_failure);
    return tally;
}

// ---- stream ----

struct ParseStream::Shared {
    ParseJobContext jobs;
    mutable std::mutex mutex;
    std::optional<StreamEnd> end;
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
        } catch (const std::exception& e) {
            end.failure = e.what();
        } catch (...) {
            end.failure = "unknown failure";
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

std::optional<StreamedParse> ParseStream::recv() {
    if (!shared_) return std::nullopt;
    StreamedParse out;
    if (shared_->jobs.results->recv(out) != RecvStatus::message) return std::nullopt;
    (void)shared_->jobs.permits->send(Permit{});
    return out;
}

RecvStatus ParseStream::recv_for(StreamedParse& out, std::chrono::nanoseconds timeout) {
    if (!shared_) return RecvStatus::ended;
    const RecvStatus status = shared_->jobs.results->recv(out, timeout);
    if (status == RecvStatus::message) (void)shared_->jobs.permits->send(Permit{});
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
    // The shared state stays, so that a receive racing with the close sees the end.
    shared_->jobs.results->close();
    shared_->jobs.permits->close();
}

std::optional<StreamEnd> ParseStream::end() const {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    return shared_->end;
}

}  // namespace rz::core::parse
