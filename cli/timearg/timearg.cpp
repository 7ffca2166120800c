// Time arguments: an RFC 3339 timestamp, a calendar date at local midnight, or a duration
// counted back from now; and the seconds value of --poll.
#include "cli/timearg/timearg.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "cli/lib/args.hpp"
#include "core/support/assert.hpp"
#include "core/support/clock.hpp"

namespace rz::cli {

namespace su = core::support;

namespace {

// Local midnight at the start of a date: the earlier instant when it occurs twice, none
// when the clocks skip it.
std::optional<Timestamp> local_midnight(std::int32_t year, unsigned month, unsigned day) {
    su::CivilDateTime civil;
    civil.year = year;
    civil.month = static_cast<std::uint8_t>(month);
    civil.day = static_cast<std::uint8_t>(day);
    Timestamp as_utc;
    // A date that cannot be built ends here with none, so parse_time_bound moves on to the
    // duration form and, when that refuses too, to the usage error.
    if (!su::make_timestamp(civil, 0, as_utc)) return std::nullopt;
    const std::int64_t wall = as_utc.unix_seconds;  // the wall-clock reading, counted as if it were UTC
    // Which offset applies depends on the instant being looked for, so it cannot be asked for
    // directly. The offsets in force up to two days either side of the reading are gathered as
    // guesses, and each is then tested; the set drops repeats.
    std::set<std::int32_t> offsets;
    for (std::int64_t probe : {wall - 2 * 86400, wall - 86400, wall, wall + 86400, wall + 2 * 86400})
        offsets.insert(su::local_offset_at(probe));
    std::optional<Timestamp> best;
    for (std::int32_t off : offsets) {
        // Local time is UTC plus the offset, so the instant is the reading less the offset: a
        // reading of 86400 with offset 3600 gives 82800.
        std::int64_t candidate = wall - off;
        // Around a clock change the set holds offsets from both sides, and this test drops those
        // that do not hold at their own candidate. When midnight is skipped no candidate survives
        // and `best` stays empty.
        if (su::local_offset_at(candidate) != off) continue;  // that offset is not in force there
        // The set runs from the smallest offset up, so later candidates are earlier instants. If
        // 3600 and 7200 both hold, the second yields the instant one hour earlier and replaces the
        // first.
        if (!best || candidate < best->unix_seconds) best = Timestamp{candidate, 0, off};
    }
    return best;
}

bool ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Timestamp> calendar_date(std::string_view value) {
    auto matched = date_pattern().is_match(value);
    if (!matched || !*matched) return std::nullopt;
    // The pattern's digits are Unicode ones; the date itself must be ASCII digits.
    if (value.size() != 10 || !ascii_digits(value.substr(0, 4)) || !ascii_digits(value.substr(5, 2)) ||
        !ascii_digits(value.substr(8, 2)))
        return std::nullopt;
    int year = 0;
    unsigned month = 0, day = 0;
    // The results go unchecked because four or two ASCII digits were just confirmed at these
    // places and always fit the types.
    std::from_chars(value.data(), value.data() + 4, year);
    std::from_chars(value.data() + 5, value.data() + 7, month);
    std::from_chars(value.data() + 8, value.data() + 10, day);
    return local_midnight(year, month, day);
}

// Lower bound for relative_duration, worked out on the first call and kept for the rest of the
// process.
std::int64_t earliest_supported_second() {
    static const std::int64_t value = [] {
        su::CivilDateTime civil;
        civil.year = su::kMinTimestampYear;
        Timestamp ts;
        RZ_ASSERT(su::make_timestamp(civil, 0, ts), "the earliest supported year has a first second");
        return ts.unix_seconds;
    }();
    return value;
}

// Gives `now` less the span: "2d" reads as n = 2 at 86400 seconds each, a span of 172800. Text of
// another shape, and a span that leaves the supported range, both give none.
std::optional<Timestamp> relative_duration(std::string_view value, const Timestamp& now) {
    su::RegexCaptures groups;
    auto matched = duration_pattern().captures(value, 0, groups);
    if (!matched || !*matched) return std::nullopt;
    std::string_view digits = groups.group(1)->in(value);
    char unit = groups.group(2)->in(value).front();
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars reads ASCII digits only, so it stops short at the other digits the pattern lets
    // through, and it reports a number too large for 64 bits. Both cases are refused.
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    // The pattern admits only s, m, h, d and w, so the last branch is always weeks.
    std::int64_t seconds_per = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 604800;
    std::int64_t span = 0;
    if (__builtin_mul_overflow(n, seconds_per, &span)) return std::nullopt;
    if (span > 9'223'372'036'854'775) return std::nullopt;
    std::int64_t at = 0;
    if (__builtin_sub_overflow(now.unix_seconds, span, &at) || at < earliest_supported_second()) return std::nullopt;
    // The offset is looked up for the resulting instant, since it may differ from the one in force
    // at `now`. The fraction of a second is carried over unchanged.
    return Timestamp{at, now.nanos, su::local_offset_at(at)};
}

std::string bad_value_message(std::string_view option, std::string_view value, std::string_view tail) {
    std::string m = "invalid ";
    m.append(option);
    m.push_back(' ');
    m.append(quote_cli_value(value));
    m.append("; ");
    m.append(tail);
    return m;
}

// For patterns fixed in the source: one that does not compile is a programming error, so it is
// asserted and not reported to the user.
su::Regex compile_constant(std::string_view pattern, const char* statement) {
    auto r = su::Regex::compile(pattern);
    RZ_ASSERT(r.ok(), statement);
    return std::move(r).value();
}

}  // namespace

const su::Regex& date_pattern() {
    static const su::Regex pattern = compile_constant("^\\d{4}-\\d{2}-\\d{2}$", "date pattern compiles");
    return pattern;
}

const su::Regex& duration_pattern() {
    static const su::Regex pattern = compile_constant("^(\\d+)([smhdw])$", "duration pattern compiles");
    return pattern;
}

// The usage error is printed only after all three forms have refused the value, so a skipped
// midnight or an overlong duration gets the same message as plain nonsense.
CliResult<Timestamp> parse_time_bound(std::string_view option, std::string_view value, const Timestamp& now,
                                      std::string_view usage, std::string_view command) {
    if (auto exact = su::parse_rfc3339_strict(value)) return *exact;
    if (auto date = calendar_date(value)) return *date;
    if (auto back = relative_duration(value, now)) return *back;
    return ExitStatus{print_usage_error(
        usage, command,
        bad_value_message(option, value,
                          "expected an RFC 3339 timestamp, a YYYY-MM-DD date, or a relative duration like 2d"))};
}

CliResult<Timestamp> parse_rfc3339_arg(std::string_view option, std::string_view value, std::string_view usage,
                                       std::string_view command) {
    if (auto exact = su::parse_rfc3339_strict(value)) return *exact;
    // A date-time or a date that only lacks its offset gets the more helpful message.
    std::string as_utc(value);
    bool date_time = value.size() > 10 && (value[10] == 'T' || value[10] == ' ');
    // The completed text serves only as a test and is never returned. "2024-05-01T10:00:00" gains
    // "Z" and "2024-05-01" gains a whole midnight; if the result then parses, only the offset was
    // lacking.
    as_utc += date_time ? "Z" : "T00:00:00Z";
    bool plain_date = !date_time && value.size() == 10;
    bool offsetless = (date_time || plain_date) && su::parse_rfc3339_strict(as_utc).ok();
    return ExitStatus{print_usage_error(
        usage, command,
        bad_value_message(option, value,
                          offsetless ? "RFC 3339 requires a UTC offset" : "expected an RFC 3339 timestamp"))};
}

su::Result<double, std::string> parse_poll_seconds(std::string_view value) {
    auto number = args::read_float_text(value);
    if (!number) return "'" + std::string(value) + "' is not a number";
    double v = *number;
    // NaN needs its own test because it compares false with 0. Zero itself passes.
    if (std::isnan(v) || std::isinf(v) || v < 0) return "'" + std::string(value) + "' is not a non-negative number of seconds";
    return v;
}

}  // namespace rz::cli
