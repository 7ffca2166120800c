// Looking a request's operation up in the table and handing its handler the request read
// into that operation's record, and the stats operation.
#include "core/snapshot/service/ops/dispatch.hpp"

#include <utility>
#include <vector>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/service/ops/locate.hpp"
#include "core/snapshot/service/ops/prepared_graph_ops.hpp"
#include "core/snapshot/service/ops/query_route.hpp"
#include "core/snapshot/service/ops/resolve.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/service/ops/subagent_graph.hpp"
#include "core/snapshot/service/ops/tail.hpp"
#include "core/snapshot/service/ops/warm_ops.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/operation_list.hpp"
#include "core/snapshot/service/owner/operations.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_service {

// The order of these checks decides which error a request with several faults reports, since the
// first failure returns at once. admit_request in the envelope also runs this, without the state
// lock, to decide whether a describe may be read early; it drops any failure there, and the
// dispatcher's own run reports it. Success means `operation` is not null.
status::Result<support::Unit> check_before_handler(const snapshot_budget::RequestHead& request,
                                                   const snapshot_budget::CallContext& context,
                                                   const status::CancellationToken& cancel,
                                                   const OperationDescriptor* operation) {
    RZ_TRY(read_authority(context));
    const std::string_view schema = RZ_TRY(request.schema());
    if (schema != kSnapshotSchema) return snapshot_budget::invalid_request_error("unsupported snapshot schema");
    // Called only for its error: a failure to give the operation's name is returned here, ahead of
    // the cancellation check and "unsupported operation".
    RZ_TRY(request.operation());
    // A null descriptor borrows the default one's cancellation setting, so a request with an
    // unknown name still has a defined place for this check.
    const CancellationCheck cancellation = operation ? operation->cancellation : kUnknownOperation.cancellation;
    // With no deadline passed, only the token can stop the request here. Operations with another
    // setting get past this point even when cancelled, and their handler receives the token.
    if (cancellation == CancellationCheck::before_handler)
        RZ_TRY(status::check_request_live(cancel, status::kNoDeadline));
    if (operation == nullptr) return snapshot_budget::invalid_request_error("unsupported operation");
    return support::Unit{};
}

// `reads` may be null, and only describe looks at it; `request_guard` is used by tail alone. The
// envelope calls this without holding the state lock, which run_stats takes for itself.
OperationOutcome dispatch_snapshot_operation(SnapshotOwner& owner, const snapshot_budget::RequestHead& request,
                                             const snapshot_budget::CallContext& context,
                                             const status::CancellationToken& cancel,
                                             snapshot_budget::OwnerCounters& usage,
                                             const OperationDescriptor* operation, AdmittedBytes* request_guard,
                                             AdmissionReads* reads) {
    // Must come before the switch, which dereferences `operation`: a null descriptor has returned
    // as an error by then.
    RZ_TRY(check_before_handler(request, context, cancel, operation));
    // Each handler is handed the request read into its operation's record, here and once.
    const value::Value& document = request.document();
    // There is no default case and each case returns, so only an id without a case reaches the
    // invariant failure below.
    switch (operation->id) {
    case OperationId::tail:
        // The envelope passes a guard only when the descriptor is marked admitted, and the next
        // line dereferences it.
        RZ_ASSERT(request_guard != nullptr, "an admitted operation runs under its request's admitted bytes");
        return run_tail(owner, TailRequest(document), context, cancel, usage, *request_guard);
    case OperationId::mine: return run_mine(owner, WindowRequest(document), context, cancel, usage);
    case OperationId::query: return run_query(owner, QueryRequest(document), context, cancel, usage);
    case OperationId::stats: return run_stats(owner, document, context, cancel, usage);
    case OperationId::renew: return run_renew(owner, HandleRequest(document), context, cancel, usage);
    case OperationId::retain: return run_retain(owner, HandleRequest(document), context, cancel, usage);
    case OperationId::describe:
        // Describe has three paths. With both record and lease read at admission, the held answer
        // is used and needs neither `cancel` nor `usage`. With the record alone, it is reused
        // rather than read again. With neither, the record is read from the document below.
        if (reads != nullptr && reads->describe) {
            if (reads->described) return run_held_describe(owner, *reads->describe, context, *reads->described);
            return run_describe(owner, *reads->describe, context, cancel, usage);
        }
        return run_describe(owner, HandleRequest(document), context, cancel, usage);
    case OperationId::resume: return run_resume(owner, ResumeRequest(document), context, cancel, usage);
    case OperationId::locate: return run_locate(owner, LocateRequest(document), context, cancel, usage);
    case OperationId::acquire: return run_acquire(owner, AcquireRequest(document), context, cancel, usage);
    case OperationId::release: return run_release(owner, ReleaseRequest(document), context, cancel, usage);
    case OperationId::capture: return run_capture(owner, WindowRequest(document), context, cancel, usage);
    case OperationId::hydrate: return run_hydrate(owner, WindowRequest(document), context, cancel, usage);
    case OperationId::resolve: return run_resolve(owner, ResolveRequest(document), context, cancel, usage);
    case OperationId::discover: return run_discover(owner, DiscoverRequest(document), context, cancel, usage);
    // Takes the same record type as acquire, so a change to AcquireRequest affects both
    // operations.
    case OperationId::warm_root: return run_warm_root(owner, AcquireRequest(document), context, cancel, usage);
    case OperationId::query_graph:
        return run_query_graph(owner, QueryGraphRequest(document), context, cancel, usage);
    case OperationId::prepare_graph:
        return run_prepare_graph(owner, PrepareGraphRequest(document), context, cancel, usage);
    case OperationId::activity_probe:
        return run_activity_probe(owner, WindowRequest(document), context, cancel, usage);
    case OperationId::warm_registered:
        return run_warm_registered(owner, WarmRegisteredRequest(document), context, cancel, usage);
    }
    ::rz::core::support::invariant_failed("an operation id of the table", __FILE__, __LINE__);
}

// The counters reported leave out this request's own usage, because the envelope adds that to the
// state only after the handler has returned.
OperationOutcome run_stats(SnapshotOwner& owner, const value::Value&, const snapshot_budget::CallContext&,
                           const status::CancellationToken&, snapshot_budget::OwnerCounters&) {
    // One hold covers the sweep, the counters and the gauges, so all the figures describe the same
    // state.
    StateLock state = lock_snapshot_state(owner);
    // Runs before the gauges are written so that they show the ledger as the sweep leaves it.
    sweep_ledger_now(*state);
    // The empty first member is `kind`, whose text "stats" comes from the field's codec in
    // kStatsData.
    StatsData stats{{}, snapshot_budget::write_owner_counters(state->counters), write_owner_gauges(*state)};
    // With neither cursor nor reason set, result_envelope marks the reply "ok" and complete.
    return OperationResult{std::move(stats), std::nullopt, std::nullopt};
}

value::Value encode_reply(StatsData data) { return codec::record_value(kStatsData, std::move(data)); }

}  // namespace rz::core::snapshot_service
