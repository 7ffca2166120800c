// The binary's allocation operators: with mimalloc, C++ allocations (the C++ runtime's
// own out-of-line string members included) come from it, while malloc stays the C
// library's.
#include <gtest/gtest.h>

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
