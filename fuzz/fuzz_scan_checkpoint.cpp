// Fuzz target of the scan checkpoint document: any bytes read as a checkpoint must end in
// a record or an error; a record read writes back into text that reads to the same record
// and writes again to the same bytes, and the consistency checks answer without overflow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/scan/checkpoint/records.hpp"
#include "core/scan/checkpoint/validate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace rz::core::scan_checkpoint;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = read_source_record(text);
    if (!record.ok()) return 0;
    const std::string written = write_source_record(*record);
    auto back = read_source_record(written);
    if (!back.ok() || !(*back == *record) || write_source_record(*back) != written) __builtin_trap();
    (void)file_layer_consistent(record->file, record->size);
    if (record->file.index) (void)index_layer_consistent(*record->file.index);
    for (const QueryLayer& q : record->queries) (void)query_layer_consistent(q, record->file, q.reducer.counts.size());
    return 0;
}
