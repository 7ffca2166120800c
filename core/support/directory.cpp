// Linux reads the entries with getdents64; the other branch keeps the stream calls for the
// platform the command line also runs on.
#include "core/support/directory.hpp"

#include <dirent.h>
#include <unistd.h>

#include "core/support/platform.hpp"

namespace rz::core::support {

#if defined(__APPLE__)
DirectoryEntries::DirectoryEntries(int fd) noexcept {
    // The stream closes what it holds: it is given a descriptor of its own, at the same offset.
    const int own = ::dup(fd);
    if (own < 0) return;
    listing_ = ::fdopendir(own);
    if (!listing_) ::close(own);
}

DirectoryEntries::~DirectoryEntries() {
    if (listing_) ::closedir(listing_);
}

const char* DirectoryEntries::next() noexcept {
    if (!listing_) return nullptr;
    const dirent* e = ::readdir(listing_);
    return e ? e->d_name : nullptr;
}
#else
DirectoryEntries::DirectoryEntries(int fd) noexcept : fd_(fd) {}

DirectoryEntries::~DirectoryEntries() = default;

const char* DirectoryEntries::next() noexcept {
    for (;;) {
        if (at_ >= end_) {
            if (done_) return nullptr;
            const ssize_t got = retry_interrupted([&] { return ::getdents64(fd_, buffer_, sizeof buffer_); });
            if (got <= 0) {
                done_ = true;
                return nullptr;
            }
            at_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const auto* e = reinterpret_cast<const dirent64*>(buffer_ + at_);
        at_ += e->d_reclen;
        if (e->d_ino != 0) return e->d_name;
    }
}
#endif

}  // namespace rz::core::support
