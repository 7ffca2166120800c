// The prepared-graph operations against a real owner and real files: prepare_graph's ad
// hoc build over a root, its sidechain directory and direct paths; query_graph in query
// and records mode with its pages; the refusals of both; release of a graph; and the two
// resume entries of parked builds and prepared queries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/loading/preparation.hpp"
#include "core/snapshot/service/owner/prepared_charges.hpp"
#include "core/snapshot/service/ops/prepared_graph_ops.hpp"
#include "core/snapshot/service/ops/prepared_sources.hpp"
#include "core/snapshot/service/ops/warm_ops.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace prepared_graph_ops_test {
namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using status::ErrorKind;
using test::json;
using value::Value;
namespace stdfs = std::filesystem;

// Drives the prepared-graph operations through their own entry points over transcripts in a
// private directory. A lease handle from acquire goes into prepare_graph, the graph handle it
// answers with goes into query_graph, and a cursor in an answer goes to the matching resume entry
// until none is left; the fixture's helpers run these loops. Tests then take the state lock to
// compare tables, leases and ledger with what the calls should have left, and scope that lock to
// end before the next operation. A second fixture adds warming requests, which carry on by index
// and membership revision.
const std::string kEmptyGeneration = support::sha256_hex("{}");

std::string context_text(std::string_view claimant = "c1", std::string_view admission = "review") {
    // Answers text and not a parsed value, because the warming tests cut the closing brace off and
    // add a work_class member. Claimant and admission are parameters since the refusals turn on
    // them; the user id is that of the process running the test and is sent as a string.
    return R"({"claimant":")" + std::string(claimant) + R"(","admission":")" + std::string(admission) +
           R"(","authority":{"kind":"user","effective_uid":")" + std::to_string(::geteuid()) +
           R"("},"registry_generation":")" + kEmptyGeneration + "\"}";
}

std::string limits_member(std::uint64_t deadline, std::uint64_t max_sources = 10, std::uint64_t max_items = 100) {
    // The fragment starts with a comma, so it has to follow at least one member of the request it
    // is pasted into. The two counts are parameters because some tests lower them: 3 sources
    // refuse a graph of four, and 1 item makes a records query stop after its first page.
    return R"(,"deadline_unix_ms":)" + std::to_string(deadline) +
           R"(,"limits":{"max_read_bytes":100000000,"max_source_read_bytes":100000000,"max_events":1000000,"max_items":)" +
           std::to_string(max_items) + R"(,"max_output_bytes":1000000,"max_discovery_entries":100,"max_sources":)" +
           std::to_string(max_sources) + "}";
}

// A transcript of one turn whose assistant calls `tool` with `input`.
void write_session(const std::string& path, const std::string& tool, const std::string& input) {
    // The parent directories are made on the way, so a path such as p/root/subagents/agent-a.jsonl
    // needs no setup of its own.
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out << test::join({test::user("please", test::sec(1)),
                       test::assistant(test::use("t1", tool, input), test::sec(2)),
                       test::user_blocks(test::result("t1"), test::sec(3))});
}

// Holds an open owner and a small tree of transcripts: a root that calls Read, two sidechains that
// call Bash and Grep, and a separate file that calls Edit. Each of these four tools occurs in one
// source, so the answer to a query tells which source was reached. The helpers hide the parking of
// operations; a test that is about parking calls the entry points itself.
class PreparedGraphOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The token stays 0 throughout, so no operation here ends by cancellation.
        cancel_ = std::make_shared<std::atomic<std::uint8_t>>(0);
        // The empty tool registry is in scope before the owner opens, and TearDown lets go of the
        // two in the reverse order, the owner first.
        scope_.emplace(std::make_shared<const toolcall::ToolRegistry>(toolcall::ToolDefinitions{}));
        auto opened = open_snapshot_service(json("{}"));
        ASSERT_TRUE(opened) << opened.error().message;
        owner_ = *opened;
        root_ = dir_ + "/p/root.jsonl";
        write_session(root_, "Read", R"({"file_path":"/src/a.py"})");
        write_session(dir_ + "/p/root/subagents/agent-a.jsonl", "Bash", R"({"command":"make test"})");
        write_session(dir_ + "/p/root/subagents/agent-b.jsonl", "Grep", R"({"pattern":"x"})");
        // This name and the next are no sidechain candidates, one for its leading ._ and the other
        // for its extension. The expected member lists leave both out.
        write_session(dir_ + "/p/root/subagents/._agent-c.jsonl", "Skill", R"({"skill":"s"})");
        write_session(dir_ + "/p/root/subagents/notes.json", "Skill", R"({"skill":"s"})");
        other_ = dir_ + "/q/other.jsonl";
        // The one Edit of the tree sits outside the root's own directory, so a has_edit query is
        // true just when the graph took this file as a direct path.
        write_session(other_, "Edit", R"({"file_path":"/src/b.py","old_string":"a","new_string":"b"})");
    }
    void TearDown() override {
        owner_.reset();
        scope_.reset();
    }

    Value context(std::string_view claimant = "c1", std::string_view admission = "review") const {
        return json(context_text(claimant, admission));
    }
    // Taken afresh for each request, a minute ahead, so slow earlier steps of a test don't use up
    // the time of a later request.
    std::uint64_t deadline() const { return now_unix_ms() + 60'000; }

    // The lease handle of the fully acquired root (or of another file).
    Value acquire_root(std::optional<std::string> path = std::nullopt, snapshot_budget::OwnerCounters* counted = nullptr) {
        const Value request = json(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"acquire","path":)" +
                                   test::js(path.value_or(root_)) + R"(,"classifier":{"id":"native","version":"1"})" +
                                   limits_member(deadline()) + "}");
        snapshot_budget::OwnerCounters own;
        snapshot_budget::OwnerCounters& usage = counted ? *counted : own;
        OperationOutcome got = acquire_snapshot(*owner_, request, context(), cancel_, usage);
        // A reason in the answer means that the load is parked under the cursor. Each round runs
        // preparation steps on that token, and the outcome that replaces the old one supplies the
        // token for the next round. The bound of 1000 rounds ends the loop should a load stop
        // making progress.
        for (int i = 0; got && got->reason && i < 1000; ++i) {
            ReservationEntry working;
            got = run_preparation_steps(*owner_, *got->cursor, working, std::nullopt, cancel_, usage);
        }
        EXPECT_TRUE(got) << got.error().message;
        return *got->data.encode().find("description")->find("handle");
    }

    // Builds an ad hoc request: thread_ids and roots are present but empty, since leaving one out
    // is an error of its own, and the direct paths vary. The view names the root by its lease
    // handle, with the empty attachments list that prepare_graph insists on. extra is pasted
    // before the closing brace and has to bring its own leading comma.
    std::string prepare_text(const Value& handle, const std::string& direct, std::string_view extra = "",
                             std::uint64_t max_sources = 10) {
        std::string h;
        value::append_compact_json(handle, h);
        return R"({"schema":"tc-transcript.snapshot/1","id":"p","operation":"prepare_graph")" +
               limits_member(deadline(), max_sources) + R"(,"view":{"attachments":[],"handle":)" + h +
               R"(,"classifier":{"id":"native","version":"1"}},"thread_ids":[],"roots":[],"direct_paths":)" + direct +
               std::string(extra) + "}";
    }

    // prepare_graph, then resume of its build until it finishes.
    OperationOutcome prepare(const Value& request, int* calls = nullptr) {
        snapshot_budget::OwnerCounters usage;
        // One call does a bounded amount of work and may answer with a cursor in place of a graph.
        // The loop feeds the newest cursor back, and the count includes this first call, so a
        // build that finishes at once counts 1.
        OperationOutcome got = run_prepare_graph(*owner_, request, context(), cancel_, usage);
        int n = 1;
        while (got && got->cursor && n < 100) {
            // An empty optional would mean that the token belongs to no parked build, which is
            // different from a build that answers with an error.
            std::optional<OperationOutcome> next = resume_prepared_build(*owner_, *got->cursor, context(), cancel_, usage);
            EXPECT_TRUE(next.has_value());
            got = std::move(*next);
            ++n;
        }
        if (calls) *calls = n;
        return got;
    }

    // Query and selectors are pasted in as JSON text. The selectors default to an empty list and
    // not to nothing, because a request without that member is refused.
    Value query_request(const Value& handle, const std::string& query, std::string_view selectors = "[]",
                        std::string_view extra = "") {
        std::string h;
        value::append_compact_json(handle, h);
        return json(R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query_graph")" +
                    limits_member(deadline()) + R"(,"handle":)" + h + R"(,"query":)" + query + R"(,"selectors":)" +
                    std::string(selectors) + std::string(extra) + "}");
    }

    // query_graph, then every later page; the pages' data in order.
    struct Paged {
        OperationOutcome last;
        std::vector<Value> pages;
    };
    // The caller's counters go into the first call and every later one, so source_bytes_read and
    // cache_hits afterwards cover the whole query and not just its last page.
    Paged query(const Value& request, snapshot_budget::OwnerCounters& usage) {
        Paged out{run_query_graph(*owner_, request, context(), cancel_, usage), {}};
        while (out.last && out.last->cursor && out.pages.size() < 100) {
            // The page has to be saved before the next outcome replaces it. The final page is
            // added after the loop, which is why a query answered in its first call leaves exactly
            // one page.
            out.pages.push_back(out.last->data.encode());
            std::optional<OperationOutcome> next = resume_prepared_query(*owner_, *out.last->cursor, context(), cancel_, usage);
            EXPECT_TRUE(next.has_value());
            out.last = std::move(*next);
        }
        if (out.last) out.pages.push_back(out.last->data.encode());
        return out;
    }

    // Members are initialised in the order they are declared, and dir_ reads the path of tmp_, so
    // the temporary directory has to stay above it.
    test::PrivateTmpdir tmp_{"prepgraph"};
    const std::string dir_ = tmp_.path();
    std::string root_;
    std::string other_;
    status::CancellationToken cancel_;
    std::optional<toolcall::ScopedToolRegistry> scope_;
    OwnerHandle owner_;
};

TEST(WarmedRootReply, MembersInOrderWithTheFlagTwice) {
    snapshot_prepared::SourceIdentity root;
    // The device is printed as an unsigned 64-bit number, so -2 becomes 2^64 - 2 =
    // 18446744073709551614, while the modification time keeps its sign as -5. The third number of
    // the revision is the start of a tail window; none is set here, so it is 0.
    root.device = -2;
    root.inode = 77;
    root.size = 4096;
    root.mtime_ns = -5;
    root.ctime_ns = 1'700'000'000'000'000'000;
    const Value reply = encode_reply(warmed_root_reply("epoch-1", root, 1024, false));
    const Value expected = json(
        R"({"kind":"warmed_root","owner_epoch":"epoch-1","source_revision":"18446744073709551614:77:0:4096:-5:1700000000000000000","source_offset":1024,"source_size":4096,"complete":false,"facts_complete":false})");
    EXPECT_EQ(reply, expected);
}

TEST_F(PreparedGraphOpsTest, AdHocGraphAnswersOverRootSidechainsAndDirectPaths) {
    const Value root_handle = acquire_root();
    const Value request = json(prepare_text(root_handle, "[" + test::js(other_) + "," + test::js(other_) + "]"));
    OperationOutcome prepared = prepare(request);
    ASSERT_TRUE(prepared) << prepared.error().message;
    ASSERT_EQ(prepared->data.encode().find("kind")->as_string(), "prepared_graph");
    const Value handle = *prepared->data.encode().find("handle");
    EXPECT_TRUE(handle.find("complete")->as_bool());
    {
        // The root, its two sidechains in name order and the direct path listed twice, once.
        StateLock state = lock_snapshot_state(*owner_);
        const SharedGraph* graph = state->prepared_graphs.find(handle.find("graph_id")->as_string());
        ASSERT_NE(graph, nullptr);
        std::vector<std::string> names;
        // The graph's own lock is taken while the state lock is held. The balance check near the
        // end nests the two the same way round, and a new use should keep that order.
        for (const PreparedMember& source : (*graph)->lock()->sources) names.push_back(stdfs::path(source.path).filename());
        EXPECT_EQ(names, (std::vector<std::string>{"root.jsonl", "agent-a.jsonl", "agent-b.jsonl", "other.jsonl"}));
    }

    struct Case {
        std::string query;
        bool value;
        bool decided_by_root;
    };
    // Read is in the root, Bash and make in agent-a, and Edit in the direct path, so the true
    // answers come from different depths of the walk. WebFetch is called nowhere, and false is
    // certain only once the last source has been looked at.
    for (const Case& c : {Case{R"({"kind":"has_tool","pattern":"Read"})", true, true},
                          Case{R"({"kind":"has_tool","pattern":"Bash"})", true, false},
                          Case{R"({"kind":"has_command","values":["make"]})", true, false},
                          Case{R"({"kind":"has_edit"})", true, false},
                          Case{R"({"kind":"has_tool","pattern":"WebFetch"})", false, false}}) {
        snapshot_budget::OwnerCounters usage;
        Paged got = query(query_request(handle, c.query), usage);
        ASSERT_TRUE(got.last) << c.query << ": " << got.last.error().message;
        EXPECT_EQ(got.last->data.encode().find("kind")->as_string(), "scalar") << c.query;
        EXPECT_EQ(got.last->data.encode().find("value")->as_bool(), c.value) << c.query;
        // A hit in the root settles the query in its first call, with no cursor. The number of
        // pages of the others is left open, since it depends on how far a call gets.
        if (c.decided_by_root) {
            EXPECT_EQ(got.pages.size(), 1u) << c.query;
        }
    }

    // Observers are answered over the root and the members beside the query.
    {
        // The main query matches nothing, so the walk goes through all four sources and the
        // observers get to see them. The null of the third observer stands apart from false: it
        // has no answer, while the fourth was looked for and not found.
        snapshot_budget::OwnerCounters usage;
        Paged observed = query(query_request(handle, R"({"kind":"has_tool","pattern":"WebFetch"})", "[]",
                                             R"(,"observers":[{"kind":"has_tool","pattern":"Bash"},{"kind":"has_tool","pattern":"Read"},{"kind":"has_edit_to","values":["*"]},{"kind":"has_tool","pattern":"Nope"}])"),
                               usage);
        ASSERT_TRUE(observed.last) << observed.last.error().message;
        std::string text;
        value::append_compact_json(observed.last->data.encode(), text);
        EXPECT_EQ(text, R"({"kind":"observed_scalar","value":false,"observers":[true,true,null,false]})");
    }

    // Every member's facts are in memory now: a second pass reads no source.
    snapshot_budget::OwnerCounters usage;
    Paged again = query(query_request(handle, R"({"kind":"has_tool","pattern":"WebFetch"})"), usage);
    ASSERT_TRUE(again.last);
    EXPECT_EQ(usage.source_bytes_read, 0u);
    // Three hits for four sources: the members' facts come out of the cache, and the root's are
    // not counted there.
    EXPECT_EQ(usage.cache_hits, 3u);

    // Records mode pages the predicate inputs of the root and every member.
    snapshot_budget::OwnerCounters records_usage;
    Paged records = query(query_request(handle, R"({"kind":"deep_predicate_inputs"})"), records_usage);
    ASSERT_TRUE(records.last) << records.last.error().message;
    std::vector<std::string> texts;
    for (const Value& page : records.pages) {
        // A page may come back without data, with just a cursor to go on from, and has no records
        // to collect.
        if (page.is_null()) continue;
        EXPECT_EQ(page.find("record_schema")->as_string(), "tc-transcript.predicate-inputs/1");
        for (const Value& text : page.find("records_json")->as_array()) texts.emplace_back(text.as_string());
    }
    // The texts follow the graph's source order: root, agent-a, agent-b, then the direct path.
    // Index 2 is the Grep session and is covered by the count alone.
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_NE(texts[0].find("a.py"), std::string::npos);
    EXPECT_NE(texts[1].find("make test"), std::string::npos);
    EXPECT_NE(texts[3].find("b.py"), std::string::npos);
}

TEST_F(PreparedGraphOpsTest, RevisionFollowsTheSourcesAndAChangedMemberIsCaught) {
    const Value root_handle = acquire_root();
    const Value request = json(prepare_text(root_handle, "[" + test::js(other_) + "]"));
    OperationOutcome first = prepare(request);
    OperationOutcome second = prepare(request);
    ASSERT_TRUE(first && second);
    const Value handle = *second->data.encode().find("handle");
    // The revision is a hash over paths and file identities, so two builds over unchanged files
    // agree on it, while the graph id is new for each build.
    EXPECT_EQ(first->data.encode().find("handle")->find("revision")->as_string(), handle.find("revision")->as_string());
    EXPECT_NE(first->data.encode().find("handle")->find("graph_id")->as_string(), handle.find("graph_id")->as_string());

    // A member touched after the graph was made fails the first query over it.
    struct utimbuf times {1'000'000, 1'000'000};
    // Contents and size stay as they were. The new times alone are enough, since they are part of
    // the identity recorded for the member.
    ASSERT_EQ(::utime(other_.c_str(), &times), 0);
    snapshot_budget::OwnerCounters usage;
    OperationOutcome changed = run_query_graph(*owner_, query_request(handle, R"({"kind":"has_tool","pattern":"X"})"),
                                               context(), cancel_, usage);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, ErrorKind::changed);
    EXPECT_EQ(changed.error().message, "prepared graph source changed");
    OperationOutcome third = prepare(request);
    ASSERT_TRUE(third);
    EXPECT_NE(third->data.encode().find("handle")->find("revision")->as_string(), handle.find("revision")->as_string());

    // One more source than max_sources allows.
    OperationOutcome bounded = prepare(json(prepare_text(root_handle, "[" + test::js(other_) + "]", "", 3)));
    // The graph has four sources: the root, two sidechains and the direct path. A limit of 3 is
    // one short, and the same request passes with 4.
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().message, "prepared graph source budget exhausted");
    EXPECT_TRUE(prepare(json(prepare_text(root_handle, "[" + test::js(other_) + "]", "", 4))));
}

// The root file behind a graph: appended to, it still answers (its last bytes are read once
// to prove it only grew); rewritten in place, replaced or deleted, the graph is refused.
TEST_F(PreparedGraphOpsTest, TheRootFileMayOnlyGrowBehindItsGraph) {
    const Value root_handle = acquire_root();
    OperationOutcome prepared = prepare(json(prepare_text(root_handle, "[]")));
    ASSERT_TRUE(prepared) << prepared.error().message;
    const Value handle = *prepared->data.encode().find("handle");
    std::string original;
    {
        // The bytes are kept for the case that puts an identical copy in the root's place.
        std::ifstream in(root_, std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), {});
    }
    auto write_root = [&](const std::string& text, std::ios::openmode mode) {
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before the next query looks at it.
        std::ofstream(root_, std::ios::binary | mode) << text;
    };
    const std::string appended = test::user("more", test::sec(4));
    const std::string query = R"({"kind":"has_tool","pattern":"Read"})";
    auto ask = [&](snapshot_budget::OwnerCounters& usage, std::string_view read_budget = "100000000") {
        std::string text;
        value::append_compact_json(query_request(handle, query), text);
        // The read limit is changed by replacing text, which works because the compact form writes
        // the member just as it is spelled here. max_read_bytes keeps its value, so a refusal
        // comes from the limit per source.
        const std::string from = R"("max_source_read_bytes":100000000)";
        text.replace(text.find(from), from.size(), R"("max_source_read_bytes":)" + std::string(read_budget));
        return run_query_graph(*owner_, json(text), context(), cancel_, usage);
    };

    // Unchanged: no open, no read.
    snapshot_budget::OwnerCounters unchanged;
    // With a budget of one byte the query still answers, which it could not if it had to read the
    // root again.
    ASSERT_TRUE(ask(unchanged, "1"));
    EXPECT_EQ(unchanged.source_opens, 0u);
    EXPECT_EQ(unchanged.source_bytes_read, 0u);

    // Grown: the pinned last 64 bytes are read and match.
    write_root(appended, std::ios::app);
    snapshot_budget::OwnerCounters grown;
    OperationOutcome answered = ask(grown);
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_TRUE(answered->data.encode().find("value")->as_bool());
    EXPECT_EQ(grown.source_opens, 1u);
    EXPECT_EQ(grown.source_bytes_read, 64u);
    // ... but only when the request may read them.
    snapshot_budget::OwnerCounters starved;
    // One byte short of the 64 that have to be compared. The request ends as incomplete, which a
    // caller can tell from a root that changed.
    OperationOutcome limited = ask(starved, "63");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().kind, ErrorKind::incomplete);
    EXPECT_EQ(limited.error().message, "source_read_limit");

    struct Case {
        std::string name;
        std::function<void()> change;
        std::string message;
    };
    // Eleven bytes longer than the root was when the graph was made, so by its size the file looks
    // grown; what gives it away are the bytes at the old end.
    const std::string rewritten = std::string(original.size() + 10, ' ') + "\n";
    const std::string replacement = dir_ + "/p/replacement.jsonl";
    // The changes pile up on one file and the same graph handle is asked after each, so the
    // deletion has to come last. The copy with the root's own bytes is refused because the rename
    // puts another file, with another inode, at the path. A deleted root has a message of its own
    // but the same kind.
    for (const Case& c : {
             Case{"rewritten longer", [&] { write_root(rewritten, std::ios::trunc); }, "prepared root generation changed"},
             Case{"rewritten shorter", [&] { write_root("{}\n", std::ios::trunc); }, "prepared root generation changed"},
             Case{"replaced by its own bytes",
                  [&] {
                      std::ofstream(replacement, std::ios::binary) << original;
                      ASSERT_EQ(std::rename(replacement.c_str(), root_.c_str()), 0);
                  },
                  "prepared root generation changed"},
             Case{"deleted", [&] { ASSERT_EQ(std::remove(root_.c_str()), 0); }, "prepared graph root disappeared"},
         }) {
        c.change();
        snapshot_budget::OwnerCounters usage;
        OperationOutcome refused = ask(usage);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind, ErrorKind::changed) << c.name;
        EXPECT_EQ(refused.error().message, c.message) << c.name;
    }
}

// A pending source whose reservation is gone (expired, or released with its cursor).
TEST_F(PreparedGraphOpsTest, APendingSourceWithoutItsReservationHasExpired) {
    struct stat status {};
    ASSERT_EQ(::stat(other_.c_str(), &status), 0);
    snapshot_budget::Limits limits;
    limits.max_source_read_bytes = 1'000'000;
    limits.deadline_unix_ms = deadline();
    snapshot_budget::OwnerCounters usage;
    // The identity matches the file as it stands, so the one thing wrong is the token. The kind is
    // therefore stale_cursor and not changed.
    const auto got = continue_pending_source(*owner_, other_, snapshot_prepared::source_identity_of(status, 0),
                                             "reservation-gone", context(), limits, cancel_, usage);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::stale_cursor);
    EXPECT_EQ(got.error().message, "prepared source reservation expired");
}

TEST_F(PreparedGraphOpsTest, PrepareGraphRefusals) {
    const Value root_handle = acquire_root();
    std::string h;
    value::append_compact_json(root_handle, h);
    // head is a request without its closing brace and without the parts under test; a case adds
    // its body, and the brace follows when the request is parsed.
    const std::string head = R"({"schema":"tc-transcript.snapshot/1","id":"p","operation":"prepare_graph")" +
                             limits_member(deadline());
    const std::string view = R"(,"view":{"attachments":[],"handle":)" + h + R"(,"classifier":{"id":"native","version":"1"}})";
    std::string many_roots = "[";
    // 65 roots are too many for one request. The refusal names the bound, so the length is judged
    // before the missing membership, which would be reported as incomplete.
    for (int i = 0; i < 65; ++i) many_roots += std::string(i ? "," : "") + "\"/r" + std::to_string(i) + "\"";
    many_roots += "]";
    struct Case {
        std::string body;
        ErrorKind kind;
        std::string message;
    };
    const std::string tail = R"(,"thread_ids":[],"roots":[],"direct_paths":[])";
    // An empty attachments list is the one that passes: a missing one, null and a list with an
    // entry share a message. An activity time of 0 is refused as not positive. The last row is
    // well formed and comes out as incomplete rather than invalid, because its thread id needs a
    // membership that nobody has warmed.
    for (const Case& c : {
             Case{tail, ErrorKind::invalid_request, "missing view"},
             Case{R"(,"view":{"handle":)" + h + "}" + tail, ErrorKind::invalid_request,
                  "prepare_graph accepts registry identities, not attachments"},
             Case{R"(,"view":{"attachments":null,"handle":)" + h + "}" + tail, ErrorKind::invalid_request,
                  "prepare_graph accepts registry identities, not attachments"},
             Case{R"(,"view":{"attachments":["/a"],"handle":)" + h + "}" + tail, ErrorKind::invalid_request,
                  "prepare_graph accepts registry identities, not attachments"},
             Case{R"(,"view":{"attachments":[]})" + tail, ErrorKind::invalid_request, "missing root handle"},
             Case{R"(,"view":{"attachments":[],"handle":)" + h + R"(,"classifier":{"id":"native","version":"2"}})" + tail,
                  ErrorKind::invalid_request, "prepared graph classifier differs from root"},
             Case{view + R"(,"roots":[],"direct_paths":[])", ErrorKind::invalid_request, "missing thread_ids"},
             Case{view + R"(,"thread_ids":[],"direct_paths":[])", ErrorKind::invalid_request, "missing roots"},
             Case{view + R"(,"thread_ids":[],"roots":[])", ErrorKind::invalid_request, "missing direct_paths"},
             Case{view + R"(,"thread_ids":["t"],"roots":)" + many_roots + R"(,"direct_paths":[])",
                  ErrorKind::invalid_request, "prepared registry input exceeds its bound"},
             Case{view + tail + R"(,"active_since_unix_ms":0)", ErrorKind::invalid_request,
                  "active_since_unix_ms must be a positive integer"},
             Case{view + R"(,"thread_ids":[],"roots":[],"direct_paths":[7])", ErrorKind::invalid_request,
                  "invalid direct path"},
             Case{view + R"(,"thread_ids":["t"],"roots":[],"direct_paths":[])", ErrorKind::incomplete,
                  "registered membership is not warmed"},
         }) {
        snapshot_budget::OwnerCounters usage;
        // A single call without a resume: these refusals have to come out of the first call and
        // not from a parked build.
        OperationOutcome got = run_prepare_graph(*owner_, json(head + c.body + "}"), context(), cancel_, usage);
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error().kind, c.kind) << c.message;
        EXPECT_EQ(got.error().message, c.message);
    }
}

TEST_F(PreparedGraphOpsTest, QueryGraphRefusals) {
    const Value root_handle = acquire_root();
    OperationOutcome prepared = prepare(json(prepare_text(root_handle, "[]")));
    ASSERT_TRUE(prepared) << prepared.error().message;
    const Value handle = *prepared->data.encode().find("handle");
    const std::string id(handle.find("graph_id")->as_string());
    const std::string revision(handle.find("revision")->as_string());
    // Builds handles in which one part at a time can be wrong. complete is pasted in as a JSON
    // literal, and a wrong value of it is reported as a differing revision.
    auto handle_with = [&](std::string_view epoch, std::string_view graph, std::string_view rev, std::string_view complete) {
        return json(R"({"graph_id":")" + std::string(graph) + R"(","owner_epoch":")" + std::string(epoch) +
                    R"(","revision":")" + std::string(rev) + R"(","complete":)" + std::string(complete) + "}");
    };
    const std::string epoch = owner_->owner_epoch;
    const std::string tool = R"({"kind":"has_tool","pattern":"X"})";
    struct Case {
        Value request;
        Value context;
        ErrorKind kind;
        std::string message;
    };
    const Value missing_handle = json(R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query_graph")" +
                                      limits_member(deadline()) + R"(,"query":{"kind":"has_edit"},"selectors":[]})");
    // The rows keep two groups apart: a handle that no longer fits is stale_handle, a request with
    // a part missing or unknown is invalid_request. The context row uses the valid handle under
    // the admission hook, where the graph was made under review.
    for (const Case& c : {
             Case{missing_handle, context(), ErrorKind::invalid_request, "missing prepared graph handle"},
             Case{query_request(handle_with("e", id, revision, "true"), tool), context(),
                  ErrorKind::stale_handle, "prepared graph owner epoch differs"},
             Case{query_request(handle_with(epoch, "nope", revision, "true"), tool), context(),
                  ErrorKind::stale_handle, "prepared graph expired"},
             Case{query_request(handle_with(epoch, id, "r", "true"), tool), context(), ErrorKind::stale_handle,
                  "prepared graph revision differs"},
             Case{query_request(handle_with(epoch, id, revision, "false"), tool), context(),
                  ErrorKind::stale_handle, "prepared graph revision differs"},
             Case{query_request(handle, tool), context("c1", "hook"), ErrorKind::stale_handle,
                  "prepared graph context differs"},
             Case{query_request(handle, R"({"kind":"has_nothing"})"), context(), ErrorKind::invalid_request,
                  "unsupported prepared graph query"},
             Case{json(R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query_graph")" +
                       limits_member(deadline()) + R"(,"handle":)" + [&] { std::string t; value::append_compact_json(handle, t); return t; }() +
                       R"(,"selectors":[]})"),
                  context(), ErrorKind::invalid_request, "missing prepared graph query"},
             Case{json(R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query_graph")" +
                       limits_member(deadline()) + R"(,"handle":)" + [&] { std::string t; value::append_compact_json(handle, t); return t; }() +
                       R"(,"query":{"kind":"has_edit"}})"),
                  context(), ErrorKind::invalid_request, "missing graph selectors"},
         }) {
        snapshot_budget::OwnerCounters usage;
        OperationOutcome got = run_query_graph(*owner_, c.request, c.context, cancel_, usage);
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error().kind, c.kind) << c.message;
        EXPECT_EQ(got.error().message, c.message);
    }
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The leased snapshot a handle names.
SnapshotHandle leased_snapshot(SnapshotOwner& owner, const Value& handle, const Value& context) {
    StateLock state = lock_snapshot_state(owner);
    auto lease = validate_lease(owner, *state, handle, context);
    EXPECT_TRUE(lease) << lease.error().message;
    // The snapshot handle is copied out while the lock is still held, so the caller can go on with
    // it after the lock is gone. A lease that fails validation gives null.
    return lease ? (*lease)->snapshot : nullptr;
}

// The facts of a snapshot, whole or a slice of it, never take more than the snapshot's
// measure, which is what is admitted before they are computed and what their fatal bound
// checks compare with.
TEST_F(PreparedGraphOpsTest, FactsNeverOutgrowTheMeasureOfTheirSnapshot) {
    const std::string session = std::string(RZ_SOURCE_DIR) + "/tests/fixtures/subagent_session/-home-dev-app/rt-1";
    const std::string rollout =
        R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"S","cwd":"/w"}})" "\n"
        R"({"timestamp":"2025-01-01T00:00:01Z","type":"event_msg","payload":{"type":"user_message","message":"hi"}})" "\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // The cases run from an empty file, where the facts must fit in a measure with no events
    // behind it, to whole sessions and a Codex rollout, whose lines have another shape.
    const Case cases[] = {
        {"empty", ""},
        {"one event", test::join({test::user("x", test::sec(1))})},
        {"one tool call", test::join({test::assistant(test::use("t1", "Edit", R"({"file_path":"/a","old_string":"a","new_string":"b"})"),
                                                      test::sec(1))})},
        {"session", read_text(session + ".jsonl")},
        {"sub-agent", read_text(session + "/subagents/agent-a1.jsonl")},
        {"codex rollout", rollout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The position in the array numbers the file, which works because the loop binds the
        // elements by reference; with copies the subtraction would mean nothing.
        const std::string path = dir_ + "/facts-" + std::to_string(&c - cases) + ".jsonl";
        {
            // The inner block closes the stream, so the text is in the file before the acquire
            // reads it.
            std::ofstream out(path, std::ios::binary);
            out << c.text;
        }
        const SnapshotHandle snapshot = leased_snapshot(*owner_, acquire_root(path), context());
        ASSERT_NE(snapshot, nullptr);
        const std::uint64_t measure = measure_snapshot_bytes(*snapshot);
        // Both limits are lifted to their maximum, so that a request limit does not end the
        // computation before the sizes can be compared.
        snapshot_budget::Limits limits;
        limits.max_read_bytes = support::kU64Max;
        limits.max_events = support::kU64Max;
        // The second list asks for one recent event. The facts of such a slice are held against
        // the measure of the whole snapshot, the same as for the empty list.
        for (const char* selectors : {"[]", R"([{"kind":"recent_events","count":1}])"}) {
            SCOPED_TRACE(selectors);
            auto facts = compute_snapshot_facts(*snapshot, json(selectors), limits, cancel_);
            ASSERT_TRUE(facts) << facts.error().message;
            EXPECT_LE(facts->accounted, measure);
        }
    }
}

// A graph member's facts keep the raw Codex cache of its published snapshot while the
// rollout is hot, indexed by its last use and counted in the raw Codex bytes; a rollout
// last written more than 30 minutes ago loses it, with the snapshot that carries it.
TEST_F(PreparedGraphOpsTest, AHotRolloutKeepsItsRawCodexCacheAndAColdOneLetsItGo) {
    const std::string rollout =
        R"({"timestamp":"2025-01-01T00:00:00Z","type":"session_meta","payload":{"id":"S","cwd":"/w"}})" "\n"
        R"({"timestamp":"2025-01-01T00:00:01Z","type":"event_msg","payload":{"type":"user_message","message":"hi"}})" "\n";
    const std::string hot = dir_ + "/codex/rollout-hot.jsonl";
    const std::string cold = dir_ + "/codex/rollout-cold.jsonl";
    for (const std::string& path : {hot, cold}) {
        stdfs::create_directories(stdfs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << rollout;
    }
    // 31 minutes is one minute past the threshold. The age is set through the modification time
    // alone; the text is the same as that of the hot file.
    const std::time_t long_ago = std::time(nullptr) - 31 * 60;
    const struct utimbuf times{long_ago, long_ago};
    ASSERT_EQ(::utime(cold.c_str(), &times), 0);
    // The owner's tables are keyed by file identity and not by path, so the test derives the key
    // from a fresh stat of the file.
    auto key_of = [](const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return snapshot_prepared::source_key_of(snapshot_prepared::source_identity_of(status, 0));
    };

    const Value root_handle = acquire_root();
    OperationOutcome prepared = prepare(json(prepare_text(root_handle, "[" + test::js(hot) + "," + test::js(cold) + "]")));
    ASSERT_TRUE(prepared) << prepared.error().message;
    snapshot_budget::OwnerCounters usage;
    // A query that matches nothing makes the walk go through both rollouts, so neither is skipped
    // by the time the tables are looked at.
    Paged got = query(query_request(*prepared->data.encode().find("handle"), R"({"kind":"has_tool","pattern":"WebFetch"})"), usage);
    ASSERT_TRUE(got.last) << got.last.error().message;

    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_TRUE(state->sources.codex_recency.keys().contains(key_of(hot)));
    EXPECT_TRUE(state->sources.snapshots.contains(key_of(hot)));
    EXPECT_FALSE(state->sources.codex_recency.keys().contains(key_of(cold)));
    EXPECT_FALSE(state->sources.snapshots.contains(key_of(cold)));
    // Both files have the same text, so counting the cold one too would give twice this.
    EXPECT_EQ(state->sources.raw_codex_bytes, rollout.size());
}

// A source whose facts the owner cannot admit fails the request, but only after the lease
// of its acquisition was given back.
TEST_F(PreparedGraphOpsTest, ASourceWhoseFactsAreRefusedGivesItsLeaseBackFirst) {
    const std::string big = dir_ + "/q/big.jsonl";
    {
        std::ofstream out(big, std::ios::binary);
        out << test::join({test::user(std::string(65'536, 'x'), test::sec(1))});
    }
    const Value root_handle = acquire_root();
    // The file's snapshot stays leased, so the graph's acquisition of it is a cache hit that
    // needs little room; what is left is half the facts' measure.
    const Value big_handle = acquire_root(big);
    const std::uint64_t measure = measure_snapshot_bytes(*leased_snapshot(*owner_, big_handle, context()));
    std::uint64_t room = 0;
    {
        StateLock state = lock_snapshot_state(*owner_);
        // A review request may fill the owner up to its maximum less the part reserved for hooks.
        // With M for the measure, holding limit - retained - M / 2 leaves M / 2 free, and the
        // facts need M admitted before they are computed.
        const std::uint64_t limit = owner_->settings.max_retained_bytes - owner_->settings.reserved_hook_accounted_bytes;
        room = limit - owner_gauges(*state).retained_total_accounted_bytes - measure / 2;
    }
    // held has to live to the end of the test: letting it go would give the room back, and the
    // facts would fit.
    AdmittedBytes held = std::move(admit_accounted_bytes(*owner_, context(), room)).value();
    OperationOutcome got = prepare(json(prepare_text(root_handle, "[" + test::js(big) + "]")));
    // The refusal may come while the graph is built or when a query first needs the facts, and
    // either is accepted; a build that succeeds is therefore followed by a query.
    if (got) {
        snapshot_budget::OwnerCounters usage;
        got = query(query_request(*got->data.encode().find("handle"), R"({"kind":"has_tool","pattern":"WebFetch"})"), usage).last;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::retained_limit);
    EXPECT_EQ(got.error().message, "accounted storage admission exhausted");
    StateLock state = lock_snapshot_state(*owner_);
    // The two are the root's lease and the test's own lease on the big file. A third would be the
    // one that the graph's acquisition took and did not return.
    EXPECT_EQ(state->leases.size(), 2u);
}

// A source that changed after its caller took its status is refused, and the lease its
// acquisition took, which nobody else can name, goes at once.
TEST_F(PreparedGraphOpsTest, ASourceThatChangedSinceItsStatusGivesItsLeaseBack) {
    struct stat status {};
    ASSERT_EQ(::stat(other_.c_str(), &status), 0);
    // Appended after the stat, so status describes a shorter file than the one that is then
    // loaded.
    std::ofstream(other_, std::ios::binary | std::ios::app) << test::join({test::user("more", test::sec(9))});
    snapshot_budget::Limits limits;
    limits.max_read_bytes = limits.max_source_read_bytes = 100'000'000;
    limits.max_events = 1'000'000;
    limits.max_items = limits.max_discovery_entries = 100;
    limits.max_output_bytes = 1'000'000;
    limits.max_sources = 10;
    limits.deadline_unix_ms = deadline();
    snapshot_budget::OwnerCounters usage;
    auto got = prepare_graph_source(*owner_, other_, status, context(), limits, false, 0, cancel_, usage);
    // The acquisition loads a step a call; the revision is compared once its lease is granted.
    const auto identity = snapshot_prepared::source_identity_of(status, 0);
    // The token is copied out first, since it lives inside the outcome that the call then
    // replaces. Running out of rounds would leave a pending source in got and fail the check after
    // the loop.
    for (int calls = 0; got && got->pending_reservation && calls < 100; ++calls) {
        const std::string reservation = *got->pending_reservation;
        got = continue_pending_source(*owner_, other_, identity, reservation, context(), limits, cancel_, usage);
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::changed);
    EXPECT_EQ(got.error().message, "prepared source revision changed");
    StateLock state = lock_snapshot_state(*owner_);
    // This test acquires nothing else, so the table must be empty and not just back at an earlier
    // count.
    EXPECT_EQ(state->leases.size(), 0u);
}

TEST_F(PreparedGraphOpsTest, SelectorListsAreCachedUpToTheirBound) {
    const Value root_handle = acquire_root();
    OperationOutcome prepared = prepare(json(prepare_text(root_handle, "[]")));
    ASSERT_TRUE(prepared) << prepared.error().message;
    const Value handle = *prepared->data.encode().find("handle");
    const std::string graph_id(handle.find("graph_id")->as_string());
    // Counts 1 to 65 make 65 different selector lists, and a list not seen before needs a new
    // cache entry. The 64th, at i = 63, still fits; the 65th is refused as incomplete.
    for (int i = 0; i < 65; ++i) {
        snapshot_budget::OwnerCounters usage;
        const std::string selectors = R"([{"kind":"recent_events","count":)" + std::to_string(i + 1) + "}]";
        OperationOutcome got = run_query_graph(*owner_, query_request(handle, R"({"kind":"has_tool","pattern":"Read"})", selectors),
                                               context(), cancel_, usage);
        if (i < 64) {
            ASSERT_TRUE(got) << got.error().message;
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, ErrorKind::incomplete);
            EXPECT_EQ(got.error().message, "prepared root selector cache exhausted");
        }
    }
    // The cached lists still answer.
    snapshot_budget::OwnerCounters usage;
    // Count 3 was cached in the third round, so it needs no new entry and passes though the cache
    // is full. The refused list left nothing behind: the size checked last is still 64.
    EXPECT_TRUE(run_query_graph(*owner_,
                                query_request(handle, R"({"kind":"has_edit"})", R"([{"kind":"recent_events","count":3}])"),
                                context(), cancel_, usage));
    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_EQ((*state->prepared_graphs.find(graph_id))->lock()->selectors.size(), 64u);
}

TEST_F(PreparedGraphOpsTest, ReleaseOfAGraphChecksItsOwnerAndDropsItsCursors) {
    const Value root_handle = acquire_root();
    OperationOutcome prepared = prepare(json(prepare_text(root_handle, "[" + test::js(other_) + "]")));
    ASSERT_TRUE(prepared) << prepared.error().message;
    const Value handle = *prepared->data.encode().find("handle");
    const std::string graph_id(handle.find("graph_id")->as_string());
    // A first page that stops after the root: one item per page in records mode.
    snapshot_budget::OwnerCounters usage;
    // One item a page makes the query stop after the root's record, with the other three sources
    // behind a cursor that the release then has to drop.
    Value records = json(R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query_graph")" +
                         limits_member(deadline(), 10, 1) + R"(,"handle":)" +
                         [&] { std::string t; value::append_compact_json(handle, t); return t; }() +
                         R"(,"query":{"kind":"deep_predicate_inputs"},"selectors":[]})");
    OperationOutcome page = run_query_graph(*owner_, records, context(), cancel_, usage);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_TRUE(page->cursor.has_value());
    EXPECT_EQ(page->data.encode().find("records_json")->as_array().size(), 1u);

    // The token of a graph release is the graph id, and the owner epoch has to go with it.
    const auto release = [&](const Value& ctx) {
        snapshot_budget::OwnerCounters u;
        return run_release(*owner_,
                           json(R"({"schema":"tc-transcript.snapshot/1","id":"x","operation":"release","kind":"graph","token":")" +
                                graph_id + R"(","owner_epoch":")" + owner_->owner_epoch + "\"}"),
                           ctx, cancel_, u);
    };
    // Another claimant's attempt is refused and changes nothing, as the owner's own release right
    // after it still finds the graph.
    OperationOutcome stranger = release(context("c2"));
    ASSERT_FALSE(stranger);
    EXPECT_EQ(stranger.error().message, "prepared graph claimant differs");
    EXPECT_EQ(stranger.error().kind, ErrorKind::stale_handle);
    OperationOutcome released = release(context());
    ASSERT_TRUE(released) << released.error().message;
    EXPECT_TRUE(released->data.encode().find("released")->as_bool());
    {
        // Nothing of the graph stays charged: the facts left are the memory cache's own.
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_EQ(state->prepared_graphs.size(), 0u);
        EXPECT_EQ(state->prepared_query_cursors.size(), 0u);
        EXPECT_EQ(state->ledger.total(ledger::RetainClass::Slices), 0u);
        // Releasing the graph gives back its holds on facts while the cache keeps its own, so the
        // ledger's total for facts has to equal the cache's count exactly. A larger total would be
        // a hold that the graph left behind.
        EXPECT_EQ(state->ledger.total(ledger::RetainClass::Facts), state->prepared_facts.facts_bytes);
        EXPECT_EQ(state->prepared_graphs.total(), 0u);
    }
    OperationOutcome gone = run_query_graph(*owner_, query_request(handle, R"({"kind":"has_edit"})"), context(), cancel_, usage);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "prepared graph expired");
    // A second release is no error: it answers with released as false.
    EXPECT_FALSE(release(context())->data.encode().find("released")->as_bool());
}

TEST_F(PreparedGraphOpsTest, ResumeEntriesOfBuildsAndQueries) {
    const Value root_handle = acquire_root();
    // Eight units a call: a root with a wide sidechain directory parks its build.
    for (int i = 0; i < 12; ++i)
        write_session(dir_ + "/p/root/subagents/agent-" + std::to_string(10 + i) + ".jsonl", "Bash", R"({"command":"ls"})");
    snapshot_budget::OwnerCounters usage;
    // Twelve more files make fourteen sidechains, and with the root fifteen sources. That is past
    // the default limit of 10, so this request raises max_sources to 100.
    OperationOutcome first = run_prepare_graph(*owner_, json(prepare_text(root_handle, "[]", "", 100)), context(), cancel_, usage);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->cursor.has_value());
    EXPECT_EQ(first->reason, "prepared graph work incomplete");
    const std::string token = *first->cursor;
    {
        StateLock state = lock_snapshot_state(*owner_);
        // Parked part way through the listing: the build keeps the open directory stream and
        // the candidates kept so far, never the names still to read.
        const ParkedBuild* parked = state->prepared_builds.find(token);
        ASSERT_NE(parked, nullptr);
        EXPECT_TRUE(parked->state->open_directory.has_value());
        EXPECT_TRUE(parked->state->listing.has_value());
        EXPECT_LE(parked->state->kept.size(), 8u);
        // The binding check has three answers: false when generation and admission match, true
        // when one of them differs, and none when the token is not in that table. A build's token
        // is unknown to the query table, so the two kinds of cursor can be told apart by asking
        // both.
        EXPECT_EQ(prepared_build_binding_differs(*state, token, kEmptyGeneration, "review"), false);
        EXPECT_EQ(prepared_build_binding_differs(*state, token, kEmptyGeneration, "hook"), true);
        EXPECT_EQ(prepared_build_binding_differs(*state, token, "g", "review"), true);
        EXPECT_EQ(prepared_build_binding_differs(*state, "other", kEmptyGeneration, "review"), std::nullopt);
        EXPECT_EQ(prepared_query_binding_differs(*state, token, kEmptyGeneration, "review"), std::nullopt);
    }
    EXPECT_FALSE(resume_prepared_build(*owner_, "other", context(), cancel_, usage).has_value());
    // A stranger gets an error and not an empty optional, so the token was found. The parked work
    // must survive this refusal, as the loop further down finishes it for its claimant.
    std::optional<OperationOutcome> stranger = resume_prepared_build(*owner_, token, context("c2"), cancel_, usage);
    ASSERT_TRUE(stranger.has_value());
    ASSERT_FALSE(*stranger);
    EXPECT_EQ(stranger->error().message, "prepared build claimant differs");
    // The build stays for its claimant and finishes over all fourteen sidechains.
    int calls = 1;
    OperationOutcome got = std::move(first);
    while (got && got->cursor && calls < 50) {
        got = *resume_prepared_build(*owner_, *got->cursor, context(), cancel_, usage);
        ++calls;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_GT(calls, 2);
    EXPECT_EQ(got->data.encode().find("kind")->as_string(), "prepared_graph");

    // A build resumed from another admission is dropped.
    OperationOutcome parked = run_prepare_graph(*owner_, json(prepare_text(root_handle, "[]", "", 100)), context(), cancel_, usage);
    ASSERT_TRUE(parked && parked->cursor);
    // A wrong admission has a harsher effect than a wrong claimant: the build goes away, so even
    // the right context finds nothing in the call after it.
    std::optional<OperationOutcome> elsewhere = resume_prepared_build(*owner_, *parked->cursor, context("c1", "hook"), cancel_, usage);
    ASSERT_TRUE(elsewhere && !*elsewhere);
    EXPECT_EQ(elsewhere->error().message, "prepared build context differs");
    EXPECT_EQ(elsewhere->error().kind, ErrorKind::stale_cursor);
    EXPECT_FALSE(resume_prepared_build(*owner_, *parked->cursor, context(), cancel_, usage).has_value());

    // A prepared query past its deadline answers only its claimant.
    {
        // The cursor is planted by hand with a deadline of 1, long past, and a graph that does not
        // exist. Its graph expiry is set to the maximum, so that the deadline alone can end it.
        StateLock state = lock_snapshot_state(*owner_);
        PreparedQueryCursor expired;
        expired.claimant = "c1";
        expired.graph_id = "g";
        expired.limits.deadline_unix_ms = 1;
        expired.graph_expires_unix_ms = support::kU64Max;
        state->prepared_query_cursors.reserve_slot("late");
        state->prepared_query_cursors.insert("late", std::move(expired));
    }
    std::optional<OperationOutcome> late = resume_prepared_query(*owner_, "late", context(), cancel_, usage);
    ASSERT_TRUE(late && !*late);
    EXPECT_EQ(late->error().kind, ErrorKind::deadline);
    EXPECT_EQ(late->error().message, "prepared query deadline expired");
    // The stranger hears about the claimant and not the deadline, so the claimant is checked
    // first. The cursor has also outlived the refusal before this one, or the answer would be an
    // empty optional.
    std::optional<OperationOutcome> late_stranger = resume_prepared_query(*owner_, "late", context("c2"), cancel_, usage);
    ASSERT_TRUE(late_stranger && !*late_stranger);
    EXPECT_EQ(late_stranger->error().message, "prepared query claimant differs");
    EXPECT_FALSE(resume_prepared_query(*owner_, "none", context(), cancel_, usage).has_value());
}

// ---- Registered warming ----

class WarmRegisteredTest : public PreparedGraphOpsTest {
protected:
    // Warming asks for a background work class, which the plain context lacks. The closing brace
    // is cut off and put back after the extra member; work_class comes as raw JSON, quotes
    // included, so the caller can send another class.
    Value background(std::string_view work_class = R"("background")") const {
        std::string text = context_text();
        text.pop_back();
        return json(text + R"(,"work_class":)" + std::string(work_class) + "}");
    }
    // Classifier, roots and revision are raw JSON as well. The revision is null for a request that
    // starts at 0 and a quoted string for one that goes on from an earlier answer.
    std::string warm_text(const std::string& direct, std::uint64_t start, std::string_view revision = "null",
                          std::string_view classifier = R"({"id":"native","version":"1"})",
                          std::string_view roots = "[]") const {
        return R"({"schema":"tc-transcript.snapshot/1","id":"w","operation":"warm_registered")" +
               limits_member(deadline()) + R"(,"classifier":)" + std::string(classifier) +
               R"(,"thread_ids":[],"roots":)" + std::string(roots) + R"(,"direct_paths":)" + direct +
               R"(,"start_index":)" + std::to_string(start) + R"(,"membership_revision":)" + std::string(revision) + "}";
    }
    // One request and no loop: this reply is carried on by sending its next_index and
    // membership_revision in a new request, not by a resume entry.
    OperationOutcome warm(const std::string& text, const Value& ctx) {
        snapshot_budget::OwnerCounters usage;
        return run_warm_registered(*owner_, json(text), ctx, cancel_, usage);
    }
};

TEST_F(WarmRegisteredTest, WarmsInSlicesOfEightAndCatchesAReplacedMember) {
    std::string direct = "[";
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) {
        paths.push_back(dir_ + "/m/s" + std::to_string(i) + ".jsonl");
        write_session(paths.back(), "Bash", R"({"command":"echo )" + std::to_string(i) + "\"}");
        direct += (i ? "," : "") + test::js(paths.back());
    }
    direct += "]";
    OperationOutcome first = warm(warm_text(direct, 0), background());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->data.encode().find("kind")->as_string(), "warmed_registry");
    // The request takes eight of the ten members. next_index names the first one still to do, and
    // source_size already describes that one, which is paths[8].
    EXPECT_EQ(first->data.encode().find("next_index")->as_u64(), 8u);
    EXPECT_FALSE(first->data.encode().find("complete")->as_bool());
    EXPECT_EQ(first->data.encode().find("source_size")->as_u64(), stdfs::file_size(paths[8]));
    const std::string revision = "\"" + std::string(first->data.encode().find("membership_revision")->as_string()) + "\"";

    struct Case {
        std::string request;
        Value context;
        ErrorKind kind;
        std::string message;
    };
    std::string many_roots = "[";
    for (int i = 0; i < 65; ++i) many_roots += std::string(i ? "," : "") + "\"/r" + std::to_string(i) + "\"";
    many_roots += "]";
    // Index 11 is past the ten members, while 10 is allowed and is tried at the end. An index
    // above 0 needs the revision it belongs to, so 3 with null is refused like 3 with a foreign
    // one. A classifier with one member too many is not taken for the native one.
    for (const Case& c : {
             Case{warm_text(direct, 0), context(), ErrorKind::invalid_request,
                  "registered warming requires background work class"},
             Case{warm_text(direct, 0), background(R"("foreground")"), ErrorKind::invalid_request,
                  "registered warming requires background work class"},
             Case{warm_text(direct, 0, "null", R"({"id":"native","version":"1","x":1})"), background(),
                  ErrorKind::invalid_request, "registered warming requires the native classifier"},
             Case{warm_text(direct, 0, "null", R"({"id":"native","version":"1"})", many_roots), background(),
                  ErrorKind::invalid_request, "registered warming input exceeds its bound"},
             Case{warm_text(direct, 11), background(), ErrorKind::invalid_request,
                  "registered warming index exceeds membership"},
             Case{warm_text(direct, 3), background(), ErrorKind::changed, "registered warming membership changed"},
             Case{warm_text(direct, 3, "\"other\""), background(), ErrorKind::changed,
                  "registered warming membership changed"},
         }) {
        OperationOutcome got = warm(c.request, c.context);
        ASSERT_FALSE(got) << c.message;
        EXPECT_EQ(got.error().kind, c.kind) << c.message;
        EXPECT_EQ(got.error().message, c.message);
    }

    // A member replaced before its turn fails the request that reaches it.
    const std::string replacement = paths[9] + ".new";
    write_session(replacement, "Bash", R"({"command":"echo replaced and longer"})");
    // The rename puts a file with another inode at the member's path. The request still brings the
    // revision of the stored membership, so it gets past the membership check and fails at index
    // 9, on the source itself.
    ASSERT_EQ(std::rename(replacement.c_str(), paths[9].c_str()), 0);
    OperationOutcome replaced = warm(warm_text(direct, 8, revision), background());
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().kind, ErrorKind::changed);
    EXPECT_EQ(replaced.error().message, "registered source changed");

    // From the start the membership is rebuilt over the new file and completes.
    OperationOutcome again = warm(warm_text(direct, 0), background());
    ASSERT_TRUE(again) << again.error().message;
    const std::string new_revision = "\"" + std::string(again->data.encode().find("membership_revision")->as_string()) + "\"";
    // Index 0 with a null revision builds the membership anew, and the identity of the new file
    // gives it another revision.
    EXPECT_NE(new_revision, revision);
    OperationOutcome rest = warm(warm_text(direct, again->data.encode().find("next_index")->as_u64(), new_revision), background());
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_TRUE(rest->data.encode().find("complete")->as_bool());
    EXPECT_EQ(rest->data.encode().find("next_index")->as_u64(), 10u);
    EXPECT_GE(rest->data.encode().find("fact_cache_writes")->as_u64(), 10u);
    // Equal to the member count: straight to the final checks.
    OperationOutcome at_end = warm(warm_text(direct, 10, new_revision), background());
    ASSERT_TRUE(at_end) << at_end.error().message;
    EXPECT_TRUE(at_end->data.encode().find("complete")->as_bool());
}

TEST_F(WarmRegisteredTest, AReplacedMemberFoundInTheCacheLeavesItsFactsHeldOnlyByTheCache) {
    std::string direct = "[";
    std::vector<std::string> paths;
    for (int i = 0; i < 10; ++i) {
        paths.push_back(dir_ + "/c/s" + std::to_string(i) + ".jsonl");
        write_session(paths.back(), "Bash", R"({"command":"echo )" + std::to_string(i) + "\"}");
        direct += (i ? "," : "") + test::js(paths.back());
    }
    direct += "]";
    OperationOutcome first = warm(warm_text(direct, 0), background());
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(first->data.encode().find("next_index")->as_u64(), 8u);
    const std::string revision = "\"" + std::string(first->data.encode().find("membership_revision")->as_string()) + "\"";

    // The last member is replaced, and another membership warms the new file first.
    const std::string replacement = paths[9] + ".new";
    write_session(replacement, "Bash", R"({"command":"echo replaced and longer"})");
    ASSERT_EQ(std::rename(replacement.c_str(), paths[9].c_str()), 0);
    // A membership of just this file puts the new file's facts into the cache, so the older
    // membership finds them there when it reaches the member.
    OperationOutcome other = warm(warm_text("[" + test::js(paths[9]) + "]", 0), background());
    ASSERT_TRUE(other) << other.error().message;
    ASSERT_TRUE(other->data.encode().find("complete")->as_bool());

    OperationOutcome replaced = warm(warm_text(direct, 8, revision), background());
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "registered source changed");
    struct stat status {};
    ASSERT_EQ(::stat(paths[9].c_str(), &status), 0);
    StateLock state = lock_snapshot_state(*owner_);
    const auto* cached =
        state->prepared_facts.table.find(snapshot_prepared::source_key_of(snapshot_prepared::source_identity_of(status, 0)));
    ASSERT_NE(cached, nullptr);
    // The one holder is the cache. A request that fails on the identity must give up a hold it
    // took on the cached facts; with 2 here, the ledger would still carry them after the cache let
    // them go.
    EXPECT_EQ(state->ledger.find(ledger::payload_id(cached->facts.get()))->refs, 1u);
}

TEST_F(WarmRegisteredTest, AFailedLocationPageTakesItsOutstandingCursorOutOfTheTable) {
    // 240 sessions at paths of about 3,700 bytes: their located rows nearly fill a page, so
    // the rows of ids not located after them spill into a second one, behind a cursor.
    std::string deep = dir_ + "/located";
    while (deep.size() < 3'500) deep += "/" + std::string(200, 'd');
    std::vector<Value> found;
    for (int i = 0; i < 240; ++i) {
        // The id is the stem of the file written for it, so a walk of the root can match the two.
        const std::string id = "session-" + std::to_string(i);
        write_session(deep + "/" + id + ".jsonl", "Bash", R"({"command":"true"})");
        found.push_back(Value::string(id));
    }
    snapshot_budget::Limits limits;
    limits.max_items = 1'000;
    limits.max_sources = 1'000;
    limits.max_discovery_entries = 10'000;
    limits.max_output_bytes = 1u << 26;
    limits.max_read_bytes = 1u << 26;
    limits.max_source_read_bytes = 1u << 26;
    limits.max_events = 1'000'000;
    limits.deadline_unix_ms = deadline();
    // The ids are copied into the array, because the caller extends the same list and uses it
    // again for the second build.
    auto registration = [&](const std::vector<Value>& ids) {
        std::vector<value::Member> members;
        members.emplace_back("thread_ids", Value::array(std::vector<Value>(ids)));
        members.emplace_back("roots", Value::array({Value::string(dir_ + "/located")}));
        members.emplace_back("direct_paths", Value::array({}));
        return Value::object(std::move(members));
    };
    // The limits come by value because a build counts its discovery entries down in them, and the
    // second build should start from what the test sets.
    auto build = [&](const std::vector<Value>& ids, snapshot_budget::Limits l) {
        snapshot_budget::OwnerCounters counters;
        // The admission starts at 0 bytes and grows with the build. It is released whether the
        // build failed or not, so that a failed build leaves none of it with the owner.
        auto admitted = admit_accounted_bytes(*owner_, context(), 0);
        EXPECT_TRUE(admitted);
        auto built = prepare_registered_sessions(*owner_, 64, registration(ids), context(), cancel_, counters, l, *admitted);
        admitted->release();
        return built;
    };
    // Located once by walking the root (over more than one page), then known to the owner.
    auto first = build(found, limits);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->members->size(), 240u);

    // Now with 600 more ids and no discovery left: the located rows come first, then the
    // 600 "incomplete" rows, of which the first page holds only some. The build fails at
    // the first of them, with the cursor of the rest outstanding: it leaves its table.
    std::vector<Value> more = found;
    // These ids are over 240 bytes long, so 600 of them come to more than 144,000 bytes, which is
    // what pushes their rows past the end of the page.
    for (int i = 0; i < 600; ++i) more.push_back(Value::string(std::string(240, 'u') + std::to_string(i)));
    limits.max_discovery_entries = 0;
    auto failed = build(more, limits);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::incomplete);
    EXPECT_EQ(failed.error().message, "registered location incomplete");
    StateLock state = lock_snapshot_state(*owner_);
    // Count and charged total both have to be 0: a cursor taken out without its charge would still
    // weigh on the owner.
    EXPECT_EQ(state->located.cursors.size(), 0u);
    EXPECT_EQ(state->located.cursors.total(), 0u);
}

TEST_F(WarmRegisteredTest, MembershipHoldsSourcesOnceWithTheirSidechains) {
    snapshot_budget::Limits limits;
    limits.max_items = 100;
    limits.max_sources = 10;
    limits.max_discovery_entries = 100;
    snapshot_budget::OwnerCounters counters;
    // The root twice (once through a link) and the direct path: three sources with the
    // root's two sidechains; "._" and ".json" entries are no candidates.
    ASSERT_EQ(::symlink(root_.c_str(), (dir_ + "/link.jsonl").c_str()), 0);
    const Value request = json(R"({"thread_ids":[],"roots":[],"direct_paths":[)" + test::js(root_) + "," +
                               test::js(dir_ + "/link.jsonl") + "," + test::js(other_) + "]}");
    auto admitted = admit_accounted_bytes(*owner_, context(), 0);
    ASSERT_TRUE(admitted);
    auto built = prepare_registered_sessions(*owner_, 64, request, context(), cancel_, counters, limits, *admitted);
    ASSERT_TRUE(built) << built.error().message;
    std::vector<std::string> names;
    for (const PreparedMember& m : *built->members) names.push_back(stdfs::path(m.path).filename());
    // The named sources come first and their sidechains after them, unlike the ad hoc graph, where
    // the root's sidechains stand before the direct paths. The link and the file it points to
    // count as one source.
    EXPECT_EQ(names, (std::vector<std::string>{"root.jsonl", "other.jsonl", "agent-a.jsonl", "agent-b.jsonl"}));
    EXPECT_TRUE(built->complete);
    EXPECT_EQ(built->directories->size(), 4u);
    // All four entries of the root's subagents directory count as examined, the two rejected names
    // too, and the same four come off the request's limit: 100 - 4 = 96.
    EXPECT_EQ(counters.discovery_entries_examined, 4u);
    EXPECT_EQ(limits.max_discovery_entries, 96u);
    // Charged as built: the 64-byte key and 72, each path, the slots of the two lists as
    // they grew (96 and 112 bytes each, by the list rule), then the two shared lists (each
    // item's 96 or 112 and a slice header) and the 64-byte revision, its own bytes.
    const std::uint64_t growth = support::list_slots(4) * 96 + support::list_slots(4) * 112;
    // The fixed parts are 64 for the key, 72 beside it, a 16-byte header for either list and 64
    // for the revision, 232 in all. The loops then add the items with their paths.
    std::uint64_t charged = 64 + 72 + 2 * 16 + 64;
    for (const PreparedMember& m : *built->members) charged += m.path.size() + 96;
    for (const SidechainDirectory& d : *built->directories) charged += d.path.size() + 112;
    EXPECT_EQ(admitted->bytes(), charged + growth);
    EXPECT_EQ(built->accounted_bytes(), 64u);
    {
        // Kept, the membership is paid wholly from that admission, and so is the table's and
        // the ledger's growth out of what the growing lists took; the rest stays admitted.
        StateLock state = lock_snapshot_state(*owner_);
        // Slices may already be in the ledger, so the check further down compares the growth and
        // not the total.
        const std::uint64_t slices_before = state->ledger.total(ledger::RetainClass::Slices);
        auto admit = [&](std::uint64_t n) { return admit_storage_bytes(*owner_, *state, context(), n); };
        ASSERT_TRUE(retain_from_admission(&*admitted, *state, [&](ledger::HeldAdmission held) {
            return ledger::retain_warm_membership_entry(state->warm_memberships, state->ledger, std::string(64, 'k'),
                                                        *built, held, admit);
        }));
        // Below growth and not equal to it: the slots that the table and the ledger added were
        // paid out of it too.
        EXPECT_LT(admitted->bytes(), growth);
        EXPECT_EQ(state->admitted_request_bytes, admitted->bytes());
        // The table is charged the key, the 72 and the revision, 200 bytes, and the two lists go
        // to the ledger as slices. Together that is the whole of charged, so nothing is paid twice
        // or lost between the two.
        EXPECT_EQ(state->warm_memberships.total(), 64u + 72 + 64);
        EXPECT_EQ(state->ledger.total(ledger::RetainClass::Slices) - slices_before,
                  charged - (64 + 72 + 64));
    }

    limits.max_sources = 3;
    auto bounded = prepare_registered_sessions(*owner_, 64, request, context(), cancel_, counters, limits, *admitted);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().message, "registered source bound exhausted");
    limits.max_sources = 10;
    // max_sources is back at 10 by now, so the discovery limit is the one to fail: 2 entries are
    // not enough for a directory of four.
    limits.max_discovery_entries = 2;
    auto no_entries = prepare_registered_sessions(*owner_, 64, request, context(), cancel_, counters, limits, *admitted);
    ASSERT_FALSE(no_entries);
    EXPECT_EQ(no_entries.error().message, "registered sidechain discovery budget exhausted");
}

TEST_F(WarmRegisteredTest, ALongPreparationContinuesAcrossRequests) {
    // The step sizes are given when an owner is opened, so the fixture's owner is swapped for one
    // with small steps. The file of 400 lines with more than 200 bytes each, over 80,000 bytes in
    // all, then takes several steps of 4,096 bytes.
    owner_.reset();
    auto opened = open_snapshot_service(json(R"({"max_read_bytes_per_step":4096,"max_events_per_step":16})"));
    ASSERT_TRUE(opened) << opened.error().message;
    owner_ = *opened;
    const std::string big = dir_ + "/m/big.jsonl";
    {
        stdfs::create_directories(dir_ + "/m");
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 400; ++i)
            out << test::user("line " + std::to_string(i) + " " + std::string(200, 'x'), test::sec(i % 50)) << "\n";
    }
    const std::string direct = "[" + test::js(big) + "]";
    OperationOutcome got = warm(warm_text(direct, 0), background());
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_FALSE(got->data.encode().find("complete")->as_bool());
    // The index stays at 0 while the offset is above it: the one member is part way through its
    // load, and next_index moves on once a member is done.
    EXPECT_EQ(got->data.encode().find("next_index")->as_u64(), 0u);
    std::uint64_t offset = got->data.encode().find("source_offset")->as_u64();
    EXPECT_GT(offset, 0u);
    EXPECT_EQ(got->data.encode().find("source_size")->as_u64(), stdfs::file_size(big));
    // Each later request goes on from where the warmed load stopped.
    int requests = 1;
    while (!got->data.encode().find("complete")->as_bool() && requests < 100) {
        // The revision goes along even while the index is still 0. It ties the request to the
        // membership whose load is under way, where null would ask for a new one.
        const std::string revision = "\"" + std::string(got->data.encode().find("membership_revision")->as_string()) + "\"";
        got = warm(warm_text(direct, got->data.encode().find("next_index")->as_u64(), revision), background());
        ASSERT_TRUE(got) << got.error().message;
        if (!got->data.encode().find("complete")->as_bool()) {
            // Progress has to be strict: a request that comes back unfinished must have moved the
            // offset. A load that had started over would show here as a smaller offset or the same
            // one.
            EXPECT_GT(got->data.encode().find("source_offset")->as_u64(), offset);
            offset = got->data.encode().find("source_offset")->as_u64();
        }
        ++requests;
    }
    EXPECT_TRUE(got->data.encode().find("complete")->as_bool());
    EXPECT_GT(requests, 1);
}

// ---- Root warming ----

TEST_F(WarmRegisteredTest, RootWarmingGoesOnWhereTheLastCallStopped) {
    owner_.reset();
    auto opened = open_snapshot_service(json(R"({"max_read_bytes_per_step":4096,"max_events_per_step":16})"));
    ASSERT_TRUE(opened) << opened.error().message;
    owner_ = *opened;
    const std::string big = dir_ + "/big.jsonl";
    {
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 400; ++i)
            out << test::user("line " + std::to_string(i) + " " + std::string(200, 'x'), test::sec(i % 50)) << "\n";
    }
    auto request = [&](const std::string& path, std::string_view extra = "") {
        return json(R"({"schema":"tc-transcript.snapshot/1","id":"w","operation":"warm_root","path":)" + test::js(path) +
                    R"(,"classifier":{"id":"native","version":"1"})" + limits_member(deadline()) + std::string(extra) + "}");
    };
    // Root warming wants a hook admission together with background work, so the closing brace of
    // the hook context is replaced by the work_class member and a new brace.
    Value hook = json(context_text("c1", "hook").substr(0, context_text("c1", "hook").size() - 1) +
                      R"(,"work_class":"background"})");
    snapshot_budget::OwnerCounters usage;
    OperationOutcome got = run_warm_root(*owner_, request(big), hook, cancel_, usage);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_FALSE(got->data.encode().find("complete")->as_bool());
    // The two flags carry the same value, in an unfinished reply as well as in the last one.
    EXPECT_EQ(got->data.encode().find("complete")->as_bool(), got->data.encode().find("facts_complete")->as_bool());
    // A call is one loading step; a step that pins the fence or lifts events reads no
    // new lines, so the offset moves on within every three calls and never goes back.
    std::uint64_t offset = got->data.encode().find("source_offset")->as_u64();
    int calls = 1;
    int still = 1;
    while (!got->data.encode().find("complete")->as_bool() && calls < 400) {
        snapshot_budget::OwnerCounters next;
        got = run_warm_root(*owner_, request(big), hook, cancel_, next);
        ASSERT_TRUE(got) << got.error().message;
        if (!got->data.encode().find("complete")->as_bool()) {
            const std::uint64_t now = got->data.encode().find("source_offset")->as_u64();
            EXPECT_GE(now, offset);
            // A repeated offset adds one and a move sets the count back to 0, so after a move
            // three repeats in a row fail the test.
            still = now == offset ? still + 1 : 0;
            EXPECT_LT(still, 3) << "no progress at offset " << offset;
            offset = now;
        }
        ++calls;
    }
    ASSERT_TRUE(got->data.encode().find("complete")->as_bool());
    EXPECT_TRUE(got->data.encode().find("facts_complete")->as_bool());
    {
        StateLock state = lock_snapshot_state(*owner_);
        // A finished load must leave neither a warmed entry nor a reservation behind, as nothing
        // would come to pick them up.
        EXPECT_EQ(state->sources.warmed.keys().size(), 0u);
        EXPECT_EQ(state->reservations.size(), 0u);
    }
    // A tail window names its start in the revision.
    struct stat st {};
    ASSERT_EQ(::stat(big.c_str(), &st), 0);
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // The window starts 1,000 bytes before the end, rounded down to a multiple of 500. For a size
    // of 90,250 that is 89,250 and then 89,000, so the window can be up to 499 bytes longer than
    // asked, and its start holds still while the file grows a little.
    const std::uint64_t start = (size - 1000) - (size - 1000) % 500;
    snapshot_budget::OwnerCounters tail_usage;
    OperationOutcome tail = run_warm_root(*owner_, request(big, R"(,"tail_bytes":1000)"), hook, cancel_, tail_usage);
    ASSERT_TRUE(tail) << tail.error().message;
    const std::string revision(tail->data.encode().find("source_revision")->as_string());
    EXPECT_NE(revision.find(":" + std::to_string(start) + ":" + std::to_string(size) + ":"), std::string::npos) << revision;

    // A FIFO is refused by its status alone: nothing waits for a writer.
    const std::string fifo = dir_ + "/pipe.jsonl";
    // Opening a FIFO for reading normally blocks until someone opens it for writing, so the kind
    // of file has to be known from its status before any open. Otherwise the request, and the test
    // with it, would hang.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        Value request;
        Value context;
        ErrorKind kind;
        std::string message;
    };
    Value foreground_hook = json(context_text("c1", "hook").substr(0, context_text("c1", "hook").size() - 1) +
                                 R"(,"work_class":"foreground"})");
    // Hook admission and background work are both needed: the first two rows have one without the
    // other. The missing file's text is left empty in the table, so its kind is compared and its
    // message is not.
    for (const Case& c : {
             Case{request(big), foreground_hook, ErrorKind::invalid_request,
                  "root warming requires background hook admission"},
             Case{request(big), background(), ErrorKind::invalid_request,
                  "root warming requires background hook admission"},
             Case{json(R"({"schema":"tc-transcript.snapshot/1","id":"w","operation":"warm_root","path":)" + test::js(big) +
                       limits_member(deadline()) + "}"),
                  hook, ErrorKind::invalid_request, "missing classifier"},
             Case{request(dir_), hook, ErrorKind::invalid_request, "root source must be a regular file"},
             Case{request(fifo), hook, ErrorKind::invalid_request, "root source must be a regular file"},
             Case{request(dir_ + "/none.jsonl"), hook, ErrorKind::missing, ""},
         }) {
        snapshot_budget::OwnerCounters u;
        OperationOutcome refused = run_warm_root(*owner_, c.request, c.context, cancel_, u);
        ASSERT_FALSE(refused) << c.message;
        EXPECT_EQ(refused.error().kind, c.kind) << c.message;
        if (!c.message.empty()) {
            EXPECT_EQ(refused.error().message, c.message);
        }
    }
}

TEST(PreparedObservers, EachPassKeepsEarlierAnswersAndWhatIsLeftOfTheBudget) {
    snapshot_records::PreparedFacts facts;
    facts.inputs = json(R"({"calls":[["Bash",[]],["Read"]],"commands":[],"edited_files":[],"skills":[]})");
    facts.override_events = std::vector<snapshot_records::OverrideEvent>{};
    PreparedQueryCursor cursor;
    // Positions run from 0 to 5: number 0 has its answer already, 1 to 4 are waiting, and number 5
    // joins for the second pass.
    cursor.observer_count = 6;
    cursor.observers_true = {0};  // answered on an earlier pass
    cursor.observers = {{1, json(R"({"kind":"has_tool","pattern":"Bash"})")},
                        {2, json(R"({"kind":"has_tool","pattern":"Nope"})")},
                        {3, json(R"({"kind":"has_read","pattern":"nowhere"})")},  // fails: unknown
                        {4, json(R"({"kind":"has_tool","pattern":"Nope"})")}};
    // One minute in nanoseconds, far more than four small evaluations take, so the first pass is
    // not cut short.
    constexpr std::uint64_t kMinute = 60'000'000'000;
    cursor.observer_budget_ns = kMinute;
    // In a pass a hit moves its number to observers_true, a miss stays on the list for the next
    // source, and an error drops out for good. Here 1 is a hit, 3 fails on the Read call without
    // paths, and 2 and 4 remain.
    evaluate_pending_observers(cursor, facts);
    EXPECT_EQ(cursor.observers_true, (std::vector<std::uint64_t>{0, 1}));
    ASSERT_EQ(cursor.observers.size(), 2u);
    EXPECT_EQ(cursor.observers[0].first, 2u);
    EXPECT_EQ(cursor.observers[1].first, 4u);
    // The pass's time left the budget.
    EXPECT_LT(cursor.observer_budget_ns, kMinute);
    EXPECT_GT(cursor.observer_budget_ns, 0u);
    // A spent budget answers no one more on the next pass, and the answers stay.
    cursor.observers.emplace_back(5, json(R"({"kind":"has_tool","pattern":"Bash"})"));
    // Number 5 would be a hit, as Bash is in the facts. With no time left it is not evaluated, and
    // the whole waiting list is cleared with it, so those observers end without an answer.
    cursor.observer_budget_ns = 0;
    evaluate_pending_observers(cursor, facts);
    EXPECT_EQ(cursor.observers_true, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_TRUE(cursor.observers.empty());
    EXPECT_EQ(cursor.observer_budget_ns, 0u);
}

TEST_F(PreparedGraphOpsTest, ADirectoryIsListedOnlyWhenItIsTheOneChecked) {
    const std::string subagents = dir_ + "/p/root/subagents";
    struct stat checked {};
    ASSERT_EQ(::stat(subagents.c_str(), &checked), 0);
    // The status is taken first and the opened directory is compared with it, so a directory
    // exchanged in between shows up as a change.
    auto listing = open_checked_directory(subagents, checked);
    ASSERT_TRUE(listing) << listing.error().message;
    std::vector<std::string> names;
    while (const auto entry = discovery::next_discovery_dir_entry(*listing)) names.emplace_back(entry->name);
    // A directory gives its entries in no set order, hence the sort. The names that are no
    // candidates are here as well: this listing does not filter them.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"._agent-c.jsonl", "agent-a.jsonl", "agent-b.jsonl", "notes.json"}));
    // Another directory in its place, or a link to it, is not listed.
    struct stat other {};
    // The status of the parent plays the part of a directory that was exchanged after it was
    // checked.
    ASSERT_EQ(::stat(dir_.c_str(), &other), 0);
    auto swapped = open_checked_directory(subagents, other);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().message, "prepared graph sidechain membership changed");
    // The link leads to the very directory that was checked, so device and inode would agree if it
    // were followed. It has to be refused all the same.
    ASSERT_EQ(::symlink(subagents.c_str(), (dir_ + "/linked").c_str()), 0);
    auto linked = open_checked_directory(dir_ + "/linked", checked);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind, ErrorKind::changed);
}

TEST_F(PreparedGraphOpsTest, RandomSequencesKeepTheLedgerBalanced) {
    // Enough sidechains that a build's first step parks it.
    for (const char* name : {"agent-d", "agent-e", "agent-f", "agent-g", "agent-h", "agent-i"})
        write_session(dir_ + "/p/root/subagents/" + name + ".jsonl", "Bash", R"({"command":"ls"})");
    const Value root_handle = acquire_root();
    const std::string direct = "[" + test::js(other_) + "]";
    // The ledger's class totals are the sum of its entries, every prepared table's total is
    // the sum of its entries' charges, and no request leaves admitted bytes behind it
    // (what it paid moved into the tables), after every step.
    auto check = [&](int step) {
        // The check takes the state lock itself, so a step must have let go of its own by then;
        // the branches of the loop keep theirs in an inner scope.
        StateLock state = lock_snapshot_state(*owner_);
        std::array<std::uint64_t, ledger::kRetainClasses> sums{};
        state->ledger.for_each([&](const std::uint64_t&, const ledger::LedgerEntry& e) {
            sums[static_cast<std::size_t>(e.retain_class)] += e.bytes;
        });
        // The sums are added up from the entries, while the totals are kept up as entries come and
        // go. A release that is missed or done twice shows at the step that made it, whose number
        // is in the message.
        EXPECT_EQ(sums, state->ledger.totals()) << "step " << step;
        EXPECT_EQ(state->prepared_graphs.recount(), state->prepared_graphs.total()) << "step " << step;
        EXPECT_EQ(state->prepared_builds.recount(), state->prepared_builds.total()) << "step " << step;
        EXPECT_EQ(state->prepared_query_cursors.recount(), state->prepared_query_cursors.total()) << "step " << step;
        EXPECT_EQ(state->prepared_facts.table.recount(), state->prepared_facts.table.total()) << "step " << step;
        EXPECT_EQ(state->admitted_request_bytes, 0u) << "step " << step;
        // A stored graph is charged its id and its measured own bytes, nothing else.
        std::uint64_t graphs = 0;
        state->prepared_graphs.for_each([&](const std::string& id, const SharedGraph& graph) {
            graphs += id.size() + graph->lock()->accounted_bytes();
        });
        EXPECT_EQ(graphs, state->prepared_graphs.total()) << "step " << step;
    };
    std::vector<Value> handles;
    std::vector<std::string> cursors;
    std::vector<std::string> builds;
    // A fixed seed for a xorshift generator gives the same sequence in each run, so a failing step
    // can be reached again. The seed must not be 0, because the shifts and xors would then give 0
    // for good.
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&seed](std::uint64_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed % n;
    };
    for (int step = 0; step < 80; ++step) {
        snapshot_budget::OwnerCounters usage;
        // With no graph to work on, the step makes one. The choices that index handles can then
        // rely on the list having an entry, and next is not asked for a remainder by 0.
        const std::uint64_t op = handles.empty() ? 0 : next(8);
        if (op == 5) {
            // A build left parked after its first step, resumed or released later.
            OperationOutcome got =
                run_prepare_graph(*owner_, json(prepare_text(root_handle, next(2) ? direct : "[]")), context(), cancel_, usage);
            ASSERT_TRUE(got) << got.error().message;
            // The directory now has ten entries, eight of them candidates, which is more than a
            // first call of eight units can finish together with the rest of the build.
            ASSERT_TRUE(got->cursor.has_value());
            builds.push_back(*got->cursor);
        } else if (op == 6 && !builds.empty()) {
            const std::size_t at = next(builds.size());
            std::optional<OperationOutcome> resumed = resume_prepared_build(*owner_, builds[at], context(), cancel_, usage);
            // The token is taken off the list whatever came of the resume. A build that parks
            // again answers with a cursor, which goes back on the list, and a finished one adds
            // its graph.
            builds.erase(builds.begin() + static_cast<std::ptrdiff_t>(at));
            if (resumed && *resumed && (*resumed)->cursor) builds.push_back(*(*resumed)->cursor);
            if (resumed && *resumed && !(*resumed)->cursor) handles.push_back(*(*resumed)->data.encode().find("handle"));
        } else if (op == 7 && !builds.empty()) {
            const std::size_t at = next(builds.size());
            StateLock state = lock_snapshot_state(*owner_);
            EXPECT_TRUE(release_prepared_cursor_locked(*state, builds[at]));
            builds.erase(builds.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (op == 0 || op >= 5) {
            // Reached for 0, and for 6 and 7 when no build is parked. Unlike choice 5, this runs
            // the build to its end and gets a handle.
            OperationOutcome got = prepare(json(prepare_text(root_handle, next(2) ? direct : "[]")));
            ASSERT_TRUE(got) << got.error().message;
            handles.push_back(*got->data.encode().find("handle"));
        } else if (op == 1 || op == 2) {
            const Value& handle = handles[next(handles.size())];
            const char* kinds[] = {R"({"kind":"has_tool","pattern":"Bash"})", R"({"kind":"has_edit"})",
                                   R"({"kind":"deep_predicate_inputs"})"};
            std::string h;
            value::append_compact_json(handle, h);
            // One item a page makes the records queries stop early, which helps to fill the list
            // of cursors for choice 3. The handle is live, since a released graph leaves the list,
            // so the query has to succeed.
            const Value request = json(R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query_graph")" +
                                       limits_member(deadline(), 10, 1) + R"(,"handle":)" + h + R"(,"query":)" +
                                       kinds[next(3)] + R"(,"selectors":)" +
                                       (next(2) ? "[]" : R"([{"kind":"recent_events","count":2}])") + "}");
            OperationOutcome got = run_query_graph(*owner_, request, context(), cancel_, usage);
            ASSERT_TRUE(got) << got.error().message;
            if (got->cursor) cursors.push_back(*got->cursor);
        } else if (op == 3 && !cursors.empty()) {
            const std::size_t at = next(cursors.size());
            // The graph of this cursor may have been released by an earlier step, and its cursors
            // go with it, so an empty or failed answer is accepted and the token is simply
            // forgotten.
            std::optional<OperationOutcome> resumed = resume_prepared_query(*owner_, cursors[at], context(), cancel_, usage);
            cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(at));
            if (resumed && *resumed && (*resumed)->cursor) cursors.push_back(*(*resumed)->cursor);
        } else {
            // Reached for 4, and for 3 when no cursor is left. Releasing a graph does not clean
            // its tokens out of the test's own cursor list.
            const std::size_t at = next(handles.size());
            StateLock state = lock_snapshot_state(*owner_);
            ASSERT_TRUE(release_prepared_graph_locked(*state, handles[at].find("graph_id")->as_string(), context()));
            handles.erase(handles.begin() + static_cast<std::ptrdiff_t>(at));
        }
        check(step);
    }
    // Released, nothing of the graphs and their cursors stays charged.
    {
        StateLock state = lock_snapshot_state(*owner_);
        // Handles still on the list are live, so these releases must succeed. The query cursors
        // are not released one by one: they have to go with their graphs, which the zero counts
        // further down show.
        for (const Value& handle : handles)
            ASSERT_TRUE(release_prepared_graph_locked(*state, handle.find("graph_id")->as_string(), context()));
        // Parked builds belong to no graph yet, so they have to be released by their own tokens.
        for (const std::string& token : builds) EXPECT_TRUE(release_prepared_cursor_locked(*state, token));
        EXPECT_EQ(state->prepared_builds.size(), 0u);
        EXPECT_EQ(state->prepared_builds.total(), 0u);
        EXPECT_EQ(state->prepared_query_cursors.size(), 0u);
        EXPECT_EQ(state->prepared_graphs.total(), 0u);
        EXPECT_EQ(state->prepared_query_cursors.total(), 0u);
        EXPECT_EQ(state->ledger.total(ledger::RetainClass::Slices), 0u);
        EXPECT_EQ(state->ledger.total(ledger::RetainClass::Facts), state->prepared_facts.facts_bytes);
    }
    // Run once more after the lock's scope has ended. 80 labels the state after the final
    // releases, as the last step of the loop was 79.
    check(80);
}

}  // namespace
}  // namespace prepared_graph_ops_test
