/*
 * Gives a parked discovery its next page when a resume request names one. The state lock is held
 * only for the lookup with its binding checks and again for the sweep, and is free when
 * `resume_discovery` runs. The cursor can therefore vanish between the steps, and the last return
 * covers that case.
 */
#include "core/snapshot_service/discover_resume.hpp"

#include <string>

#include "core/owner/limits.hpp"
#include "core/snapshot_service/discover.hpp"
#include "core/snapshot_service/owner.hpp"

namespace rz::core::snapshot_service {

using service_error::SnapshotError;
using service_error::SnapshotErrorKind;

std::optional<OperationOutcome> resume_parked_discovery(SnapshotOwner& owner, const value::Value& request,
                                                        const value::Value& context,
                                                        const liveness::CancellationToken& cancel,
                                                        owner::OwnerCounters& usage) {
    auto cursor = owner::read_required_str(request, "cursor");
    // A cursor that can't be read is no error here; the request is left for the other continuation
    // kinds.
    if (!cursor.ok()) return std::nullopt;
    const std::string token(cursor.value());
    {
        StateLock state = lock_snapshot_state(owner);
        // This lookup decides whether the request belongs here. From this point on each path
        // returns an outcome, never none.
        if (state->discovery.cursors.find(token) == nullptr) return std::nullopt;
        auto generation = owner::read_required_str(context, "registry_generation");
        if (!generation.ok()) return OperationOutcome(std::move(generation).error());
        auto admission = owner::read_required_str(context, "admission");
        if (!admission.ok()) return OperationOutcome(std::move(admission).error());
        if (discovery_binding_differs(*state, token, generation.value(), admission.value()))
            return OperationOutcome(SnapshotError{"cursor registry or admission differs", SnapshotErrorKind::stale_cursor});
    }
    // A request that is no longer live stops here, before the sweep and before the discovery is
    // advanced.
    if (auto live = liveness::check_request_live(cancel, liveness::kNoDeadline); !live.ok())
        return OperationOutcome(std::move(live).error());
    {
        StateLock state = lock_snapshot_state(owner);
        sweep_ledger_now(*state);
    }
    if (std::optional<OperationOutcome> resumed = resume_discovery(owner, token, context, cancel, usage))
        return resumed;
    // The token was found earlier, so its absence now means it went away in between, through the
    // sweep or another request. That is reported as stale and not passed on to the other kinds.
    return OperationOutcome(
        SnapshotError{"cursor expired or belongs to another owner", SnapshotErrorKind::stale_cursor});
}

}  // namespace rz::core::snapshot_service
