// The one entry point of the snapshot protocol: a request, its context and a cancellation
// token in, a reply envelope out. Every failure becomes a reply with a failure status.
//
// Envelope members, in order: schema, id, status, complete, data, cursor, reason, usage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/record.hpp"
#include "core/status/error.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/records/reply_sinks.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_service {

// Accounted bytes held by every request but "release" while it runs.
inline constexpr std::uint64_t kRequestAdmissionBytes = 2'088'960;
// Compact JSON bytes of a reply's `data` and of a whole reply.
inline constexpr std::uint64_t kReplyDataBound = snapshot_records::kPageDataBound;
inline constexpr std::uint64_t kReplyBound = snapshot_records::kReplyBound;

// Serves one request (a request document is read into its head where it is handed in).
// Never fails: internal faults (a poisoned lock, a broken invariant)
// leave as support::InvariantViolation, which the boundary turns into the panic.
value::Value serve_snapshot_request(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                                    const snapshot_budget::CallContext& context,
                                    const status::CancellationToken& cancel);

// A reply served to a caller inside the program: the envelope as written (what exposure
// filed, and what giving the reply back takes), and its members as records: the status,
// the data as its operation's record (none for a failure), the cursor, the reason and the
// usage counters.
struct ServedReply {
    value::Value envelope;
    std::string_view status;
    ReplyData data;
    std::optional<std::string> cursor;
    std::optional<std::string> reason;
    snapshot_budget::OwnerCounters usage;
};

class MadeRequestHandler;

// serve_snapshot_request for a request a caller inside the program made of its members,
// its answer kept as its records beside the envelope: the request's head (id, operation,
// cursor, asked output bound) and the handler its record is handed to (made_requests.hpp
// has one for each such request). It takes the same one pass through the owner (the state
// lock once before dispatch and once after), the dispatcher's checks and the same handler,
// so its reply and counters are those of the same request served as a document.
ServedReply serve_made_request(SnapshotOwner& owner, const snapshot_budget::RequestHead& head,
                               const MadeRequestHandler& handler, const snapshot_budget::CallContext& context,
                               const status::CancellationToken& cancel);

using snapshot_records::check_encoded_reply_bound;

// Discards the continuation the request's `cursor` names when the context's claimant
// holds it, then runs the housekeeping pass. Anything else is left alone silently.
void drop_request_cursor(SnapshotOwner& owner, const snapshot_budget::RequestHead& request, const snapshot_budget::CallContext& context);

// `CompleteResponse`, `IncompleteResponse` and `FailedResponse`: the envelope every answer
// travels in, kept as this record until the request ends, when it is written once; its
// `usage` is the request's counters as the reply bound last left them.
struct ReplyEnvelope {
    codec::Fixed schema;
    value::Value id;
    std::string status;
    bool complete = false;
    value::Value data;
    std::optional<std::string> cursor;
    std::optional<std::string> reason;
    snapshot_budget::OwnerCounters usage;
};
inline constexpr auto kReplyEnvelope = codec::record<ReplyEnvelope>(
    "SnapshotResponse", snapshot_records::kReplyFamily,
    codec::field("schema", &ReplyEnvelope::schema, codec::fixed(kSnapshotSchema)),
    codec::field("id", &ReplyEnvelope::id, codec::raw),
    codec::field("status", &ReplyEnvelope::status, codec::text),
    codec::field("complete", &ReplyEnvelope::complete, codec::boolean),
    codec::field("data", &ReplyEnvelope::data, codec::raw),
    codec::field("cursor", &ReplyEnvelope::cursor, codec::optional(codec::text)),
    codec::field("reason", &ReplyEnvelope::reason, codec::optional(codec::text)),
    codec::field("usage", &ReplyEnvelope::usage, codec::nested(snapshot_budget::kOwnerCountersRecord)));

// The envelope of an operation's answer, its data written as `data`: "ok" without a
// reason, "incomplete" with one.
ReplyEnvelope result_envelope(const value::Value& id, value::Value data, const OperationResult& result,
                              const snapshot_budget::OwnerCounters& usage);
// The failure envelope of an error.
ReplyEnvelope failure_envelope(const value::Value& id, const status::Error& error,
                               const snapshot_budget::OwnerCounters& usage);

// Records what a finished reply hands to the context's claimant (its cursor, and its
// leases unless `expose_leases` is false); fails leaving the reply unexposed.
status::Result<support::Unit> expose_reply_leases(SnapshotOwner& owner, const value::Value& reply,
                                                                 const snapshot_budget::CallContext& context, bool expose_leases);
// Gives back what an exposed reply handed out.
status::Result<bool> discard_snapshot_response(SnapshotOwner& owner,
                                                                       const value::Value& reply,
                                                                       const snapshot_budget::CallContext& context);

}  // namespace rz::core::snapshot_service
