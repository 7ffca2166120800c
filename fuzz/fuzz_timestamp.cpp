// Fuzzes both RFC 3339 readers: any bytes must parse or fail without fault, and every
// accepted timestamp must write a text that reads back to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/support/timestamp.hpp"

using rz::core::support::format_rfc3339;
using rz::core::support::kMaxRfc3339Bytes;
using rz::core::support::parse_rfc3339_relaxed;
using rz::core::support::parse_rfc3339_strict;
using rz::core::support::read_timestamp;
using rz::core::support::Timestamp;

namespace {

void check_round_trip(const Timestamp& ts, bool strict_too) {
    char buf[kMaxRfc3339Bytes];
    const std::size_t n = format_rfc3339(ts, buf);
    if (n > kMaxRfc3339Bytes) std::abort();
    const std::string_view text(buf, n);
    // Offsets the readers give are whole minutes, so the written offset is exact.
    auto relaxed = parse_rfc3339_relaxed(text);
    if (!relaxed.ok() || !(relaxed.value() == ts)) std::abort();
    if (strict_too) {
        auto strict = parse_rfc3339_strict(text);
        const int year = ts.local().year;
        if ((year >= 0 && year <= 9999) != strict.ok()) std::abort();
        if (strict.ok() && !(strict.value() == ts)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto strict = parse_rfc3339_strict(text);
    if (strict.ok()) {
        check_round_trip(strict.value(), true);
        // Whatever the strict reader accepts, the relaxed one accepts as the same value.
        auto relaxed = parse_rfc3339_relaxed(text);
        if (!relaxed.ok() || !(relaxed.value() == strict.value())) std::abort();
    }
    auto relaxed = parse_rfc3339_relaxed(text);
    if (relaxed.ok()) check_round_trip(relaxed.value(), true);
    auto read = read_timestamp(text);
    if (read.ok() && (read.value().nanos % 1000 != 0 || read.value().is_leap_second())) std::abort();
    return 0;
}
