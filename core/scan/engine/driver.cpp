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

Result<SourceScanStatus> run_grep_scan(GrepScanEnv& env, ScanBudget& budget, const std::string& path) {
    GrepQuery& query = *env.query;
    const CancellationToken cancel = budget.cancel;
    if (query.options.errors || query.options.with_result) return scan_acquired(env, path);

    auto source = RZ_TRY(open_scan_source(path, 0, budget, cancel));
    env.sink->source_opened(source.identity());
    const auto& store = env.store;
    GrepSourceState state(store ? store->prefix_block_bytes : scan_checkpoint::kPrefixBlockBytes);
    state.size_limit = source.identity().size;
    state.revision = source_revision(source.identity());
    state.render_names = !env.structured;
    state.state_reservation = RZ_TRY(reserve_staging_bytes(budget, 0, cancel));
    // What is read ahead gives the scan's own staging its room back: the later sources' first,
    // then this source's, whose window then holds its own bytes.
    struct Reclaim {
        ScanBudget& budget;
        ~Reclaim() { budget.reclaim_read_ahead = nullptr; }
    } reclaim{budget};
    budget.reclaim_read_ahead = [&env, &source, &state, &budget](std::uint64_t bytes) {
        env.next_sources.clear();
        if (budget.arena->crowded_by(bytes)) give_up_source_prefetch(source, &state.prefix);
    };

    std::optional<GrepCheckpointKeys> keys;
    std::optional<support::UniqueFd> lock;
    std::optional<scan_index::LoadedCheckpoint> loaded;
    bool use_store = store != nullptr;
    if (use_store) {
        keys = RZ_TRY(build_grep_checkpoint_key(query, *store, path, source.identity(), state.render_names));
        state.query_key = keys->query_key;
        if (state.size_limit >= store->lock_threshold) {
            lock = scan_index::lock_checkpoint(*store, keys->source_key);
            if (!lock) use_store = false;
        }
    }
    bool resumed = false;
    // The index the checkpoint records serves the part of the source it covers, which may
    // end before the file layer's (a writer stopped by its size bound, or query layers that
    // resumed past it); one that fails to open is removed.
    std::optional<scan_index::ScanIndexReader> reader;
    std::optional<scan_checkpoint::IndexLayer> kept_index;
    bool index_tried = false;
    const auto open_reader = [&]() -> Result<Unit> {
        if (index_tried) return Unit{};
        index_tried = true;
        const auto& file = loaded->record.file;
        const auto& layer = *file.index;
        const std::string dir = scan_index::checkpoint_index_path(*store, keys->source_key);
        bool usable = layer.committed <= file.committed && layer.events <= file.events;
        if (usable) {
            const auto prefilters = collect_pattern_prefilters(query);
            auto opened = RZ_TRY(scan_index::open_scan_index(dir, layer, prefilters, budget, projected_record_texts));
            if (opened.ok()) reader.emplace(std::move(opened).value());
            else usable = false;
        }
        if (!usable) {
            scan_index::remove_checkpoint_index(*store, keys->source_key);
            budget.counts.cache_invalidations += 1;
        }
        return Unit{};
    };
    if (use_store) {
        auto load = scan_index::load_checkpoint(*store, keys->source_key,
                                                remaining_scan_budget(budget).remaining.max_read_bytes);
        RZ_TRY(charge_scan_work(budget, load.bytes_read, 0, cancel));
        loaded = std::move(load.checkpoint);
        if (loaded) {
            const auto m = RZ_TRY(match_checkpoint_source(state, loaded->record, source, budget, cancel));
            if (m != CheckpointMatch::resume) {
                scan_index::remove_checkpoint(*store, keys->source_key);
                budget.counts.cache_invalidations += 1;
                loaded.reset();
                state.validated_prefix.reset();
            } else {
                bool layered = false;
                for (const auto& layer : loaded->record.queries) {
                    if (layer.key != keys->query_key) continue;
                    layered = true;
                    // The layer resumes through the index when it ends where the index does
                    // and the source has grown past it (the index is then extended), or when
                    // a queued slot's line is known only from the index.
                    const auto& index = loaded->record.file.index;
                    const bool spanless = std::any_of(layer.queue.begin(), layer.queue.end(),
                                                      [](const scan_checkpoint::Queued& e) { return !e.span; });
                    const bool extends = index && index->events == layer.parsed && state.size_limit > index->committed;
                    if (index && (spanless || extends)) RZ_TRY(open_reader());
                    state.index_reader = reader ? &*reader : nullptr;
                    resumed = RZ_TRY(resume_query_layer(query, state, source, loaded->record.file, layer, budget,
                                                        cancel, *env.sink));
                    if (!resumed) state.index_reader = nullptr;
                    break;
                }
                if (!layered) env.query_new_to_checkpoints = true;
            }
        }
    }

    // A checkpoint without this query's layer may still hold an index of the source: the
    // indexed events are then searched from their projections, and streaming goes on
    // where the index ends.
    if (loaded && !resumed && loaded->record.file.index) RZ_TRY(open_reader());
    if (reader) kept_index = reader->layer();
    if (!resumed) {
        if (reader) {
            RZ_TRY(restore_file_layer(state, loaded->record.file, budget, cancel));
        } else {
            state.validated_prefix.reset();
            state.prefix = BlockDigestBuilder(state.prefix.block_size());
        }
    }
    // Until the indexed part is served, the state's committed offset runs ahead of its
    // slots: a stop in between leaves nothing to resume from.
    bool index_served = !reader || resumed;
    const auto serve_index = [&]() -> Result<Unit> {
        const auto& layer = reader->layer();
        // The index counts as a cache hit where it serves the search; a resumed query layer
        // only extends it.
        budget.counts.cache_hits += 1;
        state.index_reader = &*reader;
        state.indexed = true;
        const std::size_t sealed = layer.blocks.size();
        const std::uint64_t c = query.options.context;
        for (std::size_t i = 0; i <= sealed; ++i) {
            const std::uint64_t first = i < sealed ? layer.blocks[i].first : layer.open.first;
            const std::uint64_t end = i + 1 < sealed ? layer.blocks[i + 1].first : i < sealed ? layer.open.first : layer.events;
            if (state.stopped) break;
            const bool candidate = i >= sealed || reader->candidates()[i];
            std::vector<ProjectedRecord> records;
            if (candidate && end > first) {
                auto block = RZ_TRY(reader->read_index_block(i, budget));
                for (const auto& encoded : block.records) {
                    auto decoded = decode_projected_records(encoded);
                    if (!decoded || decoded->size() != 1) {
                        reader->mark_changed();
                        return scan_index::index_changed_error();
                    }
                    records.push_back(std::move((*decoded)[0]));
                }
                if (records.size() != end - first) {
                    reader->mark_changed();
                    return scan_index::index_changed_error();
                }
            }
            for (std::uint64_t k = first; k < end; ++k) {
                if (emission_finished(state, c)) {
                    index_served = true;
                    return Unit{};
                }
                std::optional<ProjectedRecord> record;
                if (candidate) record = std::move(records[static_cast<std::size_t>(k - first)]);
                RZ_TRY(stage_window_slot(state, k, std::move(record), budget, cancel));
                RZ_TRY(grep_window_slot(state, query, false, budget, cancel));
                RZ_TRY(emit_windowed_matches(state, c, false, source, budget, cancel, *env.sink));
            }
        }
        // An index that ends before the file layer is streamed on from its end: what lies
        // between was validated with the file layer, whose digests and names already cover
        // it, and the fence is the index's own.
        if (layer.committed < state.committed) state.tail = std::string(layer.fence.begin(), layer.fence.end());
        state.committed = layer.committed;
        RZ_TRY(seek_scan_source(source, layer.committed));
        index_served = true;
        return Unit{};
    };

    // A large source is indexed as it is read: from its start, with no layer, when no index
    // reader is open and no line has been staged yet; or on from where the open index ends,
    // with its layer, once the scan has staged every event the index holds. The index may
    // grow to the source's size at open.
    std::optional<scan_index::IndexWriter> writer;
    const auto open_writer = [&]() -> Result<Unit> {
        if (!use_store || !lock) return Unit{};
        std::optional<scan_checkpoint::IndexLayer> from;
        if (reader) {
            const auto& layer = reader->layer();
            if (reader->changed() || layer.events != state.staged || layer.committed != state.committed)
                return Unit{};
            from = layer;
        } else if (state.staged != 0) {
            return Unit{};
        }
        // An index removed above is built again from the start.
        if (!from && !scan_index::make_checkpoint_index_dir(*store, keys->source_key)) return Unit{};
        const std::string dir = scan_index::checkpoint_index_path(*store, keys->source_key);
        auto opened =
            RZ_TRY(scan_index::IndexWriter::open(dir, from, state.size_limit, budget, projected_record_texts));
        if (opened) writer.emplace(std::move(*opened));
        return Unit{};
    };

    // The layers describe the window as it stands, its slots each with the line a resume
    // reads back: a slot known only from the index gets its line's span from there.
    const auto capture = [&] {
        if (state.index_reader != nullptr)
            for (auto& slot : state.window) {
                if (slot.span) continue;
                auto span = state.index_reader->read_event_span(slot.ordinal, budget);
                if (!span.ok()) break;
                slot.span = *span;
                slot.digest = span->digest;
                slot.digest_known = true;
            }
        return capture_query_layer(state, query);
    };

    bool codex = false;
    const auto stream = [&]() -> Result<Unit> {
        const std::uint64_t c = query.options.context;
        if (reader && !resumed) RZ_TRY(serve_index());
        if (!emission_finished(state, c)) RZ_TRY(open_writer());
        if (env.read_ahead) {
            // A source being indexed has its index lines worked out ahead too.
            auto& facts = writer ? env.index_facts : env.facts;
            if (!facts) facts = event_facts_for(query, writer.has_value());
            start_source_prefetch(source, remaining_scan_budget(budget).source_room(), budget.arena, &env.next_sources,
                                  facts);
        }
        state.free_on_pool = source.prefetch_ != nullptr;
        for (;;) {
            if (emission_finished(state, c)) return Unit{};
            auto line = RZ_TRY(read_source_line(source, budget, cancel));
            if (!line) break;
            const std::string_view bytes = source_window_slice(source, line->offset, line->len);
            if (!state.sniffed && !blank_line(bytes)) {
                state.sniffed = true;
                if (parse::is_codex_rollout(bytes)) {
                    codex = true;
                    return Unit{};
                }
            }
            Span span{line->offset, line->len, line->terminated, 0};
            if (!line->terminated) {
                span.digest = scan_checkpoint::sip13_digest(bytes);
                state.captured = capture();
                state.last_line = span;
            }
            const std::size_t after = source_window_bytes_after(source, line->offset, line->len);
            std::optional<EventFacts> facts;
            auto event = RZ_TRY(
                parse_scan_line(bytes, budget, cancel, after, take_prefetched_parse(source, *line), &facts));
            bool digest_known = !line->terminated;
            if (writer && event && line->terminated) {
                IndexedLine here;
                IndexedLine* indexed = facts && facts->indexed ? &*facts->indexed : nullptr;
                std::vector<TextSpan> texts;
                if (indexed == nullptr) indexed = &(here = indexed_line(*event, bytes, texts));
                // The writer's line digest is the slot's too: the line is digested once.
                span.digest = indexed->digest;
                digest_known = true;
                RZ_TRY(writer->index_scan_line(span, span.digest,
                                               scan_index::IndexedRecord{indexed->encoded, {}, indexed->content_bytes,
                                                                         &indexed->quadgrams,
                                                                         indexed->quadgram_positions,
                                                                         &indexed->encoded}));
            }
            if (event)
                RZ_TRY(stage_parsed_event(state, span, std::move(event), budget, cancel, digest_known,
                                          std::move(facts)));
            auto step = [&]() -> Result<Unit> {
                if (line->terminated) {
                    RZ_TRY(commit_scan_line(state, span, source, budget, cancel));
                    if (writer) {
                        const std::span<const std::uint8_t> fence(
                            reinterpret_cast<const std::uint8_t*>(state.tail.data()), state.tail.size());
                        RZ_TRY(writer->commit_index_line(state.committed, fence, state.sniffed));
                    }
                }
                RZ_TRY(grep_window_slot(state, query, false, budget, cancel));
                return emit_windowed_matches(state, c, false, source, budget, cancel, *env.sink);
            };
            auto stepped = step();
            settle_slot_digests(state, source);
            if (!stepped.ok()) return std::move(stepped).error();
        }
        // Taken before the last window is decided and shown as the end of the source: the
        // slots still waiting then are the before-context of lines appended later.
        if (!state.captured) state.captured = capture();
        RZ_TRY(grep_window_slot(state, query, true, budget, cancel));
        RZ_TRY(emit_windowed_matches(state, c, true, source, budget, cancel, *env.sink));
        return Unit{};
    };
    auto streamed = stream();
    state.prefix.hash_here();
    free_spent_events(state);

    if (codex) {
        // A rollout is read whole instead: its events exist only once every line is lowered.
        lock.reset();
        return scan_acquired(env, path);
    }
    const bool saving =
        use_store && keys && index_served && (streamed.ok() || resumable_stop(streamed.error().kind));
    if (use_store && keys && state.changed) {
        scan_index::remove_checkpoint(*store, keys->source_key);
        budget.counts.cache_invalidations += 1;
    } else if (saving) {
        if (!state.captured) state.captured = capture();
        bool fresh_index = false;
        // An index the writer found damaged where it was to be extended is removed below.
        if (writer && writer->damaged() && reader) reader->mark_changed();
        // A writer stopped by its size bound still keeps the lines it indexed before it.
        if (state.captured && writer && !writer->damaged() && !writer->write_failed()) {
            auto layer = writer->flush_index_writer();
            if (layer.ok() && !writer->damaged() && !writer->write_failed()) {
                state.captured->first.index = std::move(layer).value();
                fresh_index = true;
            }
        }
        // An extension that was given up leaves the index as it was: its files still hold
        // every byte its layer names.
        if (!fresh_index && state.captured && kept_index && !(reader && reader->changed()))
            state.captured->first.index = kept_index;
        if (state.captured) {
            scan_checkpoint::SourceRecord record;
            record.key = keys->source_key;
            record.size = state.size_limit;
            record.revision = state.revision;
            record.file = std::move(state.captured->first);
            record.queries.push_back(std::move(state.captured->second));
            state.captured.reset();
            auto saved = scan_index::save_checkpoint(*store, std::move(record), fresh_index,
                                                     loaded ? &*loaded : nullptr,
                                                     remaining_scan_budget(budget).remaining.max_read_bytes);
            // The segments this run replaced go once the saved record names the new ones.
            if (saved.ok() && fresh_index && saved->index_kept) writer->discard_index_segments();
            if (!saved.ok() && streamed.ok())
                streamed = incomplete_error(saved.error().reason);
        }
    }
    if (use_store && keys && reader && reader->changed()) {
        scan_index::remove_checkpoint_index(*store, keys->source_key);
        budget.counts.cache_invalidations += 1;
    }
    lock.reset();
    if (!streamed.ok()) return std::move(streamed).error();

    auto change = RZ_TRY(compare_source_identity(source));
    if (change.kind == SourceChangeKind::grown) RZ_TRY(check_grown_source(state, change, source, budget, cancel));

    SourceScanStatus status;
    if (state.stopped) {
        status.status = SourceStatus::stopped;
        // Complete only when the stopping event was the source's last.
        status.complete_source = query.coverage_complete && source.exhausted() && *state.stopped + 1 == state.staged;
        // The tool filter kept tool results by the names of the tool uses read so far.
        if (query.tool_names && !query.options.errors) {
            status.status = SourceStatus::stopped_names;
            status.resolved_through = std::max(state.committed, state.restored_committed);
        }
    }
    return status;
}

}  // namespace rz::core::scan
