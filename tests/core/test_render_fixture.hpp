// Transcript builders for the rendering and query tests: JSONL lines of the agent's own
// shape, parsed by the real reader, and a Python interpreter for outside oracles.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <filesystem>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/model/entry.hpp"
#include "core/parse/driver.hpp"
#include "core/support/json_writer.hpp"
#include "core/value/value.hpp"
#include "json_fixture.hpp"

namespace rz::core::test {

inline std::string js(const std::string& s) {
    std::string out;
    value::append_json_string(s, out);
    return out;
}

// A line with an envelope; `extra` continues the object (begins with a comma).
inline std::string line(const std::string& type, const std::string& ts, const std::string& extra,
                        const std::string& uuid = "") {
    static int counter = 0;
    const std::string id = uuid.empty() ? "u" + std::to_string(++counter) : uuid;
    return R"({"type":")" + type + R"(","uuid":")" + id + R"(","sessionId":"sess-1234567890","timestamp":")" + ts +
           "\"" + extra + "}";
}
inline std::string user_text(const std::string& text, const std::string& ts = "2025-01-01T00:00:00Z",
                             const std::string& extra = "") {
    return line("user", ts, extra + R"(,"message":{"role":"user","content":)" + js(text) + "}");
}
inline std::string user_blocks(const std::string& blocks, const std::string& ts = "2025-01-01T00:00:00Z",
                               const std::string& extra = "") {
    return line("user", ts, extra + R"(,"message":{"role":"user","content":[)" + blocks + "]}");
}
inline std::string assistant(const std::string& blocks, const std::string& ts = "2025-01-01T00:00:00Z",
                             const std::string& extra = "") {
    return line("assistant", ts, extra + R"(,"message":{"model":"m","content":[)" + blocks + "]}");
}
inline std::string text_block(const std::string& t) { return R"({"type":"text","text":)" + js(t) + "}"; }
inline std::string thinking_block(const std::string& t) {
    return R"({"type":"thinking","thinking":)" + js(t) + "}";
}
inline std::string use_block(const std::string& id, const std::string& name, const std::string& input = "{}") {
    return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input + "}";
}
inline std::string result_block(const std::string& id, const std::string& content = "ok", bool is_error = false,
                                const std::string& extra = "") {
    return R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":)" + js(content) +
           (is_error ? R"(,"is_error":true)" : "") + extra + "}";
}

inline std::vector<model::TranscriptEvent> events_of(const std::vector<std::string>& lines) {
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\n";
    auto r = parse::parse_transcript_bytes(bytes);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(r.value().events) : std::vector<model::TranscriptEvent>{};
}

inline model::TranscriptEvent event_of(const std::string& l) {
    auto events = events_of({l});
    EXPECT_EQ(events.size(), 1u) << l;
    return events.empty() ? model::TranscriptEvent{} : std::move(events[0]);
}

// Random values of every kind the reader makes, with awkward strings.
inline value::Value random_value(std::mt19937_64& rng, int depth) {
    static const char32_t kChars[] = {'a', '\'', '"', '\\', '\t', '\n', '\r', 0x01, 0x1f, 0x7f, 0x85, 0xa0, 0xad,
                                      0xe9, 0x1680, 0x200b, 0x2028, 0x202e, 0x2061, 0x3000, 0xfeff, 0xe000, 0x1F600, ' '};
    switch (rng() % (depth > 2 ? 5 : 7)) {
        case 0: return value::Value();
        case 1: return value::Value::boolean(rng() % 2);
        case 2: return value::Value::from_i64(static_cast<std::int64_t>(rng()));
        case 3: {
            double d;
            do d = std::bit_cast<double>(rng()); while (!std::isfinite(d));
            return value::Value::from_f64(d);
        }
        case 4: {
            std::string s;
            for (int n = rng() % 6; n > 0; --n) {
                char buf[4];
                s.append(buf, support::encode_utf8(kChars[rng() % std::size(kChars)], buf));
            }
            return value::Value::string(s);
        }
        case 5: {
            std::vector<value::Value> items;
            for (int n = rng() % 4; n > 0; --n) items.push_back(random_value(rng, depth + 1));
            return value::Value::array(std::move(items));
        }
        default: {
            std::vector<value::Member> members;
            for (int n = rng() % 4; n > 0; --n)
                members.emplace_back(std::string(1, static_cast<char>('a' + rng() % 3)), random_value(rng, depth + 1));
            return value::Value::object(std::move(members));
        }
    }
}

// The shared interpreter of the source tree; none when it is not there.
inline std::optional<std::string> python_path() {
    const auto root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    const auto py = root / ".venv" / "bin" / "python";
    if (!std::filesystem::exists(py)) return std::nullopt;
    return py.string();
}

// Runs a Python program with `input` on its standard input; its standard output, or
// none when the interpreter is missing or the program fails.
inline std::optional<std::string> run_python(const std::string& program, const std::string& input) {
    const auto py = python_path();
    if (!py) return std::nullopt;
    const auto dir = std::filesystem::temp_directory_path();
    const auto script = dir / ("rz_oracle_" + std::to_string(::getpid()) + ".py");
    const auto data = dir / ("rz_oracle_" + std::to_string(::getpid()) + ".in");
    {
        std::FILE* f = std::fopen(script.c_str(), "wb");
        std::fwrite(program.data(), 1, program.size(), f);
        std::fclose(f);
        f = std::fopen(data.c_str(), "wb");
        std::fwrite(input.data(), 1, input.size(), f);
        std::fclose(f);
    }
    const std::string cmd = *py + " " + script.string() + " < " + data.string();
    std::FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    std::filesystem::remove(script);
    std::filesystem::remove(data);
    if (status != 0) return std::nullopt;
    return out;
}

}  // namespace rz::core::test
