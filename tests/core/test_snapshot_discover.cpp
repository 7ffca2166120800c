// The operation "discover": pages over a generated tree checked against a walk of the
// same tree with std::filesystem, checkpoints that report only what changed, the page,
// step and cumulative bounds, parked discoveries and their release, and the accounting
// that goes back to where it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/jsonschema/validator.hpp"
#include "core/snapshot/protocol/snapshot_schemas.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/ops/discover.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/exposure.hpp"
#include "core/snapshot/service/ops/locate.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/status/liveness.hpp"
#include "core/value/size_estimate.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/support/hash.hpp"
#include "tests/core/json_fixture.hpp"

namespace snapshot_discover_test {
namespace {

namespace fs = std::filesystem;
using namespace rz::core;
using namespace rz::core::snapshot_service;
using status::ErrorKind;
using test::json;

// Written with the value library's own JSON writer, so quotes and backslashes in a path come out
// escaped and the result can be spliced into the request texts below without breaking them.
std::string json_text(std::string_view text) {
    std::string out;
    value::append_compact_json(value::Value::string(text), out);
    return out;
}

// Builds the caller identity sent with each request. Two contexts made here differ only in
// claimant and admission, so a test that swaps "alice" for "bob" shows that the claimant alone
// decides access. The generation "gen-1" must match the one the fixtures give their owner, and the
// uid is that of the running process, written as a string.
value::Value context_of(std::string_view claimant, std::string_view admission = "interactive") {
    return json(R"({"claimant":)" + json_text(claimant) + R"(,"registry_generation":"gen-1","admission":)" +
                json_text(admission) + R"(,"authority":{"effective_uid":")" + std::to_string(::geteuid()) +
                R"(","kind":"user"}})");
}

// The defaults lie far above what the small test trees hold, so a test that sets one field by
// designated initializer knows which bound ended its run.
struct Limits {
    std::uint64_t max_items = 1'000'000;
    std::uint64_t max_output_bytes = 100'000'000;
    std::uint64_t max_discovery_entries = 1'000'000;
    std::uint64_t max_sources = 1'000'000;
};

// The outcome of a single call with the number of directory entries that call examined. Both
// accessors go through result.value(), so a caller must have checked that the result is ok.
struct Call {
    status::Result<OperationResult> result;
    std::uint64_t examined = 0;

    // Goes through the encoded JSON rather than the typed records, so the tests see what a client
    // would. The entries are copied out because the encoded tree dies on return.
    std::vector<value::Value> entries() const {
        const value::Value tree = result.value().data.encode();
        const auto items = tree.find("entries")->as_array();
        return {items.begin(), items.end()};
    }
    // A null checkpoint in the reply becomes nullopt. The field must be present either way, since
    // the pointer from find is used unchecked.
    std::optional<std::string> checkpoint() const {
        const value::Value data = result.value().data.encode();
        const value::Value* c = data.find("checkpoint");
        return c->is_string() ? std::optional<std::string>(c->as_string()) : std::nullopt;
    }
};

// Shared ground of the discover and locate tests: a temporary tree, an owner and a cancellation
// flag. The owner pointer is empty until open_owner runs, so a test must call that before its
// first request. The tree may be built before or after, as the walk reads the disk at call time.
class DiscoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A mutable array, because mkdtemp writes the chosen name over the X characters.
        char tmpl[] = "/tmp/rz-discover-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Discover reports canonical paths and the tests compare them as strings. Where the
        // temporary directory is itself reached through a link, the uncanonical name would match
        // nothing.
        root_ = fs::canonical(tmpl).string();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        fs::remove_all(root_, ec);
    }

    // Small values here force the behaviour under test: events_per_step sets how many entries one
    // call may examine, items_per_page how many it may return, and max_leases how many discoveries
    // may be parked at once.
    void open_owner(std::uint64_t events_per_step = 4'096, std::uint64_t items_per_page = 256,
                    std::uint64_t max_leases = 256) {
        OwnerSettings settings;
        settings.max_events_per_step = events_per_step;
        settings.max_items_per_page = items_per_page;
        settings.max_leases = max_leases;
        // With no leases set aside for hooks, max_leases is the full number open to the
        // interactive callers of these tests: a value of 2 parks two discoveries and refuses the
        // third.
        settings.reserved_hook_leases = 0;
        std::array<std::uint8_t, 32> key{};
        key[0] = 7;
        owner_ = std::make_shared<SnapshotOwner>(settings, key, support::sha256_hex("epoch"), "gen-1",
                                                 snapshot_continuation_table());
    }

    // Appends, and creates missing parent directories. Writing to an existing file therefore grows
    // it, which is how the tests make a change that shows in the size: 3 bytes of "{}" and newline
    // followed by the 11 bytes of the "more" line give 14.
    static void write(const fs::path& path, std::string_view text) {
        fs::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }

    // Builds the request as text and parses it. The argument extra is pasted in after the last
    // field, so it must start with a comma, as in ,"preserve_aliases":true. The read and event
    // limits stay at 1 throughout, and the tests still expect hundreds of entries, so these do not
    // bound a discovery.
    value::Value request(const std::vector<std::string>& roots, std::optional<std::string> checkpoint = std::nullopt,
                         Limits limits = {}, std::string extra = "") const {
        std::string text = R"({"schema":"tc-transcript.snapshot/1","id":"r1","operation":"discover","roots":[)";
        for (std::size_t i = 0; i < roots.size(); ++i) text += (i ? "," : "") + json_text(roots[i]);
        text += R"(],"checkpoint":)" + (checkpoint ? json_text(*checkpoint) : std::string("null"));
        text += R"(,"limits":{"max_read_bytes":1,"max_source_read_bytes":1,"max_events":1,"max_items":)" +
                std::to_string(limits.max_items) + R"(,"max_output_bytes":)" + std::to_string(limits.max_output_bytes) +
                R"(,"max_discovery_entries":)" + std::to_string(limits.max_discovery_entries) +
                R"(,"max_sources":)" + std::to_string(limits.max_sources) + R"(},"deadline_unix_ms":)" +
                std::to_string(status::kNoDeadline) + extra + "}";
        return json(text);
    }

    // Uses new counters for each call, so examined is the cost of this step and not of the whole
    // discovery. The operation is looked up from the request itself, which lets the locate tests
    // send their requests through the same helper.
    Call discover(const value::Value& req, const value::Value& context) {
        snapshot_budget::OwnerCounters usage;
        auto result = dispatch_snapshot_operation(*owner_, req, context, cancel_, usage,
                                                  find_operation(req.find("operation")->as_string()), nullptr);
        return Call{std::move(result), usage.discovery_entries_examined};
    }
    Call resume(const std::string& token, const value::Value& context) {
        snapshot_budget::OwnerCounters usage;
        // There are two layers of outcome: an empty optional means that nothing is parked under
        // the token, while a present one holds either a page or an error such as a wrong claimant.
        std::optional<OperationOutcome> result = resume_discovery(*owner_, token, context, cancel_, usage);
        EXPECT_TRUE(result.has_value()) << "no parked discovery under the token";
        // EXPECT records the failure but does not return, so an error result is put in place of
        // the missing one and the caller's own checks of ok() stop it.
        if (!result) return Call{status::Error{"none", ErrorKind::stale_cursor}, 0};
        return Call{std::move(*result), usage.discovery_entries_examined};
    }

    // Every page of one discovery, first call to completion. Checks the page and step
    // bounds of each call on the way.
    struct Run {
        std::vector<value::Value> entries;
        std::optional<std::string> checkpoint;
        std::uint64_t calls = 0;
    };
    // Drives a discovery to its end and holds it to a contract on the way: a page with a cursor
    // gives the page-incomplete reason and no checkpoint, and the page without a cursor gives no
    // reason. Only that last page supplies the checkpoint of the run. After a failure the run
    // returned has no checkpoint, which is why callers assert that it is set.
    Run run_all(const value::Value& req, const value::Value& context, std::uint64_t page_bound,
                std::uint64_t step_bound) {
        Run run;
        Call call = discover(req, context);
        for (;;) {
            ++run.calls;
            EXPECT_TRUE(call.result.ok()) << call.result.error().message;
            // The expectation above does not leave the function, and reading the value of a failed
            // result below would be invalid, so the loop has to return here.
            if (!call.result.ok()) return run;
            EXPECT_LE(call.entries().size(), page_bound);
            EXPECT_LE(call.examined, step_bound);
            for (value::Value& e : call.entries()) run.entries.push_back(std::move(e));
            const OperationResult& r = call.result.value();
            if (!r.cursor) {
                EXPECT_FALSE(r.reason.has_value()) << *r.reason;
                run.checkpoint = call.checkpoint();
                return run;
            }
            EXPECT_EQ(*r.reason, kDiscoveryPageIncomplete);
            EXPECT_FALSE(call.checkpoint().has_value());
            // The token is read through r, which refers into call. That works because resume has
            // finished with it before the assignment replaces call; r must not be used after this
            // line.
            call = resume(*r.cursor, context);
        }
    }

    // A multiset keeps repeated paths, so comparing it with the expected paths also fails when a
    // file was reported twice, which a set would hide.
    static std::multiset<std::string> paths_of(const std::vector<value::Value>& entries, std::string_view state) {
        std::multiset<std::string> out;
        for (const value::Value& e : entries)
            if (e.find("state")->as_string() == state) out.insert(std::string(e.find("path")->as_string()));
        return out;
    }

    // The oracle: regular files (not links) named *.jsonl with a name that is not only the
    // extension, found by std::filesystem without following links.
    std::multiset<std::string> oracle() const {
        std::multiset<std::string> out;
        // Without the option to follow directory links, the iterator does not enter the link that
        // make_projects sets back to the root, so the walk ends.
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
            // The link test has to be made separately, because is_regular_file looks through a
            // link at its target and would accept a linked file.
            if (it->is_symlink() || !it->is_regular_file()) continue;
            const std::string name = it->path().filename().string();
            // The extension is 6 characters long, so a file named just ".jsonl" fails the length
            // test while "a.jsonl" with 7 passes.
            if (name.size() > 6 && name.ends_with(".jsonl")) out.insert(it->path().string());
        }
        return out;
    }

    // Checks that no request bytes are still charged and that the parked discoveries hold nothing,
    // both by the running total and by a count made afresh. Checkpoints are left out because a
    // finished discovery keeps one. The helper takes the state lock itself, so the tests end the
    // scope of their own lock before calling it.
    void expect_accounting_idle() {
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_EQ(state->admitted_request_bytes, 0u);
        EXPECT_EQ(state->discovery.cursors.total(), 0u);
        EXPECT_EQ(state->discovery.cursors.recount(), 0u);
    }

    std::string root_;
    OwnerHandle owner_;
    // One flag is passed to every call of a test. It stays 0 throughout, so no discovery or locate
    // here ends by cancellation.
    status::CancellationToken cancel_ = std::make_shared<std::atomic<std::uint8_t>>(0);
};

// A projects root: sessions in project directories, sub-agent files, other files and a
// directory link back up the tree.
void make_projects(const std::string& root, int projects, int sessions) {
    // Needs at least one project, since the link at the end is placed inside project-0. Sessions
    // whose number divides by 3 also get a sub-agent file: 25 sessions give numbers 0, 3 and so on
    // up to 24, which is 9 more files for each project.
    for (int p = 0; p < projects; ++p) {
        const fs::path dir = fs::path(root) / ("project-" + std::to_string(p));
        fs::create_directories(dir);
        for (int s = 0; s < sessions; ++s) {
            const std::string id = "s" + std::to_string(p) + "-" + std::to_string(s);
            // The stream is a temporary, so it is flushed and closed at the end of the statement
            // and the file has its full size before a test looks at it.
            std::ofstream(dir / (id + ".jsonl")) << "{}\n";
            if (s % 3 == 0) {
                fs::create_directories(dir / id / "subagents");
                std::ofstream(dir / id / "subagents" / ("agent-" + id + ".jsonl")) << "{}\n";
            }
        }
        // These four names each miss the extension rule in a different way: another extension,
        // upper case, nothing before the extension, and something after it. A walk that reports
        // one of them no longer equals the oracle.
        std::ofstream(dir / "notes.txt") << "x";
        std::ofstream(dir / "a.JSONL") << "x";
        std::ofstream(dir / ".jsonl") << "x";
        std::ofstream(dir / "b.jsonl.bak") << "x";
    }
    // A walk that follows directory links meets the root again through this one. It has to
    // recognise a directory it has already visited, or it would not end and would report files
    // repeatedly.
    fs::create_directory_symlink(root, fs::path(root) / "project-0" / "up");
}

// What the envelope writes of a page reads back by the reply's own table, as the scan's
// discovery client reads it: removed entries included, and a state it does not know fails.
TEST(DiscoveredReply, AWrittenPageReadsBackByItsTable) {
    // The second record holds quotes in its path and a negative time, the two values most likely
    // to be lost between writing and reading. The time travels as a string while the size is a
    // number.
    const DiscoveredData data{{},
                              {DiscoveryEntryRecord{"/r/a.jsonl", "1:2:0:3:4:5", EntryState::present, 3, "4", {}},
                               DiscoveryEntryRecord{"/r/\"b\".jsonl", "1:3:0:5:-6:7", EntryState::removed, 5, "-6", {}}},
                              std::string("tok")};
    const value::Value tree = encode_reply(data);
    EXPECT_EQ(tree, json(R"({"kind":"discovered","entries":[)"
                         R"({"path":"/r/a.jsonl","revision":"1:2:0:3:4:5","state":"present","size":3,"mtime_ns":"4"},)"
                         R"({"path":"/r/\"b\".jsonl","revision":"1:3:0:5:-6:7","state":"removed","size":5,"mtime_ns":"-6"}],)"
                         R"("checkpoint":"tok"})"));
    const auto back = codec::read_record_from_value(tree, kDiscoveredData);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->entries, data.entries);
    EXPECT_EQ(back->checkpoint, data.checkpoint);
    // The length of an entry is computed without writing it, so it must agree to the byte with the
    // text the writer produces, escapes included. The quoted path is the case where counting raw
    // characters would come out too short.
    for (const DiscoveryEntryRecord& entry : data.entries) {
        std::string text;
        value::append_compact_json(encode_discovery_entry(entry), text);
        EXPECT_EQ(discovery_entry_length(entry), text.size());
    }
    // The state "moved" is not one the table knows. The read must fail as a whole rather than
    // yield an entry with some default state.
    const auto odd = codec::read_record_from_value(
        json(R"({"kind":"discovered","entries":[{"path":"p","revision":"r","state":"moved","size":1,"mtime_ns":"0"}],)"
             R"("checkpoint":null})"),
        kDiscoveredData);
    EXPECT_FALSE(odd.ok());
}

TEST_F(DiscoverTest, PagesFindEveryTranscriptExactlyOnceWithinTheirBounds) {
    fs::create_directories(root_);
    make_projects(root_, 12, 25);
    open_owner(/*events_per_step=*/50);
    const value::Value alice = context_of("alice");
    const Run run = run_all(request({root_}), alice, 40, 50);
    // The tree holds 685 names below its root: 56 in each of 12 projects, the 12 project
    // directories and the link back. At 50 a step that cannot be done in ten calls, so the paging
    // is really exercised.
    EXPECT_GT(run.calls, 10u);
    ASSERT_TRUE(run.checkpoint.has_value());
    const std::multiset<std::string> want = oracle();
    // Checks the fixture before the oracle is trusted: 300 session files and 108 sub-agent files
    // make 408. Without it, an oracle and a discovery that both found nothing would agree.
    EXPECT_EQ(want.size(), 12u * 25u + 12u * 9u);
    EXPECT_EQ(paths_of(run.entries, "present"), want);
    EXPECT_TRUE(paths_of(run.entries, "removed").empty());
    for (const value::Value& e : run.entries) {
        struct stat st;
        ASSERT_EQ(::stat(std::string(e.find("path")->as_string()).c_str(), &st), 0);
        EXPECT_EQ(e.find("size")->as_u64(), static_cast<std::uint64_t>(st.st_size));
        // The revision begins with device, inode, a zero and the size, joined by colons. Only this
        // prefix is compared; the rest is left open.
        const std::string prefix = std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
                                   std::to_string(st.st_ino) + ":0:" + std::to_string(st.st_size) + ":";
        EXPECT_TRUE(std::string(e.find("revision")->as_string()).starts_with(prefix));
        // Members are read by position because the order of the fields in an entry is part of what
        // is checked, which find by name would not show.
        EXPECT_EQ(e.members()[0].key(), "path");
        EXPECT_EQ(e.members()[4].key(), "mtime_ns");
    }
    expect_accounting_idle();

    // The checkpoint holds the owner's bytes until it is released.
    std::uint64_t held = 0;
    {
        StateLock state = lock_snapshot_state(*owner_);
        held = state->discovery.checkpoints.total();
        // The running total must equal the sum taken again from the stored checkpoints, or later
        // releases would drift away from zero.
        EXPECT_EQ(held, state->discovery.checkpoints.recount());
    }
    EXPECT_GT(held, 0u);
    // Differs from the owner of the checkpoint in the claimant alone. The refusal must leave the
    // checkpoint in place, which the successful release by alice just after it proves.
    auto other = release_cursor(*owner_, *run.checkpoint, context_of("mallory"));
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, "cursor claimant differs");
    auto released = release_cursor(*owner_, *run.checkpoint, alice);
    ASSERT_TRUE(released.ok());
    // The result carries a flag besides success: true says that something was held under the token
    // and has been let go.
    EXPECT_TRUE(released.value());
    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_EQ(state->discovery.checkpoints.total(), 0u);
}

TEST_F(DiscoverTest, ACheckpointReportsOnlyWhatChangedAndAMendedLinkIsFound) {
    make_projects(root_, 3, 10);
    open_owner(/*events_per_step=*/30);
    const value::Value alice = context_of("alice");
    const Run first = run_all(request({root_}), alice, 40, 30);
    ASSERT_TRUE(first.checkpoint.has_value());

    const fs::path dir = fs::path(root_) / "project-1";
    std::set<std::string> touched;
    // Sessions 0, 4 and 7 are grown by appending, so their sizes go from 3 to 14 bytes and the
    // change does not depend on how fine the file times are.
    for (int s : {0, 4, 7}) {
        write(dir / ("s1-" + std::to_string(s) + ".jsonl"), "{\"more\":1}\n");
        touched.insert((dir / ("s1-" + std::to_string(s) + ".jsonl")).string());
    }
    write(dir / "new-a.jsonl", "{}\n");
    // Lies in directories that did not exist at the first discovery, so the second one must find
    // new levels of the tree and not just new files in known directories.
    write(dir / "deep" / "er" / "new-b.jsonl", "{}\n");
    touched.insert((dir / "new-a.jsonl").string());
    touched.insert((dir / "deep" / "er" / "new-b.jsonl").string());
    const std::string gone = (dir / "s1-9.jsonl").string();
    // Keeps what the first discovery said about the file that is about to go, as the disk can no
    // longer supply its revision, size or time afterwards.
    value::Value old_entry;
    for (const value::Value& e : first.entries)
        if (e.find("path")->as_string() == gone) old_entry = e;
    // Session 9 also has a sub-agent file, since 9 divides by 3. That file stays, so exactly one
    // removal is due.
    fs::remove(gone);
    // A dangling link fails the discovery with its reason; once its target appears, the
    // link is a source.
    const fs::path first_project = fs::path(root_) / "project-0";
    fs::create_symlink(first_project / "gone.jsonl", first_project / "dangling.jsonl");
    Call dangling = discover(request({root_}, first.checkpoint), alice);
    // The walk may reach the dangling link on a later page, so the discovery is carried on until
    // it fails or ends. The first page alone would decide nothing.
    while (dangling.result.ok() && dangling.result.value().cursor)
        dangling = resume(*dangling.result.value().cursor, alice);
    ASSERT_FALSE(dangling.result.ok());
    EXPECT_EQ(dangling.result.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(dangling.result.error().kind, ErrorKind::missing);
    write(first_project / "gone.jsonl", "{}\n");
    const std::set<std::string> mended = {(first_project / "gone.jsonl").string(),
                                          (first_project / "dangling.jsonl").string()};

    // Names the first checkpoint again although a failed discovery has already used it. A failure
    // must not consume the checkpoint or move it forward, or the changes seen before the failure
    // would be lost.
    const Run second = run_all(request({root_}, first.checkpoint), alice, 40, 30);
    ASSERT_TRUE(second.checkpoint.has_value());
    EXPECT_NE(*second.checkpoint, *first.checkpoint);
    // The mended link and its target are one file: reported once, under the name met first.
    std::multiset<std::string> present = paths_of(second.entries, "present");
    std::size_t mended_seen = 0;
    // Erasing by value returns how many copies were there. The sum of 1 over both names means that
    // one of them was reported once and the other not at all; which one depends on the order of
    // the walk, so it is left open.
    for (const std::string& path : mended) mended_seen += present.erase(path);
    EXPECT_EQ(mended_seen, 1u);
    // The set comparison shows that the right files were reported, and the size comparison that
    // follows shows that none of them came twice. Neither is enough without the other.
    EXPECT_EQ(std::set<std::string>(present.begin(), present.end()), touched);
    EXPECT_EQ(present.size(), touched.size());
    ASSERT_EQ(paths_of(second.entries, "removed"), std::multiset<std::string>{gone});
    for (const value::Value& e : second.entries) {
        if (e.find("state")->as_string() != "removed") continue;
        // A removed entry repeats the last known revision, size and time from the checkpoint, so a
        // client can tell which version of the file has gone.
        EXPECT_EQ(*e.find("revision"), *old_entry.find("revision"));
        EXPECT_EQ(*e.find("size"), *old_entry.find("size"));
        EXPECT_EQ(*e.find("mtime_ns"), *old_entry.find("mtime_ns"));
        EXPECT_EQ(e.members()[2].key(), "state");
    }
    // Nothing changed since: an empty report, and the first checkpoint still answers.
    const Run third = run_all(request({root_}, second.checkpoint), alice, 40, 30);
    EXPECT_TRUE(third.entries.empty());
    const Run again = run_all(request({root_}, first.checkpoint), alice, 40, 30);
    // The same removal is reported again because the older checkpoint was not altered by the two
    // discoveries made since. Each checkpoint answers for its own moment.
    EXPECT_EQ(paths_of(again.entries, "removed").size(), 1u);
    expect_accounting_idle();
}

// A discovery reads the table of the checkpoint it names while it is parked: the
// checkpoint released meanwhile changes nothing it reports.
TEST_F(DiscoverTest, ARediscoveryOutlivesTheCheckpointItNamed) {
    make_projects(root_, 2, 6);
    // Five entries a step is less than the tree holds, so the first call of the second discovery
    // must park and leaves a moment in which to release the checkpoint.
    open_owner(/*events_per_step=*/5);
    const value::Value alice = context_of("alice");
    const Run first = run_all(request({root_}), alice, 40, 5);
    ASSERT_TRUE(first.checkpoint.has_value());
    const fs::path dir = fs::path(root_) / "project-1";
    write(dir / "s1-2.jsonl", "{\"more\":1}\n");
    fs::remove(dir / "s1-4.jsonl");

    Call call = discover(request({root_}, first.checkpoint), alice);
    ASSERT_TRUE(call.result.ok());
    ASSERT_TRUE(call.result.value().cursor.has_value());
    // Released between two pages. The parked discovery must hold on to the table by itself,
    // because the removal can only be worked out by comparing with it.
    auto released = release_cursor(*owner_, *first.checkpoint, alice);
    ASSERT_TRUE(released.ok() && released.value());
    // The first page is collected before the loop starts, since each resume replaces call and its
    // entries would be lost.
    std::vector<value::Value> reported = call.entries();
    while (call.result.ok() && call.result.value().cursor) {
        call = resume(*call.result.value().cursor, alice);
        ASSERT_TRUE(call.result.ok()) << call.result.error().message;
        for (value::Value& e : call.entries()) reported.push_back(std::move(e));
    }
    EXPECT_TRUE(call.checkpoint().has_value());
    EXPECT_EQ(paths_of(reported, "present"), std::multiset<std::string>{(dir / "s1-2.jsonl").string()});
    EXPECT_EQ(paths_of(reported, "removed"), std::multiset<std::string>{(dir / "s1-4.jsonl").string()});
    expect_accounting_idle();
}

TEST_F(DiscoverTest, RootsAliasesAndNames) {
    open_owner();
    const value::Value alice = context_of("alice");
    write(fs::path(root_) / "d" / "a.jsonl", "{}\n");
    for (const char* name : {".jsonl", "a.JSONL", "a.jsonl.bak", "jsonl", "x.json"})
        write(fs::path(root_) / "d" / name, "x");
    // Gives the file a second name with the same inode, and the next line adds a third through a
    // symbolic link. Recognising them as one file therefore takes its identity and not its path.
    fs::create_hard_link(fs::path(root_) / "d" / "a.jsonl", fs::path(root_) / "d" / "hard.jsonl");
    fs::create_symlink(fs::path(root_) / "d" / "a.jsonl", fs::path(root_) / "d" / "soft.jsonl");
    fs::create_directories(fs::path(root_) / "e");
    fs::create_directory_symlink(fs::path(root_) / "d", fs::path(root_) / "e" / "link");

    // Empty roots: a complete first page with nothing in it.
    Call empty = discover(request({}), alice);
    ASSERT_TRUE(empty.result.ok());
    EXPECT_TRUE(empty.entries().empty());
    EXPECT_TRUE(empty.checkpoint().has_value());

    // A file root under its canonical path, through a link to it; another name: nothing.
    fs::create_symlink(fs::path(root_) / "d" / "a.jsonl", fs::path(root_) / "root-link");
    Call file_root = discover(request({root_ + "/root-link"}), alice);
    ASSERT_TRUE(file_root.result.ok());
    ASSERT_EQ(file_root.entries().size(), 1u);
    // The entry bears the name of the target and not that of the link. The link has no extension
    // at all, so it is the resolved path that is tested against the extension rule.
    EXPECT_EQ(file_root.entries()[0].find("path")->as_string(), root_ + "/d/a.jsonl");
    // A file named as a root costs one examined entry, though no directory is listed for it.
    EXPECT_EQ(file_root.examined, 1u);
    Call other_name = discover(request({root_ + "/d/x.json"}), alice);
    ASSERT_TRUE(other_name.result.ok());
    // A root file with the wrong extension is not an error. The discovery completes with an empty
    // page and a checkpoint, unlike a root that is missing or is neither file nor directory.
    EXPECT_TRUE(other_name.entries().empty());
    EXPECT_TRUE(other_name.checkpoint().has_value());

    // One file, three names: once, unless aliases are kept. The directory reached through
    // a second root, inside the first and through a link is walked once.
    Call once = discover(request({root_ + "/d", root_, root_ + "/e/link"}), alice);
    ASSERT_TRUE(once.result.ok());
    // The three roots overlap in two ways: d lies inside the second root and is the target of the
    // third. The single entry shows that directories and files are both recognised on a second
    // meeting.
    EXPECT_EQ(once.entries().size(), 1u);
    Call kept = discover(request({root_ + "/d"}, std::nullopt, {}, R"(,"preserve_aliases":true)"), alice);
    ASSERT_TRUE(kept.result.ok());
    // With aliases kept, the hard link and the symbolic link are reported under their own paths.
    // The symbolic link is not replaced by its target here, unlike a link named as a root.
    EXPECT_EQ(paths_of(kept.entries(), "present"),
              (std::multiset<std::string>{root_ + "/d/a.jsonl", root_ + "/d/hard.jsonl", root_ + "/d/soft.jsonl"}));

    // A directory link inside a listing is not entered when links are not followed.
    Call unfollowed = discover(request({root_ + "/e"}, std::nullopt, {}, R"(,"follow_directory_symlinks":false)"), alice);
    ASSERT_TRUE(unfollowed.result.ok());
    EXPECT_TRUE(unfollowed.entries().empty());
    Call followed = discover(request({root_ + "/e"}), alice);
    ASSERT_TRUE(followed.result.ok());
    // Following is the default. The link leads to d with its three names for one file, which again
    // count once because aliases are not kept.
    EXPECT_EQ(followed.entries().size(), 1u);
    expect_accounting_idle();
}

TEST_F(DiscoverTest, RequestFailures) {
    open_owner();
    const value::Value alice = context_of("alice");
    write(fs::path(root_) / "a.jsonl", "{}\n");
    // A FIFO is neither a file nor a directory. Inside a listing it is passed over, as the
    // discovery just below completes, but named as a root it makes the request invalid.
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
    const Call done = discover(request({root_}), alice);
    ASSERT_TRUE(done.checkpoint().has_value());
    const std::string checkpoint = *done.checkpoint();

    struct Case {
        value::Value req;
        value::Value context;
        std::string message;
        ErrorKind kind;
    };
    // The helper can only write well-formed roots, so the malformed requests are made by
    // overwriting the field in a valid one. The rest stays correct and the expected message can
    // come only from the roots.
    value::Value no_roots = request({root_});
    *no_roots.find_mut("roots") = value::Value::string("x");
    value::Value bad_root = request({root_});
    *bad_root.find_mut("roots") = json("[1]");
    // The checkpoint cases show what its scope covers. A trailing slash names the same directory
    // but is another text, and that is enough to differ. Another claimant gets the same message,
    // while a token that does not exist counts as expired.
    const Case cases[] = {
        {no_roots, alice, "missing roots", ErrorKind::invalid_request},
        {bad_root, alice, "invalid root", ErrorKind::invalid_request},
        {request({root_ + "/fifo"}), alice, "discovery roots must be files or directories",
         ErrorKind::invalid_request},
        {request({root_ + "/none"}), alice, "No such file or directory (os error 2)", ErrorKind::missing},
        {request({root_}, "made-up"), alice, "discovery checkpoint expired", ErrorKind::stale_cursor},
        {request({root_ + "/"}, checkpoint), alice, "checkpoint scope differs", ErrorKind::stale_cursor},
        {request({root_}, checkpoint), context_of("bob"), "checkpoint scope differs", ErrorKind::stale_cursor},
    };
    for (const Case& c : cases) {
        const Call call = discover(c.req, c.context);
        ASSERT_FALSE(call.result.ok()) << c.message;
        EXPECT_EQ(call.result.error().message, c.message);
        EXPECT_EQ(call.result.error().kind, c.kind) << c.message;
    }
    // Roots in another order do not match either.
    const Call two = discover(request({root_, root_ + "/a.jsonl"}), alice);
    // The two roots complete with a checkpoint of their own, so the failure that follows comes
    // from their order and not from the roots.
    ASSERT_TRUE(two.checkpoint().has_value());
    const Call swapped = discover(request({root_ + "/a.jsonl", root_}, two.checkpoint()), alice);
    ASSERT_FALSE(swapped.result.ok());
    EXPECT_EQ(swapped.result.error().message, "checkpoint scope differs");
    expect_accounting_idle();
}

TEST_F(DiscoverTest, BudgetsEndTheDiscovery) {
    open_owner();
    const value::Value alice = context_of("alice");
    // All five names in the directory are matching files, so examined entries, items and sources
    // go up together and the same small tree can serve each bound below.
    for (int i = 0; i < 5; ++i) write(fs::path(root_) / ("s" + std::to_string(i) + ".jsonl"), "{}\n");
    struct Case {
        Limits limits;
        std::string_view reason;
        std::size_t entries;
    };
    // An output limit of 128 bytes has no room for even one entry, so the page is empty but still
    // a success. With max_sources at 2 the walk stops after two files; the two limits of 3 stop it
    // after three and share one reason.
    const Case cases[] = {
        {{.max_output_bytes = 128}, kDiscoveryOutputBudget, 0},
        {{.max_sources = 2}, kSourceDiscoveryBudget, 2},
        {{.max_items = 3}, kCumulativeDiscoveryBudget, 3},
        {{.max_discovery_entries = 3}, kCumulativeDiscoveryBudget, 3},
    };
    for (const Case& c : cases) {
        const Call call = discover(request({root_}, std::nullopt, c.limits), alice);
        ASSERT_TRUE(call.result.ok()) << c.reason;
        // A spent budget is an ok result with a reason, unlike a full page: there is no cursor, so
        // the discovery cannot be carried on, and no checkpoint, because the unseen files would
        // otherwise count as removed next time.
        EXPECT_EQ(call.result.value().reason, std::optional<std::string>(c.reason));
        EXPECT_FALSE(call.result.value().cursor.has_value());
        EXPECT_FALSE(call.checkpoint().has_value());
        EXPECT_EQ(call.entries().size(), c.entries) << c.reason;
    }
    // Ending on a budget must leave nothing parked and no request bytes charged, even though the
    // walk was cut short.
    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_EQ(state->discovery.cursors.size(), 0u);
    EXPECT_EQ(state->admitted_request_bytes, 0u);
}

TEST_F(DiscoverTest, ParkedDiscoveriesBelongToTheirClaimantAndExpire) {
    // Two entries a step against six files makes the first call park, and two leases make the
    // table full after the second such call.
    open_owner(/*events_per_step=*/2, /*items_per_page=*/256, /*max_leases=*/2);
    const value::Value alice = context_of("alice");
    for (int i = 0; i < 6; ++i) write(fs::path(root_) / ("s" + std::to_string(i) + ".jsonl"), "{}\n");
    const Call first = discover(request({root_}), alice);
    ASSERT_TRUE(first.result.ok());
    const std::string token = *first.result.value().cursor;
    {
        StateLock state = lock_snapshot_state(*owner_);
        // The binding is checked against generation and admission without resuming. The discovery
        // was parked as "interactive", so "hook" differs and "interactive" does not.
        EXPECT_EQ(discovery_binding_differs(*state, token, "gen-1", "hook"), std::optional<bool>(true));
        EXPECT_EQ(discovery_binding_differs(*state, token, "gen-1", "interactive"), std::optional<bool>(false));
        // While parked, the discovery is charged to the cursor table. Its request bytes have
        // already gone back to zero, so the same memory is not counted twice.
        EXPECT_GT(state->discovery.cursors.total(), 0u);
        EXPECT_EQ(state->discovery.cursors.total(), state->discovery.cursors.recount());
        EXPECT_EQ(state->admitted_request_bytes, 0u);
    }
    snapshot_budget::OwnerCounters usage;
    auto stolen = resume_discovery(*owner_, token, context_of("bob"), cancel_, usage);
    // The optional is set because the token exists; the refusal is the error inside it. The parked
    // discovery survives the attempt, as alice resumes it further on.
    ASSERT_TRUE(stolen.has_value());
    ASSERT_FALSE(stolen->ok());
    EXPECT_EQ(stolen->error().message, "cursor claimant differs");

    // Two slots: a second parked discovery fills them, a third is refused.
    const Call second = discover(request({root_}), alice);
    ASSERT_TRUE(second.result.ok());
    const Call third = discover(request({root_}), alice);
    ASSERT_FALSE(third.result.ok());
    EXPECT_EQ(third.result.error().message, "discovery cursor admission exhausted");
    // Being refused for want of a slot has its own kind, so a caller can tell it from a bad
    // request and try again once a slot is free.
    EXPECT_EQ(third.result.error().kind, ErrorKind::lease_limit);

    // The rightful claimant goes on; the other one lapses with its lease time.
    const Call next = resume(token, alice);
    ASSERT_TRUE(next.result.ok());
    EXPECT_LE(next.examined, 2u);
    {
        StateLock state = lock_snapshot_state(*owner_);
        // The clock is passed in, so leases are made to lapse by naming a time one millisecond
        // past the longest lease instead of waiting for it. This clears the resumed discovery as
        // well if it was parked again.
        maintain_retained_ledger(*state, now_unix_ms() + owner_->settings.max_lease_ms + 1);
        EXPECT_EQ(state->discovery.cursors.size(), 0u);
        EXPECT_EQ(state->discovery.cursors.total(), 0u);
    }
    snapshot_budget::OwnerCounters after;
    // After expiry the token is simply unknown and the optional is empty, even for the rightful
    // claimant. That differs from the error given to a wrong one.
    EXPECT_FALSE(resume_discovery(*owner_, token, alice, cancel_, after).has_value());
    expect_accounting_idle();
}

TEST_F(DiscoverTest, APageThatFillsAsTheWalkEndsCompletesOnResume) {
    // The page size equals the number of files. The third file fills the page before the walk has
    // learned that nothing follows, so the call has to park.
    open_owner(/*events_per_step=*/4'096, /*items_per_page=*/3);
    const value::Value alice = context_of("alice");
    for (int i = 0; i < 3; ++i) write(fs::path(root_) / ("s" + std::to_string(i) + ".jsonl"), "{}\n");
    const Call first = discover(request({root_}), alice);
    ASSERT_TRUE(first.result.ok());
    EXPECT_EQ(first.entries().size(), 3u);
    ASSERT_TRUE(first.result.value().cursor.has_value());
    const Call last = resume(*first.result.value().cursor, alice);
    ASSERT_TRUE(last.result.ok());
    // A client must accept an empty last page: it brings no entries, but it is the one that
    // carries the checkpoint.
    EXPECT_TRUE(last.entries().empty());
    EXPECT_TRUE(last.checkpoint().has_value());
    expect_accounting_idle();
}

// One file named by three roots, aliases kept: each name is compared with the checkpoint,
// whether the file changed before its first name was met, between two names, or not at all.
TEST_F(DiscoverTest, EveryNameOfARepeatedPathIsComparedWithTheCheckpoint) {
    // One entry a step puts each of the three names into a call of its own, which gives the test a
    // point between two names at which to change the file.
    open_owner(/*events_per_step=*/1);
    const value::Value alice = context_of("alice");
    const std::string file = root_ + "/a.jsonl";
    write(file, "{}\n");
    const auto req = [&](std::optional<std::string> checkpoint) {
        return request({file, file, file}, std::move(checkpoint), {}, R"(,"preserve_aliases":true)");
    };
    const Run first = run_all(req(std::nullopt), alice, 40, 1);
    ASSERT_TRUE(first.checkpoint.has_value());
    // Three entries with the same path: keeping aliases applies to the names as given, even when
    // they are the same text.
    EXPECT_EQ(first.entries.size(), 3u);

    // Unchanged: nothing to report, and the new checkpoint holds and is charged what the
    // named one is.
    const Run same = run_all(req(first.checkpoint), alice, 40, 1);
    ASSERT_TRUE(same.checkpoint.has_value());
    EXPECT_TRUE(same.entries.empty());
    {
        StateLock state = lock_snapshot_state(*owner_);
        const DiscoveryCheckpoint* before = state->discovery.checkpoints.find(*first.checkpoint);
        const DiscoveryCheckpoint* after = state->discovery.checkpoints.find(*same.checkpoint);
        // Both pointers lead into tables guarded by the state lock, so they are used only inside
        // this block and must not be kept beyond it.
        ASSERT_TRUE(before && after);
        // The table is keyed by path, so three reports of one file leave one stored entry.
        ASSERT_EQ(after->entries->size(), 1u);
        after->entries->for_each([&](const std::string& path, const StoredEntry& entry) {
            const StoredEntry* old = before->entries->find(path);
            ASSERT_NE(old, nullptr);
            EXPECT_EQ(*entry.entry, *old->entry);
            // The estimate kept with an entry is the one its value gives.
            EXPECT_EQ(entry.estimate, value::estimate_value_bytes(encode_discovery_entry(*entry.entry)));
        });
        // The charge must not grow when an unchanged tree is discovered again, or repeated
        // discoveries would use up the owner's budget for no new content.
        EXPECT_EQ(state->discovery.checkpoints.charge_of(*same.checkpoint),
                  state->discovery.checkpoints.charge_of(*first.checkpoint));
    }

    // The file grows after its first name was met: the two later names both report it.
    Call call = discover(req(same.checkpoint), alice);
    ASSERT_TRUE(call.result.ok());
    // The first name was compared while the file was still unchanged, so this page is empty and
    // nothing later corrects it.
    EXPECT_TRUE(call.entries().empty());
    write(file, "{\"more\":1}\n");
    std::vector<value::Value> reported;
    while (call.result.ok() && call.result.value().cursor) {
        call = resume(*call.result.value().cursor, alice);
        ASSERT_TRUE(call.result.ok()) << call.result.error().message;
        for (value::Value& e : call.entries()) reported.push_back(std::move(e));
    }
    // Two and not three: the later names are each compared with the checkpoint afresh. Reusing the
    // verdict on the first name would report none, and stopping after the first change found would
    // report one.
    ASSERT_EQ(reported.size(), 2u);
    for (const value::Value& e : reported) {
        EXPECT_EQ(e.find("state")->as_string(), "present");
        EXPECT_EQ(e.find("size")->as_u64(), fs::file_size(file));
    }
    expect_accounting_idle();
}

// A name that is not UTF-8 is reported with its bad bytes replaced; the page's record keeps
// the bytes walked, by which a reader inside the program opens it.
TEST_F(DiscoverTest, ANameThatIsNotTextKeepsItsBytesOnThePage) {
    open_owner();
    // A hexadecimal escape in C++ takes in every hex digit that follows it. Here the slash and the
    // dot end the two escapes, so a name that went on with a letter from a to f would need the
    // literal split.
    const std::string odd = root_ + "/p\xff/odd\xfe.jsonl";
    write(odd, "{}\n");
    write(fs::path(root_) / "p\xff" / "plain.jsonl", "{}\n");
    const Call call = discover(request({root_}), context_of("alice"));
    ASSERT_TRUE(call.result.ok()) << call.result.error().message;
    // Reads the typed record and not the encoded reply, because the raw bytes are kept only there
    // and JSON text could not carry them.
    const auto* page = call.result.value().data.get<DiscoveredData>();
    ASSERT_NE(page, nullptr);
    std::map<std::string, std::string> raw;
    for (const DiscoveryEntryRecord& e : page->entries) raw[e.path] = e.raw_path;
    // Each bad byte becomes one replacement character. The second file has a clean name of its own
    // but lies in the odd directory, so its raw path differs from its text too.
    EXPECT_EQ(raw, (std::map<std::string, std::string>{{root_ + "/p\uFFFD/odd\uFFFD.jsonl", odd},
                                                       {root_ + "/p\uFFFD/plain.jsonl", root_ + "/p\xff/plain.jsonl"}}));
    // The reply's JSON carries the text alone.
    for (const value::Value& e : call.entries()) EXPECT_EQ(e.members().size(), 5u);
}

TEST(DiscoveryNamesTest, ExtensionRule) {
    // The rule looks at the last component: "/a/.jsonl" fails although the whole path is longer
    // than the extension. Case matters, a name may hold further dots, and a path without a slash
    // is accepted.
    const std::pair<const char*, bool> cases[] = {
        {"/a/b.jsonl", true}, {"/a/.jsonl", false}, {"/a/b.JSONL", false}, {"/a/b.jsonl.bak", false},
        {"/a/jsonl", false},  {"b.x.jsonl", true},  {"/a/b.jsonlx", false},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(has_discovery_extension(path), want) << path;
}

// ---- The located-entry index ----

class LocatedIndexTest : public ::testing::Test {
protected:
    // The reserve for hooks is set to zero, so max_retained is the one number that decides whether
    // a pair is admitted. The default of 1 GiB is far above what these tests index.
    void open_owner(std::uint64_t max_retained = 1'073'741'824) {
        OwnerSettings settings;
        settings.max_retained_bytes = max_retained;
        settings.reserved_hook_accounted_bytes = 0;
        std::array<std::uint8_t, 32> key{};
        owner_ = std::make_shared<SnapshotOwner>(settings, key, support::sha256_hex("epoch"), "gen-1",
                                                 snapshot_continuation_table());
    }
    std::optional<std::string> value_of(std::string_view key) {
        StateLock state = lock_snapshot_state(*owner_);
        const LocatedEntry* entry = state->located.index.find(key);
        // The value is copied while the lock is held. The entry pointer itself would no longer be
        // protected once the function returns.
        return entry ? std::optional<std::string>(entry->value) : std::nullopt;
    }
    // The index's own totals agree with its entries.
    void expect_balanced() {
        StateLock state = lock_snapshot_state(*owner_);
        const LocatedIndex& index = state->located.index;
        std::uint64_t bytes = 0;
        // Sums the entries again and compares with the running count, which is updated on insert,
        // replacement and removal. A missed update in any of these shows up as a difference here.
        index.keys.for_each([&](const std::string& key, const LocatedEntry& entry) {
            EXPECT_EQ(entry.key_bytes, key.size());
            EXPECT_EQ(entry.value_bytes, entry.value.size());
            bytes += entry.key_bytes + entry.value_bytes;
        });
        EXPECT_EQ(index.entry_bytes, bytes);
        // Indexing a key again adds a heap item and leaves the old one behind as stale, so the
        // heap may be longer than the table. The upper bound of twice the table shows that stale
        // items are cleared out and do not pile up.
        EXPECT_GE(index.heap.length(), index.keys.size());
        EXPECT_LE(index.heap.length(), 2 * index.keys.size());
        std::uint64_t heap_text = 0;
        // The heap accounts for the key text it holds, stale items included, so its sum is checked
        // separately and may exceed the key bytes of the entries.
        for (const auto& item : index.heap.items()) heap_text += item.key.size();
        EXPECT_EQ(index.heap.key_bytes(), heap_text);
    }
    std::uint64_t size() {
        StateLock state = lock_snapshot_state(*owner_);
        return state->located.index.keys.size();
    }
    OwnerHandle owner_;
};

TEST_F(LocatedIndexTest, PairsAreIndexedAndOversizedOnesSkipped) {
    open_owner();
    const value::Value alice = context_of("alice");
    index_located_pairs(*owner_, {}, alice);
    EXPECT_EQ(size(), 0u);
    const std::string key = "session-a";
    // The limit applies to key and value together. With the 9 bytes of "session-a" the pair meets
    // it exactly and is kept; the same value under the 10 bytes of "session-bb" goes one over.
    const std::string fits(kLocatedPairByteLimit - key.size(), 'v');
    index_located_pairs(*owner_, {{key, fits}, {"session-bb", fits}, {"twice", "one"}, {"twice", "two"}}, alice);
    EXPECT_EQ(value_of(key), fits);
    EXPECT_FALSE(value_of("session-bb").has_value());  // one byte longer: skipped
    // When a batch names a key twice the later pair wins, and it replaces the earlier one rather
    // than adding to the count.
    EXPECT_EQ(value_of("twice"), "two");
    EXPECT_EQ(size(), 2u);
    expect_balanced();
    {
        StateLock state = lock_snapshot_state(*owner_);
        const std::uint64_t total = owner_gauges(*state).retained_total_accounted_bytes;
        // The index is part of the owner's retained memory, so the overall gauge may not be
        // smaller than what the index reports for itself.
        EXPECT_GE(total, state->located.index.accounted_bytes());
        // Located entries live for several lease times and not one, so the pretended time has to
        // lie past that whole span before maintenance drops them.
        maintain_retained_ledger(*state, now_unix_ms() + kLocatedLifetimeLeases * owner_->settings.max_lease_ms + 1);
        EXPECT_EQ(state->located.index.keys.size(), 0u);
        EXPECT_EQ(state->located.index.entry_bytes, 0u);
        EXPECT_EQ(state->located.index.heap.length(), 0u);
    }
}

TEST_F(LocatedIndexTest, TheEarliestCurrentEntryMakesRoom) {
    open_owner();
    const value::Value alice = context_of("alice");
    // Age is measured in milliseconds, so without a pause two batches could bear the same time and
    // the earliest entry would not be defined.
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
    index_located_pairs(*owner_, {{"k0", "first"}}, alice);
    pause();
    std::vector<LocatedPair> rest;
    // Starts at 1 because k0 is already indexed; together they bring the index exactly to its
    // limit with nothing evicted.
    for (std::uint64_t i = 1; i < kLocatedEntryLimit; ++i) rest.emplace_back("k" + std::to_string(i), "v");
    index_located_pairs(*owner_, rest, alice);
    pause();
    index_located_pairs(*owner_, {{"k0", "again"}}, alice);  // its first heap item is now stale
    EXPECT_EQ(size(), kLocatedEntryLimit);
    pause();
    // One entry must go. The oldest heap item still names k0, but it is stale since k0 was indexed
    // again, so eviction must skip it and take the oldest entry that is current.
    index_located_pairs(*owner_, {{"newcomer", "v"}}, alice);
    EXPECT_EQ(size(), kLocatedEntryLimit);
    EXPECT_EQ(value_of("k0"), "again");
    EXPECT_EQ(value_of("newcomer"), "v");
    std::uint64_t gone = 0;
    for (std::uint64_t i = 1; i < kLocatedEntryLimit; ++i) gone += !value_of("k" + std::to_string(i)).has_value();
    // The rest came in one batch, so which of them is the earliest is left open and the test asks
    // only that exactly one has gone.
    EXPECT_EQ(gone, 1u);
    expect_balanced();
}

TEST_F(LocatedIndexTest, ABatchBeyondTheBoundOnAnEmptyIndexIsIndexedWhole) {
    open_owner();
    std::vector<LocatedPair> pairs;
    // Ten pairs more than the limit, given to an index that has nothing older to evict. The limit
    // makes room among earlier entries and does not cut the batch itself, so the index may stand
    // above it afterwards.
    for (std::uint64_t i = 0; i < kLocatedEntryLimit + 10; ++i) pairs.emplace_back("k" + std::to_string(i), "v");
    index_located_pairs(*owner_, pairs, context_of("alice"));
    EXPECT_EQ(size(), kLocatedEntryLimit + 10);
    expect_balanced();
}

TEST_F(LocatedIndexTest, RefusedAdmissionIndexesNothing) {
    open_owner(/*max_retained=*/1'500);
    const value::Value alice = context_of("alice");
    // Key and value come to 2'001 bytes against a retained bound of 1'500. Indexing reports no
    // error: the pair is just not there afterwards.
    const std::vector<LocatedPair> pairs = {{"k", std::string(2'000, 'v')}};
    index_located_pairs(*owner_, pairs, alice);
    EXPECT_EQ(size(), 0u);
    // The second refusal and the small pair after it show that a refused attempt leaves no charge
    // behind. If it did, the space would be used up and even "small" would not fit.
    index_located_pairs(*owner_, pairs, alice);
    EXPECT_EQ(size(), 0u);
    index_located_pairs(*owner_, {{"k", "small"}}, alice);
    EXPECT_EQ(value_of("k"), "small");
}

// ---- Locate ----

class LocateTest : public DiscoverTest {
protected:
    // Follows the shape of the discover request but adds the session ids and has neither a
    // checkpoint nor extra fields. Malformed variants are made by overwriting fields of its
    // result.
    value::Value locate_request(const std::vector<std::string>& ids, const std::vector<std::string>& roots,
                                Limits limits = {}) const {
        std::string text = R"({"schema":"tc-transcript.snapshot/1","id":"r1","operation":"locate","session_ids":[)";
        for (std::size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + json_text(ids[i]);
        text += R"(],"roots":[)";
        for (std::size_t i = 0; i < roots.size(); ++i) text += (i ? "," : "") + json_text(roots[i]);
        text += R"(],"limits":{"max_read_bytes":1,"max_source_read_bytes":1,"max_events":1,"max_items":)" +
                std::to_string(limits.max_items) + R"(,"max_output_bytes":)" + std::to_string(limits.max_output_bytes) +
                R"(,"max_discovery_entries":)" + std::to_string(limits.max_discovery_entries) +
                R"(,"max_sources":)" + std::to_string(limits.max_sources) + R"(},"deadline_unix_ms":)" +
                std::to_string(status::kNoDeadline) + "}";
        return json(text);
    }
    // Parked locates are kept apart from parked discoveries and are resumed by a function of their
    // own, so a token from one operation must go to the matching helper.
    Call resume_located(const std::string& token, const value::Value& context) {
        snapshot_budget::OwnerCounters usage;
        std::optional<OperationOutcome> result = resume_location(*owner_, token, context, cancel_, usage);
        EXPECT_TRUE(result.has_value());
        if (!result) return Call{status::Error{"none", ErrorKind::stale_cursor}, 0};
        return Call{std::move(*result), usage.discovery_entries_examined};
    }
    // Every row of one locate, through its pages.
    std::vector<value::Value> locate_all(const value::Value& req, const value::Value& context, std::uint64_t step,
                                         std::optional<std::string>* reason = nullptr, std::uint64_t* calls = nullptr) {
        // Rows build up over the pages. Unlike in a discovery, the last page may still have a
        // reason, for instance that a bound was reached, so it is handed back to the caller and
        // not treated as a failure.
        std::vector<value::Value> rows;
        Call call = discover(req, context);
        for (std::uint64_t n = 1;; ++n) {
            EXPECT_TRUE(call.result.ok()) << call.result.error().message;
            if (!call.result.ok()) return rows;
            EXPECT_LE(call.examined, step);
            // Kept in a named variable because the rows are reached through a pointer into it.
            // Looping directly over the result of encode would leave that pointer dangling.
            const value::Value data = call.result.value().data.encode();
            for (const value::Value& row : data.find("sessions")->as_array()) rows.push_back(row);
            const OperationResult& r = call.result.value();
            if (!r.cursor) {
                if (reason) *reason = r.reason;
                if (calls) *calls = n;
                return rows;
            }
            EXPECT_EQ(*r.reason, kLocationPageIncomplete);
            call = resume_located(*r.cursor, context);
        }
    }
    void expect_idle() {
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_EQ(state->admitted_request_bytes, 0u);
        EXPECT_EQ(state->located.cursors.total(), 0u);
    }
};

// Turns rows into a map for lookup, and fails if an id has two rows, since a plain assignment
// would quietly keep the last one.
std::map<std::string, value::Value> by_id(const std::vector<value::Value>& rows) {
    std::map<std::string, value::Value> out;
    for (const value::Value& row : rows) {
        const std::string id(row.find("session_id")->as_string());
        EXPECT_FALSE(out.contains(id)) << "two rows for " << id;
        out[id] = row;
    }
    return out;
}

TEST_F(LocateTest, FindsRequestedSessionsThroughPagesAndReportsTheRestMissing) {
    make_projects(root_, 6, 20);
    const fs::path codex = fs::path(root_) / "codex" / "2026" / "01";
    // The id is only the tail of this file name, as a date and time stand before it. The next two
    // files carry an id but the wrong extension, so their ids must come out as missing.
    write(codex / "rollout-2026-01-02T03-04-05-rid-1.jsonl", "{}\n");
    write(codex / "rid-2.json", "{}\n");
    write(codex / "rid-3.jsonl.bak", "{}\n");
    open_owner(/*events_per_step=*/25);
    const value::Value alice = context_of("alice");
    // As "nowhere" matches no file, the walk cannot stop early and must cover the whole tree.
    // Being second in the list, it also shows whether missing rows really keep the order of the
    // request.
    const std::vector<std::string> ids = {"s5-19", "nowhere", "s0-4", "agent-s2-6", "rid-1", "rid-2", "rid-3"};
    std::uint64_t calls = 0;
    std::optional<std::string> reason;
    const std::vector<value::Value> rows = locate_all(locate_request(ids, {root_}), alice, 25, &reason, &calls);
    EXPECT_FALSE(reason.has_value());
    EXPECT_GT(calls, 3u);
    const auto found = by_id(rows);
    ASSERT_EQ(found.size(), ids.size());
    // The oracle: where std::filesystem finds the files named after the ids.
    const std::map<std::string, std::string> want = {
        {"s5-19", root_ + "/project-5/s5-19.jsonl"},
        {"s0-4", root_ + "/project-0/s0-4.jsonl"},
        {"agent-s2-6", root_ + "/project-2/s2-6/subagents/agent-s2-6.jsonl"},
        {"rid-1", (codex / "rollout-2026-01-02T03-04-05-rid-1.jsonl").string()},
    };
    for (const auto& [id, path] : want) {
        // Checks that the fixture made the file, so a wrong expectation is told apart from a
        // locate that failed to find it.
        ASSERT_TRUE(fs::exists(path)) << path;
        const value::Value& row = found.at(id);
        EXPECT_EQ(row.find("status")->as_string(), "ok") << id;
        EXPECT_EQ(row.find("path")->as_string(), path);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(std::string(row.find("revision")->as_string())
                        .starts_with(std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
                                     std::to_string(st.st_ino) + ":0:"));
    }
    for (const char* id : {"nowhere", "rid-2", "rid-3"}) {
        EXPECT_EQ(found.at(id).find("status")->as_string(), "missing") << id;
        // The path and revision fields are still present in a missing row and hold null, so a
        // reader can look them up without first testing the status.
        EXPECT_TRUE(found.at(id).find("path")->is_null());
        EXPECT_TRUE(found.at(id).find("revision")->is_null());
    }
    // Missing rows come after the found ones, in request order.
    std::vector<std::string> missing_order;
    for (const value::Value& row : rows)
        if (row.find("status")->as_string() == "missing") missing_order.emplace_back(row.find("session_id")->as_string());
    EXPECT_EQ(missing_order, (std::vector<std::string>{"nowhere", "rid-2", "rid-3"}));
    // Together with the order just checked, this shows that absence is reported at the end: an id
    // can be called missing only once the walk is complete.
    EXPECT_EQ(rows.back().find("status")->as_string(), "missing");
    expect_idle();

    // A second locate answers from what the first found, without walking.
    const Call again = discover(locate_request({"s5-19", "s0-4"}, {root_}), alice);
    ASSERT_TRUE(again.result.ok());
    // Nothing was examined, so both paths came from the located index that the first locate
    // filled.
    EXPECT_EQ(again.examined, 0u);
    EXPECT_FALSE(again.result.value().cursor.has_value());
    EXPECT_EQ(again.result.value().data.encode().find("sessions")->size(), 2u);
    // A cached file that has gone is not answered from the index; the walk decides.
    fs::remove(root_ + "/project-0/s0-4.jsonl");
    // One id is still answered while the other is looked for afresh. A stale index entry must
    // neither be returned nor spoil the answer for its neighbour.
    const auto after = by_id(locate_all(locate_request({"s5-19", "s0-4"}, {root_}), alice, 25));
    EXPECT_EQ(after.at("s5-19").find("status")->as_string(), "ok");
    EXPECT_EQ(after.at("s0-4").find("status")->as_string(), "missing");
    expect_idle();
}

TEST_F(LocateTest, BoundsEndWithIncompleteRows) {
    make_projects(root_, 4, 10);
    open_owner();
    const value::Value alice = context_of("alice");
    std::optional<std::string> reason;
    // Three examined entries cannot cover the tree, so the walk stops with ids still open. Such an
    // id is "incomplete" and not "missing", since the file may exist in the part that was not
    // walked.
    const auto rows = by_id(locate_all(locate_request({"s3-9", "s0-0"}, {root_}, {.max_discovery_entries = 3}), alice,
                                       4'096, &reason));
    EXPECT_EQ(reason, std::optional<std::string>(kBoundedLocationIncomplete));
    EXPECT_EQ(rows.size(), 2u);
    std::uint64_t incomplete = 0;
    for (const auto& [id, row] : rows) incomplete += row.find("status")->as_string() == "incomplete";
    // At least one and not exactly two, because the order in which a directory lists its names is
    // not fixed and one of the files may turn up among the first three.
    EXPECT_GE(incomplete, 1u);
    const Call tight = discover(locate_request({"s3-9"}, {root_}, {.max_output_bytes = 64}), alice);
    // An output limit too small for the answer is an error here, whereas discover ends with a
    // reason and an empty page.
    ASSERT_FALSE(tight.result.ok());
    EXPECT_EQ(tight.result.error().message, "location output budget exhausted");
    expect_idle();
}

TEST_F(LocateTest, RequestFailures) {
    open_owner();
    const value::Value alice = context_of("alice");
    std::vector<std::string> many;
    // The list of 1'025 ids, the 65 roots and the id of 257 characters are each refused for size.
    // All of them are otherwise well formed, so nothing else can explain the error.
    for (int i = 0; i < 1'025; ++i) many.push_back("id" + std::to_string(i));
    std::vector<std::string> roots65(65, root_);
    value::Value bad_root = locate_request({"a"}, {root_});
    *bad_root.find_mut("roots") = json("[3]");
    value::Value no_ids = locate_request({"a"}, {root_});
    *no_ids.find_mut("session_ids") = json("{}");
    value::Value bad_id = locate_request({"a"}, {root_});
    *bad_id.find_mut("session_ids") = json("[1]");
    // The ids are checked one by one: the first that fails names the error.
    value::Value repeated_first = locate_request({"a"}, {root_});
    *repeated_first.find_mut("session_ids") = json(R"(["a","a",1])");
    value::Value bad_first = locate_request({"a"}, {root_});
    *bad_first.find_mut("session_ids") = json(R"(["a",1,"a"])");
    struct Case {
        value::Value req;
        std::string message;
        // All cases but one are invalid requests, so that kind is the default and only the absent
        // root names its own.
        ErrorKind kind = ErrorKind::invalid_request;
    };
    // The session bound covers both ends: no ids at all gives the same message as too many. It
    // also follows the request's own max_items, so two ids fail when that is 1.
    const Case cases[] = {
        {no_ids, "missing session_ids"},
        {locate_request({}, {root_}), "location request exceeds session item bound"},
        {locate_request(many, {root_}), "location request exceeds session item bound"},
        {locate_request({"a", "b"}, {root_}, {.max_items = 1}), "location request exceeds session item bound"},
        {bad_id, "invalid session id"},
        {locate_request({"a", "a"}, {root_}), "invalid or duplicate session id"},
        {repeated_first, "invalid or duplicate session id"},
        {bad_first, "invalid session id"},
        {locate_request({std::string(257, 'a')}, {root_}), "invalid or duplicate session id"},
        {locate_request({"a"}, {}), "invalid root count"},
        {locate_request({"a"}, roots65), "invalid root count"},
        {bad_root, "invalid root"},
        {locate_request({"a"}, {root_ + "/none"}), "No such file or directory (os error 2)", ErrorKind::missing},
    };
    for (const Case& c : cases) {
        const Call call = discover(c.req, alice);
        ASSERT_FALSE(call.result.ok()) << c.message;
        EXPECT_EQ(call.result.error().message, c.message);
        EXPECT_EQ(call.result.error().kind, c.kind) << c.message;
    }
    expect_idle();
}

TEST_F(LocateTest, StoredJobsBelongToTheirClaimantAndAreReleased) {
    make_projects(root_, 3, 10);
    open_owner(/*events_per_step=*/3);
    const value::Value alice = context_of("alice");
    const Call first = discover(locate_request({"s0-0"}, {root_}), alice);
    ASSERT_TRUE(first.result.ok());
    ASSERT_TRUE(first.result.value().cursor.has_value());
    const std::string token = *first.result.value().cursor;
    {
        StateLock state = lock_snapshot_state(*owner_);
        // Here the generation is the part that differs, where the discovery test varies the
        // admission. The second check with the right values shows that the token itself is known.
        EXPECT_EQ(location_binding_differs(*state, token, "other", "interactive"), std::optional<bool>(true));
        EXPECT_EQ(location_binding_differs(*state, token, "gen-1", "interactive"), std::optional<bool>(false));
        EXPECT_GT(state->located.cursors.total(), 0u);
        EXPECT_EQ(state->located.cursors.total(), state->located.cursors.recount());
    }
    snapshot_budget::OwnerCounters usage;
    // The token is found but belongs to alice, so the call gives an error and not an empty
    // optional. The job must remain, as her release below still finds it.
    auto stolen = resume_location(*owner_, token, context_of("bob"), cancel_, usage);
    ASSERT_TRUE(stolen.has_value());
    ASSERT_FALSE(stolen->ok());
    EXPECT_EQ(stolen->error().message, "location cursor claimant differs");
    // The same release function that frees checkpoints also accepts the token of a parked locate,
    // so a client needs no separate call to give one up.
    auto released = release_cursor(*owner_, token, alice);
    ASSERT_TRUE(released.ok());
    EXPECT_TRUE(released.value());
    // A released token is unknown even to its owner, and the charge for the job is gone, as the
    // idle check confirms.
    EXPECT_FALSE(resume_location(*owner_, token, alice, cancel_, usage).has_value());
    expect_idle();
}

TEST(LocateNamesTest, FileStemsMatchRequestedIds) {
    TextSet requested(kLocatedSetSlotBytes);
    // Room is set aside for exactly the three ids inserted on the next line; adding an id to the
    // list means raising this number too.
    requested.reserve_slots(3);
    for (const char* id : {"x", "abc-1", "rid"}) requested.insert(id, true);
    // A stem matches when it equals an id or ends in a hyphen followed by one. Ids may hold
    // hyphens themselves: for the rollout name, the text after the last hyphen is just "1", so
    // shorter and longer tails must be tried until "abc-1" fits. A trailing hyphen leaves an empty
    // tail, which matches nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"x", "x"}, {"prefix-x", "x"}, {"rollout-2026-01-02T03-04-05-abc-1", "abc-1"}, {"abc-1", "abc-1"},
        {"y", nullptr}, {"x-", nullptr}, {"a-b-rid", "rid"},
    };
    for (const auto& [stem, want] : cases) {
        const auto got = match_requested_session(stem, requested);
        if (want == nullptr) EXPECT_FALSE(got.has_value()) << stem;
        else EXPECT_EQ(got, std::optional<std::string_view>(want)) << stem;
    }
}

// ---- Through the request envelope ----

TEST_F(LocateTest, RepliesOfBothOperationsMatchTheReplySchema) {
    make_projects(root_, 2, 6);
    // Placed beside the tree and not inside it, so whatever the service writes there is not walked
    // by the requests. The fixture's teardown does not cover it, so the test removes it at the
    // end.
    const std::string cache = root_ + "-cache";
    fs::create_directories(cache);
    const char* old = std::getenv("TMPDIR");
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv changes the variable.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", cache.c_str(), 1);
    {
        // Opened in an inner block so that the owner is gone before TMPDIR is put back and the
        // cache directory is deleted. Five entries a step is less than the tree holds, so both
        // requests must stop with a cursor.
        auto opened = open_snapshot_service(json(R"({"max_events_per_step":5})"));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        OwnerHandle owner = std::move(opened).value();
        auto validator = jsonschema::Validator::compile(json(snapshot_protocol::embedded_schema_text(snapshot_protocol::EmbeddedSchema::reply)));
        ASSERT_TRUE(validator.ok());
        value::Value context = context_of("alice");
        *context.find_mut("registry_generation") = value::Value::string(owner->default_registry_generation);
        // Runs both operations through the full envelope, so the reply with its status and cursor
        // fields is checked against the embedded schema and not just the data of the operation.
        for (const value::Value& req : {request({root_}), locate_request({"s1-5", "s0-1"}, {root_})}) {
            const value::Value reply = serve_snapshot_request(*owner, req, context, cancel_);
            std::string text;
            value::append_compact_json(reply, text);
            EXPECT_TRUE(validator.value().accepts(reply)) << text;
            EXPECT_EQ(reply.find("status")->as_string(), "incomplete") << text;
            ASSERT_TRUE(reply.find("cursor")->is_string()) << text;
            // Given back, the reply releases its cursor and every byte it held.
            auto discarded = discard_snapshot_response(*owner, reply, context);
            ASSERT_TRUE(discarded.ok()) << discarded.error().message;
        }
        // After both replies were discarded, neither kind of cursor is left, no request bytes are
        // charged and the table of exposed leases is empty.
        StateLock state = lock_snapshot_state(*owner);
        EXPECT_EQ(state->admitted_request_bytes, 0u);
        EXPECT_EQ(state->discovery.cursors.size(), 0u);
        EXPECT_EQ(state->located.cursors.size(), 0u);
        EXPECT_EQ(state->exposed_leases.table().total(), 0u);
    }
    // A variable that was unset before must be unset again and not left empty, so that later tests
    // in the same process see the environment they started with.
    if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(cache, ec);
}

}  // namespace
}  // namespace snapshot_discover_test
