// SplitMix64 and the partial Fisher-Yates draw.
#include "core/rng/rng.hpp"

#include <numeric>
#include <utility>

#include "core/support/assert.hpp"
#include "core/support/hash.hpp"

namespace rz::core::rng {

std::uint64_t splitmix64_next(std::uint64_t& state) noexcept {
    // Unsigned wraparound is intended; the mixing below works on a copy, so `state` itself only
    // ever moves by this constant.
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t seed_state_from_text(std::string_view seed) {
    const support::Sha256Digest digest = support::sha256(seed);
    std::uint64_t state = 0;
    // Going from byte 7 down leaves digest[0] in the low eight bits, whatever the host's byte
    // order.
    for (int i = 7; i >= 0; --i) state = (state << 8) | digest[static_cast<std::size_t>(i)];
    return state;
}

std::vector<std::size_t> sample_indices(std::uint64_t& state, std::size_t count, std::size_t n) {
    RZ_ASSERT(n <= count, "sample size is at most the population");
    std::vector<std::size_t> result;
    if (n == 0) return result;
    std::vector<std::size_t> pool(count);
    std::iota(pool.begin(), pool.end(), std::size_t{0});
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Never zero, since i < n <= count, so the remainders below are defined.
        const std::uint64_t range = count - i;
        // The bottom band of outputs that would make some residues more likely.
        const std::uint64_t threshold = (0 - range) % range;
        // For range 6 the threshold is 4: outputs 0 to 3 are redrawn, and the 2^64 - 4 left divide
        // evenly by 6.
        std::uint64_t z = splitmix64_next(state);
        while (z < threshold) z = splitmix64_next(state);
        const std::size_t j = i + static_cast<std::size_t>(z % range);
        // Keeps the undrawn indices in pool[i + 1..], so none repeats: from 0 1 2, j = 2 gives 2 1
        // 0.
        std::swap(pool[i], pool[j]);
        result.push_back(pool[i]);
    }
    return result;
}

}  // namespace rz::core::rng
