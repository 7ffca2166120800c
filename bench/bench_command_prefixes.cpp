// Throughput of command_prefixes_of_text over generated, realistic Bash tool-call
// commands, on one thread and on all cores. Prints figures; asserts nothing.
// Usage: bench_command_prefixes [--count N] [--seed S]
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/shell/parser.hpp"

namespace {

using rz::core::shell::command_prefixes_of_text;

// One path holds spaces, which makes expand quote it, and one holds bytes outside ASCII, so the
// parser meets both.
const char* const kPaths[] = {"src/main.rs", "tests/test_api.py", "README.md", "core/parse/entry.cpp",
                              "docs/guide with spaces.md", "./build", "/tmp/out.log", "pkg/\xc3\xa9t\xc3\xa9.go"};
const char* const kMessages[] = {"fix: handle empty input", "Add retry to the uploader", "wip",
                                 "bump deps; regenerate lock file", "it's done"};
// Only the exact marks {p}, {d} and {m} are replaced; other braces, as in the docker format or the
// Python dictionary, pass through unchanged. Templates are picked modulo the table's size, so
// adding or removing one changes the commands a given seed produces.
const char* const kTemplates[] = {
    "git status",
    "git diff --stat HEAD~1 -- {p}",
    "git add {p} && git commit -m \"{m}\"",
    "git log --oneline -n 20 | head -5",
    "cd {d} && npm test -- --runInBand",
    "npm run build 2>&1 | tail -40",
    "python3 -m pytest -q {p} -k 'not slow'",
    "uv run ruff check . --fix",
    "cargo test --all-features 2>&1 | grep -E '^(test|error)'",
    "ls -la {d}",
    "cat {p} | wc -l",
    "rg -n \"TODO|FIXME\" --glob '*.py' {d}",
    "find {d} -name '*.cpp' -newer {p} -print0 | xargs -0 -n 50 clang-format -i",
    "sudo -u root env FOO=1 nice -n 5 make -j8",
    "timeout 300 ./scripts/bootstrap --ci",
    "bash -c 'cd {d} && ./configure && make'",
    "for f in $(ls {d}); do echo \"$f\"; wc -c \"$f\"; done",
    "if [ -f {p} ]; then echo exists; else touch {p}; fi",
    "docker compose up -d && docker ps --format '{{.Names}}'",
    "kubectl get pods -n default -o wide",
    "export PATH=\"$HOME/.local/bin:$PATH\"; which python3",
    "mkdir -p {d}/out && cp {p} {d}/out/",
    "echo \"$(date -u +%Y-%m-%dT%H:%M:%SZ) {m}\" >> /tmp/log.txt",
    "cat > {p} <<'EOF'\nline one $(not a command)\nline two\nEOF",
    "grep -rn \"pattern\" . | sort | uniq -c | sort -rn | head",
    "gh pr create --title \"{m}\" --body-file /tmp/body.md",
    "eval \"$(ssh-agent -s)\" && ssh-add ~/.ssh/id_ed25519",
    "python3 - <<'PY'\nimport json, sys\nprint(json.dumps({'a': 1}))\nPY",
};

// Copies the template a character at a time and draws a fresh value for each mark, so a template
// that names {p} twice may get two different paths. The caller's generator moves on by one draw a
// mark.
std::string expand(const std::string& tmpl, std::mt19937_64& rng) {
    std::string out;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        // Near the end of the template compare looks at no more than the characters left, so no
        // bounds check is needed.
        if (tmpl.compare(i, 3, "{p}") == 0) {
            std::string p = kPaths[rng() % std::size(kPaths)];
            // A path with a space is put in single quotes to stay one shell word: "cat {p} | wc
            // -l" may become "cat 'docs/guide with spaces.md' | wc -l".
            out += p.find(' ') != std::string::npos ? "'" + p + "'" : p;
            // Two here and one from the loop's own step skip the three characters of the mark.
            i += 2;
        } else if (tmpl.compare(i, 3, "{d}") == 0) {
            out += rng() % 2 ? "src" : "/work/repo/pkg";
            i += 2;
        } else if (tmpl.compare(i, 3, "{m}") == 0) {
            std::string m = kMessages[rng() % std::size(kMessages)];
            for (char c : m) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
            i += 2;
        } else {
            out += tmpl[i];
        }
    }
    return out;
}

// One generator, seeded once, makes every choice, so the same count and seed give the same lines,
// and a larger count only adds lines after them. Taking remainders of the raw draws avoids the
// library's distributions, whose results may differ between implementations.
std::vector<std::string> generate(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> lines;
    lines.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string line = expand(kTemplates[rng() % std::size(kTemplates)], rng);
        // Agents often chain a few steps in one call.
        int extra = static_cast<int>(rng() % 8);
        // Of the eight values, 0 to 4 leave a single template, 5 and 6 add a second, and 7 adds a
        // second and a third, so a line holds one and a half templates on average.
        if (extra >= 5) line += " && " + expand(kTemplates[rng() % std::size(kTemplates)], rng);
        if (extra == 7) line += "; " + expand(kTemplates[rng() % std::size(kTemplates)], rng);
        lines.push_back(std::move(line));
    }
    return lines;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 100000;
    std::uint64_t seed = 42;
    for (int i = 1; i < argc; ++i) {
        // A flag given last, without its value, fails this test and ends at the usage message.
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
            count = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--count N] [--seed S]\n", argv[0]);
            return 2;
        }
    }
    std::vector<std::string> lines = generate(count, seed);
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();

    // One slot a line: each task writes only the slots of its own range, so the threads share no
    // counter and need no lock.
    std::vector<std::size_t> found(lines.size());
    // Times one pass over all the lines with at most the given number of threads, the calling one
    // included, prints its row and returns its seconds for the speedup.
    auto run = [&](int threads) {
        oneapi::tbb::task_arena arena(threads);
        auto t0 = std::chrono::steady_clock::now();
        arena.execute([&] {
            // A range is split only while it holds more than 256 lines, which keeps the cost of
            // handing out work small beside the parsing.
            oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, lines.size(), 256),
                                      [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                          for (std::size_t i = r.begin(); i != r.end(); ++i)
                                              found[i] = command_prefixes_of_text(lines[i]).size();
                                      });
        });
        double s = seconds_since(t0);
        // Added up after the clock stops. The total should be the same in every row, since the
        // thread count does not change the lines parsed.
        std::size_t prefixes = 0;
        for (std::size_t f : found) prefixes += f;
        std::printf("threads=%-3d lines=%zu bytes=%zu prefixes=%zu time=%.3fs  %.0f lines/s  %.1f MB/s\n", threads,
                    lines.size(), bytes, prefixes, s, static_cast<double>(lines.size()) / s,
                    static_cast<double>(bytes) / s / 1e6);
        return s;
    };
    run(1);  // warm-up: first use of the once-only state, page faults
    double one = run(1);
    int cores = oneapi::tbb::info::default_concurrency();
    double all = run(cores);
    // With 2.0 s on one thread and 0.25 s on all cores this prints 8.00x.
    std::printf("speedup on %d cores: %.2fx\n", cores, one / all);
    return 0;
}
