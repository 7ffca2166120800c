// The seeded random source of the sampling code: the SplitMix64 generator, the initial
// state a seed text gives, and a partial Fisher-Yates draw of distinct indices. Every
// step is fixed to the bit, so the same seed gives the same draw on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rz::core::rng {

// One SplitMix64 output; advances `state`.
std::uint64_t splitmix64_next(std::uint64_t& state) noexcept;

// The first eight bytes of the SHA-256 digest of the text, read little-endian.
std::uint64_t seed_state_from_text(std::string_view seed);

// `n` distinct indices below `count` in draw order (requires n <= count). Each draw
// rejects the outputs below (2^64 - range) mod range, so no index is favoured; every
// output taken, rejected ones included, advances `state`.
std::vector<std::size_t> sample_indices(std::uint64_t& state, std::size_t count, std::size_t n);

}  // namespace rz::core::rng
