/*
 * Gives back what a claimant holds: cursors, reservations, leases and prepared graphs.
 * `run_release` checks the request and sends cursor tokens to `release_cursor`, which takes the
 * state lock itself; the other kinds are handled under a lock taken in `run_release`. `take_lease`
 * and `release_lease_locked` work on state the caller has already locked. The claimant checks made
 * here come before the removal they guard, and a token that is not found gives `released: false`
 * where no other check fails.
 */
#include "core/snapshot_service/cursor_release.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/owner/errors.hpp"
#include "core/owner/limits.hpp"
#include "core/snapshot_service/label_runs.hpp"
#include "core/snapshot_service/load_records.hpp"
#include "core/snapshot_service/operations.hpp"
#include "core/snapshot_service/owner.hpp"
#include "core/snapshot_service/prepared_graph_ops.hpp"
#include "core/snapshot_service/resolve.hpp"

namespace rz::core::snapshot_service {

using service_error::SnapshotError;
using service_error::SnapshotErrorKind;
using service_error::SnapshotResult;

namespace {

SnapshotError cursor_claimant_differs() { return {"cursor claimant differs", SnapshotErrorKind::stale_cursor}; }

// The claimant of the entry each table holds under the token, in the order the claimant
// pass looks: pending loads, then load reservations.
bool claimant_differs(const SnapshotState& state, std::string_view token, std::string_view claimant) {
    // A table that doesn't hold the token has no say, so an unknown token never counts as a
    // differing claimant.
    if (const SourceLoad* load = find_pending_load(state, token); load && load->claimant != claimant) return true;
    if (const ReservationEntry* reservation = state.reservations.find(token);
        reservation && reservation->claimant != claimant)
        return true;
    if (const std::string* owner = state.discovery.claimant_of(token); owner && *owner != claimant) return true;
    if (const std::string* owner = state.located.claimant_of(token); owner && *owner != claimant) return true;
    if (const ProjectionCursor* cursor = state.projection_cursors.find(token); cursor && cursor->claimant != claimant)
        return true;
    if (prepared_cursor_claimant_differs(state, token, claimant)) return true;
    if (const GraphCursor* graph = state.graph_cursors.find(token); graph && graph->claimant != claimant) return true;
    if (const ResolutionCursor* job = state.resolution_cursors.find(token); job && job->claimant != claimant)
        return true;
    if (const ClassifierCursorEntry* entry = state.classifier_cursors.find(token);
        entry && label_run_claimant(*entry) != claimant)
        return true;
    return false;
}

}  // namespace

// Checks the claimant against the tables first, so a mismatch found there leaves them all
// untouched. The token is then taken from each table in turn, and the result is true if at least
// one held it.
SnapshotResult<bool> release_cursor(SnapshotOwner& owner, std::string_view token, const value::Value& context) {
    const std::string_view claimant = RZ_TRY(owner::read_required_str(context, "claimant"));
    StateLock state = lock_snapshot_state(owner);
    if (claimant_differs(*state, token, claimant)) return cursor_claimant_differs();
    bool released = false;
    const std::shared_ptr<SourceLoad> load = take_pending_load(*state, token);
    // The results are gathered with `|=`, which doesn't short-circuit, so the later tables are
    // still searched after one has given up an entry.
    released |= load != nullptr;
    released |= state->reservations.take(token).has_value();
    released |= state->discovery.release(token);
    released |= state->located.release(token);
    released |= state->projection_cursors.take(token).has_value();
    released |= release_prepared_cursor_locked(*state, token);
    // A graph cursor has holdings of its own in the state, so they have to be released along with
    // the entry.
    if (std::optional<GraphCursor> graph = state->graph_cursors.take(token)) {
        release_graph_holdings(*state, std::move(*graph));
        released = true;
    }
    if (std::optional<ResolutionCursor> job = state->resolution_cursors.take(token)) {
        // The load its next page would have continued ends with it.
        if (job->work && job->work->pending_reservation) state->reservations.take(*job->work->pending_reservation);
        released = true;
    }
    released |= ledger::take_classifier_cursor(state->classifier_cursors, state->ledger, token).has_value();
    // An owned projection's cursor; what the tables gave up above stays given up.
    released |= RZ_TRY(snapshot_codec::resolve_owned_projection_cursor(state->owned_nodes, token, claimant));
    sweep_ledger_now(*state);
    return released;
}

// Ends a lease together with what hangs on it: owned nodes are detached and its label runs
// dropped. An unknown id returns false before anything else is touched. Exposure records naming
// the lease are left to `release_lease_locked`.
bool take_lease(SnapshotState& state, std::string_view lease_id) {
    if (!state.leases.take(lease_id)) return false;
    snapshot_codec::detach_owned_nodes_by_lease(state.owned_nodes, lease_id);
    // A label run cannot go on without its lease.
    ledger::take_lease_classifier_cursors(state.classifier_cursors, state.ledger, lease_id);
    return true;
}

// Besides ending the lease, removes the exposure records that name it. One matching text is enough
// for a record to go, whatever else it names.
bool release_lease_locked(SnapshotState& state, std::string_view lease_id) {
    if (!take_lease(state, lease_id)) return false;
    // Keys are copied out first and the records removed afterwards, so the table isn't changed
    // while `for_each` walks it and no key refers to a removed record.
    std::vector<std::string> naming;
    state.exposed_leases.table().for_each([&](const ledger::SharedText& key, const ledger::ExposedLease& record) {
        if (std::find(record.texts.begin(), record.texts.end(), lease_id) != record.texts.end())
            naming.push_back(*key);
    });
    for (const std::string& key : naming) ledger::take_exposed_lease_indexed(state.exposed_leases, key);
    return true;
}

// ---- The operation "release" ----

namespace {

// A false `released` is still a successful reply; it says that nothing was held under the token.
OperationResult released_data(bool released) {
    std::vector<value::Member> members;
    members.reserve(2);
    members.emplace_back("kind", value::Value::string("released"));
    members.emplace_back("released", value::Value::boolean(released));
    return OperationResult{value::Value::object(std::move(members)), std::nullopt, std::nullopt};
}

}  // namespace

// Problems are reported in a fixed order: admission, kind, owner epoch, token, then claimant. An
// unknown kind is refused only after all of these have passed.
RZ_SNAPSHOT_HANDLER(run_release) {
    (void)cancel;
    (void)usage;
    // The value isn't used here; the read only insists that the context carries an admission.
    RZ_TRY(owner::read_required_str(context, "admission"));
    const std::string_view kind = RZ_TRY(owner::read_required_str(request, "kind"));
    const value::Value* epoch = request.find("owner_epoch");
    // A cursor release may omit the epoch or send null, but one that is sent must match. The other
    // kinds must always send it, so a lease release without an epoch fails in the read.
    if (kind != "cursor" || (epoch != nullptr && !epoch->is_null())) {
        if (RZ_TRY(owner::read_required_str(request, "owner_epoch")) != owner.owner_epoch)
            return SnapshotError{"owner epoch differs", SnapshotErrorKind::stale_handle};
    }
    const std::string_view token = RZ_TRY(owner::read_required_str(request, "token"));
    // Has to return before the lock below is taken, since `release_cursor` locks the same state.
    if (kind == "cursor") return released_data(RZ_TRY(release_cursor(owner, token, context)));

    const std::string_view claimant = RZ_TRY(owner::read_required_str(context, "claimant"));
    bool released = false;
    // One lock covers both the claimant check and the removal, so the entry can't change hands
    // between them.
    StateLock state = lock_snapshot_state(owner);
    if (kind == "reservation") {
        // A missing reservation is no mismatch; it falls through to the take, which reports false.
        if (const ReservationEntry* entry = state->reservations.find(token); entry && entry->claimant != claimant)
            return SnapshotError{"reservation claimant differs", SnapshotErrorKind::stale_cursor};
        released = state->reservations.take(token).has_value();
    } else if (kind == "lease") {
        if (const Lease* lease = state->leases.find(token); lease && lease->claimant != claimant)
            return SnapshotError{"lease claimant differs", SnapshotErrorKind::stale_handle};
        released = release_lease_locked(*state, token);
    } else if (kind == "graph") {
        released = RZ_TRY(release_prepared_graph_locked(*state, token, context));
    } else {
        return owner::invalid_request_error("unknown release kind");
    }
    // Runs even when nothing was released, while the lock is still held.
    sweep_ledger_now(*state);
    return released_data(released);
}

}  // namespace rz::core::snapshot_service
