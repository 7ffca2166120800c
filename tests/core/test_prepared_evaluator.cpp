// Prepared queries over one source's facts: each kind's rule, its members' errors and the
// order of the checks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/snapshot/prepared/evaluator.hpp"
#include "core/snapshot/records/payload.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using rz::core::snapshot_prepared::evaluate_prepared_query;
using rz::core::status::ErrorKind;
using rz::core::snapshot_records::OverrideEvent;
using rz::core::snapshot_records::PreparedFacts;
using rz::core::test::json;

// Feeds small JSON facts and queries to evaluate_prepared_query and compares the outcome as text.
// facts_with parses the inputs and sets an override list that is empty but present, since an
// absent one has a meaning of its own; answer folds true, false and the error text into one
// string, so one table can hold hits, misses and refusals. The tests cover the kinds over one set
// of facts, facts with parts missing, the order of overrides and tools, and last the readers that
// pick single members out of a call or a query.
PreparedFacts facts_with(const char* inputs) {
    PreparedFacts f;
    f.inputs = json(inputs);
    f.override_events = std::vector<OverrideEvent>{};
    return f;
}

// Holds odd entries among the good ones: a Read without a path list, a command that is a number
// and an edit without a path. The last two are passed over without an error, as the false answers
// for git pull and *.py show, while the first matters to has_read.
const char* kInputs = R"({
  "calls": [["Bash", []], ["Read", ["src/app/main.py"]], ["Read"]],
  "commands": ["cd repo && git push origin main", 7, "ls -la"],
  "edited_files": [{"path": "lib/x.rs"}, {"nopath": 1}],
  "skills": ["tools:review", "review-tools", "a:b:c"]
})";

// The result's value, or the error text prefixed with "error: ".
std::string answer(const char* query, const PreparedFacts& facts) {
    auto r = evaluate_prepared_query(json(query), facts);
    if (!r.ok()) return "error: " + r.error().message;
    return *r ? "true" : "false";
}

TEST(PreparedEvaluator, KindsOverOneSourcesFacts) {
    const PreparedFacts f = facts_with(kInputs);
    struct Case {
        const char* query;
        const char* expected;
    };
    // has_skill wants the whole name, so review does not match tools:review; has_skill_suffix
    // takes what follows a colon, which gives review and also b:c out of a:b:c. An empty has_read
    // pattern matches the first path found and so ends before the call without paths. A values
    // member that is no list and a list with a wrong item have separate messages.
    const Case cases[] = {
        {R"({"kind":"has_tool","pattern":"Bash"})", "true"},
        {R"({"kind":"has_tool","pattern":"Edit|Write"})", "false"},
        {R"({"kind":"has_read","pattern":""})", "true"},
        {R"({"kind":"has_read","pattern":"app/"})", "true"},
        // The second Read call has no paths: read only when no earlier path matched.
        {R"({"kind":"has_read","pattern":"nowhere"})", "error: prepared call paths missing"},
        {R"({"kind":"has_read_glob","values":["*.py"]})", "true"},
        {R"({"kind":"has_read_glob","values":["main.py"]})", "true"},
        {R"({"kind":"has_edit"})", "true"},
        {R"({"kind":"has_edit_to","values":["*.rs"]})", "true"},
        {R"({"kind":"has_edit_to","values":["*.py"]})", "false"},
        {R"({"kind":"has_command","values":["git","push"]})", "true"},
        {R"({"kind":"has_command","values":["git","pull"]})", "false"},
        {R"({"kind":"has_command","values":[]})", "false"},
        {R"({"kind":"has_command_regex","pattern":"push\\s+origin"})", "true"},
        {R"({"kind":"has_command_regex","pattern":"^ls$"})", "false"},
        {R"({"kind":"has_skill","values":["review"]})", "false"},
        {R"({"kind":"has_skill_suffix","values":["review"]})", "true"},
        {R"({"kind":"has_skill_suffix","values":["b:c"]})", "true"},
        {R"({"kind":"has_error"})", "false"},
        {R"({"kind":"HAS_TOOL","pattern":"Bash"})", "error: unsupported prepared query HAS_TOOL"},
        {R"({"pattern":"Bash"})", "error: missing or invalid kind"},
        {R"({"kind":"has_tool"})", "error: missing or invalid pattern"},
        {R"({"kind":"has_skill","values":"review"})", "error: missing or invalid values"},
        {R"({"kind":"has_skill","values":["review",3]})", "error: invalid values"},
    };
    for (const Case& c : cases) EXPECT_EQ(answer(c.query, f), c.expected) << c.query;
}

TEST(PreparedEvaluator, MissingFactMembers) {
    EXPECT_EQ(answer(R"({"kind":"has_error"})", facts_with(R"({"commands":[]})")), "error: prepared calls missing");
    EXPECT_EQ(answer(R"({"kind":"has_error"})", facts_with(R"([1])")), "error: prepared calls missing");
    // edited_files is an object here, and a wrong type counts as missing, just like no member at
    // all.
    const PreparedFacts bare = facts_with(R"({"calls":[],"edited_files":{}})");
    EXPECT_EQ(answer(R"({"kind":"has_edit"})", bare), "error: prepared edits missing");
    EXPECT_EQ(answer(R"({"kind":"has_command","values":["x"]})", bare), "error: prepared commands missing");
    EXPECT_EQ(answer(R"({"kind":"has_skill","values":["x"]})", bare), "error: prepared skills missing");
    // One item in the list is enough for has_edit, even one with nothing in it.
    EXPECT_EQ(answer(R"({"kind":"has_edit"})", facts_with(R"({"calls":[],"edited_files":[{}]})")), "true");
    // The command list is empty and the broken pattern is still reported, so compiling it does not
    // wait for a command to match.
    auto bad_regex = evaluate_prepared_query(json(R"({"kind":"has_command_regex","pattern":"("})"),
                                             facts_with(R"({"calls":[],"commands":[]})"));
    ASSERT_FALSE(bad_regex.ok());
    EXPECT_EQ(bad_regex.error().kind, ErrorKind::invalid_request);
    EXPECT_NE(bad_regex.error().message.find("parenthesis"), std::string::npos) << bad_regex.error().message;
}

TEST(PreparedEvaluator, OverridesAreInvalidatedOnlyByLaterTools) {
    PreparedFacts f = facts_with(R"({"calls":[]})");
    const OverrideEvent a{"please override TOKEN now", {}};
    const OverrideEvent b{"edit", {"Edit"}};
    const char* q = R"({"kind":"has_override","token":"TOKEN","invalidated_by":["Edit"]})";
    // Order decides: a then b is an override followed by an Edit, which cancels it, and b then a
    // leaves the override standing. An empty token is found in the override's text as well.
    f.override_events = std::vector<OverrideEvent>{a, b};
    EXPECT_EQ(answer(q, f), "false");
    f.override_events = std::vector<OverrideEvent>{b, a};
    EXPECT_EQ(answer(q, f), "true");
    EXPECT_EQ(answer(R"({"kind":"has_override","token":"","invalidated_by":["Edit"]})", f), "true");
    f.override_events = std::vector<OverrideEvent>{};
    EXPECT_EQ(answer(q, f), "false");
    f.override_events = std::nullopt;
    // An absent list is not an empty one: empty answers false, absent is incomplete. The query has
    // neither token nor invalidated_by, so this check comes before theirs.
    auto r = evaluate_prepared_query(json(R"({"kind":"has_override"})"), f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::incomplete);
    EXPECT_EQ(r.error().message, "prepared override text exceeded its bound");
}

TEST(PreparedEvaluator, StoredFactAndQueryMemberReaders) {
    using namespace rz::core::snapshot_prepared;
    EXPECT_EQ(prepared_call_paths(json(R"(["Edit"])")).error().message, "prepared call paths missing");
    EXPECT_FALSE(prepared_call_paths(json(R"(["Edit","x"])")).ok());
    EXPECT_EQ(prepared_call_paths(json(R"(["Edit",[]])"))->size(), 0u);
    EXPECT_EQ(*prepared_call_name(json(R"(["Edit",[]])")), "Edit");
    EXPECT_FALSE(prepared_call_name(json(R"([1])")).has_value());
    EXPECT_EQ(require_query_str(json(R"({"a":1})"), "a").error().message, "missing or invalid a");
    EXPECT_EQ(require_query_str_list(json(R"({"a":["x",2]})"), "a").error().message, "invalid a");
}

}  // namespace
