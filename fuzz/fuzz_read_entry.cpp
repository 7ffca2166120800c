// Fuzz target of the stored entry reader: any bytes read as a stored entry must end in an
// entry or an error; an entry read must write back, measure alike in every flavour and
// read again to the same entry and the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/stored_entry.hpp"
#include "core/support/json_writer.hpp"

namespace {

using namespace rz::core;
using support::kU64Max;
using support::LimitedJsonWriter;

std::string write_plain(const model::TranscriptEvent& e) {
    std::string text;
    support::PlainJsonWriter w(text);
    if (!model::stored::write_entry(w, e).ok()) __builtin_trap();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    auto first = model::stored::read_entry(doc);
    if (!first.ok()) {
        if (first.error().message.empty()) __builtin_trap();
        return 0;
    }
    const std::string text = write_plain(*first);

    support::RecordBuffer buf;
    LimitedJsonWriter<support::RecordBuffer> bw(buf, kU64Max);
    if (!model::stored::write_entry_capped(*first, bw).ok() || buf.bytes != text) __builtin_trap();
    support::RecordCounter counter;
    LimitedJsonWriter<support::RecordCounter> cw(counter, kU64Max);
    if (!model::stored::measure_entry(*first, cw).ok() || counter.count != text.size()) __builtin_trap();
    support::OutputCountdown budget(text.size());
    LimitedJsonWriter<support::OutputCountdown> pw(budget, kU64Max);
    if (!model::stored::measure_entry(*first, pw).ok() || budget.remaining != 0) __builtin_trap();
    support::NestedJsonCounter nested;
    LimitedJsonWriter<support::NestedJsonCounter> ew(nested, text.size());
    if (!model::stored::measure_entry(*first, ew).ok() || nested.raw != text.size()) __builtin_trap();

    auto second = model::stored::read_entry(text);
    if (!second.ok() || !(*second == *first) || write_plain(*second) != text) __builtin_trap();
    return 0;
}
