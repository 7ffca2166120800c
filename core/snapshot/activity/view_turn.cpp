// Assembling a turn's view from the snapshot's row chunks after charging its cost, the
// event admissions of a window, and the walk of row groups from their last row back.
#include "core/snapshot/activity/view_turn.hpp"

#include <algorithm>
#include <variant>

#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::snapshot_activity {

// Charges a projection request for the snapshot rows it reads, then builds a turn's view out of
// references into those rows. project_view_turn admits the turn's events and the events holding
// its tool results, then assemble_turn_activity charges the assembly on top; both draw on the same
// read_bytes, so a turn needs room for the two together. A charge is compared with the remaining
// room before it is added, and nothing is refunded when a later step fails. TailRows stands apart:
// it walks row groups without touching the budget.
std::uint64_t turn_assembly_cost(const SnapshotTurn& turn) {
    support::ByteEstimate e;
    e.add(kViewTurnBytes).add(support::text_bytes(turn.prompt));
    e.add_product(kViewToolUseBytes, turn.tool_uses.size());
    for (const auto& use : turn.tool_uses.items()) e.add(use->bytes);
    // The guard keeps the unsigned subtraction from wrapping to a huge count when the event range
    // is empty or reversed.
    if (turn.end_event > turn.first_event) e.add_product(kViewEventRefBytes, turn.end_event - turn.first_event);
    // An estimate that does not fit becomes the largest value, so the caller's comparison refuses
    // it for any smaller remaining room.
    return e.fits ? e.bytes : support::kU64Max;
}

const model::TranscriptEvent& locate_event(std::span<const RowChunk> chunks, std::uint64_t index) {
    // Finds the first chunk that starts after the index; the one before it is the only candidate.
    // With chunks starting at 0, 100 and 250, index 120 stops at 250, steps back to 100 and reads
    // row 20.
    const auto after = std::upper_bound(chunks.begin(), chunks.end(), index,
                                        [](std::uint64_t i, const RowChunk& c) { return i < c.first_index; });
    RZ_ASSERT(after != chunks.begin(), "an activity event lies in a chunk");
    const RowChunk& chunk = *(after - 1);
    const std::uint64_t at = index - chunk.first_index;
    // The search looks only at where chunks start, so this second check catches an index in a gap
    // between chunks or past the last row.
    RZ_ASSERT(at < chunk.rows.size(), "an activity event lies in a chunk");
    return chunk.rows[at];
}

std::vector<std::reference_wrapper<const model::TranscriptEvent>> collect_event_refs(std::span<const RowChunk> chunks,
                                                                                     std::uint64_t start,
                                                                                     std::uint64_t end) {
    std::vector<std::reference_wrapper<const model::TranscriptEvent>> out;
    if (end <= start) return out;
    out.reserve(end - start);
    for (std::uint64_t i = start; i < end; ++i) out.emplace_back(locate_event(chunks, i));
    return out;
}

namespace {

std::optional<support::Timestamp> timestamp_at(std::span<const RowChunk> chunks, std::optional<std::uint64_t> index) {
    if (!index) return std::nullopt;
    const model::EntryMeta* meta = model::meta_of(locate_event(chunks, *index));
    RZ_ASSERT(meta != nullptr, "a turn's bounding event carries an envelope");
    return meta->timestamp;
}

}  // namespace

status::Result<ViewTurn> assemble_turn_activity(ProjectionReadBudget& budget, std::uint64_t index) {
    RZ_ASSERT(budget.activity != nullptr && index < budget.activity->turns->size(), "existing turn");
    const SnapshotTurn& turn = *(*budget.activity->turns)[index];
    const std::uint64_t cost = turn_assembly_cost(turn);
    // Clamped to 0 because the unsigned difference would wrap into a vast allowance if read_bytes
    // were ever above the maximum.
    const std::uint64_t remaining =
        budget.max_read_bytes > budget.read_bytes ? budget.max_read_bytes - budget.read_bytes : 0;
    // A cost equal to the room still passes: with a maximum of 1000 and 600 already read, 400 is
    // accepted and 401 refused. The prompt, calls and edits are copied only after this point.
    if (cost > remaining) return status::Error{"read_limit", status::ErrorKind::incomplete};
    budget.read_bytes += cost;

    ViewTurn out;
    out.prompt = turn.prompt;
    out.index = index;
    out.started_at = timestamp_at(budget.chunks, turn.started_event);
    out.ended_at = timestamp_at(budget.chunks, turn.ended_event);
    // The view stores addresses of rows it does not own, so it must not outlive the rows behind
    // budget.chunks.
    for (std::uint64_t i = turn.first_event; i < turn.end_event; ++i) out.events.push_back(&locate_event(budget.chunks, i));
    for (const auto& use : turn.tool_uses.items()) {
        const auto* assistant = std::get_if<model::AssistantEntry>(&locate_event(budget.chunks, use->event_index));
        RZ_ASSERT(assistant != nullptr && use->block_index < assistant->blocks.size(),
                  "a lifted tool use points at an assistant's block");
        const auto* block = std::get_if<model::ToolUseBlock>(&assistant->blocks[use->block_index]);
        RZ_ASSERT(block != nullptr, "a lifted tool use points at a tool-use block");
        // Initialized by position, so the order must follow ViewToolUse's fields. The call and
        // edits are copied, while the uuid, id, name and cwd point into the assistant's row. The
        // null result and empty result_ts stay that way for a use nobody answered.
        ViewToolUse view{use->call, use->edits, &assistant->meta.uuid, &block->id, &block->name,
                         assistant->meta.timestamp, assistant->meta.cwd ? &*assistant->meta.cwd : nullptr,
                         nullptr, std::nullopt, index};
        if (budget.activity->tool_results->size() > 0) {
            // The slot is looked up by the tool use's id, and its event index is absolute, so the
            // answer may lie outside this turn's own events.
            if (const auto* slot = budget.activity->tool_results->find(use->id)) {
                const auto* user = std::get_if<model::UserEntry>(&locate_event(budget.chunks, slot->value.event_index));
                RZ_ASSERT(user != nullptr, "a result slot points at a user entry");
                const auto* blocks = std::get_if<std::vector<model::ContentBlock>>(&user->content);
                RZ_ASSERT(blocks != nullptr && slot->value.block_index < blocks->size(),
                          "a result slot points at a block of a list");
                const auto* result = std::get_if<model::ToolResultBlock>(&(*blocks)[slot->value.block_index]);
                RZ_ASSERT(result != nullptr, "a result slot points at a tool-result block");
                view.result = result;
                view.result_ts = user->meta.timestamp;
            }
        }
        out.tool_uses.push_back(std::move(view));
    }
    return out;
}

namespace {

status::Error incomplete(const char* reason) {
    return {reason, status::ErrorKind::incomplete};
}
std::uint64_t read_room(const ProjectionReadBudget& budget) {
    return budget.max_read_bytes > budget.read_bytes ? budget.max_read_bytes - budget.read_bytes : 0;
}
status::Result<support::Unit> live(const ProjectionReadBudget& budget) {
    return status::check_request_live(budget.cancellation, budget.deadline_unix_ms);
}

}  // namespace

std::uint64_t event_cost(std::span<const RowChunk> chunks, std::uint64_t index) {
    const auto after = std::upper_bound(chunks.begin(), chunks.end(), index,
                                        [](std::uint64_t i, const RowChunk& c) { return i < c.first_index; });
    RZ_ASSERT(after != chunks.begin(), "an activity event lies in a chunk");
    const RowChunk& chunk = *(after - 1);
    const std::uint64_t at = index - chunk.first_index;
    RZ_ASSERT(at < chunk.event_bytes.size(), "an activity event lies in a chunk");
    return support::saturating_add(chunk.event_bytes[at].first, chunk.event_bytes[at].second);
}

status::Result<support::Unit> admit_window_events(ProjectionReadBudget& budget, std::uint64_t first,
                                                                 std::uint64_t end) {
    RZ_TRY(live(budget));
    const std::uint64_t length = end > first ? end - first : 0;
    // Tests the whole window before charging any of it, and already admitted events count towards
    // the length: with max_events 10, a window of 11 is refused even if all 11 were admitted
    // earlier.
    if (length > budget.max_events) return incomplete("event_limit");
    for (std::uint64_t i = first; i < end; ++i) {
        RZ_TRY(live(budget));
        // An admitted event is free from then on, so overlapping windows pay for it once.
        if (budget.admitted.contains(i)) continue;
        const std::uint64_t full = event_cost(budget.chunks, i);
        // A precharged event has already used one event count and one row's bytes. It now owes
        // only the remainder: an event costing a row plus 500 pays 500 and leaves admitted_events
        // alone.
        const bool counted = !budget.precharged.contains(i);
        std::uint64_t cost = full;
        if (!counted) {
            cost = full > kEventRowBytes ? full - kEventRowBytes : 0;
        } else if (budget.admitted_events >= budget.max_events) {
            return incomplete("event_limit");
        }
        // Checked before this event changes any counter, so a refused event stays out of the
        // admitted set while those before it remain charged.
        if (cost > read_room(budget)) return incomplete("read_limit");
        budget.read_bytes += cost;
        if (counted) ++budget.admitted_events;
        budget.admitted.insert(i);
    }
    return support::Unit{};
}

status::Result<support::Unit> admit_event(ProjectionReadBudget& budget, std::uint64_t index) {
    if (budget.admitted.contains(index) || budget.precharged.contains(index)) return support::Unit{};
    // An event no dearer than a row gains nothing from being split, so it goes through the window
    // path as a window of one. A dearer one reserves its row now and pays the rest if a window
    // later admits it.
    if (event_cost(budget.chunks, index) <= kEventRowBytes) return admit_window_events(budget, index, index + 1);
    budget.precharged.insert(index);
    return precharge_event(budget);
}

status::Result<support::Unit> precharge_event(ProjectionReadBudget& budget) {
    if (budget.admitted_events >= budget.max_events) return incomplete("event_limit");
    RZ_TRY(live(budget));
    if (read_room(budget) < kEventRowBytes) return incomplete("read_limit");
    budget.read_bytes += kEventRowBytes;
    ++budget.admitted_events;
    return support::Unit{};
}

status::Result<ViewTurn> project_view_turn(ProjectionReadBudget& budget, std::uint64_t index) {
    RZ_ASSERT(budget.activity != nullptr, "a projection reads a snapshot's activity");
    // Reported as a request error here, because the same index would trip the assertion in
    // assemble_turn_activity.
    if (index >= budget.activity->turns->size())
        return status::Error::invalid_request("turn index out of range");
    const SnapshotTurn& turn = *(*budget.activity->turns)[index];
    RZ_TRY(admit_window_events(budget, turn.first_event, turn.end_event));
    if (budget.activity->tool_results->size() > 0) {
        for (const auto& use : turn.tool_uses.items()) {
            const auto* slot = budget.activity->tool_results->find(use->id);
            if (slot == nullptr) continue;
            // A result inside the turn, or one event answering several tool uses, is already in
            // the admitted set by now and costs nothing more.
            RZ_TRY(admit_window_events(budget, slot->value.event_index, slot->value.event_index + 1));
        }
    }
    return assemble_turn_activity(budget, index);
}

status::Error missing_tool_call_error() {
    return status::Error::invalid_request("tool call missing from activity index");
}
status::Error prose_entries_error() {
    return status::Error::invalid_request("prose tool entries must be an array");
}

std::optional<TailRows::Row> TailRows::next_tail_row() {
    // Loops so that empty groups are passed over without ending the walk. Counts 2, 0, 1 yield
    // rows 1 and 0 of the first group, row 0 of the third, then nothing.
    for (;;) {
        if (group_ >= groups_.size()) return std::nullopt;
        // started_ tells a group not yet entered from one that is used up, since left_ is 0 in
        // both cases.
        if (!started_) {
            left_ = groups_[group_].count;
            started_ = true;
        }
        if (left_ == 0) {
            ++group_;
            started_ = false;
            continue;
        }
        // Decrementing first turns the number of rows left into the index of the last unread one.
        --left_;
        const RowGroup& group = groups_[group_];
        // The count may be smaller than the vector, in which case the walk begins at row count - 1
        // and the rows beyond it are not visited.
        RZ_ASSERT(group.rows != nullptr && left_ < group.rows->size(), "a row group holds its row count");
        return Row{&(*group.rows)[left_], &group};
    }
}

}  // namespace rz::core::snapshot_activity
