// The streamed scan of one source, shared by the scan in its turn (source_scan.cpp) and the
// scan ahead of its turn (ahead_scan.cpp): its steps, and what it keeps between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/scan/engine/ahead_end.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/index/reader.hpp"
#include "core/scan/index/store.hpp"
#include "core/scan/index/writer.hpp"

namespace rz::core::scan {

struct AheadScan;

using CapturedLayers = std::pair<scan_checkpoint::FileLayer, scan_checkpoint::QueryLayer>;

// Why a scan ahead of its source's turn ends: it would change what the state directory
// holds, or search in a way only the run's own turn may.
inline Error awaits_turn() { return Error{"source scan waits for its turn", ErrorKind::invalid_request}; }

// The streamed scan of one source, in its steps: the state started, the checkpoint keys
// and build lock taken, the checkpoint restored (its query layer resumed, or its index
// opened), the index served, the lines streamed (and indexed), the state saved, and the
// status worked out. Used once, on the scan's thread, from run_grep_scan; or ahead of its
// turn (`ahead`), when it stops short of saving and its turn saves it.
class StreamedScan {
public:
    StreamedScan(GrepScanEnv& env, ScanBudget& budget, const std::string& path, ScanSource source,
                 AheadScan* ahead = nullptr)
        : ahead_(ahead),
          env_(env),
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
    // Ahead of its turn: everything up to the save, then the status.
    Result<SourceScanStatus> run_ahead();
    // At its turn: the checkpoint saved with the run's own key and reducer state, under the
    // run's budget.
    Result<Unit> save_at_turn(const std::string& query_key, const AheadScan& ahead, const GrepQuery& run_start,
                              ScanBudget& budget);
    // Whether a checkpoint of the source held a layer of this query (one its turn's key may
    // name otherwise).
    bool layer_found() const noexcept { return layer_found_; }
    bool awaits_turn() const noexcept { return awaits_turn_; }
    const std::optional<scan_index::LoadedCheckpoint>& loaded() const noexcept { return loaded_; }
    const std::optional<std::optional<scan_index::FileIdentity>>& seen_checkpoint() const noexcept {
        return seen_checkpoint_;
    }
    const std::optional<GrepCheckpointKeys>& keys() const noexcept { return keys_; }
    bool render_names() const noexcept { return state_.render_names; }
    // A scan that was not saved at its turn gives back what it added to the state
    // directory: the index it wrote, and the index directory it made.
    void drop_written_index() noexcept;
    // Ahead of its turn, once ended: what it holds until its turn is only what its turn
    // takes over or gives back, so its window and its writer's tables go now, and with them
    // their staging.
    void shed();

private:
    Error wait_for_turn() {
        awaits_turn_ = true;
        return scan::awaits_turn();
    }
    Result<Unit> start_state();
    Result<Unit> take_keys_and_lock();
    Result<Unit> drop_checkpoint();
    Result<Unit> drop_index();
    Result<Unit> open_reader();
    Result<Unit> restore_checkpoint();
    // The start of the one layer of this query in the loaded checkpoint whose key names the
    // state it was searched from; none when no layer or more than one does.
    Result<std::optional<AheadEnd::State>> layer_start();
    Result<Unit> resume_layer(const scan_checkpoint::QueryLayer& layer);
    Result<Unit> start_unresumed();
    bool index_reaches_end() const;
    Result<Unit> serve_index();
    Result<Unit> serve_index_block(std::size_t i);
    Result<Unit> open_writer();
    Result<Unit> start_writer(const std::optional<scan_checkpoint::IndexLayer>& from);
    bool flush_writer(std::optional<scan_checkpoint::IndexLayer>* into);
    std::optional<CapturedLayers> capture();
    Result<Unit> stream();
    Result<Unit> stream_line(const SourceLine& line);
    Result<Unit> finish_stream();
    bool saving(const Result<Unit>& streamed) const;
    void prepare_record();
    void save(Result<Unit>& streamed);
    void save_record(ScanBudget& budget);
    void discard_unsaved_index();
    Result<SourceScanStatus> status();

    AheadScan* ahead_;
    bool awaits_turn_ = false;
    bool layer_found_ = false;
    // Ahead of its turn: the checkpoint file as it lay before it was loaded (none: no file),
    // which its turn finds the same or drops the scan; and whether the index directory was
    // there before the build lock made it.
    std::optional<std::optional<scan_index::FileIdentity>> seen_checkpoint_;
    bool index_dir_existed_ = true;
    bool wrote_index_ = false;
    bool turn_taken_ = false;
    // The record to save and whether its index is the one this scan flushed.
    std::optional<scan_checkpoint::SourceRecord> record_;
    bool fresh_index_ = false;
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
    // Ahead of its turn, an index that reaches the source's end has nothing to extend: the
    // writer its turn would open and flush unchanged is opened and flushed at its turn.
    bool writer_at_turn_ = false;
    bool codex_ = false;

    // The run as the scan lends it to its staging and its store: what is read ahead is taken
    // back by the scan (`later_sources`: the sources after it too), all else is the run's.
    class ReadingAhead final : public ScanRun {
    public:
        ReadingAhead(StreamedScan& scan, ScanRun& run, bool later_sources)
            : scan_(scan), run_(run), later_sources_(later_sources) {}
        bool release_build_stripe(std::uint32_t stripe) override { return run_.release_build_stripe(stripe); }
        bool building_fresh_index(std::string_view key) override { return run_.building_fresh_index(key); }
        void spread(std::size_t n, const std::function<void(std::size_t)>& f) override { run_.spread(n, f); }
        bool reads_ahead() const override { return true; }
        void reclaim_read_ahead(std::uint64_t bytes) override { scan_.reclaim_read_ahead(bytes, later_sources_); }
        OwnerRoomHold make_owner_room(std::uint64_t wanted) override { return run_.make_owner_room(wanted); }

    private:
        StreamedScan& scan_;
        ScanRun& run_;
        const bool later_sources_;
    };
    void reclaim_read_ahead(std::uint64_t bytes, bool later_sources);
};

}  // namespace rz::core::scan
