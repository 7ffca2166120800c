// The acquire operation: classifier, path and open checked outside every lock; then the
// current snapshot, a load under way or a new one reserved and given a preparation step.
#include "core/snapshot/service/ops/acquire.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/loading/classification.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/preparation.hpp"
#include "core/snapshot/service/loading/source_file.hpp"
#include "core/snapshot/service/owner/registration.hpp"
#include "core/support/accounting.hpp"
#include "core/support/platform.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;

std::uint64_t acquire_window_start(std::uint64_t size, std::optional<std::uint64_t> tail_bytes) {
    if (!tail_bytes || *tail_bytes >= size) return 0;
    const std::uint64_t d = size - *tail_bytes;
    const std::uint64_t step = std::max<std::uint64_t>(*tail_bytes / 2, 1);
    return d - d % step;
}

Result<AcquireClassifier> check_acquire_classifier(SnapshotOwner& owner, const AcquireRequest& request) {
    const std::optional<value::Value>& classifier = request.classifier;
    if (!classifier) return snapshot_budget::invalid_request_error("missing classifier");
    const ClassifierIdentity named(*classifier);
    const std::string_view id = RZ_TRY(named.checked(&ClassifierMembers::id));
    const std::string_view version = RZ_TRY(named.checked(&ClassifierMembers::version));
    AcquireClassifier checked{classifier_key(id, version), *classifier, is_builtin_classifier(id, version)};
    if (!checked.builtin && !find_registered_classifier(owner, checked.key)) return classifier_not_registered_error();
    return checked;
}

Result<OpenedSource> open_acquire_source(SnapshotOwner& owner, const AcquireRequest& request,
                                                 const snapshot_budget::CallContext& context, snapshot_budget::OwnerCounters& counters) {
    // The canonical path, within the caller's authority.
    const std::string path = RZ_TRY(request.checked(&AcquireMembers::path));
    auto canonical = snapshot_budget::resolve_realpath(path);
    if (!canonical) return snapshot_budget::os_error_value(canonical.error());
    RZ_TRY(read_authority(context, std::string_view(*canonical)));

    // Opened read-only; what was opened must be a regular file.
    counters.source_opens = support::saturating_add(counters.source_opens, 1);
    OpenedSource source;
    auto file = support::open_regular_file(canonical->c_str());
    if (!file) {
        if (file.error().not_regular()) return snapshot_budget::invalid_request_error("source must be a regular file");
        return snapshot_budget::os_error_value({file.error().error, {}});
    }
    source.fd = std::move(file->fd);
    const struct stat& opened = file->status;

    // The window and the owner's bound on it.
    const std::optional<std::uint64_t> tail_bytes = RZ_TRY(request.checked(&AcquireMembers::tail_bytes));
    source.has_tail = tail_bytes.has_value();
    source.tail_bytes = tail_bytes.value_or(0);
    const std::uint64_t size = static_cast<std::uint64_t>(opened.st_size);
    source.identity = snapshot_prepared::source_identity_of(opened, acquire_window_start(size, tail_bytes));
    if (size - source.identity.start_offset > owner.settings.max_source_bytes)
        return Error{"source exceeds owner bound", ErrorKind::source_limit};

    // The path must still name the bytes the descriptor reads, or the same file grown.
    struct stat again {};
    if (::stat(canonical->c_str(), &again) != 0) return snapshot_budget::os_error_value({errno, {}});
    const auto now = snapshot_prepared::source_identity_of(again, source.identity.start_offset);
    if (!unchanged_or_grown(source.identity, now))
        return Error{"source replaced during open", ErrorKind::changed};
    source.canonical_path = std::move(*canonical);
    return source;
}

namespace {

ledger::SourceKey key_of(const snapshot_prepared::SourceIdentity& identity) {
    return {static_cast<std::uint64_t>(identity.device), identity.inode, identity.start_offset};
}

// The same bytes: size, both times, device, inode and window start.
bool same_window(const snapshot_prepared::SourceIdentity& a, const snapshot_prepared::SourceIdentity& b) {
    return a == b;
}

// Whether a load of these bytes may extend the window's current snapshot: it holds events and
// it ends before the file now does; a Torvane source's last line was complete (a provisional
// one may have been completed since), and a Codex rollout kept its bytes and lowering state.
bool appendable_prior(const Snapshot& prior, const snapshot_prepared::SourceIdentity& identity) {
    const bool provider_ok = prior.provider == SourceProvider::torvane_code
                                 ? !prior.provisional_tail
                                 : prior.raw_codex != nullptr && prior.codex_state != nullptr;
    return prior.event_count != 0 && prior.source_bytes < identity.size && prior.identity.device == identity.device &&
           prior.identity.inode == identity.inode && provider_ok && prior.tail_length != 0;
}

}  // namespace

OperationOutcome acquire_snapshot(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                                  const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& counters,
                                  const toolcall::ToolRegistryHandle* in_force) {
    using support::saturating_add;
    const OwnerSettings& settings = owner.settings;
    // 1-5.
    const snapshot_budget::Limits limits = RZ_TRY(request.checked(&AcquireMembers::limits));
    toolcall::ToolRegistryHandle registry = in_force ? *in_force : RZ_TRY(check_registry_generation(owner, context));
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    AcquireClassifier classifier = RZ_TRY(check_acquire_classifier(owner, request));
    // 6-12, outside any lock.
    OpenedSource source = RZ_TRY(open_acquire_source(owner, request, context, counters));
    const snapshot_prepared::SourceIdentity& identity = source.identity;
    const ledger::SourceKey key = key_of(identity);

    // 13.
    const std::uint64_t now = now_unix_ms();
    std::string reservation_id = mint_owner_token(owner, "reservation");
    ReservationEntry working;
    {
    StateLock state = lock_snapshot_state(owner);
    sweep_ledger_now(*state);

    // 14: the window's current snapshot, when it still describes these bytes.
    SnapshotHandle hit;
    if (const SnapshotHandle* current = state->sources.snapshots.find(key); current && *current) {
        if (same_window((*current)->identity, identity)) {
            hit = *current;
            counters.cache_hits = saturating_add(counters.cache_hits, 1);
        }
    }

    // 15: a load of the same window already under way.
    std::shared_ptr<SourceLoad> load;
    bool created = false;
    if (const std::shared_ptr<SourceLoad>* pending = state->sources.pending_loads.find(key); pending && *pending) {
        const auto& theirs = (*pending)->identity;
        const bool same_file = theirs.device == identity.device && theirs.inode == identity.inode;
        if (same_window(theirs, identity) || (same_file && theirs.size != identity.size)) {
            load = *pending;
            counters.inflight_joins = saturating_add(counters.inflight_joins, 1);
        } else {
            return Error{"source changed during shared preparation", ErrorKind::changed};
        }
    }

    // 16: a new load.
    if (!load) {
        const bool foreground_hook = RZ_TRY(read_admission(context));
        const std::uint64_t cap = foreground_hook
                                      ? settings.max_pending_loads
                                      : support::saturating_sub(settings.max_pending_loads, settings.reserved_hook_loads);
        if (state->sources.pending_loads.size() >= cap)
            return Error{"preparation admission exhausted", ErrorKind::retained_limit};
        const std::string_view generation = RZ_TRY(context.registry_generation());
        const std::string_view claimant = RZ_TRY(context.claimant());
        auto fresh = std::make_shared<SourceLoad>(identity, mint_owner_token(owner, "load"), source.canonical_path,
                                                  std::string(generation), std::string(claimant), registry, 0);
        std::uint64_t bytes = saturating_add(load_slot_bytes(*fresh), state->sources.pending_loads.insert_cost(key));
        if (!hit) bytes = saturating_add(bytes, std::min(identity.size, settings.max_read_bytes_per_step));
        RZ_TRY(admit_storage_bytes(owner, *state, context, bytes));
        // A file that only grew past the window's current snapshot is parsed from where that
        // snapshot ends, once the loading step has checked its last bytes against the file.
        SnapshotHandle prior;
        if (!hit) {
            // Its rows and activity were typed under its load's tool registry: a request of
            // another registry generation parses the file afresh under its own.
            if (const SnapshotHandle* current = state->sources.snapshots.find(key);
                current && *current && appendable_prior(**current, identity) &&
                snapshot_is_live_under(*state, **current, generation))
                prior = *current;
            if (prior) counters.append_parses = saturating_add(counters.append_parses, 1);
            else counters.cold_parses = saturating_add(counters.cold_parses, 1);
        }
        {
            auto progress = fresh->progress.lock();
            progress->parse = SnapshotBuild::for_window(source.tail_bytes);
            if (identity.start_offset == 0) progress->parse.window_start = 0;
            if (prior) {
                progress->parse.cached = CachedSource{prior, std::string(prior->committed_tail())};
                progress->prior_live_same_generation = snapshot_is_live_under(*state, *prior, generation);
                progress->prior = std::move(prior);
            }
            progress->snapshot = hit;
            progress->source = std::move(source.fd);
        }
        fresh->expires_unix_ms.store(saturating_add(now, settings.max_preparation_ms));
        load = enter_pending_load(*state, key, std::move(fresh));
        created = true;
    }
    // From here on a failure takes a load this call created out again.
    auto undo = [&]() {
        if (created) take_pending_load(*state, load->load_id);
    };

    // 17: the reservation cap.
    auto lease_cap = lease_cap_for_context(owner, context);
    if (!lease_cap) {
        undo();
        return std::move(lease_cap).error();
    }
    if (state->reservations.size() >= *lease_cap) {
        undo();
        return Error{"reservation admission exhausted", ErrorKind::lease_limit};
    }

    // 18-20: the reservation, admitted and pledged.
    auto claimant = context.claimant();
    if (!claimant) {
        undo();
        return std::move(claimant).error();
    }
    ReservationEntry entry;
    entry.claimant = std::string(*claimant);
    entry.load = load;
    entry.classifier = std::move(classifier.object);
    entry.context = context.document();
    entry.limits = limits;
    entry.absolute_deadline_unix_ms = std::min(load->expires_unix_ms.load(), limits.deadline_unix_ms);
    entry.expires_unix_ms = std::min(saturating_add(now, settings.max_lease_ms), entry.absolute_deadline_unix_ms);
    entry.created_unix_ms = now;
    entry.has_tail = source.has_tail;
    if (auto inserted = insert_admitted_reservation(owner, *state, context, reservation_id, std::move(entry));
        !inserted) {
        undo();
        return std::move(inserted).error();
    }
    // The preparation step's claim of the new reservation, in the hold that inserted it.
    if (std::optional<OperationOutcome> ended = claim_reservation(owner, *state, reservation_id, working, cancel))
        return std::move(*ended);
    }

    // 21: one preparation step, with the state unlocked.
    return run_claimed_preparation_steps(owner, reservation_id, working, std::nullopt, cancel, counters);
}

// The "acquire" handler, ready for the operation table (it takes run_acquire's place there
// once continuations are served end to end through the store).
OperationOutcome run_acquire(SnapshotOwner& owner, const AcquireRequest& request, const snapshot_budget::CallContext& context,
                             const status::CancellationToken& cancel, snapshot_budget::OwnerCounters& usage) {
    // The envelope runs the handler in the scope of the registry the request's context
    // names, found in the hold that admitted the request: acquire looks for it no more.
    const toolcall::ToolRegistryHandle in_force = toolcall::scoped_tool_registry_override();
    return acquire_snapshot(owner, request, context, cancel, usage, in_force ? &in_force : nullptr);
}

}  // namespace rz::core::snapshot_service
