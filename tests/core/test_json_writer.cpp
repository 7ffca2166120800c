// The byte-bounded writer and its sinks, the JSON string writer, number texts, and the
// property that counting and writing a value give the same bytes and stop at the same piece.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/snapshot/records/reply_sinks.hpp"
#include "core/support/json_string.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/value.hpp"
#include "core/value/value_writer.hpp"

namespace {
using namespace rz::core::support;
using namespace rz::core::snapshot_records;
using namespace std::literals;
namespace v = rz::core::value;

// failure() returns this value when nothing was refused. The tests compare against it where the
// point is that no limit stopped a write, as with an empty write on a spent budget.
constexpr OutputLimit kOk = OutputLimit::none;

// ---- Sinks ----

TEST(JsonWriter, RemainingBytesBoundEveryWrite) {
    // Ten bytes exactly fill the budget of 10, so the bound is inclusive. After that one more byte
    // is refused, while an empty write still succeeds because it needs no room, and neither call
    // alters what the sink holds.
    OutputBuffer out;
    LimitedJsonWriter w(out, 10);
    EXPECT_TRUE(w.write("0123456789").ok());
    EXPECT_EQ(w.remaining(), 0u);
    EXPECT_EQ(w.write("x").failure(), OutputLimit::json_output);
    EXPECT_EQ(w.write("").failure(), kOk);
    EXPECT_EQ(out.bytes, "0123456789");
}

// With 3 of 5 bytes taken, "xyz" would need 6 and is refused whole; neither the buffer nor the
// budget of 100 may move. That is why "de" can still land afterwards, filling the buffer to 5 and
// leaving a budget of 98.
TEST(JsonWriter, RecordBufferCeilingAndRefusalChangesNothing) {
    RecordBuffer rec(5);
    rec.bytes = "abc";
    LimitedJsonWriter w(rec, 100);
    EXPECT_EQ(w.write("xyz").failure(), OutputLimit::record_bytes);
    EXPECT_EQ(rec.bytes, "abc");
    EXPECT_EQ(w.remaining(), 100u);
    EXPECT_TRUE(w.write("de").ok());
    EXPECT_EQ(rec.bytes, "abcde");
    EXPECT_EQ(w.remaining(), 98u);
    EXPECT_EQ(w.write("f").failure(), OutputLimit::record_bytes);
    // A buffer already past its ceiling has no room at all.
    RecordBuffer over(2);
    // Four bytes held against a ceiling of 2: an unsigned 2 - 4 would wrap to a huge number, so
    // the room has to come out as zero instead of as a plain difference.
    over.bytes = "abcd";
    LimitedJsonWriter w2(over, 100);
    EXPECT_EQ(w2.write("e").failure(), OutputLimit::record_bytes);
}

// Three bytes break both limits here, the budget of 2 and the sink's ceiling of 2, and the answer
// must name the budget. Callers see a different message for each limit, so swapping the two tests
// would change what is reported even though the same bytes are refused.
TEST(JsonWriter, OutputBudgetIsTestedBeforeTheSinkLimit) {
    RecordBuffer rec(2);
    LimitedJsonWriter w(rec, 2);
    EXPECT_EQ(w.write("abc").failure(), OutputLimit::json_output);
    EXPECT_EQ(w.write("abc").message(), "JSON output byte limit");
    ReplyCounter reply(1);
    LimitedJsonWriter wr(reply, 1);
    EXPECT_EQ(wr.count(2).failure(), OutputLimit::json_output);
    // The refused count(2) spent nothing, so a count of 1 still fits both the budget and the reply
    // ceiling.
    EXPECT_EQ(wr.count(1).failure(), kOk);
}

TEST(JsonWriter, EverySinkNamesItsOwnLimit) {
    // A generic lambda, since each sink is a type of its own. The budget of 1000 is far above the
    // six bytes written, so the sink's ceiling of 3 is the only limit that can refuse.
    auto refused = [](auto& sink) {
        LimitedJsonWriter w(sink, 1000);
        return w.write("abcdef");
    };
    RecordBuffer rb(3);
    RecordCounter rc(3);
    OwnedPageCounter oc(3);
    ProjectionBuffer pb(3);
    OutputCountdown pd(3);
    ReplyCounter rp(3);
    // A buffer and the counter that measures for it share one message, so a caller gets the same
    // words whether the limit is met while counting or while writing.
    EXPECT_EQ(refused(rb).message(), "snapshot record byte limit");
    EXPECT_EQ(refused(rc).message(), "snapshot record byte limit");
    EXPECT_EQ(refused(oc).message(), "owned page limit");
    EXPECT_EQ(refused(pb).message(), "projection output limit");
    EXPECT_EQ(refused(pd).message(), "projection output limit");
    EXPECT_EQ(refused(rp).message(), "reply output limit");
    EXPECT_EQ(refused(pd).to_error().message, "projection output limit");
}

TEST(JsonWriter, OwnedPageBufferTakesExactlyItsFixedCeiling) {
    OwnedPageBuffer page;
    LimitedJsonWriter w(page, kU64Max);
    const std::string chunk(4096, 'x');
    // The ceiling is 255 chunks of 4096 bytes, 1,044,480 in all, so the loop ends exactly on it
    // with no remainder. The next single byte is the first to be refused, and the page keeps its
    // size.
    for (std::uint64_t i = 0; i < kOwnedPageCeiling / chunk.size(); ++i) ASSERT_TRUE(w.write(chunk).ok());
    EXPECT_EQ(page.bytes.size(), 1'044'480u);
    EXPECT_EQ(w.write("y").failure(), OutputLimit::page_bytes);
    EXPECT_EQ(page.bytes.size(), 1'044'480u);
}

TEST(JsonWriter, NestedCounterCountsRawAndEmbeddedBytes) {
    NestedJsonCounter nested;
    LimitedJsonWriter w(nested, 100);
    EXPECT_TRUE(w.write("a\"\\\n").ok());
    EXPECT_EQ(nested.raw, 4u);
    EXPECT_EQ(nested.escaped, 11u);
    // The budget is charged for the raw bytes, 4 of 100, and not for the larger escaped count. The
    // second writer shows that a refusal leaves the raw count as it was.
    EXPECT_EQ(w.remaining(), 96u);
    LimitedJsonWriter tight(nested, 2);
    EXPECT_EQ(tight.write("abc").failure(), OutputLimit::json_output);
    EXPECT_EQ(nested.raw, 4u);
}

TEST(JsonWriter, OutputCountdownSpendsItsBudget) {
    OutputCountdown down(7);
    LimitedJsonWriter w(down, 100);
    // count() and write() draw on the same countdown: 4 counted and 3 written use up the 7. The
    // writer's own budget falls by the same 7, from 100 to 93, and the refused count(1) takes
    // nothing from it.
    EXPECT_TRUE(w.count(4).ok());
    EXPECT_TRUE(w.write("abc").ok());
    EXPECT_EQ(down.remaining, 0u);
    EXPECT_EQ(w.count(1).failure(), OutputLimit::output_countdown);
    EXPECT_EQ(w.remaining(), 93u);
}

// Writing through the sink a writer reduces to (with_any_sink) leaves the sink and the
// budget as writing piece by piece does, at every cut, for sinks that already hold bytes and
// writers that already spent part of their budget; the refusal names the same limit.
TEST(JsonWriter, ReducedWriterEndsAsThePiecewiseWriter) {
    // These pieces come to 23 bytes: 5 for the key, 10 for the quoted string with its two escapes,
    // 2 for the character, 5 for the number and 1 for the brace. They mix plain writes, escapes, a
    // multi-byte character and a number so that a cut can fall before or inside each kind.
    const auto pieces = [](auto& w) -> WriteStatus {
        RZ_WRITE(w.write("{\"k\":"));
        RZ_WRITE(write_json_string(w, "a\"b\n\xc3\xa9", true));
        RZ_WRITE(w.write_char(U'\u00e9'));
        RZ_WRITE(write_json_u64(w, 12345));
        return w.write("}");
    };
    // Builds the same starting sink twice, runs the pieces on one writer directly and on the other
    // through with_any_sink, then compares status and remaining budget. What a sink holds differs
    // by type, so the caller passes that comparison in as same.
    const auto both = [&](auto make, std::uint64_t budget, auto&& same) {
        auto direct = make();
        auto reduced = make();
        LimitedJsonWriter dw(direct, budget);
        LimitedJsonWriter rw(reduced, budget);
        const WriteStatus ds = pieces(dw);
        const WriteStatus rs = with_any_sink(rw, pieces);
        EXPECT_EQ(ds, rs) << budget;
        EXPECT_EQ(dw.remaining(), rw.remaining()) << budget;
        same(direct, reduced);
    };
    // The cuts run from 0 to 24 because the whole text is 23 bytes: every shortfall is tried, then
    // the exact fit, then one byte to spare.
    for (std::uint64_t cut = 0; cut <= 24; ++cut) {
        for (const std::uint64_t budget : {cut, kU64Max}) {
            // Only one limit sits at the cut in each pass. With the budget at the cut the sink is
            // unbounded, and with the budget unbounded the sink has room for exactly cut bytes, so
            // both kinds of refusal are met at the same places.
            const std::uint64_t room = budget == kU64Max ? cut : kU64Max;
            // The two bytes already held are added to the ceiling so that room still means free
            // bytes. The unbounded case is kept apart because 2 + kU64Max would wrap round to 1;
            // the page counter below does the same for its 3.
            both([&] { RecordBuffer b(room == kU64Max ? kU64Max : 2 + room); b.bytes = "ab"; return b; }, budget,
                 [&](const auto& d, const auto& r) { EXPECT_EQ(d.bytes, r.bytes) << cut; });
            both([&] { OwnedPageCounter c(room == kU64Max ? kU64Max : 3 + room); c.count = 3; return c; }, budget,
                 [&](const auto& d, const auto& r) { EXPECT_EQ(d.count, r.count) << cut; });
            both([&] { return OutputCountdown(room); }, budget,
                 [&](const auto& d, const auto& r) { EXPECT_EQ(d.remaining, r.remaining) << cut; });
            // This counter is given no ceiling, so only the budget can cut it. It starts with an
            // escaped count of 2 to show that the reduced writer adds to the sink's counts and
            // doesn't restart them.
            both([&] { NestedJsonCounter n; n.escaped = 2; return n; }, budget, [&](const auto& d, const auto& r) {
                EXPECT_EQ(d.raw, r.raw) << cut;
                EXPECT_EQ(d.escaped, r.escaped) << cut;
            });
        }
    }
    std::string direct = "x";
    std::string reduced = "x";
    PlainJsonWriter dw(direct);
    PlainJsonWriter rw(reduced);
    EXPECT_TRUE(pieces(dw).ok());
    EXPECT_TRUE(with_any_sink(rw, pieces).ok());
    EXPECT_EQ(direct, reduced);
}

TEST(JsonWriter, CharactersAreOnePieceOfTheirUtf8Length) {
    std::string plain;
    PlainJsonWriter p(plain);
    RecordCounter counter;
    LimitedJsonWriter c(counter, 100);
    // One character of each UTF-8 length, 1 to 4 bytes, goes to a writing and a counting sink, so
    // the count must come to 10.
    for (char32_t ch : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) {
        ASSERT_TRUE(p.write_char(ch).ok());
        ASSERT_TRUE(c.write_char(ch).ok());
    }
    EXPECT_EQ(plain, "a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(counter.count, 1u + 2u + 3u + 4u);
    // A character that does not fit whole is refused whole.
    RecordBuffer rec;
    LimitedJsonWriter w(rec, 3);
    EXPECT_EQ(w.write_char(U'\U0001F600').failure(), OutputLimit::json_output);
    EXPECT_TRUE(rec.bytes.empty());
}

// The write calls of TextOutput return only a bool, so the reason for a refusal has to be kept and
// read later through failure(). "07:05" takes 5 of the 6 bytes, and "xy" then needs one more than
// is left.
TEST(JsonWriter, TextOutputKeepsTheFailure) {
    RecordBuffer rec(6);
    LimitedJsonWriter w(rec, 100);
    TextOutput out(w);
    EXPECT_TRUE(out.write_fmt("%02d:%02d", 7, 5));
    EXPECT_EQ(rec.bytes, "07:05");
    EXPECT_FALSE(out.write_str("xy"));
    EXPECT_EQ(out.failure().failure(), OutputLimit::record_bytes);
    std::string long_text;
    PlainJsonWriter p(long_text);
    TextOutput plain(p);
    // Formatted text of 300 bytes must arrive whole, however the formatting is buffered.
    EXPECT_TRUE(plain.write_fmt("%s", std::string(300, 'z').c_str()));
    EXPECT_EQ(long_text.size(), 300u);
}

TEST(JsonWriter, TextOutputWritesStringBodies) {
    std::string out;
    PlainJsonWriter p(out);
    // In this form everything passed in is escaped as the inside of a JSON string, and no quotes
    // are put round it. That covers formatted output too: the tab in the format string comes out
    // as a backslash and a t.
    TextOutput esc(p, TextForm::string_body);
    EXPECT_TRUE(esc.write_str("a\"b"));
    EXPECT_TRUE(esc.write_char(U'\n'));
    EXPECT_TRUE(esc.write_fmt("%d\t", 5));
    EXPECT_EQ(out, "a\\\"b\\n5\\t");
    RecordCounter counter;
    LimitedJsonWriter c(counter, 100);
    TextOutput esc_count(c, TextForm::string_body);
    EXPECT_TRUE(esc_count.write_str("a\"b"));
    // The count is of escaped bytes: three characters go in, but the quote takes two bytes, giving
    // 4.
    EXPECT_EQ(counter.count, 4u);
}

// ---- The string writer ----

struct EscapeCase {
    std::string_view text;
    std::string_view literal;  // json.dumps(text, ensure_ascii=False)
};

// A C++ \x escape swallows every hex digit after it, so a literal is split with "" wherever a to f
// or a digit would follow, as in \x22""a. The sv suffix matters as well: it takes the length from
// the literal, so text with a zero byte in it isn't cut short there.
const EscapeCase kEscapeCases[] = {
    {""sv, "\x22\x22"sv},
    {"a"sv, "\x22""a\x22"sv},
    {"ab"sv, "\x22""ab\x22"sv},
    {"\x0a"sv, "\x22\x5cn\x22"sv},
    {"\x1f"sv, "\x22\x5cu001f\x22"sv},
    {"\x7f"sv, "\x22\x7f\x22"sv},
    {"/"sv, "\x22/\x22"sv},
    {"\xc3\xa9"sv, "\x22\xc3\xa9\x22"sv},
    {"\xf0\x9f\x98\x80"sv, "\x22\xf0\x9f\x98\x80\x22"sv},
    {"tab\x09here"sv, "\x22tab\x5cthere\x22"sv},
    {"\x00"sv, "\x22\x5cu0000\x22"sv},
    {"\x0b"sv, "\x22\x5cu000b\x22"sv},
    {"q\x22""b\x5cs"sv, "\x22q\x5c\x22""b\x5c\x5cs\x22"sv},
    {"\x08\x0c\x0d"sv, "\x22\x5c""b\x5c""f\x5cr\x22"sv},
    {"mixed \x01 \xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 end"sv, "\x22mixed \x5cu0001 \xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 end\x22"sv},
    {"\x1e\x1f "sv, "\x22\x5cu001e\x5cu001f \x22"sv},
    {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88"sv, "\x22\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88\x22"sv},
    {"\x5c\x5c\x22\x22"sv, "\x22\x5c\x5c\x5c\x5c\x5c\x22\x5c\x22\x22"sv},
    {"line1\x0aline2\x0d\x0a"sv, "\x22line1\x5cnline2\x5cr\x5cn\x22"sv},
    {"\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"sv, "\x22\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\x22"sv},
    {"\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"sv, "\x22\x5cu0000\x5cu0001\x5cu0002\x5cu0003\x5cu0004\x5cu0005\x5cu0006\x5cu0007\x5c""b\x5ct\x5cn\x5cu000b\x5c""f\x5cr\x5cu000e\x5cu000f\x5cu0010\x5cu0011\x5cu0012\x5cu0013\x5cu0014\x5cu0015\x5cu0016\x5cu0017\x5cu0018\x5cu0019\x5cu001a\x5cu001b\x5cu001c\x5cu001d\x5cu001e\x5cu001f\x22"sv},
    {"\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80"sv, "\x22\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\x22"sv},
};

// Each case goes through every path that must agree: the plain string, the bounded buffer, the
// piecewise writer, the counter and the length function. A new way of writing strings belongs in
// this loop, since sizes measured by one path are relied on to match bytes written by another.
TEST(JsonString, MatchesTheOracleInEverySink) {
    for (const auto& c : kEscapeCases) {
        std::string plain;
        write_json_string_plain(plain, c.text, true);
        EXPECT_EQ(plain, c.literal) << c.literal;

        RecordBuffer rec;
        LimitedJsonWriter rw(rec, kU64Max);
        ASSERT_TRUE(write_json_string(rw, c.text, true).ok());
        EXPECT_EQ(rec.bytes, c.literal);

        // The same text piece by piece (as when it might not fit) is byte-identical.
        RecordBuffer pieces;
        LimitedJsonWriter pw(pieces, kU64Max);
        ASSERT_TRUE(detail::write_json_string_pieces(pw, c.text, true).ok());
        EXPECT_EQ(pieces.bytes, c.literal);

        RecordCounter count;
        LimitedJsonWriter cw(count, kU64Max);
        ASSERT_TRUE(write_json_string(cw, c.text, true).ok());
        EXPECT_EQ(count.count, c.literal.size());
        EXPECT_EQ(json_string_length(c.text, true), c.literal.size());

        std::string body;
        write_json_string_plain(body, c.text, false);
        // Without quotes the result must be the literal less its first and last byte, so the
        // quoting flag may not affect how the body is escaped.
        EXPECT_EQ(body, c.literal.substr(1, c.literal.size() - 2));
    }
}

// The word-at-a-time length and search for escapes agree with the escape table byte by
// byte, wherever the bytes that need escapes fall.
TEST(JsonString, EscapedLengthMatchesTheEscapeTable) {
    std::mt19937_64 rng(29);
    // The values sit on and next to the edges of what needs escaping: 0x1F and 0x20 at the end of
    // the control range, 0x21 just below the quote, 0x5B and 0x5D on both sides of the backslash,
    // and bytes of 0x80 and up, where a word-wide test could be misled by the high bit.
    const unsigned char kBytes[] = {'a', ' ', '"', '\\', 0x00, 0x08, 0x0A, 0x1F, 0x20, 0x21, 0x5B, 0x5D, 0x7F, 0x80, 0xC3, 0xFF};
    for (int round = 0; round < 2000; ++round) {
        std::string text(rng() % 100, 'x');
        // About a third of the bytes come from the list and the rest are plain, which gives both
        // long clean runs and escapes at every offset within a word.
        for (char& c : text) c = static_cast<char>(rng() % 3 == 0 ? kBytes[rng() % std::size(kBytes)] : 'q');
        std::uint64_t expected = 0;
        // The table gives the output size of each byte, with 1 meaning that the byte is copied
        // unchanged.
        for (unsigned char b : text) expected += detail::kEscapeWidth[b];
        ASSERT_EQ(detail::escaped_body_length(text), expected);
        // From any start, as the checkpoint's names lists are walked text by text.
        for (std::size_t from = 0; from <= text.size(); ++from) {
            // The slow reference search: the first byte at or after from that needs an escape, or
            // text.size() if there is none. Starting at text.size() itself is allowed and gives
            // that same value.
            std::size_t first = from;
            while (first < text.size() && detail::kEscapeWidth[static_cast<unsigned char>(text[first])] == 1) ++first;
            ASSERT_EQ(detail::next_escaped(text, from), first) << round << " " << from;
        }
        std::string naive;
        for (unsigned char b : text) {
            // Six bytes hold the longest escape, a backslash, u and four hex digits. escape_of
            // fills the array and returns how much of it was used.
            char esc[6];
            if (detail::kEscapeWidth[b] == 1) naive.push_back(static_cast<char>(b));
            else naive.append(esc, detail::escape_of(b, esc));
        }
        std::string body;
        write_json_string_plain(body, text, false);
        ASSERT_EQ(body, naive);
    }
}

TEST(JsonString, BytesThatAreNotUtf8AreEscapedAlikeOnEveryPath) {
    // A lead byte followed by control bytes: the control bytes are still escaped.
    const std::string_view text = "\xe0\x00\x0c\xc9\x80\xff"sv;
    // The lead byte 0xE0 announces two more bytes, but a zero and a form feed follow. A writer
    // that trusted the announced length would copy them raw and produce invalid JSON, so both the
    // fast and the piecewise path must look at them one by one.
    std::string fast;
    write_json_string_plain(fast, text, true);
    EXPECT_EQ(fast, "\"\xe0\\u0000\\f\xc9\x80\xff\""sv);
    RecordBuffer pieces;
    LimitedJsonWriter pw(pieces, kU64Max);
    ASSERT_TRUE(detail::write_json_string_pieces(pw, text, true).ok());
    EXPECT_EQ(pieces.bytes, fast);
}

TEST(JsonString, EmptyTextIsTwoQuotesOrNothing) {
    RecordCounter count;
    // With a budget of 0 the empty body passes and the quoted form fails on its opening quote. The
    // final count of 2 on the shared counter proves that the failed attempt added nothing.
    LimitedJsonWriter w(count, 0);
    EXPECT_EQ(write_json_string(w, "", false).failure(), kOk);
    EXPECT_EQ(write_json_string(w, "", true).failure(), OutputLimit::json_output);
    LimitedJsonWriter w2(count, 2);
    EXPECT_TRUE(write_json_string(w2, "", true).ok());
    EXPECT_EQ(count.count, 2u);
}

TEST(JsonString, LimitCutsTheLiteralAtAPieceBoundary) {
    // Three output bytes: quote, a, b fit; the closing quote does not.
    RecordBuffer rec;
    LimitedJsonWriter w(rec, 3);
    EXPECT_EQ(write_json_string(w, "ab", true).failure(), OutputLimit::json_output);
    EXPECT_EQ(rec.bytes, "\"ab");
    // The counter must stop at the same 3 bytes as the buffer, or a size measured in advance would
    // not match what a cut write leaves behind.
    RecordCounter count;
    LimitedJsonWriter c(count, 3);
    EXPECT_EQ(write_json_string(c, "ab", true).failure(), OutputLimit::json_output);
    EXPECT_EQ(count.count, 3u);

    // One byte: the opening quote fits, the \n escape does not.
    RecordBuffer rec2;
    LimitedJsonWriter w2(rec2, 1);
    EXPECT_EQ(write_json_string(w2, "\nx", true).failure(), OutputLimit::json_output);
    EXPECT_EQ(rec2.bytes, "\"");

    // A six-byte escape and a multi-byte character are never split.
    RecordBuffer rec3(5);
    LimitedJsonWriter w3(rec3, 100);
    EXPECT_EQ(write_json_string(w3, "a\x01", true).failure(), OutputLimit::record_bytes);
    EXPECT_EQ(rec3.bytes, "\"a");
    RecordBuffer rec4(4);
    LimitedJsonWriter w4(rec4, 100);
    EXPECT_EQ(write_json_string(w4, "a\u20ac", true).failure(), OutputLimit::record_bytes);
    EXPECT_EQ(rec4.bytes, "\"a");
}

TEST(JsonString, MembersOfTheFamilyUseTheirSinks) {
    OutputBuffer out;
    LimitedJsonWriter wo(out, 4);
    // The literal needs 5 bytes and the budget is 4, so only the closing quote is missing. The
    // page counter and the countdown below are also one byte short and keep what fitted before the
    // refusal.
    EXPECT_EQ(write_json_string(wo, "abc", true).failure(), OutputLimit::json_output);
    EXPECT_EQ(out.bytes, "\"abc");
    OwnedPageBuffer page;
    LimitedJsonWriter wp(page, 100);
    EXPECT_TRUE(write_json_string(wp, "x", true).ok());
    EXPECT_EQ(page.bytes, "\"x\"");
    OwnedPageCounter pc(2);
    LimitedJsonWriter wpc(pc, 100);
    EXPECT_EQ(write_json_string(wpc, "x", true).failure(), OutputLimit::page_bytes);
    EXPECT_EQ(pc.count, 2u);
    ProjectionBuffer proj(100);
    LimitedJsonWriter wpr(proj, 100);
    EXPECT_TRUE(write_json_string(wpr, "\t", true).ok());
    EXPECT_EQ(proj.bytes, "\"\\t\"");
    OutputCountdown down(3);
    LimitedJsonWriter wd(down, 100);
    EXPECT_EQ(write_json_string(wd, "ab", true).failure(), OutputLimit::output_countdown);
    EXPECT_EQ(down.remaining, 0u);
    NestedJsonCounter nested;
    LimitedJsonWriter wn(nested, 100);
    EXPECT_TRUE(write_json_string(wn, "a\"", true).ok());
    EXPECT_EQ(nested.raw, 5u);                    // "a\""
    // The five bytes written would be escaped again inside an outer string: the quote 2, the a 1,
    // the backslash 2, and the last two quotes 2 each, 9 in all.
    EXPECT_EQ(nested.escaped, 2u + 1u + 2u + 2u + 2u);
    ReplyCounter reply(10);
    LimitedJsonWriter wr(reply, 100);
    EXPECT_TRUE(write_json_string(wr, "\x01", true).ok());
    // The control byte becomes a six-byte escape, and the two quotes bring it to 8, within the
    // ceiling of 10.
    EXPECT_EQ(reply.count, 8u);
}

// ---- Numbers ----

TEST(JsonNumber, ShortestRoundTripInTheJsonStyle) {
    // The cases pin where the notation changes: 0.00001 and 1e15 are still written out, while
    // 0.000001 and 1e16 take an exponent. Whole numbers keep a .0, and NaN and infinity, which
    // JSON can't express, become null. The input 1234567890123456.7 is stored as a double ending
    // in .75, and the text ending in .8 reads back to that same double.
    const std::pair<double, std::string_view> cases[] = {
        {0.0, "0.0"},       {-0.0, "-0.0"},       {1.0, "1.0"},         {2.5, "2.5"},
        {100.0, "100.0"},   {0.5, "0.5"},         {0.001, "0.001"},     {0.00001, "0.00001"},
        {0.000001, "1e-6"}, {1.5e-7, "1.5e-7"},   {2.5e-7, "2.5e-7"},   {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},    {1e21, "1e+21"},      {123.45, "123.45"},   {0.00123, "0.00123"},
        {-3.25, "-3.25"},   {0.1, "0.1"},         {1.0 / 3, "0.3333333333333333"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {123456789012345.6, "123456789012345.6"}, {1234567890123456.7, "1234567890123456.8"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (auto [d, text] : cases) {
        char buf[kJsonNumberMax];
        EXPECT_EQ(std::string_view(buf, format_json_f64(d, buf)), text) << text;
        // The null texts have no number to read back, and NaN would not even equal itself, so only
        // finite values make the round trip.
        if (std::isfinite(d)) {
            EXPECT_EQ(std::strtod(std::string(text).c_str(), nullptr), d) << text;
        }
    }
    char buf[kJsonNumberMax];
    EXPECT_EQ(std::string_view(buf, format_json_i64(std::numeric_limits<std::int64_t>::min(), buf)),
              "-9223372036854775808");
    EXPECT_EQ(std::string_view(buf, format_json_u64(kU64Max, buf)), "18446744073709551615");
}

TEST(JsonNumber, RandomDoublesReadBack) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns, unlike random values in a range, reach every exponent, the tiny
        // subnormal numbers and both signs. memcpy moves the bits into a double without breaking
        // the aliasing rules.
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        char buf[kJsonNumberMax];
        const std::string text(buf, format_json_f64(d, buf));
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
        // Each finite double must show a point or an exponent, so a reader that tells integers
        // from floats by their text gets a float back.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
}

// ---- Value trees ----

v::Value parse(std::string_view text, bool keep_numbers = false) {
    auto parsed = v::parse_json_text(text, v::ParseOptions{keep_numbers, true});
    EXPECT_TRUE(parsed.has_value()) << text;
    // The EXPECT above records a failed parse but doesn't leave the function, so an empty result
    // must not be dereferenced here; a default value lets the test go on.
    return parsed ? std::move(*parsed) : v::Value();
}

// The plain writer has no limit, so this is the full text that the limit tests use as their
// reference.
std::string compact(const v::Value& value) {
    std::string out;
    PlainJsonWriter w(out);
    EXPECT_TRUE(v::write_json_value(w, value).ok());
    return out;
}

TEST(ValueWriter, CompactTextOfValueTrees) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"null", "null"},
        {" [ true , false ] ", "[true,false]"},
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
        {"{\"k\":\"line\\nfeed \\u00e9 \\/\"}", "{\"k\":\"line\\nfeed \u00e9 /\"}"},
        {"[-9223372036854775808,18446744073709551615]", "[-9223372036854775808,18446744073709551615]"},
        {"[1e15,1e16,0.00001,1e-6,2.5,0e0]", "[1000000000000000.0,1e+16,0.00001,1e-6,2.5,0.0]"},
        {"{}", "{}"},
        {"[[],{}]", "[[],{}]"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(compact(parse(in)), out) << in;
    // A kept lexeme is written as it stands.
    EXPECT_EQ(compact(parse("[1.50,1E2,-0]", true)), "[1.50,1E2,-0]");
}

// ---- Count equals write ----

class ValueGen {
public:
    explicit ValueGen(std::uint64_t seed) : rng_(seed) {}

    // Cases 7 and 8, array and object, can be picked only while depth is above 0. At depth 0 the
    // draw is from 0 to 5, scalars alone, and each nested call passes depth - 1, so the recursion
    // ends.
    v::Value value(int depth) {
        switch (pick(depth > 0 ? 9 : 6)) {
            case 0: return v::Value::null();
            case 1: return v::Value::boolean(pick(2) == 1);
            // Shifting by 0 to 63 bits spreads the values over all lengths, from one digit to
            // nineteen; unshifted random words would nearly all be long.
            case 2: return v::Value::from_i64(static_cast<std::int64_t>(rng_()) >> pick(64));
            case 3: return v::Value::from_u64(rng_());
            case 4: {
                const double samples[] = {0.0, -0.0, 1.5, 1e-7, 1e16, 123.456, 0.1, -2e300};
                return v::Value::from_f64(samples[pick(8)]);
            }
            case 5:
            case 6: return v::Value::string(text());
            case 7: {
                std::vector<v::Value> items;
                for (std::size_t n = pick(5); n > 0; --n) items.push_back(value(depth - 1));
                return v::Value::array(std::move(items));
            }
            default: {
                std::vector<v::Member> members;
                // C++ leaves open which of the two arguments is evaluated first, and both draw
                // from the same generator, so the tree a seed gives can differ between compilers.
                // Keys may repeat, since nothing here filters them.
                for (std::size_t n = pick(5); n > 0; --n) members.emplace_back(text(), value(depth - 1));
                return v::Value::object(std::move(members));
            }
        }
    }
    // Gives 0 to n - 1; n must not be zero. The calls with a text length add 3 to it, which keeps
    // them clear of that.
    std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

private:
    std::string text() {
        // The pieces mix plain bytes, two-byte and six-byte escapes, and characters of two to four
        // bytes, so a random limit often falls where a piece would have to be split.
        static const std::string_view pieces[] = {"a", "bc", "\"", "\\", "\n", "\x01", "\x1f", "/",
                                                  "\u00e9", "\u20ac", "\U0001F600", "\x7f", " "};
        std::string s;
        for (std::size_t n = pick(6); n > 0; --n) s += pieces[pick(std::size(pieces))];
        return s;
    }
    std::mt19937_64 rng_;
};

// Runs the writer over one sink and reports (status, bytes taken, remaining).
template <class Sink>
std::tuple<OutputLimit, std::uint64_t, std::uint64_t> run(const v::Value& value, Sink& sink,
                                                          std::uint64_t remaining) {
    LimitedJsonWriter w(sink, remaining);
    const WriteStatus s = v::write_json_value(w, value);
    // The bytes taken are worked out from the drop in the budget, not from the sink, so the caller
    // can hold them against the sink's own count as an independent check.
    return {s.failure(), remaining - w.remaining(), w.remaining()};
}

TEST(CountEqualsWrite, EverySinkTakesTheSameBytesAndStopsAtTheSamePiece) {
    ValueGen gen(2024);
    for (int round = 0; round < 3000; ++round) {
        const v::Value value = gen.value(4);
        const std::string full = compact(value);
        const std::uint64_t len = full.size();
        // A quarter of the rounds have no budget limit. The others draw from 0 to len + 2, so the
        // cut may fall anywhere in the text, exactly at its end, or just past it. The ceiling is
        // drawn separately, so either limit may be the first to stop the write.
        const std::uint64_t remaining = gen.pick(4) == 0 ? kU64Max : gen.pick(len + 3);
        const std::uint64_t ceiling = gen.pick(3) == 0 ? kU64Max : gen.pick(len + 3);

        RecordBuffer rec(ceiling);
        const auto [s_rec, n_rec, r_rec] = run(value, rec, remaining);
        ASSERT_EQ(rec.bytes.size(), n_rec);
        ASSERT_EQ(full.compare(0, rec.bytes.size(), rec.bytes), 0) << "a partial record is a prefix";
        // Success needs the whole text to fit both limits, and equality counts as fitting.
        ASSERT_EQ(s_rec == kOk, len <= remaining && len <= ceiling);

        RecordCounter counter(ceiling);
        const auto [s_cnt, n_cnt, r_cnt] = run(value, counter, remaining);
        ASSERT_EQ(s_cnt, s_rec);
        ASSERT_EQ(n_cnt, n_rec);
        ASSERT_EQ(counter.count, n_rec);

        // The other capped sinks differ only in the words of their limit.
        auto same_as_record = [rec_status = s_rec](OutputLimit s, OutputLimit own) {
            // If the record buffer stopped at its own ceiling, the other sink must report its own
            // limit in that place. Success and a spent budget must come back unchanged, as they
            // don't depend on the kind of sink.
            return s == (rec_status == OutputLimit::record_bytes ? own : rec_status);
        };
        ProjectionBuffer proj(ceiling);
        const auto [s_pb, n_pb, r_pb] = run(value, proj, remaining);
        ASSERT_TRUE(same_as_record(s_pb, OutputLimit::output_countdown));
        ASSERT_EQ(proj.bytes, rec.bytes);
        OutputCountdown down(ceiling);
        const auto [s_pd, n_pd, r_pd] = run(value, down, remaining);
        ASSERT_TRUE(same_as_record(s_pd, OutputLimit::output_countdown));
        ASSERT_EQ(n_pd, n_rec);
        // A countdown holds what is left and not what was taken, so the expected value is the
        // ceiling less the record's bytes.
        ASSERT_EQ(down.remaining, ceiling - n_rec);
        OwnedPageCounter owned(ceiling);
        const auto [s_oc, n_oc, r_oc] = run(value, owned, remaining);
        ASSERT_TRUE(same_as_record(s_oc, OutputLimit::page_bytes));
        ASSERT_EQ(n_oc, n_rec);
        ReplyCounter reply(ceiling);
        const auto [s_rp, n_rp, r_rp] = run(value, reply, remaining);
        ASSERT_TRUE(same_as_record(s_rp, OutputLimit::measured_text));
        ASSERT_EQ(n_rp, n_rec);

        // Sinks limited by the budget alone agree with an unbounded record buffer.
        RecordBuffer budget_only;
        // The ceiling is left out for this reference, since the two sinks below are not given one
        // and could otherwise run past it.
        run(value, budget_only, remaining);
        NestedJsonCounter nested;
        const auto [s_nc, n_nc, r_nc] = run(value, nested, remaining);
        ASSERT_EQ(s_nc == kOk, len <= remaining);
        ASSERT_EQ(nested.raw, budget_only.bytes.size());
        // The running escaped count must equal the escaped length of the bytes that got through,
        // even when the budget cut the text part way.
        ASSERT_EQ(nested.escaped, json_string_length(budget_only.bytes, false));
        OutputBuffer out;
        run(value, out, remaining);
        ASSERT_EQ(out.bytes, budget_only.bytes);
        (void)r_rec, (void)r_cnt, (void)r_pb, (void)r_pd, (void)r_oc, (void)r_rp, (void)r_nc;
        (void)n_pb, (void)n_nc;
    }
}

}  // namespace
