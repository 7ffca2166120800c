// The query module: glob translation (against Python's fnmatch where the dialects agree),
// file suffixes and test paths, call selections, and the session-query selections over
// turns lifted from small transcripts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/activity/turns.hpp"
#include "core/query/event_window.hpp"
#include "core/query/glob.hpp"
#include "core/query/selection.hpp"
#include "test_render_fixture.hpp"
#include "test_render_oracle.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::query;
using namespace rz::core::test;
using Strings = std::vector<std::string>;

// ---- event windows ----

TEST(QueryEventWindow, RangeTexts) {
    using Bound = std::optional<std::int64_t>;
    // Empty braces stand for an open side, so a lone colon is a valid range over everything.
    // Exactly one colon is needed. White space around a number and one sign are accepted, but not
    // two signs or a space between digits.
    const std::tuple<const char*, bool, Bound, Bound> cases[] = {
        {"2:5", true, 2, 5},       {":5", true, {}, 5},   {"3:", true, 3, {}},  {":", true, {}, {}},
        {" -4 : +7 ", true, -4, 7}, {"1:2:3", false, {}, {}}, {"5", false, {}, {}}, {"a:1", false, {}, {}},
        {"+-1:2", false, {}, {}},  {"1 2:3", false, {}, {}},
    };
    for (const auto& [text, ok, start, end] : cases) {
        const std::optional<EventRange> range = read_event_range(text);
        ASSERT_EQ(range.has_value(), ok) << text;
        if (!ok) continue;
        EXPECT_EQ(range->start, start) << text;
        EXPECT_EQ(range->end, end) << text;
    }
}

TEST(QueryEventWindow, HeadTailRangeAndTheDefaultCap) {
    const std::vector<model::TranscriptEvent> events = events_of(
        {user("a"), assistant(R"({"type":"text","text":"b"})"), user("c"), assistant(R"({"type":"text","text":"d"})"),
         user("e")});
    auto positions = [&](const EventWindow& window, std::size_t expect_hidden) {
        // apply_event_window changes the selection in place, so each call starts from a fresh one.
        std::vector<SelectedEvent> selected = select_events(events, {}, nullptr, false);
        EXPECT_EQ(apply_event_window(selected, window), expect_hidden);
        std::vector<std::size_t> out;
        for (const auto& [i, e] : selected) out.push_back(i);
        return out;
    };
    using Positions = std::vector<std::size_t>;
    // The fields are head, tail, range, a flag that lifts the cap, and the cap. Events cut by an
    // explicit head are not reported as hidden.
    EXPECT_EQ(positions(EventWindow{2, {}, {}, false, 200}, 0), (Positions{0, 1}));
    EXPECT_EQ(positions(EventWindow{{}, 2, {}, false, 200}, 0), (Positions{3, 4}));
    // The end is exclusive. -3 is simply below the first position and does not count from the end,
    // which would give 2 and an empty result.
    EXPECT_EQ(positions(EventWindow{{}, {}, EventRange{-3, 2}, false, 200}, 0), (Positions{0, 1}));
    // The cap of 1 does not apply once a range is given.
    EXPECT_EQ(positions(EventWindow{{}, {}, EventRange{3, {}}, false, 1}, 0), (Positions{3, 4}));
    // With no explicit choice the cap keeps the last 2 of 5 events and reports the other 3 as
    // hidden.
    EXPECT_EQ(positions(EventWindow{{}, {}, {}, false, 2}, 3), (Positions{3, 4}));
    EXPECT_EQ(positions(EventWindow{{}, {}, {}, true, 2}, 0), (Positions{0, 1, 2, 3, 4}));
    std::vector<SelectedEvent> users = select_events(events, {"user"}, nullptr, false);
    EXPECT_EQ(users.size(), 3u);
    EXPECT_TRUE(select_events(events, {"system"}, nullptr, false).empty());
    EXPECT_TRUE(select_events(events, {}, nullptr, true).empty());  // no failing tool result
}

// ---- globs ----

TEST(QueryGlob, Translation) {
    // (?s) lets a star cross line breaks, and \A and \z tie the pattern to the whole text. Two
    // stars have no meaning of their own and become .*.* here. Only ! negates a class; ^ is
    // escaped, and a [ that is never closed becomes a literal one.
    const std::pair<const char*, const char*> cases[] = {
        {"*.py", R"((?s)\A(?:.*\.py)\z)"},       {"**/test_*.py", R"((?s)\A(?:.*.*/test_.*\.py)\z)"},
        {"[!a-c]x", R"((?s)\A(?:[^a-c]x)\z)"},   {"[^x]", R"((?s)\A(?:[\^x])\z)"},
        {"a[b", R"((?s)\A(?:a\[b)\z)"},          {"[]]", R"((?s)\A(?:[]])\z)"},
        {"", R"((?s)\A(?:)\z)"},                 {"[\\]", R"((?s)\A(?:[\\])\z)"},
    };
    for (const auto& [glob, pattern] : cases) EXPECT_EQ(translate_glob(glob), pattern) << glob;
}

TEST(QueryGlob, MatchesLikeFnmatchWhereTheDialectsAgree) {
    // Over this table the dialects agree; they part where fnmatch drops a reversed range
    // from a class that has other members ("[z-ab]" still matches b there, nothing here).
    for (const auto& c : oracle::kFnmatch) {
        EXPECT_EQ(glob_matches(c.path, c.glob), c.match) << '"' << c.path << "\" ~ \"" << c.glob << '"';
    }
}

TEST(QueryGlob, DialectRules) {
    EXPECT_TRUE(glob_matches("^", "[^x]"));   // a literal caret, not a negation
    // Here [^x] is a class of two characters, unlike in the glob_matches of test_protocol.cpp,
    // where ^ negates.
    EXPECT_TRUE(glob_matches("x", "[^x]"));
    EXPECT_FALSE(glob_matches("y", "[^x]"));
    EXPECT_TRUE(glob_matches("\\", "[\\]"));
    EXPECT_TRUE(glob_matches("a/b/c.py", "*.py"));
    EXPECT_TRUE(glob_matches("a/b/c.py", "a*"));
    EXPECT_FALSE(glob_matches("a/b/c.py", "b/*.py"));
    EXPECT_FALSE(glob_matches("y.py\n", "*.py"));
    EXPECT_TRUE(glob_matches("y\n.py", "*.py"));
    EXPECT_TRUE(glob_matches("[abc", "[abc"));
    EXPECT_TRUE(glob_matches("a]", "a]"));
    EXPECT_TRUE(glob_matches("\u00e9.py", "?.py"));
    EXPECT_TRUE(glob_matches("", ""));
    EXPECT_FALSE(glob_matches("a", ""));
    // A class the engine rejects never ends the process; it matches nothing.
    for (const char* bad : {"[z-a]", "[[:nope:]]", "x[b-a]y", "[z-ab]"}) {
        EXPECT_FALSE(CompiledGlob::compile(bad).valid()) << bad;
        EXPECT_FALSE(glob_matches("b", bad));
        EXPECT_FALSE(path_matches_glob("a/b", bad));
    }
    EXPECT_FALSE(glob_matches("b", "[z-ab]"));  // fnmatch drops the reversed range and matches b
    EXPECT_FALSE(glob_matches("\xff", "*"));  // a path that is not UTF-8 matches nothing
}

TEST(QueryGlob, FileNamesSuffixesAndTestPaths) {
    EXPECT_TRUE(path_matches_glob("src/pkg/test_a.py", "test_*.py"));
    EXPECT_TRUE(path_matches_glob("src/a.py", "*.py"));
    EXPECT_EQ(path_file_name("a/b/"), "b");
    EXPECT_EQ(path_file_name("///"), "");
    // The suffix starts at the last dot of the file name, after trailing slashes are dropped. A
    // dot that opens or ends the name gives none, and dots in directories are ignored.
    const std::pair<const char*, const char*> suffixes[] = {
        {"a/b.tar.gz", ".gz"}, {"a/b.py/", ".py"}, {".bashrc", ""}, {"file.", ""},
        {"dir.d/file", ""},    {"", ""},           {"/", ""},       {"x.\u00e9", ".\u00e9"},
    };
    for (const auto& [path, suffix] : suffixes) EXPECT_EQ(path_suffix(path), suffix) << path;
    // A test file name needs a directory in front of it, so a bare test_a.py or conftest.py is not
    // a test path. A tests directory needs at least one more directory below it:
    // pkg/tests/unit/util.py counts and pkg/tests/x.py does not.
    for (const char* yes : {"pkg/test_a.py", "/repo/sub/conftest.py", "pkg/tests/unit/util.py"})
        EXPECT_TRUE(is_test_path(yes)) << yes;
    for (const char* no : {"pkg/test_a.txt", "test_a.py", "conftest.py", "pkg/tests/x.py"})
        EXPECT_FALSE(is_test_path(no)) << no;
    const Strings src{"src"};
    EXPECT_TRUE(path_under_any("src/a.txt", src));
    EXPECT_TRUE(path_under_any("/home/u/src/a.txt", src));
    EXPECT_TRUE(path_under_any("a/srcx/b", src));
    EXPECT_FALSE(path_under_any("mysrc/a.txt", Strings{"src/"}));
    EXPECT_FALSE(path_under_any("a/b", {}));
}

// ---- selections over a lifted session ----

class Session : public ::testing::Test {
protected:
    // The events have positions 0 to 8. Tool results come as user events but start no turn, so
    // turn 0 holds positions 0 to 6 and turn 1 holds 7 and 8. Edit and the first Bash succeed, git
    // status fails, and the three calls of the last event have no result. The counts in the tests
    // below rest on this layout, so an added event shifts them.
    void SetUp() override {
        events_ = events_of({
            user("Fix the Parser"),                                                                 // turn 0
            assistant(text("A") + "," + use("e1", "Edit", R"({"file_path":"src/p.py","old_string":"a","new_string":"b"})")),
            user_blocks(result_block("e1", "ok")),
            assistant(use("b1", "Bash", R"({"command":"cd x && FOO=1 git push origin"})") + "," +
                      use("b2", "Bash", R"({"command":"git status"})")),
            user_blocks(result_block("b1", "done") + "," + result_block("b2", "fatal", true)),
            assistant(text("  ")),
            assistant(text("B MARK")),
            user("second prompt"),                                                                  // turn 1
            assistant(use("r1", "Read", R"({"file_path":"/repo/docs/readme.md"})") + "," +
                      use("s1", "Skill", R"({"skill":"pdf"})") + "," +
                      use("w1", "Write", R"({"file_path":"tests/test_x.py","content":"x"})")),
        });
        lift_ = activity::lift_turns(events_, "");
        ASSERT_EQ(lift_.turns.size(), 2u);
        all_ = whole_turns(lift_.turns);
    }
    // Lists each stored call, failed ones included, whatever include_errors says.
    static Strings names(const CallSelection& s) {
        Strings out;
        for (const auto* c : s.calls) out.emplace_back(c->name);
        return out;
    }
    std::vector<model::TranscriptEvent> events_;
    activity::ActivityLift lift_;
    TurnSelection all_;
};

TEST_F(Session, CallsAndTheirEffectiveSubset) {
    const CallSelection calls = *calls_of_turns(all_);
    EXPECT_FALSE(calls.include_errors);
    EXPECT_EQ(names(calls), (Strings{"Edit", "Bash", "Bash", "Read", "Skill", "Write"}));
    // A call with no result counts as effective, so Read, Skill and Write are among the five.
    EXPECT_EQ(count_selected_calls(calls), 5u);  // the failed git status is not effective
    EXPECT_EQ(select_calls_without_errors(calls).size(), 5u);
    EXPECT_EQ(*count_failed_calls(all_), 1u);
    const CallSelection failed = select_calls_with_errors(calls);
    EXPECT_TRUE(failed.include_errors);
    EXPECT_EQ(names(failed), (Strings{"Bash"}));
    const CallSelection bash = select_calls_named(calls, "Bash");
    EXPECT_EQ(first_selected_call(bash)->tool_use_id, "b1");
    EXPECT_EQ(last_selected_call(bash)->tool_use_id, "b1");
    EXPECT_EQ(names(select_calls_under_dirs(calls, Strings{"docs"})), (Strings{"Read"}));
    const std::size_t second[] = {1};
    EXPECT_EQ(names(select_calls_in_turns(calls, second)), (Strings{"Read", "Skill", "Write"}));
    // The reversed range matches nothing but does not spoil the other glob in the list.
    EXPECT_EQ(names(select_calls_touching_glob(calls, Strings{"test_*.py", "[z-a]"})), (Strings{"Write"}));
    EXPECT_EQ(collect_target_paths(calls), (Strings{"src/p.py", "/repo/docs/readme.md", "tests/test_x.py"}));
    EXPECT_EQ(collect_edit_paths(calls), (Strings{"src/p.py", "tests/test_x.py"}));
    EXPECT_EQ(*edit_paths_of_turns(all_), collect_edit_paths(calls));
    EXPECT_EQ(*target_paths_of_turns(all_), collect_target_paths(calls));

    std::vector<InputCondition> conds;
    conds.push_back(InputCondition{"command", InputPattern{*support::Regex::compile("^git"), nullptr}});
    // The command of b1 starts with cd, so only b2 matches, and names shows it although it failed.
    // The condition added next must hold as well, and git status meets both.
    EXPECT_EQ(names(select_calls_with_input(calls, conds)), (Strings{"Bash"}));
    conds.push_back(InputCondition{"command", InputEquals{value::Value::string("git status")}});
    EXPECT_EQ(select_calls_with_input(calls, conds).calls.size(), 1u);
}

TEST_F(Session, Questions) {
    EXPECT_EQ(*bash_commands_of_turns(all_), (std::vector<std::string_view>{"cd x && FOO=1 git push origin"}));
    // The match holds although cd x && and the assignment FOO=1 come first, so the prefix is
    // compared with a later command in the line and not just with the raw start of the text.
    EXPECT_TRUE(*bash_command_has_prefix(all_, Strings{"git", "push"}));
    EXPECT_FALSE(*bash_command_has_prefix(all_, Strings{"git", "status"}));  // that call failed
    EXPECT_FALSE(*bash_command_has_prefix(all_, Strings{}));
    EXPECT_TRUE(*has_edit_matching_glob(all_, Strings{"*.py"}));
    EXPECT_FALSE(*has_edit_matching_glob(all_, Strings{"*.md"}));
    EXPECT_FALSE(*has_edit_matching_glob(all_, Strings{}));
    EXPECT_TRUE(*has_read_containing(all_, "docs/read"));
    EXPECT_FALSE(*has_read_containing(all_, "Docs"));
    EXPECT_TRUE(*has_successful_call_named(all_, "Edit|Write"));
    EXPECT_TRUE(*has_skill_in(all_, Strings{"pdf"}));
    EXPECT_FALSE(*has_skill_in(all_, Strings{"PDF"}));
    // Prompts are searched without regard to case, while has_read_containing and has_skill_in
    // above are case-sensitive.
    EXPECT_TRUE(prompt_contains_any(all_, Strings{"parser"}));
    EXPECT_TRUE(prompt_contains_any(all_, Strings{""}));
    // No needles means no match, but an empty needle is contained in any prompt.
    EXPECT_FALSE(prompt_contains_any(all_, Strings{}));
    // The first number limits how many of the last assistant events are read, with 0 for no limit;
    // the second cuts each text to that many characters. The last three are positions 5, 6 and 8:
    // blank, B MARK and only tool calls, so just one text remains. With 5, position 1 comes in and
    // adds A.
    EXPECT_EQ(assistant_text_of_turns(all_, 3, 80), "B MARK");
    EXPECT_EQ(assistant_text_of_turns(all_, 0, 1), "A\n---\nB");
    EXPECT_EQ(assistant_text_of_turns(all_, 5, 80), "A\n---\nB MARK");
    // The marker's last event is followed by a Write in turn 1.
    EXPECT_FALSE(*marker_without_later_call(all_, "MARK", Strings{"Write"}));
    // The marker is present and Grep is never called, so nothing follows it. A marker that is
    // missing gives false, not true.
    EXPECT_TRUE(*marker_without_later_call(all_, "MARK", Strings{"Grep"}));
    EXPECT_FALSE(*marker_without_later_call(all_, "NOWHERE", Strings{"Write"}));
    // The marker is found in the user's prompt, and the Edit lies in the earlier turn, outside
    // this selection.
    EXPECT_TRUE(*marker_without_later_call(last_turn_of(all_), "second", Strings{"Edit"}));
    EXPECT_TRUE(event_text_contains("fatal", events_[4]));  // a tool-result text
    EXPECT_TRUE(event_text_contains("", events_[4]));
}

TEST_F(Session, Narrowing) {
    EXPECT_EQ(all_.size(), 9u);
    EXPECT_TRUE(static_cast<bool>(all_));
    EXPECT_FALSE(static_cast<bool>(last_events_of_turns(all_, 0)));
    EXPECT_EQ(last_events_of_turns(all_, 100).windows, all_.windows);
    const TurnSelection tail = last_events_of_turns(all_, 3);
    ASSERT_EQ(tail.windows.size(), 2u);
    // The last three events are 6, 7 and 8, so the cut falls inside turn 0 and leaves it one
    // event.
    EXPECT_EQ(tail.windows[0].start, 6u);
    EXPECT_EQ(tail.size(), 3u);
    EXPECT_EQ(user_text(tail), "second prompt");
    EXPECT_EQ(user_text(TurnSelection{{tail.windows[0]}}), "");  // starts mid-turn
    EXPECT_EQ(first_prompt(tail), "second prompt");
    EXPECT_EQ(first_prompt(TurnSelection{}), std::nullopt);

    EXPECT_EQ(events_before_last_message(all_).size(), 8u);
    // When the call is not found, the before side is the whole selection and the after side is
    // empty.
    EXPECT_EQ(events_before_last_call(all_, "Grep")->windows, all_.windows);
    EXPECT_FALSE(static_cast<bool>(*events_after_last_call(all_, "Grep", std::nullopt)));
    const TurnSelection before_bash = *events_before_last_call(all_, "Bash");
    // The last Bash calls sit at position 3, so 0 to 2 come before and 4 to 8 after; the event
    // with the call is in neither part.
    EXPECT_EQ(before_bash.size(), 3u);
    const TurnSelection after_bash = *events_after_last_call(all_, "Bash", std::nullopt);
    EXPECT_EQ(after_bash.size(), 5u);
    // The extra text narrows the search by path. The Edit of src/p.py is at position 1, which
    // leaves 2 to 8.
    EXPECT_EQ(events_after_last_call(all_, "Edit", std::string_view("src/"))->size(), 7u);
    EXPECT_FALSE(static_cast<bool>(*events_after_last_call(all_, "Read", std::nullopt)));  // the last event holds it

    // A window that starts mid-turn projects no prompt and only its own calls.
    const ProjectedWindow mid = *project_window(*make_window(lift_.turns[0], 3, 5));
    EXPECT_EQ(mid.prompt, "");
    ASSERT_EQ(mid.calls.size(), 2u);
    EXPECT_EQ(mid.calls[0]->tool_use_id, "b1");
    EXPECT_EQ(project_window(whole_turn(lift_.turns[1]))->prompt, "second prompt");
    // Bounds in reverse order, or an end past the seven events of the turn, give an error instead
    // of a window.
    EXPECT_FALSE(make_window(lift_.turns[0], 5, 3).ok());
    EXPECT_FALSE(make_window(lift_.turns[0], 0, 99).ok());
}

TEST_F(Session, ACallWithoutItsEventIsAnErrorNotACrash) {
    // A turn whose tool use names an event that is not among its events.
    activity::ActivityTurn odd = lift_.turns[0];
    const std::string stranger = "u-stranger";
    odd.tool_uses[0].event_uuid = stranger;
    // A window over part of the turn has to find the event of a call to know whether the call lies
    // inside, and this lookup fails.
    const TurnSelection partial{{*make_window(odd, 0, 3)}};
    const auto calls = calls_of_turns(partial);
    ASSERT_FALSE(calls.ok());
    EXPECT_EQ(calls.error().message, "no entry found for key");
    EXPECT_FALSE(events_before_last_call(partial, "Edit").ok());
    EXPECT_FALSE(has_edit_matching_glob(partial, Strings{"*"}).ok());
    // Whole turns never look their calls up.
    const TurnSelection whole{{whole_turn(odd)}};
    EXPECT_TRUE(calls_of_turns(whole).ok());
    // Finding the position after a call needs its event even in a whole turn, so the error comes
    // back here.
    const auto later = events_after_last_call(whole, "Edit", std::nullopt);
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().message, "no entry found for key");
}

}  // namespace
