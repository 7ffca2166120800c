// Tests of the scan engine: the budget's limits and stop reasons, the streaming source
// reader, event projections against rendering's haystack over the sample transcripts,
// pattern sets and their compile budget, windowed hits with their context, discovery
// order, and checkpoints that let a repeated scan skip what it has read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/parse/footprint.hpp"
#include "core/render/haystack.hpp"
#include "core/scan/checkpoint/digest.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/discovery.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/prefetch.hpp"
#include "core/scan/engine/scan_pool.hpp"
#include "core/scan/engine/source.hpp"
#include "core/scan/engine/stream.hpp"
#include "core/scan/index/format.hpp"
#include "core/snapshot/budget/limits.hpp"
#include "core/support/hash.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/node.hpp"
#include "core/value/simdjson_bridge.hpp"
#include "core/value/value_writer.hpp"
#include "tests/core/file_bytes_fixture.hpp"

namespace rz::core::scan {
namespace scan_test {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kBig = 1ull << 40;

// The read-ahead and the scans ahead run on the scan's pool, which a machine of one
// processor would not have: the tests set its workers (three, so that large sources are
// scanned ahead too) before anything reads the count.
[[maybe_unused]] const bool kScanWorkersSet = (set_scan_threads_request([] { return "3"; }), true);

status::Limits big_limits() { return status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}; }

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/rz-scan-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
}

std::string user_line(int i, std::string_view text) {
    return "{\"type\":\"user\",\"uuid\":\"u" + std::to_string(i) +
           "\",\"sessionId\":\"s\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"message\":{\"role\":\"user\",\"content\":\"" +
           std::string(text) + "\"}}\n";
}

// ---- Budget ----

TEST(ScanBudget, ChargesUpToWhatRemainsThenStopsWithTheReason) {
    status::Limits l = big_limits();
    l.max_read_bytes = 100;
    ScanBudget b(l, status::kNoDeadline, nullptr);
    EXPECT_TRUE(charge_scan_work(b, 100, 0, b.cancel).ok());
    EXPECT_EQ(remaining_scan_budget(b).remaining.max_read_bytes, 0u);
    EXPECT_TRUE(charge_scan_work(b, 0, 0, b.cancel).ok());
    auto e = charge_scan_work(b, 1, 0, b.cancel);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().message, "read byte budget exhausted");
    EXPECT_EQ(b.stop_reason, ScanStopReason::read_bytes);
    // Bytes are tested before events; a failed charge counts nothing.
    status::Limits m = big_limits();
    m.max_read_bytes = 1;
    m.max_events = 1;
    ScanBudget c(m, status::kNoDeadline, nullptr);
    EXPECT_EQ(charge_scan_work(c, 2, 2, c.cancel).error().message, "read byte budget exhausted");
    EXPECT_EQ(c.counts.examined_events, 0u);
}

TEST(ScanBudget, SourceReadTieIsTheSourceLimitAndClassifiesAsIt) {
    status::Limits l = big_limits();
    l.max_read_bytes = 10;
    l.max_source_read_bytes = 10;
    ScanBudget b(l, status::kNoDeadline, nullptr);
    b.counts.source_bytes = 10;
    auto e = read_limit_stop(b);
    EXPECT_EQ(e.message, "source_read_limit");
    EXPECT_EQ(b.stop_reason, ScanStopReason::source_read_bytes);
    b.stop_reason = ScanStopReason::events;
    auto c = classify_scan_stop(b, e);
    EXPECT_EQ(c.message, "source read byte budget exhausted");
    EXPECT_EQ(c.reason, ScanStopReason::source_read_bytes);
    // Only the stop's code makes it the source read stop, not its text.
    EXPECT_EQ(classify_scan_stop(b, Error{"source_read_limit", ErrorKind::incomplete}).reason, ScanStopReason::events);
    auto other = classify_scan_stop(b, Error{"x", ErrorKind::source_limit});
    EXPECT_EQ(other.message, "source_limit: x");
    EXPECT_FALSE(other.reason.has_value());
    auto cancelled = classify_scan_stop(b, Error{"request cancelled", ErrorKind::cancelled});
    EXPECT_EQ(cancelled.message, "cancelled: request cancelled");
}

TEST(ScanBudget, DeadlinesCancellationAndArenas) {
    ScanBudget forever(big_limits(), status::kNoDeadline, nullptr);
    EXPECT_TRUE(charge_scan_work(forever, 1, 1, forever.cancel).ok());
    ScanBudget expired(big_limits(), 1, nullptr);
    EXPECT_EQ(charge_scan_work(expired, 0, 0, expired.cancel).error().kind, ErrorKind::deadline);
    forever.cancel->store(1);
    EXPECT_EQ(charge_scan_work(forever, 0, 0, forever.cancel).error().message, "request cancelled");
    ScanBudget a(big_limits(), status::kNoDeadline, nullptr), b(big_limits(), status::kNoDeadline, nullptr);
    auto r = reserve_staging_bytes(a, 5, a.cancel).value();
    auto grown = grow_staging_reservation(b, r, 1, b.cancel);
    EXPECT_EQ(grown.error().message, "projection allocation belongs to another arena");
    EXPECT_EQ(r.bytes(), 5u);
    EXPECT_EQ(a.arena->usage().live, 5u);
    r.reset();
    EXPECT_EQ(a.arena->usage().live, 0u);
}

// A line's nested holds taken in one step leave the arena, the counted peaks and the peaks'
// trajectory as the same reserves one by one: where all fit the capacity, where one must
// grow the arena, and where a loan would be crowded.
TEST(ScanBudget, NestedReservesInOneStepAreTheReservesOneByOne) {
    struct Case {
        const char* name;
        std::uint64_t held;  // live before the steps, within a capacity of 8192
        std::uint64_t lent;
        std::vector<std::uint64_t> steps;
    };
    const std::vector<Case> cases{
        {"all fit", 1'000, 0, {400, 3, 1'200}},
        {"the last grows", 1'000, 0, {400, 3, 9'000}},
        {"the first grows", 7'000, 0, {2'000, 3, 10}},
        {"a loan is crowded", 1'000, 3'000, {2'000, 3, 2'000}},
        {"a loan leaves room", 1'000, 3'000, {1'000, 3, 100}},
        {"nothing", 1'000, 0, {0, 0, 0}},
    };
    const auto power_of_two = [] {
        return std::make_shared<ProjectionArena>(
            [](std::uint64_t, std::uint64_t wanted) -> Result<std::uint64_t> { return wanted; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanBudget one(big_limits(), status::kNoDeadline, nullptr, power_of_two());
        ScanBudget each(big_limits(), status::kNoDeadline, nullptr, power_of_two());
        std::vector<std::uint64_t> one_peaks, each_peaks;
        one.staging_trajectory = &one_peaks;
        each.staging_trajectory = &each_peaks;
        for (ScanBudget* b : {&one, &each}) {
            auto grant = reserve_staging_bytes(*b, 8'192, b->cancel).value();
            grant.reset();
            if (c.lent != 0) {
                ASSERT_TRUE(b->arena->lend(c.lent));
            }
        }
        auto one_held = reserve_staging_bytes(one, c.held, one.cancel).value();
        auto each_held = reserve_staging_bytes(each, c.held, each.cancel).value();
        std::vector<StagingReservation> in_one(c.steps.size()), one_by_one;
        ASSERT_TRUE(reserve_staging_steps(one, c.steps, in_one, one.cancel).ok());
        for (const std::uint64_t n : c.steps) one_by_one.push_back(reserve_staging_bytes(each, n, each.cancel).value());
        EXPECT_EQ(one.arena->usage(), each.arena->usage());
        EXPECT_EQ(one_peaks, each_peaks);
        EXPECT_EQ(one.counts.staging_peak_reserved_bytes, each.counts.staging_peak_reserved_bytes);
        EXPECT_EQ(one.counts.staging_peak_live_bytes, each.counts.staging_peak_live_bytes);
        EXPECT_EQ(one.counts.staging_admissions, each.counts.staging_admissions);
        for (std::size_t i = 0; i < c.steps.size(); ++i) EXPECT_EQ(in_one[i].bytes(), c.steps[i]);
        // Absorbed, the holds go back in one release.
        for (std::size_t i = 1; i < in_one.size(); ++i) in_one[0].absorb(std::move(in_one[i]));
        in_one[0].reset();
        one_by_one.clear();
        EXPECT_EQ(one.arena->usage(), each.arena->usage());
        if (c.lent != 0) {
            one.arena->repay(c.lent);
            each.arena->repay(c.lent);
        }
    }
    ScanBudget cancelled(big_limits(), status::kNoDeadline, nullptr);
    cancelled.cancel->store(1);
    std::vector<StagingReservation> none(1);
    const std::vector<std::uint64_t> step{1};
    EXPECT_EQ(reserve_staging_steps(cancelled, step, none, cancelled.cancel).error().kind, ErrorKind::cancelled);
    EXPECT_EQ(cancelled.arena->usage().live, 0u);
}

// A growth by nothing asks the liveness and the arena's owner as any growth does, and
// leaves the arena's usage and the recorded peaks as they were, with the read-ahead's
// room not asked for.
TEST(ScanBudget, GrowingByNothingChecksButTakesNothing) {
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    struct Reclaims final : ScanRun {
        int n = 0;
        bool reads_ahead() const override { return true; }
        void reclaim_read_ahead(std::uint64_t) override { ++n; }
    } reading;
    const RunLent lent(b, reading);
    int& reclaims = reading.n;
    auto r = reserve_staging_bytes(b, 0, b.cancel).value();
    ASSERT_TRUE(grow_staging_reservation(b, r, 5'000, b.cancel).ok());
    const ArenaUsage before = b.arena->usage();
    const ScanCounts counts = b.counts;
    const int reclaimed = reclaims;
    ASSERT_TRUE(grow_staging_reservation(b, r, 0, b.cancel).ok());
    EXPECT_EQ(b.arena->usage(), before);
    EXPECT_EQ(b.counts.staging_peak_reserved_bytes, counts.staging_peak_reserved_bytes);
    EXPECT_EQ(b.counts.staging_peak_live_bytes, counts.staging_peak_live_bytes);
    EXPECT_EQ(b.counts.staging_admissions, counts.staging_admissions);
    EXPECT_EQ(reclaims, reclaimed);
    EXPECT_EQ(r.bytes(), 5'000u);
    ScanBudget other(big_limits(), status::kNoDeadline, nullptr);
    EXPECT_EQ(grow_staging_reservation(other, r, 0, other.cancel).error().message,
              "projection allocation belongs to another arena");
    b.cancel->store(1);
    EXPECT_EQ(grow_staging_reservation(b, r, 0, b.cancel).error().kind, ErrorKind::cancelled);
    r.reset();
    EXPECT_EQ(b.arena->usage().live, 0u);
}

TEST(ScanBudget, RemainingNeverUnderflowsAndLimitsWriteInOrder) {
    ScanBudget b(status::Limits{1, 2, 3, 4, 5, 6, 7}, status::kNoDeadline, nullptr);
    b.counts.source_bytes = 50;
    b.counts.parsed_events = 50;
    b.counts.output_bytes = 50;
    const auto r = remaining_scan_budget(b).remaining;
    EXPECT_EQ(r.max_read_bytes, 0u);
    EXPECT_EQ(r.max_events, 0u);
    EXPECT_EQ(r.max_output_bytes, 0u);
    std::string limits_text;
    support::PlainJsonWriter limits_writer(limits_text);
    ASSERT_TRUE(value::write_json_value(limits_writer, snapshot_budget::write_scan_limits(status::Limits{1, 2, 3, 4, 5, 6, 7})).ok());
    EXPECT_EQ(limits_text,
              "{\"max_read_bytes\":1,\"max_source_read_bytes\":2,\"max_events\":3,\"max_items\":4,"
              "\"max_output_bytes\":5,\"max_discovery_entries\":6,\"max_sources\":7}");
    EXPECT_EQ(scan_stop_error(b, ScanStopReason::output_bytes).kind, ErrorKind::output_limit);
}

// ---- Digests and the source reader ----

TEST(ScanSource, StreamedSipHashAgreesWithTheWholeDigest) {
    std::mt19937 rng(3);
    for (int round = 0; round < 50; ++round) {
        std::string data(rng() % 200, '\0');
        for (auto& c : data) c = static_cast<char>(rng());
        support::SipHash13Stream s;
        for (std::size_t at = 0; at < data.size();) {
            const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 13);
            s.update(std::string_view(data).substr(at, n));
            at += n;
        }
        EXPECT_EQ(s.digest(), support::siphash13(data));
    }
    BlockDigestBuilder b(8);
    b.feed("0123456789abc");
    const auto pairs = b.finish();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (scan_checkpoint::PrefixPair{8, scan_checkpoint::prefix_block_digest("01234567")}));
    EXPECT_EQ(pairs[1], (scan_checkpoint::PrefixPair{13, scan_checkpoint::prefix_block_digest("89abc")}));
}

std::vector<SourceLine> all_lines(const std::string& path, ScanBudget& b) {
    auto s = open_scan_source(path, 0, b, b.cancel).value();
    std::vector<SourceLine> out;
    while (auto l = read_source_line(s, b, b.cancel).value()) out.push_back(*l);
    return out;
}

TEST(ScanSource, LinesOfSmallAndLongFiles) {
    TempDir d;
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    EXPECT_TRUE(all_lines(write_file(d.path / "e", ""), b).empty());
    const auto three = all_lines(write_file(d.path / "t", "a\nb"), b);
    ASSERT_EQ(three.size(), 2u);
    EXPECT_TRUE(three[0].offset == 0 && three[0].len == 1 && three[0].terminated);
    EXPECT_TRUE(three[1].offset == 2 && three[1].len == 1 && !three[1].terminated);
    EXPECT_EQ(all_lines(write_file(d.path / "n", "a\n"), b).size(), 1u);
    const std::string long_line(200'000, 'x');
    const auto big = all_lines(write_file(d.path / "l", long_line + "\nend\n"), b);
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big[0].len, long_line.size());
    EXPECT_EQ(b.counts.source_bytes, 3 + 2 + long_line.size() + 5);
}

TEST(ScanSource, LinesOfManyRefillsKeepTheirBytesAndTheWindowStaysSmall) {
    TempDir d;
    std::mt19937 rng(3);
    std::string bytes;
    std::vector<std::string> expected;
    std::size_t longest = 0;
    for (int i = 0; i < 400; ++i) {
        const std::size_t n = rng() % 8 == 0 ? rng() % 150'000 : rng() % 20'000;
        std::string line(n, static_cast<char>('a' + i % 26));
        if (n > 0) line[0] = '#';
        longest = std::max(longest, n);
        bytes += line + "\n";
        expected.push_back(std::move(line));
    }
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    auto s = open_scan_source(write_file(d.path / "m", bytes), 0, b, b.cancel).value();
    for (const auto& want : expected) {
        const auto line = read_source_line(s, b, b.cancel).value();
        ASSERT_TRUE(line && line->terminated);
        ASSERT_EQ(source_window_slice(s, line->offset, line->len), want);
    }
    EXPECT_FALSE(read_source_line(s, b, b.cancel).value().has_value());
    EXPECT_EQ(s.staging_.bytes(), s.capacity_);
    EXPECT_LE(s.capacity_, std::bit_ceil(longest + 1 + 65'536));
}

TEST(ScanSource, AppendedBytesAreNotReadAndMakeTheSourceGrown) {
    TempDir d;
    const auto p = write_file(d.path / "g", "one\n");
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    auto s = open_scan_source(p, 0, b, b.cancel).value();
    std::ofstream(p, std::ios::app) << "two\n";
    EXPECT_EQ(read_source_line(s, b, b.cancel).value()->len, 3u);
    EXPECT_FALSE(read_source_line(s, b, b.cancel).value().has_value());
    EXPECT_EQ(compare_source_identity(s).value().kind, SourceChangeKind::grown);
    fs::remove(p);
    write_file(p, "other\n");
    EXPECT_EQ(compare_source_identity(s).error().message, "source changed during scan");
}

TEST(ScanSource, OpenErrorsAndValidation) {
    TempDir d;
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    EXPECT_EQ(open_scan_source(d.path.string(), 0, b, b.cancel).error().message, "source must be a regular file");
    const auto p = write_file(d.path / "v", "0123456789");
    EXPECT_EQ(open_scan_source(p, 11, b, b.cancel).error().message, "source shrank below the resume offset");
    auto s = open_scan_source(p, 0, b, b.cancel).value();
    EXPECT_TRUE(validate_source_blocks(s, {}, 4, b, b.cancel).value().has_value());
    BlockDigestBuilder good(4);
    good.feed("0123456789");
    EXPECT_TRUE(validate_source_blocks(s, good.finish(), 4, b, b.cancel).value().has_value());
    BlockDigestBuilder bad(4);
    bad.feed("0123X56789");
    EXPECT_FALSE(validate_source_blocks(s, bad.finish(), 4, b, b.cancel).value().has_value());
    BlockDigestBuilder longer(4);
    longer.feed("0123456789ab");
    EXPECT_EQ(validate_source_blocks(s, longer.finish(), 4, b, b.cancel).error().message,
              "source changed while validating");
}

TEST(ScanSource, AZeroRoomOnBothLimitsIsTheSourceReadStop) {
    TempDir d;
    status::Limits l = big_limits();
    l.max_read_bytes = 4;
    l.max_source_read_bytes = 4;
    ScanBudget b(l, status::kNoDeadline, nullptr);
    auto s = open_scan_source(write_file(d.path / "f", "abcdefgh\n"), 0, b, b.cancel).value();
    auto e = read_source_line(s, b, b.cancel);
    EXPECT_EQ(e.error().message, "source_read_limit");
    EXPECT_EQ(b.counts.source_bytes, 4u);
}

// ---- Reading ahead ----

// Lines that meet the pool's 1 MiB pieces in every way: short ones, one ending just before
// and one just at a piece's end, lines across two and across several pieces, blank and
// unparsable ones, and an unterminated last line.
std::vector<std::string> prefetch_lines() {
    std::mt19937 rng(11);
    std::vector<std::string> lines;
    std::uint64_t at = 0;
    auto add = [&](std::string line) {
        at += line.size() + 1;
        lines.push_back(std::move(line));
    };
    auto user = [](int i, std::size_t n) {
        std::string l = user_line(i, std::string(n, static_cast<char>('a' + i % 26)));
        l.pop_back();
        return l;
    };
    const std::uint64_t piece = 1 << 20;
    for (int i = 0;; ++i) {
        if (at >= 6 * piece) break;
        const std::uint64_t to_end = piece - at % piece;
        if (i == 40 && to_end > 200) add(user(i, to_end - 1 - user(i, 0).size()));  // its line feed ends the piece
        else if (i == 60 && to_end > 200) add(user(i, to_end - user(i, 0).size()));  // the next piece starts with it
        else if (i % 50 == 7) add(user(i, 1'500'000 + rng() % 1'000'000));
        else if (i % 17 == 3) add("");
        else if (i % 23 == 5) add("not json");
        else if (i % 29 == 6) add("{\"x\":1}");
        else add(user(i, rng() % (i % 9 == 0 ? 300'000 : 3'000)));
    }
    lines.push_back(user(9999, 10));  // no line feed after it
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    return out;
}

// Those lines in a file.
struct PrefetchFile {
    TempDir d;
    std::vector<std::string> lines = prefetch_lines();
    std::string bytes = joined(lines);
    std::string path = write_file(d.path / "p", bytes);
};

TEST(ScanPrefetch, LinesAndTheirParsesAreTheFilesFromAnyLineStart) {
    const PrefetchFile f;
    const auto& [d, lines, bytes, path] = f;
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::uint64_t starts[] = {0, 0};
    for (std::size_t i = 0, at = 0; i < lines.size(); at += lines[i].size() + 1, ++i)
        if (at > 2'500'000 && starts[1] == 0) starts[1] = at;
    // With a read-ahead of one piece, a line across several pieces pulls them in one by one.
    for (std::uint64_t start : starts)
        for (std::uint64_t pieces : {std::uint64_t{1}, SourcePrefetch::read_ahead()}) {
            SourcePrefetch ahead(fd, start, bytes.size(), nullptr, pieces);
            std::uint64_t at = 0;
            std::size_t parsed = 0;
            for (const auto& want : lines) {
                if (at >= start) {
                    PrefetchedLine line;
                    ahead.line_at(at, line);
                    ASSERT_EQ(line.bytes, want) << "at " << at;
                    EXPECT_EQ(line.terminated, at + want.size() < bytes.size());
                    if (line.parse) {
                        const LineParse direct = parse_line_bytes(want, 0);
                        EXPECT_EQ(line.parse->event != nullptr, direct.event != nullptr);
                        EXPECT_EQ(line.parse->error, direct.error);
                        ++parsed;
                    }
                }
                at += want.size() + 1;
            }
            PrefetchedLine end;
            ahead.line_at(bytes.size(), end);
            EXPECT_EQ(end.len, 0u);
            EXPECT_GT(parsed, lines.size() / 3);
            SourcePrefetch fresh(fd, start, bytes.size());
            EXPECT_TRUE(fresh.held(start, bytes.size() - start));
        }
    ::close(fd);
}

struct WalkedLines {
    std::vector<SourceLine> lines;
    std::string error;
    ScanCounts counts;
    std::uint64_t capacity = 0;
};

// `cut`: the file is cut to that size once it is open.
WalkedLines walk(const std::string& path, status::Limits limits, bool ahead, std::uint64_t from = 0,
                 std::optional<std::uint64_t> cut = std::nullopt) {
    ScanBudget b(limits, status::kNoDeadline, nullptr);
    auto s = open_scan_source(path, from, b, b.cancel).value();
    if (cut) fs::resize_file(path, *cut);
    if (ahead) start_source_prefetch(s, remaining_scan_budget(b).source_room(), b.arena);
    WalkedLines out;
    for (;;) {
        auto l = read_source_line(s, b, b.cancel);
        if (!l.ok()) {
            out.error = l.error().message;
            break;
        }
        if (!*l) break;
        EXPECT_EQ(source_window_slice(s, (*l)->offset, (*l)->len).size(), (*l)->len);
        out.lines.push_back(**l);
    }
    out.counts = b.counts;
    out.capacity = s.capacity_;
    return out;
}

// Lines read on past the pieces they start in, to where each ends: across two, three and
// many pieces, one whose line feed is a piece's last byte, and a last line without a line
// feed across pieces. Each shape is the lengths of its lines, their line feeds included; the
// 4 MiB blocks of its prefix are hashed side by side where it holds two or more.
TEST(ScanPrefetch, ALineReadOnIntoItsOwnBufferIsTheFilesLine) {
    constexpr std::size_t piece = 1 << 20;
    const std::vector<std::vector<std::size_t>> shapes = {
        {300'000, 2'500'000},                           // the last line, across three pieces, unterminated
        {piece, 6 * piece + 10, 1'000, 2 * piece},      // a piece's last byte ends the first; a line across many
        {700'000, piece + 348'576, 900'000, 500},       // the second's line feed ends the second piece
        {1'000'000, 1'200'000, 1'500'000, 9'000, 700},  // one long line after another, each across two
    };
    TempDir d;
    for (std::size_t shape = 0; shape < shapes.size(); ++shape) {
        std::vector<std::string> lines;
        for (std::size_t n : shapes[shape]) {
            const int i = static_cast<int>(lines.size());
            const std::size_t frame = user_line(i, "").size();
            std::string l = user_line(i, std::string(n - frame, static_cast<char>('a' + i)));
            l.pop_back();
            lines.push_back(std::move(l));
        }
        const std::string bytes = joined(lines);
        const auto path = write_file(d.path / ("s" + std::to_string(shape)), bytes);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        for (std::uint64_t pieces : {std::uint64_t{1}, SourcePrefetch::read_ahead()}) {
            constexpr std::uint64_t block = std::uint64_t{1} << 22;
            BlockDigestBuilder here(block), there(block);
            SourcePrefetch ahead(fd, 0, bytes.size(), nullptr, pieces);
            ahead.hash_ahead(block);
            there.hash_elsewhere(ahead.hash_from(0, there.hasher(), 0, block));
            PrefetchedLine line;
            std::uint64_t at = 0;
            for (const auto& want : lines) {
                ahead.line_at(at, line);
                for (auto* b : {&here, &there}) b->feed(std::string(line.bytes) + (line.terminated ? "\n" : ""));
                ASSERT_EQ(line.bytes, want) << shape << " at " << at;
                const bool last = at + want.size() == bytes.size();
                EXPECT_EQ(line.terminated, !last);
                // Every terminated line is parsed ahead, where no arena bounds the read-ahead.
                if (!last) {
                    ASSERT_NE(line.parse, nullptr) << shape << " at " << at;
                    EXPECT_NE(line.parse->event, nullptr);
                }
                at += want.size() + 1;
            }
            there.hash_here();
            EXPECT_EQ(here.finish(), there.finish()) << shape;
            EXPECT_EQ(here.blocks(), there.blocks()) << shape;
        }
        ::close(fd);
        const auto plain = walk(path, big_limits(), false);
        const auto read_ahead = walk(path, big_limits(), true);
        ASSERT_EQ(plain.lines.size(), lines.size());
        ASSERT_EQ(read_ahead.lines.size(), lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(plain.lines[i].len, read_ahead.lines[i].len);
        EXPECT_EQ(plain.counts.source_bytes, read_ahead.counts.source_bytes);
        EXPECT_EQ(plain.counts.staging_peak_reserved_bytes, read_ahead.counts.staging_peak_reserved_bytes);
        EXPECT_EQ(plain.capacity, read_ahead.capacity);
    }
}

TEST(ScanPrefetch, ReadingAheadWalksChargesAndStopsAsTheWindowDoes) {
    const PrefetchFile f;
    const auto& [d, lines, bytes, path] = f;
    for (std::uint64_t room : {std::uint64_t{1} << 40, std::uint64_t{3'000'000}, std::uint64_t{65'536 * 5 + 17}}) {
        status::Limits l = big_limits();
        l.max_source_read_bytes = room;
        for (std::uint64_t from : {std::uint64_t{0}, lines[0].size() + 1}) {
            const auto plain = walk(path, l, false, from);
            const auto ahead = walk(path, l, true, from);
            ASSERT_EQ(plain.lines.size(), ahead.lines.size()) << room;
            for (std::size_t i = 0; i < plain.lines.size(); ++i) {
                EXPECT_EQ(plain.lines[i].offset, ahead.lines[i].offset);
                EXPECT_EQ(plain.lines[i].len, ahead.lines[i].len);
                EXPECT_EQ(plain.lines[i].terminated, ahead.lines[i].terminated);
            }
            EXPECT_EQ(plain.error, ahead.error);
            EXPECT_EQ(plain.counts.source_bytes, ahead.counts.source_bytes);
            EXPECT_EQ(plain.counts.staging_peak_reserved_bytes, ahead.counts.staging_peak_reserved_bytes);
            EXPECT_EQ(plain.counts.staging_admissions, ahead.counts.staging_admissions);
            EXPECT_EQ(plain.capacity, ahead.capacity);
        }
    }
    // A file cut short after it was opened reads as changed, ahead or not.
    for (bool ahead : {false, true})
        EXPECT_EQ(walk(write_file(d.path / "cut", bytes), big_limits(), ahead, 0, 2'000'000).error,
                  "source changed while reading")
            << ahead;
}

TEST(ScanPrefetch, APrefixHashedOnThePoolHasTheBuildersDigests) {
    const PrefetchFile f;
    const auto& [d, lines, bytes, path] = f;
    const int fd = ::open(path.c_str(), O_RDONLY);
    for (std::uint64_t block : {std::uint64_t{1000}, std::uint64_t{1} << 22, std::uint64_t{3'000'007}}) {
        for (bool early : {false, true}) {
            BlockDigestBuilder here(block), there(block);
            SourcePrefetch ahead(fd, 0, bytes.size());
            if (early) ahead.hash_ahead(block);
            std::uint64_t at = 0;
            for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
                PrefetchedLine line;
                ahead.line_at(at, line);
                if (!there.hashing_elsewhere())
                    there.hash_elsewhere(ahead.hash_from(there.fed(), there.hasher(), there.block_start(), block));
                ASSERT_TRUE(there.hashing_elsewhere());
                for (auto* b : {&here, &there}) {
                    b->feed(line.bytes);
                    b->feed("\n");
                }
                if (i % 97 == 0) {
                    ASSERT_EQ(here.finish(), there.finish()) << block << " line " << i;
                }
                at += lines[i].size() + 1;
            }
            there.hash_here();
            EXPECT_EQ(here.finish(), there.finish());
            EXPECT_EQ(here.blocks(), there.blocks());
        }
    }
    ::close(fd);
}

// The prefixes of several sources hashed on the pool at once, their pieces side by side in
// the lanes of one run of the rounds: each source's blocks are its builder's, whatever the
// block size and wherever each scan stands when the others' pieces are hashed.
TEST(ScanPrefetch, PrefixesOfSourcesHashedSideBySideHaveTheirBuildersDigests) {
    const PrefetchFile f;
    const auto& [d, lines, bytes, path] = f;
    const int fd = ::open(path.c_str(), O_RDONLY);
    // Most with fewer than two whole blocks in the file, which go a piece at a time; two with
    // four blocks and more, hashed four at a time before their last pieces.
    const std::uint64_t blocks[] = {1000,      3'500'001, std::uint64_t{1} << 22, 5'000'003, std::uint64_t{1} << 23,
                                    6'000'011, 4'444'447, 999'999};
    constexpr std::size_t kSources = std::size(blocks);
    std::vector<std::unique_ptr<SourcePrefetch>> ahead;
    std::vector<BlockDigestBuilder> here, there;
    // The pool's threads held while every source starts, so that their first pieces are read
    // and hashed together.
    std::mutex m;
    std::condition_variable cv;
    std::size_t held = 0;
    bool go = false;
    parse::ParsePool* pool = scan_pool();
    ASSERT_NE(pool, nullptr);
    for (std::size_t i = 0; i < pool->size(); ++i)
        pool->enqueue([&] {
            std::unique_lock lock(m);
            ++held;
            cv.notify_all();
            cv.wait(lock, [&] { return go; });
        });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held == pool->size(); });
    }
    for (const std::uint64_t block : blocks) {
        ahead.push_back(std::make_unique<SourcePrefetch>(fd, 0, bytes.size()));
        ahead.back()->hash_ahead(block);
        here.emplace_back(block);
        there.emplace_back(block);
    }
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    // The scans take turns a few lines at a time, each at its own pace.
    std::vector<std::size_t> next(kSources, 0);
    std::vector<std::uint64_t> at(kSources, 0);
    for (bool left = true; left;) {
        left = false;
        for (std::size_t k = 0; k < kSources; ++k) {
            for (std::size_t n = 0; n < 1 + 7 * k && next[k] + 1 < lines.size(); ++n, ++next[k]) {
                PrefetchedLine line;
                ahead[k]->line_at(at[k], line);
                if (!there[k].hashing_elsewhere())
                    there[k].hash_elsewhere(ahead[k]->hash_from(0, there[k].hasher(), 0, blocks[k]));
                for (auto* b : {&here[k], &there[k]}) {
                    b->feed(line.bytes);
                    b->feed("\n");
                }
                at[k] += lines[next[k]].size() + 1;
            }
            left = left || next[k] + 1 < lines.size();
        }
    }
    for (std::size_t k = 0; k < kSources; ++k) {
        EXPECT_EQ(here[k].finish(), there[k].finish()) << blocks[k];
        there[k].hash_here();
        EXPECT_EQ(here[k].blocks(), there[k].blocks()) << blocks[k];
    }
    ahead.clear();
    ::close(fd);
}

// SipHash-1-3 under the zero key written out from its definition, a byte at a time: the
// reference every digest of a scan is held to.
std::uint64_t reference_sip13(std::string_view m) {
    const auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                  v3 = 0x7465646279746573ull;
    const auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    std::string padded(m);
    padded.resize((m.size() / 8 + 1) * 8, '\0');
    padded.back() = static_cast<char>(m.size() & 0xff);
    for (std::size_t i = 0; i < padded.size(); i += 8) {
        std::uint64_t w = 0;
        for (int k = 7; k >= 0; --k) w = (w << 8) | static_cast<std::uint8_t>(padded[i + static_cast<std::size_t>(k)]);
        v3 ^= w;
        round();
        v0 ^= w;
    }
    v2 ^= 0xff;
    round(), round(), round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string length_first(std::string_view m) {
    std::string out;
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((m.size() >> (8 * k)) & 0xff));
    return out.append(m);
}

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

TEST(ScanDigests, LineAndBlockDigestsAndFourLanesAgreeWithTheReference) {
    EXPECT_EQ(reference_sip13(length_first("")), 0xbd60acb658c79e45ull);
    EXPECT_EQ(reference_sip13(length_first("abc")), 0x4aa3e4b34416e6c9ull);
    std::mt19937_64 rng(55);
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 24; ++n) sizes.push_back(n);
    for (std::size_t n : {63u, 64u, 65u, 255u, 256u, 4095u, 4096u, 4097u, 32767u, 32768u, (1u << 20) + 3}) sizes.push_back(n);
    for (std::size_t n : sizes) {
        const std::string m = random_bytes(rng, n);
        // A line's digest has its length in front; a prefix block's has none.
        EXPECT_EQ(scan_checkpoint::sip13_digest(m), reference_sip13(length_first(m))) << n;
        EXPECT_EQ(scan_checkpoint::prefix_block_digest(m), reference_sip13(m)) << n;
        support::SipHash13Stream pieces;
        for (std::size_t at = 0; at < n;) {
            const std::size_t step = std::min<std::size_t>(n - at, rng() % 19);
            pieces.update(std::string_view(m).substr(at, step));
            at += step;
        }
        EXPECT_EQ(pieces.digest(), reference_sip13(m)) << n;
        // Four lanes of as many bytes each, fed together in uneven steps.
        std::string lanes[4];
        for (auto& l : lanes) l = random_bytes(rng, n);
        const support::SipHash13Stream fresh[4];
        support::SipHash13x4 four(fresh);
        for (std::size_t at = 0; at < n;) {
            const std::size_t step = std::min<std::size_t>(n - at, 1 + rng() % 700);
            const char* p[4] = {lanes[0].data() + at, lanes[1].data() + at, lanes[2].data() + at, lanes[3].data() + at};
            four.update(p, step);
            at += step;
        }
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(four.lane(i).digest(), reference_sip13(lanes[i])) << n << " " << i;
    }
}

// The pairs a prefix of `bytes` has by the reference: one per whole block, then the
// incomplete one.
std::vector<scan_checkpoint::PrefixPair> reference_blocks(std::string_view bytes, std::uint64_t block) {
    std::vector<scan_checkpoint::PrefixPair> out;
    for (std::uint64_t at = 0; at < bytes.size(); at += block) {
        const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), at + block);
        out.emplace_back(end, reference_sip13(bytes.substr(at, end - at)));
    }
    return out;
}

// Lines whose line feeds fall on the block bounds: the last byte of a block, the first of
// the next, and a file that ends exactly at a bound, one byte short and one past.
TEST(ScanDigests, PrefixBlocksHashedFourAtATimeOnThePoolAgreeWithTheReferenceAtEveryBound) {
    const TempDir d;
    std::mt19937_64 rng(56);
    struct Case {
        std::uint64_t block;
        std::uint64_t total;
    };
    const std::uint64_t real = scan_checkpoint::kPrefixBlockBytes;
    for (const Case c : {Case{1000, 4000}, Case{1000, 4999}, Case{1000, 8001}, Case{4096, 9 * 4096}, Case{real, 4 * real},
                         Case{real, 4 * real + 1'000'001}}) {
        std::vector<std::string> lines;
        std::string bytes;
        while (bytes.size() < c.total) {
            const std::uint64_t to_bound = c.block - bytes.size() % c.block;
            std::uint64_t len = 1 + rng() % std::min<std::uint64_t>(c.block, 3000);
            const int pick = static_cast<int>(rng() % 4);
            if (pick == 0 && to_bound >= 2) len = to_bound - 1;  // its line feed ends the block
            if (pick == 1) len = to_bound;                         // its line feed starts the next
            len = std::min<std::uint64_t>(len, c.total - bytes.size() - 1);
            std::string line(len, 'a');
            for (char& ch : line) ch = static_cast<char>('a' + rng() % 26);
            bytes += line;
            bytes += '\n';
            lines.push_back(std::move(line));
        }
        ASSERT_EQ(bytes.size(), c.total);
        const std::string path = write_file(d.path / "blocks", bytes);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const auto expected = reference_blocks(bytes, c.block);
        for (bool early : {false, true}) {
            BlockDigestBuilder here(c.block), there(c.block);
            SourcePrefetch ahead(fd, 0, bytes.size());
            if (early) ahead.hash_ahead(c.block);
            std::uint64_t at = 0;
            for (const auto& want : lines) {
                PrefetchedLine line;
                ahead.line_at(at, line);
                ASSERT_EQ(line.bytes, want);
                if (!there.hashing_elsewhere())
                    there.hash_elsewhere(ahead.hash_from(there.fed(), there.hasher(), there.block_start(), c.block));
                for (auto* b : {&here, &there}) {
                    b->feed(line.bytes);
                    b->feed("\n");
                }
                at += want.size() + 1;
            }
            EXPECT_EQ(here.finish(), expected) << c.block << " " << c.total;
            EXPECT_EQ(there.finish(), expected) << c.block << " " << c.total << " early " << early;
        }
        ::close(fd);
    }
}

// ---- Projections ----

std::vector<model::TranscriptEvent> sample_events() {
    std::vector<model::TranscriptEvent> all;
    for (const auto& entry : fs::recursive_directory_iterator(std::string(RZ_SOURCE_DIR) + "/examples")) {
        if (entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes = rz::core::test::stream_bytes(in);
        auto parsed = parse::parse_transcript_bytes(bytes);
        if (!parsed.ok()) continue;
        for (auto& e : parsed->events) all.push_back(std::move(e));
    }
    return all;
}

TEST(ScanProjection, HaystacksAgreeWithRenderingForEveryAreaCombination) {
    const auto events = sample_events();
    ASSERT_GT(events.size(), 50u);
    for (const auto& e : events) {
        std::string encoded = "before";
        std::vector<TextSpan> texts;
        encode_search_event(e, encoded, texts);
        const auto decoded = decode_projected_records(std::string_view(encoded).substr(6));
        ASSERT_TRUE(decoded && decoded->size() == 1);
        const ProjectedRecord& record = (*decoded)[0];
        ASSERT_EQ(texts.size(), record.items.size());
        for (std::size_t i = 0; i < texts.size(); ++i)
            EXPECT_EQ(encoded.substr(texts[i].at, texts[i].len), record.items[i].text);
        for (int mask = 0; mask < 8; ++mask) {
            const render::HaystackParts parts{(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
            const std::string expected = render::event_haystack(e, parts);
            EXPECT_EQ(projected_haystack(record, parts), expected);
            EXPECT_EQ(projected_haystack_length(record, parts, kBig).value(), expected.size());
            EXPECT_EQ(search_haystack_length(&e, parts, kBig).value(), expected.size());
        }
    }
}

// A line's record encoded from its JSON is the one its built event gives, byte for byte,
// read from the tokenised line and from the value tree alike: every line of the examples,
// and lines with escapes, repeated keys, joined text blocks, dropped and unknown blocks,
// re-serialised numbers and results of every content shape. Lines of other kinds are left
// to their events.
TEST(ScanProjection, RecordsFromTheJsonAreTheEventsRecords) {
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(std::string(RZ_SOURCE_DIR) + "/examples")) {
        if (entry.path().extension() != ".jsonl") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    const std::string meta = R"("uuid":"u1","sessionId":"s","timestamp":"2025-01-02T03:04:05.678Z")";
    const std::string table[] = {
        R"({"type":"user",)" + meta + R"(,"message":{"role":"user","content":"plain \u0020 text \/ \"q\" \n\tend"}})",
        R"({"type":"user",)" + meta + R"(,"message":{"role":"user","content":""}})",
        R"({"type":"user",)" + meta + R"(,"message":{"role":"user","content":[]}})",
        R"({"type":"user",)" + meta + R"(,"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":7},)"
            R"({"text":"no type"},3,{"type":"text","text":"b\u00e9"},{"type":"tool_result","tool_use_id":"t1","content":"out\nput"},)"
            R"({"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":"x"},{"type":"image","text":"y"},{"type":"text","text":"z"},5]},)"
            R"({"type":"tool_result","tool_use_id":"t3","content":[],"is_error":true},{"type":"text","text":""}]},"toolUseResult":{"stdout":"o"}})",
        R"({"type":"user","type":"assistant",)" + meta + R"(,"message":{"content":"first type wins"},"message":{"content":7}})",
        R"({"type":"assistant",)" + meta + R"(,"message":{"model":"m","content":[]}})",
        R"({"type":"assistant",)" + meta + R"(,"message":{"model":"m","content":[{"type":"text","text":"one"},{"type":"thinking","thinking":""},)"
            R"({"type":"tool_use","id":"a","name":"Bash","input":{"command":"ls -l","n":1.50,"e":1e3,"big":12345678901234567890,"neg":-0.0,)"
            R"("k":1,"k":2,"s":"\u00e9\ud83d\ude00\u0001","list":[true,null,{},[]]}},{"type":"text","text":"two"},)"
            R"({"type":"fallback","from":{"model":"a"},"to":{"model":"b"}},{"type":"tool_result","tool_use_id":"z","content":"kept as other"},)"
            R"({"type":"weird","x":1},{"type":"thinking","thinking":"deep"},{"type":"tool_use","id":"b","name":"Read","input":"str"}]}})",
    };
    for (const std::string& l : table) lines.push_back(l);
    std::size_t from_json = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string& line = lines[k];
        std::vector<model::TranscriptEvent> events;
        support::Error error;
        const std::string padded = line + std::string(64, ' ');
        const std::string_view bytes(padded.data(), line.size());
        const bool read = parse::parse_entry_line(bytes, events, error, 64) == parse::LineOutcome::proceed;
        // Each line of the table reads as an entry.
        if (k >= lines.size() - std::size(table)) {
            EXPECT_TRUE(read && !events.empty()) << line << error.message;
        }
        if (!read || events.empty()) continue;
        const model::TranscriptEvent& e = events.back();
        std::string expected = "head";
        std::vector<TextSpan> expected_texts;
        encode_search_event(e, expected, expected_texts);
        const bool blocks_kind = e.index() <= 1;
        const auto check = [&](auto node, const char* form) {
            std::string got = "head";
            std::vector<TextSpan> texts;
            const bool encoded = encode_search_json(node, got, texts);
            EXPECT_EQ(encoded, blocks_kind) << form << ": " << line.substr(0, 200);
            if (!encoded) {
                EXPECT_EQ(got, "head");
                return;
            }
            EXPECT_EQ(got, expected) << form << ": " << line.substr(0, 200);
            ASSERT_EQ(texts.size(), expected_texts.size());
            for (std::size_t i = 0; i < texts.size(); ++i) {
                EXPECT_EQ(texts[i].at, expected_texts[i].at);
                EXPECT_EQ(texts[i].len, expected_texts[i].len);
            }
        };
        simdjson::dom::element root;
        ASSERT_EQ(value::tokenise_line(bytes, 64, root), value::LineTokens::dom) << line.substr(0, 200);
        check(value::DomNode(root), "tokenised");
        const auto tree = value::parse_json_value(bytes);
        ASSERT_TRUE(tree);
        check(value::TreeNode(&*tree), "tree");
        from_json += blocks_kind ? 1 : 0;
    }
    EXPECT_GT(from_json, 60u);
}

TEST(ScanProjection, MalformedRecordsDecodeToNothing) {
    ProjectedRecord r;
    r.kind = 1;
    r.tool_use_names = {"Bash"};
    r.items = {{ItemTag::text, "abc"}, {ItemTag::tool, "Bash ls"}};
    // kind, one tool name, no result ids, then the items, each behind its length.
    std::string good;
    const auto u32 = [&](std::uint32_t v) { scan_index::put_u32(good, v); };
    u32(1 + 4 + 4 + 4 + 4 + 4 + 1 + 4 + 3 + 1 + 4 + 7);
    good += '\1';
    u32(1);
    u32(4);
    good += "Bash";
    u32(0);
    u32(2);
    good += '\0';
    u32(3);
    good += "abc";
    good += '\2';
    u32(7);
    good += "Bash ls";
    ASSERT_EQ(decode_projected_records(good), std::vector<ProjectedRecord>{r});
    auto with = [&](std::size_t at, char c) {
        std::string b = good;
        b[at] = c;
        return b;
    };
    EXPECT_FALSE(decode_projected_records(with(4, 6)).has_value());  // kind 6
    const std::size_t last_tag = good.size() - 4 - 7 - 1;
    EXPECT_FALSE(decode_projected_records(with(last_tag, 3)).has_value());
    EXPECT_FALSE(decode_projected_records(good.substr(0, good.size() - 1)).has_value());
    std::string extra = good + "x";
    extra[0] = static_cast<char>(extra[0] + 1);
    EXPECT_FALSE(decode_projected_records(extra).has_value());
    EXPECT_EQ(projected_haystack_length(r, {true, false, true}, 11).value(), 11u);
    EXPECT_FALSE(projected_haystack_length(r, {true, false, true}, 10).ok());
}

// ---- Pattern sets ----

std::vector<GrepPattern> patterns_of(std::vector<std::string> texts) {
    std::vector<GrepPattern> out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(GrepPattern{i, texts[i], std::nullopt});
    return out;
}

TEST(ScanPatterns, CountsBytesIdsAndTheCompileBudget) {
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    EXPECT_EQ(compile_grep_patterns({}, {}, b, b.cancel).error().message, "grep requires between 1 and 64 patterns");
    EXPECT_FALSE(compile_grep_patterns(patterns_of(std::vector<std::string>(65, "a")), {}, b, b.cancel).ok());
    EXPECT_TRUE(compile_grep_patterns(patterns_of(std::vector<std::string>(64, "a")), {}, b, b.cancel).ok());
    EXPECT_TRUE(compile_grep_patterns(patterns_of({std::string(65'536, 'a')}), {}, b, b.cancel).error().message !=
                "grep pattern bytes exceed 65536");
    EXPECT_EQ(compile_grep_patterns(patterns_of({std::string(65'537, 'a')}), {}, b, b.cancel).error().message,
              "grep pattern bytes exceed 65536");
    auto dup = patterns_of({"a", "b"});
    dup[1].id = 0;
    EXPECT_EQ(compile_grep_patterns(dup, {}, b, b.cancel).error().message, "grep pattern ids must be unique");
    status::Limits small = big_limits();
    small.max_read_bytes = 4'096 * 2 + 1;
    ScanBudget tight(small, status::kNoDeadline, nullptr);
    EXPECT_EQ(compile_grep_patterns(patterns_of({"a", "b"}), {}, tight, tight.cancel).error().message,
              "insufficient regex compilation budget");
    auto zero = patterns_of({"a"});
    zero[0].max = 0;
    EXPECT_FALSE(compile_grep_patterns(zero, {}, b, b.cancel).value().patterns[0].max.has_value());
    GrepOptions ic;
    ic.ignore_case = true;
    auto q = compile_grep_patterns(patterns_of({"straße"}), ic, b, b.cancel).value();
    auto hit = grep_event_text(q, "STRASSE oder STRAßE", b, b.cancel).value();
    EXPECT_EQ(hit.ids, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(compile_grep_patterns(patterns_of({"("}), {}, b, b.cancel).error().kind, ErrorKind::invalid_request);
}

TEST(ScanPatterns, CapsCoverageAndTheItemLimit) {
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    auto ps = patterns_of({"x"});
    ps[0].max = 2;
    auto q = compile_grep_patterns(ps, {}, b, b.cancel).value();
    EXPECT_EQ(grep_event_text(q, "x", b, b.cancel).value().ids.size(), 1u);
    EXPECT_EQ(grep_event_text(q, "x", b, b.cancel).value().ids.size(), 1u);
    EXPECT_TRUE(patterns_saturated(q));
    EXPECT_TRUE(q.coverage_complete);
    EXPECT_TRUE(grep_event_text(q, "x", b, b.cancel).value().ids.empty());
    EXPECT_FALSE(q.coverage_complete);
    status::Limits l = big_limits();
    l.max_items = 1;
    ScanBudget items(l, status::kNoDeadline, nullptr);
    auto two = compile_grep_patterns(patterns_of({"a", "b"}), {}, items, items.cancel).value();
    EXPECT_EQ(grep_event_text(two, "ab", items, items.cancel).error().message, "event budget exhausted");
    EXPECT_EQ(two.matched_items, 0u);
}

// ---- Windows, the driver and checkpoints ----

struct Recorded {
    std::uint64_t ordinal;
    bool hit;
    bool opens;
    bool first;
};

class RecordingSink final : public HitSink {
public:
    std::vector<Recorded> seen;
    Result<Unit> render_grep_hit(const HitRender& h, ScanBudget&, const CancellationToken&) override {
        seen.push_back({h.ordinal, h.pattern_ids->has_value(), h.opens_window, h.first_in_source});
        return Unit{};
    }
};

std::string transcript_with_hits(std::uint64_t n, const std::vector<std::uint64_t>& hits) {
    std::string out;
    for (std::uint64_t i = 0; i < n; ++i) {
        const bool hit = std::find(hits.begin(), hits.end(), i) != hits.end();
        out += user_line(static_cast<int>(i), hit ? "needle here" : "plain line");
    }
    return out;
}

std::vector<Recorded> scan_hits(const std::string& path, std::uint64_t context, std::optional<std::uint64_t> cap,
                                const scan_index::CheckpointStore* store = nullptr, ScanCounts* counts = nullptr) {
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    auto ps = patterns_of({"needle"});
    ps[0].max = cap;
    GrepOptions o;
    o.context = context;
    auto q = compile_grep_patterns(ps, o, b, b.cancel).value();
    RecordingSink sink;
    GrepScanEnv env{&q, store, false, &sink};
    EXPECT_TRUE(run_grep_scan(env, b, path).ok());
    if (counts) *counts = b.counts;
    return sink.seen;
}

std::vector<std::uint64_t> ordinals(const std::vector<Recorded>& r) {
    std::vector<std::uint64_t> out;
    for (const auto& x : r) out.push_back(x.ordinal);
    return out;
}

TEST(ScanWindows, ContextWindowsMergeAndSeparate) {
    TempDir d;
    const auto merged = scan_hits(write_file(d.path / "a", transcript_with_hits(30, {5, 9})), 2, std::nullopt);
    EXPECT_EQ(ordinals(merged), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_TRUE(merged[0].opens && merged[0].first);
    for (std::size_t i = 1; i < merged.size(); ++i) EXPECT_FALSE(merged[i].opens);
    const auto two = scan_hits(write_file(d.path / "b", transcript_with_hits(30, {5, 12})), 2, std::nullopt);
    EXPECT_EQ(ordinals(two), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 10, 11, 12, 13, 14}));
    EXPECT_TRUE(two[5].opens);
    const auto bare = scan_hits(write_file(d.path / "c", transcript_with_hits(30, {5, 6, 12})), 0, std::nullopt);
    EXPECT_EQ(ordinals(bare), (std::vector<std::uint64_t>{5, 6, 12}));
    EXPECT_TRUE(bare[0].opens && !bare[1].opens && bare[2].opens);
    // The hit that fills the cap still shows its after-context, nothing beyond it.
    const auto capped = scan_hits(write_file(d.path / "e", transcript_with_hits(40, {2, 20, 30})), 3, 2);
    EXPECT_EQ(ordinals(capped).back(), 23u);
    EXPECT_EQ(ordinals(capped).front(), 0u);
}

// A query key is joined into a form made once per query: it must be the key its whole
// document gives, for any query, source, start and producer, taken in any order.
TEST(ScanCheckpoints, QueryKeysJoinedIntoTheirFormAreTheDocumentsKeys) {
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    struct Case {
        std::vector<std::string> patterns;
        std::optional<std::uint64_t> max;
        GrepOptions options;
    };
    GrepOptions wide;
    wide.kinds = {"user", "assistant"};
    wide.tool = "Bash";
    wide.ignore_case = true;
    wide.context = 3;
    wide.where = {true, false, true};
    std::vector<Case> cases{
        {{"cargo test"}, std::nullopt, {}},
        {{"git (status|diff) --\\w+", "a\"b\\.c"}, 5, wide},
        {{"stra\u00dfe \u2603"}, 1, {}},
        // Texts that look like the form's own marks: such a query is keyed the long way.
        {{"\x01file\x01", "\x01start\x01"}, std::nullopt, {}},
    };
    std::vector<GrepQuery> queries;
    for (const auto& c : cases) {
        auto ps = patterns_of(c.patterns);
        for (auto& p : ps) p.max = c.max;
        auto compiled = compile_grep_patterns(ps, c.options, b, b.cancel);
        ASSERT_TRUE(compiled.ok()) << compiled.error().message;
        queries.push_back(std::move(compiled).value());
    }
    queries[1].counts = {4, 0};
    queries[1].matched_items = 9;
    queries[2].coverage_complete = false;
    scan_index::CheckpointStore one, two;
    one.producer = "test 1 0.0";
    two.producer = "test \"2\" 7.5";
    const std::vector<std::string> sources{std::string(64, 'a'), std::string(64, '0'), "k\u00e9y", "line\nbreak"};
    // Round after round over every query, so that each call may find another query's form.
    for (int round = 0; round < 2; ++round)
        for (const auto* store : {&one, &two})
            for (std::size_t q = 0; q < queries.size(); ++q)
                for (const auto& source : sources)
                    for (const bool names : {false, true}) {
                        SCOPED_TRACE(testing::Message() << "query " << q << " source " << source << " names " << names);
                        const auto joined = build_grep_query_key(queries[q], *store, source, names);
                        const auto whole = derive_grep_query_key(queries[q], *store, source, names);
                        ASSERT_TRUE(joined.ok() && whole.ok());
                        EXPECT_EQ(joined.value(), whole.value());
                        queries[q].counts[0] += round;
                    }
}

TEST(ScanCheckpoints, RepeatedScanResumesAndRendersTheSameHits) {
    TempDir d;
    scan_index::CheckpointStore store;
    store.dir = (d.path / "state").string();
    store.producer = "test 1 0.0";
    std::string text = transcript_with_hits(200, {3, 50, 51, 199});
    const auto path = write_file(d.path / "t.jsonl", text);
    ScanCounts first, second, third;
    const auto a = scan_hits(path, 1, std::nullopt, &store, &first);
    const auto b = scan_hits(path, 1, std::nullopt, &store, &second);
    ASSERT_EQ(ordinals(a), ordinals(b));
    EXPECT_EQ(first.source_bytes, text.size());
    EXPECT_EQ(second.cache_hits, 1u);
    EXPECT_LT(second.source_bytes, text.size() / 10);
    // Appended lines are read from where the checkpoint stopped.
    std::ofstream(path, std::ios::app) << user_line(200, "needle late");
    const auto c = scan_hits(path, 1, std::nullopt, &store, &third);
    EXPECT_EQ(ordinals(c).back(), 200u);
    EXPECT_EQ(third.cache_hits, 1u);
    // A rewritten file is scanned afresh.
    write_file(path, transcript_with_hits(10, {1}));
    EXPECT_EQ(ordinals(scan_hits(path, 0, std::nullopt, &store)), (std::vector<std::uint64_t>{1}));
}

// A repeat over a source that did not change keeps the checkpoint it loaded: the file stays
// where it lies (its inode) with its bytes, whichever queries ran over the source before.
TEST(ScanCheckpoints, ARepeatLeavesTheCheckpointFileInPlace) {
    TempDir d;
    scan_index::CheckpointStore store;
    store.dir = (d.path / "state").string();
    store.producer = "test 1 0.0";
    const auto path = write_file(d.path / "t.jsonl", transcript_with_hits(120, {3, 119}));
    const auto checkpoint = [&] {
        for (const auto& e : fs::directory_iterator(store.dir))
            if (e.path().extension() == ".json") return e.path();
        return fs::path();
    };
    // Two queries (their contexts differ), then the first again: its layer comes first.
    const auto hits = scan_hits(path, 1, std::nullopt, &store);
    (void)scan_hits(path, 0, std::nullopt, &store);
    EXPECT_EQ(ordinals(scan_hits(path, 1, std::nullopt, &store)), ordinals(hits));
    const fs::path file = checkpoint();
    ASSERT_FALSE(file.empty());
    struct stat before{};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const auto read_all = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string bytes = read_all(file);
    EXPECT_EQ(ordinals(scan_hits(path, 1, std::nullopt, &store)), ordinals(hits));
    struct stat after{};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_all(file), bytes);
}

// A restored layer's tool names, kept as the layer lists them while it lists each id once
// in id order, are captured as the map of any other layer holds them: in id order, a later
// listing of an id replacing an earlier one, and a name staged after the restore among them.
TEST(ScanCheckpoints, RestoredNamesAreCapturedInIdOrder) {
    using scan_checkpoint::NamePair;
    const std::string call = R"({"type":"assistant","uuid":"a","sessionId":"s","timestamp":)"
                             R"("2025-01-01T00:00:00Z","message":{"role":"assistant","model":"m","content":)"
                             R"([{"type":"tool_use","id":"t2","name":"Grep","input":{"pattern":"x"}}]}})";
    struct Case {
        std::vector<NamePair> restored;
        bool stage;
        std::vector<NamePair> captured;
    };
    const std::vector<Case> cases = {
        {{{"a", "Bash"}, {"b", "Read"}}, false, {{"a", "Bash"}, {"b", "Read"}}},
        {{{"b", "Read"}, {"a", "Bash"}, {"b", "Edit"}}, false, {{"a", "Bash"}, {"b", "Edit"}}},
        {{{"a", "Bash"}, {"a", "Read"}}, false, {{"a", "Read"}}},
        {{{"a", "Bash"}, {"t3", "Read"}}, true, {{"a", "Bash"}, {"t2", "Grep"}, {"t3", "Read"}}},
        {{{"t2", "Bash"}}, true, {{"t2", "Grep"}}},
        {{}, true, {{"t2", "Grep"}}},
    };
    for (const auto& c : cases) {
        ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
        GrepSourceState state;
        state.state_reservation = reserve_staging_bytes(b, 0, b.cancel).value();
        // Names are still collected while the layer ends before the source does.
        state.size_limit = c.stage ? call.size() + 1 : 0;
        scan_checkpoint::FileLayer layer;
        layer.names = c.restored;
        ASSERT_TRUE(restore_file_layer(state, layer, b, b.cancel).ok());
        if (c.stage) {
            auto event = parse_scan_line(call, b, b.cancel);
            ASSERT_TRUE(event.ok() && *event);
            ASSERT_TRUE(stage_parsed_event(state, Span{0, call.size(), true, 0}, std::move(*event), b, b.cancel).ok());
        }
        state.query_key = "k";
        const GrepQuery query;
        const auto captured = capture_query_layer(state, query);
        ASSERT_TRUE(captured.has_value());
        EXPECT_EQ(captured->first.names, c.captured);
    }
}

// A source found grown at its end may go on growing while its prefix is read again (a
// session still being written), but is rewritten when it is then another file, shorter
// than it was found, or the same size with other times.
TEST(ScanCheckpoints, AGrownSourceMayGoOnGrowingWhileItsPrefixIsProven) {
    enum class After { nothing, appended, same_size_other_times, shortened, replaced };
    const std::string text = user_line(0, "one") + user_line(1, "two");
    for (const After after :
         {After::nothing, After::appended, After::same_size_other_times, After::shortened, After::replaced}) {
        TempDir d;
        const auto p = write_file(d.path / "g", text);
        ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
        auto s = open_scan_source(p, 0, b, b.cancel).value();
        GrepSourceState state;
        state.prefix.feed(text);
        std::ofstream(p, std::ios::app) << user_line(2, "three");
        const auto grown = compare_source_identity(s).value();
        ASSERT_EQ(grown.kind, SourceChangeKind::grown);
        switch (after) {
            case After::nothing: break;
            case After::appended: std::ofstream(p, std::ios::app) << user_line(3, "four"); break;
            case After::same_size_other_times: {
                const auto later = static_cast<std::int64_t>(grown.path.mtime_ns / 1'000'000'000) + 7;
                const struct timespec times[2] = {{later, 0}, {later, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
                break;
            }
            case After::shortened: ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(text.size() + 5)), 0); break;
            case After::replaced:
                write_file(d.path / "n", text + user_line(2, "three") + user_line(3, "four"));
                fs::rename(d.path / "n", p);
                break;
        }
        const auto checked = check_grown_source(state, grown, s, b, b.cancel);
        if (after == After::nothing || after == After::appended) {
            EXPECT_TRUE(checked.ok()) << static_cast<int>(after) << ": " << checked.error().message;
        } else {
            ASSERT_FALSE(checked.ok()) << static_cast<int>(after);
            EXPECT_EQ(checked.error().message, "source rewritten while it grew during the scan");
            EXPECT_EQ(checked.error().kind, ErrorKind::changed);
        }
    }
}

// The names table finds every id it was given as it grows, keeps an id's use as the id
// takes another name, holds its own copy of the bytes, and sorts its entries by id.
TEST(ScanCheckpoints, ToolUseNamesKeepTheirUsesAndBytesAsTheyGrow) {
    ToolUseNames names;
    EXPECT_EQ(names.find("t0"), names.end());
    for (int i = 0; i < 3000; ++i) {
        std::string id = "toolu_" + std::to_string(i * 7919 % 3001), name = "N" + std::to_string(i);
        names.set(id, name);
        id.assign(id.size(), '#');  // the table keeps bytes of its own
        name.assign(name.size(), '#');
    }
    ASSERT_EQ(names.size(), 3000u);
    names.find("toolu_1917")->second.used = true;
    EXPECT_EQ(names.set("toolu_1917", "Renamed").name, "Renamed");
    EXPECT_TRUE(names.find("toolu_1917")->second.used);
    EXPECT_EQ(names.set("toolu_1917", "").name, "");
    EXPECT_EQ(names.size(), 3000u);
    for (int i = 0; i < 3000; ++i) {
        const auto it = names.find("toolu_" + std::to_string(i * 7919 % 3001));
        ASSERT_NE(it, names.end()) << i;
        if (i != 1) {
            EXPECT_EQ(it->second.name, "N" + std::to_string(i));
        }
        EXPECT_EQ(it->second.used, i == 1);
    }
    EXPECT_EQ(names.find("toolu_3001"), names.end());
    const auto sorted = sorted_tool_use_names(names);
    ASSERT_EQ(sorted.size(), 3000u);
    for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1]->first, sorted[i]->first);
    names.clear();
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(names.find("toolu_1917"), names.end());
    EXPECT_EQ(names.set("toolu_1917", "Again").name, "Again");
    EXPECT_FALSE(names.find("toolu_1917")->second.used);
}

// A window slot is charged 816 bytes plus its event's accounted size (both parts of
// record_accounted_bytes), whatever the length of the line it was read from.
TEST(ScanWindows, SlotsAreChargedByTheirEventsAccountedSize) {
    const std::string call = R"({"type":"assistant","uuid":"a","sessionId":"s","timestamp":)"
                             R"("2025-01-01T00:00:00Z","message":{"role":"assistant","model":"m","content":)"
                             R"([{"type":"tool_use","id":"t1","name":"Bash",)"
                             R"("input":{"command":"ls -la","description":"list"}}]}})";
    for (const std::string& line : {user_line(0, "short"), user_line(1, std::string(5'000, 'w')), call}) {
        ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
        std::string_view bytes(line);
        if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
        auto event = parse_scan_line(bytes, b, b.cancel);
        ASSERT_TRUE(event.ok() && *event) << line;
        const std::uint64_t expected = parse::record_accounted_bytes(**event).total();
        EXPECT_NE(expected, bytes.size());
        GrepSourceState state;
        state.state_reservation = reserve_staging_bytes(b, 0, b.cancel).value();
        const std::uint64_t before = b.arena->usage().live;
        ASSERT_TRUE(stage_parsed_event(state, Span{0, bytes.size(), true, 0}, std::move(*event), b, b.cancel).ok());
        EXPECT_EQ(b.arena->usage().live - before - state.state_reservation.bytes(), kSlotBytes + expected);
        EXPECT_EQ(state.window.back().footprint, expected);
    }
}

// The window keeps its slots in order as its ring wraps and grows, and a slot that leaves
// gives back what it held at once.
TEST(ScanWindows, SlotsKeepTheirOrderAndLeaveWithTheirHolds) {
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    SlotWindow window;
    std::uint64_t next = 0, front = 0;
    // Pushes and pops in turn, so that the front moves on before each growth.
    for (const auto& [push, pop] : {std::pair{10, 6}, std::pair{20, 3}, std::pair{40, 30}, std::pair{5, 36}}) {
        for (int i = 0; i < push; ++i) {
            WindowSlot& slot = window.emplace_back();
            slot.ordinal = next++;
            slot.reservation = reserve_staging_bytes(b, 100, b.cancel).value();
        }
        for (int i = 0; i < pop; ++i) {
            ASSERT_EQ(window.front().ordinal, front++);
            window.pop_front();
        }
        ASSERT_EQ(window.size(), next - front);
        EXPECT_EQ(b.arena->usage().live, 100 * window.size());
        std::uint64_t expected = front;
        for (const WindowSlot& slot : window) EXPECT_EQ(slot.ordinal, expected++);
        if (!window.empty()) {
            EXPECT_EQ(window.back().ordinal, next - 1);
        }
    }
    EXPECT_TRUE(window.empty());
}

// A streamed hit is admitted as a snapshot's is: each event printed charges its record's
// bytes and one event, and a record past the 1 MiB record bound stops the source before
// it is printed.
TEST(ScanWindows, StreamedHitsAreAdmittedByTheirRecords) {
    TempDir d;
    ScanCounts counts;
    const auto path = write_file(d.path / "a", transcript_with_hits(30, {5, 12}));
    const auto seen = scan_hits(path, 1, std::nullopt, nullptr, &counts);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(counts.examined_events, 30u + 6u);
    ScanCounts bare;
    (void)scan_hits(write_file(d.path / "b", transcript_with_hits(30, {})), 1, std::nullopt, nullptr, &bare);
    EXPECT_EQ(bare.examined_events, 30u);
    EXPECT_GT(counts.projection_bytes, bare.projection_bytes + 6 * 100);

    // A hit whose record is over the 1 MiB record bound is charged at the bound and the scan
    // goes on: two such hits that differ by 100,000 bytes differ only by their haystacks.
    std::uint64_t projected[2] = {};
    for (int k = 0; k < 2; ++k) {
        const std::string big = user_line(0, "plain") +
                                user_line(1, std::string(1'100'000 + 100'000 * k, 'x') + " needle") +
                                user_line(2, "needle small");
        ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
        auto q = compile_grep_patterns(patterns_of({"needle"}), GrepOptions{}, b, b.cancel).value();
        RecordingSink sink;
        GrepScanEnv env{&q, nullptr, false, &sink};
        ASSERT_TRUE(run_grep_scan(env, b, write_file(d.path / ("c" + std::to_string(k)), big)).ok());
        ASSERT_EQ(sink.seen.size(), 2u);
        EXPECT_EQ(sink.seen[0].ordinal, 1u);
        EXPECT_EQ(sink.seen[1].ordinal, 2u);
        projected[k] = b.counts.projection_bytes;
    }
    EXPECT_EQ(projected[1] - projected[0], 100'000u);
    // Where less than the bound of the read is left, the charge stops the scan on the read
    // budget, with the record's size text kept.
    status::Limits tight = big_limits();
    tight.max_read_bytes = 2 * 1'100'000 + 900'000;
    ScanBudget b(tight, status::kNoDeadline, nullptr);
    auto q = compile_grep_patterns(patterns_of({"needle"}), GrepOptions{}, b, b.cancel).value();
    RecordingSink sink;
    GrepScanEnv env{&q, nullptr, false, &sink};
    auto stopped = run_grep_scan(env, b, d.path / "c0");
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(sink.seen.empty());
    const auto c = classify_scan_stop(b, std::move(stopped).error());
    EXPECT_EQ(c.reason, ScanStopReason::read_bytes);
    EXPECT_EQ(c.message.rfind("snapshot record needs 1048576 bytes, over the ", 0), 0u) << c.message;
}

std::vector<Recorded> scan_pattern(const std::string& path, std::string pattern, std::uint64_t context,
                                   const scan_index::CheckpointStore* store, ScanCounts* counts = nullptr) {
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    GrepOptions o;
    o.context = context;
    auto q = compile_grep_patterns({GrepPattern{0, std::move(pattern), std::nullopt}}, o, b, b.cancel).value();
    RecordingSink sink;
    GrepScanEnv env{&q, store, false, &sink};
    EXPECT_TRUE(run_grep_scan(env, b, path).ok());
    if (counts) *counts = b.counts;
    return sink.seen;
}

TEST(ScanCheckpoints, AnotherQueryIsServedFromTheIndexWithTheSameHits) {
    TempDir d;
    scan_index::CheckpointStore store;
    store.dir = (d.path / "state").string();
    store.producer = "test 1 0.0";
    store.lock_threshold = 0;  // every source is indexed
    std::string text;
    for (int i = 0; i < 3'000; ++i)
        text += user_line(i, i % 97 == 0 ? "needle here" : i % 101 == 0 ? "rare zebra" : "plain line number");
    const auto path = write_file(d.path / "t.jsonl", text);
    const auto has_index = [&] {
        for (const auto& e : fs::recursive_directory_iterator(store.dir))
            if (e.path().filename().string().rfind("proj-", 0) == 0) return true;
        return false;
    };
    // The first search builds the index.
    scan_pattern(path, "needle", 0, &store);
    ASSERT_TRUE(has_index());
    for (std::string pattern : {"zebra", "z.bra|needle", "number 9$"}) {
        const auto fresh = scan_pattern(path, pattern, 1, nullptr);
        TempDir other;
        ScanCounts counts;
        const auto served = scan_pattern(path, pattern, 1, &store, &counts);
        EXPECT_EQ(ordinals(served), ordinals(fresh)) << pattern;
        EXPECT_EQ(counts.cache_hits, 1u) << pattern;
    }
    // A damaged index gives the same hits as a fresh scan, and is not trusted again.
    for (const auto& e : fs::recursive_directory_iterator(store.dir))
        if (e.path().filename().string().rfind("proj-", 0) == 0) fs::resize_file(e.path(), fs::file_size(e.path()) / 2);
    const auto fresh = scan_pattern(path, "rare", 2, nullptr);
    EXPECT_EQ(ordinals(scan_pattern(path, "rare", 2, &store)), ordinals(fresh));
    EXPECT_EQ(ordinals(scan_pattern(path, "rare", 2, &store)), ordinals(fresh));
}

// A query new to an indexed source reads only the blocks that may match: the events of the
// others pass without a slot staged for each, and still show as the context of a hit beside
// them, across the blocks' bounds, as in a fresh scan.
TEST(ScanCheckpoints, BlocksNoPatternCanMatchPassAndStillShowAsContext) {
    // Hits and plain lines are as long, so the blocks' bounds are where a file of plain lines
    // has them.
    const auto text_with = [](std::uint64_t n, const std::set<std::uint64_t>& hits) {
        std::string out;
        for (std::uint64_t i = 0; i < n; ++i)
            out += user_line(static_cast<int>(i), hits.count(i) != 0 ? "needle line" : "plain1 line");
        return out;
    };
    constexpr std::uint64_t n = 5'000;
    // One first search indexes each hit set's source; each context's query starts from a
    // copy of the state it left, so no query sees another's layer. The served run's one
    // cache hit below shows that the copy is the index's. The first search is of a word no
    // line holds: the index is of the lines' bytes whatever the query, and a query that
    // matched every line would stage, save and, in each served run, read back a hit for each
    // line, three fresh scans' work for the same index.
    const auto index_source = [&](const TempDir& d, const std::set<std::uint64_t>& hits) {
        scan_index::CheckpointStore first;
        first.dir = (d.path / "indexed").string();
        first.producer = "test 1 0.0";
        first.lock_threshold = 0;
        EXPECT_TRUE(scan_pattern(write_file(d.path / "t.jsonl", text_with(n, hits)), "absent", 0, &first).empty());
    };
    // The source without hits, indexed once: its blocks' bounds are the ones every hit set
    // is placed by, and it is the last hit set's source too.
    const TempDir without_hits;
    index_source(without_hits, {});
    std::vector<std::uint64_t> starts;
    {
        for (const auto& e : fs::directory_iterator(without_hits.path / "indexed"))
            if (e.path().extension() == ".json") {
                std::ifstream in(e.path());
                const std::string doc = rz::core::test::stream_bytes(in);
                const auto record = scan_checkpoint::read_source_record(doc);
                ASSERT_TRUE(record.ok() && record->file.index);
                for (const auto& b : record->file.index->blocks) starts.push_back(b.first);
            }
    }
    ASSERT_GE(starts.size(), 4u);
    const std::uint64_t b1 = starts[1], b2 = starts[2], b3 = starts[3];
    const std::vector<std::set<std::uint64_t>> hit_sets = {
        {b1}, {b1 - 1}, {b1 + 2, b2 - 1}, {b1 - 3, b3 + 3}, {b2, b2 + 1}, {0, n - 1}, {},
    };
    const auto shown = [](const std::vector<Recorded>& r) {
        std::vector<std::tuple<std::uint64_t, bool, bool, bool>> out;
        for (const auto& x : r) out.emplace_back(x.ordinal, x.hit, x.opens, x.first);
        return out;
    };
    for (std::size_t k = 0; k < hit_sets.size(); ++k) {
        std::optional<TempDir> own;
        if (!hit_sets[k].empty()) index_source(own.emplace(), hit_sets[k]);
        const TempDir& d = own ? *own : without_hits;
        const auto indexed = d.path / "indexed";
        const auto path = (d.path / "t.jsonl").string();
        for (std::uint64_t context : {0u, 1u, 3u}) {
            scan_index::CheckpointStore store;
            store.dir = (d.path / ("state" + std::to_string(context))).string();
            store.producer = "test 1 0.0";
            store.lock_threshold = 0;
            fs::copy(indexed, store.dir, fs::copy_options::recursive);
            ScanCounts fresh_counts, served_counts;
            const auto fresh = scan_pattern(path, "needle", context, nullptr, &fresh_counts);
            const auto served = scan_pattern(path, "needle", context, &store, &served_counts);
            EXPECT_EQ(shown(served), shown(fresh)) << k << " " << context;
            EXPECT_EQ(served_counts.cache_hits, 1u) << k << " " << context;
            // The served run reads of the source only the lines it shows.
            EXPECT_LT(served_counts.source_bytes, fresh_counts.source_bytes / 4) << k << " " << context;
        }
    }
}

// A resumed scan over appended lines shows what a fresh scan over the same bytes shows: the
// events still waiting in the window when the earlier scan ended are the before-context of
// the appended hits. Served from the checkpoint's query layer, and for a query new to an
// indexed source, from the index.
TEST(ScanCheckpoints, AppendedHitsKeepTheirContextAsInAFreshScan) {
    struct Case {
        std::uint64_t context;
        std::uint64_t events;
        std::vector<std::uint64_t> hits;
        std::vector<std::vector<bool>> appends;  // per append, whether each new line is a hit
    };
    const std::vector<Case> cases = {
        {1, 17, {0, 1}, {{true, true}}},
        {0, 10, {9}, {{true, false}}},
        {2, 10, {9}, {{false}, {false, false, true}}},  // first inside the after-context
        {3, 12, {1, 5}, {{true}}},
        {2, 6, {}, {{false, true, false}, {true}}},
        {4, 3, {0}, {{false, true}}},
    };
    const auto shown = [](const std::vector<Recorded>& r) {
        std::vector<std::tuple<std::uint64_t, bool, bool, bool>> out;
        for (const auto& x : r) out.emplace_back(x.ordinal, x.hit, x.opens, x.first);
        return out;
    };
    for (std::uint64_t threshold : {std::uint64_t{0}, std::uint64_t{8'388'608}}) {
        for (std::size_t k = 0; k < cases.size(); ++k) {
            const Case& c = cases[k];
            TempDir d;
            scan_index::CheckpointStore store;
            store.dir = (d.path / "state").string();
            store.producer = "test 1 0.0";
            store.lock_threshold = threshold;
            const auto path = write_file(d.path / "t.jsonl", transcript_with_hits(c.events, c.hits));
            // "plain" leaves a checkpoint, "needle" then indexes a source over the threshold,
            // and "here" is a query new to it.
            scan_pattern(path, "plain", 0, &store);
            for (std::string pattern : {"needle", "here"})
                EXPECT_EQ(shown(scan_pattern(path, pattern, c.context, &store)),
                          shown(scan_pattern(path, pattern, c.context, nullptr)))
                    << k << " " << threshold << " " << pattern;
            std::uint64_t n = c.events;
            for (const auto& lines : c.appends) {
                {
                    std::ofstream out(path, std::ios::app);
                    for (bool hit : lines) out << user_line(static_cast<int>(n++), hit ? "needle here" : "plain line");
                }
                for (std::string pattern : {"needle", "here"}) {
                    ScanCounts counts;
                    const auto resumed = scan_pattern(path, pattern, c.context, &store, &counts);
                    EXPECT_EQ(shown(resumed), shown(scan_pattern(path, pattern, c.context, nullptr)))
                        << k << " " << threshold << " " << pattern << " at " << n;
                    EXPECT_EQ(counts.cache_hits, 1u) << k << " " << threshold << " " << pattern;
                }
            }
        }
    }
}

// A large source is indexed by its first search, and its index grows with the file as
// the query resumes. A query layer whose queued slots were saved without their lines
// resumes through the index; with the index gone the source is scanned afresh. The hits
// are a fresh scan's throughout.
TEST(ScanCheckpoints, TheFirstSearchIndexesAndTheIndexGrowsWithTheSource) {
    TempDir d;
    scan_index::CheckpointStore store;
    store.dir = (d.path / "state").string();
    store.producer = "test 1 0.0";
    store.lock_threshold = 0;
    const auto path = write_file(d.path / "t.jsonl", transcript_with_hits(40, {3, 38}));
    const auto record_path = [&] {
        for (const auto& e : fs::directory_iterator(store.dir))
            if (e.path().extension() == ".json") return e.path();
        return fs::path();
    };
    const auto load = [&] {
        std::ifstream in(record_path(), std::ios::binary);
        return scan_checkpoint::read_source_record(rz::core::test::stream_bytes(in)).value();
    };
    int n = 40;
    const auto append = [&](std::vector<bool> hits) {
        std::ofstream out(path, std::ios::app);
        for (bool hit : hits) out << user_line(n++, hit ? "needle here" : "plain line");
    };
    scan_pattern(path, "needle", 2, &store);
    ASSERT_TRUE(load().file.index.has_value());
    EXPECT_EQ(load().file.index->events, 40u);

    append({false, true, false});
    ScanCounts counts;
    EXPECT_EQ(ordinals(scan_pattern(path, "needle", 2, &store, &counts)),
              ordinals(scan_pattern(path, "needle", 2, nullptr)));
    EXPECT_EQ(counts.cache_hits, 1u);
    ASSERT_TRUE(load().file.index.has_value());
    EXPECT_EQ(load().file.index->events, 43u);
    EXPECT_EQ(load().file.index->committed, fs::file_size(path));
    // A query new to the source is served by the index, appended lines included.
    EXPECT_EQ(ordinals(scan_pattern(path, "zebra|here", 1, &store, &counts)),
              ordinals(scan_pattern(path, "zebra|here", 1, nullptr)));
    EXPECT_EQ(counts.cache_hits, 1u);
    EXPECT_EQ(counts.cache_invalidations, 0u);

    const auto drop_queued_spans = [&] {
        auto record = load();
        std::size_t dropped = 0;
        for (auto& q : record.queries)
            for (auto& e : q.queue) {
                dropped += e.span ? 1 : 0;
                e.span.reset();
            }
        ASSERT_GT(dropped, 0u);
        std::ofstream(record_path(), std::ios::binary | std::ios::trunc) << scan_checkpoint::write_source_record(record);
    };
    drop_queued_spans();
    append({true, false});
    EXPECT_EQ(ordinals(scan_pattern(path, "needle", 2, &store, &counts)),
              ordinals(scan_pattern(path, "needle", 2, nullptr)));
    EXPECT_EQ(counts.cache_hits, 1u);
    EXPECT_EQ(load().file.index->events, 45u);

    drop_queued_spans();
    fs::remove_all(scan_index::checkpoint_index_path(store, load().key));
    append({false});
    EXPECT_EQ(ordinals(scan_pattern(path, "needle", 2, &store, &counts)),
              ordinals(scan_pattern(path, "needle", 2, nullptr)));
    EXPECT_EQ(counts.cache_hits, 0u);
    EXPECT_EQ(counts.cache_invalidations, 1u);
    EXPECT_EQ(load().file.index->events, 46u);
}

// While another process holds a large source's build lock, a search still resumes from the
// checkpoint, is served by the index and saves its state; it writes no index, and an index
// it cannot use stays for the holder.
TEST(ScanCheckpoints, ABuildLockHeldElsewhereSkipsOnlyTheIndexWriter) {
    TempDir d;
    scan_index::CheckpointStore store;
    store.dir = (d.path / "state").string();
    store.producer = "test 1 0.0";
    store.lock_threshold = 0;
    const auto path = write_file(d.path / "t.jsonl", transcript_with_hits(40, {3, 38}));
    scan_pattern(path, "needle", 1, &store);
    std::string key;
    for (const auto& e : fs::directory_iterator(store.dir))
        if (e.path().extension() == ".json") key = e.path().stem().string();
    ASSERT_FALSE(key.empty());
    const auto load = [&] {
        std::ifstream in(fs::path(store.dir) / (key + ".json"), std::ios::binary);
        return scan_checkpoint::read_source_record(rz::core::test::stream_bytes(in)).value();
    };
    auto held = scan_index::lock_checkpoint(store, key);  // a descriptor of its own, as another process's
    ASSERT_TRUE(held);
    {
        std::ofstream out(path, std::ios::app);
        for (int i = 40; i < 44; ++i) out << user_line(i, i == 42 ? "needle here" : "plain line");
    }
    for (std::string pattern : {"needle", "zebra|here"}) {
        ScanCounts counts;
        EXPECT_EQ(ordinals(scan_pattern(path, pattern, 1, &store, &counts)),
                  ordinals(scan_pattern(path, pattern, 1, nullptr)))
            << pattern;
        EXPECT_EQ(counts.cache_hits, 1u) << pattern;
        const auto record = load();
        EXPECT_EQ(record.file.committed, fs::file_size(path)) << pattern;
        ASSERT_TRUE(record.file.index.has_value());
        EXPECT_EQ(record.file.index->events, 40u) << pattern;
    }
    // An index damaged under the holder is not used, and not removed either.
    const fs::path dir = scan_index::checkpoint_index_path(store, key);
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("proj-", 0) == 0) fs::resize_file(e.path(), 1);
    ScanCounts counts;
    EXPECT_EQ(ordinals(scan_pattern(path, "plain|needle", 1, &store, &counts)),
              ordinals(scan_pattern(path, "plain|needle", 1, nullptr)));
    EXPECT_EQ(counts.cache_invalidations, 0u);
    EXPECT_TRUE(fs::exists(dir));
}

// ---- Discovery ----

TEST(ScanPrefetch, AScanReadAheadFindsAndSavesWhatAPlainOneDoes) {
    TempDir d;
    std::string text;
    for (int i = 0; i < 400; ++i)
        text += user_line(i, std::string(i % 41 == 0 ? 1'300'000 : 900, 'x') + (i % 37 == 10 ? " needle" : ""));
    const auto path = write_file(d.path / "t.jsonl", text);
    std::vector<std::vector<Recorded>> hits;
    std::vector<ScanCounts> counts;
    std::vector<std::string> saved;
    for (bool ahead : {false, true}) {
        scan_index::CheckpointStore store;
        store.dir = (d.path / (ahead ? "ahead" : "plain")).string();
        store.producer = "test 1 0.0";
        ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
        GrepOptions o;
        o.context = 1;
        auto q = compile_grep_patterns(patterns_of({"needle", "x{3} n"}), o, b, b.cancel).value();
        RecordingSink sink;
        GrepScanEnv env{&q, &store, false, &sink};
        env.read_ahead = ahead;
        ASSERT_TRUE(run_grep_scan(env, b, path).ok());
        hits.push_back(sink.seen);
        counts.push_back(b.counts);
        // The source is large enough to be indexed as it is read: its index files hold the
        // same bytes too. Generations and segment names are drawn afresh by each run, so
        // each 16-digit name stands as the order in which it first occurs.
        std::map<std::string, std::string> files;  // by what each file is, in a fixed order
        for (const auto& f : fs::recursive_directory_iterator(store.dir)) {
            std::string name = f.path().filename().string();
            if (name.rfind("proj-", 0) == 0) name = "proj";
            else if (name.rfind("events-", 0) == 0) name = "events";
            else if (f.path().extension() != ".json") continue;
            std::ifstream in(f.path(), std::ios::binary);
            files[name] = rz::core::test::stream_bytes(in);
        }
        ASSERT_EQ(files.count("proj"), 1u);
        std::string all;
        for (const auto& [name, bytes] : files) all += name + "\n" + bytes;
        // Each run of 16 lowercase hex digits, leftmost first, becomes "#<n>".
        std::map<std::string, std::string> names;
        const std::string masked = rz::core::test::mask_hex_tokens(all, [&](std::string_view token) {
            return names.try_emplace(std::string(token), "#" + std::to_string(names.size())).first->second;
        });
        saved.push_back(masked);
    }
    ASSERT_FALSE(hits[0].empty());
    EXPECT_EQ(ordinals(hits[0]), ordinals(hits[1]));
    EXPECT_EQ(std::memcmp(&counts[0], &counts[1], sizeof(ScanCounts)), 0);
    ASSERT_FALSE(saved[0].empty());
    EXPECT_EQ(saved[0], saved[1]);
}

// A run of small sources reads several of them ahead (a large one only so many as its
// bytes allow), each taken over by its own scan, with what a plain run finds and saves.
TEST(ScanPrefetch, ARunReadsSourcesAheadByTheirBytes) {
    TempDir d;
    std::vector<std::string> paths;
    for (int f = 0; f < 12; ++f) {
        std::string text;
        const int lines = f == 5 ? 3'000 : 40;
        for (int i = 0; i < lines; ++i)
            text += user_line(i, std::string(f == 5 ? 20'000 : 700, 'y') + (i % 13 == f % 13 ? " needle" : ""));
        paths.push_back(write_file(d.path / ("s" + std::to_string(f) + ".jsonl"), text));
    }
    std::vector<std::vector<std::size_t>> hits;
    std::vector<ScanCounts> counts;
    std::size_t most_ahead = 0;
    for (bool ahead : {false, true}) {
        ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
        GrepOptions o;
        auto q = compile_grep_patterns(patterns_of({"needle"}), o, b, b.cancel).value();
        std::vector<std::size_t> found;
        GrepScanEnv env{&q, nullptr, false, nullptr};
        env.read_ahead = ahead;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            RecordingSink sink;
            env.sink = &sink;
            prefetch_sources_ahead(env, b, paths, i);
            most_ahead = std::max(most_ahead, env.next_sources.size());
            EXPECT_LE(env.next_sources.size(), kMaxSourcesAhead);
            ASSERT_TRUE(run_grep_scan(env, b, paths[i]).ok());
            found.push_back(sink.seen.size());
        }
        hits.push_back(found);
        counts.push_back(b.counts);
    }
    EXPECT_EQ(hits[0], hits[1]);
    EXPECT_GT(hits[0][5], 0u);
    EXPECT_EQ(std::memcmp(&counts[0], &counts[1], sizeof(ScanCounts)), 0);
    EXPECT_GT(most_ahead, 2u);
}

// A run stopped early (by the source read budget, the source budget or the match cap)
// reports with read-ahead exactly what it reports on one thread: the same hits, counters
// and stop; and no source is read ahead past what the remaining budgets could still let a
// scan read of it, nor opened past the sources it could still open.
TEST(ScanPrefetch, ARunStoppedEarlyCountsWhatAOneThreadRunDoes) {
    TempDir d;
    std::vector<std::string> paths;
    std::uint64_t each = 0;
    for (int f = 0; f < 10; ++f) {
        std::string text;
        for (int i = 0; i < 50; ++i)
            text += user_line(i, std::string(800, 'q') + (i % 9 == f % 9 ? " needle" : ""));
        each = text.size();
        paths.push_back(write_file(d.path / ("s" + std::to_string(f) + ".jsonl"), text));
    }
    struct Case {
        std::uint64_t source_read;
        std::uint64_t sources;
        std::optional<std::uint64_t> cap;
    };
    const std::vector<Case> cases = {
        {each * 5 / 2, 1'000, std::nullopt},
        {~std::uint64_t{0}, 4, std::nullopt},
        {~std::uint64_t{0}, 1'000, 13},
    };
    struct Run {
        std::vector<std::vector<std::uint64_t>> hits;
        ScanCounts counts;
        std::optional<Error> stop;
        bool saturated = false;
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        std::vector<Run> runs;
        for (bool ahead : {false, true}) {
            status::Limits l = big_limits();
            l.max_source_read_bytes = cases[k].source_read;
            l.max_sources = cases[k].sources;
            ScanBudget b(l, status::kNoDeadline, nullptr);
            auto ps = patterns_of({"needle"});
            ps[0].max = cases[k].cap;
            auto q = compile_grep_patterns(ps, GrepOptions{}, b, b.cancel).value();
            GrepScanEnv env{&q, nullptr, false, nullptr};
            env.read_ahead = ahead;
            Run run;
            for (std::size_t i = 0; i < paths.size(); ++i) {
                if (b.counts.sources >= b.limits.max_sources) {
                    run.stop = scan_stop_error(b, ScanStopReason::sources);
                    break;
                }
                b.counts.sources += 1;
                prefetch_sources_ahead(env, b, paths, i);
                const std::uint64_t room = remaining_scan_budget(b).source_room();
                const std::uint64_t later = room > each ? room - each : 0;
                std::uint64_t planned = 0;
                std::size_t opened = 0;
                for (const auto& p : env.next_sources)
                    if (p.path != paths[i] && p.prefetch) {
                        planned += p.prefetch->end() - p.prefetch->start();
                        ++opened;
                    }
                EXPECT_LE(planned, later) << k << " at " << i;
                EXPECT_LE(opened, b.limits.max_sources - b.counts.sources) << k << " at " << i;
                RecordingSink sink;
                env.sink = &sink;
                auto status = run_grep_scan(env, b, paths[i]);
                run.hits.push_back(ordinals(sink.seen));
                if (!status.ok()) {
                    run.stop = std::move(status).error();
                    break;
                }
                if (status->status != SourceStatus::go_on) {
                    run.saturated = true;
                    break;
                }
            }
            run.counts = b.counts;
            runs.push_back(std::move(run));
        }
        EXPECT_EQ(runs[0].hits, runs[1].hits) << k;
        EXPECT_EQ(std::memcmp(&runs[0].counts, &runs[1].counts, sizeof(ScanCounts)), 0) << k;
        EXPECT_EQ(runs[0].stop, runs[1].stop) << k;
        EXPECT_EQ(runs[0].saturated, runs[1].saturated) << k;
        EXPECT_TRUE(runs[0].stop.has_value() || runs[0].saturated) << k;
        EXPECT_LT(runs[0].hits.size(), paths.size()) << k;
    }
}

// An arena that grants as the owner does, capacity in powers of two, and refuses a growth
// past `cap` as a full owner would.
std::shared_ptr<ProjectionArena> owner_like_arena(std::uint64_t cap) {
    auto granted = std::make_shared<std::uint64_t>(0);
    return std::make_shared<ProjectionArena>([granted, cap](std::uint64_t need, std::uint64_t wanted) -> Result<std::uint64_t> {
        if (need > cap - *granted) return Error{"retained byte budget exhausted", ErrorKind::retained_limit};
        const std::uint64_t grant = std::min(wanted, cap - *granted);
        *granted += grant;
        return grant;
    });
}

// Charges each hit's output as a renderer would, and can pass the deadline after so many
// hits; it also watches the scan's arena: what the read-ahead borrows never passes the
// capacity the scan's own staging leaves free.
class BudgetedSink final : public HitSink {
public:
    std::vector<std::uint64_t> seen;
    std::optional<std::size_t> deadline_after;
    bool lent = false;
    bool within = true;
    void watch(ScanBudget& b) {
        lent = lent || lends(b);
        // A reserve of nothing is crowded exactly when the loans and the live bytes together
        // pass the capacity.
        if (b.arena->crowded_by(0)) within = false;
    }
    // Whether anything is lent: the whole free capacity is then more than the arena can take.
    static bool lends(ScanBudget& b) {
        const ArenaUsage u = b.arena->usage();
        return b.arena->crowded_by(u.reserved - u.live);
    }
    Result<Unit> render_grep_hit(const HitRender& h, ScanBudget& b, const CancellationToken&) override {
        watch(b);
        constexpr std::uint64_t kHitBytes = 100;
        if (remaining_scan_budget(b).remaining.max_output_bytes < kHitBytes)
            return scan_stop_error(b, ScanStopReason::output_bytes);
        b.counts.output_bytes += kHitBytes;
        seen.push_back(h.ordinal);
        if (deadline_after && seen.size() >= *deadline_after) b.deadline_unix_ms = 1;
        return Unit{};
    }
};

std::uint64_t bytes_read_by_process() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

struct StoppedRun {
    std::vector<std::vector<std::uint64_t>> hits;
    ScanCounts counts;
    std::optional<Error> stop;
    bool saturated = false;
    bool lent = false;
    bool within = true;
};

// A run over `paths` as the command line runs it (each source counted, the later ones read
// ahead while one is scanned).
StoppedRun run_sources(const std::vector<std::string>& paths, status::Limits limits, std::uint64_t arena_cap,
                       std::optional<std::uint64_t> cap, std::optional<std::size_t> deadline_after, bool ahead) {
    ScanBudget b(limits, status::kNoDeadline, nullptr, owner_like_arena(arena_cap));
    auto ps = patterns_of({"needle"});
    ps[0].max = cap;
    GrepOptions o;
    o.context = 1;
    auto q = compile_grep_patterns(ps, o, b, b.cancel).value();
    StoppedRun run;
    {
        GrepScanEnv env{&q, nullptr, false, nullptr};
        env.read_ahead = ahead;
        BudgetedSink sink;
        sink.deadline_after = deadline_after;
        env.sink = &sink;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (b.counts.sources >= b.limits.max_sources) {
                run.stop = scan_stop_error(b, ScanStopReason::sources);
                break;
            }
            b.counts.sources += 1;
            prefetch_sources_ahead(env, b, paths, i);
            sink.watch(b);
            auto status = run_grep_scan(env, b, paths[i]);
            sink.watch(b);
            run.hits.push_back(std::move(sink.seen));
            sink.seen.clear();
            if (!status.ok()) {
                run.stop = std::move(status).error();
                break;
            }
            if (status->status != SourceStatus::go_on) {
                run.saturated = true;
                break;
            }
        }
        run.lent = sink.lent;
        run.within = sink.within;
    }
    run.counts = b.counts;
    // The pool's last job on a source read ahead may still hold it when the run ends; its
    // loans are repaid as that job lets go, so the check waits (boundedly) for that.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (BudgetedSink::lends(b) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(BudgetedSink::lends(b)) << "every loan is repaid once the run's read-ahead is gone";
    return run;
}

std::vector<std::string> sources_with_long_lines(const fs::path& dir, std::uint64_t& total) {
    std::vector<std::string> paths;
    total = 0;
    for (int f = 0; f < 3; ++f) {
        std::string text;
        for (int i = 0; i < 420; ++i) {
            const bool long_line = i == 150 + 40 * f;
            text += user_line(i, std::string(long_line ? 1'400'000 : 2'000 + 37 * (i % 11), 'w') +
                                     (!long_line && i % 23 == 5 + f ? " needle" : ""));
        }
        total += text.size();
        paths.push_back(write_file(dir / ("s" + std::to_string(f) + ".jsonl"), text));
    }
    return paths;
}

// A run stopped early, by each budget and by a refused growth of its own staging, gives with
// read-ahead the replies, hits, counters and stop of a run on one thread; what is read ahead
// is held in the scan's arena, in capacity the scan's own staging leaves free.
TEST(ScanPrefetch, EveryEarlyStopIsTheOneOfARunOnOneThread) {
    TempDir d;
    std::uint64_t total = 0;
    const auto paths = sources_with_long_lines(d.path, total);
    constexpr std::uint64_t kRoomy = std::uint64_t{1} << 40;
    struct Case {
        const char* name;
        std::uint64_t read = ~std::uint64_t{0};
        std::uint64_t source_read = ~std::uint64_t{0};
        std::uint64_t output = ~std::uint64_t{0};
        std::uint64_t arena = kRoomy;
        std::optional<std::uint64_t> cap;
        std::optional<std::size_t> deadline_after;
    };
    constexpr std::uint64_t A = ~std::uint64_t{0};
    const std::optional<std::uint64_t> no_cap;
    const std::optional<std::size_t> no_deadline;
    const std::vector<Case> cases = {
        {"to the end", A, A, A, kRoomy, no_cap, no_deadline},
        {"byte budget", total * 3 / 5, A, A, kRoomy, no_cap, no_deadline},
        {"source byte budget", A, total / 2 + 12'345, A, kRoomy, no_cap, no_deadline},
        {"result limit", A, A, A, kRoomy, 29, no_deadline},
        {"deadline", A, A, A, kRoomy, no_cap, 31},
        {"output limit", A, A, 100 * 33 + 50, kRoomy, no_cap, no_deadline},
        {"refused growth", A, A, A, 3 << 20, no_cap, no_deadline},
    };
    for (const auto& c : cases) {
        status::Limits l = big_limits();
        l.max_read_bytes = c.read;
        l.max_source_read_bytes = c.source_read;
        l.max_output_bytes = c.output;
        const auto one = run_sources(paths, l, c.arena, c.cap, c.deadline_after, false);
        const auto pool = run_sources(paths, l, c.arena, c.cap, c.deadline_after, true);
        EXPECT_EQ(one.hits, pool.hits) << c.name;
        EXPECT_EQ(std::memcmp(&one.counts, &pool.counts, sizeof(ScanCounts)), 0) << c.name;
        EXPECT_EQ(one.stop, pool.stop) << c.name;
        EXPECT_EQ(one.saturated, pool.saturated) << c.name;
        EXPECT_TRUE(pool.within) << c.name;
        EXPECT_FALSE(one.lent) << c.name;
        if (std::string_view(c.name) == "to the end") {
            EXPECT_FALSE(one.stop.has_value() || one.saturated);
            EXPECT_TRUE(pool.lent) << "the run reads ahead";
        } else {
            EXPECT_TRUE(one.stop.has_value() || one.saturated) << c.name;
        }
    }
}

// The read-ahead reads no byte a scan on one thread could not read within the remaining
// source budget: all the process reads of the source is what the budget allows (each piece
// of 1 MiB past the first reads the byte before it again), the bytes it was charged among
// them.
TEST(ScanPrefetch, NoByteIsReadAheadPastTheRemainingBudget) {
    TempDir d;
    std::uint64_t total = 0;
    const auto path = sources_with_long_lines(d.path, total)[0];
    const std::uint64_t size = fs::file_size(path);
    // The process's first scan also reads what libraries load once (the digest library's
    // configuration file, some 12 KB): one scan before the measured ones takes those reads.
    (void)walk(path, big_limits(), true);
    for (const std::uint64_t room : {size + 1, size / 2 + 17, std::uint64_t{300'000}}) {
        status::Limits l = big_limits();
        l.max_source_read_bytes = room;
        const std::uint64_t before = bytes_read_by_process();
        const auto walked = walk(path, l, true);
        const std::uint64_t read = bytes_read_by_process() - before;
        EXPECT_EQ(walked.error.empty(), room > size) << room;
        EXPECT_GE(read, walked.counts.source_bytes) << room;
        EXPECT_LE(read, std::min(room, size) + size / (1 << 20) + 1 + 4096) << room;
    }
}

// An arena with `free` bytes granted and not live, as a run's arena is once its staging
// has grown and shrunk again.
std::shared_ptr<ProjectionArena> arena_with_free(std::uint64_t free) {
    auto arena = owner_like_arena(std::uint64_t{1} << 40);
    EXPECT_TRUE(arena->reserve(free).ok());
    arena->release(free);
    return arena;
}

// Whether every loan of the arena is repaid: the pool's last job on a read-ahead may still
// hold it for a moment after the read-ahead is gone, so this waits (boundedly) for that.
bool loans_repaid(ProjectionArena& arena) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (arena.crowded_by(std::uint64_t{1} << 40) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !arena.crowded_by(std::uint64_t{1} << 40);
}

// A read-ahead given up (as the scan's staging takes its room back) starts again a little
// further on, with the bytes the window holds carried over: the walk, its charges and the
// window are a plain walk's, and the lines after a restart come parsed again where the arena
// lends room. Where it lends none (nothing is read past the piece the scan waits for), the
// process reads the file about once: only the rest of that piece, read and not yet charged
// when the read-ahead was given up, may be read again. What a give-up reports lost is at
// least what the process read beyond its charges.
TEST(ScanPrefetch, AReadAheadGivenUpStartsAgainFromTheScansLine) {
    const PrefetchFile f;
    const auto& [d, lines, bytes, path] = f;
    (void)walk(path, big_limits(), true);
    const auto plain = walk(path, big_limits(), false);
    for (const std::uint64_t every : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{23}})
      for (const bool roomy : {false, true}) {
        ScanBudget b(big_limits(), status::kNoDeadline, nullptr,
                     roomy ? arena_with_free(std::uint64_t{64} << 20) : nullptr);
        const std::uint64_t before = bytes_read_by_process();
        auto s = open_scan_source(path, 0, b, b.cancel).value();
        start_source_prefetch(s, remaining_scan_budget(b).source_room(), b.arena);
        std::vector<SourceLine> walked;
        std::size_t gave_up = 0, restarted = 0, parsed_after = 0;
        std::uint64_t lost = 0;
        for (;;) {
            const bool had = s.prefetch_ != nullptr;
            auto l = read_source_line(s, b, b.cancel);
            ASSERT_TRUE(l.ok()) << every;
            if (!*l) break;
            if (!had && s.prefetch_) ++restarted;
            ASSERT_EQ(source_window_slice(s, (*l)->offset, (*l)->len), std::string_view(bytes).substr((*l)->offset, (*l)->len));
            if (gave_up > 0 && take_prefetched_parse(s, **l) != nullptr) ++parsed_after;
            walked.push_back(**l);
            if (walked.size() % every == 0 && s.prefetch_) {
                lost += give_up_source_prefetch(s, nullptr);
                ++gave_up;
            }
        }
        const std::uint64_t read = bytes_read_by_process() - before;
        EXPECT_LE(read, b.counts.source_bytes + lost + 4096) << every;
        ASSERT_EQ(walked.size(), plain.lines.size()) << every;
        for (std::size_t i = 0; i < walked.size(); ++i) {
            EXPECT_EQ(walked[i].offset, plain.lines[i].offset);
            EXPECT_EQ(walked[i].len, plain.lines[i].len);
            EXPECT_EQ(walked[i].terminated, plain.lines[i].terminated);
        }
        EXPECT_EQ(b.counts.source_bytes, plain.counts.source_bytes) << every;
        EXPECT_EQ(s.capacity_, plain.capacity) << every;
        EXPECT_GE(gave_up, 2u) << every;
        EXPECT_GE(restarted + 1, gave_up) << every;
        if (roomy) EXPECT_GT(parsed_after, 0u) << every;
        else EXPECT_LE(read, bytes.size() + gave_up * ((1 << 20) + 1) + bytes.size() / (1 << 20) + 1 + 4096) << every;
        s.prefetch_.reset();
        EXPECT_TRUE(loans_repaid(*b.arena)) << "every loan is repaid";
      }
}

// A line of several MB is lent its room before the pieces past it, so that where the arena
// has room for it and little more it is still gathered and parsed on the pool; its loans
// all go back.
TEST(ScanPrefetch, ALongLineIsParsedAheadInATightArena) {
    TempDir d;
    std::string text;
    std::vector<std::uint64_t> long_at;
    for (int i = 0; i < 300; ++i) {
        if (i % 60 == 30) long_at.push_back(text.size());
        text += user_line(i, std::string(i % 60 == 30 ? 3'500'000 : 2'000 + 97 * (i % 13), 'k'));
    }
    const auto path = write_file(d.path / "long.jsonl", text);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const std::uint64_t free : {std::uint64_t{32} << 20, std::uint64_t{256} << 20}) {
        // Whether a long line's tail finds its room before the scan comes to it depends on
        // how far the pool had read when its length became known: in the tight arena a
        // starved pool (a loaded machine, the sanitizers) can leave one to the scan. So the
        // whole read is tried a few times, and one of them must have parsed every long line
        // ahead; every try gives each loan back and reads each line whole.
        std::size_t parsed = 0;
        for (int attempt = 0; attempt < 3 && parsed != long_at.size(); ++attempt) {
            auto arena = arena_with_free(free);
            parsed = 0;
            {
                SourcePrefetch ahead(fd, 0, text.size(), nullptr, SourcePrefetch::read_ahead(), arena);
                PrefetchedLine line;
                for (std::uint64_t at = 0; at < text.size(); at += line.len + 1) {
                    ahead.line_at(at, line);
                    ASSERT_TRUE(line.terminated);
                    if (std::find(long_at.begin(), long_at.end(), at) == long_at.end()) continue;
                    EXPECT_EQ(line.len, text.find('\n', at) - at);
                    if (line.parse != nullptr && line.parse->event != nullptr) ++parsed;
                }
            }
            EXPECT_EQ(arena->usage().live, 0u);
            EXPECT_TRUE(loans_repaid(*arena)) << "every loan is repaid";
        }
        EXPECT_EQ(parsed, long_at.size()) << free;
    }
    ::close(fd);
}

// Over checkpoints that another query left, a new query reads its sources ahead (they are
// scanned from their starts), with what a plain run finds; the query repeated resumes its
// checkpoints and reads none ahead.
TEST(ScanPrefetch, ANewQueryOverCheckpointsReadsItsSourcesAhead) {
    TempDir d;
    std::vector<std::string> paths;
    for (int f = 0; f < 6; ++f) {
        std::string text;
        for (int i = 0; i < 60; ++i)
            text += user_line(i, std::string(900, 'z') + (i % 7 == f ? " needle" : "") + (i % 11 == f ? " other" : ""));
        paths.push_back(write_file(d.path / ("s" + std::to_string(f) + ".jsonl"), text));
    }
    const auto run = [&](const std::string& dir, const char* pattern, bool ahead, std::size_t& most_ahead) {
        scan_index::CheckpointStore store;
        store.dir = dir;
        store.producer = "test 1 0.0";
        ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
        GrepOptions o;
        auto q = compile_grep_patterns(patterns_of({pattern}), o, b, b.cancel).value();
        GrepScanEnv env{&q, &store, false, nullptr};
        env.read_ahead = ahead;
        std::vector<std::size_t> found;
        most_ahead = 0;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            RecordingSink sink;
            env.sink = &sink;
            prefetch_sources_ahead(env, b, paths, i);
            most_ahead = std::max(most_ahead, env.next_sources.size());
            EXPECT_TRUE(run_grep_scan(env, b, paths[i]).ok());
            found.push_back(sink.seen.size());
        }
        return found;
    };
    std::size_t most = 0;
    std::vector<std::vector<std::size_t>> hits;
    for (bool ahead : {false, true}) {
        const std::string dir = (d.path / (ahead ? "ahead" : "plain")).string();
        run(dir, "needle", ahead, most);
        hits.push_back(run(dir, "other", ahead, most));
        if (ahead) {
            EXPECT_GT(most, 0u);
        }
        EXPECT_EQ(run(dir, "other", ahead, most), hits.back());
        EXPECT_EQ(most, 0u);
    }
    EXPECT_EQ(hits[0], hits[1]);
    EXPECT_GT(hits[1][0], 0u);
}

TEST(ScanDiscovery, NewestFirstTiesByPathAndNamedPathsAgainstSources) {
    std::vector<DiscoveredSource> s = {{"/r/b.jsonl", 5}, {"/r/a.jsonl", 5}, {"/r/a", 5}, {"/r/z", 9}};
    order_discovered_sources(s);
    EXPECT_EQ(s[0].path, "/r/z");
    EXPECT_EQ(s[1].path, "/r/a");
    EXPECT_EQ(s[2].path, "/r/a.jsonl");
    EXPECT_EQ(s[3].path, "/r/b.jsonl");
    status::Limits l = big_limits();
    l.max_sources = 2;
    ScanBudget b(l, status::kNoDeadline, nullptr);
    FileSystemDiscoverer fsd;
    ScanSourceSelection sel;
    sel.paths = {"a", "b"};
    EXPECT_EQ(discover_scan_sources(b, sel, fsd).value().total, 2u);
    sel.paths.push_back("c");
    EXPECT_EQ(discover_scan_sources(b, sel, fsd).error().message, "source budget exhausted");
    EXPECT_EQ(b.stop_reason, ScanStopReason::sources);
}

TEST(ScanDiscovery, ProjectFilterAndTheCut) {
    TempDir d;
    for (int p = 0; p < 2; ++p) {
        fs::create_directories(d.path / ("proj" + std::to_string(p)));
        for (int i = 0; i < 3; ++i)
            write_file(d.path / ("proj" + std::to_string(p)) / ("0000000" + std::to_string(i) + ".jsonl"), user_line(0, "x"));
    }
    ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
    FileSystemDiscoverer fsd;
    ScanSourceSelection sel;
    sel.root = d.path.string();
    sel.limit = 2;
    const auto all = discover_scan_sources(b, sel, fsd).value();
    EXPECT_EQ(all.total, 6u);
    EXPECT_EQ(all.paths.size(), 2u);
    sel.project = "proj1";
    sel.all = true;
    const auto one = discover_scan_sources(b, sel, fsd).value();
    EXPECT_EQ(one.total, 3u);
    for (const auto& p : one.paths) EXPECT_NE(p.find("proj1"), std::string::npos);
    sel.project = "nothing";
    EXPECT_EQ(discover_scan_sources(b, sel, fsd).value().total, 0u);
}


// A line of many MB has its quadgrams worked out in parts on the pool: the list, the number
// of positions and the digest are what one pass over the record's texts gives, whichever
// thread asks (the scan's, or a pool thread parsing ahead).
TEST(ScanIndexLine, ALongLineWorkedOutInPartsEqualsOnePass) {
    std::mt19937_64 rng(106);
    std::string text;
    for (std::size_t i = 0; i < 1'700'000; ++i)
        text.push_back(rng() % 40 == 0 ? '\n' : static_cast<char>('a' + rng() % 9));
    std::string content;
    support::write_json_string_plain(content, text, true);
    std::string line = R"({"type":"user","uuid":"u1","sessionId":"s","timestamp":"2025-01-01T00:00:00Z",)"
                       R"("message":{"role":"user","content":[{"type":"text","text":)" + content +
                       R"(},{"type":"text","text":"tail words"}]}})";
    const std::size_t len = line.size();
    line.append(64, '\0');
    const std::string_view bytes(line.data(), len);
    const LineParse parsed = parse_line_bytes(bytes, 64);
    ASSERT_TRUE(parsed.event);
    const auto check = [&] {
        std::vector<TextSpan> texts;
        const IndexedLine got = indexed_line(*parsed.event, bytes, texts);
        std::vector<std::uint32_t> expected;
        std::unordered_set<std::uint32_t> met;
        std::uint64_t positions = 0;
        for (const TextSpan& t : texts) {
            const std::string_view piece = std::string_view(got.encoded).substr(t.at, t.len);
            scan_index::text_quadgrams(std::span(&piece, 1), [&](std::uint32_t q) {
                ++positions;
                if (met.insert(q).second) expected.push_back(q);
            });
        }
        EXPECT_EQ(got.quadgrams, expected);
        EXPECT_EQ(got.quadgram_positions, positions);
        EXPECT_EQ(got.digest, scan_checkpoint::sip13_digest(bytes));
    };
    check();
    scan_pool()->run(check);
}

}  // namespace
}  // namespace scan_test
}  // namespace rz::core::scan
