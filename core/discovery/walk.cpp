// Directory listing and the bounded depth-first walk: the walk keeps its own stack of
// listed directories (never recursion) and closes each directory once it is listed.
#include "core/discovery/walk.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "core/discovery/path.hpp"
#include "core/support/assert.hpp"

namespace rz::core::discovery {

namespace {

// Paths holding a NUL byte cannot name a file; they must not be cut short silently.
bool to_c_path(std::string_view path, std::string& out) {
    if (path.find('\0') != std::string_view::npos) return false;
    out.assign(path);
    return true;
}

EntryType from_d_type(unsigned char t) {
    switch (t) {
        case DT_DIR: return EntryType::directory;
        case DT_REG: return EntryType::regular;
        case DT_LNK: return EntryType::symlink;
        case DT_UNKNOWN: return EntryType::unknown;
        default: return EntryType::other;
    }
}

EntryType from_mode(mode_t m) {
    if (S_ISDIR(m)) return EntryType::directory;
    if (S_ISREG(m)) return EntryType::regular;
    if (S_ISLNK(m)) return EntryType::symlink;
    return EntryType::other;
}

// A listing error is usually sticky; give up on the directory after this many in a row
// instead of asking forever.
constexpr int kMaxConsecutiveEntryErrors = 16;

std::atomic<ListingOpenSeam> listing_open_seam{nullptr};

// The seam's verdict on an open of `path`: false (errno set) when it refuses it.
bool seam_allows_open(const char* path) {
    const ListingOpenSeam seam = listing_open_seam.load(std::memory_order_acquire);
    if (seam == nullptr) return true;
    const int refused = seam(path);
    if (refused == 0) return true;
    errno = refused;
    return false;
}

}  // namespace

void set_listing_open_seam(ListingOpenSeam seam) { listing_open_seam.store(seam, std::memory_order_release); }

struct DirEntryAccess {
    static DIR* dir(const DirListing& l) { return l.dir_; }
    static void finish(DirListing& l) {
        if (l.dir_) closedir(l.dir_);
        l.dir_ = nullptr;
        l.finished_ = true;
    }
    static DirListing make(DIR* d) { return DirListing(d); }
};

std::optional<DirListing> DirListing::open(std::string_view path) {
    std::string p;
    if (!to_c_path(path, p) || !seam_allows_open(p.c_str())) return std::nullopt;
    DIR* d = opendir(p.c_str());
    if (!d) return std::nullopt;
    return DirEntryAccess::make(d);
}

std::optional<DirListing> DirListing::open_no_follow(std::string_view path) {
    std::string p;
    if (!to_c_path(path, p) || !seam_allows_open(p.c_str())) return std::nullopt;
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return std::nullopt;
    }
    return DirEntryAccess::make(d);
}

DirListing& DirListing::operator=(DirListing&& other) noexcept {
    if (this != &other) {
        if (dir_) closedir(dir_);
        dir_ = std::exchange(other.dir_, nullptr);
        finished_ = other.finished_;
    }
    return *this;
}

DirListing::~DirListing() {
    if (dir_) closedir(dir_);
}

int DirListing::fd() const { return dir_ ? dirfd(dir_) : -1; }

std::optional<DirEntry> next_discovery_dir_entry(DirListing& listing) {
    DIR* d = DirEntryAccess::dir(listing);
    if (listing.finished() || !d) return std::nullopt;
    int errors = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) {
            if (errno != 0 && ++errors < kMaxConsecutiveEntryErrors) continue;
            DirEntryAccess::finish(listing);
            return std::nullopt;
        }
        errors = 0;
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        return DirEntry{name, from_d_type(e->d_type)};
    }
}

std::optional<DirEntry> read_dir_entry(DirListing& listing, int& error) {
    error = 0;
    DIR* d = DirEntryAccess::dir(listing);
    if (listing.finished() || !d) return std::nullopt;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(d);
        if (!e) {
            error = errno;
            DirEntryAccess::finish(listing);
            return std::nullopt;
        }
        std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        return DirEntry{name, from_d_type(e->d_type)};
    }
}

std::optional<EntryType> entry_type(const DirListing& listing, const DirEntry& entry) {
    if (entry.type != EntryType::unknown) return entry.type;
    int fd = listing.fd();
    if (fd < 0) return std::nullopt;
    std::string name(entry.name);
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return from_mode(st.st_mode);
}

bool stat_entry(const DirListing& listing, const DirEntry& entry, struct stat& st) {
    const int fd = listing.fd();
    if (fd < 0) return false;
    // A listed name ends at its NUL in the listing's own buffer, which holds it until the next read.
    return fstatat(fd, entry.name.data(), &st, 0) == 0;
}

double mtime_seconds(const struct stat& st) {
    std::int64_t sec = st.st_mtim.tv_sec;
    std::int64_t nsec = st.st_mtim.tv_nsec;
    if (sec <= 0 && sec != INT64_MIN && nsec > -1'000'000'000 && nsec < 0) {
        sec -= 1;
        nsec += 1'000'000'000;
    }
    RZ_ASSERT(nsec >= 0 && nsec <= 999'999'999, "filesystem records a modification time");
    if (sec >= 0) return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9;
    // Before the epoch: the distance back from it, so 0.1 s before reads -0.1 exactly.
    std::uint64_t back_sec;
    std::int64_t back_nsec;
    if (nsec == 0) {
        back_sec = 0 - static_cast<std::uint64_t>(sec);
        back_nsec = 0;
    } else {
        back_sec = 0 - static_cast<std::uint64_t>(sec + 1);
        back_nsec = 1'000'000'000 - nsec;
    }
    return -(static_cast<double>(back_sec) + static_cast<double>(back_nsec) * 1e-9);
}

bool stat_path(std::string_view path, struct stat& st) {
    std::string p;
    if (!to_c_path(path, p)) return false;
    return ::stat(p.c_str(), &st) == 0;
}

namespace detail {

namespace {

// One listed directory on the walk's stack. Names live in one buffer per frame; frames
// are reused between directories so a walk allocates little once it is under way.
struct Frame {
    std::string dir;
    std::string names;
    struct Item {
        std::uint32_t offset;
        std::uint32_t size;
        bool is_dir;
    };
    std::vector<Item> items;
    std::size_t next = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Lists a directory into frame `at`, unless it is one of the frames below it: a bind
// mount can make a directory its own descendant, and walking that would never end.
bool list_into(std::vector<Frame>& stack, std::size_t at, std::optional<DirListing> listing) {
    Frame& f = stack[at];
    f.names.clear();
    f.items.clear();
    f.next = 0;
    if (!listing) return false;
    struct stat st;
    if (fstat(listing->fd(), &st) != 0) return false;
    for (std::size_t i = 0; i < at; ++i)
        if (stack[i].dev == st.st_dev && stack[i].ino == st.st_ino) return false;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    while (auto e = next_discovery_dir_entry(*listing)) {
        auto t = entry_type(*listing, *e);
        if (!t) continue;
        if (f.names.size() + e->name.size() > UINT32_MAX) break;
        f.items.push_back(Frame::Item{static_cast<std::uint32_t>(f.names.size()),
                                      static_cast<std::uint32_t>(e->name.size()),
                                      *t == EntryType::directory});
        f.names.append(e->name);
    }
    return true;
}

}  // namespace

void walk_tree(std::string_view root, void* ctx, WalkVisit visit) {
    std::vector<Frame> stack(1);
    std::size_t depth = 0;
    stack[0].dir.assign(root);
    if (!list_into(stack, 0, DirListing::open(root))) return;
    std::string path;
    for (;;) {
        Frame& top = stack[depth];
        if (top.next == top.items.size()) {
            if (depth == 0) return;
            --depth;
            continue;
        }
        const Frame::Item item = top.items[top.next++];
        std::string_view name(top.names.data() + item.offset, item.size);
        path.clear();
        append_path(path, top.dir, name);
        if (!item.is_dir) {
            visit(ctx, path, name);
            continue;
        }
        if (depth + 1 == stack.size()) stack.emplace_back();
        stack[depth + 1].dir = path;  // emplace_back may have moved `top`; not used after this
        if (list_into(stack, depth + 1, DirListing::open_no_follow(path))) ++depth;
    }
}

}  // namespace detail

}  // namespace rz::core::discovery
