// "resume" over the continuation tables, in the order a token is looked up in them.
#include "core/snapshot/service/ops/resume.hpp"

#include <string>
#include <utility>
#include <vector>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/continuations.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/preparation.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;

bool binding_differs(const value::Value& recorded_context, std::string_view registry_generation,
                     std::string_view admission) {
    const snapshot_budget::CallContext recorded(recorded_context);
    return recorded.registry_generation_if_present() != registry_generation ||
           recorded.admission_if_present() != admission;
}

bool claimant_differs(const snapshot_budget::CallContext& context, std::string_view recorded_claimant) {
    return context.claimant_if_present().value_or(std::string_view()) != recorded_claimant;
}

namespace {

Error unknown_cursor() {
    return Error{"cursor expired or belongs to another owner", ErrorKind::stale_cursor};
}

// Whether an outcome is a lookup step's claimant refusal, which leaves the entry in place.
bool is_claimant_refusal(const OperationOutcome& outcome) {
    return !outcome.ok() && outcome.error().has_code(snapshot_budget::kClaimantRefused);
}

// A consumed cursor's exposure records that name nothing else end with it: what they were
// filed for is gone, and a continuation stored again under the token is charged afresh.
// Records that also name leases stay, so that giving the reply back still releases them.
void drop_consumed_cursor_exposures(SnapshotOwner& owner, std::string_view token, const snapshot_budget::CallContext& context) {
    const std::optional<std::string_view> claimant = context.claimant_if_present();
    if (!claimant) return;
    StateLock state = lock_snapshot_state(owner);
    std::vector<std::string> keys;
    state->exposed_leases.table().for_each([&](const ledger::SharedText& key, const ledger::ExposedLease& record) {
        if (record.texts.empty() && record.optional_text && *record.optional_text == token &&
            record.text == *claimant)
            keys.push_back(*key);
    });
    for (const std::string& key : keys) ledger::take_exposed_lease_indexed(state->exposed_leases, key);
}

}  // namespace

std::optional<bool> reservation_binding_differs(SnapshotState& state, std::string_view token,
                                                std::string_view registry_generation, std::string_view admission) {
    const ReservationEntry* entry = state.reservations.find(token);
    if (entry == nullptr) return std::nullopt;
    return binding_differs(entry->context, registry_generation, admission);
}

OperationOutcome resume_reservation(SnapshotOwner& owner, std::string_view token, const ReservationEntry& copied,
                                    const snapshot_budget::CallContext& context, const status::CancellationToken& cancel,
                                    snapshot_budget::OwnerCounters& usage) {
    const std::string_view claimant = RZ_TRY(context.claimant());
    if (claimant != copied.claimant) return snapshot_budget::claimant_refused_error("cursor claimant differs");
    RZ_TRY(read_authority(context, std::string_view(copied.load->canonical_path)));
    const std::string id(token);
    {
        StateLock state = lock_snapshot_state(owner);
        if (auto entry = state->reservations.find_for_update(id)) {
            entry->context = context.document();
            entry.end();
        }
    }
    // No request waits on a reservation here (a busy one is answered at once), so there
    // are no waiters to move to this requester.
    drop_consumed_cursor_exposures(owner, token, context);
    ReservationEntry working;
    return run_preparation_steps(owner, id, working, std::nullopt, cancel, usage);
}

OperationOutcome resume_continuation(SnapshotOwner& owner, const ResumeRequest& request,
                                     const snapshot_budget::CallContext& context,
                                     const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    const std::string token = RZ_TRY(request.checked(&ResumeMembers::cursor));
    const std::string_view generation = RZ_TRY(context.registry_generation());
    const std::string_view admission = RZ_TRY(context.admission());

    // The binding, before anything else may answer: a context of another registry or
    // admission takes nothing, whatever else is wrong with the request.
    {
        StateLock state = lock_snapshot_state(owner);
        for (const ContinuationDescriptor* kind : state->continuations.binding_pass) {
            const std::optional<bool> differs = kind->binding(*state, token, generation, admission);
            if (!differs) continue;
            if (*differs)
                return Error{"cursor registry or admission differs", ErrorKind::stale_cursor};
            break;
        }
    }

    RZ_TRY(status::check_request_live(cancel, status::kNoDeadline));

    std::optional<ReservationEntry> reservation;
    {
        StateLock state = lock_snapshot_state(owner);
        sweep_ledger_now(*state);
        if (const ReservationEntry* entry = state->reservations.find(token)) reservation = *entry;
    }

    // Each step looks the token up in one table under its own hold of the lock.
    const ResumeCall call{owner, token, context, cancel, usage, reservation};
    for (const ContinuationDescriptor* kind : owner.continuations.resume_order) {
        std::optional<OperationOutcome> outcome = kind->resume(call);
        if (!outcome) continue;
        if (kind->resume_drops_exposures && !is_claimant_refusal(*outcome))
            drop_consumed_cursor_exposures(owner, token, context);
        return std::move(*outcome);
    }
    return unknown_cursor();
}

OperationOutcome run_resume(SnapshotOwner& owner, const ResumeRequest& request, const snapshot_budget::CallContext& context,
                            const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    return resume_continuation(owner, request, context, cancel, usage);
}

}  // namespace rz::core::snapshot_service
