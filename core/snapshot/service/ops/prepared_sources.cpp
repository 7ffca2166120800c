// A source's facts from the memory cache, then the disk cache, else acquired and computed;
// stored back in both, each paid first from the admission taken for them.
#include "core/snapshot/service/ops/prepared_sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/snapshot/activity/view_turn.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/retention.hpp"
#include "core/snapshot/prepared/disk_cache.hpp"
#include "core/snapshot/prepared/facts_cache.hpp"
#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/projection/facts.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/preparation.hpp"
#include "core/snapshot/service/owner/prepared_charges.hpp"
#include "core/support/accounting.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using snapshot_records::PreparedFacts;
using snapshot_prepared::FactsScope;

namespace {

// What an entry of the memory cache or the disk cache is keyed under besides the source.
struct ScopeTexts {
    // Both texts take part in the match, so facts kept under one registry generation or admission
    // are looked up apart from those of another. The admission stays empty when the context has
    // none.
    std::string registry_generation;
    std::string admission;
    value::Value authority;
    // Tells an absent authority from a present one. Without it `authority` is just a default
    // value, and `facts_key` turns the flag into a null pointer.
    bool has_authority = false;
};

// Builds the scope without failing on a missing admission, which is left empty. Callers use it for
// the memory lookup first and then overwrite `admission` through the strict `context.admission()`,
// whose error ends the request before the disk cache or an acquisition is reached.
ScopeTexts lenient_scope(std::string_view generation, const snapshot_budget::CallContext& context) {
    ScopeTexts out;
    out.registry_generation = std::string(generation);
    if (const std::optional<std::string_view> a = context.admission_if_present()) out.admission = *a;
    if (const value::Value* a = context.authority()) {
        out.authority = *a;
        out.has_authority = true;
    }
    return out;
}

// Passes the authority on as it stands, without the flag: a scope with no authority carries the
// default value here, whereas the disk key gets a null pointer.
FactsScope scope_of(const ScopeTexts& texts, const value::Value& classifier) {
    return FactsScope{texts.registry_generation, texts.admission, texts.authority, classifier};
}

// The lookup and the retaining share one hold of the state lock, so no other holder of the lock
// can drop the entry between finding it and retaining it. The current time goes along with the
// touch. An empty result means nothing matched this identity and scope.
std::optional<RetainedFacts> lookup_memory(SnapshotOwner& owner, const SourceIdentity& identity,
                                           const FactsScope& scope) {
    StateLock state = lock_snapshot_state(owner);
    SharedFacts facts = snapshot_prepared::touch_cached_facts(state->prepared_facts, identity, scope, now_unix_ms());
    if (!facts) return std::nullopt;
    return retain_facts_entry(owner, *state, std::move(facts));
}

// Stores loaded or computed facts in the memory cache; facts the cache cannot take are
// kept in the ledger for this owner instead. Either is paid first out of `admitted`, the
// admission taken for loading or computing them.
Result<RetainedFacts> store_facts(SnapshotOwner& owner, const SourceIdentity& identity, PreparedFacts facts,
                                  const FactsScope& scope, const snapshot_budget::CallContext& context,
                                  AdmittedBytes* admitted) {
    // Shared and constant, so the same object can be offered to the cache and, if that refuses it,
    // still be handed to the ledger below without copying the facts.
    auto shared = std::make_shared<const PreparedFacts>(std::move(facts));
    StateLock state = lock_snapshot_state(owner);
    // The smaller of the two settings wins: with 100 MB of retained bytes allowed and 40 MB for
    // prepared facts, the cache is held to 40 MB.
    const std::uint64_t bound =
        std::min(owner.settings.max_retained_bytes, owner.settings.max_prepared_fact_memory_bytes);
    // Both callbacks work on the `state` already locked above, so they are meant to run only
    // within this function, while that lock is held.
    auto admit = [&](std::uint64_t n) { return admit_storage_bytes(owner, *state, context, n); };
    auto hold = [&](SharedFacts cached) { return retain_facts_entry(owner, *state, std::move(cached)); };
    Result<RetainedFacts> cached = retain_from_admission(admitted, *state, [&](ledger::HeldAdmission held) {
        return snapshot_prepared::cache_prepared_facts(state->prepared_facts, state->ledger, identity, shared, scope,
                                                       bound, now_unix_ms(), held, admit, hold);
    });
    if (cached) return cached;
    // Only a retained limit leads to the fallback below. Any other error goes back to the caller,
    // and the facts are then not retained at all.
    if (cached.error().kind != ErrorKind::retained_limit) return std::move(cached).error();
    return retain_owner_entry_bytes(owner, *state, admitted, context, std::move(shared));
}

// Charges of a disk-cache store: the payload to a request admission, the index growth to
// the owner's retained accounting.
class OwnerEntryCharges final : public snapshot_prepared::EntryCharges {
public:
    // Keeps references only, so the owner, the context and the admission must outlive this object.
    // `write_disk_entry` ensures it by holding all of them around the store.
    OwnerEntryCharges(SnapshotOwner& owner, const snapshot_budget::CallContext& context, AdmittedBytes& admitted)
        : owner_(owner), context_(context), admitted_(admitted) {}
    // Adds the payload to the admission that `write_disk_entry` opened at zero bytes. A refused
    // charge becomes false, and its error is not passed on.
    bool charge_payload(std::uint64_t bytes) override {
        return static_cast<bool>(charge_reservation_bytes(owner_, admitted_, context_, bytes));
    }
    // Takes the state lock itself, for this one call, because the disk store runs without it. Code
    // that calls `store` must therefore not hold the state lock already.
    bool admit_index_growth(std::uint64_t bytes) override {
        StateLock state = lock_snapshot_state(owner_);
        if (!admit_storage_bytes(owner_, *state, context_, bytes)) return false;
        // A running figure, raised only after the bytes were admitted. Once the store has
        // succeeded, `write_disk_entry` replaces it with the usage the disk cache reports.
        state->disk_index_bytes = support::saturating_add(state->disk_index_bytes, bytes);
        return true;
    }

private:
    SnapshotOwner& owner_;
    const snapshot_budget::CallContext& context_;
    AdmittedBytes& admitted_;
};

// Having no disk cache counts as success. A failed store is returned, though, and both callers
// pass it on before they reach `store_facts`, so facts that could not be written do not enter the
// memory cache either.
Result<support::Unit> write_disk_entry(SnapshotOwner& owner, const snapshot_prepared::PreparedFactsKey& key,
                                               const PreparedFacts& facts, const snapshot_budget::CallContext& context) {
    if (!owner.disk_cache) return support::Unit{};
    // Opened with zero bytes, since the payload size is not known here; `charge_payload` makes it
    // grow during the store.
    AdmittedBytes admitted = RZ_TRY(admit_accounted_bytes(owner, context, 0));
    OwnerEntryCharges charges(owner, context, admitted);
    RZ_TRY(owner.disk_cache->store(key, facts, charges));
    // The index's real size, read before the state lock (disk state comes first).
    const std::uint64_t usage = owner.disk_cache->disk_usage();
    // Assigned rather than added, which drops the growth counted up by `admit_index_growth`. The
    // lock is a temporary and ends with this statement.
    lock_snapshot_state(owner)->disk_index_bytes = usage;
    // The payload was charged for the time of the write only. What stays accounted for afterwards
    // is the index size set above.
    admitted.release();
    return support::Unit{};
}

// Both members are set on a hit and both are empty on a miss, so a caller tests `facts` and can
// then use the admission to pay for storing them.
struct DiskRead {
    std::optional<PreparedFacts> facts;
    // What was admitted for loading them, which pays for keeping them.
    std::optional<AdmittedBytes> admitted;
};

// The disk entry of the key, when one is indexed and usable.
Result<DiskRead> read_disk_entry(SnapshotOwner& owner, const snapshot_prepared::PreparedFactsKey& key,
                                         const snapshot_budget::CallContext& context, bool bounded, std::uint64_t read_allowance,
                                         std::uint64_t least_admission, snapshot_budget::Limits* charged_limits,
                                         snapshot_budget::OwnerCounters& counters, std::string_view vanished) {
    // No disk cache and no indexed entry both give an empty result rather than an error, which
    // sends the caller on to computing the facts.
    if (!owner.disk_cache) return DiskRead{};
    const std::optional<std::uint64_t> cost = owner.disk_cache->indexed_entry_load_cost(key);
    if (!cost) return DiskRead{};
    // A bounded request is refused before anything is loaded. With an allowance of 1000 bytes, an
    // indexed entry of 1500 gives the read-limit error, while one of exactly 1000 goes on. An
    // entry whose size is not known goes on as well.
    if (bounded) {
        const std::optional<std::uint64_t> size = owner.disk_cache->indexed_entry_read_size(key);
        if (size && *size > read_allowance) {
            // Runs first so that a failed identity check is reported in place of the read limit.
            RZ_TRY(owner.disk_cache->check_cache_identity());
            return Error{"prepared_cache_read_limit", ErrorKind::incomplete, &kPreparedCacheReadLimit};
        }
    }
    // Admits the larger of the load's cost and the caller's minimum. For a cost of 300 and a root
    // measure of 500, 500 bytes are admitted; `prepare_graph_source` passes 0, so there the cost
    // alone decides.
    AdmittedBytes admitted = RZ_TRY(admit_accounted_bytes(owner, context, std::max(*cost, least_admission)));
    snapshot_prepared::ReadCounters read;
    Result<snapshot_prepared::LoadResult> loaded = owner.disk_cache->load(key, read);
    // Counted before the outcome is looked at, so a load that fails or misses still shows the
    // files it opened and the bytes it read.
    counters.prepared_cache_reads = support::saturating_add(counters.prepared_cache_reads, read.files_opened);
    counters.prepared_cache_bytes_read = support::saturating_add(counters.prepared_cache_bytes_read, read.bytes_read);
    // Takes the bytes just read off the request's remaining source allowance, stopping at zero, so
    // a later acquisition has that much less. Root facts pass no limits and are not charged this
    // way.
    if (bounded && charged_limits != nullptr)
        charged_limits->max_source_read_bytes =
            support::saturating_sub(charged_limits->max_source_read_bytes, read.bytes_read);
    if (!loaded) return std::move(loaded).error();
    switch (loaded->outcome) {
        case snapshot_prepared::LoadOutcome::hit: {
            DiskRead out;
            out.facts = std::move(loaded->facts);
            // The admission moves out with the facts. On the other outcomes it is not handed on,
            // and a caller that computes the facts has to take a new one.
            out.admitted.emplace(std::move(admitted));
            return out;
        }
        // Kept apart from a plain miss: the caller gets an incomplete error with its own text
        // instead of silently computing the facts again.
        case snapshot_prepared::LoadOutcome::own_entry_miss:
            return Error{std::string(vanished), ErrorKind::incomplete};
        // Leaves the switch for the empty result below, as if the entry had never been indexed.
        case snapshot_prepared::LoadOutcome::miss:
            break;
    }
    return DiskRead{};
}

// The disk key is made of the same parts as the memory scope, but a missing authority is passed as
// a null pointer and so differs from one that is present.
Result<snapshot_prepared::PreparedFactsKey> facts_key(const SourceIdentity& identity, const ScopeTexts& texts,
                                                          const value::Value& classifier) {
    return snapshot_prepared::prepared_facts_key(identity, texts.registry_generation, texts.admission,
                                              texts.has_authority ? &texts.authority : nullptr, classifier);
}

// A warmed source of the key is touched when it is the same revision, else dropped with
// its load.
void touch_warmed_source(SnapshotOwner& owner, const SourceIdentity& identity) {
    const ledger::SourceKey key = snapshot_prepared::source_key_of(identity);
    // Read once, so the recency index and the new expiry are based on the same moment.
    const std::uint64_t now = now_unix_ms();
    {
        StateLock state = lock_snapshot_state(owner);
        const auto* warmed = ledger::find_warmed_source(state->sources, key);
        if (warmed == nullptr) return;
        // This copy keeps the load alive after `take_warmed_source` has removed the entry, because
        // its `load_id` is still needed for the pending table.
        std::shared_ptr<SourceLoad> load = warmed->value;
        // The key alone does not tell revisions apart, so the full identity is compared. A match
        // pushes the expiry out by the preparation time: at 1,000,000 ms with 60,000 allowed, the
        // load now expires at 1,060,000.
        if (load->identity == identity) {
            ledger::index_source_expiry(state->sources.warmed, key, load, now);
            load->expires_unix_ms.store(support::saturating_add(now, owner.settings.max_preparation_ms));
        } else {
            // The file has changed since the load began, so its work is of no use to the new
            // revision. Both tables must let go of it, the warmed one by key and the pending one
            // by load id.
            ledger::take_warmed_source(state->sources, key);
            take_pending_load(*state, load->load_id);
        }
    }
}

// After an acquisition: a load still under way is kept warm between requests (when the
// owner can afford the entry); a finished one needs no warming.
void warm_acquired_source(SnapshotOwner& owner, const SourceIdentity& identity, const snapshot_budget::CallContext& context,
                          bool pending) {
    const ledger::SourceKey key = snapshot_prepared::source_key_of(identity);
    StateLock state = lock_snapshot_state(owner);
    // Also reached after a failed acquisition, or one that stopped without a cursor, since
    // `finish_acquisition` reports only a resumable one as pending.
    if (!pending) {
        ledger::take_warmed_source(state->sources, key);
        return;
    }
    const std::shared_ptr<SourceLoad>* slot = ledger::find_source_slot(state->sources, key);
    if (slot == nullptr) return;
    // Copied out of the slot, so the load stays alive and the pointer valid whatever the steps
    // below do to the tables.
    const std::shared_ptr<SourceLoad> load = *slot;
    const std::uint64_t cost = ledger::warmed_source_insert_cost(state->sources.warmed, key);
    // A refusal is not an error. The source merely goes without a warmed entry, and the pending
    // acquisition is still returned to the caller.
    if (admit_storage_bytes(owner, *state, context, cost))
        ledger::index_source_expiry(state->sources.warmed, key, load, now_unix_ms());
}


// The facts of a freshly acquired source. They are computed from the leased snapshot
// within its measure, admitted first; then, whatever the computation gave, the
// acquisition's lease goes back and the raw Codex cache of the source's published snapshot
// is kept (while the source is hot and its recency entry is admitted) or dropped with that
// snapshot; then the facts are stored on disk and in memory, and the source needs no
// warming any more. A failed borrow or a changed revision returns at once (the latter
// giving the lease back).
Result<ReadyFacts> retain_source_facts(SnapshotOwner& owner, const ReplyData& acquired,
                                               const SourceIdentity& expected, const snapshot_budget::CallContext& context,
                                               const ScopeTexts& texts, const snapshot_budget::Limits& limits,
                                               const status::CancellationToken& cancel) {
    // The acquisition answers with a general reply, so the leased handle has to be picked out of
    // it. Any other kind of reply is turned into an invalid request.
    const auto* got = acquired.get<snapshot_records::AcquiredData>();
    if (got == nullptr) return snapshot_budget::invalid_request_error("missing handle");
    const LeaseHandle lease = lease_handle_of(got->description.handle);
    // Expects the caller to hold the state lock. A lease is released only if its id could be read
    // from the handle, since otherwise there is nothing to release by.
    auto give_lease_back = [&](SnapshotState& state) {
        if (lease.reached(&LeaseHandleMembers::lease_id).ok()) release_lease_locked(state, lease.lease_id);
    };
    const SnapshotHandle snapshot =
        RZ_TRY(borrow_leased_snapshot(owner, lease, context, limits.deadline_unix_ms)).snapshot;
    // The source was examined before it was acquired, so it may have changed in between. Facts of
    // the new content must not be stored under the old identity.
    if (!(snapshot->identity == expected)) {
        // Nobody else can name this lease: it goes now rather than when it lapses.
        give_lease_back(*lock_snapshot_state(owner));
        return Error{"prepared source revision changed", ErrorKind::changed};
    }

    // Serves as both the bytes to admit and the ceiling the finished facts are asserted against.
    const std::uint64_t measure = measure_snapshot_bytes(*snapshot);
    std::optional<AdmittedBytes> admitted;
    std::optional<PreparedFacts> facts;
    // Errors from the admission and the computation are parked here instead of being returned,
    // because the lease and the raw cache must be dealt with first in either case.
    std::optional<Error> failure;
    if (Result<AdmittedBytes> got = admit_accounted_bytes(owner, context, measure); !got) {
        failure = std::move(got).error();
    } else {
        admitted.emplace(std::move(got).value());
        snapshot_budget::Limits facts_limits = limits;
        // The snapshot is already loaded, so reading it is bounded by the owner's largest source
        // and not by what the request has left. Its deadline and other limits still apply.
        facts_limits.max_read_bytes = owner.settings.max_source_bytes;
        Result<PreparedFacts> computed =
            compute_snapshot_facts(*snapshot, value::Value::array({}), facts_limits, cancel);
        if (!computed) {
            // Given up before the cleanup below, which may itself ask for bytes to keep the raw
            // cache's recency entry.
            admitted.reset();
            failure = std::move(computed).error();
        } else {
            // The facts are later paid for out of this admission, so they must not account for
            // more than was admitted.
            RZ_ASSERT(computed->accounted <= measure, "prepared source facts outgrew their bound");
            facts.emplace(std::move(computed).value());
        }
    }

    {
        // The braces end the lock before the disk write and `store_facts`, both of which take it
        // themselves. `snapshot` is a handle of its own and is still used after the lease has
        // gone.
        StateLock state = lock_snapshot_state(owner);
        give_lease_back(*state);
        if (snapshot->raw_codex) {
            const std::uint64_t now = now_unix_ms();
            auto admit = [&](std::uint64_t n) { return admit_storage_bytes(owner, *state, context, n); };
            // Decides by the modification time of the snapshot actually read. The admission
            // callback runs under the lock held here.
            ledger::keep_raw_codex_cache(state->sources, snapshot_prepared::source_key_of(expected),
                                         ledger::source_is_hot(snapshot->identity.mtime_ns, now), now, admit);
        }
    }
    // Past this point both `facts` and `admitted` are set, which the dereferences below rely on.
    if (failure) return *std::move(failure);

    const snapshot_prepared::PreparedFactsKey key = RZ_TRY(facts_key(expected, texts, native_classifier()));
    // Written before the memory store, because that one moves the facts away.
    RZ_TRY(write_disk_entry(owner, key, *facts, context));
    RetainedFacts shared = RZ_TRY(store_facts(owner, expected, std::move(*facts), scope_of(texts, native_classifier()),
                                              context, &*admitted));
    {
        StateLock state = lock_snapshot_state(owner);
        ledger::take_warmed_source(state->sources, snapshot_prepared::source_key_of(expected));
    }
    // False because the facts did not come from the memory cache. `prepare_graph_source` sets true
    // only for a memory hit, and a disk hit gives false too.
    return ReadyFacts{std::move(shared), false};
}

// What an acquisition of a source answered: its facts once its snapshot is ready.
Result<PreparedSource> finish_acquisition(SnapshotOwner& owner, const SourceIdentity& identity,
                                                  OperationOutcome got, const snapshot_budget::CallContext& context,
                                                  const ScopeTexts& texts, snapshot_budget::Limits& limits,
                                                  std::uint64_t bytes_before, std::uint64_t events_before,
                                                  const status::CancellationToken& cancel,
                                                  snapshot_budget::OwnerCounters& counters) {
    // Done before the error check, so that a failed acquisition also takes its source out of the
    // warmed table.
    warm_acquired_source(owner, identity, context, got && got->reason && got->cursor);
    if (!got) return std::move(got).error();
    // Charges only what this acquisition added to the running counters. With 400 bytes counted
    // before, 1000 now and 5000 allowed, 600 are taken off and 4400 remain. Events are treated
    // alike, and neither limit drops below zero.
    limits.max_source_read_bytes = support::saturating_sub(
        limits.max_source_read_bytes, support::saturating_sub(counters.source_bytes_read, bytes_before));
    limits.max_events =
        support::saturating_sub(limits.max_events, support::saturating_sub(counters.events_parsed, events_before));
    PreparedSource out;
    out.identity = identity;
    // A reason means the acquisition stopped early. With a cursor the source is returned as
    // pending, to be taken up again; without one nothing could resume it, so the reason itself
    // becomes an incomplete error.
    if (got->reason) {
        if (!got->cursor) return Error{*got->reason, ErrorKind::incomplete};
        out.pending_reservation = *got->cursor;
        return out;
    }
    out.ready = RZ_TRY(retain_source_facts(owner, got->data, identity, context, texts, limits, cancel));
    return out;
}

// The row chunks of a snapshot, with the per-event byte pairs the projection reads.
struct SnapshotRows {
    // Declared before `chunks`, so it is destroyed after them. Each row chunk is built from one of
    // these lists.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> bytes;
    std::vector<snapshot_activity::RowChunk> chunks;
    explicit SnapshotRows(const Snapshot& snapshot) {
        // Reserving for every chunk up front keeps the outer list from reallocating while row
        // chunks are being built from its elements.
        bytes.reserve(snapshot.chunks.size());
        chunks.reserve(snapshot.chunks.size());
        for (const EventChunk& chunk : snapshot.chunks) {
            auto& pairs = bytes.emplace_back();
            pairs.reserve(chunk.event_bytes.size());
            // The order matters: an event's own bytes come first and its indexed bytes second.
            for (const EventBytes& e : chunk.event_bytes) pairs.emplace_back(e.own, e.indexed);
            chunks.push_back({chunk.first_index, chunk.rows->rows, pairs});
        }
    }
};

}  // namespace

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// Cache scopes, disk keys and acquire requests for graph sources all use this one value and
// therefore agree.
const value::Value& native_classifier() {
    static const value::Value classifier = write_reply_record(snapshot_records::ClassifierRecord{"native", "1"});
    return classifier;
}

// Gives the larger of two sums. Events of 100 + 20 and 50 + 10 bytes add up to 180; if the
// predicted facts take 400, the measure is 400, and if they take 90, it stays 180. Additions stop
// at the largest value instead of wrapping round to a small one.
std::uint64_t measure_snapshot_bytes(const Snapshot& snapshot) {
    std::uint64_t n = 0;
    for (const EventChunk& chunk : snapshot.chunks)
        for (const EventBytes& e : chunk.event_bytes) n = support::saturating_add(n, support::saturating_add(e.own, e.indexed));
    // Facts are admitted as this measure and checked against it, but a short snapshot's
    // rows take fewer bytes than even the fixed part of its facts (an empty one takes none).
    // The predicted facts of the whole snapshot bound those of any part of it.
    const SnapshotRows rows(snapshot);
    return std::max(n, snapshot_projection::estimate_prepared_facts_bytes(rows.chunks, snapshot.activity));
}

// Works purely on the loaded snapshot and touches no owner state, so it needs no lock. Admitting
// the bytes is up to the caller, and both callers here do so first with `measure_snapshot_bytes`.
Result<PreparedFacts> compute_snapshot_facts(const Snapshot& snapshot, const value::Value& selectors,
                                                     const snapshot_budget::Limits& limits,
                                                     const status::CancellationToken& cancel) {
    const SnapshotRows rows(snapshot);
    snapshot_projection::FactsResult result =
        snapshot_projection::collect_predicate_facts(rows.chunks, snapshot.activity, selectors, limits, cancel);
    return std::move(result.facts);
}

// Opens first and compares afterwards, on the open descriptor. A directory put in place of the one
// the caller examined has another device or inode number and is reported as changed, as is a
// failing `fstat`. A symbolic link at the path is not followed.
Result<discovery::DirListing> open_checked_directory(const std::string& path, const struct stat& checked) {
    std::optional<discovery::DirListing> listing = discovery::DirListing::open_no_follow(path);
    if (!listing) return snapshot_budget::os_error_value(support::OsError{errno, {}});
    struct stat opened {};
    if (::fstat(listing->fd(), &opened) != 0 || opened.st_dev != checked.st_dev || opened.st_ino != checked.st_ino)
        return Error{"prepared graph sidechain membership changed", ErrorKind::changed};
    return std::move(*listing);
}

// Removal and sweep share one hold of the lock, so nobody else who takes it sees the reservation
// gone but the ledger not yet swept.
void drop_pending_reservation(SnapshotOwner& owner, std::string_view reservation_id) {
    StateLock state = lock_snapshot_state(owner);
    state->reservations.take(reservation_id);
    sweep_ledger_now(*state);
}

// Tries the cheapest source first: memory, then disk, then an acquisition. The result holds either
// ready facts or a pending reservation. `limits` is reduced in place by what the disk read and the
// acquisition used, so a caller passing it on to the next source shares one allowance.
Result<PreparedSource> prepare_graph_source(SnapshotOwner& owner, std::string_view path,
                                                    const struct stat& status, const snapshot_budget::CallContext& context,
                                                    snapshot_budget::Limits& limits, bool bounded, std::uint64_t read_allowance,
                                                    const status::CancellationToken& cancel,
                                                    snapshot_budget::OwnerCounters& counters) {
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    // Comes before the cache lookups, so facts already in memory or on disk are not handed out for
    // a path the context has no authority to read.
    RZ_TRY(read_authority(context, path));
    if (!S_ISREG(status.st_mode)) return snapshot_budget::invalid_request_error("prepared graph source must be a file");
    const SourceIdentity identity = snapshot_prepared::source_identity_of(status, 0);
    // Done ahead of the lookups, so a load of an older revision is dropped even when a cache then
    // answers.
    touch_warmed_source(owner, identity);

    const std::string_view generation = RZ_TRY(context.registry_generation());
    ScopeTexts texts = lenient_scope(generation, context);
    // Uses the lenient scope, so a missing admission does not fail the request yet; the next step
    // after a miss requires it.
    if (std::optional<RetainedFacts> hit = lookup_memory(owner, identity, scope_of(texts, native_classifier()))) {
        counters.cache_hits = support::saturating_add(counters.cache_hits, 1);
        return PreparedSource{identity, ReadyFacts{std::move(*hit), true}, std::nullopt};
    }
    texts.admission = std::string(RZ_TRY(context.admission()));
    const snapshot_prepared::PreparedFactsKey key = RZ_TRY(facts_key(identity, texts, native_classifier()));
    DiskRead disk = RZ_TRY(read_disk_entry(owner, key, context, bounded, read_allowance, 0, &limits, counters,
                                           "prepared facts revision was evicted"));
    if (disk.facts) {
        counters.cache_hits = support::saturating_add(counters.cache_hits, 1);
        // A disk hit also fills the memory cache, paid for out of the admission its load had
        // taken, so a later request can be answered from there.
        RetainedFacts shared = RZ_TRY(store_facts(owner, identity, std::move(*disk.facts),
                                                  scope_of(texts, native_classifier()), context,
                                                  disk.admitted ? &*disk.admitted : nullptr));
        return PreparedSource{identity, ReadyFacts{std::move(shared), false}, std::nullopt};
    }

    // An acquisition through the owner's own acquire, then the facts of its snapshot.
    const AcquireRequest request("prepare-graph-source", support::utf8_lossy(path), native_classifier(), limits);
    // Marks taken just before the acquisition. Earlier sources add to the same counters, and
    // without these marks their use would be charged again.
    const std::uint64_t bytes_before = counters.source_bytes_read;
    const std::uint64_t events_before = counters.events_parsed;
    OperationOutcome got = acquire_snapshot(owner, request, context, cancel, counters);
    return finish_acquisition(owner, identity, std::move(got), context, texts, limits, bytes_before, events_before,
                              cancel, counters);
}

// Carries on an acquisition that came back pending. The authority is checked again on each
// resumption, the caches are not consulted, and the result passes through the same
// `finish_acquisition`, so the source may well be pending once more.
Result<PreparedSource> continue_pending_source(SnapshotOwner& owner, std::string_view path,
                                                       const SourceIdentity& identity,
                                                       const std::string& reservation_id,
                                                       const snapshot_budget::CallContext& context,
                                                       snapshot_budget::Limits& limits, const status::CancellationToken& cancel,
                                                       snapshot_budget::OwnerCounters& counters) {
    RZ_TRY(read_authority(context, path));
    const std::string_view generation = RZ_TRY(context.registry_generation());
    ScopeTexts texts = lenient_scope(generation, context);
    texts.admission = std::string(RZ_TRY(context.admission()));
    const std::uint64_t bytes_before = counters.source_bytes_read;
    const std::uint64_t events_before = counters.events_parsed;
    ReservationEntry working;
    OperationOutcome got = run_preparation_steps(owner, reservation_id, working, std::nullopt, cancel, counters);
    // The pending source's reservation is gone: it expired or was released with its cursor.
    if (!got && got.error().has_code(kReservationReleased))
        return status::Error{"prepared source reservation expired",
                                            status::ErrorKind::stale_cursor};
    return finish_acquisition(owner, identity, std::move(got), context, texts, limits, bytes_before, events_before,
                              cancel, counters);
}

// The root's snapshot is already at hand, so a miss in both caches leads straight to computing
// from it, without an acquisition or a pending state. The classifier is the caller's and is part
// of the scope and the key.
Result<RetainedFacts> load_root_facts(SnapshotOwner& owner, const SnapshotHandle& root,
                                            const value::Value& classifier, const snapshot_budget::CallContext& context,
                                            bool bounded,
                                            std::uint64_t read_allowance, const status::CancellationToken& cancel,
                                            snapshot_budget::OwnerCounters& counters) {
    const std::string_view generation = RZ_TRY(context.registry_generation());
    ScopeTexts texts = lenient_scope(generation, context);
    if (std::optional<RetainedFacts> hit = lookup_memory(owner, root->identity, scope_of(texts, classifier)))
        return std::move(*hit);
    texts.admission = std::string(RZ_TRY(context.admission()));
    const snapshot_prepared::PreparedFactsKey key = RZ_TRY(facts_key(root->identity, texts, classifier));
    // Measured before the disk read because it serves twice: as the least admission for a disk hit
    // and as the bound when the facts are computed.
    const std::uint64_t measure = measure_snapshot_bytes(*root);
    DiskRead disk = RZ_TRY(read_disk_entry(owner, key, context, bounded, read_allowance, measure, nullptr, counters,
                                           "prepared root facts revision was evicted"));
    if (!disk.facts) {
        // The disk read handed over no admission, so the full measure is admitted before the
        // computation starts.
        disk.admitted.emplace(RZ_TRY(admit_accounted_bytes(owner, context, measure)));
        // Starts from default limits and not the request's: reading is bounded by the owner's
        // largest source and events are left unbounded. The request's cancellation still reaches
        // the computation.
        snapshot_budget::Limits limits;
        limits.max_read_bytes = owner.settings.max_source_bytes;
        limits.max_events = support::kU64Max;
        PreparedFacts facts = RZ_TRY(compute_snapshot_facts(*root, value::Value::array({}), limits, cancel));
        RZ_ASSERT(facts.accounted <= measure, "prepared root facts outgrew their bound");
        RZ_TRY(write_disk_entry(owner, key, facts, context));
        // Puts computed facts where loaded ones would be, after the disk write that still needed
        // them, so both paths end in the same memory store.
        disk.facts = std::move(facts);
    }
    return store_facts(owner, root->identity, std::move(*disk.facts), scope_of(texts, classifier), context,
                       disk.admitted ? &*disk.admitted : nullptr);
}

}  // namespace rz::core::snapshot_service
