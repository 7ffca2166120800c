#include "core/snapshot/live.hpp"

#include <chrono>

namespace rz::core::snapshot {

std::uint64_t now_unix_ms() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

SnapshotResult<support::Unit> check_request_live(const CancellationToken& token, std::uint64_t deadline_unix_ms) {
    if (token && token->load(std::memory_order_relaxed) != 0) {
        return SnapshotError{"request cancelled", SnapshotErrorKind::cancelled};
    }
    if (deadline_unix_ms != kNoDeadline && now_unix_ms() >= deadline_unix_ms) {
        return SnapshotError{"request deadline expired", SnapshotErrorKind::deadline};
    }
    return support::Unit{};
}

}  // namespace rz::core::snapshot
