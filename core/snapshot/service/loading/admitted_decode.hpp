// Decoding one transcript line of a snapshot under construction so that what it will keep
// is admitted before it exists: a bound from the line's length first, then, once the line
// is parsed, an upper bound of everything the decoded entry retains; the entry's measured
// bytes must then stay within what was admitted. The preparation's admitted bound only grows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/entry.hpp"
#include "core/parse/footprint.hpp"
#include "core/status/error.hpp"
#include "core/support/result.hpp"

namespace rz::core::snapshot_service {

// Fixed charges of a snapshot's growing lists: accounting units, not sizeof.
inline constexpr std::uint64_t kLineRawValueSlotBytes = 24;
inline constexpr std::uint64_t kLineBoundFloorBytes = 432;
inline constexpr std::uint64_t kLineBoundFixedBytes = 4'288;
inline constexpr std::uint64_t kLineBoundTailBytes = 56;

// A list being filled: its accounted slots and its items.
struct ListFill {
    std::uint64_t capacity = 0;
    std::uint64_t length = 0;
};

// A raw value kept beside a line's entry, charged by the line's length (its tag) and the
// owned-value estimate of the value. The entry itself holds the value.
struct RawValueCharge {
    std::uint64_t tag = 0;
    std::uint64_t owned_bytes = 0;
    bool operator==(const RawValueCharge&) const = default;
};

// The state of the snapshot under construction that a line's bound depends on.
struct AdmittedLineInputs {
    ListFill chunk_rows;  // rows of the chunk being filled, 648 bytes a slot
    ListFill raw_values;  // raw values kept beside the events, 32 bytes a slot
    ListFill chunk_list;  // the snapshot's chunks, 8 bytes a slot
    bool session_id_pending = false;
    std::uint64_t extra_retained_bytes = 0;  // the caller's own buffer growth for this line
    std::uint64_t base_bound = 0;
    bool soft_refusal = false;  // a retained_limit refusal answers "not admitted"
};

struct DecodedLine {
    const model::TranscriptEvent* entry = nullptr;  // the row appended to the caller's rows, if any
    std::vector<RawValueCharge> raw_values;
    std::uint64_t retained_bytes = 0;  // the measurement, the extra retained bytes included
    parse::EntryBytes entry_bytes;  // the entry's own accounted pair
};
struct LineNotAdmitted {};
using AdmittedLine = std::variant<DecodedLine, LineNotAdmitted>;

// Admits n more bytes to the preparation (charge_scope_bytes of its load).
using ScopeCharge = std::function<status::Result<support::Unit>(std::uint64_t)>;

// "line bound overflows" (retained_limit).
status::Error line_bound_overflow_error();

// Raises the admitted bound to `target` by charging the difference: true when admitted
// (at once when already within it), false for a soft refusal, else the charge's error.
status::Result<bool> raise_admitted_bound(const ScopeCharge& charge, std::uint64_t target,
                                                         std::uint64_t& admitted_bound, bool soft_refusal);

// Decodes one line (without its line feed) through the parse driver's readers, straight
// from the tokens of the line (no value tree is built for it). `admitted_bound` carries
// from line to line; a refused or failed line keeps what it already charged. The entry is
// read in place at the end of `rows` (rows are large: moving one costs about as much as
// reading its envelope); a line without one leaves `rows` as it was.
// `readable_after`: bytes of the caller's buffer after the line that the tokeniser may read.
status::Result<AdmittedLine> decode_admitted_line(const ScopeCharge& charge, std::string_view line,
                                                                 const AdmittedLineInputs& inputs,
                                                                 std::uint64_t& admitted_bound,
                                                                 std::vector<model::TranscriptEvent>& rows,
                                                                 std::size_t readable_after = 0);

// What a decoded line retains: its share of the lists' growth, its session id, its raw
// values and the entry's own bytes; 0 without an entry. The extra bytes are not included.
std::uint64_t decoded_line_retained_bytes(const AdmittedLineInputs& inputs, const model::TranscriptEvent* entry,
                                          const parse::EntryBytes& entry_bytes,
                                          const std::vector<RawValueCharge>& raw_values);

}  // namespace rz::core::snapshot_service
