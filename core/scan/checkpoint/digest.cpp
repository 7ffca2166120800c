// The two checkpoint digests over support's SipHash stream, the length-first one hashing
// the bytes where they lie.
#include "core/scan/checkpoint/digest.hpp"

#include <string_view>

#include "core/support/hash.hpp"

namespace rz::core::scan_checkpoint {

namespace {

// The length comes first, as eight little-endian bytes; the bytes are hashed where they lie
// instead of being copied behind it.
support::SipHash13Stream length_first(std::uint64_t n) {
    char length[8];
    for (char& c : length) {
        c = static_cast<char>(n & 0xff);
        n >>= 8;
    }
    support::SipHash13Stream h;
    h.update(std::string_view(length, sizeof length));
    return h;
}

}  // namespace

std::uint64_t sip13_digest(std::string_view bytes) {
    support::SipHash13Stream h = length_first(bytes.size());
    h.update(bytes);
    return h.digest();
}

std::uint64_t sip13_digest_parts(std::span<const std::string> parts) {
    std::uint64_t n = 0;
    for (const std::string& p : parts) n += p.size();
    support::SipHash13Stream h = length_first(n);
    for (const std::string& p : parts) h.update(p);
    return h.digest();
}

std::uint64_t prefix_block_digest(std::string_view block) { return support::siphash13(block); }

}  // namespace rz::core::scan_checkpoint
