// The scan's line pipeline against the plain scan: over random transcripts (escapes, non-ASCII
// letters, tool calls with numbers in their input, lines that fail to read, dates out of
// range, lines of more than a read piece) and random patterns, options and budgets, a scan
// whose lines are read, hashed and parsed ahead on the pool finds, counts, stops and saves
// what a scan that reads and builds every line itself on its own thread does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/scan/engine/budget.hpp"
#include "core/scan/engine/driver.hpp"
#include "core/scan/engine/grep.hpp"
#include "core/scan/engine/stream.hpp"
#include "core/scan/index/format.hpp"
#include "core/scan/index/store.hpp"
#include "core/scan/index/writer.hpp"
#include "tests/core/file_bytes_fixture.hpp"

namespace rz::core::scan {
namespace scan_pipeline_test {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kBig = 1ull << 40;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/rz-scan-pipeline-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

struct Shown {
    std::uint64_t ordinal;
    std::vector<std::uint64_t> ids;
    bool opens;
    bool first;
    bool operator==(const Shown&) const = default;
};

class Sink final : public HitSink {
public:
    std::vector<Shown> seen;
    Result<Unit> render_grep_hit(const HitRender& h, ScanBudget&, const CancellationToken&) override {
        seen.push_back({h.ordinal, h.pattern_ids && *h.pattern_ids ? **h.pattern_ids : std::vector<std::uint64_t>{},
                        h.opens_window, h.first_in_source});
        return Unit{};
    }
};

// Texts whose raw bytes and decoded text differ, or whose case folds beyond ASCII.
const char* const kWords[] = {
    "needle", "Needle", "NEEDLE", "ne\\u0065dle", "n\\u00e9edle", "caf\\u00e9", "caf\xc3\xa9", "CAF\xc3\x89",
    "stra\xc3\x9f" "e", "STRASSE", "\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1", "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1",
    "\xe2\x84\xaa" "elvin", "kelvin", "a\\/b", "a/b", "\\\"quoted\\\"", "tab\\there", "line\\nfeed", "git", "status",
    "diff", "--short", "100", "1e2", "plain", "words", "\\u0020", " ", "x"};

std::string words(std::mt19937_64& rng, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += kWords[rng() % std::size(kWords)];
    }
    return out;
}

std::string stamp(std::mt19937_64& rng) {
    // Now and then a date out of range (its event is dropped) or a malformed one.
    switch (rng() % 16) {
        case 0: return "\"0000-06-01T00:00:00Z\"";
        case 1: return "\"0001-01-01T00:00:00+01:00\"";
        case 2: return rng() % 64 == 0 ? "\"not a date\"" : "\"2024-02-29T23:59:59.5-03:00\"";
        default: return "\"2025-01-01T00:00:0" + std::to_string(rng() % 10) + "Z\"";
    }
}

std::string head(int i, std::mt19937_64& rng, std::string_view type) {
    return "{\"type\":\"" + std::string(type) + "\",\"uuid\":\"u" + std::to_string(i) +
           "\",\"sessionId\":\"s\",\"timestamp\":" + stamp(rng) + ",";
}

std::string random_line(int i, std::mt19937_64& rng, int& tool_ids) {
    switch (rng() % 14) {
        case 0: return "";
        case 1: return "not json " + words(rng, 2);
        case 2: return "[1,2,3]";
        case 3:  // now and then fails to read: a message that is not an object
            if (rng() % 40 != 0) return head(i, rng, "user") + "\"message\":{\"role\":\"user\",\"content\":\"" + words(rng, 3) + "\"}}";
            return head(i, rng, "user") + "\"message\":" + std::to_string(rng() % 3) + "}";
        case 4:
        case 5: {
            const int id = tool_ids++;
            std::string input = "{\"command\":\"" + words(rng, 1 + rng() % 4) + "\",\"n\":" +
                                (rng() % 2 ? "1e2" : "100.50") + ",\"nested\":[true,null,-0,{\"k\":\"" +
                                words(rng, 1) + "\"}]}";
            return head(i, rng, "assistant") +
                   "\"message\":{\"role\":\"assistant\",\"model\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"" + words(rng, 3) +
                   "\"},{\"type\":\"thinking\",\"thinking\":\"" + words(rng, 2) +
                   "\",\"signature\":\"s\"},{\"type\":\"tool_use\",\"id\":\"t" + std::to_string(id) +
                   "\",\"name\":\"" + (rng() % 2 ? "Bash" : "Read") + "\",\"input\":" + input + "}]}}";
        }
        case 6: {
            const int id = tool_ids > 0 ? static_cast<int>(rng() % static_cast<std::uint64_t>(tool_ids)) : 0;
            return head(i, rng, "user") + "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\"," +
                   "\"tool_use_id\":\"t" + std::to_string(id) + "\",\"content\":\"" + words(rng, 4) +
                   "\",\"is_error\":" + (rng() % 2 ? "true" : "false") + "}]}}";
        }
        case 7:  // text blocks joined into one haystack
            return head(i, rng, "user") + "\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"" +
                   words(rng, 1) + "\"},{\"type\":\"text\",\"text\":\"" + words(rng, 1) + "\"}]}}";
        case 8: return head(i, rng, "system") + "\"content\":\"" + words(rng, 3) + "\",\"subtype\":\"informational\",\"level\":\"info\"}";
        case 9:
            if (rng() % 8 == 0) {
                // Longer than a read piece: gathered from several.
                std::string big(1'100'000 + rng() % 600'000, 'y');
                return head(i, rng, "user") + "\"message\":{\"role\":\"user\",\"content\":\"" + big + " " +
                       words(rng, 2) + "\"}}";
            }
            [[fallthrough]];
        default:
            return head(i, rng, "user") + "\"message\":{\"role\":\"user\",\"content\":\"" + words(rng, 2 + rng() % 6) +
                   "\"}}";
    }
}

std::vector<GrepPattern> random_patterns(std::mt19937_64& rng) {
    const char* const texts[] = {"needle", "caf\xc3\xa9", "STRASSE", "\xcf\x83\xce\xbf\xcf\x86",
                                 "kelvin", "a/b", "\"quoted\"", "git (status|diff) --\\w+",
                                 "ne+dle \\w+", "100", "tab\there", "feed", "[0-9]+\\.5", "plain words",
                                 "Bash", "\\bx\\b", "(?:needle|café)"};
    std::vector<GrepPattern> out;
    const std::size_t n = 1 + rng() % 3;
    for (std::size_t k = 0; k < n; ++k) {
        GrepPattern p;
        p.id = k + 1;
        p.text = texts[rng() % std::size(texts)];
        if (rng() % 4 == 0) p.max = 1 + rng() % 4;
        out.push_back(std::move(p));
    }
    return out;
}

// How a scan parses its lines: each itself, building every event; each itself, walking those
// no pattern can match (as a source scanned ahead on a thread of its own does); or read and
// parsed ahead on the pool.
enum class Parsing { built, walked, ahead };

struct Outcome {
    std::string status;
    std::vector<Shown> seen;
    ScanCounts counts;
    std::vector<std::uint64_t> pattern_counts;
    std::optional<ScanStopReason> stop;
    std::string checkpoints;
};

Outcome scan_outcome(const std::string& path, const std::vector<GrepPattern>& patterns, const GrepOptions& o,
                     const status::Limits& limits, const std::optional<fs::path>& state, bool index, Parsing parsing) {
    Outcome out;
    ScanBudget b(limits, status::kNoDeadline, nullptr);
    auto q = compile_grep_patterns(patterns, o, b, b.cancel);
    EXPECT_TRUE(q.ok()) << q.error().message;
    if (!q.ok()) return out;
    scan_index::CheckpointStore store;
    if (state) store.dir = state->string();
    store.producer = "test 1 0.0";
    if (index) store.lock_threshold = 0;
    Sink sink;
    GrepScanEnv env{&*q, state ? &store : nullptr, false, &sink};
    env.read_ahead = parsing == Parsing::ahead;
    if (parsing == Parsing::walked) {
        env.facts = event_facts_for(*q, false);
        env.index_facts = event_facts_for(*q, true);
    }
    auto r = run_grep_scan(env, b, path);
    out.status = r.ok() ? "ok " + std::to_string(static_cast<int>(r->status)) : r.error().message;
    out.seen = sink.seen;
    out.counts = b.counts;
    out.pattern_counts = q->counts;
    out.stop = b.stop_reason;
    if (state && fs::exists(store.dir)) {
        // The checkpoints and the index files, each run's own tokens in their names and in
        // the index layer aside.
        std::map<std::string, std::string> files;
        for (const auto& f : fs::recursive_directory_iterator(store.dir)) {
            if (!f.is_regular_file()) continue;
            std::ifstream in(f.path(), std::ios::binary);
            std::string bytes = rz::core::test::stream_bytes(in);
            const auto token = [](std::string_view) { return "G"; };
            if (f.path().extension() == ".json") bytes = rz::core::test::mask_hex_tokens(bytes, token);
            files[rz::core::test::mask_hex_tokens(fs::relative(f.path(), store.dir).string(), token)] += bytes;
        }
        for (const auto& [name, bytes] : files) out.checkpoints += name + "\n" + bytes + "\n";
    }
    return out;
}

void expect_same_outcome(const Outcome& want, const Outcome& got, int round) {
    EXPECT_EQ(want.status, got.status) << round;
    EXPECT_EQ(want.seen, got.seen) << round;
    EXPECT_EQ(want.pattern_counts, got.pattern_counts) << round;
    EXPECT_EQ(want.stop, got.stop) << round;
    for_each_scan_count(want.counts, [&, round](std::string_view name, std::uint64_t value) {
        std::uint64_t other = 0;
        for_each_scan_count(got.counts, [&](std::string_view n, std::uint64_t v) {
            if (n == name) other = v;
        });
        EXPECT_EQ(value, other) << round << " " << name;
    });
    EXPECT_EQ(want.checkpoints, got.checkpoints) << round;
}

TEST(ScanPipeline, ReadAheadAgreesWithThePlainScanOverRandomTranscripts) {
    std::mt19937_64 rng(4508);
    // How many rounds met hits, a stop of the budget and a line that stopped the source.
    int with_hits = 0, stopped = 0, failed = 0;
    for (int round = 0; round < 48; ++round) {
        TempDir d;
        std::string text;
        int tool_ids = 0;
        const int lines = 20 + static_cast<int>(rng() % 400);
        for (int i = 0; i < lines; ++i) text += random_line(i, rng, tool_ids) + "\n";
        if (rng() % 3 == 0) text += random_line(lines, rng, tool_ids);  // no line feed at the end
        const std::string path = (d.path / "t.jsonl").string();
        std::ofstream(path, std::ios::binary) << text;

        const auto patterns = random_patterns(rng);
        GrepOptions o;
        o.context = rng() % 3;
        o.ignore_case = rng() % 2 == 0;
        o.where = render::HaystackParts{rng() % 4 != 0, rng() % 2 == 0, rng() % 3 != 0};
        if (rng() % 6 == 0) o.kinds = {"user"};
        if (rng() % 6 == 0) o.tool = "Bash";
        status::Limits limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig};
        switch (rng() % 5) {
            case 0: limits.max_events = 5 + rng() % 200; break;
            case 1: limits.max_read_bytes = 1'000'000 + rng() % 4'000'000; break;
            case 2: limits.max_items = 1 + rng() % 5; break;
            default: break;
        }
        const bool saved = rng() % 2 == 0;
        const auto state = [&](const char* name) { return saved ? std::optional<fs::path>(d.path / name) : std::nullopt; };
        // Every other round indexes the source as it is read.
        const Outcome plain = scan_outcome(path, patterns, o, limits, state("plain"), round % 2 == 1, Parsing::built);
        const Outcome ahead = scan_outcome(path, patterns, o, limits, state("ahead"), round % 2 == 1, Parsing::ahead);
        expect_same_outcome(plain, ahead, round);
        with_hits += plain.pattern_counts != std::vector<std::uint64_t>(plain.pattern_counts.size(), 0) ? 1 : 0;
        stopped += plain.stop.has_value() ? 1 : 0;
        failed += plain.status.rfind("ok", 0) != 0 && !plain.stop ? 1 : 0;
        if (std::getenv("RZ_PIPELINE_SHOW")) std::printf("%d %s\n", round, plain.status.c_str());
    }
    EXPECT_GE(with_hits, 10);
    EXPECT_GE(stopped, 3);
    EXPECT_GE(failed, 3);
    std::printf("rounds with hits %d, budget stops %d, other failures %d\n", with_hits, stopped, failed);
}

// Queries under which most lines are walked (literal patterns, no context): a scan that walks
// the lines no pattern can match, on its own thread or read ahead on the pool, finds, counts,
// holds, stops and saves what the scan that builds every event does, under budgets that stop
// it inside a walked line's haystack too.
TEST(ScanPipeline, WalkedLinesScanAsBuiltOnes) {
    std::mt19937_64 rng(7321);
    const char* const texts[] = {"needle", "caf\xc3\xa9", "a/b", "\"quoted\"", "git (status|diff) --\\w+",
                                 "100", "feed", "plain words", "Bash", "STRASSE"};
    int with_hits = 0, stopped = 0;
    for (int round = 0; round < 32; ++round) {
        TempDir d;
        std::string text;
        int tool_ids = 0;
        const int lines = 20 + static_cast<int>(rng() % 300);
        for (int i = 0; i < lines; ++i) text += random_line(i, rng, tool_ids) + "\n";
        const std::string path = (d.path / "t.jsonl").string();
        std::ofstream(path, std::ios::binary) << text;
        std::vector<GrepPattern> patterns;
        for (std::size_t k = 0, n = 1 + rng() % 2; k < n; ++k)
            patterns.push_back(GrepPattern{k + 1, texts[rng() % std::size(texts)],
                                           rng() % 4 == 0 ? std::optional<std::uint64_t>(1 + rng() % 3) : std::nullopt});
        GrepOptions o;
        o.where = render::HaystackParts{rng() % 4 != 0, rng() % 2 == 0, rng() % 3 != 0};
        if (rng() % 6 == 0) o.kinds = {"assistant"};
        if (rng() % 6 == 0) o.tool = "Bash";
        status::Limits limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig};
        switch (rng() % 4) {
            case 0: limits.max_events = 5 + rng() % 200; break;
            case 1: limits.max_read_bytes = 20'000 + rng() % 200'000; break;
            default: break;
        }
        const bool index = round % 2 == 1;
        const Outcome built = scan_outcome(path, patterns, o, limits, d.path / "built", index, Parsing::built);
        for (Parsing p : {Parsing::walked, Parsing::ahead})
            expect_same_outcome(built, scan_outcome(path, patterns, o, limits, d.path / (p == Parsing::walked ? "walked" : "ahead"), index, p), round);
        with_hits += built.pattern_counts != std::vector<std::uint64_t>(built.pattern_counts.size(), 0) ? 1 : 0;
        stopped += built.stop.has_value() ? 1 : 0;
    }
    EXPECT_GE(with_hits, 10);
    EXPECT_GE(stopped, 5);
}

// Lines whose hit exists only in the decoded haystack (escapes, joined blocks, a tool's input
// serialised again), or only under case folding beyond ASCII, and lines that must not hit
// (an envelope key, a part left out): the scan that works out its candidates ahead on the
// pool finds exactly the hits, counters and stop of the scan that builds and matches every
// event itself, and the hits each case expects.
TEST(ScanPipeline, CandidatesWorkedOutAheadMissNoHitThatOnlyDecodingMakes) {
    const std::string head = R"({"type":"user","uuid":"u","sessionId":"s","timestamp":"2025-01-01T00:00:00Z",)";
    const std::string ahead_head =
        R"({"type":"assistant","uuid":"a","sessionId":"s","timestamp":"2025-01-01T00:00:00Z",)";
    const auto user = [&](std::string_view content) {
        return head + R"("message":{"role":"user","content":")" + std::string(content) + "\"}}";
    };
    const auto blocks = [&](std::string_view content) {
        return ahead_head + R"("message":{"role":"assistant","model":"m","content":[)" + std::string(content) + "]}}";
    };
    struct Case {
        const char* name;
        std::string line;
        std::string pattern;
        bool ignore_case = false;
        render::HaystackParts where{true, true, true};
        bool hit = false;
    };
    const std::vector<Case> cases = {
        {"\\u escape", user(R"(an \u0041BC here)"), "ABC", false, {true, true, true}, true},
        {"\\u escape of a space", user(R"(cargo\u0020test)"), "cargo test", false, {true, true, true}, true},
        {"\\n inside a string", user(R"(line\nfeed)"), "line\\nfeed", false, {true, true, true}, true},
        {"\\/ escape", user(R"(a\/b)"), "a/b", false, {true, true, true}, true},
        {"escaped quotes", user(R"(say \"quoted\")"), "\"quoted\"", false, {true, true, true}, true},
        {"surrogate pair", user(R"(\ud83d\ude00 smile)"), "\xf0\x9f\x98\x80 smile", false, {true, true, true}, true},
        {"text blocks joined", blocks(R"({"type":"text","text":"cargo"},{"type":"text","text":"test"})"),
         "cargo test", false, {true, true, true}, true},
        {"a key of the tool's input", blocks(R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})"),
         "\"command\":", false, {true, true, true}, true},
        {"the tool's name before its input",
         blocks(R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})"), "Bash \\{", false,
         {true, true, true}, true},
        {"an input number written again", blocks(R"({"type":"tool_use","id":"t1","name":"Bash","input":{"n":1e2}})"),
         "\"n\":100", false, {true, true, true}, true},
        {"the input outside the parts", blocks(R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})"),
         "command", false, {true, true, false}, false},
        {"an envelope key", user("plain words"), "sessionId", false, {true, true, true}, false},
        {"an envelope value", user("plain words"), "2025-01-01", false, {true, true, true}, false},
        {"ASCII case", user("NEEDLE"), "needle", true, {true, true, true}, true},
        {"ASCII case, not folded", user("NEEDLE"), "needle", false, {true, true, true}, false},
        {"non-ASCII case", user("CAF\xc3\x89"), "caf\xc3\xa9", true, {true, true, true}, true},
        {"escaped non-ASCII case", user(R"(CAF\u00c9)"), "caf\xc3\xa9", true, {true, true, true}, true},
        {"the Kelvin sign", user("\xe2\x84\xaa" "elvin"), "kelvin", true, {true, true, true}, true},
        {"the Kelvin sign escaped", user(R"(\u212aelvin)"), "KELVIN", true, {true, true, true}, true},
    };
    for (const Case& c : cases) {
        TempDir d;
        const std::string path = (d.path / "t.jsonl").string();
        // The case's line among lines that hold nothing of the pattern, so that most events are
        // not candidates.
        std::ofstream(path, std::ios::binary) << user("first") << "\n" << c.line << "\n" << user("last") << "\n";
        GrepOptions o;
        o.ignore_case = c.ignore_case;
        o.where = c.where;
        std::vector<std::pair<std::vector<Shown>, std::vector<std::uint64_t>>> got;
        std::vector<ScanCounts> counts;
        for (bool ahead : {false, true}) {
            status::Limits limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig};
            ScanBudget b(limits, status::kNoDeadline, nullptr);
            auto q = compile_grep_patterns({GrepPattern{1, c.pattern, std::nullopt}}, o, b, b.cancel);
            ASSERT_TRUE(q.ok()) << c.name << ": " << q.error().message;
            Sink sink;
            GrepScanEnv env{&*q, nullptr, false, &sink};
            env.read_ahead = ahead;
            auto r = run_grep_scan(env, b, path);
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
            got.emplace_back(sink.seen, q->counts);
            counts.push_back(b.counts);
        }
        EXPECT_EQ(got[0], got[1]) << c.name;
        for_each_scan_count(counts[0], [&](std::string_view name, std::uint64_t value) {
            for_each_scan_count(counts[1], [&](std::string_view n, std::uint64_t v) {
                if (n == name) {
                    EXPECT_EQ(value, v) << c.name << " " << name;
                }
            });
        });
        const std::vector<Shown> expected =
            c.hit ? std::vector<Shown>{{1, {1}, true, true}} : std::vector<Shown>{};
        EXPECT_EQ(got[1].first, expected) << c.name;
    }
}

// User lines `from` to `to`, every seventh holding "needle".
std::string needle_lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i)
        text += "{\"type\":\"user\",\"uuid\":\"u" + std::to_string(i) +
                "\",\"sessionId\":\"s\",\"timestamp\":\"2025-01-01T00:00:00Z\",\"message\":{\"role\":\"user\","
                "\"content\":\"" + (i % 7 == 0 ? "needle " : "hay ") + std::to_string(i) + "\"}}\n";
    return text;
}

// A state directory whose writes fail (a full disk) is given up for the rest of the run, and
// the scan is not: every hit is found, the first failure is kept with its path and error,
// and nothing more is written, not even once the disk has room again.
TEST(ScanPipeline, AFailedStateWriteGivesUpTheStateAndNotTheScan) {
    struct Injected {
        Injected() { scan_index::inject_index_write_error(ENOSPC); }
        ~Injected() { scan_index::inject_index_write_error(0); }
    };
    for (const bool index : {false, true}) {
        TempDir d;
        const std::string text = needle_lines(0, 3000);
        const std::string first = (d.path / "a.jsonl").string(), second = (d.path / "b.jsonl").string();
        std::ofstream(first, std::ios::binary) << text;
        std::ofstream(second, std::ios::binary) << text;
        GrepPattern needle;
        needle.id = 1;
        needle.text = "needle";
        const status::Limits limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig};
        // Without any state: what every scan must find.
        const Outcome want = scan_outcome(first, {needle}, GrepOptions{}, limits, std::nullopt, false, Parsing::built);
        ASSERT_EQ(want.pattern_counts, std::vector<std::uint64_t>{429});

        ScanBudget b(limits, status::kNoDeadline, nullptr);
        auto q = compile_grep_patterns({needle}, GrepOptions{}, b, b.cancel);
        ASSERT_TRUE(q.ok());
        scan_index::CheckpointStore store;
        store.dir = (d.path / "state").string();
        store.producer = "test 1 0.0";
        if (index) store.lock_threshold = 0;
        Sink sink;
        GrepScanEnv env{&*q, &store, false, &sink};
        {
            Injected full;
            auto r = run_grep_scan(env, b, first);
            ASSERT_TRUE(r.ok()) << r.error().message << " " << index;
        }
        EXPECT_EQ(sink.seen, want.seen) << index;
        auto failure = store.write_failure->first();
        ASSERT_TRUE(failure) << index;
        EXPECT_EQ(failure->second.code, ENOSPC);
        const std::string where = failure->first;
        EXPECT_EQ(where.rfind(store.dir + "/", 0), 0u) << where;
        EXPECT_TRUE(where.ends_with(index ? ".idx" : ".json")) << where;
        // The disk has room again; the run writes nothing more all the same.
        sink.seen.clear();
        auto r = run_grep_scan(env, b, second);
        ASSERT_TRUE(r.ok()) << r.error().message;
        EXPECT_EQ(q->counts, std::vector<std::uint64_t>{2 * 429});
        // No checkpoint, and no file of the index begun before the failure.
        std::vector<std::string> files;
        for (const auto& f : fs::recursive_directory_iterator(store.dir)) {
            const std::string name = f.path().filename().string();
            if (name.ends_with(".json") || name.starts_with("seg-") || name.starts_with("proj-") ||
                name.starts_with("events-"))
                files.push_back(name);
        }
        EXPECT_EQ(files, std::vector<std::string>{}) << index;
    }
}

// Every regular file under `dir` by its relative path, with its size and a digest of its bytes.
std::map<std::string, std::pair<std::uint64_t, std::size_t>> files_under(const fs::path& dir) {
    std::map<std::string, std::pair<std::uint64_t, std::size_t>> out;
    for (const auto& f : fs::recursive_directory_iterator(dir)) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        const std::string bytes = rz::core::test::stream_bytes(in);
        out[fs::relative(f.path(), dir).string()] = {bytes.size(), std::hash<std::string>{}(bytes)};
    }
    return out;
}

// A file system that fills up: while it lasts, every write of this process into a file past
// `bytes` fails with EFBIG (its signal ignored), as on a full disk.
struct FileSizeLimit {
    ::rlimit old{};
    struct ::sigaction old_action{};
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old);
        struct ::sigaction ignore{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &old_action);
        const ::rlimit limit{bytes, old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::sigaction(SIGXFSZ, &old_action, nullptr);
    }
};

// An index write that fails (the writing thread refused, or the disk full part way) costs no
// hit and is reported with the step and the system's error; and it leaves in the state only
// what a stored checkpoint names: no index directory where none does, and where an index is
// being extended, its checkpoint and every file it names as they were, the segment files and
// the bytes the failed run added gone.
TEST(ScanPipeline, AFailedIndexWriteLeavesOnlyWhatAStoredCheckpointNames) {
    struct Case {
        const char* name;
        bool refuse_thread;
        bool extend;
        int error;
        std::string_view reason;
    };
    const Case cases[] = {
        {"refused thread", true, false, EAGAIN, scan_index::kIndexThreadRefusedMessage},
        {"full disk, fresh index", false, false, EFBIG, "index file write failed"},
        {"full disk, extended index", false, true, EFBIG, "index file write failed"},
    };
    constexpr int kFirst = 3'000;
    constexpr int kAll = 33'000;  // the extension seals more than a segment's 64 blocks
    GrepPattern needle;
    needle.id = 1;
    needle.text = "needle";
    const status::Limits limits{kBig, kBig, kBig, kBig, kBig, kBig, kBig};
    for (const Case& c : cases) {
        TempDir d;
        const std::string path = (d.path / "a.jsonl").string();
        scan_index::CheckpointStore store;
        store.dir = (d.path / "state").string();
        store.producer = "test 1 0.0";
        store.lock_threshold = 0;
        const auto scan = [&](ScanBudget& b, GrepQuery& q) {
            Sink sink;
            GrepScanEnv env{&q, &store, false, &sink};
            auto r = run_grep_scan(env, b, path);
            EXPECT_TRUE(r.ok()) << r.error().message << " " << c.name;
        };
        std::map<std::string, std::pair<std::uint64_t, std::size_t>> kept;
        std::uint64_t proj = 0;
        if (c.extend) {
            std::ofstream(path, std::ios::binary) << needle_lines(0, kFirst);
            ScanBudget b(limits, status::kNoDeadline, nullptr);
            auto q = compile_grep_patterns({needle}, GrepOptions{}, b, b.cancel);
            ASSERT_TRUE(q.ok());
            scan(b, *q);
            ASSERT_FALSE(store.write_failure->failed()) << c.name;
            kept = files_under(store.dir);
            for (const auto& [name, file] : kept)
                if (name.find("/proj-") != std::string::npos) proj = file.first;
            ASSERT_NE(proj, 0u) << c.name;
            std::ofstream(path, std::ios::binary | std::ios::app) << needle_lines(kFirst, kAll);
        } else {
            std::ofstream(path, std::ios::binary) << needle_lines(0, kAll);
        }
        const Outcome want = scan_outcome(path, {needle}, GrepOptions{}, limits, std::nullopt, false, Parsing::built);

        ScanBudget b(limits, status::kNoDeadline, nullptr);
        auto q = compile_grep_patterns({needle}, GrepOptions{}, b, b.cancel);
        ASSERT_TRUE(q.ok());
        {
            struct Refused {
                bool on;
                explicit Refused(bool refuse) : on(refuse) {
                    if (on) scan_index::inject_index_thread_refusal(EAGAIN);
                }
                ~Refused() {
                    if (on) scan_index::inject_index_thread_refusal(0);
                }
            } refused(c.refuse_thread);
            // Room for the extension's first full segment and more, not for all it adds.
            std::optional<FileSizeLimit> full;
            if (!c.refuse_thread) full.emplace(c.extend ? proj * kAll / kFirst * 3 / 4 : 65'536);
            scan(b, *q);
        }
        EXPECT_EQ(q->counts, want.pattern_counts) << c.name;
        const auto failure = store.write_failure->first();
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(failure->second.code, c.error) << c.name;
        EXPECT_EQ(failure->second.reason, c.reason) << c.name;
        EXPECT_TRUE(failure->first.ends_with(".idx")) << failure->first;
        if (c.extend) {
            EXPECT_EQ(files_under(store.dir), kept) << c.name;
        } else {
            std::vector<std::string> left;
            for (const auto& f : fs::directory_iterator(store.dir))
                if (f.path().filename() != "locks") left.push_back(f.path().filename().string());
            EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
        }
    }
}

}  // namespace
}  // namespace scan_pipeline_test
}  // namespace rz::core::scan
