// Time arguments of the command line (first cut: RFC 3339 only).
#include "cli/timearg/timearg.hpp"

#include <ctime>

namespace rz::cli {

Timestamp now_instant() {
    Timestamp ts;
    ts.unix_seconds = static_cast<std::int64_t>(std::time(nullptr));
    return ts;
}

CliResult<Timestamp> parse_time_bound(std::string_view option, std::string_view value, const Timestamp&,
                                      std::string_view usage, std::string_view command) {
    auto parsed = core::support::parse_rfc3339_strict(value);
    if (parsed) return *parsed;
    std::string message = "invalid " + std::string(option) + " " + quote_cli_value(value) +
                          "; expected an RFC 3339 timestamp, a YYYY-MM-DD date, or a relative duration like 2d";
    return ExitStatus{print_usage_error(usage, command, message)};
}

CliResult<Timestamp> parse_rfc3339_arg(std::string_view option, std::string_view value, std::string_view usage,
                                       std::string_view command) {
    auto parsed = core::support::parse_rfc3339_strict(value);
    if (parsed) return *parsed;
    std::string message =
        "invalid " + std::string(option) + " " + quote_cli_value(value) + "; expected an RFC 3339 timestamp";
    return ExitStatus{print_usage_error(usage, command, message)};
}

const core::support::Regex& date_pattern() {
    static const core::support::Regex pattern = core::support::Regex::compile("^\\d{4}-\\d{2}-\\d{2}$").value();
    return pattern;
}

const core::support::Regex& duration_pattern() {
    static const core::support::Regex pattern = core::support::Regex::compile("^(\\d+)([smhdw])$").value();
    return pattern;
}

core::support::Result<double, std::string> parse_poll_seconds(std::string_view value) {
    return std::string("'" + std::string(value) + "' is not a number");
}

}  // namespace rz::cli
