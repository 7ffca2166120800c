// The binary's allocation operators: with mimalloc, C++ allocations (the C++ runtime's
// own out-of-line string members included) come from it, while malloc stays the C
// library's.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/support/allocation.hpp"

namespace {

using namespace rz::core::support;

TEST(Allocation, CppAllocationsGoToTheCoreAllocatorMallocStaysTheCLibrarys) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    auto block = std::make_unique<char[]>(100);
    EXPECT_TRUE(from_core_allocator(block.get()));
    // reserve and append are members the C++ runtime compiles out of line.
    std::string text;
    text.reserve(1000);
    text.append(5000, 'x');
    EXPECT_TRUE(from_core_allocator(text.data()));
    void* raw = std::malloc(64);
    EXPECT_FALSE(from_core_allocator(raw));
    std::free(raw);
    // Memory freed on another thread than the one that took it.
    std::vector<std::string> made(64, std::string(300, 'y'));
    std::thread([&] { made.clear(); made.shrink_to_fit(); }).join();
    EXPECT_TRUE(made.empty());
}

std::size_t resident_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) / 1024;
    }
    return 0;
}

constexpr std::size_t kBlock = 8 << 10;
constexpr std::size_t kBlocks = (std::size_t{256} << 20) / kBlock;

std::vector<std::unique_ptr<char[]>> touched_blocks() {
    std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
    for (auto& b : blocks) {
        b = std::make_unique<char[]>(kBlock);
        std::memset(b.get(), 1, kBlock);
    }
    return blocks;
}

// A thread that freed what it took holds none of it, though it lives on and takes nothing
// more: threads that call in are many, and what each kept would add up.
TEST(Allocation, ALiveThreadKeepsNoPageItFreed) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    const std::size_t before = resident_mib();
    std::mutex m;
    std::condition_variable cv;
    bool freed = false, measured = false;
    std::thread worker([&] {
        {
            auto blocks = touched_blocks();
        }
        std::unique_lock lock(m);
        freed = true;
        cv.notify_all();
        cv.wait(lock, [&] { return measured; });
    });
    std::size_t after = 0;
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return freed; });
        after = resident_mib();
        measured = true;
        cv.notify_all();
    }
    worker.join();
    EXPECT_LT(after, before + 64) << "resident MiB before " << before << ", after " << after;
}

// Blocks a thread took and another freed after it ended come back with the collection.
TEST(Allocation, BlocksOfAnEndedThreadComeBackWhenFreedMemoryIsReturned) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    const std::size_t before = resident_mib();
    std::vector<std::unique_ptr<char[]>> blocks;
    std::thread([&] { blocks = touched_blocks(); }).join();
    const std::size_t held = resident_mib();
    blocks.clear();
    blocks.shrink_to_fit();
    return_freed_memory();
    const std::size_t after = resident_mib();
    EXPECT_GT(held, before + 192);
    EXPECT_LT(after, before + 64) << "resident MiB before " << before << ", held " << held << ", after " << after;
}

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Blocks as a parse leaves them: many small ones and a few of a span each, all touched.
std::vector<std::unique_ptr<char[]>> parse_sized_blocks(std::size_t total) {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t taken = 0; taken < total;) {
        const std::size_t size = blocks.size() % 64 == 0 ? std::size_t{256} << 10 : 200 + blocks.size() % 3000;
        blocks.push_back(std::make_unique<char[]>(size));
        std::memset(blocks.back().get(), 1, size);
        taken += size;
    }
    return blocks;
}

// What a scope freed the next one takes again without a page fault, on whatever thread.
TEST(Allocation, MemoryFreedInAKeptScopeIsReusedWithoutFaults) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    constexpr std::size_t kParse = std::size_t{16} << 20;
    {
        const KeptMemoryScope kept;
        (void)parse_sized_blocks(kParse);
    }
    long faults = 0;
    std::thread([&] {
        const KeptMemoryScope kept;
        // This thread's first two: its own segments are new, and the region's segments it
        // frees come back in another order.
        (void)parse_sized_blocks(kParse);
        (void)parse_sized_blocks(kParse);
        const long before = minor_faults();
        (void)parse_sized_blocks(kParse);
        faults = minor_faults() - before;
    }).join();
    // A fresh 16 MiB in 4 KiB pages would be 4,096 faults.
    EXPECT_LT(faults, 64);
}

long thread_minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// The parse pool's threads each hold the rows of a few files at once, a large one among
// them, while their consumer frees those before: eight of them, all holding more than one
// of the allocator's 32 MiB segments at the same time, take it again without a fault.
TEST(Allocation, EightPoolThreadsEachReuseMoreThanASegmentWithoutFaults) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    constexpr std::size_t kThreads = 8;
    constexpr std::size_t kHeld = std::size_t{40} << 20;
    std::barrier all_hold(static_cast<std::ptrdiff_t>(kThreads));
    std::vector<long> faults(kThreads, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            keep_memory_for_pool_thread();
            const KeptMemoryScope kept;
            // The first round faults its rows in; the second may find the segments freed in
            // another order (one thread's last, part touched, before its first).
            for (int round = 0; round < 3; ++round) {
                const long before = thread_minor_faults();
                auto blocks = parse_sized_blocks(kHeld);
                faults[t] = thread_minor_faults() - before;
                all_hold.arrive_and_wait();
                blocks.clear();
                all_hold.arrive_and_wait();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // A fresh 40 MiB in 4 KiB pages would be 10,240 faults.
    for (std::size_t t = 0; t < kThreads; ++t) EXPECT_LT(faults[t], 256) << "thread " << t;
}

// The kept memory is bounded for the process: threads that each took and freed far more
// inside their scopes, and live on, hold no more than the region together.
TEST(Allocation, KeptMemoryIsBoundedForTheProcess) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    const std::size_t before = resident_mib();
    std::mutex m;
    std::condition_variable cv;
    int freed = 0;
    bool measured = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            {
                const KeptMemoryScope kept;
                (void)parse_sized_blocks(std::size_t{96} << 20);
            }
            std::unique_lock lock(m);
            ++freed;
            cv.notify_all();
            cv.wait(lock, [&] { return measured; });
        });
    }
    std::size_t after = 0;
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return freed == 4; });
        after = resident_mib();
        measured = true;
        cv.notify_all();
    }
    for (auto& t : threads) t.join();
    // The 64 MiB region, and the page of metadata each thread's heap keeps.
    EXPECT_LT(after, before + 64 + 16) << "resident MiB before " << before << ", after " << after;
}

// Blocks larger than the allocator's largest class are mapped for themselves and given
// back when freed.
TEST(Allocation, HugeBlocksAreTheCoreAllocatorsAndGoBackWhenFreed) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    const std::size_t before = resident_mib();
    std::vector<char> grown;
    for (std::size_t i = 0; i < (std::size_t{40} << 20); i += 4096) {
        grown.resize(i + 4096, 'z');
    }
    EXPECT_TRUE(from_core_allocator(grown.data()));
    EXPECT_EQ(grown[12345], 'z');
    auto huge = std::make_unique<char[]>(std::size_t{48} << 20);
    std::memset(huge.get(), 2, std::size_t{48} << 20);
    EXPECT_TRUE(from_core_allocator(huge.get()));
    const std::size_t held = resident_mib();
    huge.reset();
    std::vector<char>().swap(grown);
    const std::size_t after = resident_mib();
    EXPECT_GT(held, before + 64);
    EXPECT_LT(after, before + 16) << "resident MiB before " << before << ", held " << held << ", after " << after;
}

// Polls the resident size until it is under `mib`, for at most 20 seconds; the last reading.
std::size_t resident_mib_once_under(std::size_t mib) {
    std::size_t now = resident_mib();
    for (int i = 0; i < 200 && now >= mib; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = resident_mib();
    }
    return now;
}

// The callers' kept memory goes back once a thread has freed what it took there: no page
// of it stays for good, though the thread lives on and parses no more.
TEST(Allocation, KeptMemoryGoesBackOnceItsBlocksAreFreed) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    return_freed_memory();  // what the tests before left
    const std::size_t before = resident_mib();
    std::vector<std::unique_ptr<char[]>> blocks;
    {
        const KeptMemoryScope kept;
        blocks = parse_sized_blocks(std::size_t{48} << 20);
    }
    const std::size_t held = resident_mib();
    blocks.clear();
    blocks.shrink_to_fit();
    const std::size_t after = resident_mib_once_under(before + 8);
    EXPECT_GT(held, before + 40);
    EXPECT_LT(after, before + 8) << "resident MiB before " << before << ", held " << held << ", after " << after;
}

// The pool's kept memory goes back once its threads fall idle, though their rows were freed
// by another thread and the threads live on.
TEST(Allocation, ThePoolsKeptMemoryGoesBackOnceItsThreadsFallIdle) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    constexpr int kThreads = 4;
    return_freed_memory();  // what the tests before left
    const std::size_t before = resident_mib();
    std::vector<std::vector<std::unique_ptr<char[]>>> parsed(kThreads);
    std::mutex m;
    std::condition_variable cv;
    int made = 0;
    bool freed = false, measured = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            keep_memory_for_pool_thread();
            {
                const KeptMemoryScope kept;
                parsed[t] = parse_sized_blocks(std::size_t{40} << 20);
            }
            std::unique_lock lock(m);
            ++made;
            cv.notify_all();
            cv.wait(lock, [&] { return freed; });
            lock.unlock();
            // As a pool thread does when no job comes: the first collect hands its segments
            // back to the region, a later one its own free spans to the system.
            collect_kept_memory(true);
            collect_kept_memory(true);
            lock.lock();
            cv.wait(lock, [&] { return measured; });
        });
    }
    std::size_t held = 0, after = 0;
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return made == kThreads; });
        held = resident_mib();
        for (auto& blocks : parsed) std::vector<std::unique_ptr<char[]>>().swap(blocks);
        freed = true;
        cv.notify_all();
    }
    after = resident_mib_once_under(before + 16);
    {
        std::lock_guard lock(m);
        measured = true;
        cv.notify_all();
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(held, before + 4 * 36);
    EXPECT_LT(after, before + 16) << "resident MiB before " << before << ", held " << held << ", after " << after;
}

// The C library's large blocks (the libraries' and the host's, not the core's) are mapped
// for themselves, so one freed goes back at once, though blocks still taken lie between.
TEST(Allocation, LargeBlocksOfTheCLibraryGoBackWhenFreed) {
    if (!core_allocator_active()) GTEST_SKIP() << "standard operators in this build (sanitizers)";
    constexpr std::size_t kLarge = 1 << 20;
    const std::size_t before = resident_mib();
    // A large block freed first: with the C library's own rule, blocks up to its size would
    // come from the thread's arena from then on.
    void* first = std::malloc(4 * kLarge);
    std::memset(first, 1, 4 * kLarge);
    std::free(first);
    std::vector<void*> large;
    std::vector<void*> small;
    for (int i = 0; i < 96; ++i) {
        large.push_back(std::malloc(kLarge));
        std::memset(large.back(), 1, kLarge);
        small.push_back(std::malloc(256));
    }
    const std::size_t held = resident_mib();
    for (void* p : large) std::free(p);
    const std::size_t after = resident_mib();
    for (void* p : small) std::free(p);
    EXPECT_GT(held, before + 64);
    EXPECT_LT(after, before + 16) << "resident MiB before " << before << ", held " << held << ", after " << after;
}

}  // namespace
