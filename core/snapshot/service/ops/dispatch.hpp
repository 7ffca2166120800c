// The dispatcher: finds a request's operation in the table and runs its handler.
#pragma once

#include <optional>
#include <string_view>

#include "core/codec/record.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/service/owner/owner_handle.hpp"
#include "core/snapshot/service/owner/state.hpp"

namespace rz::core::snapshot_service {

// Each operation's handler is declared in the header of the file that serves it (describe,
// renew and retain are the owner's: owner/handles.hpp) and is handed its operation's request
// record, which the dispatcher reads once the request has passed the protocol's schema.
// "stats" reads nothing and is the dispatcher's own: it is handed the request as it came.
using RawRequest = const value::Value&;
// `StatsResult`: the owner's cumulative counters and its gauges, as written.
struct StatsData {
    codec::Fixed kind;
    value::Value counters;
    value::Value gauges;
};
inline constexpr auto kStatsData = codec::record<StatsData>(
    "StatsResult", snapshot_records::kReplyFamily, codec::field("kind", &StatsData::kind, codec::fixed("stats")),
    codec::field("counters", &StatsData::counters, codec::raw), codec::field("gauges", &StatsData::gauges, codec::raw));
value::Value encode_reply(StatsData data);
OperationOutcome run_stats(SnapshotOwner& owner, RawRequest request, const snapshot_budget::CallContext& context,
                           const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage);

// How a request whose operation names no descriptor is carried up to the point where the
// dispatcher answers "unsupported operation": as an admitted, registry-scoped request.
inline constexpr OperationDescriptor kUnknownOperation{};

// The dispatcher: the context's authority, the protocol schema, the operation's name, the
// cancellation check where the descriptor puts it, then the handler with its record. The
// caller has found the descriptor of the request's `operation` (find_operation; null for a
// name the protocol does not have or none) and, for an admitted operation, holds the
// request's admitted bytes in `request_guard`, which a handler that charges for its call
// alone ("tail") grows and the envelope gives back. "unsupported snapshot schema",
// "unsupported operation" (both invalid_request) and "request cancelled" (cancelled) are
// its own errors.
// The handler of a request a caller inside the program made of its members (its operation's
// record, built as structs, not a document): the envelope runs it in the dispatcher's
// place, after the dispatcher's checks, so it runs the same handler the dispatcher would
// hand the request's document to.
class MadeRequestHandler {
public:
    virtual OperationOutcome run(SnapshotOwner& owner, const snapshot_budget::CallContext& context,
                                 const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage,
                                 AdmittedBytes* request_guard) const = 0;

protected:
    MadeRequestHandler() = default;
    MadeRequestHandler(const MadeRequestHandler&) = default;
    MadeRequestHandler& operator=(const MadeRequestHandler&) = default;
    ~MadeRequestHandler() = default;
};

// The dispatcher's checks before the handler, in its order (a request made of its members
// passes the same ones before its handler runs).
status::Result<support::Unit> check_before_handler(const snapshot_budget::RequestHead& request,
                                                   const snapshot_budget::CallContext& context,
                                                   const status::CancellationToken& cancel,
                                                   const OperationDescriptor* operation);

// What the hold of the state lock that admitted a request read for its handler, so that the
// handler takes no hold of its own: for "describe", its request record and its lease with
// the description (read_described_lease), when the checks before that read passed.
struct AdmissionReads {
    std::optional<HandleRequest> describe;
    std::optional<status::Result<LeasedSnapshot>> described;
};

OperationOutcome dispatch_snapshot_operation(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                                             const snapshot_budget::CallContext& context,
                                             const status::CancellationToken& cancel,
                                             snapshot_budget::OwnerCounters& usage,
                                             const OperationDescriptor* operation, AdmittedBytes* request_guard,
                                             AdmissionReads* reads = nullptr);

}  // namespace rz::core::snapshot_service
