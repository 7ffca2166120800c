// The payload of a prepared-facts cache entry: one `PreparedFacts` record (the source's
// predicate inputs, its error flag, its override events and its accounted bytes) as compact
// JSON. It is counted first and then written into a buffer of exactly the counted size; it
// is read back leniently (unknown keys skipped) and re-priced by the accounting rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/support/accounting.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_records {

struct OverrideEvent {
    std::string text;
    std::vector<std::string> tools;
    bool operator==(const OverrideEvent&) const = default;
};

struct PreparedFacts {
    value::Value inputs;  // the predicate inputs object; its shape is not checked here
    bool has_error = false;
    std::optional<std::vector<OverrideEvent>> override_events;  // none: dropped by the producer
    std::uint64_t accounted = 0;
    bool operator==(const PreparedFacts&) const = default;
};

inline constexpr const codec::Family& kPayloadFamily = codec::kCheckpointFamily;

inline constexpr auto kOverrideEvent = codec::record<OverrideEvent>(
    "OverrideEvent", kPayloadFamily, codec::field("text", &OverrideEvent::text, codec::text),
    codec::field("tools", &OverrideEvent::tools, codec::list(codec::text)));

// One event at the reader's position (leading blanks allowed), object or array form.
support::Result<OverrideEvent> visit_override_event(codec::PullReader& r);

// An item of `override_events`: read by visit_override_event, written by its table.
struct OverrideEventKind {
    using value_type = OverrideEvent;
    static constexpr bool kOptional = false;
    support::Status<> read(codec::PullReader& r, const codec::Family&, OverrideEvent& out) const;
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const OverrideEvent& v) const {
        return codec::write_record(w, kOverrideEvent, v);
    }
};

inline constexpr auto kOverrideEventList = codec::optional(codec::list(OverrideEventKind{}));

// The events as `override_events` holds them: none as `null`, else an array of objects
// with `text` and then `tools`, compact.
template <support::JsonOutput W>
support::WriteStatus write_override_events_vec(W& w, const std::optional<std::vector<OverrideEvent>>& events) {
    return kOverrideEventList.write(w, events);
}

// The `override_events` member: read as null, absent or a list of events, written by
// write_override_events_vec.
struct OverrideEventsKind {
    using value_type = std::optional<std::vector<OverrideEvent>>;
    static constexpr bool kOptional = true;
    support::Status<> read(codec::PullReader& r, const codec::Family& f, value_type& out) const {
        return kOverrideEventList.read(r, f, out);
    }
    template <support::JsonOutput W>
    support::WriteStatus write(W& w, const value_type& v) const {
        return write_override_events_vec(w, v);
    }
};

inline constexpr auto kPreparedFacts = codec::record<PreparedFacts>(
    "PreparedFacts", kPayloadFamily, codec::field("inputs", &PreparedFacts::inputs, codec::raw),
    codec::field("has_error", &PreparedFacts::has_error, codec::boolean),
    codec::field("override_events", &PreparedFacts::override_events, OverrideEventsKind{}),
    codec::field("accounted", &PreparedFacts::accounted, codec::u64));

// The header in front of every cache entry's payload.
inline constexpr std::uint64_t kEntryHeaderBytes = 88;

// ---- Writing ----

template <support::JsonOutput W>
support::WriteStatus write_prepared_facts_to(W& w, const PreparedFacts& facts) {
    return codec::write_record(w, kPreparedFacts, facts);
}

// Adds the payload's length to the counter, storing nothing; the counter's limit error
// when the count would pass its limit.
support::WriteStatus count_prepared_facts(support::LimitedJsonWriter<support::RecordCounter>& counter,
                                          const PreparedFacts& facts);
support::WriteStatus write_prepared_facts(support::LimitedJsonWriter<support::OutputBuffer>& writer,
                                          const PreparedFacts& facts);

// Counts the payload under `limit` (the cache's bound less the entry header), then writes
// it into a buffer of exactly the counted size; none when it does not fit.
std::optional<std::string> write_prepared_facts_payload(const PreparedFacts& facts, std::uint64_t limit);

// ---- Reading ----

// One whole payload: the record (through visit_prepared_facts), then only blanks; errors
// carry the codec's texts.
support::Result<PreparedFacts> read_prepared_facts(std::string_view payload);
// One record at the reader's position (leading blanks allowed); the value must be an
// object, anything else fails with the reader's type error.
support::Result<PreparedFacts> visit_prepared_facts(codec::PullReader& r);

// Fixed charges of a record in memory. Accounting units, not sizeof.
inline constexpr std::uint64_t kPreparedFactsBytes = 72;
inline constexpr std::uint64_t kOverrideEventSlotBytes = 48;
inline constexpr std::uint64_t kToolNameSlotBytes = 24;

// The accounted size of a record read back: 72, the value estimate of `inputs`, and, with
// an event list, 48 per list slot and per event its text, 24 per tool slot and the tools'
// texts; lists are priced by the accounting model's slot rule. A size past 64 bits
// saturates at the all-ones value, which no admission accepts: never wraps to a small one.
std::uint64_t measure_prepared_facts(const PreparedFacts& facts) noexcept;
// The same from the estimate of `inputs` (checked: it remembers an overflow).
support::ByteEstimate prepared_facts_estimate(std::uint64_t inputs_bytes,
                                             const std::optional<std::vector<OverrideEvent>>& override_events);

// The record with `accounted` replaced by its measured size; none (refused) when the size
// does not fit 64 bits.
std::optional<PreparedFacts> price_prepared_facts(PreparedFacts facts);

}  // namespace rz::core::snapshot_records
