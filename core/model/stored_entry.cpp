// Out-of-line readers and the named writer flavours of the stored entry form; every flavour
// is the one write_entry template over its own sink.
#include "core/model/stored_entry.hpp"

namespace rz::core::model::stored {

using support::LimitedJsonWriter;
using support::WriteStatus;

// Passes the caller's family on to the table, unlike read_tool_result_block_into below, and fills
// `out` in place. kEntryKind holds its address, so the signature has to stay as that kind expects.
support::Status<> read_entry_into(codec::PullReader& r, const codec::Family& f, TranscriptEvent& out) {
    return codec::read_variant_into(r, kTranscriptEvent, f, out);
}
// The three overloads share one body because each instantiates the entry table for a different
// sink. kEntryKind takes the address of each one, so dropping or changing a signature breaks its
// initialiser.
WriteStatus write_entry_any(LimitedJsonWriter<support::RecordBuffer>& w, const TranscriptEvent& event) {
    return codec::write_variant(w, kTranscriptEvent, event);
}
WriteStatus write_entry_any(LimitedJsonWriter<support::AnyBuffer>& w, const TranscriptEvent& event) {
    return codec::write_variant(w, kTranscriptEvent, event);
}
WriteStatus write_entry_any(LimitedJsonWriter<support::AnyCounter>& w, const TranscriptEvent& event) {
    return codec::write_variant(w, kTranscriptEvent, event);
}

// The family stays unnamed because read_record_into takes none; the parameter remains so the
// function fits the reader slot of kToolResultBlockKind.
support::Status<> read_tool_result_block_into(codec::PullReader& r, const codec::Family&, ToolResultBlock& out) {
    return codec::read_record_into(r, kToolResultBlock, out);
}
WriteStatus write_tool_result_block_any(LimitedJsonWriter<support::RecordBuffer>& w, const ToolResultBlock& block) {
    return codec::write_record(w, kToolResultBlock, block);
}
WriteStatus write_tool_result_block_any(LimitedJsonWriter<support::AnyBuffer>& w, const ToolResultBlock& block) {
    return codec::write_record(w, kToolResultBlock, block);
}
WriteStatus write_tool_result_block_any(LimitedJsonWriter<support::AnyCounter>& w, const ToolResultBlock& block) {
    return codec::write_record(w, kToolResultBlock, block);
}

// Goes through kEntryKind rather than the table, so the whole-text read and the in-record read
// below both end in read_entry_into.
support::Result<TranscriptEvent> read_entry(std::string_view text) {
    return codec::read_document_as(text, kEntryKind, codec::kStoredModelFamily);
}

// A failed read leaves through RZ_TRY, so the partly filled local never reaches the caller.
support::Result<TranscriptEvent> read_entry(codec::PullReader& r) {
    TranscriptEvent out;
    RZ_TRY(kEntryKind.read(r, codec::kStoredModelFamily, out));
    return out;
}

// The braces value-initialise the block before the reader fills it.
support::Result<ToolResultBlock> read_tool_result_block(codec::PullReader& r) {
    ToolResultBlock out{};
    RZ_TRY(read_tool_result_block_into(r, codec::kStoredModelFamily, out));
    return out;
}

// The named flavours take the event first and the writer second, the reverse of write_entry.
WriteStatus write_entry_capped(const TranscriptEvent& event, LimitedJsonWriter<support::RecordBuffer>& w) {
    return write_entry(w, event);
}
// Counting runs the same tables as the capped write, so a table change moves both together.
WriteStatus measure_entry(const TranscriptEvent& event, LimitedJsonWriter<support::RecordCounter>& w) {
    return write_entry(w, event);
}
WriteStatus measure_entry(const TranscriptEvent& event, LimitedJsonWriter<support::OutputCountdown>& w) {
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
