// A prepared-facts payload counted, then written into exactly its counted size, read back
// leniently and priced again.
#include "core/snapshot/records/payload.hpp"

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_records {

using support::LimitedJsonWriter;
using support::WriteStatus;

// Turns prepared facts into payload text and back, and works out what a record costs in memory.
// Counting and writing run the same template over different sinks, so the count predicts the
// written length. Reading goes through the record table, which hands each override event back to
// visit_override_event. Reading does not price: price_prepared_facts is a separate step that works
// from the record's contents.
WriteStatus count_prepared_facts(LimitedJsonWriter<support::RecordCounter>& counter, const PreparedFacts& facts) {
    return write_prepared_facts_to(counter, facts);
}

WriteStatus write_prepared_facts(LimitedJsonWriter<support::OutputBuffer>& writer, const PreparedFacts& facts) {
    return write_prepared_facts_to(writer, facts);
}

std::optional<std::string> write_prepared_facts_payload(const PreparedFacts& facts, std::uint64_t limit) {
    support::RecordCounter counter(limit);
    LimitedJsonWriter<support::RecordCounter> cw(counter, limit);
    // A payload over the limit ends here, before any output memory is reserved.
    if (!count_prepared_facts(cw, facts).ok()) return std::nullopt;
    support::OutputBuffer buffer;
    buffer.bytes.reserve(counter.count);
    // The counted size becomes the write limit, so a second pass that ran longer would fail and
    // trip the assertion.
    LimitedJsonWriter<support::OutputBuffer> w(buffer, counter.count);
    const WriteStatus st = write_prepared_facts(w, facts);
    RZ_ASSERT(st.ok() && buffer.bytes.size() == counter.count, "a counted payload is written at its count");
    // The bytes are a member of a local, which a plain return would copy, hence the explicit move.
    return std::move(buffer.bytes);
}

support::Result<PreparedFacts> read_prepared_facts(std::string_view payload) {
    return codec::read_document_with(payload, visit_prepared_facts);
}

support::Result<OverrideEvent> visit_override_event(codec::PullReader& r) {
    return codec::read_record(r, kOverrideEvent);
}

support::Status<> OverrideEventKind::read(codec::PullReader& r, const codec::Family&, OverrideEvent& out) const {
    out = RZ_TRY(visit_override_event(r));
    return support::Unit{};
}

support::Result<PreparedFacts> visit_prepared_facts(codec::PullReader& r) {
    // The stored form is an object: the codec's positional array form of a record is no
    // payload this system writes, so it is refused with the reader's type error.
    if (r.peek_nonblank() != '{') return r.invalid_type(kPreparedFacts.expectation());
    return codec::read_record(r, kPreparedFacts);
}

support::ByteEstimate prepared_facts_estimate(std::uint64_t inputs_bytes,
                                             const std::optional<std::vector<OverrideEvent>>& override_events) {
    support::ByteEstimate e;
    e.add(kPreparedFactsBytes).add(inputs_bytes);
    // An absent list adds nothing: inputs estimated at 100 give 72 + 100 = 172.
    if (override_events) {
        const auto& events = *override_events;
        e.add(support::list_bytes(events.size(), kOverrideEventSlotBytes));
        for (const OverrideEvent& event : events) {
            e.add(support::text_bytes(event.text)).add(support::list_bytes(event.tools.size(), kToolNameSlotBytes));
            for (const std::string& tool : event.tools) e.add(support::text_bytes(tool));
        }
    }
    return e;
}

namespace {
support::ByteEstimate prepared_facts_estimate(const PreparedFacts& facts) {
    return prepared_facts_estimate(value::estimate_value_bytes(facts.inputs), facts.override_events);
}
}  // namespace

std::uint64_t measure_prepared_facts(const PreparedFacts& facts) noexcept {
    const support::ByteEstimate e = prepared_facts_estimate(facts);
    return e.fits ? e.bytes : support::kU64Max;
}

std::optional<PreparedFacts> price_prepared_facts(PreparedFacts facts) {
    const support::ByteEstimate e = prepared_facts_estimate(facts);
    // The all-ones size is refused even when it fits, because measure_prepared_facts returns that
    // same value for an overflow.
    if (!e.fits || e.bytes == support::kU64Max) return std::nullopt;
    // The old accounted value plays no part in the estimate, so pricing a record twice gives the
    // same number.
    facts.accounted = e.bytes;
    return facts;
}

}  // namespace rz::core::snapshot_records
