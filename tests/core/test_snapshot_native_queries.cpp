// The native query catalogue over one view window: each kind's answer over a small
// session with calls that succeed, fail and wait, and the errors in their order.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/projection/capture.hpp"
#include "core/snapshot/projection/native_queries.hpp"
#include "core/snapshot/projection/operations.hpp"
#include "core/support/clock.hpp"
#include "core/value/value.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::snapshot_projection;
namespace sa = rz::core::snapshot_activity;
using status::ErrorKind;
using test::json;
using namespace test;

// The reply's page as the tree its reply writes.
value::Value reply_tree(const ProjectionReply& reply) {
    // The page is taken by value because encode_reply consumes it, which leaves the const reply
    // whole. The reply must hold a payload, as it is dereferenced unchecked.
    return std::visit([](auto page) { return rz::core::snapshot_records::encode_reply(std::move(page)); }, *reply.payload);
}

// The chunks are spans into `events` and `bytes`, so neither vector may grow once they are cut,
// and a copied Session would still point into the first one's vectors. Passing it by unique_ptr
// avoids both.
struct Session {
    std::vector<model::TranscriptEvent> events;
    // One pair for each event, at the same index.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bytes;
    sa::SnapshotActivity activity;
    std::vector<sa::RowChunk> chunks;
};

// Builds in a fixed order: the events first, then a byte pair for each, the activity lifted from
// them all, and last the chunks, which need both vectors at their final size.
std::unique_ptr<Session> session_of(const std::vector<std::string>& lines) {
    auto out = std::make_unique<Session>();
    out->events = parsed(lines).events;
    out->bytes.assign(out->events.size(), {1, 99});
    out->activity = sa::lift_snapshot_activity(sa::new_snapshot_activity(), out->events);
    const std::span<const model::TranscriptEvent> all(out->events);
    const std::span<const std::pair<std::uint64_t, std::uint64_t>> bytes(out->bytes);
    // Chunks of three, the last one shorter: the eight events of session() start chunks at 0, 3
    // and 6, of sizes 3, 3 and 2. Both of its turns then cross a chunk boundary, so an answer that
    // looked at one chunk only would come out wrong. No events give no chunks.
    for (std::size_t i = 0; i < all.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, all.size() - i);
        out->chunks.push_back({i, all.subspan(i, n), bytes.subspan(i, n)});
    }
    return out;
}

// Turn 0: events 0-4; turn 1: events 5-7.
std::unique_ptr<Session> session() {
    // The expected answers below are counted from these lines. Of the eight calls t1, t2, t3, t5
    // and t8 succeed, t4 fails, and t6 and t7 get no result and stay waiting. User events 2, 4 and
    // 7 carry only results and open no turn. The Edit of t5 comes before the OVERRIDE message, and
    // the Skill of t8 after it; the override cases rest on that order.
    return session_of({
                              user("deploy it", sec(0)),
                              assistant(text("on it") + "," + use("t1", "Bash", R"({"command":"cd repo && git push origin"})") +
                                            "," + use("t2", "Read", R"({"file_path":"/src/a.py"})") + "," +
                                            use("t3", "Skill", R"({"skill":"ops:deploy"})"),
                                        sec(1)),
                              user_blocks(result("t1") + "," + result("t2") + "," + result("t3"), sec(2)),
                              assistant(use("t4", "Bash", R"({"command":"git status"})") + "," +
                                            use("t5", "Edit", R"({"file_path":"/src/b.py","old_string":"x","new_string":"y"})") +
                                            "," + use("t6", "Bash", R"({"command":"RM -rf x"})"),
                                        sec(3)),
                              user_blocks(result("t4", "fatal", true) + "," + result("t5"), sec(4)),
                              user("OVERRIDE please", sec(5)),
                              assistant(use("t7", "Task", R"({"description":"d","prompt":"p","subagent_type":"general","name":"helper"})") +
                                            "," + use("t8", "Skill", R"({"skill":"ops:deploy:fast"})"),
                                        sec(6)),
                              user_blocks(result("t8"), sec(7)),
                          });
}

// Roomy enough that no query over these sessions meets a budget. The deadline is counted from the
// moment of the call, so limits must be built for each request and not kept.
snapshot_budget::Limits limits() {
    snapshot_budget::Limits l;
    l.max_read_bytes = 1 << 24;
    l.max_source_read_bytes = 1 << 24;
    l.max_events = 10000;
    l.max_items = 256;
    l.max_output_bytes = 1 << 20;
    l.deadline_unix_ms = support::now_unix_ms() + 60'000;
    return l;
}

// Runs one query through the whole operation, from the JSON request to the outcome. The default
// limits are evaluated at each call, so every request gets a full minute; a test that wants a
// short deadline passes its own.
ProjectionOutcome ask(const Session& s, const std::string& query, const std::string& selectors = "[]",
                      std::uint64_t cursor = 0, snapshot_budget::Limits l = limits()) {
    const value::Value request = json(R"({"operation":"query","view":{"attachments":[],"selectors":)" + selectors +
                                      R"(},"query":)" + query + "}");
    // Only the query body is set, which is enough because the request always names the operation
    // "query".
    ProjectionBodies bodies;
    bodies.query = [](ProjectionContext& ctx, const ProjectionRequest& r, std::uint64_t c) {
        return run_native_query(ctx, r, c, "s");
    };
    return run_projection_operation(s.chunks, s.activity, request, l,
                                    std::make_shared<std::atomic<std::uint8_t>>(0), cursor, bodies);
}

// Turns success and failure alike into one string, so a single table can hold both: a scalar
// becomes its compact JSON, such as `8` or `true`, a record page becomes its array, and a refusal
// becomes "error: " and the message.
std::string answer(const Session& s, const std::string& query, const std::string& selectors = "[]") {
    ProjectionOutcome out = ask(s, query, selectors);
    if (!out.reply) return "error: " + out.reply.error().message;
    std::string text;
    const value::Value payload = reply_tree(*out.reply);
    value::append_compact_json(payload.find("value") ? *payload.find("value") : *payload.find("records_json"), text);
    return text;
}

TEST(SnapshotNativeQueries, EveryScalarKind) {
    const auto s = session();
    // Stops here if the turns are split otherwise, since the table and the narrowed view below
    // would then fail for that reason alone.
    ASSERT_EQ(s->activity.turns->size(), 2u);
    // The session is shared by all cases, so each must be a pure question that leaves it as it
    // was.
    struct Case {
        // The query object alone; answer() wraps it in the request and view.
        std::string query;
        // Compared as text, so a count is "8" and never "8.0", and a refusal has to match word for
        // word.
        std::string expected;
    };
    // tool_count with "exclude" drops only failed calls: 8 less t4 is 7, and for Bash t1 and t6
    // remain, waiting or not. has_command finds `git push` behind `cd repo &&`, but not t4's `git
    // status`. A skill suffix is all that follows the first colon, so "fast" does not match
    // `ops:deploy:fast` while "deploy:fast" does. Flag 2 lets "rm" match `RM`, 32 alone does not,
    // and 66 (64 with 2) also ignores the pattern's blanks and its # tail. The override survives
    // the earlier Edit, not the later Skill.
    const std::vector<Case> cases = {
        {R"({"kind":"event_count","subagents":false})", "8"},
        {R"({"kind":"turn_count"})", "2"},
        {R"({"kind":"failures"})", "1"},
        {R"({"kind":"has_error"})", "true"},
        {R"({"kind":"has_edit"})", "true"},
        {R"({"kind":"has_tool","pattern":"Read"})", "true"},
        {R"({"kind":"has_tool","pattern":"Write"})", "false"},
        {R"({"kind":"has_read","pattern":"a.py"})", "true"},
        {R"({"kind":"has_read","pattern":"b.py"})", "false"},
        {R"({"kind":"has_read_glob","values":["*.py"]})", "true"},
        {R"({"kind":"has_read_glob","values":["*.rs"]})", "false"},
        {R"({"kind":"has_command","values":["git","push"]})", "true"},
        {R"({"kind":"has_command","values":["git","status"]})", "false"},  // that call failed
        {R"({"kind":"has_command","values":[]})", "false"},
        {R"({"kind":"has_command_regex","pattern":"push\\s+origin"})", "true"},
        {R"({"kind":"has_command_regex","pattern":"status"})", "false"},
        {R"({"kind":"has_edit_to","values":["*.py"]})", "true"},
        {R"({"kind":"has_edit_to","values":["*.md"]})", "false"},
        {R"({"kind":"has_skill","values":["ops:deploy"]})", "true"},
        {R"({"kind":"has_skill","values":["deploy"]})", "false"},
        {R"({"kind":"has_skill_suffix","values":["deploy"]})", "true"},
        {R"({"kind":"has_skill_suffix","values":["fast"]})", "false"},
        {R"({"kind":"has_skill_suffix","values":["deploy:fast"]})", "true"},
        {R"({"kind":"has_pending_tool","values":["Bash"]})", "true"},
        {R"({"kind":"has_pending_tool","values":["Read"]})", "false"},
        {R"({"kind":"unresolved_tools","names":["Bash","Task"]})", "2"},
        {R"({"kind":"pending_named_task"})", "true"},
        {R"({"kind":"message_count","role":"user"})", "5"},
        {R"({"kind":"message_count","role":"assistant"})", "3"},
        {R"({"kind":"message_count","role":"any"})", "8"},
        {R"({"kind":"tool_count","name":null,"errors":"exclude"})", "7"},
        {R"({"kind":"tool_count","name":null,"errors":"include"})", "8"},
        {R"({"kind":"tool_count","name":null,"errors":"only","input_regex":null})", "1"},
        {R"({"kind":"tool_count","name":"Bash","errors":"exclude"})", "2"},
        {R"({"kind":"tool_count","name":null,"errors":"include","input_regex":{"pattern":"rm","flags":2,"field":"command"}})", "1"},
        {R"({"kind":"tool_count","name":null,"errors":"include","input_regex":{"pattern":"rm","flags":32,"field":"command"}})", "0"},
        {R"({"kind":"tool_count","name":null,"errors":"include","input_regex":{"pattern":"r m # spaced","flags":66,"field":"command"}})", "1"},
        {R"({"kind":"has_override","token":"OVERRIDE","invalidated_by":["Edit"]})", "true"},
        {R"({"kind":"has_override","token":"OVERRIDE","invalidated_by":["Skill"]})", "false"},
        {R"({"kind":"has_override","token":"ABSENT","invalidated_by":[]})", "false"},
        // Errors, in the order the members are read.
        {R"({"kind":"event_count","subagents":true})", "error: subagents require host snapshot composition"},
        {R"({"kind":"message_count","role":"system"})", "error: invalid message role"},
        {R"({"kind":"tool_count","name":5,"errors":"exclude"})", "error: name must be a string"},
        {R"({"kind":"tool_count","errors":"exclude"})", "error: missing name"},
        {R"({"kind":"tool_count","name":null,"errors":"some"})", "error: invalid errors mode"},
        {R"({"kind":"tool_count","name":null,"errors":"include","input_regex":{"pattern":"rm","flags":4,"field":"command"}})",
         "error: unsupported regular expression flags"},
        {R"({"kind":"sidechain_membership"})", "error: sidechain_membership requires host snapshot composition"},
        {R"({"kind":"direct_sidechains"})", "error: unsupported query direct_sidechains"},
        {R"({"kind":"nothing"})", "error: unsupported query nothing"},
        {R"({"nokind":1})", "error: missing kind"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the query is printed to tell which
    // one it was.
    for (const Case& c : cases) EXPECT_EQ(answer(*s, c.query), c.expected) << c.query;

    // A narrower view narrows every answer: the last turn alone.
    const std::string current = R"([{"kind":"current_turn"}])";
    // Events 5, 6 and 7 are left.
    EXPECT_EQ(answer(*s, R"({"kind":"event_count"})", current), "3");
    EXPECT_EQ(answer(*s, R"({"kind":"turn_count"})", current), "1");
    // The one failed call, t4, belongs to turn 0 and falls out with it.
    EXPECT_EQ(answer(*s, R"({"kind":"failures"})", current), "0");
    // A view can select nothing at all; the answer is then zero and not an error.
    EXPECT_EQ(answer(*s, R"({"kind":"turn_count"})", R"([{"kind":"recent_events","count":0}])"), "0");
}

// Every member is refused at the step that needs it, in the words of its reader: the
// operation's own members, the view and its selectors, and each kind's question.
TEST(SnapshotNativeQueries, EachMemberIsRefusedWhereItsStepIsReached) {
    const auto s = session();
    // Three bodies are set, as the cases run three operations that need one. activity_probe is
    // given none here, so its two refusals come from run_projection_operation and not from a
    // function of this test.
    ProjectionBodies bodies;
    bodies.query = [](ProjectionContext& ctx, const ProjectionRequest& r, std::uint64_t c) {
        return run_native_query(ctx, r, c, "s");
    };
    // r.capture is dereferenced unchecked: it is filled for a capture request, and a request
    // refused for its members must not get this far.
    bodies.capture = [](ProjectionContext& ctx, const ProjectionRequest& r, std::uint64_t c) {
        return capture_windows(ctx, r.view, *r.capture, c, "s");
    };
    bodies.hydrate = [](ProjectionContext& ctx, const ProjectionRequest& r, std::uint64_t c) {
        return hydrate_windows(ctx, *r.hydrate, c, "s");
    };
    // A view with nothing wrong in it, so that a case built on it is refused for its other
    // members.
    const std::string view = R"("view":{"attachments":[],"selectors":[]})";
    // Varies the query under the sound view.
    const auto question = [&](const std::string& query) {
        return R"({"operation":"query",)" + view + R"(,"query":)" + query + "}";
    };
    // Varies the selectors under a sound query, the mirror of `question`.
    const auto selected = [&](const std::string& selectors) {
        return R"({"operation":"query","view":{"attachments":[],"selectors":)" + selectors +
               R"(},"query":{"kind":"event_count"}})";
    };
    // The two members tool_count reads first, given correctly so that reading goes on to
    // input_regex.
    const std::string count = R"("name":null,"errors":"exclude")";
    // A complete budget, so the refusal falls on the member read after it.
    const std::string budget = R"({"turn_chars":1,"tool_chars":1})";
    // Each group supplies one member more than the case before, which pins the reading order and
    // not just the set of members. For tool_count that order is name, errors, then the
    // expression's flags, pattern and field. Hydrate with a trigger but no before is told "missing
    // before", as before is read first. A value that is no object, such as the query 3 or the
    // budget 7, is reported as lacking its first member and not as having the wrong type.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"operation":"query",)" + view + "}", "missing query"},
        {R"({"operation":"query","query":{"kind":"event_count"}})", "missing view"},
        {R"({"operation":"query","view":{"selectors":[]},"query":{"kind":"event_count"}})", "missing attachments"},
        {R"({"operation":"query","view":{"attachments":"x","selectors":[]},"query":{"kind":"event_count"}})",
         "attachments must be an array"},
        {R"({"operation":"query","view":{"attachments":[]},"query":{"kind":"event_count"}})", "missing selectors"},
        {selected("{}"), "selectors must be an array"},
        {selected(R"([{"kind":1}])"), "kind must be a string"},
        {selected(R"([{"kind":"recent_events"}])"), "missing count"},
        {selected(R"([{"kind":"recent_messages","count":-1}])"), "count must be a count"},
        {selected(R"([{"kind":"event_range","start":0}])"), "missing stop"},
        {selected(R"([{"kind":"after_last_tool","file":"x"}])"), "missing name"},
        {question("3"), "missing kind"},
        {question(R"({"kind":"events"})"), "missing order"},
        {question(R"({"kind":"tool_count"})"), "missing name"},
        {question(R"({"kind":"tool_count","name":5})"), "name must be a string"},
        {question(R"({"kind":"tool_count","name":null})"), "missing errors"},
        {question(R"({"kind":"tool_count",)" + count + R"(,"input_regex":"x"})"), "missing flags"},
        {question(R"({"kind":"tool_count",)" + count + R"(,"input_regex":{"flags":0}})"), "missing pattern"},
        {question(R"({"kind":"tool_count",)" + count + R"(,"input_regex":{"flags":0,"pattern":"x"}})"),
         "missing field"},
        {question(R"({"kind":"render"})"), "missing budget"},
        {question(R"({"kind":"render","budget":7})"), "missing turn_chars"},
        {question(R"({"kind":"render","budget":{"turn_chars":1}})"), "missing tool_chars"},
        {question(R"({"kind":"render","budget":)" + budget + "}"), "missing tool_results"},
        {question(R"({"kind":"signal_texts","origin":"any"})"), "missing thinking"},
        {question(R"({"kind":"signal_texts","origin":"any","thinking":1})"), "thinking must be boolean"},
        {question(R"({"kind":"signal_texts","origin":"any","thinking":true})"), "missing window"},
        {question(R"({"kind":"signal_texts","origin":"any","thinking":true,"window":"x"})"), "window must be a count"},
        {question(R"({"kind":"has_pending_tool","values":[1]})"), "values must contain strings"},
        {question(R"({"kind":"unresolved_tools","names":{}})"), "names must be an array"},
        {question(R"({"kind":"prompts"})"), "missing selection"},
        {question(R"({"kind":"assistant_text","count":1})"), "missing max_per_message"},
        {question(R"({"kind":"workflow_text"})"), "missing mode"},
        {question(R"({"kind":"message_count"})"), "missing role"},
        {R"({"operation":"capture",)" + view + "}", "missing anchors"},
        {R"({"operation":"capture",)" + view + R"(,"anchors":{}})", "anchors must be an array"},
        {R"({"operation":"capture",)" + view + R"(,"anchors":[{"event_uuid":"e"}]})", "missing session_id"},
        {R"({"operation":"capture",)" + view + R"(,"anchors":[{"session_id":"s","event_uuid":1}]})",
         "event_uuid must be a string"},
        {R"({"operation":"hydrate"})", "missing windows_json"},
        {R"({"operation":"hydrate","windows_json":[]})", "missing render"},
        {R"({"operation":"hydrate","windows_json":[],"render":{"trigger":)" + budget + "}}", "missing before"},
        {R"({"operation":"hydrate","windows_json":[],"render":{"before":{"tool_chars":1}}})", "missing turn_chars"},
        {R"({"operation":"hydrate","windows_json":[],"render":{"before":)" + budget + "}}", "missing trigger"},
        {R"({"operation":"hydrate","windows_json":[],"render":{"before":)" + budget + R"(,"trigger":)" + budget + "}}",
         "missing after"},
        {R"({"operation":"activity_probe",)" + view + R"(,"waiting_tools":[]})", "missing human_facing_tools"},
        {R"({"operation":"activity_probe",)" + view + R"(,"waiting_tools":[],"human_facing_tools":[]})",
         "missing tool_registry_generation"},
    };
    for (const auto& [text, message] : cases) {
        const value::Value request = json(text);
        // Fresh limits and cursor 0 for each case, so neither a deadline nor a cursor out of range
        // can get in ahead of the member's refusal.
        const ProjectionOutcome out = run_projection_operation(s->chunks, s->activity, request, limits(),
                                                               std::make_shared<std::atomic<std::uint8_t>>(0), 0, bodies);
        // ASSERT, since the next lines read the error, which a successful reply does not have.
        ASSERT_FALSE(out.reply.ok()) << text;
        EXPECT_EQ(out.reply.error().message, message) << text;
        // A missing member, a wrong type and a negative count all give the same kind; only the
        // message tells the caller which it was.
        EXPECT_EQ(out.reply.error().kind, status::ErrorKind::invalid_request) << text;
    }
}

TEST(SnapshotNativeQueries, CallerPatternsAreBoundedAndTheirErrorsReported) {
    const auto s = session();
    // A lone parenthesis does not compile. The wording is left open, as only its presence is
    // checked.
    ProjectionOutcome bad = ask(*s, R"({"kind":"has_command_regex","pattern":"("})");
    ASSERT_FALSE(bad.reply);
    EXPECT_EQ(bad.reply.error().kind, ErrorKind::invalid_request);
    EXPECT_FALSE(bad.reply.error().message.empty());

    // A pattern that backtracks without end stops within the deadline's time left.
    auto options = regex_options_of_flags(0);
    // Must hold before `*options` is read below.
    ASSERT_TRUE(options);
    // One deadline serves both the compiling and the matching, so time spent on the first is taken
    // from the second.
    const std::uint64_t deadline = support::now_unix_ms() + 200;
    // The nested repeats let a run of a's be split in exponentially many ways, and a backtracking
    // matcher may try them all before it gives up.
    auto regex = compile_caller_regex("(a+)+$", *options, deadline);
    ASSERT_TRUE(regex);
    // The closing b keeps `$` from matching after the run of a's, so every split fails and the
    // search never ends early by success.
    const std::string input = std::string(100'000, 'a') + "b";
    // No events and no chunks: the match needs a context only for its limits and its flag, and the
    // text is passed in directly.
    Session empty;
    empty.activity = sa::new_snapshot_activity();
    snapshot_budget::Limits l = limits();
    l.deadline_unix_ms = deadline;
    ProjectionContext ctx = new_projection_context(empty.chunks, empty.activity, l,
                                                   std::make_shared<std::atomic<std::uint8_t>>(0));
    const std::uint64_t start = support::now_unix_ms();
    auto matched = caller_regex_matches(*regex, input, ctx);
    // Ten times the 200 ms allowed, so a slow machine does not fail the test while a match without
    // a bound still would.
    EXPECT_LT(support::now_unix_ms() - start, 2'000u);
    ASSERT_FALSE(matched);
    // Either kind is accepted, because the test fixes only that the match is stopped and reported,
    // not which bound ends it first.
    EXPECT_TRUE(matched.error().kind == ErrorKind::deadline ||
                matched.error().kind == ErrorKind::invalid_request)
        << matched.error().message;

    // The same bound holds for the workflow text of the window.
    const auto long_text = session_of({user(std::string(100'000, 'a') + "b", sec(0))});
    // The second round goes through ask(), so the deadline has to travel from the request's limits
    // down to the matcher by itself.
    snapshot_budget::Limits soon = limits();
    // Set after the session is built, so that parsing the long text does not use up the time.
    soon.deadline_unix_ms = support::now_unix_ms() + 300;
    const std::uint64_t asked = support::now_unix_ms();
    ProjectionOutcome workflow = ask(*long_text, R"({"kind":"workflow_text","mode":"regex","pattern":"(a+)+$"})", "[]",
                                     0, soon);
    EXPECT_LT(support::now_unix_ms() - asked, 2'000u);
    ASSERT_FALSE(workflow.reply);
    // The same two kinds as for the direct match above.
    EXPECT_TRUE(workflow.reply.error().kind == ErrorKind::deadline ||
                workflow.reply.error().kind == ErrorKind::invalid_request)
        << workflow.reply.error().message;

    struct Flags {
        std::uint64_t flags;
        // Whether the flags are accepted at all; what an accepted flag does is tested with
        // tool_count above.
        bool ok;
    };
    // The five accepted bits are tried together, 2 + 8 + 16 + 32 + 64 = 122, and the refused ones
    // singly, so each refusal is owed to its own bit.
    for (const Flags f : {Flags{0, true}, Flags{2 | 8 | 16 | 32 | 64, true}, Flags{1, false}, Flags{4, false},
                          Flags{128, false}, Flags{256, false}})
        EXPECT_EQ(regex_options_of_flags(f.flags).ok(), f.ok) << f.flags;
}

TEST(SnapshotNativeQueries, RecordPagesOfTheSelection) {
    const auto s = session();
    // Gives the records of one page. A failed request is reported and then yields an empty list,
    // so callers assert the size before they index into it.
    const auto records = [&](const std::string& query, std::uint64_t cursor = 0) {
        ProjectionOutcome out = ask(*s, query, "[]", cursor);
        EXPECT_TRUE(out.reply) << (out.reply ? "" : out.reply.error().message);
        std::vector<value::Value> parsed_records;
        if (!out.reply) return parsed_records;
        const value::Value payload = reply_tree(*out.reply);
        EXPECT_EQ(payload.find("kind")->as_string(), "records");
        // Each element of records_json is a string that itself holds JSON, so it is parsed a
        // second time before it can be searched or compared.
        for (const value::Value& r : payload.find("records_json")->as_array())
            parsed_records.push_back(json(std::string(r.as_string())));
        return parsed_records;
    };
    const auto bash = records(R"({"kind":"tool_calls","name":"Bash"})");
    // t1, t4 and t6. Unlike tool_count with "exclude", the record page leaves the failed t4 in.
    ASSERT_EQ(bash.size(), 3u);  // errored and waiting calls included
    const auto reversed = records(R"({"kind":"tool_calls","name":"Bash","order":"reverse"})");
    ASSERT_EQ(reversed.size(), 3u);
    // Reversing changes the order of the records and not their content: t6 comes first here and
    // last in the forward page.
    EXPECT_EQ(reversed.front(), bash.back());
    // A null name means calls of every tool, all eight.
    EXPECT_EQ(records(R"({"kind":"tool_calls","name":null})").size(), 8u);
    EXPECT_EQ(records(R"({"kind":"turns"})").size(), 2u);
    const auto edited = records(R"({"kind":"edited_files"})");
    // Must hold before edited[0] is read. The file that was only read, /src/a.py, is not among the
    // edited ones.
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0].find("path")->as_string(), "/src/b.py");
    // A lower bound only: at least the file read and the file edited.
    EXPECT_GE(records(R"({"kind":"files_touched"})").size(), 2u);
    EXPECT_EQ(records(R"({"kind":"events","order":"forward"})").size(), 8u);
    // The cursor counts events, and one equal to their number is the valid end, an empty page.
    // This is where a caller stands after taking the last record.
    EXPECT_EQ(records(R"({"kind":"events","order":"forward"})", 8).size(), 0u);
    // One past that end is refused, so a cursor that does not fit the selection is not mistaken
    // for a finished walk.
    ProjectionOutcome past = ask(*s, R"({"kind":"events","order":"forward"})", "[]", 9);
    ASSERT_FALSE(past.reply);
    EXPECT_EQ(past.reply.error().message, "event cursor out of range");
    // The whole window makes a single record here, not one for each event or call.
    EXPECT_EQ(records(R"({"kind":"predicate_inputs"})").size(), 1u);
}

}  // namespace
