// Label runs bound, paged and finished: each page call takes the run's cursor once, applies
// the caller's labels and reports the work done; the last publishes a new lease.
#include "core/snapshot/service/ops/label_runs.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/service/owner/activity_entry.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/loading/classification.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/service/ops/exposure.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/retain.hpp"
#include "core/snapshot/budget/measures.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

namespace {

constexpr std::string_view kCursorPrefix = "classifier:";

Error stale(std::string_view message) { return {std::string(message), ErrorKind::stale_cursor}; }

// Every failed run is counted once, as cancelled or as failed.
template <class T>
Result<T> counted(SnapshotOwner& owner, Result<T> result) {
    if (result.ok()) return result;
    StateLock state = lock_snapshot_state(owner);
    snapshot_budget::OwnerCounters& counters = state->counters;
    if (result.error().kind == ErrorKind::cancelled)
        counters.requests_cancelled = saturating_add(counters.requests_cancelled, 1);
    else
        counters.requests_failed = saturating_add(counters.requests_failed, 1);
    return result;
}

// The binding a call presents: the run's own, with the claimant and registry generation of
// the calling context, so that the engine's checks see who is asking.
ClassifierBinding caller_binding(const LabelState& label, std::string_view claimant, std::string_view generation) {
    ClassifierBinding caller = label.binding;
    caller.claimant = std::string(claimant);
    caller.registry_generation = std::string(generation);
    return caller;
}

// What the label codec reports for one call: the budgets the run used between two moments.
using RunUsage = LabelWorkRecord;
RunUsage used_of(const LabelState& label) {
    return {label.events_used, label.input_bytes_used, label.items_used, label.output_bytes_used};
}
RunUsage work_between(const RunUsage& before, const RunUsage& after) {
    return {after.events - before.events, after.input_bytes - before.input_bytes, after.items - before.items,
            after.output_bytes - before.output_bytes};
}

LabelRunReply page_reply(const LabelPage& page, const RunUsage& work) {
    return LabelPageReply{false, page.cursor, page.record_schema, page.records, page.event_start, work, {}};
}

LabelRunReply finished_reply(snapshot_records::AcquiredData published, const RunUsage& work) {
    return LabelFinishedReply{true, std::nullopt, std::move(published.description), work, {}};
}

// What a label reply hands out: the cursor of a page, and the lease a finished run's
// description names (a label reply has no id or status of its own).
ReplyFacts label_reply_facts(const LabelRunReply& reply) {
    snapshot_records::ReplyHandout handout;
    if (const auto* page = std::get_if<LabelPageReply>(&reply)) {
        handout.cursor = page->cursor;
    } else {
        const auto& finished = std::get<LabelFinishedReply>(reply);
        if (finished.cursor) handout.cursor = *finished.cursor;
        handout.lease_ids.push_back(finished.description.handle.lease_id);
        handout.description_snapshot_id = finished.description.handle.snapshot_id;
    }
    return served_reply_facts(value::Value::null(), "", std::nullopt, handout);
}

value::Value with_usage(LabelRunReply& reply, std::uint64_t lifts, std::uint64_t output_bytes) {
    snapshot_budget::OwnerCounters usage;
    usage.activity_lifts = lifts;
    usage.output_bytes = output_bytes;
    std::visit([&](auto& r) { r.usage = snapshot_budget::write_owner_counters(usage); }, reply);
    return encode_label_reply(reply);
}

// Adds `work` and `usage` to the reply, exposes the leases it hands out, and settles
// `usage.output_bytes` at the reply's own encoded size.
Result<value::Value> write_label_page_usage(SnapshotOwner& owner, LabelRunReply record,
                                                    const snapshot_budget::CallContext& context, std::uint64_t lifts) {
    value::Value reply = with_usage(record, lifts, 0);
    const ReplyFacts facts = label_reply_facts(record);
    RZ_TRY(expose_reply_leases(owner, facts, context, true));
    std::uint64_t n = 0;
    for (int pass = 0; pass < 3; ++pass) {
        auto size = snapshot_records::check_encoded_reply_bound(reply, snapshot_records::kReplyBound);
        if (!size.ok()) {
            RZ_TRY(discard_reply(owner, facts, context));
            return std::move(size).error();
        }
        n = *size;
        reply = with_usage(record, lifts, n);
    }
    StateLock state = lock_snapshot_state(owner);
    state->counters.activity_lifts = saturating_add(state->counters.activity_lifts, lifts);
    state->counters.output_bytes = saturating_add(state->counters.output_bytes, n);
    return reply;
}

std::array<std::uint64_t, 3> lineage_words_of(const Snapshot& snapshot) {
    return {static_cast<std::uint64_t>(snapshot.identity.device), snapshot.identity.inode,
            snapshot.identity.start_offset};
}

// The most a run may stage: four times what its source's rows hold, plus room per event.
std::uint64_t staging_budget_of(const SnapshotOwner& owner, const Snapshot& snapshot) {
    std::uint64_t rows = 0;
    for (const EventChunk& chunk : snapshot.chunks) rows = saturating_add(rows, chunk.rows->accounted_bytes());
    std::uint64_t budget = saturating_add(saturating_mul(4, rows), saturating_mul(512, snapshot.event_count));
    budget = saturating_add(budget, 16'384);
    return std::min(budget, owner.settings.max_retained_bytes);
}

// A live classification of the run's lineage as the seed the engine starts from: the
// source's leading chunks it covers, with its tables.
std::shared_ptr<const ClassifiedSnapshot> seed_of(const ClassificationRecord& record, const Snapshot& source) {
    auto seed = std::make_shared<ClassifiedSnapshot>();
    seed->snapshot_id = source.snapshot_id;
    seed->chunks.assign(source.chunks.begin(),
                        source.chunks.begin() + static_cast<std::ptrdiff_t>(record.chunk_ids.size()));
    seed->event_count = record.events;
    seed->activity = record.tables;
    return seed;
}

std::string lineage_text_of(const LabelExecution& execution) {
    return classification_lineage(classifier_key(execution.id, execution.version), execution.registry_generation);
}

// Stages the finished run and publishes it; the finished reply, with the work done so far.
Result<LabelRunReply> finish_run(SnapshotOwner& owner, LabelState label, const LabelExecution& execution,
                                 const value::Value& handle, const snapshot_budget::CallContext& context,
                                 const status::CancellationToken& cancel, AdmittedBytes& reservation,
                                 const RunUsage& work) {
    const ClassifierBinding caller = label.binding;
    StagedLabels staged = RZ_TRY(stage_classifier_labels(std::move(label), caller, cancel));
    snapshot_records::AcquiredData published =
        RZ_TRY(publish_derived_classification(owner, std::move(staged), execution, handle, context, reservation));
    return finished_reply(std::move(published), work);
}

std::string mint_page_cursor(SnapshotOwner& owner) {
    return std::string(kCursorPrefix) + mint_owner_token(owner, "label-page");
}

Result<value::Value> label_execution(SnapshotOwner& owner, const value::Value& handle,
                                             const value::Value& classifier, const snapshot_budget::CallContext& context,
                                             const status::CancellationToken& cancel, snapshot_budget::Limits limits) {
    // 1-3: the borrowed snapshot and the run's deadline.
    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    LeasedSnapshot leased = RZ_TRY(borrow_leased_snapshot(owner, handle, context, limits.deadline_unix_ms));
    limits.deadline_unix_ms = std::min({limits.deadline_unix_ms, leased.description.lease_expires_unix_ms,
                                        saturating_add(now_unix_ms(), owner.settings.max_preparation_ms)});
    limits.max_output_bytes = std::min(limits.max_output_bytes, owner.settings.max_projection_bytes);
    const SnapshotHandle& snapshot = leased.snapshot;

    // 4: the execution record.
    LabelExecution execution;
    execution.owner_epoch = owner.owner_epoch;
    execution.claimant = std::string(RZ_TRY(context.claimant()));
    const ClassifierIdentity named(classifier);
    execution.id = std::string(RZ_TRY(named.checked(&ClassifierMembers::id)));
    execution.version = std::string(RZ_TRY(named.checked(&ClassifierMembers::version)));
    execution.registry_generation = std::string(RZ_TRY(context.registry_generation()));
    execution.snapshot_id = snapshot->snapshot_id;
    execution.execution_id = mint_owner_token(owner, "label-execution");

    // 5-6: the staging budget and the run's reservation.
    const std::uint64_t budget = staging_budget_of(owner, *snapshot);
    std::uint64_t texts = kLabelRunAdmissionBytes;
    for (const std::string* text : {&execution.owner_epoch, &execution.claimant, &execution.registry_generation,
                                    &execution.snapshot_id, &execution.id, &execution.version,
                                    &execution.execution_id})
        texts = saturating_add(texts, text->size());
    AdmittedBytes reservation = RZ_TRY(admit_accounted_bytes(owner, context, texts));

    // 7: how long the first cursor may wait.
    const std::uint64_t expiry =
        RZ_TRY(resolve_handle_leases(owner, std::span<const value::Value>(&handle, 1), context, limits.deadline_unix_ms));

    // 8-9: the lineage's live classification as the seed, and the binding.
    const std::string lineage_text = lineage_text_of(execution);
    const ledger::LineageKeyView lineage{lineage_words_of(*snapshot), lineage_text};
    ClassifierBinding binding{execution.owner_epoch, execution.claimant, snapshot->snapshot_id, execution.id,
                              execution.version,     execution.registry_generation, execution.execution_id};
    std::optional<LabelState> bound;
    {
        StateLock state = lock_snapshot_state(owner);
        std::shared_ptr<const ClassifiedSnapshot> seed;
        if (const ClassificationRecord* live =
                find_live_classification(*state, lineage, snapshot->chunks, now_unix_ms());
            live != nullptr && live->events <= snapshot->event_count)
            seed = seed_of(*live, *snapshot);
        bound.emplace(RZ_TRY(bind_classifier_source(snapshot, std::move(binding), limits, budget, std::move(seed))));
    }
    LabelState& label = *bound;
    const RunUsage before = used_of(label);

    // 10: nothing left to label.
    if (!label.pending && label.labelled() == snapshot->event_count) {
        LabelRunReply finished =
            RZ_TRY(finish_run(owner, std::move(label), execution, handle, context, cancel, reservation, RunUsage{}));
        auto reply = write_label_page_usage(owner, std::move(finished), context, 0);
        reservation.release();
        return reply;
    }

    // 11: the first page, and the run stored under its cursor.
    std::string cursor = mint_page_cursor(owner);
    const LabelPage page = RZ_TRY(write_label_page(label, cursor, label.binding, cancel));
    const RunUsage work = work_between(before, used_of(label));
    ClassifierCursorEntry entry;
    entry.admission = std::string(RZ_TRY(context.admission()));
    entry.handle = handle;
    entry.expires_unix_ms = expiry;
    entry.run = std::make_shared<LabelRun>(LabelRun{std::move(label), std::move(execution)});
    RZ_TRY(store_classifier_cursor(owner, std::move(cursor), std::move(entry), context, reservation));
    auto reply = write_label_page_usage(owner, page_reply(page, work), context, 0);
    reservation.release();
    return reply;
}

// What a page call found under the state lock before it works.
struct LookedUp {
    value::Value handle;
    std::uint64_t expires_unix_ms = 0;
};

Result<value::Value> label_page(SnapshotOwner& owner, std::string_view cursor, const std::vector<bool>& labels,
                                        const snapshot_budget::CallContext& context, const status::CancellationToken& cancel) {
    // 1-2: the checks against the stored run, in their order.
    RZ_TRY(read_authority(context));
    LookedUp found;
    {
        StateLock state = lock_snapshot_state(owner);
        maintain_retained_ledger(*state, now_unix_ms());
        const ClassifierCursorEntry* entry = state->classifier_cursors.find(cursor);
        if (entry == nullptr) return stale("classifier cursor expired or consumed");
        const LabelExecution& execution = entry->run->execution;
        if (RZ_TRY(context.claimant()) != execution.claimant)
            return Error{"classifier cursor claimant differs", ErrorKind::permission_denied};
        if (RZ_TRY(context.admission()) != entry->admission)
            return stale("classifier admission differs");
        if (RZ_TRY(context.registry_generation()) != execution.registry_generation)
            return stale("classifier registry generation differs");
        found.handle = entry->handle;
        found.expires_unix_ms = entry->expires_unix_ms;
    }

    // 3: a cancelled or late submission gives the cursor up.
    if (auto live = status::check_request_live(cancel, found.expires_unix_ms); !live.ok()) {
        RZ_TRY(release_cursor(owner, cursor, context));
        return std::move(live).error();
    }

    // 4-5: the lease still stands; the cursor is taken, its bytes into the reservation.
    RZ_TRY(resolve_handle_for_operation(owner, found.handle, context));
    AdmittedBytes reservation = RZ_TRY(admit_accounted_bytes(owner, context, 0));
    ClassifierCursorEntry taken;
    {
        StateLock state = lock_snapshot_state(owner);
        RZ_TRY(validate_lease(owner, *state, found.handle, context));
        // Two submissions of one cursor race here: the loser finds it gone.
        const std::optional<ledger::Charge> charge = state->classifier_cursors.charge_of(cursor);
        if (!charge) return snapshot_budget::classifier_cursor_consumed_error();
        std::optional<ledger::LabelCursor<ClassifierCursorEntry>> entry =
            ledger::take_label_cursor(state->classifier_cursors, state->ledger, cursor);
        RZ_ASSERT(entry.has_value(), "a charged classifier cursor is in its table");
        // Its charge, and the bytes of its items that no other holder keeps retained.
        std::uint64_t freed = saturating_sub(entry->staged_bytes, charge->value_bytes);
        for (std::uint64_t part : {charge->key_bytes, charge->value_bytes, charge->pledged_bytes})
            freed = saturating_add(freed, part);
        RZ_TRY(reservation.grow(owner.state, *state, freed));
        taken = std::move(entry->cursor);
    }
    LabelRun& run = *taken.run;

    // 6-7: the labels applied under the lease's tool registry.
    RZ_TRY(charge_reservation_bytes(owner, reservation, context, estimate_label_state_bytes(run.label)));
    const std::string_view claimant = RZ_TRY(context.claimant());
    const std::string_view generation = RZ_TRY(context.registry_generation());
    const ClassifierBinding caller = caller_binding(run.label, claimant, generation);
    const RunUsage before = used_of(run.label);
    toolcall::ToolRegistryHandle registry = RZ_TRY(lease_tool_registry(owner, found.handle, context));
    bool complete = false;
    {
        const toolcall::ScopedToolRegistry scope(std::move(registry));
        complete = RZ_TRY(continue_label_page(run.label, cursor, labels, caller, cancel));
    }
    const std::uint64_t lifts = 1;

    // 8: finished.
    if (complete) {
        const RunUsage work = work_between(before, used_of(run.label));
        LabelRunReply finished = RZ_TRY(
            finish_run(owner, std::move(run.label), run.execution, found.handle, context, cancel, reservation, work));
        auto reply = write_label_page_usage(owner, std::move(finished), context, lifts);
        reservation.release();
        return reply;
    }

    // 9: the next page under a new cursor that expires no later than this one.
    std::string next = mint_page_cursor(owner);
    const LabelPage page = RZ_TRY(write_label_page(run.label, next, caller, cancel));
    const RunUsage work = work_between(before, used_of(run.label));
    taken.expires_unix_ms = RZ_TRY(resolve_handle_leases(owner, std::span<const value::Value>(&found.handle, 1),
                                                         context, found.expires_unix_ms));
    RZ_TRY(store_classifier_cursor(owner, std::move(next), std::move(taken), context, reservation));
    auto reply = write_label_page_usage(owner, page_reply(page, work), context, lifts);
    reservation.release();
    return reply;
}

}  // namespace

std::string_view label_run_claimant(const ClassifierCursorEntry& entry) { return entry.run->execution.claimant; }

Result<value::Value> run_label_execution(SnapshotOwner& owner, const value::Value& handle,
                                                 const value::Value& classifier, const snapshot_budget::CallContext& context,
                                                 const status::CancellationToken& cancel, snapshot_budget::Limits limits) {
    return counted(owner, label_execution(owner, handle, classifier, context, cancel, limits));
}

Result<value::Value> run_label_page(SnapshotOwner& owner, std::string_view cursor,
                                            const std::vector<bool>& labels, const snapshot_budget::CallContext& context,
                                            const status::CancellationToken& cancel) {
    return counted(owner, label_page(owner, cursor, labels, context, cancel));
}

Result<support::Unit> store_classifier_cursor(SnapshotOwner& owner, std::string cursor,
                                                      ClassifierCursorEntry entry, const snapshot_budget::CallContext& context,
                                                      AdmittedBytes& reservation) {
    // 1-2: the entry's bytes, and the pledge of its record.
    std::uint64_t bytes = label_state_accounted_bytes(entry.run->label);
    bytes = saturating_add(bytes, value::estimate_value_bytes(entry.handle));
    bytes = saturating_add(bytes, saturating_add(support::text_bytes(cursor), support::text_bytes(entry.admission)));
    bytes = saturating_add(bytes, kClassifierCursorRecordBytes);
    entry.bytes = bytes;
    const std::string_view claimant = RZ_TRY(context.claimant());
    const std::uint64_t pledge =
        saturating_add(saturating_add(claimant.size(), cursor.size()), ledger::kContinuationPledgeBytes);
    RZ_TRY(charge_reservation_bytes(owner, reservation, context, pledge));
    entry.items = weak_activity_entry(entry.run->label.source, entry.run->execution.registry_generation).ledger_items();
    const LeaseHandle held(entry.handle);
    entry.lease = value::Value::object(
        {{"lease_id", held.reached(&LeaseHandleMembers::lease_id).ok() ? value::Value::string(held.lease_id) : value::Value::null()}});

    StateLock state = lock_snapshot_state(owner);
    // 3: never past the lease.
    const Lease* lease = RZ_TRY(validate_lease(owner, *state, held, context));
    entry.expires_unix_ms = std::min(entry.expires_unix_ms, lease->expires_unix_ms);
    if (entry.expires_unix_ms <= now_unix_ms())
        return Error{"classifier preparation expired", ErrorKind::deadline};
    // 4: the lease cap, less the hook reserve unless a foreground hook asks.
    const std::uint64_t cap = RZ_TRY(lease_cap_for_context(owner, context));
    if (state->classifier_cursors.size() >= cap)
        return Error{"classifier cursor admission exhausted", ErrorKind::lease_limit};
    // 5-6: paid from the reservation.
    std::uint64_t cost = saturating_add(state->classifier_cursors.insert_cost(cursor), bytes);
    cost = saturating_add(cost, ledger::ledger_retain_cost(state->ledger, entry.items));
    cost = saturating_add(cost, pledge);
    if (reservation.bytes() < cost)
        return Error{"classifier retained bytes exceed reservation", ErrorKind::retained_limit};
    reservation.hand_over(*state, cost);
    std::string key = cursor;
    ledger::insert_classifier_cursor(state->classifier_cursors, state->ledger, std::move(cursor), std::move(entry));
    state->classifier_cursors.pledge(key, pledge);
    return support::Unit{};
}

Result<snapshot_records::AcquiredData> publish_derived_classification(SnapshotOwner& owner, StagedLabels staged,
                                                            const LabelExecution& execution,
                                                            const value::Value& handle,
                                                            const snapshot_budget::CallContext& context,
                                                            AdmittedBytes& reservation) {
    const Snapshot& base = *staged.source;
    // The labelled generation: the source's chunks with the labelled tables.
    auto derived = std::make_shared<ClassifiedSnapshot>();
    derived->snapshot_id = base.snapshot_id;
    derived->canonical_path = base.canonical_path;
    derived->identity = base.identity;
    derived->provider = base.provider;
    derived->source_bytes = base.source_bytes;
    derived->window_start = base.window_start;
    derived->committed_bytes = base.committed_bytes;
    derived->event_count = base.event_count;
    derived->session_id = base.session_id;
    derived->provisional_tail = base.provisional_tail;
    derived->tail_text = base.tail_text;
    derived->tail_length = base.tail_length;
    derived->chunks = staged.chunks;
    derived->activity = *staged.tables;
    derived->raw_codex = base.raw_codex;
    derived->codex_state = base.codex_state;
    derived->records = base.records;

    // The record a later run of this classifier version starts from: every chunk, or all
    // but a provisional tail with the tables kept where the tail begins.
    std::shared_ptr<ClassificationRecord> record;
    const bool provisional = derived->provisional_tail && !derived->chunks.empty();
    const snapshot_activity::SnapshotActivity* covered_tables =
        provisional ? staged.stable_tables.get() : staged.tables.get();
    if (covered_tables != nullptr) {
        const std::size_t covered = derived->chunks.size() - (provisional ? 1 : 0);
        record = std::make_shared<ClassificationRecord>();
        for (std::size_t i = 0; i < covered; ++i) {
            record->chunk_ids.push_back(ledger::payload_id(derived->chunks[i].rows.get()));
            record->chunks.push_back(derived->chunks[i].rows);
            record->events = saturating_add(record->events, derived->chunks[i].rows->rows.size());
        }
        if (record->events == 0 || record->events != covered_tables->event_count) {
            record.reset();
        } else {
            record->tables = *covered_tables;
            record->last_used_unix_ms.store(now_unix_ms());
        }
    }
    const std::string lineage_text = lineage_text_of(execution);
    const ledger::LineageKeyView lineage{lineage_words_of(base), lineage_text};

    const std::string lease_id = mint_owner_token(owner, "lease");
    const std::string_view claimant = RZ_TRY(context.claimant());
    const std::string_view generation = RZ_TRY(context.registry_generation());
    const std::uint64_t classifier_bytes = value::estimate_value_bytes(staged.classifier);

    // What the generation retains: the labelled snapshot's activity entry. Items the seed's
    // activity already holds retained are not charged again.
    const ActivityEntry entry = weak_activity_entry(derived, generation);
    std::unordered_set<std::uint64_t> seed_ids;
    if (staged.seed)
        for (const auto& [id, bytes] : snapshot_activity::activity_ledger_items(staged.seed->activity))
            seed_ids.insert(id);
    std::vector<snapshot_budget::ItemBytes> snapshot_items;
    for (const snapshot_activity::SplitItem& item : entry.snapshot_items)
        snapshot_items.push_back({item.id, saturating_add(item.a, item.b)});
    std::vector<snapshot_budget::ItemBytes> activity_items;
    for (const auto& [id, bytes] : entry.activity_items) activity_items.push_back({id, bytes});
    const auto sum_unseeded = [&](const std::vector<snapshot_budget::ItemBytes>& items) {
        const std::array<std::span<const snapshot_budget::ItemBytes>, 1> chain{items};
        return snapshot_budget::sum_distinct_item_bytes(chain, seed_ids);
    };
    const std::uint64_t snapshot_part = sum_unseeded(snapshot_items);
    const std::uint64_t activity_part = sum_unseeded(activity_items);
    // The entry's own lists and its snapshot id, charged to the generation's table entry.
    std::uint64_t entry_bytes = saturating_mul(kActivityItemSlotBytes, entry.activity_item_slots);
    entry_bytes = saturating_add(entry_bytes, support::text_bytes(derived->snapshot_id));
    entry_bytes = saturating_add(entry_bytes, saturating_mul(kSnapshotItemSlotBytes, entry.snapshot_item_slots));
    ledger::GenerationRecord generation_record;
    generation_record.registry_generation = entry.key;
    for (const ledger::LedgerItem& item : entry.ledger_items())
        (item.retain_class == ledger::RetainClass::EntryCapacity ? generation_record.chunks : generation_record.others)
            .push_back(item);
    generation_record.accounted_bytes = entry_bytes;

    StateLock state = lock_snapshot_state(owner);
    const Lease* lease = RZ_TRY(validate_lease(owner, *state, handle, context));
    const std::uint64_t expiry = lease->expires_unix_ms;
    if (record && !ledger::find_expiry_key(state->classifications, lineage, *record)) record.reset();

    // The ledger's new entries: the entry's items and the record's, each identity once.
    const std::uint64_t entry_unseen_bytes = snapshot_activity::ledger_activity_merge_cost(state->ledger, entry.parts());
    const ledger::UnledgeredBytes unseen = snapshot_activity::activity_entry_unseen_cost(
        state->ledger, entry.parts(record ? std::optional(record->entry_set()) : std::nullopt));
    const std::uint64_t new_ids = unseen.new_ids;

    // The exact bytes the publication is charged; the generation's part includes the chunk
    // table's, which holds the labelled chunks' rows until each dies.
    const std::vector<std::shared_ptr<const ChunkRows>> rows = chunk_rows_of(*derived);
    const std::span<const std::shared_ptr<const ChunkRows>> chunk_rows(rows);
    const std::uint64_t generation_part =
        saturating_add(state->generations.generations.growth_cost(1),
                       ledger::chunk_batch_insert_cost(state->generations, state->ledger, chunk_rows));
    const std::uint64_t lease_part = saturating_add(lease_kept_bytes(classifier_bytes, lease_id, claimant, generation),
                                                    ledger::lease_table_growth_bytes(state->leases));
    std::uint64_t entry_part = saturating_add(snapshot_part, activity_part);
    entry_part = saturating_add(entry_part, entry_bytes);
    const std::uint64_t ledger_growth = state->ledger.growth_bytes(new_ids);
    entry_part = saturating_add(entry_part, ledger_growth);
    std::uint64_t record_part = 0;
    if (record) {
        // The key table's copy of the key text is charged even where a stored key is kept.
        record_part = ledger::expiry_index_insert_cost(state->classifications, lineage);
        if (state->classifications.keys().contains(lineage))
            record_part = saturating_add(record_part, support::text_bytes(lineage_text));
        record_part = saturating_add(record_part, saturating_sub(unseen.bytes, entry_unseen_bytes));
    }
    std::uint64_t cost = saturating_add(generation_part, lease_part);
    cost = saturating_add(cost, entry_part);
    cost = saturating_add(cost, saturating_add(record_part, kDerivedPublicationBytes));
    if (reservation.bytes() < cost)
        return Error{"derived classifier publication exceeds reservation", ErrorKind::retained_limit};
    // One growth of the ledger for every new identity, so that it lands where it was priced.
    ledger::reserve_ledger_entries(state->ledger, new_ids);

    // The generation, then the lease: the lease takes its part out of the in-flight total
    // itself, so the reservation hands that part back to it there first.
    const std::shared_ptr<const Snapshot> live = derived;
    const std::uint64_t live_id = ledger::payload_id(live.get());
    ledger::publish_generation(state->generations, state->ledger, live, std::move(generation_record), chunk_rows);
    reservation.hand_over(*state, lease_part);
    state->admitted_request_bytes = saturating_add(state->admitted_request_bytes, lease_part);
    auto granted = retain_lease(owner, *state, live, staged.classifier, context, expiry, lease_id, lease_part);
    if (!granted.ok()) {
        ledger::drop_generation(state->generations, state->ledger, live_id);
        // The lease took nothing: its part goes back to the reservation.
        state->admitted_request_bytes -= lease_part;
        RZ_TRY(reservation.grow(owner.state, *state, lease_part));
        // The slots the ledger and the generation table grew by stay theirs: paid for here.
        reservation.hand_over(*state, saturating_add(ledger_growth, generation_part));
        return std::move(granted).error();
    }
    if (record)
        ledger::index_classification_deadline(state->classifications, state->ledger,
                                              ledger::LineageKey{lineage.words, lineage_text},
                                              std::shared_ptr<const ClassificationRecord>(std::move(record)));
    // The generation and the record now belong to their tables.
    reservation.hand_over(*state, saturating_sub(cost, lease_part));
    return granted;
}

value::Value encode_label_reply(const LabelRunReply& reply) {
    if (const auto* page = std::get_if<LabelPageReply>(&reply)) return codec::record_value(kLabelPageReply, *page);
    return codec::record_value(kLabelFinishedReply, std::get<LabelFinishedReply>(reply));
}

}  // namespace rz::core::snapshot_service
