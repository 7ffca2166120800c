// The two 64-bit SipHash-1-3 digests (zero key) of scan checkpoints. They differ only in
// whether the length is hashed in front of the bytes, so they carry different names and
// must never stand in for each other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace rz::core::scan_checkpoint {

// The content digest of the scan index: the 8-byte little-endian length, then the bytes.
// Span digests (the line without its line feed), block digests and segment heads.
std::uint64_t sip13_digest(std::string_view bytes);
// The same digest of the parts' bytes one after the other.
std::uint64_t sip13_digest_parts(std::span<const std::string> parts);

// The digest of one 4,194,304-byte block of a file layer's `prefix`: the block's bytes
// alone (each consumed line followed by one line feed), no length in front.
std::uint64_t prefix_block_digest(std::string_view block);

// Blocks of the consumed prefix a file layer digests.
inline constexpr std::uint64_t kPrefixBlockBytes = 4'194'304;

}  // namespace rz::core::scan_checkpoint
