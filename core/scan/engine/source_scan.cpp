// One source's grep run: resumed from its checkpoint and index where they still hold, read
// ahead with the sources after it, streamed or acquired whole, and its layers saved.
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/streamed_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <functional>
#include <string_view>

#include "core/parse/driver.hpp"
#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/engine/ahead_scan.hpp"
#include "core/scan/engine/client.hpp"
#include "core/scan/engine/snapshot_grep.hpp"
#include "core/scan/index/reader.hpp"
#include "core/scan/index/writer.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/directory.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan {

using support::saturating_add;
using support::saturating_sub;

namespace {

std::string i128(__int128 v) {
    if (v == 0) return "0";
    const bool neg = v < 0;
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string out;
    while (u > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    if (neg) out.insert(out.begin(), '-');
    return out;
}

bool blank_line(std::string_view line) {
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// The stops after which the captured layers still describe what was done, so a later run
// can go on from them.
bool resumable_stop(ErrorKind kind) {
    return kind == ErrorKind::incomplete || kind == ErrorKind::retained_limit ||
           kind == ErrorKind::output_limit || kind == ErrorKind::deadline ||
           kind == ErrorKind::cancelled;
}

// A source searched as a whole through a snapshot the owner acquires: every tool result is
// then at hand beside its call, and a Codex rollout is lowered whole.
Result<SourceScanStatus> scan_acquired(GrepScanEnv& env, const std::string& path) {
    if (env.client == nullptr)
        return Error::invalid_request("this scan has no snapshot owner to acquire sources through");
    const auto outcome = RZ_TRY(grep_acquired_source(*env.client, *env.sink, *env.query, path));
    SourceScanStatus status;
    if (!outcome.ran_to_end) {
        status.status = SourceStatus::stopped;
        status.complete_source = outcome.complete;
    }
    return status;
}

}  // namespace

std::string stream_identity(const SourceIdentity& id) {
    return "stream:" + std::to_string(id.device) + ":" + std::to_string(id.inode) + ":" + std::to_string(id.size);
}

std::string source_revision(const SourceIdentity& id) {
    return std::to_string(id.size) + ":" + i128(id.mtime_ns) + ":" + i128(id.ctime_ns);
}

namespace {

// False when the source is left to be looked at again later: its checkpoint may yet turn
// out to be one the scans before it could not resume from.
bool prefetch_next_source(GrepScanEnv& env, std::uint64_t room, const std::string& path,
                          const std::shared_ptr<ProjectionArena>& lender) {
    const GrepQuery& query = *env.query;
    auto pending = open_pending_source(path);
    if (!pending) return true;
    bool indexed = false;
    if (env.store != nullptr) {
        auto keys = build_grep_checkpoint_key(query, *env.store, path, pending->identity, !env.structured);
        if (!keys.ok()) return true;
        if (scan_index::checkpoint_present(*env.store, keys->source_key)) {
            // A source with a checkpoint is resumed, or served from its index, unless the
            // query is new to it.
            if (!env.query_new_to_checkpoints) return false;
            if (scan_index::checkpoint_index_present(*env.store, keys->source_key)) return true;
        }
        // A large one read from its start is indexed as it is read.
        indexed = pending->identity.size >= env.store->lock_threshold;
    }
    auto& facts = indexed ? env.index_facts : env.facts;
    if (!facts) facts = event_facts_for(query, indexed);
    start_pending_source(*pending, room, facts,
                         env.store ? env.store->prefix_block_bytes : scan_checkpoint::kPrefixBlockBytes, lender);
    // The one for the source about to be scanned stays too.
    while (env.next_sources.size() > kMaxSourcesAhead) env.next_sources.pop_front();
    env.next_sources.push_back(std::move(*pending));
    return true;
}

}  // namespace

void prefetch_sources_ahead(GrepScanEnv& env, const ScanBudget& budget, const std::vector<std::string>& paths,
                            std::size_t current) {
    const GrepQuery& query = *env.query;
    if (!env.read_ahead || query.options.errors || query.options.with_result || !SourcePrefetch::usable() ||
        !may_open_ahead(query))
        return;
    env.ahead_through = std::max(env.ahead_through, current + 1);
    const std::uint64_t each = SourcePrefetch::next_source_bytes();
    const auto held = [&] {
        std::uint64_t bytes = 0;
        for (const auto& p : env.next_sources)
            if (p.path != paths[current]) bytes += std::min(p.identity.size, each);
        return bytes;
    };
    // A later source is read ahead only where the run is sure to read the whole of it, and
    // of the current source and every source before it, once it got there; and only a
    // source it could still open.
    const auto size_of = [](const std::string& path) -> std::uint64_t {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    };
    const RemainingBudget left = remaining_scan_budget(budget);
    std::uint64_t room = ahead_room(budget, 0);
    for (std::size_t j = current; j < env.ahead_through && j < paths.size(); ++j) {
        const std::uint64_t size = size_of(paths[j]);
        if (size > room) return;
        room -= size;
    }
    // And only while all that is read ahead could be lost within the budget (read_ahead_spare):
    // what the sources read ahead already may read, the current source's own read-ahead, and
    // the next source's.
    const std::uint64_t current_size = size_of(paths[current]);
    const std::uint64_t spare = read_ahead_spare(budget, current_size);
    std::uint64_t at_risk = current_size;
    for (const auto& p : env.next_sources)
        if (p.path != paths[current] && p.prefetch) at_risk = saturating_add(at_risk, p.prefetch->end());
    const std::uint64_t reachable = saturating_add(current, left.remaining.max_sources);
    while (env.ahead_through < paths.size() && env.ahead_through <= reachable &&
           env.next_sources.size() < kMaxSourcesAhead && held() < SourcePrefetch::next_sources_bytes()) {
        const std::uint64_t size = size_of(paths[env.ahead_through]);
        if (size > room || saturating_add(at_risk, size) > spare) break;
        if (!prefetch_next_source(env, room, paths[env.ahead_through], budget.arena)) break;
        room -= size;
        at_risk = saturating_add(at_risk, size);
        ++env.ahead_through;
    }
}

namespace {

bool directory_empty_or_missing(const std::string& path, bool& existed) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    existed = fd >= 0 || errno != ENOENT;
    if (fd < 0) return !existed;
    bool empty = true;
    {
        support::DirectoryEntries listing(fd);
        while (const char* e = listing.next()) {
            const std::string_view name = e;
            if (name != "." && name != "..") {
                empty = false;
                break;
            }
        }
    }
    ::close(fd);
    return empty;
}

}  // namespace

// What is read ahead gives the scan's own staging its room back: the later sources' first,
// then this source's, whose window then holds its own bytes.
void StreamedScan::reclaim_read_ahead(std::uint64_t bytes, bool later_sources) {
    // The later sources stay open: their scans open no file again.
    if (later_sources)
        for (auto& p : env_.next_sources)
            budget_.lost_read_ahead = saturating_add(budget_.lost_read_ahead, drop_pending_read_ahead(p));
    if (budget_.arena->crowded_by(bytes))
        budget_.lost_read_ahead = saturating_add(budget_.lost_read_ahead, give_up_source_prefetch(source_, &state_.prefix));
}

Result<Unit> StreamedScan::start_state() {
    state_.size_limit = source_.identity().size;
    state_.revision = source_revision(source_.identity());
    state_.render_names = !env_.structured;
    state_.state_reservation = RZ_TRY(reserve_staging_bytes(budget_, 0, cancel_));
    return Unit{};
}

Result<Unit> StreamedScan::take_keys_and_lock() {
    if (store_ == nullptr) return Unit{};
    keys_ = RZ_TRY(build_grep_checkpoint_key(query_, *store_, path_, source_.identity(), state_.render_names));
    state_.query_key = keys_->query_key;
    // Without a checkpoint the source is read from its start, in its turn: the scans after
    // it need not wait for it.
    if (ahead_ && ahead_->resume_only && !scan_index::checkpoint_present(*store_, keys_->source_key)) {
        if (ahead_->end) ahead_->end->mark(AheadEnd::Phase::streamed);
        return wait_for_turn();
    }
    if (state_.size_limit >= store_->lock_threshold) {
        if (ahead_) {
            bool existed = true;
            (void)directory_empty_or_missing(scan_index::checkpoint_index_path(*store_, keys_->source_key), existed);
            index_dir_existed_ = existed;
        }
        lock_ = scan_index::lock_checkpoint(*store_, keys_->source_key, *budget_.run);
        owns_index_dir_ = lock_.has_value();
        // Ahead of its turn a lock held elsewhere may be the run's own.
        if (ahead_ && !lock_) return wait_for_turn();
        if (ahead_) {
            if (!index_dir_existed_) ahead_->fresh_index_key = keys_->source_key;
            ahead_->stripe.store(scan_index::checkpoint_stripe(*store_, keys_->source_key));
        }
    }
    return Unit{};
}

Result<Unit> StreamedScan::drop_checkpoint() {
    if (!owns_index_dir_) return Unit{};
    if (ahead_) return wait_for_turn();
    scan_index::remove_checkpoint(*store_, keys_->source_key);
    budget_.counts.cache_invalidations += 1;
    return Unit{};
}

Result<Unit> StreamedScan::drop_index() {
    if (!owns_index_dir_) return Unit{};
    if (ahead_) return wait_for_turn();
    scan_index::remove_checkpoint_index(*store_, keys_->source_key);
    budget_.counts.cache_invalidations += 1;
    return Unit{};
}

void StreamedScan::drop_written_index() noexcept {
    if (!ahead_ || turn_taken_ || !lock_ || store_ == nullptr || !keys_) return;
    writer_.reset();
    if (!wrote_index_ && index_dir_existed_) return;
    scan_index::remove_checkpoint_index(*store_, keys_->source_key);
    if (index_dir_existed_) (void)scan_index::make_checkpoint_index_dir(*store_, keys_->source_key);
}

Result<Unit> StreamedScan::open_reader() {
    if (index_tried_) return Unit{};
    index_tried_ = true;
    const auto& file = loaded_->record.file;
    const auto& layer = *file.index;
    const std::string dir = scan_index::checkpoint_index_path(*store_, keys_->source_key);
    bool usable = layer.committed <= file.committed && layer.events <= file.events;
    if (usable) {
        const auto prefilters = collect_pattern_prefilters(query_);
        auto opened = RZ_TRY(scan_index::open_scan_index(dir, layer, prefilters, budget_, projected_record_texts));
        if (opened.ok()) reader_.emplace(std::move(opened).value());
        else usable = false;
    }
    if (!usable) RZ_TRY(drop_index());
    return Unit{};
}

// This query's layer of a checkpoint that matches the source.
Result<Unit> StreamedScan::resume_layer(const scan_checkpoint::QueryLayer& layer) {
    // The layer resumes through the index when it ends where the index does and the source
    // has grown past it (the index is then extended), or when a queued slot's line is known
    // only from the index.
    const auto& index = loaded_->record.file.index;
    const bool spanless = std::any_of(layer.queue.begin(), layer.queue.end(),
                                      [](const scan_checkpoint::Queued& e) { return !e.span; });
    const bool extends = index && index->events == layer.parsed && state_.size_limit > index->committed;
    if (index && (spanless || extends)) RZ_TRY(open_reader());
    state_.index_reader = reader_ ? &*reader_ : nullptr;
    resumed_ = RZ_TRY(resume_query_layer(query_, state_, source_, loaded_->record.file, layer, budget_, cancel_,
                                         *env_.sink));
    if (!resumed_) state_.index_reader = nullptr;
    return Unit{};
}

Result<std::optional<AheadEnd::State>> StreamedScan::layer_start() {
    // Each hit counted one for each of its patterns below its cap, and every hit of a layer
    // that reached its source's end without a stop is replayed, or still queued, with them;
    // a start worked out wrong (a pattern at its cap) names another key, and finds no layer.
    const auto hits_removed = [&](const scan_checkpoint::QueryLayer& layer) -> std::optional<AheadEnd::State> {
        const auto& end = layer.reducer;
        if (layer.stopped || layer.committed != state_.size_limit || end.counts.size() != query_.counts.size())
            return std::nullopt;
        AheadEnd::State from{end.counts, end.matched_items, end.coverage_complete};
        const auto remove = [&](const scan_checkpoint::PatternIds& ids) {
            if (!ids) return true;
            for (const std::uint64_t id : *ids) {
                const auto p = std::find_if(query_.patterns.begin(), query_.patterns.end(),
                                            [&](const CompiledPattern& q) { return q.id == id; });
                if (p == query_.patterns.end()) return false;
                std::uint64_t& n = from.counts[static_cast<std::size_t>(p - query_.patterns.begin())];
                if (n == 0 || from.matched_items == 0) return false;
                n -= 1;
                from.matched_items -= 1;
            }
            return true;
        };
        for (const auto& r : layer.replay)
            if (!remove(r.pattern_ids)) return std::nullopt;
        for (const auto& q : layer.queue)
            if (!remove(q.pattern_ids)) return std::nullopt;
        return from;
    };
    const AheadEnd::State handed{query_.counts, query_.matched_items, query_.coverage_complete};
    std::optional<AheadEnd::State> found;
    for (const auto& layer : loaded_->record.queries) {
        auto from = hits_removed(layer);
        if (!from) continue;
        query_.counts = from->counts;
        query_.matched_items = from->matched_items;
        query_.coverage_complete = from->coverage_complete;
        auto key = build_grep_query_key(query_, *store_, keys_->source_key, state_.render_names);
        query_.counts = handed.counts;
        query_.matched_items = handed.matched_items;
        query_.coverage_complete = handed.coverage_complete;
        if (!key.ok()) return std::move(key).error();
        if (*key != layer.key) continue;
        // Two starts of the query: which the run has is left to the source before.
        if (found) return std::optional<AheadEnd::State>{};
        found = std::move(from);
    }
    return found;
}

Result<Unit> StreamedScan::restore_checkpoint() {
    // Without a layer to resume the scan streams: the one after it need not wait for it.
    struct Streams {
        AheadScan* ahead;
        ~Streams() {
            if (ahead && ahead->end) ahead->end->mark(AheadEnd::Phase::streamed);
        }
    } streams{ahead_};
    if (store_ == nullptr) return Unit{};
    if (ahead_) seen_checkpoint_ = scan_index::checkpoint_file_identity(*store_, keys_->source_key);
    auto load = scan_index::load_checkpoint(*store_, keys_->source_key,
                                            remaining_scan_budget(budget_).remaining.max_read_bytes, !ahead_);
    if (load.stale && ahead_) return wait_for_turn();
    RZ_TRY(charge_scan_work(budget_, load.bytes_read, 0, cancel_));
    loaded_ = std::move(load.checkpoint);
    if (!loaded_) return Unit{};
    const auto m = RZ_TRY(match_checkpoint_source(state_, loaded_->record, source_, budget_, cancel_));
    if (m != CheckpointMatch::resume) {
        RZ_TRY(drop_checkpoint());
        loaded_.reset();
        state_.validated_prefix.reset();
        return Unit{};
    }
    const auto find_layer = [&]() -> const scan_checkpoint::QueryLayer* {
        for (const auto& layer : loaded_->record.queries)
            if (layer.key == keys_->query_key) return &layer;
        return nullptr;
    };
    const scan_checkpoint::QueryLayer* layer = find_layer();
    // Ahead of its turn, from a state the run may not have: a layer of another start may
    // be the run's, found from the state the source before ends with; or, while that is
    // not known yet, the one layer of this query whose key names the start it was made
    // from, which its turn takes over only where the run's state is that start.
    std::optional<AheadEnd::State> start;
    if (layer == nullptr && ahead_ && ahead_->before && !loaded_->record.queries.empty()) {
        AheadEnd& before = *ahead_->before;
        start = before.known();
        if (!start && !before.streams()) start = RZ_TRY(layer_start());
        if (!start) start = before.wait(cancel_);
        RZ_TRY(status::check_request_live(cancel_, budget_.deadline_unix_ms));
    }
    if (start) {
        if (start->counts.size() == query_.counts.size() &&
            (start->counts != query_.counts || start->matched_items != query_.matched_items ||
             start->coverage_complete != query_.coverage_complete)) {
            query_.counts = ahead_->start_counts = start->counts;
            query_.matched_items = ahead_->start_items = start->matched_items;
            query_.coverage_complete = ahead_->start_coverage = start->coverage_complete;
            keys_->query_key = RZ_TRY(build_grep_query_key(query_, *store_, keys_->source_key, state_.render_names));
            state_.query_key = keys_->query_key;
            layer = find_layer();
        }
    }
    if (ahead_ && ahead_->end) ahead_->end->mark(layer ? AheadEnd::Phase::resumed : AheadEnd::Phase::streamed);
    // Ahead of its turn, a layer that leaves nothing to read or decide holds the state the
    // source ends with once it is resumed: the scan after it starts from there at once
    // instead of waiting for this one's replay (a scan whose start turns out otherwise is
    // not taken over at its turn).
    if (layer != nullptr && ahead_ && ahead_->end && !layer->stopped && layer->committed == state_.size_limit &&
        layer->decided == layer->parsed && layer->reducer.counts.size() == query_.counts.size())
        ahead_->end->set(AheadEnd::State{layer->reducer.counts, layer->reducer.matched_items,
                                         layer->reducer.coverage_complete});
    if (layer != nullptr) {
        layer_found_ = true;
        return resume_layer(*layer);
    }
    env_.query_new_to_checkpoints = true;
    return Unit{};
}

// A checkpoint without this query's layer may still hold an index of the source: the
// indexed events are then searched from their projections, and streaming goes on where
// the index ends.
Result<Unit> StreamedScan::start_unresumed() {
    if (loaded_ && !resumed_ && loaded_->record.file.index) RZ_TRY(open_reader());
    if (reader_) kept_index_ = reader_->layer();
    if (!resumed_) {
        if (reader_) {
            RZ_TRY(restore_file_layer(state_, loaded_->record.file, budget_, cancel_));
        } else {
            state_.validated_prefix.reset();
            state_.prefix = BlockDigestBuilder(state_.prefix.block_size());
        }
    }
    index_served_ = !reader_ || resumed_;
    return Unit{};
}

// Whether the index the loaded checkpoint names covers the whole source as it was opened,
// so that serving it leaves no line to read (or the index to extend).
bool StreamedScan::index_reaches_end() const {
    if (!loaded_ || !loaded_->record.file.index) return false;
    const auto& file = loaded_->record.file;
    return file.index->committed == state_.size_limit && file.index->committed <= file.committed &&
           file.index->events <= file.events;
}

// The events of index block i (the open block past the sealed ones) staged, matched and
// shown; the block is read only when its postings allow a match.
Result<Unit> StreamedScan::serve_index_block(std::size_t i) {
    const auto& layer = reader_->layer();
    const std::size_t sealed = layer.blocks.size();
    const std::uint64_t c = query_.options.context;
    const std::uint64_t first = i < sealed ? layer.blocks[i].first : layer.open.first;
    const std::uint64_t end = i + 1 < sealed ? layer.blocks[i + 1].first : i < sealed ? layer.open.first : layer.events;
    const bool candidate = i >= sealed || reader_->candidates()[i];
    std::vector<ProjectedRecord> records;
    if (candidate && end > first) {
        auto block = RZ_TRY(reader_->read_index_block(i, budget_));
        for (const auto& encoded : block.records) {
            auto decoded = decode_projected_records(encoded);
            if (!decoded || decoded->size() != 1) {
                reader_->mark_changed();
                return scan_index::index_changed_error();
            }
            records.push_back(std::move((*decoded)[0]));
        }
        if (records.size() != end - first) {
            reader_->mark_changed();
            return scan_index::index_changed_error();
        }
    }
    for (std::uint64_t k = first; k < end; ++k) {
        if (emission_finished(state_, c)) {
            index_served_ = true;
            return Unit{};
        }
        std::optional<ProjectedRecord> record;
        if (candidate) record = std::move(records[static_cast<std::size_t>(k - first)]);
        const std::uint64_t popped = state_.popped;
        RZ_TRY(stage_window_slot(state_, k, std::move(record), budget_, cancel_));
        RZ_TRY(grep_window_slot(state_, query_, false, budget_, cancel_));
        RZ_TRY(emit_windowed_matches(state_, c, false, source_, budget_, cancel_, *env_.sink));
        // Once the window moves on a slot a step, the rest of a block no pattern can match
        // passes as those steps would.
        if (!candidate && state_.popped > popped && k + 1 < end) {
            RZ_TRY(status::check_request_live(cancel_, budget_.deadline_unix_ms));
            k += pass_unmatched_slots(state_, query_, c, end);
        }
    }
    return Unit{};
}

Result<Unit> StreamedScan::serve_index() {
    const auto& layer = reader_->layer();
    // The index counts as a cache hit where it serves the search; a resumed query layer
    // only extends it.
    budget_.counts.cache_hits += 1;
    state_.index_reader = &*reader_;
    state_.indexed = true;
    const std::size_t sealed = layer.blocks.size();
    for (std::size_t i = 0; i <= sealed; ++i) {
        if (state_.stopped) break;
        RZ_TRY(serve_index_block(i));
        if (index_served_) return Unit{};
    }
    // An index that ends before the file layer is streamed on from its end: what lies
    // between was validated with the file layer, whose digests and names already cover it,
    // and the fence is the index's own.
    if (layer.committed < state_.committed) state_.tail = std::string(layer.fence.begin(), layer.fence.end());
    state_.committed = layer.committed;
    RZ_TRY(seek_scan_source(source_, layer.committed));
    index_served_ = true;
    return Unit{};
}

// A large source is indexed as it is read: from its start, with no layer, when no index
// reader is open and no line has been staged yet; or on from where the open index ends,
// with its layer, once the scan has staged every event the index holds. The index may grow
// to the source's size at open.
Result<Unit> StreamedScan::open_writer() {
    if (store_ == nullptr || !lock_ || store_->write_failure->failed()) return Unit{};
    std::optional<scan_checkpoint::IndexLayer> from;
    if (reader_) {
        const auto& layer = reader_->layer();
        if (reader_->changed() || layer.events != state_.staged || layer.committed != state_.committed)
            return Unit{};
        from = layer;
        // Extending an index rewrites files a dropped scan could not give back; opening its
        // writer sweeps its directory, which waits for the turn too.
        if (ahead_) {
            if (layer.committed < state_.size_limit) return wait_for_turn();
            writer_at_turn_ = true;
            return Unit{};
        }
    } else if (state_.staged != 0) {
        return Unit{};
    }
    if (ahead_ && !from) {
        // A fresh index clears its directory: ahead of its turn only an empty one.
        bool existed = true;
        if (!directory_empty_or_missing(scan_index::checkpoint_index_path(*store_, keys_->source_key), existed))
            return wait_for_turn();
    }
    return start_writer(from);
}

Result<Unit> StreamedScan::start_writer(const std::optional<scan_checkpoint::IndexLayer>& from) {
    // An index removed above is built again from the start.
    if (!from && !scan_index::make_checkpoint_index_dir(*store_, keys_->source_key)) return Unit{};
    const std::string dir = scan_index::checkpoint_index_path(*store_, keys_->source_key);
    auto opened = RZ_TRY(scan_index::IndexWriter::open(dir, from, state_.size_limit, budget_, projected_record_texts));
    if (opened) writer_.emplace(std::move(*opened));
    wrote_index_ = wrote_index_ || writer_.has_value();
    return Unit{};
}

// The writer's layer, flushed into `into` where there is a record to save it in; true when
// it was. A failed write (a full disk, say) ends the run's writes into the state, which is
// only a cache: what the writer wrote goes once the save is given up, and the scan goes on.
bool StreamedScan::flush_writer(std::optional<scan_checkpoint::IndexLayer>* into) {
    if (!writer_) return false;
    // An index the writer found damaged where it was to be extended is removed later.
    if (writer_->damaged() && reader_) reader_->mark_changed();
    // A writer stopped by its size bound still keeps the lines it indexed before it.
    bool fresh = false;
    std::optional<support::OsError> write_error;
    if (into != nullptr && !writer_->damaged() && !writer_->write_failed()) {
        auto layer = writer_->flush_index_writer();
        if (layer.ok() && !writer_->damaged() && !writer_->write_failed()) {
            *into = std::move(layer).value();
            fresh = true;
        } else if (!layer.ok()) {
            write_error = std::move(layer).error();
        }
    }
    if (writer_->write_failed() || write_error) {
        if (writer_->write_error()) write_error = writer_->write_error();
        store_->write_failure->fail(scan_index::checkpoint_index_path(*store_, keys_->source_key),
                                    write_error.value_or(support::OsError{EIO, "index file write failed"}));
    }
    return fresh;
}

// The layers describe the window as it stands, its slots each with the line a resume reads
// back: a slot known only from the index gets its line's span from there.
std::optional<CapturedLayers> StreamedScan::capture() {
    if (state_.index_reader != nullptr)
        for (auto& slot : state_.window) {
            if (slot.span) continue;
            auto span = state_.index_reader->read_event_span(slot.ordinal, budget_);
            if (!span.ok()) break;
            slot.span = *span;
            slot.digest = span->digest;
            slot.digest_known = true;
        }
    return capture_query_layer(state_, query_);
}

// One line: sniffed for a rollout, parsed, indexed, staged, committed, and the window
// decided and shown.
Result<Unit> StreamedScan::stream_line(const SourceLine& line) {
    const std::uint64_t c = query_.options.context;
    const std::string_view bytes = source_window_slice(source_, line.offset, line.len);
    if (!state_.sniffed && !blank_line(bytes)) {
        state_.sniffed = true;
        if (parse::is_codex_rollout(bytes)) {
            if (ahead_) return wait_for_turn();
            codex_ = true;
            return Unit{};
        }
    }
    Span span{line.offset, line.len, line.terminated, 0};
    if (!line.terminated) {
        span.digest = scan_checkpoint::sip13_digest(bytes);
        state_.captured = capture();
        state_.last_line = span;
    }
    const std::size_t after = source_window_bytes_after(source_, line.offset, line.len);
    LineParse* parsed = take_prefetched_parse(source_, line);
    // A line no thread parsed ahead is parsed here with the same facts, so that it too is
    // walked when no pattern can match it.
    const auto& with = writer_ ? env_.index_facts : env_.facts;
    LineParse here = parsed == nullptr && with ? parse_line_bytes(bytes, after, with.get()) : LineParse{};
    if (parsed == nullptr && with) parsed = &here;
    std::optional<EventFacts> facts;
    auto event = RZ_TRY(parse_scan_line(bytes, budget_, cancel_, after, parsed, &facts));
    if (writer_ && facts && facts->walked && !facts->indexed) {
        // Walked without its index line (read ahead before the writer was known): built
        // again, whole, for the index.
        LineParse whole = parse_line_bytes(bytes, after);
        event = std::move(whole.event);
        facts.reset();
    }
    const bool walked = facts && facts->walked;
    bool digest_known = !line.terminated;
    if (writer_ && (event || walked) && line.terminated) {
        IndexedLine here;
        IndexedLine* indexed = facts && facts->indexed ? &*facts->indexed : nullptr;
        std::vector<TextSpan> texts;
        if (indexed == nullptr) indexed = &(here = indexed_line(*event, bytes, texts));
        // The writer's line digest is the slot's too: the line is digested once.
        span.digest = indexed->digest;
        digest_known = true;
        RZ_TRY(writer_->index_scan_line(span, span.digest,
                                        scan_index::IndexedRecord{indexed->encoded, {}, indexed->content_bytes,
                                                                  &indexed->quadgrams, indexed->quadgram_positions,
                                                                  &indexed->encoded}));
    }
    if (event || walked)
        // An index writer may hold staging as the line is committed: only without one is a
        // walked line's whole pass through the window held in one step.
        RZ_TRY(stage_parsed_event(state_, span, std::move(event), budget_, cancel_, digest_known, std::move(facts),
                                  writer_ ? nullptr : &query_));
    auto step = [&]() -> Result<Unit> {
        if (line.terminated) {
            RZ_TRY(commit_scan_line(state_, span, source_, budget_, cancel_));
            if (writer_) {
                const std::span<const std::uint8_t> fence(reinterpret_cast<const std::uint8_t*>(state_.tail.data()),
                                                          state_.tail.size());
                RZ_TRY(writer_->commit_index_line(state_.committed, fence, state_.sniffed));
            }
        }
        RZ_TRY(grep_window_slot(state_, query_, false, budget_, cancel_));
        return emit_windowed_matches(state_, c, false, source_, budget_, cancel_, *env_.sink);
    };
    auto stepped = step();
    settle_slot_digests(state_, source_);
    if (!stepped.ok()) return std::move(stepped).error();
    return Unit{};
}

// Taken before the last window is decided and shown as the end of the source: the slots
// still waiting then are the before-context of lines appended later.
Result<Unit> StreamedScan::finish_stream() {
    const std::uint64_t c = query_.options.context;
    if (!state_.captured) state_.captured = capture();
    RZ_TRY(grep_window_slot(state_, query_, true, budget_, cancel_));
    RZ_TRY(emit_windowed_matches(state_, c, true, source_, budget_, cancel_, *env_.sink));
    return Unit{};
}

Result<Unit> StreamedScan::stream() {
    const std::uint64_t c = query_.options.context;
    if (reader_ && !resumed_) RZ_TRY(serve_index());
    if (!emission_finished(state_, c)) RZ_TRY(open_writer());
    if (env_.read_ahead) {
        // A source being indexed has its index lines worked out ahead too.
        auto& facts = writer_ ? env_.index_facts : env_.facts;
        if (!facts) facts = event_facts_for(query_, writer_.has_value());
        // Read ahead only as far as all it reads, with what the later sources read ahead,
        // could be lost (given up, and read again) within the budget.
        const std::uint64_t room = remaining_scan_budget(budget_).source_room();
        const std::uint64_t rest = source_.identity().size - std::min(source_.read_pos(), source_.identity().size);
        std::uint64_t at_risk = std::min(room, rest);
        for (const auto& p : env_.next_sources)
            if (p.path != path_ && p.prefetch) at_risk = saturating_add(at_risk, p.prefetch->end());
        const std::uint64_t lost = start_source_prefetch(
            source_, at_risk <= read_ahead_spare(budget_, rest) ? room : 0, budget_.arena, &env_.next_sources, facts);
        budget_.lost_read_ahead = saturating_add(budget_.lost_read_ahead, lost);
    }
    state_.free_on_pool = source_.prefetch_ != nullptr;
    for (;;) {
        if (emission_finished(state_, c)) return Unit{};
        auto line = RZ_TRY(read_source_line(source_, budget_, cancel_));
        if (!line) break;
        RZ_TRY(stream_line(*line));
        if (codex_) return Unit{};
    }
    return finish_stream();
}

// The record this scan built, merged into the stored one, with the index it flushed or the
// one it kept.
void StreamedScan::prepare_record() {
    if (!state_.captured) state_.captured = capture();
    const bool fresh_index = flush_writer(state_.captured ? &state_.captured->first.index : nullptr);
    // An extension that was given up leaves the index as it was: its files still hold every
    // byte its layer names.
    if (!fresh_index && state_.captured && kept_index_ && !(reader_ && reader_->changed()))
        state_.captured->first.index = kept_index_;
    fresh_index_ = fresh_index;
    if (!state_.captured) return;
    scan_checkpoint::SourceRecord record;
    record.key = keys_->source_key;
    record.size = state_.size_limit;
    record.revision = state_.revision;
    record.file = std::move(state_.captured->first);
    record.queries.push_back(std::move(state_.captured->second));
    state_.captured.reset();
    record_ = std::move(record);
}

// A failed write is not the scan's: the store notes it and saves nothing more this run.
void StreamedScan::save_record(ScanBudget& budget) {
    bool kept = false;
    if (record_) {
        auto record = std::move(*record_);
        record_.reset();
        auto saved = scan_index::save_checkpoint(*store_, std::move(record), fresh_index_,
                                                 loaded_ ? &*loaded_ : nullptr,
                                                 remaining_scan_budget(budget).remaining.max_read_bytes, *budget.run);
        kept = saved.ok() && fresh_index_ && saved->index_kept;
        // The segments this run replaced go once the saved record names the new ones.
        if (kept) writer_->discard_index_segments();
        if (saved.ok()) wrote_index_ = false;
    }
    // Once the run's writes failed, what the writer added is named by no checkpoint.
    if (writer_ && !kept && store_->write_failure->failed()) discard_unsaved_index();
}

// No stored checkpoint names what the writer added, and on a full disk those files would keep
// it full until a later run's sweep: they go now, and with them the whole index directory
// where the stored checkpoint holds no index layer (or there is none). A checkpoint that
// changed since it was loaded is not read again: only the writer's own additions go then.
void StreamedScan::discard_unsaved_index() {
    writer_->discard_run_files();
    writer_.reset();
    const auto stored = scan_index::checkpoint_file_identity(*store_, keys_->source_key);
    if (!stored || (loaded_ && loaded_->identity == *stored && !loaded_->record.file.index))
        scan_index::remove_checkpoint_index(*store_, keys_->source_key);
}

// After a clean end or a stop a later run can resume from, the state is saved; a source
// found changed loses its checkpoint, an index found changed its index.
bool StreamedScan::saving(const Result<Unit>& streamed) const {
    return store_ != nullptr && keys_ && index_served_ && (streamed.ok() || resumable_stop(streamed.error().kind));
}

void StreamedScan::save(Result<Unit>& streamed) {
    const bool use_store = store_ != nullptr;
    if (use_store && keys_ && state_.changed) (void)drop_checkpoint();
    else if (saving(streamed)) {
        prepare_record();
        save_record(budget_);
    }
    if (use_store && keys_ && reader_ && reader_->changed()) (void)drop_index();
}

Result<SourceScanStatus> StreamedScan::status() {
    auto change = RZ_TRY(compare_source_identity(source_));
    if (change.kind == SourceChangeKind::grown) RZ_TRY(check_grown_source(state_, change, source_, budget_, cancel_));
    SourceScanStatus status;
    if (state_.stopped) {
        status.status = SourceStatus::stopped;
        // Complete only when the stopping event was the source's last.
        status.complete_source =
            query_.coverage_complete && source_.exhausted() && *state_.stopped + 1 == state_.staged;
        // The tool filter kept tool results by the names of the tool uses read so far.
        if (query_.tool_names && !query_.options.errors) {
            status.status = SourceStatus::stopped_names;
            status.resolved_through = std::max(state_.committed, state_.restored_committed);
        }
    }
    return status;
}

Result<SourceScanStatus> StreamedScan::run() {
    RZ_TRY(start_state());
    ReadingAhead reading(*this, *budget_.run, true);
    const RunLent lent(budget_, reading);
    RZ_TRY(take_keys_and_lock());
    RZ_TRY(restore_checkpoint());
    RZ_TRY(start_unresumed());
    auto streamed = stream();
    state_.prefix.hash_here();
    free_spent_events(state_);
    if (codex_) {
        // A rollout is read whole instead: its events exist only once every line is lowered.
        lock_.reset();
        return scan_acquired(env_, path_);
    }
    save(streamed);
    lock_.reset();
    if (!streamed.ok()) return std::move(streamed).error();
    return status();
}

Result<SourceScanStatus> run_grep_scan(GrepScanEnv& env, ScanBudget& budget, const std::string& path) {
    const GrepQuery& query = *env.query;
    if (query.options.errors || query.options.with_result) return scan_acquired(env, path);
    auto source = RZ_TRY(open_scan_source(path, env.next_sources, budget, budget.cancel));
    env.sink->source_opened(source.identity());
    StreamedScan scan(env, budget, path, std::move(source));
    return scan.run();
}

void StreamedScanDeleter::operator()(StreamedScan* scan) const noexcept { delete scan; }

}  // namespace rz::core::scan
