// Out-of-line readers of the snapshot records and the views of owned records.
#include "core/snapshot/records/records.hpp"

namespace rz::core::snapshot_records {

// Binds each record type's strict table to plain functions and builds borrowed views of records
// already read. Text overloads take a whole document, while reader overloads take one record from
// a stream that may continue. Both forms share one table, so a record obeys the same field rules
// either way. The views hold pointers and spans into the owned records.
support::Result<EventRecord> read_event_record(std::string_view text) { return codec::read_document(text, kEventRecord); }
support::Result<ToolUseRecord> read_tool_use_record(std::string_view text) {
    return codec::read_document(text, kToolUseRecord);
}
support::Result<TurnRecord> read_turn_record(std::string_view text) { return codec::read_document(text, kTurnRecord); }
support::Result<FileRefRecord> read_file_ref_record(std::string_view text) {
    return codec::read_document(text, kFileRefRecord);
}
support::Result<SidechainRecord> read_sidechain_record(std::string_view text) {
    return codec::read_document(text, kSidechainRecord);
}
support::Result<PredicateInputsRecord> read_predicate_inputs_record(std::string_view text) {
    return codec::read_document(text, kPredicateInputsRecord);
}

support::Result<EventRecord> read_event_record(codec::PullReader& r) { return codec::read_record(r, kEventRecord); }
support::Result<ToolUseRecord> read_tool_use_record(codec::PullReader& r) {
    return codec::read_record(r, kToolUseRecord);
}
support::Result<FileRefRecord> read_file_ref_record(codec::PullReader& r) {
    return codec::read_record(r, kFileRefRecord);
}

EventRecordView view_of(const EventRecord& record) { return EventRecordView{record.codec, record.i, &record.event}; }

OwnedToolUseViews views_of(std::span<const ToolUseRecord> records) {
    OwnedToolUseViews out;
    // Sized once up front, so the outer vector never reallocates while views are being built.
    out.edits.resize(records.size());
    out.views.reserve(records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        const ToolUseRecord& t = records[k];
        // The pairs of record k must be complete before its view is made, because the view keeps a
        // span over them and a later push_back could move them.
        for (const auto& [path, hunks] : t.edits) out.edits[k].push_back(EditPairView{path, hunks});
        out.views.push_back(ToolUseRecordView{t.codec,
                                              RefView{t.ref.session_id, t.ref.event_uuid, t.ref.tool_use_id},
                                              &t.call,
                                              t.result ? &*t.result : nullptr,
                                              t.result_ts,
                                              out.edits[k],
                                              t.turn_index,
                                              t.ts});
    }
    // Moving the result keeps the spans valid, as the inner buffers change owner without moving. A
    // copy's views would still point into the original's edits.
    return out;
}

}  // namespace rz::core::snapshot_records
