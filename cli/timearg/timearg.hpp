// Time arguments (--since, --until): RFC 3339 timestamps, calendar dates at local
// midnight and durations counted back from now, each failure a usage error (status 2);
// and the seconds value of watch's --poll.
#pragma once

#include <string>
#include <string_view>

#include "cli/output.hpp"
#include "core/support/regex.hpp"
#include "core/support/timestamp.hpp"

namespace rz::cli {

using core::support::Timestamp;

// An RFC 3339 timestamp, a YYYY-MM-DD date (local midnight) or a duration like 2d before
// `now`; else the usage error "invalid {} {}; expected an RFC 3339 timestamp, a YYYY-MM-DD
// date, or a relative duration like 2d".
CliResult<Timestamp> parse_time_bound(std::string_view option, std::string_view value, const Timestamp& now,
                                      std::string_view usage, std::string_view command);

// An RFC 3339 timestamp with its offset; else "... RFC 3339 requires a UTC offset" for a
// date or date-time without one, or "... expected an RFC 3339 timestamp".
CliResult<Timestamp> parse_rfc3339_arg(std::string_view option, std::string_view value, std::string_view usage,
                                       std::string_view command);

// "^\d{4}-\d{2}-\d{2}$" and "^(\d+)([smhdw])$", compiled once per process.
const core::support::Regex& date_pattern();
const core::support::Regex& duration_pattern();

// The check of --poll: the number, or the message of its refusal ("'{}' is not a number",
// "'{}' is not a non-negative number of seconds").
core::support::Result<double, std::string> parse_poll_seconds(std::string_view value);

}  // namespace rz::cli
