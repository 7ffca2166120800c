// The seeded random source: SplitMix64 against its published reference outputs, the seed
// state against Python's hashlib, and the draw's edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "core/rng/rng.hpp"
#include "tests/core/oracle_fixture.hpp"

namespace rz::core::rng {
namespace {

TEST(RngSplitMix64, PublishedReferenceOutputs) {
    // The outputs of the reference implementation from the state 1234567.
    std::uint64_t state = 1234567;
    const std::uint64_t want[] = {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL,
                                  4593380528125082431ULL, 16408922859458223821ULL};
    for (std::uint64_t w : want) EXPECT_EQ(splitmix64_next(state), w);
    std::uint64_t zero = 0;
    EXPECT_EQ(splitmix64_next(zero), 0xe220a8397b1dcdafULL);
}

TEST(RngSeed, FirstEightDigestBytesLittleEndian) {
    auto py = test::run_python(
        "import hashlib\n"
        "for s in ['abc', '', 'seed:session-1', 'd\\u00e9j\\u00e0']:\n"
        "    print(int.from_bytes(hashlib.sha256(s.encode()).digest()[:8], 'little'))");
    if (!py) GTEST_SKIP() << "python3 not available";
    const char* seeds[] = {"abc", "", "seed:session-1", "d\xC3\xA9j\xC3\xA0"};
    std::string want;
    for (const char* s : seeds) want += std::to_string(seed_state_from_text(s)) + "\n";
    EXPECT_EQ(*py, want);
}

TEST(RngSampleIndices, DrawsAndEdges) {
    std::uint64_t state = seed_state_from_text("abc");
    EXPECT_EQ(sample_indices(state, 10, 3), (std::vector<std::size_t>{4, 6, 9}));

    // Nothing drawn consumes nothing, even from an empty population.
    for (std::size_t count : {0, 5}) {
        std::uint64_t s = 42;
        EXPECT_TRUE(sample_indices(s, count, 0).empty());
        EXPECT_EQ(s, 42u);
    }
    // A full draw is a permutation, and its last step (range 1) still takes one output.
    std::uint64_t full = 7, stepped = 7;
    std::vector<std::size_t> perm = sample_indices(full, 6, 6);
    std::sort(perm.begin(), perm.end());
    std::vector<std::size_t> iota(6);
    std::iota(iota.begin(), iota.end(), 0);
    EXPECT_EQ(perm, iota);
    // One output a step: the thresholds of ranges 6 to 1 are below 16, which no output here meets.
    for (int i = 0; i < 6; ++i) (void)splitmix64_next(stepped);
    EXPECT_EQ(full, stepped);

    // The state carries on: two draws of 2 from one state differ from restarting it.
    std::uint64_t a = 99, b = 99;
    auto first = sample_indices(a, 100, 2);
    auto second = sample_indices(a, 100, 2);
    EXPECT_EQ(first, sample_indices(b, 100, 2));
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace rz::core::rng
