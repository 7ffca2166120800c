// The disk cache's life: its private tree opened or refused, owner directories claimed,
// adopted and swept, and entries loaded, removed and kept within the disk budget.
#include "core/snapshot/prepared/disk_cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <vector>

#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/snapshot/prepared/entry.hpp"
#include "core/snapshot/prepared/fs.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/support/platform.hpp"

namespace rz::core::snapshot_prepared {

using status::Error;
using status::ErrorKind;
using status::Result;
using snapshot_records::PreparedFacts;
using support::saturating_add;
using support::saturating_sub;
using support::UniqueFd;

namespace {

constexpr const char* kOwnerLock = "owner.lock";
constexpr std::uint64_t kSweepBytes = 134'217'728;
constexpr std::uint64_t kSweepFiles = 128;
constexpr std::uint64_t kSweepRootEntries = 32;
constexpr std::uint64_t kSweepClaims = 8;
constexpr std::uint64_t kSweepDirectoryEntries = 256;
constexpr std::uint64_t kAdoptRootEntries = 4096;
constexpr std::uint64_t kAdoptCandidates = 32;
constexpr std::uint64_t kAdoptDirectories = 8;
constexpr std::uint64_t kAdoptListedEntries = 16'384;
constexpr std::uint64_t kAdoptRows = 8'192;
// Splits the stamps of index rows in two: a stamp below 8 is a slot in state.adopted, and one from
// 8 up is a sequence number of this owner. It must not be smaller than kAdoptDirectories, or an
// adopted slot would pass for an own entry; with 8 directories the highest slot is 7.
constexpr std::uint64_t kFirstOwnStamp = 8;

status::Error incomplete(std::string message) { return status::Error{std::move(message), status::ErrorKind::incomplete}; }
status::Error capacity_exhausted() { return incomplete("prepared facts disk cache capacity exhausted"); }

// The epochs of this process's live caches.
struct ActiveOwners {
    ledger::NamedMutex mutex{"active prepared owners"};
    // The transparent comparator lets is_reclaimable look up a string_view without building a
    // string.
    std::set<std::string, std::less<>> epochs;
};
ActiveOwners& active_owners() {
    // Never deleted, so a cache that closes during static destruction still finds the set and its
    // mutex.
    static ActiveOwners* owners = new ActiveOwners();  // lives for the process
    return *owners;
}

// Locks the set of active owners, so it must not be called with that mutex held; open_cache_tree
// starts adopting or sweeping only after its guard has ended.
bool is_reclaimable(std::string_view name, std::string_view own_epoch) {
    if (!is_lowercase_epoch(name) || name == own_epoch) return false;
    ActiveOwners& a = active_owners();
    const ledger::NamedMutex::Guard guard = a.mutex.lock();
    return !a.epochs.contains(name);
}

// The epoch becomes a directory name and part of a file name, and a string of 64 hex digits can
// hold no slash or dot.
bool is_hex_epoch(std::string_view epoch) {
    if (epoch.size() != 64) return false;
    for (char c : epoch)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// A claimed owner directory: its handle and its locked owner.lock.
struct Claimed {
    UniqueFd dir;
    // The claim lasts as long as this handle: closing it gives up the flock, so whoever keeps the
    // directory must take the handle over.
    UniqueFd lock;
    fs::Identity dir_id;
};

// The lock is ours only while owner.lock in the directory is the file we locked and the
// root still names the directory we checked: a lock file replaced after we locked the old
// one, or a directory swapped under its name, would let another owner count as dead.
bool claim_still_holds(int root_fd, const std::string& name, const Claimed& c) {
    return fs::names_same_file(c.dir.get(), kOwnerLock, c.lock.get()) &&
           fs::names_same_file(root_fd, name.c_str(), c.dir_id);
}

// Yields nothing when a check fails or the owner is still alive, and the handles opened so far
// close on return. The caller then just goes on to the next name.
std::optional<Claimed> claim_owner_directory(int root_fd, const std::string& name) {
    struct stat st {};
    int err = 0;
    std::optional<UniqueFd> dir = fs::open_checked_dir(root_fd, name.c_str(), st, err);
    if (!dir || !fs::is_private_directory(st)) return std::nullopt;
    Claimed c{std::move(*dir), UniqueFd(), fs::identity_of(st)};
    // Without O_CREAT, a directory that has no lock file yet, such as one another owner is still
    // setting up, cannot be claimed.
    c.lock = UniqueFd(::openat(c.dir.get(), kOwnerLock, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!c.lock.valid() || ::fstat(c.lock.get(), &st) != 0 || !fs::is_private_file(st)) return std::nullopt;
    // A live owner holds this lock, and LOCK_NB makes the attempt fail at once instead of stalling
    // the opening.
    if (::flock(c.lock.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    // Tested only once the flock is held, since the file may have been replaced between the open
    // and the lock.
    if (!claim_still_holds(root_fd, name, c)) return std::nullopt;
    return c;
}

// Nothing but owner.lock, and the listing ended cleanly.
bool owner_directory_is_empty(int dir_fd) {
    int err = 0;
    std::optional<fs::Listing> l = fs::Listing::of(dir_fd, err);
    if (!l) return false;
    while (std::optional<std::string> n = l->next())
        if (*n != kOwnerLock) return false;
    return l->error() == 0;
}

// Removes an owner directory holding nothing but its lock file. When the directory itself
// cannot be removed it gets a lock file again, created and locked through `lock` so that
// the directory stays held by whoever held it. Returns whether it was found empty.
bool remove_empty_owner_directory(int root_fd, const std::string& name, int dir_fd, UniqueFd& lock) {
    if (!owner_directory_is_empty(dir_fd)) return false;
    // When the lock file cannot be unlinked, the directory and its lock stay as they were, and the
    // answer is still that it was found empty.
    if (::unlinkat(dir_fd, kOwnerLock, 0) != 0) return true;
    struct stat st {};
    // rmdir works by name, so the name must still lead to the directory behind the handle, or a
    // different one would be removed.
    const bool same = ::fstat(dir_fd, &st) == 0 && fs::names_same_file(root_fd, name.c_str(), fs::identity_of(st));
    if (same && ::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR) == 0) return true;
    UniqueFd again(::openat(dir_fd, kOwnerLock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (again.valid()) {
        (void)::fchmod(again.get(), 0600);
        // The caller's handle is replaced only once the new file is locked; the move closes the
        // old handle, whose file is already unlinked.
        if (::flock(again.get(), LOCK_EX | LOCK_NB) == 0) lock = std::move(again);
    }
    return true;
}

// Reads eight little-endian bytes: 5, 1 and six zeros give 1 × 256 + 5 = 261. A lock file with
// fewer bytes gives 0, which ranks its directory as the oldest; owners that do not run in reuse
// mode write no generation and so read as 0.
std::uint64_t read_generation(int lock_fd) {
    unsigned char b[8];
    if (support::read_some_at(lock_fd, reinterpret_cast<char*>(b), 8, 0) != 8) return 0;
    std::uint64_t g = 0;
    for (int i = 7; i >= 0; --i) g = g << 8 | b[i];
    return g;
}

// The inverse of read_generation: 261 is stored as 5, 1 and six zeros. The result of the write is
// ignored, because the number only ranks directories, and a file left empty reads back as 0.
void write_generation(int lock_fd, std::uint64_t g) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(g >> (8 * i));
    (void)support::write_at(lock_fd, std::string_view(reinterpret_cast<const char*>(b), 8), 0);
}

}  // namespace

// Keeps the text that os_error_value makes and drops its kind, so a disk failure is reported as
// incomplete whatever its errno.
status::Error disk_cache_error(int error_number) {
    return incomplete("prepared facts disk cache: " + snapshot_budget::os_error_value(support::OsError{error_number, {}}).message);
}

namespace {

// Resolving symbolic links first matters because open_cache_tree opens the result with O_NOFOLLOW,
// which would refuse a path whose last part is a link.
status::Result<std::string> canonical_directory_path(std::string_view path) {
    auto resolved = snapshot_budget::resolve_realpath(path);
    if (!resolved.ok()) {
        const support::OsError& e = resolved.error();
        return incomplete("prepared facts disk cache: " + snapshot_budget::os_error_value(e).message);
    }
    return std::move(resolved).value();
}

}  // namespace

// Tries three places in order: a non-empty tmpdir, returned with its path alone; an absolute
// runtime_dir that is private to the owner; and a per-user directory below the system one, such as
// /tmp/tc-transcript-1000 for effective user 1000. The last two carry the device and inode that
// were checked, so the caller can verify that it later opens the same directory.
status::Result<TemporaryDirectory> private_temporary_directory(const char* tmpdir, const char* runtime_dir,
                                                               const char* system_dir) {
    // A tmpdir that is set but cannot be resolved fails the call; the other places are not tried
    // in its stead.
    if (tmpdir != nullptr && *tmpdir != '\0') return TemporaryDirectory{RZ_TRY(canonical_directory_path(tmpdir))};
    // Here a failed check is no error: a relative, missing or non-private directory just leads on
    // to the system one.
    if (runtime_dir != nullptr && runtime_dir[0] == '/') {
        UniqueFd fd(::open(runtime_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.valid() && ::fstat(fd.get(), &st) == 0 && fs::is_private_directory(st)) {
            auto path = canonical_directory_path(runtime_dir);
            if (path.ok()) {
                const fs::Identity id = fs::identity_of(st);
                return TemporaryDirectory{std::move(path).value(), true, id.device, id.inode};
            }
        }
    }
    const std::string system = RZ_TRY(canonical_directory_path(system_dir ? system_dir : P_tmpdir));
    UniqueFd parent(::open(system.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return disk_cache_error(errno);
    const std::string name = "tc-transcript-" + std::to_string(::geteuid());
    if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return disk_cache_error(errno);
    struct stat st {};
    int err = 0;
    std::optional<UniqueFd> dir = fs::open_checked_dir(parent.get(), name.c_str(), st, err);
    if (!dir) return disk_cache_error(err);
    // EEXIST from mkdirat tells nothing about who made the directory, and in a shared temporary
    // directory another user may have taken the name, so the opened handle is checked.
    if (!fs::is_private_directory(st)) return incomplete("prepared facts cache namespace is not owner-private");
    const fs::Identity id = fs::identity_of(st);
    return TemporaryDirectory{system + "/" + name, true, id.device, id.inode};
}

// ---- The cache's state ----

struct AdoptedDirectory {
    std::string name;
    fs::Listing listing;
    // Ranks adopted directories by age: a higher number is newer, and 0 stands for none recorded.
    std::uint64_t generation = 0;
    // Bytes of files that have no index row but still take up disk space. enforce_budget counts
    // them against the bound until a sweep has unlinked the files.
    std::uint64_t reclaim = 0;
    // Bytes the current pass could not unlink; finish_listing turns them into the next value of
    // reclaim.
    std::uint64_t failed = 0;
    UniqueFd dir;
    // Kept open as long as the cache lives, so that no other owner can claim the directory in the
    // meantime.
    UniqueFd lock;
    fs::Identity dir_id;
    // The sweep skips the directory while this is set; remove_entry clears it when a file could
    // not be unlinked and needs another try.
    bool finished = false;
    // Set when files left the directory while its listing was open, which makes the sweep read it
    // again from the start.
    bool changed = false;
    // Set once the directory has been read to its end, by adoption or by the sweep. Until then its
    // size on disk is not fully known, and enforce_budget returns false.
    bool listed = false;
};

// Guarded by Impl::mutex. own_bytes is the sum of the sizes of index rows stamped 8 or more and
// adopted_bytes that of the rows below, so a change to a row must change the matching sum too.
struct DiskState {
    // Rows of the index refer to these directories by position, so nothing may be erased or
    // reordered once rows exist; a directory that has been swept empty keeps its slot.
    std::vector<AdoptedDirectory> adopted;
    ledger::TrackedTable<ledger::KeyDigest, IndexedEntry> index{kDiskIndexSlotBytes};
    std::uint64_t own_bytes = 0;
    std::uint64_t adopted_bytes = 0;
    std::uint64_t removals = 0;
    std::uint64_t stores = 0;
    std::uint64_t bytes_stored = 0;
    // Raised before use, so the first stamp handed out is 9. Loads and stores both draw from it,
    // which makes the order of own stamps the order of last use.
    std::uint64_t sequence = kFirstOwnStamp;
};

// The disk state a cache opens with: no adopted directory, an empty entry index, every
// counter 0 and the sequence at the first own stamp. The index hashes its digests under
// the process's random key (ledger::KeyTraits<KeyDigest>).
DiskState new_keyed_map_state() { return DiskState{}; }

// Holds open handles on the root, the owner directory and its lock for the cache's whole life;
// entry files are reached through directory handles, and the paths serve check_identity and
// messages. The mutex guards state, while the other fields are set during opening and change again
// only at shutdown.
struct PreparedFactsDiskCache::Impl {
    std::string root_path;
    std::string owner_path;
    std::string epoch;
    fs::Identity owner_id;
    std::uint64_t bound = 0;
    support::Sha256Digest per_owner_digest{};
    std::optional<support::Sha256Digest> reuse_digest;
    UniqueFd root;
    UniqueFd owner;
    // The flock on this handle is the sign to other processes that the owner is alive.
    UniqueFd lock;
    bool active = false;  // the epoch is in the process's live set
    mutable ledger::NamedMutex mutex{"prepared facts disk state"};
    DiskState state = new_keyed_map_state();

    bool reuse() const { return reuse_digest.has_value(); }
    std::uint64_t per_owner_prefix() const { return compatibility_prefix(per_owner_digest); }
    std::uint64_t reuse_prefix() const { return reuse_digest ? compatibility_prefix(*reuse_digest) : 0; }
    // Even in reuse mode, a key that is not native_classifier is bound to the per-owner digest. A
    // later owner has another prefix, so it does not index such an entry and reclaims it.
    const support::Sha256Digest& bound_digest(const PreparedFactsKey& key) const {
        return reuse() && key.native_classifier ? *reuse_digest : per_owner_digest;
    }

    // An index row does not record which digest its file name was made with, so in reuse mode both
    // names are possible. remove_entry tries them both and takes ENOENT for the one that does not
    // exist.
    std::vector<std::string> names_for(const support::Sha256Digest& hashed, std::uint64_t size, std::uint64_t accounted) const {
        if (!reuse()) return {per_owner_entry_name(hashed)};
        return {reuse_entry_name(hashed, per_owner_prefix(), size, accounted),
                reuse_entry_name(hashed, reuse_prefix(), size, accounted)};
    }

    status::Result<support::Unit> check_identity() const;
    status::Result<support::Unit> remove_entry(const support::Sha256Digest& hashed);
    status::Result<bool> enforce_budget(std::uint64_t incoming);
    void sweep_adopted_directories(std::uint64_t budget);
    void finish_listing(AdoptedDirectory& d);
    void adopt_dead_owner_directories(std::uint64_t capacity);
    void sweep_dead_owner_directories();
    void shutdown();
};

// Compares what the paths name now with what the handles hold. If a directory were renamed or
// replaced, the handles would go on working in a tree that no path reaches, so the operations that
// touch entries ask this first. lstat does not follow links, so a link put in a directory's place
// also counts as a change.
status::Result<support::Unit> PreparedFactsDiskCache::Impl::check_identity() const {
    struct stat path_st {}, handle_st {};
    if (::lstat(root_path.c_str(), &path_st) != 0 || ::fstat(root.get(), &handle_st) != 0)
        return disk_cache_error(errno);
    if (!fs::is_private_directory(path_st) || fs::identity_of(path_st) != fs::identity_of(handle_st))
        return incomplete("prepared facts cache namespace changed");
    if (::lstat(owner_path.c_str(), &path_st) != 0) return disk_cache_error(errno);
    if (!fs::is_private_directory(path_st) || fs::identity_of(path_st) != owner_id)
        return incomplete("prepared facts cache directory changed");
    return support::Unit{};
}

// Needs the state mutex held, and an absent key is a success. An own file that cannot be unlinked
// leaves its row and bytes in place and returns an error; an adopted one loses its row either way,
// and its size moves to reclaim.
status::Result<support::Unit> PreparedFactsDiskCache::Impl::remove_entry(const support::Sha256Digest& hashed) {
    const IndexedEntry* found = state.index.find(hashed);
    if (found == nullptr) return support::Unit{};
    const IndexedEntry row = *found;
    if (row.stamp >= kFirstOwnStamp) {
        // Returning before any count changes keeps the row answering for a file that is still on
        // disk.
        for (const std::string& n : names_for(hashed, row.size, row.accounted))
            if (::unlinkat(owner.get(), n.c_str(), 0) != 0 && errno != ENOENT) return disk_cache_error(errno);
        state.own_bytes = saturating_sub(state.own_bytes, row.size);
    } else {
        RZ_ASSERT(row.stamp < state.adopted.size(), "cached entry");
        AdoptedDirectory& d = state.adopted[row.stamp];
        const std::string n = reuse_entry_name(hashed, reuse_prefix(), row.size, row.accounted);
        const bool failed = ::unlinkat(d.dir.get(), n.c_str(), 0) != 0 && errno != ENOENT;
        state.adopted_bytes = saturating_sub(state.adopted_bytes, row.size);
        // The file still takes up space, so its size moves from adopted_bytes to reclaim, which
        // leaves the total unchanged. Closing the listing and clearing finished makes the sweep
        // start over and try the file again, and failed is reset because the new pass counts from
        // zero.
        if (failed) {
            d.reclaim = saturating_add(d.reclaim, row.size);
            d.failed = 0;
            d.changed = false;
            d.listing.close();
            d.finished = false;
        } else if (d.listing.is_open()) {
            d.changed = true;
        }
    }
    (void)state.index.take(hashed);
    ++state.removals;
    return support::Unit{};
}

// Evicts entries until the known bytes and the incoming ones fit the bound. With a bound of 1000,
// 500 own, 300 adopted, 100 to reclaim and 200 incoming, usage is 1100; removing an adopted entry
// of 150 brings it to 950 and the answer is true. False means that the caller should not store,
// and an error that nothing is left to evict or a removal failed.
status::Result<bool> PreparedFactsDiskCache::Impl::enforce_budget(std::uint64_t incoming) {
    auto total_reclaim = [&] {
        std::uint64_t r = 0;
        for (const AdoptedDirectory& d : state.adopted) r = saturating_add(r, d.reclaim);
        return r;
    };
    // Directories not yet read to the end are swept first, since their size is unknown. Once they
    // are all listed, a sweep is worth its time only if reclaimable files would push the total
    // over the bound.
    const bool unlisted = std::any_of(state.adopted.begin(), state.adopted.end(),
                                      [](const AdoptedDirectory& d) { return !d.listed; });
    if (unlisted) {
        sweep_adopted_directories(256);
    } else {
        const std::uint64_t r = total_reclaim();
        if (r > 0 &&
            saturating_add(saturating_add(saturating_add(state.own_bytes, state.adopted_bytes), r), incoming) > bound)
            sweep_adopted_directories(256);
    }
    const bool all_listed = std::all_of(state.adopted.begin(), state.adopted.end(),
                                        [](const AdoptedDirectory& d) { return d.listed; });
    // With a directory still unlisted the answer will be false and nothing gets stored, so the
    // incoming bytes must not cost existing entries their place.
    const std::uint64_t counted = all_listed ? incoming : 0;
    for (;;) {
        const std::uint64_t r = total_reclaim();
        const std::uint64_t usage =
            saturating_add(saturating_add(saturating_add(state.own_bytes, state.adopted_bytes), r), counted);
        if (usage <= bound) return all_listed;
        // Eviction cannot lower these two parts, so when they alone exceed the bound, emptying the
        // index would be wasted.
        if (saturating_add(r, counted) > bound) return false;
        std::optional<support::Sha256Digest> victim;
        std::uint64_t smallest = 0;
        // The smallest stamp goes first. Adopted rows carry slots 0 to 7 and therefore go before
        // own ones, from the oldest generation up; among own rows it is the one unused for
        // longest.
        state.index.for_each([&](const support::Sha256Digest& k, const IndexedEntry& e) {
            if (!victim || e.stamp < smallest) {
                victim = k;
                smallest = e.stamp;
            }
        });
        if (!victim) return capacity_exhausted();
        // The loop ends even when an adopted file cannot be unlinked: usage then stays the same,
        // but the index has one row fewer, and the reclaim test above or an empty index stops it.
        RZ_TRY(remove_entry(*victim));
    }
}

// To be called when a whole pass has met no change. The pass saw all the files, so what is left to
// reclaim is exactly what it failed to unlink, and that replaces the earlier estimate.
void PreparedFactsDiskCache::Impl::finish_listing(AdoptedDirectory& d) {
    d.reclaim = d.failed;
    d.failed = 0;
    d.finished = true;
    d.listed = true;
    d.listing.close();
    // Index rows may still point at files here; those keep the directory from being empty, and it
    // stays.
    if (d.reclaim == 0) (void)remove_empty_owner_directory(root.get(), d.name, d.dir.get(), d.lock);
}

// The budget counts names read, not files removed or bytes. An open listing stays in its
// AdoptedDirectory, so the next call resumes where this one stopped, and many small calls get
// through a large directory. The caller holds the state mutex.
void PreparedFactsDiskCache::Impl::sweep_adopted_directories(std::uint64_t budget) {
    std::uint64_t used = 0;
    for (std::size_t slot = 0; slot < state.adopted.size() && used < budget; ++slot) {
        AdoptedDirectory& d = state.adopted[slot];
        while (!d.finished && used < budget) {
            if (!d.listing.is_open()) {
                struct stat st {};
                int err = 0;
                std::optional<UniqueFd> fd = fs::open_checked_dir(root.get(), d.name.c_str(), st, err);
                // A directory that is gone, or is no longer the one we hold, has nothing
                // left for us to sweep.
                if ((!fd && err == ENOENT) || (fd && fs::identity_of(st) != d.dir_id)) {
                    // Marking it listed as well matters, since enforce_budget would otherwise go
                    // on refusing stores because of a directory that can no longer be read.
                    d.finished = d.listed = true;
                    d.changed = false;
                    d.reclaim = d.failed = 0;
                    break;
                }
                // Other failures may pass: the directory stays unfinished for the next call, and
                // this one moves on to the next slot.
                if (!fd) break;
                std::optional<fs::Listing> l = fs::Listing::adopt(std::move(*fd), err);
                if (!l) break;
                d.listing = std::move(*l);
            }
            std::optional<std::string> name = d.listing.next();
            if (!name) {
                const int err = d.listing.error();
                // After a read error the pass proves nothing about the rest, so the listing is
                // closed without being marked listed, and a later call begins it anew.
                if (err != 0 && err != ENOENT) {
                    d.failed = 0;
                    d.listing.close();
                    break;
                }
                // Files went away during this pass, so the directory is read again. Only a pass
                // without such a change reaches finish_listing, which means at least two passes
                // when something was removed.
                if (d.changed) {
                    d.changed = false;
                    d.failed = 0;
                    d.listing.close();
                    continue;
                }
                finish_listing(d);
                break;
            }
            ++used;
            std::uint64_t counted = 0;
            bool remove = false;
            if (*name == kOwnerLock) {
                continue;
            } else if (std::optional<ReuseEntryName> parsed = parse_reuse_entry_name(*name)) {
                const IndexedEntry* row = state.index.find(parsed->hashed_key_digest);
                // A file is kept only if its index row names this very slot with the same size and
                // accounted bytes. If slots 2 and 5 both hold a key and the row says 5, the copy
                // in slot 2 is removed.
                const bool kept = reuse() && parsed->prefix == reuse_prefix() && row && row->stamp == slot &&
                                  row->size == parsed->size && row->accounted == parsed->accounted;
                if (kept) continue;
                remove = true;
                // The size comes from a file name and could be anything; adoption caps it at the
                // bound in the same way, so what is subtracted here matches what was added there.
                counted = std::min(parsed->size, bound);
            } else if (is_per_owner_entry_name(*name) || is_temporary_name(*name)) {
                remove = true;
            }
            if (!remove) continue;
            if (::unlinkat(d.dir.get(), name->c_str(), 0) == 0) {
                d.reclaim = saturating_sub(d.reclaim, counted);
                d.changed = true;
            } else if (errno != ENOENT) {
                d.failed = saturating_add(d.failed, counted);
            }
        }
    }
}

// Takes over the directories of dead owners in reuse mode: it claims up to 8, orders them by age
// and fills the index from file names alone, without opening an entry. Contents are checked at the
// first load. It also writes this owner's generation, so it needs the owner lock to be in place.
void PreparedFactsDiskCache::Impl::adopt_dead_owner_directories(std::uint64_t capacity) {
    std::vector<std::string> candidates;
    {
        int err = 0;
        std::optional<fs::Listing> l = fs::Listing::of(root.get(), err);
        if (!l) return;
        for (std::uint64_t read = 0; read < kAdoptRootEntries; ++read) {
            std::optional<std::string> n = l->next();
            if (!n) break;
            if (is_reclaimable(*n, epoch)) candidates.push_back(std::move(*n));
        }
    }
    if (!candidates.empty()) {
        // Starts at a point derived from this owner's digest, so owners that open together tend to
        // try different directories first. With 5 candidates and a prefix of 12 the list begins at
        // index 2.
        const std::size_t shift = per_owner_prefix() % candidates.size();
        std::rotate(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(shift), candidates.end());
    }
    std::vector<AdoptedDirectory> adopted;
    std::uint64_t tried = 0;
    for (const std::string& name : candidates) {
        // Failed claims count as tries too, so many live owners cannot stretch the opening past 32
        // attempts.
        if (tried >= kAdoptCandidates || adopted.size() >= kAdoptDirectories) break;
        ++tried;
        std::optional<Claimed> c = claim_owner_directory(root.get(), name);
        if (!c) continue;
        // A directory that was found empty takes none of the 8 slots.
        if (remove_empty_owner_directory(root.get(), name, c->dir.get(), c->lock)) continue;
        AdoptedDirectory d;
        d.name = name;
        d.generation = read_generation(c->lock.get());
        d.dir = std::move(c->dir);
        d.lock = std::move(c->lock);
        d.dir_id = c->dir_id;
        adopted.push_back(std::move(d));
    }
    // Ascending age order gives the oldest directory slot 0. The slot becomes the stamp of its
    // rows, and enforce_budget evicts the smallest stamp first. Equal generations are ordered by
    // name.
    std::sort(adopted.begin(), adopted.end(), [](const AdoptedDirectory& a, const AdoptedDirectory& b) {
        return a.generation != b.generation ? a.generation < b.generation : a.name < b.name;
    });
    std::uint64_t newest = 0;
    for (const AdoptedDirectory& d : adopted) newest = std::max(newest, d.generation);
    // One above the newest adopted generation: after adopting 3 and 5, this owner writes 6.
    write_generation(lock.get(), adopted.empty() ? 1 : saturating_add(newest, 1));

    const ledger::NamedMutex::Guard guard = mutex.lock();
    state.adopted = std::move(adopted);
    std::uint64_t listed_entries = 0;
    std::uint64_t rows = 0;
    std::uint64_t largest_load = 0;
    const std::uint64_t prefix = reuse_prefix();
    // Goes from the newest directory down to the oldest, so of duplicate keys the newest copy gets
    // the row, and the limits on rows and bytes fall on the oldest files.
    for (std::size_t i = state.adopted.size(); i-- > 0 && listed_entries < kAdoptListedEntries;) {
        AdoptedDirectory& d = state.adopted[i];
        int err = 0;
        std::optional<fs::Listing> l = fs::Listing::of(d.dir.get(), err);
        if (!l) continue;
        bool limit = false;
        while (true) {
            if (listed_entries >= kAdoptListedEntries) {
                limit = true;
                break;
            }
            std::optional<std::string> n = l->next();
            if (!n) break;
            ++listed_entries;
            const std::optional<ReuseEntryName> p = parse_reuse_entry_name(*n);
            if (!p) continue;
            const std::uint64_t load = entry_load_cost(p->accounted, p->size);
            const std::uint64_t peak = std::max(largest_load, load);
            // An entry gets a row only with a matching prefix, a plausible size, a key not seen
            // yet and room left in rows and bytes. Its directory may be at most two generations
            // behind the newest: with 5 the newest, 3 passes and 2 does not. The last test leaves
            // memory for the grown index together with the largest single load. The subtraction
            // from bound cannot wrap, since admitted sizes never bring adopted_bytes above it.
            const bool fits = p->size >= kHeaderBytes && p->size <= bound && load >= p->accounted &&
                              p->prefix == prefix && newest - d.generation <= 2 &&
                              !state.index.contains(p->hashed_key_digest) && rows < kAdoptRows &&
                              p->size <= bound - state.adopted_bytes &&
                              saturating_add(saturating_add(state.index.slot_charge(), state.index.growth_cost(1)), peak) <= capacity;
            if (fits) {
                state.index.insert(p->hashed_key_digest, IndexedEntry{p->size, p->accounted, i});
                state.adopted_bytes += p->size;
                largest_load = peak;
                ++rows;
            } else {
                // The file gets no row but still fills the disk, so it counts against the budget
                // until a sweep removes it.
                d.reclaim = saturating_add(d.reclaim, std::min(p->size, bound));
            }
        }
        // A listing cut short by the limit or by an error leaves files uncounted, so the directory
        // stays unlisted and enforce_budget has the sweep read it.
        if (!limit && l->error() == 0) d.listed = true;
    }
}

// The counterpart of adoption when there is no reuse: entries of dead owners are of no use here
// and are deleted. One opening looks at no more than 32 names, 8 claimed directories, 128 files
// and 128 MiB, and leaves the rest to later openings. A claim ends with its loop turn, when the
// handles close.
void PreparedFactsDiskCache::Impl::sweep_dead_owner_directories() {
    int err = 0;
    std::optional<fs::Listing> l = fs::Listing::of(root.get(), err);
    if (!l) return;
    std::uint64_t looked = 0, claimed = 0, files = 0, bytes = 0;
    while (looked < kSweepRootEntries && claimed < kSweepClaims && files < kSweepFiles && bytes < kSweepBytes) {
        std::optional<std::string> name = l->next();
        if (!name) break;
        ++looked;
        if (!is_reclaimable(*name, epoch)) continue;
        std::optional<Claimed> c = claim_owner_directory(root.get(), *name);
        if (!c) continue;
        ++claimed;
        bool removable = true;
        bool stopped = false;
        std::optional<fs::Listing> entries = fs::Listing::of(c->dir.get(), err);
        if (!entries) continue;
        for (std::uint64_t seen = 0; seen < kSweepDirectoryEntries; ++seen) {
            std::optional<std::string> n = entries->next();
            if (!n) break;
            if (*n == kOwnerLock) continue;
            // Files of unknown form, entries in reuse form among them, are not touched, and their
            // directory stays.
            if (!is_per_owner_entry_name(*n) && !is_temporary_name(*n)) {
                removable = false;
                continue;
            }
            if (files >= kSweepFiles || bytes >= kSweepBytes) {
                stopped = true;
                break;
            }
            // Opened for writing because ftruncate needs it; the file is only unlinked or
            // shortened after its handle has passed the check.
            UniqueFd f(::openat(c->dir.get(), n->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            struct stat st {};
            if (!f.valid() || ::fstat(f.get(), &st) != 0 || !fs::is_private_file(st)) {
                removable = false;
                continue;
            }
            const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
            const std::uint64_t allowed = kSweepBytes - bytes;
            // Checked again right before the file is changed: a lock that is no longer
            // the directory's means its owner may be alive, and its files stay whole.
            if (!claim_still_holds(root.get(), *name, *c)) {
                stopped = true;
                break;
            }
            // A file larger than what is left of the byte budget is shortened by that amount
            // instead of being unlinked: with 28 MiB left, a file of 300 MiB is cut to 272. Using
            // up the budget ends the outer loop as well, and later sweeps go on from the shorter
            // file.
            if (size > allowed) {
                (void)::ftruncate(f.get(), static_cast<off_t>(size - allowed));
                bytes = kSweepBytes;
                stopped = true;
                break;
            }
            // unlinkat works by name, so the name must still lead to the file that was opened and
            // measured.
            if (fs::names_same_file(c->dir.get(), n->c_str(), f.get()) && ::unlinkat(c->dir.get(), n->c_str(), 0) == 0) {
                ++files;
                bytes += size;
            } else {
                removable = false;
            }
        }
        // The inner loop may have ended at its limit of 256 names with more to come;
        // remove_empty_owner_directory lists the directory itself and keeps it if anything is
        // left.
        if (!stopped && removable) (void)remove_empty_owner_directory(root.get(), *name, c->dir.get(), c->lock);
    }
}

// Clears this owner's files within the sweep limits, then takes the epoch out of the live set. If
// the identity check fails, the disk is left alone, but the epoch is still removed.
void PreparedFactsDiskCache::Impl::shutdown() {
    if (check_identity().ok()) {
        // In reuse mode the entries stay for later owners. A poisoned mutex means that the state
        // may have been left half changed, so the index is not used to pick files.
        if (!reuse() && !mutex.poisoned()) {
            const ledger::NamedMutex::Guard guard = mutex.lock();
            std::uint64_t files = 0, bytes = 0;
            std::vector<support::Sha256Digest> own;
            state.index.for_each([&](const support::Sha256Digest& k, const IndexedEntry& e) {
                if (e.stamp >= kFirstOwnStamp) own.push_back(k);
            });
            for (const support::Sha256Digest& k : own) {
                if (files >= kSweepFiles || bytes >= kSweepBytes) break;
                const std::string n = per_owner_entry_name(k);
                UniqueFd f(::openat(owner.get(), n.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
                struct stat st {};
                if (!f.valid() || ::fstat(f.get(), &st) != 0 || !fs::is_private_file(st)) continue;
                const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
                const std::uint64_t allowed = kSweepBytes - bytes;
                // Same rule as in sweep_dead_owner_directories: the file is cut by what the budget
                // has left, and the remainder waits for a later owner.
                if (size > allowed) {
                    (void)::ftruncate(f.get(), static_cast<off_t>(size - allowed));
                    break;
                }
                if (::unlinkat(owner.get(), n.c_str(), 0) == 0) {
                    ++files;
                    bytes += size;
                }
            }
        }
        // If entries remain, the directory keeps its lock file, and once the handles close another
        // owner can claim it.
        const std::string name = epoch;
        (void)remove_empty_owner_directory(root.get(), name, owner.get(), lock);
    }
    // Without this the process would go on treating the epoch as live and skip its directory. The
    // flock still guards the directory until the handle closes.
    if (active) {
        ActiveOwners& a = active_owners();
        if (!a.mutex.poisoned()) {
            const ledger::NamedMutex::Guard guard = a.mutex.lock();
            a.epochs.erase(epoch);
        }
        active = false;
    }
}

// ---- Opening ----

namespace {

// The directory private_temporary_directory works on for these environment values: what a
// failure of it refers to.
std::string temporary_directory_named(const char* tmpdir) {
    if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
    return std::string(P_tmpdir) + "/tc-transcript-" + std::to_string(::geteuid());
}

// The directory tree of a cache whose configuration passed: `at` names the directory or
// file the failing step worked on.
status::Result<std::unique_ptr<PreparedFactsDiskCache>> open_cache_tree(
    std::unique_ptr<PreparedFactsDiskCache::Impl> impl, const DiskCacheConfig& config, std::string& at) {
    const bool reuse = config.compatibility.producer.has_value();
    // The two modes have separate roots, so sweeping in one cannot delete what the other keeps for
    // reuse.
    const char* root_name = reuse ? "tc-transcript-prepared-reuse" : "tc-transcript-prepared";
    const char* tmpdir = std::getenv("TMPDIR");
    at = temporary_directory_named(tmpdir);
    const TemporaryDirectory parent = RZ_TRY(private_temporary_directory(tmpdir, std::getenv("XDG_RUNTIME_DIR")));
    at = parent.path;

    UniqueFd parent_fd(::open(parent.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parent_fd.valid()) return disk_cache_error(errno);
    if (parent.checked) {
        struct stat st {};
        if (::fstat(parent_fd.get(), &st) != 0) return disk_cache_error(errno);
        // The directory was checked by its handle and is now opened again by path; a different
        // device or inode shows that the path was changed in between.
        if (!fs::is_private_directory(st) || fs::identity_of(st) != fs::Identity{parent.device, parent.inode})
            return incomplete("prepared facts cache namespace is not owner-private");
    }
    impl->root_path = parent.path == "/" ? std::string("/") + root_name : parent.path + "/" + root_name;
    impl->owner_path = impl->root_path + "/" + config.epoch;

    at = impl->root_path;
    if (::mkdirat(parent_fd.get(), root_name, 0700) != 0 && errno != EEXIST) return disk_cache_error(errno);
    struct stat st {};
    int err = 0;
    std::optional<UniqueFd> root = fs::open_checked_dir(parent_fd.get(), root_name, st, err);
    if (!root) return disk_cache_error(err);
    if (!fs::is_private_directory(st)) return incomplete("prepared facts cache namespace is not owner-private");
    impl->root = std::move(*root);

    // Lock files are made and locked in here before they move into their owner directory, so an
    // owner directory never shows an owner.lock that nobody has locked yet.
    at = impl->root_path + "/staging";
    if (::mkdirat(impl->root.get(), "staging", 0700) != 0 && errno != EEXIST) return disk_cache_error(errno);
    std::optional<UniqueFd> staging = fs::open_checked_dir(impl->root.get(), "staging", st, err);
    if (!staging) return disk_cache_error(err);
    if (!fs::is_private_directory(st))
        return incomplete("prepared facts cache staging directory is not owner-private");

    {
        ActiveOwners& a = active_owners();
        // Held until the epoch is in the live set. Other caches of this process need the same
        // mutex in is_reclaimable, so they cannot judge the new directory while it is half built.
        const ledger::NamedMutex::Guard guard = a.mutex.lock();
        const std::string staged = config.epoch + ".lock";
        at = impl->root_path + "/staging/" + staged;
        // O_EXCL makes the opening fail if a lock file for the same epoch is already staged.
        UniqueFd lock(
            ::openat(staging->get(), staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock.valid()) return disk_cache_error(errno);

        const int root_fd = impl->root.get();
        const char* epoch = config.epoch.c_str();
        bool created = false;
        UniqueFd owner;
        auto establish = [&]() -> status::Result<support::Unit> {
            if (::fchmod(lock.get(), 0600) != 0) return disk_cache_error(errno);
            if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return disk_cache_error(errno);
            at = impl->owner_path;
            if (::mkdirat(root_fd, epoch, 0700) != 0) return disk_cache_error(errno);
            // Set only after our own mkdirat succeeded: if the directory already existed, the
            // cleanup below must not remove it.
            created = true;
            std::optional<UniqueFd> dir = fs::open_checked_dir(root_fd, epoch, st, err);
            if (!dir) return disk_cache_error(err);
            owner = std::move(*dir);
            if (!fs::is_private_directory(st)) return incomplete("prepared facts cache directory is not owner-private");
            // A rename keeps the same file, so the handle and its flock stay valid, and the
            // directory gets its lock file already locked.
            if (::renameat(staging->get(), staged.c_str(), owner.get(), kOwnerLock) != 0)
                return disk_cache_error(errno);
            return support::Unit{};
        };
        status::Result<support::Unit> established = establish();
        if (!established.ok()) {
            // Undone from the inside out, because AT_REMOVEDIR needs an empty directory.
            // unlink_if_same_file limits the removal to the lock file made here.
            if (created) {
                if (owner.valid()) fs::unlink_if_same_file(owner.get(), kOwnerLock, lock.get());
                owner.reset();
                (void)::unlinkat(root_fd, epoch, AT_REMOVEDIR);
            }
            fs::unlink_if_same_file(staging->get(), staged.c_str(), lock.get());
            return std::move(established).error();
        }
        // st was last filled by open_checked_dir on the owner directory, inside establish; another
        // stat into it before this line would record the wrong identity.
        impl->owner_id = fs::identity_of(st);
        impl->owner = std::move(owner);
        impl->lock = std::move(lock);
        a.epochs.insert(config.epoch);
        impl->active = true;
    }

    // Runs after the active-owner guard has ended, since both paths lock that mutex, and after
    // impl->lock is set, since adoption writes the generation through it.
    if (reuse) {
        impl->adopt_dead_owner_directories(config.memory_capacity);
    } else {
        impl->sweep_dead_owner_directories();
    }
    return std::make_unique<PreparedFactsDiskCache>(std::move(impl));
}

}  // namespace

status::Result<std::unique_ptr<PreparedFactsDiskCache>> open_prepared_disk_cache(const DiskCacheConfig& config,
                                                                               std::string* refused_at) {
    if (!is_hex_epoch(config.epoch)) return incomplete("invalid prepared facts owner epoch");
    // Asks for room for the header and one payload byte at least; store relies on this when it
    // subtracts kHeaderBytes from the bound.
    if (config.byte_bound < kHeaderBytes + 1) return capacity_exhausted();

    auto impl = std::make_unique<PreparedFactsDiskCache::Impl>();
    impl->epoch = config.epoch;
    impl->bound = config.byte_bound;
    const CompatibilityInputs& ci = config.compatibility;
    const std::optional<std::string_view> producer =
        ci.producer ? std::optional<std::string_view>(*ci.producer) : std::nullopt;
    // The epoch goes into this digest, so it binds entries to a single owner. The reuse digest
    // below takes a fixed word in that place, so owners with the same inputs get the same digest
    // and can read each other's entries.
    impl->per_owner_digest =
        RZ_TRY(compatibility_digest(ci.engine, producer, ci.max_source_bytes, ci.max_entry_bytes, config.epoch));
    if (ci.producer)
        impl->reuse_digest =
            RZ_TRY(compatibility_digest(ci.engine, producer, ci.max_source_bytes, ci.max_entry_bytes, "engine"));

    std::string at;
    auto opened = open_cache_tree(std::move(impl), config, at);
    // For configuration errors at is still empty, since open_cache_tree is the one that fills it;
    // the variant below tells the two cases apart by that.
    if (!opened.ok() && refused_at != nullptr) *refused_at = std::move(at);
    return opened;
}

// A failure in the directory tree comes back as a successful result with a null cache and a
// refusal naming the path, so the caller must test for the cache itself.
status::Result<DiskCacheOpening> open_prepared_disk_cache_or_refusal(const DiskCacheConfig& config) {
    std::string at;
    auto opened = open_prepared_disk_cache(config, &at);
    if (opened.ok()) return DiskCacheOpening{std::move(opened).value(), std::nullopt};
    // Only the directory tree names a path: a configuration error fails the opening.
    if (at.empty()) return std::move(opened).error();
    return DiskCacheOpening{nullptr, DiskCacheRefusal{std::move(opened).error(), std::move(at)}};
}

// ---- Entries ----

PreparedFactsDiskCache::PreparedFactsDiskCache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PreparedFactsDiskCache::~PreparedFactsDiskCache() {
    try {
        impl_->shutdown();
    } catch (...) {
        // Dropping never fails; what is left on disk is swept by a later owner.
    }
}

const std::string& PreparedFactsDiskCache::owner_directory_path() const { return impl_->owner_path; }
bool PreparedFactsDiskCache::reuse_mode() const { return impl_->reuse(); }

status::Result<support::Unit> PreparedFactsDiskCache::check_cache_identity() const { return impl_->check_identity(); }

// load and store both take the name from here, so it must depend on nothing but the key, the two
// sizes and this cache's digests.
std::string PreparedFactsDiskCache::entry_file_name(const PreparedFactsKey& key, std::uint64_t size,
                                                    std::uint64_t accounted) const {
    const Impl& c = *impl_;
    if (!c.reuse()) return per_owner_entry_name(key.hashed_key_digest);
    return reuse_entry_name(key.hashed_key_digest, compatibility_prefix(c.bound_digest(key)), size, accounted);
}

// A file that is missing, altered or unreadable is a miss, not an error: its entry is removed so
// that it is not tried again. An error comes only from the identity check or from that removal. A
// hit refreshes the stamp and moves an adopted file into the owner directory.
status::Result<LoadResult> PreparedFactsDiskCache::load(const PreparedFactsKey& key, ReadCounters& counters) {
    Impl& c = *impl_;
    RZ_TRY(c.check_identity());
    const ledger::NamedMutex::Guard guard = c.mutex.lock();
    const IndexedEntry* found = c.state.index.find(key.hashed_key_digest);
    if (found == nullptr) return LoadResult{};
    // Copied because the stamp in the index is overwritten below, while the old one is still
    // needed to find the adopted directory.
    const IndexedEntry row = *found;
    const bool own = row.stamp >= kFirstOwnStamp;
    RZ_ASSERT(own || row.stamp < c.state.adopted.size(), "cached entry");
    const int dir = own ? c.owner.get() : c.state.adopted[row.stamp].dir.get();
    const std::string name = entry_file_name(key, row.size, row.accounted);

    auto read_checked = [&]() -> std::optional<PreparedFacts> {
        // Without O_NONBLOCK, opening a FIFO of this name would wait for a writer with the mutex
        // held.
        UniqueFd f(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!f.valid() || ::fstat(f.get(), &st) != 0 || !fs::is_private_file(st) ||
            static_cast<std::uint64_t>(st.st_size) != row.size)
            return std::nullopt;
        ++counters.files_opened;
        // Asks for one byte more than the row says, so a file that grew after fstat shows: at a
        // size of 500, 501 bytes arrive instead of 500. indexed_entry_read_size reports the same
        // figure.
        const std::uint64_t want = saturating_add(row.size, 1);
        std::string bytes(static_cast<std::size_t>(want), '\0');
        int error = 0;
        const std::uint64_t got = support::read_full(f.get(), bytes.data(), want, error);
        if (error != 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(got));
        counters.bytes_read = saturating_add(counters.bytes_read, got);
        std::optional<PreparedFacts> facts =
            read_entry_bytes(bytes, row.size, row.accounted, entry_digest(key.key_digest, c.bound_digest(key)));
        if (!facts) return std::nullopt;
        // What the record says it takes is not trusted: it is charged as this reader
        // measures it (a size past 64 bits makes the entry unreadable).
        facts = snapshot_records::price_prepared_facts(std::move(*facts));
        if (!facts) return std::nullopt;
        if (!own) {
            // indexed_entry_load_cost was answered from the row, which for an adopted entry came
            // from a file name; facts that measure larger than that would exceed what the caller
            // was told.
            if (facts->accounted > row.accounted) return std::nullopt;
            // Moves the file last, once its content has passed, and under the same name, so the
            // row's sizes still describe it.
            if (::renameat(dir, name.c_str(), c.owner.get(), name.c_str()) != 0) return std::nullopt;
        }
        return facts;
    };
    std::optional<PreparedFacts> facts = read_checked();
    if (!facts) {
        RZ_TRY(c.remove_entry(key.hashed_key_digest));
        return LoadResult{own ? LoadOutcome::own_entry_miss : LoadOutcome::miss, std::nullopt};
    }
    c.state.sequence += 1;
    ledger::TrackedTable<ledger::KeyDigest, IndexedEntry>& index = c.state.index;
    IndexedEntry* live = index.find(key.hashed_key_digest);
    RZ_ASSERT(live != nullptr, "cached entry");
    // One write does two things: it marks the entry as the latest used and, for an adopted one,
    // makes it own. A row with stamp 3 at sequence 12 becomes 13, which is above the limit of 8,
    // so the byte sums have to be moved below.
    live->stamp = c.state.sequence;
    if (!own) {
        AdoptedDirectory& d = c.state.adopted[row.stamp];
        c.state.adopted_bytes = saturating_sub(c.state.adopted_bytes, row.size);
        c.state.own_bytes = saturating_add(c.state.own_bytes, row.size);
        // The file left that directory in the middle of a listing, so the sweep must read it
        // again.
        if (d.listing.is_open()) d.changed = true;
        (void)c.enforce_budget(0);
    }
    // Cleaning is spread over hits and stores, 16 names at a time, so no single call pays for a
    // whole directory.
    c.sweep_adopted_directories(16);
    return LoadResult{LoadOutcome::hit, std::move(facts)};
}

// True means that the entry is on disk and indexed, also when it already was. False means that the
// charges or the budget declined, and an error that the payload exceeds the bound or the disk
// failed. The order is count, charge, write the payload in memory, make room on disk, write the
// file and then index it.
status::Result<bool> PreparedFactsDiskCache::store(const PreparedFactsKey& key, const PreparedFacts& facts,
                                                   EntryCharges& charges) {
    Impl& c = *impl_;
    RZ_TRY(c.check_identity());
    const ledger::NamedMutex::Guard guard = c.mutex.lock();
    if (const IndexedEntry* row = c.state.index.find(key.hashed_key_digest)) {
        if (row->stamp >= kFirstOwnStamp) return true;
        // An adopted copy gives way to the new entry; its bytes leave the sums first, so the key
        // is not counted twice.
        RZ_TRY(c.remove_entry(key.hashed_key_digest));
    }
    const std::uint64_t limit = c.bound - kHeaderBytes;
    // The first pass only counts, so the payload's size is known, and charge_payload can refuse
    // it, before memory for the text is taken.
    support::RecordCounter counter(limit);
    support::LimitedJsonWriter<support::RecordCounter> cw(counter, limit);
    if (!snapshot_records::count_prepared_facts(cw, facts).ok()) return capacity_exhausted();
    if (!charges.charge_payload(counter.count)) return false;
    std::optional<std::string> payload = snapshot_records::write_prepared_facts_payload(facts, counter.count);
    RZ_ASSERT(payload && payload->size() == counter.count, "a counted payload is written at its count");
    const std::uint64_t size = kHeaderBytes + payload->size();
    // Room is made before the file is written, so eviction comes before the disk fills further.
    // This also declines while an adopted directory is still unlisted.
    if (!RZ_TRY(c.enforce_budget(size))) return false;

    c.state.sequence += 1;
    const std::uint64_t stamp = c.state.sequence;
    const std::string tmp = temporary_name(stamp);
    const std::string name = entry_file_name(key, size, facts.accounted);
    const std::string header =
        encode_entry_header(make_entry_header(entry_digest(key.key_digest, c.bound_digest(key)), facts.accounted, *payload));
    auto write_file = [&]() -> status::Result<support::Unit> {
        UniqueFd f(::openat(c.owner.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f.valid()) return disk_cache_error(errno);
        if (::fchmod(f.get(), 0600) != 0) return disk_cache_error(errno);
        if (const int error = support::write_full(f.get(), header); error != 0) return disk_cache_error(error);
        if (const int error = support::write_full(f.get(), *payload); error != 0) return disk_cache_error(error);
        // Closed by hand because some file systems report a failed write only here; release keeps
        // the destructor from closing the descriptor a second time.
        if (::close(f.release()) != 0) return disk_cache_error(errno);
        // The entry appears under its final name only when complete. A crash before this leaves
        // just a temporary file, which the sweeps of later owners remove.
        if (::renameat(c.owner.get(), tmp.c_str(), c.owner.get(), name.c_str()) != 0) return disk_cache_error(errno);
        return support::Unit{};
    };
    if (status::Result<support::Unit> written = write_file(); !written.ok()) {
        (void)::unlinkat(c.owner.get(), tmp.c_str(), 0);
        return std::move(written).error();
    }
    // Asked after the file is in place, so a refusal has to unlink it under its final name. No
    // byte sum has been raised yet, so there is nothing else to undo.
    if (!charges.admit_index_growth(c.state.index.insert_cost(key.hashed_key_digest))) {
        (void)::unlinkat(c.owner.get(), name.c_str(), 0);
        return false;
    }
    c.state.own_bytes = saturating_add(c.state.own_bytes, size);
    c.state.stores += 1;
    c.state.bytes_stored = saturating_add(c.state.bytes_stored, size);
    // Grows the table to the size just admitted, so the insert that follows finds its slot ready
    // and cannot grow it further.
    c.state.index.reserve_slot(key.hashed_key_digest);
    c.state.index.insert(key.hashed_key_digest, IndexedEntry{size, facts.accounted, stamp});
    c.sweep_adopted_directories(16);
    return true;
}

status::Result<support::Unit> PreparedFactsDiskCache::remove(const PreparedFactsKey& key) {
    RZ_TRY(impl_->check_identity());
    const ledger::NamedMutex::Guard guard = impl_->mutex.lock();
    return impl_->remove_entry(key.hashed_key_digest);
}

// Returns a copy, since the row may be moved, restamped or evicted as soon as the mutex is
// released. The answers built on it can likewise be out of date by the time they are used.
std::optional<IndexedEntry> PreparedFactsDiskCache::indexed_entry(const PreparedFactsKey& key) const {
    const ledger::NamedMutex::Guard guard = impl_->mutex.lock();
    const IndexedEntry* row = impl_->state.index.find(key.hashed_key_digest);
    return row ? std::optional<IndexedEntry>(*row) : std::nullopt;
}

std::optional<std::uint64_t> PreparedFactsDiskCache::indexed_entry_load_cost(const PreparedFactsKey& key) const {
    const std::optional<IndexedEntry> row = indexed_entry(key);
    return row ? std::optional<std::uint64_t>(entry_load_cost(row->accounted, row->size)) : std::nullopt;
}

std::optional<std::uint64_t> PreparedFactsDiskCache::indexed_entry_read_size(const PreparedFactsKey& key) const {
    const std::optional<IndexedEntry> row = indexed_entry(key);
    return row ? std::optional<std::uint64_t>(saturating_add(row->size, 1)) : std::nullopt;
}

// An adopted entry answers false until a load has moved its file into the owner directory.
status::Result<bool> PreparedFactsDiskCache::entry_is_local(const PreparedFactsKey& key) const {
    RZ_TRY(impl_->check_identity());
    const std::optional<IndexedEntry> row = indexed_entry(key);
    return row.has_value() && row->stamp >= kFirstOwnStamp;
}

// The entry count includes adopted rows, while the byte figure covers own entries alone.
DiskStats PreparedFactsDiskCache::stats() const {
    const ledger::NamedMutex::Guard guard = impl_->mutex.lock();
    const DiskState& s = impl_->state;
    return DiskStats{s.index.size(), s.own_bytes, s.removals, s.stores, s.bytes_stored};
}

std::uint64_t PreparedFactsDiskCache::disk_usage() const {
    const ledger::NamedMutex::Guard guard = impl_->mutex.lock();
    // This is the memory charge of the index's slots, not the bytes of files on disk.
    return impl_->state.index.slot_charge();
}

std::uint64_t PreparedFactsDiskCache::adopted_directories() const {
    const ledger::NamedMutex::Guard guard = impl_->mutex.lock();
    // Counts slots, which remain after their directories have been swept empty and removed.
    return impl_->state.adopted.size();
}

// Adds up estimates taken from file names, capped at the bound; a completed sweep corrects them.
std::uint64_t PreparedFactsDiskCache::reclaim_bytes() const {
    const ledger::NamedMutex::Guard guard = impl_->mutex.lock();
    std::uint64_t r = 0;
    for (const AdoptedDirectory& d : impl_->state.adopted) r = saturating_add(r, d.reclaim);
    return r;
}

void PreparedFactsDiskCache::sweep_adopted(std::uint64_t budget) {
    const ledger::NamedMutex::Guard guard = impl_->mutex.lock();
    impl_->sweep_adopted_directories(budget);
}

}  // namespace rz::core::snapshot_prepared
