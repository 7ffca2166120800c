// The sub-agent graph of a leased session: a parent transcript and its sub-agent
// transcripts on disk, queried through the protocol entry point in the two sidechain
// record modes, paged across graph steps, resumed, released and swept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/snapshot/records/records.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/owner/handles.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/subagent_graph.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::snapshot_service {
namespace snapshot_subgraph_test {
namespace {

namespace fs = std::filesystem;
using test::json;
using value::Value;

// Writes one user line per turn, with uuids such as usess0 and usess1, so the lines of one session
// stay distinct. The session id goes into the JSON unescaped and must hold no quotes or
// backslashes. Opening the stream truncates an existing file, which lets a test rewrite a
// transcript of the fixture, and the stream is flushed when the function returns.
void write_session(const fs::path& path, const std::string& session_id, int turns = 1) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    for (int i = 0; i < turns; ++i) {
        out << R"({"type":"user","uuid":"u)" << session_id << i << R"(","sessionId":")" << session_id
            << R"(","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})" << "\n";
    }
}

// A session whose one turn runs the commands through Bash, one call each.
void write_command_session(const fs::path& path, const std::string& session_id,
                           const std::vector<std::string>& commands) {
    // The parent directories are created first because an ofstream makes no directories; without
    // them the writes would fail silently and leave no transcript.
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    // This shared fragment stops inside the timestamp, after the tens digit of the seconds. Each
    // line supplies the rest: 0Z for the prompt, 1Z for a call and 2Z for its result, so a result
    // is dated after its call.
    const std::string ids = R"(","sessionId":")" + session_id + R"(","timestamp":"2025-01-01T00:00:0)";
    out << R"({"type":"user","uuid":"u)" << session_id << ids << R"(0Z","message":{"role":"user","content":"go"}})" << "\n";
    for (std::size_t i = 0; i < commands.size(); ++i) {
        // The index makes the ids unique within a session: the second command of sess gets id
        // sess1, hence uuids asess1 and rsess1 and call id tsess1.
        const std::string id = session_id + std::to_string(i);
        // The command passes through test::js, which supplies the quotes, so unlike the session id
        // it is not placed between literal quotes here.
        out << R"({"type":"assistant","uuid":"a)" << id << ids << R"(1Z","message":{"model":"m","content":[)"
            << R"({"type":"tool_use","id":"t)" << id << R"(","name":"Bash","input":{"command":)" << test::js(commands[i])
            << "}}]}}\n";
        // The result names the same t-prefixed id as the call above it; that id is the only thing
        // tying the two lines together.
        out << R"({"type":"user","uuid":"r)" << id << ids << R"(2Z","message":{"role":"user","content":[)"
            << R"({"type":"tool_result","tool_use_id":"t)" << id << R"(","content":"ok"}]}})" << "\n";
    }
}
// Shorthand for a single command. Naming the vector type in the forwarded call selects the other
// overload rather than leaving a braced string to overload resolution.
void write_command_session(const fs::path& path, const std::string& session_id, const std::string& command) {
    write_command_session(path, session_id, std::vector<std::string>{command});
}

// Gives each test its own directory tree on disk and a handle for one snapshot owner. SetUp does
// not open the owner: a test first changes the tree as it needs, then calls open, and only after
// that can context, serve and root_handle be used, since they dereference owner_.
class SubagentGraphTest : public ::testing::Test {
protected:
    // Builds the default tree whose pre-order is root, a, c, b. Tests that need other shapes
    // remove or overwrite parts of it.
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/rz-subgraph-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // Record paths are compared with strings built from dir_, so symbolic links are resolved
        // here; where /tmp is itself a link, the unresolved spelling could differ from the one
        // reported.
        dir_ = fs::canonical(tmpl).string();
        // The value is copied because the pointer from getenv may not survive the setenv that
        // follows. An empty optional records that the variable was unset, which differs from being
        // set to an empty string.
        if (const char* t = std::getenv("TMPDIR")) old_tmpdir_ = t;
        ::setenv("TMPDIR", dir_.c_str(), 1);
        // sess.jsonl spawned a and b; a spawned c. Beside them files that never count.
        root_ = dir_ + "/p/sess.jsonl";
        write_session(root_, "sess");
        // The sub-agents of a transcript live in a directory named after it without the suffix:
        // p/sess.jsonl has p/sess/subagents. The same rule nests, so agent-a.jsonl has
        // agent-a/subagents.
        const fs::path subagents = fs::path(dir_) / "p" / "sess" / "subagents";
        write_session(subagents / "agent-a.jsonl", "sess-a");
        write_session(subagents / "agent-b.jsonl", "sess-b");
        write_session(subagents / "agent-a" / "subagents" / "agent-c.jsonl", "sess-c");
        // Each name misses the pattern in one way: a leading "._", the suffix .json, and the
        // suffix in capitals. The exact record counts in the tests would be off if one of them
        // were taken for a sub-agent.
        for (const char* name : {"._agent-x.jsonl", "agent-x.json", "agent-x.JSONL"})
            write_session(subagents / name, "noise");
    }
    // Undoes SetUp in reverse: the owner goes first, while its files and TMPDIR are still in
    // place, then the environment, then the tree.
    void TearDown() override {
        owner_.reset();
        if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Opens a service from a JSON configuration and keeps it in owner_. A second call in one test
    // replaces the earlier owner, so handles and cursors must then be obtained anew. Tests pass
    // small step or page maxima here to force work over several replies.
    SnapshotOwner& open(const std::string& config = "{}") {
        auto opened = open_snapshot_service(json(config));
        // The streamed message is evaluated only when the expectation fails, so error() is not
        // asked of a successful result.
        EXPECT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
        return *owner_;
    }
    // Builds the caller's identity for a request. The registry generation is read from the open
    // owner, so this must follow open. Changing only the claimant, as with c2, gives a caller that
    // is valid in itself but holds none of the leases or cursors taken by c1.
    Value context(std::string_view claimant = "c1", std::string_view admission = "background") const {
        return json(R"({"claimant":")" + std::string(claimant) + R"(","admission":")" + std::string(admission) +
                    R"(","authority":{"kind":"user","effective_uid":")" + std::to_string(::geteuid()) +
                    R"("},"registry_generation":")" + owner_->default_registry_generation + "\"}");
    }
    // Sends one request through the protocol entry point. The flag is new for each call and stays
    // at zero, so no request is affected by an earlier one.
    Value serve(const std::string& text, const Value& ctx) {
        auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
        return serve_snapshot_request(*owner_, json(text), ctx, token);
    }
    // Returns a fragment, not a whole object: it starts with a comma and closes only the limits
    // object, so the caller adds the last brace of the request. The deadline lies many thousands
    // of years ahead, which keeps the clock out of the results; the defaults are wide, and tests
    // narrow just items or sources.
    static std::string limits(std::uint64_t max_items = 1000, std::uint64_t max_sources = 100) {
        return R"(,"deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":100000000,)"
               R"("max_source_read_bytes":100000000,"max_events":1000000,"max_items":)" +
               std::to_string(max_items) +
               R"(,"max_output_bytes":1000000,"max_discovery_entries":10000,"max_sources":)" +
               std::to_string(max_sources) + "}";
    }
    // The root's handle, from an acquire through the protocol.
    std::string root_handle() {
        // The acquire may need several steps when the owner was opened with small step limits, so
        // its first reply is not assumed to be final.
        const Value reply = serve(R"({"schema":"tc-transcript.snapshot/1","id":"a","operation":"acquire","path":)" +
                                      test::js(root_) + R"(,"classifier":{"id":"native","version":"1"})" + limits() + "}",
                                  context());
        // The loop replaces this copy with each resumed reply. The cap of 100 rounds turns an
        // acquire that makes no progress into a failed expectation below instead of an endless
        // test.
        Value done = reply;
        for (int i = 0; i < 100 && done.find("status")->as_string() == "incomplete"; ++i)
            done = serve(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resume","cursor":")" +
                             std::string(done.find("cursor")->as_string()) + "\"}",
                         context());
        EXPECT_EQ(done.find("status")->as_string(), "ok") << done.find("reason")->as_string();
        const Value& reply_done = done;
        std::string text;
        // The handle is an object, so it is written back as JSON text, which query can splice into
        // a view without quoting.
        value::append_compact_json(*reply_done.find("data")->find("description")->find("handle"), text);
        return text;
    }
    // Assembles a query from raw JSON pieces. handle and query_member are complete values;
    // extra_view lands inside the view and limit_text after the query, so each of those must be
    // empty or begin with its own comma.
    std::string query(const std::string& handle, const std::string& query_member, const std::string& extra_view = "",
                      const std::string& limit_text = limits()) {
        return R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query","view":{"handle":)" + handle +
               R"(,"classifier":{"id":"native","version":"1"},"selectors":[],"attachments":[])" + extra_view +
               R"(},"query":)" + query_member + limit_text + "}";
    }
    // Decodes the sidechain records of one reply. A missing or null data member gives an empty
    // list, so a caller that expects records has to check the status or the count as well.
    static std::vector<snapshot_records::SidechainRecord> records_of(const Value& reply) {
        std::vector<snapshot_records::SidechainRecord> out;
        const Value* data = reply.find("data");
        if (data == nullptr || data->is_null()) return out;
        EXPECT_EQ(data->find("record_schema")->as_string(), "tc-transcript.sidechain/1");
        // Each entry of records_json is a string that itself holds a JSON document, so it needs a
        // second parse. One that fails is reported and left out, and the remaining entries are
        // still decoded.
        for (const Value& text : data->find("records_json")->as_array()) {
            auto record = snapshot_records::read_sidechain_record(text.as_string());
            EXPECT_TRUE(record.ok());
            if (record) out.push_back(std::move(*record));
        }
        return out;
    }
    // The reply to the request and every "resume" after it, to the end.
    std::vector<Value> serve_to_end(const std::string& text) {
        // Keeps the intermediate replies too, since tests check what those carried and how many
        // there were. After 200 resumes the loop stops even if the last reply is still incomplete,
        // so callers assert the final status.
        std::vector<Value> replies{serve(text, context())};
        for (int i = 0; i < 200 && replies.back().find("status")->as_string() == "incomplete"; ++i)
            replies.push_back(serve(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resume","cursor":")" +
                                        std::string(replies.back().find("cursor")->as_string()) + "\"}",
                                    context()));
        return replies;
    }
    // Takes the state lock for the length of the call; the tests call it with no lock of their own
    // in scope.
    std::uint64_t retained() {
        StateLock state = lock_snapshot_state(*owner_);
        return owner_gauges(*state).retained_total_accounted_bytes;
    }

    std::string dir_;
    std::string root_;
    // Empty when TMPDIR was unset before the test, in which case TearDown unsets it again.
    std::optional<std::string> old_tmpdir_;
    OwnerHandle owner_;
};

TEST(SubagentGraphPaths, SourcePathsAndNames) {
    // The four cases fix the joining rules: a separator is added when the base lacks one, not
    // doubled when it is there, an absolute id replaces the base, and an empty base gives a
    // relative path.
    EXPECT_EQ(join_source_path("/a/b", "s1"), "/a/b/s1/subagents");
    EXPECT_EQ(join_source_path("/a/b/", "s1"), "/a/b/s1/subagents");
    EXPECT_EQ(join_source_path("/a/b", "/x"), "/x/subagents");
    EXPECT_EQ(join_source_path("", "s1/"), "s1/subagents");
    struct Case {
        std::string path;
        std::string id;
    };
    // The id is the name without .jsonl and without a leading agent-. Nothing after the prefix
    // gives an empty id, while a bare .jsonl is all stem and stays whole. The byte 0xff is not
    // valid UTF-8 and comes out as the replacement character, encoded ef bf bd.
    for (const Case& c : {Case{"/d/agent-abc.jsonl", "abc"}, Case{"/d/abc.jsonl", "abc"}, Case{"/d/agent-.jsonl", ""},
                          Case{"/d/.jsonl", ".jsonl"}, Case{"/d/agent-\xff.jsonl", "\xef\xbf\xbd"},
                          Case{"/d/\xff.jsonl", "\xef\xbf\xbd"}, Case{"/d/a\xff-b.jsonl", "a\xef\xbf\xbd-b"}}) {
        EXPECT_EQ(read_sidechain_filename(c.path), c.id) << c.path;
    }
    // The lengths are those of the ids, not of the paths: abc gives 3 and xy gives 2, so 5.
    EXPECT_EQ(sum_sidechain_name_lengths({"/d/agent-abc.jsonl", "/d/xy.jsonl"}), 5u);

    // The leading number shows that a value which is not a string is passed over rather than
    // ending the scan, and the repeated "a" leaves something behind the last "b".
    const std::vector<Value> owned = {Value::from_u64(1), Value::string("a"), Value::string("b"), Value::string("a")};
    const std::span<const Value> values(owned);
    // The iterator is advanced by the scan and shared by the calls below. Finding "a" at index 1
    // leaves it at 2, finding "b" leaves it at 3, and the last call sees only the trailing "a", so
    // a "b" already passed is not found twice.
    auto it = values.begin();
    EXPECT_TRUE(scan_json_array_values(it, values.end(), "a"));
    EXPECT_EQ(it - values.begin(), 2);  // up to and including the match
    EXPECT_TRUE(scan_json_array_values(it, values.end(), "b"));
    EXPECT_FALSE(scan_json_array_values(it, values.end(), "b"));

    // The character takes two bytes, so wide holds 256 characters in 512 bytes and is accepted.
    // Adding "e" makes 257 characters in 513 bytes, which is refused, as are an empty id and a
    // value that is not a string.
    std::string wide;
    for (int i = 0; i < 256; ++i) wide += "\xc3\xa9";
    EXPECT_FALSE(dispatch_ids_out_of_bound({Value::string(wide), Value::string("x")}));
    EXPECT_TRUE(dispatch_ids_out_of_bound({Value::string(wide + "e")}));
    EXPECT_TRUE(dispatch_ids_out_of_bound({Value::string("")}));
    EXPECT_TRUE(dispatch_ids_out_of_bound({Value::from_u64(1)}));
}

TEST_F(SubagentGraphTest, MembershipFindsEveryDepthOnceInPreOrder) {
    open();
    // A hard link to b is the same source and is taken once.
    fs::create_hard_link(fs::path(dir_) / "p/sess/subagents/agent-b.jsonl", fs::path(dir_) / "p/sess/subagents/agent-d.jsonl");
    // Measured before the root is acquired, so the later comparison covers the root's lease
    // together with those of the members.
    const std::uint64_t idle = retained();
    const std::string handle = root_handle();
    const Value reply = serve(query(handle, R"({"kind":"sidechain_membership"})"), context());
    ASSERT_EQ(reply.find("status")->as_string(), "ok") << reply.find("reason")->as_string();
    const auto records = records_of(reply);
    // Four names match under the root, counting the one below a, but agent-d shares its file with
    // agent-b, so three records remain.
    ASSERT_EQ(records.size(), 3u);
    const std::string sub = dir_ + "/p/sess/subagents/";
    // Pre-order means that c, found below a, comes directly after a and before its sibling b.
    // spawned_by is the id taken from the file name, while session_id comes from the transcript
    // itself.
    EXPECT_EQ(records[0].path, sub + "agent-a.jsonl");
    EXPECT_EQ(records[0].session_id, "sess-a");
    EXPECT_EQ(records[0].depth, 1u);
    EXPECT_EQ(records[0].spawned_by, "a");
    EXPECT_EQ(records[1].path, sub + "agent-a/subagents/agent-c.jsonl");
    EXPECT_EQ(records[1].depth, 2u);
    EXPECT_EQ(records[1].spawned_by, "c");
    EXPECT_EQ(records[2].path, sub + "agent-b.jsonl");
    EXPECT_EQ(records[2].provider, "torvane");
    // Each record's lease passed to the caller and stands.
    for (const auto& record : records) {
        StateLock state = lock_snapshot_state(*owner_);
        // The handle inside a record's description is checked under the same claimant that made
        // the query. The lock is taken anew for each record and released at the end of the
        // iteration.
        EXPECT_TRUE(validate_lease(*owner_, *state, *record.description.find("handle"), context()).ok());
    }
    EXPECT_GT(retained(), idle);

    // Reverse order emits the last discovered member first.
    const Value reversed = serve(query(handle, R"({"kind":"sidechain_membership","order":"reverse"})"), context());
    const auto back = records_of(reversed);
    ASSERT_EQ(back.size(), 3u);
    // The whole pre-order is turned round, not just the siblings: b, c, a. A child therefore
    // precedes its parent here.
    EXPECT_EQ(back[0].path, sub + "agent-b.jsonl");
    EXPECT_EQ(back[2].path, sub + "agent-a.jsonl");
}

TEST_F(SubagentGraphTest, DirectModeMatchesDispatchIdsWithoutExpandingOrDeduplicating) {
    open();
    const fs::path sub = fs::path(dir_) / "p/sess/subagents";
    // Two names for one file: membership mode would take it once, but direct mode answers per
    // dispatch id, so both a and d are expected.
    fs::create_hard_link(sub / "agent-a.jsonl", sub / "agent-d.jsonl");
    // A name without the agent- prefix still has the id e, so it can be matched as well.
    write_session(sub / "e.jsonl", "sess-e");
    const std::string handle = root_handle();
    const Value reply =
        serve(query(handle, R"({"kind":"direct_sidechains","dispatch_ids":["a","d","e","c"],"order":"forward"})"), context());
    ASSERT_EQ(reply.find("status")->as_string(), "ok") << reply.find("reason")->as_string();
    std::vector<std::string> spawned;
    for (const auto& r : records_of(reply)) spawned.push_back(r.spawned_by.value_or("-"));
    // Of the four ids asked for, c has no match because its transcript lies below a and direct
    // mode looks only in the root's own sub-agent directory.
    EXPECT_EQ(spawned, (std::vector<std::string>{"a", "d", "e"}));

    const Value none = serve(query(handle, R"({"kind":"direct_sidechains","dispatch_ids":[],"order":"forward"})"), context());
    ASSERT_EQ(none.find("status")->as_string(), "ok");
    EXPECT_TRUE(records_of(none).empty());
    // With no ids there is nothing to match, and the zero count shows that the directory was not
    // even listed.
    EXPECT_EQ(none.find("usage")->find("discovery_entries_examined")->as_u64(), 0u);
}

TEST_F(SubagentGraphTest, RequestChecks) {
    open();
    const std::string handle = root_handle();
    std::string ids;
    // Produces the quoted ids "0" to "256", with a comma before each but the first. All are
    // distinct and short, so the refusal is due to their number of 257.
    for (int i = 0; i < 257; ++i) ids += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    struct Case {
        std::string request;
        std::string reason;
    };
    const std::string base = R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query",)";
    // Some requests lack more than one member, so the expected reasons also fix which check speaks
    // first: a view with neither handle nor classifier is reported for its handle, and a view
    // without selectors is reported for its attachments or its classifier version.
    const std::vector<Case> cases = {
        {base + R"("query":{"kind":"sidechain_membership"})" + limits() + "}", "missing view"},
        {base + R"("view":{"attachments":[]},"query":{"kind":"sidechain_membership"})" + limits() + "}",
         "missing root handle"},
        {query(handle, R"({"kind":"direct_sidechains","dispatch_ids":[)" + ids + R"(],"order":"forward"})"),
         "direct sidechain dispatch ids exceed their bound"},
        {query(handle, R"({"kind":"direct_sidechains","dispatch_ids":[""],"order":"forward"})"),
         "direct sidechain dispatch ids exceed their bound"},
        {query(handle, R"({"kind":"direct_sidechains","dispatch_ids":["a"],"order":"reverse"})"),
         "direct sidechains require forward order"},
        {query(handle, R"({"kind":"direct_sidechains","order":"forward"})"), "missing dispatch ids"},
        {R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query","view":{"handle":)" + handle +
             R"(,"classifier":{"id":"native","version":"1"}},"query":{"kind":"direct_sidechains","dispatch_ids":[],"order":"forward"})" +
             limits() + "}",
         "missing attachments"},
        {R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query","view":{"handle":)" + handle +
             R"(,"classifier":{"id":"native","version":"2"},"attachments":[]},"query":{"kind":"sidechain_membership"})" +
             limits() + "}",
         "view classifier differs from root generation"},
    };
    for (const Case& c : cases) {
        // The loop uses non-fatal expectations, so one wrong reason does not hide the cases after
        // it.
        const Value reply = serve(c.request, context());
        EXPECT_EQ(reply.find("status")->as_string(), "invalid_request") << c.reason;
        EXPECT_EQ(reply.find("reason")->as_string(), c.reason);
    }
    // Another claimant's lease does not stand for this one.
    const Value stranger = serve(query(handle, R"({"kind":"sidechain_membership"})"), context("c2"));
    // The request is the same valid text that the owner of the lease would send. Only the claimant
    // differs, and the answer is a stale handle rather than an invalid request.
    EXPECT_EQ(stranger.find("status")->as_string(), "stale_handle");
}

TEST_F(SubagentGraphTest, SourceBudgets) {
    open();
    // Removing the directory below a takes c away; with b gone too, agent-a.jsonl is the only
    // sub-agent left beside the root.
    fs::remove_all(fs::path(dir_) / "p/sess/subagents/agent-a");
    fs::remove(fs::path(dir_) / "p/sess/subagents/agent-b.jsonl");
    const std::string handle = root_handle();
    // The source limit is 1. With a single sub-agent the graph stops with the general source
    // reason; once a second one exists, the same limit is reported by discovery instead.
    const Value one = serve(query(handle, R"({"kind":"sidechain_membership"})", "", limits(1000, 1)), context());
    EXPECT_EQ(one.find("status")->as_string(), "incomplete");
    EXPECT_EQ(one.find("reason")->as_string(), "graph source budget exhausted");
    write_session(fs::path(dir_) / "p/sess/subagents/agent-b.jsonl", "sess-b");
    const Value two = serve(query(handle, R"({"kind":"sidechain_membership"})", "", limits(1000, 1)), context());
    EXPECT_EQ(two.find("reason")->as_string(), "graph source discovery budget exhausted");
    // A discovered path that is a directory fails the graph.
    fs::create_directories(fs::path(dir_) / "p/sess/subagents/agent-z.jsonl");
    // The default limit of 100 sources applies again, so the budget cannot be what stops this
    // graph; the directory named agent-z.jsonl is.
    const Value dir = serve(query(handle, R"({"kind":"sidechain_membership"})"), context());
    EXPECT_EQ(dir.find("reason")->as_string(), "graph source must be a file");
    // Nothing a failed graph held stays behind: only the root lease is left.
    StateLock state = lock_snapshot_state(*owner_);
    // The three failed queries share this check: a lease or cursor left by one of them would raise
    // a count.
    EXPECT_EQ(state->leases.size(), 1u);
    EXPECT_EQ(state->graph_cursors.size(), 0u);
}

TEST_F(SubagentGraphTest, GraphStepsResumeReleaseAndSweep) {
    // One event per step cuts the work so fine that the first reply cannot finish the graph and a
    // cursor has to be stored.
    open(R"({"max_events_per_step":1})");
    const std::string handle = root_handle();
    // Taken after the root is acquired, so the growth seen below belongs to the graph and not to
    // the root's lease.
    const std::uint64_t before = retained();
    Value reply = serve(query(handle, R"({"kind":"sidechain_membership"})"), context());
    ASSERT_EQ(reply.find("status")->as_string(), "incomplete") << reply.find("reason")->as_string();
    EXPECT_EQ(reply.find("reason")->as_string(), "graph work incomplete");
    EXPECT_TRUE(reply.find("data")->is_null());
    // Copied into a string of its own, because reply is assigned again further down while the
    // token is still in use.
    std::string token(reply.find("cursor")->as_string());
    EXPECT_GT(retained(), before);  // the stored graph is counted

    {
        StateLock state = lock_snapshot_state(*owner_);
        // The result has three states: false for a matching binding, true for a different
        // admission, and empty for a token with no stored graph. Comparing an optional with false
        // does not accept the empty state, so the first check also proves that the graph is there.
        EXPECT_EQ(graph_cursor_binding_differs(*state, token, owner_->default_registry_generation, "background"), false);
        EXPECT_EQ(graph_cursor_binding_differs(*state, token, owner_->default_registry_generation, "hook"), true);
        EXPECT_EQ(graph_cursor_binding_differs(*state, "nothing", "g", "a"), std::nullopt);
    }
    auto cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    snapshot_budget::OwnerCounters usage;
    // The outer optional tells whether the token names a stored graph, the inner result whether
    // the step succeeded. A wrong claimant gets an error inside a present optional, and the graph
    // survives it, since the loop below resumes the same token.
    auto stranger = resume_graph_cursor(*owner_, token, context("c2"), cancel, usage);
    ASSERT_TRUE(stranger.has_value());
    EXPECT_EQ(stranger->error().message, "graph cursor claimant differs");
    EXPECT_FALSE(resume_graph_cursor(*owner_, "nothing", context(), cancel, usage).has_value());

    // One unit of work per step: each listing entry, each source, each preparation step.
    std::vector<snapshot_records::SidechainRecord> records;
    // Starts at one because the query itself already did the first step.
    int steps = 1;
    for (;;) {
        auto next = resume_graph_cursor(*owner_, token, context(), cancel, usage);
        ASSERT_TRUE(next.has_value());
        ASSERT_TRUE(next->ok()) << next->error().message;
        ++steps;
        // The encoded tree is kept in a named variable, since the pointer taken to it must stay
        // valid while the records are read.
        const Value tree = (*next)->data.encode();
        const Value* data = &tree;
        if (!data->is_null()) {
            for (const Value& text : data->find("records_json")->as_array())
                records.push_back(*snapshot_records::read_sidechain_record(text.as_string()));
        }
        // A step without a cursor is the last one. Until then the token stays the same, so a
        // caller can go on using the first one it received.
        if (!(*next)->cursor) break;
        EXPECT_EQ(*(*next)->cursor, token);
    }
    EXPECT_EQ(records.size(), 3u);
    EXPECT_GT(steps, 8);
    {
        StateLock state = lock_snapshot_state(*owner_);
        // Finishing removes the stored graph without a separate release.
        EXPECT_EQ(state->graph_cursors.size(), 0u);
    }

    // A stored graph released by its token gives back its bytes and its members' leases.
    reply = serve(query(handle, R"({"kind":"sidechain_membership"})"), context());
    token = std::string(reply.find("cursor")->as_string());
    // Six steps are enough here for the graph to hold at least one member's lease but not to
    // finish; the later comparison of lease counts depends on both.
    for (int i = 0; i < 6; ++i) {
        auto next = resume_graph_cursor(*owner_, token, context(), cancel, usage);
        ASSERT_TRUE(next && next->ok());
    }
    std::size_t leases_held = 0;
    {
        StateLock state = lock_snapshot_state(*owner_);
        leases_held = state->leases.size();
    }
    // The lock taken for counting has gone out of scope before this call. The true value says that
    // the token did name something to release.
    auto released = release_cursor(*owner_, token, context());
    ASSERT_TRUE(released.ok());
    EXPECT_TRUE(released.value());
    {
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_EQ(state->graph_cursors.size(), 0u);
        // Checked as a decrease and not as an exact number, because leases passed to the caller by
        // the completed graph above are not part of what the release gives back.
        EXPECT_LT(state->leases.size(), leases_held);
    }

    // An expired graph is swept by the housekeeping pass.
    reply = serve(query(handle, R"({"kind":"sidechain_membership"})"), context());
    ASSERT_TRUE(reply.find("cursor")->is_string());
    {
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_EQ(state->graph_cursors.size(), 1u);
        // Instead of waiting, the pass is given a clock one hour ahead. It works on the locked
        // state directly, so the lock stays held around the call and both checks.
        maintain_retained_ledger(*state, now_unix_ms() + 3'600'000);
        EXPECT_EQ(state->graph_cursors.size(), 0u);
        // The table's running byte total must fall to zero along with its size; a total left over
        // would keep charging for graphs that are gone.
        EXPECT_EQ(state->graph_cursors.total(), 0u);
    }
}

TEST_F(SubagentGraphTest, PagesKeepMemberOrderAndSpendTheItemBudget) {
    open(R"({"max_items_per_page":5})");
    fs::remove_all(fs::path(dir_) / "p/sess/subagents");
    // The two-digit padding makes name order agree with number order. Unpadded, agent-10 would
    // sort before agent-2 and the order check at the end would not fit.
    for (int i = 0; i < 12; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "agent-%02d.jsonl", i);
        write_session(fs::path(dir_) / "p/sess/subagents" / name, "s" + std::to_string(i));
    }
    const std::string handle = root_handle();
    Value reply = serve(query(handle, R"({"kind":"sidechain_membership"})"), context());
    ASSERT_EQ(reply.find("status")->as_string(), "incomplete") << reply.find("reason")->as_string();
    EXPECT_TRUE(reply.find("data")->is_null());
    std::vector<std::size_t> sizes;
    std::vector<std::string> order;
    const std::string token(reply.find("cursor")->as_string());
    auto cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    snapshot_budget::OwnerCounters usage;
    for (;;) {
        auto next = resume_graph_cursor(*owner_, token, context(), cancel, usage);
        ASSERT_TRUE(next && next->ok()) << (next ? next->error().message : "");
        // Discovery takes min(max_events_per_step, max_items_per_page) units a step: the
        // steps before it finishes carry no page.
        if ((*next)->data.encode().is_null()) {
            // A step without a page has to offer a cursor; otherwise the loop would go on resuming
            // a graph that had already ended.
            ASSERT_TRUE((*next)->cursor.has_value());
            continue;
        }
        std::size_t n = 0;
        const Value data = (*next)->data.encode();
        for (const Value& text : data.find("records_json")->as_array()) {
            order.push_back(*snapshot_records::read_sidechain_record(text.as_string())->spawned_by);
            ++n;
        }
        sizes.push_back(n);
        if (!(*next)->cursor) break;
    }
    // Twelve members in pages of at most five: two full pages and a remainder of two. The order
    // check that follows therefore covers all twelve ids, from 00 to 11.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 5, 2}));
    for (std::size_t i = 0; i < order.size(); ++i) {
        char id[24];
        std::snprintf(id, sizeof id, "%02zu", i);
        EXPECT_EQ(order[i], id);
    }

    // A page that uses up the remaining items while more remain is not delivered.
    const Value short_budget = serve(query(handle, R"({"kind":"sidechain_membership"})", "", limits(4)), context());
    // Only 4 items are allowed for 12 members. The first page would take all four and leave eight
    // with no budget, so the graph ends in an error instead of handing out a partial result.
    const std::string short_token(short_budget.find("cursor")->as_string());
    std::optional<OperationOutcome> last;
    for (int i = 0; i < 20; ++i) {
        // The outcome is kept outside the loop so that the failing one can be examined afterwards.
        // The 20 rounds only bound the wait for it.
        last = resume_graph_cursor(*owner_, short_token, context(), cancel, usage);
        ASSERT_TRUE(last.has_value());
        if (!last->ok()) break;
        // Steps before the failure must carry no records, which shows that the four affordable
        // items were not delivered early.
        EXPECT_TRUE((*last)->data.encode().is_null());
    }
    ASSERT_FALSE(last->ok());
    EXPECT_EQ(last->error().message, "graph item budget exhausted");
    EXPECT_EQ(last->error().kind, status::ErrorKind::incomplete);
    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_EQ(state->graph_cursors.size(), 0u);
}

TEST_F(SubagentGraphTest, AReleasedSourceReservationEndsTheGraph) {
    open(R"({"max_events_per_step":1})");
    const std::string handle = root_handle();
    const Value reply = serve(query(handle, R"({"kind":"sidechain_membership"})"), context());
    const std::string token(reply.find("cursor")->as_string());
    auto cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    snapshot_budget::OwnerCounters usage;
    // Step until the graph waits on a loading source, then let its reservation go.
    for (int i = 0; i < 50; ++i) {
        {
            StateLock state = lock_snapshot_state(*owner_);
            // The pointer leads into the locked table, so it is used only inside this scope; the
            // lock is dropped before the next resume call.
            const GraphCursor* stored = state->graph_cursors.find(token);
            ASSERT_NE(stored, nullptr);
            if (stored->work->pending_acquire) {
                // Taking the reservation out of the table leaves the graph with an id that no
                // longer resolves, the same position it would be in after an expiry. The break
                // leaves both the scope and the loop, so the lock is released.
                ASSERT_TRUE(state->reservations.take(stored->work->pending_acquire->reservation_id).has_value());
                break;
            }
        }
        auto next = resume_graph_cursor(*owner_, token, context(), cancel, usage);
        ASSERT_TRUE(next && next->ok());
    }
    // The failure appears on the next step, when the graph looks for its reservation. Had the loop
    // run out without finding a pending source, the expectations below would fail.
    auto failed = resume_graph_cursor(*owner_, token, context(), cancel, usage);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error().message, "graph source reservation expired");
    // The kind is a stale cursor, not incomplete work: the token cannot be resumed again, and the
    // stored graph is removed with the error.
    EXPECT_EQ(failed->error().kind, status::ErrorKind::stale_cursor);
    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_EQ(state->graph_cursors.size(), 0u);
    EXPECT_EQ(state->leases.size(), 1u);  // the root's only
}

TEST_F(SubagentGraphTest, PredicateAnswersForTheRootOrTheFirstSubagentThatSatisfiesIt) {
    // The root runs pwd, c (below a) runs ls.
    write_command_session(root_, "sess", "pwd");
    // Overwrites c, which lies two levels down, so a true answer for ls proves that the search
    // goes beyond the root's direct sub-agents. This happens before open, so the owner never sees
    // the earlier content.
    write_command_session(fs::path(dir_) / "p/sess/subagents/agent-a/subagents/agent-c.jsonl", "sess-c", "ls -l");
    open();
    const std::string handle = root_handle();
    struct Case {
        std::string words;
        bool answer;
        bool discovered;  // the sub-agent directories were listed
    };
    // The root satisfies pwd by itself and no directory is listed. For ls the listing is needed to
    // reach c, and for rm the whole graph has to be tried before the answer can be false.
    const std::vector<Case> cases = {
        {R"(["pwd"])", true, false},
        {R"(["ls"])", true, true},
        {R"(["rm"])", false, true},
    };
    for (const Case& c : cases) {
        const Value reply =
            serve(query(handle, R"({"kind":"has_command","values":)" + c.words + R"(,"subagents":true})"), context());
        ASSERT_EQ(reply.find("status")->as_string(), "ok") << c.words << reply.find("reason")->as_string();
        EXPECT_EQ(reply.find("data")->find("kind")->as_string(), "scalar");
        EXPECT_EQ(reply.find("data")->find("value")->as_bool(), c.answer) << c.words;
        // The usage counter is the evidence for whether discovery ran; the answer alone could not
        // tell a root match from a match further down.
        EXPECT_EQ(reply.find("usage")->find("discovery_entries_examined")->as_u64() > 0, c.discovered) << c.words;
        // No member keeps a lease: the root's is the only one.
        StateLock state = lock_snapshot_state(*owner_);
        // Unlike membership records, a scalar answer hands no leases to the caller, so those taken
        // for the members must be gone when the reply is ready.
        EXPECT_EQ(state->leases.size(), 1u) << c.words;
        EXPECT_EQ(state->graph_cursors.size(), 0u);
    }
    // A predicate the root's projection cannot finish within the limits.
    const Value starved = serve(query(handle, R"({"kind":"has_command","values":["rm"],"subagents":true})", "",
                                      R"(,"deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":1,)"
                                      R"("max_source_read_bytes":100000000,"max_events":1000000,"max_items":100,)"
                                      R"("max_output_bytes":1000000,"max_discovery_entries":100,"max_sources":100})"),
                                context());
    // One byte of reading cannot cover the root's transcript. The reason names the root, so the
    // query stopped there and did not go on to the sub-agents with an undecided root.
    EXPECT_EQ(starved.find("status")->as_string(), "incomplete");
    EXPECT_EQ(starved.find("reason")->as_string(), "root predicate work incomplete");
}

TEST_F(SubagentGraphTest, PredicateEvaluatesAPageOfMembersPerStep) {
    fs::remove_all(fs::path(dir_) / "p/sess/subagents");
    // Only the last of the five members, agent-4, runs ls. The root keeps the fixture's plain
    // session without commands, so it cannot answer first.
    for (int i = 0; i < 5; ++i)
        write_command_session(fs::path(dir_) / "p/sess/subagents" / ("agent-" + std::to_string(i) + ".jsonl"),
                              "s" + std::to_string(i), i == 4 ? "ls" : "pwd");
    std::vector<std::size_t> steps;
    for (const std::string order : {"forward", "reverse"}) {
        // Each order on an owner of its own: the members load over the same steps in both,
        // rather than from the snapshots the first order's owner kept.
        open(R"({"max_items_per_page":2})");
        const std::string handle = root_handle();
        const std::vector<Value> replies = serve_to_end(
            query(handle, R"({"kind":"has_command","values":["ls"],"subagents":true,"order":")" + order + "\"}"));
        const Value& last = replies.back();
        ASSERT_EQ(last.find("status")->as_string(), "ok") << last.find("reason")->as_string();
        EXPECT_TRUE(last.find("data")->find("value")->as_bool());
        // Written as i + 1 < size so that no unsigned subtraction is needed. It covers all replies
        // but the last: none of them may leak a provisional answer.
        for (std::size_t i = 0; i + 1 < replies.size(); ++i) {
            EXPECT_EQ(replies[i].find("reason")->as_string(), "graph work incomplete");
            EXPECT_TRUE(replies[i].find("data")->is_null());
        }
        steps.push_back(replies.size());
    }
    // Forward evaluates two members a step and reaches the fifth in the third step after
    // discovery; reverse evaluates it first.
    EXPECT_EQ(steps[0], steps[1] + 2);
}

TEST_F(SubagentGraphTest, InputsPageEveryMemberRootFirstWithItsSelectors) {
    write_command_session(root_, "sess", "pwd");
    // Only the root and b get commands. Sub-agents a and c keep plain sessions, so they must
    // appear as empty lists instead of being skipped.
    write_command_session(fs::path(dir_) / "p/sess/subagents/agent-b.jsonl", "sess-b", "ls");
    open(R"({"max_items_per_page":2})");
    const std::string handle = root_handle();
    struct Case {
        std::string selectors;
        std::vector<std::vector<std::string>> commands;  // per record, in member order
    };
    // The lists follow member order: root, a, c, b. In the second case the selector keeps only the
    // root's most recent event, which is the tool result and not the call, so pwd disappears; b
    // still reports ls because the selector does not reach it.
    const std::vector<Case> cases = {
        {"[]", {{"pwd"}, {}, {}, {"ls"}}},
        // The root keeps the request's selectors; the sub-agents are read whole.
        {R"([{"kind":"recent_events","count":1}])", {{}, {}, {}, {"ls"}}},
    };
    for (const Case& c : cases) {
        const std::string request =
            R"({"schema":"tc-transcript.snapshot/1","id":"q","operation":"query","view":{"handle":)" + handle +
            R"(,"classifier":{"id":"native","version":"1"},"selectors":)" + c.selectors +
            R"(,"attachments":[]},"query":{"kind":"deep_predicate_inputs","order":"forward"})" + limits() + "}";
        const std::vector<Value> replies = serve_to_end(request);
        ASSERT_EQ(replies.back().find("status")->as_string(), "ok") << replies.back().find("reason")->as_string();
        std::vector<std::vector<std::string>> commands;
        for (const Value& reply : replies) {
            const Value* data = reply.find("data");
            if (data->is_null()) continue;
            EXPECT_EQ(data->find("record_schema")->as_string(), "tc-transcript.predicate-inputs/1");
            // With two records to a page, the four records need at least two data replies, so the
            // comparison below also covers the seam between pages.
            EXPECT_LE(data->find("records_json")->as_array().size(), 2u);
            for (const Value& text : data->find("records_json")->as_array()) {
                auto record = snapshot_records::read_predicate_inputs_record(text.as_string());
                ASSERT_TRUE(record.ok());
                commands.push_back(record->commands);
            }
        }
        EXPECT_EQ(commands, c.commands) << c.selectors;
        StateLock state = lock_snapshot_state(*owner_);
        // Predicate inputs hand out no leases either, and the loop's second case depends on that:
        // a lease left by the first would show up in its count.
        EXPECT_EQ(state->leases.size(), 1u);
        EXPECT_EQ(state->graph_cursors.size(), 0u);
    }
}

TEST_F(SubagentGraphTest, AMemberOfSeveralInputsRecordsKeepsTheirOrderAcrossPages) {
    // Two commands too heavy for one record: the root yields two records, the second of
    // which waits for the next page ahead of the sub-agents.
    const std::string heavy_a(200'000, 'a');
    const std::string heavy_b(200'000, 'b');
    write_command_session(root_, "sess", std::vector<std::string>{heavy_a, heavy_b});
    // This removes the directory of a's own sub-agents, so c is gone. The members are then the
    // root, a and b.
    fs::remove_all(fs::path(dir_) / "p/sess/subagents/agent-a");
    write_command_session(fs::path(dir_) / "p/sess/subagents/agent-a.jsonl", "sess-a", "ls");
    open(R"({"max_items_per_page":1})");
    const std::string handle = root_handle();
    const std::vector<Value> replies =
        serve_to_end(query(handle, R"({"kind":"deep_predicate_inputs","order":"forward"})"));
    ASSERT_EQ(replies.back().find("status")->as_string(), "ok") << replies.back().find("reason")->as_string();
    std::vector<std::vector<std::string>> commands;
    for (const Value& reply : replies) {
        const Value* data = reply.find("data");
        if (data->is_null()) continue;
        // One record per page is the configured maximum, and a reply with data must not be empty,
        // so each page adds exactly one entry.
        ASSERT_EQ(data->find("records_json")->as_array().size(), 1u);
        commands.push_back(
            snapshot_records::read_predicate_inputs_record(data->find("records_json")->as_array()[0].as_string())->commands);
    }
    // The root's second record comes before the "ls" of a, which shows that a waiting record is
    // served ahead of the next member. The empty list at the end is b, which has no commands.
    EXPECT_EQ(commands, (std::vector<std::vector<std::string>>{{heavy_a}, {heavy_b}, {"ls"}, {}}));
}

TEST_F(SubagentGraphTest, PendingInputsRecordsAreChargedTheirQueueSlotsAndTexts) {
    // Three commands too heavy to share a record: the root yields three records; the page
    // takes the first and the other two wait, in a queue grown from 0 to max(0 + 2, 0, 4)
    // slots of 32 bytes.
    const std::vector<std::string> heavy{std::string(200'000, 'a'), std::string(200'000, 'b'),
                                         std::string(200'000, 'c')};
    write_command_session(root_, "sess", heavy);
    // With no sub-agents left, the waiting records can only come from the root.
    fs::remove_all(fs::path(dir_) / "p/sess/subagents");
    open(R"({"max_items_per_page":1})");
    const std::string handle = root_handle();
    std::vector<Value> replies{serve(query(handle, R"({"kind":"deep_predicate_inputs","order":"forward"})"), context())};
    // Records that the measuring branch ran at all; without it the test could pass even if two
    // records were never waiting between steps.
    bool checked = false;
    while (replies.back().find("status")->as_string() == "incomplete") {
        const std::string token(replies.back().find("cursor")->as_string());
        {
            StateLock state = lock_snapshot_state(*owner_);
            const GraphCursor* stored = state->graph_cursors.find(token);
            ASSERT_NE(stored, nullptr);
            // A reference to the stored graph itself, not to a copy. What is changed through it
            // below must be put back before the lock is released, or the next resume would work on
            // an altered graph.
            GraphCursorState& g = *stored->work;
            if (!checked && g.pending_records.size() == 2) {
                checked = true;
                EXPECT_EQ(g.pending_record_slots, 4u);
                const std::uint64_t with = measure_graph_cursor_bytes(g);
                // The amount charged when the graph was stored must equal a fresh measurement of
                // the same state.
                EXPECT_EQ(stored->accounted_bytes, with);
                const std::uint64_t texts = g.pending_records[0].text.size() + g.pending_records[1].text.size();
                // The queue's cost is found by difference: the graph is measured with the queue,
                // then without it. Moving the records out keeps their texts for the restore.
                std::deque<GraphPendingRecord> records = std::move(g.pending_records);
                // A moved-from deque is valid but its contents are unspecified, so it is cleared
                // to make the second measurement start from a queue that is surely empty.
                g.pending_records.clear();
                const std::uint64_t slots = std::exchange(g.pending_record_slots, 0);
                // Slots and texts are charged separately: 4 slots of 32 bytes are 128 bytes,
                // although only two are filled, plus the length of the two record texts.
                EXPECT_EQ(with - measure_graph_cursor_bytes(g), 4 * 32 + texts);
                g.pending_records = std::move(records);
                g.pending_record_slots = slots;
            } else if (checked) {
                // Popping a record never shrinks the slots it was charged for.
                EXPECT_EQ(g.pending_record_slots, 4u);
            }
        }
        // Ends the test after 50 replies, so a graph that stops making progress fails here and
        // does not loop forever.
        ASSERT_LT(replies.size(), 50u);
        replies.push_back(serve(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resume","cursor":")" +
                                    token + "\"}",
                                context()));
    }
    ASSERT_EQ(replies.back().find("status")->as_string(), "ok") << replies.back().find("reason")->as_string();
    EXPECT_TRUE(checked);
    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_EQ(state->graph_cursors.size(), 0u);
    // The bytes charged for the queue must have left the table's total when the graph finished.
    EXPECT_EQ(state->graph_cursors.total(), 0u);
}

}  // namespace
}  // namespace snapshot_subgraph_test
}  // namespace rz::core::snapshot_service
