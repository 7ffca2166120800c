// Failure texts of the output limits, the embedded-size count of the nested counter and
// the small encoding helpers behind LimitedJsonWriter.
#include "core/support/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace rz::core::support {

// Turns a refused limit into its text, tallies the embedded size of JSON text and formats numbers
// and printf-style messages. Both float styles and append_plain_decimal take their digits and
// exponent from shortest_digits, so they differ only in where they put the point, zeros and
// exponent. The number formatters fill a caller's fixed array and return a length; they write no
// terminating NUL, so the array is only meaningful together with that length.
std::string_view output_limit_message(OutputLimit limit) {
    switch (limit) {
        case OutputLimit::none: return {};
        case OutputLimit::json_output: return "JSON output byte limit";
        case OutputLimit::record_bytes: return "snapshot record byte limit";
        case OutputLimit::page_bytes: return "owned page limit";
        case OutputLimit::output_countdown: return "projection output limit";
        case OutputLimit::measured_text: return "reply output limit";
    }
    return {};
}

void NestedJsonCounter::commit(std::string_view piece) noexcept {
    raw += piece.size();
    std::uint64_t cost = piece.size();
    // The bytes must be read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative and be costed as control bytes.
    for (unsigned char b : piece) {
        if (b == '"' || b == '\\') cost += 1;
        else if (b < 0x20) cost += 5;
    }
    escaped += cost;
}

// The to_chars error is not checked because the longest value, -9223372036854775808, takes 20
// characters of the 32.
std::size_t format_json_i64(std::int64_t v, char (&out)[kJsonNumberMax]) noexcept {
    return static_cast<std::size_t>(std::to_chars(out, out + kJsonNumberMax, v).ptr - out);
}

std::size_t format_json_u64(std::uint64_t v, char (&out)[kJsonNumberMax]) noexcept {
    return static_cast<std::size_t>(std::to_chars(out, out + kJsonNumberMax, v).ptr - out);
}

// Needs a finite value, as the exponent is read from behind the 'e'. The sign is dropped here, so
// callers add it themselves from signbit, which also catches -0.0.
ShortestDigits shortest_digits(double d) noexcept {
    ShortestDigits out;
    // Shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char sci[kJsonNumberMax];
    const char* end = std::to_chars(sci, sci + sizeof sci, std::fabs(d), std::chars_format::scientific).ptr;
    const char* p = sci;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') out.digits[out.count++] = *p;
    int e = 0;
    // from_chars accepts a minus sign but not a plus, so the plus is stepped over first.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e);
    while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;  // the form is shortest, but be safe
    // Moving the point in front of the first digit raises the exponent by one: 1500 is 1.5e+03,
    // giving digits 15 and exponent 4.
    out.exponent = e + 1;
    return out;
}

void append_plain_decimal(double d, std::string& out) {
    if (std::signbit(d)) out.push_back('-');
    const ShortestDigits sd = shortest_digits(d);
    const std::string_view digits = sd.text();
    const int n = sd.exponent;
    // With digits 15, exponent -3 gives 0.00015 and exponent 4 gives 1500; digits 125 with
    // exponent 2 are split into 12.5.
    if (n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else if (static_cast<std::size_t>(n) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(n) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(n));
    }
}

namespace {

// The two float styles differ only in where fixed notation ends below 1, the least number
// of exponent digits, and the spelling of non-finite values.
std::size_t format_f64(double v, char (&out)[kJsonNumberMax], bool python) noexcept {
    if (!std::isfinite(v)) {
        const char* text = !python ? "null" : std::isnan(v) ? "nan" : v < 0 ? "-inf" : "inf";
        const std::size_t len = std::strlen(text);
        std::memcpy(out, text, len);
        return len;
    }
    const ShortestDigits sd = shortest_digits(v);
    const char* digits = sd.digits;
    const std::size_t k = sd.count;
    // Back to the exponent of the d.ddd form, which the range test below is written in.
    const int e = sd.exponent - 1;

    std::size_t n = 0;
    if (std::signbit(v)) out[n++] = '-';
    // At 0.00001 e is -5, so JSON writes four zeros after the point and then the 1, while the
    // Python style falls through to 1e-05.
    if (e >= (python ? -4 : -5) && e <= 15) {
        if (e < 0) {
            out[n++] = '0';
            out[n++] = '.';
            for (int z = 0; z < -e - 1; ++z) out[n++] = '0';
            for (std::size_t i = 0; i < k; ++i) out[n++] = digits[i];
        } else if (k > static_cast<std::size_t>(e) + 1) {
            for (std::size_t i = 0; i < k; ++i) {
                if (i == static_cast<std::size_t>(e) + 1) out[n++] = '.';
                out[n++] = digits[i];
            }
        } else {
            // A whole number is padded up to its units digit and then given ".0", so it still
            // reads as a float: 100 has digit 1 and e = 2, hence two zeros.
            for (std::size_t i = 0; i < k; ++i) out[n++] = digits[i];
            for (std::size_t z = k; z < static_cast<std::size_t>(e) + 1; ++z) out[n++] = '0';
            out[n++] = '.';
            out[n++] = '0';
        }
        return n;
    }
    out[n++] = digits[0];
    if (k > 1) {
        out[n++] = '.';
        for (std::size_t i = 1; i < k; ++i) out[n++] = digits[i];
    }
    out[n++] = 'e';
    out[n++] = e < 0 ? '-' : '+';
    const int mag = e < 0 ? -e : e;
    // to_chars writes no leading zero, so the two-digit minimum is met here.
    if (python && mag < 10) out[n++] = '0';
    n += static_cast<std::size_t>(std::to_chars(out + n, out + kJsonNumberMax, mag).ptr - (out + n));
    return n;
}

}  // namespace

std::size_t format_json_f64(double v, char (&out)[kJsonNumberMax]) noexcept { return format_f64(v, out, false); }

std::size_t format_python_f64(double v, char (&out)[kJsonNumberMax]) noexcept { return format_f64(v, out, true); }

namespace detail {
// The returned view points into small or large, so it lasts only as long as that buffer stays
// unchanged. A formatting error gives an empty view.
std::string_view vformat(char (&small)[128], std::string& large, const char* fmt, va_list ap) {
    va_list again;
    // The first vsnprintf uses up ap, so the second pass needs its own copy, ended on every return
    // path.
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return {};
    }
    // Strictly less, because the NUL needs a place too: 127 characters fit in small, 128 go to
    // large.
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        return std::string_view(small, static_cast<std::size_t>(n));
    }
    // One extra byte gives vsnprintf room for its NUL; the later resize takes it off again.
    large.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), fmt, again);
    va_end(again);
    large.resize(static_cast<std::size_t>(n));
    return large;
}
}  // namespace detail

}  // namespace rz::core::support
