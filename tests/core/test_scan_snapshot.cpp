// Grep over snapshots acquired through an in-process owner: the windows and flags handed to
// the printer agree with the streaming path over the same file, the event budget is checked
// before any event is searched, a hit that cannot fit the output is refused before it is
// rendered, and the staging lists grow by doubling from a floor.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/scan/engine/client.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/snapshot_grep.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "tests/core/json_fixture.hpp"

namespace rz::core::scan {
namespace scan_snapshot_test {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kBig = 1ull << 40;

status::Limits big_limits() { return status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}; }

// The text goes into the JSON unescaped, so callers must pass none that needs escaping. The number
// in the uuid equals the event's ordinal when lines are written from 0 up.
std::string user_line(std::uint64_t i, std::string_view text) {
    return "{\"type\":\"user\",\"uuid\":\"u" + std::to_string(i) +
           "\",\"sessionId\":\"s\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"message\":{\"role\":\"user\",\"content\":\"" +
           std::string(text) + "\"}}\n";
}

// A comparable copy of what the printer is told about one event, so that two runs can be compared
// as whole lists, order included.
struct Seen {
    std::uint64_t ordinal;
    // False for an event shown only as context around a hit.
    bool hit;
    bool opens;
    bool first;
    bool operator==(const Seen&) const = default;
};

class Recording final : public HitSink {
public:
    std::vector<Seen> seen;
    // Copies plain values out of the render request, so nothing in seen depends on it after the
    // call. It always succeeds, so an error seen by a test comes from the scan and not from the
    // sink.
    Result<Unit> render_grep_hit(const HitRender& h, ScanBudget&, const CancellationToken&) override {
        seen.push_back({h.ordinal, h.pattern_ids->has_value(), h.opens_window, h.first_in_source});
        return Unit{};
    }
};

class SnapshotGrepTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/rz-scan-snapshot-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto opened = snapshot_service::open_snapshot_service(value::Value::object({}));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
    }
    void TearDown() override {
        // The owner goes first, so the service is released before the files it was reading are
        // deleted. The error_code overload keeps a failed removal from throwing.
        owner_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Writes n events with ordinals 0 to n - 1; the ordinals in hits carry the searched word and
    // the others do not contain it.
    std::string transcript(const std::string& name, std::uint64_t n, const std::vector<std::uint64_t>& hits) {
        std::string text;
        for (std::uint64_t i = 0; i < n; ++i)
            text += user_line(i, std::find(hits.begin(), hits.end(), i) != hits.end() ? "needle here" : "plain");
        const std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Compiles against the budget that the scan will then use. The check is an EXPECT because a
    // fatal assertion cannot be used in a function that returns a value.
    GrepQuery query(ScanBudget& budget, std::uint64_t context, std::optional<std::uint64_t> max = std::nullopt) {
        GrepOptions options;
        options.context = context;
        auto q = compile_grep_patterns({GrepPattern{0, "needle", max}}, options, budget, budget.cancel);
        EXPECT_TRUE(q.ok());
        return std::move(q).value();
    }

    // The file through the owner, and through the streaming path for comparison.
    Result<std::vector<Seen>> acquired(const std::string& path, std::uint64_t context,
                                               status::Limits limits = big_limits()) {
        ScanBudget budget = make_cli_scan_claimant(owner_, limits, status::kNoDeadline, nullptr);
        GrepQuery q = query(budget, context);
        ScanClient client(owner_, budget);
        Recording sink;
        // A failed scan returns its error here, and the events recorded up to then are dropped.
        RZ_TRY(grep_acquired_source(client, sink, q, path));
        return sink.seen;
    }
    std::vector<Seen> streamed(const std::string& path, std::uint64_t context) {
        ScanBudget budget(big_limits(), status::kNoDeadline, nullptr);
        GrepQuery q = query(budget, context);
        Recording sink;
        // No client is set, which makes run_grep_scan read the file itself instead of going
        // through an owner.
        GrepScanEnv env{&q, nullptr, false, &sink};
        EXPECT_TRUE(run_grep_scan(env, budget, path).ok());
        return sink.seen;
    }

    std::string dir_;
    snapshot_service::OwnerHandle owner_;
};

// Windows that overlap merge and are cut at the ends of the file. With context 2, hits 3 and 5
// span 1 to 5 and 3 to 7, shown once as 1 to 7; hits 1 and 9 give 0 to 3 and 7 to 9.
TEST_F(SnapshotGrepTest, WindowsAndFlagsAgreeWithTheStreamingPath) {
    struct Case {
        std::uint64_t context;
        std::vector<std::uint64_t> hits;
        std::vector<std::uint64_t> shown;
    };
    const std::vector<Case> cases = {
        {2, {3, 5}, {1, 2, 3, 4, 5, 6, 7}},
        {2, {1, 9}, {0, 1, 2, 3, 7, 8, 9}},
        {0, {4, 5, 8}, {4, 5, 8}},
        {1, {}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new name for each case, so no case can be served a snapshot of an earlier file.
        const std::string path = transcript("t" + std::to_string(n++), 10, c.hits);
        auto got = acquired(path, c.context);
        ASSERT_TRUE(got.ok()) << got.error().message;
        std::vector<std::uint64_t> shown;
        for (const auto& s : *got) shown.push_back(s.ordinal);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(*got, streamed(path, c.context));
        for (std::size_t i = 0; i < got->size(); ++i) {
            const auto& s = (*got)[i];
            EXPECT_EQ(s.first, i == 0);
            EXPECT_EQ(s.hit, std::find(c.hits.begin(), c.hits.end(), s.ordinal) != c.hits.end());
            // A window opens at the first event shown and after each gap: for hits 4, 5 and 8
            // without context, 4 and 8 open one and 5 does not.
            EXPECT_EQ(s.opens, i == 0 || (*got)[i - 1].ordinal + 1 != s.ordinal);
        }
    }
}

TEST_F(SnapshotGrepTest, BudgetsStopBeforeTheWorkTheyWouldNotCover) {
    const std::string path = transcript("t", 10, {4});
    // Fewer events left than the snapshot holds: nothing is searched (the owner, given
    // what remains, refuses the preparation itself).
    status::Limits few = big_limits();
    // One fewer than the ten events in the file.
    few.max_events = 9;
    auto events = acquired(path, 0, few);
    ASSERT_FALSE(events.ok());
    // An output budget below the render estimate refuses the hit before it is printed.
    status::Limits narrow = big_limits();
    // The matching line is itself under 200 bytes, so it is the estimate, not the real text, that
    // exceeds this.
    narrow.max_output_bytes = 4'000;
    auto output = acquired(path, 0, narrow);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error().message, "event render exceeds remaining output budget");
    EXPECT_EQ(output.error().kind, ErrorKind::output_limit);
}

// An acquire that takes several calls is resumed until its lease is in; the intermediate
// "loading" replies, which all name the one reservation, are given back only then, so
// nothing they filed is left with the owner.
TEST_F(SnapshotGrepTest, AResumedAcquireGivesItsLoadingRepliesBackAtTheEnd) {
    // The 300 lines written below are over 100 bytes each, more than 30,000 in all, so steps of
    // 4,096 bytes cannot cover them in one call.
    auto opened = snapshot_service::open_snapshot_service(test::json(R"({"max_read_bytes_per_step":4096})"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    // Replaces the owner from SetUp. This has to come before the budget and the client, which are
    // both made from owner_.
    owner_ = std::move(opened).value();
    const std::string path = transcript("long", 300, {7, 250});
    ScanBudget budget = make_cli_scan_claimant(owner_, big_limits(), status::kNoDeadline, nullptr);
    GrepQuery q = query(budget, 0);
    {
        // The client lives in its own block so that it is gone before the leases are counted.
        ScanClient client(owner_, budget);
        Recording sink;
        ASSERT_TRUE(grep_acquired_source(client, sink, q, path).ok());
        // Shows that the acquire really was resumed; with a single reply the lease check below
        // would prove nothing about loading replies.
        EXPECT_GT(client.request_counter, 2u);
        EXPECT_EQ(sink.seen.size(), 2u);
    }
    EXPECT_EQ(snapshot_service::lock_snapshot_state(*owner_)->exposed_leases.size(), 0u);
}

TEST_F(SnapshotGrepTest, AnErrorScanOfTheDriverGoesThroughTheOwner) {
    const std::string path = transcript("t", 6, {2});
    ScanBudget budget = make_cli_scan_claimant(owner_, big_limits(), status::kNoDeadline, nullptr);
    GrepOptions options;
    // This query needs a client: the first run below has none and is refused, and the same env
    // succeeds once one is set.
    options.with_result = true;
    auto q = compile_grep_patterns({GrepPattern{0, "needle", std::nullopt}}, options, budget, budget.cancel).value();
    Recording sink;
    GrepScanEnv env{&q, nullptr, false, &sink};
    EXPECT_EQ(run_grep_scan(env, budget, path).error().kind, ErrorKind::invalid_request);
    ScanClient client(owner_, budget);
    env.client = &client;
    ASSERT_TRUE(run_grep_scan(env, budget, path).ok());
    // Exactly one entry, so the refused run printed nothing.
    EXPECT_EQ(sink.seen, (std::vector<Seen>{{2, true, true, true}}));
    // All six events are reserved, and reserved once, so the refused run left no charge behind.
    EXPECT_EQ(budget.counts.preparation_reserved_events, 6u);
    EXPECT_GE(client.request_counter, 1u);
}

// The new capacity is twice the larger of 4 and the old one: 3 and 0 both give 8, and 10 gives 20.
TEST(SnapshotGrepStaging, ListsGrowByDoublingFromAFloorOfFour) {
    ScanBudget budget(big_limits(), status::kNoDeadline, nullptr);
    for (auto [length, grown] : std::vector<std::pair<std::size_t, std::size_t>>{{3, 8}, {10, 20}, {0, 8}}) {
        std::vector<EventRange> list;
        list.reserve(length);
        list.resize(length);
        // Growth happens only when the list is full, so the capacity must equal the length. The
        // standard does not promise that shrinking achieves this, hence the assertion that
        // follows.
        list.shrink_to_fit();
        ASSERT_EQ(list.capacity(), length);
        StagingReservation held;
        ASSERT_TRUE(grow_event_staging(list, held, budget, budget.cancel).ok());
        EXPECT_EQ(list.capacity(), grown) << length;
        // The reservation covers the whole new capacity, not just the added part.
        EXPECT_EQ(held.bytes(), grown * sizeof(EventRange));
        // With room left nothing changes.
        ASSERT_TRUE(grow_event_staging(list, held, budget, budget.cancel).ok());
        EXPECT_EQ(list.capacity(), grown);
    }
    std::vector<SnapshotHitEntry> hits;
    StagingReservation held;
    ASSERT_TRUE(grow_hit_staging(hits, held, budget, budget.cancel).ok());
    EXPECT_EQ(held.bytes(), 8 * sizeof(SnapshotHitEntry));
    // A staging refusal leaves the list as it was.
    status::Limits tiny = big_limits();
    ScanBudget cancelled(tiny, status::kNoDeadline, nullptr);
    // The limits are as wide as above; it is the raised cancel flag that makes the growth fail.
    cancelled.cancel->store(1);
    std::vector<EventRange> full;
    StagingReservation none;
    EXPECT_FALSE(grow_event_staging(full, none, cancelled, cancelled.cancel).ok());
    EXPECT_EQ(full.capacity(), 0u);
    EXPECT_EQ(none.bytes(), 0u);
}

// The blocks are default-constructed and alike, so only their addresses tell which one was kept.
// Three results under two ids leave two entries, with "a" pointing at the second block.
TEST(SnapshotGrepStaging, TheLaterResultOfAToolUseIdWins) {
    model::ToolResultBlock first, second, other;
    const std::vector<std::pair<std::string_view, ToolResultAt>> results = {
        {"a", {&first, std::nullopt}}, {"b", {&other, std::nullopt}}, {"a", {&second, std::nullopt}}};
    const auto by_id = index_tool_results_by_id(results);
    EXPECT_EQ(by_id.size(), 2u);
    EXPECT_EQ(by_id.at("a").block, &second);
    EXPECT_EQ(by_id.at("b").block, &other);
}

}  // namespace
}  // namespace scan_snapshot_test
}  // namespace rz::core::scan
