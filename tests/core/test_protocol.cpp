// Agent protocol texts and regexes, and the tool-call selection helpers of session queries.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "core/protocol/protocol.hpp"
#include "core/parse/selection.hpp"
#include "core/toolcall/lowering.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::parse;
using namespace rz::core::protocol;

TEST(Protocol, InterruptMarker) {
    struct Case {
        const char* text;
        std::optional<const char*> marker;
        bool bare;
    };
    // The marker must open the text, after optional white space, and is returned with its casing
    // unchanged. It runs to the closing bracket, even across a line break, or to the end of the
    // text when no bracket follows. bare is true when nothing but white space comes after the
    // marker, so "then do X" makes it false.
    const Case cases[] = {
        {"[Request interrupted by user for tool use]", "[Request interrupted by user for tool use]", true},
        {"  [Request interrupted by user]\nmore words", "[Request interrupted by user]", false},
        {"[Request interrupted by user", "[Request interrupted by user", true},
        {"[request INTERRUPTED by USER]", "[request INTERRUPTED by USER]", true},
        {"[Request InTerrupted by user]", "[Request InTerrupted by user]", true},
        {"[Request interupted by user]", std::nullopt, false},
        {"[Request Interrupted by user]", "[Request Interrupted by user]", true},
        {"please stop", std::nullopt, false},
        {"Note: [Request interrupted by user]", std::nullopt, false},
        {"[Request interrupted by user]   \t", "[Request interrupted by user]", true},
        {"[Request interrupted by user] then do X", "[Request interrupted by user]", false},
        {"[Request interrupted by user\nline two] tail", "[Request interrupted by user\nline two]", false},
        {"\u3000[Request interrupted by user]", "[Request interrupted by user]", true},  // Unicode space
        {"", std::nullopt, false},
    };
    for (const Case& c : cases) {
        const auto marker = find_interrupt_marker(c.text);
        ASSERT_EQ(marker.has_value(), c.marker.has_value()) << c.text;
        if (marker) {
            EXPECT_EQ(*marker, *c.marker) << c.text;
        }
        EXPECT_EQ(is_bare_interrupt(c.text), c.bare) << c.text;
    }
}

TEST(Protocol, UserSaid) {
    const std::string lead = std::string(kUserSaidLeadIn);
    // Pins the length of the lead-in. The fourth row below is 42 characters long, one short of it,
    // so it cannot hold the whole lead-in and gives no value.
    ASSERT_EQ(lead.size(), 43u);
    struct Case {
        std::string text;
        std::optional<std::string> said;
    };
    // The answer starts after the first lead-in, ends before the note about the next message if
    // there is one, and is trimmed. A lead-in with nothing before the note gives an empty string,
    // not nullopt. A second lead-in is part of the answer.
    const Case cases[] = {
        {"The call was rejected. " + lead + "  use the other file \n\nNote: The user's next message may...",
         "use the other file"},
        {lead + " just this ", "just this"},
        {lead + "Note: The user's next message", ""},
        {"To tell you how to proceed, the user said:", std::nullopt},
        {"nothing here", std::nullopt},
        {lead + "a" + lead + "b", "a" + lead + "b"},
    };
    for (const Case& c : cases) EXPECT_EQ(extract_user_said(c.text), c.said) << c.text;
}

TEST(Protocol, AgentInjection) {
    // Matching starts at the beginning of the text after white space and ignores case. The name
    // has to end where it is expected to, so a plural such as teammate-messages or Reminders
    // fails, while a missing closing bracket is accepted.
    const std::pair<const char*, bool> cases[] = {
        {"   <teammate-message from=\"x\">hi", true},
        {"<scheduled-task>", true},
        {"<agent-message/>", true},
        {"<cross-session-message", true},
        {"<TEAMMATE-MESSAGE>", true},
        {"<teammate-messages>", false},
        {"hello <agent-message>", false},
        {"Another Torvane session sent a message: hi", true},
        {"another torvane session sent a message:", true},
        {"Another Torvane SessIon sent a message:", true},
        {"Another Torvane sessIon sent a message:", true},
        {"# Augment Agent", true},
        {"# Augment Agent\nbody", true},
        {"# Augment Agents", false},
        {"[Role Reminder] be brief", true},
        {"[role reminder: x", true},
        {"[Role Reminder", true},
        {"[Role Reminders]", false},
        {"\n\t[Role Reminder]", true},
        {"plain text", false},
    };
    for (const auto& [text, injected] : cases) EXPECT_EQ(is_agent_injected(text), injected) << text;
}

TEST(Protocol, RegexesAreBuiltOnceAcrossThreads) {
    // Sized before the threads start, so each thread writes its own element and the vector never
    // reallocates under them.
    std::vector<const support::Regex*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &agent_injection_regex(); });
    for (auto& t : threads) t.join();
    for (const auto* r : seen) EXPECT_EQ(r, seen[0]);
    EXPECT_EQ(&interrupt_regex(), &interrupt_regex());
    // rfind with position 0 can match only at the start, so this is a prefix test for the
    // ignore-case flag.
    EXPECT_EQ(interrupt_regex().pattern().rfind("(?i)", 0), 0u);
}

// ---- selection helpers ----

toolcall::ToolCall edit(const std::string& path) {
    toolcall::EditCall c;
    c.name = "Edit";
    c.file_path = path;
    c.old = "a";
    c.new_ = "b";
    // raw carries the same input as the typed fields. The path is pasted in without escaping, so
    // it must not contain quotes or backslashes.
    c.raw = *value::parse_json_text(R"({"file_path":")" + path + R"(","old_string":"a","new_string":"b"})");
    return c;
}
toolcall::ToolCall read_call(const std::string& path) {
    toolcall::ReadCall c;
    c.name = "Read";
    c.file_path = path;
    c.raw = *value::parse_json_text(R"({"file_path":")" + path + R"("})");
    return c;
}
toolcall::ToolCall bash(const std::string& command, int timeout) {
    toolcall::BashCall c;
    c.name = "Bash";
    c.command = command;
    // timeout is set only in raw, unquoted so that it parses as a number. The conditions on
    // timeout further down depend on that.
    c.raw = *value::parse_json_text(R"({"command":")" + command + R"(","timeout":)" + std::to_string(timeout) + "}");
    return c;
}
toolcall::ToolCall patch(std::vector<std::string> paths) {
    toolcall::ApplyPatchCall c;
    c.name = "apply_patch";
    for (auto& p : paths) {
        toolcall::PatchEdit e;
        e.file_path = p;
        e.kind = toolcall::PatchKind::Delete;
        c.edits.push_back(e);
    }
    // A string input has no members to look up, unlike the objects of the other helpers.
    c.raw = value::Value::string("*** Begin Patch");
    return c;
}

// Turns an input value into text for InputPattern; the number 60 becomes the two characters 60.
// JSON text of a string starts with a quote, so the "^py" condition below can match pytest only if
// strings are matched without going through this.
std::string test_display(const value::Value& v) {
    std::string out;
    value::append_compact_json(v, out);
    return out;
}

class Selection : public ::testing::Test {
protected:
    // Of the five calls the second failed, the third and the fifth have no result, and the turns
    // hold two, two and one.
    void SetUp() override {
        calls_ = {
            {&tools_[0], false, &turns_[0]}, {&tools_[1], true, &turns_[0]},          {&tools_[2], std::nullopt, &turns_[1]},
            {&tools_[3], false, &turns_[1]}, {&tools_[4], std::nullopt, &turns_[2]},
        };
        // refs_ points into calls_, so calls_ must be complete before this loop and must not grow
        // afterwards.
        for (const auto& c : calls_) refs_.push_back(&c);
    }
    // Lists the tool names, not file paths, of the calls in the selection, whatever keep_errors
    // says.
    std::vector<std::string> paths(const CallSelection& s) {
        std::vector<std::string> out;
        for (const TurnCall* c : s.calls) out.push_back(std::string(toolcall::tool_call_name(*c->call)));
        return out;
    }
    // Only the addresses matter: they serve as the identity of a turn.
    int turns_[3] = {};
    toolcall::ToolCall tools_[5] = {edit("/repo/tests/test_a.py"), bash("pytest", 60), read_call("src/a.txt"),
                                    patch({"src/x.rs", "docs/y.md", "mysrc/z"}), bash("ls", 5)};
    std::vector<TurnCall> calls_;
    std::vector<const TurnCall*> refs_;
};

TEST_F(Selection, ErrorsAndTerminalOperations) {
    const CallSelection all = select_all_calls(refs_);
    EXPECT_TRUE(all.keep_errors);
    EXPECT_EQ(count_selected_calls(all), 5u);

    CallSelection clear = all;
    // calls still holds five entries. The flag takes effect when a selection is counted or read,
    // not when it is narrowed.
    clear.keep_errors = false;
    EXPECT_EQ(count_selected_calls(clear), 4u);  // the failed Bash call is left out
    EXPECT_EQ(select_calls_without_errors(clear).size(), 4u);

    // Narrowing keeps the failed call in the list and passes the flag on, so two calls are stored
    // but only ls is seen.
    const CallSelection bash_only = select_calls_named(clear, "Bash");
    EXPECT_EQ(bash_only.calls.size(), 2u);
    EXPECT_FALSE(bash_only.keep_errors);
    EXPECT_EQ(first_selected_call(bash_only), refs_[4]);  // the failed one is skipped
    EXPECT_EQ(last_selected_call(bash_only), refs_[4]);

    // Picking the errors also turns keep_errors on; otherwise the count, the first call and the
    // any check would skip just what was picked.
    const CallSelection failed = select_calls_with_errors(bash_only);
    EXPECT_TRUE(failed.keep_errors);
    ASSERT_EQ(failed.calls.size(), 1u);
    EXPECT_EQ(count_selected_calls(failed), 1u);
    EXPECT_EQ(first_selected_call(failed), refs_[1]);
    EXPECT_TRUE(any_call_without_errors(failed));

    CallSelection lone{{refs_[1]}, false};
    EXPECT_EQ(count_selected_calls(lone), 0u);
    EXPECT_EQ(first_selected_call(lone), nullptr);
    EXPECT_FALSE(any_call_without_errors(lone));

    const CallSelection empty = select_all_calls({});
    EXPECT_EQ(count_selected_calls(empty), 0u);
    EXPECT_FALSE(any_call_without_errors(empty));
    EXPECT_EQ(first_selected_call(empty), nullptr);
    EXPECT_EQ(last_selected_call(empty), nullptr);
    EXPECT_TRUE(collect_touched_files(empty).empty());
    EXPECT_TRUE(select_calls_with_errors(empty).calls.empty());
    // A call without a result is never an error.
    EXPECT_EQ(select_calls_with_errors(select_all_calls({&refs_[2], 1})).calls.size(), 0u);
}

TEST_F(Selection, PathsGlobsTurnsAndInputs) {
    const CallSelection all = select_all_calls(refs_);
    const std::vector<std::string> src{"src/"};
    // One matching path is enough: the patch also names docs/y.md and mysrc/z. Bash calls have no
    // file path and drop out.
    EXPECT_EQ(paths(select_calls_under_paths(all, src)), (std::vector<std::string>{"Read", "apply_patch"}));
    EXPECT_TRUE(select_calls_under_paths(all, {}).calls.empty());

    const std::vector<std::string> py{"*.py"}, test_star{"test_*"}, md{"[!x]*.md"}, none{};
    EXPECT_EQ(paths(select_calls_touching_glob(all, py)), (std::vector<std::string>{"Edit"}));
    // test_* does not match the whole path /repo/tests/test_a.py, so the file name is tried as
    // well.
    EXPECT_EQ(paths(select_calls_touching_glob(all, test_star)), (std::vector<std::string>{"Edit"}));
    EXPECT_EQ(paths(select_calls_touching_glob(all, md)), (std::vector<std::string>{"apply_patch"}));
    EXPECT_TRUE(select_calls_touching_glob(all, none).calls.empty());

    const void* picked[] = {&turns_[1]};
    EXPECT_EQ(paths(select_calls_in_turns(all, picked)), (std::vector<std::string>{"Read", "apply_patch"}));

    auto pattern = [](const char* p) {
        return InputCondition{"command", InputPattern{*support::Regex::compile(p), &test_display}};
    };
    std::vector<InputCondition> conds;
    conds.push_back(pattern("^py"));
    EXPECT_EQ(select_calls_with_input(all, conds).calls, (std::vector<const TurnCall*>{refs_[1]}));
    // Conditions are joined with and: timeout 5 belongs to ls, whose command does not start with
    // py, so no call meets both.
    conds.push_back(InputCondition{"timeout", InputEquals{value::Value::from_i64(5)}});
    EXPECT_TRUE(select_calls_with_input(all, conds).calls.empty());
    std::vector<InputCondition> by_timeout;
    by_timeout.push_back(InputCondition{"timeout", InputPattern{*support::Regex::compile("^6"), &test_display}});
    by_timeout.push_back(InputCondition{"timeout", InputPredicate{[](const value::Value& v) { return v.is_number(); }}});
    EXPECT_EQ(select_calls_with_input(all, by_timeout).calls, (std::vector<const TurnCall*>{refs_[1]}));
    EXPECT_EQ(select_calls_with_input(all, {}).calls.size(), 5u);  // the patch's string input too
}

TEST_F(Selection, CollectingFiles) {
    const CallSelection all = select_all_calls(refs_);
    // Target files include the file that was read, src/a.txt; touched files leave it out. Both
    // keep call order and the order inside a patch.
    EXPECT_EQ(collect_target_files(all),
              (std::vector<std::string>{"/repo/tests/test_a.py", "src/a.txt", "src/x.rs", "docs/y.md", "mysrc/z"}));
    EXPECT_EQ(collect_touched_files(all),
              (std::vector<std::string>{"/repo/tests/test_a.py", "src/x.rs", "docs/y.md", "mysrc/z"}));
}

TEST(SelectionHelpers, GlobsAndFragments) {
    struct Case {
        const char* text;
        const char* glob;
        bool match;
    };
    // A star crosses slashes and line breaks, a question mark takes one character even if it is
    // several bytes, and both ! and ^ negate a class. A [ without its end is literal, as are dots
    // and pluses.
    const Case cases[] = {
        {"/repo/a.py", "*.py", true},  {"a.py", "?.py", true},     {"ab.py", "?.py", false},
        {"a.pyc", "*.py", false},      {"x", "[abc]", false},      {"b", "[abc]", true},
        {"x", "[!abc]", true},         {"x", "[^abc]", true},      {"[", "[", true},
        {"a[b", "a[b", true},          {"]", "[]]", true},         {"a.b", "a.b", true},
        {"axb", "a.b", false},         {"a+b", "a+b", true},       {"line\nnext", "line*", true},
        {"é.py", "?.py", true},        {"\\", "[\\]", true},       {"", "*", true},
    };
    for (const Case& c : cases) EXPECT_EQ(glob_matches(c.text, c.glob), c.match) << c.text << " ~ " << c.glob;

    const std::vector<std::string> src{"src/"};
    EXPECT_TRUE(path_under_any("src/a.txt", src));
    // A fragment counts at the start of the path or right after a slash, so mysrc/ is not src/.
    // Without its trailing slash, src also matches srcx.
    EXPECT_TRUE(path_under_any("/home/u/src/a.txt", src));
    EXPECT_FALSE(path_under_any("mysrc/a.txt", src));
    const std::vector<std::string> bare{"src"};
    EXPECT_TRUE(path_under_any("a/srcx/b", bare));
    EXPECT_FALSE(path_under_any("a/b", {}));
}

}  // namespace
