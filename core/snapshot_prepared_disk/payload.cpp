/*
 * Turns prepared facts into a JSON payload and back, and estimates what they occupy in memory.
 * Writing takes two passes over the same write routine, first into a counter and then into a
 * buffer reserved at the counted size. Reading goes through the record descriptions kPreparedFacts
 * and kOverrideEvent, from a whole payload or from a reader already in use.
 */
#include "core/snapshot_prepared_disk/payload.hpp"

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_prepared_disk {

using support::LimitedJsonWriter;
using support::WriteStatus;

WriteStatus measure_prepared_facts(LimitedJsonWriter<support::RecordCounter>& counter, const PreparedFacts& facts) {
    return write_prepared_facts_to(counter, facts);
}

WriteStatus write_prepared_facts(LimitedJsonWriter<support::OutputBuffer>& writer, const PreparedFacts& facts) {
    return write_prepared_facts_to(writer, facts);
}

std::optional<std::string> write_prepared_facts_payload(const PreparedFacts& facts, std::uint64_t limit) {
    support::RecordCounter counter(limit);
    LimitedJsonWriter<support::RecordCounter> cw(counter, limit);
    // A count that fails, for instance past the limit, ends here with nullopt before any output
    // buffer is reserved.
    if (!measure_prepared_facts(cw, facts).ok()) return std::nullopt;
    support::OutputBuffer buffer;
    buffer.bytes.reserve(counter.count);
    // The limit is now the exact count, so both passes must emit identical bytes for unchanged
    // facts; a difference trips the assertion below.
    LimitedJsonWriter<support::OutputBuffer> w(buffer, counter.count);
    const WriteStatus st = write_prepared_facts(w, facts);
    RZ_ASSERT(st.ok() && buffer.bytes.size() == counter.count, "a counted payload is written at its count");
    return std::move(buffer.bytes);
}

support::Result<PreparedFacts> read_prepared_facts(std::string_view payload) {
    return codec::read_document(payload, kPreparedFacts);
}

support::Result<PreparedFacts> read_prepared_facts(codec::PullReader& r) {
    return codec::read_record(r, kPreparedFacts);
}

support::Result<OverrideEvent> read_override_event(codec::PullReader& r) {
    return codec::read_record(r, kOverrideEvent);
}

// Accounting units, unrelated to the JSON length the other overload counts. Sums saturate instead
// of wrapping, so huge facts never look small. Without override events, inputs estimated at 100
// give 72 + 100 = 172.
std::uint64_t measure_prepared_facts(const PreparedFacts& facts) noexcept {
    using support::saturating_add;
    using support::saturating_mul;
    std::uint64_t n = saturating_add(72, value::estimate_value_bytes(facts.inputs));
    if (facts.override_events) {
        const auto& events = *facts.override_events;
        // Lists are charged by list_slots of their size, not by the size itself; text bytes are
        // added per element.
        n = saturating_add(n, saturating_mul(48, support::list_slots(events.size())));
        for (const OverrideEvent& e : events) {
            n = saturating_add(n, support::text_bytes(e.text));
            n = saturating_add(n, saturating_mul(24, support::list_slots(e.tools.size())));
            for (const std::string& t : e.tools) n = saturating_add(n, support::text_bytes(t));
        }
    }
    return n;
}

}  // namespace rz::core::snapshot_prepared_disk
