// The checkpoint document's named readers and its compact writers over the record tables.
#include "core/scan/checkpoint/records.hpp"

#include "core/support/assert.hpp"

namespace rz::core::scan_checkpoint {

using support::Result;

Result<SourceRecord> read_source_record(std::string_view text) { return codec::read_document(text, kSourceRecord); }

Result<FileLayer> read_file_layer(codec::PullReader& r) { return codec::read_record(r, kFileLayer); }
Result<IndexLayer> read_index_layer(codec::PullReader& r) { return codec::read_record(r, kIndexLayer); }
Result<QueryLayer> read_query_layer(codec::PullReader& r) { return codec::read_record(r, kQueryLayer); }

namespace {

template <class Kind, class T>
void append_plain(std::string& out, const Kind& kind, const T& v) {
    support::PlainJsonWriter w(out);
    const support::WriteStatus st = kind.write(w, v);
    RZ_ASSERT(st.ok(), "a plain buffer takes every piece");
}

}  // namespace

std::string write_source_record(const SourceRecord& record) {
    std::string out;
    append_plain(out, codec::nested(kSourceRecord), record);
    return out;
}

std::string write_reducer_state(const ReducerState& state) {
    std::string out;
    append_plain(out, codec::nested(kReducerState), state);
    return out;
}

void write_span(support::PlainJsonWriter& w, const Span& span) {
    const support::WriteStatus st = codec::write_record(w, kSpan, span);
    RZ_ASSERT(st.ok(), "a plain buffer takes every piece");
}

}  // namespace rz::core::scan_checkpoint
