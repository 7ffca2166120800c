// Benchmark: parse_json_value over generated transcript-like JSONL lines, beside
// simdjson's own DOM parse of the same lines. Prints figures; asserts nothing.
// Flags: --lines N (default 20000), --seed S (default 1).
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/value.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The views in lines point into bytes, so bytes must not be changed once they exist. A copied
// Corpus would hold views into the buffer of the one it was copied from.
struct Corpus {
    std::string bytes;                 // lines joined by '\n', padded at the end
    std::vector<std::string_view> lines;
};

// Appends random words until at least n bytes are there, so the result can overshoot: the longest
// word has 11 bytes plus its space, giving at most n + 11, which the n + 16 reserved covers. An n
// of 0 gives an empty string.
std::string random_text(std::mt19937_64& rng, std::size_t n) {
    // The words are already JSON-escaped: "\\n" is a backslash and an n, two characters. Callers
    // paste the text between quotes as it is, so a word with a bare quote or a lone backslash
    // would break the line. The braces are there as string content that must not count as
    // structure.
    static constexpr std::string_view kWords[] = {
        "the", "file", "function", "returns", "error", "value", "line", "test", "build", "é",
        "config", "\\n", "\\\"quoted\\\"", "path/to/src", "0x1f", "ok", "λ", "\\t", "{", "}"};
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += kWords[rng() % std::size(kWords)];
        s.push_back(' ');
    }
    return s;
}

std::string uuid(std::mt19937_64& rng) {
    char buf[40];
    // 32 hex digits and 4 dashes make 36 characters, which fit buf with the terminator. The cast
    // and the masks keep each group at its fixed width.
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", unsigned(rng()), unsigned(rng() & 0xffff),
                  unsigned(rng() & 0xffff), unsigned(rng() & 0xffff),
                  static_cast<unsigned long long>(rng() & 0xffffffffffffULL));
    return buf;
}

// Heavy-tailed sizes: most lines small, a few tool results of megabytes.
std::size_t text_size(std::mt19937_64& rng) {
    // The bands give 20 to 219 bytes (60%), 200 to 4199 (30%), 4000 to 63999 (9.5%) and 500000 to
    // 3499999 (0.5%). The mean is near 14,000 bytes, about 10,000 of them from the last band, so a
    // few huge texts dominate the throughput.
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    if (u < 0.6) return 20 + rng() % 200;
    if (u < 0.9) return 200 + rng() % 4000;
    if (u < 0.995) return 4000 + rng() % 60000;
    return 500000 + rng() % 3000000;
}

// Leaves the outer object open after the timestamp: the caller adds further fields, each led by a
// comma, and the closing brace.
std::string envelope(std::mt19937_64& rng, const char* type) {
    std::string s = "{\"parentUuid\":\"" + uuid(rng) + "\",\"isSidechain\":false,\"userType\":\"external\","
                    "\"cwd\":\"/home/user/project\",\"sessionId\":\"" + uuid(rng) +
                    "\",\"version\":\"1.0.42\",\"gitBranch\":\"main\",\"type\":\"" + type +
                    "\",\"uuid\":\"" + uuid(rng) + "\",\"timestamp\":\"2025-06-01T12:34:56.789Z\"";
    return s;
}

std::string make_line(std::mt19937_64& rng) {
    switch (rng() % 4) {
        case 0:
            return envelope(rng, "user") + ",\"message\":{\"role\":\"user\",\"content\":\"" +
                   random_text(rng, text_size(rng)) + "\"}}";
        case 1:
            return envelope(rng, "assistant") +
                   ",\"message\":{\"id\":\"msg_01\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"m-1\","
                   "\"content\":[{\"type\":\"text\",\"text\":\"" + random_text(rng, text_size(rng) / 2) +
                   "\"},{\"type\":\"tool_use\",\"id\":\"toolu_01\",\"name\":\"Bash\",\"input\":{\"command\":\"ls -la "
                   "src\",\"description\":\"List files\",\"timeout\":120000}}],\"stop_reason\":null,"
                   "\"usage\":{\"input_tokens\":" + std::to_string(rng() % 100000) +
                   ",\"cache_creation_input_tokens\":1234,\"cache_read_input_tokens\":56789,\"output_tokens\":" +
                   std::to_string(rng() % 4000) + ",\"service_tier\":\"standard\"}},\"requestId\":\"req_01\"}";
        case 2:
            return envelope(rng, "user") +
                   ",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_01\",\"type\":\"tool_result\","
                   "\"content\":\"" + random_text(rng, text_size(rng)) + "\",\"is_error\":false}]},"
                   "\"toolUseResult\":{\"stdout\":\"" + random_text(rng, text_size(rng) / 4) +
                   "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}}";
        // The ".5" after the integer makes durationMs a fraction, the one number in the four
        // shapes that isn't an integer.
        default:
            return envelope(rng, "system") + ",\"subtype\":\"informational\",\"content\":\"" +
                   random_text(rng, 40) + "\",\"level\":\"info\",\"isMeta\":false,\"durationMs\":" +
                   std::to_string(rng() % 10000) + ".5}";
    }
}

Corpus make_corpus(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Corpus c;
    // Views are made only after the last append, since growing bytes may move its buffer; until
    // then the end offsets stand in for them.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < n; ++i) {
        c.bytes += make_line(rng);
        ends.push_back(c.bytes.size());
        c.bytes.push_back('\n');
    }
    // simdjson may read up to SIMDJSON_PADDING bytes past a document. Inner lines have the
    // following lines behind them; the last one needs these spaces.
    c.bytes.append(simdjson::SIMDJSON_PADDING, ' ');
    std::size_t start = 0;
    for (std::size_t e : ends) {
        // Lines of 10 and 5 bytes have ends 10 and 16, so the views cover 0 to 10 and 11 to 16,
        // with the newline left out.
        c.lines.emplace_back(c.bytes.data() + start, e - start);
        start = e + 1;
    }
    return c;
}

template <class F>
double best_seconds(int runs, F&& f) {
    // The minimum is kept because outside load can only lengthen a run. The huge start value loses
    // to the first measured time.
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t lines = 20000;
    std::uint64_t seed = 1;
    // Flags are read in pairs: an unknown flag is skipped with its value, and a last flag without
    // a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--lines") == 0) lines = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--seed") == 0) seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
    Corpus corpus = make_corpus(lines, seed);
    std::size_t total = 0;
    for (auto l : corpus.lines) total += l.size();
    std::printf("corpus: %zu lines, %.1f MB, largest line %.2f MB\n", corpus.lines.size(), total / 1e6,
                std::max_element(corpus.lines.begin(), corpus.lines.end(),
                                 [](auto a, auto b) { return a.size() < b.size(); })->size() / 1e6);

    std::size_t ours_ok = 0;
    double ours = best_seconds(3, [&] {
        // Reset in each run, so the printed count is that of one pass and not of three.
        ours_ok = 0;
        for (auto l : corpus.lines) ours_ok += rz::core::value::parse_json_value(l).has_value();
    });

    // One parser serves all the lines, so its buffers are reused from parse to parse.
    simdjson::dom::parser parser;
    std::size_t ref_ok = 0;
    double ref = best_seconds(3, [&] {
        ref_ok = 0;
        for (auto l : corpus.lines) {
            simdjson::dom::element e;
            // The error code is zero on success, hence the negation. Passing false stops simdjson
            // from copying the line to a padded buffer, which relies on the padding from
            // make_corpus.
            ref_ok += !parser.parse(l.data(), l.size(), false).get(e);
        }
    });

    std::printf("parse_json_value:    %8.1f MB/s  (%zu objects)\n", total / 1e6 / ours, ours_ok);
    std::printf("simdjson dom::parse: %8.1f MB/s  (%zu documents, %s)\n", total / 1e6 / ref, ref_ok,
                simdjson::get_active_implementation()->name().c_str());
    // Both are times, so the quotient is our speed relative to simdjson: if ours takes twice as
    // long, it prints 0.50.
    std::printf("ratio: %.2f of simdjson\n", ref / ours);
    return 0;
}
