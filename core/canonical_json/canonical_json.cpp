// Canonical JSON (sorted names, minimal escapes, ECMAScript number form) and the SHA-256
// tool digest over it.
#include "core/canonical_json/canonical_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/support/assert.hpp"
#include "core/support/hash.hpp"
#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/support/utf8.hpp"
#include "core/value/helpers.hpp"

namespace rz::core::canonical_json {

using support::Error;
using support::Status;
using value::Kind;
using value::Value;

namespace {

// Turns a value tree into one reproducible text and hashes that text for tool calls.
// write_canonical_json recurses through arrays and objects and sends leaves to the string or
// number writers, all appending to the same output, while RZ_TRY passes the first failure up. A
// number that still has its source text is routed by its spelling, otherwise by its kind; both
// ways end in the same integer and float writers, which hold the range rules. tool_digest places
// the canonical input inside a fixed two-member object before hashing.
constexpr std::int64_t kMaxExactInteger = std::int64_t{1} << 53;

Error integer_too_large(std::string_view digits) {
    return Error::value("integer exceeds IEEE-754 double precision: " + std::string(digits));
}

// Walks a UTF-8 text as UTF-16 code units.
struct Utf16Units {
    std::string_view s;
    std::size_t i = 0;
    // Second half of a surrogate pair still to be handed out. Zero can mean none, because a low
    // surrogate is never zero.
    std::uint16_t pending = 0;

    bool next(std::uint16_t& unit) {
        if (pending != 0) {
            unit = pending;
            pending = 0;
            return true;
        }
        if (i >= s.size()) return false;
        const support::Utf8Char c = support::decode_utf8_at(s, i);
        i += c.length;
        const support::Utf16Units units = support::utf16_units(c.code_point);
        unit = units.units[0];
        pending = units.units[1];
        return true;
    }
};

// Differs from byte order above U+FFFF: U+1F600 starts with unit D83D and so sorts before U+FF5E,
// although its UTF-8 bytes are larger.
bool utf16_less(std::string_view a, std::string_view b) {
    Utf16Units x{a}, y{b};
    for (;;) {
        std::uint16_t ua = 0, ub = 0;
        bool ha = x.next(ua), hb = y.next(ub);
        // A name that is a prefix of the other sorts first. When both end together the answer is
        // false, as a strict ordering needs for equal names.
        if (!ha) return hb;
        if (!hb) return false;
        if (ua != ub) return ua < ub;
    }
}

// A point or exponent selects the float writer, anything else the integer writer. So 1e20 is
// written out as 1 and twenty zeros, while the same value spelled in plain digits is refused as
// too large.
Status<> write_number_text(std::string_view text, std::string& out) {
    if (text.find_first_of(".eE") != std::string_view::npos) {
        double d = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        // from_chars leaves d unchanged when out of range, so strtod, which needs a terminated
        // copy, supplies the limit value. 1e400 becomes infinity and is refused by
        // write_canonical_float; 1e-400 becomes 0.
        if (r.ec == std::errc::result_out_of_range) {
            std::string copy(text);
            char* end = nullptr;
            d = std::strtod(copy.c_str(), &end);
            RZ_ASSERT(end == copy.c_str() + copy.size(), "JSON number text parses as f64");
        } else {
            RZ_ASSERT(r.ec == std::errc() && r.ptr == text.data() + text.size(), "JSON number text parses as f64");
        }
        return write_canonical_float(d, out);
    }
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    bool whole = !digits.empty() && r.ec == std::errc() && r.ptr == digits.data() + digits.size();
    // A negative number may reach 2^63, the size of INT64_MIN, which is one more than the largest
    // positive value.
    std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(INT64_MAX);
    if (!whole || magnitude > limit) return integer_too_large(text);
    // Negated while unsigned, since 2^63 has no positive signed form to negate.
    std::int64_t n = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return write_canonical_int(n, out);
}

Status<> write_number(const Value& v, std::string& out) {
    if (v.has_number_text()) return write_number_text(v.number_text(), out);
    switch (v.kind()) {
        case Kind::i64: return write_canonical_int(v.as_i64(), out);
        case Kind::u64: {
            std::uint64_t u = v.as_u64();
            // Checked before the cast, which would turn larger values negative. They are far
            // beyond 2^53, so the error is the one write_canonical_int would give.
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return write_canonical_int(static_cast<std::int64_t>(u), out);
            return integer_too_large(std::to_string(u));
        }
        default: return write_canonical_float(v.as_f64(), out);
    }
}

// Objects this small are sorted by insertion; larger ones by a stable merge sort.
constexpr std::size_t kInsertionSortLimit = 20;

using NamedValue = std::pair<std::string_view, const Value*>;

void sort_by_utf16(std::vector<NamedValue>& pairs) {
    auto less = [](const NamedValue& a, const NamedValue& b) { return utf16_less(a.first, b.first); };
    if (pairs.size() <= kInsertionSortLimit) {
        for (std::size_t i = 1; i < pairs.size(); ++i) {
            NamedValue x = pairs[i];
            std::size_t j = i;
            // Shifts strictly greater names to the right, so equal names would keep their order,
            // just as in the stable sort below.
            for (; j > 0 && less(x, pairs[j - 1]); --j) pairs[j] = pairs[j - 1];
            pairs[j] = x;
        }
    } else {
        std::stable_sort(pairs.begin(), pairs.end(), less);
    }
}

}  // namespace

void write_canonical_json_string(std::string_view text, std::string& out) { support::write_json_string_plain(out, text, true); }

Status<> write_canonical_int(std::int64_t n, std::string& out) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    std::string_view digits(buf, static_cast<std::size_t>(r.ptr - buf));
    // 9007199254740991 passes and 9007199254740992 fails: from there on, neighbouring integers can
    // share one double. The digits are formatted first because the error quotes them.
    if (n >= kMaxExactInteger || n <= -kMaxExactInteger) return integer_too_large(digits);
    out += digits;
    return support::ok_status();
}

Status<> write_canonical_float(double d, std::string& out) {
    if (std::isnan(d)) return Error::value("number cannot canonicalize: NaN");
    if (std::isinf(d)) return Error::value(d > 0 ? "number cannot canonicalize: inf" : "number cannot canonicalize: -inf");
    // Negative zero compares equal to zero, so it is written without its sign.
    if (d == 0) {
        out.push_back('0');
        return support::ok_status();
    }
    const support::ShortestDigits shortest = support::shortest_digits(d);
    const std::string_view digits = shortest.text();
    // The value is 0.digits times ten to the n, so n is where the decimal point falls within the
    // digits.
    const int n = shortest.exponent;
    const int k = static_cast<int>(digits.size());
    if (d < 0) out.push_back('-');
    // A whole number: 1500 has digits 15 and n = 4, so two zeros follow.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 12.5 has digits 125 and n = 2.
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // 0.00015 has digits 15 and n = -3, so three zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // One digit stands before the point, so the exponent is n - 1: 1.5e-7 has n = -6 and 1e+21
        // has n = 22. It is never zero here, since smaller n were handled above.
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(n - 1 > 0 ? '+' : '-');
        out += std::to_string(std::abs(n - 1));
    }
    return support::ok_status();
}

Status<> write_canonical_json(const Value& v, std::string& out) {
    switch (v.kind()) {
        case Kind::null: out += "null"; return support::ok_status();
        case Kind::boolean: out += v.as_bool() ? "true" : "false"; return support::ok_status();
        case Kind::string: write_canonical_json_string(v.as_string(), out); return support::ok_status();
        case Kind::array: {
            out.push_back('[');
            bool first = true;
            for (const Value& e : v.as_array()) {
                if (!first) out.push_back(',');
                first = false;
                RZ_TRY(write_canonical_json(e, out));
            }
            out.push_back(']');
            return support::ok_status();
        }
        case Kind::object: {
            // Repeated names must be gone before sorting. The pairs point at the members, so v has
            // to stay alive and unchanged until they are written.
            std::vector<NamedValue> pairs = value::deduplicated_members(v);
            sort_by_utf16(pairs);
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : pairs) {
                if (!first) out.push_back(',');
                first = false;
                write_canonical_json_string(name, out);
                out.push_back(':');
                RZ_TRY(write_canonical_json(*member, out));
            }
            out.push_back('}');
            return support::ok_status();
        }
        default: return write_number(v, out);
    }
}

support::Result<std::string> tool_digest(std::string_view tool_name, const Value& input) {
    std::string canonical_input;
    RZ_TRY(write_canonical_json(input, canonical_input));
    std::string text;
    // The 20 covers the fixed text and the two quotes around the name; escapes in the name may
    // still make the string grow.
    text.reserve(canonical_input.size() + tool_name.size() + 20);
    // Written by hand with "input" ahead of "tool", the order that sorting the names would give.
    text += "{\"input\":";
    text += canonical_input;
    text += ",\"tool\":";
    write_canonical_json_string(tool_name, text);
    text.push_back('}');
    return support::sha256_hex(text);
}

}  // namespace rz::core::canonical_json
