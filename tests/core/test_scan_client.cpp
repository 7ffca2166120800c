// The scan's client of an in-process owner: request ids, the usage it charges and the
// limits that stop it, failure replies read as errors, and discovery through the owner's
// pages checked against std::filesystem, with everything handed back to the owner at the
// end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/scan/engine/ahead_scan.hpp"
#include "core/scan/engine/client.hpp"
#include "core/scan/engine/discovery.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/snapshot/budget/errors.hpp"
#include "core/snapshot/service/owner/context.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "tests/core/json_fixture.hpp"

namespace rz::core::scan {
namespace scan_client_test {
namespace {

namespace fs = std::filesystem;
using test::json;

status::Limits wide_limits() {
    const std::uint64_t big = std::uint64_t{1} << 40;
    return status::Limits{big, big, big, big, big, big, big};
}

class ScanClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rz-scan-client-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        cwd_ = fs::current_path();
        if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
        ::setenv("TMPDIR", dir_.c_str(), 1);
        auto opened = snapshot_service::open_snapshot_service(value::Value::object({}));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
        idle_bytes_ = accounted();
    }
    void TearDown() override {
        owner_.reset();
        fs::current_path(cwd_);
        if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Parked discoveries and checkpoints left in the owner. (The record of a page whose
    // cursor was resumed stays filed until it expires; that is the owner's to collect.)
    std::uint64_t accounted() {
        auto state = snapshot_service::lock_snapshot_state(*owner_);
        return state->discovery.cursors.size() + state->discovery.checkpoints.size();
    }

    // Sessions in project folders and sub-agent folders, with distinct times.
    std::vector<std::string> make_tree(const fs::path& root, int projects, int sessions) {
        std::vector<std::string> out;
        for (int p = 0; p < projects; ++p) {
            for (int s = 0; s < sessions; ++s) {
                const fs::path f = root / ("proj-" + std::to_string(p)) /
                                   (s % 3 ? "s" + std::to_string(s) + ".jsonl"
                                          : "sub" + std::to_string(s) + "/subagents/agent-" + std::to_string(s) + ".jsonl");
                fs::create_directories(f.parent_path());
                std::ofstream(f) << "{}\n";
                fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::seconds(out.size() * 10 + 10));
                out.push_back(f.string());
            }
            std::ofstream(root / ("proj-" + std::to_string(p)) / "notes.txt") << "x";
        }
        return out;
    }

    std::string dir_;
    fs::path cwd_;
    std::optional<std::string> old_tmpdir_;
    snapshot_service::OwnerHandle owner_;
    std::uint64_t idle_bytes_ = 0;
};

// The scan's staging is admitted by its owner in round capacities, kept while the scan runs
// and given back when the last reservation and the budget are gone.
TEST_F(ScanClientTest, StagingIsChargedToTheOwnerUntilTheScanEnds) {
    const auto admitted = [&] { return snapshot_service::lock_snapshot_state(*owner_)->admitted_request_bytes; };
    const std::uint64_t before = admitted();
    {
        ScanBudget b = make_cli_scan_claimant(owner_, wide_limits(), status::kNoDeadline, nullptr);
        auto first = reserve_staging_bytes(b, 10'000, b.cancel);
        ASSERT_TRUE(first.ok());
        EXPECT_EQ(admitted(), before + 16'384);
        auto second = reserve_staging_bytes(b, 6'000, b.cancel);
        ASSERT_TRUE(second.ok());
        EXPECT_EQ(b.counts.staging_admissions, 1u);  // still within the capacity
        auto third = reserve_staging_bytes(b, 1'000, b.cancel);
        EXPECT_EQ(admitted(), before + 32'768);
        EXPECT_EQ(b.counts.staging_peak_reserved_bytes, 32'768u);
        EXPECT_EQ(b.counts.staging_admissions, 2u);
    }
    EXPECT_EQ(admitted(), before);
    // An owner that cannot admit the staging refuses it, and nothing is held.
    auto small = snapshot_service::open_snapshot_service(
        json(R"({"max_retained_bytes":1048576,"reserved_hook_accounted_bytes":0})"));
    ASSERT_TRUE(small.ok()) << small.error().message;
    ScanBudget b = make_cli_scan_claimant(small.value(), wide_limits(), status::kNoDeadline, nullptr);
    auto refused = reserve_staging_bytes(b, 4'194'304, b.cancel);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::retained_limit);
    EXPECT_EQ(b.arena->usage().live, 0u);
    EXPECT_TRUE(reserve_staging_bytes(b, 1'000, b.cancel).ok());
}

// An owner of 64 MiB, a run's claimant on it and the staging its scans ahead share.
class ScanAheadStaging : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = snapshot_service::open_snapshot_service(
            json(R"({"max_retained_bytes":67108864,"reserved_hook_accounted_bytes":0})"));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        owner = std::move(opened).value();
        run.emplace(make_cli_scan_claimant(owner, wide_limits(), status::kNoDeadline, nullptr));
        staging = std::make_shared<AheadStaging>(run->owner, run->context);
    }
    snapshot_service::OwnerHandle owner;
    std::optional<ScanBudget> run;
    std::shared_ptr<AheadStaging> staging;
};

// While the run's growth is held, it waits for the scans ahead to give room back by
// themselves: it learns of room given back, and waits for nothing when no scan runs, when
// every scan running waits for room itself, or past its patience.
TEST_F(ScanAheadStaging, TheRunWaitsForRoomGivenBackOnlyWhileAScanCanGiveIt) {
    using namespace std::chrono_literals;
    ScanBudget& run = *this->run;
    EXPECT_FALSE(staging->await_give_back(10s, run.cancel, status::kNoDeadline));  // none runs

    auto first = staging->make_arena(staging, 1, run.cancel, status::kNoDeadline);
    staging->started(1);
    ASSERT_TRUE(first.arena->reserve(4u << 20).ok());
    EXPECT_EQ(staging->taken(), 4u << 20);
    {
        auto hold = staging->hold_run_growth();
        // A scan that neither gives back nor waits: the run waits its patience, no longer.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(staging->await_give_back(30ms, run.cancel, status::kNoDeadline));
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
        // Its room given back while the run waits.
        std::thread ends([&] {
            std::this_thread::sleep_for(20ms);
            staging->keep(*first.grant, 0);
        });
        EXPECT_TRUE(staging->await_give_back(10s, run.cancel, status::kNoDeadline));
        ends.join();
        EXPECT_EQ(staging->taken(), 0u);
    }
    staging->ended(1);

    auto second = staging->make_arena(staging, 2, run.cancel, status::kNoDeadline);
    staging->started(2);
    ASSERT_TRUE(second.arena->reserve(1u << 20).ok());
    std::atomic<bool> grown{false};
    std::thread grows;
    {
        auto hold = staging->hold_run_growth();
        grows = std::thread([&] {
            grown = second.arena->reserve(8u << 20).ok();
        });
        // The only scan running waits for the run's growth: nothing comes back by waiting.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(staging->await_give_back(10s, run.cancel, status::kNoDeadline));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_FALSE(grown.load());
    }
    grows.join();
    EXPECT_TRUE(grown.load());  // granted once the run's hold ends
    staging->ended(2);
}

// A scan ahead refused room waits while another scan runs, and is granted once room is
// given back; once every running scan waits, the latest of them is refused, also when an
// earlier one is the last to start waiting, or when a scan's end leaves only waiting ones.
TEST_F(ScanAheadStaging, AWaitingScanIsGrantedRoomGivenBackAndTheLatestIsRefusedWhenAllWait) {
    using namespace std::chrono_literals;
    ScanBudget& run = *this->run;
    const auto scan = [&](std::size_t position) {
        auto made = staging->make_arena(staging, position, run.cancel, status::kNoDeadline);
        staging->started(position);
        return made;
    };
    const auto grow_in_thread = [](AheadStaging::Arena& a, std::uint64_t bytes, std::atomic<int>& out) {
        return std::thread([&a, bytes, &out] { out = a.arena->reserve(bytes).ok() ? 1 : 0; });
    };
    auto first = scan(1), second = scan(2);
    ASSERT_TRUE(first.arena->reserve(32u << 20).ok());
    std::atomic<int> second_grown{-1};
    std::thread grows = grow_in_thread(second, 33u << 20, second_grown);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(second_grown.load(), -1);  // waits while the first runs
    staging->keep(*first.grant, 0);
    grows.join();
    EXPECT_EQ(second_grown.load(), 1);
    staging->ended(1);

    auto third = scan(3);
    std::atomic<int> third_grown{-1};
    std::thread third_grows = grow_in_thread(third, 40u << 20, third_grown);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(third_grown.load(), -1);  // waits while the second runs
    std::atomic<int> second_more{-1};
    std::thread second_grows = grow_in_thread(second, 64u << 20, second_more);
    third_grows.join();
    EXPECT_EQ(third_grown.load(), 0);  // the latest, refused once the second waits too
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(second_more.load(), -1);  // the third still runs
    staging->ended(3);
    second_grows.join();
    EXPECT_EQ(second_more.load(), 0);  // now the latest of running scans that all wait
    staging->ended(2);
}

// When the room under the cap lies between what a growth needs and its round target, the
// owner grants exactly the room; past it, the growth is refused and nothing changes.
TEST_F(ScanClientTest, AGrowthBetweenNeedAndTargetIsGrantedExactlyTheRoom) {
    auto opened = snapshot_service::open_snapshot_service(
        json(R"({"max_retained_bytes":1048576,"reserved_hook_accounted_bytes":0})"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    const auto& owner = opened.value();
    const auto retained = [&] {
        auto state = snapshot_service::lock_snapshot_state(*owner);
        return snapshot_service::owner_gauges(*state).retained_total_accounted_bytes;
    };
    ScanBudget b = make_cli_scan_claimant(owner, wide_limits(), status::kNoDeadline, nullptr);
    const std::uint64_t room = 1'048'576 - retained();
    ASSERT_LT(room, 1'048'576u);
    ASSERT_GT(room, 600'000u);
    auto held = reserve_staging_bytes(b, 600'000, b.cancel);
    ASSERT_TRUE(held.ok()) << held.error().message;
    EXPECT_EQ(b.counts.staging_peak_reserved_bytes, room);
    EXPECT_EQ(b.counts.staging_admissions, 1u);
    EXPECT_EQ(retained(), 1'048'576u);
    auto more = reserve_staging_bytes(b, room - 600'000, b.cancel);
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(b.counts.staging_admissions, 1u);
    auto refused = reserve_staging_bytes(b, 1, b.cancel);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "accounted storage admission exhausted");
    EXPECT_EQ(b.arena->usage(), (ArenaUsage{room, room, room, 1}));
}

// Patterns are compiled under the registry of the caller context's generation, as the
// owner has it; a generation the owner does not know is refused.
TEST_F(ScanClientTest, PatternsAreCompiledUnderTheContextsRegistryGeneration) {
    ScanBudget b = make_cli_scan_claimant(owner_, wide_limits(), status::kNoDeadline, nullptr);
    GrepOptions o;
    o.tool = "Bash";
    auto q = compile_grep_patterns({GrepPattern{0, "x", std::nullopt}}, o, b, b.cancel);
    ASSERT_TRUE(q.ok()) << q.error().message;
    const auto expected = snapshot_service::check_registry_generation(*owner_, b.context);
    ASSERT_TRUE(expected.ok());
    EXPECT_EQ(q->registry, expected.value());
    std::vector<value::Member> m;
    for (const value::Member& member : b.context.members())
        m.emplace_back(member.key(), member.key() == "registry_generation" ? value::Value::string("elsewhere")
                                                                          : member.value());
    b.context = value::Value::object(std::move(m));
    auto refused = compile_grep_patterns({GrepPattern{0, "x", std::nullopt}}, GrepOptions{}, b, b.cancel);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (Error{"tool registry generation is not registered with this owner",
                                              ErrorKind::invalid_request}));
}

TEST_F(ScanClientTest, ContextIdsAndTheLivenessCheck) {
    ScanBudget a = make_cli_scan_claimant(owner_, wide_limits(), status::kNoDeadline, nullptr);
    ScanBudget b = make_cli_scan_claimant(owner_, wide_limits(), status::kNoDeadline, nullptr);
    const std::string claimant_a(a.context.find("claimant")->as_string());
    const std::string claimant_b(b.context.find("claimant")->as_string());
    const std::string prefix = "cli-scan-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(claimant_a.starts_with(prefix));
    EXPECT_EQ(std::stoull(claimant_b.substr(prefix.size())), std::stoull(claimant_a.substr(prefix.size())) + 1);
    EXPECT_EQ(a.context.find("admission")->as_string(), "background");
    EXPECT_EQ(a.context.find("authority")->find("effective_uid")->as_string(), std::to_string(::geteuid()));
    EXPECT_EQ(a.context.find("registry_generation")->as_string(), owner_->default_registry_generation);

    ScanClient client(owner_, a);
    const snapshot_service::ResumeRequest resume("", "no-such-cursor");
    a.cancel->store(1);
    auto refused = exchange_scan_request(client, resume, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "request cancelled");
    EXPECT_EQ(client.request_counter, 0u);
    a.cancel->store(0);
    // The owner's answer comes back as a reply (here a refusal) under the scan's next id.
    auto reply = exchange_scan_request(client, resume, std::nullopt);
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply->envelope.find("id")->as_string(), "scan-1");
    EXPECT_EQ(reply->status, "stale_cursor");
    EXPECT_EQ(reply->reason, "cursor expired or belongs to another owner");
    EXPECT_FALSE(client.pending_response.has_value());
}

// A scan that ends holding a reply gives it back as the client ends; with the state lock
// poisoned that fails, and the failure stays inside the destructor instead of ending the
// process.
TEST_F(ScanClientTest, EndingWithAHeldReplyUnderAPoisonedLockRaisesNothing) {
    ScanBudget budget = make_cli_scan_claimant(owner_, wide_limits(), status::kNoDeadline, nullptr);
    {
        ScanClient client(owner_, budget);
        client.pending_response = json(R"({"id":"scan-1","status":"incomplete","cursor":"c"})");
        try {
            auto state = snapshot_service::lock_snapshot_state(*owner_);
            throw std::runtime_error("fault while holding the state");
        } catch (const std::runtime_error&) {
        }
        ASSERT_TRUE(owner_->state.poisoned());
    }
    EXPECT_THROW((void)snapshot_service::lock_snapshot_state(*owner_), support::InvariantViolation);
}

TEST_F(ScanClientTest, RequestsCarryTheRemainingBudgetButNoOutputLimit) {
    ScanBudget budget = make_cli_scan_claimant(owner_, status::Limits{100, 50, 10, 10, 7, 20, 3}, 12345, nullptr);
    budget.counts.source_bytes = 20;
    budget.counts.discovery_entries = 5;
    ScanClient client(owner_, budget);
    const snapshot_budget::Limits limits = scan_request_limits(client);
    EXPECT_EQ(limits.deadline_unix_ms, 12345u);
    EXPECT_EQ(limits.max_read_bytes, 80u);
    EXPECT_EQ(limits.max_source_read_bytes, 30u);
    EXPECT_EQ(limits.max_output_bytes, ~std::uint64_t{0});
    EXPECT_EQ(limits.max_discovery_entries, 15u);
}

TEST(ScanReplies, FailureReplies) {
    struct Case {
        const char* status;
        const char* reason;  // null: the reply has none
        const char* message;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"stale_cursor", "x", "stale_cursor: x", ErrorKind::incomplete},
        {"deadline", "late", "late", ErrorKind::deadline},
        {"cancelled", "stop", "stop", ErrorKind::cancelled},
        {"output_limit", "big", "big", ErrorKind::output_limit},
        {"source_limit", "huge", "huge", ErrorKind::source_limit},
        {"incomplete", nullptr, "missing scan response data", ErrorKind::incomplete},
    };
    const auto served = [](const char* status, const char* reason) {
        snapshot_service::ServedReply reply;
        reply.status = status;
        if (reason != nullptr) reply.reason = std::string(reason);
        return reply;
    };
    for (const Case& c : cases) {
        const Error e = read_scan_response(served(c.status, c.reason));
        EXPECT_EQ(e.message, c.message) << c.status;
        EXPECT_EQ(e.kind, c.kind) << c.status;
    }
    // A reply carries no code: the service's source read stop is known again by its reason.
    EXPECT_TRUE(read_scan_response(served("incomplete", "source_read_limit")).has_code(snapshot_budget::kSourceReadLimit));
    EXPECT_FALSE(read_scan_response(served("source_limit", "source_read_limit")).has_code(snapshot_budget::kSourceReadLimit));
}

TEST(ScanDiscoveryTimes, SignedNanosecondTexts) {
    EXPECT_DOUBLE_EQ(parse_discovery_mtime("+5").value(), 5e-9);
    EXPECT_DOUBLE_EQ(parse_discovery_mtime("-1500000000").value(), -1.5);
    EXPECT_DOUBLE_EQ(parse_discovery_mtime("1700000000000000001").value(), 1700000000.000000001);
    EXPECT_TRUE(parse_discovery_mtime("-170141183460469231731687303715884105728").ok());
    for (const char* bad : {"", "+", "-", "1.5", " 1", "1 ", "+-1", "170141183460469231731687303715884105728", "1e9"})
        EXPECT_EQ(parse_discovery_mtime(bad).error().message, "invalid discovery timestamp") << bad;
}

TEST_F(ScanClientTest, OwnerPagesAgreeWithTheFileSystemAndAreHandedBack) {
    const fs::path root = fs::path(dir_) / "projects";
    const std::vector<std::string> files = make_tree(root, 3, 20);
    ASSERT_GT(files.size(), 40u);
    ScanBudget budget = make_cli_scan_claimant(owner_, wide_limits(), status::kNoDeadline, nullptr);
    std::uint64_t requests = 0;
    {
        ScanClient client(owner_, budget);
        OwnerDiscoverer discoverer(client);
        ScanSourceSelection sel;
        sel.root = root.string();
        sel.all = true;
        auto found = discover_scan_sources(budget, sel, discoverer);
        ASSERT_TRUE(found.ok()) << found.error().message;
        EXPECT_EQ(std::set<std::string>(found->paths.begin(), found->paths.end()),
                  std::set<std::string>(files.begin(), files.end()));
        EXPECT_EQ(found->paths.front(), files.front());  // the newest
        EXPECT_EQ(found->paths.back(), files.back());
        requests = client.request_counter;
        EXPECT_FALSE(client.pending_response.has_value());
    }
    EXPECT_GT(requests, 1u);  // more than one page
    EXPECT_GE(budget.counts.discovery_entries, files.size());
    EXPECT_EQ(accounted(), idle_bytes_);

    // A relative, non-canonical root text is kept in every path; a project narrows it.
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ScanBudget again = make_cli_scan_claimant(owner_, wide_limits(), status::kNoDeadline, nullptr);
    ScanClient client(owner_, again);
    OwnerDiscoverer discoverer(client);
    ScanSourceSelection sel;
    sel.root = "./projects/../projects";
    sel.project = "proj-1";
    sel.limit = 5;
    auto found = discover_scan_sources(again, sel, discoverer);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found->total, 20u);
    ASSERT_EQ(found->paths.size(), 5u);
    for (const auto& p : found->paths) EXPECT_TRUE(p.starts_with("./projects/../projects/proj-1/")) << p;
}

TEST_F(ScanClientTest, DiscoveryEntryBudgetStopsWithItsReason) {
    const fs::path root = fs::path(dir_) / "projects";
    make_tree(root, 2, 25);
    std::uint64_t examined = 0;
    {
        ScanBudget budget = make_cli_scan_claimant(owner_, wide_limits(), status::kNoDeadline, nullptr);
        ScanClient client(owner_, budget);
        OwnerDiscoverer discoverer(client);
        ScanSourceSelection sel;
        sel.root = root.string();
        ASSERT_TRUE(discover_scan_sources(budget, sel, discoverer).ok());
        examined = budget.counts.discovery_entries;
    }
    for (const std::uint64_t limit : {examined + 1, examined / 2}) {
        status::Limits limits = wide_limits();
        limits.max_discovery_entries = limit;
        ScanBudget budget = make_cli_scan_claimant(owner_, limits, status::kNoDeadline, nullptr);
        {
            ScanClient client(owner_, budget);
            OwnerDiscoverer discoverer(client);
            ScanSourceSelection sel;
            sel.root = root.string();
            auto found = discover_scan_sources(budget, sel, discoverer);
            if (limit > examined) {
                EXPECT_TRUE(found.ok()) << found.error().message;
            } else {
                ASSERT_FALSE(found.ok());
                EXPECT_EQ(found.error().message, "discovery entry budget exhausted");
                EXPECT_EQ(budget.stop_reason, ScanStopReason::discovery_entries);
            }
        }
        EXPECT_EQ(accounted(), idle_bytes_) << limit;
    }
}

}  // namespace
}  // namespace scan_client_test
}  // namespace rz::core::scan
