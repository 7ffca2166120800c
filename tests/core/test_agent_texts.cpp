// The agent's fixed texts and regexes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "core/agent_texts/agent_texts.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::agent_texts;

// The marker must open the text, after optional whitespace, and is returned without that
// whitespace but in its original letter case. The closing bracket may be missing, and a line break
// before it stays part of the marker.
TEST(Protocol, InterruptMarker) {
    struct Case {
        const char* text;
        // An empty optional means that no marker may be found.
        std::optional<const char*> marker;
        // True when only whitespace surrounds the marker: a trailing "   \t" still counts as bare,
        // "then do X" does not.
        bool bare;
    };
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
        // Has to be an ASSERT: it ends the test on a mismatch, so the dereference of c.marker
        // below never meets an empty optional.
        ASSERT_EQ(marker.has_value(), c.marker.has_value()) << c.text;
        if (marker) {
            EXPECT_EQ(*marker, *c.marker) << c.text;
        }
        // Runs for texts without a marker too, which must not count as bare.
        EXPECT_EQ(is_bare_interrupt(c.text), c.bare) << c.text;
    }
}

// The answer runs from the first lead-in to the "Note: The user's next message" trailer, or to the
// end, and is trimmed. A second lead-in is ordinary text, so "a", lead-in, "b" comes back whole.
TEST(Protocol, UserSaid) {
    const std::string lead = std::string(kUserSaidLeadIn);
    // The sentence spelled out in the fourth case has 42 characters, one short of the lead-in, and
    // so must not match.
    ASSERT_EQ(lead.size(), 43u);
    struct Case {
        std::string text;
        // An empty string means the lead-in was there with nothing said after it; nullopt means
        // there was no lead-in.
        std::optional<std::string> said;
    };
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

// A prefix counts only at the start, after optional whitespace, and in either letter case. Its
// name must also end there: "<cross-session-message" at the end of the text matches, while
// "<teammate-messages>" and "# Augment Agents" do not.
TEST(Protocol, AgentInjection) {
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
        {"\u3000# Augment Agent", true},  // Unicode space
        {"\v\f<scheduled-task>", true},
        {"\u3000plain", false},
        {"plain text", false},
        {"", false},
    };
    for (const auto& [text, injected] : cases) EXPECT_EQ(is_agent_injected(text), injected) << text;
}

TEST(Protocol, RegexesAreBuiltOnceAcrossThreads) {
    // Sized before the threads start, so each thread writes its own element without a lock and no
    // reallocation moves them.
    std::vector<const support::Regex*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = &agent_injection_regex(); });
    // Joining first makes the writes to seen visible to the comparisons below.
    for (auto& t : threads) t.join();
    // Compares addresses, not patterns: a second instance with the same pattern would fail.
    for (const auto* r : seen) EXPECT_EQ(r, seen[0]);
    EXPECT_EQ(&interrupt_regex(), &interrupt_regex());
    // rfind with position 0 can match only at the start, so this checks that the pattern begins
    // with the case-insensitive flag.
    EXPECT_EQ(interrupt_regex().pattern().rfind("(?i)", 0), 0u);
}

}  // namespace
