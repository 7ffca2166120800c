// A source file's status as an identity, the unchanged-or-grown test, and exact positioned
// reads, a short one failing as an I/O error.
#include "core/snapshot/service/loading/source_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/snapshot/budget/errors.hpp"
#include "core/support/platform.hpp"

namespace rz::core::snapshot_service {

using snapshot_prepared::SourceIdentity;
using status::Result;

bool unchanged_or_grown(const SourceIdentity& recorded, const SourceIdentity& now) noexcept {
    if (recorded.device != now.device || recorded.inode != now.inode) return false;
    // Growth is accepted whatever the two times say, because appending changes them too: 100 bytes
    // recorded and 140 now passes.
    if (now.size > recorded.size) return true;
    // At equal size both times must match, so a same-length rewrite that moved either one is
    // refused. A shrunken file, say 100 bytes down to 90, fails the size comparison here.
    return now.size == recorded.size && now.mtime_ns == recorded.mtime_ns && now.ctime_ns == recorded.ctime_ns;
}

Result<SourceIdentity> stat_source(int fd, std::uint64_t window_start) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return snapshot_budget::os_error_value(support::OsError{errno, {}});
    return snapshot_prepared::source_identity_of(status, window_start);
}

Result<support::Unit> read_exact_at(int fd, std::uint64_t offset, std::span<char> buffer) {
    int error = 0;
    if (support::read_at(fd, buffer.data(), buffer.size(), offset, error) == buffer.size()) return support::Unit{};
    // A short count with a nonzero `error` keeps the system's own code; zero means the bytes ran
    // out without one, so EIO stands in below.
    if (error != 0) return snapshot_budget::os_error_value(support::OsError{error, {}});
    return snapshot_budget::os_error_value(support::OsError{EIO, std::string(kShortReadText)});
}

}  // namespace rz::core::snapshot_service
