// The checkpoint store on disk: private directories, striped non-blocking locks, atomic
// checkpoint replacement, tree removal that follows no link, and the bounding sweep.
#include "core/scan/index/store.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/canonical_json/canonical_json.hpp"
#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/checkpoint/records.hpp"
#include "core/support/accounting.hpp"
#include "core/support/directory.hpp"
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
// A path that cannot be reached or made sets `error` to the system's error.
bool private_directory(const std::string& path, int& error) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = errno;
            return false;
        }
        for (std::size_t at = 1; at <= path.size(); ++at) {
            if (at != path.size() && path[at] != '/') continue;
            const std::string prefix = path.substr(0, at);
            if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
                error = errno;
                return false;
            }
        }
        if (::lstat(path.c_str(), &st) != 0) {
            error = errno;
            return false;
        }
    }
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// A directory of the state that is there and not private is silently not used; one that
// cannot be made at all (a home that is a file, or on a file system that takes no
// directories) is a failed write of the state, which the run reports.
bool private_directory(const CheckpointStore& store, const std::string& path) {
    int error = 0;
    if (private_directory(path, error)) return true;
    if (error != 0) store.write_failure->fail(path, support::OsError{error, "state directory cannot be created"});
    return false;
}

// An exclusive lock on the lock file, taken without waiting.
std::optional<UniqueFd> take_lock(const std::string& path) {
    auto fd = open_lock_file(path);
    if (!fd.ok()) return std::nullopt;
    if (support::retry_interrupted([&] { return ::flock(fd->get(), LOCK_EX | LOCK_NB); }) != 0) return std::nullopt;
    return std::move(*fd);
}

// A build lock held through another descriptor of this process (a source scanned ahead of
// its turn) is let go of when the run asked gives it up, and taken then.
std::optional<UniqueFd> take_build_lock(const CheckpointStore& store, std::string_view key, ScanRun& run) {
    auto lock = take_lock(build_lock_path(store, key));
    if (!lock && run.release_build_stripe(checkpoint_stripe(store, key)))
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
    out.checkpoint = LoadedCheckpoint{std::move(*record), identity_of(st), text.size(), scan_checkpoint::sip13_digest(text)};
    return out;
}

std::string stripe_lock_path(const CheckpointStore& store, std::string_view kind, std::string_view key) {
    char name[32];
    std::snprintf(name, sizeof name, "%.*s-%03x.lock", static_cast<int>(kind.size()), kind.data(),
                  checkpoint_stripe(store, key));
    return join(join(store.dir, "locks"), name);
}

void remove_tree_at(int parent_fd, const std::string& name, int depth);

// Removes what the directory open as `fd` holds, its entries at `depth`; closes `fd`.
void remove_dir_entries(int fd, int depth) {
    std::vector<std::string> names;
    {
        support::DirectoryEntries listing(fd);
        while (const char* e = listing.next()) {
            const std::string_view entry = e;
            if (entry != "." && entry != "..") names.emplace_back(entry);
        }
    }
    for (const std::string& entry : names) remove_tree_at(fd, entry, depth);
    ::close(fd);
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
    remove_dir_entries(fd, depth + 1);
    (void)::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

struct LockPair {
    std::optional<UniqueFd> build;
    UniqueFd record;
};

std::optional<LockPair> lock_checkpoint_pair(const CheckpointStore& store, std::string_view key,
                                             const std::optional<std::string>& held_key, ScanRun& run) {
    LockPair pair;
    if (!held_key || checkpoint_stripe(store, *held_key) != checkpoint_stripe(store, key)) {
        pair.build = take_build_lock(store, key, run);
        if (!pair.build) return std::nullopt;
    }
    auto record = take_lock(record_lock_path(store, key));
    if (!record) return std::nullopt;
    pair.record = std::move(*record);
    return pair;
}

// The entries of a directory, at most 4,096 read (an unreadable one counted); `complete`
// tells whether the directory holds no more.
std::vector<std::string> list_entries(int dir_fd, bool* complete = nullptr) {
    std::vector<std::string> out;
    if (complete != nullptr) *complete = false;
    // The descriptor is the run's, kept open across its sweeps: each listing reads it again
    // from its start.
    if (::lseek(dir_fd, 0, SEEK_SET) != 0) return out;
    support::DirectoryEntries listing(dir_fd);
    for (std::size_t seen = 0; seen < kMaxListedEntries; ++seen) {
        const char* e = listing.next();
        if (!e) break;
        out.emplace_back(e);
    }
    if (complete != nullptr) *complete = out.size() < kMaxListedEntries || listing.next() == nullptr;
    return out;
}

// The listing read straight from the directory opened here: the sweep sizes every index
// after every save that keeps one, so the few calls a listing of a shared descriptor adds
// are saved.
std::uint64_t index_dir_bytes(int dir_fd, const std::string& name) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t total = 0;
    {
        support::DirectoryEntries listing(fd);
        for (std::size_t seen = 0; seen < kMaxListedEntries; ++seen) {
            const char* e = listing.next();
            if (!e) break;
            const std::string_view entry = e;
            if (entry == "." || entry == "..") continue;
            struct stat st{};
            if (::fstatat(fd, e, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size < 0) continue;
            const auto size = static_cast<std::uint64_t>(st.st_size);
            total = total > ~size ? ~std::uint64_t{0} : total + size;
        }
    }
    ::close(fd);
    return total;
}

// Runs f(0) … f(n - 1) where the run spreads them. A read takes a microsecond or a few: they
// are handed out in runs, so that taking one costs less than it.
void spread_reads(ScanRun& run, std::size_t n, const std::function<void(std::size_t)>& f) {
    constexpr std::size_t kRun = 8;
    if (n > kRun) {
        run.spread((n + kRun - 1) / kRun, [&](std::size_t r) {
            for (std::size_t i = r * kRun; i < n && i < (r + 1) * kRun; ++i) f(i);
        });
        return;
    }
    for (std::size_t i = 0; i < n; ++i) f(i);
}

// ---- What the run knows of its state directory ----

// A directory time this close to the clock may yet be shared by a change made after the
// listing (file times advance by the kernel's coarse tick, or by whole seconds on a file
// system that keeps no fraction): such a listing is not kept, unless the directory's times
// are known to be fine.
constexpr std::int64_t kSettledListingNs = 100'000'000;
constexpr std::int64_t kSettledWholeSecondListingNs = 2'500'000'000;

// A time that could not be read is `known` false, its fields zero: every field is always set,
// so a comparison never reads a member of a time that was not taken.
struct DirTime {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    bool known = false;
};

DirTime dir_time(const std::string& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return DirTime{};
    return DirTime{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec, true};
}

bool same_time(const StateListing& l, const DirTime& t) {
    return l.device == t.device && l.inode == t.inode && l.mtime_sec == t.sec && l.mtime_nsec == t.nsec;
}

void set_time(StateListing& l, const DirTime& t) {
    l.device = t.device;
    l.inode = t.inode;
    l.mtime_sec = t.sec;
    l.mtime_nsec = t.nsec;
}

__int128 ns_between(std::int64_t sec0, std::int64_t nsec0, std::int64_t sec1, std::int64_t nsec1) {
    return (static_cast<__int128>(sec1) - sec0) * 1'000'000'000 + (nsec1 - nsec0);
}

// Whether a change made from now on takes a later time than `t`.
bool settled(const DirTime& t) {
    struct timespec now{};
    const std::int64_t settle = t.nsec == 0 ? kSettledWholeSecondListingNs : kSettledListingNs;
    return ::clock_gettime(CLOCK_REALTIME, &now) == 0 && ns_between(t.sec, t.nsec, now.tv_sec, now.tv_nsec) > settle;
}

// Half the coarse clock's tick: two times of a coarse clock lie at least a tick apart.
std::int64_t half_tick_ns() {
    static const std::int64_t half = [] {
        struct timespec res{};
        if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || res.tv_sec != 0) return std::int64_t{0};
        return static_cast<std::int64_t>(res.tv_nsec / 2);
    }();
    return half;
}

bool older(const ListedCheckpoint& a, const ListedCheckpoint& b) {
    if (a.mtime_sec != b.mtime_sec) return a.mtime_sec < b.mtime_sec;
    if (a.mtime_nsec != b.mtime_nsec) return a.mtime_nsec < b.mtime_nsec;
    return a.stem < b.stem;
}

// Puts the checkpoint at `at`, whose time changed, back in the sweep's order.
void reorder(StateListing& l, std::size_t at) {
    auto& c = l.checkpoints;
    const auto it = c.begin() + static_cast<std::ptrdiff_t>(at);
    const auto to = std::upper_bound(it + 1, c.end(), *it, older);
    if (to != it + 1) {
        std::rotate(it, it + 1, to);
        return;
    }
    const auto from = std::upper_bound(c.begin(), it, *it, older);
    std::rotate(from, it, it + 1);
}

std::ptrdiff_t find_checkpoint(const StateListing& l, std::string_view stem) {
    for (std::size_t i = 0; i < l.checkpoints.size(); ++i)
        if (l.checkpoints[i].stem == stem) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// A checkpoint the run wrote or touched, with its file's time.
void note_checkpoint(StateListing& l, std::string_view stem, std::int64_t sec, std::int64_t nsec, bool made) {
    const std::ptrdiff_t at = find_checkpoint(l, stem);
    if (at < 0) {
        if (!made) return;
        l.checkpoints.push_back(ListedCheckpoint{std::string(stem), sec, nsec});
        if (l.timed) reorder(l, l.checkpoints.size() - 1);
        return;
    }
    auto& c = l.checkpoints[static_cast<std::size_t>(at)];
    c.mtime_sec = sec;
    c.mtime_nsec = nsec;
    if (l.timed) reorder(l, static_cast<std::size_t>(at));
}

void forget_checkpoint(StateListing& l, std::string_view stem) {
    const std::ptrdiff_t at = find_checkpoint(l, stem);
    if (at >= 0) l.checkpoints.erase(l.checkpoints.begin() + at);
}

void forget_index(StateListing& l, std::string_view stem) {
    const auto it = std::find(l.index_keys.begin(), l.index_keys.end(), stem);
    if (it != l.index_keys.end()) l.index_keys.erase(it);
}

// Runs `change`, a change of the state directory by this run (an entry made, renamed or
// removed; it returns whether the directory changed), with the kept listing brought along:
// `edit` applies the change to it. The listing is dropped when the directory's time just
// before is not the one it holds (someone else changed the directory since), or when the
// time the change leaves could be shared by a later change of someone else's. The caller
// holds the watch's lock.
template <class Change, class Edit>
void own_change(const CheckpointStore& store, StateDirWatch& w, Change&& change, Edit&& edit) {
    std::optional<StateListing>& l = w.listing;
    const bool watching = l.has_value() || !w.fine_times.has_value();
    const DirTime before = watching ? dir_time(store.dir) : DirTime{};
    if (l && !(before.known && same_time(*l, before))) l.reset();
    const bool changed = change();
    if (!watching) return;
    const DirTime after = dir_time(store.dir);
    // A change this close after a read of the time took a time of its own, finer than the
    // clock's tick: a change after any later read will too.
    if (changed && before.known && after.known && !w.fine_times.has_value() && before.device == after.device &&
        before.inode == after.inode) {
        const __int128 moved = ns_between(before.sec, before.nsec, after.sec, after.nsec);
        if (moved > 0 && moved < half_tick_ns()) w.fine_times = true;
    }
    if (!l) return;
    if (changed) edit(*l);
    if (!l) return;  // the edit could not follow the change
    if (!after.known || l->entries > kMaxListedEntries || (!w.fine_times.value_or(false) && !settled(after))) {
        l.reset();
        return;
    }
    set_time(*l, after);
}

// The state directory's entries, listed anew; the listing is kept for the next sweeps when it
// saw every entry and its time cannot be shared by a change yet to come.
StateListing list_state_dir(StateDirWatch& w, int dir_fd, bool& keep) {
    StateListing out;
    keep = false;
    struct stat st{};
    const bool timed = ::fstat(dir_fd, &st) == 0;
    bool complete = false;
    const std::vector<std::string> names = list_entries(dir_fd, &complete);
    ++w.listings;
    out.entries = names.size();
    for (const std::string& name : names) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name == "..") continue;
        std::string stem = name.substr(0, dot);
        const std::string_view extension = std::string_view(name).substr(dot + 1);
        if (!support::is_valid_utf8(stem) || !support::is_valid_utf8(extension)) continue;
        if (extension == "idx") out.index_keys.push_back(std::move(stem));
        else if (extension == "json") out.checkpoints.push_back(ListedCheckpoint{std::move(stem)});
    }
    if (!timed || !complete) return out;
    const DirTime t{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_mtim.tv_sec,
                    st.st_mtim.tv_nsec, true};
    set_time(out, t);
    keep = w.fine_times.value_or(false) || settled(t);
    return out;
}

// Reads the time of each checkpoint; 1 marks one that is gone.
std::vector<std::uint8_t> read_times(ScanRun& run, int dir_fd, std::vector<ListedCheckpoint>& listed) {
    std::vector<std::uint8_t> gone(listed.size(), 0);
    spread_reads(run, listed.size(), [&](std::size_t i) {
        ListedCheckpoint& e = listed[i];
        struct stat st{};
        if (::fstatat(dir_fd, (e.stem + ".json").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            gone[i] = 1;
            return;
        }
        e.mtime_sec = st.st_mtim.tv_sec;
        e.mtime_nsec = st.st_mtim.tv_nsec;
    });
    return gone;
}

// Reads every checkpoint's time, drops those that are gone, and puts them in the sweep's order.
void time_checkpoints(ScanRun& run, int dir_fd, StateListing& l) {
    const std::vector<std::uint8_t> gone = read_times(run, dir_fd, l.checkpoints);
    std::size_t at = 0;
    for (std::size_t i = 0; i < l.checkpoints.size(); ++i)
        if (gone[i] == 0) {
            if (at != i) l.checkpoints[at] = std::move(l.checkpoints[i]);
            ++at;
        }
    l.checkpoints.resize(at);
    std::sort(l.checkpoints.begin(), l.checkpoints.end(), older);
    l.timed = true;
}

// The checkpoints of a sweep with their index sizes, timed and put in the sweep's order,
// those that are gone dropped.
void time_listed(ScanRun& run, int dir_fd, std::vector<ListedCheckpoint>& kept,
                 std::vector<std::uint64_t>& sizes) {
    const std::vector<std::uint8_t> gone = read_times(run, dir_fd, kept);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (gone[i] == 0) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return older(kept[a], kept[b]); });
    std::vector<ListedCheckpoint> timed;
    std::vector<std::uint64_t> timed_sizes;
    for (const std::size_t i : order) {
        timed.push_back(std::move(kept[i]));
        timed_sizes.push_back(sizes[i]);
    }
    kept = std::move(timed);
    sizes = std::move(timed_sizes);
}

// Makes the first `n` of a kept, timed list the `n` oldest as they lie now. Only a touch
// (a save that found its record on disk) moves a checkpoint's time without the directory's,
// and a touch only makes it newer: a kept time is never later than the file's, so the first
// checkpoint whose time is still the kept one is the oldest of those after it. False when a
// listed checkpoint is gone: the listing no longer holds.
bool confirm_oldest(int dir_fd, StateListing& l, std::size_t n) {
    for (std::size_t i = 0; i < n && i < l.checkpoints.size();) {
        ListedCheckpoint& e = l.checkpoints[i];
        struct stat st{};
        if (::fstatat(dir_fd, (e.stem + ".json").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (st.st_mtim.tv_sec == e.mtime_sec && st.st_mtim.tv_nsec == e.mtime_nsec) {
            ++i;
            continue;
        }
        e.mtime_sec = st.st_mtim.tv_sec;
        e.mtime_nsec = st.st_mtim.tv_nsec;
        reorder(l, i);
    }
    return true;
}

// Removes DIR/KEY.idx, the entries below it first, then the directory itself as the run's
// own change.
void remove_index_in(const CheckpointStore& store, int dir_fd, std::string_view key) {
    const std::string name = std::string(key) + ".idx";
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        remove_dir_entries(fd, 1);
    }
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    StateDirWatch& w = *store.watch;
    std::lock_guard<std::mutex> held(w.mutex);
    own_change(
        store, w, [&] { return ::unlinkat(dir_fd, name.c_str(), flags) == 0; },
        [&](StateListing& l) {
            forget_index(l, key);
            --l.entries;
        });
}

// Unlinks DIR/KEY.json and removes DIR/KEY.idx.
void remove_checkpoint_in(const CheckpointStore& store, int dir_fd, std::string_view key) {
    const std::string name = std::string(key) + ".json";
    StateDirWatch& w = *store.watch;
    // As a replaced one, the removed file is freed off this thread.
    const int removed = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    {
        std::lock_guard<std::mutex> held(w.mutex);
        own_change(
            store, w, [&] { return ::unlinkat(dir_fd, name.c_str(), 0) == 0; },
            [&](StateListing& l) {
                forget_checkpoint(l, key);
                --l.entries;
            });
    }
    w.replaced.release(removed);
    remove_index_in(store, dir_fd, key);
}

}  // namespace

ReplacedFiles::~ReplacedFiles() {
    {
        std::lock_guard<std::mutex> held(mutex_);
        ending_ = true;
    }
    more_.notify_one();
    if (thread_.joinable()) thread_.join();
    for (const int fd : held_) (void)::close(fd);
}

void ReplacedFiles::release(int fd) {
    if (fd < 0) return;
    {
        std::lock_guard<std::mutex> held(mutex_);
        if (held_.size() < kMaxHeld) {
            if (!thread_.joinable()) {
                try {
                    thread_ = std::thread([this] { run(); });
                    (void)::pthread_setname_np(thread_.native_handle(), "rz-state-free");
                } catch (const std::system_error&) {
                }
            }
            if (thread_.joinable()) {
                held_.push_back(fd);
                more_.notify_one();
                return;
            }
        }
    }
    (void)::close(fd);
}

void ReplacedFiles::run() {
    std::unique_lock<std::mutex> held(mutex_);
    for (;;) {
        more_.wait(held, [&] { return ending_ || !held_.empty(); });
        if (held_.empty()) return;
        std::vector<int> closing;
        closing.swap(held_);
        held.unlock();
        for (const int fd : closing) (void)::close(fd);
        held.lock();
    }
}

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

support::Result<std::string> checkpoint_compatibility_text(const CheckpointStore& store, const value::Value& binding) {
    std::vector<value::Member> members;
    members.emplace_back("version", value::Value::string(kCheckpointVersion));
    members.emplace_back("parser", value::Value::string(kCheckpointParser));
    members.emplace_back("producer", value::Value::string(store.producer));
    members.emplace_back("binding", binding);
    std::string text;
    RZ_TRY(canonical_json::write_canonical_json(value::Value::object(std::move(members)), text));
    return text;
}

support::Result<std::string> checkpoint_compatibility(const CheckpointStore& store, const value::Value& binding) {
    return support::sha256_hex(RZ_TRY(checkpoint_compatibility_text(store, binding)));
}

std::uint32_t checkpoint_stripe(std::string_view key) {
    const support::Sha256Digest d = support::sha256(key);
    return (static_cast<std::uint32_t>(d[0] & 3) << 8) | d[1];
}

std::uint32_t checkpoint_stripe(const CheckpointStore& store, std::string_view key) {
    StateDirWatch& w = *store.watch;
    std::lock_guard<std::mutex> held(w.stripes_mutex);
    const auto it = w.stripes.find(std::string(key));
    if (it != w.stripes.end()) return it->second;
    const std::uint32_t stripe = checkpoint_stripe(key);
    w.stripes.emplace(std::string(key), stripe);
    return stripe;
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

std::optional<UniqueFd> lock_checkpoint(const CheckpointStore& store, std::string_view key, ScanRun& run) {
    if (!usable_key(key)) return std::nullopt;
    if (!private_directory(store, store.dir) || !private_directory(store, join(store.dir, "locks")))
        return std::nullopt;
    auto lock = take_build_lock(store, key, run);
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
    if (!usable_key(key)) return false;
    const std::string path = checkpoint_index_path(store, key);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        StateDirWatch& w = *store.watch;
        std::lock_guard<std::mutex> held(w.mutex);
        own_change(
            store, w, [&] { return ::mkdir(path.c_str(), 0700) == 0; },
            [&](StateListing& l) {
                l.index_keys.emplace_back(key);
                ++l.entries;
            });
    }
    // Made above, or there already; a missing state directory is made here with its parents.
    return private_directory(store, path);
}

CheckpointLoad load_checkpoint(const CheckpointStore& store, std::string_view key, std::uint64_t read_limit,
                               bool remove_stale) {
    if (!usable_key(key)) return {};
    if (!private_directory(store, store.dir)) return {};
    FileRead read = read_checkpoint_file(store, key, read_limit);
    if (read.stale && remove_stale) remove_checkpoint(store, key);
    return CheckpointLoad{std::move(read.checkpoint), read.bytes_read, read.stale};
}

IoResult<CheckpointSave> save_checkpoint(const CheckpointStore& store, SourceRecord record, bool fresh_index,
                                         const LoadedCheckpoint* previous, std::uint64_t read_limit, ScanRun& run) {
    const std::string key = record.key;
    if (!usable_key(key) || store.write_failure->failed()) return CheckpointSave{};
    if (!private_directory(store, store.dir) || !private_directory(store, join(store.dir, "locks")))
        return CheckpointSave{};
    auto record_lock = take_lock(record_lock_path(store, key));
    if (!record_lock) return CheckpointSave{};

    const std::string path = checkpoint_path(store, key);
    CheckpointSave out;
    const std::optional<scan_checkpoint::IndexLayer> passed = record.file.index;
    // The record on disk already: the file stays, with this save's time, and the sweep
    // runs as after any save.
    const auto refresh_unchanged = [&](const std::optional<scan_checkpoint::IndexLayer>& kept) {
        out.index_kept = same_index_layer(kept, passed);
        if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) {
            // A touch leaves the directory as it was: the kept listing takes the file's new time.
            StateDirWatch& w = *store.watch;
            std::lock_guard<std::mutex> held(w.mutex);
            struct stat touched{};
            if (w.listing && ::lstat(path.c_str(), &touched) == 0)
                note_checkpoint(*w.listing, key, touched.st_mtim.tv_sec, touched.st_mtim.tv_nsec, false);
        }
        record_lock->reset();
        prune_checkpoints(store, fresh_index ? std::optional<std::string>(key) : std::nullopt, run);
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
    // A list kept as it was read, each id once in order, stays as it is: it is not taken apart.
    if (!merged->file.names.ascending() &&
        !std::is_sorted(merged->file.names.begin(), merged->file.names.end(), by_id))
        std::stable_sort(merged->file.names.begin(), merged->file.names.end(), by_id);
    if (reused && *merged == previous->record) return refresh_unchanged(merged->file.index);
    // The text grows by a layer at most over the one it replaces: written into room of that
    // size, it is not copied again and again as it grows.
    const std::size_t room = previous != nullptr ? previous->text_bytes + previous->text_bytes / 4 : 0;
    const std::string text = scan_checkpoint::write_source_record(*merged, room);
    if (text.size() > scan_checkpoint::kMaxCheckpointBytes) return out;
    // A merged record that comes out as the very bytes the file holds leaves the file where it
    // lies, as an unchanged one does: only its time is renewed.
    if (reused && text.size() == previous->text_bytes && scan_checkpoint::sip13_digest(text) == previous->text_digest)
        return refresh_unchanged(merged->file.index);

    static std::atomic<std::uint64_t> counter{0};
    const std::string temporary = join(store.dir, key + "." + std::to_string(::getpid()) + "." +
                                                      std::to_string(counter.fetch_add(1)) + ".tmp");
    // The temporary file and its rename are the run's own changes of the state directory:
    // the kept listing follows them.
    StateDirWatch& w = *store.watch;
    const auto fail = [&](support::OsError e) -> IoResult<CheckpointSave> {
        {
            std::lock_guard<std::mutex> held(w.mutex);
            own_change(
                store, w, [&] { return ::unlink(temporary.c_str()) == 0; }, [](StateListing& l) { --l.entries; });
        }
        store.write_failure->fail(path, e);
        return e;
    };
    std::optional<IoResult<UniqueFd>> made;
    {
        std::lock_guard<std::mutex> held(w.mutex);
        own_change(
            store, w,
            [&] {
                made.emplace(create_private_file(AT_FDCWD, temporary));
                return made->ok();
            },
            [](StateListing& l) { ++l.entries; });
    }
    auto& fd = *made;
    if (!fd.ok()) return fail(fd.error());
    auto written = write_index_range(fd->get(), 0, text);
    // A rename keeps the file's time: the checkpoint's time in the directory is the write's.
    struct stat wrote{};
    const bool wrote_time = written.ok() && ::fstat(fd->get(), &wrote) == 0;
    const int closed = ::close(fd->release());
    if (!written.ok()) return fail(support::OsError{written.error().code, "checkpoint write failed"});
    if (closed != 0) return fail(support::OsError{errno, "checkpoint write failed"});
    // The file this save replaces is freed off this thread (see `ReplacedFiles`).
    const int replaced =
        exists && S_ISREG(st.st_mode) ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    int renamed = 0;
    {
        std::lock_guard<std::mutex> held(w.mutex);
        own_change(
            store, w,
            [&] {
                renamed = ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
                return renamed == 0;
            },
            [&](StateListing& l) {
                --l.entries;  // the temporary name
                if (!wrote_time) {
                    w.listing.reset();
                    return;
                }
                const bool made_entry = find_checkpoint(l, key) < 0;
                if (made_entry) ++l.entries;
                note_checkpoint(l, key, wrote.st_mtim.tv_sec, wrote.st_mtim.tv_nsec, true);
            });
    }
    w.replaced.release(replaced);
    if (renamed != 0) return fail(support::OsError{renamed, "checkpoint rename failed"});

    out.index_kept = same_index_layer(merged->file.index, passed);
    record_lock->reset();
    prune_checkpoints(store, fresh_index ? std::optional<std::string>(key) : std::nullopt, run);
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
    const int dir_fd = ::open(store.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) {
        (void)::unlink(checkpoint_path(store, key).c_str());
        return;
    }
    UniqueFd owned(dir_fd);
    remove_checkpoint_in(store, dir_fd, key);
}

void remove_checkpoint_index(const CheckpointStore& store, std::string_view key) {
    if (!usable_key(key)) return;
    const int dir_fd = ::open(store.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    UniqueFd owned(dir_fd);
    remove_index_in(store, dir_fd, key);
}

void prune_checkpoints(const CheckpointStore& store, const std::optional<std::string>& held_key, ScanRun& run) {
    StateDirWatch& w = *store.watch;
    // The directory is opened only for a sweep that lists it or removes from it: after most
    // saves the kept listing, within the bounds, needs neither.
    UniqueFd owned;
    const auto open_dir = [&] {
        owned = UniqueFd(::open(store.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        return owned.valid();
    };

    // Decided under the watch's lock, carried out without it: taking a victim's locks may wait
    // for a scan ahead to give up its stripe, and that scan may remove its index.
    std::vector<std::string> victims;
    std::vector<ListedCheckpoint> kept;
    std::vector<std::string> index_keys;
    bool untimed = false;
    int dir_fd = -1;
    {
        std::lock_guard<std::mutex> held(w.mutex);
        // The listing kept from the run's last sweep, while the directory's time is still the
        // one that sweep or the run's own last change left; else the directory listed anew.
        StateListing scratch;
        StateListing* listed = nullptr;
        const auto list_anew = [&] {
            bool keep = false;
            w.listing.reset();
            scratch = list_state_dir(w, owned.get(), keep);
            if (keep) {
                w.listing = std::move(scratch);
                listed = &*w.listing;
            } else {
                listed = &scratch;
            }
        };
        if (w.listing) {
            const DirTime now = dir_time(store.dir);
            if (now.known && same_time(*w.listing, now) && (w.fine_times.value_or(false) || settled(now)))
                listed = &*w.listing;
        }
        // Within the bounds and without an index to account for, nothing is removed: the
        // times that order the removals are read only when some removal may follow.
        if (listed != nullptr && listed->checkpoints.size() <= kMaxCheckpoints && !held_key) return;
        if (!open_dir()) return;
        if (listed == nullptr) list_anew();
        if (listed->checkpoints.size() <= kMaxCheckpoints && !held_key) return;
        dir_fd = owned.get();
        // A sweep that accounts for the indexes walks every checkpoint in the order of its
        // time now: it reads them all again, unless no checkpoint is over the count. Then the
        // times order only the walk of the size rule, which removes nothing while the indexes
        // all fit together: they are read once the sizes show that they do not.
        bool fresh_times = false;
        if (held_key && listed->checkpoints.size() <= kMaxCheckpoints) {
            untimed = true;
        } else if (!listed->timed || held_key) {
            time_checkpoints(run, dir_fd, *listed);
            fresh_times = true;
        }
        const auto over = [&] {
            const std::size_t n = listed->checkpoints.size();
            return n > kMaxCheckpoints ? n - kMaxCheckpoints : 0;
        };
        if (over() != 0 && !fresh_times && !confirm_oldest(dir_fd, *listed, over())) {
            list_anew();
            time_checkpoints(run, dir_fd, *listed);
        }
        // The victims leave this sweep's list whether or not they can be removed; one whose
        // locks are held elsewhere stays on disk, and in the kept listing, for a later sweep.
        const auto& all = listed->checkpoints;
        const std::size_t n = over();
        for (std::size_t k = 0; k < n; ++k) victims.push_back(all[k].stem);
        if (held_key) {
            kept.assign(all.begin() + static_cast<std::ptrdiff_t>(n), all.end());
            index_keys = listed->index_keys;
        }
    }
    for (const std::string& stem : victims)
        if (auto locks = lock_checkpoint_pair(store, stem, held_key, run)) remove_checkpoint_in(store, dir_fd, stem);
    if (!held_key) return;

    // Looked up by stem: with hundreds of checkpoints and indexes, a scan of the list for
    // each index, after every save that keeps one, was a good part of the sweep.
    std::unordered_set<std::string_view> checkpointed;
    checkpointed.reserve(kept.size());
    for (const ListedCheckpoint& e : kept) checkpointed.insert(e.stem);
    for (const std::string& stem : index_keys) {
        if (checkpointed.contains(stem) || run.building_fresh_index(stem)) continue;
        if (auto locks = lock_checkpoint_pair(store, stem, held_key, run)) remove_index_in(store, dir_fd, stem);
    }

    // Every size is read before the walk: removing one index changes no other's size. The
    // listing, current as the directory's time shows, names every index there is: a
    // checkpoint without one has none to read, and counts 0.
    std::vector<std::uint64_t> sizes(kept.size(), 0);
    const std::unordered_set<std::string_view> indexed(index_keys.begin(), index_keys.end());
    std::vector<std::size_t> read;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (indexed.contains(kept[i].stem)) read.push_back(i);
    spread_reads(run, read.size(),
                 [&](std::size_t r) { sizes[read[r]] = index_dir_bytes(dir_fd, kept[read[r]].stem + ".idx"); });
    if (untimed) {
        std::uint64_t all = 0;
        for (const std::uint64_t size : sizes) all = support::saturating_add(all, size);
        if (all <= kMaxIndexBytes) return;
        time_listed(run, dir_fd, kept, sizes);
    }
    std::uint64_t total = 0;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        const std::uint64_t size = sizes[static_cast<std::size_t>(kept.rend() - it) - 1];
        const std::uint64_t t = total > ~size ? ~std::uint64_t{0} : total + size;
        if (t > kMaxIndexBytes) {
            if (auto locks = lock_checkpoint_pair(store, it->stem, held_key, run)) remove_index_in(store, dir_fd, it->stem);
        } else {
            total = t;
        }
    }
}

}  // namespace rz::core::scan_index
