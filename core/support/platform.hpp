// The few operating-system calls the core makes that differ between platforms: thread
// names, the processor count, the user's home directory, owned descriptors, opening named
// files, and reads and writes through interruptions. Everything platform-specific stays behind this header.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/support/result.hpp"

namespace rz::core::support {

// Names the calling thread; the name is cut to the bytes the operating system keeps
// (never inside a UTF-8 character). False when the system refuses.
bool set_current_thread_name(std::string_view name);

// The calling thread's name as the operating system holds it; none when it cannot be read.
std::optional<std::string> current_thread_os_name();

// Processors online now; below 1 when the system cannot tell.
long online_processors() noexcept;
// Processors the calling thread may run on (its affinity mask, which `taskset` or a
// container narrows); the online count when the mask cannot be read.
long usable_processors() noexcept;

// The home directory: HOME when it is set and not empty, else the password-database entry
// of the real user id. None when neither gives an absolute path (a relative one would make
// every path under it land in the working directory).
std::optional<std::string> home_directory();

// A failure the operating system reported: its errno (0 when it carries none), our own
// words for it where the system has none that fit (a path with a NUL byte, a file of
// someone else's), and the path it concerns when the reader needs it.
struct OsError {
    OsError() = default;
    OsError(int error, std::string words = {}, std::string about = {})
        : code(error), reason(std::move(words)), path(std::move(about)) {}

    int code = 0;
    std::string reason;  // empty: the system's text of `code`
    std::string path;
    bool not_found() const noexcept { return code == ENOENT; }
    bool operator==(const OsError&) const = default;
};

// One system call, `call()`, repeated while a signal interrupts it: its first result that is
// not -1 with EINTR (a descriptor, a count, or 0 for success), errno kept for a failure.
template <class Call>
auto retry_interrupted(Call&& call) noexcept(noexcept(call())) -> decltype(call()) {
    for (;;) {
        const auto got = call();
        if (got >= 0 || errno != EINTR) return got;
    }
}

// A descriptor closed at the end of its scope.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// A regular file opened, with the status taken on its descriptor.
struct OpenedRegularFile {
    UniqueFd fd;
    struct stat status {};
};

// Why open_regular_file gave no descriptor: the errno of the open or of the status call, or,
// with error 0, a file that is not a regular file (its type bits in `mode`).
struct OpenFileFailure {
    int error = 0;
    mode_t mode = 0;
    bool not_regular() const noexcept { return error == 0; }
};

// Opens a named path for reading only when it is a regular file. The open never waits for
// what the path names (a FIFO without a writer, a device), and the type is checked on the
// descriptor, so nothing can be swapped in between; anything else is closed at once, never
// read. The descriptor that is handed out reads with ordinary blocking semantics.
Result<OpenedRegularFile, OpenFileFailure> open_regular_file(const char* path) noexcept;

// The same relative to `dir_fd`, with the access mode and any further flags (O_NOFOLLOW) in
// `flags`; nothing is created. `blocking` false keeps the open's O_NONBLOCK on the descriptor,
// for a file that is only locked, never read or written: two calls fewer.
Result<OpenedRegularFile, OpenFileFailure> open_regular_file_at(int dir_fd, const char* path, int flags,
                                                                bool blocking = true) noexcept;

// One read of at most `n` bytes, at the descriptor's position or at `offset` (which leaves
// the position alone), repeated while it is interrupted: the bytes read, 0 at the end of the
// file, or -1 with errno.
ssize_t read_some(int fd, char* out, std::size_t n) noexcept;
ssize_t read_some_at(int fd, char* out, std::size_t n, std::uint64_t offset) noexcept;

// Reads `n` bytes of `fd` into `out` through interrupted and partial reads, at the
// descriptor's position (read_full) or at `offset` (read_at); the bytes read, fewer than
// `n` only at the end of the file or on an error. `error` is the errno of a failed read, 0
// when none failed.
std::uint64_t read_full(int fd, char* out, std::uint64_t n, int& error) noexcept;
std::uint64_t read_at(int fd, char* out, std::uint64_t n, std::uint64_t offset, int& error) noexcept;
std::uint64_t read_at(int fd, char* out, std::uint64_t n, std::uint64_t offset) noexcept;

// Writes all of `bytes` to `fd` through interrupted and partial writes, at the descriptor's
// position (write_full) or at `offset` (write_at, which leaves the position alone): the errno
// of the write that failed, EIO for one that took no byte, 0 when every byte was written.
int write_full(int fd, std::string_view bytes) noexcept;
int write_at(int fd, std::string_view bytes, std::uint64_t offset) noexcept;
// The same for `parts` laid end to end from `offset`, a few parts to a call.
int write_parts_at(int fd, std::span<const std::string_view> parts, std::uint64_t offset) noexcept;

}  // namespace rz::core::support
