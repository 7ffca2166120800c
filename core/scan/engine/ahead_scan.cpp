// The scans of sources ahead of the run's turn: whether and how far ahead a source may be
// scanned, the staging lent to such scans, a scan ahead run on its own thread, and its result
// taken over at its turn (or dropped, and the source scanned then).
#include "core/scan/engine/ahead_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/scan/engine/limit_request.hpp"
#include "core/scan/engine/streamed_scan.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

using support::saturating_add;
using support::saturating_sub;

bool may_open_ahead(const GrepQuery& query) {
    return std::none_of(query.patterns.begin(), query.patterns.end(), [](const auto& p) { return p.max.has_value(); });
}

StoredSource stored_source(const GrepScanEnv& env, const std::string& path) {
    struct stat st {};
    if (env.store == nullptr || ::stat(path.c_str(), &st) != 0) return StoredSource::none;
    auto keys = build_grep_checkpoint_key(*env.query, *env.store, path, source_identity_of(st), !env.structured);
    if (!keys.ok() || !scan_index::checkpoint_present(*env.store, keys->source_key)) return StoredSource::none;
    return scan_index::checkpoint_index_present(*env.store, keys->source_key) ? StoredSource::index
                                                                                : StoredSource::checkpoint;
}

std::uint64_t ahead_room(const ScanBudget& budget, std::uint64_t dropped_reads) {
    constexpr std::uint64_t margin = scan_checkpoint::kMaxCheckpointBytes;
    const RemainingBudget left = remaining_scan_budget(budget);
    std::uint64_t room = saturating_sub(left.source_room(), margin);
    room = std::min(room, saturating_sub(left.remaining.max_read_bytes, margin) / 2);
    room = std::min(room, left.remaining.max_events);
    // Output: what is left, less a margin, at twice the bytes printed a byte read so far.
    const std::uint64_t out_left = saturating_sub(left.remaining.max_output_bytes, std::uint64_t{1} << 20);
    const ScanCounts& c = budget.counts;
    if (out_left == 0) return 0;
    if (c.output_bytes != 0) {
        const unsigned __int128 by_output =
            static_cast<unsigned __int128>(out_left) * std::max<std::uint64_t>(c.source_bytes, 1) / (2 * static_cast<unsigned __int128>(c.output_bytes));
        if (by_output < room) room = static_cast<std::uint64_t>(by_output);
    }
    return saturating_sub(room, dropped_reads);
}

Result<SourceScanStatus> StreamedScan::run_ahead() {
    RZ_TRY(start_state());
    ReadingAhead reading(*this, *budget_.run, false);
    const RunLent lent(budget_, reading);
    RZ_TRY(take_keys_and_lock());
    RZ_TRY(restore_checkpoint());
    // A large source is read on the pool in its turn: ahead of it, only what its resumed
    // layer leaves, as much as a small source holds, or an index that reaches its end,
    // which serves it reading only the blocks that may match.
    if (ahead_->resume_only && !(resumed_ ? state_.size_limit - std::min(state_.committed, state_.size_limit) <
                                                kAheadLargeSourceBytes
                                          : index_reaches_end()))
        return wait_for_turn();
    RZ_TRY(start_unresumed());
    auto streamed = stream();
    state_.prefix.hash_here();
    free_spent_events(state_);
    if (!streamed.ok()) return std::move(streamed).error();
    // What its turn would remove, it waits for its turn to remove.
    if (store_ != nullptr && keys_ && (state_.changed || (reader_ && reader_->changed()))) return wait_for_turn();
    if (saving(streamed)) prepare_record();
    return status();
}

void StreamedScan::shed() {
    if (writer_) writer_->shed_flushed_buffers();
    source_.window_.reset();
    source_.capacity_ = source_.size_ = source_.cursor_ = 0;
    source_.staging_.reset();
}

Result<Unit> StreamedScan::save_at_turn(const std::string& query_key, const AheadScan& ahead,
                                        const GrepQuery& run_start, ScanBudget& budget) {
    if (record_) {
        // The reducer state was captured from the scan's own start: it is moved onto the
        // run's, by what the source added to it.
        auto& layer = record_->queries.front();
        layer.key = query_key;
        auto& r = layer.reducer;
        for (std::size_t p = 0; p < r.counts.size() && p < run_start.counts.size(); ++p)
            r.counts[p] = r.counts[p] - ahead.start_counts[p] + run_start.counts[p];
        r.matched_items = r.matched_items - ahead.start_items + run_start.matched_items;
        r.coverage_complete = r.coverage_complete && run_start.coverage_complete;
    }
    if (writer_at_turn_ && store_ != nullptr && lock_ && !store_->write_failure->failed() && reader_) {
        RZ_TRY(start_writer(reader_->layer()));
        if (flush_writer(record_ ? &record_->file.index : nullptr)) fresh_index_ = true;
    }
    save_record(budget);
    turn_taken_ = true;
    lock_.reset();
    return Unit{};
}

// ---- Sources scanned ahead of their turn ----

namespace {

GrepQuery query_from(const GrepQuery& q) {
    GrepQuery c;
    c.patterns = q.patterns;
    c.counts = q.counts;
    c.options = q.options;
    c.registry = q.registry;
    c.tool_names = q.tool_names;
    c.matched_items = q.matched_items;
    c.examined = q.examined;
    c.searched_sources = q.searched_sources;
    c.coverage_complete = q.coverage_complete;
    return c;
}

// The room in the read budgets that a scan ahead and the run's own must both have kept to
// its end for the two to have read alike: a read is cut at the smaller of the remaining
// room and a bound of its own, the largest of which is a checkpoint's 8 MiB.
constexpr std::uint64_t kAheadReadRoom = scan_checkpoint::kMaxCheckpointBytes;

// What remained of the run's budget when the scan was handed out; the source read less what
// the sources before it, still being scanned, may read.
status::Limits ahead_limits(const ScanBudget& run, std::uint64_t earlier_bytes) {
    const RemainingBudget left = remaining_scan_budget(run);
    status::Limits l = left.remaining;
    l.max_source_read_bytes = saturating_sub(left.source_room(), earlier_bytes);
    l.max_items = run.limits.max_items;
    return l;
}

}  // namespace

AheadStaging::AheadStaging(snapshot_service::OwnerHandle owner, value::Value context)
    : cap(saturating_sub(owner->settings.max_retained_bytes, owner->settings.reserved_hook_accounted_bytes)),
      owner_(std::move(owner)),
      context_(std::move(context)) {}

AheadStaging::Arena AheadStaging::make_arena(const std::shared_ptr<AheadStaging>& self, std::size_t position,
                                             CancellationToken cancel, std::uint64_t deadline_unix_ms) {
    auto grant = std::make_shared<OwnerArenaGrant>(owner_, context_);
    auto grow = [self, grant, position, cancel, deadline_unix_ms](std::uint64_t need,
                                                                  std::uint64_t wanted) -> Result<std::uint64_t> {
        return self->grow(position, *grant, need, wanted, cancel, deadline_unix_ms);
    };
    // Its capacity goes back as its live bytes fall: a scan's peak is most often one long
    // line's, and the room it held is what the other scans ahead wait for. What the scan's
    // turn replays is the peaks of its live bytes alone, which giving back does not move.
    auto give_back = [self, grant](std::uint64_t kept) { self->keep(*grant, kept); };
    std::shared_ptr<ProjectionArena> arena(new ProjectionArena(std::move(grow), std::move(give_back)),
                                           [self, grant](ProjectionArena* a) {
        const std::uint64_t given = grant->keep(0);
        delete a;
        self->release(given);
    });
    return {std::move(arena), std::move(grant)};
}

Result<std::uint64_t> AheadStaging::grow(std::size_t position, OwnerArenaGrant& granted, std::uint64_t need,
                                         std::uint64_t wanted, const CancellationToken& cancel,
                                         std::uint64_t deadline_unix_ms) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The run's own growth is asked alone: a scan ahead waits for it, or is let go of.
        if (run_holds_ != 0) {
            ++held_back_;
            changed_.notify_all();
            while (run_holds_ != 0) {
                if (auto live = status::check_request_live(cancel, deadline_unix_ms); !live.ok()) {
                    --held_back_;
                    return std::move(live).error();
                }
                changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return run_holds_ == 0; });
            }
            --held_back_;
        }
        // Asked without this lock: the owner's state lock comes after the arena's alone.
        ++asking_;
        lock.unlock();
        auto grant = granted.grow(need, wanted);
        lock.lock();
        if (--asking_ == 0) changed_.notify_all();
        if (grant.ok()) {
            used_ = saturating_add(used_, *grant);
            return grant;
        }
        if (grant.error().kind != ErrorKind::retained_limit) return grant;
        // A scan waits while another running scan does not: that one gives room back as its
        // long lines pass, or at its end. Once every running scan would wait, the latest of
        // them is refused, so that its end gives its room back.
        waiting_.insert(position);
        const bool refused = waiting_.size() >= running_.size() && *waiting_.rbegin() == position;
        if (refused || !status::check_request_live(cancel, deadline_unix_ms).ok()) {
            waiting_.erase(position);
            changed_.notify_all();
            return grant;
        }
        changed_.notify_all();
        // Asked again once room comes back, once the run's own growth comes first, or once
        // this scan is the latest of the running ones and all of them wait (it is refused
        // then); the cancellation, and room the run's own arena gave back, are looked at
        // every 5 ms. Asked at every change instead, each scan that waits asked the owner
        // again at each give-back of any other: the owner's state lock and a wake-up each.
        const std::uint64_t seen = used_;
        changed_.wait_for(lock, std::chrono::milliseconds(5), [&] {
            return used_ < seen || run_holds_ != 0 ||
                   (waiting_.size() >= running_.size() && *waiting_.rbegin() == position);
        });
        waiting_.erase(position);
    }
}

void AheadStaging::started(std::size_t position) {
    std::lock_guard lock(mutex_);
    running_.insert(position);
}

void AheadStaging::ended(std::size_t position) {
    {
        std::lock_guard lock(mutex_);
        running_.erase(position);
    }
    changed_.notify_all();
}

void AheadStaging::keep(OwnerArenaGrant& grant, std::uint64_t bytes) {
    const std::uint64_t given = grant.keep(bytes);
    if (given != 0) release(given);
}

void AheadStaging::release(std::uint64_t reserved) {
    {
        std::lock_guard lock(mutex_);
        used_ = saturating_sub(used_, reserved);
    }
    changed_.notify_all();
}

std::uint64_t AheadStaging::taken() {
    std::lock_guard lock(mutex_);
    return used_;
}

OwnerRoomHold AheadStaging::hold_run_growth() {
    std::unique_lock lock(mutex_);
    ++run_holds_;
    changed_.wait(lock, [&] { return asking_ == 0; });
    return OwnerRoomHold([this] {
        {
            std::lock_guard lock(mutex_);
            --run_holds_;
        }
        changed_.notify_all();
    });
}

bool AheadStaging::await_give_back(std::chrono::milliseconds patience, const CancellationToken& cancel,
                                   std::uint64_t deadline_unix_ms) {
    std::unique_lock lock(mutex_);
    const std::uint64_t before = used_;
    const auto until = std::chrono::steady_clock::now() + patience;
    const auto stuck = [&] { return running_.empty() || held_back_ + waiting_.size() >= running_.size(); };
    // Woken at least every 5 ms, so that a cancelled or late request stops waiting.
    while (used_ >= before) {
        const auto now = std::chrono::steady_clock::now();
        if (stuck() || now >= until || !status::check_request_live(cancel, deadline_unix_ms).ok()) return false;
        changed_.wait_until(lock, std::min(until, now + std::chrono::milliseconds(5)));
    }
    return true;
}

AheadScan::AheadScan(const GrepScanEnv& run_env, const ScanBudget& run, std::uint64_t earlier_bytes,
                     std::string source_path, std::size_t source_position, std::unique_ptr<HeldHits> held,
                     std::shared_ptr<AheadStaging> lent)
    : path(std::move(source_path)),
      position(source_position),
      staging(std::move(lent)),
      query(query_from(*run_env.query)),
      budget(ahead_limits(run, earlier_bytes), run.deadline_unix_ms, std::make_shared<std::atomic<std::uint8_t>>(0),
             nullptr),
      hits(std::move(held)) {
    auto made = staging->make_arena(staging, position, budget.cancel, budget.deadline_unix_ms);
    budget.arena = std::move(made.arena);
    grant = std::move(made.grant);
    budget.max_scan_validate_bytes = saturating_sub(run.max_scan_validate_bytes, run.counts.validated_bytes);
    budget.staging_trajectory = &trajectory;
    start_counts = query.counts;
    start_items = query.matched_items;
    start_coverage = query.coverage_complete;
    start_examined = query.examined;
    start_searched = query.searched_sources;
    start_validated = run.counts.validated_bytes;
    env.query = &query;
    env.store = run_env.store;
    env.structured = run_env.structured;
    env.sink = hits.get();
    // Each source scanned ahead is a thread's work of its own: the pool reads ahead for the
    // run's own turn. Its lines are parsed with the query's facts all the same.
    env.read_ahead = false;
    env.facts = event_facts_for(query, false);
    env.index_facts = event_facts_for(query, true);
}

AheadScan::~AheadScan() {
    budget.cancel->store(1);
    if (scan) scan->drop_written_index();
    scan.reset();
}

void AheadEnd::set(const GrepQuery& query) { set(State{query.counts, query.matched_items, query.coverage_complete}); }

void AheadEnd::set(State end) {
    {
        std::lock_guard lock(mutex);
        state = std::move(end);
        phase = Phase::ended;
    }
    changed.notify_all();
}

void AheadEnd::mark(Phase p) {
    {
        std::lock_guard lock(mutex);
        // Only news: a phase once left is not gone back to, and an end stays.
        if (phase == Phase::ended || (phase == Phase::resumed && p == Phase::streamed)) return;
        phase = p;
    }
    changed.notify_all();
}

std::optional<AheadEnd::State> AheadEnd::known() {
    std::lock_guard lock(mutex);
    if (phase != Phase::ended) return std::nullopt;
    return state;
}

bool AheadEnd::streams() {
    std::lock_guard lock(mutex);
    return phase == Phase::streamed;
}

std::optional<AheadEnd::State> AheadEnd::wait(const CancellationToken& cancel) {
    std::unique_lock lock(mutex);
    // The scan is let go of by its cancellation, which is looked at now and then.
    while (phase != Phase::ended && phase != Phase::streamed) {
        if (cancel && cancel->load() != 0) return std::nullopt;
        changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    return state;
}

void run_ahead_scan(AheadScan& ahead) {
    auto source = open_scan_source(ahead.path, 0, ahead.budget, ahead.budget.cancel);
    if (!source.ok()) {
        ahead.status = std::move(source).error();
        return;
    }
    ahead.env.sink->source_opened(source->identity());
    ahead.scan.reset(new StreamedScan(ahead.env, ahead.budget, ahead.path, std::move(source).value(), &ahead));
    ahead.staging->started(ahead.position);
    ahead.status = ahead.scan->run_ahead();
    ahead.scan->shed();
    // Only what the scan still holds stays granted until its turn.
    ahead.staging->keep(*ahead.grant, ahead.budget.arena->usage().live);
    ahead.staging->ended(ahead.position);
    if (ahead.end && ahead.status->ok() && !ahead.scan->awaits_turn()) ahead.end->set(ahead.query);
}

std::optional<Result<SourceScanStatus>> commit_ahead_scan(AheadScan& ahead, GrepScanEnv& env, ScanBudget& run) {
    using Out = std::optional<Result<SourceScanStatus>>;
    StreamedScan* scan = ahead.scan.get();
    if (!ahead.status || !ahead.status->ok() || scan == nullptr || scan->awaits_turn() || ahead.budget.stop_reason)
        return Out{};
    // A Ctrl-C or the deadline stops the run's own scan of the source where it would start.
    if (!run.check_live().ok()) return Out{};
    GrepQuery& q = *env.query;
    const GrepQuery& w = ahead.query;
    if (w.counts.size() != q.counts.size()) return Out{};
    // The reducer: the run's state may have moved on by the hits of the sources between.
    // From the run's own start the scan is the run's, a stop at a cap inside it included.
    // From another, only where each capped pattern is at its cap on both sides, or reaches
    // it on neither; a resumed layer is the one of its key alone.
    const bool same_start = q.counts == ahead.start_counts && q.matched_items == ahead.start_items &&
                            q.coverage_complete == ahead.start_coverage;
    if (scan->layer_found() && !same_start) return Out{};
    for (std::size_t p = 0; p < q.counts.size() && !same_start; ++p) {
        const auto& cap = q.patterns[p].max;
        if (!cap) continue;
        const std::uint64_t added = w.counts[p] - ahead.start_counts[p];
        const bool run_at_cap = q.counts[p] >= *cap;
        if (run_at_cap != (ahead.start_counts[p] >= *cap)) return Out{};
        if (!run_at_cap && (w.counts[p] >= *cap || saturating_add(q.counts[p], added) >= *cap)) return Out{};
    }
    const std::uint64_t items = w.matched_items - ahead.start_items;
    if (saturating_add(q.matched_items, items) > run.limits.max_items) return Out{};
    // The budgets: every step's test passes on the run's as it passed on the scan's own.
    if (run.counts.validated_bytes != ahead.start_validated) return Out{};
    const ScanCounts& c = ahead.budget.counts;
    const RemainingBudget left = remaining_scan_budget(run);
    const std::uint64_t events = saturating_add(saturating_add(c.parsed_events, c.preparation_reserved_events),
                                                c.examined_events);
    if (events > left.remaining.max_events) return Out{};
    if (std::max(ahead.budget.output_need, c.output_bytes) > left.remaining.max_output_bytes) return Out{};
    const std::uint64_t source_after = saturating_add(run.counts.source_bytes, c.source_bytes);
    const std::uint64_t read_after = saturating_sub(saturating_sub(run.limits.max_read_bytes, source_after),
                                                    saturating_add(run.counts.projection_bytes, c.projection_bytes));
    const std::uint64_t source_room_after =
        std::min(read_after, saturating_sub(run.limits.max_source_read_bytes, source_after));
    const RemainingBudget own = remaining_scan_budget(ahead.budget);
    if (read_after < kAheadReadRoom || source_room_after < kAheadReadRoom || own.remaining.max_read_bytes < kAheadReadRoom ||
        own.source_room() < kAheadReadRoom)
        return Out{};
    // The checkpoint it read is still the one on disk (an earlier source's sweep may have
    // taken it), and a layer of the run's own key would have been resumed.
    std::string query_key;
    if (env.store != nullptr && scan->keys()) {
        const auto& key = scan->keys()->source_key;
        if (scan->seen_checkpoint() && scan_index::checkpoint_file_identity(*env.store, key) != *scan->seen_checkpoint())
            return Out{};
        query_key = scan->keys()->query_key;
        if (!same_start) {
            // The source key stands: the file is the one the scan opened.
            auto keys = build_grep_query_key(q, *env.store, key, scan->render_names());
            if (!keys.ok()) return Out{};
            query_key = std::move(*keys);
            if (const auto& loaded = scan->loaded())
                for (const auto& layer : loaded->record.queries)
                    if (layer.key == query_key) return Out{};
        }
    }
    // The staging: the run's arena taken through the scan's peaks, from what it holds now,
    // which stands for what the scan's own arena still holds: that goes back to the owner
    // first, so that the run's growths are the ones its own scan of the source would have had.
    ahead.staging->keep(*ahead.grant, 0);
    std::uint64_t held = 0;
    for (const std::uint64_t peak : ahead.trajectory) {
        auto usage = reserve_in_own_arena(run, peak - held);
        if (!usage.ok()) {
            if (held != 0) run.arena->release(held);
            return Out{};
        }
        record_staging_peaks(run, *usage);
        held = peak;
    }
    if (held != 0) run.arena->release(held);

    auto& r = run.counts;
    r.discovery_entries += c.discovery_entries;
    r.source_bytes += c.source_bytes;
    r.parsed_events += c.parsed_events;
    r.preparation_reserved_events += c.preparation_reserved_events;
    r.examined_events += c.examined_events;
    r.projection_bytes += c.projection_bytes;
    r.source_opens += c.source_opens;
    r.cache_hits += c.cache_hits;
    r.cache_invalidations += c.cache_invalidations;
    r.validated_bytes += c.validated_bytes;
    const GrepQuery run_start = query_from(q);
    for (std::size_t p = 0; p < q.counts.size(); ++p) q.counts[p] += w.counts[p] - ahead.start_counts[p];
    q.matched_items += items;
    q.coverage_complete = q.coverage_complete && w.coverage_complete;
    q.examined += w.examined - ahead.start_examined;
    q.searched_sources += w.searched_sources - ahead.start_searched;
    // A write that fails here ends the run as it would have where the line was printed;
    // the source's checkpoint is then left as it was.
    if (auto released = ahead.hits->release(run); !released.ok()) return Out{std::move(released).error()};
    if (env.store != nullptr && scan->keys())
        if (auto saved = scan->save_at_turn(query_key, ahead, run_start, run); !saved.ok())
            return Out{std::move(saved).error()};
    SourceScanStatus status = ahead.status->value();
    if (!run_start.coverage_complete) status.complete_source = false;
    return Out{status};
}

}  // namespace rz::core::scan
