// Out-of-line readers and the named writer flavours of the stored entry form; every flavour
// is the one write_entry template over its own sink.
#include "core/model/stored_entry.hpp"

namespace rz::core::model::stored {

using support::LimitedJsonWriter;
using support::WriteStatus;

support::Result<TranscriptEvent> read_entry(std::string_view text) {
    return codec::read_document_as(text, kEntryKind, codec::kStoredModelFamily);
}

support::Result<TranscriptEvent> read_entry(codec::PullReader& r) {
    TranscriptEvent out;
    RZ_TRY(kEntryKind.read(r, codec::kStoredModelFamily, out));
    return out;
}

support::Result<ToolResultBlock> read_tool_result_block(codec::PullReader& r) {
    return codec::read_record(r, kToolResultBlock);
}

WriteStatus write_entry_capped(const TranscriptEvent& event, LimitedJsonWriter<support::RecordBuffer>& w) {
    return write_entry(w, event);
}
WriteStatus measure_entry(const TranscriptEvent& event, LimitedJsonWriter<support::RecordCounter>& w) {
    return write_entry(w, event);
}
WriteStatus measure_entry(const TranscriptEvent& event, LimitedJsonWriter<support::ProjectionCountdown>& w) {
    return write_entry(w, event);
}
WriteStatus measure_entry(const TranscriptEvent& event, LimitedJsonWriter<support::NestedJsonCounter>& w) {
    return write_entry(w, event);
}
WriteStatus write_tool_result_block_capped(const ToolResultBlock& block,
                                           LimitedJsonWriter<support::RecordBuffer>& w) {
    return write_tool_result_block(w, block);
}
WriteStatus measure_tool_result_block(const ToolResultBlock& block,
                                           LimitedJsonWriter<support::RecordCounter>& w) {
    return write_tool_result_block(w, block);
}

}  // namespace rz::core::model::stored
