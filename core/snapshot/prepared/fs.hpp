// The file-system steps of the disk cache, all relative to open directory handles and none
// following a symbolic link.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/support/platform.hpp"

namespace rz::core::snapshot_prepared::fs {

// A directory listing closed at the end of its scope.
class Listing {
public:
    Listing() = default;
    ~Listing() { close(); }
    Listing(Listing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)), error_(o.error_) {}
    Listing& operator=(Listing&& o) noexcept {
        if (this != &o) {
            close();
            dir_ = std::exchange(o.dir_, nullptr);
            error_ = o.error_;
        }
        return *this;
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // A fresh listing of an open directory (its own handle on "."); errno on failure.
    static std::optional<Listing> of(int dir_fd, int& error);
    // A listing that takes over an open directory descriptor.
    static std::optional<Listing> adopt(support::UniqueFd fd, int& error);
    bool is_open() const { return dir_ != nullptr; }
    // The next name other than "." and ".."; none at the end, with error() set when the
    // listing ended on an error.
    std::optional<std::string> next();
    int error() const { return error_; }
    void close();

private:
    DIR* dir_ = nullptr;
    int error_ = 0;
};

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
};
inline Identity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A directory of the effective user with exactly 0700 / a regular file with one link,
// exactly 0600, of the effective user.
bool is_private_directory(const struct stat& st);
bool is_private_file(const struct stat& st);

// Opens a child directory (read, directory-only, no-follow, close-on-exec) and reads its
// status; errno on failure.
std::optional<support::UniqueFd> open_checked_dir(int parent_fd, const char* name, struct stat& st, int& error);

// Whether `name` in the directory still names the file open as `fd`.
bool names_same_file(int dir_fd, const char* name, int fd);
bool names_same_file(int dir_fd, const char* name, const Identity& id);

// Removes `name` only while it still refers to the file open as `fd`; errors ignored.
void unlink_if_same_file(int dir_fd, const char* name, int fd);

}  // namespace rz::core::snapshot_prepared::fs
