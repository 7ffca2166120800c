// Fuzz target of the prepared-facts entry-file reader: any bytes, checked against the row
// their own header claims (so that the digests can match), end in facts or in absence; facts
// are only ever read from a file whose every header field checks out, and such a file
// written again from its facts reads back to the same facts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/snapshot/prepared/entry.hpp"

using namespace rz::core;
using namespace rz::core::snapshot_prepared;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)parse_reuse_entry_name(bytes);
    const auto header = parse_entry_header(bytes);
    if (!header) {
        if (read_entry_bytes(bytes, size, 0, support::Sha256Digest{})) __builtin_trap();
        return 0;
    }
    auto facts = read_entry_bytes(bytes, size, header->accounted, header->entry_digest);
    if (!facts) return 0;
    if (header->payload_length != size - kHeaderBytes ||
        header->payload_digest != payload_digest(header->accounted, bytes.substr(kHeaderBytes)))
        __builtin_trap();
    // A row of another size or accounted value never reads these bytes as facts.
    if (read_entry_bytes(bytes, size + 1, header->accounted, header->entry_digest) ||
        read_entry_bytes(bytes, size, header->accounted + 1, header->entry_digest))
        __builtin_trap();
    auto payload = snapshot_records::write_prepared_facts_payload(*facts, 1u << 30);
    if (!payload) __builtin_trap();
    const std::string again =
        encode_entry_header(make_entry_header(header->entry_digest, header->accounted, *payload)) + *payload;
    auto back = read_entry_bytes(again, again.size(), header->accounted, header->entry_digest);
    if (!back || !(*back == *facts)) __builtin_trap();
    return 0;
}
