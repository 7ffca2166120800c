// Tests of the literal check that spares most events their haystack and their expressions:
// which literals a pattern promises, and that matching with the check finds exactly what
// running every expression over rendering's whole haystack finds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/render/haystack.hpp"
#include "core/scan/engine/grep.hpp"

namespace rz::core::scan {
namespace scan_prefilter_test {
namespace {

// Far above what these tests read or search, so a limit set to it never decides a result.
constexpr std::uint64_t kBig = 1ull << 40;

status::Limits big_limits() { return status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}; }

// Each row expects at most one literal per top-level branch, the longest run free of whitespace:
// "cargo test" gives "cargo", and "ab|cd efgh" gives "ab" and "efgh". An empty list means nothing
// is promised, so the expression itself has to be run. Under ignore-case a literal survives only
// if it holds no letter, as "12-34" does.
TEST(ScanPrefilter, PieceLiteralsOfPatterns) {
    struct Case {
        std::string pattern;
        bool ignore_case;
        std::vector<std::string> literals;
    };
    const std::vector<Case> cases = {
        {"cargo test", false, {"cargo"}},
        {R"(git (status|diff) --\w+)", false, {"git"}},
        {"ab|cd efgh", false, {"ab", "efgh"}},
        {R"(\.py\b)", false, {".py"}},
        {" x\nyz", false, {"yz"}},
        {"x*y", false, {}},   // the first character may be absent
        {"foo|", false, {}},  // an empty branch promises nothing
        {"(?i)abc", false, {}},
        {"   ", false, {}},
        {"abc", true, {}},  // a letter under ignore-case
        {"12-34", true, {"12-34"}},
        {"é", true, {}},
        {"é", false, {"é"}},
    };
    for (const auto& c : cases) EXPECT_EQ(pattern_piece_literals(c.pattern, c.ignore_case), c.literals) << c.pattern;
}

// Needles are 0 to 5 bytes long, so the empty one occurs too; find reports it at position 0 even
// in an empty haystack, and contains_bytes must agree.
TEST(ScanPrefilter, ByteSearchAgreesWithFind) {
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::string hay(rng() % 300, 'a');
        // The index 0 to 4 picks a, b, c, a zero byte or 0xff, never the literal's own terminator.
        // The zero byte catches a search that stops at a terminator, and 0xff one that mixes
        // signed and unsigned bytes.
        for (auto& c : hay) c = static_cast<char>("abc\0\xff"[rng() % 5]);
        std::string needle(rng() % 6, 'a');
        for (auto& c : needle) c = static_cast<char>("abc\0\xff"[rng() % 5]);
        // Plants the needle in about a third of the rounds, since long needles seldom occur by
        // chance. The size check keeps the unsigned subtraction from wrapping, and the + 1 lets
        // the needle end on the last byte: 10 bytes and a needle of 3 give positions 0 to 7.
        if (rng() % 3 == 0 && hay.size() >= needle.size()) {
            const std::size_t at = rng() % (hay.size() - needle.size() + 1);
            hay.replace(at, needle.size(), needle);
        }
        EXPECT_EQ(contains_bytes(hay, needle), hay.find(needle) != std::string::npos) << hay << " / " << needle;
    }
}

// Random transcript lines whose strings are cut from pieces that a pattern can straddle:
// separators, escapes, non-ASCII letters and their case partners.
std::string random_text(std::mt19937& rng) {
    // The atoms are JSON source text, already escaped, so they can be put between quotes as they
    // are. The Kelvin sign (E2 84 AA) folds to k and the long s (C5 BF) to s. The last literal is
    // split because the hex escape would otherwise take the following e as a digit.
    static const std::vector<std::string> atoms = {
        "car", "go", " ", "cargo", "test", "\\n", "\\\"", "\\\\", "\\u0063", "é", "\\u00e9", "É", "K", "\xE2\x84\xAA",
        "s", "\xC5\xBF", "git ", "status", " --x", "ab", "x", "--", "\\t", "STRASSE", "stra\xC3\x9F" "e"};
    std::string out;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) out += atoms[rng() % atoms.size()];
    return out;
}

// Returns one line without its newline. The order in which the operands of + draw from rng is not
// fixed by the language, so lines may differ between compilers; the test therefore relies on no
// particular random line.
std::string random_line(std::mt19937& rng, int i) {
    const std::string head = "{\"uuid\":\"u" + std::to_string(i) +
                             "\",\"sessionId\":\"s\",\"timestamp\":\"2025-01-01T00:00:00Z\",";
    auto str = [&] { return "\"" + random_text(rng) + "\""; };
    switch (rng() % 4) {
        case 0: return head + "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + str() + "}}";
        case 1: {
            std::string content = rng() % 2 ? str() : "[{\"type\":\"text\",\"text\":" + str() +
                                                          "},{\"type\":\"text\",\"text\":" + str() + "}]";
            return head + "\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":" +
                   str() + "},{\"type\":\"tool_result\",\"tool_use_id\":\"t1\",\"content\":" + content + "}]}}";
        }
        case 2:
            // The number is spelled 1e2 while the patterns below ask for both 100 and 1e2, so the
            // check and the haystack must agree on how a number is written.
            return head + "\"type\":\"assistant\",\"message\":{\"role\":\"assistant\",\"model\":\"m\",\"content\":[" +
                   "{\"type\":\"text\",\"text\":" + str() + "},{\"type\":\"thinking\",\"thinking\":" + str() +
                   "},{\"type\":\"text\",\"text\":" + str() + "},{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":" +
                   str() + ",\"input\":{\"command\":" + str() + ",\"n\":1e2}}]}}";
        default:
            return head + "\"type\":\"system\",\"subtype\":" + str() + ",\"content\":" + str() + "}";
    }
}

// The expected flags come from running each expression over the rendered haystack, without the
// check; match_grep_event must return the same ones.
TEST(ScanPrefilter, HitsEqualTheExpressionsOverTheWholeHaystack) {
    const std::vector<std::string> plain = {"cargo test", "cargo",      R"(go\s*te)",  "é",    R"(rgo\")",
                                            R"(a\\b)",    "git (status|diff) --\\w+", "go t", "100", "test|ab"};
    const std::vector<std::string> folded = {"É", "k", "CARGO", "STRASSE", "1e2", R"(\\)"};
    std::mt19937 rng(7);
    std::vector<model::TranscriptEvent> events;
    // Matches that only the joining of pieces makes, and one behind an escape.
    const std::string head = R"({"uuid":"f","sessionId":"s","timestamp":"2025-01-01T00:00:00Z",)";
    std::string bytes =
        head + R"("type":"assistant","message":{"role":"assistant","model":"m","content":[)" +
        R"({"type":"text","text":"cargo"},{"type":"text","text":"test"},{"type":"thinking","thinking":"cargo"}]}})" +
        "\n" + head + R"("type":"user","message":{"role":"user","content":[{"type":"text","text":"git"},)" +
        R"({"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"car"},{"type":"text","text":"go"}]}]}})" +
        "\n";
    for (int i = 0; i < 2000; ++i) bytes += random_line(rng, i) + "\n";
    auto parsed = parse::parse_transcript_bytes(bytes);
    ASSERT_TRUE(parsed.ok());
    // Of the 2002 lines written most must survive parsing, or the comparison below would prove
    // little.
    ASSERT_GT(parsed->events.size(), 1500u);
    // Each event's projected record, encoded and read back once: neither depends on the query.
    std::vector<std::string> encoded(parsed->events.size());
    for (std::size_t k = 0; k < encoded.size(); ++k) {
        std::vector<TextSpan> spans;
        encode_search_event(parsed->events[k], encoded[k], spans);
    }
    std::vector<ProjectedRecord> records;
    records.reserve(encoded.size());
    // The encoded strings stay unchanged and outlive the records, so it does not matter whether a
    // record copies its bytes or points into them.
    for (const std::string& bytes : encoded) records.push_back(decode_projected_records(bytes).value().at(0));
    std::size_t hits = 0;
    for (const bool ignore_case : {false, true}) {
        const auto& texts = ignore_case ? folded : plain;
        // Masks 1 to 7 cover every non-empty choice of the three parts; mask 5, for example,
        // searches the first and the third.
        for (int mask = 1; mask < 8; ++mask) {
            ScanBudget b(big_limits(), status::kNoDeadline, nullptr);
            GrepOptions o;
            o.ignore_case = ignore_case;
            o.where = {(mask & 1) != 0, (mask & 2) != 0, (mask & 4) != 0};
            std::vector<GrepPattern> ps;
            for (std::size_t i = 0; i < texts.size(); ++i) ps.push_back(GrepPattern{i, texts[i], std::nullopt});
            auto q = compile_grep_patterns(ps, o, b, b.cancel).value();
            for (std::size_t k = 0; k < parsed->events.size(); ++k) {
                const model::TranscriptEvent& e = parsed->events[k];
                const std::string hay = render::event_haystack(e, o.where);
                MatchedFlags expected(q.patterns.size(), 0);
                for (std::size_t i = 0; i < q.patterns.size(); ++i)
                    expected[i] = q.patterns[i].regex.is_match(hay).value() ? 1 : 0;
                const ProjectedRecord& record = records[k];
                // The event and its projected record must both give the flags computed once from
                // the event.
                for (const SearchEvent ev : {SearchEvent(&e), SearchEvent(&record)}) {
                    auto hit = match_grep_event(q, ev, 0, {}, {}, b, b.cancel).value();
                    // No hit stands for all flags zero. Comparing it instead of skipping it is
                    // what exposes a match that the check wrongly ruled out.
                    const MatchedFlags got = hit ? hit->flags : MatchedFlags(q.patterns.size(), 0);
                    EXPECT_EQ(got, expected) << hay;
                    hits += hit ? 1 : 0;
                }
            }
        }
    }
    // Guards against a run in which both sides agree only because nothing matches.
    EXPECT_GT(hits, 1000u);
}

}  // namespace
}  // namespace scan_prefilter_test
}  // namespace rz::core::scan
