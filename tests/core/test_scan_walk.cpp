// A line that no pattern can match is walked instead of built: over random lines (escapes,
// non-ASCII letters, tool results of every content shape, tool inputs with numbers and
// repeated keys, lines that fail to read, dates out of range, the rarer entry kinds) and
// random queries (literals that the escapes hide, case folding beyond ASCII, every where
// combination, with and without indexing), a walked line gives what its built event gives:
// the same error or none, the same facts (footprint, haystack length, literals found, index
// line), and a shell that is the built event with its texts left out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/prefetch.hpp"

namespace rz::core::scan {
namespace scan_walk_test {
namespace {

constexpr std::uint64_t kBig = 1ull << 40;

// Texts whose raw bytes and decoded text differ, or whose case folds beyond ASCII.
const char* const kWords[] = {
    "needle", "NEEDLE", "ne\\u0065dle", "n\\u00e9edle", "caf\\u00e9", "caf\xc3\xa9", "CAF\xc3\x89", "STRASSE",
    "stra\xc3\x9f" "e", "\xe2\x84\xaa" "elvin", "\\u212Aelvin", "kelvin", "a\\/b", "\\\"q\\\"", "tab\\there",
    "line\\nfeed", "cargo", "test", "cargo\\u0020test", "git", "status", "--short", "100", "1e2", "x", "",
    "The user doesn't want to proceed"};

struct Gen {
    std::mt19937_64 rng;
    std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng() % n); }
    bool one_in(std::size_t n) { return pick(n) == 0; }
    std::string words(std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(kWords[pick(std::size(kWords))]);
        return out;
    }
    std::string str() { return "\"" + words(pick(4)) + "\""; }
    std::string stamp() {
        switch (pick(10)) {
            case 0: return "\"0000-06-01T00:00:00Z\"";
            case 1: return "\"0001-01-01T00:30:00+01:00\"";
            case 2: return "\"0001-01-01T00:30:00-01:00\"";
            case 3: return one_in(4) ? "\"not a date\"" : "\"2024-02-29T23:59:59.5-03:00\"";
            default: return "\"2025-01-01T00:00:0" + std::to_string(pick(10)) + "Z\"";
        }
    }
    std::string head(std::string_view type) {
        std::string h = "{\"type\":\"" + std::string(type) + "\",\"uuid\":\"u" + std::to_string(pick(100)) + "\",";
        if (!one_in(12)) h += "\"sessionId\":\"s\",";
        if (!one_in(12)) h += "\"timestamp\":" + stamp() + ",";
        if (one_in(3)) h += "\"cwd\":" + str() + ",\"gitBranch\":\"main\",\"version\":\"1.0\",";
        if (one_in(4)) h += "\"parentUuid\":null,\"isSidechain\":false,\"userType\":\"external\",";
        return h;
    }
    std::string input() {
        switch (pick(5)) {
            case 0: return "{}";
            case 1: return "{\"command\":" + str() + ",\"n\":" + (one_in(2) ? "1e2" : "100.50") + ",\"z\":-0}";
            case 2: return "{\"file_path\":" + str() + ",\"a\":[true,null,{\"k\":" + str() + "}],\"a\":1}";
            case 3: return "{\"subagent_type\":\"x\",\"run_in_background\":true,\"questions\":[{\"question\":" + str() +
                           ",\"options\":[{\"label\":\"a\"}]}]}";
            default: return "[" + str() + ",12345678901234]";
        }
    }
    std::string result_content() {
        switch (pick(7)) {
            case 0: return "[]";
            case 1: return "[{\"type\":\"text\",\"text\":" + str() + "}]";
            case 2: return "[{\"type\":\"text\",\"text\":\"ca\"},{\"type\":\"image\"},{\"type\":\"text\",\"text\":\"rgo\"}]";
            case 3: return one_in(3) ? "17" : str();  // a number fails to read
            default: return str();
        }
    }
    std::string user_block() {
        switch (pick(6)) {
            case 0: return "{\"type\":\"text\",\"text\":" + str() + "}";
            case 1: return "{\"type\":\"text\",\"text\":3}";
            case 2: return "{\"type\":\"image\",\"source\":{}}";
            default: {
                std::string b = "{\"type\":\"tool_result\"";
                if (!one_in(20)) b += ",\"tool_use_id\":\"t" + std::to_string(pick(5)) + "\"";
                if (!one_in(20)) b += ",\"content\":" + result_content();
                if (one_in(2)) b += std::string(",\"is_error\":") + (one_in(2) ? "true" : "1");
                return b + "}";
            }
        }
    }
    std::string assistant_block() {
        switch (pick(8)) {
            case 0: return "{\"type\":\"text\",\"text\":" + str() + "}";
            case 1: return "{\"type\":\"thinking\",\"thinking\":" + str() + ",\"signature\":\"s\"}";
            case 2: return one_in(3) ? "{\"type\":\"thinking\"}" : "{\"type\":\"redacted_thinking\",\"data\":\"d\"}";
            case 3: return "{\"type\":\"fallback\",\"from\":{\"model\":\"a\"},\"to\":{\"model\":\"b\"}}";
            case 4: return one_in(3) ? "{\"text\":\"no type\"}" : "{\"type\":\"server_tool_use\",\"id\":\"x\"}";
            default:
                return "{\"type\":\"tool_use\",\"id\":\"t" + std::to_string(pick(5)) + "\",\"name\":\"" +
                       (one_in(2) ? "Bash" : "Read") + "\",\"input\":" + input() + "}";
        }
    }
    template <class F>
    std::string list(F&& block) {
        std::string out = "[";
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + block();
        return out + "]";
    }
    std::string line() {
        switch (pick(16)) {
            case 0: return "";
            case 1: return "not json";
            case 2: return "[1,2]";
            case 3: return "{\"uuid\":\"no type\"}";
            case 4: return head("system") + "\"subtype\":\"informational\",\"content\":" + str() + "}";
            case 5: return head("attachment") + "\"attachment\":{\"type\":\"queued_command\",\"prompt\":" + str() + "}}";
            case 6: return "{\"type\":\"permission-mode\",\"sessionId\":\"s\",\"permissionMode\":\"plan\"}";
            case 7: return "{\"type\":\"queue-operation\",\"content\":" + str() + "}";
            case 8:
            case 9:
            case 10: {
                std::string l = head("user");
                if (one_in(3)) l += "\"toolUseResult\":" + std::string(one_in(2) ? "{\"stdout\":" + str() + ",\"isAsync\":true}" : str()) + ",";
                if (one_in(5)) l += "\"toolDenialKind\":\"user-rejected\",";
                if (one_in(8)) l += "\"mcpMeta\":{\"k\":[1,2]},\"imagePasteIds\":[1,2,\"x\"],";
                if (one_in(30)) return l + "\"message\":3}";
                const std::string content = one_in(3) ? str() : one_in(30) ? "7" : list([&] { return user_block(); });
                return l + "\"promptId\":\"p\",\"message\":{\"role\":\"user\",\"content\":" + content + "}}";
            }
            default: {
                std::string l = head("assistant") + "\"requestId\":\"r\",\"message\":{\"role\":\"assistant\",";
                if (!one_in(20)) l += "\"model\":\"m\",";
                if (one_in(3)) l += "\"usage\":{\"input_tokens\":1,\"output_tokens\":2,\"service_tier\":\"std\"},";
                if (one_in(40)) l += "\"usage\":{\"input_tokens\":\"x\"},";
                l += "\"stop_reason\":null,\"content\":";
                l += one_in(30) ? "\"plain\"" : list([&] { return assistant_block(); });
                return l + "}}";
            }
        }
    }
};

const char* const kPatterns[] = {"needle", "caf\xc3\xa9", "STRASSE", "kelvin", "a/b", "\"q\"", "cargo test",
                                 "git (status|diff) --\\w+", "100", "tab\there", "feed", "Bash", "rgo", "x"};

// The built event with the texts a walk leaves out emptied.
model::TranscriptEvent without_texts(model::TranscriptEvent e) {
    const auto clear = [](std::vector<model::ContentBlock>& blocks) {
        for (auto& b : blocks) {
            if (auto* t = std::get_if<model::TextBlock>(&b)) t->text.clear();
            else if (auto* k = std::get_if<model::ThinkingBlock>(&b)) k->thinking.clear();
            else if (auto* r = std::get_if<model::ToolResultBlock>(&b)) {
                r->content.clear();
                r->tool_use_result.reset();
            }
        }
    };
    if (auto* u = std::get_if<model::UserEntry>(&e)) {
        if (auto* plain = std::get_if<model::Text>(&u->content)) plain->clear();
        else clear(std::get<std::vector<model::ContentBlock>>(u->content));
    } else if (auto* a = std::get_if<model::AssistantEntry>(&e)) {
        clear(a->blocks);
    }
    return e;
}

TEST(ScanWalk, AWalkedLineGivesWhatItsBuiltEventGives) {
    Gen g{std::mt19937_64(9133)};
    int walked = 0, built = 0, failed = 0, unwalkable = 0;
    for (int round = 0; round < 300; ++round) {
        GrepOptions o;
        o.ignore_case = g.one_in(2);
        std::vector<GrepPattern> patterns;
        // Under case folding a literal without case ("100") keeps the walk; others turn it off.
        if (o.ignore_case && g.one_in(2)) patterns.push_back(GrepPattern{9, "100", std::nullopt});
        o.where = render::HaystackParts{!g.one_in(4), g.one_in(2), !g.one_in(3)};
        for (std::size_t k = 0, n = 1 + g.pick(2); k < n; ++k)
            patterns.push_back(GrepPattern{k, kPatterns[g.pick(std::size(kPatterns))], std::nullopt});
        ScanBudget b(status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}, status::kNoDeadline, nullptr);
        auto q = compile_grep_patterns(patterns, o, b, b.cancel);
        ASSERT_TRUE(q.ok()) << q.error().message;
        const bool indexed = g.one_in(2);
        const auto facts = event_facts_for(*q, indexed);
        if (!facts->walk) {  // a pattern without a literal
            ++unwalkable;
            continue;
        }
        const EventFactsFn build_only{facts->built, {}};
        for (int i = 0; i < 40; ++i) {
            const std::string line = g.line();
            const std::string padded = line + std::string(64, ' ');
            const std::string_view bytes(padded.data(), line.size());
            const LineParse want = parse_line_bytes(bytes, 64, &build_only);
            const LineParse got = parse_line_bytes(bytes, 64, facts.get());
            ASSERT_EQ(got.error, want.error) << line;
            ASSERT_EQ(got.event != nullptr, want.event != nullptr) << line;
            if (want.error) ++failed;
            if (!want.event) continue;
            ASSERT_TRUE(got.facts && want.facts) << line;
            const EventFacts& f = *got.facts;
            const EventFacts& w = *want.facts;
            EXPECT_EQ(f.footprint, w.footprint) << line;
            EXPECT_EQ(f.footprint, event_footprint(*want.event)) << line;
            EXPECT_EQ(f.haystack_len, w.haystack_len) << line;
            EXPECT_EQ(f.joinable, w.joinable) << line;
            EXPECT_EQ(f.literal_found, w.literal_found) << line;
            ASSERT_EQ(f.indexed.has_value(), w.indexed.has_value()) << line;
            if (f.indexed) {
                EXPECT_EQ(f.indexed->encoded, w.indexed->encoded) << line;
                EXPECT_EQ(f.indexed->digest, w.indexed->digest) << line;
                EXPECT_EQ(f.indexed->quadgrams, w.indexed->quadgrams) << line;
                EXPECT_EQ(f.indexed->content_bytes, w.indexed->content_bytes) << line;
            }
            if (!f.shell) {
                EXPECT_EQ(*got.event, *want.event) << line;
                ++built;
                continue;
            }
            ++walked;
            // Only a line no pattern's literal is found in is walked, and its haystack is
            // the built one's length.
            EXPECT_EQ(w.literal_found, 0u) << line;
            const auto len = search_haystack_length(SearchEvent(&*want.event), o.where, ~std::uint64_t{0});
            ASSERT_TRUE(len.ok());
            EXPECT_EQ(f.haystack_len, *len) << line;
            // Its shell is the event without the texts: every id, name, denial and flag.
            EXPECT_EQ(*got.event, without_texts(*want.event)) << line;
        }
    }
    // The walk, the build beside it and failed lines were all met.
    EXPECT_GE(walked, 1000);
    EXPECT_GE(built, 1000);
    EXPECT_GE(failed, 1000);
    // Under case folding only a pattern whose literal has no case keeps the walk.
    EXPECT_LE(unwalkable, 200);
    std::printf("walked %d, built %d, failed %d, queries without the walk %d\n", walked, built, failed, unwalkable);
}

// The walk is off where its facts cannot decide a line: a pattern without a literal,
// errors scans and context.
TEST(ScanWalk, LinesAreBuiltWhereFactsCannotDecideThem) {
    ScanBudget b(status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}, status::kNoDeadline, nullptr);
    const auto walks = [&](std::vector<std::string> texts, GrepOptions o) {
        std::vector<GrepPattern> patterns;
        for (std::size_t k = 0; k < texts.size(); ++k) patterns.push_back(GrepPattern{k, texts[k], std::nullopt});
        auto q = compile_grep_patterns(patterns, o, b, b.cancel);
        EXPECT_TRUE(q.ok());
        return static_cast<bool>(event_facts_for(*q, false)->walk);
    };
    GrepOptions plain;
    GrepOptions errors;
    errors.errors = true;
    GrepOptions context;
    context.context = 1;
    EXPECT_TRUE(walks({"needle"}, plain));
    EXPECT_TRUE(walks({"needle", "cargo test"}, plain));
    EXPECT_FALSE(walks({"needle", "."}, plain));
    EXPECT_FALSE(walks({"needle"}, errors));
    EXPECT_FALSE(walks({"needle"}, context));
}

}  // namespace
}  // namespace scan_walk_test
}  // namespace rz::core::scan
