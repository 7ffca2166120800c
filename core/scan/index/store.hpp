// The private per-user scan state directory and its checkpoint store: lock files in 1,024
// stripes (exclusive, non-blocking, never waited for), one checkpoint file per key
// replaced atomically through a temporary file, one index directory per key, the merge of
// a saved record with the stored one, and the sweep that bounds the directory. A store
// that is not usable (not private, locked elsewhere, damaged files) only means that
// nothing is resumed or kept: none of these operations fails a grep on its own account.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/scan/checkpoint/records.hpp"
#include "core/scan/index/format.hpp"
#include "core/scan/index/scan_run.hpp"
#include "core/support/result.hpp"
#include "core/value/value.hpp"

namespace rz::core::scan_index {

// A checkpoint of the state directory as the run knows it, with its file's modification time
// once the sweep has read it.
struct ListedCheckpoint {
    std::string stem;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    bool operator==(const ListedCheckpoint&) const = default;
};

// The state directory's entries as the run knows them: listed by a sweep, then kept up to
// date through the run's own changes (a save's temporary file and rename, a sweep's removals,
// an index directory made or removed), with the directory's identity and the modification
// time that its last listing or the run's last own change left.
struct StateListing {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    // Every entry of the directory, "." and ".." too: past the 4,096 a listing reads, a
    // listing sees only some of them, so the run keeps no list of such a directory.
    std::size_t entries = 0;
    // The checkpoints' times are read and the list is in the sweep's order, oldest first.
    bool timed = false;
    std::vector<ListedCheckpoint> checkpoints;
    std::vector<std::string> index_keys;
};

// The first write into the state directory that failed in a run: the file (or index
// directory) and the system's error. The state is a cache: after one, the run writes
// neither checkpoints nor indexes, and scans on without them.
class StateWriteFailure {
public:
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    // Keeps the first failure only.
    void fail(std::string path, support::OsError error);
    std::optional<std::pair<std::string, support::OsError>> first() const;

private:
    mutable std::mutex mutex_;
    std::atomic<bool> failed_{false};
    std::optional<std::pair<std::string, support::OsError>> first_;
};

// The checkpoint files a run replaced or removed, each held open across its rename or unlink
// and closed on a thread of the run's own. Freeing a file frees its blocks, and where the
// file system hands freed blocks back to the device at once, that waits for the device:
// some milliseconds a save, which the rename would otherwise spend on the run's thread.
// Held open, the file is freed when the descriptor closes. The directory holds the same
// names and bytes either way; every descriptor is closed before the holder ends.
class ReplacedFiles {
public:
    ReplacedFiles() = default;
    ReplacedFiles(const ReplacedFiles&) = delete;
    ReplacedFiles& operator=(const ReplacedFiles&) = delete;
    ~ReplacedFiles();
    // Takes `fd` to close: on the holder's thread, or here when that thread cannot be started
    // or already has kMaxHeld to close.
    void release(int fd);

private:
    static constexpr std::size_t kMaxHeld = 64;
    void run();
    std::mutex mutex_;
    std::condition_variable more_;
    std::vector<int> held_;
    std::thread thread_;
    bool ending_ = false;
};

// What the run knows of its state directory, shared by copies of a store and by the threads
// that make and remove index directories ahead of their source's turn.
struct StateDirWatch {
    std::mutex mutex;
    std::optional<StateListing> listing;
    // The directory's times tell every change after a read of them apart (a change after a
    // read takes a finer time than the clock's tick, as this run saw of its own changes), so a
    // kept listing is good while the time is the one the run's own last change left. Without
    // that, a listing is kept only while its time lies well before the clock: a change made in
    // the same tick could share it.
    // None until the run has seen it; a test may pin it.
    std::optional<bool> fine_times;
    std::uint64_t listings = 0;  // how many times the run listed the directory
    ReplacedFiles replaced;
    // Each key's stripe as first worked out in the run: a source's scan takes its build lock,
    // its record lock and, ahead of its turn, tells its stripe, each a SHA-256 of the key.
    std::mutex stripes_mutex;
    std::unordered_map<std::string, std::uint32_t> stripes;
};

struct CheckpointStore {
    std::string dir;       // the scan state directory
    std::string producer;  // the program build that writes; enters every key
    std::uint64_t prefix_block_bytes = 4'194'304;
    std::uint64_t lock_threshold = 8'388'608;
    // The run's listing of `dir`: each save's sweep lists the directory again only when its
    // modification time differs from the one the run's own last change left (another process
    // made, renamed or removed an entry), so a run that saves a checkpoint a source lists it
    // about once.
    std::shared_ptr<StateDirWatch> watch = std::make_shared<StateDirWatch>();
    // Shared by the run's scans, those ahead of their turn included.
    std::shared_ptr<StateWriteFailure> write_failure = std::make_shared<StateWriteFailure>();
};

inline constexpr std::string_view kCheckpointVersion = "grep-checkpoint/5";
inline constexpr std::string_view kCheckpointParser = "tc-transcript.snapshot/1";
inline constexpr std::uint64_t kMaxCheckpoints = 256;
inline constexpr std::uint64_t kMaxIndexBytes = 2'147'483'648;
inline constexpr std::size_t kMaxQueryLayers = 16;
inline constexpr std::uint32_t kLockStripes = 1'024;

// HOME/.torvane/tc-transcript/scan/stripes-1; none without a home directory.
std::optional<std::string> default_scan_state_dir();

// The identity of a checkpoint file as read: a save does not read back a file that is
// still the one loaded.
struct FileIdentity {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct LoadedCheckpoint {
    scan_checkpoint::SourceRecord record;
    FileIdentity identity;
    // The bytes read, by length and digest: a save whose merged record writes them again
    // leaves the file where it lies.
    std::uint64_t text_bytes = 0;
    std::uint64_t text_digest = 0;
};

struct CheckpointLoad {
    std::optional<LoadedCheckpoint> checkpoint;
    std::uint64_t bytes_read = 0;  // charged to the scan like any source read
    bool stale = false;            // the file was read but holds no record of this key
};

struct CheckpointSave {
    std::uint64_t bytes_read = 0;
    bool index_kept = false;  // the stored index layer is the one passed in
};

// SHA-256 (64 lowercase hex digits) of the canonical text of
// {"version", "parser", "producer", "binding"}; fails when the binding has no canonical form.
support::Result<std::string> checkpoint_compatibility(const CheckpointStore& store, const value::Value& binding);
// That canonical text itself, whose digest is the key.
support::Result<std::string> checkpoint_compatibility_text(const CheckpointStore& store, const value::Value& binding);

// The key's stripe, 0 to 1023, from the first two bytes of its SHA-256.
std::uint32_t checkpoint_stripe(std::string_view key);
// The same, worked out once a key in the store's run.
std::uint32_t checkpoint_stripe(const CheckpointStore& store, std::string_view key);
std::string build_lock_path(const CheckpointStore& store, std::string_view key);
std::string record_lock_path(const CheckpointStore& store, std::string_view key);
std::string checkpoint_index_path(const CheckpointStore& store, std::string_view key);

// The key's build lock (held for the whole scan of the source) with its private index
// directory made; none when the directory is not private or the lock is held elsewhere
// (after `run` was asked to give it up, where this process holds it).
std::optional<support::UniqueFd> lock_checkpoint(const CheckpointStore& store, std::string_view key,
                                                 ScanRun& run = ScanRun::none());
// The key's private index directory, made again after an index was removed; false when it
// cannot be.
bool make_checkpoint_index_dir(const CheckpointStore& store, std::string_view key);

// The key's checkpoint when it is a whole, private file within min(read_limit, 8 MiB)
// holding a record of this key; a stale one is removed with its index (unless
// `remove_stale` is off: the caller then leaves it to a scan that may remove it).
CheckpointLoad load_checkpoint(const CheckpointStore& store, std::string_view key, std::uint64_t read_limit,
                               bool remove_stale = true);

// Merges `record` (one query layer, the caller's) with the stored record under the key's
// record lock and replaces the checkpoint; then sweeps. When the merge gives back the record
// of `previous` and the file is still the one loaded, nothing is rewritten: only its
// modification time is brought forward, so the sweep keeps counting it as just used. Only
// a failed write of the new checkpoint is an error; it is noted in the store's
// `write_failure`, and once one is noted no save writes. The sweep runs under `run`.
IoResult<CheckpointSave> save_checkpoint(const CheckpointStore& store, scan_checkpoint::SourceRecord record,
                                         bool fresh_index, const LoadedCheckpoint* previous,
                                         std::uint64_t read_limit, ScanRun& run = ScanRun::none());

// The checkpoint file's identity as it lies now (its link's, never followed); none when
// there is none.
std::optional<FileIdentity> checkpoint_file_identity(const CheckpointStore& store, std::string_view key);

// Whether a checkpoint file, or an index, lies under the key (nothing read, nothing checked).
bool checkpoint_present(const CheckpointStore& store, std::string_view key);
bool checkpoint_index_present(const CheckpointStore& store, std::string_view key);
void remove_checkpoint(const CheckpointStore& store, std::string_view key);
// Removes DIR/KEY.idx and what it holds; a link there is unlinked, never followed.
void remove_checkpoint_index(const CheckpointStore& store, std::string_view key);

// The sweep run after every save: at most 256 checkpoints and, when `held_key` is given
// (the saver wrote a fresh index), no orphaned index directories and at most 2 GiB of index.
// `run` is asked for the build locks of this process and the index directories it builds,
// and spreads the sweep's reads.
void prune_checkpoints(const CheckpointStore& store, const std::optional<std::string>& held_key,
                       ScanRun& run = ScanRun::none());

// The record to write for `incoming` given the stored one; none when nothing is written.
// `reused`: `stored` is the loaded copy and the file is unchanged since.
std::optional<scan_checkpoint::SourceRecord> merge_checkpoint_records(
    std::optional<scan_checkpoint::SourceRecord> stored, bool reused, scan_checkpoint::SourceRecord incoming,
    bool fresh_index);

// True when merging `incoming` into the caller's own unchanged copy `stored` (the reused
// case) gives back `stored` itself: a save then has nothing to write.
bool merge_keeps_stored(const scan_checkpoint::SourceRecord& stored, const scan_checkpoint::SourceRecord& incoming,
                        bool fresh_index);

bool same_index_layer(const std::optional<scan_checkpoint::IndexLayer>& a,
                      const std::optional<scan_checkpoint::IndexLayer>& b) noexcept;

}  // namespace rz::core::scan_index
