// "resume" over the continuation tables, in the order a token is looked up in them.
#include "core/snapshot_service/resume.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "core/owner/limits.hpp"
#include "core/snapshot_service/context.hpp"
#include "core/snapshot_service/discover.hpp"
#include "core/snapshot_service/locate.hpp"
#include "core/snapshot_service/load_records.hpp"
#include "core/snapshot_service/owner.hpp"
#include "core/snapshot_service/preparation.hpp"
#include "core/snapshot_service/prepared_graph_ops.hpp"
#include "core/snapshot_service/resolve.hpp"
#include "core/snapshot_service/subagent_graph.hpp"
#include "core/snapshot_service/window.hpp"

namespace rz::core::snapshot_service {

using service_error::SnapshotError;
using service_error::SnapshotErrorKind;

bool binding_differs(const value::Value& recorded_context, std::string_view registry_generation,
                     std::string_view admission) {
    const auto differs = [&](std::string_view name, std::string_view text) {
        const value::Value* v = recorded_context.find(name);
        return v == nullptr || !v->is_string() || v->as_string() != text;
    };
    return differs("registry_generation", registry_generation) || differs("admission", admission);
}

bool claimant_differs(const value::Value& context, std::string_view recorded_claimant) {
    const value::Value* claimant = context.find("claimant");
    const std::string_view asking = claimant && claimant->is_string() ? claimant->as_string() : std::string_view();
    return asking != recorded_claimant;
}

namespace {

SnapshotError unknown_cursor() {
    return SnapshotError{"cursor expired or belongs to another owner", SnapshotErrorKind::stale_cursor};
}

// Whether an outcome is a lookup step's claimant refusal, which leaves the entry in place.
bool is_claimant_refusal(const OperationOutcome& outcome) {
    if (outcome.ok() || outcome.error().kind != SnapshotErrorKind::stale_cursor) return false;
    static constexpr std::array<std::string_view, 5> kRefusals = {
        "cursor claimant differs", "location cursor claimant differs", "prepared build claimant differs",
        "prepared query claimant differs", "graph cursor claimant differs"};
    return std::find(kRefusals.begin(), kRefusals.end(), outcome.error().message) != kRefusals.end();
}

// A consumed cursor's exposure records that name nothing else end with it: what they were
// filed for is gone, and a continuation stored again under the token is charged afresh.
// Records that also name leases stay, so that giving the reply back still releases them.
void drop_consumed_cursor_exposures(SnapshotOwner& owner, std::string_view token, const value::Value& context) {
    const value::Value* claimant = context.find("claimant");
    if (claimant == nullptr || !claimant->is_string()) return;
    StateLock state = lock_snapshot_state(owner);
    std::vector<std::string> keys;
    state->exposed_leases.table().for_each([&](const ledger::SharedText& key, const ledger::ExposedLease& record) {
        if (record.texts.empty() && record.optional_text && *record.optional_text == token &&
            record.text == claimant->as_string())
            keys.push_back(*key);
    });
    for (const std::string& key : keys) ledger::take_exposed_lease_indexed(state->exposed_leases, key);
}

using BindingCheck = std::optional<bool> (*)(SnapshotState&, std::string_view, std::string_view, std::string_view);
using ResumeStep = std::optional<OperationOutcome> (*)(SnapshotOwner&, std::string_view, const value::Value&,
                                                       const liveness::CancellationToken&, owner::OwnerCounters&);

}  // namespace

std::optional<bool> reservation_binding_differs(SnapshotState& state, std::string_view token,
                                                std::string_view registry_generation, std::string_view admission) {
    const ReservationEntry* entry = state.reservations.find(token);
    if (entry == nullptr) return std::nullopt;
    return binding_differs(entry->context, registry_generation, admission);
}

OperationOutcome resume_reservation(SnapshotOwner& owner, std::string_view token, const ReservationEntry& copied,
                                    const value::Value& context, const liveness::CancellationToken& cancel,
                                    owner::OwnerCounters& usage) {
    const std::string_view claimant = RZ_TRY(owner::read_required_str(context, "claimant"));
    if (claimant != copied.claimant) return SnapshotError{"cursor claimant differs", SnapshotErrorKind::stale_cursor};
    RZ_TRY(read_authority(context, std::string_view(copied.load->canonical_path)));
    const std::string id(token);
    {
        StateLock state = lock_snapshot_state(owner);
        if (auto entry = state->reservations.find_for_update(id)) entry->context = context;
    }
    // No request waits on a reservation here (a busy one is answered at once), so there
    // are no waiters to move to this requester.
    drop_consumed_cursor_exposures(owner, token, context);
    ReservationEntry working;
    return run_preparation_steps(owner, id, working, std::nullopt, cancel, usage);
}

OperationOutcome resume_continuation(SnapshotOwner& owner, const value::Value& request, const value::Value& context,
                                     const liveness::CancellationToken& cancel, owner::OwnerCounters& usage) {
    const std::string token(RZ_TRY(owner::read_required_str(request, "cursor")));
    const std::string_view generation = RZ_TRY(owner::read_required_str(context, "registry_generation"));
    const std::string_view admission = RZ_TRY(owner::read_required_str(context, "admission"));

    // The binding, before anything else may answer: a context of another registry or
    // admission takes nothing, whatever else is wrong with the request.
    static constexpr std::array<BindingCheck, 6> kBindingChecks = {{
        &reservation_binding_differs,
        &graph_cursor_binding_differs,
        &discovery_binding_differs,
        &resolution_cursor_binding_differs,
        &location_binding_differs,
        &projection_cursor_binding_differs,
    }};
    {
        StateLock state = lock_snapshot_state(owner);
        for (BindingCheck check : kBindingChecks) {
            const std::optional<bool> differs = check(*state, token, generation, admission);
            if (!differs) continue;
            if (*differs)
                return SnapshotError{"cursor registry or admission differs", SnapshotErrorKind::stale_cursor};
            break;
        }
    }

    RZ_TRY(liveness::check_request_live(cancel, liveness::kNoDeadline));

    // The reservation is resumed from this copy, only when no other table holds the token.
    std::optional<ReservationEntry> reservation;
    {
        StateLock state = lock_snapshot_state(owner);
        sweep_ledger_now(*state);
        if (const ReservationEntry* entry = state->reservations.find(token)) reservation = *entry;
    }

    // Each step looks the token up in one table under its own hold of the lock.
    static constexpr std::array<ResumeStep, 6> kSteps = {{
        &resume_discovery,
        &resume_resolution_cursor,
        &resume_location,
        &resume_prepared_build,
        &resume_prepared_query,  // and the expired prepared queries
        &resume_graph_cursor,
    }};
    for (ResumeStep step : kSteps) {
        std::optional<OperationOutcome> outcome = step(owner, token, context, cancel, usage);
        if (!outcome) continue;
        if (!is_claimant_refusal(*outcome)) drop_consumed_cursor_exposures(owner, token, context);
        return std::move(*outcome);
    }
    if (reservation) return resume_reservation(owner, token, *reservation, context, cancel, usage);
    if (std::optional<OperationOutcome> outcome = resume_projection_cursor(owner, token, context, cancel, usage)) {
        if (!is_claimant_refusal(*outcome)) drop_consumed_cursor_exposures(owner, token, context);
        return std::move(*outcome);
    }
    return unknown_cursor();
}

RZ_SNAPSHOT_HANDLER(run_resume) { return resume_continuation(owner, request, context, cancel, usage); }

}  // namespace rz::core::snapshot_service
