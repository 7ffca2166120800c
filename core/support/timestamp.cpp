// RFC 3339 readers and writer for entry timestamps. Both readers scan the text once,
// byte by byte, reporting the first fault in the order the fields are read; the
// calendar date is checked last, once the whole text has been read.
#include "core/support/timestamp.hpp"

#include "core/support/unicode.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::support {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Division in C++ rounds toward zero, so a quotient with a remainder and operands of opposite sign
// is lowered by one: floor_div(-1, 86'400) is -1, not 0. Dates before 1970 and their time of day
// depend on this. `b` must not be zero.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February are counted as the last months of the year before, which puts the leap
    // day at the very end of the counted year, where it shifts no other month.
    y -= m <= 2;
    // The Gregorian calendar repeats every 400 years, or 146'097 days; the floor keeps `yoe` in 0
    // to 399 for negative years too.
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1, from 0. The fraction 153/5 yields the uneven month
    // lengths in whole numbers: April is month 1, and (153 + 2) / 5 = 31 days come before it.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719'468 days lie between 0000-03-01 and 1970-01-01. For 2000-03-01 the era is 5 and `doe` is
    // 0, so the result is 5 * 146'097 - 719'468 = 11'017.
    return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, by the same March-based years. Day -1 becomes 719'467: era 4,
// year 369 of it, day 305 of that year, March-based month 9, which is December 31, 1969.
constexpr CivilDate civil_from_days(std::int64_t z) {
    z += 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const auto doe = static_cast<unsigned>(z - era * 146'097);
    // Takes out the leap days passed so far so that dividing by 365 gives the year. The last term
    // keeps day 146'096, the leap day that closes an era, in year 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back to the calendar year they were taken from in days_from_civil.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table unchecked; the callers of build check the month
// first.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// The first and last whole seconds a UTC instant may have; build holds its result to them after
// the offset is applied.
constexpr std::int64_t kMinUnixSeconds = days_from_civil(kMinTimestampYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxUnixSeconds = days_from_civil(kMaxTimestampYear, 12, 31) * kSecondsPerDay + 86'399;

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
// A day before the epoch exercises the downward rounding of floor_div.
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

// Fields as the readers collect them, before the date is checked.
struct Fields {
    // Wide enough for any year a reader lets through to be compared with the supported range in
    // build.
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t nanos = 0;
    std::int32_t offset = 0;
};

using Err = TimestampError;

// A cursor over the text; every scan returns false with `error` set on a fault.
struct Scanner {
    std::string_view s;
    // Stays at or below s.size(), which left() needs, since its subtraction would wrap otherwise.
    std::size_t p = 0;
    Err error = Err::invalid;

    // Returns false so that a scan can record its fault and stop in one return statement.
    bool fail(Err e) {
        error = e;
        return false;
    }
    std::size_t left() const { return s.size() - p; }
    bool at_end() const { return p == s.size(); }
    // Needs a byte at the cursor. The cast makes bytes of 0x80 and up compare above ASCII even
    // where char is signed.
    unsigned char peek() const { return static_cast<unsigned char>(s[p]); }

    // Between `min` and `max` ASCII digits into `v`.
    bool number(std::size_t min, std::size_t max, std::int64_t& v) {
        // Length is judged before content: with `min` 2, "5" is too short while "5x" is invalid.
        if (left() < min) return fail(Err::too_short);
        std::int64_t n = 0;
        std::size_t i = 0;
        for (; i < max && p + i < s.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(s[p + i]);
            if (c < '0' || c > '9') {
                // A non-digit is a fault only while digits are still due; after `min` of them it
                // ends the number, so one to two digits of "7:" give 7.
                if (i < min) return fail(Err::invalid);
                break;
            }
            // Reachable because the relaxed reader sets no bound on the digits of a signed year.
            if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n))
                return fail(Err::out_of_range);
        }
        // The cursor and `v` change only on success.
        p += i;
        v = n;
        return true;
    }

    bool literal(char c) {
        if (at_end()) return fail(Err::too_short);
        if (s[p] != c) return fail(Err::invalid);
        ++p;
        return true;
    }

    // "T", "t" or a space between date and time.
    bool date_time_separator() {
        if (at_end()) return fail(Err::too_short);
        const char c = s[p];
        if (c != 'T' && c != 't' && c != ' ') return fail(Err::invalid);
        ++p;
        return true;
    }

    // Length of the white-space character at the cursor, 0 when there is none.
    std::size_t space_here() const {
        if (at_end()) return 0;
        const unsigned char c = peek();
        if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
        const Utf8Char ch = decode_utf8_at(s, p);
        return ch.code_point != 0xFFFD && is_white_space(ch.code_point) ? ch.length : 0;
    }
    void skip_space() {
        while (std::size_t n = space_here()) p += n;
    }

    // "." and at least one digit: the first nine give the nanoseconds, the rest are skipped.
    bool fraction(std::uint32_t& nanos) {
        // The fraction is optional: without a "." the cursor and `nanos` stay as they are, and the
        // scan succeeds.
        if (at_end() || s[p] != '.') return true;
        ++p;
        const std::size_t start = p;
        std::int64_t v = 0;
        if (!number(1, 9, v)) return false;
        static constexpr std::int64_t kScale[10] = {0,      100'000'000, 10'000'000, 1'000'000, 100'000,
                                                   10'000, 1'000,       100,        10,        1};
        // Scales by the number of digits read: ".25" gives 25 * 10'000'000 = 250'000'000. Digits
        // past the ninth are dropped, not rounded. Entry 0 of the table is not reached, since
        // number() demanded a digit.
        nanos = static_cast<std::uint32_t>(v * kScale[p - start]);
        while (!at_end() && peek() >= '0' && peek() <= '9') ++p;
        return true;
    }

    bool two_digits_here() const { return left() >= 2; }

    // "Z"/"z", or a sign ("+", "-", U+2212), two hour digits, the separator, two minute
    // digits whose first is 0 to 5. `relaxed` takes any run of ":" and white space as
    // the separator; otherwise exactly one ":" is due.
    bool offset(bool relaxed, std::int32_t& out) {
        if (at_end()) return fail(Err::too_short);
        const unsigned char c = peek();
        if (c == 'Z' || c == 'z') {
            ++p;
            out = 0;
            return true;
        }
        bool negative;
        if (c == '+') {
            negative = false;
            ++p;
        } else if (c == '-') {
            negative = true;
            ++p;
        } else if (s.substr(p, 3) == "\xE2\x88\x92") {
            negative = true;
            p += 3;
        } else {
            return fail(Err::invalid);
        }
        // Guards the two direct reads below, here and again before the minutes.
        if (!two_digits_here()) return fail(Err::too_short);
        const unsigned char h1 = peek(), h2 = static_cast<unsigned char>(s[p + 1]);
        if (h1 < '0' || h1 > '9' || h2 < '0' || h2 > '9') return fail(Err::invalid);
        const int hours = (h1 - '0') * 10 + (h2 - '0');
        p += 2;
        // The relaxed run may be empty, so "+0530" and "+05 : 30" both pass.
        if (relaxed) {
            for (;;) {
                if (!at_end() && s[p] == ':') {
                    ++p;
                } else if (std::size_t n = space_here()) {
                    p += n;
                } else {
                    break;
                }
            }
        } else if (!literal(':')) {
            return false;
        }
        if (!two_digits_here()) return fail(Err::too_short);
        const unsigned char m1 = peek(), m2 = static_cast<unsigned char>(s[p + 1]);
        // Both characters must be digits before the range is looked at, so "6x" is invalid rather
        // than out of range.
        if (m2 < '0' || m2 > '9' || m1 < '0' || m1 > '9') return fail(Err::invalid);
        if (m1 > '5') return fail(Err::out_of_range);
        const int minutes = (m1 - '0') * 10 + (m2 - '0');
        p += 2;
        // Hours are not bounded here: "+99:00" scans, and the readers or build refuse it
        // afterwards. "-05:30" gives -(18'000 + 1'800) = -19'800.
        const int seconds = hours * 3600 + minutes * 60;
        out = negative ? -seconds : seconds;
        return true;
    }
};

bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// The instant the fields name, once the text has been read whole.
Result<Timestamp, TimestampError> build(const Fields& f) {
    // Callers have already checked that the month is 1 to 12 and the day at least 1; what is left
    // is the year, the day against its month, and the offset.
    if (!in_range(f.year, kMinTimestampYear, kMaxTimestampYear)) return Err::out_of_range;
    if (f.day > days_in_month(f.year, f.month)) return Err::out_of_range;
    if (f.offset <= -kSecondsPerDay || f.offset >= kSecondsPerDay) return Err::out_of_range;
    // Second 60 is stored as second 59 with a billion added to the nanoseconds: 23:59:60.5 becomes
    // second 59 and 1'500'000'000. It is accepted in any minute.
    const bool leap = f.second == 60;
    const std::int64_t local = days_from_civil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 +
                               f.minute * 60 + (leap ? 59 : f.second);
    // Local time is ahead of UTC by the offset: 10:00 at +02:00 is 08:00 UTC.
    const std::int64_t utc = local - f.offset;
    // A date within the supported years can still leave the range once its offset is taken off,
    // for example late on the last day with a negative offset; that has its own error.
    if (!in_range(utc, kMinUnixSeconds, kMaxUnixSeconds)) return Err::impossible;
    return Timestamp{utc, f.nanos + (leap ? 1'000'000'000u : 0u), f.offset};
}

}  // namespace

CivilDateTime Timestamp::local() const noexcept {
    const std::int64_t local = unix_seconds + offset_seconds;
    const std::int64_t days = floor_div(local, kSecondsPerDay);
    // Within 0 to 86'399 even before 1970, thanks to the floor: local second -1 is day -1 at
    // 23:59:59.
    const auto sod = static_cast<unsigned>(local - days * kSecondsPerDay);
    const CivilDate d = civil_from_days(days);
    CivilDateTime c;
    c.year = static_cast<std::int32_t>(d.year);
    c.month = static_cast<std::uint8_t>(d.month);
    c.day = static_cast<std::uint8_t>(d.day);
    c.hour = static_cast<std::uint8_t>(sod / 3600);
    c.minute = static_cast<std::uint8_t>(sod / 60 % 60);
    c.second = static_cast<std::uint8_t>(sod % 60);
    // Copied as stored, so a leap second shows as second 59 with a billion or more nanoseconds,
    // the form make_timestamp takes back.
    c.nanos = nanos;
    return c;
}

// Offsets play no part, so the same instant written in two zones compares equal. A leap second
// sorts after the rest of second 59 and before the next second.
std::strong_ordering instant_order(const Timestamp& a, const Timestamp& b) noexcept {
    if (a.unix_seconds != b.unix_seconds) return a.unix_seconds <=> b.unix_seconds;
    return a.nanos <=> b.nanos;
}

bool make_timestamp(const CivilDateTime& c, std::int32_t offset_seconds, Timestamp& out) noexcept {
    // The month has to be checked before build uses it as an index; the day's upper bound is left
    // to build. `out` is untouched whenever false is returned.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 || c.second > 59) return false;
    // A billion or more nanoseconds marks a leap second, which is only allowed on second 59.
    if (c.nanos >= 2'000'000'000 || (c.nanos >= 1'000'000'000 && c.second != 59)) return false;
    Fields f;
    f.year = c.year;
    f.month = c.month;
    f.day = c.day;
    f.hour = c.hour;
    f.minute = c.minute;
    f.second = c.second;
    f.offset = offset_seconds;
    auto built = build(f);
    if (!built.ok()) return false;
    out = built.value();
    // build saw zero nanoseconds and no second 60, so the caller's value, leap mark included, is
    // put in afterwards.
    out.nanos = c.nanos;
    return true;
}

std::string_view timestamp_error_text(TimestampError error) noexcept {
    switch (error) {
        case Err::out_of_range:
            return "input is out of range";
        case Err::impossible:
            return "no possible date and time matching input";
        case Err::not_enough:
            return "input is not enough for unique date and time";
        case Err::invalid:
            return "input contains invalid characters";
        case Err::too_short:
            return "premature end of input";
        case Err::too_long:
            return "trailing input";
        case Err::bad_format:
            break;
    }
    return "bad or unsupported format string";
}

Result<Timestamp, TimestampError> parse_rfc3339_strict(std::string_view text) noexcept {
    // The length of a date and time to the second; it also makes the direct indexing of positions
    // 0 to 18 valid. A shorter text is too short whatever it contains.
    if (text.size() < 19) return Err::too_short;
    Scanner sc{text};
    Fields f;
    // Almost every text has each of its first 19 characters where it belongs: its fields are
    // then read at once, and checked in the order the reading field by field checks them, so
    // that a fault is named as that reading names it.
    const auto digit = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(text[i])) - '0'; };
    const char t = text[10];
    unsigned digits = 0;
    // The subtraction in `digit` is unsigned, so characters below '0' wrap to large values and the
    // one comparison catches both sides.
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) digits |= digit(i) > 9 ? 1u : 0u;
    const bool plain = digits == 0 && text[4] == '-' && text[7] == '-' && (t == 'T' || t == 't' || t == ' ') &&
                       text[13] == ':' && text[16] == ':';
    if (plain) {
        const auto two = [&](std::size_t i) { return digit(i) * 10 + digit(i + 1); };
        f.year = two(0) * 100 + two(2);
        f.month = two(5);
        f.day = two(8);
        f.hour = two(11);
        f.minute = two(14);
        f.second = two(17);
        // One test can stand for all fields because each would report the same error.
        if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 60)
            return Err::out_of_range;
        sc.p = 19;
    } else {
        // A text that comes here has a misplaced character among its first 19, so one of these
        // steps fails; they decide which fault is named. In "2024-13-0x" the month is out of range
        // before the "x" is reached.
        std::int64_t v = 0;
        // Each field is range-checked as soon as it is read; the day against its month last.
        if (!sc.number(4, 4, v)) return sc.error;
        f.year = v;
        if (!sc.literal('-') || !sc.number(2, 2, v)) return sc.error;
        if (!in_range(v, 1, 12)) return Err::out_of_range;
        f.month = static_cast<unsigned>(v);
        if (!sc.literal('-') || !sc.number(2, 2, v)) return sc.error;
        if (!in_range(v, 1, 31)) return Err::out_of_range;
        f.day = static_cast<unsigned>(v);
        if (!sc.date_time_separator() || !sc.number(2, 2, v)) return sc.error;
        if (!in_range(v, 0, 23)) return Err::out_of_range;
        f.hour = static_cast<unsigned>(v);
        if (!sc.literal(':') || !sc.number(2, 2, v)) return sc.error;
        if (!in_range(v, 0, 59)) return Err::out_of_range;
        f.minute = static_cast<unsigned>(v);
        if (!sc.literal(':') || !sc.number(2, 2, v)) return sc.error;
        if (!in_range(v, 0, 60)) return Err::out_of_range;
        f.second = static_cast<unsigned>(v);
    }
    if (!sc.fraction(f.nanos) || !sc.offset(false, f.offset)) return sc.error;
    constexpr std::int32_t kMaxOffset = (23 * 60 + 59) * 60;
    // Tested ahead of the trailing input, so "+24:00x" is out of range, not too long.
    if (f.offset < -kMaxOffset || f.offset > kMaxOffset) return Err::out_of_range;
    if (!sc.at_end()) return Err::too_long;
    return build(f);
}

Result<Timestamp, TimestampError> parse_rfc3339_relaxed(std::string_view text) noexcept {
    Scanner sc{text};
    Fields f;
    std::int64_t v = 0;
    // Year: up to four digits, or a sign and any number of them.
    sc.skip_space();
    // Only a signed year may have more than four digits: in "12024-01-01" the year is read as 1202
    // and the "4" then fails as a separator.
    if (!sc.at_end() && (text[sc.p] == '-' || text[sc.p] == '+')) {
        const bool negative = text[sc.p] == '-';
        ++sc.p;
        if (!sc.number(1, SIZE_MAX, v)) return sc.error;
        if (negative) v = -v;
    } else if (!sc.number(1, 4, v)) {
        return sc.error;
    }
    // Only the 32-bit range is checked at this point; the supported years wait for build, so a
    // fault later in the text is reported before them.
    if (!in_range(v, INT32_MIN, INT32_MAX)) return Err::out_of_range;
    f.year = v;
    // A number after optional white space, range-checked at once.
    auto field = [&](std::int64_t lo, std::int64_t hi, unsigned& out) {
        sc.skip_space();
        if (!sc.number(1, 2, v)) return false;
        if (!in_range(v, lo, hi)) return sc.fail(Err::out_of_range);
        out = static_cast<unsigned>(v);
        return true;
    };
    auto separator = [&](char c) {
        sc.skip_space();
        return sc.literal(c);
    };
    if (!separator('-') || !field(1, 12, f.month) || !separator('-') || !field(1, 31, f.day)) return sc.error;
    // Takes exactly one character with no space skipped before it. Further spaces are skipped by
    // the hour field, but in "2024-01-05 T10" the space is the separator and the "T" is then
    // invalid.
    if (!sc.date_time_separator()) return sc.error;
    if (!field(0, 23, f.hour) || !separator(':') || !field(0, 59, f.minute) || !separator(':') ||
        !field(0, 60, f.second) || !sc.fraction(f.nanos))
        return sc.error;
    sc.skip_space();
    // Setting bit 0x20 folds ASCII capitals, so "UTC" is matched in any case; anything else must
    // be an offset.
    if (sc.left() >= 3 && (text[sc.p] | 0x20) == 'u' && (text[sc.p + 1] | 0x20) == 't' &&
        (text[sc.p + 2] | 0x20) == 'c') {
        sc.p += 3;
        f.offset = 0;
    } else if (!sc.offset(true, f.offset)) {
        return sc.error;
    }
    sc.skip_space();
    if (!sc.at_end()) return Err::too_long;
    return build(f);
}

Result<Timestamp> read_timestamp(std::string_view text) {
    auto parsed = parse_rfc3339_strict(text);
    if (!parsed.ok()) {
        std::string message = "invalid timestamp ";
        message.append(text);
        message.append(": ");
        message.append(timestamp_error_text(parsed.error()));
        return Error::value(std::move(message));
    }
    Timestamp ts = parsed.value();
    // Refused before the truncation below, which leaves fewer than a billion nanoseconds for the
    // assertion to confirm.
    if (ts.is_leap_second()) {
        std::string message = "invalid timestamp ";
        message.append(text);
        message.append(": leap second");
        return Error::value(std::move(message));
    }
    // Cuts to whole microseconds without rounding: 123'456'789 becomes 123'456'000.
    ts.nanos = ts.nanos / 1'000 * 1'000;
    RZ_ASSERT(ts.nanos < 1'000'000'000, "µs-truncated nanos are valid");
    return ts;
}

namespace detail {

std::size_t write_year_digits(char* out, std::int32_t year) noexcept {
    // Negating in unsigned arithmetic keeps INT32_MIN from overflowing. Neither sign nor padding
    // is written here; the result is the digit count, at most 10.
    std::uint32_t mag = year < 0 ? 0u - static_cast<std::uint32_t>(year) : static_cast<std::uint32_t>(year);
    char tmp[12];
    std::size_t n = 0;
    // The body runs at least once, so year 0 yields "0". Digits come out lowest first and are
    // reversed below.
    do {
        tmp[n++] = static_cast<char>('0' + mag % 10);
        mag /= 10;
    } while (mag != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    return n;
}

// Uses the shortest of 3, 6 or 9 digits that loses nothing: 500'000'000 gives "500" and 120'000
// gives "000120". Zero gives "000". Only the low nine digits are represented, so a leap second's
// extra billion does not show.
std::size_t write_fraction_digits(char* out, std::uint32_t nanos) noexcept {
    std::size_t width = 9;
    std::uint32_t v = nanos;
    if (nanos % 1'000'000 == 0) {
        width = 3;
        v = nanos / 1'000'000;
    } else if (nanos % 1'000 == 0) {
        width = 6;
        v = nanos / 1'000;
    }
    // Filling from the right supplies the leading zeros.
    for (std::size_t i = width; i > 0; --i) {
        out[i - 1] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return width;
}

}  // namespace detail

// `out` needs room for the whole text, as the buffer of kMaxRfc3339Bytes in append_rfc3339
// provides; nothing is bounds-checked here and no terminating NUL is added.
std::size_t format_rfc3339(const Timestamp& ts, char* out, ZeroOffset zero) noexcept {
    std::size_t n = 0;
    emit_rfc3339(
        ts,
        [&](std::string_view piece) {
            for (const char c : piece) out[n++] = c;
            return true;
        },
        zero);
    return n;
}

void append_rfc3339(std::string& out, const Timestamp& ts, ZeroOffset zero) {
    char buf[kMaxRfc3339Bytes];
    // Both arguments are evaluated before append reads `buf`, so it is filled by then.
    out.append(buf, format_rfc3339(ts, buf, zero));
}

std::string to_rfc3339(const Timestamp& ts, ZeroOffset zero) {
    std::string out;
    append_rfc3339(out, ts, zero);
    return out;
}

}  // namespace rz::core::support
