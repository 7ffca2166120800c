// Fuzz target of the stored tool-call reader: any bytes read as a stored call must end in a
// call or an error with a message; a call read must write back, measure exactly, read again
// to an equal call and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/codec/reader.hpp"
#include "core/support/json_writer.hpp"
#include "core/toolcall/stored.hpp"

namespace stored = rz::core::toolcall::stored;
namespace support = rz::core::support;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);

    // Inside a larger record, with a small nesting budget as well as the document's own.
    for (const std::uint32_t budget : {2u, rz::core::codec::kDocumentNestingBudget}) {
        rz::core::codec::PullReader r(doc, budget);
        auto call = stored::read_tool_call(r);
        if (!call.ok() && call.error().message.empty()) __builtin_trap();
    }

    auto first = stored::read_tool_call(doc);
    if (!first.ok()) {
        if (first.error().message.empty()) __builtin_trap();
        return 0;
    }
    std::string text;
    stored::buffer_tool_call_json(*first, text);

    support::RecordCounter counter;
    support::LimitedJsonWriter cw(counter, support::kU64Max);
    if (!stored::measure_tool_call_json(*first, cw).ok() || counter.count != text.size()) __builtin_trap();

    // One byte short of the form: both capped flavours refuse, at the same piece.
    if (!text.empty()) {
        support::RecordBuffer buf;
        support::LimitedJsonWriter bw(buf, text.size() - 1);
        support::RecordCounter short_counter;
        support::LimitedJsonWriter sw(short_counter, text.size() - 1);
        const auto written = stored::write_tool_call_json(*first, bw);
        if (written.ok() || written != stored::measure_tool_call_json(*first, sw)) __builtin_trap();
        if (buf.bytes.size() != short_counter.count || text.compare(0, buf.bytes.size(), buf.bytes) != 0)
            __builtin_trap();
    }

    auto second = stored::read_tool_call(text);
    if (!second.ok() || !(*second == *first)) __builtin_trap();
    std::string again;
    stored::buffer_tool_call_json(*second, again);
    if (again != text) __builtin_trap();
    return 0;
}
