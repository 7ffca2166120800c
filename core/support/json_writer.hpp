// Byte-bounded JSON output: LimitedJsonWriter over a caller-owned sink (buffers, counters,
// countdowns). A piece is taken whole or refused with nothing changed, so one template
// over the sink both writes and measures a record, failing at the same piece.
#pragma once

#include <concepts>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/support/accounting.hpp"
#include "core/support/result.hpp"
#include "core/support/utf8.hpp"

namespace rz::core::support {

// Which limit refused a write.
enum class OutputLimit : std::uint8_t {
    none,
    json_output,       // "JSON output byte limit"
    record_bytes,      // a record's own byte ceiling: "snapshot record byte limit"
    page_bytes,        // a page's fixed byte ceiling: "owned page limit"
    output_countdown,  // the output bytes still allowed: "projection output limit"
    measured_text,     // the room a measured text may take: "reply output limit"
};

std::string_view output_limit_message(OutputLimit limit);

// Outcome of one write: success, or the limit that refused it. Cheap to return per piece.
class [[nodiscard]] WriteStatus {
public:
    constexpr WriteStatus() = default;
    constexpr explicit WriteStatus(OutputLimit failure) : failure_(failure) {}

    constexpr bool ok() const noexcept { return failure_ == OutputLimit::none; }
    constexpr explicit operator bool() const noexcept { return ok(); }
    constexpr OutputLimit failure() const noexcept { return failure_; }
    std::string_view message() const { return output_limit_message(failure_); }
    Error to_error() const { return Error::value(std::string(message())); }
    constexpr bool operator==(const WriteStatus&) const = default;

private:
    OutputLimit failure_ = OutputLimit::none;
};

// Returns the failed WriteStatus of `expr` from the enclosing function.
#define RZ_WRITE(expr)                                     \
    do {                                                   \
        ::rz::core::support::WriteStatus rz_write_ = (expr); \
        if (!rz_write_.ok()) [[unlikely]] return rz_write_; \
    } while (0)

// ---- Sinks ----
// Each sink says how many bytes it can still take (room), which limit a refusal names,
// and commits an accepted piece. Counting sinks (kCountsOnly) never look at the bytes.

// A growable buffer under a ceiling; a refusal names `Limit`.
template <OutputLimit Limit, std::uint64_t DefaultCeiling = kU64Max>
struct CappedBuffer {
    static constexpr bool kCountsOnly = false;
    static constexpr OutputLimit kLimit = Limit;
    std::string bytes;
    std::uint64_t ceiling = DefaultCeiling;

    CappedBuffer() = default;
    explicit CappedBuffer(std::uint64_t ceiling_) : ceiling(ceiling_) {}
    std::uint64_t room() const noexcept { return saturating_sub(ceiling, bytes.size()); }
    void commit(std::string_view piece) { bytes.append(piece); }
};

// The size pass of a CappedBuffer: counts what it would hold; the default ceiling
// measures without bound.
template <OutputLimit Limit>
struct CappedCounter {
    static constexpr bool kCountsOnly = true;
    static constexpr OutputLimit kLimit = Limit;
    std::uint64_t count = 0;
    std::uint64_t ceiling = kU64Max;

    CappedCounter() = default;
    explicit CappedCounter(std::uint64_t ceiling_) : ceiling(ceiling_) {}
    std::uint64_t room() const noexcept { return saturating_sub(ceiling, count); }
    void commit(std::uint64_t n) noexcept { count += n; }
};

// Limited only by the output budget.
using OutputBuffer = CappedBuffer<OutputLimit::none>;
// A record being written under its own byte ceiling, and its size pass.
using RecordBuffer = CappedBuffer<OutputLimit::record_bytes>;
using RecordCounter = CappedCounter<OutputLimit::record_bytes>;

// Charges pieces against the output bytes still allowed.
struct OutputCountdown {
    static constexpr bool kCountsOnly = true;
    static constexpr OutputLimit kLimit = OutputLimit::output_countdown;
    std::uint64_t remaining = 0;

    OutputCountdown() = default;
    explicit OutputCountdown(std::uint64_t remaining_) : remaining(remaining_) {}
    std::uint64_t room() const noexcept { return remaining; }
    void commit(std::uint64_t n) noexcept { remaining -= n; }
};

// Counts the raw bytes and the bytes they take once embedded in a JSON string, in one pass.
struct NestedJsonCounter {
    static constexpr bool kCountsOnly = false;
    static constexpr OutputLimit kLimit = OutputLimit::none;
    std::uint64_t raw = 0;
    std::uint64_t escaped = 0;

    std::uint64_t room() const noexcept { return kU64Max; }
    void commit(std::string_view piece) noexcept;
};

// The two sinks every writer reduces to (with_any_sink below): one appends to a caller's
// string, one counts; each refuses as the sink it stands for would, naming that sink's limit.
// A large record table is compiled over these two alone (codec::OutOfLineKind), not once per
// sink of every unit that writes it.
struct AnyBuffer {
    static constexpr bool kCountsOnly = false;
    std::string* bytes = nullptr;
    std::uint64_t ceiling = kU64Max;
    OutputLimit limit = OutputLimit::none;

    std::uint64_t room() const noexcept { return saturating_sub(ceiling, bytes->size()); }
    void commit(std::string_view piece) { bytes->append(piece); }
};

struct AnyCounter {
    static constexpr bool kCountsOnly = true;
    std::uint64_t left = kU64Max;
    OutputLimit limit = OutputLimit::none;
    std::uint64_t count = 0;

    std::uint64_t room() const noexcept { return left; }
    void commit(std::uint64_t n) noexcept {
        left -= n;
        count += n;
    }
};

template <class S>
concept LimitedSink = requires(S& s, const S& cs) {
    { S::kCountsOnly } -> std::convertible_to<bool>;
    { cs.room() } -> std::convertible_to<std::uint64_t>;
} && (requires { { S::kLimit } -> std::convertible_to<OutputLimit>; } ||
      requires(const S& cs) { { cs.limit } -> std::convertible_to<OutputLimit>; });

// ---- Writers ----

// A sink plus the output bytes the current request may still spend.
template <LimitedSink Sink>
class LimitedJsonWriter {
public:
    static constexpr bool kCountsOnly = Sink::kCountsOnly;

    LimitedJsonWriter(Sink& sink, std::uint64_t remaining) : sink_(&sink), remaining_(remaining) {}

    Sink& sink() noexcept { return *sink_; }
    const Sink& sink() const noexcept { return *sink_; }
    std::uint64_t remaining() const noexcept { return remaining_; }

    // Whether a piece of n bytes would be taken now.
    bool fits(std::uint64_t n) const noexcept { return n <= remaining_ && n <= sink_->room(); }

    WriteStatus write(std::string_view piece) {
        const std::uint64_t n = piece.size();
        if (n == 0) return {};
        if (remaining_ < n) return WriteStatus(OutputLimit::json_output);
        if (sink_->room() < n) return WriteStatus(refusal());
        if constexpr (kCountsOnly) sink_->commit(n);
        else sink_->commit(piece);
        remaining_ -= n;
        return {};
    }

    // The counting form of write, for sinks that never look at the bytes.
    WriteStatus count(std::uint64_t n) requires Sink::kCountsOnly {
        if (n == 0) return {};
        if (remaining_ < n) return WriteStatus(OutputLimit::json_output);
        if (sink_->room() < n) return WriteStatus(refusal());
        sink_->commit(n);
        remaining_ -= n;
        return {};
    }

    // One character as one piece of its UTF-8 bytes; counters count its length only.
    WriteStatus write_char(char32_t c) {
        if constexpr (kCountsOnly) {
            return count(utf8_length(c));
        } else {
            char buf[4];
            return write(std::string_view(buf, encode_utf8(c, buf)));
        }
    }

    // Takes off the output budget n bytes that a writer standing for this one
    // (with_any_sink) already gave this writer's sink.
    void spend(std::uint64_t n) noexcept { remaining_ -= n; }

private:
    OutputLimit refusal() const noexcept {
        if constexpr (requires { Sink::kLimit; }) return Sink::kLimit;
        else return sink_->limit;
    }

    Sink* sink_;
    std::uint64_t remaining_;
};

// A growable buffer with no limit; never fails. Same interface as LimitedJsonWriter.
class PlainJsonWriter {
public:
    static constexpr bool kCountsOnly = false;
    static constexpr bool kNeverFails = true;

    explicit PlainJsonWriter(std::string& out) : out_(&out) {}

    std::string& buffer() noexcept { return *out_; }
    bool fits(std::uint64_t) const noexcept { return true; }
    WriteStatus write(std::string_view piece) {
        out_->append(piece);
        return {};
    }
    WriteStatus write_char(char32_t c) {
        char buf[4];
        out_->append(buf, encode_utf8(c, buf));
        return {};
    }

private:
    std::string* out_;
};

template <class W>
concept JsonOutput = requires(W& w, std::string_view s, char32_t c, std::uint64_t n) {
    { W::kCountsOnly } -> std::convertible_to<bool>;
    { w.write(s) } -> std::same_as<WriteStatus>;
    { w.write_char(c) } -> std::same_as<WriteStatus>;
    { w.fits(n) } -> std::convertible_to<bool>;
};

// ---- Reduction to the two sinks ----
// Calls `f` with a writer over an AnyBuffer or an AnyCounter that stands for `w`: it starts
// with `w`'s output budget and its sink's room, refuses as `w` would, and what it takes is
// `w`'s when `f` returns (a capped buffer's string is appended to in place, a count is
// committed once, in one sum). So the pieces taken, the bytes and the refusal are the ones
// `w` itself gives.

namespace detail {
template <class S>
inline constexpr bool kIsCappedBuffer = false;
template <OutputLimit L, std::uint64_t C>
inline constexpr bool kIsCappedBuffer<CappedBuffer<L, C>> = true;
}  // namespace detail

template <LimitedSink Sink, class F>
WriteStatus with_any_sink(LimitedJsonWriter<Sink>& w, F&& f) {
    if constexpr (std::is_same_v<Sink, AnyBuffer> || std::is_same_v<Sink, AnyCounter>) {
        return f(w);
    } else if constexpr (Sink::kCountsOnly) {
        AnyCounter any{w.sink().room(), Sink::kLimit};
        LimitedJsonWriter<AnyCounter> aw(any, w.remaining());
        const WriteStatus st = f(aw);
        if (any.count != 0) {
            w.sink().commit(any.count);
            w.spend(any.count);
        }
        return st;
    } else if constexpr (detail::kIsCappedBuffer<Sink>) {
        AnyBuffer any{&w.sink().bytes, w.sink().ceiling, Sink::kLimit};
        const std::size_t before = w.sink().bytes.size();
        LimitedJsonWriter<AnyBuffer> aw(any, w.remaining());
        const WriteStatus st = f(aw);
        w.spend(w.sink().bytes.size() - before);
        return st;
    } else {
        // The nested counter has no ceiling and sums what each piece costs, so it takes the
        // pieces formed apart as one piece alike.
        static_assert(std::is_same_v<Sink, NestedJsonCounter>, "a sink that reads the bytes is summed");
        std::string bytes;
        AnyBuffer any{&bytes, kU64Max, Sink::kLimit};
        LimitedJsonWriter<AnyBuffer> aw(any, w.remaining());
        const WriteStatus st = f(aw);
        if (!bytes.empty()) {
            w.sink().commit(bytes);
            w.spend(bytes.size());
        }
        return st;
    }
}

template <class F>
WriteStatus with_any_sink(PlainJsonWriter& w, F&& f) {
    AnyBuffer any{&w.buffer(), kU64Max, OutputLimit::none};
    LimitedJsonWriter<AnyBuffer> aw(any, kU64Max);
    return f(aw);
}

// ---- Numbers ----

inline constexpr std::size_t kJsonNumberMax = 32;

// Shortest round-trip decimal digits of a finite double's magnitude, without trailing
// zeros ("0" for zero): |d| = 0.digits × 10^exponent.
struct ShortestDigits {
    char digits[kJsonNumberMax];
    std::size_t count = 0;
    int exponent = 0;
    std::string_view text() const noexcept { return {digits, count}; }
};
ShortestDigits shortest_digits(double d) noexcept;
// A finite double in positional notation, never an exponent, from its shortest digits; the
// sign is kept (-0.0 gives "-0").
void append_plain_decimal(double d, std::string& out);

// Decimal text of an integer.
std::size_t format_json_i64(std::int64_t v, char (&out)[kJsonNumberMax]) noexcept;
std::size_t format_json_u64(std::uint64_t v, char (&out)[kJsonNumberMax]) noexcept;
// The shortest text that reads back as the same double: positional with at least one
// digit after the point when the decimal exponent is -5..15 (0.0, 100.0, 0.00001),
// otherwise mantissa, "e", sign and exponent (1e+16, 1.5e-7, 1e-6); -0.0 keeps its sign;
// a non-finite value gives "null".
std::size_t format_json_f64(double v, char (&out)[kJsonNumberMax]) noexcept;
// Python's repr of a float: the same digits, positional for decimal exponents -4..15,
// the exponent with at least two digits (1e-05, 1e+16), and "nan", "inf", "-inf".
std::size_t format_python_f64(double v, char (&out)[kJsonNumberMax]) noexcept;

// Each number is one piece.
template <JsonOutput W>
WriteStatus write_json_i64(W& w, std::int64_t v) {
    char buf[kJsonNumberMax];
    return w.write(std::string_view(buf, format_json_i64(v, buf)));
}
template <JsonOutput W>
WriteStatus write_json_u64(W& w, std::uint64_t v) {
    char buf[kJsonNumberMax];
    return w.write(std::string_view(buf, format_json_u64(v, buf)));
}
template <JsonOutput W>
WriteStatus write_json_f64(W& w, double v) {
    char buf[kJsonNumberMax];
    return w.write(std::string_view(buf, format_json_f64(v, buf)));
}

namespace detail {
// Formats into `small` when it fits, else into `large`; returns the text.
std::string_view vformat(char (&small)[128], std::string& large, const char* fmt, va_list ap);
}

}  // namespace rz::core::support
