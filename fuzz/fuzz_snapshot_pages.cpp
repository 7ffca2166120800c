// Fuzz target of the snapshot page decoders: the bytes, cut at line feeds into record
// texts, are decoded as a page of the schema the first byte picks; every decoded record
// must write back into text that reads to the same record, counted as long as written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/snapshot/records/pages.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/support/json_writer.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::snapshot_records;

// Puts arbitrary bytes through the page decoder and holds whatever it accepts to a round trip. The
// entry point turns the input into a schema and a list of texts, and std::visit then passes the
// decoded records to this function with the spec of their type. A page the decoder rejects ends
// the run quietly, so a trap here concerns a record that was already accepted. The record is
// written twice, into a string and into a counter with the limit at its maximum, and the string is
// read back for comparison.
template <class Spec>
void round_trip(const Spec& spec, const typename Spec::value_type& record) {
    std::string text;
    support::PlainJsonWriter w(text);
    if (!write_owned(w, spec, record).ok()) __builtin_trap();
    support::RecordCounter counter;
    support::LimitedJsonWriter<support::RecordCounter> cw(counter, support::kU64Max);
    if (!write_owned(cw, spec, record).ok() || counter.count != text.size()) __builtin_trap();
    auto back = codec::read_document(text, spec);
    if (!back.ok() || !(*back == record)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view schemas[] = {kEventSchema,        kTurnSchema,           kToolUseSchema, kFileRefSchema,
                                        kSidechainSchema,    kMiningSignalSchema,   kPredicateInputsSchema};
    // The modulo maps any first byte to one of the seven schemas: byte 9 gives index 2,
    // kToolUseSchema.
    const std::string_view schema = schemas[data[0] % std::size(schemas)];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string_view> texts;
    // The bound is inclusive, so a final empty text is kept: "a\n" gives "a" and "", and no bytes
    // at all give one empty text. When no line feed is left, min turns npos into the size, and end
    // + 1 then ends the loop.
    for (std::size_t start = 0; start <= bytes.size();) {
        const std::size_t end = std::min(bytes.find('\n', start), bytes.size());
        texts.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    auto page = read_projection_page(schema, texts, support::kU64Max);
    if (!page.ok()) return 0;
    std::visit(
        [](const auto& records) {
            for (const auto& r : records) {
                using T = std::decay_t<decltype(r)>;
                // Only the branch for the element's own type is instantiated, which pairs each
                // spec with its value_type at compile time.
                if constexpr (std::is_same_v<T, EventRecord>) round_trip(kEventRecord, r);
                else if constexpr (std::is_same_v<T, TurnRecord>) round_trip(kTurnRecord, r);
                else if constexpr (std::is_same_v<T, ToolUseRecord>) round_trip(kToolUseRecord, r);
                else if constexpr (std::is_same_v<T, FileRefRecord>) round_trip(kFileRefRecord, r);
                else if constexpr (std::is_same_v<T, SidechainRecord>) round_trip(kSidechainRecord, r);
                else if constexpr (std::is_same_v<T, PredicateInputsRecord>) round_trip(kPredicateInputsRecord, r);
            }
        },
        *page);
    return 0;
}
