// A line that no pattern can match is walked instead of built: over random lines (escapes,
// non-ASCII letters, tool results of every content shape, tool inputs with numbers and
// repeated keys, lines that fail to read, dates out of range, the rarer entry kinds) and
// random queries (literals that the escapes hide, case folding beyond ASCII, every where
// combination, with and without indexing), a walked line gives what its built event gives:
// the same error or none, the same facts (footprint, haystack length, literals found, index
// line), and in place of the event its kind and its blocks as staging takes them (each
// block's kind, a tool use's id and name, a tool result's id and denial kind's length).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/prefetch.hpp"
#include "core/scan/engine/stream.hpp"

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
    // A long text, escape-heavy or not, of a length around the walk's look sizes (a part
    // looked at where it lies, the room short parts are gathered in), holding a word now and
    // then.
    std::string long_str() {
        static const std::size_t kLengths[] = {200, 255, 256, 257, 1000, 4000, 4095, 4096, 4097, 9000};
        static const char* const kBits[] = {"a", "b ", "\\", "\"", "\n", "\u0001", "\t", "/", "\u00e9"};
        const std::size_t n = kLengths[pick(std::size(kLengths))];
        const bool escapes = one_in(2);
        std::string out = "\"";
        for (std::size_t i = 0; i < n; ++i) {
            if (one_in(200)) out += kWords[pick(std::size(kWords))];
            else out += escapes ? kBits[pick(std::size(kBits))] : kBits[pick(2)];
        }
        return out + "\"";
    }
    // A word cut in two texts, and the texts that lead up to it: a literal across pieces.
    std::pair<std::string, std::string> cut_word() {
        const std::string w = one_in(2) ? "cargo test" : "needle";
        const std::size_t at = 1 + pick(w.size() - 1);
        return {(one_in(2) ? std::string(pick(600), 'x') : "") + w.substr(0, at), w.substr(at)};
    }
    std::string input() {
        switch (pick(8)) {
            case 5: return "{\"command\":" + long_str() + ",\"description\":" + str() + "}";
            case 6: {
                // Many short members: the room is spilled and a literal may cross the spill.
                std::string out = "{";
                for (std::size_t i = 0, n = 1 + pick(400); i < n; ++i)
                    out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + (one_in(3) ? "1.5" : str());
                return out + "}";
            }
            case 7: {
                const auto [a, b] = cut_word();
                return "{\"a\":\"" + a + "\",\"" + b + "\":[\"" + b + "\",\"\\\"\\\\\"]}";
            }
            case 0: return "{}";
            case 1: return "{\"command\":" + str() + ",\"n\":" + (one_in(2) ? "1e2" : "100.50") + ",\"z\":-0}";
            case 2: return "{\"file_path\":" + str() + ",\"a\":[true,null,{\"k\":" + str() + "}],\"a\":1}";
            case 3: return "{\"subagent_type\":\"x\",\"run_in_background\":true,\"questions\":[{\"question\":" + str() +
                           ",\"options\":[{\"label\":\"a\"}]}]}";
            default: return "[" + str() + ",12345678901234]";
        }
    }
    std::string result_content() {
        switch (pick(9)) {
            case 7: {
                const auto [a, b] = cut_word();
                return "[{\"type\":\"text\",\"text\":\"" + a + "\"},{\"type\":\"image\"},{\"type\":\"text\",\"text\":\"" + b +
                       "\"},{\"type\":\"text\",\"text\":" + long_str() + "}]";
            }
            case 8: {
                std::string out = "[";
                for (std::size_t i = 0, n = 2 + pick(300); i < n; ++i)
                    out += std::string(i ? "," : "") + "{\"type\":\"text\",\"text\":" + (one_in(50) ? long_str() : str()) + "}";
                return out + "]";
            }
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
                                 "git (status|diff) --\\w+", "100", "tab\there", "feed", "Bash", "rgo", "x",
                                 // Literals of the compact text around and inside strings.
                                 "\\\\\"", "\",\"k1", "\\\\u0001", "b \\\\n", "1\\.5,\"k"};

// A walked line's kind and blocks, written as text, and the same of a built event: equal
// when the walk stands for the event.
std::string walked_text(const WalkedEntry& w) {
    std::string out = "kind " + std::to_string(w.kind) + ":";
    for (std::size_t at = 0; at < w.end();) {
        const auto b = w.read(at);
        if (b.tag == WalkedEntry::Tag::block) out += " block";
        if (b.tag == WalkedEntry::Tag::tool_use) out += " use " + std::string(b.id) + "/" + std::string(b.name);
        if (b.tag == WalkedEntry::Tag::tool_result)
            out += " result " + std::string(b.id) + "/" + std::to_string(b.denial_len);
    }
    return out;
}
std::string event_text(const model::TranscriptEvent& e) {
    std::string out = "kind " + std::to_string(e.index()) + ":";
    for (const auto& b : event_content_blocks(e)) {
        if (const auto* u = std::get_if<model::ToolUseBlock>(&b)) out += " use " + u->id + "/" + u->name;
        else if (const auto* r = std::get_if<model::ToolResultBlock>(&b))
            out += " result " + r->tool_use_id + "/" + std::to_string(r->denial_kind ? r->denial_kind->size() : 0);
        else out += " block";
    }
    return out;
}

// What a line gives walked and built, each fact beside its twin; `walked` when the walk
// stood for the line.
struct WalkAndBuild {
    LineParse got;
    LineParse want;
};
WalkAndBuild walk_and_build(const EventFactsFn& facts, const std::string& line) {
    const std::string padded = line + std::string(64, ' ');
    const std::string_view bytes(padded.data(), line.size());
    const EventFactsFn build_only{facts.built, {}};
    return {parse_line_bytes(bytes, 64, &facts), parse_line_bytes(bytes, 64, &build_only)};
}
void expect_same_facts(const WalkAndBuild& r, render::HaystackParts where, const std::string& line) {
    ASSERT_EQ(r.got.error, r.want.error) << line;
    const bool walked = r.got.facts && r.got.facts->walked;
    ASSERT_EQ(r.got.event != nullptr || walked, r.want.event != nullptr) << line;
    if (!r.want.event) return;
    ASSERT_TRUE(r.got.facts && r.want.facts) << line;
    const EventFacts& f = *r.got.facts;
    const EventFacts& w = *r.want.facts;
    EXPECT_EQ(f.footprint, w.footprint) << line;
    EXPECT_EQ(f.footprint, event_footprint(*r.want.event)) << line;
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
    if (!walked) {
        EXPECT_EQ(*r.got.event, *r.want.event) << line;
        return;
    }
    // Only a line no pattern's literal is found in is walked, and its haystack is the built
    // one's length.
    EXPECT_EQ(r.got.event, nullptr) << line;
    EXPECT_EQ(w.literal_found, 0u) << line;
    const auto len = search_haystack_length(SearchEvent(&*r.want.event), where, ~std::uint64_t{0});
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(f.haystack_len, *len) << line;
    // In place of its event: its kind, and every block with its ids, names and denial.
    EXPECT_EQ(walked_text(*f.walked), event_text(*r.want.event)) << line;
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
        for (int i = 0; i < 40; ++i) {
            const std::string line = g.line();
            const WalkAndBuild r = walk_and_build(*facts, line);
            expect_same_facts(r, o.where, line);
            if (r.want.error) ++failed;
            if (!r.want.event) continue;
            if (r.got.facts && r.got.facts->walked) ++walked;
            else ++built;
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

// Lines at the edges, each walked and built: escapes in every text the walk measures or
// copies (ids, names, the envelope's texts, contents), surrogate pairs and escaped
// slashes; lines the reader refuses (wrong types, missing members, truncated); dates at
// the edges of the year rule. Each gives the same facts walked as built, and is walked,
// built, refused or dropped as its row says.
TEST(ScanWalk, EdgeLinesGiveTheFactsTheirBuiltEventsGive) {
    enum Outcome { walked, built, refused, dropped, found_in_tools };
    const std::string env = R"("uuid":"u\u0031","sessionId":"s\/1","timestamp":"2025-03-01T10:00:00Z",)";
    const auto user = [&](const std::string& rest) { return R"({"type":"user",)" + env + rest + "}"; };
    const auto assistant = [&](const std::string& content, const std::string& extra = "") {
        return R"({"type":"assistant",)" + env + extra + R"("message":{"model":"m\u00e9","content":)" + content + "}}";
    };
    const auto dated = [](const std::string& stamp) {
        return R"({"type":"user","uuid":"u","sessionId":"s","timestamp":")" + stamp +
               R"(","message":{"content":"hi"}})";
    };
    const std::string long_id(200, 'i');
    const std::string long_run(300, 'a');
    const auto texts = [](std::initializer_list<std::string> items) {
        std::string out = "[";
        for (const auto& t : items) out += (out.size() > 1 ? "," : "") + std::string(R"({"type":"text","text":")") + t + "\"}";
        return out + "]";
    };
    const auto result = [&](const std::string& content) {
        return user(R"("message":{"content":[{"type":"tool_result","tool_use_id":"t","content":)" + content + "}]}");
    };
    const auto use = [&](const std::string& input) {
        return assistant(R"([{"type":"tool_use","id":"t","name":"Bash","input":)" + input + "}]");
    };
    std::string members = "{";
    for (int i = 0; i < 600; ++i) members += "\"k" + std::to_string(i) + "\":\"v\\\"\\u0001\",";
    members += R"("z":"zzzneedle"})";
    const struct {
        std::string line;
        Outcome outcome;
    } rows[] = {
        // Escapes: \u escapes, surrogate pairs, escaped slashes and quotes, in every member.
        {user(R"("message":{"content":"caf\u00e9 \ud83d\ude00 a\/b \"q\""})"), walked},
        {user(R"("cwd":"\/home\/\u00e9","gitBranch":"m\u0061in","version":"1.\u0030","slug":"\ud83d\ude00",)"
              R"("userType":"ext\/","entrypoint":"c\u006ci","parentUuid":"p\/1","message":{"content":"x"})"),
         walked},
        {user(R"("toolDenialKind":"k\u00e9","message":{"content":[{"type":"tool_result","tool_use_id":"t\/\u0031",)"
              R"("content":[{"type":"text","text":"a\u0062"},{"type":"image"},{"type":"text","text":"\ud83d\ude00"}]}]})"),
         walked},
        {user(R"("message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,)"
              R"("content":"The user doesn't want to proceed \u00e9"}]})"),
         walked},
        {user(R"("toolUseResult":{"stdout":"\u00e9\/","isAsync":true},"sourceToolAssistantUUID":"a\/",)"
              R"("sourceToolUseID":"","promptId":"p\u0031","permissionMode":"pl\u0061n","interruptedMessageId":"i",)"
              R"("imagePasteIds":[1,"x",2.5,3],"mcpMeta":{"k":[1,{"a":1,"a":"\u00e9"}]},)"
              R"("message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":"r"},{"type":"text","text":"t"}]})"),
         walked},
        {assistant(R"([{"type":"tool_use","id":"toolu_\u0030\/1","name":"B\u0061sh","input":{"command":"ls \/tmp \ud83d\ude00"}},)"
                   R"({"type":"thinking","thinking":"\u00e9","signature":"s"},{"type":"text","text":"a\/b"}])"),
         walked},
        {assistant(R"([{"type":"tool_use","id":")" + long_id + R"(","name":"mcp__server__a_rather_long_tool_name","input":{}},)"
                   R"({"type":"tool_use","id":")" + long_id + R"(2","name":"Read","input":{"file_path":"\/a"}}])"),
         walked},
        {assistant(R"([{"type":"fallback","from":{"model":"a"},"to":{"model":"b\u00e9"}},{"type":"redacted_thinking","data":"d"}])",
                   R"("requestId":"r\/1","forkedFrom":"f","attributionPlugin":"p\u00e9","isApiErrorMessage":true,"error":"e\/","errorDetails":"d",)"),
         walked},
        {R"({"type":"assistant",)" + env + R"("message":{"model":"m","stop_reason":"end\u005fturn",)"
             R"("usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,)"
             R"("service_tier":"st\u0061ndard","inference_geo":"\u00e9u"},"content":[]}})",
         walked},
        {user(R"("message":{"content":[]})"), walked},
        // Repeated members: the first of each is the one read, in the message, its usage and
        // its blocks alike; keys of a member's length that are not it.
        {R"({"type":"assistant",)" + env + R"("message":{"model":"m","model":7,"usage":{"input_tokens":1,"input_tokens":"x",)"
             R"("output_tokens":2,"cache_read_input_tokens":0,"cache_creation_input_tokens":0,"service_tier":"a",)"
             R"("service_tier":"longer","cache_creation":{"ephemeral_5m_input_tokens":1,"ephemeral_1h_input_tokens":2},)"
             R"("server_tool_use":{"web_search_requests":1,"web_fetch_requests":0}},"usagf":3,"content":[],"content":7}})",
         walked},
        {user(R"("message":{"content":[{"type":"text","type":"tool_result","text":"a","text":7},)"
              R"({"type":"tool_result","tool_use_id":"t","tool_use_id":7,"content":"c","content":7,"is_error":true,"is_error":false}]})"),
         walked},
        {R"({"type":"assistant",)" + env + R"("message":{"model":"m","usage":{},"content":[]}})", walked},
        {R"({"type":"assistant",)" + env + R"("message":{"model":"m","usage":0,"content":[]}})", walked},
        {user(R"("cwd":5,"parentUuid":7,"version":"","slug":null,"message":{"content":"wrong types that are passed over"})"), walked},
        // Refused lines: the reader's error, walked or not.
        {R"({"type":"user","sessionId":"s","timestamp":"2025-01-01T00:00:00Z","message":{"content":"no uuid"}})", refused},
        {R"({"type":"user","uuid":7,"sessionId":"s","timestamp":"2025-01-01T00:00:00Z","message":{"content":"x"}})", refused},
        {R"({"type":"user","uuid":"u","timestamp":"2025-01-01T00:00:00Z","message":{"content":"no session"}})", refused},
        {R"({"type":"user","uuid":"u","sessionId":"s","message":{"content":"no timestamp"}})", refused},
        {dated("yesterday"), refused},
        {dated("2025-02-30T00:00:00Z"), refused},
        {user(R"("message":{"content":7})"), refused},
        {user(R"("message":{"content":[{"type":"tool_result","content":"no id"}]})"), refused},
        {user(R"("message":{"content":[{"type":"tool_result","tool_use_id":"t","content":17}]})"), refused},
        {user(R"("message":3)"), refused},
        {assistant(R"([{"text":"no type"}])"), refused},
        {assistant(R"("a text")"), refused},
        {R"({"type":"assistant",)" + env + R"("message":{"content":[]}})", refused},
        {R"({"type":"assistant",)" + env + R"("message":{"model":"m","usage":{"input_tokens":"x"},"content":[]}})", refused},
        {assistant(R"([{"type":"tool_use","name":"Bash","input":{}}])"), refused},
        {R"({"type":"assistant",)" + env + R"("message":{"model":"m","usage":[1],"content":[]}})", refused},
        {R"({"type":"assistant",)" + env + R"("message":{"model":"m","usage":{"input_tokens":1,"output_tokens":2,)"
             R"("cache_read_input_tokens":0,"cache_creation_input_tokens":1.0},"content":[]}})",
         refused},
        {R"({"type":"assistant",)" + env + R"("message":{"model":"m","usage":{"input_tokens":1,"output_tokens":2,)"
             R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0,"cache_creation":{"ephemeral_5m_input_tokens":1}},"content":[]}})",
         refused},
        {R"({"type":"assistant",)" + env + R"("message":{"model":"m","usage":{"input_tokens":1,"output_tokens":2,)"
             R"("cache_read_input_tokens":0,"cache_creation_input_tokens":0,"server_tool_use":{"web_search_requests":true,"web_fetch_requests":0}},"content":[]}})",
         refused},
        {R"({"type":"assistant",)" + env + R"("message":{"model":7,"content":[]}})", refused},
        {dated("2016-12-31T23:59:60Z"), refused},
        {dated("2025-01-01 00:00:00z"), walked},
        {R"({"type":7})", refused},
        {R"({"uuid":"no type"})", refused},
        // Dropped or not lines at all: the same nothing either way.
        {R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-01T00:00:00Z","message":{"content":"trunc)", dropped},
        {R"([1,2])", dropped},
        {"", dropped},
        // Dates at the year rule's edges: the year as written, at the date's own offset.
        {dated("0000-12-31T23:59:59Z"), dropped},
        {dated("0000-12-31T23:30:00-01:00"), dropped},
        {dated("0001-01-01T00:00:00Z"), walked},
        {dated("0000-01-01T00:00:00+23:59"), dropped},
        {dated("0002-01-01T00:00:00-23:59"), walked},
        {dated("0010-01-01T00:00:00Z"), walked},
        {dated("0001-01-01T00:30:00+01:00"), walked},
        {dated("0001-01-01T00:00:00.000001-23:59"), walked},
        {dated("9999-12-31T23:59:59.999999Z"), walked},
        {dated("2024-02-29T23:59:59.5+14:00"), walked},
        // Literals across the pieces of a tool result and the parts of a tool input's
        // compact text: before and after a part long enough to be looked at where it lies,
        // across room spilled, hidden or made by escapes.
        {result(texts({"zzz", "needle"})), found_in_tools},
        {result(texts({long_run + "zzzne", "edle"})), found_in_tools},
        {result(texts({"zzzne", "edle" + long_run})), found_in_tools},
        {result(texts({"zzzne", "", "edle"})), found_in_tools},
        {result(texts({"zzzne", "x", "edle", long_run})), walked},
        {use(R"({"c":")" + long_run + R"(zzzn","x":1})"), walked},
        {use(R"({"c":"zzzneedle)" + long_run + R"("})"), found_in_tools},
        {use(R"({"c":")" + long_run + R"(zzzneedle"})"), found_in_tools},
        {use(members), found_in_tools},
        {use(R"({"c":"\"\\\n\u0001 zzz\"needle","d":[1.5,-0,1e2,true,null]})"), walked},
        {use(R"({"c":"zzz\u006eeedle"})"), found_in_tools},
        {use(R"({"zzz":"needle"})"), walked},
        // Other kinds are built.
        {R"({"type":"system","uuid":"u","sessionId":"s","timestamp":"2025-01-01T00:00:00Z","subtype":"x"})", built},
        {R"({"type":"mode","sessionId":"s","mode":"plan"})", built},
    };
    ScanBudget b(status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}, status::kNoDeadline, nullptr);
    const render::HaystackParts wheres[] = {{true, true, true}, {true, false, false}, {false, true, true}};
    for (const auto& where : wheres)
        for (const bool indexed : {false, true}) {
            GrepOptions o;
            o.where = where;
            auto q = compile_grep_patterns({GrepPattern{0, "zzzneedle", std::nullopt}}, o, b, b.cancel);
            ASSERT_TRUE(q.ok());
            const auto facts = event_facts_for(*q, indexed);
            ASSERT_TRUE(facts->walk);
            for (const auto& row : rows) {
                const WalkAndBuild r = walk_and_build(*facts, row.line);
                expect_same_facts(r, where, row.line);
                const Outcome got = r.got.facts && r.got.facts->walked ? walked
                                    : r.got.error                      ? refused
                                    : r.got.event                      ? built
                                                                       : dropped;
                // A literal in a tool's piece is found where tools are searched: the line is built.
                const Outcome want = row.outcome != found_in_tools ? row.outcome : where.tools ? built : walked;
                EXPECT_EQ(got, want) << row.line;
            }
        }
}

// The walk is off where its facts cannot decide a line: a pattern without a literal,
// errors scans and context.
std::vector<std::pair<std::string, std::uint64_t>> counts_of(const ScanBudget& b) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for_each_scan_count(b.counts, [&](std::string_view name, std::uint64_t v) { out.emplace_back(name, v); });
    return out;
}

// A walked line staged, decided and let go within one step holds in one step of the arena
// what it holds step by step otherwise: after every line the counters (the staging peaks
// and admissions among them), the arena's usage and the names' hold are the same, over
// lines with tool uses met again under other names, lines built and lines that fail.
TEST(ScanWalk, AWalkedLinesHoldsPassedInOneStepLeaveTheSameFigures) {
    Gen g{std::mt19937_64(4471)};
    int passed = 0;
    for (int round = 0; round < 60; ++round) {
        GrepOptions o;
        std::vector<GrepPattern> patterns{GrepPattern{0, kPatterns[g.pick(std::size(kPatterns))], std::nullopt}};
        ScanBudget one(status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}, status::kNoDeadline, nullptr);
        ScanBudget pass(status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}, status::kNoDeadline, nullptr);
        ScanBudget compiled(status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}, status::kNoDeadline, nullptr);
        auto q = compile_grep_patterns(patterns, o, compiled, compiled.cancel);
        ASSERT_TRUE(q.ok()) << q.error().message;
        const auto facts = event_facts_for(*q, false);
        GrepSourceState one_state, pass_state;
        one_state.state_reservation = reserve_staging_bytes(one, 0, one.cancel).value();
        pass_state.state_reservation = reserve_staging_bytes(pass, 0, pass.cancel).value();
        for (int i = 0; i < 60; ++i) {
            const std::string line = g.line();
            const std::string padded = line + std::string(64, ' ');
            const std::string_view bytes(padded.data(), line.size());
            for (auto* run : {&one, &pass}) {
                GrepSourceState& state = run == &pass ? pass_state : one_state;
                LineParse parsed = parse_line_bytes(bytes, 64, facts.get());
                std::optional<EventFacts> f;
                auto event = parse_scan_line(bytes, *run, run->cancel, 64, &parsed, &f);
                if (!event.ok() || (!*event && !(f && f->walked))) continue;
                ASSERT_TRUE(stage_parsed_event(state, Span{0, bytes.size(), true, 0}, std::move(*event), *run,
                                               run->cancel, true, std::move(f), run == &pass ? &*q : nullptr)
                                .ok());
                if (run == &pass && state.window.back().facts && state.window.back().facts->holds_passed) ++passed;
                ASSERT_TRUE(grep_window_slot(state, *q, false, *run, run->cancel).ok());
                // Let go as the window lets go of a slot no hit shows.
                if (!state.window.back().pattern_ids) {
                    state.window.pop_front();
                    state.popped += 1;
                }
            }
            ASSERT_EQ(counts_of(pass), counts_of(one)) << line;
            ASSERT_EQ(pass.arena->usage(), one.arena->usage()) << line;
            ASSERT_EQ(pass_state.state_reservation.bytes(), one_state.state_reservation.bytes()) << line;
            if (!one_state.window.empty() || !pass_state.window.empty()) break;  // a hit: the next round
        }
    }
    EXPECT_GE(passed, 250);
}

// Arenas of the three kinds a scan is given: one whose capacity follows its live bytes, the
// owner's (capacity in powers of two, a growth past `cap` refused), and a scan ahead's, which
// also gives capacity back as its live bytes fall.
std::shared_ptr<ProjectionArena> streamed_lines_arena(int kind, std::uint64_t cap) {
    if (kind == 0) return make_unowned_projection_arena();
    auto granted = std::make_shared<std::uint64_t>(0);
    auto grow = [granted, cap](std::uint64_t need, std::uint64_t wanted) -> Result<std::uint64_t> {
        if (need > cap - *granted) return Error{"retained byte budget exhausted", ErrorKind::retained_limit};
        const std::uint64_t grant = std::min(wanted, cap - *granted);
        *granted += grant;
        return grant;
    };
    if (kind == 1) return std::make_shared<ProjectionArena>(grow);
    return std::make_shared<ProjectionArena>(grow, [granted](std::uint64_t kept) { *granted = kept; });
}

// Random streams of lines, most of them walked and decided at once, through budgets that
// bind: the lines whose holds go through the arena's lane leave, after every line, the
// counters (the charged totals and the three staging figures among them), the stop and its
// reason of the same lines taken one hold at a time, with read-ahead borrowing from the
// arena between lines and a hold of another kind let go of inside a run of them.
TEST(ScanWalk, RandomLineStreamsChargedInTheLaneLeaveThePerLineFiguresAndStop) {
    Gen g{std::mt19937_64(9127)};
    ScanBudget compiled(status::Limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig}, status::kNoDeadline, nullptr);
    int passed = 0, stopped = 0;
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE(round);
        status::Limits limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig};
        if (g.one_in(2)) limits.max_read_bytes = 2'000 + g.pick(40'000);
        if (g.one_in(3)) limits.max_events = 5 + g.pick(150);
        const int kind = static_cast<int>(g.pick(3));
        const std::uint64_t cap = std::uint64_t{16'384} << g.pick(6);
        ScanBudget one(limits, status::kNoDeadline, nullptr, streamed_lines_arena(kind, cap));
        ScanBudget pass(limits, status::kNoDeadline, nullptr, streamed_lines_arena(kind, cap));
        auto q = compile_grep_patterns({GrepPattern{0, kPatterns[g.pick(std::size(kPatterns))], std::nullopt}},
                                       GrepOptions{}, compiled, compiled.cancel);
        ASSERT_TRUE(q.ok()) << q.error().message;
        const auto facts = event_facts_for(*q, false);
        // Capacity granted by an earlier source and kept, or none yet.
        const std::uint64_t prime = g.one_in(4) ? 0 : g.pick(cap / 2);
        for (ScanBudget* b : {&one, &pass}) reserve_staging_bytes(*b, prime, b->cancel).value().reset();
        GrepSourceState one_state, pass_state;
        one_state.state_reservation = reserve_staging_bytes(one, 0, one.cancel).value();
        pass_state.state_reservation = reserve_staging_bytes(pass, 0, pass.cancel).value();
        // A hold of the scan's besides the lines' (a source window's, say), let go of at a
        // line of the stream.
        const std::uint64_t other = prime / 2 + g.pick(prime / 2 + 6'000);
        StagingReservation one_other = reserve_staging_bytes(one, other, one.cancel).value();
        StagingReservation pass_other = reserve_staging_bytes(pass, other, pass.cancel).value();
        const std::size_t let_go = g.pick(80);
        std::uint64_t one_lent = 0, pass_lent = 0;
        for (std::size_t i = 0; i < 120; ++i) {
            if (i == let_go) {
                one_other.reset();
                pass_other.reset();
            }
            // Read-ahead borrows and repays between lines (never in an arena that gives
            // capacity back, whose give-backs wait for the loans).
            if (kind != 2 && g.one_in(5)) {
                const std::uint64_t n = 1 + g.pick(3'000);
                if (one.arena->lend(n)) one_lent += n;
                if (pass.arena->lend(n)) pass_lent += n;
            } else if (g.one_in(4)) {
                one.arena->repay(std::exchange(one_lent, 0));
                pass.arena->repay(std::exchange(pass_lent, 0));
            }
            const std::string line = g.line();
            const std::string padded = line + std::string(64, ' ');
            const std::string_view bytes(padded.data(), line.size());
            std::optional<Error> failed[2];
            for (int r = 0; r < 2; ++r) {
                ScanBudget& run = r == 1 ? pass : one;
                GrepSourceState& state = r == 1 ? pass_state : one_state;
                auto step = [&]() -> Result<Unit> {
                    LineParse parsed = parse_line_bytes(bytes, 64, facts.get());
                    std::optional<EventFacts> f;
                    auto event = RZ_TRY(parse_scan_line(bytes, run, run.cancel, 64, &parsed, &f));
                    if (!event && !(f && f->walked)) return Unit{};
                    RZ_TRY(stage_parsed_event(state, Span{0, bytes.size(), true, 0}, std::move(event), run,
                                              run.cancel, true, std::move(f), r == 1 ? &*q : nullptr));
                    if (r == 1 && state.window.back().facts && state.window.back().facts->holds_passed) ++passed;
                    RZ_TRY(grep_window_slot(state, *q, false, run, run.cancel));
                    return Unit{};
                };
                if (auto done = step(); !done.ok()) failed[r] = std::move(done).error();
                // Every slot let go of as the window lets go of one after its line, shown
                // or not.
                while (!state.window.empty()) state.window.pop_front();
                state.popped = state.decided = state.staged;
            }
            ASSERT_EQ(counts_of(pass), counts_of(one)) << line;
            ASSERT_EQ(pass.stop_reason, one.stop_reason) << line;
            ASSERT_EQ(failed[1].has_value(), failed[0].has_value()) << line;
            ASSERT_EQ(pass_state.state_reservation.bytes(), one_state.state_reservation.bytes()) << line;
            if (failed[0]) {
                EXPECT_EQ(failed[1]->message, failed[0]->message);
                EXPECT_EQ(failed[1]->kind, failed[0]->kind);
                // A line that fails to read ends its source, not the budget's stream: the
                // stream goes on as the next source's would.
                if (failed[0]->kind == ErrorKind::parse_error) continue;
                ++stopped;
                break;
            }
        }
        one.arena->repay(one_lent);
        pass.arena->repay(pass_lent);
        EXPECT_EQ(pass.arena->usage(), one.arena->usage());
    }
    EXPECT_GE(passed, 1'500) << stopped;  // the lane's path taken often, whatever the walk decides
    EXPECT_GE(stopped, 30) << passed;
}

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
