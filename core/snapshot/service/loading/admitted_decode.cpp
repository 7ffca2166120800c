// The bounds of one line's decode: growth of the chunk, row and raw-value lists, the items
// its entry type may keep, and the admitted bound raised before the entry is built.
#include "core/snapshot/service/loading/admitted_decode.hpp"

#include <algorithm>
#include <span>

#include "core/parse/driver.hpp"
#include "core/parse/line_reader.hpp"
#include "core/snapshot/ledger/chunk.hpp"
#include "core/snapshot/budget/measures.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/size_estimate.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;

namespace {

// A sum that refuses to wrap; any overflow of a bound is "line bound overflows".
struct Bound {
    support::ByteEstimate e;
    Bound& add(std::uint64_t n) {
        e.add(n);
        return *this;
    }
    Bound& add_product(std::uint64_t a, std::uint64_t b) {
        e.add_product(a, b);
        return *this;
    }
};

std::uint64_t grown_slots(const ListFill& list) {
    return std::max<std::uint64_t>(support::saturating_mul(list.length, 2), 4) - list.capacity;
}

// A new chunk's record, and the chunk list's growth when it is full.
support::ByteEstimate chunk_growth(const AdmittedLineInputs& in) {
    support::ByteEstimate e;
    if (in.chunk_rows.length != 0) return e;
    e.add(support::kChunkOverheadBytes);
    if (in.chunk_list.capacity == in.chunk_list.length) e.add_product(grown_slots(in.chunk_list), kChunkListSlotBytes);
    return e;
}

support::ByteEstimate row_growth(const AdmittedLineInputs& in) {
    support::ByteEstimate e;
    if (in.chunk_rows.capacity == in.chunk_rows.length) e.add_product(grown_slots(in.chunk_rows), support::kEntryRowBytes);
    return e;
}

// The raw-value list's growth for `more` items.
support::ByteEstimate raw_list_growth(const ListFill& list, std::uint64_t more) {
    support::ByteEstimate e;
    if (more <= list.capacity - std::min(list.capacity, list.length)) return e;
    const std::uint64_t slots = std::max({support::saturating_mul(list.capacity, 2),
                                          support::saturating_add(list.length, more), std::uint64_t{4}});
    e.add_product(slots - list.capacity, support::kIndexedValueSlotBytes);
    return e;
}

using parse::LineFields;
using parse::LineKey;

// Items a line's entry may keep beside it, by its type.
template <class N>
std::uint64_t item_bound(const LineFields<N>& object) {
    const N type = object[LineKey::type];
    if (!type || !type.is_string()) return 2;
    const std::string_view t = type.as_string();
    if (t == "mode" || t == "system" || t == "permission-mode") return 1;
    if (t == "assistant") {
        const N content = object[LineKey::message].find("content");
        if (!content || !content.is_array()) return 1;
        std::uint64_t n = 0;
        for (N item : content.elements()) {
            (void)item;
            ++n;
        }
        return support::saturating_add(1, n);
    }
    return 2;
}

std::uint64_t owned_bytes_of(value::TreeNode object) { return value::estimate_owned_value_bytes(object.value()); }
std::uint64_t owned_bytes_of(const value::DomNode& object) { return value::estimate_owned_value_bytes(object); }

std::uint64_t entry_session_id_bytes(const model::TranscriptEvent& entry) {
    const std::optional<std::string> id = model::first_session_id(std::span<const model::TranscriptEvent>(&entry, 1));
    return id ? id->size() : 0;
}

DecodedLine no_entry(const AdmittedLineInputs& in) {
    DecodedLine out;
    out.retained_bytes = in.extra_retained_bytes;
    return out;
}

// Steps 4 to 11 over the parsed line object; `b1` is the bound from its length. The line's
// members are bound once, for the estimate and then the read.
template <class N>
Result<AdmittedLine> decode_object(const ScopeCharge& charge, N object, std::uint64_t length,
                                           const AdmittedLineInputs& in, std::uint64_t b1, std::uint64_t& admitted_bound,
                                           std::vector<model::TranscriptEvent>& rows) {
    const LineFields<N> fields(object);
    // 4-7. What the entry may retain, from the parsed object.
    const std::uint64_t items = item_bound(fields);
    const support::ByteEstimate entry_estimate = parse::estimate_entry_bytes(fields);
    if (!entry_estimate.fits) return line_bound_overflow_error();
    const std::uint64_t owned = owned_bytes_of(object);
    Bound n;
    n.add(ledger::indexed_value_bytes(length, owned)).add(support::kPerEventPairBytes);
    if (in.session_id_pending) {
        const N session = fields[LineKey::sessionId];
        if (session && session.is_string()) n.add(session.as_string().size());
    }
    n.e.add(chunk_growth(in));
    n.e.add(row_growth(in));
    n.add(in.extra_retained_bytes).add(entry_estimate.bytes);
    n.e.add(raw_list_growth(in.raw_values, items));
    n.add_product(std::max<std::uint64_t>(4, support::next_power_of_two(std::min(items, std::uint64_t{1} << 62))),
                  kLineRawValueSlotBytes);
    if (!n.e.fits) return line_bound_overflow_error();
    std::uint64_t b2 = 0;
    if (b1 < in.base_bound || __builtin_add_overflow(b1, n.e.bytes, &b2)) return line_bound_overflow_error();
    if (!RZ_TRY(raise_admitted_bound(charge, b2, admitted_bound, in.soft_refusal))) return AdmittedLine(LineNotAdmitted{});

    // 9. The entry, read by the parse driver's reader.
    value::RawValueTally tally;
    auto read = parse::read_entry_value(fields, rows, tally);
    if (!read.ok()) return Error::parse_error(std::move(read).error().message);
    if (!read.value()) return AdmittedLine(no_entry(in));
    const model::TranscriptEvent& row = rows.back();
    DecodedLine out;
    out.entry = &row;
    if (tally.shares_content) out.raw_values.push_back(RawValueCharge{length, owned});
    out.entry_bytes = parse::record_accounted_bytes(row, tally);

    // 10-11. The measurement stays within what was admitted.
    const std::uint64_t measured = decoded_line_retained_bytes(in, out.entry, out.entry_bytes, out.raw_values);
    out.retained_bytes = support::saturating_add(measured, in.extra_retained_bytes);
    RZ_ASSERT(out.retained_bytes <= n.e.bytes, "a decoded line outgrew its admitted bound");
    return AdmittedLine(std::move(out));
}

}  // namespace

Error line_bound_overflow_error() { return Error{"line bound overflows", ErrorKind::retained_limit}; }

Result<bool> raise_admitted_bound(const ScopeCharge& charge, std::uint64_t target, std::uint64_t& admitted_bound,
                                          bool soft_refusal) {
    if (target <= admitted_bound) return true;
    auto charged = charge(target - admitted_bound);
    if (!charged.ok()) {
        if (soft_refusal && charged.error().kind == ErrorKind::retained_limit) return false;
        return std::move(charged).error();
    }
    admitted_bound = target;
    return true;
}

std::uint64_t decoded_line_retained_bytes(const AdmittedLineInputs& in, const model::TranscriptEvent* entry,
                                          const parse::EntryBytes& entry_bytes,
                                          const std::vector<RawValueCharge>& raw_values) {
    if (entry == nullptr) return 0;
    support::ByteEstimate m = chunk_growth(in);
    if (in.session_id_pending) m.add(entry_session_id_bytes(*entry));
    m.add(raw_list_growth(in.raw_values, raw_values.size()));
    m.add(entry_bytes.total());
    m.add(support::kPerEventPairBytes).add(row_growth(in));
    for (const RawValueCharge& raw : raw_values) {
        m.add(ledger::indexed_value_bytes(raw.tag, raw.owned_bytes));
    }
    return m.fits ? m.bytes : support::kU64Max;
}

Result<AdmittedLine> decode_admitted_line(const ScopeCharge& charge, std::string_view line,
                                                  const AdmittedLineInputs& in, std::uint64_t& admitted_bound,
                                                  std::vector<model::TranscriptEvent>& rows, std::size_t readable_after) {
    const std::uint64_t length = line.size();
    // 1. The bound from the length alone, before anything is parsed.
    if (length > (std::uint64_t{1} << 60) - 269) return line_bound_overflow_error();
    Bound b1;
    b1.add(length)
        .add(std::max(support::saturating_mul(16, length), kLineBoundFloorBytes))
        .add(kLineBoundFixedBytes)
        .add_product(8, length & ~std::uint64_t{1})
        .add(kLineBoundTailBytes)
        .add(in.base_bound);
    if (!b1.e.fits) return line_bound_overflow_error();
    if (!RZ_TRY(raise_admitted_bound(charge, b1.e.bytes, admitted_bound, in.soft_refusal))) return AdmittedLine(LineNotAdmitted{});

    // 3. Blank, invalid or not an object: decoded, no entry. The line is read where the
    // tokeniser left it; only a line with an integer beyond 64 bits is built as a tree.
    simdjson::dom::element root;
    switch (value::tokenise_line(line, readable_after, root)) {
        case value::LineTokens::skip: return AdmittedLine(no_entry(in));
        case value::LineTokens::dom: return decode_object(charge, value::DomNode(root), length, in, b1.e.bytes, admitted_bound, rows);
        case value::LineTokens::need_tree: break;
    }
    std::optional<value::Value> object = value::parse_json_value(line);
    if (!object) return AdmittedLine(no_entry(in));
    return decode_object(charge, value::TreeNode(&*object), length, in, b1.e.bytes, admitted_bound, rows);
}

}  // namespace rz::core::snapshot_service
