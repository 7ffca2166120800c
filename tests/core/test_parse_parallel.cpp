// Parallel per-file parse jobs: the pool's size rule and thread names, the bounded
// channel, and streams over many small files (order, permits, failures, cancellation).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/parse/parallel.hpp"
#include "core/support/platform.hpp"
#include "core/value/value.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::parse;
namespace fs = std::filesystem;

std::string user_line(int i) {
    return R"({"type":"user","uuid":"u)" + std::to_string(i) +
           R"(","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":{"content":"hello"}})";
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/rz-parallel-XXXXXX";
        RZ_ASSERT(mkdtemp(tmpl) != nullptr, "a temporary directory is made");
        root_ = tmpl;
    }
    ~TempDir() { fs::remove_all(root_); }
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string path = (root_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string lines(const std::string& name, int n) const {
        std::string bytes;
        for (int i = 0; i < n; ++i) bytes += user_line(i) + "\n";
        return write(name, bytes);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

std::vector<StreamedParse> drain(ParseStream& stream) {
    std::vector<StreamedParse> out;
    while (auto next = stream.recv()) out.push_back(std::move(*next));
    return out;
}

TEST(ParsePool, SizeRuleAndThreadNames) {
    struct Case {
        const char* env;
        long online;
        std::size_t size;
    };
    const Case cases[] = {
        {"4", 8, 4},      {"+8", 8, 8},    {"0", 8, 0},     {"32", 8, 32},   {"-1", 8, 16}, {"abc", 8, 16},
        {"", 8, 16},      {" 4", 8, 16},   {"4 ", 8, 16},   {"+", 8, 16},    {nullptr, 24, 32},
        {nullptr, 1, 2},  {nullptr, 0, 2}, {nullptr, -1, 2}, {"99999999999999999999999", 3, 6},
        // A request has no upper bound; only the default has one.
        {"33", 8, 33},    {"100", 8, 100}, {"4294967295", 8, 4294967295u}, {"18446744073709551615", 8, SIZE_MAX},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_pool_size(c.env, c.online), c.size) << (c.env ? c.env : "(unset)") << " " << c.online;
    // A size the thread pool cannot count fails the build rather than wrapping.
    EXPECT_THROW(ParsePool::build(SIZE_MAX), std::length_error);
    EXPECT_EQ(parse_thread_name(0), "tc-transcript-parse-0");
    EXPECT_EQ(parse_thread_name(31), "tc-transcript-parse-31");
    EXPECT_FALSE(current_parse_thread_name().has_value());
}

TEST(ParsePool, WorkersCarryTheirNames) {
    ParsePool& pool = parse_pool();
    EXPECT_EQ(&pool, &parse_pool());
    ASSERT_GT(pool.size(), 0u);
    std::mutex mutex;
    std::set<std::string> full, os;
    pool.parallel(256, [&](std::size_t) {
        usleep(200);
        // The caller waits outside: every iteration runs on a pool thread.
        auto name = current_parse_thread_name();
        std::lock_guard lock(mutex);
        full.insert(name.value_or("(not a pool thread)"));
        os.insert(support::current_thread_os_name().value_or("?"));
    });
    ASSERT_FALSE(full.empty());
    for (const std::string& name : full) {
        ASSERT_EQ(name.rfind("tc-transcript-parse-", 0), 0u) << name;
        const std::size_t index = std::stoul(name.substr(20));
        EXPECT_LT(index, pool.size());
        // The OS keeps 15 bytes; the full name is kept here.
        EXPECT_TRUE(os.count(name.substr(0, 15))) << name;
    }
}

TEST(ParsePool, EveryConfiguredWorkerRunsJobs) {
    // Four jobs must be inside at once before any may finish: a pool of four that lent a
    // place to the thread waiting for the jobs would run them on three workers and it.
    auto pool = ParsePool::build(4);
    ASSERT_EQ(pool->size(), 4u);
    TempDir dir;
    std::vector<ParseItem> items;
    for (int i = 0; i < 8; ++i) items.push_back({dir.lines("f" + std::to_string(i), 1), 0});
    std::mutex mutex;
    std::condition_variable all_in;
    int inside = 0, peak = 0;
    std::set<std::string> names;
    auto keep = std::make_shared<const EventKeep>([&](const model::TranscriptEvent&) {
        std::unique_lock lock(mutex);
        names.insert(current_parse_thread_name().value_or("(not a pool thread)"));
        peak = std::max(peak, ++inside);
        all_in.notify_all();
        all_in.wait_for(lock, std::chrono::seconds(3), [&] { return peak >= 4; });
        --inside;
        return true;
    });
    ParseJobContext context;
    context.keep = keep;
    context.results = std::make_shared<BoundedChannel<StreamedParse>>(items.size());
    context.permits = std::make_shared<BoundedChannel<Permit>>(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) ASSERT_TRUE(context.permits->send(Permit{}));
    const ScanTally tally = scan_sources_parallel(items, context, pool.get());
    EXPECT_EQ(tally.sent, items.size());
    EXPECT_EQ(peak, 4);
    EXPECT_EQ(names.size(), 4u);
    for (const std::string& name : names) EXPECT_EQ(name.rfind("tc-transcript-parse-", 0), 0u) << name;
}

// Every index once, from outside the pool and from one of its threads (which takes part and
// runs no other job meanwhile); a throwing index reaches the caller.
TEST(ParsePool, ParallelRunsEveryIndexOnceAndRethrows) {
    auto pool = ParsePool::build(3);
    for (const bool inside : {false, true}) {
        std::vector<std::atomic<int>> runs(200);
        const auto loop = [&] { pool->parallel(runs.size(), [&](std::size_t i) { runs[i] += 1; }); };
        if (inside) pool->parallel(1, [&](std::size_t) { loop(); });
        else loop();
        for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i << " " << inside;
    }
    // Every thread of the pool inside a loop of its own at once: each finishes its loop
    // whoever else is busy.
    std::atomic<int> inner{0};
    pool->parallel(3, [&](std::size_t) { pool->parallel(50, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 150);
    EXPECT_THROW(pool->parallel(8, [](std::size_t i) { if (i == 5) throw std::runtime_error("five"); }),
                 std::runtime_error);
}

// A shared loop is never held up by pool threads busy elsewhere: the caller runs what they
// leave, and a helper that comes free after the loop ended touches nothing of it.
TEST(ParsePool, ShareRunsEveryIndexOnceWhileThePoolIsBusy) {
    auto pool = ParsePool::build(2);
    for (const bool busy : {false, true}) {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        if (busy)
            for (int t = 0; t < 2; ++t) pool->enqueue([released] { released.wait(); });
        std::vector<std::atomic<int>> runs(300);
        pool->share(runs.size(), [&](std::size_t i) { runs[i] += 1; });
        for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i << " " << busy;
        release.set_value();
    }
    std::atomic<int> inner{0};
    pool->parallel(2, [&](std::size_t) { pool->share(40, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 80);
    EXPECT_THROW(pool->share(8, [](std::size_t i) { if (i == 5) throw std::runtime_error("five"); }),
                 std::runtime_error);
}

// A job handed over first runs ahead of those already waiting, the others in their order.
TEST(ParsePool, EnqueueFirstRunsAheadOfWaitingJobs) {
    auto pool = ParsePool::build(1);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    pool->enqueue([released] { released.wait(); });
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> order;
    auto job = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
            done.notify_all();
        };
    };
    pool->enqueue(job("a"));
    pool->enqueue(job("b"));
    pool->enqueue_first(job("first"));
    release.set_value();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b"}));
}

TEST(ParsePool, EnqueueOnRunsEachJobOnItsThreadOnly) {
    auto pool = ParsePool::build(3);
    EXPECT_FALSE(pool->current_thread_index());
    const std::vector<std::size_t> targets{2, 0, 1, 2, 0};
    std::mutex mutex;
    std::vector<std::pair<std::size_t, std::optional<std::size_t>>> seen;
    const ParsePool* threads = pool.get();
    for (std::size_t target : targets)
        pool->enqueue_on(target, [&, target] {
            std::lock_guard lock(mutex);
            seen.emplace_back(target, threads->current_thread_index());
        });
    pool.reset();  // runs every job handed over, then joins
    ASSERT_EQ(seen.size(), targets.size());
    for (const auto& [target, index] : seen) EXPECT_EQ(index, target);
}

TEST(ParseStream, EachFileNamesThePoolThreadThatParsedIt) {
    TempDir dir;
    std::vector<ParseItem> items;
    for (int i = 0; i < 6; ++i) items.push_back({dir.lines("f" + std::to_string(i), 2), 0});
    ParseStream stream = ParseStream::start(items, 3);
    const std::size_t threads = parse_pool().size();
    for (const StreamedParse& file : drain(stream)) {
        ASSERT_TRUE(file.parse_thread) << file.path;
        EXPECT_LT(*file.parse_thread, threads);
    }
}

TEST(BoundedChannel, BoundsEndsAndCloses) {
    BoundedChannel<int> ch(2);
    EXPECT_TRUE(ch.send(1));
    EXPECT_TRUE(ch.send(2));
    int v = 0;
    EXPECT_EQ(ch.recv(v, std::chrono::milliseconds(1)), RecvStatus::message);
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(ch.send(3));
    // Full: a sender waits until a receiver takes one.
    std::thread sender([&] { EXPECT_TRUE(ch.send(4)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ch.recv(v), RecvStatus::message);
    EXPECT_EQ(v, 2);
    sender.join();
    ch.close_sending();
    EXPECT_EQ(ch.recv(v), RecvStatus::message);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(ch.try_recv(v), RecvStatus::message);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(ch.recv(v), RecvStatus::ended);
    EXPECT_EQ(ch.recv(v), RecvStatus::ended);

    BoundedChannel<int> empty(0);  // capacity 0 behaves as 1
    EXPECT_EQ(empty.capacity(), 1u);
    EXPECT_EQ(empty.recv(v, std::chrono::milliseconds(5)), RecvStatus::timed_out);
    EXPECT_EQ(empty.try_recv(v), RecvStatus::timed_out);
    EXPECT_TRUE(empty.send(7));
    std::thread blocked([&] { EXPECT_FALSE(empty.send(8)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    empty.close();  // releases the waiting message and the blocked sender
    blocked.join();
    EXPECT_EQ(empty.recv(v), RecvStatus::ended);
    EXPECT_FALSE(empty.send(9));
}

TEST(ParseStream, EveryReadableFileOnceFailuresSkipped) {
    TempDir dir;
    std::vector<ParseItem> items;
    std::set<std::string> good;
    for (int i = 0; i < 60; ++i) {
        items.push_back({dir.lines("f" + std::to_string(i) + ".jsonl", i % 5), double(i)});
        good.insert(items.back().path);
    }
    items.insert(items.begin() + 3, {(dir.root() / "absent.jsonl").string(), 1.0});
    items.insert(items.begin() + 7, {dir.root().string(), 2.0});  // a directory
    items.insert(items.begin() + 9, {dir.write("bad.jsonl", user_line(0) + "\n{\"uuid\":\"u\"}\n"), 3.0});
    items.push_back({dir.write("empty.jsonl", ""), 4.0});
    good.insert(items.back().path);
    items.push_back({dir.write("codex.jsonl", "{\"type\":\"session_meta\",\"payload\":{}}\n"), 5.0});
    good.insert(items.back().path);

    ParseStream stream = ParseStream::start(items, 3);
    auto results = drain(stream);
    EXPECT_FALSE(stream.recv().has_value());  // ended for ever
    EXPECT_TRUE(stream.recv_many(4).empty());
    std::set<std::string> seen;
    for (const auto& r : results) {
        EXPECT_TRUE(seen.insert(r.path).second) << r.path;
        const std::string name = fs::path(r.path).filename().string();
        if (name == "codex.jsonl") {
            EXPECT_EQ(r.provider, TranscriptProvider::codex);
            EXPECT_EQ(r.mtime, 5.0);
        } else {
            EXPECT_EQ(r.provider, TranscriptProvider::torvane);
        }
        if (name[0] == 'f') {
            EXPECT_EQ(r.rows.size(), std::stoul(name.substr(1)) % 5) << name;
        }
    }
    EXPECT_EQ(seen, good);
}

TEST(ParseStream, FilesLostToFailingJobsEndTheStreamWithTheFirstFailure) {
    // A job that throws (out of memory, a broken invariant) must give its permit back: with
    // one permit, a single lost one would stop the stream for good. Its file is lost, not
    // skipped, so the receive that meets the end rethrows what the job threw, once.
    TempDir dir;
    std::vector<ParseItem> items;
    std::set<std::string> good;
    for (int i = 0; i < 12; ++i) {
        if (i % 3 == 0) {
            std::string line = user_line(i);
            line.replace(line.find("\"u" + std::to_string(i) + "\""), 2 + std::to_string(i).size() + 1, "\"boom\"");
            items.push_back({dir.write("boom" + std::to_string(i), line + "\n"), 0});
        } else {
            items.push_back({dir.lines("f" + std::to_string(i), 1), 0});
            good.insert(items.back().path);
        }
    }
    struct Case {
        std::string why;
        std::function<void()> fail;
        bool closed;  // the consumer leaves once the last good file is in
    };
    auto bad_alloc = [] { throw std::bad_alloc(); };
    auto broken = [] { throw support::InvariantViolation("a job fails only in this test"); };
    const Case cases[] = {
        {"std::bad_alloc", bad_alloc, false},
        {"a job fails only in this test", broken, false},
        {"std::bad_alloc", bad_alloc, true},
    };
    for (const Case& c : cases) {
        // The keep test runs inside the job, so it stands in for any failure there.
        ParseStream stream = ParseStream::start(items, 1, [fail = c.fail](const model::TranscriptEvent& event) {
            const model::EntryMeta* meta = model::meta_of(event);
            if (meta && meta->uuid == "boom") fail();
            return true;
        });
        std::set<std::string> seen;
        StreamedParse next;
        std::string thrown;
        RecvStatus status = RecvStatus::timed_out;
        try {
            while ((status = stream.recv_for(next, std::chrono::seconds(20))) == RecvStatus::message) {
                seen.insert(next.path);
                if (c.closed && seen.size() == good.size()) {
                    // Every failing file came before the last good one: once all are
                    // handled, leave.
                    while (!stream.end()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    stream.close();
                }
            }
        } catch (const std::exception& e) {
            thrown = e.what();
        }
        EXPECT_EQ(seen, good) << c.why;
        if (c.closed) {
            EXPECT_EQ(status, RecvStatus::ended) << c.why;
            EXPECT_EQ(thrown, "") << c.why << ": a stream its consumer left ends quietly";
        } else {
            EXPECT_EQ(thrown, c.why) << "the receive that meets the end rethrows the first failure";
            // Once told, the stream has ended for good.
            EXPECT_EQ(stream.recv_for(next, std::chrono::seconds(20)), RecvStatus::ended) << c.why;
            EXPECT_FALSE(stream.recv().has_value());
            EXPECT_TRUE(stream.recv_many(4).empty());
        }
        const std::optional<StreamEnd> end = stream.end();
        ASSERT_TRUE(end.has_value());
        EXPECT_FALSE(end->failure);
        EXPECT_EQ(end->tally.sent, good.size());
        EXPECT_EQ(end->tally.failed, items.size() - good.size());
        EXPECT_EQ(end->lost_files(), end->tally.first_failure);
        EXPECT_EQ(end->tally.skipped, 0u);
    }
}

TEST(ParseStream, RecvManyRethrowsOnlyWhenItWouldComeBackEmpty) {
    TempDir dir;
    std::vector<ParseItem> items = {{dir.lines("a", 1), 0}, {dir.lines("b", 1), 0}, {dir.lines("c", 2), 0}};
    // The file of two rows fails; the other two are delivered first (one permit, in order).
    ParseStream stream = ParseStream::start(items, 1, [](const model::TranscriptEvent& event) {
        const model::EntryMeta* meta = model::meta_of(event);
        if (meta && meta->uuid == "u1") throw std::bad_alloc();
        return true;
    });
    std::size_t got = 0;
    bool thrown = false;
    for (int calls = 0; calls < 10 && !thrown; ++calls) {
        try {
            const std::size_t now = stream.recv_many(8).size();
            ASSERT_GT(now, 0u) << "a stream that lost a file never ends empty-handed";
            got += now;
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(got, 2u);
    EXPECT_TRUE(stream.recv_many(8).empty());
}

TEST(ReadWholeFile, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    const std::string fifo = (dir.root() / "pipe.jsonl").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading waits for a writer; should it wait, a writer is opened
    // after a while so that the test ends either way.
    auto read = std::async(std::launch::async, [&] {
        int error = 0;
        const bool none = !read_whole_file(fifo, &error).has_value();
        return std::make_pair(none, error);
    });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        FAIL() << "reading a FIFO waited for a writer";
    }
    EXPECT_EQ(read.get(), std::make_pair(true, EINVAL));
    int error = 0;
    EXPECT_FALSE(read_whole_file("/dev/null", &error).has_value());
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(read_whole_file(dir.root().string(), &error).has_value());
    EXPECT_EQ(error, EISDIR);
    const auto bytes = read_whole_file(dir.write("a.jsonl", "abc"), &error);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->view(), "abc");

    // In a stream such files are unreadable ones: skipped, the others delivered.
    std::vector<ParseItem> items{{fifo, 0}, {"/dev/null", 0}, {dir.lines("b.jsonl", 2), 0}};
    ParseStream stream = ParseStream::start(items, 2);
    auto results = drain(stream);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rows.size(), 2u);
    ASSERT_TRUE(stream.end().has_value());
    EXPECT_EQ(stream.end()->tally.unreadable, 2u);
}

TEST(ParsePool, JobsKeepABoundedReadBuffer) {
    TempDir dir;
    auto pool = ParsePool::build(1);  // one thread: every job and the probe run on it
    auto run = [&](const std::vector<ParseItem>& items) {
        ParseJobContext context;
        context.results = std::make_shared<BoundedChannel<StreamedParse>>(items.size());
        context.permits = std::make_shared<BoundedChannel<Permit>>(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) (void)context.permits->send(Permit{});
        const ScanTally tally = scan_sources_parallel(items, context, pool.get());
        EXPECT_EQ(tally.sent, items.size());
        std::size_t held = 0;
        pool->parallel(1, [&](std::size_t) { held = thread_read_buffer_bytes(); });
        return held;
    };
    const std::string small = dir.lines("small.jsonl", 50);
    const std::size_t small_held = run({{small, 0}, {small, 0}});
    EXPECT_GT(small_held, 0u);
    EXPECT_LT(small_held, std::size_t{1} << 20);
    // A file larger than the kept buffer is read through it a window at a time...
    const std::string one = user_line(1) + "\n";
    std::string big;
    while (big.size() < (std::size_t{20} << 20)) big += one;
    const std::size_t big_held = run({{dir.write("big.jsonl", big), 0}});
    EXPECT_GT(big_held, small_held);
    EXPECT_LE(big_held, std::size_t{8} << 20);
    // ...and a line longer than the window grows a buffer that is given back.
    std::string long_line = user_line(2);
    long_line.replace(long_line.find("hello"), 5, std::string(std::size_t{9} << 20, 'x'));
    EXPECT_EQ(run({{dir.write("long.jsonl", user_line(1) + "\n" + long_line + "\n"), 0}}), 0u);
}

// Each file read a few bytes at a time gives exactly the parse of its bytes as a whole:
// lines across windows, lines longer than the window, a missing last line feed, carriage
// returns, blank first lines, a stopping line, a Codex rollout.
TEST(ParseFile, WindowedReadEqualsTheWholeBufferParse) {
    TempDir dir;
    std::string many;
    for (int i = 0; i < 300; ++i) many += user_line(i) + (i % 7 == 0 ? "\r\n" : "\n");
    std::string long_line = user_line(1000);
    long_line.replace(long_line.find("hello"), 5, std::string(20000, 'y'));
    const std::string codex =
        R"({"type":"session_meta","timestamp":"2025-01-02T03:04:05Z","payload":{"id":"c1","cwd":"/w"}})" "\n" +
        std::string(R"({"type":"response_item","timestamp":"2025-01-02T03:04:06Z","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})") +
        "\n";
    const std::string stop = R"({"type":"user","uuid":5,"message":{"content":"x"}})";
    const std::string cases[] = {
        many,
        many.substr(0, many.size() - 1),  // no last line feed
        "\n \n\t\n" + many,
        many + long_line + "\n" + many,
        long_line,
        many + stop + "\n" + many,
        "  \n" + stop,
        codex + codex,
        "",
        "\n\n",
    };
    int n = 0;
    for (const std::string& bytes : cases) {
        const std::string path = dir.write("w" + std::to_string(n++) + ".jsonl", bytes);
        auto whole = parse_transcript_bytes(bytes);
        for (std::size_t window : {std::size_t{1}, std::size_t{97}, std::size_t{4096}, std::size_t{1} << 20}) {
            FileParse file = parse_file_in_windows(path, window);
            ASSERT_EQ(file.read_error, 0);
            ASSERT_TRUE(file.parsed.has_value());
            const auto& got = *file.parsed;
            ASSERT_EQ(got.ok(), whole.ok()) << path << " window " << window;
            if (!whole.ok()) {
                EXPECT_EQ(got.error().message, whole.error().message);
                continue;
            }
            EXPECT_EQ(got->provider, whole->provider);
            EXPECT_TRUE(got->events == whole->events) << path << " window " << window;
        }
    }
    // The table is not vacuous: the plain file has its rows, the rollout is read as one.
    EXPECT_EQ((*parse_file_in_windows((dir.root() / "w0.jsonl").string(), 97).parsed)->events.size(), 300u);
    EXPECT_EQ((*parse_file_in_windows((dir.root() / "w7.jsonl").string(), 97).parsed)->provider,
              TranscriptProvider::codex);
    EXPECT_EQ(parse_file_in_windows((dir.root() / "absent.jsonl").string(), 64).read_error, ENOENT);
}

TEST(ParseDriver, HugeLineLeavesNoHugeBuffersBehind) {
    // A line of 24 MB grows the thread's parse buffers; the parse gives them back.
    std::string line = user_line(0);
    line.replace(line.find("hello"), 5, std::string(24u << 20, 'x'));
    const std::string bytes = line + "\n" + user_line(1) + "\n";
    auto parsed = parse_transcript_bytes(bytes);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->events.size(), 2u);
    EXPECT_LE(value::thread_parse_buffer_bytes(), value::kKeptParseBufferBytes);
    // So does a kept value of millions of elements, built on stacks of its own.
    std::string wide = user_line(3);
    // "[0" and then ",0" for each of the 3 Mi more elements, doubled up rather than appended
    // one at a time.
    std::string elements = ",0";
    while (elements.size() < (std::size_t{6} << 20)) elements += elements;
    elements = "[0" + elements.substr(0, std::size_t{6} << 20);
    wide.insert(wide.size() - 1, ",\"mcpMeta\":" + elements + "]");
    auto kept = parse_transcript_bytes(wide + "\n");
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(kept->events.size(), 1u);
    EXPECT_LE(value::thread_parse_buffer_bytes(), value::kKeptParseBufferBytes);
    // Small lines keep their buffers: nothing is given back that the next file would want.
    auto small = parse_transcript_bytes(user_line(2) + "\n");
    ASSERT_TRUE(small.ok());
    EXPECT_GT(value::thread_parse_buffer_bytes(), 0u);
}

TEST(ParseStream, FilterDroppingEverythingStillSendsEachFile) {
    TempDir dir;
    std::vector<ParseItem> items{{dir.lines("a.jsonl", 3), 0}, {dir.lines("b.jsonl", 2), 0}};
    ParseStream stream = ParseStream::start(items, 0, [](const model::TranscriptEvent&) { return false; });
    auto results = drain(stream);
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_TRUE(r.rows.empty());

    std::vector<ParseItem> none;
    ParseStream empty = ParseStream::start(none, 1);
    EXPECT_FALSE(empty.recv().has_value());
}

TEST(ParseStream, PermitsBoundFilesInFlight) {
    TempDir dir;
    std::vector<ParseItem> items;
    for (int i = 0; i < 24; ++i) items.push_back({dir.lines("f" + std::to_string(i), 2), 0});
    for (std::size_t prefetch : {0u, 1u, 3u}) {
        std::atomic<int> active{0}, peak{0};
        // The keep test runs between taking a permit and sending the result.
        auto keep = [&](const model::TranscriptEvent&) {
            const int now = ++active;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --active;
            return true;
        };
        ParseStream stream = ParseStream::start(items, prefetch, keep);
        // A slow consumer: results wait in the channel, holding back the jobs.
        std::size_t n = 0;
        while (auto r = stream.recv()) {
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(n, items.size());
        EXPECT_LE(peak.load(), int(prefetch == 0 ? 1 : prefetch)) << prefetch;
        EXPECT_GE(peak.load(), 1);
    }
}

TEST(ParseStream, ResultsArriveAsFilesFinish) {
    TempDir dir;
    std::vector<ParseItem> items{{dir.lines("big.jsonl", 60000), 0}};
    for (int i = 0; i < 8; ++i) items.push_back({dir.lines("s" + std::to_string(i), 1), 0});
    ParseStream stream = ParseStream::start(items, 4);
    auto first = stream.recv_many(100);
    ASSERT_FALSE(first.empty());
    EXPECT_NE(fs::path(first.front().path).filename(), "big.jsonl");
    auto rest = drain(stream);
    EXPECT_EQ(first.size() + rest.size(), items.size());
}

TEST(ParseStream, RecvManyAndTimeout) {
    TempDir dir;
    std::vector<ParseItem> items;
    for (int i = 0; i < 5; ++i) items.push_back({dir.lines("f" + std::to_string(i), 1), 0});
    ParseStream stream = ParseStream::start(items, 5);
    auto one = stream.recv_many(0);
    EXPECT_EQ(one.size(), 1u);
    std::size_t total = one.size();
    for (;;) {
        auto batch = stream.recv_many(2);
        if (batch.empty()) break;
        EXPECT_LE(batch.size(), 2u);
        total += batch.size();
    }
    EXPECT_EQ(total, 5u);
    StreamedParse out;
    EXPECT_EQ(stream.recv_for(out, std::chrono::milliseconds(1)), RecvStatus::ended);
}

TEST(ParseStream, ClosingLeavesTheRemainingFilesReadOnePermitAtATime) {
    TempDir dir;
    std::vector<ParseItem> items;
    for (int i = 0; i < 200; ++i) items.push_back({dir.lines("f" + std::to_string(i), 3), 0});
    items.push_back({(dir.root() / "absent.jsonl").string(), 0});
    for (bool dropped : {false, true}) {
        struct Counts {
            std::atomic<int> rows{0}, active{0}, peak{0};
        };
        // Shared with the jobs, which may outlive this iteration.
        const auto counts = std::make_shared<Counts>();
        std::atomic<int>& rows = counts->rows;
        std::atomic<int>& peak = counts->peak;
        // Runs between a job's permit and its send: counts the rows parsed and the jobs at once.
        auto keep = [counts](const model::TranscriptEvent&) {
            const int now = ++counts->active;
            for (int seen = counts->peak.load(); now > seen && !counts->peak.compare_exchange_weak(seen, now);) {
            }
            --counts->active;
            ++counts->rows;
            return true;
        };
        std::optional<StreamEnd> end;
        {
            ParseStream stream = ParseStream::start(items, 2, keep);
            ASSERT_TRUE(stream.recv().has_value());
            if (!dropped) {
                stream.close();
                EXPECT_FALSE(stream.recv().has_value());
                // The outcome is still recorded once the last file is handled.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!(end = stream.end()) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ASSERT_TRUE(end.has_value());
            }
        }
        if (dropped) {
            // Nothing is left to ask: the rows parsed show that every file was.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (rows.load() < 600 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
            EXPECT_EQ(end->tally.skipped, 0u);
            EXPECT_EQ(end->tally.unreadable, 1u);
            EXPECT_EQ(end->tally.sent + end->tally.discarded, 200u);
            EXPECT_GE(end->tally.discarded, 190u);
        }
        EXPECT_EQ(rows.load(), 600) << dropped;
        EXPECT_LE(peak.load(), 2) << dropped;
    }
}

}  // namespace

namespace {

// Results come back in index order whatever order jobs finish in; the window bounds the
// small jobs ahead, their weight while they run and the number of large ones beside them,
// which start first; a failing job or take stops the map and is rethrown after the jobs in
// flight end.
TEST(MapOrdered, OrderWindowAndFailures) {
    auto pool = ParsePool::build(4);
    for (const OrderedWindow window :
         {OrderedWindow{1, 1000, 2}, OrderedWindow{3, 1000, 2}, OrderedWindow{8, 40, 1}, OrderedWindow{8, 40, 2}}) {
        std::vector<std::uint64_t> weights(40, 10);
        weights[5] = weights[6] = weights[37] = 500;  // large under every budget here
        std::mutex mutex;
        std::uint64_t small_weight = 0, peak_small = 0;
        std::size_t running = 0, peak = 0, large = 0, peak_large = 0;
        std::vector<std::size_t> taken;
        map_ordered<std::size_t>(
            weights, window,
            [&](std::size_t i) {
                const bool is_large = weights[i] == 500;
                {
                    std::lock_guard lock(mutex);
                    if (is_large) peak_large = std::max(peak_large, ++large);
                    else peak_small = std::max(peak_small, small_weight += weights[i]);
                    peak = std::max(peak, ++running);
                }
                // Later indexes finish first; the large ones take longest.
                std::this_thread::sleep_for(std::chrono::microseconds(is_large ? 3000 : i % 4 == 0 ? 800 : 200));
                std::lock_guard lock(mutex);
                if (is_large) --large;
                else small_weight -= weights[i];
                --running;
                return i * 2;
            },
            [&](std::size_t i, std::size_t r) {
                EXPECT_EQ(r, i * 2);
                taken.push_back(i);
            },
            pool.get());
        ASSERT_EQ(taken.size(), weights.size());
        for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
        EXPECT_LE(peak, window.jobs + window.large_jobs);
        EXPECT_LE(peak_small, window.bytes);
        EXPECT_LE(peak_large, window.large_jobs);
        if (window.jobs == 8) {
            EXPECT_LE(peak, window.large_jobs + 4);  // 40 bytes: four small jobs
        }
    }

    {
        // A large file last in the order is handed out first: the small jobs, each waiting
        // for it to begin, never wait out their timeout.
        auto wide = ParsePool::build(8);
        std::vector<std::uint64_t> sizes(10, 1);
        sizes.push_back(4000);
        std::mutex gate_mutex;
        std::condition_variable gate;
        bool large_began = false;
        std::atomic<int> timed_out{0};
        map_ordered<int>(
            sizes, {2, 1000, 1},
            [&](std::size_t i) {
                std::unique_lock lock(gate_mutex);
                if (sizes[i] > 1) {
                    large_began = true;
                    gate.notify_all();
                } else if (!gate.wait_for(lock, std::chrono::seconds(2), [&] { return large_began; })) {
                    ++timed_out;
                }
                return 0;
            },
            [](std::size_t, int) {}, wide.get());
        EXPECT_EQ(timed_out.load(), 0);
    }

    std::vector<std::uint64_t> weights(20, 1);
    std::atomic<int> started{0};
    std::vector<std::size_t> taken;
    EXPECT_THROW(map_ordered<int>(
                     weights, {4, 100},
                     [&](std::size_t i) {
                         ++started;
                         if (i == 6) throw std::runtime_error("job six");
                         return 0;
                     },
                     [&](std::size_t i, int) { taken.push_back(i); }, pool.get()),
                 std::runtime_error);
    EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_LT(started.load(), 20);
    EXPECT_THROW(map_ordered<int>(
                     weights, {4, 100}, [](std::size_t) { return 0; },
                     [](std::size_t i, int) {
                         if (i == 2) throw std::logic_error("take two");
                     },
                     pool.get()),
                 std::logic_error);
    map_ordered<int>(
        std::span<const std::uint64_t>(), {}, [](std::size_t) { return 0; },
        [](std::size_t, int) { ADD_FAILURE(); }, pool.get());
}

}  // namespace
