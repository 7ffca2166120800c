#include "core/scan/checkpoint/digest.hpp"

#include <string>

#include "core/support/hash.hpp"

namespace rz::core::scan_checkpoint {

std::uint64_t sip13_digest(std::string_view bytes) {
    std::string message;
    message.reserve(8 + bytes.size());
    std::uint64_t n = bytes.size();
    for (int i = 0; i < 8; ++i, n >>= 8) message.push_back(static_cast<char>(n & 0xff));
    message.append(bytes);
    return support::siphash13(message);
}

std::uint64_t prefix_block_digest(std::string_view block) { return support::siphash13(block); }

}  // namespace rz::core::scan_checkpoint
