// Tests of the entry timestamp: strict and relaxed RFC 3339 readers, their reason texts,
// the transcript reader's leap-second and microsecond rules, and the record writer with
// its piece-by-piece form. Instants in the oracle table come from Python's datetime.
#include "core/support/timestamp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rz::core::support {
namespace {

// Added to a nanosecond count to mark a leap second: the seconds stay at 59 and the nanos run from
// one billion up. So 59 with kLeap + 1'000'000 reads as 60.001 on the clock.
constexpr std::uint32_t kLeap = 1'000'000'000;

// Folds success into the word "ok", so one table column can hold either outcome. The explicit
// std::string gives both arms of the conditional a common type that owns its characters.
std::string reason(const Result<Timestamp, TimestampError>& r) {
    return r.ok() ? "ok" : std::string(timestamp_error_text(r.error()));
}

// A row serves as input and as expected output, so its text must already be in the writer's form:
// Z for a zero offset, and no fraction or one of three or six digits.
struct OracleRow {
    const char* text;
    // Counts to the UTC instant, not to the clock shown: 02:27:26-01:00 is 03:27:26Z. Before 1970
    // the seconds are rounded down and the nanos still count forward, so a fraction of .999999
    // stays 999999000 beside a negative second count.
    std::int64_t unix_seconds;
    std::uint32_t nanos;
    // Seconds east of UTC: +23:59 is 23 * 3600 + 59 * 60 = 86340, and a western offset is
    // negative.
    std::int32_t offset;
};

// Generated with Python: datetime.fromisoformat(text) - 1970-01-01T00:00:00Z.
const OracleRow kOracle[] = {
    {"1600-03-13T17:06:23Z", -11669813617LL, 0u, 0},
    {"2000-01-30T02:27:26-01:00", 949202846LL, 0u, -3600},
    {"0002-04-03T18:07:14+23:59", -62096133106LL, 0u, 86340},
    {"2024-11-19T07:02:35+23:59", 1731913415LL, 0u, 86340},
    {"0004-05-14T18:19:35-14:09", -62029294285LL, 0u, -50940},
    {"2024-03-04T03:35:45.123456-01:00", 1709526945LL, 123456000u, -3600},
    {"0002-10-02T21:34:27.999999-01:00", -62080305933LL, 999999000u, -3600},
    {"9999-06-15T09:15:50.123456-23:59", 253385140490LL, 123456000u, -86340},
    {"0004-12-25T09:33:31.000001Z", -62009936789LL, 1000u, 0},
    {"5605-03-30T21:04:48+23:59", 114717157548LL, 0u, 86340},
    {"9144-10-26T19:31:37.123456-09:30", 226415451697LL, 123456000u, -34200},
    {"7475-02-27T22:42:04.999999+05:30", 173726010724LL, 999999000u, 19800},
    {"0995-12-23T22:24:56.123456-23:59", -30737064964LL, 123456000u, -86340},
    {"5686-01-31T19:07:31.120-09:30", 117268403851LL, 120000000u, -34200},
    {"0966-04-25T12:25:58.120+01:00", -31673248442LL, 120000000u, 3600},
    {"8135-02-06T08:56:08.000001+23:59", 194551664228LL, 1000u, 86340},
    {"2888-03-08T15:53:37-01:00", 28975164817LL, 0u, -3600},
    {"9279-06-05T20:43:47.000001+23:09", 230663194487LL, 1000u, 83340},
    {"0885-08-29T12:25:25.999999+22:28", -34218496955LL, 999999000u, 80880},
    {"1697-08-21T02:13:28.120Z", -8594891192LL, 120000000u, 0},
    {"2660-02-11T00:36:09Z", 21777813369LL, 0u, 0},
};

// Ties three readers and the writer to one outside source of instants, so a reader and the writer
// cannot agree with each other on a wrong calendar.
TEST(TimestampTest, OracleInstantsReadAndWriteBack) {
    for (const OracleRow& row : kOracle) {
        SCOPED_TRACE(row.text);
        const Timestamp want{row.unix_seconds, row.nanos, row.offset};
        // Both parsers have the same signature, so they can sit in one list. The relaxed reader
        // has to give the same value as the strict one on texts the strict one takes.
        for (auto parse : {parse_rfc3339_strict, parse_rfc3339_relaxed}) {
            auto got = parse(row.text);
            ASSERT_TRUE(got.ok()) << reason(got);
            EXPECT_EQ(got.value(), want);
        }
        // This reader cuts below the microsecond. It can equal the same expected value because no
        // row has more than six fraction digits.
        auto read = read_timestamp(row.text);
        ASSERT_TRUE(read.ok());
        EXPECT_EQ(read.value(), want);
        EXPECT_EQ(to_rfc3339(want), row.text);
    }
}

// One text with its outcome under each reader. Where the two columns differ, the row pins a
// difference between the readers that callers can see.
struct ReasonRow {
    const char* text;
    const char* strict;   // reason, or "ok"
    const char* relaxed;  // reason, or "ok"
};

// Several rows fix which fault wins. In 2025-13-0x the month is out of range before the x is
// reached, so range is reported. February 30 followed by x is trailing input, so the day is
// checked against its month after the text has been consumed. For +25:00 followed by x, the strict
// reader reports the range first and the relaxed one the trailing text. A short "word" is
// premature end when strict, but nineteen letters are invalid characters.
const ReasonRow kReasons[] = {
    {"2025-01-02T03:04:05Z", "ok", "ok"},
    {"2025-01-02t03:04:05z", "ok", "ok"},
    {"2025-01-02 03:04:05.123456789z", "ok", "ok"},
    {"2025-01-02T03:04:05", "premature end of input", "premature end of input"},
    {"2025-01-02", "premature end of input", "premature end of input"},
    {"", "premature end of input", "premature end of input"},
    {"2025-02-30T00:00:00Z", "input is out of range", "input is out of range"},
    {"2023-02-29T00:00:00Z", "input is out of range", "input is out of range"},
    {"1900-02-29T00:00:00Z", "input is out of range", "input is out of range"},
    {"2000-02-29T00:00:00Z", "ok", "ok"},
    {"2025-13-01T00:00:00Z", "input is out of range", "input is out of range"},
    {"2025-00-01T00:00:00Z", "input is out of range", "input is out of range"},
    {"2025-01-32T00:00:00Z", "input is out of range", "input is out of range"},
    {"2025-01-02T24:00:00Z", "input is out of range", "input is out of range"},
    {"2025-01-02T03:60:00Z", "input is out of range", "input is out of range"},
    {"2025-01-02T03:04:61Z", "input is out of range", "input is out of range"},
    {"2025-13-0xT00:00:00Z", "input is out of range", "input is out of range"},
    {"2025-01-32T24:00:0x", "input is out of range", "input is out of range"},
    {"2025-01-02T03:04:0xZ", "input contains invalid characters", "input contains invalid characters"},
    {"0000-01-01T00:00:00Z", "ok", "ok"},
    {"2025-01-02T03:04:05Z ", "trailing input", "ok"},
    {"2025-01-02T03:04:05Z x", "trailing input", "trailing input"},
    {"2025-02-30T00:00:00Zx", "trailing input", "trailing input"},
    {"2025-01-02X03:04:05Z", "input contains invalid characters", "input contains invalid characters"},
    {"2025-1-02T03:04:05Z", "input contains invalid characters", "ok"},
    {"abcdefghijklmnopqrs", "input contains invalid characters", "input contains invalid characters"},
    {"word", "premature end of input", "input contains invalid characters"},
    {"2025-01-02T03:04:05.", "premature end of input", "premature end of input"},
    {"2025-01-02T03:04:05.Z", "input contains invalid characters", "input contains invalid characters"},
    {"2025-01-02T03:04:05+23:59", "ok", "ok"},
    {"2025-01-02T03:04:05+24:00", "input is out of range", "input is out of range"},
    {"2025-01-02T03:04:05-99:59", "input is out of range", "input is out of range"},
    {"2025-01-02T03:04:05+05:60", "input is out of range", "input is out of range"},
    {"2025-01-02T03:04:05+05:6x", "input contains invalid characters", "input contains invalid characters"},
    {"2025-01-02T03:04:05+0530", "input contains invalid characters", "ok"},
    {"2025-01-02T03:04:05+05", "premature end of input", "premature end of input"},
    {"2025-01-02T03:04:05+05:3", "premature end of input", "premature end of input"},
    {"2025-01-02T03:04:05+5:30", "input contains invalid characters", "input contains invalid characters"},
    {"2025-01-02T03:04:05 +05:30", "input contains invalid characters", "ok"},
    {"2025-01-02T03:04:05 UTC", "input contains invalid characters", "ok"},
    {"2025-01-02T03:04:05+25:00 x", "input is out of range", "trailing input"},
    {"2016-12-31T23:59:60Z", "ok", "ok"},
    {"2025-3-1 9:5:7 +0530", "input contains invalid characters", "ok"},
    {"\u30002025 - 03 - 01T10 : 00 : 00 Z\u2003", "input contains invalid characters", "ok"},
    {"2025-03-01T 10:00:00Z", "input contains invalid characters", "ok"},
    {"2025-03-01  10:00:00Z", "input contains invalid characters", "ok"},
    {"2025-03-01 T10:00:00Z", "input contains invalid characters", "input contains invalid characters"},
    {"2025-03-01T10:00:00 .5Z", "input contains invalid characters", "input contains invalid characters"},
    {"20250-03-01T10:00:00Z", "input contains invalid characters", "input contains invalid characters"},
    {"+262144-01-01T00:00:00Z", "input contains invalid characters", "input is out of range"},
    {"-262144-01-01T00:00:00+01:00", "input contains invalid characters",
     "no possible date and time matching input"},
    {"+99999999999999999999-01-01T00:00:00Z", "input contains invalid characters", "input is out of range"},
};

TEST(TimestampTest, ReasonTextsOfBothReaders) {
    for (const ReasonRow& row : kReasons) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(reason(parse_rfc3339_strict(row.text)), row.strict);
        EXPECT_EQ(reason(parse_rfc3339_relaxed(row.text)), row.relaxed);
    }
}

// The strict reader also takes U+2212, the typographic minus, as an offset sign. It is three bytes
// in UTF-8, so a reader that steps one byte past the sign would misread the hours.
TEST(TimestampTest, MinusSignOffsetAndKeptOffset) {
    auto minus = parse_rfc3339_strict("2025-01-02T03:04:05\u221205:00");
    ASSERT_TRUE(minus.ok());
    EXPECT_EQ(minus->offset_seconds, -18000);
    auto west = parse_rfc3339_strict("2025-01-02T03:04:05.5-07:30");
    ASSERT_TRUE(west.ok());
    // The sign covers the minutes as well as the hours: -07:30 is -27000 seconds, not -25200 +
    // 1800.
    EXPECT_EQ(west->offset_seconds, -(7 * 3600 + 30 * 60));
    // Fraction digits count from the left, so .5 is scaled up to nine digits and does not become 5
    // nanoseconds.
    EXPECT_EQ(west->nanos, 500'000'000u);
}

TEST(TimestampTest, ReadTimestampCutsToMicrosecondsWithoutMovingTheInstant) {
    auto r = read_timestamp("2025-03-01T10:00:00.1234567+02:00");
    ASSERT_TRUE(r.ok());
    // The seventh digit is dropped, not rounded: .1234567 becomes 123456 microseconds, kept as
    // 123'456'000 nanoseconds.
    EXPECT_EQ(r->nanos, 123'456'000u);
    EXPECT_EQ(r->offset_seconds, 7200);
    // Rebuilding the stamp with offset 0 makes local() give the UTC fields. 10:00 at +02:00 must
    // come out as 08:00, which shows that the cut left the seconds alone.
    const CivilDateTime utc = Timestamp{r->unix_seconds, r->nanos, 0}.local();
    EXPECT_EQ(utc, (CivilDateTime{2025, 3, 1, 8, 0, 0, 123'456'000}));

    auto z = read_timestamp("2025-01-02 03:04:05.123456789z");
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(z->nanos, 123'456'000u);
    EXPECT_EQ(z->offset_seconds, 0);

    // The strict parser keeps nanoseconds and drops digits past the ninth. The cut to microseconds
    // belongs to read_timestamp.
    auto long_fraction = parse_rfc3339_strict("2025-01-02T03:04:05.1234567891234Z");
    ASSERT_TRUE(long_fraction.ok());
    EXPECT_EQ(long_fraction->nanos, 123'456'789u);
}

TEST(TimestampTest, ReadTimestampErrorTexts) {
    struct Row {
        const char* text;
        const char* message;
    };
    // The message quotes the input unchanged, so the trailing space shows up before the colon in
    // the third row. Both parsers accept second 60, while this reader refuses it, with or without
    // a fraction and at an offset where the UTC hour is 22.
    const Row rows[] = {
        {"2025-01-02T03:04:05", "invalid timestamp 2025-01-02T03:04:05: premature end of input"},
        {"2025-02-30T00:00:00Z", "invalid timestamp 2025-02-30T00:00:00Z: input is out of range"},
        {"2025-01-02T03:04:05Z ", "invalid timestamp 2025-01-02T03:04:05Z : trailing input"},
        {"2016-12-31T23:59:60Z", "invalid timestamp 2016-12-31T23:59:60Z: leap second"},
        {"2016-12-31T23:59:60.5+01:00", "invalid timestamp 2016-12-31T23:59:60.5+01:00: leap second"},
    };
    for (const Row& row : rows) {
        auto r = read_timestamp(row.text);
        ASSERT_FALSE(r.ok()) << row.text;
        EXPECT_EQ(r.error(), Error::value(row.message));
    }
}

TEST(TimestampTest, RelaxedTextsWriteBackInRecordForm) {
    struct Row {
        const char* text;
        const char* written;
    };
    // Different spellings must collapse to one form: utc, z, +00:00 and -00:00 become Z, and short
    // fields are padded. Years are written with at least four digits and take a sign below zero or
    // above 9999, so -1 becomes -0001 while +002025 becomes 2025.
    const Row rows[] = {
        {"2025-03-01T10:00:00+02:00", "2025-03-01T10:00:00+02:00"},
        {"2025-03-01T10:00:00+00:00", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00-00:00", "2025-03-01T10:00:00Z"},
        {"2025-03-01 10:00:00 utc", "2025-03-01T10:00:00Z"},
        {"2025-03-01t10:00:00z", "2025-03-01T10:00:00Z"},
        {"2025-3-1 9:5:7 +0530", "2025-03-01T09:05:07+05:30"},
        {"2025-01-31 09:05:07+0200", "2025-01-31T09:05:07+02:00"},
        {"2025-01-31T09:05:07 +05 : 30", "2025-01-31T09:05:07+05:30"},
        {"2025-03-01T10:00:00.1Z", "2025-03-01T10:00:00.100Z"},
        {"2025-03-01T10:00:00.000000000Z", "2025-03-01T10:00:00Z"},
        {"2025-03-01T10:00:00.12345678912Z", "2025-03-01T10:00:00.123456789Z"},
        {"2025-01-31T09:05:07.123456Z", "2025-01-31T09:05:07.123456Z"},
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
        {"2017-01-01T00:59:60.25+01:00", "2017-01-01T00:59:60.250+01:00"},
        {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"},
        {"-0001-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
        {"-1-12-31T23:59:59Z", "-0001-12-31T23:59:59Z"},
        {"+002025-03-01T10:00:00Z", "2025-03-01T10:00:00Z"},
        {"+262143-12-31T23:59:59.999999999Z", "+262143-12-31T23:59:59.999999999Z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = parse_rfc3339_relaxed(row.text);
        ASSERT_TRUE(r.ok()) << reason(r);
        EXPECT_EQ(to_rfc3339(r.value()), row.written);
        // Reading the written form again shows that writing loses nothing the value held. Digits
        // past the ninth were already dropped by the first read, so they cannot make the two
        // values differ.
        auto again = parse_rfc3339_relaxed(row.written);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again.value(), r.value());
    }
}

TEST(TimestampTest, WriterFractionAndOffsetForms) {
    const std::int64_t t = 1'738'314'307;  // 2025-01-31T09:05:07Z
    struct Row {
        std::uint32_t nanos;
        std::int32_t offset;
        // Chooses how an exactly zero offset is spelled, Z or +00:00. An offset of 20 seconds is
        // written +00:00 even under ZeroOffset::z, because it is not zero.
        ZeroOffset zero;
        const char* written;
    };
    // The fraction takes the shortest of zero, three, six or nine digits that loses nothing:
    // 120'500'000 needs six. The clock uses the exact offset while the printed offset is rounded
    // to minutes: 90 seconds moves 09:05:07 to 09:06:37 and prints +00:02. An offset of -29 rounds
    // to zero minutes but keeps its minus sign.
    const Row rows[] = {
        {0, 0, ZeroOffset::z, "2025-01-31T09:05:07Z"},
        {120'000'000, 0, ZeroOffset::z, "2025-01-31T09:05:07.120Z"},
        {500'000'000, 0, ZeroOffset::z, "2025-01-31T09:05:07.500Z"},
        {120'500'000, 0, ZeroOffset::z, "2025-01-31T09:05:07.120500Z"},
        {120'500'100, 0, ZeroOffset::z, "2025-01-31T09:05:07.120500100Z"},
        {1'500, 0, ZeroOffset::z, "2025-01-31T09:05:07.000001500Z"},
        {1'000, 0, ZeroOffset::z, "2025-01-31T09:05:07.000001Z"},
        {0, 7200, ZeroOffset::z, "2025-01-31T11:05:07+02:00"},
        {0, -34200, ZeroOffset::z, "2025-01-30T23:35:07-09:30"},
        {0, 0, ZeroOffset::plus_zero, "2025-01-31T09:05:07+00:00"},
        {0, 20, ZeroOffset::z, "2025-01-31T09:05:27+00:00"},
        {0, 90, ZeroOffset::z, "2025-01-31T09:06:37+00:02"},
        {0, -29, ZeroOffset::z, "2025-01-31T09:04:38-00:00"},
    };
    for (const Row& row : rows) {
        const Timestamp ts{t, row.nanos, row.offset};
        EXPECT_EQ(to_rfc3339(ts, row.zero), row.written);
    }
    // Inside a leap second the clock shows second 60.
    EXPECT_EQ(to_rfc3339(Timestamp{1'483'228'799, kLeap + 1'000'000, 0}), "2016-12-31T23:59:60.001Z");
}

TEST(TimestampTest, PiecesAreTheWriterTextAndStopAtTheFirstRefusal) {
    auto pieces_of = [](const Timestamp& ts) {
        std::vector<std::string> pieces;
        // Returning true asks for the next piece. Each piece is copied into its own string, so the
        // list does not depend on what the view points to after the call.
        emit_rfc3339(ts, [&](std::string_view p) {
            pieces.emplace_back(p);
            return true;
        });
        return pieces;
    };
    // 120 needs no zero padding, so the fraction digits arrive as one piece. The date and time
    // before them arrive one character at a time.
    const std::vector<std::string> ms = pieces_of(Timestamp{1'738'314'307, 120'000'000, 0});
    std::string joined;
    for (const auto& p : ms) joined += p;
    EXPECT_EQ(joined, "2025-01-31T09:05:07.120Z");
    ASSERT_EQ(ms.size(), 22u);  // nineteen characters, ".", "120", "Z"
    EXPECT_EQ(ms[19], ".");
    EXPECT_EQ(ms[20], "120");

    // Zero padding of the fraction and of a far year comes one character at a time.
    const std::vector<std::string> padded = pieces_of(Timestamp{-62'198'755'200, 5'000'000, 3600});  // year -1
    const std::vector<std::string> head(padded.begin(), padded.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"-", "0", "0", "0", "1"}));
    // The last ten pieces are the point, three fraction digits and six offset characters. Five
    // milliseconds has to be padded to 005, so its zeros come as pieces of their own, unlike 120
    // above.
    const std::vector<std::string> tail(padded.end() - 10, padded.end());
    EXPECT_EQ(tail, (std::vector<std::string>{".", "0", "0", "5", "+", "0", "1", ":", "0", "0"}));

    int taken = 0;
    std::string written;
    const bool ok = emit_rfc3339(Timestamp{0, 0, 0}, [&](std::string_view p) {
        // The fifth piece, the "-" after 1970, is refused. The counter does not move on a refusal,
        // so a further call would be refused too and the text would stay at four characters. The
        // writer reports the stop by returning false.
        if (taken == 4) return false;
        ++taken;
        written += p;
        return true;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(written, "1970");
}

TEST(TimestampTest, LongestTextFitsTheBuffer) {
    // The local date is the first supported day, but an offset of +23:59 puts the instant almost a
    // day earlier, outside the range.
    auto r = parse_rfc3339_relaxed("-262144-01-01T00:59:60.123456789+23:59");
    ASSERT_FALSE(r.ok());  // its UTC instant falls before the first supported day
    auto longest = parse_rfc3339_relaxed("+262143-12-31T23:59:60.123456789+23:59");
    ASSERT_TRUE(longest.ok());
    // The longest form has a signed six-digit year, nine fraction digits and a numeric offset: 13
    // + 1 + 8 + 10 + 6 = 38 bytes. Equality keeps the constant from being too small or needlessly
    // large.
    EXPECT_EQ(to_rfc3339(longest.value()).size(), kMaxRfc3339Bytes);
}

TEST(TimestampTest, EveryDayOfYearsZeroToTenThousandRoundTrips) {
    Timestamp ts;
    // Seeds the running count from the first day. Noon is used throughout, so consecutive days
    // differ by exactly 86'400 seconds.
    ASSERT_TRUE(make_timestamp(CivilDateTime{0, 1, 1, 12, 0, 0, 0}, 0, ts));
    std::int64_t expected = ts.unix_seconds;
    // Sized to the writer's maximum with no room for a terminator, so the text has to be built
    // from the returned length.
    char buf[kMaxRfc3339Bytes];
    for (int y = 0; y <= 9999; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            for (unsigned d = 1; d <= 31; ++d) {
                const CivilDateTime c{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d), 12, 0, 0, 0};
                // Days such as February 30 are refused and skipped without advancing the count. If
                // a day were wrongly accepted or refused, the next accepted day would be off by
                // 86'400 and fail.
                if (!make_timestamp(c, 0, ts)) continue;
                ASSERT_EQ(ts.unix_seconds, expected) << y << "-" << m << "-" << d;
                expected += 86'400;
                ASSERT_EQ(ts.local(), c);
                // Text is checked on two days of each month, and day 28 exists in every month.
                // That makes 240,000 round trips, while the calendar fields are checked on each
                // day.
                if (d == 28 || d == 1) {
                    const std::string_view text(buf, format_rfc3339(ts, buf));
                    auto back = parse_rfc3339_strict(text);
                    ASSERT_TRUE(back.ok()) << text;
                    ASSERT_EQ(back.value(), ts);
                }
            }
        }
    }
}

TEST(TimestampTest, InstantOrderIgnoresTheOffset) {
    auto a = parse_rfc3339_strict("2025-03-01T10:00:00+02:00");
    auto b = parse_rfc3339_strict("2025-03-01T08:00:00Z");
    auto c = parse_rfc3339_strict("2025-03-01T08:00:00.000001Z");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(instant_order(a.value(), b.value()), std::strong_ordering::equal);
    // Equality compares the stored offset as well, so two stamps of the same instant can be
    // unequal. Use instant_order when only the moment matters.
    EXPECT_NE(a.value(), b.value());
    EXPECT_EQ(instant_order(b.value(), c.value()), std::strong_ordering::less);
    EXPECT_EQ(a->unix_micros(), b->unix_micros());
    // Nanos add to a floored second: -1'000'000 + 999'999 microseconds is -1. Truncating the total
    // toward zero would give 0.
    EXPECT_EQ(Timestamp({-1, 999'999'999, 0}).unix_micros(), -1);
}

TEST(TimestampTest, MakeTimestampRefusesImpossibleFields) {
    Timestamp ts;
    EXPECT_FALSE(make_timestamp(CivilDateTime{2025, 2, 29, 0, 0, 0, 0}, 0, ts));
    EXPECT_FALSE(make_timestamp(CivilDateTime{2025, 1, 1, 24, 0, 0, 0}, 0, ts));
    // A leap-second count of nanos is accepted with second 59 and refused with 58. The accepted
    // case below is the same form one second later.
    EXPECT_FALSE(make_timestamp(CivilDateTime{2025, 1, 1, 0, 0, 58, kLeap}, 0, ts));
    EXPECT_FALSE(make_timestamp(CivilDateTime{2025, 1, 1, 0, 0, 0, 0}, 86'400, ts));
    ASSERT_TRUE(make_timestamp(CivilDateTime{2016, 12, 31, 23, 59, 59, kLeap}, 0, ts));
    EXPECT_EQ(to_rfc3339(ts), "2016-12-31T23:59:60Z");
}

}  // namespace
}  // namespace rz::core::support
