// The per-process key of the tables' text hashes.
#include "core/snapshot/ledger/slots.hpp"

#include <random>

namespace rz::core::ledger::detail {

std::uint64_t text_hash_key() {
    static const std::uint64_t key = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    return key;
}

}  // namespace rz::core::ledger::detail
