// Directory listings, private-mode checks, opens and same-file tests relative to open
// handles, so that the disk cache never follows a link.
#include "core/snapshot/prepared/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rz::core::snapshot_prepared::fs {

using support::UniqueFd;

std::optional<Listing> Listing::of(int dir_fd, int& error) {
    // Opening "." creates a separate read position, so the listing starts at the first entry and
    // neither moves nor closes dir_fd. A duplicated descriptor would share its position.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    return adopt(UniqueFd(fd), error);
}

std::optional<Listing> Listing::adopt(UniqueFd fd, int& error) {
    // On failure the descriptor still belongs to fd, which closes it on return.
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
        error = errno;
        return std::nullopt;
    }
    (void)fd.release();  // the stream owns the descriptor now
    Listing l;
    l.dir_ = dir;
    return l;
}

std::optional<std::string> Listing::next() {
    if (dir_ == nullptr) return std::nullopt;
    for (;;) {
        // A null from readdir means either the end or an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(dir_);
        if (e == nullptr) {
            error_ = errno;
            return std::nullopt;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        return std::string(e->d_name);
    }
}

void Listing::close() {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = nullptr;
}

bool is_private_directory(const struct stat& st) {
    // The mask includes the set-id and sticky bits, so a directory with mode 02700 is refused as
    // well.
    return S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700 && st.st_uid == ::geteuid();
}

bool is_private_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == 0600 && st.st_uid == ::geteuid();
}

std::optional<UniqueFd> open_checked_dir(int parent_fd, const char* name, struct stat& st, int& error) {
    // A symbolic link as the name makes the open fail. The status is read from the opened handle,
    // so it describes that directory even if the name is replaced afterwards.
    UniqueFd fd(::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        error = errno;
        return std::nullopt;
    }
    return fd;
}

bool names_same_file(int dir_fd, const char* name, const Identity& id) {
    // A link is examined as itself, so a link pointing to the file does not match. A failed
    // lookup, such as a missing name, counts as no match.
    struct stat st {};
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(st) == id;
}

bool names_same_file(int dir_fd, const char* name, int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && names_same_file(dir_fd, name, identity_of(st));
}

void unlink_if_same_file(int dir_fd, const char* name, int fd) {
    if (names_same_file(dir_fd, name, fd)) (void)::unlinkat(dir_fd, name, 0);
}

}  // namespace rz::core::snapshot_prepared::fs
