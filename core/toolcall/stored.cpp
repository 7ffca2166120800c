// Out-of-line readers and writer flavours of the stored tool call; the tables and the one
// writer template live in the header.
#include "core/toolcall/stored.hpp"

#include "core/support/assert.hpp"

namespace rz::core::toolcall::stored {

using support::LimitedJsonWriter;
using support::Result;
using support::WriteStatus;

support::Status<> CallI64Kind::read(codec::PullReader& r, const codec::Family&, std::int64_t& out) const {
    const int c = r.peek_nonblank();
    // Turns away strings, null and other non-numbers before read_number, so they are reported as a
    // wrong type.
    if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(codec::kI64.word);
    const codec::Number n = RZ_TRY(r.read_number());
    switch (n.kind) {
        case codec::Number::Kind::u64:
            // Must precede the cast: 9223372036854775808 fits the unsigned form but not the signed
            // one, and is refused as a bad value.
            if (n.u > codec::kI64.max) return r.invalid_value(n, codec::kI64.word);
            out = static_cast<std::int64_t>(n.u);
            return support::Unit{};
        case codec::Number::Kind::i64:
            out = n.i;
            return support::Unit{};
        case codec::Number::Kind::f64:
            // The match is on the exact text, so `-0` reads as 0 while `-0.0` and `1.5` leave the
            // switch and fail as a wrong type.
            if (n.lexeme == "-0") {
                out = 0;
                return support::Unit{};
            }
            break;
    }
    return r.invalid_type(n, codec::kI64.word);
}

// A plain function rather than a template, so kToolCallKind can hold its address. On failure `out`
// should not be used.
support::Status<> read_tool_call_into(codec::PullReader& r, const codec::Family& f, ToolCall& out) {
    return codec::read_variant_into(r, kToolCall, f, out);
}
WriteStatus write_tool_call_any(LimitedJsonWriter<support::RecordBuffer>& w, const ToolCall& call) {
    return codec::write_variant(w, kToolCall, call);
}
WriteStatus write_tool_call_any(LimitedJsonWriter<support::AnyBuffer>& w, const ToolCall& call) {
    return codec::write_variant(w, kToolCall, call);
}
// Walks the same table as the buffer overloads, so a change to a record reaches counting and
// writing together.
WriteStatus write_tool_call_any(LimitedJsonWriter<support::AnyCounter>& w, const ToolCall& call) {
    return codec::write_variant(w, kToolCall, call);
}

Result<ToolCall> read_tool_call(std::string_view text) {
    return codec::read_document_as(text, kToolCallKind, kFamily);
}

// Fills a local and returns it only on success; RZ_TRY passes an error on and the partial call is
// dropped.
Result<ToolCall> read_tool_call(codec::PullReader& r) {
    ToolCall out;
    RZ_TRY(read_tool_call_into(r, kFamily, out));
    return out;
}

Result<std::size_t> read_tool_call_tag(codec::PullReader& r) {
    return codec::read_variant_tag_with<&tool_call_variant_index>(r);
}

WriteStatus write_tool_call_json(const ToolCall& call, LimitedJsonWriter<support::RecordBuffer>& w) {
    return write_tool_call(w, call);
}

// Takes the same route as write_tool_call_json, so the size pass covers the same members in the
// same order.
WriteStatus measure_tool_call_json(const ToolCall& call, LimitedJsonWriter<support::RecordCounter>& w) {
    return write_tool_call(w, call);
}

void buffer_tool_call_json(const ToolCall& call, std::string& buffer) {
    support::PlainJsonWriter w(buffer);
    const WriteStatus st = write_tool_call(w, call);
    // A write ends early only when its sink refuses a piece, so the status is asserted here
    // instead of being returned.
    RZ_ASSERT(st.ok(), "a plain buffer takes every piece");
}

}  // namespace rz::core::toolcall::stored
