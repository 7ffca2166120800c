// Tests of the scan index and the checkpoint store: index files written and read back,
// candidate blocks against a brute-force quadgram oracle, damaged or deleted files read
// as missing or damaged (never as a wrong answer), the privacy rules of the state
// directory, stripes that are never waited for, the record merge and the sweep.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <functional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/checkpoint/records.hpp"
#include "core/scan/checkpoint/validate.hpp"
#include "core/scan/index/format.hpp"
#include "core/scan/index/reader.hpp"
#include "core/scan/index/store.hpp"
#include "core/scan/index/writer.hpp"
#include "tests/core/file_bytes_fixture.hpp"

namespace rz::core::scan_index {
namespace {

namespace fs = std::filesystem;
using scan_checkpoint::IndexLayer;
using scan_checkpoint::QueryLayer;
using scan_checkpoint::SegmentRef;
using scan_checkpoint::SourceRecord;
using scan_checkpoint::Span;

// ---- Fixtures ----

// A budget that counts; it refuses once `limit` bytes have been charged.
struct CountingBudget : IndexBudget {
    std::uint64_t charged = 0;
    std::uint64_t staged = 0;
    std::uint64_t limit = ~std::uint64_t{0};
    status::Result<support::Unit> charge_read(std::uint64_t bytes) override {
        if (bytes > limit - charged) return status::Error{"read byte budget exhausted", status::ErrorKind::incomplete};
        charged += bytes;
        return support::Unit{};
    }
    status::Result<support::Unit> reserve_staging(std::uint64_t bytes) override {
        staged += bytes;
        return support::Unit{};
    }
    void release_staging(std::uint64_t bytes) noexcept override { staged -= bytes; }
};

// A stand-in for the projected record: its length, then its texts as length-prefixed strings.
std::string encode_texts(const std::vector<std::string>& texts) {
    std::vector<std::string_view> views(texts.begin(), texts.end());
    std::string body;
    write_length_prefixed_strings(body, views);
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(body.size()));
    return out + body;
}

std::optional<std::vector<std::string>> decode_texts(std::string_view record) {
    ByteCursor c{record.substr(4)};
    auto texts = read_length_prefixed_strings(c);
    if (!texts || c.remaining() != 0) return std::nullopt;
    return texts;
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/rz-scan-index-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
    std::string str(const std::string& sub = "") const { return sub.empty() ? path.string() : (path / sub).string(); }
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return rz::core::test::stream_bytes(in);
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes `lines` (each a list of texts) into a fresh index under `dir` and returns the layer.
// With `committed`: counted up, and its waiters woken, at each line committed.
IndexLayer write_index(const std::string& dir, const std::vector<std::vector<std::string>>& lines,
                       CountingBudget& budget, std::atomic<std::uint64_t>* committed = nullptr) {
    auto writer = IndexWriter::open(dir, std::nullopt, ~std::uint64_t{0}, budget, decode_texts);
    EXPECT_TRUE(writer.ok() && writer->has_value());
    IndexWriter& w = **writer;
    std::uint64_t offset = 0;
    for (const auto& texts : lines) {
        const std::string encoded = encode_texts(texts);
        std::vector<std::string_view> views(texts.begin(), texts.end());
        const Span line{offset, 10, true, 0};
        EXPECT_TRUE(w.index_scan_line(line, offset * 7, IndexedRecord{encoded, views, 0}).ok());
        offset += 11;
        EXPECT_TRUE(w.commit_index_line(offset, std::vector<std::uint8_t>{'\n'}, false).ok());
        if (committed != nullptr) {
            committed->fetch_add(1);
            committed->notify_all();
        }
    }
    auto layer = w.flush_index_writer();
    EXPECT_TRUE(layer.ok());
    return *layer;
}

std::vector<std::vector<std::string>> random_lines(std::mt19937_64& rng, std::size_t n) {
    // A small alphabet so that quadgrams repeat across blocks and are missing from others.
    const char* alphabet[] = {"a", "b", "c", "d", "e", "\n", "x", "y", "z", "\xc3\xa9"};
    std::vector<std::vector<std::string>> lines(n);
    for (auto& texts : lines) {
        for (std::size_t t = rng() % 3; t > 0; --t) {
            std::string s;
            for (std::size_t k = rng() % 40; k > 0; --k) s += alphabet[rng() % std::size(alphabet)];
            texts.push_back(s);
        }
        if (rng() % 2 == 0) texts.push_back(std::string(600, 'q'));  // bulk, to seal on bytes too
    }
    return lines;
}

// ---- Format ----

TEST(ScanIndexFormat, QuadgramsTokensAndStrings) {
    EXPECT_EQ(scan_checkpoint::sip13_digest(""), 0xbd60acb658c79e45ull);
    EXPECT_EQ(scan_checkpoint::sip13_digest("abc"), 0x4aa3e4b34416e6c9ull);
    // No window spans a newline or two texts; repeats are kept.
    const std::string_view texts[] = {"ab\ncdef", "xyz", "wxyzwxyz"};
    std::vector<std::uint32_t> quadgrams;
    text_quadgrams(texts, [&](std::uint32_t q) { quadgrams.push_back(q); });
    EXPECT_EQ(quadgrams, (std::vector<std::uint32_t>{0x63646566, 0x7778797a, 0x78797a77, 0x797a7778, 0x7a777879,
                                                     0x7778797a}));
    EXPECT_FALSE(literal_quadgrams("abc"));
    EXPECT_EQ(literal_quadgrams("abababa"), (std::vector<std::uint32_t>{0x61626162, 0x62616261}));
    const std::string a = unique_index_token();
    const std::string b = unique_index_token();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);

    std::string buf;
    const std::vector<std::string_view> strings{"", "é", "line\nfeed"};
    write_length_prefixed_strings(buf, strings);
    ByteCursor c{buf};
    EXPECT_EQ(read_length_prefixed_strings(c), (std::vector<std::string>{"", "é", "line\nfeed"}));
    for (std::size_t cut = 0; cut < buf.size(); ++cut) {
        ByteCursor shorter{std::string_view(buf).substr(0, cut)};
        EXPECT_FALSE(read_length_prefixed_strings(shorter)) << cut;
    }
    std::string forged;
    put_u32(forged, 0xffffffff);  // a count no buffer holds
    ByteCursor f{forged};
    EXPECT_FALSE(read_length_prefixed_strings(f));
    std::string bad_utf8;
    put_u32(bad_utf8, 1);
    bad_utf8 += '\xff';
    ByteCursor u{bad_utf8};
    EXPECT_FALSE(read_length_prefixed_string(u));
}

// The two ways a line's windows are looked for: as the processor allows, and one at a time.
using AddWay = std::uint64_t (detail::LineQuadgrams::*)(std::string_view, std::vector<std::uint32_t>&);
const std::pair<const char*, AddWay> kAddWays[] = {{"as the processor allows", &detail::LineQuadgrams::add},
                                                    {"one window at a time", &detail::LineQuadgrams::add_generic}};

// A line's distinct quadgrams, in the order they first occur, line after line: short lines
// after long ones (the table shrinks back), lines that grow it, and texts of few letters, so
// that most positions repeat one met shortly before or long before.
TEST(ScanIndexFormat, LineQuadgramsAreEachLinesDistinctOnesInOrder) {
    // Both ways see the same lines, so the lines and their expected quadgrams are drawn once.
    struct Line {
        std::vector<std::string> parts;
        std::uint64_t total = 0;
        std::vector<std::uint32_t> expected;
        std::uint64_t expected_positions = 0;
    };
    std::vector<Line> lines(60);
    std::mt19937_64 rng(45);
    // Which quadgrams a line has met: the texts' letters run from 'a' to 'a' + 30, five bits
    // each once shifted, so a quadgram has a bit of its own among 2^20.
    std::vector<std::uint8_t> met(std::size_t{1} << 20);
    const auto met_key = [](std::uint32_t q) {
        std::uint32_t key = 0;
        for (int s = 24; s >= 0; s -= 8) key = key << 5 | (((q >> s) & 0xff) - 96);
        return key;
    };
    for (std::size_t line = 0; line < lines.size(); ++line) {
        Line& l = lines[line];
        const std::size_t texts = 1 + rng() % 3;
        const std::size_t size = line % 7 == 3 ? 300'000 + rng() % 400'000 : rng() % 3'000;
        const int letters = 2 + static_cast<int>(rng() % 30);
        for (std::size_t t = 0; t < texts; ++t) {
            std::string text;
            for (std::size_t i = 0; i < size; ++i)
                text.push_back(rng() % 50 == 0 ? '\n' : static_cast<char>('a' + rng() % static_cast<std::uint64_t>(letters)));
            l.total += text.size();
            l.parts.push_back(std::move(text));
        }
        std::fill(met.begin(), met.end(), 0);
        for (const auto& text : l.parts) {
            text_quadgrams(std::span(&text, 1), [&](std::uint32_t q) {
                ++l.expected_positions;
                const std::uint32_t key = met_key(q);
                if (!met[key]) {
                    met[key] = 1;
                    l.expected.push_back(q);
                }
            });
        }
    }
    for (const auto& [way, add] : kAddWays) {
        SCOPED_TRACE(way);
        detail::LineQuadgrams seen;
        for (std::size_t line = 0; line < lines.size(); ++line) {
            const Line& l = lines[line];
            std::vector<std::uint32_t> got;
            std::uint64_t positions = 0;
            seen.start(l.total, 14);
            for (const auto& text : l.parts) positions += (seen.*add)(text, got);
            ASSERT_EQ(got, l.expected) << line;
            EXPECT_EQ(positions, l.expected_positions) << line;
        }
    }
}

// The same against a naive reference at the edges a run of 64 windows has: texts of every
// length around one and two runs (the last windows read from padded room), line feeds at
// the run bounds, and the keys 0 and 0xFFFFFFFF, which no slot state may be taken for.
TEST(ScanIndexFormat, LineQuadgramsAtRunBoundsAndExtremeKeys) {
    std::mt19937_64 rng(7);
    const std::string alphabets[] = {std::string(1, '\0'), std::string(1, '\xff'), std::string("\0\xff", 2),
                                     std::string("\0\xff\n", 3), "ab\n", "abcdefghijklmnop"};
    for (const auto& [way, add] : kAddWays) {
        SCOPED_TRACE(way);
        detail::LineQuadgrams seen;
        for (const std::string& letters : alphabets) {
            for (std::size_t size = 0; size <= 140; ++size) {
                std::string text;
                for (std::size_t i = 0; i < size; ++i) text.push_back(letters[rng() % letters.size()]);
                if (size > 70 && size % 5 == 0) text[63] = text[66] = '\n';  // feeds at the bounds of the first run
                std::vector<std::uint32_t> expected;
                std::set<std::uint32_t> met;
                std::uint64_t expected_positions = 0;
                text_quadgrams(std::span(&text, 1), [&](std::uint32_t q) {
                    ++expected_positions;
                    if (met.insert(q).second) expected.push_back(q);
                });
                std::vector<std::uint32_t> got;
                seen.start(text.size(), 14);
                EXPECT_EQ((seen.*add)(text, got), expected_positions) << size;
                ASSERT_EQ(got, expected) << size << " of " << letters.size() << " letters";
            }
        }
        // Both extreme keys in one line, each once, and again after a line that held neither.
        for (int line = 0; line < 3; ++line) {
            const std::string text = line == 1 ? std::string("abcdef") : std::string(9, '\0') + std::string(9, '\xff');
            std::vector<std::uint32_t> got;
            seen.start(text.size(), 14);
            (seen.*add)(text, got);
            std::vector<std::uint32_t> expected;
            if (line == 1) expected = {0x61626364, 0x62636465, 0x63646566};
            else expected = {0x00000000, 0x000000ff, 0x0000ffff, 0x00ffffff, 0xffffffff};
            EXPECT_EQ(got, expected) << line;
        }
    }
}

// The open block's set, block after block: its keys each once in the order they first came
// (the quadgram 0 among them), and a clear that leaves nothing behind, whether it empties
// only its keys' slots (a few keys in a table a large block grew) or the whole table, or
// shrinks a table grown past what it keeps.
TEST(ScanIndexFormat, OpenBlockSetListsItsKeysAndClearsThem) {
    using InsertAll = void (detail::QuadgramSet::*)(std::span<const std::uint32_t>);
    const std::pair<const char*, InsertAll> ways[] = {{"as the processor allows", &detail::QuadgramSet::insert_all},
                                                      {"one key at a time", &detail::QuadgramSet::insert_all_generic}};
    for (const auto& [way, insert_all] : ways) {
        SCOPED_TRACE(way);
        std::mt19937_64 rng(46);
        detail::QuadgramSet set;
        std::vector<std::uint32_t> previous;
        int round = 0;
        for (const std::size_t inserts : {40'000u, 30u, 5'000u, 0u, 200'000u, 3u, 60'000u, 700u, 9'000u, 50u}) {
            ++round;
            // Keys from a small range repeat, and probe runs pass slots a clear emptied.
            const std::uint32_t range = 1 + static_cast<std::uint32_t>(inserts);
            std::vector<std::uint32_t> expected;
            std::unordered_set<std::uint32_t> met;
            std::vector<std::uint32_t> batch;
            for (std::size_t i = 0; i < inserts; ++i) {
                const std::uint32_t q = static_cast<std::uint32_t>(rng() % range) * 2'654'435'761u;
                const bool fresh = met.insert(q).second;
                if (fresh) expected.push_back(q);
                // Every other block goes in as lines' lists, a key met before often repeated.
                if (round % 2 == 1) {
                    batch.push_back(q);
                    if (rng() % 3 == 0) batch.push_back(q);
                    if (batch.size() > rng() % 400) {
                        (set.*insert_all)(batch);
                        batch.clear();
                    }
                    continue;
                }
                ASSERT_EQ(set.insert(q), fresh) << inserts;
            }
            (set.*insert_all)(batch);
            EXPECT_EQ(set.size(), expected.size());
            EXPECT_EQ(std::vector<std::uint32_t>(set.keys().begin(), set.keys().end()), expected);
            std::vector<std::uint32_t> listed;
            set.for_each([&](std::uint32_t q) { listed.push_back(q); });
            EXPECT_EQ(listed, expected);
            set.clear(16);
            EXPECT_EQ(set.size(), 0u);
            // Nothing of this block, nor of the one before, is still taken for present.
            for (const std::uint32_t q : expected) ASSERT_TRUE(set.insert(q)) << inserts;
            for (const std::uint32_t q : previous) {
                if (met.count(q) != 0) continue;
                ASSERT_TRUE(set.insert(q)) << inserts;
            }
            set.clear(16);
            previous = expected;
        }
    }
}

TEST(ScanIndexFormat, PostingsEntries) {
    struct Case {
        std::uint64_t mask;
        std::size_t bytes;
    };
    for (const Case& c : {Case{0b1, 6}, Case{0x7f, 12}, Case{0xff, 13}, Case{~std::uint64_t{0}, 13}}) {
        std::string out;
        append_posting(out, 0x61626364, c.mask);
        EXPECT_EQ(out.size(), c.bytes);
        EXPECT_EQ(out.substr(0, 4), "abcd");  // the quadgram big-endian
        EXPECT_EQ(decode_postings_block(out, 64), (std::vector<Posting>{{0x61626364, c.mask}}));
    }
    std::string five;
    append_posting(five, 1, std::uint64_t{1} << 5);
    EXPECT_FALSE(decode_postings_block(five, 5));
    EXPECT_TRUE(decode_postings_block(five, 6));
    std::string wide;
    append_posting(wide, 1, 0x3ff);
    EXPECT_FALSE(decode_postings_block(wide, 9));  // a mask bit at or above blocks
    EXPECT_FALSE(decode_postings_block(wide + "x", 64));
    EXPECT_EQ(decode_postings_block("", 64), std::vector<Posting>{});
    EXPECT_EQ(build_segment_image({}, 3).bytes.size(), 16u);
}

TEST(ScanIndexFormat, PatternPrefilters) {
    const auto q = [](std::string_view lit) { return *literal_quadgrams(lit); };
    using Alts = std::vector<std::vector<std::uint32_t>>;
    struct Case {
        std::string_view pattern;
        bool ignore_case;
        PrefilterHalf prefix;
        PrefilterHalf suffix;
    };
    const Case cases[] = {
        {"needle", false, Alts{q("needle")}, Alts{q("needle")}},
        {"foo\\.barx", false, Alts{q("foo.barx")}, Alts{q("foo.barx")}},
        {"abcd.*wxyz", false, Alts{q("abcd")}, Alts{q("wxyz")}},
        {"abcde+", false, Alts{q("abcd")}, std::nullopt},
        {"abcdef|ghijkl", false, Alts{q("abcdef"), q("ghijkl")}, Alts{q("abcdef"), q("ghijkl")}},
        {"abcdef|gh", false, std::nullopt, std::nullopt},
        {"\\bword_one\\b", false, Alts{q("word_one")}, Alts{q("word_one")}},
        {"^start1234$", false, Alts{q("start1234")}, Alts{q("start1234")}},
        {"[a-z]+", false, std::nullopt, std::nullopt},
        {"(?i)abcdef", false, std::nullopt, std::nullopt},
        {"\\x41bcdef", false, std::nullopt, std::nullopt},
        {"\\Qa+b\\Ecdef", false, std::nullopt, std::nullopt},
        {"(abcd)efgh", false, std::nullopt, Alts{q("efgh")}},
        {"[[:alpha:]]wxyz", false, std::nullopt, Alts{q("wxyz")}},
        {"abcd]efgh", false, std::nullopt, std::nullopt},
        {"abcd", true, std::nullopt, std::nullopt},  // case folding: K and U+212A, s and U+017F
        {"1234-5678", true, Alts{q("1234-5678")}, Alts{q("1234-5678")}},
        {"", false, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const PatternPrefilter p = pattern_prefilter(c.pattern, c.ignore_case);
        EXPECT_EQ(p.prefix, c.prefix) << c.pattern;
        EXPECT_EQ(p.suffix, c.suffix) << c.pattern;
    }
    PostingsLookup postings{{q("abcd")[0], 0b0110}, {q("wxyz")[0], 0b0011}};
    EXPECT_EQ(segment_block_mask(std::nullopt, postings, 0xf), 0xfu);
    EXPECT_EQ(segment_block_mask(Alts{}, postings, 0xf), 0u);
    EXPECT_EQ(segment_block_mask(Alts{q("abcd"), q("wxyz")}, postings, 0xf), 0b0111u);
    EXPECT_EQ(segment_block_mask(Alts{q("abcde")}, postings, 0xf), 0u);  // bcde is missing
}

// ---- Writer and reader ----

TEST(ScanIndex, WriteReadRoundTripAndReopen) {
    TempDir tmp;
    CountingBudget budget;
    std::mt19937_64 rng(7);
    const auto lines = random_lines(rng, 9000);
    const IndexLayer layer = write_index(tmp.str(), lines, budget);
    EXPECT_TRUE(scan_checkpoint::index_layer_consistent(layer));
    EXPECT_GT(layer.blocks.size(), 64u);  // one full segment and a partial one
    ASSERT_EQ(layer.segments.size(), (layer.blocks.size() + 63) / 64);
    EXPECT_EQ(layer.segments[0].first, 0u);
    EXPECT_EQ(layer.segments[0].blocks, 64u);
    EXPECT_EQ(layer.events, lines.size());

    const std::vector<PatternPrefilter> none_filter{PatternPrefilter{}};
    auto opened = open_scan_index(tmp.str(), layer, none_filter, budget, decode_texts);
    ASSERT_TRUE(opened.ok() && opened->ok());
    ScanIndexReader& reader = opened->value();
    EXPECT_TRUE(std::all_of(reader.candidates().begin(), reader.candidates().end(), [](bool b) { return b; }));
    std::size_t line = 0;
    for (std::size_t b = 0; b <= layer.blocks.size(); ++b) {
        auto block = reader.read_index_block(b, budget);
        ASSERT_TRUE(block.ok()) << b;
        EXPECT_EQ(block->hold.bytes() % 2, 0u);
        for (const std::string& record : block->records) {
            EXPECT_EQ(decode_texts(record), lines[line]) << line;
            ++line;
        }
    }
    EXPECT_EQ(line, lines.size());
    EXPECT_EQ(*reader.read_event_span(3, budget), (Span{33, 10, true, 33 * 7}));
    auto past = reader.read_event_span(layer.events, budget);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error(), (status::Error{"grep index changed", status::ErrorKind::changed}));
    EXPECT_TRUE(reader.changed());

    // A second run extends the index: the open block reloads, the partial segment is superseded.
    write_file(tmp.path / "stray.tmp", "x");
    auto again = IndexWriter::open(tmp.str(), layer, ~std::uint64_t{0}, budget, decode_texts);
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_FALSE(fs::exists(tmp.path / "stray.tmp"));
    IndexWriter& w = **again;
    std::vector<std::vector<std::string>> more = random_lines(rng, 3000);
    std::uint64_t offset = lines.size() * 11;
    for (const auto& texts : more) {
        const std::string encoded = encode_texts(texts);
        std::vector<std::string_view> views(texts.begin(), texts.end());
        ASSERT_TRUE(w.index_scan_line(Span{offset, 10, true, 0}, 1, IndexedRecord{encoded, views, 0}).ok());
        offset += 11;
        ASSERT_TRUE(w.commit_index_line(offset, std::vector<std::uint8_t>{'\n'}, true).ok());
    }
    // A provisional last line never enters the index.
    const std::string extra = encode_texts({"provisional"});
    ASSERT_TRUE(w.index_scan_line(Span{offset, 10, true, 0}, 1, IndexedRecord{extra, {}, 0}).ok());
    auto grown = w.flush_index_writer();
    ASSERT_TRUE(grown.ok());
    EXPECT_FALSE(w.damaged());
    EXPECT_EQ(grown->events, lines.size() + more.size());
    EXPECT_TRUE(scan_checkpoint::index_layer_consistent(*grown));
    const std::string old_partial = layer.segments.back().name;
    EXPECT_TRUE(fs::exists(tmp.path / old_partial));
    w.discard_index_segments();
    EXPECT_FALSE(fs::exists(tmp.path / old_partial));
    auto reread = open_scan_index(tmp.str(), *grown, none_filter, budget, decode_texts);
    ASSERT_TRUE(reread.ok() && reread->ok());
    auto last = reread->value().read_index_block(grown->blocks.size(), budget);
    ASSERT_TRUE(last.ok());
}

// The bytes of every index file, pinned: a faster writer must leave the format as it is.
TEST(ScanIndex, FileBytesOfAGeneratedSourceAreUnchanged) {
    TempDir tmp;
    CountingBudget budget;
    std::mt19937_64 rng(23);
    auto lines = random_lines(rng, 9000);
    // Lines far over the seal size, of every ASCII byte but NUL and newline and of wide UTF-8.
    std::string bytes;
    for (int b = 1; b < 0x80; ++b) {
        if (b != '\n') bytes.push_back(static_cast<char>(b));
    }
    std::string big;
    for (int k = 0; k < 3000; ++k) big += bytes.substr(static_cast<std::size_t>(rng() % 100), 27) + "\xe2\x82\xac";
    lines.insert(lines.begin() + 4000, {big, "x"});
    lines.insert(lines.begin() + 4001, {big.substr(5000) + big});
    const IndexLayer first = write_index(tmp.str(), lines, budget);
    // A second run extends it: the open block and the partial segment are reloaded.
    auto again = IndexWriter::open(tmp.str(), first, ~std::uint64_t{0}, budget, decode_texts);
    ASSERT_TRUE(again.ok() && again->has_value());
    std::uint64_t offset = lines.size() * 11;
    for (const auto& texts : random_lines(rng, 4000)) {
        const std::string encoded = encode_texts(texts);
        std::vector<std::string_view> views(texts.begin(), texts.end());
        ASSERT_TRUE((*again)->index_scan_line(Span{offset, 10, true, 0}, 5, IndexedRecord{encoded, views, 0}).ok());
        offset += 11;
        ASSERT_TRUE((*again)->commit_index_line(offset, std::vector<std::uint8_t>{'\n'}, true).ok());
    }
    const std::string provisional = encode_texts({"never committed"});
    const std::vector<std::string_view> provisional_texts{"never committed"};
    ASSERT_TRUE((*again)->index_scan_line(Span{offset, 10, true, 0}, 5, IndexedRecord{provisional, provisional_texts, 0}).ok());
    auto grown = (*again)->flush_index_writer();
    ASSERT_TRUE(grown.ok());
    (*again)->discard_index_segments();
    std::string all;
    put_u64(all, budget.charged);
    const auto add = [&](std::string_view part) { put_u64(all, scan_checkpoint::sip13_digest(part)); };
    for (const IndexLayer* layer : std::initializer_list<const IndexLayer*>{&first, &*grown}) {
        for (const SegmentRef& s : layer->segments) {
            if (layer == &*grown) add(read_file(tmp.path / s.name));
            put_u64(all, s.first);
            put_u64(all, s.blocks);
            put_u64(all, s.len);
            put_u64(all, s.head);
        }
        for (const auto& b : layer->blocks) put_u64(all, b.digest);
        put_u64(all, layer->open.digest);
    }
    add(read_file(tmp.path / proj_file_name(grown->generation)));
    add(read_file(tmp.path / events_file_name(grown->generation)));
    EXPECT_EQ(grown->segments.size(), 3u);  // two full ones, the second built on a reloaded partial one
    EXPECT_EQ(scan_checkpoint::sip13_digest(all), 0x3982d7d07b43e33bull);
}

// The process's threads of that name (one that ends while they are listed is passed over),
// read with bare calls: the watch below lists them over and over while the writers run.
std::size_t threads_named(std::string_view name) {
    std::size_t n = 0;
    DIR* const tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        char path[300];
        std::snprintf(path, sizeof path, "%s/comm", task->d_name);
        const int fd = ::openat(::dirfd(tasks), path, O_RDONLY);
        if (fd < 0) continue;
        char comm[32];
        const ssize_t got = ::read(fd, comm, sizeof comm);
        ::close(fd);
        n += got == static_cast<ssize_t>(name.size() + 1) && std::string_view(comm, name.size()) == name &&
             comm[name.size()] == '\n';
    }
    ::closedir(tasks);
    return n;
}

// The index files as a later run reads them: the layer's numbers and every file's bytes
// (the names carry tokens of their own).
std::string index_contents(const fs::path& dir, const IndexLayer& layer) {
    std::string out;
    for (const SegmentRef& s : layer.segments) out += std::to_string(s.first) + " " + std::to_string(s.blocks) + " " + read_file(dir / s.name);
    for (const auto& b : layer.blocks) out += " " + std::to_string(b.first) + ":" + std::to_string(b.offset) + ":" + std::to_string(b.digest);
    out += " " + std::to_string(layer.open.digest) + " " + std::to_string(layer.events) + " " + std::to_string(layer.proj);
    return out + read_file(dir / proj_file_name(layer.generation)) + read_file(dir / events_file_name(layer.generation));
}

// Writers of sources indexed at once on several threads write on one thread between them,
// each index as it is written alone.
TEST(ScanIndex, WritersOnManyThreadsShareOneWritingThread) {
    std::mt19937_64 rng(31);
    auto lines = random_lines(rng, 20'000);
    lines.insert(lines.begin() + 7000, {std::string(3 << 20, 'w')});  // a line of many blocks' bytes
    TempDir alone;
    CountingBudget budget;
    const IndexLayer layer = write_index(alone.str(), lines, budget);
    ASSERT_GT(layer.blocks.size(), 128u);
    const std::string expected = index_contents(alone.path, layer);
    constexpr int kWriters = 6;
    std::vector<TempDir> dirs(kWriters);
    std::vector<std::string> written(kWriters);
    std::atomic<int> writing{kWriters};
    // The watch counts the threads again each time a writer has moved on (a line committed,
    // or its writes ended) and sleeps while none does: polling as fast as it could, it took
    // a processor from the writers it watched, most of all on a machine of few cores.
    std::atomic<std::uint64_t> steps{0};
    std::size_t most_writing = 0;
    std::thread watch([&] {
        for (std::uint64_t seen = steps.load(); writing.load() > 0; seen = steps.load()) {
            most_writing = std::max(most_writing, threads_named("rz-index-write"));
            steps.wait(seen);
        }
    });
    std::vector<std::thread> threads;
    for (int k = 0; k < kWriters; ++k) {
        threads.emplace_back([&, k] {
            CountingBudget own;
            written[k] = index_contents(dirs[k].path, write_index(dirs[k].str(), lines, own, &steps));
            writing.fetch_sub(1);
            steps.fetch_add(1);
            steps.notify_all();
        });
    }
    for (auto& t : threads) t.join();
    watch.join();
    for (int k = 0; k < kWriters; ++k) EXPECT_TRUE(written[k] == expected) << k;
    EXPECT_EQ(most_writing, 1u);
}

// The naive reading of the format: every window of a text looked at byte by byte, a block's
// quadgrams as a set, and a segment image laid out field by field. A line's quadgrams go
// straight into its block's set.
void add_naive_quadgrams(const std::vector<std::string>& texts, std::set<std::uint32_t>& out) {
    for (const std::string& t : texts) {
        for (std::size_t i = 0; i + 4 <= t.size(); ++i) {
            if (t[i] == '\n' || t[i + 1] == '\n' || t[i + 2] == '\n' || t[i + 3] == '\n') continue;
            std::uint32_t q = 0;
            for (std::size_t k = 0; k < 4; ++k) q = q << 8 | static_cast<unsigned char>(t[i + k]);
            out.insert(q);
        }
    }
}

std::string naive_segment(const std::vector<std::set<std::uint32_t>>& blocks) {
    std::map<std::uint32_t, std::uint64_t> masks;
    for (std::size_t b = 0; b < blocks.size(); ++b)
        for (const std::uint32_t q : blocks[b]) masks[q] |= std::uint64_t{1} << b;
    const auto le = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xff));
    };
    std::vector<std::string> runs;
    std::vector<std::uint32_t> firsts;
    std::size_t k = 0;
    for (const auto& [q, mask] : masks) {
        if (k++ % 64 == 0) {
            runs.emplace_back();
            firsts.push_back(q);
        }
        std::string& run = runs.back();
        for (int s = 24; s >= 0; s -= 8) run.push_back(static_cast<char>((q >> s) & 0xff));
        const int bits = __builtin_popcountll(mask);
        if (bits < 8) {
            run.push_back(static_cast<char>(bits));
            for (int b = 0; b < 64; ++b)
                if ((mask >> b) & 1) run.push_back(static_cast<char>(b));
        } else {
            run.push_back(0);
            le(run, mask, 8);
        }
    }
    std::string out = "TXS1";
    le(out, blocks.size(), 4);
    le(out, masks.size(), 4);
    le(out, runs.size(), 4);
    std::uint64_t at = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        le(out, firsts[r], 4);
        le(out, at, 4);
        le(out, scan_checkpoint::sip13_digest(runs[r]), 8);
        at += runs[r].size();
    }
    for (const std::string& run : runs) out += run;
    return out;
}

// Blocks sealed where the bounds say (more than 255 lines or 32,767 bytes after a commit),
// each block's quadgrams and every segment file byte for byte against the naive reading:
// windows across line feeds, the keys 0 and 0xFFFFFFFF, texts whose last windows fall just
// short of or just past a run of 64, and lines whose quadgrams the writer is handed worked
// out (each once, as a pool thread finds them) or reads from the texts itself.
TEST(ScanIndex, QuadgramOracleBlocksAndSegmentBytes) {
    std::mt19937_64 rng(55);
    std::vector<std::vector<std::string>> lines;
    const auto text = [&](std::size_t n) {
        std::string t;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t r = rng() % 16;
            t.push_back(r == 0 ? '\n' : r == 1 ? '\0' : r == 2 ? '\xff' : static_cast<char>('a' + r % 5));
        }
        return t;
    };
    // A block of 255 short lines stays open; the 256th line seals it.
    for (int i = 0; i < 256; ++i) lines.push_back({text(1 + rng() % 8)});
    // Then 255 lines of exactly 32,767 bytes in all (records count their 12 framing bytes):
    // open still; one more byte-sized line seals.
    for (int i = 0; i < 254; ++i) lines.push_back({text(100)});
    lines.push_back({text(32'767 - 254 * 112 - 12)});
    lines.push_back({"abcd"});
    // The keys at both ends, alone and among others, and lengths around a run of 64 windows.
    lines.push_back({std::string(4, '\0'), std::string(9, '\xff'), "\n\xff\xff\xff\xff\n"});
    for (std::size_t n = 60; n < 140; ++n) lines.push_back({text(n), text(n / 2), ""});
    // Many more, so that one segment is full and the last is partial.
    while (lines.size() < 12'000) {
        std::vector<std::string> texts;
        for (std::size_t t = rng() % 3; t > 0; --t) texts.push_back(text(rng() % 300));
        if (rng() % 200 == 0) texts.push_back(text(33'000 + rng() % 30'000));  // a block of its own
        lines.push_back(std::move(texts));
    }

    // The blocks as the bounds cut them, and each one's quadgrams.
    std::vector<std::uint64_t> firsts;
    std::vector<std::set<std::uint32_t>> expected;
    {
        std::uint64_t bytes = 0;
        std::uint64_t count = 0;
        std::set<std::uint32_t> open;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            if (count == 0) firsts.push_back(l);
            bytes += encode_texts(lines[l]).size();
            ++count;
            add_naive_quadgrams(lines[l], open);
            if (bytes > 32'767 || count > 255) {
                expected.push_back(std::move(open));
                open.clear();
                bytes = count = 0;
            }
        }
        if (count == 0) firsts.push_back(lines.size());
    }
    ASSERT_EQ(firsts[1], 256u);
    ASSERT_EQ(firsts[2], 512u);
    ASSERT_GT(expected.size(), 64u);

    std::vector<std::uint64_t> staged;
    for (const bool worked_out : {true, false}) {
        SCOPED_TRACE(worked_out ? "quadgrams handed over" : "quadgrams read from the texts");
        TempDir tmp;
        CountingBudget budget;
        auto writer = IndexWriter::open(tmp.str(), std::nullopt, ~std::uint64_t{0}, budget, decode_texts);
        ASSERT_TRUE(writer.ok() && writer->has_value());
        detail::LineQuadgrams seen;
        std::uint64_t offset = 0;
        for (const auto& texts : lines) {
            const std::string encoded = encode_texts(texts);
            std::vector<std::string_view> views(texts.begin(), texts.end());
            IndexedRecord record{encoded, views, 0};
            std::vector<std::uint32_t> quadgrams;
            if (worked_out) {
                seen.start(encoded.size(), 14);
                for (const std::string& t : texts) record.quadgram_positions += seen.add(t, quadgrams);
                record.quadgrams = &quadgrams;
            }
            ASSERT_TRUE((*writer)->index_scan_line(Span{offset, 10, true, 0}, 3, record).ok());
            offset += 11;
            ASSERT_TRUE((*writer)->commit_index_line(offset, std::vector<std::uint8_t>{'\n'}, true).ok());
            if (worked_out && offset % (11 * 499) == 0) {
                // Moved while sealed blocks may still be folding on the writing thread.
                IndexWriter moved(std::move(**writer));
                **writer = std::move(moved);
            }
        }
        auto layer = (*writer)->flush_index_writer();
        ASSERT_TRUE(layer.ok());
        ASSERT_EQ(layer->blocks.size(), expected.size());
        for (std::size_t b = 0; b < expected.size(); ++b) ASSERT_EQ(layer->blocks[b].first, firsts[b]) << b;
        EXPECT_EQ(layer->open.first, firsts.back());
        ASSERT_EQ(layer->segments.size(), (expected.size() + 63) / 64);
        for (const SegmentRef& s : layer->segments) {
            const std::vector<std::set<std::uint32_t>> covered(expected.begin() + static_cast<std::ptrdiff_t>(s.first),
                                                               expected.begin() + static_cast<std::ptrdiff_t>(s.first + s.blocks));
            EXPECT_EQ(read_file(tmp.path / s.name), naive_segment(covered)) << s.name;
        }
        staged.push_back(budget.staged);
    }
    // The staging held for the open block and the postings is the same either way: the
    // positions handed over count every window, repeats included.
    EXPECT_EQ(staged[0], staged[1]);
}

TEST(ScanIndex, CandidatesAgainstQuadgramOracle) {
    TempDir tmp;
    CountingBudget budget;
    std::mt19937_64 rng(11);
    const auto lines = random_lines(rng, 8000);
    const IndexLayer layer = write_index(tmp.str(), lines, budget);
    ASSERT_GT(layer.blocks.size(), 64u);
    // Which lines each sealed block holds.
    std::vector<std::string> block_text(layer.blocks.size());
    for (std::size_t b = 0; b < layer.blocks.size(); ++b) {
        const std::uint64_t end = b + 1 < layer.blocks.size() ? layer.blocks[b + 1].first : layer.open.first;
        for (std::uint64_t l = layer.blocks[b].first; l < end; ++l) {
            for (const std::string& t : lines[l]) block_text[b] += t + "\n";
        }
    }
    std::vector<std::set<std::uint32_t>> present(layer.blocks.size());
    for (std::size_t b = 0; b < layer.blocks.size(); ++b) {
        text_quadgrams(std::span(&block_text[b], 1), [&](std::uint32_t q) { present[b].insert(q); });
    }
    const std::string alphabet = "abcdexyz";
    for (int round = 0; round < 60; ++round) {
        std::string literal;
        for (std::size_t k = 4 + rng() % 3; k > 0; --k) literal.push_back(alphabet[rng() % alphabet.size()]);
        const std::vector<PatternPrefilter> patterns{pattern_prefilter(literal, false)};
        auto opened = open_scan_index(tmp.str(), layer, patterns, budget, decode_texts);
        ASSERT_TRUE(opened.ok() && opened->ok());
        const auto quads = *literal_quadgrams(literal);
        for (std::size_t b = 0; b < layer.blocks.size(); ++b) {
            const bool all =
                std::all_of(quads.begin(), quads.end(), [&](std::uint32_t q) { return present[b].count(q) != 0; });
            EXPECT_EQ(opened->value().candidates()[b], all) << literal << " block " << b;
            if (block_text[b].find(literal) != std::string::npos) {
                EXPECT_TRUE(opened->value().candidates()[b]);
            }
        }
    }
    // No live pattern: every sealed block is excluded; an unfiltered one keeps them all.
    auto empty = open_scan_index(tmp.str(), layer, {}, budget, decode_texts);
    ASSERT_TRUE(empty.ok() && empty->ok());
    EXPECT_TRUE(std::none_of(empty->value().candidates().begin(), empty->value().candidates().end(),
                             [](bool b) { return b; }));
}

TEST(ScanIndex, DamagedOrMissingFilesAreNeverRead) {
    TempDir tmp;
    CountingBudget budget;
    std::mt19937_64 rng(3);
    const auto lines = random_lines(rng, 6000);
    const IndexLayer layer = write_index(tmp.str(), lines, budget);
    const std::vector<PatternPrefilter> patterns{pattern_prefilter("abcd", false)};
    const auto open = [&](const IndexLayer& l) { return open_scan_index(tmp.str(), l, patterns, budget, decode_texts); };
    const auto fault_of = [&](const IndexLayer& l) -> std::optional<IndexFault> {
        auto r = open(l);
        EXPECT_TRUE(r.ok());
        if (r->ok()) return std::nullopt;
        return r->error();
    };
    ASSERT_EQ(fault_of(layer), std::nullopt);

    // Forged numbers in the layer are refused before they index anything.
    IndexLayer forged = layer;
    forged.segments[0].first = 5;
    EXPECT_EQ(fault_of(forged), IndexFault::damaged);
    forged = layer;
    forged.events = ~std::uint64_t{0};
    EXPECT_EQ(fault_of(forged), IndexFault::damaged);
    forged = layer;
    forged.proj += 1;
    EXPECT_EQ(fault_of(forged), IndexFault::damaged);
    forged = layer;
    forged.segments[0].name = "../escape";
    EXPECT_EQ(fault_of(forged), IndexFault::damaged);

    // Every byte of a segment's header and table is covered by its head digest.
    const fs::path seg = tmp.path / layer.segments[0].name;
    const std::string original = read_file(seg);
    for (std::size_t at = 0; at < 16 + 16 * 4; at += 7) {
        std::string flipped = original;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
        write_file(seg, flipped);
        const auto f = fault_of(layer);
        // key_count is not read, so a flip there is harmless; anything else is damage.
        if (at >= 8 && at < 12) {
            EXPECT_NE(f, IndexFault::missing);
        } else {
            EXPECT_EQ(f, IndexFault::damaged) << at;
        }
    }
    // A flipped postings byte of a block the pattern needs: damage.
    std::string payload_flip = original;
    for (std::size_t at = original.size() - 40; at < original.size(); ++at) payload_flip[at] ^= 0x01;
    write_file(seg, payload_flip);
    const std::vector<PatternPrefilter> wide{PatternPrefilter{PrefilterHalf{{{0xffffffff}}}, std::nullopt}};
    auto r = open_scan_index(tmp.str(), layer, wide, budget, decode_texts);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->ok());
    write_file(seg, original.substr(0, original.size() - 1));
    EXPECT_EQ(fault_of(layer), IndexFault::damaged);
    fs::remove(seg);
    EXPECT_EQ(fault_of(layer), IndexFault::missing);
    write_file(seg, original);

    // A proj file cut short is damage; bytes appended are not.
    const fs::path proj = tmp.path / proj_file_name(layer.generation);
    const std::string proj_bytes = read_file(proj);
    write_file(proj, proj_bytes + "tail");
    EXPECT_EQ(fault_of(layer), std::nullopt);
    write_file(proj, proj_bytes.substr(0, proj_bytes.size() - 1));
    EXPECT_EQ(fault_of(layer), IndexFault::damaged);
    // A block rewritten with other bytes of the same length: "grep index changed".
    std::string rewritten = proj_bytes;
    rewritten[static_cast<std::size_t>(layer.blocks[1].offset) + 10] ^= 0x20;
    write_file(proj, rewritten);
    auto reader = open(layer);
    ASSERT_TRUE(reader.ok() && reader->ok());
    auto block = reader->value().read_index_block(1, budget);
    ASSERT_FALSE(block.ok());
    EXPECT_EQ(block.error().kind, status::ErrorKind::changed);
    EXPECT_TRUE(reader->value().changed());
    EXPECT_TRUE(reader->value().read_index_block(0, budget).ok());
    fs::remove(proj);
    EXPECT_EQ(fault_of(layer), IndexFault::missing);

    // A writer never extends an index whose files are shorter than its layer.
    write_file(proj, proj_bytes.substr(0, 100));
    auto w = IndexWriter::open(tmp.str(), layer, ~std::uint64_t{0}, budget, decode_texts);
    ASSERT_TRUE(w.ok());
    EXPECT_FALSE(w->has_value());

    // A budget stop passes through unchanged.
    write_file(proj, proj_bytes);
    CountingBudget tight;
    tight.limit = 20;
    auto stopped = open_scan_index(tmp.str(), layer, patterns, tight, decode_texts);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().kind, status::ErrorKind::incomplete);
}

// Only quadgrams that occur are stored: a reloaded partial segment with a zero mask is
// damage for the writer that extends it, never a mask it writes back.
TEST(ScanIndex, ZeroMaskInAPartialSegmentIsDamage) {
    TempDir tmp;
    CountingBudget budget;
    std::mt19937_64 rng(5);
    IndexLayer layer = write_index(tmp.str(), random_lines(rng, 500), budget);
    ASSERT_EQ(layer.segments.size(), 1u);
    SegmentRef& partial = layer.segments.back();
    ASSERT_LT(partial.blocks, 64u);
    std::string posting = "abcd";
    posting += '\0';
    put_u64(posting, 0);
    std::string image(kSegmentMagic);
    put_u32(image, static_cast<std::uint32_t>(partial.blocks));
    put_u32(image, 1);
    put_u32(image, 1);
    put_u32(image, 0x61626364);
    put_u32(image, 0);
    put_u64(image, scan_checkpoint::sip13_digest(posting));
    partial.head = scan_checkpoint::sip13_digest(image);
    image += posting;
    partial.len = image.size();
    write_file(tmp.path / partial.name, image);

    auto w = IndexWriter::open(tmp.str(), layer, ~std::uint64_t{0}, budget, decode_texts);
    ASSERT_TRUE(w.ok() && w->has_value());
    std::uint64_t offset = layer.events * 11;
    for (int k = 0; k < 300 && !(*w)->disabled(); ++k, offset += 11) {
        const std::string encoded = encode_texts({"line"});
        const std::vector<std::string_view> texts{"line"};
        ASSERT_TRUE((*w)->index_scan_line(Span{offset, 10, true, 0}, 1, IndexedRecord{encoded, texts, 0}).ok());
        ASSERT_TRUE((*w)->commit_index_line(offset + 11, std::vector<std::uint8_t>{'\n'}, false).ok());
    }
    EXPECT_TRUE((*w)->damaged());
}

TEST(ScanIndex, IndexFilesArePrivate) {
    TempDir tmp;
    write_file(tmp.path / "target", "x");
    fs::create_symlink(tmp.path / "target", tmp.path / "link");
    auto link = open_index_file(tmp.str("link"), false);
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().code, ELOOP);
    auto linked_write = open_index_file(tmp.str("link"), true);
    ASSERT_FALSE(linked_write.ok());
    fs::create_directory(tmp.path / "dir");
    auto dir = open_index_file(tmp.str("dir"), false);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().reason, "index file is not private");
    write_file(tmp.path / "foreign", "x");
    ASSERT_EQ(::chown(tmp.str("foreign").c_str(), 4242, 4242), 0);
    auto foreign = open_index_file(tmp.str("foreign"), false);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().reason, "index file is not private");
    // A FIFO is refused without waiting for a writer (or, opened to write, for a reader).
    ASSERT_EQ(::mkfifo(tmp.str("fifo").c_str(), 0600), 0);
    for (const bool writable : {false, true}) {
        auto fifo = open_index_file(tmp.str("fifo"), writable);
        ASSERT_FALSE(fifo.ok());
        EXPECT_EQ(fifo.error().reason, "index file is not private");
    }
    auto missing = open_index_file(tmp.str("missing"), false);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().not_found());
    auto made = open_index_file(tmp.str("made"), true);
    ASSERT_TRUE(made.ok());
    struct stat st{};
    ASSERT_EQ(::stat(tmp.str("made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Lock files take an existing file first and create only a missing one: the same
    // refusals hold on both paths.
    auto lock_link = open_lock_file(tmp.str("link"));
    ASSERT_FALSE(lock_link.ok());
    EXPECT_EQ(lock_link.error().code, ELOOP);
    // Opened to be written, as a lock file is, a directory fails at the open itself.
    auto lock_dir = open_lock_file(tmp.str("dir"));
    ASSERT_FALSE(lock_dir.ok());
    EXPECT_EQ(lock_dir.error().code, EISDIR);
    for (const char* refused : {"foreign", "fifo"}) {
        auto lock = open_lock_file(tmp.str(refused));
        ASSERT_FALSE(lock.ok()) << refused;
        EXPECT_EQ(lock.error().reason, "index file is not private") << refused;
    }
    auto existing = open_lock_file(tmp.str("made"));
    ASSERT_TRUE(existing.ok());
    auto new_lock = open_lock_file(tmp.str("new.lock"));
    ASSERT_TRUE(new_lock.ok());
    ASSERT_EQ(::stat(tmp.str("new.lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::flock(new_lock->get(), LOCK_EX | LOCK_NB), 0);
}

// ---- Checkpoint store ----

SourceRecord record_of(const std::string& key, std::uint64_t committed, const std::string& query) {
    SourceRecord r;
    r.key = key;
    r.size = committed;
    r.revision = "r";
    r.file.committed = committed;
    if (committed != 0) r.file.prefix = {{committed, 99}};
    QueryLayer q;
    q.key = query;
    q.committed = committed;
    r.queries.push_back(q);
    return r;
}

struct StoreFixture {
    TempDir tmp;
    CheckpointStore store;
    StoreFixture() { store = CheckpointStore{tmp.str("state/stripes-1"), "producer 1 2.3"}; }
    fs::path dir() const { return fs::path(store.dir); }
};

TEST(CheckpointStore, StripesAndPaths) {
    EXPECT_EQ(checkpoint_stripe("abc"), 0x278u);
    EXPECT_EQ(checkpoint_stripe(""), 0x3b0u);
    CheckpointStore s{"/d", "p"};
    EXPECT_EQ(build_lock_path(s, "abc"), "/d/locks/build-278.lock");
    EXPECT_EQ(record_lock_path(s, "abc"), "/d/locks/record-278.lock");
    EXPECT_EQ(checkpoint_index_path(s, "abc"), "/d/abc.idx");
    auto a = checkpoint_compatibility(s, value::Value::string("x"));
    auto b = checkpoint_compatibility(CheckpointStore{"/d", "q"}, value::Value::string("x"));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 64u);
    EXPECT_NE(*a, *b);
    EXPECT_FALSE(checkpoint_compatibility(s, value::Value::from_i64(std::int64_t{1} << 60)).ok());
}

TEST(CheckpointStore, SaveLoadAndReproducibleBytes) {
    StoreFixture f;
    const std::string key = "k1";
    SourceRecord r = record_of(key, 100, "q1");
    r.file.names = {{"toolu_b", "Bash"}, {"toolu_a", "Read"}};
    auto saved = save_checkpoint(f.store, r, false, nullptr, ~std::uint64_t{0});
    ASSERT_TRUE(saved.ok());
    EXPECT_TRUE(saved->index_kept);
    const std::string first = read_file(f.dir() / "k1.json");
    struct stat st{};
    ASSERT_EQ(::stat((f.dir() / "k1.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::stat(f.store.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // The same state in another order writes the same bytes.
    std::reverse(r.file.names.begin(), r.file.names.end());
    fs::remove(f.dir() / "k1.json");
    ASSERT_TRUE(save_checkpoint(f.store, r, false, nullptr, ~std::uint64_t{0}).ok());
    EXPECT_EQ(read_file(f.dir() / "k1.json"), first);

    CheckpointLoad loaded = load_checkpoint(f.store, key, ~std::uint64_t{0});
    ASSERT_TRUE(loaded.checkpoint);
    EXPECT_EQ(loaded.bytes_read, first.size());
    EXPECT_EQ(loaded.checkpoint->record.file.names.front().first, "toolu_a");
    // Unchanged since loading: not read again.
    auto reused = save_checkpoint(f.store, record_of(key, 100, "q2"), false, &*loaded.checkpoint, ~std::uint64_t{0});
    ASSERT_TRUE(reused.ok());
    EXPECT_EQ(reused->bytes_read, 0u);
    auto again = load_checkpoint(f.store, key, ~std::uint64_t{0});
    ASSERT_TRUE(again.checkpoint);
    ASSERT_EQ(again.checkpoint->record.queries.size(), 2u);
    EXPECT_EQ(again.checkpoint->record.queries[0].key, "q2");
    // Rewritten by someone else since: read back and charged.
    auto after = save_checkpoint(f.store, record_of(key, 100, "q3"), false, &*loaded.checkpoint, ~std::uint64_t{0});
    ASSERT_TRUE(after.ok());
    EXPECT_GT(after->bytes_read, 0u);

    // Bounds of the read: the read limit, then 8 MiB.
    const std::uint64_t size = fs::file_size(f.dir() / "k1.json");
    EXPECT_TRUE(load_checkpoint(f.store, key, size).checkpoint);
    EXPECT_FALSE(load_checkpoint(f.store, key, size - 1).checkpoint);
    EXPECT_TRUE(fs::exists(f.dir() / "k1.json"));
    // A record of another key is stale: removed with its index.
    fs::create_directory(f.dir() / "k2.idx");
    fs::copy_file(f.dir() / "k1.json", f.dir() / "k2.json");
    EXPECT_FALSE(load_checkpoint(f.store, "k2", ~std::uint64_t{0}).checkpoint);
    EXPECT_FALSE(fs::exists(f.dir() / "k2.json"));
    EXPECT_FALSE(fs::exists(f.dir() / "k2.idx"));
    // A key that would name a path outside the directory has no checkpoint.
    EXPECT_FALSE(lock_checkpoint(f.store, "../escape"));
    auto outside = save_checkpoint(f.store, record_of("../escape", 0, "q"), false, nullptr, ~std::uint64_t{0});
    ASSERT_TRUE(outside.ok());
    EXPECT_FALSE(fs::exists(f.dir().parent_path() / "escape.json"));
    // A record whose prefix chain does not end at its committed offset is not written new.
    SourceRecord broken = record_of("k3", 100, "q");
    broken.file.prefix.clear();
    auto refused = save_checkpoint(f.store, broken, false, nullptr, ~std::uint64_t{0});
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(fs::exists(f.dir() / "k3.json"));
}

// A repeated save of what was loaded keeps the file (its inode and bytes) and only brings
// its time forward, so the sweep still counts it as just used; a save that reorders the
// query layers rewrites it.
TEST(CheckpointStore, UnchangedSaveKeepsTheFileAndRefreshesItsTime) {
    StoreFixture f;
    const fs::path path = f.dir() / "k.json";
    SourceRecord r = record_of("k", 100, "q1");
    r.file.names = {{"toolu_a", "Read"}, {"toolu_b", "Bash"}};
    ASSERT_TRUE(save_checkpoint(f.store, r, false, nullptr, ~std::uint64_t{0}).ok());
    ASSERT_TRUE(save_checkpoint(f.store, record_of("k", 100, "q2"), false, nullptr, ~std::uint64_t{0}).ok());
    const struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const std::string bytes = read_file(path);
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    CheckpointLoad loaded = load_checkpoint(f.store, "k", ~std::uint64_t{0});
    ASSERT_TRUE(loaded.checkpoint);
    SourceRecord same = loaded.checkpoint->record;
    same.queries.resize(1);  // the caller's own layer, q2, first as stored
    auto kept = save_checkpoint(f.store, same, false, &*loaded.checkpoint, ~std::uint64_t{0});
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept->bytes_read, 0u);
    EXPECT_TRUE(kept->index_kept);
    struct stat after{};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_GT(after.st_mtim.tv_sec, 1'000'000);
    EXPECT_EQ(read_file(path), bytes);

    // q1 moves to the front: the bytes change and the file is replaced.
    CheckpointLoad again = load_checkpoint(f.store, "k", ~std::uint64_t{0});
    ASSERT_TRUE(again.checkpoint);
    SourceRecord first = again.checkpoint->record;
    first.queries.erase(first.queries.begin());
    ASSERT_TRUE(save_checkpoint(f.store, first, false, &*again.checkpoint, ~std::uint64_t{0}).ok());
    struct stat replaced{};
    ASSERT_EQ(::stat(path.c_str(), &replaced), 0);
    EXPECT_NE(replaced.st_ino, before.st_ino);
    auto reread = load_checkpoint(f.store, "k", ~std::uint64_t{0});
    ASSERT_TRUE(reread.checkpoint);
    ASSERT_EQ(reread.checkpoint->record.queries.size(), 2u);
    EXPECT_EQ(reread.checkpoint->record.queries[0].key, "q1");
}

// The descriptors of the process that name a file below `dir`, deleted ones too.
std::vector<std::string> open_files_below(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && target.string().starts_with(dir)) out.push_back(target.string());
    }
    return out;
}

TEST(CheckpointStore, ReplacedCheckpointsAreAllClosedWhenTheStoreEnds) {
    TempDir tmp;
    const std::string dir = tmp.str("state/stripes-1");
    {
        CheckpointStore store{dir, "producer 1 2.3"};
        // More replacements than the store holds at once to close elsewhere.
        for (int n = 0; n < 150; ++n) {
            ASSERT_TRUE(
                save_checkpoint(store, record_of("k", 100, "q" + std::to_string(n)), false, nullptr, ~std::uint64_t{0})
                    .ok());
            const CheckpointStore copy = store;  // a copy shares what the run holds
        }
        CheckpointLoad loaded = load_checkpoint(store, "k", ~std::uint64_t{0});
        ASSERT_TRUE(loaded.checkpoint);
        EXPECT_EQ(loaded.checkpoint->record.queries.front().key, "q149");
    }
    EXPECT_EQ(open_files_below(tmp.str("state")), std::vector<std::string>{});
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 2u);  // k.json and the locks
}

TEST(CheckpointStore, TruncatedOrFlippedCheckpointsAreAbsentOrOfTheirKey) {
    StoreFixture f;
    SourceRecord r = record_of("kk", 4096, "query");
    r.file.index = IndexLayer{"0123456789abcdef", 4096, {'\n'}, false, 3, 300, {}, {0, 0, 5}, {}};
    ASSERT_TRUE(save_checkpoint(f.store, r, false, nullptr, ~std::uint64_t{0}).ok());
    const fs::path path = f.dir() / "kk.json";
    const std::string original = read_file(path);
    for (std::size_t cut = 0; cut < original.size(); ++cut) {
        write_file(path, original.substr(0, cut));
        EXPECT_FALSE(load_checkpoint(f.store, "kk", ~std::uint64_t{0}).checkpoint) << cut;
    }
    for (std::size_t at = 0; at < original.size(); ++at) {
        std::string flipped = original;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x04);
        write_file(path, flipped);
        const auto loaded = load_checkpoint(f.store, "kk", ~std::uint64_t{0});
        // A flip that still reads is a record of this key whose numbers the consistency
        // checks and digests of the scan judge; it never belongs to another key.
        if (loaded.checkpoint) {
            EXPECT_EQ(loaded.checkpoint->record.key, "kk");
        }
    }
    fs::remove(path);
    EXPECT_FALSE(load_checkpoint(f.store, "kk", ~std::uint64_t{0}).checkpoint);

    // A query layer with fewer counts than patterns is no checkpoint for that query.
    QueryLayer q = r.queries[0];
    q.reducer.counts = {0};
    EXPECT_FALSE(scan_checkpoint::query_layer_consistent(q, r.file, 2));
    EXPECT_TRUE(scan_checkpoint::query_layer_consistent(q, r.file, 1));
}

TEST(CheckpointStore, PrivacyChecks) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& dir);
    };
    const Case cases[] = {
        {"mode 0755", [](const fs::path& d) {
             fs::create_directories(d);
             fs::permissions(d, fs::perms(0755));
         }},
        {"a link to a private directory", [](const fs::path& d) {
             fs::create_directories(d.parent_path() / "real");
             fs::permissions(d.parent_path() / "real", fs::perms(0700));
             fs::create_symlink(d.parent_path() / "real", d);
         }},
        {"another owner", [](const fs::path& d) {
             fs::create_directories(d);
             fs::permissions(d, fs::perms(0700));
             ASSERT_EQ(::chown(d.c_str(), 4242, 4242), 0);
         }},
    };
    for (const Case& c : cases) {
        StoreFixture f;
        c.make(f.dir());
        EXPECT_FALSE(lock_checkpoint(f.store, "k")) << c.what;
        EXPECT_FALSE(load_checkpoint(f.store, "k", ~std::uint64_t{0}).checkpoint) << c.what;
        auto saved = save_checkpoint(f.store, record_of("k", 0, "q"), false, nullptr, ~std::uint64_t{0});
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(saved->bytes_read, 0u);
        EXPECT_FALSE(saved->index_kept) << c.what;
        EXPECT_FALSE(fs::exists(f.dir() / "k.json")) << c.what;
    }
    // A FIFO where the checkpoint file belongs is none, found without waiting in its open.
    {
        StoreFixture f;
        ASSERT_TRUE(save_checkpoint(f.store, record_of("k", 0, "q"), false, nullptr, ~std::uint64_t{0}).ok());
        fs::remove(f.dir() / "k.json");
        ASSERT_EQ(::mkfifo((f.dir() / "k.json").c_str(), 0600), 0);
        const CheckpointLoad load = load_checkpoint(f.store, "k", ~std::uint64_t{0});
        EXPECT_FALSE(load.checkpoint);
        EXPECT_FALSE(load.stale);
        auto saved = save_checkpoint(f.store, record_of("k", 0, "q2"), false, nullptr, ~std::uint64_t{0});
        ASSERT_TRUE(saved.ok());
        EXPECT_FALSE(saved->index_kept);
        EXPECT_TRUE(fs::is_fifo(f.dir() / "k.json"));
    }
    // A checkpoint file of another owner is not read and is left in place.
    StoreFixture f;
    ASSERT_TRUE(save_checkpoint(f.store, record_of("k", 0, "q"), false, nullptr, ~std::uint64_t{0}).ok());
    ASSERT_EQ(::chown((f.dir() / "k.json").c_str(), 4242, 4242), 0);
    EXPECT_FALSE(load_checkpoint(f.store, "k", ~std::uint64_t{0}).checkpoint);
    auto kept = save_checkpoint(f.store, record_of("k", 0, "q2"), false, nullptr, ~std::uint64_t{0});
    ASSERT_TRUE(kept.ok());
    EXPECT_FALSE(kept->index_kept);
    EXPECT_TRUE(fs::exists(f.dir() / "k.json"));
    struct stat st{};
    ASSERT_EQ(::stat((f.dir() / "k.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
}

TEST(CheckpointStore, HeldStripesAreSkippedNeverWaitedFor) {
    StoreFixture f;
    auto build = lock_checkpoint(f.store, "abc");
    ASSERT_TRUE(build);
    EXPECT_TRUE(fs::is_directory(f.dir() / "abc.idx"));
    // Another key of stripe 0x278 shares the lock file: refused at once.
    std::string same;
    for (int n = 0; same.empty(); ++n) {
        if (checkpoint_stripe("k" + std::to_string(n)) == 0x278) same = "k" + std::to_string(n);
    }
    EXPECT_FALSE(lock_checkpoint(f.store, same));
    build->reset();
    EXPECT_TRUE(lock_checkpoint(f.store, same));

    // A second process holds the record lock: the save skips, writing nothing.
    int ready[2];
    int done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(record_lock_path(f.store, "abc").c_str(), O_RDWR | O_CREAT, 0600);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
        (void)!::write(ready[1], &ok, 1);
        char c;
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, '1');
    auto skipped = save_checkpoint(f.store, record_of("abc", 0, "q"), false, nullptr, ~std::uint64_t{0});
    ASSERT_TRUE(skipped.ok());
    EXPECT_FALSE(skipped->index_kept);
    EXPECT_FALSE(fs::exists(f.dir() / "abc.json"));
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto saved = save_checkpoint(f.store, record_of("abc", 0, "q"), false, nullptr, ~std::uint64_t{0});
    ASSERT_TRUE(saved.ok());
    EXPECT_TRUE(fs::exists(f.dir() / "abc.json"));
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST(CheckpointStore, IndexRemovalNeverFollowsLinks) {
    StoreFixture f;
    ASSERT_TRUE(lock_checkpoint(f.store, "k"));
    const fs::path outside = f.tmp.path / "outside";
    fs::create_directories(outside / "deep");
    write_file(outside / "keep", "x");
    write_file(outside / "deep" / "keep", "x");
    fs::create_symlink(outside, f.dir() / "k.idx" / "link");
    fs::create_directories(f.dir() / "k.idx" / "sub");
    fs::create_symlink(outside / "keep", f.dir() / "k.idx" / "sub" / "file-link");
    write_file(f.dir() / "k.idx" / "proj-x", "data");
    remove_checkpoint_index(f.store, "k");
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir() / "k.idx")));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    EXPECT_TRUE(fs::exists(outside / "deep" / "keep"));
    // The index path itself a link: the link goes, its target stays.
    fs::create_directory_symlink(outside, f.dir() / "j.idx");
    remove_checkpoint_index(f.store, "j");
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir() / "j.idx")));
    EXPECT_TRUE(fs::exists(outside / "deep" / "keep"));
}

// The sweep keeps the newest checkpoints and indexes, and keeps the same ones with its reads
// spread over threads that run them out of order.
TEST(CheckpointStore, SweepKeepsTheNewest) {
    // Each index on a thread of its own, in reverse order.
    struct Scrambled final : ScanRun {
        void spread(std::size_t n, const std::function<void(std::size_t)>& f) override {
            std::vector<std::thread> threads;
            for (std::size_t i = n; i-- > 0;) threads.emplace_back([&f, i] { f(i); });
            for (auto& t : threads) t.join();
        }
    } scrambled;
    for (const bool spread : {false, true}) {
        SCOPED_TRACE(spread);
        StoreFixture f;
        ScanRun& run = spread ? static_cast<ScanRun&>(scrambled) : ScanRun::none();
        ASSERT_TRUE(
            save_checkpoint(f.store, record_of("seed", 0, "q"), false, nullptr, ~std::uint64_t{0}, run).ok());
        const std::string text = read_file(f.dir() / "seed.json");
        // 257 checkpoints with ascending times; c000 is the oldest.
        for (int n = 0; n < 257; ++n) {
            char stem[8];
            std::snprintf(stem, sizeof stem, "c%03d", n);
            write_file(f.dir() / (std::string(stem) + ".json"), text);
            const struct timespec times[2] = {{1'000'000 + n, 0}, {1'000'000 + n, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir() / (std::string(stem) + ".json")).c_str(), times, 0), 0);
        }
        fs::create_directory(f.dir() / "c000.idx");
        fs::create_directory(f.dir() / "orphan.idx");
        write_file(f.dir() / "crashed.1.2.tmp", "x");
        // Index sizes, as sparse files: the newest 1.5 GiB is kept, 1 GiB dropped, 0.4 GiB kept.
        const auto sized = [&](const std::string& stem, std::uint64_t bytes) {
            fs::create_directory(f.dir() / (stem + ".idx"));
            write_file(f.dir() / (stem + ".idx") / "proj-g", "");
            fs::resize_file(f.dir() / (stem + ".idx") / "proj-g", bytes);
        };
        sized("c256", 1'610'612'736);
        sized("c255", 1'073'741'824);
        sized("c254", 429'496'730);
        ASSERT_TRUE(
            save_checkpoint(f.store, record_of("seed", 0, "q2"), false, nullptr, ~std::uint64_t{0}, run).ok());
        EXPECT_TRUE(fs::exists(f.dir() / "orphan.idx"));  // kept without a fresh index
        EXPECT_TRUE(fs::exists(f.dir() / "c255.idx"));
        // 258 checkpoints now (seed too): the two oldest go.
        EXPECT_FALSE(fs::exists(f.dir() / "c000.json"));
        EXPECT_FALSE(fs::exists(f.dir() / "c000.idx"));
        EXPECT_FALSE(fs::exists(f.dir() / "c001.json"));
        EXPECT_TRUE(fs::exists(f.dir() / "c002.json"));
        EXPECT_TRUE(fs::exists(f.dir() / "crashed.1.2.tmp"));

        ASSERT_TRUE(
            save_checkpoint(f.store, record_of("seed", 0, "q3"), true, nullptr, ~std::uint64_t{0}, run).ok());
        EXPECT_FALSE(fs::exists(f.dir() / "orphan.idx"));
        EXPECT_TRUE(fs::exists(f.dir() / "c256.idx"));
        EXPECT_FALSE(fs::exists(f.dir() / "c255.idx"));
        EXPECT_TRUE(fs::exists(f.dir() / "c255.json"));
        EXPECT_TRUE(fs::exists(f.dir() / "c254.idx"));
        EXPECT_TRUE(fs::exists(f.dir() / "crashed.1.2.tmp"));
    }
}

// The size rule orders the indexes by the times their checkpoints have when it must remove
// one: while they fit together nothing is removed, and once one grows past the bound the
// walk takes the times as they are then, also where only a touch moved them since the run's
// last sweep (a touch leaves the directory's time as it was).
TEST(CheckpointStore, SweepOrdersIndexesByTheirTimesOnlyOnceTheyNoLongerFit) {
    StoreFixture f;
    f.store.watch->fine_times = true;  // the run's listing is kept across its sweeps
    ASSERT_TRUE(save_checkpoint(f.store, record_of("seed", 0, "q"), false, nullptr, ~std::uint64_t{0}).ok());
    const std::string text = read_file(f.dir() / "seed.json");
    const auto at = [&](const std::string& stem, std::int64_t time) {
        const struct timespec times[2] = {{time, 0}, {time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir() / (stem + ".json")).c_str(), times, 0), 0);
    };
    const auto sized = [&](const std::string& stem, std::uint64_t bytes) {
        fs::create_directories(f.dir() / (stem + ".idx"));
        write_file(f.dir() / (stem + ".idx") / "proj-g", "");
        fs::resize_file(f.dir() / (stem + ".idx") / "proj-g", bytes);
    };
    constexpr std::uint64_t GiB = 1'073'741'824;
    for (const std::string stem : {"a", "b", "c"}) write_file(f.dir() / (stem + ".json"), text);
    at("a", 1'000'001);
    at("b", 1'000'002);
    at("c", 1'000'003);
    sized("a", GiB);
    sized("b", 6 * GiB / 10);
    sized("c", 3 * GiB / 10);
    ASSERT_TRUE(save_checkpoint(f.store, record_of("seed", 0, "q2"), true, nullptr, ~std::uint64_t{0}).ok());
    for (const char* stem : {"a.idx", "b.idx", "c.idx"}) EXPECT_TRUE(fs::exists(f.dir() / stem)) << stem;

    // c grows past the bound in all, and a touch makes a the newest, b the oldest: newest
    // first, a and c fit (1.6 GiB), b does not.
    sized("c", 6 * GiB / 10);
    at("a", 1'000'009);
    at("b", 1'000'000);
    ASSERT_TRUE(save_checkpoint(f.store, record_of("seed", 0, "q3"), true, nullptr, ~std::uint64_t{0}).ok());
    EXPECT_TRUE(fs::exists(f.dir() / "a.idx"));
    EXPECT_FALSE(fs::exists(f.dir() / "b.idx"));
    EXPECT_TRUE(fs::exists(f.dir() / "b.json"));
    EXPECT_TRUE(fs::exists(f.dir() / "c.idx"));
}

// A run's sweeps list the state directory again only once its time has moved: saves that
// leave the directory as it was (a checkpoint only touched) reuse the listing, and an entry
// made in between is still swept by the next save.
TEST(CheckpointStore, TheSweepListsTheDirectoryAgainOnlyOnceItsTimeMoved) {
    StoreFixture f;
    f.store.watch->fine_times = false;  // times of the clock's tick: only a settled listing is kept
    ASSERT_TRUE(save_checkpoint(f.store, record_of("seed", 0, "q"), false, nullptr, ~std::uint64_t{0}).ok());
    const std::string text = read_file(f.dir() / "seed.json");
    const auto older_checkpoint = [&](const std::string& stem, std::int64_t time) {
        write_file(f.dir() / (stem + ".json"), text);
        const struct timespec times[2] = {{time, 0}, {time, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir() / (stem + ".json")).c_str(), times, 0), 0);
    };
    for (int n = 0; n < 255; ++n) older_checkpoint("c" + std::to_string(n), 1'000'000 + n);
    const auto settle_directory = [&] {
        const struct timespec past[2] = {{2'000'000, 0}, {2'000'000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, f.dir().c_str(), past, 0), 0);
    };
    const auto touch_seed = [&] {
        auto loaded = load_checkpoint(f.store, "seed", ~std::uint64_t{0});
        ASSERT_TRUE(loaded.checkpoint);
        ASSERT_TRUE(save_checkpoint(f.store, record_of("seed", 0, "q"), false, &*loaded.checkpoint, ~std::uint64_t{0})
                        .ok());
    };
    settle_directory();
    touch_seed();  // 256 checkpoints: nothing to remove, and the listing is kept
    auto& listing = f.store.watch->listing;
    ASSERT_TRUE(listing.has_value());
    const auto stems = [&] {
        std::vector<std::string> out;
        for (const auto& c : listing->checkpoints) out.push_back(c.stem);
        return out;
    };
    const auto listed = stems();
    const std::uint64_t listings = f.store.watch->listings;
    EXPECT_EQ(listed.size(), 256u);
    touch_seed();
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(stems(), listed);
    EXPECT_EQ(f.store.watch->listings, listings);
    // A 257th checkpoint, the oldest, made since: the directory's time moved, so it is seen.
    older_checkpoint("late", 999'999);
    touch_seed();
    EXPECT_FALSE(fs::exists(f.dir() / "late.json"));
    EXPECT_TRUE(fs::exists(f.dir() / "c0.json"));
    EXPECT_FALSE(listing.has_value());  // the directory changed just now
}

// The sweep keeps the 256 checkpoints used last, whoever saved them: a run that saves more
// loses its own first saves once the older ones are gone, oldest first, ties by stem.
TEST(CheckpointStore, SweepOverMoreSourcesThanTheCapKeepsTheNewestSaves) {
    StoreFixture f;
    const auto stem = [](int n) {
        char s[8];
        std::snprintf(s, sizeof s, "s%03d", n);
        return std::string(s);
    };
    ASSERT_TRUE(save_checkpoint(f.store, record_of("other", 0, "q"), false, nullptr, ~std::uint64_t{0}).ok());
    const struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir() / "other.json").c_str(), old, 0), 0);
    for (int n = 0; n < 260; ++n) {
        ASSERT_TRUE(save_checkpoint(f.store, record_of(stem(n), 0, "q"), false, nullptr, ~std::uint64_t{0}).ok());
        // Equal times are ordered by stem.
        const struct timespec t[2] = {{2'000'000 + n / 2, 0}, {2'000'000 + n / 2, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir() / (stem(n) + ".json")).c_str(), t, 0), 0);
    }
    ASSERT_TRUE(save_checkpoint(f.store, record_of("last", 0, "q"), false, nullptr, ~std::uint64_t{0}).ok());
    EXPECT_FALSE(fs::exists(f.dir() / "other.json"));
    for (int n = 0; n < 260; ++n) EXPECT_EQ(fs::exists(f.dir() / (stem(n) + ".json")), n >= 5) << n;
    EXPECT_TRUE(fs::exists(f.dir() / "last.json"));
}

// The sweep that keeps its listing across the run's own saves removes what a sweep that
// lists the directory afresh at every save removes, whatever else happens between the saves.
// Each sequence runs in two state directories side by side: one run's store keeps its
// listing, the other's saves each go through a store of their own. Between saves another
// process makes, removes or touches checkpoints and index directories, or holds a victim's
// locks; the two directories must hold the same entries after every step.
TEST(CheckpointStore, TheKeptListingSweepsAsAFreshOne) {
    struct Step {
        enum Kind { save, save_indexed, add, remove, touch, add_index, hold, release, tie, fill } kind;
        std::string stem;
        std::int64_t time = 0;
    };
    using K = Step::Kind;
    struct Case {
        const char* name;
        bool fine;  // the directory's times as fine as this file system's, or pinned to the tick
        std::vector<Step> steps;
    };
    const auto saves = [](int from, int n) {
        std::vector<Step> out;
        for (int k = from; k < from + n; ++k) out.push_back({K::save, "own" + std::to_string(k)});
        return out;
    };
    const auto join = [](std::vector<std::vector<Step>> parts) {
        std::vector<Step> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<Case> cases = {
        {"own saves only", true, saves(0, 6)},
        {"own saves, times of the tick", false, saves(0, 4)},
        {"an older checkpoint made between saves", true,
         join({saves(0, 2), {{K::add, "late", 500}}, saves(2, 2)})},
        {"an older checkpoint made, the directory's time then as the run left it", false,
         join({saves(0, 1), {{K::tie, "late", 500}}, saves(1, 2)})},
        {"the oldest removed between saves", true, join({saves(0, 1), {{K::remove, "c000"}}, saves(1, 3)})},
        {"the oldest touched between saves", true,
         join({saves(0, 1), {{K::touch, "c001"}, {K::touch, "c002"}}, saves(1, 4)})},
        {"a victim's locks held", true,
         join({saves(0, 1), {{K::hold, "c001"}}, saves(1, 3), {{K::release, "c001"}}, saves(3, 2)})},
        {"fresh indexes, orphans and a held stripe", true,
         join({saves(0, 1),
               {{K::add_index, "orphan"}, {K::save_indexed, "big0"}, {K::add_index, "orphan2"}, {K::hold, "orphan2"},
                {K::save_indexed, "big1"}, {K::release, "orphan2"}},
               saves(1, 2), {{K::save_indexed, "big2"}}})},
        {"more than 4,096 entries", true, join({saves(0, 1), {{K::fill, "", 3'900}}, saves(1, 3)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path dirs[2] = {tmp.path / "kept" / "stripes-1", tmp.path / "fresh" / "stripes-1"};
        CheckpointStore kept{dirs[0].string(), "p"};
        kept.watch->fine_times = c.fine ? std::optional<bool>() : std::optional<bool>(false);
        const auto fresh = [&] {
            CheckpointStore s{dirs[1].string(), "p"};
            s.watch->fine_times = kept.watch->fine_times;
            return s;
        };
        std::string text;
        for (const fs::path& d : dirs) {
            CheckpointStore s{d.string(), "p"};
            ASSERT_TRUE(save_checkpoint(s, record_of("seed", 0, "q"), false, nullptr, ~std::uint64_t{0}).ok());
            text = read_file(d / "seed.json");
            fs::remove(d / "seed.json");
            // 256 older checkpoints, two of them sharing a time (ordered by stem), c000 the oldest.
            for (int n = 0; n < 256; ++n) {
                char stem[8];
                std::snprintf(stem, sizeof stem, "c%03d", n);
                write_file(d / (std::string(stem) + ".json"), text);
                const std::int64_t t = 1'000 + (n == 3 ? 2 : n);
                const struct timespec times[2] = {{t, 0}, {t, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, (d / (std::string(stem) + ".json")).c_str(), times, 0), 0);
            }
        }
        std::map<std::string, std::vector<std::unique_ptr<support::UniqueFd>>> holds;
        std::uint64_t saved = 0;
        std::optional<std::uint64_t> learnt;  // the listings made when the run had learnt its times
        bool foreign = false;
        for (const Step& step : c.steps) {
            for (int side = 0; side < 2; ++side) {
                const fs::path& d = dirs[side];
                CheckpointStore other = side == 0 ? CheckpointStore{kept.dir, "p"} : fresh();
                switch (step.kind) {
                    case K::save:
                    case K::save_indexed: {
                        CheckpointStore s = side == 0 ? kept : fresh();
                        const bool indexed = step.kind == K::save_indexed;
                        std::optional<support::UniqueFd> lock;
                        if (indexed) {
                            lock = lock_checkpoint(s, step.stem);
                            ASSERT_TRUE(lock);
                            write_file(fs::path(checkpoint_index_path(s, step.stem)) / "seg", std::string(64, 'x'));
                        }
                        ASSERT_TRUE(save_checkpoint(s, record_of(step.stem, 0, "q"), indexed, nullptr,
                                                    ~std::uint64_t{0})
                                        .ok());
                        break;
                    }
                    case K::add:
                    case K::tie: {
                        struct stat before{};
                        ASSERT_EQ(::lstat(d.c_str(), &before), 0);
                        write_file(d / (step.stem + ".json"), text);
                        const struct timespec times[2] = {{step.time, 0}, {step.time, 0}};
                        ASSERT_EQ(::utimensat(AT_FDCWD, (d / (step.stem + ".json")).c_str(), times, 0), 0);
                        if (step.kind == K::tie) {
                            // Made in the tick of the run's last change: the directory's time is as it was.
                            const struct timespec dir_times[2] = {before.st_atim, before.st_mtim};
                            ASSERT_EQ(::utimensat(AT_FDCWD, d.c_str(), dir_times, 0), 0);
                        }
                        foreign = true;
                        break;
                    }
                    case K::remove:
                        fs::remove(d / (step.stem + ".json"));
                        foreign = true;
                        break;
                    case K::touch:
                        ASSERT_EQ(::utimensat(AT_FDCWD, (d / (step.stem + ".json")).c_str(), nullptr, 0), 0);
                        break;
                    case K::add_index:
                        fs::create_directory(d / (step.stem + ".idx"));
                        foreign = true;
                        break;
                    case K::hold:
                        for (const std::string& path : {build_lock_path(other, step.stem), record_lock_path(other, step.stem)}) {
                            auto fd = std::make_unique<support::UniqueFd>(::open(path.c_str(), O_RDWR | O_CREAT, 0600));
                            ASSERT_EQ(::flock(fd->get(), LOCK_EX | LOCK_NB), 0);
                            holds[step.stem].push_back(std::move(fd));
                        }
                        break;
                    case K::release:
                        holds.erase(step.stem);
                        break;
                    case K::fill:
                        for (std::int64_t n = 0; n < step.time; ++n)
                            write_file(d / ("crashed." + std::to_string(n) + ".tmp"), "");
                        foreign = true;
                        break;
                }
            }
            if (step.kind == K::save || step.kind == K::save_indexed) ++saved;
            if (!learnt && kept.watch->fine_times.value_or(false)) learnt = kept.watch->listings;
            std::vector<std::string> names[2];
            for (int side = 0; side < 2; ++side) {
                for (const auto& e : fs::directory_iterator(dirs[side])) names[side].push_back(e.path().filename());
                std::sort(names[side].begin(), names[side].end());
            }
            EXPECT_EQ(names[0], names[1]) << "after a step of kind " << step.kind << " " << step.stem;
        }
        // With times that tell every change apart and nothing else in the directory changing,
        // the run lists it no more once it has seen that (at most once more: in the save that
        // showed it, the sweep may have listed before).
        if (c.fine && !foreign && learnt) {
            EXPECT_LE(kept.watch->listings, *learnt + 1);
        }
        // With times of the clock's tick, a listing made just after the run's own change is
        // never kept: every sweep lists the directory.
        if (!c.fine) {
            EXPECT_EQ(kept.watch->listings, saved);
        }
    }
}

// A save that finds its record on disk already still ends with the sweep.
TEST(CheckpointStore, UnchangedSaveSweeps) {
    StoreFixture f;
    ASSERT_TRUE(save_checkpoint(f.store, record_of("k", 0, "q"), false, nullptr, ~std::uint64_t{0}).ok());
    const std::string text = read_file(f.dir() / "k.json");
    for (int n = 0; n < 256; ++n) {
        char stem[8];
        std::snprintf(stem, sizeof stem, "c%03d", n);
        write_file(f.dir() / (std::string(stem) + ".json"), text);
        const struct timespec times[2] = {{1'000'000 + n, 0}, {1'000'000 + n, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (f.dir() / (std::string(stem) + ".json")).c_str(), times, 0), 0);
    }
    CheckpointLoad loaded = load_checkpoint(f.store, "k", ~std::uint64_t{0});
    ASSERT_TRUE(loaded.checkpoint);
    struct stat before{};
    ASSERT_EQ(::stat((f.dir() / "k.json").c_str(), &before), 0);
    auto kept = save_checkpoint(f.store, loaded.checkpoint->record, false, &*loaded.checkpoint, ~std::uint64_t{0});
    ASSERT_TRUE(kept.ok());
    struct stat after{};
    ASSERT_EQ(::stat((f.dir() / "k.json").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
    EXPECT_FALSE(fs::exists(f.dir() / "c000.json"));
    EXPECT_TRUE(fs::exists(f.dir() / "c001.json"));
}

// ---- Merge ----

TEST(CheckpointMerge, Rules) {
    // No stored record: written only when its prefix chain ends at its committed offset.
    EXPECT_TRUE(merge_checkpoint_records(std::nullopt, false, record_of("k", 0, "q"), false));
    SourceRecord dangling = record_of("k", 100, "q");
    dangling.file.prefix.clear();
    EXPECT_FALSE(merge_checkpoint_records(std::nullopt, false, dangling, false));

    // Reused stored record: other keys survive, L first, L's own key replaced.
    SourceRecord stored = record_of("k", 100, "a");
    stored.queries.push_back(record_of("k", 100, "q").queries[0]);
    stored.queries.back().parsed = 7;
    auto reused = merge_checkpoint_records(stored, true, record_of("k", 100, "q"), false);
    ASSERT_TRUE(reused);
    ASSERT_EQ(reused->queries.size(), 2u);
    EXPECT_EQ(reused->queries[0].key, "q");
    EXPECT_EQ(reused->queries[0].parsed, 0u);
    EXPECT_EQ(reused->queries[1].key, "a");

    // At most 16 layers: L and the first 15 stored.
    SourceRecord full = record_of("k", 100, "s0");
    for (int n = 1; n < 16; ++n) full.queries.push_back(record_of("k", 100, "s" + std::to_string(n)).queries[0]);
    full.queries.push_back(record_of("k", 100, "s16").queries[0]);
    auto capped = merge_checkpoint_records(full, true, record_of("k", 100, "q"), false);
    ASSERT_EQ(capped->queries.size(), 16u);
    EXPECT_EQ(capped->queries[0].key, "q");
    EXPECT_EQ(capped->queries[15].key, "s14");

    // Incoming ahead and consistent: it is the base; the stored index survives only
    // within the common prefix and without a fresh index.
    SourceRecord old = record_of("k", 100, "a");
    old.file.index = IndexLayer{"g", 100, {}, false, 0, 0, {}, {}, {}};
    SourceRecord ahead = record_of("k", 200, "q");
    ahead.file.prefix = {{100, 99}, {200, 5}};
    auto kept = merge_checkpoint_records(old, false, ahead, false);
    ASSERT_TRUE(kept && kept->file.index);
    EXPECT_EQ(kept->file.committed, 200u);
    EXPECT_EQ(kept->file.index->generation, "g");
    auto fresh = merge_checkpoint_records(old, false, ahead, true);
    EXPECT_FALSE(fresh->file.index);

    // Equal committed: the stored record is the base; first pairs differ, so the common
    // offset is 0 and stored layers beyond it, and L, are dropped.
    SourceRecord other = record_of("k", 100, "q");
    other.file.prefix = {{100, 1}};
    auto tie = merge_checkpoint_records(old, false, other, false);
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->file.prefix, old.file.prefix);
    ASSERT_EQ(tie->queries.size(), 1u);
    EXPECT_EQ(tie->queries[0].key, "a");
    EXPECT_TRUE(same_index_layer(std::nullopt, std::nullopt));
    EXPECT_FALSE(same_index_layer(old.file.index, std::nullopt));
}

// The shortcut of an unchanged save: whenever it says the merge keeps the stored record,
// the merge of the reused copy gives back exactly that record; and it says so for a save
// of the loaded state itself.
TEST(CheckpointMerge, KeepsStoredOnlyWhenTheMergeDoes) {
    const IndexLayer index{"g", 100, {}, false, 0, 0, {}, {}, {}};
    const std::vector<std::vector<std::string>> stored_keys = {{"q"}, {"q", "a"}, {"a", "q"}, {"q", "q"}, {"a"}};
    int kept = 0;
    for (const auto& keys : stored_keys)
        for (std::uint64_t committed : {100u, 200u})
            for (bool stored_index : {false, true})
                for (bool incoming_index : {false, true})
                    for (bool fresh : {false, true})
                        for (std::uint64_t parsed : {0u, 7u}) {
                            SourceRecord stored = record_of("k", 100, keys[0]);
                            for (std::size_t i = 1; i < keys.size(); ++i)
                                stored.queries.push_back(record_of("k", 100, keys[i]).queries[0]);
                            if (stored_index) stored.file.index = index;
                            SourceRecord incoming = record_of("k", committed, "q");
                            incoming.queries[0].parsed = parsed;
                            if (committed == 200) incoming.file.prefix = {{100, 99}, {200, 5}};
                            if (incoming_index) incoming.file.index = IndexLayer{"h", 100, {}, false, 0, 0, {}, {}, {}};
                            const bool shortcut = merge_keeps_stored(stored, incoming, fresh);
                            const auto merged = merge_checkpoint_records(stored, true, incoming, fresh);
                            ASSERT_TRUE(merged);
                            if (shortcut) {
                                EXPECT_EQ(*merged, stored) << keys.size() << committed << fresh;
                                kept += 1;
                            }
                        }
    EXPECT_GT(kept, 0);
    SourceRecord loaded = record_of("k", 100, "q");
    loaded.queries.push_back(record_of("k", 100, "a").queries[0]);
    loaded.file.index = index;
    SourceRecord again = loaded;
    again.queries.resize(1);
    EXPECT_TRUE(merge_keeps_stored(loaded, again, false));
    // A freshly written index is taken over, so that save writes.
    EXPECT_FALSE(merge_keeps_stored(loaded, again, true));
}

}  // namespace
}  // namespace rz::core::scan_index
