// Fuzzes the bounded writers: for any JSON text and any limits, writing and counting the
// value (and the raw bytes as a string) take the same bytes and stop at the same piece.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/value.hpp"
#include "core/value/value_writer.hpp"

namespace {
using namespace rz::core::support;
namespace v = rz::core::value;

void check(bool cond) {
    if (!cond) std::abort();
}

template <class Emit>
void compare(Emit emit, std::uint64_t remaining, std::uint64_t ceiling) {
    RecordBuffer rec(ceiling);
    LimitedJsonWriter wr(rec, remaining);
    const WriteStatus s_rec = emit(wr);
    RecordCounter counter(ceiling);
    LimitedJsonWriter wc(counter, remaining);
    const WriteStatus s_cnt = emit(wc);
    check(s_rec == s_cnt);
    check(counter.count == rec.bytes.size());
    check(wr.remaining() == wc.remaining());
    check(rec.bytes.size() <= ceiling && remaining - wr.remaining() == rec.bytes.size());
    // The budget-only sinks agree with a buffer under the budget alone.
    RecordBuffer budget_only;
    LimitedJsonWriter wb(budget_only, remaining);
    const WriteStatus s_b = emit(wb);
    NestedJsonCounter nested;
    LimitedJsonWriter wn(nested, remaining);
    check(emit(wn) == s_b);
    check(nested.raw == budget_only.bytes.size());
    check(nested.escaped == json_string_length(budget_only.bytes, false));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint64_t remaining = data[0] == 0xFF ? kU64Max : data[0] * 4u;
    const std::uint64_t ceiling = data[1] == 0xFF ? kU64Max : data[1] * 4u;
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    compare([&](auto& w) { return write_json_string(w, text, true); }, remaining, ceiling);

    if (auto value = v::parse_json_text(text)) {
        compare([&](auto& w) { return v::write_json_value(w, *value); }, remaining, ceiling);
        std::string full;
        PlainJsonWriter p(full);
        (void)v::write_json_value(p, *value);
        // The compact text reads back as an equal value.
        auto again = v::parse_json_text(full);
        check(again.has_value() && *again == *value);
    }
    return 0;
}
