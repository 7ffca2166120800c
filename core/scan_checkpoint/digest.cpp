#include "core/scan_checkpoint/digest.hpp"


#include "core/support/hash.hpp"

namespace rz::core::scan_checkpoint {

std::uint64_t sip13_digest(std::string_view bytes) {
    // The length and then the bytes, streamed: a line of several MB is never copied.
    char length[8];
    std::uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i, n >>= 8) length[i] = static_cast<char>(n & 0xff);
    support::SipHash13Stream stream;
    stream.update(std::string_view(length, 8));
    stream.update(bytes);
    return stream.digest();
}

std::uint64_t prefix_block_digest(std::string_view block) { return support::siphash13(block); }

}  // namespace rz::core::scan_checkpoint
