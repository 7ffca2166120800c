// The binary's allocation operators: with mimalloc, C++ allocations (the C++ runtime's
// own out-of-line string members included) come from it, while malloc stays the C
// library's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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

}  // namespace
