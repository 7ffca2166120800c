// Fuzz target of the projected records a scan index's proj blocks hold: any bytes decode
// to records or to nothing; records decoded encode back to the same bytes and their
// haystacks are measured as long as they are built, under every area combination.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/scan/engine/grep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rz::core::scan;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto records = decode_projected_records(bytes);
    if (!records) return 0;
    std::string again;
    for (const auto& r : *records) encode_projected_record(r, again);
    if (again != bytes) __builtin_trap();
    for (const auto& r : *records)
        for (int mask = 0; mask < 8; ++mask) {
            const rz::core::render::HaystackParts parts{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
            const auto len = projected_haystack_length(r, parts, ~std::uint64_t{0});
            if (!len.ok() || *len != projected_haystack(r, parts).size()) __builtin_trap();
        }
    return 0;
}
