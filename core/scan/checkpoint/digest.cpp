#include "core/scan/checkpoint/digest.hpp"

#include <string_view>

#include "core/support/hash.hpp"

namespace rz::core::scan_checkpoint {

std::uint64_t sip13_digest(std::string_view bytes) {
    // The length comes first, as eight little-endian bytes; the bytes are hashed where they
    // lie instead of being copied behind it.
    char length[8];
    std::uint64_t n = bytes.size();
    for (char& c : length) {
        c = static_cast<char>(n & 0xff);
        n >>= 8;
    }
    support::SipHash13Stream h;
    h.update(std::string_view(length, sizeof length));
    h.update(bytes);
    return h.digest();
}

std::uint64_t prefix_block_digest(std::string_view block) { return support::siphash13(block); }

}  // namespace rz::core::scan_checkpoint
