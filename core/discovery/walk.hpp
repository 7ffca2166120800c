// Read-only directory listing and the depth-first walk every transcript source uses:
// never follows a link into a directory, keeps no more than one directory open, and
// turns every unreadable place into "nothing there".
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace rz::core::discovery {

// An open directory listing. Finished once its end was reached; the handle is released then.
class DirListing {
public:
    // Opens following links (a root given by the caller).
    static std::optional<DirListing> open(std::string_view path);
    // Opens only a real directory, never through a symbolic link.
    static std::optional<DirListing> open_no_follow(std::string_view path);

    DirListing(DirListing&& other) noexcept
        : dir_(std::exchange(other.dir_, nullptr)), finished_(other.finished_) {}
    DirListing& operator=(DirListing&& other) noexcept;
    DirListing(const DirListing&) = delete;
    DirListing& operator=(const DirListing&) = delete;
    ~DirListing();

    bool finished() const { return finished_; }
    int fd() const;

private:
    explicit DirListing(DIR* dir) : dir_(dir) {}
    friend struct DirEntryAccess;
    DIR* dir_ = nullptr;
    bool finished_ = false;
};

// A test's stand-in for refusals the process would not meet (it runs as root, which reads
// past file modes): called with the path of every listing about to be opened, it returns
// an errno to fail that open with, or 0 to let it go on (it may change the tree first).
// None is set outside tests.
using ListingOpenSeam = int (*)(const char* path);
void set_listing_open_seam(ListingOpenSeam seam);

enum class EntryType : unsigned char { unknown, directory, regular, symlink, other };

// One listed entry; `name` stays valid until the next call on the same listing.
struct DirEntry {
    std::string_view name;
    EntryType type;  // as the listing reports it; unknown when it reports none
};

// The next readable entry, skipping "." and ".." and entries whose reading fails; none
// at the end (and on every later call).
std::optional<DirEntry> next_discovery_dir_entry(DirListing& listing);

// As next_discovery_dir_entry, for a reader that must not take a failed read for the end:
// the first read that fails ends the listing with its errno in `error` (0 at the end).
std::optional<DirEntry> read_dir_entry(DirListing& listing, int& error);

// The entry's own type, never following a link: the listing's report, else a status
// query relative to the open directory. None when it cannot be found.
std::optional<EntryType> entry_type(const DirListing& listing, const DirEntry& entry);

// The status of a listed entry, following links, queried relative to the open directory
// (no walk of the whole path again). False when it cannot be read.
bool stat_entry(const DirListing& listing, const DirEntry& entry, struct stat& st);

// Modification time as float seconds since the epoch, negative before it.
double mtime_seconds(const struct stat& st);

// True and fills `st` when the path's status can be read following links.
bool stat_path(std::string_view path, struct stat& st);

namespace detail {
using WalkVisit = void (*)(void* ctx, const std::string& path, std::string_view name);
void walk_tree(std::string_view root, void* ctx, WalkVisit visit);
}  // namespace detail

// Walks `root` depth-first in listing order and calls `visit(path, name)` for every entry
// that is not a directory (links included, whatever they point to). A directory is
// walked before the next entry of its parent. The root is opened following links; a root
// that is not a directory contributes nothing. `path` is valid during the call only.
template <class Visit>
void walk_tree(std::string_view root, Visit&& visit) {
    using V = std::remove_reference_t<Visit>;
    detail::walk_tree(root, const_cast<void*>(static_cast<const void*>(&visit)),
                      [](void* ctx, const std::string& path, std::string_view name) {
                          (*static_cast<V*>(ctx))(path, name);
                      });
}

}  // namespace rz::core::discovery
