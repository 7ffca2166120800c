// Linux is the target; the other branch keeps the macOS calls for the platform the
// command line also runs on.
#include "core/support/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/support/utf8.hpp"

namespace rz::core::support {

namespace {

// Some systems refuse a single read or write of more than this.
constexpr std::uint64_t kMaxIoChunk = 2'147'483'647;

#if defined(__APPLE__)
constexpr std::size_t kThreadNameBytes = 63;
#else
constexpr std::size_t kThreadNameBytes = 15;  // 16 with the terminating NUL
#endif

// Moves up to `n` bytes one `once(want, done)` at a time, each asking for at most
// kMaxIoChunk, until all are moved, one fails or one moves nothing: the bytes moved.
// `error` is the errno of a failure, `nothing_error` after a call that moved nothing (0
// where that is the end of a file being read), else 0.
template <class Once>
std::uint64_t transfer_fully(std::uint64_t n, int& error, int nothing_error, Once&& once) noexcept {
    error = 0;
    std::uint64_t done = 0;
    while (done < n) {
        const std::size_t want = static_cast<std::size_t>(std::min(n - done, kMaxIoChunk));
        const ssize_t got = once(want, done);
        if (got < 0) error = errno;
        else if (got == 0) error = nothing_error;
        if (got <= 0) break;
        done += static_cast<std::uint64_t>(got);
    }
    return done;
}

}  // namespace

void UniqueFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool set_current_thread_name(std::string_view name) {
    // Cut at the start of a UTF-8 character.
    const std::size_t cut = utf8_boundary_at_or_before(name, std::min(name.size(), kThreadNameBytes));
    const std::string os_name(name.substr(0, cut));
#if defined(__APPLE__)
    return pthread_setname_np(os_name.c_str()) == 0;
#else
    return pthread_setname_np(pthread_self(), os_name.c_str()) == 0;
#endif
}

std::optional<std::string> current_thread_os_name() {
    char buf[kThreadNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return std::nullopt;
    return std::string(buf);
}

long online_processors() noexcept { return sysconf(_SC_NPROCESSORS_ONLN); }

long usable_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return online_processors();
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : online_processors();
}

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::string(home);
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 512;
    std::unique_ptr<char[]> buf;
    struct passwd pw{};
    struct passwd* found = nullptr;
    for (;;) {
        buf.reset(new char[size]);
        int rc = getpwuid_r(getuid(), &pw, buf.get(), size, &found);
        // A buffer too small for the entry is grown rather than taken as no entry.
        if (rc == ERANGE && size < (std::size_t{1} << 20)) {
            size *= 2;
            continue;
        }
        break;
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return std::string(found->pw_dir);
}

Result<OpenedRegularFile, OpenFileFailure> open_regular_file(const char* path) noexcept {
    return open_regular_file_at(AT_FDCWD, path, O_RDONLY);
}

Result<OpenedRegularFile, OpenFileFailure> open_regular_file_at(int dir_fd, const char* path, int flags,
                                                                bool blocking) noexcept {
    const int fd = retry_interrupted([&] { return ::openat(dir_fd, path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
    if (fd < 0) return OpenFileFailure{errno, 0};
    OpenedRegularFile opened{UniqueFd(fd), {}};
    OpenFileFailure failure;
    if (::fstat(fd, &opened.status) != 0) {
        failure.error = errno;
    } else if (!S_ISREG(opened.status.st_mode)) {
        failure.mode = opened.status.st_mode;
    } else if (!blocking) {
        return opened;
    } else {
        // Readers of the file expect blocking reads; drop the flag that only guarded the open.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) failure.error = errno;
        else return opened;
    }
    return failure;
}

ssize_t read_some(int fd, char* out, std::size_t n) noexcept {
    return retry_interrupted([&] { return ::read(fd, out, n); });
}

ssize_t read_some_at(int fd, char* out, std::size_t n, std::uint64_t offset) noexcept {
    return retry_interrupted([&] { return ::pread(fd, out, n, static_cast<off_t>(offset)); });
}

std::uint64_t read_full(int fd, char* out, std::uint64_t n, int& error) noexcept {
    return transfer_fully(n, error, 0,
                          [&](std::size_t want, std::uint64_t done) { return read_some(fd, out + done, want); });
}

std::uint64_t read_at(int fd, char* out, std::uint64_t n, std::uint64_t offset, int& error) noexcept {
    return transfer_fully(n, error, 0, [&](std::size_t want, std::uint64_t done) {
        return read_some_at(fd, out + done, want, offset + done);
    });
}

std::uint64_t read_at(int fd, char* out, std::uint64_t n, std::uint64_t offset) noexcept {
    int error = 0;
    return read_at(fd, out, n, offset, error);
}

int write_full(int fd, std::string_view bytes) noexcept {
    int error = 0;
    (void)transfer_fully(bytes.size(), error, EIO, [&](std::size_t want, std::uint64_t done) {
        return retry_interrupted([&] { return ::write(fd, bytes.data() + done, want); });
    });
    return error;
}

int write_at(int fd, std::string_view bytes, std::uint64_t offset) noexcept {
    int error = 0;
    (void)transfer_fully(bytes.size(), error, EIO, [&](std::size_t want, std::uint64_t done) {
        return retry_interrupted([&] { return ::pwrite(fd, bytes.data() + done, want, static_cast<off_t>(offset + done)); });
    });
    return error;
}

int write_parts_at(int fd, std::span<const std::string_view> parts, std::uint64_t offset) noexcept {
    constexpr std::size_t kPartsACall = 64;
    std::size_t i = 0;     // the first part not written whole
    std::size_t skip = 0;  // the bytes of parts[i] written
    for (;;) {
        while (i < parts.size() && parts[i].size() == skip) {
            ++i;
            skip = 0;
        }
        if (i == parts.size()) return 0;
        iovec v[kPartsACall];
        int n = 0;
        std::uint64_t total = 0;
        for (std::size_t k = i; k < parts.size() && n < static_cast<int>(kPartsACall) && total < kMaxIoChunk; ++k) {
            const std::string_view p = k == i ? parts[k].substr(skip) : parts[k];
            if (p.empty()) continue;
            const std::uint64_t take = std::min<std::uint64_t>(p.size(), kMaxIoChunk - total);
            v[n++] = iovec{const_cast<char*>(p.data()), static_cast<std::size_t>(take)};
            total += take;
        }
        const ssize_t got = retry_interrupted([&] { return ::pwritev(fd, v, n, static_cast<off_t>(offset)); });
        if (got < 0) return errno;
        if (got == 0) return EIO;
        offset += static_cast<std::uint64_t>(got);
        for (std::uint64_t left = static_cast<std::uint64_t>(got); left > 0;) {
            const std::uint64_t rest = parts[i].size() - skip;
            if (left < rest) {
                skip += static_cast<std::size_t>(left);
                break;
            }
            left -= rest;
            ++i;
            skip = 0;
        }
    }
}

}  // namespace rz::core::support
