// One source's grep run: resumed from its checkpoint and index where they still hold, read
// ahead with the sources after it, streamed or acquired whole, and its layers saved.
#include "core/scan/engine/driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/parse/driver.hpp"
#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/engine/snapshot_grep.hpp"
#include "core/scan/index/reader.hpp"
#include "core/scan/index/writer.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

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
    if (!env.read_ahead || query.options.errors || query.options.with_result || !SourcePrefetch::usable()) return;
    env.ahead_through = std::max(env.ahead_through, current + 1);
    const std::uint64_t each = SourcePrefetch::next_source_bytes();
    const auto held = [&] {
        std::uint64_t bytes = 0;
        for (const auto& p : env.next_sources)
            if (p.path != paths[current]) bytes += std::min(p.identity.size, each);
        return bytes;
    };
    // A later source is read ahead only as far as a scan on one thread could still read it
    // once it got there: after the whole of the current source and of every source before
    // it, within the remaining source read; and only a source it could still open.
    const auto size_of = [](const std::string& path) -> std::uint64_t {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    };
    const RemainingBudget left = remaining_scan_budget(budget);
    std::uint64_t room = left.source_room();
    for (std::size_t j = current; j < env.ahead_through && j < paths.size(); ++j)
        room = saturating_sub(room, size_of(paths[j]));
    const std::uint64_t reachable = saturating_add(current, left.remaining.max_sources);
    while (env.ahead_through < paths.size() && env.ahead_through <= reachable && room > 0 &&
           env.next_sources.size() < kMaxSourcesAhead && held() < SourcePrefetch::next_sources_bytes()) {
        if (!prefetch_next_source(env, room, paths[env.ahead_through], budget.arena)) break;
        room = saturating_sub(room, size_of(paths[env.ahead_through]));
        ++env.ahead_through;
    }
}

namespace {

using CapturedLayers = std::pair<scan_checkpoint::FileLayer, scan_checkpoint::QueryLayer>;

// The streamed scan of one source, in its steps: the state started, the checkpoint keys
// and build lock taken, the checkpoint restored (its query layer resumed, or its index
// opened), the index served, the lines streamed (and indexed), the state saved, and the
// status worked out. Used once, on the scan's thread, from run_grep_scan.
class StreamedScan {
public:
    StreamedScan(GrepScanEnv& env, ScanBudget& budget, const std::string& path, ScanSource source)
        : env_(env),
          query_(*env.query),
          store_(env.store),
          budget_(budget),
          cancel_(budget.cancel),
          path_(path),
          source_(std::move(source)),
          state_(store_ ? store_->prefix_block_bytes : scan_checkpoint::kPrefixBlockBytes) {}
    StreamedScan(const StreamedScan&) = delete;
    StreamedScan& operator=(const StreamedScan&) = delete;

    Result<SourceScanStatus> run();

private:
    Result<Unit> start_state();
    Result<Unit> take_keys_and_lock();
    void drop_checkpoint();
    void drop_index();
    Result<Unit> open_reader();
    Result<Unit> restore_checkpoint();
    Result<Unit> resume_layer(const scan_checkpoint::QueryLayer& layer);
    Result<Unit> start_unresumed();
    Result<Unit> serve_index();
    Result<Unit> serve_index_block(std::size_t i);
    Result<Unit> open_writer();
    std::optional<CapturedLayers> capture();
    Result<Unit> stream();
    Result<Unit> stream_line(const SourceLine& line);
    Result<Unit> finish_stream();
    void save(Result<Unit>& streamed);
    void save_record(Result<Unit>& streamed);
    Result<SourceScanStatus> status();

    GrepScanEnv& env_;
    GrepQuery& query_;
    const scan_index::CheckpointStore* store_;
    ScanBudget& budget_;
    const CancellationToken cancel_;
    const std::string& path_;
    ScanSource source_;
    GrepSourceState state_;
    std::optional<GrepCheckpointKeys> keys_;
    std::optional<support::UniqueFd> lock_;
    std::optional<scan_index::LoadedCheckpoint> loaded_;
    // A large source whose build lock another process holds is still resumed and saved; it
    // only writes no index. Nor does it remove that process's index directory (or the
    // checkpoint naming it): the holder may be reading or writing it, and a checkpoint or
    // index this run cannot use is then just not used.
    bool owns_index_dir_ = true;
    bool resumed_ = false;
    // The index the checkpoint records serves the part of the source it covers, which may
    // end before the file layer's (a writer stopped by its size bound, or query layers that
    // resumed past it); one that fails to open is removed.
    std::optional<scan_index::ScanIndexReader> reader_;
    std::optional<scan_checkpoint::IndexLayer> kept_index_;
    bool index_tried_ = false;
    // Until the indexed part is served, the state's committed offset runs ahead of its
    // slots: a stop in between leaves nothing to resume from.
    bool index_served_ = false;
    std::optional<scan_index::IndexWriter> writer_;
    bool codex_ = false;
};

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
    if (state_.size_limit >= store_->lock_threshold) {
        lock_ = scan_index::lock_checkpoint(*store_, keys_->source_key);
        owns_index_dir_ = lock_.has_value();
    }
    return Unit{};
}

void StreamedScan::drop_checkpoint() {
    if (!owns_index_dir_) return;
    scan_index::remove_checkpoint(*store_, keys_->source_key);
    budget_.counts.cache_invalidations += 1;
}

void StreamedScan::drop_index() {
    if (!owns_index_dir_) return;
    scan_index::remove_checkpoint_index(*store_, keys_->source_key);
    budget_.counts.cache_invalidations += 1;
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
    if (!usable) drop_index();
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

Result<Unit> StreamedScan::restore_checkpoint() {
    if (store_ == nullptr) return Unit{};
    auto load = scan_index::load_checkpoint(*store_, keys_->source_key,
                                            remaining_scan_budget(budget_).remaining.max_read_bytes);
    RZ_TRY(charge_scan_work(budget_, load.bytes_read, 0, cancel_));
    loaded_ = std::move(load.checkpoint);
    if (!loaded_) return Unit{};
    const auto m = RZ_TRY(match_checkpoint_source(state_, loaded_->record, source_, budget_, cancel_));
    if (m != CheckpointMatch::resume) {
        drop_checkpoint();
        loaded_.reset();
        state_.validated_prefix.reset();
        return Unit{};
    }
    for (const auto& layer : loaded_->record.queries)
        if (layer.key == keys_->query_key) return resume_layer(layer);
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
        RZ_TRY(stage_window_slot(state_, k, std::move(record), budget_, cancel_));
        RZ_TRY(grep_window_slot(state_, query_, false, budget_, cancel_));
        RZ_TRY(emit_windowed_matches(state_, c, false, source_, budget_, cancel_, *env_.sink));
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
    if (store_ == nullptr || !lock_) return Unit{};
    std::optional<scan_checkpoint::IndexLayer> from;
    if (reader_) {
        const auto& layer = reader_->layer();
        if (reader_->changed() || layer.events != state_.staged || layer.committed != state_.committed)
            return Unit{};
        from = layer;
    } else if (state_.staged != 0) {
        return Unit{};
    }
    // An index removed above is built again from the start.
    if (!from && !scan_index::make_checkpoint_index_dir(*store_, keys_->source_key)) return Unit{};
    const std::string dir = scan_index::checkpoint_index_path(*store_, keys_->source_key);
    auto opened = RZ_TRY(scan_index::IndexWriter::open(dir, from, state_.size_limit, budget_, projected_record_texts));
    if (opened) writer_.emplace(std::move(*opened));
    return Unit{};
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
    std::optional<EventFacts> facts;
    auto event =
        RZ_TRY(parse_scan_line(bytes, budget_, cancel_, after, take_prefetched_parse(source_, line), &facts));
    bool digest_known = !line.terminated;
    if (writer_ && event && line.terminated) {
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
    if (event)
        RZ_TRY(stage_parsed_event(state_, span, std::move(event), budget_, cancel_, digest_known, std::move(facts)));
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
        start_source_prefetch(source_, remaining_scan_budget(budget_).source_room(), budget_.arena, &env_.next_sources,
                              facts);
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
void StreamedScan::save_record(Result<Unit>& streamed) {
    if (!state_.captured) state_.captured = capture();
    bool fresh_index = false;
    // An index the writer found damaged where it was to be extended is removed below.
    if (writer_ && writer_->damaged() && reader_) reader_->mark_changed();
    // A writer stopped by its size bound still keeps the lines it indexed before it.
    if (state_.captured && writer_ && !writer_->damaged() && !writer_->write_failed()) {
        auto layer = writer_->flush_index_writer();
        if (layer.ok() && !writer_->damaged() && !writer_->write_failed()) {
            state_.captured->first.index = std::move(layer).value();
            fresh_index = true;
        }
    }
    // An extension that was given up leaves the index as it was: its files still hold every
    // byte its layer names.
    if (!fresh_index && state_.captured && kept_index_ && !(reader_ && reader_->changed()))
        state_.captured->first.index = kept_index_;
    if (!state_.captured) return;
    scan_checkpoint::SourceRecord record;
    record.key = keys_->source_key;
    record.size = state_.size_limit;
    record.revision = state_.revision;
    record.file = std::move(state_.captured->first);
    record.queries.push_back(std::move(state_.captured->second));
    state_.captured.reset();
    auto saved = scan_index::save_checkpoint(*store_, std::move(record), fresh_index, loaded_ ? &*loaded_ : nullptr,
                                             remaining_scan_budget(budget_).remaining.max_read_bytes);
    // The segments this run replaced go once the saved record names the new ones.
    if (saved.ok() && fresh_index && saved->index_kept) writer_->discard_index_segments();
    if (!saved.ok() && streamed.ok()) streamed = incomplete_error(saved.error().reason);
}

// After a clean end or a stop a later run can resume from, the state is saved; a source
// found changed loses its checkpoint, an index found changed its index.
void StreamedScan::save(Result<Unit>& streamed) {
    const bool use_store = store_ != nullptr;
    const bool saving =
        use_store && keys_ && index_served_ && (streamed.ok() || resumable_stop(streamed.error().kind));
    if (use_store && keys_ && state_.changed) drop_checkpoint();
    else if (saving) save_record(streamed);
    if (use_store && keys_ && reader_ && reader_->changed()) drop_index();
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
    // What is read ahead gives the scan's own staging its room back: the later sources'
    // first, then this source's, whose window then holds its own bytes.
    struct Reclaim {
        ScanBudget& budget;
        ~Reclaim() { budget.reclaim_read_ahead = nullptr; }
    } reclaim{budget_};
    budget_.reclaim_read_ahead = [this](std::uint64_t bytes) {
        env_.next_sources.clear();
        if (budget_.arena->crowded_by(bytes)) give_up_source_prefetch(source_, &state_.prefix);
    };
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

}  // namespace

Result<SourceScanStatus> run_grep_scan(GrepScanEnv& env, ScanBudget& budget, const std::string& path) {
    const GrepQuery& query = *env.query;
    if (query.options.errors || query.options.with_result) return scan_acquired(env, path);
    auto source = RZ_TRY(open_scan_source(path, 0, budget, budget.cancel));
    env.sink->source_opened(source.identity());
    StreamedScan scan(env, budget, path, std::move(source));
    return scan.run();
}

}  // namespace rz::core::scan
