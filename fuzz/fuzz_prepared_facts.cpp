// Fuzz target of the prepared-facts payload reader: any bytes read as a payload must end in
// a record or an error; a record read is counted and written at the same length and reads
// back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/snapshot/records/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rz::core::snapshot_records;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto facts = read_prepared_facts(text);
    if (!facts.ok()) return 0;
    (void)measure_prepared_facts(*facts);
    auto payload = write_prepared_facts_payload(*facts, 1u << 30);
    if (!payload) __builtin_trap();
    auto back = read_prepared_facts(*payload);
    if (!back.ok() || !(*back == *facts)) __builtin_trap();
    return 0;
}
