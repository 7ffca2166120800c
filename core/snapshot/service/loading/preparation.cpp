// Running a reservation's preparation steps: claim it, step its load, classify, grant the
// lease, and put an unfinished reservation back whatever way the call ends.
#include "core/snapshot/service/loading/preparation.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/loading/loading.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/retain.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

namespace {

Error cancelled(std::string_view message) { return {std::string(message), ErrorKind::cancelled}; }

ledger::SourceKey key_of(const snapshot_prepared::SourceIdentity& identity) {
    return {static_cast<std::uint64_t>(identity.device), identity.inode, identity.start_offset};
}

// Whatever way a call ends: a reservation not kept leaves its table, a kept one is idle
// again; then the housekeeping pass. The call's normal path ends the guard with `end`; the
// destructor ends it quietly on every other way out.
class ReservationGuard {
public:
    ReservationGuard(SnapshotOwner& owner, const std::string& id) : owner_(owner), id_(id) {}
    ReservationGuard(const ReservationGuard&) = delete;
    ReservationGuard& operator=(const ReservationGuard&) = delete;
    ~ReservationGuard() {
        if (ended_) return;
        try {
            end();
        } catch (...) {
        }
    }
    void keep() { kept_ = true; }
    bool kept() const { return kept_; }

    void end() {
        RZ_ASSERT(!ended_, "a reservation guard ends once");
        ended_ = true;
        StateLock state = lock_snapshot_state(owner_);
        if (!kept_) {
            state->reservations.take(id_);
        } else if (auto entry = state->reservations.find_for_update(id_)) {
            entry->running = false;
            entry.end();
        }
        sweep_ledger_now(*state);
    }

    bool ended() const { return ended_; }

    // Puts the working copy back, idle, when the table still holds the reservation, and
    // ends the guard in the same hold; true if kept.
    bool put_back_and_end(ReservationEntry& working) {
        StateLock state = lock_snapshot_state(owner_);
        return put_back_and_end(*state, working);
    }
    // The same within the caller's hold of the state lock.
    bool put_back_and_end(SnapshotState& state, ReservationEntry& working) {
        RZ_ASSERT(!ended_, "a reservation guard ends once");
        working.expires_unix_ms = std::min(saturating_add(now_unix_ms(), owner_.settings.max_lease_ms),
                                           working.absolute_deadline_unix_ms);
        working.running = false;
        ended_ = true;
        if (auto entry = state.reservations.find_for_update(id_)) {
            *entry = working;
            entry.end();
            kept_ = true;
        }
        sweep_ledger_now(state);
        return kept_;
    }

private:
    SnapshotOwner& owner_;
    const std::string& id_;
    bool kept_ = false;
    bool ended_ = false;
};

// Gives a load's staged bytes back (they now belong to a generation, or to nothing). Runs
// before the load leaves its table, while it is still counted.
void unstage_load(SnapshotState& state, SourceLoad& load) { ledger::adjust_pending_load_bytes(state.sources, load, 0); }

}  // namespace

bool is_sticky_failure(ErrorKind kind) noexcept {
    return kind != ErrorKind::incomplete && kind != ErrorKind::retained_limit &&
           kind != ErrorKind::deadline && kind != ErrorKind::cancelled;
}

OperationResult loading_reply(const SnapshotOwner& owner, const std::string& reservation_id,
                              const ReservationEntry& entry, std::string_view reason) {
    RZ_ASSERT(entry.load != nullptr, "a loading reservation names its load");
    return write_reservation(owner, reservation_id, entry, reason);
}

// Step 7: one loading step of a load that has no snapshot yet, within what the
// reservation has left: the room it may stage admitted first, what it staged published into
// the build's tables (a refusal there starts the build again), and the reservation's work
// counted. The step's own error is given back for step 9; the others end the call. A step
// that succeeds without the snapshot leaves the call nothing but to put the reservation
// back (step 10): that is done in the hold that publishes what it staged, when the request
// is still live, and the guard is then ended.
Result<std::optional<Error>> run_loading_step(SnapshotOwner& owner, ReservationEntry& working, LoadProgress& progress,
                                              const status::CancellationToken& cancel,
                                              snapshot_budget::OwnerCounters& counters, ReservationGuard& guard) {
    const OwnerSettings& settings = owner.settings;
    SourceLoad& load = *working.load;
    std::optional<Error> step_error;
    SnapshotBuild& build = progress.parse;
    const std::uint64_t read_budget = std::min(
        saturating_sub(working.limits.max_source_read_bytes, working.used_source_read_bytes), settings.max_read_bytes_per_step);
    const std::uint64_t event_budget =
        std::min(saturating_sub(working.limits.max_events, working.used_events), settings.max_events_per_step);
    const bool unread = !build.read_complete;
    if (read_budget == 0 && unread) return source_read_limit_error();
    if (event_budget == 0 && (unread || !build.pending_bytes().empty() || build.events_lifted < build.events_total))
        return Error{"cumulative preparation work budget exhausted", ErrorKind::source_limit,
                     &kPreparationWorkExhausted};
    const std::uint64_t window = load.identity.size - std::min(load.identity.size, load.identity.start_offset);
    const std::uint64_t bound =
        build.kind == SourceKind::codex
            ? window
            : std::min(saturating_add(build.pending_bytes().size(), read_budget), settings.max_entry_bytes);
    const std::uint64_t allowance = saturating_add(read_budget, bound >= (std::uint64_t{1} << 62)
                                                                    ? support::kU64Max
                                                                    : saturating_mul(4, bound));
    {
        // The room the step may stage is admitted before it runs.
        StateLock state = lock_snapshot_state(owner);
        RZ_TRY(admit_storage_bytes(owner, *state, working.context, allowance));
        ledger::charge_pending_load_bytes(state->sources, load.accounting, allowance);
    }
    const std::uint64_t read_before = counters.source_bytes_read;
    const std::uint64_t parsed_before = counters.events_parsed;
    const std::uint64_t lifted_before = build.events_lifted;
    const bool cached_before = build.cached_verified;
    // What the request may still produce (events taken over from a cached parse are
    // not charged), which bounds a rollout's lowering.
    const std::uint64_t lowering_left = saturating_sub(working.limits.max_events, working.used_events);
    const LoadStepBudget budget{read_budget, event_budget, allowance, working.absolute_deadline_unix_ms,
                                lowering_left};
    Result<support::Unit> step = load_source_step(
        owner, LoadSource{progress.source.get(), load.identity, load.canonical_path, build, load.accounting},
        budget, working.context, cancel, counters, load.registry);
    // The reservation's work counted.
    const auto charge_call = [&] {
        working.used_source_read_bytes =
            saturating_add(working.used_source_read_bytes, counters.source_bytes_read - read_before);
        std::uint64_t events = counters.events_parsed - parsed_before;
        // A Codex rollout lowered again lifts from its first event: nothing lifted is undone.
        if (!(build.cached_verified && !cached_before))
            events = saturating_add(events, saturating_sub(build.events_lifted, lifted_before));
        working.used_events = saturating_add(working.used_events, events);
    };
    if (!build.published) {
        // 8, without a snapshot: what the step staged is published into the build's
        // tables, and the load stays charged what they hold.
        const std::uint64_t published = publish_prepared_steps(build);
        StateLock state = lock_snapshot_state(owner);
        const std::uint64_t staged = load.accounting.counted.load() ? load.accounting.measured_bytes.load() : 0;
        auto admitted = admit_storage_bytes(owner, *state, working.context, saturating_sub(published, staged));
        if (!admitted) {
            // Refused: the build starts again from nothing, charged what that holds.
            restart_snapshot_build(load.identity.start_offset, build);
            ledger::adjust_pending_load_bytes(state->sources, load, publish_prepared_steps(build));
            return std::move(admitted).error();
        }
        ledger::adjust_pending_load_bytes(state->sources, load, published);
        charge_call();
        if (step && status::check_request_live(cancel, working.absolute_deadline_unix_ms))
            guard.put_back_and_end(*state, working);
    } else {
        charge_call();
    }
    if (!step) step_error = std::move(step).error();
    else if (build.published) progress.snapshot = build.published;
    return step_error;
}

// What step 8 prepares for the lease the call grants: its id and bytes (held among the
// bytes of requests in flight until the lease takes them over; given back when the call
// ends without it), and whether the snapshot was published as a generation of this load.
struct PreparedLease {
    bool publish_source = false;
    std::optional<std::string> lease_id;
    std::optional<AdmittedBytes> lease_bytes;
};

// Step 8: a finished snapshot becomes a live generation (its staged bytes move into it), and
// the lease the call will grant on it is prepared and admitted with it. Nothing to do without
// a snapshot, or when no step ran and the snapshot is already live (a cache hit).
Result<PreparedLease> publish_generation(SnapshotOwner& owner, ReservationEntry& working, LoadProgress& progress,
                                         bool stepped, snapshot_budget::OwnerCounters& counters) {
    SourceLoad& load = *working.load;
    const SnapshotHandle snapshot = progress.snapshot;
    PreparedLease out;
    if (!snapshot) return out;
    bool live = false;
    if (!stepped) {
        StateLock state = lock_snapshot_state(owner);
        live = snapshot_is_live_under(*state, *snapshot, load.registry_generation);
    }
    if (!live) {
        std::string id = mint_owner_token(owner, "lease");
        const snapshot_budget::CallContext context(working.context);
        const std::string_view claimant = RZ_TRY(context.claimant());
        const std::string_view generation = RZ_TRY(context.registry_generation());
        std::uint64_t lease_part =
            lease_kept_bytes(value::estimate_value_bytes(working.classifier), id, claimant, generation);
        StateLock state = lock_snapshot_state(owner);
        lease_part = saturating_add(lease_part, ledger::lease_table_growth_bytes(state->leases));
        std::optional<ledger::GenerationRecord> record;
        if (!snapshot_is_live_under(*state, *snapshot, load.registry_generation))
            record = snapshot_generation_record(snapshot, load.registry_generation);
        std::uint64_t cost = record ? live_generation_cost(*state, *snapshot, *record) : 0;
        cost = saturating_sub(saturating_add(cost, lease_part), load.accounting.measured_bytes.load());
        if (auto admitted = admit_storage_bytes(owner, *state, working.context, cost); !admitted) {
            // Refused: a snapshot this load built is not published; the build starts
            // again from the source's first byte, giving back what it read, and the load
            // stays charged with what the restarted build keeps. A window that does not
            // start at 0 is located again.
            SnapshotBuild& build = progress.parse;
            if (record && build.published == snapshot) {
                progress.snapshot.reset();
                build.published.reset();
                const std::uint64_t window = saturating_sub(load.identity.size, load.identity.start_offset);
                restart_snapshot_build(load.identity.start_offset == 0 ? 0 : std::max<std::uint64_t>(window, 1), build);
                ledger::adjust_pending_load_bytes(state->sources, load, snapshot_build_bytes(build));
            }
            return std::move(admitted).error();
        }
        if (record) {
            publish_live_generation(*state, snapshot, std::move(*record));
            counters.generations_published = saturating_add(counters.generations_published, 1);
            out.publish_source = true;
        }
        out.lease_bytes.emplace(AdmittedBytes::admit(owner.state, *state, lease_part));
        out.lease_id = std::move(id);
        unstage_load(*state, load);
    }
    return out;
}

// Step 11.5: the lease (on the id and bytes prepared at publication, if any), then the
// window's current snapshot; the reservation leaves its table, and so does a ready load no
// other reservation names.
Result<snapshot_records::AcquiredData> grant_prepared_lease(SnapshotOwner& owner, const std::string& reservation_id,
                                                            ReservationEntry& working, const SnapshotHandle& classified,
                                                            const SnapshotHandle& snapshot, PreparedLease& prepared,
                                                            snapshot_budget::OwnerCounters& counters) {
    SourceLoad& load = *working.load;
    if (!prepared.lease_id) prepared.lease_id = mint_owner_token(owner, "lease");
    const std::uint64_t transfer = prepared.lease_bytes ? prepared.lease_bytes->bytes() : 0;
    snapshot_records::AcquiredData data;
    {
        StateLock state = lock_snapshot_state(owner);
        if (!state->reservations.contains(reservation_id)) return cancelled("reservation released during preparation");
        data = RZ_TRY(retain_lease(owner, *state, classified, working.classifier, working.context,
                                   working.absolute_deadline_unix_ms, std::move(*prepared.lease_id), transfer));
        if (prepared.lease_bytes) prepared.lease_bytes->taken_over(transfer);
        const ledger::SourceKey key = key_of(load.identity);
        if (prepared.publish_source) {
            const std::uint64_t cost = state->sources.snapshots.insert_cost(key);
            if (admit_storage_bytes(owner, *state, working.context, cost)) {
                std::optional<SnapshotHandle> replaced = ledger::insert_source_snapshot(state->sources, key, snapshot);
                if (replaced && *replaced && (*replaced)->snapshot_id != snapshot->snapshot_id)
                    counters.generations_invalidated = saturating_add(counters.generations_invalidated, 1);
            }
        }
        state->reservations.take(reservation_id);
        // A ready load that no other reservation names has done its work.
        std::shared_ptr<SourceLoad>* pending = state->sources.pending_loads.find(key);
        if (pending != nullptr && pending->get() == &load && pending->use_count() <= 2) {
            unstage_load(*state, load);
            take_pending_load(*state, load.load_id);
        }
        sweep_ledger_now(*state);
    }
    return data;
}

std::optional<OperationOutcome> claim_reservation(const SnapshotOwner& owner, SnapshotState& state,
                                                  const std::string& reservation_id, ReservationEntry& working,
                                                  const status::CancellationToken& cancel) {
    std::optional<Error> not_live;
    {
        // The entry is re-measured when this handle ends, so the entry leaves the table
        // only after it.
        auto entry = state.reservations.find_for_update(reservation_id);
        if (!entry) return Error{"reservation released", ErrorKind::stale_cursor, &kReservationReleased};
        if (auto live = status::check_request_live(cancel, entry->absolute_deadline_unix_ms); !live) {
            not_live = std::move(live).error();
        } else if (entry->running) {
            auto reply = loading_reply(owner, reservation_id, *entry, "reservation preparation is running");
            entry.end();
            return reply;
        } else {
            working = *entry;
            entry->running = true;
        }
        entry.end();
    }
    if (not_live) {
        state.reservations.take(reservation_id);
        return *std::move(not_live);
    }
    return std::nullopt;
}

OperationOutcome run_preparation_steps(SnapshotOwner& owner, const std::string& reservation_id,
                                       ReservationEntry& working, const std::optional<snapshot_budget::Limits>& step_override,
                                       const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters) {
    // 1-2: live, then claimed.
    {
        StateLock state = lock_snapshot_state(owner);
        if (std::optional<OperationOutcome> ended = claim_reservation(owner, *state, reservation_id, working, cancel))
            return std::move(*ended);
    }
    return run_claimed_preparation_steps(owner, reservation_id, working, step_override, cancel, counters);
}

OperationOutcome run_claimed_preparation_steps(SnapshotOwner& owner, const std::string& reservation_id,
                                               ReservationEntry& working,
                                               const std::optional<snapshot_budget::Limits>& step_override,
                                               const status::CancellationToken& cancel,
                                               snapshot_budget::OwnerCounters& counters) {
    // 3.
    ReservationGuard guard(owner, reservation_id);
    // 4.
    if (step_override) {
        working.limits.max_source_read_bytes =
            saturating_add(step_override->max_source_read_bytes, working.used_source_read_bytes);
        working.limits.max_events = saturating_add(step_override->max_events, working.used_events);
    }

    // 5-6: the load, without waiting for it.
    SourceLoad& load = *working.load;
    std::optional<ledger::Guarded<LoadProgress>::Locked> progress = load.progress.try_lock();
    if (!progress) {
        guard.keep();
        OperationResult reply = loading_reply(owner, reservation_id, working, "shared preparation is running");
        guard.end();
        return reply;
    }
    if ((*progress)->failure) return *(*progress)->failure;

    // 7: one loading step while the load has no snapshot.
    const bool stepped = !(*progress)->snapshot;
    std::optional<Error> step_error;
    if (stepped) step_error = RZ_TRY(run_loading_step(owner, working, **progress, cancel, counters, guard));
    // 10, when the step put the reservation back (or found it gone) in its last hold.
    if (guard.ended()) {
        progress.reset();
        if (guard.kept()) return loading_reply(owner, reservation_id, working, kPreparationStepExhausted);
        return cancelled("reservation released during preparation");
    }

    // 8.
    const SnapshotHandle snapshot = (*progress)->snapshot;
    PreparedLease prepared = RZ_TRY(publish_generation(owner, working, **progress, stepped, counters));

    // 9: a step error; sticky kinds stay with the load.
    if (step_error) {
        if (is_sticky_failure(step_error->kind)) (*progress)->failure = *step_error;
        return *std::move(step_error);
    }

    // 10.
    RZ_TRY(status::check_request_live(cancel, working.absolute_deadline_unix_ms));
    if (!snapshot) {
        progress.reset();
        if (guard.put_back_and_end(working))
            return loading_reply(owner, reservation_id, working, kPreparationStepExhausted);
        return cancelled("reservation released during preparation");
    }
    progress.reset();

    // 11.1
    if (working.has_tail && snapshot->provider == SourceProvider::codex)
        return snapshot_budget::invalid_request_error("tail_bytes requires a Torvane source");

    // 11.3: the classification, within what the reservation has left.
    snapshot_budget::Limits limits = working.limits;
    limits.max_read_bytes = saturating_sub(working.limits.max_read_bytes, working.used_read_bytes);
    limits.max_events = saturating_sub(working.limits.max_events, working.used_events);
    limits.deadline_unix_ms = working.absolute_deadline_unix_ms;
    ClassificationResult classified =
        RZ_TRY(run_classification(owner, snapshot, working.classifier, working.context, cancel, limits, counters));
    working.used_read_bytes = saturating_add(working.used_read_bytes, classified.read_bytes);
    working.used_events = saturating_add(working.used_events, classified.events);
    working.classification = std::make_shared<ClassificationProgress>(ClassificationProgress{classified.progress});

    // 11.4
    if (!classified.classified) {
        if (prepared.lease_bytes) prepared.lease_bytes->release();
        if (guard.put_back_and_end(working))
            return loading_reply(owner, reservation_id, working, "classifier preparation incomplete");
        return cancelled("reservation released during classification");
    }

    // 11.5.
    snapshot_records::AcquiredData data = RZ_TRY(
        grant_prepared_lease(owner, reservation_id, working, classified.classified, snapshot, prepared, counters));
    if (prepared.lease_bytes) prepared.lease_bytes->release();
    guard.end();
    return OperationResult{std::move(data), std::nullopt, std::nullopt};
}

}  // namespace rz::core::snapshot_service
