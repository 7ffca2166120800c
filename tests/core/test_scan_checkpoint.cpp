// Tests of the scan checkpoint records: generated documents round-trip byte for byte, the
// lenient readers skip unknown keys and give the exact texts, the two digests stay apart,
// and the consistency checks refuse forged numbers without overflowing.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/checkpoint/records.hpp"
#include "core/scan/checkpoint/validate.hpp"
#include "core/support/assert.hpp"
#include "core/support/hash.hpp"
#include "tests/core/codec_fixture.hpp"

namespace rz::core::scan_checkpoint {
namespace {

using test::ErrorCase;
using test::expect_errors;
// The top of the u64 range. Generated documents carry it to show that all twenty digits survive,
// and the consistency tests add to it so that a sum computed without a check would wrap to a
// small, plausible number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds whole records from one engine, so the order of the draws decides the document. The draws
// sit in braced initializers, which C++ evaluates left to right; in a parenthesized argument list
// the order would be unspecified and one seed could give different records on different compilers.
struct Gen {
    std::mt19937_64 rng;
    // Gives 0 to n - 1, so n must not be zero. The plain remainder keeps results the same across
    // standard libraries, which a uniform_int_distribution does not promise.
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
    bool coin() { return pick(2) == 0; }
    std::uint64_t number() {
        const std::uint64_t k[] = {0, 1, 255, 4'194'304, kMax};
        // Half the draws are raw 64-bit values, nearly all of them long. The other half come from
        // the table, because edges such as 0 and kMax would practically never turn up by chance.
        return coin() ? rng() : k[pick(std::size(k))];
    }
    std::string text() {
        // The texts make the writer face an empty string, a quote and a backslash, a newline with
        // a control character, and UTF-8 sequences of two and four bytes.
        const char* k[] = {"", "seg-0001", "quote\"back\\", "line\n\x01", "\xc3\xa9\xf0\x9f\x98\x80"};
        return k[pick(std::size(k))];
    }
    std::vector<std::uint8_t> fence() {
        std::vector<std::uint8_t> f(pick(5));
        for (auto& b : f) b = static_cast<std::uint8_t>(rng());
        return f;
    }
    std::vector<NamePair> names() {
        // Nothing sorts the pairs or keeps their ids distinct, so lists with repeated or
        // descending ids are round-tripped too.
        std::vector<NamePair> n(pick(3));
        for (auto& p : n) p = {text(), text()};
        return n;
    }
    PatternIds ids() {
        // No ids and an empty list of ids are different values, written as null and [], so both
        // have to be generated.
        if (coin()) return std::nullopt;
        std::vector<std::uint64_t> v(pick(3));
        for (auto& i : v) i = number();
        return v;
    }
    Span span() { return Span{number(), number(), coin(), number()}; }
    BlockRef block() { return BlockRef{number(), number(), number()}; }
    // The numbers are drawn independently, so a generated layer need not satisfy
    // index_layer_consistent. It still has to round-trip, because reading a record does not apply
    // that check.
    IndexLayer index() {
        IndexLayer l{text(), number(), fence(), coin(), number(), number(), {}, block(), {}};
        // The count is drawn once, in the loop's initializer. Drawing it in the condition would
        // change the length while the loop runs.
        for (std::size_t n = pick(3); n > 0; --n) l.blocks.push_back(block());
        for (std::size_t n = pick(3); n > 0; --n) l.segments.push_back(SegmentRef{text(), number(), number(), number(), number()});
        return l;
    }
    QueryLayer query() {
        // The empty braces hold the places of the three optionals, the reducer, the replay and the
        // queue, which are filled below. An optional whose coin fails stays empty and exercises
        // the null form.
        QueryLayer q{text(), coin(), number(), number(), number(), number(), {}, {}, {}, {}, names(), {}, {}};
        if (coin()) q.last_emitted = number();
        if (coin()) q.last_hit = number();
        if (coin()) q.stopped = number();
        q.reducer.counts.resize(pick(4));
        for (auto& c : q.reducer.counts) c = number();
        q.reducer.matched_items = number();
        q.reducer.coverage_complete = coin();
        // A replayed entry gets a span unconditionally, while a queued one may lack it: the reader
        // refuses a null span in a replay but takes one in a queue.
        for (std::size_t n = pick(3); n > 0; --n) q.replay.push_back(Replayed{number(), span(), ids(), coin()});
        for (std::size_t n = pick(3); n > 0; --n) {
            Queued e{number(), {}, ids()};
            if (coin()) e.span = span();
            q.queue.push_back(e);
        }
        return q;
    }
    SourceRecord source() {
        SourceRecord s{text(), number(), text(), FileLayer{number(), fence(), coin(), number(), names(), {}, {}}, {}};
        for (std::size_t n = pick(3); n > 0; --n) s.file.prefix.emplace_back(number(), number());
        if (coin()) s.file.index = index();
        for (std::size_t n = pick(3); n > 0; --n) s.queries.push_back(query());
        return s;
    }
};

TEST(ScanCheckpoint, GeneratedDocumentsRoundTripByteForByte) {
    // The fixed seed makes a failing round fail again on the next run, with the same document in
    // the message.
    Gen gen{std::mt19937_64(17)};
    for (int round = 0; round < 300; ++round) {
        const SourceRecord record = gen.source();
        const std::string text = write_source_record(record);
        auto back = read_source_record(text);
        ASSERT_TRUE(back.ok()) << back.error().message << "\n" << text;
        // Equal values are not enough, since name lists compare equal whether or not they still
        // hold the text they were read from. The byte comparison that follows covers what is
        // written from either state.
        ASSERT_TRUE(*back == record) << text;
        ASSERT_EQ(write_source_record(*back), text);
    }
}

TEST(ScanCheckpoint, WrittenForms) {
    EXPECT_EQ(write_reducer_state(ReducerState{}), R"({"counts":[],"matched_items":0,"coverage_complete":true})");
    QueryLayer layer;
    // The first entry leaves both optionals out and the second sets them, with an empty id list.
    // Absent values must appear as null rather than be dropped, and kMax must come out as an exact
    // integer, not rounded through a double.
    layer.queue = {Queued{3, std::nullopt, std::nullopt}, Queued{4, Span{0, 3, true, kMax}, std::vector<std::uint64_t>{}}};
    const std::string q = write_source_record(SourceRecord{"k", 0, "r", FileLayer{}, {layer}});
    EXPECT_NE(q.find(R"("queue":[{"index":3,"span":null,"pattern_ids":null},)"
                     R"({"index":4,"span":{"offset":0,"len":3,"terminated":true,"digest":18446744073709551615},"pattern_ids":[]}])"),
              std::string::npos)
        << q;
    FileLayer indexed;
    indexed.index = IndexLayer{};
    indexed.index->segments = {SegmentRef{"a", 0, 1, 2, 3}, SegmentRef{"b", 1, 2, 3, 4}};
    const std::string segs = write_source_record(SourceRecord{"k", 0, "r", indexed, {}});
    EXPECT_NE(segs.find(R"("segments":[{"name":"a","first":0,"blocks":1,"len":2,"head":3},{"name":"b","first":1,"blocks":2,"len":3,"head":4}])"),
              std::string::npos)
        << segs;
    const std::string file = write_source_record(SourceRecord{"k", 0, "r", FileLayer{}, {}});
    // Comparing the whole text also pins the order of the keys, which the searches above do only
    // within their fragment.
    EXPECT_EQ(file, R"({"key":"k","size":0,"revision":"r","file":{"committed":0,"fence":[],"sniffed":false,)"
                    R"("events":0,"names":[],"prefix":[],"index":null},"queries":[]})");
}

// A names list read is kept as its text exactly while that text is what the writer writes;
// kept or not, it gives the same pairs and is written back in the writer's form.
TEST(ScanCheckpoint, NameListsAreKeptAsTheirTextWhileItIsTheWrittenForm) {
    // One spelling of a names list, with whether the reader keeps it, whether its ids rise
    // strictly (a repeated id counts as not ascending), the decoded pairs, and the text the writer
    // must give back.
    struct Case {
        std::string_view text;
        bool kept;
        bool ascending;
        std::vector<NamePair> pairs;
        std::string_view written;
    };
    const std::vector<Case> cases = {
        {R"([["a","Bash"],["b","Read"]])", true, true, {{"a", "Bash"}, {"b", "Read"}}, R"([["a","Bash"],["b","Read"]])"},
        {R"([["",""],["x","\u00e9"]])", false, true, {{"", ""}, {"x", "\xc3\xa9"}}, "[[\"\",\"\"],[\"x\",\"\xc3\xa9\"]]"},
        {"[[\"\",\"\"],[\"x\",\"\xc3\xa9\"]]", true, true, {{"", ""}, {"x", "\xc3\xa9"}}, "[[\"\",\"\"],[\"x\",\"\xc3\xa9\"]]"},
        {R"([["b","Read"],["a","Bash"]])", true, false, {{"b", "Read"}, {"a", "Bash"}}, R"([["b","Read"],["a","Bash"]])"},
        {R"([["a","Bash"],["a","Read"]])", true, false, {{"a", "Bash"}, {"a", "Read"}}, R"([["a","Bash"],["a","Read"]])"},
        {R"([ ["a", "Bash"] ])", false, true, {{"a", "Bash"}}, R"([["a","Bash"]])"},
        {R"([["q\"","\\"]])", false, true, {{"q\"", "\\"}}, R"([["q\"","\\"]])"},
        {"[]", false, true, {}, "[]"},
        // Texts longer than the escape scan's step, and a form broken between the pairs.
        {R"([["toolu_0123456789abcdefghij","mcp__server__a_long_tool_name"]])", true, true,
         {{"toolu_0123456789abcdefghij", "mcp__server__a_long_tool_name"}},
         R"([["toolu_0123456789abcdefghij","mcp__server__a_long_tool_name"]])"},
        {R"([["toolu_0123456789abcdefghij","mcp\/Bash"]])", false, true, {{"toolu_0123456789abcdefghij", "mcp/Bash"}},
         R"([["toolu_0123456789abcdefghij","mcp/Bash"]])"},
        {R"([["a","Bash"] ,["b","Read"]])", false, true, {{"a", "Bash"}, {"b", "Read"}}, R"([["a","Bash"],["b","Read"]])"},
        {R"([["a","Bash"],["b","Read"] ])", false, true, {{"a", "Bash"}, {"b", "Read"}}, R"([["a","Bash"],["b","Read"]])"},
    };
    for (const auto& c : cases) {
        // The names text is spliced in as it is spelled. Producing the document with the writer
        // would normalize the spaces and escapes that the rows are about.
        const std::string doc = std::string(R"({"committed":0,"fence":[],"sniffed":false,"events":0,"names":)")
                                    .append(c.text)
                                    .append(R"(,"prefix":[],"index":null})");
        auto layer = codec::read_document(doc, kFileLayer);
        ASSERT_TRUE(layer.ok()) << layer.error().message << "\n" << doc;
        const NameList& names = layer->names;
        EXPECT_EQ(names.kept() != nullptr, c.kept) << c.text;
        EXPECT_EQ(names.ascending(), c.ascending) << c.text;
        EXPECT_EQ(names.size(), c.pairs.size()) << c.text;
        std::vector<NameView> views(c.pairs.begin(), c.pairs.end());
        EXPECT_EQ(names.views(), views) << c.text;
        std::uint64_t bytes = 0;
        for (const auto& [id, name] : c.pairs) bytes += id.size() + name.size();
        EXPECT_EQ(names.text_bytes(), bytes) << c.text;
        EXPECT_TRUE(names == NameList(c.pairs)) << c.text;
        // Cuts the names list out of a full record. The 8 is the length of "names": with its
        // quotes and colon, and the cut ends where the prefix key starts, so it depends on prefix
        // being written right after names.
        const auto written = [](const FileLayer& l) {
            const std::string record = write_source_record(SourceRecord{"k", 0, "r", l, {}});
            const std::size_t from = record.find("\"names\":") + 8;
            return record.substr(from, record.find(",\"prefix\":") - from);
        };
        EXPECT_EQ(written(*layer), c.written) << c.text;
        // Copies share a kept text; one taken apart to be changed still writes its pairs.
        FileLayer copy = *layer;
        // This compares pointers: a kept text is the same object in both lists, and a list without
        // one gives null on both sides.
        EXPECT_EQ(copy.names.kept(), names.kept());
        // Called for its effect, not its result: asking a mutable list for its pairs drops the
        // kept text, since the caller could change the pairs and leave the text stale.
        copy.names.pairs();
        EXPECT_EQ(copy.names.kept(), nullptr);
        EXPECT_TRUE(copy.names == names) << c.text;
        EXPECT_EQ(written(copy), c.written) << c.text;
        copy.names.emplace_back("z", "Edit");
        EXPECT_FALSE(copy.names == names) << c.text;
        // The expected text is the old one without its closing bracket, plus the new pair. A comma
        // is needed only after an existing pair: "[]" becomes [["z","Edit"]].
        EXPECT_EQ(written(copy), std::string(c.written.substr(0, c.written.size() - 1))
                                     .append(c.pairs.empty() ? "" : ",")
                                     .append(R"(["z","Edit"]])"))
            << c.text;
    }
}

TEST(ScanCheckpoint, LenientReadingSkipsUnknownKeys) {
    // The file layer is given as an array, whose values are matched by position in the written key
    // order. The second document spells the same record with keys reversed, an unknown nested
    // value and trailing whitespace.
    const std::string plain = R"({"key":"k","size":1,"revision":"r","file":[0,[],false,0,[],[],null],"queries":[]})";
    const std::string reversed =
        R"({"queries":[],"x":{"deep":[1,{"a":null}]},"file":{"index":null,"prefix":[],"names":[],"events":0,)"
        R"("sniffed":false,"fence":[],"committed":0},"revision":"r","size":1,"key":"k"} )"
        "\n";
    auto a = read_source_record(plain);
    auto b = read_source_record(reversed);
    ASSERT_TRUE(a.ok()) << a.error().message;
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_TRUE(*a == *b);
    // In object form a queued entry may omit its optional fields, which then read as absent. The
    // array form has no such leniency: [7] alone is refused for its length.
    auto q = codec::read_document(R"({"index":3})", kQueued);
    ASSERT_TRUE(q.ok());
    EXPECT_FALSE(q->span);
    auto arr = codec::read_document("[7,[0,5,true,9],[2]]", kQueued);
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(arr->span, (Span{0, 5, true, 9}));
    auto escaped = codec::read_document(R"({"offset":1,"\u006cen":2,"terminated":false,"digest":3,"len2":[]})", kSpan);
    ASSERT_TRUE(escaped.ok()) << escaped.error().message;
    EXPECT_EQ(escaped->len, 2u);
    auto reducer = codec::read_document("[[1,2],3,true]", kReducerState);
    ASSERT_TRUE(reducer.ok());
    EXPECT_EQ(reducer->counts.size(), 2u);
}

TEST(ScanCheckpoint, ReadingTexts) {
    auto source = [](std::string_view t) { return read_source_record(t); };
    // The number ending a row counts from zero: in {"size":-1} it is 9, the place of the last
    // digit. Some rows mark less obvious rules: 1.0 is refused for an integer field, a null still
    // counts as a first occurrence for the duplicate check, and a pair that is too long fails with
    // a different message from one that is too short.
    expect_errors(
        {
            {R"({"key":"k","revision":"r"})", "missing field `size`", 24},
            {R"({"size":1,"size":1})", "duplicate field `size`", 15},
            {R"({"size":-1})", "invalid value: integer `-1`, expected u64", 9},
            {R"({"size":1.0})", "invalid type: floating point `1.0`, expected u64", 10},
            {R"(["k",1,"r",[0,[],false,0,[],[],null]])", "invalid length 4, expected struct SourceRecord with 5 elements", 35},
            {R"("k")", "invalid type: string \"k\", expected struct SourceRecord", 2},
            {R"({"x":[1,}]})", "Invalid JSON value", 8},
            {R"({"file":{"index":null,"index":null}})", "duplicate field `index`", 28},
            {R"({"file":{"fence":[256]}})", "invalid value: integer `256`, expected u8", 20},
            {R"({"file":{"events":-1}})", "invalid value: integer `-1`, expected usize", 19},
            {R"({"file":{"names":[["a"]]}})", "invalid length 1, expected a tuple of size 2", 21},
            {R"({"file":{"names":[["a","b","c"]]}})", "Expected this character to be either a ',' or a ']' while parsing", 26},
            {"{\"file\":{\"names\":[[\"a\x01\",\"b\"]]}}", "Control character found while parsing a string", 21},
            {R"({"file":{"names":[["a)", "EOF while parsing", 20},
            {R"({"file":{"prefix":[[1,2,3]]}})", "Expected this character to be either a ',' or a ']' while parsing", 23},
            {R"({"file":{"index":{"open":null}}})", "invalid type: null, expected struct BlockRef", 28},
            {R"({"file":{"index":{"open":[1,2]}}})", "invalid length 2, expected struct BlockRef with 3 elements", 28},
            {R"({"file":{"index":5}})", "invalid type: integer `5`, expected struct IndexLayer", 17},
            {R"({"queries":[{"replay":[{"index":1,"span":null}]}]})", "invalid type: null, expected struct Span", 44},
            {R"({"queries":[{"queue":[[7]]}]})", "invalid length 1, expected struct Queued with 3 elements", 23},
            {R"({"queries":[{"stopped":null,"stopped":1}]})", "duplicate field `stopped`", 36},
            {R"({"queries":[{"reducer":{"counts":null}}]})", "invalid type: null, expected a sequence", 36},
            {R"({"queries":[{"reducer":[]}]})", "invalid length 0, expected struct ReducerState with 3 elements", 23},
        },
        source);
}

TEST(ScanCheckpoint, DigestsAreNamedApart) {
    const std::string_view line = "{\"type\":\"user\"}";
    // The line has 15 bytes, hence 0x0f followed by seven zeros: its length as a little-endian
    // 64-bit number. The explicit 8 is needed because a string built from the bare literal would
    // end at the first zero byte.
    std::string prefixed = std::string("\x0f\0\0\0\0\0\0\0", 8);
    prefixed.append(line);
    EXPECT_EQ(sip13_digest(line), support::siphash13(prefixed));
    EXPECT_EQ(prefix_block_digest(line), support::siphash13(line));
    EXPECT_NE(sip13_digest(line), prefix_block_digest(line));
    // An empty line still hashes its eight length bytes, so its digest is not that of empty input.
    EXPECT_EQ(sip13_digest(""), support::siphash13(std::string(8, '\0')));
    // Parts digest as the bytes they hold one after the other, wherever they split.
    const std::vector<std::string> parts{"{\"ty", "", "pe\":\"user\"}"};
    // The parts have 4, 0 and 11 bytes. The length hashed in front must be their total, 15, so it
    // has to be known before the first part is hashed.
    EXPECT_EQ(sip13_digest_parts(parts), sip13_digest(line));
    EXPECT_EQ(sip13_digest_parts({}), sip13_digest(""));
}

TEST(ScanCheckpoint, ConsistencyChecksUseCheckedArithmetic) {
    // The end is offset plus len plus one for a terminator. Here the terminator alone overflows;
    // in the next case kMax - 1 + 1 just fits, and 0 + 3 + 1 gives 4.
    EXPECT_EQ(span_end(Span{kMax, 0, true, 0}), std::nullopt);
    EXPECT_EQ(span_end(Span{kMax - 1, 1, false, 0}), kMax);
    EXPECT_EQ(span_end(Span{0, 3, true, 0}), 4u);
    IndexLayer index;
    // Three events take 60 bytes, so 20 each; kMax / 10 events would need about twice what 64 bits
    // hold.
    index.events = kMax / 10;
    EXPECT_EQ(events_layer_bytes(index), std::nullopt);
    index.events = 3;
    EXPECT_EQ(events_layer_bytes(index), 60u);

    FileLayer file{5'000'000, {'\n'}, true, 2, {}, {{kPrefixBlockBytes, 1}, {5'000'000, 2}}, {}};
    EXPECT_TRUE(file_layer_consistent(file, 5'000'000));
    // One byte short of the committed 5,000,000 is enough for a refusal.
    EXPECT_FALSE(file_layer_consistent(file, 4'999'999));
    file.prefix.emplace_back(kMax, 3);  // a forged extra block
    EXPECT_FALSE(file_layer_consistent(file, 5'000'000));
    FileLayer none{0, {}, false, 0, {}, {}, {}};
    EXPECT_TRUE(file_layer_consistent(none, 0));
    // With nothing committed there are no bytes a fence could have been taken from, so a non-empty
    // one is refused.
    none.fence = {'a'};
    EXPECT_FALSE(file_layer_consistent(none, 10));

    IndexLayer layer{"g", 0, {}, false, 130, 1000, std::vector<BlockRef>(65), BlockRef{0, 0, 0}, {}};
    // The segments must cover the 65 blocks without a gap: 0 to 63, then 64.
    layer.segments = {SegmentRef{"seg-1", 0, 64, 0, 0}, SegmentRef{"seg-2", 64, 1, 0, 0}};
    EXPECT_TRUE(index_layer_consistent(layer));
    layer.segments[1].first = kMax;
    EXPECT_FALSE(index_layer_consistent(layer));
    // Unchecked, 64 + kMax would wrap to 63 and look like an ordinary block number.
    layer.segments[1] = SegmentRef{"seg-2", 64, kMax, 0, 0};
    EXPECT_FALSE(index_layer_consistent(layer));

    QueryLayer q{"k", false, 10, 5, 5, 5, {}, {}, {}, ReducerState{{0, 0}, 0, true}, {}, {}, {}};
    FileLayer f{10, {}, false, 5, {}, {{10, 0}}, {}};
    EXPECT_TRUE(query_layer_consistent(q, f, 2));
    EXPECT_FALSE(query_layer_consistent(q, f, 3));  // one count per pattern
    q.queue.push_back(Queued{5, std::nullopt, std::vector<std::uint64_t>{kMax}});
    EXPECT_FALSE(query_layer_consistent(q, f, 2));  // a pattern id past the patterns
    // With two patterns the valid ids are 0 and 1, so this is the highest one accepted.
    q.queue.back().pattern_ids = std::vector<std::uint64_t>{1};
    EXPECT_TRUE(query_layer_consistent(q, f, 2));
    // A query cannot have committed more than its file layer, which stands at 10.
    q.committed = 11;
    EXPECT_FALSE(query_layer_consistent(q, f, 2));
    // Where size_t is narrower than 64 bits the value cannot be an index, and the answer is
    // nullopt rather than a truncated number.
    EXPECT_EQ(to_index(kMax), sizeof(std::size_t) == 8 ? std::optional<std::size_t>(kMax) : std::nullopt);
}

TEST(ScanCheckpoint, SplitIndexChunks) {
    EXPECT_TRUE(split_index_chunks({}, 16).empty());
    std::vector<std::uint8_t> table{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
    // An entry is two 32-bit numbers and one 64-bit number, little-endian. The bytes 0, 1, 0, 0
    // give 256 and would expose a swapped byte order; the set top bits would expose sign
    // extension.
    table.insert(table.end(), {0xff, 0xff, 0xff, 0xff, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80});
    EXPECT_EQ(split_index_chunks(table, 16),
              (std::vector<IndexEntry>{{1, 2, 3}, {0xffffffffu, 256, std::uint64_t{1} << 63}}));
    // The segment check never passes a ragged table; one is a broken invariant.
    const std::vector<std::uint8_t> ragged(table.begin(), table.begin() + 28);
    EXPECT_THROW((void)split_index_chunks(ragged, 16), support::InvariantViolation);
    EXPECT_THROW((void)split_index_chunks(table, 0), support::InvariantViolation);
    // The 32 bytes divide evenly by 8, so this case is refused for the width itself: 8 bytes
    // cannot hold a 16-byte entry.
    EXPECT_THROW((void)split_index_chunks(table, 8), support::InvariantViolation);
}

}  // namespace
}  // namespace rz::core::scan_checkpoint
