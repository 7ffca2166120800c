/*
 * Reports when a request should stop, testing its cancellation flag before its wall-clock deadline
 * so that cancellation wins when both hold.
 */
#include "core/liveness/liveness.hpp"

#include <chrono>

namespace rz::core::liveness {

std::uint64_t now_unix_ms() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 reads as 0 instead of wrapping to a huge unsigned time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

service_error::SnapshotResult<support::Unit> check_request_live(const CancellationToken& token,
                                                                std::uint64_t deadline_unix_ms) {
    if (token && token->load(std::memory_order_relaxed) != 0) {
        return service_error::SnapshotError{"request cancelled", service_error::SnapshotErrorKind::cancelled};
    }
    // The deadline's own millisecond counts as expired: 1000 is live at 999 and expired at 1000.
    if (deadline_unix_ms != kNoDeadline && now_unix_ms() >= deadline_unix_ms) {
        return service_error::SnapshotError{"request deadline expired", service_error::SnapshotErrorKind::deadline};
    }
    return support::Unit{};
}

}  // namespace rz::core::liveness
