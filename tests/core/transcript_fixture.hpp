// Test fixture: small handmade transcripts. Builders of JSONL entries (users, assistants,
// attachments, queue operations, tool uses and results) at chosen times, and their parse.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/support/timestamp.hpp"

namespace rz::core::test {

// Builds session files as text and parses them. Block builders such as text, use and result give
// content blocks, entry builders wrap those in an envelope at a chosen time, and join puts the
// entries on lines for parsed to read. Message texts are escaped through js, while ids, names,
// tool inputs and `extra` go in as they are and must already be valid in JSON.
inline std::string js(const std::string& s) {
    std::string out = "\"";
    // The byte must be unsigned: where char is signed, bytes of UTF-8 text from 0x80 up would be
    // negative and be escaped as control characters.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// 2025-01-01 at hh:mm:ss plus milliseconds, UTC.
inline std::string at(int h, int m, int s = 0, int ms = 0) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2025-01-01T%02d:%02d:%02d.%03dZ", h, m, s, ms);
    return buf;
}
// sec(90) is 00:01:30. The hour is fixed at 0, so s must stay below 3600.
inline std::string sec(int s, int ms = 0) { return at(0, s / 60, s % 60, ms); }

// Leaves the object open: the caller adds its own fields and the closing brace. `extra` must begin
// with a comma. The counter is shared by all entry builders, so uuids differ within a run, but
// their numbers depend on what was built before.
inline std::string envelope(const std::string& type, const std::string& ts, const std::string& extra) {
    static int counter = 0;
    return "{\"type\":\"" + type + "\",\"uuid\":\"u" + std::to_string(++counter) +
           "\",\"sessionId\":\"s\",\"timestamp\":\"" + ts + "\"" + extra;
}
inline std::string user(const std::string& text, const std::string& ts = sec(0), const std::string& extra = "") {
    return envelope("user", ts, extra) + ",\"message\":{\"role\":\"user\",\"content\":" + js(text) + "}}";
}
inline std::string user_blocks(const std::string& blocks, const std::string& ts = sec(0), const std::string& extra = "") {
    return envelope("user", ts, extra) + ",\"message\":{\"role\":\"user\",\"content\":[" + blocks + "]}}";
}
inline std::string assistant(const std::string& blocks, const std::string& ts = sec(0), const std::string& extra = "") {
    return envelope("assistant", ts, extra) + ",\"message\":{\"model\":\"m\",\"content\":[" + blocks + "]}}";
}
inline std::string queued_command(const std::string& prompt, const std::string& ts = sec(0)) {
    return envelope("attachment", ts, "") + ",\"attachment\":{\"type\":\"queued_command\",\"prompt\":" + js(prompt) +
           "}}";
}
// No content leaves the key out, whereas an empty string still writes it with an empty value.
inline std::string queue_op(const std::string& op, const std::optional<std::string>& content = std::nullopt) {
    std::string out = "{\"type\":\"queue-operation\",\"operation\":\"" + op + "\"";
    if (content) out += ",\"content\":" + js(*content);
    return out + "}";
}
inline const std::string kMode = R"({"type":"mode","sessionId":"s","mode":"plan"})";
inline const std::string kOther = R"({"type":"custom-title","title":"t"})";

inline std::string text(const std::string& t) { return R"({"type":"text","text":)" + js(t) + "}"; }
inline std::string use(const std::string& id, const std::string& name, const std::string& input = "{}") {
    return R"({"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input + "}";
}
inline std::string result(const std::string& id, const std::string& content = "ok", bool is_error = false) {
    return R"({"type":"tool_result","tool_use_id":")" + id + R"(","content":)" + js(content) +
           (is_error ? R"(,"is_error":true)" : "") + "}";
}
inline std::string tag(const std::string& id) { return "<tool-use-id>" + id + "</tool-use-id>"; }

// The last line gets its line feed too.
inline std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// A failed parse is recorded by EXPECT, as ASSERT cannot be used in a function that returns a
// value; the caller then goes on with an empty transcript.
inline parse::ParsedTranscript parsed(const std::vector<std::string>& lines) {
    auto r = parse::parse_transcript_bytes(join(lines));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? std::move(r).value() : parse::ParsedTranscript{};
}

inline support::Timestamp stamp(const std::string& text) {
    auto r = support::parse_rfc3339_strict(text);
    EXPECT_TRUE(r.ok()) << text;
    return r.ok() ? r.value() : support::Timestamp{};
}

// A one-entry session file at `path` (its folders made), whose user entry names `session_id`.
inline void write_session(const std::filesystem::path& path, const std::string& session_id) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << R"({"type":"user","uuid":"u0","sessionId":")" << session_id
        << R"(","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hello there"}})" << "\n";
}

}  // namespace rz::core::test
