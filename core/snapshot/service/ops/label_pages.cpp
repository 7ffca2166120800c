// Label pages: binding, page writing, label application and staging of one run.
#include "core/snapshot/service/ops/label_pages.hpp"

#include <algorithm>
#include <utility>

#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/records.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/loading/chunks.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/json_writer.hpp"

namespace rz::core::snapshot_service {

using status::Error;
using status::ErrorKind;
using status::Result;
using support::saturating_add;
using support::saturating_mul;
using support::saturating_sub;

namespace {

// Shared by the check made before work and the one continue_label_page makes after it, so both
// report the same text and kind.
Error staging_exceeded() {
    return Error{"classifier staging byte budget exceeded", ErrorKind::retained_limit};
}

// The events a page may reach: those before the provisional tail while any of them is
// unlabelled, else all of them.
std::uint64_t paging_end(const Snapshot& source, std::uint64_t labelled) {
    std::uint64_t end = source.event_count;
    // With 100 events and a provisional last chunk starting at 90, the end is 90 while fewer than
    // 90 are labelled and 100 from then on. A page therefore never straddles the start of the
    // tail, which remember_stable_tables depends on.
    if (source.provisional_tail && !source.chunks.empty()) end = source.chunks.back().first_index;
    if (end <= labelled) end = source.event_count;
    return end;
}

// The events before the provisional last chunk (all of them when there is none).
std::uint64_t stable_end(const Snapshot& source) {
    // The provisional_tail flag is not looked at here; remember_stable_tables tests it before
    // calling.
    if (source.chunks.empty()) return source.event_count;
    return source.chunks.back().first_index;
}

const EventBytes& bytes_at(const Snapshot& source, std::uint64_t index) {
    // An event's byte counts are stored per chunk, so the snapshot-wide index is first resolved to
    // its chunk and then made relative to that chunk's first event.
    const EventChunk& chunk = source.chunks[chunk_of_event(source.chunks, index)];
    return chunk.event_bytes[index - chunk.first_index];
}

// The distinct ledger items of the tables and the stable tables: each shared part counts
// once however many of the two hold it.
std::uint64_t count_distinct_keys(const LabelState& state) {
    // The set is left filled on return, because label_state_accounted_bytes reads its size next.
    // It is written through a const state, so two threads must not measure the same state at once.
    state.keys.clear();
    std::uint64_t bytes = 0;
    for (const SharedActivity* tables : {&state.tables, &state.stable_tables}) {
        // stable_tables stays null until the run reaches the provisional tail. When both pointers
        // name the same tables, the second pass inserts nothing and adds no bytes.
        if (!*tables) continue;
        for (const auto& [id, item_bytes] : snapshot_activity::activity_ledger_items(**tables))
            if (state.keys.insert(id).second) bytes = saturating_add(bytes, item_bytes);
    }
    return bytes;
}

// The generation is left out because bind_classifier_source has already matched it against the
// source's snapshot id.
bool binding_texts_complete(const ClassifierBinding& b) {
    return !b.owner_epoch.empty() && !b.claimant.empty() && !b.id.empty() && !b.version.empty() &&
           !b.registry_generation.empty() && !b.execution_token.empty();
}

// Raw and embedded size of one record measured as a JSON string's content, plus the two
// quotation marks around it.
Result<std::uint64_t> embedded_record_bytes(const snapshot_records::EventRecordView& record) {
    support::NestedJsonCounter counter;
    // Starting at 2 pays for the quotation marks, so the result can be added to a page's size
    // directly. The size returned is the escaped one, while the writer's limit below is a separate
    // bound that fails with output_limit.
    counter.escaped = 2;
    // The opening brace and what may follow it.
    support::LimitedJsonWriter<support::NestedJsonCounter> w(counter, saturating_add(kLabelRecordRawLimit, 1));
    const support::WriteStatus status = snapshot_records::write_event_record(w, record);
    if (!status.ok())
        return Error{std::string(support::output_limit_message(status.failure())),
                             ErrorKind::output_limit};
    return counter.escaped;
}

}  // namespace

Result<support::Unit> check_classifier_cursor_claimant(const LabelState& state, const ClassifierBinding& caller,
                                                               const status::CancellationToken& cancel) {
    const ClassifierBinding& run = state.binding;
    // The claimant is compared before the rest, so a caller with another claimant gets
    // permission_denied even when its other fields are stale too.
    if (caller.claimant != run.claimant)
        return Error{"classifier cursor belongs to another claimant", ErrorKind::permission_denied};
    if (caller.owner_epoch != run.owner_epoch || caller.generation != run.generation || caller.id != run.id ||
        caller.version != run.version || caller.registry_generation != run.registry_generation ||
        caller.execution_token != run.execution_token)
        return Error{"classifier cursor binding differs", ErrorKind::stale_cursor};
    // A failed run stays failed: continue_label_page sets the flag and no step here clears it, so
    // later page and staging calls stop at this point.
    if (state.failed) return Error{"classifier preparation failed", ErrorKind::incomplete};
    return status::check_request_live(cancel, state.limits.deadline_unix_ms);
}

Result<support::Unit> check_staging_budget(std::uint64_t budget, std::uint64_t n) {
    // The budget is inclusive: with a budget of 1000, 1000 bytes pass and 1001 fail.
    if (n > budget) return staging_exceeded();
    return support::Unit{};
}

value::Value describe_label_classifier(const ClassifierBinding& binding) {
    // The published version is built from the execution token, not from binding.version, so runs
    // with different tokens get different classifier versions. A token of "t1" gives "labels:t1".
    const std::string version = "labels:" + binding.execution_token;
    return write_reply_record(snapshot_records::ClassifierRecord{binding.id, version});
}

std::uint64_t label_state_accounted_bytes(const LabelState& state) {
    const ClassifierBinding& b = state.binding;
    std::uint64_t n = kLabelStateOverhead;
    for (const std::string* text : {&b.owner_epoch, &b.claimant, &b.generation, &b.id, &b.version,
                                    &b.registry_generation, &b.execution_token})
        n = saturating_add(n, support::text_bytes(*text));
    // This call must come before the next line, since it refills state.keys, whose size is then
    // priced.
    n = saturating_add(n, count_distinct_keys(state));
    n = saturating_add(n, saturating_mul(8, support::predicted_capacity(state.keys.size())));
    // A pending page costs its cursor and its index list. The record texts are not counted,
    // because they leave with the LabelPage and are not kept in the state.
    if (state.pending) {
        n = saturating_add(n, support::text_bytes(state.pending->cursor));
        n = saturating_add(n, saturating_mul(8, support::list_slots(state.pending->user_events.size())));
    }
    return n;
}

std::uint64_t staged_label_bytes(const LabelState& state) {
    // Reads through state.source, so it has to run before stage_classifier_labels moves the source
    // out.
    const Snapshot& source = *state.source;
    std::uint64_t n = saturating_add(kLabelStagingOverhead, state.binding.execution_token.size());
    n = saturating_add(n, saturating_add(source.snapshot_id.size(), source.canonical_path.size()));
    n = saturating_add(n, source.session_id ? source.session_id->size() : 0);
    return saturating_add(n, saturating_mul(16, source.chunks.size()));
}

std::uint64_t estimate_pending_label_bytes(const LabelState& state, const PendingLabelPage& page) {
    // An upper estimate made before the labels are applied: a page of 256 events with 10,000 input
    // bytes gives 20,000 + 2,304 = 22,304, plus the growth for the blocks its window touches.
    std::uint64_t n = saturating_mul(2, page.input_bytes);
    n = saturating_add(n, saturating_mul(9, page.end - page.start));
    return saturating_add(n, activity_growth_bytes(count_window_blocks(state.source->chunks, page.start, page.end)));
}

std::uint64_t estimate_label_state_bytes(const LabelState& state) {
    // The reservation a page call takes before applying labels: the cost of staging and a fixed
    // allowance, with the pending page's growth added when there is one.
    std::uint64_t n = saturating_add(staged_label_bytes(state), kLabelClassificationAllowance);
    if (state.pending) n = saturating_add(n, estimate_pending_label_bytes(state, *state.pending));
    return n;
}

void remember_stable_tables(LabelState& state) {
    // The tables are captured once. Later pages replace state.tables with a new object, so the
    // pointer kept here goes on describing the events before the tail.
    if (!state.source->provisional_tail || state.stable_tables) return;
    // The test is for equality, so it must run after each change of the tables. A seed that
    // already reaches past the tail's start never matches, stable_tables stays null, and
    // publishing then writes no classification record for a provisional source.
    if (state.labelled() == stable_end(*state.source)) state.stable_tables = state.tables;
}

Result<LabelState> bind_classifier_source(SnapshotHandle source, ClassifierBinding binding,
                                                  const snapshot_budget::Limits& limits, std::uint64_t staging_budget,
                                                  std::shared_ptr<const ClassifiedSnapshot> seed) {
    if (binding.generation != source->snapshot_id)
        return Error{"classifier source generation differs", ErrorKind::stale_cursor};
    if (!binding_texts_complete(binding))
        return Error{"classifier binding is incomplete", ErrorKind::invalid_request};
    LabelState state;
    state.binding = std::move(binding);
    state.limits = limits;
    state.staging_budget = staging_budget;
    if (seed) {
        // Tables are addressed by event index, so a seed fits only if its leading chunks are the
        // same row objects at the same positions. Otherwise its labels would be attached to other
        // events.
        RZ_ASSERT(seed->chunks.size() <= source->chunks.size() &&
                      std::equal(seed->chunks.begin(), seed->chunks.end(), source->chunks.begin(),
                                 [](const EventChunk& a, const EventChunk& b) {
                                     return a.rows == b.rows && a.first_index == b.first_index;
                                 }),
                  "a label seed's chunks are a prefix of its source's");
        // labelled() now starts at the seed's event count, so paging begins after the events the
        // seed covers.
        state.tables = std::make_shared<const snapshot_activity::SnapshotActivity>(seed->activity);
    } else {
        state.tables = std::make_shared<const snapshot_activity::SnapshotActivity>(snapshot_activity::new_snapshot_activity());
    }
    // The seed is kept to the end of the run, because publishing uses it to avoid charging again
    // for items its activity already holds.
    state.seed = std::move(seed);
    state.source = std::move(source);
    // Needs both the source and the tables in place. It covers a seed that ends exactly where the
    // provisional tail begins.
    remember_stable_tables(state);
    RZ_TRY(check_staging_budget(state.staging_budget, label_state_accounted_bytes(state)));
    return state;
}

Result<LabelPage> write_label_page(LabelState& state, std::string_view cursor, const ClassifierBinding& caller,
                                           const status::CancellationToken& cancel) {
    RZ_TRY(check_classifier_cursor_claimant(state, caller, cancel));
    // One page is out at a time; its labels must be applied before another can be written.
    if (state.pending) return Error{"classifier page still awaits labels", ErrorKind::stale_cursor};
    if (cursor.empty()) return snapshot_budget::invalid_request_error("classifier cursor is empty");
    const Snapshot& source = *state.source;
    const snapshot_budget::Limits& limits = state.limits;
    const std::uint64_t start = state.labelled();

    // The empty page, measured within the page bound.
    const std::uint64_t bound =
        std::min(kLabelPageBound, saturating_sub(limits.max_output_bytes, state.output_bytes_used));
    // The reply without records is measured first, so its fixed cost is known before events are
    // weighed against the bound.
    const snapshot_records::RecordsPage empty{std::string(snapshot_records::kEventSchema), {}, start, std::string(cursor),
                                            false};
    const std::uint64_t empty_bytes = RZ_TRY(snapshot_records::measure_bounded(
        snapshot_records::snapshot_record_budget(bound),
        [&](auto& w) { return codec::write_record(w, snapshot_records::kRecordsPage, empty); }));
    // Taken while no page is pending, so the checks below add the new page's bytes on top without
    // counting them twice.
    const std::uint64_t base = label_state_accounted_bytes(state);
    RZ_TRY(check_staging_budget(state.staging_budget, saturating_add(saturating_add(base, empty_bytes), cursor.size())));
    const std::uint64_t events_before = state.events_used;
    const std::uint64_t input_before = state.input_bytes_used;
    const std::uint64_t items_before = state.items_used;
    const std::uint64_t output_before = state.output_bytes_used;
    // The totals are brought up to date as events are accepted, so an error return leaves the work
    // done so far charged to the run, with no page pending.
    state.output_bytes_used = saturating_add(output_before, empty_bytes);

    // With 1000 events and no provisional tail, a page from 0 stops at 256. With a tail starting
    // at 90, a page from 80 stops at 90.
    const std::uint64_t last = std::min(paging_end(source, start), saturating_add(start, kLabelPageEvents));
    PendingLabelPage page{std::string(cursor), {}, start, last, 0};
    LabelPage out{{}, std::string(cursor), std::string(snapshot_records::kEventSchema), start, false};
    std::uint64_t page_bytes = empty_bytes;
    for (std::uint64_t i = start; i < last; ++i) {
        RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
        // A run-wide budget that is spent at the page's first event is an error, since the page
        // could make no progress. Later in the page it just ends the page before that event, and
        // the next page meets the error.
        const bool first = i == start;
        if (state.events_used >= limits.max_events) {
            if (first) return Error{"classifier event budget exhausted", ErrorKind::entry_limit};
            page.end = i;
            break;
        }
        const EventBytes& counts = bytes_at(source, i);
        const std::uint64_t cost = saturating_add(kLabelEventRowCost, saturating_add(counts.own, counts.indexed));
        // Compared with what is left, not by adding to what is used, so a huge cost cannot wrap
        // around.
        if (cost > saturating_sub(limits.max_read_bytes, state.input_bytes_used)) {
            if (first) return Error{"classifier input byte budget exhausted", ErrorKind::source_limit};
            page.end = i;
            break;
        }
        const model::TranscriptEvent& event = event_at(source, i);
        // Other events are charged and passed over without a record. A page may thus hold no user
        // event at all, and it is then continued with an empty label list.
        if (std::holds_alternative<model::UserEntry>(event)) {
            if (state.items_used >= limits.max_items) {
                if (first)
                    return Error{"classifier label item budget exhausted", ErrorKind::output_limit};
                page.end = i;
                break;
            }
            const snapshot_records::EventRecordView record{snapshot_records::kNativeEntryCodec, i, &event};
            std::uint64_t size = RZ_TRY(embedded_record_bytes(record));
            // One byte for the separator after the previous record.
            if (!out.records.empty()) size = saturating_add(size, 1);
            // With a bound of 1000 and 900 bytes used, a record of 99 plus its separator still
            // fits, while one of 100 ends the page.
            if (size > saturating_sub(bound, page_bytes)) {
                // Fails even when events without records came before it on the page: the bound
                // never grows during a run, so a later page would have no more room for this
                // record.
                if (out.records.empty())
                    return Error{"complete user event exceeds classifier page budget",
                                         ErrorKind::output_limit};
                page.end = i;
                break;
            }
            // Checked before the record is encoded, so that a page over the staging budget stops
            // without building the text.
            std::uint64_t need = saturating_add(saturating_add(base, page_bytes), size);
            need = saturating_add(need, saturating_mul(8, page.user_events.size() + 1));
            RZ_TRY(check_staging_budget(state.staging_budget, saturating_add(need, cursor.size())));
            out.records.push_back(RZ_TRY(snapshot_records::write_snapshot_event_record(record, kLabelPageBound)));
            page.user_events.push_back(i);
            page_bytes = saturating_add(page_bytes, size);
        }
        // Reached for accepted events alone; a break above leaves its event out of the page and
        // the totals. The sum is kept because it later drives the estimate for applying the
        // labels.
        page.input_bytes = saturating_add(page.input_bytes, cost);
        state.events_used = saturating_add(events_before, i - start + 1);
        state.input_bytes_used = saturating_add(input_before, page.input_bytes);
        state.items_used = saturating_add(items_before, page.user_events.size());
        state.output_bytes_used = saturating_add(output_before, page_bytes);
    }

    RZ_TRY(status::check_request_live(cancel, limits.deadline_unix_ms));
    // The cursor counts twice, once in the pending page and once in the reply. Lists are now
    // priced by the slots they grew to, which the checks in the loop did not include.
    std::uint64_t held = saturating_add(base, saturating_mul(2, cursor.size()));
    // Both lists grew one item at a time.
    held = saturating_add(held, saturating_mul(8, support::list_slots(page.user_events.size())));
    held = saturating_add(held, saturating_mul(24, support::list_slots(out.records.size())));
    for (const std::string& text : out.records) held = saturating_add(held, support::text_bytes(text));
    RZ_TRY(check_staging_budget(state.staging_budget, held));
    // Set last, so a failed check leaves the run without a pending page.
    state.pending = std::move(page);
    return out;
}

Result<bool> continue_label_page(LabelState& state, std::string_view cursor, const std::vector<bool>& labels,
                                         const ClassifierBinding& caller, const status::CancellationToken& cancel) {
    RZ_TRY(check_classifier_cursor_claimant(state, caller, cancel));
    if (!state.pending) return Error{"classifier page is not pending", ErrorKind::stale_cursor};
    // A reference into state.pending, so it must not be used after the reset below.
    const PendingLabelPage& page = *state.pending;
    if (cursor != page.cursor)
        return Error{"classifier cursor addresses another page", ErrorKind::stale_cursor};
    // Labels carry no event index and are matched to the page's user events by position, so the
    // counts must agree exactly.
    if (labels.size() != page.user_events.size())
        return snapshot_budget::invalid_request_error("classifier label count differs from user event count");
    RZ_TRY(check_staging_budget(state.staging_budget, saturating_add(label_state_accounted_bytes(state),
                                                                     estimate_pending_label_bytes(state, page))));

    std::vector<bool> flags(page.end - page.start, false);
    // For a page [100, 104) with user events 101 and 103 and labels true and false, the flags
    // become false, true, false, false. Events that are not user events keep false.
    for (std::size_t k = 0; k < labels.size(); ++k) flags[page.user_events[k] - page.start] = labels[k];
    // New tables replace the old ones, which stable_tables may still share. Since labelled() reads
    // the tables, this swap is what moves the run forward.
    state.tables = std::make_shared<const snapshot_activity::SnapshotActivity>(
        lift_window(*state.tables, state.source->chunks, page.start, page.end, &flags));
    state.pending.reset();
    state.pages_completed = saturating_add(state.pages_completed, 1);
    remember_stable_tables(state);

    // The earlier check used an estimate; this one measures the tables actually built.
    if (label_state_accounted_bytes(state) > state.staging_budget) {
        // Empty tables instead of a null pointer, because labelled() dereferences them even on a
        // failed run.
        state.tables =
            std::make_shared<const snapshot_activity::SnapshotActivity>(snapshot_activity::new_snapshot_activity());
        state.stable_tables.reset();
        state.failed = true;
        return staging_exceeded();
    }
    // The page has been consumed by now, so its labels cannot be submitted again and the run is
    // marked failed. The same check at the start of the call leaves the run unchanged.
    if (auto live = status::check_request_live(cancel, state.limits.deadline_unix_ms); !live.ok()) {
        state.failed = true;
        return std::move(live).error();
    }
    return state.labelled() == state.source->event_count;
}

Result<StagedLabels> stage_classifier_labels(LabelState state, const ClassifierBinding& caller,
                                                     const status::CancellationToken& cancel) {
    RZ_TRY(check_classifier_cursor_claimant(state, caller, cancel));
    // A page still awaiting labels, or events not yet covered by the tables, would publish a
    // partial classification.
    if (state.pending || state.labelled() != state.source->event_count)
        return Error{"classifier labels are incomplete", ErrorKind::incomplete};
    const std::uint64_t staged = staged_label_bytes(state);
    // While staging, the run's state and its staged copy are both charged against the budget.
    RZ_TRY(check_staging_budget(state.staging_budget, saturating_add(label_state_accounted_bytes(state), staged)));
    StagedLabels out;
    // Copied before the next line moves the source away, which would leave state.source empty.
    out.chunks = state.source->chunks;
    out.source = std::move(state.source);
    out.tables = std::move(state.tables);
    out.stable_tables = std::move(state.stable_tables);
    out.seed = std::move(state.seed);
    out.classifier = describe_label_classifier(state.binding);
    out.staged_bytes = staged;
    return out;
}

}  // namespace rz::core::snapshot_service
