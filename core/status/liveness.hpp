// Liveness of a request: its shared cancellation flag and its deadline.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/status/error.hpp"
#include "core/support/result.hpp"

namespace rz::core::status {

// The flag of one request, shared with whoever may cancel it; compared by identity.
using CancellationToken = std::shared_ptr<std::atomic<std::uint8_t>>;

inline constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};

// "request cancelled" (cancelled) when the flag is set, else "request deadline expired"
// (deadline) at or past the deadline; the all-ones deadline never expires. Checked before
// every budgeted step, against the system clock.
status::Result<support::Unit> check_request_live(const CancellationToken& token,
                                                                std::uint64_t deadline_unix_ms);
// The same decision at a given instant (what check_request_live asks the clock for).
status::Result<support::Unit> check_request_live_at(const CancellationToken& token,
                                                                   std::uint64_t deadline_unix_ms,
                                                                   std::uint64_t now_unix_ms);

}  // namespace rz::core::status
