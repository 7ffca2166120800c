// The operation "resolve": session ids into leased snapshots. The roots are walked for a
// transcript named after each requested id; then, in request order, each found session is
// acquired and prepared and answered with its description. A page always lists every
// requested id; a preparation that needs more steps than one request may take stores the
// job under a "resolution" token, which "resume" continues.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/snapshot/records/handout.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/budget/request_kinds.hpp"
#include "core/support/accounting.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// "resolve": the request itself (a resolution keeps it, and is charged for it), the session
// ids to find under the roots (each "missing <name>" when absent or not an array); the id
// and classifier its acquisitions carry are read from the kept request. The record borrows
// the request's tree, which must outlive it.
struct ResolveMembers : codec::TreeRecord<status::Error> {
    const value::Value* document = nullptr;
    snapshot_budget::Limits limits;
    std::string_view operation;
    const value::Value* session_ids = nullptr;
    const value::Value* roots = nullptr;
};
inline constexpr auto kResolveRequest = codec::record<ResolveMembers>(
    "Resolve", snapshot_budget::kRequestFamily,
    codec::field("", &ResolveMembers::document, snapshot_budget::request_document),
    codec::field("limits", &ResolveMembers::limits, snapshot_budget::request_limits),
    codec::field("operation", &ResolveMembers::operation, snapshot_budget::request_text),
    codec::field("session_ids", &ResolveMembers::session_ids, snapshot_budget::request_present_array(snapshot_budget::missing_as("missing session_ids"))),
    codec::field("roots", &ResolveMembers::roots, snapshot_budget::request_present_array(snapshot_budget::missing_as("missing roots"))));
using ResolveRequest = codec::FromTree<kResolveRequest>;

// The members a resolution's acquisitions take from its stored request: its `id` (empty
// when it is not a string) and its classifier (null when absent).
struct ResolutionAcquireParts : codec::TreeRecord<status::Error> {
    std::string_view id;
    const value::Value* classifier = nullptr;
};
inline constexpr auto kResolutionAcquire = codec::record<ResolutionAcquireParts>(
    "Resolve", snapshot_budget::kRequestFamily,
    codec::field("id", &ResolutionAcquireParts::id, snapshot_budget::request_text_or_empty),
    codec::field("classifier", &ResolutionAcquireParts::classifier, snapshot_budget::request_member));
using ResolutionAcquireMembers = codec::FromTree<kResolutionAcquire>;

inline constexpr std::uint64_t kResolveSessionLimit = 256;
inline constexpr std::uint64_t kResolutionRowSlotBytes = 16;
inline constexpr std::uint64_t kResolutionIdSlotBytes = 24;
inline constexpr std::uint64_t kResolutionJobRecordBytes = 312;

inline constexpr std::string_view kBoundedResolutionIncomplete = "bounded resolution incomplete";
inline constexpr std::string_view kResolutionPreparationIncomplete = "resolution preparation incomplete";

// Session id -> path of its transcript as walked.
using ResolutionTable = ledger::TrackedTable<std::string, std::string>;

// `Resolution`: a requested session, how it was found ("ok", "missing" or "incomplete")
// and, when found, its description.
struct ResolutionRecord {
    std::string session_id;
    std::string status;
    std::optional<snapshot_records::DescriptionRecord> description;
};
inline constexpr auto kResolutionRecord = codec::record<ResolutionRecord>(
    "Resolution", snapshot_records::kReplyFamily, codec::field("session_id", &ResolutionRecord::session_id, codec::text),
    codec::field("status", &ResolutionRecord::status, codec::text),
    codec::field("description", &ResolutionRecord::description,
                 codec::optional(codec::nested(snapshot_records::kDescriptionRecord))));
// A row's tree, as the accounting estimates it.
value::Value encode_resolution(const ResolutionRecord& row);

// `Resolved`: one row per requested session.
struct ResolvedData {
    codec::Fixed kind;
    std::vector<ResolutionRecord> sessions;
};
inline constexpr auto kResolvedData = codec::record<ResolvedData>(
    "Resolved", snapshot_records::kReplyFamily, codec::field("kind", &ResolvedData::kind, codec::fixed("resolved")),
    codec::field("sessions", &ResolvedData::sessions, codec::list(codec::nested(kResolutionRecord))));
value::Value encode_reply(ResolvedData data);
// The leases of the rows that found their session, in row order.
void reply_handout(const ResolvedData& data, snapshot_records::ReplyHandout& out);

// The whole state of one resolve request between pages.
struct ResolutionJob {
    std::string claimant;
    std::vector<std::string> requested;  // in request order, duplicates kept
    std::vector<ResolutionRecord> rows;  // one per processed id
    std::optional<std::string> pending_reservation;
    ResolutionTable found{support::kResolutionTableSlotBytes};
    value::Value context;
    value::Value request;  // the acquire template
    std::uint64_t next_index = 0;
    snapshot_budget::Limits limits;  // the remaining work, with the request's deadline
    std::uint64_t expires_unix_ms = 0;
    bool search_complete = false;
};

// The accounted size of a job (its slot in the cursor table aside).
std::uint64_t resolution_cursor_bytes(const ResolutionJob& job);

// The walk and the hand-over of "resolve".
OperationOutcome resolve_sessions(SnapshotOwner& owner, const ResolveRequest& request, const snapshot_budget::CallContext& context,
                                  const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// One page of a job the caller owns, its bytes in `reservation`: every requested id gets a
// row; the job is stored under the token when a preparation is still running, else dropped.
OperationOutcome read_leased_sessions(SnapshotOwner& owner, std::string token, ResolutionJob job,
                                      AdmittedBytes& reservation, const status::CancellationToken& cancel,
                                      snapshot_budget::OwnerCounters& usage);

// ---- For "resume" ----

// Whether the job stored under the token was made under another `registry_generation` or
// `admission`; none when no job is stored there.
std::optional<bool> resolution_cursor_binding_differs(SnapshotState& state, std::string_view token,
                                                      std::string_view registry_generation,
                                                      std::string_view admission);
// Continues the job stored under the token; none when none is. Another claimant gets
// "cursor claimant differs" (stale_cursor) and the job stays.
std::optional<OperationOutcome> resume_resolution_cursor(SnapshotOwner& owner, std::string_view token,
                                                         const snapshot_budget::CallContext& context,
                                                         const status::CancellationToken& cancel,
                                                         snapshot_budget::OwnerCounters& usage);

// The handler the dispatcher runs for this file's operation.
OperationOutcome run_resolve(SnapshotOwner& owner, const ResolveRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

}  // namespace rz::core::snapshot_service
