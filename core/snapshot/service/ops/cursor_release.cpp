// Releasing a continuation token from every table after checking its claimant in all of
// them, and the release operation over tokens, reservations and leases.
#include "core/snapshot/service/ops/cursor_release.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/continuations.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/prepared_graph_ops.hpp"
#include "core/snapshot/records/reply_data.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;

namespace {

// The wording is the same as when hold_discovery refuses a resume, so a caller meets one error for
// a foreign cursor in both cases.
Error cursor_claimant_differs() { return snapshot_budget::claimant_refused_error("cursor claimant differs"); }

}  // namespace

Result<bool> release_cursor(SnapshotOwner& owner, std::string_view token, const snapshot_budget::CallContext& context) {
    const std::string_view claimant = RZ_TRY(context.claimant());
    StateLock state = lock_snapshot_state(owner);
    // The lock is held across both passes, so no entry can change hands between its check and its
    // removal. Kinds without a check are passed over here.
    for (const ContinuationDescriptor& kind : state->continuations.kinds)
        if (kind.claimant_differs && kind.claimant_differs(*state, token, claimant)) return cursor_claimant_differs();
    // What a table gave up stays given up if a later kind refuses.
    bool released = false;
    // The loop does not stop at the first hit, because more than one kind may hold the token, and
    // "or" keeps an earlier true. An error returns at once, before the sweep below.
    for (const ContinuationDescriptor& kind : state->continuations.kinds)
        if (kind.release) released |= RZ_TRY(kind.release(*state, token, claimant));
    // The sweep also runs when nothing was released.
    sweep_ledger_now(*state);
    return released;
}

// ---- The operation "release" ----

namespace {

// The reply carries no continuation and no reason, since a release is finished in one step.
OperationResult released_data(bool released) {
    return OperationResult{ReleasedData{{}, released}, std::nullopt, std::nullopt};
}

}  // namespace

OperationOutcome run_release(SnapshotOwner& owner, const ReleaseRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    (void)cancel;
    (void)usage;
    // Only success matters here, and the value is dropped: a request without admission ends before
    // its members are looked at.
    RZ_TRY(context.admission());
    const ReleaseRequest& asked = request;
    const std::string_view kind = RZ_TRY(asked.checked(&ReleaseMembers::kind));
    // A given epoch that is no string was refused as read, and is reported here.
    RZ_TRY(asked.reached(&ReleaseMembers::owner_epoch));
    // A cursor without an epoch skips this test, but a cursor with an old one is refused as stale.
    // Other kinds, unknown ones included, must give it: a lease without an epoch fails in
    // required_str.
    if (kind != "cursor" || asked.owner_epoch) {
        if (RZ_TRY(snapshot_budget::required_str(asked.owner_epoch, "owner_epoch")) != owner.owner_epoch)
            return Error{"owner epoch differs", ErrorKind::stale_handle};
    }
    const std::string_view token = RZ_TRY(asked.checked(&ReleaseMembers::token));
    // This has to return before the lock below is taken, since release_cursor takes the state lock
    // itself.
    if (kind == "cursor") return released_data(RZ_TRY(release_cursor(owner, token, context)));

    const std::string_view claimant = RZ_TRY(context.claimant());
    bool released = false;
    StateLock state = lock_snapshot_state(owner);
    if (kind == "reservation") {
        // An absent token is not an error: it passes this test and the reply says false.
        if (const ReservationEntry* entry = state->reservations.find(token); entry && entry->claimant != claimant)
            return Error{"reservation claimant differs", ErrorKind::stale_cursor};
        // Only the reservation table is touched, where a release of kind "cursor" goes through the
        // other tables too.
        released = state->reservations.take(token).has_value();
    } else if (kind == "lease") {
        if (const Lease* lease = state->leases.find(token); lease && lease->claimant != claimant)
            return Error{"lease claimant differs", ErrorKind::stale_handle};
        released = release_lease_locked(*state, token);
    } else if (kind == "graph") {
        // The whole context goes along, as no claimant is compared here.
        released = RZ_TRY(release_prepared_graph_locked(*state, token, context));
    } else {
        // Reached with the lock held but nothing removed, and the sweep is skipped.
        return snapshot_budget::invalid_request_error("unknown release kind");
    }
    sweep_ledger_now(*state);
    return released_data(released);
}

value::Value encode_reply(ReleasedData data) { return codec::record_value(kReleasedData, data); }

}  // namespace rz::core::snapshot_service
