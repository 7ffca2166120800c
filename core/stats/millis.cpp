// Microsecond instants and spans cut to milliseconds, truncating toward zero.
#include "core/stats/millis.hpp"

#include <cmath>
#include <limits>

namespace rz::core::stats {

// Converts time values between units with results pinned to the ends of int64_t instead of
// wrapping. Instants go through double precision and round to the nearest millisecond, so 1,700
// microseconds give 2, while spans stay in integer arithmetic.
std::int64_t micros_to_millis(std::int64_t micros) noexcept {
    const double m = std::nearbyint(static_cast<double>(micros) / 1'000'000.0 * 1'000.0);
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    if (std::isnan(m)) return 0;
    // 2^63 is exact as a double but one past the largest int64_t, so equality must saturate too;
    // casting it would be undefined.
    if (m >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (m <= -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(m);
}

std::int64_t timestamp_millis(const support::Timestamp& ts) noexcept { return micros_to_millis(ts.unix_micros()); }

// From 1 s 999,999,500 ns to 2 s 0 ns is 500 ns, hence 0; cutting each end to microseconds first
// would give 1.
std::int64_t micros_between(const support::Timestamp& from, const support::Timestamp& to) noexcept {
    // Exact in nanoseconds first, so the truncation toward zero applies to the difference.
    const __int128 nanos = static_cast<__int128>(to.unix_seconds - from.unix_seconds) * 1'000'000'000 +
                           (static_cast<__int128>(to.nanos) - static_cast<__int128>(from.nanos));
    const __int128 micros = nanos / 1'000;
    if (micros > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (micros < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(micros);
}

}  // namespace rz::core::stats
