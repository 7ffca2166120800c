// The real-time clock and the local offset, read through the C library.
#include "core/support/clock.hpp"

#include <time.h>

namespace rz::core::support {

std::int32_t local_offset_at(std::int64_t unix_seconds) noexcept {
    time_t t = static_cast<time_t>(unix_seconds);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

namespace {

struct timespec real_time() noexcept {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts;
}

}  // namespace

Timestamp now_instant() noexcept {
    const struct timespec ts = real_time();
    const std::int64_t seconds = ts.tv_sec;
    return Timestamp{seconds, static_cast<std::uint32_t>(ts.tv_nsec), local_offset_at(seconds)};
}

double file_clock_seconds() noexcept {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint64_t now_unix_ms() noexcept {
    const struct timespec ts = real_time();
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

namespace {

std::uint64_t coarse_unix_ms() noexcept {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// How far the exact clock can be ahead of the coarse one, in whole milliseconds: the
// coarse clock is the exact one as of the last tick, so less than a tick behind; twice the
// tick and a millisecond of rounding each way leave room for a late tick.
std::uint64_t coarse_slack_ms() noexcept {
    static const std::uint64_t slack = [] {
        struct timespec res {};
        if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || res.tv_sec != 0) return std::uint64_t{0};
        return 2 * static_cast<std::uint64_t>(res.tv_nsec) / 1'000'000 + 2;
    }();
    return slack;
}

}  // namespace

bool now_before_unix_ms(std::uint64_t unix_ms) noexcept {
    const std::uint64_t slack = coarse_slack_ms();
    if (slack != 0) {
        const std::uint64_t coarse = coarse_unix_ms();
        if (coarse < unix_ms && unix_ms - coarse > slack) return true;
    }
    return now_unix_ms() < unix_ms;
}

}  // namespace rz::core::support
