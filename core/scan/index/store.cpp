// The checkpoint store on disk: private directories, striped non-blocking locks, atomic
// checkpoint replacement, tree removal that follows no link, and the bounding sweep.
#include "core/scan/index/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/canonical_json/canonical_json.hpp"
#include "core/scan/checkpoint/records.hpp"
#include "core/support/hash.hpp"
#include "core/support/platform.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::scan_index {

using support::UniqueFd;

namespace {

using scan_checkpoint::SourceRecord;
using support::Unit;

constexpr std::size_t kMaxListedEntries = 4'096;
constexpr int kMaxRemovalDepth = 16;

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// A key names files in the state directory: one that could name a path elsewhere is
// treated as having no checkpoint at all.
bool usable_key(std::string_view key) {
    return key.find('/') == std::string_view::npos && key.find('\0') == std::string_view::npos && key != "." &&
           key != "..";
}

std::string checkpoint_path(const CheckpointStore& store, std::string_view key) {
    return join(store.dir, std::string(key) + ".json");
}

// Creates the directory with its missing parents (0700 each), then accepts it only when
// the path itself, not followed, is a directory of the effective user without group or
// other permissions. A path that is already there has all its parents, so the creating
// walk (one call per component, for every scanned source) runs only for a missing one.
bool private_directory(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        for (std::size_t at = 1; at <= path.size(); ++at) {
            if (at != path.size() && path[at] != '/') continue;
            const std::string prefix = path.substr(0, at);
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
        if (::lstat(path.c_str(), &st) != 0) return false;
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// An exclusive lock on the lock file, taken without waiting.
std::optional<UniqueFd> take_lock(const std::string& path) {
    auto fd = open_index_file(path, true);
    if (!fd.ok()) return std::nullopt;
    if (support::retry_interrupted([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) != 0) return std::nullopt;
    return std::move(*fd);
}

// A build lock held through another descriptor of this process (a source scanned ahead of
// its turn) is let go of when the store's caller asks for it, and taken then.
std::optional<UniqueFd> take_build_lock(const CheckpointStore& store, std::string_view key) {
    auto lock = take_lock(build_lock_path(store, key));
    if (!lock && store.release_build_stripe && store.release_build_stripe(checkpoint_stripe(key)))
        lock = take_lock(build_lock_path(store, key));
    return lock;
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec),
                        static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

struct FileRead {
    std::optional<LoadedCheckpoint> checkpoint;
    std::uint64_t bytes_read = 0;
    bool stale = false;
};

FileRead read_checkpoint_file(const CheckpointStore& store, std::string_view key, std::uint64_t read_limit) {
    FileRead out;
    // Anything but a regular file of this user is no checkpoint; the open does not wait for
    // what the name holds (a FIFO would hold the scan there past its deadline).
    auto opened = support::open_regular_file_at(AT_FDCWD, checkpoint_path(store, key).c_str(), O_RDONLY | O_NOFOLLOW);
    if (!opened.ok()) return out;
    const UniqueFd fd = std::move(opened->fd);
    const struct stat& st = opened->status;
    if (st.st_uid != ::geteuid() || st.st_size < 0) return out;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > std::min(read_limit, scan_checkpoint::kMaxCheckpointBytes)) return out;
    // The size is bounded at 8 MiB before it sizes the buffer; a file that grew since the
    // fstat is read only up to that bound and then fails to parse.
    std::string text(static_cast<std::size_t>(size), '\0');
    int error = 0;
    const std::size_t done = static_cast<std::size_t>(support::read_full(fd.get(), text.data(), text.size(), error));
    if (error != 0) {
        out.bytes_read = done;
        return out;
    }
    text.resize(done);
    out.bytes_read = done;
    auto record = scan_checkpoint::read_source_record(text);
    if (!record.ok() || record->key != key) {
        out.stale = true;
        return out;
    }
    out.checkpoint = LoadedCheckpoint{std::move(*record), identity_of(st)};
    return out;
}

std::string stripe_lock_path(const CheckpointStore& store, std::string_view kind, std::string_view key) {
    char name[32];
    std::snprintf(name, sizeof name, "%.*s-%03x.lock", static_cast<int>(kind.size()), kind.data(),
                  checkpoint_stripe(key));
    return join(join(store.dir, "locks"), name);
}

// Removes a directory's entries and then the directory, entry by entry relative to open
// descriptors: a link anywhere below is unlinked, never followed.
void remove_tree_at(int parent_fd, const std::string& name, int depth) {
    struct stat st{};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        (void)::unlinkat(parent_fd, name.c_str(), 0);
        return;
    }
    if (depth >= kMaxRemovalDepth) return;
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(listing)) {
        const std::string entry = e->d_name;
        if (entry != "." && entry != "..") names.push_back(entry);
    }
    for (const std::string& entry : names) remove_tree_at(::dirfd(listing), entry, depth + 1);
    ::closedir(listing);
    (void)::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

struct LockPair {
    std::optional<UniqueFd> build;
    UniqueFd record;
};

std::optional<LockPair> lock_checkpoint_pair(const CheckpointStore& store, std::string_view key,
                                             const std::optional<std::string>& held_key) {
    LockPair pair;
    if (!held_key || checkpoint_stripe(*held_key) != checkpoint_stripe(key)) {
        pair.build = take_build_lock(store, key);
        if (!pair.build) return std::nullopt;
    }
    auto record = take_lock(record_lock_path(store, key));
    if (!record) return std::nullopt;
    pair.record = std::move(*record);
    return pair;
}

// The entries of a directory, at most 4,096 read (an unreadable one counted).
std::vector<std::string> list_entries(int dir_fd) {
    std::vector<std::string> out;
    const int fd = ::dup(dir_fd);
    if (fd < 0) return out;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return out;
    }
    ::rewinddir(listing);
    for (std::size_t seen = 0; seen < kMaxListedEntries; ++seen) {
        const dirent* e = ::readdir(listing);
        if (!e) break;
        out.emplace_back(e->d_name);
    }
    ::closedir(listing);
    return out;
}

std::uint64_t index_dir_bytes(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    UniqueFd owned(fd);
    std::uint64_t total = 0;
    for (const std::string& entry : list_entries(fd)) {
        if (entry == "." || entry == "..") continue;
        struct stat st{};
        if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size < 0) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        total = total > ~size ? ~std::uint64_t{0} : total + size;
    }
    return total;
}

}  // namespace

void StateWriteFailure::fail(std::string path, support::OsError error) {
    std::lock_guard lock(mutex_);
    if (first_) return;
    first_.emplace(std::move(path), std::move(error));
    failed_.store(true, std::memory_order_release);
}

std::optional<std::pair<std::string, support::OsError>> StateWriteFailure::first() const {
    std::lock_guard lock(mutex_);
    return first_;
}

std::optional<std::string> default_scan_state_dir() {
    auto home = support::home_directory();
    if (!home) return std::nullopt;
    return join(join(join(join(*home, ".torvane"), "tc-transcript"), "scan"), "stripes-1");
}

support::Result<std::string> checkpoint_compatibility(const CheckpointStore& store, const value::Value& binding) {
    std::vector<value::Member> members;
    members.emplace_back("version", value::Value::string(kCheckpointVersion));
    members.emplace_back("parser", value::Value::string(kCheckpointParser));
    members.emplace_back("producer", value::Value::string(store.producer));
    members.emplace_back("binding", binding);
    std::string text;
    RZ_TRY(canonical_json::write_canonical_json(value::Value::object(std::move(members)), text));
    return support::sha256_hex(text);
}

std::uint32_t checkpoint_stripe(std::string_view key) {
    const support::Sha256Digest d = support::sha256(key);
    return (static_cast<std::uint32_t>(d[0] & 3) << 8) | d[1];
}

std::string build_lock_path(const CheckpointStore& store, std::string_view key) {
    return stripe_lock_path(store, "build", key);
}

std::string record_lock_path(const CheckpointStore& store, std::string_view key) {
    return stripe_lock_path(store, "record", key);
}

std::string checkpoint_index_path(const CheckpointStore& store, std::string_view key) {
    return join(store.dir, std::string(key) + ".idx");
}

std::optional<UniqueFd> lock_checkpoint(const CheckpointStore& store, std::string_view key) {
    if (!usable_key(key)) return std::nullopt;
    if (!private_directory(store.dir) || !private_directory(join(store.dir, "locks"))) return std::nullopt;
    auto lock = take_build_lock(store, key);
    if (!lock) return std::nullopt;
    if (!make_checkpoint_index_dir(store, key)) return std::nullopt;
    return lock;
}

std::optional<FileIdentity> checkpoint_file_identity(const CheckpointStore& store, std::string_view key) {
    struct stat st{};
    if (!usable_key(key) || ::lstat(checkpoint_path(store, key).c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

bool make_checkpoint_index_dir(const CheckpointStore& store, std::string_view key) {
    return usable_key(key) && private_directory(checkpoint_index_path(store, key));
}

CheckpointLoad load_checkpoint(const CheckpointStore& store, std::string_view key, std::uint64_t read_limit,
                               bool remove_stale) {
    if (!usable_key(key)) return {};
    if (!private_directory(store.dir)) return {};
    FileRead read = read_checkpoint_file(store, key, read_limit);
    if (read.stale && remove_stale) remove_checkpoint(store, key);
    return CheckpointLoad{std::move(read.checkpoint), read.bytes_read, read.stale};
}

IoResult<CheckpointSave> save_checkpoint(const CheckpointStore& store, SourceRecord record, bool fresh_index,
                                         const LoadedCheckpoint* previous, std::uint64_t read_limit) {
    const std::string key = record.key;
    if (!usable_key(key) || store.write_failure->failed()) return CheckpointSave{};
    if (!private_directory(store.dir) || !private_directory(join(store.dir, "locks"))) return CheckpointSave{};
    auto record_lock = take_lock(record_lock_path(store, key));
    if (!record_lock) return CheckpointSave{};

    const std::string path = checkpoint_path(store, key);
    CheckpointSave out;
    const std::optional<scan_checkpoint::IndexLayer> passed = record.file.index;
    // The record on disk already: the file stays, with this save's time, and the sweep
    // runs as after any save.
    const auto refresh_unchanged = [&](const std::optional<scan_checkpoint::IndexLayer>& kept) {
        out.index_kept = same_index_layer(kept, passed);
        (void)::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        record_lock->reset();
        prune_checkpoints(store, fresh_index ? std::optional<std::string>(key) : std::nullopt);
        return IoResult<CheckpointSave>(out);
    };
    std::optional<SourceRecord> stored;
    bool reused = false;
    struct stat st{};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && previous && identity_of(st) == previous->identity) {
        if (merge_keeps_stored(previous->record, record, fresh_index)) return refresh_unchanged(previous->record.file.index);
        stored = previous->record;
        reused = true;
    } else {
        FileRead read = read_checkpoint_file(store, key, read_limit);
        out.bytes_read = read.bytes_read;
        if (exists && !read.checkpoint && !read.stale) return out;
        if (read.checkpoint) stored = std::move(read.checkpoint->record);
    }

    auto merged = merge_checkpoint_records(std::move(stored), reused, std::move(record), fresh_index);
    if (!merged) return out;
    // Producers collect tool names in hash order; the stored order is fixed so that the
    // same state always gives the same checkpoint bytes.
    const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(merged->file.names.begin(), merged->file.names.end(), by_id))
        std::stable_sort(merged->file.names.begin(), merged->file.names.end(), by_id);
    if (reused && *merged == previous->record) return refresh_unchanged(merged->file.index);
    const std::string text = scan_checkpoint::write_source_record(*merged);
    if (text.size() > scan_checkpoint::kMaxCheckpointBytes) return out;

    static std::atomic<std::uint64_t> counter{0};
    const std::string temporary = join(store.dir, key + "." + std::to_string(::getpid()) + "." +
                                                      std::to_string(counter.fetch_add(1)) + ".tmp");
    const auto fail = [&](support::OsError e) -> IoResult<CheckpointSave> {
        (void)::unlink(temporary.c_str());
        store.write_failure->fail(path, e);
        return e;
    };
    auto fd = create_private_file(AT_FDCWD, temporary);
    if (!fd.ok()) return fail(fd.error());
    auto written = write_index_range(fd->get(), 0, text);
    const int closed = ::close(fd->release());
    if (!written.ok()) return fail(support::OsError{written.error().code, "checkpoint write failed"});
    if (closed != 0) return fail(support::OsError{errno, "checkpoint write failed"});
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(support::OsError{errno, "checkpoint rename failed"});

    out.index_kept = same_index_layer(merged->file.index, passed);
    record_lock->reset();
    prune_checkpoints(store, fresh_index ? std::optional<std::string>(key) : std::nullopt);
    return out;
}

namespace {

bool entry_present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool checkpoint_present(const CheckpointStore& store, std::string_view key) {
    return usable_key(key) && entry_present(checkpoint_path(store, key));
}

bool checkpoint_index_present(const CheckpointStore& store, std::string_view key) {
    return usable_key(key) && entry_present(checkpoint_index_path(store, key));
}

void remove_checkpoint(const CheckpointStore& store, std::string_view key) {
    if (!usable_key(key)) return;
    (void)::unlink(checkpoint_path(store, key).c_str());
    remove_checkpoint_index(store, key);
}

void remove_checkpoint_index(const CheckpointStore& store, std::string_view key) {
    if (!usable_key(key)) return;
    const int dir_fd = ::open(store.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    UniqueFd owned(dir_fd);
    remove_tree_at(dir_fd, std::string(key) + ".idx", 0);
}

namespace {

// A directory time this close to the clock may yet be shared by a change made after the
// listing (file times advance by the kernel's coarse tick, or by whole seconds on a file
// system that keeps no fraction): such a listing is not kept.
constexpr std::int64_t kSettledListingNs = 100'000'000;
constexpr std::int64_t kSettledWholeSecondListingNs = 2'500'000'000;

// The keys an entry of the state directory names, by kind.
void classify_entries(const std::vector<std::string>& names, StateListing& out) {
    for (const std::string& name : names) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name == "..") continue;
        std::string stem = name.substr(0, dot);
        const std::string_view extension = std::string_view(name).substr(dot + 1);
        if (!support::is_valid_utf8(stem) || !support::is_valid_utf8(extension)) continue;
        if (extension == "idx") out.index_keys.push_back(std::move(stem));
        else if (extension == "json") out.checkpoints.push_back(std::move(stem));
    }
}

// The state directory's entries, listed again only when its time moved since the run's
// last listing.
const StateListing& state_listing(const CheckpointStore& store, int dir_fd, StateListing& fresh) {
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) {
        store.listing.reset();
        classify_entries(list_entries(dir_fd), fresh);
        return fresh;
    }
    const auto& l = store.listing;
    if (l && l->device == static_cast<std::uint64_t>(st.st_dev) && l->inode == static_cast<std::uint64_t>(st.st_ino) &&
        l->mtime_sec == st.st_mtim.tv_sec && l->mtime_nsec == st.st_mtim.tv_nsec)
        return *l;
    classify_entries(list_entries(dir_fd), fresh);
    struct timespec now {};
    const std::int64_t settle = st.st_mtim.tv_nsec == 0 ? kSettledWholeSecondListingNs : kSettledListingNs;
    const bool settled =
        ::clock_gettime(CLOCK_REALTIME, &now) == 0 &&
        (static_cast<__int128>(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 + (now.tv_nsec - st.st_mtim.tv_nsec) >
            settle;
    if (!settled) {
        store.listing.reset();
        return fresh;
    }
    fresh.device = static_cast<std::uint64_t>(st.st_dev);
    fresh.inode = static_cast<std::uint64_t>(st.st_ino);
    fresh.mtime_sec = st.st_mtim.tv_sec;
    fresh.mtime_nsec = st.st_mtim.tv_nsec;
    store.listing = std::move(fresh);
    return *store.listing;
}

}  // namespace

void prune_checkpoints(const CheckpointStore& store, const std::optional<std::string>& held_key) {
    const int dir_fd = ::open(store.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    UniqueFd owned(dir_fd);

    struct Entry {
        std::int64_t sec = 0;
        std::int64_t nsec = 0;
        std::string stem;
    };
    StateListing fresh;
    const StateListing& listed = state_listing(store, dir_fd, fresh);
    // Within the bounds and without an index to account for, nothing is removed: the
    // times that order the removals are read only when some removal may follow.
    if (listed.checkpoints.size() <= kMaxCheckpoints && !held_key) return;
    std::vector<Entry> checkpoints;
    checkpoints.reserve(listed.checkpoints.size());
    for (const std::string& stem : listed.checkpoints) checkpoints.push_back(Entry{0, 0, stem});
    const std::vector<std::string> index_keys = listed.index_keys;
    std::erase_if(checkpoints, [&](Entry& e) {
        struct stat st{};
        if (::fstatat(dir_fd, (e.stem + ".json").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
        e.sec = st.st_mtim.tv_sec;
        e.nsec = st.st_mtim.tv_nsec;
        return false;
    });
    const auto older = [](const Entry& a, const Entry& b) {
        if (a.sec != b.sec) return a.sec < b.sec;
        if (a.nsec != b.nsec) return a.nsec < b.nsec;
        return a.stem < b.stem;
    };
    std::sort(checkpoints.begin(), checkpoints.end(), older);

    if (checkpoints.size() > kMaxCheckpoints) {
        const std::size_t victims = checkpoints.size() - kMaxCheckpoints;
        for (std::size_t k = 0; k < victims; ++k) {
            if (auto locks = lock_checkpoint_pair(store, checkpoints[k].stem, held_key)) {
                remove_checkpoint(store, checkpoints[k].stem);
            }
        }
        checkpoints.erase(checkpoints.begin(), checkpoints.begin() + static_cast<std::ptrdiff_t>(victims));
    }
    if (!held_key) return;

    for (const std::string& stem : index_keys) {
        const bool has_checkpoint =
            std::any_of(checkpoints.begin(), checkpoints.end(), [&](const Entry& e) { return e.stem == stem; });
        if (has_checkpoint || (store.building_fresh_index && store.building_fresh_index(stem))) continue;
        if (auto locks = lock_checkpoint_pair(store, stem, held_key)) remove_checkpoint_index(store, stem);
    }

    std::uint64_t total = 0;
    for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
        const std::uint64_t size = index_dir_bytes(dir_fd, it->stem + ".idx");
        const std::uint64_t t = total > ~size ? ~std::uint64_t{0} : total + size;
        if (t > kMaxIndexBytes) {
            if (auto locks = lock_checkpoint_pair(store, it->stem, held_key)) remove_checkpoint_index(store, it->stem);
        } else {
            total = t;
        }
    }
}

}  // namespace rz::core::scan_index
