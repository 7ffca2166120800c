// The "tail" operation: the last events of a transcript, read backwards from the file's end
// in bounded chunks without loading the file into a snapshot or taking a lease (the reader
// of acquire's `tail_bytes` member is in tail_bytes.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/model/entry.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/records/reply_sinks.hpp"
#include "core/snapshot/service/loading/source_file.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/service/ops/tail_bytes.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::Result;
using snapshot_prepared::SourceIdentity;

// What a tail has learnt of its source: nothing yet, or that it holds Torvane Code lines.
enum class TailSourceKind : std::uint8_t { undecided, torvane };

inline constexpr std::uint64_t kMaxTailCount = 256;
// The reply's ceiling beside the request's and the owner's output bounds.
inline constexpr std::uint64_t kTailPageBound = snapshot_records::kPageDataBound;
inline constexpr std::string_view kTailReadBudgetExhausted = "tail read budget exhausted";
inline constexpr std::string_view kTailOutputBudgetExhausted = "tail output budget exhausted";

// "tail": the window of the last `count` events of `path`.
struct TailMembers : codec::TreeRecord<Error> {
    snapshot_budget::Limits limits;
    std::uint64_t count = 0;
    std::string_view path;
};
inline constexpr auto kTailRequest = codec::record<TailMembers>(
    "Tail", snapshot_budget::kRequestFamily, codec::field("limits", &TailMembers::limits, snapshot_budget::request_limits),
    codec::field("count", &TailMembers::count, snapshot_budget::request_count),
    codec::field("path", &TailMembers::path, snapshot_budget::request_text));
using TailRequest = codec::FromTree<kTailRequest>;

// One line (without its line feed) read through the parse driver: nothing for a blank
// line, a line that is no JSON object, or one the year rule drops; the event otherwise.
// `readable_after`: bytes of the caller's buffer after the line that the tokeniser may read.
Result<std::optional<model::TranscriptEvent>> decode_tail_line(std::uint64_t max_entry_bytes,
                                                                       std::string_view line, TailSourceKind& kind,
                                                                       snapshot_budget::OwnerCounters& counters,
                                                                       std::size_t readable_after = 0);

// ---- The backward scan (independent of the owner, for its callers and tests) ----

struct TailLine {
    std::uint64_t start = 0;  // offset of the line's first byte in the file
    model::TranscriptEvent event;
};

struct TailScanBudget {
    std::uint64_t count = 0;            // events wanted
    std::uint64_t read_budget = 0;      // bytes the scan may read in all
    std::uint64_t bytes_per_step = 0;   // bytes one read may take
    std::uint64_t max_entry_bytes = 0;  // longest line that may be decoded
};

struct TailScan {
    std::vector<TailLine> found;  // newest first
    bool read_budget_exhausted = false;
};

// Checked before every step: cancellation and the deadline.
using TailLiveness = std::function<Result<support::Unit>()>;
// Admits the accounted bytes of a chunk before it is read.
using TailCharge = std::function<Result<support::Unit>(std::uint64_t)>;

// Reads the file backwards from `size` until `count` events are found, the start of the
// file is reached or the read budget is spent. Each chunk is charged 6 bytes a byte first.
Result<TailScan> scan_tail_lines(int fd, std::uint64_t size, const TailScanBudget& budget,
                                         snapshot_budget::OwnerCounters& counters, const TailLiveness& live,
                                         const TailCharge& charge);

// `TailResult`: the window's event record texts, oldest first, the source's size and the
// offset where the window begins.
struct TailResult {
    codec::Fixed kind;
    codec::Fixed record_schema;
    std::vector<std::string> records_json;
    std::uint64_t source_bytes = 0;
    std::uint64_t window_start_byte = 0;
};
inline constexpr auto kTailResult = codec::record<TailResult>(
    "TailResult", snapshot_records::kReplyFamily, codec::field("kind", &TailResult::kind, codec::fixed("tail")),
    codec::field("record_schema", &TailResult::record_schema, codec::fixed(snapshot_records::kEventSchema)),
    codec::field("records_json", &TailResult::records_json, codec::list(codec::text)),
    codec::field("source_bytes", &TailResult::source_bytes, codec::u64),
    codec::field("window_start_byte", &TailResult::window_start_byte, codec::u64));
value::Value encode_reply(TailResult data);

// The reply data of the found events within `output_budget`, with its reason when the
// reply holds fewer than `count` events for a budget's sake.
struct TailData {
    TailResult data;
    std::optional<std::string_view> reason;
};
Result<TailData> write_tail_data(const TailScan& scan, std::uint64_t count, std::uint64_t output_budget,
                                         std::uint64_t source_bytes);

// The status of an open tail source: "source must be a regular file" (invalid_request)
// for anything else.
Result<SourceIdentity> stat_tail_source(int fd);

// Everything of a tail after the source is open, checked and its reservation opened: the
// backward scan, the second status ("source changed while reading" unless unchanged or
// grown: bytes appended meanwhile are left out), and the reply data.
Result<TailData> read_tail_events(int fd, const SourceIdentity& identity, const TailScanBudget& budget,
                                          std::uint64_t output_budget, snapshot_budget::OwnerCounters& counters,
                                          const TailLiveness& live, const TailCharge& charge);

// The operation "tail": the last `count` events of the file at `path`, read backwards in
// steps of the owner's `max_read_bytes_per_step` within the request's source-read budget,
// every byte read charged 6 bytes to `reservation`, the request's admitted bytes, which the
// envelope gives back when the request ends (the request has run the housekeeping pass and
// its admission already, so the call opens nothing of its own and sweeps nothing again).
Result<TailData> read_tail_window(SnapshotOwner& owner, const TailRequest& request,
                                  const snapshot_budget::CallContext& context, const status::CancellationToken& cancel,
                                  snapshot_budget::OwnerCounters& usage, AdmittedBytes& reservation);

// The handler the dispatcher runs for this file's operation.
OperationOutcome run_tail(SnapshotOwner& owner, const TailRequest& request, const snapshot_budget::CallContext& context,
                          const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage,
                          AdmittedBytes& reservation);

}  // namespace rz::core::snapshot_service
