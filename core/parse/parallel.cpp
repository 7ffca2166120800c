// The parse pool (a oneTBB arena whose worker threads carry the pool's names), the
// per-file parse job and the stream that receives its results.
#include "core/parse/parallel.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

namespace rz::core::parse {

// ---- pool ----

namespace {

constexpr std::string_view kThreadNamePrefix = "tc-transcript-parse-";
constexpr std::size_t kOsThreadNameBytes = 15;  // Linux: 16 with the terminating NUL

thread_local std::optional<std::string> t_parse_thread_name;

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
    explicit NamingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }
    void on_scheduler_entry(bool is_worker) override {
        if (!is_worker) return;
        const int slot = tbb::this_task_arena::current_thread_index();
        if (slot < 0) return;
        std::string name = parse_thread_name(static_cast<std::size_t>(slot));
        const std::string os_name = name.substr(0, kOsThreadNameBytes);
        pthread_setname_np(pthread_self(), os_name.c_str());
        t_parse_thread_name = std::move(name);
    }
    void on_scheduler_exit(bool is_worker) override {
        if (is_worker) t_parse_thread_name.reset();
    }
};

}  // namespace

struct ParsePool::Parts {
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
    if (auto requested = parse_unsigned(env)) return *requested;
    const std::size_t online = online_processors < 1 ? 1 : static_cast<std::size_t>(online_processors);
    return std::min<std::size_t>(2 * online, 32);
}

void ParsePool::run(const std::function<void()>& job) { parts_->arena.execute(job); }

tbb::task_arena& ParsePool::arena() { return parts_->arena; }

ParsePool& parse_pool() {
    enum class State { absent, built, poisoned };
    static std::mutex mutex;
    static State state = State::absent;
    static ParsePool* pool = nullptr;
    std::lock_guard lock(mutex);
    if (state == State::built) return *pool;
    if (state == State::poisoned) throw support::InvariantViolation("Lazy instance has previously been poisoned");
    try {
        const std::size_t size = parse_pool_size(std::getenv("RE_ZIZAVEZOZI_PARSE_THREADS"), sysconf(_SC_NPROCESSORS_ONLN));
        auto* built = new ParsePool();
        auto* parts = new ParsePool::Parts();
        if (size > 0) {
            // All slots go to workers; the process-wide worker limit must leave room for them.
            const std::size_t current =
                tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
            if (current < size + 1) parts->workers.emplace(tbb::global_control::max_allowed_parallelism, size + 1);
            parts->arena.initialize(static_cast<int>(size), 0);
        } else {
            parts->arena.initialize(tbb::task_arena::automatic, 0);
        }
        parts->observer.emplace(parts->arena);
        built->size_ = static_cast<std::size_t>(parts->arena.max_concurrency());
        built->parts_ = parts;
        pool = built;
        state = State::built;
        return *pool;
    } catch (const std::exception& e) {
        state = State::poisoned;
        throw support::InvariantViolation(std::string("parse pool builds: ") + e.what());
    }
}

// ---- jobs ----

std::optional<FileBytes> read_whole_file(const std::string& path, int* error_number) {
    int failure = 0;
    std::optional<FileBytes> out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failure = errno;
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            failure = errno;
        } else if (S_ISDIR(st.st_mode)) {
            failure = EISDIR;
        } else {
            // Room for the size seen now plus one byte, so that growth shows as a short read.
            std::size_t room = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
            auto buffer = std::make_unique_for_overwrite<char[]>(room);
            std::size_t filled = 0;
            for (;;) {
                if (filled == room) {
                    auto grown = std::make_unique_for_overwrite<char[]>(room * 2);
                    std::memcpy(grown.get(), buffer.get(), filled);
                    buffer = std::move(grown);
                    room *= 2;
                }
                const ssize_t n = ::read(fd, buffer.get() + filled, room - filled);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    failure = errno;
                    break;
                }
                if (n == 0) break;
                filled += static_cast<std::size_t>(n);
            }
            if (failure == 0) out = FileBytes{std::move(buffer), filled};
        }
        ::close(fd);
    }
    if (!out && error_number) *error_number = failure;
    return out;
}

namespace {

enum class ItemOutcome { sent, unreadable, unparsed, discarded };

ItemOutcome handle_item(const ParseItem& item, const ParseJobContext& context) {
    auto bytes = read_whole_file(item.path);
    if (!bytes) return ItemOutcome::unreadable;
    auto parsed = parse_transcript_bytes(bytes->view());
    bytes.reset();
    if (!parsed.ok()) return ItemOutcome::unparsed;
    ParsedTranscript transcript = std::move(parsed).value();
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
                                tbb::task_arena* arena) {
    // The calling thread takes a permit before it hands a file to the pool, and a sent
    // result keeps its permit until the consumer takes it. Files in flight plus results
    // waiting therefore never exceed the channel's room, so no pool thread ever waits:
    // streams that share the pool cannot starve each other however they are drained.
    std::atomic<std::size_t> sent{0}, unreadable{0}, unparsed{0}, discarded{0};
    std::size_t skipped = 0;
    tbb::task_arena& threads = arena ? *arena : parse_pool().arena();
    tbb::task_group group;
    for (std::size_t i = 0; i < items.size(); ++i) {
        Permit permit;
        if (context.permits->recv(permit) != RecvStatus::message) {
            skipped = items.size() - i;
            break;
        }
        threads.enqueue(group.defer([&, i] {
            const ItemOutcome outcome = handle_item(items[i], context);
            switch (outcome) {
                case ItemOutcome::sent: sent.fetch_add(1, std::memory_order_relaxed); return;
                case ItemOutcome::unreadable: unreadable.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::unparsed: unparsed.fetch_add(1, std::memory_order_relaxed); break;
                case ItemOutcome::discarded: discarded.fetch_add(1, std::memory_order_relaxed); break;
            }
            (void)context.permits->send(Permit{});
        }));
    }
    threads.execute([&] { group.wait(); });
    return ScanTally{sent.load(), unreadable.load(), unparsed.load(), discarded.load(), skipped};
}

// ---- stream ----

ParseStream ParseStream::start(std::vector<ParseItem> items, std::size_t prefetch, EventKeep keep) {
    ParsePool& pool = parse_pool();
    const std::size_t capacity = prefetch == 0 ? 1 : prefetch;
    auto context = std::make_shared<ParseJobContext>();
    if (keep) context->keep = std::make_shared<const EventKeep>(std::move(keep));
    context->results = std::make_shared<BoundedChannel<StreamedParse>>(capacity);
    context->permits = std::make_shared<BoundedChannel<Permit>>(capacity);
    for (std::size_t i = 0; i < capacity; ++i) (void)context->permits->send(Permit{});

    auto shared_items = std::make_shared<const std::vector<ParseItem>>(std::move(items));
    (void)pool;
    std::thread([shared_items, jobs = *context]() {
        try {
            (void)scan_sources_parallel(*shared_items, jobs);
        } catch (...) {
            // Nothing can report from here; the stream still ends instead of hanging.
        }
        jobs.results->close_sending();
    }).detach();
    return ParseStream(std::move(context));
}

ParseStream& ParseStream::operator=(ParseStream&& other) noexcept {
    if (this != &other) {
        close();
        context_ = std::move(other.context_);
    }
    return *this;
}

ParseStream::~ParseStream() { close(); }

std::optional<StreamedParse> ParseStream::recv() {
    if (!context_) return std::nullopt;
    StreamedParse out;
    if (context_->results->recv(out) != RecvStatus::message) return std::nullopt;
    (void)context_->permits->send(Permit{});
    return out;
}

RecvStatus ParseStream::recv_for(StreamedParse& out, std::chrono::nanoseconds timeout) {
    if (!context_) return RecvStatus::ended;
    const RecvStatus status = context_->results->recv(out, timeout);
    if (status == RecvStatus::message) (void)context_->permits->send(Permit{});
    return status;
}

std::vector<StreamedParse> ParseStream::recv_many(std::size_t max) {
    std::vector<StreamedParse> out;
    auto first = recv();
    if (!first) return out;
    out.push_back(std::move(*first));
    StreamedParse next;
    while (out.size() < max && context_->results->try_recv(next) == RecvStatus::message) {
        (void)context_->permits->send(Permit{});
        out.push_back(std::move(next));
    }
    return out;
}

void ParseStream::close() {
    if (!context_) return;
    // The context stays, so that a receive racing with the close sees the end.
    context_->results->close();
    context_->permits->close();
}

}  // namespace rz::core::parse
