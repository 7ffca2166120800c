// The liveness check of a request: cancelled first, then past its deadline.
#include "core/status/liveness.hpp"

#include "core/support/clock.hpp"

namespace rz::core::status {

status::Result<support::Unit> check_request_live_at(const CancellationToken& token,
                                                                   std::uint64_t deadline_unix_ms,
                                                                   std::uint64_t now_unix_ms) {
    if (token && token->load(std::memory_order_relaxed) != 0) {
        return status::Error{"request cancelled", status::ErrorKind::cancelled};
    }
    if (deadline_unix_ms != kNoDeadline && now_unix_ms >= deadline_unix_ms) {
        return status::Error{"request deadline expired", status::ErrorKind::deadline};
    }
    return support::Unit{};
}

status::Result<support::Unit> check_request_live(const CancellationToken& token,
                                                                std::uint64_t deadline_unix_ms) {
    // Only whether the clock has reached the deadline matters, which the coarse clock tells
    // but in the deadline's last ticks.
    const bool before = deadline_unix_ms == kNoDeadline || support::now_before_unix_ms(deadline_unix_ms);
    return check_request_live_at(token, deadline_unix_ms, before ? 0 : deadline_unix_ms);
}

}  // namespace rz::core::status
