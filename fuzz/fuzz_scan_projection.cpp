// Fuzz target of the projected records a scan index's proj blocks hold: any bytes decode
// to records or to nothing; records decoded encode back to the same bytes and their
// haystacks are measured as long as they are built, under every area combination.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/scan/engine/grep.hpp"
#include "core/scan/index/format.hpp"

namespace {

// The block's record layout written out again from a decoded record: the index writer
// encodes straight from events, so the round trip is checked against this plain form.
void encode_record(const rz::core::scan::ProjectedRecord& r, std::string& out) {
    using rz::core::scan_index::put_u32;
    std::string body(1, static_cast<char>(r.kind));
    for (const auto* list : {&r.tool_use_names, &r.result_ids}) {
        put_u32(body, static_cast<std::uint32_t>(list->size()));
        for (const auto& v : *list) {
            put_u32(body, static_cast<std::uint32_t>(v.size()));
            body += v;
        }
    }
    put_u32(body, static_cast<std::uint32_t>(r.items.size()));
    for (const auto& item : r.items) {
        body += static_cast<char>(item.tag);
        put_u32(body, static_cast<std::uint32_t>(item.text.size()));
        body += item.text;
    }
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rz::core::scan;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto records = decode_projected_records(bytes);
    if (!records) return 0;
    std::string again;
    for (const auto& r : *records) encode_record(r, again);
    if (again != bytes) __builtin_trap();
    for (const auto& r : *records)
        for (int mask = 0; mask < 8; ++mask) {
            const rz::core::render::HaystackParts parts{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
            const auto len = projected_haystack_length(r, parts, ~std::uint64_t{0});
            if (!len.ok() || *len != projected_haystack(r, parts).size()) __builtin_trap();
        }
    return 0;
}
