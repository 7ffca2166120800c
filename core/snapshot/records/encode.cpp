// The bounded writers and measurers of event, value and native records, and the size error
// that names the record, the bytes it needs and its bound.
#include "core/snapshot/records/encode.hpp"

#include <utility>

#include "core/codec/writer.hpp"
#include "core/support/assert.hpp"
#include "core/value/value_writer.hpp"

namespace rz::core::snapshot_records {


RecordBudget snapshot_record_budget(std::uint64_t remaining) { return RecordBudget{"snapshot record", remaining, true}; }

// The index goes into the label, so a size error names the event, as in "event 7 needs 800 bytes,
// over the 500-byte remaining output budget".
RecordBudget event_record_budget(std::uint64_t index, std::uint64_t remaining) {
    return RecordBudget{"event " + std::to_string(index), remaining, true};
}

// Turns a failed write into an output-limit error, whichever of the three messages applies. needed
// is used only when the recount succeeded, since a failed count gives no usable size.
status::Error word_size_error(const RecordBudget& budget, support::WriteStatus recount, std::uint64_t needed) {
    std::string m = budget.label;
    if (!recount.ok()) {
        m.append(" could not be encoded: ").append(recount.message());
    } else if (budget.record_bound && needed > kRecordBound) {
        m.append(" needs ")
            .append(std::to_string(needed))
            .append(" bytes, over the ")
            .append(std::to_string(kRecordBound))
            .append("-byte record bound");
    } else {
        m.append(" needs ")
            .append(std::to_string(needed))
            .append(" bytes, over the ")
            .append(std::to_string(budget.remaining))
            .append("-byte remaining output budget");
    }
    return status::Error::output_limit(std::move(m));
}

// ---- Event and value records ----

namespace {

// The generic parameter lets one lambda run against different writer types, so writing and
// measuring share the same encoding. It holds the record by reference, so the record must outlive
// the returned lambda.
auto event_writer(const EventRecordView& record) {
    return [&record](auto& w) { return write_event_record(w, record); };
}

auto value_writer(const value::Value& v) {
    return [&v](auto& w) { return value::write_json_value(w, v); };
}

}  // namespace

// position selects the row inside this chunk, while i is the number written into the record; the
// two need not agree. The assertion must precede taking the row's address.
status::Result<std::string> write_event_record(std::span<const model::TranscriptEvent> rows, std::size_t position,
                                                std::uint64_t i, const RecordBudget& budget) {
    RZ_ASSERT(position < rows.size(), "a located event lies within its chunk");
    const EventRecordView record{kNativeEntryCodec, i, &rows[position]};
    return write_bounded(budget, event_writer(record));
}

status::Result<std::uint64_t> measure_event_record(const EventRecordView& record, const RecordBudget& budget) {
    return measure_bounded(budget, event_writer(record));
}

status::Result<std::string> write_snapshot_event_record(const EventRecordView& record, std::uint64_t remaining) {
    return write_bounded(snapshot_record_budget(remaining), event_writer(record));
}

status::Result<std::string> write_value_record(const value::Value& value, const RecordBudget& budget) {
    return write_bounded(budget, value_writer(value));
}

status::Result<std::uint64_t> measure_predicate_inputs(const value::Value& inputs, const RecordBudget& budget) {
    return measure_bounded(budget, value_writer(inputs));
}

// Measures the text as an encoded JSON string, so the result can exceed text.size().
status::Result<std::uint64_t> measure_json_string(std::string_view text, const RecordBudget& budget) {
    return measure_bounded(budget, [text](auto& w) { return support::write_json_string(w, text, true); });
}

// Uses the same value writer as write_value_record, so the error describes the encoding that was
// attempted.
status::Error value_record_size_error(const RecordBudget& budget, const value::Value& value) {
    return record_size_error(budget, value_writer(value));
}

// ---- Native records ----

status::Result<std::string> write_native_turn_record(const NativeTurnWindow& window,
                                                                    std::uint64_t remaining) {
    // This local list backs the turn record's events, so it has to live until write_bounded
    // returns; the resulting string owns its bytes and does not depend on it.
    std::vector<EventRecordView> events;
    events.reserve(window.events.size());
    for (std::size_t k = 0; k < window.events.size(); ++k) {
        events.push_back(
            EventRecordView{kNativeEntryCodec, support::saturating_add(window.first_event, k), window.events[k]});
    }
    const TurnRecordView record{kNativeTurnCodec,  window.index, window.prompt,     window.started_at,
                                window.ended_at, events,       window.tool_uses};
    return write_bounded(snapshot_record_budget(remaining),
                         [&record](auto& w) { return write_turn_record(w, record); });
}

status::Result<std::string> write_native_tool_use_record(const ToolUseRecordView& use,
                                                                        std::uint64_t remaining) {
    return write_bounded(snapshot_record_budget(remaining), [&use](auto& w) { return write_tool_use_record(w, use); });
}

status::Result<std::string> write_file_ref_record(std::uint64_t remaining, std::string path) {
    // The inner call picks the overload that takes a writer first, so this is not recursion.
    return write_bounded(snapshot_record_budget(remaining),
                          [&path](auto& w) { return write_file_ref_record(w, path); });
}

// Encodes all entries or none: the first failure returns at once and drops the texts already made.
// remaining is not reduced between entries, so with 1000 left three records of 400 bytes each
// pass, and the total is left to the caller.
status::Result<std::vector<std::string>> write_native_entry_records(
    std::span<const model::TranscriptEvent* const> events, std::uint64_t first_index, std::uint64_t remaining) {
    std::vector<std::string> texts;
    texts.reserve(events.size());
    for (std::size_t k = 0; k < events.size(); ++k) {
        const EventRecordView record{kNativeEntryCodec, support::saturating_add(first_index, k), events[k]};
        texts.push_back(RZ_TRY(write_snapshot_event_record(record, remaining)));
    }
    return texts;
}

// Counts the encoded bytes without keeping the text and returns that count. The limit sits in the
// writer here, as the counter is set up with none of its own.
status::Result<std::uint64_t> check_encoded_reply_bound(const value::Value& v, std::uint64_t bound) {
    support::CappedCounter<support::OutputLimit::none> counter;
    support::LimitedJsonWriter writer(counter, bound);
    // Every write failure is reported as the page bound being exceeded, whatever its cause.
    if (!value::write_json_value(writer, v).ok()) return status::Error::output_limit("encoded reply exceeds page bound");
    return counter.count;
}

status::Result<std::string> write_sidechain_record(const SidechainRecord& record) {
    // Checked before any encoding, so an oversized identity gets its own message; a length equal
    // to the bound passes.
    if (record.session_id.size() > kSidechainSessionIdBound) {
        return status::Error::output_limit("graph session identity exceeds record bound");
    }
    // The buffer enforces the page bound, so the writer is given the largest limit and does not
    // add a second one.
    support::RecordBuffer buffer(kGraphPageBound);
    support::LimitedJsonWriter<support::RecordBuffer> w(buffer, support::kU64Max);
    if (!codec::write_record(w, kSidechainRecord, record).ok()) {
        return status::Error::output_limit("encoded reply exceeds page bound");
    }
    return std::move(buffer.bytes);
}

// ---- Record sources ----

std::optional<status::Result<std::string>> ReadyRecords::next() {
    // nullopt marks the end of the source, distinct from a Result that holds an error.
    if (texts_.empty()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    return status::Result<std::string>(std::move(text));
}

std::optional<status::Result<std::string>> FileRefRecords::next() {
    if (paths_.empty()) return std::nullopt;
    // The path is moved out before pop_front destroys its slot. It leaves the queue before being
    // written, so a failed record is not offered again by the next call.
    std::string path = std::move(paths_.front());
    paths_.pop_front();
    // The budget is read through remaining_ on each call, so a change made between calls applies
    // to the next record.
    return write_file_ref_record(*remaining_, std::move(path));
}

std::optional<status::Result<std::string>> ToolUseRecords::next() {
    if (uses_.empty()) return std::nullopt;
    const ToolUseEntry use = std::move(uses_.front());
    uses_.pop_front();
    ToolUseRecordView view = use.view;
    // The copied view is pointed at the edits of the local entry, which stays alive until the
    // write returns; the queue slot they came from is already gone.
    view.edits = use.edits;
    return write_native_tool_use_record(view, *remaining_);
}

}  // namespace rz::core::snapshot_records
