// The prepared-facts disk cache of one snapshot owner: a per-user directory tree where
// prepared facts outlive the owner that computed them.
//
//   <private temporary directory>/tc-transcript-prepared[-reuse]/   root, 0700
//       staging/                  lock files of owners being set up ("<epoch>.lock")
//       <epoch>/                  one owner directory per live owner, 0700
//           owner.lock            flock-ed exclusively for the owner's life; in reuse mode
//                                 its first 8 bytes are the directory's generation
//           <entry files>, <sequence>.tmp
//
// The private temporary directory is TMPDIR (made canonical) when it is set; otherwise the
// user's runtime directory (XDG_RUNTIME_DIR when it is an absolute, owned, 0700 directory),
// else "tc-transcript-<euid>" in the system temporary directory, created 0700; never a
// fixed name in a shared directory that another user could create first. Every directory
// and file must be owned by the effective user with mode exactly 0700 / 0600 and is opened
// without following links.
//
// Per-owner mode (no producer): an owner reads only what it wrote; dead owners' directories
// are swept when a cache opens. Reuse mode (a producer): entries of the native classifier
// are bound to the build, and a new owner adopts up to 8 dead owners' directories with
// their entries, sweeping what it cannot use a few entries at a time.
//
// All entry operations serialise on the cache's "prepared facts disk state" mutex, file
// work included. The writer takes the owner's charges (EntryCharges) inside it, so the
// order is disk state, then the owner's state lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/snapshot/budget/limits.hpp"
#include "core/status/error.hpp"
#include "core/snapshot/prepared/key.hpp"
#include "core/snapshot/records/payload.hpp"

namespace rz::core::snapshot_prepared {

// The configuration's default bound on the disk cache.
inline constexpr std::uint64_t kDefaultDiskBytes = snapshot_budget::kDefaultMaxPreparedDiskBytes;

struct CompatibilityInputs {
    std::string engine;                   // the build identity, 64 hex digits
    std::optional<std::string> producer;  // set: reuse mode
    std::uint64_t max_source_bytes = 0;
    std::uint64_t max_entry_bytes = 0;
};

struct DiskCacheConfig {
    std::string epoch;  // 64 hex digits of either case
    std::uint64_t byte_bound = kDefaultDiskBytes;
    CompatibilityInputs compatibility;
    // Memory the owner can spend on adopted index rows and a load (reuse mode).
    std::uint64_t memory_capacity = 0;
};

// The directory the cache root is made in (the environment values are passed in so that
// the choice can be tested): canonical TMPDIR when set and not empty; else the runtime
// directory when usable; else the per-uid directory in the system temporary directory
// (created here). The last two were checked through a no-follow handle, whose device and
// inode the opener compares again.
struct TemporaryDirectory {
    std::string path;  // canonical
    bool checked = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// `system_dir`: the system temporary directory (nullptr: the platform's).
status::Result<TemporaryDirectory> private_temporary_directory(const char* tmpdir,
                                                                         const char* runtime_dir,
                                                                         const char* system_dir = nullptr);

// What the owner charges a store: the payload to the request's reservation, and the index
// growth to its retained accounting under its state lock. A refusal means "not stored".
class EntryCharges {
public:
    virtual ~EntryCharges() = default;
    virtual bool charge_payload(std::uint64_t bytes) = 0;
    virtual bool admit_index_growth(std::uint64_t bytes) = 0;
};

enum class LoadOutcome : std::uint8_t { hit, miss, own_entry_miss };

struct LoadResult {
    LoadOutcome outcome = LoadOutcome::miss;
    std::optional<snapshot_records::PreparedFacts> facts;  // with a hit
};

struct ReadCounters {
    std::uint64_t files_opened = 0;
    std::uint64_t bytes_read = 0;
};

struct DiskStats {
    std::uint64_t entries = 0;
    std::uint64_t own_bytes = 0;
    std::uint64_t removals = 0;
    std::uint64_t stores = 0;
    std::uint64_t bytes_stored = 0;
    bool operator==(const DiskStats&) const = default;
};

struct IndexedEntry {
    std::uint64_t size = 0;
    std::uint64_t accounted = 0;
    std::uint64_t stamp = 0;  // 0..7: still in adopted directory of that slot; 8+: own, by recency
    bool operator==(const IndexedEntry&) const = default;
};

// One slot of the disk cache's in-memory index. Accounting unit, not sizeof.
inline constexpr std::uint64_t kDiskIndexSlotBytes = 56;

class PreparedFactsDiskCache {
public:
    struct Impl;
    explicit PreparedFactsDiskCache(std::unique_ptr<Impl> impl);
    // Shuts the cache down: per-owner mode deletes its entries (bounded), an owner
    // directory holding nothing but its lock is removed, the epoch leaves the live set
    // and closing the handles releases the lock.
    ~PreparedFactsDiskCache();
    PreparedFactsDiskCache(const PreparedFactsDiskCache&) = delete;
    PreparedFactsDiskCache& operator=(const PreparedFactsDiskCache&) = delete;

    const std::string& owner_directory_path() const;
    bool reuse_mode() const;

    // The root and the owner directory are still the ones opened: "prepared facts cache
    // namespace changed" / "prepared facts cache directory changed" (incomplete).
    status::Result<support::Unit> check_cache_identity() const;

    // The entry of `key`, checked whole; a damaged entry is removed and reads as a miss.
    status::Result<LoadResult> load(const PreparedFactsKey& key, ReadCounters& counters);

    // Stores `facts` under `key` (true), or declines (false: no room, a charge refused).
    // Fails with "prepared facts disk cache capacity exhausted" when the payload can never
    // fit, and with "prepared facts disk cache: <os error>" when the file cannot be written.
    status::Result<bool> store(const PreparedFactsKey& key,
                                         const snapshot_records::PreparedFacts& facts,
                                         EntryCharges& charges);

    // Removes the entry of `key` (file, row and totals); nothing when it is not indexed.
    status::Result<support::Unit> remove(const PreparedFactsKey& key);

    // Whether `key` is indexed, and its load cost / the bytes a load reads (size + 1).
    std::optional<std::uint64_t> indexed_entry_load_cost(const PreparedFactsKey& key) const;
    std::optional<std::uint64_t> indexed_entry_read_size(const PreparedFactsKey& key) const;
    std::optional<IndexedEntry> indexed_entry(const PreparedFactsKey& key) const;
    status::Result<bool> entry_is_local(const PreparedFactsKey& key) const;

    DiskStats stats() const;
    // The index's memory: its bucket capacity × 56 bytes.
    std::uint64_t disk_usage() const;
    std::uint64_t adopted_directories() const;
    std::uint64_t reclaim_bytes() const;  // over all adopted directories

    // The file name of `key`'s entry in this cache's mode.
    std::string entry_file_name(const PreparedFactsKey& key, std::uint64_t size, std::uint64_t accounted) const;

    // Examines at most `budget` entries of adopted directories (deleting what cannot be
    // adopted); the store and the load run 16 after their work.
    void sweep_adopted(std::uint64_t budget);

private:
    std::unique_ptr<Impl> impl_;
};

// Opens the cache of a new owner: root, staging, the owner directory under its lock, then
// adoption (reuse mode) or the sweep of dead owners' directories (per-owner mode). Errors
// (all incomplete): "invalid prepared facts owner epoch", "prepared facts disk cache
// capacity exhausted" (a bound below 89), "prepared facts cache namespace is not
// owner-private", "prepared facts cache staging directory is not owner-private",
// "prepared facts cache directory is not owner-private", "prepared facts compatibility:
// <reason>" and "prepared facts disk cache: <os error>". When the directory tree fails,
// `refused_at` (when given) names the directory or file the failing step worked on; a
// configuration error leaves it untouched.
status::Result<std::unique_ptr<PreparedFactsDiskCache>> open_prepared_disk_cache(
    const DiskCacheConfig& config, std::string* refused_at = nullptr);

// Why a cache's directories were not used: the error opening them gave, and the directory
// or file it refers to.
struct DiskCacheRefusal {
    status::Error error;
    std::string path;
};
struct DiskCacheOpening {
    std::unique_ptr<PreparedFactsDiskCache> cache;  // null when refused
    std::optional<DiskCacheRefusal> refusal;
};
// The same opening, for an owner that runs without the cache when its directories cannot
// be used (a root someone else made, a link, a file, a directory open to others): those
// failures become a refusal. An invalid configuration (epoch, byte bound, compatibility)
// still fails, and is checked before any directory is touched.
status::Result<DiskCacheOpening> open_prepared_disk_cache_or_refusal(const DiskCacheConfig& config);

// The system error as an error of this cache: "prepared facts disk cache: <text> (os error N)".
status::Error disk_cache_error(int error_number);

}  // namespace rz::core::snapshot_prepared
