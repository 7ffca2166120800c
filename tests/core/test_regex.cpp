// Tests of the regular-expression wrapper: the syntax the built-in patterns rely on,
// Unicode classes, anchors, successive matches and captures, compile errors and limits,
// the automaton matcher, and shared use across threads.
#include "core/support/regex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rz::core::support {
namespace {

// A failure to compile is recorded with the pattern and the engine's message. It takes ADD_FAILURE
// because the fatal ASSERT macros work only in functions that return void.
Regex compiled(std::string_view pattern, const RegexOptions& options = {}) {
    auto r = Regex::compile(pattern, options);
    if (!r.ok()) ADD_FAILURE() << pattern << ": " << r.error().message;
    return std::move(r).value();
}

// A match error fails the test through EXPECT_TRUE even where the caller expects false, so a limit
// or bad text cannot pass for a plain mismatch.
bool matches(std::string_view pattern, std::string_view text, const RegexOptions& options = {}) {
    auto r = compiled(pattern, options).is_match(text);
    EXPECT_TRUE(r.ok());
    return r.ok() && r.value();
}

// Walks the iterator until it reports no further match or an error. One RegexCaptures is refilled
// on each step, so the span is copied out before the next call. Spans are byte offsets with the
// end excluded.
std::vector<std::pair<std::size_t, std::size_t>> all_matches(const Regex& re, std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    RegexMatches it(re, text);
    RegexCaptures caps;
    for (;;) {
        auto next = it.next(caps);
        EXPECT_TRUE(next.ok());
        if (!next.ok() || !next.value()) break;
        out.emplace_back(caps.whole().start, caps.whole().end);
    }
    return out;
}

// Case folding is switched off around the i, so [Ii] takes exactly those two ASCII letters and the
// row with U+0130 cannot match. The rest of the phrase still ignores case.
constexpr std::string_view kInterrupt = "(?i)(?:^\\s*\\[Request (?-i:[Ii])nterrupted by user)";
// Each alternative starts at \A, so a marker later in the text is not found. Three of the four end
// in a delimiter or the end of the text: agent-message as the last word matches through $, while
// agent-messages fails on the s.
constexpr std::string_view kInjection =
    "(?i)(?:\\A\\s*<(?:teammate-message|scheduled-task|agent-message|cross-session-message)(?:[\\s/>]|$))|"
    "(?:\\A\\s*Another Torvane sess(?-i:[Ii])on sent a message:)|(?:\\A\\s*# Augment Agent(?:\\s|$))|"
    "(?:\\A\\s*\\[Role Rem(?-i:[Ii])nder(?:[\\s:\\]]|$))";

TEST(RegexTest, BuiltInPatternsKeepTheirMeaning) {
    struct Row {
        std::string_view pattern;
        const char* text;
        bool match;
    };
    // The rows fix where Unicode counts: \s takes U+3000, \d takes full-width and Arabic-Indic
    // digits, \w takes é, and folding pairs s with U+017F. Word boundaries follow the same rule,
    // so \bcafé\b fails on cafés because é and s are both word characters.
    const Row rows[] = {
        {kInterrupt, "[Request interrupted by user]", true},
        {kInterrupt, " \u3000\t[REQUEST Interrupted BY USER for tool use]", true},
        {kInterrupt, "[Request iNTERRUPTED by user]", true},
        {kInterrupt, "x [Request interrupted by user]", false},
        {kInterrupt, "line\n[Request interrupted by user]", false},  // ^ is the start of the text only
        {kInterrupt, "[Request \u0130nterrupted by user]", false},
        {kInjection, "<teammate-message from=x>", true},
        {kInjection, "<agent-message", true},
        {kInjection, "<agent-messages>", false},
        {kInjection, "  another torvane session sent a message: hi", true},
        {kInjection, "# augment agent", true},
        {kInjection, "# Augment Agents", false},
        {kInjection, "[role reminder: be brief]", true},
        {kInjection, "[Role Reminder]", true},
        {kInjection, "ok <agent-message>", false},
        {"^\\w+=", "FOO_1=bar", true},
        {"^\\w+=", "=bar", false},
        {"^\\w+=", "caf\u00e9=1", true},
        {"^\\d{4}-\\d{2}-\\d{2}$", "2024-03-01", true},
        {"^\\d{4}-\\d{2}-\\d{2}$", "\uff12\uff10\uff12\uff14-\u0660\u0663-01", true},
        {"^\\d{4}-\\d{2}-\\d{2}$", "2024-03-01\n", false},  // $ is the end of the text only
        {"^(\\d+)([smhdw])$", "15m", true},
        {"^(\\d+)([smhdw])$", "15M", false},
        {"(?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$",
         "A1B2C3D4-0000-4000-8000-00000000000F", true},
        {"\\bcaf\u00e9\\b", "un caf\u00e9 noir", true},
        {"\\bcaf\u00e9\\b", "caf\u00e9s", false},
        {"\\w\\w", "\u65e5\u672c", true},
        {"(?i)s", "\u017f", true},
        {"(?i)\u03c3", "\u03a3", true},
        {"a\\z", "a\n", false},
        {"\\Aa", "ba", false},
    };
    for (const Row& row : rows) EXPECT_EQ(matches(row.pattern, row.text), row.match) << row.pattern << " / " << row.text;
}

TEST(RegexTest, OptionsAndInlineFlags) {
    RegexOptions icase;
    icase.ignore_case = true;
    EXPECT_TRUE(matches("rm -rf", "RM -RF x", icase));
    EXPECT_FALSE(matches("rm -rf", "RM -RF x"));

    RegexOptions multi;
    multi.multi_line = true;
    EXPECT_TRUE(matches("^b$", "a\nb\nc", multi));
    EXPECT_TRUE(matches("(?m)^b$", "a\nb\nc"));
    EXPECT_FALSE(matches("^b$", "a\nb\nc"));

    RegexOptions dotall;
    dotall.dot_matches_new_line = true;
    EXPECT_TRUE(matches("a.b", "a\nb", dotall));
    EXPECT_FALSE(matches("a.b", "a\nb"));

    RegexOptions verbose;
    verbose.extended = true;
    // Extended mode drops the blanks and the comment. The newline ends the comment, so the c after
    // it still belongs to the pattern, which is left as abc.
    EXPECT_TRUE(matches("a b  # a comment\n c", "abc", verbose));
}

TEST(RegexTest, SuccessiveMatchesSkipAnEmptyMatchAtThePreviousEnd) {
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    // After the match from 0 to 1, the empty branch could match at 1, but that is where the last
    // match ended, so the search goes on to 2.
    EXPECT_EQ(all_matches(compiled("a|"), "ab"), (Spans{{0, 1}, {2, 2}}));
    // Steps go by whole characters: é takes bytes 1 and 2, so there is no match at 2.
    EXPECT_EQ(all_matches(compiled(""), "h\u00e9l"), (Spans{{0, 0}, {1, 1}, {3, 3}, {4, 4}}));
    EXPECT_EQ(all_matches(compiled("\\d+"), "a1b22c333"), (Spans{{1, 2}, {3, 5}, {6, 9}}));
    // The end of the text after a final newline counts as a line start, hence the match at 4.
    EXPECT_EQ(all_matches(compiled("(?m)^"), "a\nb\n"), (Spans{{0, 0}, {2, 2}, {4, 4}}));
    EXPECT_EQ(all_matches(compiled("x*"), "axx"), (Spans{{0, 0}, {1, 3}}));
    EXPECT_TRUE(all_matches(compiled("z"), "").empty());
}

TEST(RegexTest, CapturesTellGroupsThatTookNoPart) {
    const Regex re = compiled("(?:(a)|(b))(c)?");
    EXPECT_EQ(re.capture_count(), 3u);
    RegexCaptures caps;
    auto found = re.captures("xxb", 0, caps);
    ASSERT_TRUE(found.ok() && found.value());
    EXPECT_EQ(caps.size(), 4u);
    EXPECT_EQ(caps.whole(), (RegexMatch{2, 3}));
    EXPECT_FALSE(caps.group(1).has_value());
    EXPECT_EQ(caps.group(2), (RegexMatch{2, 3}));
    EXPECT_FALSE(caps.group(3).has_value());
    EXPECT_FALSE(caps.group(9).has_value());

    // The search starts at byte 1, past the a, so the first hit is bc at 3. Offsets still count
    // from the start of the text, which is why in takes the full text and not the remainder.
    auto later = re.captures("ac bc", 1, caps);
    ASSERT_TRUE(later.ok() && later.value());
    EXPECT_EQ(caps.group(0)->in("ac bc"), "bc");

    auto none = re.find("xyz");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    // A start past the end of the text is no error: it just finds nothing.
    auto past = re.find("ab", 3);
    ASSERT_TRUE(past.ok());
    EXPECT_FALSE(past.value().has_value());
}

TEST(RegexTest, CompileErrorsCarryTheEngineText) {
    auto open = Regex::compile("(?i)(?:()");
    ASSERT_FALSE(open.ok());
    EXPECT_EQ(open.error().kind, RegexCompileError::Kind::syntax);
    // Offset 9 is the end of the nine-character pattern, where the parenthesis was still awaited.
    EXPECT_EQ(open.error().message, "missing closing parenthesis at offset 9");

    auto range = Regex::compile("[z-a]");
    ASSERT_FALSE(range.ok());
    EXPECT_EQ(range.error().message, "range out of order in character class at offset 3");

    // The nesting limit is inclusive: 64 nested groups compile, and wrapping them in one more
    // gives 65 and a syntax error.
    RegexOptions nest;
    nest.nest_limit = 64;
    std::string deep(64, '(');
    deep += std::string(64, ')');
    EXPECT_TRUE(Regex::compile(deep, nest).ok());
    deep = "(" + deep + ")";
    auto too_deep = Regex::compile(deep, nest);
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().kind, RegexCompileError::Kind::syntax);

    RegexOptions small;
    small.compiled_size_limit = 4096;
    EXPECT_TRUE(Regex::compile("error|warning", small).ok());
    auto big = Regex::compile(std::string(5000, 'x'), small);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), (RegexCompileError{RegexCompileError::Kind::size_limit, "regex compiled size limit exceeded"}));
    // Past what the engine can hold at all, with no limit of the caller's: a size fault too.
    auto huge = Regex::compile(std::string(70'000, 'x'));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().kind, RegexCompileError::Kind::size_limit);
    EXPECT_EQ(huge.error().message.rfind("regular expression is too large at offset ", 0), 0u) << huge.error().message;
}

TEST(RegexTest, RunawayMatchesStopAtTheLimit) {
    // Exponential backtracking at one start position: the step limit.
    RegexOptions tight;
    tight.limits.match_limit = 100'000;
    tight.limits.time_limit_ms = 0;
    // The ! keeps $ from matching, so the engine would try each way to split the 40 letters into
    // runs, 2 to the power 39 of them, against a limit of 100,000 steps.
    auto r = compiled("(a+)+$", tight).is_match(std::string(40, 'a') + "!");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "regex match limit exceeded");

    // Slow at each of many start positions: the time limit. Each start backtracks a bounded
    // run, so the time between two checks stays small however loaded the machine is, while
    // the whole search takes far longer than the limit.
    RegexOptions timed;
    timed.limits.time_limit_ms = 20;
    const std::string hay(4'000'000, 'a');
    const auto t0 = std::chrono::steady_clock::now();
    // No x or y occurs in the text, so each start takes up to 200 letters, gives them back and
    // fails, with four million starts to go through.
    auto slow = compiled("(a|b|c|d){1,200}[xy]$", timed).is_match(hay);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error().message, "regex match limit exceeded");
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(RegexTest, AMatchDeeperThanTheMachineStackPartStillMatches) {
    // Each repetition keeps a backtracking frame: far more than the 32 KiB a thread's
    // matches start with, on a fresh thread that has matched nothing before.
    const std::string hay = [] {
        std::string s;
        for (int i = 0; i < 20'000; ++i) s += "ab";
        return s + "c";
    }();
    // Both results start as errors, so the test fails if the thread never sets them.
    Result<bool> deep = Error::value("not run");
    Result<bool> shallow = Error::value("not run");
    // The small match runs first, then the deep one on the same thread. Both results are read only
    // after join, so they need no lock.
    std::thread([&] {
        shallow = compiled("b+c").is_match("abbc");
        deep = compiled("^(a|b)*c").is_match(hay);
    }).join();
    ASSERT_TRUE(shallow.ok());
    EXPECT_TRUE(shallow.value());
    ASSERT_TRUE(deep.ok()) << deep.error().message;
    EXPECT_TRUE(deep.value());
}

TEST(RegexTest, SearchFindsMatchesAcrossItsWindows) {
    // Layout in bytes: x up to 3000, é at 3000, t at 3002, é at 3003, y from 3005 to 4025, then
    // needle. The expected offsets below follow from it.
    std::string hay(3000, 'x');
    hay += "\u00e9t\u00e9";  // multi-byte characters after the first windows
    hay += std::string(1020, 'y');
    hay += "needle";
    auto far = compiled("needle").find(hay);
    ASSERT_TRUE(far.ok() && far.value().has_value());
    EXPECT_EQ(far.value()->start, hay.size() - 6);
    auto accent = compiled("t\u00e9y").find(hay);
    ASSERT_TRUE(accent.ok() && accent.value().has_value());
    EXPECT_EQ(accent.value()->start, 3002u);
    // A match that starts in one window and ends in a later one.
    auto span = compiled("x{2000}\u00e9").find(hay);
    ASSERT_TRUE(span.ok() && span.value().has_value());
    // Exactly 2000 x's must stand before the é at 3000, so the only start that works is 1000.
    EXPECT_EQ(span.value()->start, 1000u);
    EXPECT_EQ(all_matches(compiled("y{1000}"), hay).size(), 1u);
    // The lookbehind must read the y at 4024, before the place where the match starts.
    auto lookbehind = compiled("(?<=y)needle").is_match(hay);
    ASSERT_TRUE(lookbehind.ok());
    EXPECT_TRUE(lookbehind.value());
}

TEST(RegexTest, IllFormedTextIsAnErrorNotACrash) {
    const Regex re = compiled("a");
    // The valid a after the bad byte must not be reported as a match. The literal is split because
    // \xffa would be read as one hex escape.
    auto r = re.is_match("b\xff" "a");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("UTF-8"), std::string::npos);
    // 0xC3 opens a two-byte character, and the ( after it cannot continue one. The iterator
    // reports this as an error on its first call.
    RegexMatches it(re, "\xc3(a");
    RegexCaptures caps;
    EXPECT_FALSE(it.next(caps).ok());
}

TEST(RegexTest, EscapedTextMatchesItselfLiterally) {
    std::string text;
    for (char c = 0x20; c < 0x7f; ++c) text.push_back(c);
    text += "\u00e9\u65e5";
    const std::string escaped = "\\A" + regex_escape(text) + "\\z";
    EXPECT_TRUE(matches(escaped, text));
    EXPECT_FALSE(matches(escaped, text + "x"));
    EXPECT_EQ(regex_escape("a.b*c"), "a\\.b\\*c");
}

TEST(RegexTest, SharedAcrossThreads) {
    // One Regex serves the four threads, while each thread has its own RegexCaptures.
    const Regex re = compiled("(?i)needle(\\d+)");
    std::string hay(10'000, 'x');
    hay += "NEEDLE42";
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            RegexCaptures caps;
            for (int i = 0; i < 200; ++i) {
                auto r = re.captures(hay, 0, caps);
                if (r.ok() && r.value() && caps.group(1)->in(hay) == "42") ++hits;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(hits.load(), 800);
    EXPECT_EQ(re.pattern(), "(?i)needle(\\d+)");
}

}  // namespace
}  // namespace rz::core::support
