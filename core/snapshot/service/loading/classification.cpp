// Classification stages made and advanced window by window with their ledger charges, and
// finished classifications kept and found again by lineage.
#include "core/snapshot/service/loading/classification.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/service/owner/activity_entry.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/load_records.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/registration.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_string.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

namespace {

Error incomplete(std::string_view message) { return {std::string(message), ErrorKind::incomplete}; }

std::uint64_t read_cost(const EventBytes& bytes) { return saturating_add(bytes.own, bytes.indexed); }

// The event's byte counts sit in a list parallel to the chunk's rows, so the global index is
// turned into a row by taking off the chunk's first index.
const EventBytes& bytes_of_event(std::span<const EventChunk> chunks, std::uint64_t index) {
    const EventChunk& chunk = chunks[chunk_of_event(chunks, index)];
    return chunk.event_bytes[index - chunk.first_index];
}

// The events of the base snapshot's non-provisional part.
std::uint64_t classification_target(const Snapshot& base) {
    // A provisional tail is the last chunk, so the first index of that chunk equals the number of
    // events before it. With chunks starting at 0, 100 and 250 and 260 events in all, the target
    // is 250 with a provisional tail and 260 without one.
    if (!base.provisional_tail || base.chunks.empty()) return base.event_count;
    return base.chunks.back().first_index;
}

}  // namespace

// Counts the tool blocks of events [start, end) so that their table growth can be priced before
// the lift. The range must lie within the chunks, since rows are read by position with no bound
// check here.
WindowBlocks count_window_blocks(std::span<const EventChunk> chunks, std::uint64_t start, std::uint64_t end) {
    WindowBlocks blocks;
    for (std::uint64_t i = start; i < end; ++i) {
        const EventChunk& chunk = chunks[chunk_of_event(chunks, i)];
        const model::TranscriptEvent& event = chunk.rows->rows[i - chunk.first_index];
        const std::vector<model::ContentBlock>* content = nullptr;
        if (const auto* user = std::get_if<model::UserEntry>(&event))
            content = std::get_if<std::vector<model::ContentBlock>>(&user->content);
        else if (const auto* assistant = std::get_if<model::AssistantEntry>(&event))
            content = &assistant->blocks;
        // Null covers two cases: an event that is neither a user nor an assistant entry, and a
        // user entry whose content is not a block list.
        if (content == nullptr) continue;
        for (const model::ContentBlock& block : *content) {
            if (std::holds_alternative<model::ToolUseBlock>(block)) ++blocks.tool_uses;
            else if (std::holds_alternative<model::ToolResultBlock>(block)) ++blocks.tool_results;
        }
    }
    return blocks;
}

// A tool use pays for its record and a pointer slot, a tool result for one slot. Three uses and
// two results thus cost three record-and-pointer pairs plus two result slots; a sum too large
// saturates instead of wrapping to a small charge.
std::uint64_t activity_growth_bytes(const WindowBlocks& blocks) {
    const std::uint64_t per_use = snapshot_activity::kToolUseRecordBytes + snapshot_activity::kListPointerSlotBytes;
    return saturating_add(saturating_mul(blocks.tool_uses, per_use),
                          saturating_mul(blocks.tool_results, snapshot_activity::kToolResultSlotBytes));
}

// The lift takes events as one contiguous run, but a window may cross chunks, so it is fed piece
// by piece, each piece continuing from the tables of the one before. With chunks of ten rows
// starting at 0 and 10, the window [8, 15) becomes rows 8 to 9 of the first and rows 0 to 4 of the
// second.
snapshot_activity::SnapshotActivity lift_window(snapshot_activity::SnapshotActivity previous,
                                                std::span<const EventChunk> chunks, std::uint64_t start,
                                                std::uint64_t end, const std::vector<bool>* flags) {
    std::uint64_t at = start;
    while (at < end) {
        const EventChunk& chunk = chunks[chunk_of_event(chunks, at)];
        const std::uint64_t offset = at - chunk.first_index;
        // The piece ends at the window's end or the chunk's end, whichever comes first. The loop
        // advances because the chosen chunk has a row for the current index; a gap between chunks
        // would break that.
        const std::uint64_t stop = std::min<std::uint64_t>(end, chunk.first_index + chunk.rows->rows.size());
        const activity::Events events(chunk.rows->rows.data() + offset, stop - at);
        if (flags != nullptr) {
            // Flags are numbered from the window's start, not from the snapshot's first event, so
            // both ends are shifted by it. In the [8, 15) example the first piece takes flags 0 to
            // 1 and the second flags 2 to 6.
            const activity::OpenerFlags part(flags->begin() + static_cast<std::ptrdiff_t>(at - start),
                                             flags->begin() + static_cast<std::ptrdiff_t>(stop - start));
            previous = snapshot_activity::lift_snapshot_activity(std::move(previous), events, &part);
        } else {
            previous = snapshot_activity::lift_snapshot_activity(std::move(previous), events);
        }
        at = stop;
    }
    return previous;
}

namespace {

// The generation record of a snapshot: what its activity entry retains.
ledger::GenerationRecord generation_record_of_impl(const SnapshotHandle& snapshot,
                                                   std::string_view registry_generation) {
    const ActivityEntry entry = weak_activity_entry(snapshot, registry_generation);
    ledger::GenerationRecord record;
    record.registry_generation = entry.key;
    // Entry-capacity items are kept apart from the rest because the record holds them in a
    // separate list.
    for (const ledger::LedgerItem& item : entry.ledger_items())
        (item.retain_class == ledger::RetainClass::EntryCapacity ? record.chunks : record.others).push_back(item);
    record.accounted_bytes = saturating_add(ledger::kClassifiedSnapshotFixedBytes,
                                            saturating_mul(snapshot->chunks.size(), ledger::kIdSlotBytes));
    record.item_slots = entry.snapshot_item_slots;
    record.pair_slots = entry.activity_item_slots;
    return record;
}

// The lookup goes by the snapshot object's identity, not its contents, and the registry generation
// must match too: a snapshot published under another generation answers false. The caller holds
// the state lock.
bool live_under_impl(const SnapshotState& state, const Snapshot& snapshot, std::string_view generation) {
    const auto* entry = state.generations.generations.find(ledger::payload_id(&snapshot));
    return entry != nullptr && entry->record.registry_generation == generation;
}


// A stage that is not counted has no share in the pending total, so nothing moves for it. The
// assertion comes before the plain subtraction, which would wrap if the total were below the old
// share. A total of 1000 with a move from 300 to 450 becomes 1150.
void move_pending(SnapshotState& state, const ClassifierStage& stage, std::uint64_t from, std::uint64_t to) {
    if (!stage.counted.load()) return;
    RZ_ASSERT(state.pending_input_bytes >= from, "balanced retained ledger");
    state.pending_input_bytes = saturating_add(state.pending_input_bytes - from, to);
}

// Sets the stage's staged bytes, moving the pending-input total by the difference.
void restage(SnapshotState& state, ClassifierStage& stage, std::uint64_t bytes) {
    // The old value is taken in the same atomic step that stores the new one, so the total moves
    // by exactly the difference.
    const std::uint64_t old = stage.staged_bytes.exchange(bytes);
    move_pending(state, stage, old, bytes);
}

// Device, inode and start offset name the source rather than one snapshot of it, so a later
// snapshot of the same file from the same offset finds the classification kept by an earlier one.
std::array<std::uint64_t, 3> lineage_words(const Snapshot& base) {
    return {static_cast<std::uint64_t>(base.identity.device), base.identity.inode, base.identity.start_offset};
}

// Keeps the record when it supersedes what its lineage holds and its bytes are admitted. A
// record is only a head start for a later generation: one that finds no room is dropped.
void keep_classification_record(SnapshotOwner& owner, SnapshotState& state, const snapshot_budget::CallContext& context,
                                const ledger::LineageKeyView& lineage, std::shared_ptr<ClassificationRecord> record) {
    // The null test must come first, since the record is dereferenced next;
    // make_classification_record returns null when there is nothing to keep.
    if (!record || !ledger::find_expiry_key(state.classifications, lineage, *record)) return;
    const ledger::UnledgeredBytes unseen = snapshot_activity::entry_set_unseen_cost(state.ledger, record->entry_set());
    std::uint64_t cost = saturating_add(ledger::expiry_index_insert_cost(state.classifications, lineage), unseen.bytes);
    cost = saturating_add(cost, state.ledger.growth_bytes(unseen.new_ids));
    // A refusal here is not reported: the caller's classification stands, and only the head start
    // for a later one is lost.
    if (!admit_storage_bytes(owner, state, context, cost)) return;
    // The view's text belongs to the caller, so the stored key takes its own copy of the string.
    ledger::index_classification_deadline(state.classifications, state.ledger,
                                          ledger::LineageKey{lineage.words, std::string(lineage.text)},
                                          std::shared_ptr<const ClassificationRecord>(std::move(record)));
}

// Makes room in the stage table and enters a new stage under `key`.
Result<std::shared_ptr<ClassifierStage>> create_stage(SnapshotOwner& owner, SnapshotState& state,
                                                              const Snapshot& base, const std::string& key,
                                                              const ledger::LineageKeyView& lineage,
                                                              std::uint64_t target, const snapshot_budget::CallContext& context,
                                                              std::uint64_t now) {
    const std::string_view admission = RZ_TRY(context.admission());
    const OwnerSettings& settings = owner.settings;
    // Hook calls may use every slot, while other calls leave the reserved ones free. With 8
    // pending loads and 2 reserved, a hook sees a cap of 8 and others 6. If the reserve is at
    // least the maximum, the cap is 0 and other calls are refused below.
    const std::uint64_t cap = admission == "hook"
                                  ? settings.max_pending_loads
                                  : saturating_sub(settings.max_pending_loads, settings.reserved_hook_loads);
    // The table itself holds one reference, so a count above one means that a call or a returned
    // result still uses the stage. Such stages cannot be evicted, and when they alone fill the cap
    // the request is refused.
    std::uint64_t held = 0;
    state.classifier_stages.for_each(
        [&](const std::string&, const std::shared_ptr<ClassifierStage>& stage) { held += stage.use_count() > 1; });
    if (held >= cap) return Error{"classifier preparation admission exhausted", ErrorKind::retained_limit};
    // Idle stages are evicted until one more fits under the cap. The test above left fewer held
    // stages than the cap, and the table has at least the cap, so an idle one exists: 6 stages
    // with 5 held and a cap of 6 leave one to take.
    while (state.classifier_stages.size() >= cap) {
        const std::string* victim = nullptr;
        std::uint64_t earliest = ~std::uint64_t{0};
        state.classifier_stages.for_each([&](const std::string& k, const std::shared_ptr<ClassifierStage>& stage) {
            // The earliest deadline goes first. Comparing with "less or equal" lets even a
            // deadline at the largest value, the starting point of the search, be chosen, so a
            // victim is found whenever an idle stage exists.
            if (stage.use_count() == 1 && stage->deadline_unix_ms <= earliest) {
                earliest = stage->deadline_unix_ms;
                victim = &k;
            }
        });
        RZ_ASSERT(victim != nullptr, "idle classifier stage below held cap");
        // The victim pointer refers to a key inside the table, so the key is copied before the
        // entry is taken out.
        const std::string gone_key = *victim;
        std::optional<std::shared_ptr<ClassifierStage>> gone = state.classifier_stages.take(gone_key);
        release_classifier_stage(state, **gone);
    }

    auto stage = std::make_shared<ClassifierStage>();
    stage->chunks = base.chunks;
    // The deadline is set once, at creation. Later calls that find this stage do not extend it.
    stage->deadline_unix_ms = saturating_add(now, settings.max_preparation_ms);
    stage->key_bytes = support::text_bytes(key);
    // A finished classification of this snapshot's leading chunks is where it starts.
    if (const ClassificationRecord* record = find_live_classification(state, lineage, base.chunks, now);
        record != nullptr && record->events <= target) {
        // The tables and the done count must be set together: the next window starts at done and
        // is lifted on top of exactly those events. The record may not reach past the target, or
        // it would cover provisional events.
        stage->tables = record->tables;
        stage->done = record->events;
        // A window that ends at the target normally saves the prefix tables. When the record
        // already reaches the target no such window will run, so they are saved here; without them
        // the finished stage could yield no record.
        if (base.provisional_tail && stage->done == target) stage->prefix_tables = stage->tables;
    }
    const std::uint64_t tables_bytes = stage_accounted_bytes(stage->tables);
    std::uint64_t bytes = saturating_add(tables_bytes, saturating_mul(base.chunks.size(), kChunkReferenceSlotBytes));
    bytes = saturating_add(bytes, stage->key_bytes);
    bytes = saturating_add(bytes, state.classifier_stages.growth_cost(1));
    bytes = saturating_add(bytes, kClassifierStageRecordBytes);
    // Everything is priced and admitted before the stage enters the table, so a refusal leaves no
    // entry and no pending bytes behind for it.
    RZ_TRY(admit_storage_bytes(owner, state, context, bytes));
    stage->staged_bytes.store(tables_bytes);
    state.classifier_stages.insert(key, stage);
    // From here the stage has a share in the pending total, and restage moves it by differences.
    // The share entered next is the fixed part plus the table bytes; only the latter changes as
    // windows are lifted.
    stage->counted.store(true);
    state.pending_input_bytes =
        saturating_add(state.pending_input_bytes, saturating_add(stage_fixed_bytes(*stage), tables_bytes));
    return stage;
}

}  // namespace

ledger::GenerationRecord snapshot_generation_record(const SnapshotHandle& snapshot,
                                                    std::string_view registry_generation) {
    return generation_record_of_impl(snapshot, registry_generation);
}

bool snapshot_is_live_under(const SnapshotState& state, const Snapshot& snapshot, std::string_view generation) {
    return live_under_impl(state, snapshot, generation);
}

// Copies the shared pointers, not the rows, because the ledger calls want a contiguous span of
// them. The order is that of the chunks.
std::vector<std::shared_ptr<const ChunkRows>> chunk_rows_of(const Snapshot& snapshot) {
    std::vector<std::shared_ptr<const ChunkRows>> rows;
    rows.reserve(snapshot.chunks.size());
    for (const EventChunk& chunk : snapshot.chunks) rows.push_back(chunk.rows);
    return rows;
}

// Prices a publication without changing anything. Callers admit this cost first and then call
// publish_live_generation under the same state lock, so the tables cannot change between the two.
std::uint64_t live_generation_cost(const SnapshotState& state, const Snapshot& snapshot,
                                   const ledger::GenerationRecord& record) {
    const std::vector<std::shared_ptr<const ChunkRows>> rows = chunk_rows_of(snapshot);
    return ledger::generation_table_cost(state.generations, state.ledger, snapshot, record,
                                         std::span<const std::shared_ptr<const ChunkRows>>(rows));
}

void publish_live_generation(SnapshotState& state, const std::shared_ptr<const Snapshot>& snapshot,
                             ledger::GenerationRecord record) {
    const std::vector<std::shared_ptr<const ChunkRows>> rows = chunk_rows_of(*snapshot);
    ledger::publish_generation(state.generations, state.ledger, snapshot, std::move(record),
                               std::span<const std::shared_ptr<const ChunkRows>>(rows));
}

std::uint64_t stage_accounted_bytes(const snapshot_activity::SnapshotActivity& tables) {
    return snapshot_activity::activity_accounted_bytes(tables);
}

// Writing the parts as a JSON array keeps their borders clear: "a,b" with "c" and "a" with "b,c"
// give different keys, which plain joining with commas would not.
std::string classified_key(std::string_view snapshot_id, std::string_view classifier_key,
                           std::string_view registry_generation) {
    std::string key = "[";
    support::write_json_string_plain(key, snapshot_id, true);
    key.push_back(',');
    support::write_json_string_plain(key, classifier_key, true);
    key.push_back(',');
    support::write_json_string_plain(key, registry_generation, true);
    key.push_back(']');
    return key;
}

// The snapshot id is left out on purpose, unlike in classified_key, so that different snapshots of
// one source share the lineage. The source itself is told apart by the lineage words.
std::string classification_lineage(std::string_view classifier_key, std::string_view registry_generation) {
    std::string text = "[";
    support::write_json_string_plain(text, classifier_key, true);
    text.push_back(',');
    support::write_json_string_plain(text, registry_generation, true);
    text.push_back(']');
    return text;
}

// A record matches when its chunks are the leading chunks of the given list. A record of chunks A
// and B serves A, B, C but not A, D. The returned pointer refers to a record held by the state, so
// it is used under the state lock.
const ClassificationRecord* find_live_classification(SnapshotState& state, const ledger::LineageKeyView& lineage,
                                                     std::span<const EventChunk> chunks, std::uint64_t now) {
    const std::shared_ptr<const ClassificationRecord>* held = state.classifications.keys().find(lineage);
    if (held == nullptr) return nullptr;
    const ClassificationRecord& record = **held;
    // A longer record cannot be a prefix, and this test also keeps the index into the given chunks
    // within range in the loop below.
    if (record.chunks.size() > chunks.size()) return nullptr;
    for (std::size_t i = 0; i < record.chunks.size(); ++i) {
        // A live weak reference pins the chunk's address, so an equal id is the same chunk.
        if (record.chunks[i].expired() || record.chunk_ids[i] != ledger::payload_id(chunks[i].rows.get())) return nullptr;
    }
    // Only a full match renews the time of last use.
    record.last_used_unix_ms.store(now);
    return &record;
}

// Builds a record of the part that later snapshots can share: all chunks, or all but the last when
// the tail is provisional. Chunks of 100, 150 and 10 rows with a provisional tail give a record of
// two chunks and 250 events. Returns null when the prefix tables are absent or no event is
// covered.
std::shared_ptr<ClassificationRecord> make_classification_record(const Snapshot& classified,
                                                                 const ClassifierStage& stage) {
    const bool provisional = classified.provisional_tail && !classified.chunks.empty();
    const snapshot_activity::SnapshotActivity* tables = &classified.activity;
    std::size_t covered = classified.chunks.size();
    if (provisional) {
        if (!stage.prefix_tables) return nullptr;
        tables = &*stage.prefix_tables;
        --covered;
    }
    auto record = std::make_shared<ClassificationRecord>();
    for (std::size_t i = 0; i < covered; ++i) {
        const EventChunk& chunk = classified.chunks[i];
        record->chunk_ids.push_back(ledger::payload_id(chunk.rows.get()));
        // The record refers to the rows weakly, so keeping it does not keep the chunks alive;
        // find_live_classification rejects it once one of them has gone.
        record->chunks.push_back(chunk.rows);
        record->events += chunk.rows->rows.size();
    }
    // A stage seeded from the record resumes at this event count, so a mismatch would make it skip
    // events or lift some twice.
    RZ_ASSERT(record->events == tables->event_count, "a classification record covers its tables' events");
    if (record->events == 0) return nullptr;
    record->tables = *tables;
    record->last_used_unix_ms.store(now_unix_ms());
    return record;
}

// Finds the first chunk that starts after the index and steps back one. For starts 0, 10 and 25,
// index 12 stops at the chunk starting at 25 and gives chunk 1. The assertion keeps the step back
// from wrapping below zero; an index past the last event still gives the last chunk, so callers
// must bound it.
std::size_t chunk_of_event(std::span<const EventChunk> chunks, std::uint64_t index) {
    RZ_ASSERT(!chunks.empty() && chunks.front().first_index <= index, "an event lies in a chunk");
    const auto it = std::upper_bound(chunks.begin(), chunks.end(), index,
                                     [](std::uint64_t i, const EventChunk& c) { return i < c.first_index; });
    return static_cast<std::size_t>(it - chunks.begin()) - 1;
}

namespace {

// Step 6: under the state lock, the classified snapshot when it is made already, or the
// stage of its work, found or created.
struct StageLookup {
    // A lookup fills one of the two: the finished snapshot, or the stage where work goes on.
    std::shared_ptr<const ClassifiedSnapshot> classified;
    std::shared_ptr<ClassifierStage> stage;
};
// The state lock is held from the search through the creation, so two calls arriving together for
// a new key share one stage. The shared pointer is also copied under that lock, so eviction sees
// the stage as held.
Result<StageLookup> find_or_create_stage(SnapshotOwner& owner, const SnapshotHandle& base, const std::string& key,
                                         const ledger::LineageKeyView& lineage_view, std::uint64_t target,
                                         const snapshot_budget::CallContext& context) {
    StateLock state = lock_snapshot_state(owner);
    sweep_ledger_now(*state);
    {
        auto classified = owner.classified.lock();
        const auto it = classified->find(key);
        if (it != classified->end()) return StageLookup{it->second, nullptr};
    }
    if (const std::shared_ptr<ClassifierStage>* found = state->classifier_stages.find(key)) return StageLookup{nullptr, *found};
    return StageLookup{nullptr, RZ_TRY(create_stage(owner, *state, *base, key, lineage_view, target, context, now_unix_ms()))};
}

// Step 10: the window of this call, [start, end), within the event and read budgets, and
// the bytes it reads.
struct ClassifierWindow {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t read = 0;
};
Result<ClassifierWindow> classifier_window(const SnapshotOwner& owner, const ClassifierStage& stage, std::uint64_t target,
                                           std::uint64_t total, const snapshot_budget::Limits& limits) {
    ClassifierWindow w;
    w.start = stage.done;
    // A window never crosses the target, because the tables must be saved at the moment they cover
    // exactly the non-provisional events. With target 250, total 260, 200 events done and a budget
    // of 100, this call takes [200, 250) and the next [250, 260).
    const std::uint64_t bound = w.start < target ? target : total;
    w.end = std::min(saturating_add(w.start, std::min(owner.settings.max_events_per_step, limits.max_events)), bound);
    // An empty window is an error only while events remain. When all are done it is returned
    // empty, and the caller goes straight on to finishing.
    if (w.start < total && w.end == w.start) return incomplete("classifier event budget exhausted");
    for (std::uint64_t i = w.start; i < w.end; ++i) {
        const std::uint64_t next = saturating_add(w.read, read_cost(bytes_of_event(stage.chunks, i)));
        // The window ends before the event that would pass the limit. Costs of 40, 50 and 30 under
        // a limit of 100 admit two events and 90 bytes.
        if (next > limits.max_read_bytes) {
            w.end = i;
            break;
        }
        w.read = next;
    }
    // Here the first event alone is over the read limit. Returning an empty window instead would
    // let the caller repeat the call without progress.
    if (w.start < total && w.end == w.start) return incomplete("classifier read budget exhausted before callback");
    return w;
}

// Steps 11-14: the window's staging allowance admitted, the registered classifier's flags
// (asked with no owner lock held), the lift, and the tables' real size in place of the
// allowance (a refusal there drops the stage's work).
Result<support::Unit> lift_classifier_window(SnapshotOwner& owner, const SnapshotHandle& base, ClassifierStage& stage,
                                    const RegisteredClassifier* registered, const ClassifierWindow& w,
                                    std::uint64_t target, const snapshot_budget::CallContext& context,
                                    snapshot_budget::OwnerCounters& counters) {
    const std::uint64_t n = w.end - w.start;
    const WindowBlocks blocks = count_window_blocks(stage.chunks, w.start, w.end);
    // The allowance grows with the events, the bytes read and the tool blocks: 10 events with 1000
    // read bytes give 90 + 2000 = 2090 before the block growth is added.
    std::uint64_t estimate = saturating_add(saturating_mul(9, n), saturating_mul(2, w.read));
    estimate = saturating_add(estimate, activity_growth_bytes(blocks));
    {
        StateLock state = lock_snapshot_state(owner);
        RZ_TRY(admit_storage_bytes(owner, *state, context, estimate));
        const std::uint64_t old = stage.staged_bytes.fetch_add(estimate);
        move_pending(*state, stage, old, saturating_add(old, estimate));
    }

    std::optional<std::vector<bool>> flags;
    if (registered) {
        flags = RZ_TRY(registered->classify(stage.chunks, w.start, w.end));
        // One flag per event is required, since lift_window slices the flags by event position and
        // a short list would be read past its end. The test precedes the lift, so the tables and
        // the done count are still as they were.
        if (flags->size() != n) return snapshot_budget::invalid_request_error("classifier returned a mismatched flag count");
    }

    // The old tables are moved into the lift and consumed, so there is no earlier version to go
    // back to if the admission below is refused.
    stage.tables = lift_window(std::move(stage.tables), stage.chunks, w.start, w.end, flags ? &*flags : nullptr);
    stage.done = w.end;
    // A copy is kept because the stage's own tables go on to take in the provisional tail, which a
    // record must not contain.
    if (w.end == target && base->provisional_tail) stage.prefix_tables = stage.tables;
    counters.activity_lifts = saturating_add(counters.activity_lifts, 1);

    const std::uint64_t accounted = stage_accounted_bytes(stage.tables);
    StateLock state = lock_snapshot_state(owner);
    // A counted stage has already paid for its staged bytes, the allowance included, so only the
    // excess is charged: 620 real bytes against 500 staged ask for 120, and 420 ask for nothing.
    // An uncounted stage has no such credit and pays in full.
    const std::uint64_t more = stage.counted.load() ? saturating_sub(accounted, stage.staged_bytes.load()) : accounted;
    auto admitted = admit_storage_bytes(owner, *state, context, more);
    if (!admitted) {
        stage.tables = snapshot_activity::new_snapshot_activity();
        // The count returns to zero together with the emptied tables, so a later call starts again
        // from the first event.
        stage.done = 0;
        stage.prefix_tables.reset();
        restage(*state, stage, stage_accounted_bytes(stage.tables));
        return std::move(admitted).error();
    }
    restage(*state, stage, accounted);
    return support::Unit{};
}

// Step 17: the classified snapshot made from the finished stage, retained as a generation
// with its record kept, the stage left, and the map answering from now on.
Result<std::shared_ptr<ClassifiedSnapshot>> finish_classification(SnapshotOwner& owner, const SnapshotHandle& base,
                                                                  const std::shared_ptr<ClassifierStage>& stage,
                                                                  const std::string& key, std::string_view generation,
                                                                  const ledger::LineageKeyView& lineage_view,
                                                                  const snapshot_budget::CallContext& context) {
    auto classified = std::make_shared<ClassifiedSnapshot>();
    classified->snapshot_id = mint_owner_token(owner, "classified");
    classified->canonical_path = base->canonical_path;
    classified->identity = base->identity;
    classified->provider = base->provider;
    classified->source_bytes = base->source_bytes;
    classified->window_start = base->window_start;
    classified->committed_bytes = base->committed_bytes;
    classified->event_count = base->event_count;
    classified->session_id = base->session_id;
    classified->provisional_tail = base->provisional_tail;
    classified->chunks = stage->chunks;
    // The tables are copied, not moved, because the admission below can still refuse. The stage
    // then keeps its finished work, and a later call finds an empty window and tries only this
    // step again.
    classified->activity = stage->tables;
    classified->raw_codex = base->raw_codex;
    classified->codex_state = base->codex_state;
    classified->records = base->records;
    // The record is derived from the snapshot's chunks and activity, so it is made after both are
    // filled in.
    ledger::GenerationRecord record = generation_record_of_impl(classified, generation);
    {
        StateLock state = lock_snapshot_state(owner);
        const std::uint64_t staged = stage->counted.load() ? stage->staged_bytes.load() : 0;
        // The staged bytes are credited because the stage gives them up just below. A generation
        // cost of 1000 with 700 staged asks for 300 more.
        RZ_TRY(admit_storage_bytes(owner, *state, context,
                                   saturating_sub(live_generation_cost(*state, *classified, record), staged)));
        restage(*state, *stage, 0);
        // Finished work leaves the stage table at once: the map below answers from now on,
        // and a stage kept there would hold its bytes and pin the snapshot.
        if (const std::shared_ptr<ClassifierStage>* stored = state->classifier_stages.find(key);
            stored != nullptr && *stored == stage) {
            state->classifier_stages.take(key);
            release_classifier_stage(*state, *stage);
        }
        const std::shared_ptr<const Snapshot> live = classified;
        // The generation is published before the record is priced, so the ledger already holds its
        // items when keep_classification_record counts what is still unseen.
        publish_live_generation(*state, live, std::move(record));
        keep_classification_record(owner, *state, context, lineage_view, make_classification_record(*classified, *stage));
    }
    // Other callers may still hold this stage after it has left the table, so its tables are
    // emptied to free their memory, and the result is stored for whoever locks the stage next.
    stage->tables = snapshot_activity::new_snapshot_activity();
    stage->prefix_tables.reset();
    stage->result = classified;
    stage->finished.store(true);
    {
        // The map's lock is taken after the state lock has been released. find_or_create_stage
        // takes it inside the state lock, and no path here takes the two in the opposite order.
        auto map = owner.classified.lock();
        (*map)[key] = classified;
    }
    return classified;
}

}  // namespace

// One call lifts at most one window. A result with a stage and no snapshot means that work remains
// and the caller should call again; one with a snapshot is final. The last two numbers are the
// bytes read and events used by this call, zero when it only found an answer or a busy stage.
Result<ClassificationResult> run_classification(SnapshotOwner& owner, const SnapshotHandle& base,
                                                        const value::Value& classifier,
                                                        const snapshot_budget::CallContext& context,
                                                        const status::CancellationToken& cancel,
                                                        const snapshot_budget::Limits& limits, snapshot_budget::OwnerCounters& counters) {
    // 1.
    const ClassifierIdentity named(classifier);
    const std::string_view id = RZ_TRY(named.checked(&ClassifierMembers::id));
    const std::string_view version = RZ_TRY(named.checked(&ClassifierMembers::version));
    const std::string_view generation = RZ_TRY(context.registry_generation());
    const bool builtin = is_builtin_classifier(id, version);

    // 2: a snapshot live under this registry generation already carries the built-in lift.
    if (builtin) {
        StateLock state = lock_snapshot_state(owner);
        if (live_under_impl(*state, *base, generation)) return ClassificationResult{base, nullptr, 0, 0};
    }

    // 3.
    const std::string key_of_classifier = classifier_key(id, version);
    std::shared_ptr<const RegisteredClassifier> registered;
    if (!builtin) {
        // The classifier is looked up before any stage is made, so an unknown one leaves nothing
        // behind. The shared pointer keeps it alive through the callback, which runs without the
        // owner's locks.
        registered = find_registered_classifier(owner, key_of_classifier);
        if (!registered) return classifier_not_registered_error();
    }

    // 4-5.
    const std::string key = classified_key(base->snapshot_id, key_of_classifier, generation);
    const std::uint64_t target = classification_target(*base);
    const std::uint64_t total = base->event_count;
    const std::string lineage_text = classification_lineage(key_of_classifier, generation);
    const ledger::LineageKeyView lineage_view{lineage_words(*base), lineage_text};

    const StageLookup found = RZ_TRY(find_or_create_stage(owner, base, key, lineage_view, target, context));
    if (found.classified) return ClassificationResult{found.classified, nullptr, 0, 0};
    // The lookup result lives to the end of this function, and its reference marks the stage as
    // held, so no other call can evict it meanwhile.
    const std::shared_ptr<ClassifierStage>& stage = found.stage;

    // 7.
    const std::uint64_t deadline = std::min(stage->deadline_unix_ms, limits.deadline_unix_ms);
    RZ_TRY(status::check_request_live(cancel, deadline));

    // 8.
    if (stage->mutex.poisoned()) return ClassificationResult{nullptr, stage, 0, 0};
    // The call does not wait for a stage that another call is advancing; it returns the stage with
    // no usage of its own. The guard then covers the window, the lift and the finish, which all
    // change the stage.
    std::optional<ledger::NamedMutex::Guard> held = stage->mutex.try_lock();
    if (!held) return ClassificationResult{nullptr, stage, 0, 0};

    // 9.
    if (stage->result) return ClassificationResult{stage->result, nullptr, 0, 0};

    const ClassifierWindow window = RZ_TRY(classifier_window(owner, *stage, target, total, limits));
    // The window is empty when the stage was seeded with every event or when an earlier finish was
    // refused.
    if (window.end > window.start) {
        RZ_TRY(lift_classifier_window(owner, base, *stage, registered.get(), window, target, context, counters));
    }

    // 15-16.
    RZ_TRY(status::check_request_live(cancel, deadline));
    const std::uint64_t used_events = window.end - window.start;
    // The lifted window is already stored in the stage, so the next call resumes at its done
    // count.
    if (stage->done < total) return ClassificationResult{nullptr, stage, window.read, used_events};

    const std::shared_ptr<ClassifiedSnapshot> classified =
        RZ_TRY(finish_classification(owner, base, stage, key, generation, lineage_view, context));
    return ClassificationResult{classified, nullptr, window.read, used_events};
}

}  // namespace rz::core::snapshot_service
