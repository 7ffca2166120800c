// Filter specs: compile errors with their exact texts, clause evaluation over a table of
// events, phrase normalisation, and the built-in NOISE_SPEC and SIGNAL_SPEC.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/filter/apply.hpp"
#include "core/filter/filter_spec.hpp"
#include "core/value/value.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::filter;
using model::EventKind;
using model::TranscriptEvent;

// Every event that carries metadata shares these values, so the table rows can rely on them: "cli"
// is what the EntrypointIn row looks for. Only the sidechain flag varies. is_meta is not set here,
// and the negated is_meta row expects it to read as false.
model::EntryMeta meta(bool sidechain = false) {
    model::EntryMeta m;
    m.uuid = "u1";
    m.session_id = "s1";
    m.is_sidechain = sidechain;
    m.entrypoint = "cli";
    return m;
}

// Fills content with a plain string rather than blocks. The text reaches the filter with its
// spacing intact, which the rows with leading or trailing blanks depend on.
TranscriptEvent user_text(std::string text, bool sidechain = false) {
    model::UserEntry e;
    e.meta = meta(sidechain);
    e.content = std::move(text);
    return e;
}

TranscriptEvent user_blocks(std::vector<model::ContentBlock> blocks) {
    model::UserEntry e;
    e.meta = meta();
    e.content = std::move(blocks);
    return e;
}

// The model name comes last with a default because only the ModelIs and built-in signal cases need
// another one, "<synthetic>".
TranscriptEvent assistant(std::vector<model::ContentBlock> blocks, std::string model_name = "m-1") {
    model::AssistantEntry e;
    e.meta = meta();
    e.model = std::move(model_name);
    e.blocks = std::move(blocks);
    return e;
}

// Has metadata but yields an empty filter text. That makes it the counterpart of mode_event: both
// have zero words, but only this one can match on entrypoint.
TranscriptEvent system_event() {
    model::SystemEntry e;
    e.meta = meta();
    e.subtype = "informational";
    e.detail = model::OtherSystemDetail{};
    return e;
}

// A ModeEntry is built without any EntryMeta, so it shows how metadata predicates treat events
// that have none: EntrypointIn fails, and MetaFlag reads as false and therefore matches once
// negated.
TranscriptEvent mode_event() { return model::ModeEntry{"s1", model::ModeChannel::mode, "plan"}; }

model::ContentBlock text_block(std::string t) { return model::TextBlock{std::move(t)}; }
model::ContentBlock tool_use() {
    model::ToolUseBlock b;
    b.id = "t1";
    b.name = "Bash";
    return b;
}
// The content "done" must never count as event text. The TextInSet row for "done" would otherwise
// match event 6 as well as event 2.
model::ContentBlock tool_result() {
    model::ToolResultBlock b;
    b.tool_use_id = "t1";
    b.content = "done";
    return b;
}

// Returns the message of a failed compile. A spec that compiles by mistake yields "<compiled>",
// which equals no expected error, so the row fails with a readable value.
std::string compile_error(const std::string& json) {
    auto spec = compile_filter_spec(json);
    return spec.ok() ? "<compiled>" : spec.error().message;
}

// Both arguments are raw JSON and are pasted in unescaped. The predicate may be any JSON value,
// even a bare string, while rest holds the members after it. Passing {"kind":"KindIs"} alone gives
// {"clauses":[{"predicate":{"kind":"KindIs"},"action":"drop"}]}; passing rest replaces the default
// action, which is how a clause without one is made.
std::string one_clause(const std::string& predicate, const std::string& rest = R"("action":"drop")") {
    return R"({"clauses":[{"predicate":)" + predicate + "," + rest + "}]}";
}

TEST(FilterSpecCompile, ErrorsInReadingOrder) {
    struct Case {
        std::string json;
        std::string error;
    };
    // Names are matched with exact case, so "kindIs" and "Drop" are unknown. A pattern is wrapped
    // before it is compiled and the message shows the wrapped form: "(" becomes "(?:()", with
    // "(?i)" in front when ignore_case is set. The count n must be a non-negative integer literal,
    // so even 2.0 is refused and reported as missing.
    const std::vector<Case> cases{
        {"", "invalid filter spec json: "},
        {R"({"clauses":{}})", "spec missing 'clauses' array"},
        {R"([1])", "spec missing 'clauses' array"},
        {R"({"clauses":[{"action":"drop"}]})", "clause missing 'predicate'"},
        {one_clause(R"({"kind":5})"), "predicate missing 'kind'"},
        {one_clause(R"("KindIs")"), "predicate missing 'kind'"},
        {one_clause(R"({"kind":"kindIs"})"), "unknown predicate kind: kindIs"},
        {one_clause(R"({"kind":"MetaFlag"})"), "MetaFlag missing 'flag'"},
        {one_clause(R"({"kind":"MetaFlag","flag":"is_error"})"), "unknown meta flag: is_error"},
        {one_clause(R"({"kind":"TextMatchesAny","groups":{}})"), "TextMatchesAny missing 'groups'"},
        {one_clause(R"({"kind":"TextMatchesAny","groups":[["a","("]]})"), "invalid regex (?:(): "},
        {one_clause(R"({"kind":"TextMatchesAny","groups":[["a","("]],"ignore_case":true})"),
         "invalid regex (?i)(?:(): "},
        {one_clause(R"({"kind":"WordCountAtMost","n":-1})"), "WordCountAtMost missing 'n'"},
        {one_clause(R"({"kind":"WordCountAtMost","n":1.5})"), "WordCountAtMost missing 'n'"},
        {one_clause(R"({"kind":"WordCountAtMost","n":2.0})"), "WordCountAtMost missing 'n'"},
        {one_clause(R"({"kind":"WordCountAtMost","n":"3"})"), "WordCountAtMost missing 'n'"},
        {one_clause(R"({"kind":"WordCountAtMost"})"), "WordCountAtMost missing 'n'"},
        {one_clause(R"({"kind":"KindIs","kinds":["user","permission-mode"]})"),
         "unknown event kind: permission-mode"},
        {one_clause(R"({"kind":"KindIs"})", R"("applies_to":["permission-mode"],"action":"drop")"),
         "unknown event kind: permission-mode"},
        // The predicate's fault is found before the action's.
        {one_clause(R"({"kind":"Nope"})", R"("action":"Drop")"), "unknown predicate kind: Nope"},
        {one_clause(R"({"kind":"KindIs"})", R"("label":"x")"), "clause missing 'action'"},
        {one_clause(R"({"kind":"KindIs"})", R"("action":"Drop")"), "unknown clause action: Drop"},
        {one_clause(R"({"kind":"KindIs"})", R"("action":3)"), "clause missing 'action'"},
    };
    for (const auto& c : cases) {
        const std::string got = compile_error(c.json);
        // An expected text that ends in a space is only a prefix, because a parser or regex
        // library detail follows it. substr clamps to the length of got, so a shorter message
        // simply compares unequal.
        EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.json;
        // All other texts are complete, and this second check catches anything appended to them.
        // back() needs a non-empty string, so no row may have an empty error.
        if (c.error.back() != ' ') {
            EXPECT_EQ(got, c.error) << c.json;
        }
    }
}

TEST(FilterSpecCompile, ReadsOptionalMembersLeniently) {
    // Wrong types in optional members are ignored rather than reported, unlike an unknown kind
    // name, which is an error. Here the 3 among the kinds, the string applies_to, the string
    // negate and the numeric label all fall away, as does the unknown member "extra".
    auto spec = compile_filter_spec(
        R"({"clauses":[{"predicate":{"kind":"KindIs","kinds":["user",3,"mode"],"extra":1},"action":"tag",)"
        R"("applies_to":"user","negate":"true","label":7},)"
        R"({"predicate":{"kind":"TextInSet","phrases":["ok","ok",1]},"action":"drop","applies_to":["user",5]}]})");
    // Must be an ASSERT, since the lines below dereference spec and a plain EXPECT would carry on
    // without a value.
    ASSERT_TRUE(spec.ok()) << spec.error().message;
    const auto& first = spec->clauses[0];
    EXPECT_EQ(std::get<KindIs>(first.predicate).kinds, (std::vector<EventKind>{EventKind::user, EventKind::mode}));
    // An applies_to that is not an array leaves the list empty, and an empty list means the clause
    // covers events of every kind.
    EXPECT_TRUE(first.applies_to.empty());
    EXPECT_FALSE(first.negate);
    EXPECT_FALSE(first.label.has_value());
    EXPECT_EQ(first.action, ClauseAction::tag);
    const auto& second = spec->clauses[1];
    // Of "ok", "ok" and 1, the number is skipped and the duplicate collapses, leaving one phrase.
    EXPECT_EQ(std::get<TextInSet>(second.predicate).phrases.size(), 1u);
    EXPECT_EQ(std::get<TextInSet>(second.predicate).strip_trailing, "");
    EXPECT_EQ(second.applies_to, std::vector<EventKind>{EventKind::user});
    EXPECT_TRUE(compile_filter_spec(R"({"clauses":[]})").ok());
    // The number is 2^64 - 1, the largest value n can hold. It checks that the count is read as an
    // unsigned integer and does not pass through a signed or floating type.
    auto big = compile_filter_spec(one_clause(R"({"kind":"WordCountAtMost","n":18446744073709551615})"));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(std::get<WordCountAtMost>(big->clauses[0].predicate).n, UINT64_MAX);
}

// One drop clause per row, tested against the events by index.
TEST(FilterSpecEvaluate, ClauseTable) {
    // The order is part of the test, as each row's match string refers to events by position; a
    // new event belongs at the end, with one more character in every row. Events 1, 3 and 6 have
    // no visible text for different reasons: blanks, a tool use and a tool result. Events 8 and 9
    // differ only in case.
    const std::vector<TranscriptEvent> events{
        user_text("hello there"),                                   // 0
        user_text("   \t "),                                         // 1
        assistant({text_block("Done."), tool_use()}),               // 2
        assistant({tool_use()}),                                     // 3
        system_event(),                                              // 4
        mode_event(),                                                // 5
        user_blocks({tool_result()}),                                // 6
        assistant({text_block("hi")}, "<synthetic>"),               // 7
        user_text("  ok!! "),                                        // 8
        user_text("  OK!! "),                                        // 9
        user_text("x", true),                                        // 10
        user_blocks({text_block("first"), tool_result(), text_block("second")}),  // 11
    };
    struct Case {
        // The clause's members without the enclosing braces; the loop adds those and the drop
        // action.
        std::string clause;
        // For example, "010100100000" says that events 1, 3 and 6 match.
        std::string matches;  // one character per event: 1 matches, 0 not
    };
    // A missing list matches nothing, but TextMatchesAny with no usable pattern matches
    // everything. TextEmpty skips system and mode events, whereas WordCountAtMost counts them as
    // zero words. "^ok" misses "  ok!! " because regexes see untrimmed text. The phrase "OK" never
    // matches, since event text is lower-cased and phrases are not. In the last row the system
    // event has zero words, so negation turns its match off, and events outside applies_to stay
    // unmatched despite the negation.
    const std::vector<Case> cases{
        {R"("predicate":{"kind":"KindIs","kinds":["assistant","user"]})", "111100111111"},
        {R"("predicate":{"kind":"KindIs","kinds":["assistant","user"]},"negate":true)", "000011000000"},
        {R"("predicate":{"kind":"KindIs"})", "000000000000"},
        {R"("predicate":{"kind":"MetaFlag","flag":"is_sidechain"})", "000000000010"},
        {R"("predicate":{"kind":"MetaFlag","flag":"is_sidechain"},"negate":true)", "111111111101"},
        {R"("predicate":{"kind":"MetaFlag","flag":"is_meta"},"negate":true,"applies_to":["user"])", "110000101111"},
        {R"("predicate":{"kind":"EntrypointIn","entrypoints":["cli"]})", "111110111111"},
        {R"("predicate":{"kind":"EntrypointIn"})", "000000000000"},
        {R"("predicate":{"kind":"ModelIs","models":["<synthetic>"]})", "000000010000"},
        {R"("predicate":{"kind":"TextEmpty"})", "010100100000"},
        {R"("predicate":{"kind":"TextEmpty","consider_tool_use":true})", "010000100000"},
        {R"("predicate":{"kind":"TextMatchesAny","groups":[]})", "111111111111"},
        {R"("predicate":{"kind":"TextMatchesAny","groups":[["n",5]]},"applies_to":["user"])", "110000101111"},
        {R"("predicate":{"kind":"TextMatchesAny","groups":[["a","^ok"],["b","SECOND"]],"ignore_case":true})",
         "000000000001"},
        {R"("predicate":{"kind":"TextMatchesAny","groups":[["a","\\bthere\\z"]]})", "100000000000"},
        {R"("predicate":{"kind":"TextInSet","phrases":["ok"],"strip_trailing":".!"})", "000000001100"},
        {R"("predicate":{"kind":"TextInSet","phrases":["OK"],"strip_trailing":".!"})", "000000000000"},
        {R"("predicate":{"kind":"TextInSet","phrases":["done"],"strip_trailing":"."})", "001000000000"},
        {R"("predicate":{"kind":"WordCountAtMost","n":0})", "010111100000"},
        {R"("predicate":{"kind":"WordCountAtMost","n":1})", "011111111110"},
        {R"("predicate":{"kind":"WordCountAtMost","n":0},"applies_to":["system"],"negate":true)", "000000000000"},
    };
    for (const auto& c : cases) {
        auto spec = compile_filter_spec(R"({"clauses":[{)" + c.clause + R"(,"action":"drop"}]})");
        ASSERT_TRUE(spec.ok()) << c.clause << ": " << spec.error().message;
        std::string got;
        // The only clause is a drop, so an event that is not kept is one that matched. That is why
        // keeping maps to '0'.
        for (const auto& event : events) got.push_back(spec_keeps_event(*spec, event) ? '0' : '1');
        EXPECT_EQ(got, c.matches) << c.clause;
    }
}

TEST(FilterSpecEvaluate, TagsAndDropsAreIndependent) {
    // The drop sits between tags on purpose: the TextEmpty tag after it must still be collected,
    // so evaluation cannot stop at the first drop.
    auto spec = compile_filter_spec(
        R"({"clauses":[{"predicate":{"kind":"KindIs","kinds":["user"]},"action":"tag","label":"u"},)"
        R"({"predicate":{"kind":"KindIs","kinds":["user"]},"action":"tag"},)"
        R"({"predicate":{"kind":"KindIs","kinds":["user"]},"action":"drop","label":"dropped"},)"
        R"({"predicate":{"kind":"TextEmpty"},"action":"tag","label":"u"}]})");
    ASSERT_TRUE(spec.ok());
    const auto event = user_text(" ");
    EXPECT_FALSE(spec_keeps_event(*spec, event));
    // Clause one gives "u", the unlabelled tag adds nothing, the drop's own label is not reported,
    // and the TextEmpty clause gives "u" again. Labels therefore keep their repeats.
    EXPECT_EQ(spec_labels_of_event(*spec, event), (std::vector<std::string_view>{"u", "u"}));
    EXPECT_TRUE(spec_keeps_event(*spec, mode_event()));
    EXPECT_TRUE(spec_labels_of_event(*spec, mode_event()).empty());
}

TEST(FilterSpecEvaluate, EventText) {
    // Text blocks are joined by one space, and a skipped tool block leaves no extra gap. Plain
    // string content, checked below, comes back unchanged.
    EXPECT_EQ(event_filter_text(user_blocks({text_block("a"), tool_result(), text_block("b")})), "a b");
    EXPECT_EQ(event_filter_text(assistant({tool_use(), text_block("x"), text_block("y")})), "x y");
    EXPECT_EQ(event_filter_text(user_text("  keep  as is ")), "  keep  as is ");
    EXPECT_EQ(event_filter_text(system_event()), "");
}

TEST(FilterSpecEvaluate, NormalizePhraseText) {
    // The text is trimmed, loses trailing characters found in the given set, and is lower-cased.
    EXPECT_EQ(normalize_phrase_text("  ok!! ", ".!"), "ok");
    // Stripping stops at the first character outside the set, here the space.
    EXPECT_EQ(normalize_phrase_text("\u3000Thanks. !\u00a0", ".!"), "thanks.");
    // With no space between them, both marks go. In the case above, "Thanks. !" loses the "!",
    // stops at the space, and the space is then trimmed too, leaving "thanks.".
    EXPECT_EQ(normalize_phrase_text("\u3000Thanks.!\u00a0", ".!"), "thanks");
    EXPECT_EQ(normalize_phrase_text("Done\u2026", "\u2026"), "done");
    // Lower-casing may lengthen the text: one code point becomes an i plus a combining dot, so a
    // result cannot be assumed to fit the input's size.
    EXPECT_EQ(normalize_phrase_text("\u0130STANBUL", ""), "i\u0307stanbul");
    EXPECT_EQ(normalize_phrase_text("!!!", "!"), "");
}

TEST(FilterSpecBuiltins, TextsAndCompilation) {
    const std::string& noise = noise_spec_json();
    // rfind from position 0 can only match at the very start, so this is a prefix test on the
    // serialised spec.
    EXPECT_EQ(noise.rfind(R"({"clauses":[{"predicate":{"kind":"TextMatchesAny","groups":[["xml_tags","<(?:system[_-])", 0), 0u);
    // These are byte comparisons, so member order, spacing and the written-out defaults such as
    // "label":null are all fixed by the test. The doubled backslashes are JSON escapes inside a
    // raw string.
    EXPECT_NE(noise.find(R"(["hash_banner","(?:###\\s+[\\w][\\w \\-]{0,30}\\s+){3,}###"]],"ignore_case":true},)"
                         R"("action":"drop","applies_to":["user"],"negate":false,"label":null}]})"),
              std::string::npos);
    ASSERT_EQ(noise_spec().clauses.size(), 1u);
    ASSERT_EQ(signal_spec().clauses.size(), 6u);
    // This negated drop clause removes every event that is neither assistant nor user, which is
    // why signal rejects system and mode events below.
    EXPECT_NE(signal_spec_json().find(R"({"predicate":{"kind":"KindIs","kinds":["assistant","user"]},"action":"drop",)"
                                      R"("applies_to":[],"negate":true,"label":null})"),
              std::string::npos);
    auto reparsed = value::parse_json_text(signal_spec_json());
    ASSERT_TRUE(reparsed.has_value());
    // Clause order matters here: the pattern clause has to be the second one, with its 11 groups.
    EXPECT_EQ(reparsed->find("clauses")->as_array()[1].find("predicate")->find("groups")->size(), 11u);
}

TEST(FilterSpecBuiltins, NoiseAndSignal) {
    struct Case {
        TranscriptEvent event;
        bool noise_keeps;
        bool signal_keeps;
    };
    // The phrase "Base directory" counts only at the start of the text, so the row with "x\n"
    // before it survives, while a command-name tag is caught anywhere. An assistant message
    // holding a reminder tag is kept, as the text patterns bear on user events. A lone tool use
    // survives signal but a blank assistant text does not. No row is kept by signal after noise
    // has dropped it.
    const std::vector<Case> cases{
        {user_text("<system-reminder>be brief</system-reminder>"), false, false},
        {user_text("please look at <command-name>"), false, false},
        {user_text("Base directory for this skill: /x"), false, false},
        {user_text("x\nBase directory for this skill: /x"), true, true},
        {user_text("### One ### Two ### Three ###"), false, false},
        {user_text("<<task-done>>"), false, false},
        {user_text("   <bash-stdout>ls</bash-stdout>"), true, false},
        {user_text("Another Torvane session sent a message: hi"), true, false},
        {user_text("Another Torvane SESSION sent a message: hi"), true, false},
        {user_text("[Role Reminder] stay"), true, false},
        {user_text("fix the bug"), true, true},
        {user_text("fix the bug", true), true, false},
        {user_blocks({tool_result()}), true, false},
        {assistant({tool_use()}), true, true},
        {assistant({text_block("  ")}), true, false},
        {assistant({text_block("<system-reminder>")}), true, true},
        {assistant({text_block("hi")}, "<synthetic>"), true, false},
        {system_event(), true, false},
        {mode_event(), true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(spec_keeps_event(noise_spec(), cases[i].event), cases[i].noise_keeps) << i;
        EXPECT_EQ(spec_keeps_event(signal_spec(), cases[i].event), cases[i].signal_keeps) << i;
        // Signal must filter without tagging, even for the events it drops.
        EXPECT_TRUE(spec_labels_of_event(signal_spec(), cases[i].event).empty());
    }
}

// ---- the filter applied to a parse ----

TEST(FilterApply, OneFileAndStreamsKeepByTheSameTest) {
    const std::string mode = R"({"type":"mode","sessionId":"s","mode":"plan"})";
    const std::string user =
        R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-02T03:04:05Z","message":{"content":"hi"}})";
    // The user line sits between two mode lines, so dropping it must leave both neighbours in
    // place.
    const std::string bytes = mode + "\n" + user + "\n" + mode + "\n";
    // The spec is handed over as a shared pointer to const, which lets a null pointer stand for
    // "no filter" in the calls below.
    auto drop_users = std::make_shared<const FilterSpec>(
        compile_filter_spec(R"({"clauses":[{"predicate":{"kind":"KindIs","kinds":["user"]},"action":"drop"}]})").value());

    auto all = parse_transcript_filtered(bytes, nullptr);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->events.size(), 3u);
    auto kept = parse_transcript_filtered(bytes, drop_users);
    ASSERT_TRUE(kept.ok());
    // Stops the test here if the count is off, because events[0] is read next.
    ASSERT_EQ(kept->events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<model::ModeEntry>(kept->events[0]));
    EXPECT_FALSE(parse_transcript_filtered("{\"uuid\":\"u\"}\n", drop_users).ok());  // the parse error stays

    // Without a spec the result is an empty callable, not one that accepts everything, so it has
    // to be tested before it is called.
    EXPECT_FALSE(static_cast<bool>(event_keep_of(nullptr)));
    const parse::EventKeep keep = event_keep_of(drop_users);
    ASSERT_TRUE(static_cast<bool>(keep));
    // Uses the unfiltered events so that both verdicts occur: the user event is refused and the
    // two mode events are kept.
    for (const auto& event : all->events) EXPECT_EQ(keep(event), spec_keeps_event(*drop_users, event));
}

}  // namespace
