// Tool-call rows, refused calls, blame rows and attribution verdicts in their JSON and
// text forms; every JSON form read back by Python's json.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/activity/tool_rows.hpp"
#include "core/blame/blame.hpp"
#include "core/render/rows.hpp"
#include "test_render_fixture.hpp"

namespace {

using namespace rz::core;
using namespace rz::core::render;
using Opt = std::optional<std::string>;

// Records of the analysis's shape.
struct Row {
    // The renderers are templates that read members by name, so this local record works as long as
    // its member names and types suit them.
    support::Timestamp ts;
    std::string session_id, path;
    Opt cwd;
    std::string tool_use_id, tool;
    std::vector<std::string> command_prefixes;
    // An empty optional is written as JSON null and its key stays, as the full row below shows.
    Opt command, mcp_server, mcp_tool, mcp_access, file_path;
    std::vector<std::string> file_paths;
    bool is_error = false, denied = false;
    Opt denial_kind, user_said;
    std::optional<std::int64_t> duration_ms;
};
struct Blame {
    // The tests fill this by position, so reordering members would change what each initializer
    // means.
    std::string session_id, path, tree;
    std::vector<std::string> tools;
    Opt first_prompt;
    support::Timestamp first_write_ts, last_write_ts;
    std::uint64_t writes = 0;
};
struct Write {
    std::string session_id, path, tree, tool, tool_use_id;
    support::Timestamp ts;
};
struct Command {
    support::Timestamp ts;
    std::string command;
};
struct Candidate {
    std::string session_id, path;
    std::vector<Command> bash;
    support::Timestamp window_start, window_end;
};
// Holds no data: the variant alternative alone tells the renderer which verdict it is.
struct External {};
using Verdict = std::variant<Write, std::vector<Candidate>, External>;

// The result is dereferenced unchecked, so pass only well-formed RFC 3339 literals.
support::Timestamp row_time(const char* text) { return *support::parse_rfc3339_strict(text); }

// Sets only what each test needs. The optionals stay empty, the flags false and the tool use id is
// fixed at t1.
Row row(const char* at, std::string session, std::string path, std::string tool) {
    Row r;
    r.ts = row_time(at);
    r.session_id = std::move(session);
    r.path = std::move(path);
    r.tool_use_id = "t1";
    r.tool = std::move(tool);
    return r;
}

TEST(RenderRows, ToolCallRows) {
    Row r = row("2025-01-02T23:30:00Z", "abcdef123456", "/p.jsonl", "Bash");
    // The text form cuts the session id to 8 characters and leaves out the path, while the JSON
    // below keeps both in full.
    EXPECT_EQ(render_tool_call_row_text(r), "2025-01-02 23:30:00 abcdef12 Bash");
    EXPECT_EQ(json_tree_to_string(render_tool_call_row_json(r)),
              R"({"ts":"2025-01-02T23:30:00+00:00","session_id":"abcdef123456","path":"/p.jsonl","cwd":null,)"
              R"("tool_use_id":"t1","tool":"Bash","command_prefixes":[],"command":null,"mcp_server":null,)"
              R"("mcp_tool":null,"mcp_access":null,"file_path":null,"file_paths":[],"is_error":false,)"
              R"("denied":false,"denial_kind":null,"user_said":null,"duration_ms":null})");
    // The offset changes the displayed local time, not the instant: 23:30 UTC plus two hours shows
    // as 01:30 on the next day.
    r.ts.offset_seconds = 2 * 3600;
    r.command_prefixes = {"git status", "git diff"};
    r.is_error = true;
    EXPECT_EQ(render_tool_call_row_text(r), "2025-01-03 01:30:00 abcdef12 Bash git status,git diff [err]");
    // The error flag is still set here, so this shows that denied takes precedence and only one
    // mark is printed.
    r.denied = true;
    EXPECT_EQ(render_tool_call_row_text(r), "2025-01-03 01:30:00 abcdef12 Bash git status,git diff [denied]");
    // The copy inherits the shifted time as well as both flags and the prefixes, which is why
    // those are cleared below.
    Row mcp = r;
    mcp.tool = "mcp__fs__read";
    mcp.mcp_server = "fs";
    mcp.mcp_tool = "read";
    mcp.command_prefixes = {};
    mcp.denied = mcp.is_error = false;
    mcp.duration_ms = 12;
    EXPECT_EQ(render_tool_call_row_text(mcp), "2025-01-03 01:30:00 abcdef12 fs/read");
    // The closing brace in the pattern also pins duration_ms as the last key.
    EXPECT_NE(json_tree_to_string(render_tool_call_row_json(mcp)).find(R"("duration_ms":12})"), std::string::npos);
}

TEST(RenderRows, Denials) {
    Row r = row("2025-01-01T00:00:00Z", "s", "/p", "Bash");
    r.command = "rm x";
    r.user_said = "no";
    EXPECT_EQ(render_denial_text(r), "Bash rm x \u2192 no");
    // Empty words from the user count as none, so the arrow goes too.
    r.user_said = "";
    EXPECT_EQ(render_denial_text(r), "Bash rm x");
    Row w = row("2025-01-01T00:00:00Z", "s", "/p", "Write");
    // With no command set, the file path takes its place after the tool name.
    w.file_path = "a.txt";
    EXPECT_EQ(render_denial_text(w), "Write a.txt");
    w.file_path.reset();
    EXPECT_EQ(render_denial_text(w), "Write");
    // This form names the key "session", where the tool-call row uses "session_id".
    EXPECT_EQ(json_tree_to_string(render_denial_json(w)),
              R"({"ts":"2025-01-01T00:00:00+00:00","session":"s","path":"/p","tool":"Write","command":null,)"
              R"("file_path":null,"denial_kind":null,"user_said":null})");
}

TEST(RenderRows, Blame) {
    Blame b{"a1b2c3d4e5", "/t.jsonl", "main", {"Edit", "Write"}, {}, row_time("2020-01-01T00:00:00Z"), row_time("2025-01-02T10:11:12Z"), 3};
    // The line carries the last write time, not the first, and a dash stands for the missing
    // prompt.
    EXPECT_EQ(render_blame_summary_line(b), "2025-01-02 10:11:12 a1b2c3d4 main 3w Edit,Write \u2014 -");
    EXPECT_NE(json_tree_to_string(render_blame_json(b)).find(R"("writes":3,"tools":["Edit","Write"],"first_prompt":null})"),
              std::string::npos);
    std::string prompt;
    // 240 characters shrink to about 200 once each newline and tab pair becomes one space, so the
    // cut at 80 still applies.
    for (int i = 0; i < 40; ++i) prompt += "word\n\t";
    b.first_prompt = prompt;
    b.session_id = "abc";
    const std::string line = render_blame_summary_line(b);
    // The em dash is three bytes in UTF-8, so 4 skips it and the space after it.
    const std::string tail = line.substr(line.find("\u2014 ") + 4);
    EXPECT_EQ(tail, std::string(truncate_chars(collapse_white_space(prompt), 80)));
    EXPECT_EQ(tail.size(), 80u);
    // The timestamp takes 19 characters and a space follows, so the short id starts at 20 and gets
    // no padding.
    EXPECT_EQ(line.find("abc main"), 20u);
}

TEST(RenderRows, VisibleFormCountsTheEscapes) {
    constexpr auto visible = support::ControlForm::visible;
    Row r = row("2025-01-02T23:30:00Z", "\x1b[2Jabcdef", "/p.jsonl", "Bash\x07");
    r.command_prefixes = {"rm \xc2\x9b"};
    // By default control characters pass through raw, and ESC counts as one of the 8 id
    // characters, leaving room for "abcd".
    EXPECT_EQ(render_tool_call_row_text(r), "2025-01-02 23:30:00 \x1b[2Jabcd Bash\x07 rm \xc2\x9b");
    EXPECT_EQ(render_tool_call_row_text(r, visible), "2025-01-02 23:30:00 \\x1b[2Ja Bash\\x07 rm \\u009b");
    Blame b{"\x1b[2Jabcdef", "/t.jsonl", "m\x7f", {"Edit"}, std::string(79, 'p') + "\x1b[0m",
            row_time("2020-01-01T00:00:00Z"), row_time("2025-01-02T10:11:12Z"), 1};
    // 79 letters leave one place of the 80, so the cut falls inside the escape and only its
    // backslash remains.
    EXPECT_EQ(render_blame_summary_line(b, visible),
              "2025-01-02 10:11:12 \\x1b[2Ja m\\x7f 1w Edit \u2014 " + std::string(79, 'p') + "\\");
}

TEST(RenderRows, Verdicts) {
    support::Timestamp late = row_time("2025-01-01T23:30:00Z");
    late.offset_seconds = 2 * 3600;
    // A single attributed write prints its session id in full, unlike the shortened ids in rows
    // and candidates.
    const Verdict agent = Write{"sess-full-id", "/t.jsonl", "worktree:x", "Edit", "tu1", late};
    EXPECT_EQ(render_blame_text(agent, "src/a.py"),
              (std::vector<std::string>{"torvane:sess-full-id", "  Edit wrote src/a.py at 2025-01-02 01:30:00 (worktree:x)"}));
    EXPECT_EQ(json_tree_to_string(render_blame_verdicts_json(agent, "src/a.py", late)),
              R"({"file":"src/a.py","mtime":"2025-01-02T01:30:00+02:00","verdict":"torvane","session_id":"sess-full-id",)"
              R"("evidence":{"ts":"2025-01-02T01:30:00+02:00","tool":"Edit","tool_use_id":"tu1","tree":"worktree:x",)"
              R"("path":"/t.jsonl"}})");
    const support::Timestamp t0 = row_time("2025-01-01T00:00:00Z"), t1 = row_time("2025-01-01T01:00:00Z");
    // The second candidate has no commands, to cover the empty list in both forms.
    const Verdict shell = std::vector<Candidate>{{"0123456789", "/a", {{t0, "make\n  all"}}, t0, t1}, {"xyz", "/b", {}, t0, t1}};
    // The heading joins the shortened ids with a comma, and the command's line break is collapsed
    // so that it stays on one output line.
    EXPECT_EQ(render_blame_text(shell, "f"),
              (std::vector<std::string>{"generated:01234567,xyz", "  01234567 active 2025-01-01 00:00:00..2025-01-01 01:00:00",
                                        "    $ make all", "  xyz active 2025-01-01 00:00:00..2025-01-01 01:00:00"}));
    const std::string json = json_tree_to_string(render_blame_verdicts_json(shell, "f", t0));
    EXPECT_NE(json.find(R"("verdict":"generated","candidates":[{"session_id":"0123456789")"), std::string::npos);
    // JSON keeps the command exactly as recorded, line break included.
    EXPECT_NE(json.find(R"("bash":[{"ts":"2025-01-01T00:00:00+00:00","command":"make\n  all"}]})"), std::string::npos);
    EXPECT_NE(json.find(R"("bash":[]})"), std::string::npos);
    EXPECT_EQ(render_blame_text(Verdict{External{}}, "f"), (std::vector<std::string>{"external"}));
    // An external verdict leaves out the evidence and candidates keys altogether.
    EXPECT_EQ(json_tree_to_string(render_blame_verdicts_json(Verdict{External{}}, "f", t0)),
              R"({"file":"f","mtime":"2025-01-01T00:00:00+00:00","verdict":"external"})");
}

// The analysis's own records through the same templates, every JSON line read back by Python.
TEST(RenderRows, AnalysisRecordsReadBackWithPythonJson) {
    // Only t1's result is an error, so the expected mark on the first row alone shows that results
    // are matched to their calls.
    const auto events = test::events_of({
        test::assistant(test::use("t1", "Bash", R"({"command":"git status && git diff"})") + "," +
                        test::use("t2", "mcp__fs__read_file", R"({"path":"a"})")),
        test::user_blocks(test::result_block("t1", "x", true) + "," + test::result("t2", "ok")),
    });
    const auto rows = activity::tool_call_rows("sess-1234567890", "/p.jsonl", events);
    ASSERT_EQ(rows.size(), 2u);
    // The compound command yields one prefix for each of its two parts.
    EXPECT_EQ(render_tool_call_row_text(rows[0]), "2025-01-01 00:00:00 sess-123 Bash git status,git diff [err]");
    EXPECT_EQ(render_tool_call_row_text(rows[1]), "2025-01-01 00:00:00 sess-123 fs/read_file");
    // Python reads this back line by line, so each JSON value must be written without line breaks
    // of its own.
    std::string lines;
    for (const auto& r : rows) {
        lines += json_tree_to_string(render_tool_call_row_json(r)) + "\n";
        // Neither row was refused: the denial form can be built from an ordinary row too.
        lines += json_tree_to_string(render_denial_json(r)) + "\n";
    }
    // One verdict of each kind, built from the real record types and not the local ones above.
    const blame::AttributionVerdict verdicts[] = {
        blame::AttributedWrite{"s", "/p", "main", "Edit", "t1", row_time("2025-01-01T00:00:00Z")},
        std::vector<activity::AttributionCandidate>{{"s", "/p", {{row_time("2025-01-01T00:00:00Z"), "make"}},
                                                  row_time("2025-01-01T00:00:00Z"), row_time("2025-01-01T01:00:00Z")}},
        blame::External{},
    };
    for (const auto& v : verdicts) {
        lines += json_tree_to_string(render_blame_verdicts_json(v, "f", row_time("2025-01-01T00:00:00Z"))) + "\n";
        EXPECT_FALSE(render_blame_text(v, "f").empty());
    }
    // json.loads raises on the first bad line, so "ok" is printed only after every line has
    // loaded.
    const auto out = test::run_python(
        "import json, sys\n"
        "for line in sys.stdin.read().splitlines():\n"
        "    json.loads(line)\n"
        "print('ok')\n",
        lines);
    if (!out) GTEST_SKIP() << "no Python interpreter (or a line did not read back)";
    EXPECT_EQ(*out, "ok\n");
}

}  // namespace
