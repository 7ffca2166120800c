/*
 * Decides whether a request may go on, testing its cancellation token before its deadline.
 */
#include "core/snapshot/live.hpp"

#include "core/support/clock.hpp"

namespace rz::core::snapshot {

SnapshotResult<support::Unit> check_request_live(const CancellationToken& token, std::uint64_t deadline_unix_ms) {
    if (token && token->load(std::memory_order_relaxed) != 0) {
        return SnapshotError{"request cancelled", SnapshotErrorKind::cancelled};
    }
    // The deadline instant itself counts as expired, and kNoDeadline spares the clock read.
    if (deadline_unix_ms != kNoDeadline && support::now_unix_ms() >= deadline_unix_ms) {
        return SnapshotError{"request deadline expired", SnapshotErrorKind::deadline};
    }
    return support::Unit{};
}

}  // namespace rz::core::snapshot
