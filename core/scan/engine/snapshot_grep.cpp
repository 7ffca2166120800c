// Grep over an acquired snapshot: events searched with the whole transcript's tool names
// and results at hand, hits and their windows staged under the budget and printed.
#include "core/scan/engine/snapshot_grep.hpp"

#include <algorithm>

#include "core/activity/turns.hpp"
#include "core/scan/engine/client.hpp"
#include "core/snapshot/records/encode.hpp"
#include "core/snapshot/records/reply_data.hpp"
#include "core/snapshot/service/loading/chunks.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/prepared_sources.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::scan {

using support::saturating_add;
using support::saturating_mul;

namespace {

using snapshot_service::EventChunk;
using snapshot_service::Snapshot;
using value::Value;

// Rough weights for staging reserved before the tool maps are built: 10 events with 25 blocks in
// all reserve 80 + 12800 = 12880 bytes.
constexpr std::uint64_t kEventEstimateBytes = 8;
constexpr std::uint64_t kBlockEstimateBytes = 512;
constexpr std::uint64_t kRenderFloorBytes = 4'096;
// The most that one rendered event is charged as read, and the bound for the first measuring; a
// larger record does not stop the scan by its size alone.
constexpr std::uint64_t kRenderRecordCap = 1'048'576;

// The chunk holding global event `index`: the last one whose first index is not above it.
std::pair<const EventChunk*, std::size_t> chunk_of(const Snapshot& snapshot, std::uint64_t index) {
    // With chunks starting at 0, 100 and 250, index 120 makes the search land on 250, so the chunk
    // before it is taken and the row is 20. The pointer returned borrows from the snapshot.
    const auto& chunks = snapshot.chunks;
    auto it = std::upper_bound(chunks.begin(), chunks.end(), index,
                               [](std::uint64_t i, const EventChunk& c) { return i < c.first_index; });
    RZ_ASSERT(it != chunks.begin(), "snapshot event index");
    const EventChunk& chunk = *std::prev(it);
    const std::uint64_t row = index - chunk.first_index;
    RZ_ASSERT(chunk.rows && row < chunk.rows->rows.size() && row < chunk.event_bytes.size(), "snapshot event index");
    return {&chunk, static_cast<std::size_t>(row)};
}

// Makes room for one more entry and is called before each append. The bytes are reserved before
// the list grows, so a refusal leaves both the list and its old reservation as they were. Capacity
// starts at 8 and then doubles the size: a full list of 8 grows to 16.
template <class T>
Result<Unit> grow_staging_list(std::vector<T>& list, StagingReservation& reservation, ScanBudget& budget,
                                       const CancellationToken& cancel) {
    if (list.size() < list.capacity()) return Unit{};
    const std::size_t capacity = 2 * std::max<std::size_t>(list.size(), 4);
    auto grown = RZ_TRY(reserve_staging_bytes(budget, saturating_mul(capacity, sizeof(T)), cancel));
    list.reserve(capacity);
    reservation = std::move(grown);
    return Unit{};
}

// Only user and assistant entries yield a time here; for other events there is none, and a tool
// call's duration is then left unset.
std::optional<support::Timestamp> event_stamp(const model::TranscriptEvent& e) {
    if (const auto* u = std::get_if<model::UserEntry>(&e)) return u->meta.timestamp;
    if (const auto* a = std::get_if<model::AssistantEntry>(&e)) return a->meta.timestamp;
    return std::nullopt;
}

// The intermediate replies of one acquire, given back to the owner together.
struct EarlierReplies {
    // Holds the replies until they can go back together. The normal path calls give_back; the
    // destructor covers the returns before it.
    explicit EarlierReplies(ScanClient& c) : client(c) {}
    // On a way out that did not give them back; a failure there is dropped, never raised.
    ~EarlierReplies() {
        // An exception leaving a destructor would end the process, so it is swallowed here.
        try {
            for (const Value& r : replies)
                (void)snapshot_service::discard_snapshot_response(*client.owner, r, client.context);
        } catch (...) {
        }
    }
    EarlierReplies(const EarlierReplies&) = delete;
    EarlierReplies& operator=(const EarlierReplies&) = delete;

    // In order; the first failure ends the source with its error (the rest still go back).
    Result<Unit> give_back() {
        // Taken out of the member first, so the destructor finds an empty list and does not
        // discard the same replies a second time.
        std::vector<Value> taken = std::move(replies);
        replies.clear();
        std::optional<Error> failure;
        for (const Value& r : taken) {
            auto discarded = snapshot_service::discard_snapshot_response(*client.owner, r, client.context);
            // Only the first error is kept, and the loop goes on so that the later replies are
            // still given back.
            if (!discarded.ok() && !failure) failure = std::move(discarded).error();
        }
        if (failure) return std::move(*failure);
        return Unit{};
    }

    ScanClient& client;
    std::vector<Value> replies;
};

}  // namespace

// The index is the snapshot's own, not a position in a chunk. The sum saturates at the top of the
// range instead of wrapping round to a small size.
std::uint64_t snapshot_event_size(const Snapshot& snapshot, std::uint64_t index) {
    const auto [chunk, row] = chunk_of(snapshot, index);
    const auto& bytes = chunk->event_bytes[row];
    return saturating_add(bytes.own, bytes.indexed);
}

Result<Unit> grow_event_staging(std::vector<EventRange>& list, StagingReservation& reservation,
                                        ScanBudget& budget, const CancellationToken& cancel) {
    return grow_staging_list(list, reservation, budget, cancel);
}

Result<Unit> grow_hit_staging(std::vector<SnapshotHitEntry>& list, StagingReservation& reservation,
                                      ScanBudget& budget, const CancellationToken& cancel) {
    return grow_staging_list(list, reservation, budget, cancel);
}

// When an id has several results the last one in the list wins. The keys are views, so the events
// that hold the ids must outlive the map.
std::unordered_map<std::string_view, ToolResultAt> index_tool_results_by_id(
    std::span<const std::pair<std::string_view, ToolResultAt>> results) {
    std::unordered_map<std::string_view, ToolResultAt> out;
    out.reserve(results.size());
    for (const auto& [id, at] : results) out.insert_or_assign(id, at);
    return out;
}

// Goes over the events several times: first to price them, then to gather tool results, then to
// join each tool use with its result, and at last to match. The join comes first because a result
// follows its use, so a match on the use needs facts from later events.
Result<SnapshotGrepResult> grep_snapshot_events(GrepQuery& query, const Snapshot& snapshot,
                                                        ScanBudget& budget, const CancellationToken& cancel) {
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    SnapshotGrepResult out;
    const auto events = snapshot_service::copy_event_refs_for_grep(snapshot);
    const std::uint64_t first = snapshot.chunks.empty() ? 0 : snapshot.chunks.front().first_index;
    // Earlier sources may have filled each cap already. Nothing is searched then, and the query
    // loses its full coverage unless this snapshot has no events to miss.
    if (patterns_saturated(query)) {
        if (!events.empty()) query.coverage_complete = false;
        out.staging = RZ_TRY(reserve_staging_bytes(budget, 0, cancel));
        out.saturated = true;
        out.complete = events.empty();
        return out;
    }
    // Each event is charged as work here, before staging is reserved for the maps built below.
    std::uint64_t estimate = saturating_mul(kEventEstimateBytes, events.size());
    for (const model::TranscriptEvent& e : events) {
        RZ_TRY(charge_scan_work(budget, 0, 1, cancel));
        estimate = saturating_add(estimate, saturating_mul(kBlockEstimateBytes, event_content_blocks(e).size()));
    }
    out.staging = RZ_TRY(reserve_staging_bytes(budget, estimate, cancel));
    // Pairs of id and result in event order, which is what makes the last result win in the index.
    std::vector<std::pair<std::string_view, ToolResultAt>> found;
    for (const model::TranscriptEvent& e : events)
        for (const auto& b : event_content_blocks(e)) {
            // A block costs at least 1 byte of work, so blocks without tool data are not free. A
            // tool use with a 10-byte id and a 4-byte name costs 15.
            std::uint64_t bytes = 1;
            if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) bytes += u->id.size() + u->name.size();
            if (const auto* t = std::get_if<model::ToolResultBlock>(&b)) {
                bytes += t->tool_use_id.size() + (t->denial_kind ? t->denial_kind->size() : 0);
                found.emplace_back(t->tool_use_id, ToolResultAt{t, event_stamp(e)});
            }
            RZ_TRY(charge_scan_work(budget, bytes, 0, cancel));
        }
    const auto result_of = index_tool_results_by_id(found);
    RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
    for (const model::TranscriptEvent& e : events) {
        RZ_TRY(status::check_request_live(cancel, budget.deadline_unix_ms));
        const bool assistant = std::holds_alternative<model::AssistantEntry>(e);
        for (const auto& b : event_content_blocks(e)) {
            const auto* u = std::get_if<model::ToolUseBlock>(&b);
            if (u == nullptr) continue;
            // Names are recorded for a tool use in any event, while results are recorded only for
            // those in assistant entries. If an id is used twice, the later one replaces the
            // earlier.
            out.names[u->id] = u->name;
            if (!assistant) continue;
            ToolResultInfo info;
            info.name = u->name;
            // A use that has no result still gets an entry, holding its name and the defaults.
            if (auto it = result_of.find(u->id); it != result_of.end()) {
                const auto* r = it->second.block;
                info.is_error = r->is_error;
                info.user_rejected = r->denial_kind && *r->denial_kind == "user-rejected";
                const auto called = event_stamp(e);
                // Both ends need a time. If either is missing, the elapsed time and the duration
                // keep their defaults.
                if (called && it->second.at) {
                    info.elapsed_micros = it->second.at->unix_micros() - called->unix_micros();
                    info.duration_ms = activity::duration_ms_between(*called, it->second.at);
                }
            }
            out.results[u->id] = std::move(info);
        }
    }
    // Counted only once the tool facts are built, so a source that failed before this point is not
    // reported as searched.
    query.searched_sources += 1;
    // The lists are still empty. These reservations of 0 give the growth below something to
    // replace.
    out.hit_staging = RZ_TRY(reserve_staging_bytes(budget, 0, cancel));
    out.range_staging = RZ_TRY(reserve_staging_bytes(budget, 0, cancel));
    const std::uint64_t n = events.size();
    const std::uint64_t c = query.options.context;
    for (std::uint64_t j = 0; j < n; ++j) {
        const std::uint64_t at = first + j;
        auto hit = RZ_TRY(match_grep_event(query, &events[static_cast<std::size_t>(j)].get(),
                                           snapshot_event_size(snapshot, at), out.names, out.results, budget,
                                           cancel));
        if (!hit) continue;
        // Room for both lists is secured before either is appended to, so a refusal cannot leave a
        // hit without its window.
        RZ_TRY(grow_hit_staging(out.hits, out.hit_staging, budget, cancel));
        RZ_TRY(grow_event_staging(out.ranges, out.range_staging, budget, cancel));
        auto ids = RZ_TRY(collect_hit_patterns(query, hit->flags, out.staging, budget, cancel));
        out.hits.emplace_back(std::move(ids), at);
        // The window is half open and clamped to the snapshot. With first 100, 20 events and a
        // context of 2, a hit at j = 1 gives 100 to 104 and one at j = 19 gives 117 to 120.
        const std::uint64_t start = first + (j < c ? 0 : j - c);
        const std::uint64_t end = first + std::min(n, saturating_add(saturating_add(j, c), 1));
        // Windows that overlap or touch are joined, so no event is printed twice and the ranges
        // stay ascending and apart. After 100 to 104, a hit at j = 6 starts at 104 and extends the
        // window to 109; one at j = 7 would start at 105 and open a new one.
        if (!out.ranges.empty() && out.ranges.back().second >= start)
            out.ranges.back().second = std::max(out.ranges.back().second, end);
        else
            out.ranges.emplace_back(start, end);
        if (patterns_saturated(query)) {
            out.saturated = true;
            // When the caps are reached on the last event nothing was left unsearched, and the
            // query's coverage decides. On an earlier event the source cannot be complete.
            out.complete = j + 1 == n ? query.coverage_complete : false;
            return out;
        }
    }
    out.complete = query.coverage_complete;
    return out;
}

// Decides whether one event may be rendered, before any of it is. The caller must keep the
// returned reservation for as long as the rendering lasts.
Result<StagingReservation> admit_grep_hit_render(const model::TranscriptEvent& event, std::uint64_t index,
                                                         std::uint64_t wide_items, std::uint64_t narrow_items,
                                                         const ToolNamesMap& names, ScanBudget& budget,
                                                         const CancellationToken& cancel) {
    // With 3 blocks and 2 pattern ids this is 16 + 48, and the floor brings it to 4160. A result
    // block whose tool has a 4-byte name adds 32 more.
    const std::uint64_t items = saturating_add(saturating_mul(8, narrow_items), saturating_mul(16, wide_items));
    std::uint64_t estimate = saturating_add(items, kRenderFloorBytes);
    for (const auto& b : event_content_blocks(event))
        if (const auto* t = std::get_if<model::ToolResultBlock>(&b))
            if (auto it = names.find(t->tool_use_id); it != names.end())
                estimate = saturating_add(estimate, saturating_mul(8, it->second.size()));
    const RemainingBudget left = remaining_scan_budget(budget);
    // Noted before the check below, so the need is recorded even when it is refused.
    note_output_need(budget, estimate);
    if (left.remaining.max_output_bytes < estimate)
        return Error::output_limit("event render exceeds remaining output budget");
    auto hold = RZ_TRY(reserve_staging_bytes(budget, estimate, cancel));
    const snapshot_records::EventRecordView record{snapshot_records::kNativeEntryCodec, index, &event};
    const std::uint64_t read = left.remaining.max_read_bytes;
    // The first measuring stops at the smaller of the remaining read and the cap, so an ordinary
    // event is measured only once.
    auto measured = snapshot_records::measure_event_record(
        record, snapshot_records::snapshot_record_budget(std::min(read, kRenderRecordCap)));
    std::uint64_t charge = 0;
    if (measured.ok()) {
        charge = measured.value();
    } else {
        // The record is measured, never printed: one over the record bound is charged at
        // the bound, since no flag could let a larger one through and stopping there hid
        // every later hit. Only a charge over the remaining read still stops the scan, and
        // names that budget.
        const snapshot_records::RecordBudget unbounded{"snapshot record", support::kU64Max, false};
        auto whole = snapshot_records::measure_event_record(record, unbounded);
        if (!whole.ok()) return Error::output_limit(whole.error().message);
        // A record of 3,000,000 bytes is charged 1,048,576. With 2,000,000 bytes of read left the
        // scan goes on; with 500,000 left it stops and names the read budget.
        charge = std::min(whole.value(), kRenderRecordCap);
        if (charge > read) {
            const snapshot_records::RecordBudget remaining{"snapshot record", read, false};
            return record_read_stop(budget,
                                    snapshot_records::word_size_error(remaining, support::WriteStatus{}, charge).message);
        }
    }
    RZ_TRY(charge_scan_work(budget, charge, 1, cancel));
    return hold;
}

// Searches the snapshot completely before it prints anything, so an error while matching leaves no
// partial output from this source. It then renders each window's events in order, hits and context
// alike.
Result<SnapshotSourceOutcome> grep_snapshot_source(HitSink& sink, GrepQuery& query, const Snapshot& snapshot,
                                                           ScanBudget& budget, const CancellationToken& cancel) {
    const SnapshotGrepResult result = RZ_TRY(grep_snapshot_events(query, snapshot, budget, cancel));
    bool first = true;
    // Hits and windows both ascend, so one pass over the hits finds each event's entry.
    std::size_t next_hit = 0;
    for (const auto& [start, end] : result.ranges) {
        for (std::uint64_t i = start; i < end; ++i) {
            const auto [chunk, row] = chunk_of(snapshot, i);
            const model::TranscriptEvent& event = chunk->rows->rows[row];
            while (next_hit < result.hits.size() && result.hits[next_hit].second < i) ++next_hit;
            // Stays empty for an event that is in the window only as context.
            PatternIds ids;
            if (next_hit < result.hits.size() && result.hits[next_hit].second == i) ids = result.hits[next_hit].first;
            // The reservation lasts until the end of this turn, so rendering one event does not
            // add to the staging held for the next.
            auto hold = RZ_TRY(admit_grep_hit_render(event, i, event_content_blocks(event).size(),
                                                     ids ? ids->size() : 0, result.names, budget, cancel));
            HitRender r;
            // Points at a local, as the names and results point into result. The sink can use them
            // only during the call.
            r.pattern_ids = &ids;
            r.ordinal = i;
            r.footprint = saturating_add(chunk->event_bytes[row].own, chunk->event_bytes[row].indexed);
            r.event = &event;
            r.names = &result.names;
            r.results = &result.results;
            r.first_in_source = first;
            // True for the first event of each window, which lets the sink tell a gap between
            // windows from events that follow one another.
            r.opens_window = i == start;
            RZ_TRY(sink.render_grep_hit(r, budget, cancel));
            first = false;
        }
    }
    // The first value tells the caller whether to go on to another source. It is false once the
    // caps are reached, even if this source was searched to its end.
    return SnapshotSourceOutcome{!result.saturated, result.complete};
}

// Acquires the snapshot of one path, resuming while a reply carries a cursor, then borrows it
// under a lease and searches it.
Result<SnapshotSourceOutcome> grep_acquired_source(ScanClient& client, HitSink& sink, GrepQuery& query,
                                                           const std::string& path) {
    ScanBudget& budget = client.budget;
    const CancellationToken cancel = budget.cancel;
    const snapshot_budget::Limits limits = scan_request_limits(client);
    // Every "loading" reply names the one reservation the next resume continues, so none is
    // given back before the next resume (that would release it): they go back once the
    // final reply is in, and on every early end.
    EarlierReplies earlier(client);
    ScanReplyGuard guard(client, RZ_TRY(exchange_scan_request(
                                     client, snapshot_service::AcquireRequest("", path, snapshot_service::native_classifier(),
                                                                             limits))));
    for (;;) {
        const std::optional<std::string>& cursor = guard.served().cursor;
        // A reply without a cursor is the last one, whether it succeeded or not; its status is
        // looked at only after the loop.
        if (!cursor) break;
        RZ_TRY(budget.check_live());
        // A resume carries the acquisition's limits, and so asks for its output bound.
        snapshot_service::ServedReply next = RZ_TRY(exchange_scan_request(
            client, snapshot_service::ResumeRequest("", *cursor), limits.max_output_bytes));
        // The reply being replaced is saved first, since the guard holds only the current one. If
        // the resume above fails, this is not reached and the guard still holds the reply.
        earlier.replies.push_back(guard.reply());
        guard.replace(std::move(next));
    }
    // Done before the final reply is examined, so the earlier replies go back even when that reply
    // reports a failure.
    RZ_TRY(earlier.give_back());
    const snapshot_service::ServedReply& reply = guard.served();
    if (reply.status != "ok") return read_scan_response(reply);
    const auto* acquired = reply.data.get<snapshot_records::AcquiredData>();
    if (acquired == nullptr) return incomplete_error("invalid_response: missing scan response data");
    const Value handle = snapshot_records::encode_handle(acquired->description.handle);
    // The snapshot used below is reached through this lease, so the lease has to stay in scope
    // until the search has returned.
    const auto leased = RZ_TRY(snapshot_service::borrow_leased_snapshot(*client.owner, handle, client.context,
                                                                         budget.deadline_unix_ms));
    const snapshot_service::Snapshot& snapshot = *leased.snapshot;
    // Compared as a whole before the first event is read: with 500 events left, a snapshot of 501
    // is refused without being searched in part.
    if (remaining_scan_budget(budget).remaining.max_events < snapshot.event_count)
        return scan_stop_error(budget, ScanStopReason::events);
    budget.counts.preparation_reserved_events =
        saturating_add(budget.counts.preparation_reserved_events, snapshot.event_count);
    return grep_snapshot_source(sink, query, snapshot, budget, cancel);
}

}  // namespace rz::core::scan
