// A directory's entries read through a descriptor, without the stream a DIR builds.
#pragma once

#include <cstddef>

#if defined(__APPLE__)
#include <dirent.h>
#endif

namespace rz::core::support {

// The entries of a directory read straight through a descriptor the caller keeps, from the
// descriptor's offset on ("." and ".." among them, in the order the system lists them, the
// deleted slots a listing may hold skipped): the stream a DIR makes of a descriptor costs a
// status call, two flag calls and a heap buffer a listing, and the state directory's sweep
// lists every index after every save.
class DirectoryEntries {
public:
    explicit DirectoryEntries(int fd) noexcept;
    ~DirectoryEntries();
    DirectoryEntries(const DirectoryEntries&) = delete;
    DirectoryEntries& operator=(const DirectoryEntries&) = delete;

    // The next entry's name, valid until the next call; null at the end or when a read fails.
    const char* next() noexcept;

private:
#if defined(__APPLE__)
    DIR* listing_ = nullptr;
#else
    int fd_;
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    bool done_ = false;
    alignas(8) unsigned char buffer_[32'768];
#endif
};

}  // namespace rz::core::support
