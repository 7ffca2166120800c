// Entry timestamps: an instant to the nanosecond plus the UTC offset of the text it was
// read from, the strict and relaxed RFC 3339 readers, and the RFC 3339 writer the records
// use. Parsing is on the hot path of every transcript line: no allocation, no locale.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/result.hpp"

namespace rz::core::support {

// Date and time of day as a clock at some offset shows them.
struct CivilDateTime {
    std::int32_t year = 1970;
    std::uint8_t month = 1;   // 1..12
    std::uint8_t day = 1;     // 1..31
    std::uint8_t hour = 0;    // 0..23
    std::uint8_t minute = 0;  // 0..59
    std::uint8_t second = 0;  // 0..59; a leap second is second 59 with nanos >= 1e9
    std::uint32_t nanos = 0;  // 0..1,999,999,999
    bool operator==(const CivilDateTime&) const = default;
};

// Years the readers accept and the writer can be asked for.
inline constexpr std::int32_t kMinTimestampYear = -262144;
inline constexpr std::int32_t kMaxTimestampYear = 262143;

// One instant plus the offset it was written with. The instant is in UTC; inside a leap
// second `nanos` runs from 1,000,000,000 upward and `unix_seconds` names second :59.
// `==` compares all three fields (offset included); use `instant_order` to compare times.
struct Timestamp {
    std::int64_t unix_seconds = 0;    // whole seconds since 1970-01-01T00:00:00Z, floored
    std::uint32_t nanos = 0;          // 0..1,999,999,999
    std::int32_t offset_seconds = 0;  // east of UTC, strictly inside (-86,400, 86,400)

    bool operator==(const Timestamp&) const = default;
    bool is_leap_second() const noexcept { return nanos >= 1'000'000'000; }
    // The date and time at the timestamp's own offset.
    CivilDateTime local() const noexcept;
    // Whole microseconds since the epoch, sub-microsecond digits dropped (leap nanos carry).
    std::int64_t unix_micros() const noexcept { return unix_seconds * 1'000'000 + nanos / 1'000; }
};

std::strong_ordering instant_order(const Timestamp& a, const Timestamp& b) noexcept;

// The timestamp whose clock at `offset_seconds` shows `local`; false when a field is out of
// range, the date does not exist, or the instant leaves the supported years.
bool make_timestamp(const CivilDateTime& local, std::int32_t offset_seconds, Timestamp& out) noexcept;

// Why a text is not a timestamp; each reason has one fixed text (`timestamp_error_text`).
enum class TimestampError : std::uint8_t {
    out_of_range,  // "input is out of range"
    impossible,    // "no possible date and time matching input"
    not_enough,    // "input is not enough for unique date and time"
    invalid,       // "input contains invalid characters"
    too_short,     // "premature end of input"
    too_long,      // "trailing input"
    bad_format,    // "bad or unsupported format string"
};
std::string_view timestamp_error_text(TimestampError error) noexcept;

// Strict RFC 3339: YYYY-MM-DD, "T"/"t"/" ", hh:mm:ss with second 60 as a leap second,
// an optional fraction (nine digits kept, more skipped), then "Z"/"z" or a signed
// hh:mm offset ("+", "-" or U+2212) below 24 hours, and nothing after it.
Result<Timestamp, TimestampError> parse_rfc3339_strict(std::string_view text) noexcept;

// Relaxed RFC 3339: Unicode white space between the parts, one- or two-digit fields,
// a year of up to four digits or signed with any number, "UTC" in any case as a zero
// offset, the offset minutes after any run of ":" and white space, trailing white space.
Result<Timestamp, TimestampError> parse_rfc3339_relaxed(std::string_view text) noexcept;

// The transcript reader of entry timestamps: strict RFC 3339, no leap second, nanoseconds
// cut to whole microseconds (the instant does not move otherwise). Errors are the value
// texts "invalid timestamp {text}: {reason}" and "invalid timestamp {text}: leap second".
Result<Timestamp> read_timestamp(std::string_view text);

// How the writer spells a zero offset: records write "Z", the Python views "+00:00".
enum class ZeroOffset : std::uint8_t { z, plus_zero };

// Longest text the writer produces ("+262143-12-31T23:59:60.123456789+23:59").
inline constexpr std::size_t kMaxRfc3339Bytes = 38;

namespace detail {
std::size_t write_year_digits(char* out, std::int32_t year) noexcept;  // |year| in decimal
std::size_t write_fraction_digits(char* out, std::uint32_t nanos) noexcept;  // 0, 3, 6 or 9
}  // namespace detail

// Hands the RFC 3339 text of `ts` to `emit` piece by piece as the writer forms it, and
// stops at the first piece `emit` refuses. Pieces: every character on its own, except
// the magnitude digits of a year outside 0..9999 and the significant digits of the
// fraction, each given whole after their zero padding. `emit(std::string_view)` returns
// something testable as bool (true: taken); the refusing result, else the last, is
// returned. Format: local date and time at the offset, "T" between them, second 60
// inside a leap second, a fraction of 3, 6 or 9 digits only when the nanoseconds are not
// zero, then "Z" (or "+00:00") for a zero offset, else a sign and hh:mm, the offset
// rounded to the nearest minute.
template <class Emit>
auto emit_rfc3339(const Timestamp& ts, Emit&& emit, ZeroOffset zero = ZeroOffset::z)
    -> decltype(emit(std::string_view{})) {
    const CivilDateTime c = ts.local();
    char buf[16];
    auto ch = [&](char x) {
        buf[0] = x;
        return emit(std::string_view(buf, 1));
    };
    auto two = [&](unsigned v) {
        auto r = ch(static_cast<char>('0' + v / 10));
        if (!r) return r;
        return ch(static_cast<char>('0' + v % 10));
    };
#define RZ_EMIT_(expr)          \
    do {                        \
        auto rz_r_ = (expr);    \
        if (!rz_r_) return rz_r_; \
    } while (0)
    if (c.year >= 0 && c.year <= 9999) {
        RZ_EMIT_(two(static_cast<unsigned>(c.year / 100)));
        RZ_EMIT_(two(static_cast<unsigned>(c.year % 100)));
    } else {
        RZ_EMIT_(ch(c.year < 0 ? '-' : '+'));
        char digits[12];
        const std::size_t n = detail::write_year_digits(digits, c.year);
        for (std::size_t i = n; i < 4; ++i) RZ_EMIT_(ch('0'));
        RZ_EMIT_(emit(std::string_view(digits, n)));
    }
    RZ_EMIT_(ch('-'));
    RZ_EMIT_(two(c.month));
    RZ_EMIT_(ch('-'));
    RZ_EMIT_(two(c.day));
    RZ_EMIT_(ch('T'));
    RZ_EMIT_(two(c.hour));
    RZ_EMIT_(ch(':'));
    RZ_EMIT_(two(c.minute));
    RZ_EMIT_(ch(':'));
    std::uint32_t nanos = c.nanos;
    unsigned second = c.second;
    if (nanos >= 1'000'000'000) {
        nanos -= 1'000'000'000;
        second += 1;
    }
    RZ_EMIT_(two(second));
    if (nanos != 0) {
        char digits[10];
        const std::size_t width = detail::write_fraction_digits(digits, nanos);
        // The digits of the scaled value, without their leading zeros.
        std::size_t lead = 0;
        while (lead + 1 < width && digits[lead] == '0') ++lead;
        RZ_EMIT_(ch('.'));
        for (std::size_t i = 0; i < lead; ++i) RZ_EMIT_(ch('0'));
        RZ_EMIT_(emit(std::string_view(digits + lead, width - lead)));
    }
    const std::int32_t off = ts.offset_seconds;
    if (off == 0 && zero == ZeroOffset::z) return ch('Z');
    const std::int32_t mag = off < 0 ? -off : off;
    const std::int32_t minutes = (mag + 30) / 60;
    RZ_EMIT_(ch(off < 0 ? '-' : '+'));
    RZ_EMIT_(two(static_cast<unsigned>(minutes / 60)));
    RZ_EMIT_(ch(':'));
    return two(static_cast<unsigned>(minutes % 60));
#undef RZ_EMIT_
}

// The whole text into `out` (room for kMaxRfc3339Bytes); returns its length.
std::size_t format_rfc3339(const Timestamp& ts, char* out, ZeroOffset zero = ZeroOffset::z) noexcept;
std::string to_rfc3339(const Timestamp& ts, ZeroOffset zero = ZeroOffset::z);
void append_rfc3339(std::string& out, const Timestamp& ts, ZeroOffset zero = ZeroOffset::z);

}  // namespace rz::core::support
