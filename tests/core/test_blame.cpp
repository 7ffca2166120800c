// Blame and attribution: path joining and placement, per-tree rows with their window,
// tools and first prompt, and the three attribution verdicts.
#include <gtest/gtest.h>

#include "core/blame/blame.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::blame {
namespace {

using namespace rz::core::test;
using activity::AttributionCandidate;
using activity::AttributionSession;

// Checks how file paths named by tool calls are tied to a repository and to the sessions that
// wrote them. `write_use` renders one tool call, the shared fixtures wrap it into timed entries
// and parse them, and the resulting events go to `blame_path` for rows or to `attribute_paths` for
// a verdict. `AttributionVerdictBuilder` reaches the same kind of verdict with sessions handed
// over one by one, ending in `finish`. The path tests need no transcript, but the later tests rest
// on the same joining rules, since absolute, relative and worktree paths must meet in one target.
const std::string kRoot = "/repo";

// The path is joined to the working directory, reduced by its dots without touching the disk, and
// then split into tree and remainder. For "../src/a.py" in "/repo/sub" that gives
// "/repo/src/a.py", so the main tree and "src/a.py".
TEST(BlameJoin, PathsAndTrees) {
    const struct {
        const char* file_path;
        // Without a working directory a relative path counts from the repository root, as the
        // third case shows.
        std::optional<std::string_view> cwd;
        // The outer optional is empty when the path leaves the root or names just the root or a
        // worktree directory. The inner one, the worktree name, is empty for the main tree.
        std::optional<JoinedPath> joined;
    } cases[] = {
        {"../src/a.py", "/repo/sub", JoinedPath{std::nullopt, "src/a.py"}},
        {"./src/../src/a.py", "/repo", JoinedPath{std::nullopt, "src/a.py"}},
        {"src/a.py", std::nullopt, JoinedPath{std::nullopt, "src/a.py"}},
        {"/repo/.torvane/worktrees/feat/src/a.py", std::nullopt, JoinedPath{std::string("feat"), "src/a.py"}},
        // The empty name vanishes with the empty component: never the target src/a.py.
        {"/repo/.torvane/worktrees//src/a.py", std::nullopt, JoinedPath{std::string("src"), "a.py"}},
        {"/repo/.torvane/worktrees/feat", std::nullopt, std::nullopt},
        {"/repo/.torvane/worktreesX/a.py", std::nullopt, JoinedPath{std::nullopt, ".torvane/worktreesX/a.py"}},
        {"/repo", std::nullopt, std::nullopt},
        {"/repox/a.py", std::nullopt, std::nullopt},
        {"/elsewhere/a.py", std::nullopt, std::nullopt},
        {"a.py", "/repo/x/../../other", std::nullopt},
        {"", "/repo/src", JoinedPath{std::nullopt, "src"}},
        {"../../../../a.py", "/repo", std::nullopt},
    };
    // Prefixes are compared by whole components: "/repox" is not under "/repo", and "worktreesX"
    // is an ordinary directory of the main tree. Surplus ".." steps stop at "/", so
    // "../../../../a.py" from "/repo" ends as "/a.py", outside the root.
    for (const auto& c : cases) EXPECT_EQ(join_relative_path(kRoot, c.file_path, c.cwd), c.joined) << c.file_path;
    // These labels are the same strings that the `tree` field of a blame row or an attributed
    // write holds.
    EXPECT_EQ(tree_label(JoinedPath{std::string("feat"), "x"}), "worktree:feat");
    EXPECT_EQ(tree_label(JoinedPath{std::nullopt, "x"}), "main");
}

// `id` and `path` are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
// The result is a bare block with no separator; a caller that wants two calls in one message joins
// them with a comma, as w4 and w5 are below.
std::string write_use(const std::string& id, const std::string& tool, const std::string& path) {
    if (tool == "Write") return use(id, tool, R"({"file_path":")" + path + R"(","content":"x"})");
    return use(id, tool, R"({"file_path":")" + path + R"(","edits":[{"old_string":"a","new_string":"b"}]})");
}

TEST(BlamePath, RowsPerTree) {
    // The leading comma lets this fragment follow the fields an entry already has.
    const std::string cwd = R"(,"cwd":"/repo")";
    const parse::ParsedTranscript t = parsed({
        user("   ", sec(0)),
        user("", sec(0)),
        user_blocks(text("first words"), sec(0), R"(,"isMeta":true)"),
        assistant(write_use("w1", "MultiEdit", "src/a.py"), sec(10), cwd),
        assistant(write_use("w2", "Write", "/repo/.torvane/worktrees/feat/src/a.py"), sec(20), cwd),
        assistant(write_use("w3", "MultiEdit", "/repo/src/a.py"), sec(30), cwd),
        assistant(write_use("w4", "Write", "src/a.py") + "," + write_use("w5", "Write", "src/b.py"), sec(30), cwd),
    });
    // The target is relative to the root, and it must match both "src/a.py" under the working
    // directory and the absolute "/repo/src/a.py". The two empty optionals leave the time window
    // open on both sides.
    const std::vector<BlameRow> rows = blame_path("sess", "/t.jsonl", t.events, kRoot, "src/a.py", std::nullopt, std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].tree, "main");
    // w1, w3 and w4 count here. w2 belongs to the worktree, and w5 shares a message with w4 but
    // writes another file.
    EXPECT_EQ(rows[0].writes, 3u);
    // MultiEdit wrote twice in this tree, yet each tool is named once.
    EXPECT_EQ(rows[0].tools, (std::vector<std::string>{"MultiEdit", "Write"}));
    EXPECT_EQ(rows[0].first_write_ts, stamp(sec(10)));
    EXPECT_EQ(rows[0].last_write_ts, stamp(sec(30)));
    EXPECT_EQ(rows[0].first_prompt, "first words");  // blank users passed over; the meta entry still has text
    EXPECT_EQ(rows[0].session_id, "sess");
    EXPECT_EQ(rows[0].path, "/t.jsonl");
    EXPECT_EQ(rows[1].tree, "worktree:feat");
    EXPECT_EQ(rows[1].writes, 1u);

    // `since` inclusive, `until` exclusive.
    const auto windowed = blame_path("s", "p", t.events, kRoot, "src/a.py", stamp(sec(20)), stamp(sec(30)));
    // In the window from 20 s to 30 s only w2 is left: w1 came at 10 s, and w3 and w4 fall on the
    // excluded end. A tree without writes in the window gets no row, rather than a row with zero
    // writes.
    ASSERT_EQ(windowed.size(), 1u);
    EXPECT_EQ(windowed[0].tree, "worktree:feat");
    EXPECT_TRUE(blame_path("s", "p", t.events, kRoot, "src/none.py", std::nullopt, std::nullopt).empty());

    const parse::ParsedTranscript prompted = parsed({user("real prompt"), assistant(write_use("w", "Write", "/repo/x"))});
    EXPECT_EQ(blame_path("s", "p", prompted.events, kRoot, "x", std::nullopt, std::nullopt)[0].first_prompt, "real prompt");
    // With no user entry in the session the row is still made; only its prompt stays empty.
    const parse::ParsedTranscript silent = parsed({assistant(write_use("w", "Write", "/repo/x"))});
    EXPECT_FALSE(blame_path("s", "p", silent.events, kRoot, "x", std::nullopt, std::nullopt)[0].first_prompt);
}

// The verdict is a variant, so each `std::get` here relies on the right alternative being held and
// would throw otherwise. `verdict_word` names the alternative without opening it.
TEST(BlameAttribution, Verdicts) {
    const parse::ParsedTranscript a = parsed({user("go", sec(0)), assistant(write_use("a1", "Write", "/repo/f.py"), sec(50))});
    const parse::ParsedTranscript b = parsed({user("go", sec(0)), assistant(write_use("b1", "Write", "/repo/f.py"), sec(50)),
                                              assistant(write_use("b2", "Write", "/repo/g.py"), sec(60))});
    // Both sessions wrote f.py at 50 s. Putting "zeta" first shows that a tie does not simply go
    // to the session listed first.
    const AttributionSession both[] = {{"zeta", "/z", a.events}, {"alpha", "/a", b.events}};
    const AttributionVerdict tie = attribute_paths(both, kRoot, "f.py", stamp(sec(51)));
    ASSERT_EQ(verdict_word(tie), "torvane");
    // The fields are session, transcript path, tree, tool, tool use id and time of the write. b2
    // is later but wrote g.py, so b1 is the one reported.
    EXPECT_EQ(std::get<AttributedWrite>(tie),
              (AttributedWrite{"alpha", "/a", "main", "Write", "b1", stamp(sec(50))}));

    // No writes: the shell candidates, latest window end first; none at all: external.
    const std::string in_repo = R"(,"cwd":"/repo")";
    const parse::ParsedTranscript early = parsed({user("go", sec(0), in_repo),
                                                  assistant(use("c1", "Bash", R"({"command":"make"})"), sec(5), in_repo),
                                                  assistant(text("done"), sec(200), in_repo)});
    const parse::ParsedTranscript late = parsed({user("go", sec(1), in_repo),
                                                 assistant(use("c2", "Bash", R"({"command":"gen"})"), sec(150), in_repo),
                                                 assistant(text("done"), sec(300), in_repo)});
    const AttributionSession shells[] = {{"e", "/e", early.events}, {"l", "/l", late.events}};
    // The modification at 100 s lies inside both sessions, which run from 0 s to 200 s and from 1
    // s to 300 s. The second ends later and therefore comes first among the candidates, against
    // the order of the input.
    const AttributionVerdict generated = attribute_paths(shells, kRoot, "out.txt", stamp(sec(100)));
    ASSERT_EQ(verdict_word(generated), "generated");
    const auto& candidates = std::get<std::vector<AttributionCandidate>>(generated);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].session_id, "l");
    EXPECT_TRUE(candidates[0].bash.empty());  // its Bash call came after the modification
    EXPECT_EQ(candidates[1].session_id, "e");
    // At 400 s both sessions are over, so neither is a candidate.
    EXPECT_EQ(verdict_word(attribute_paths(shells, kRoot, "out.txt", stamp(sec(400)))), "external");
    EXPECT_EQ(verdict_word(attribute_paths({}, kRoot, "out.txt", stamp(sec(1)))), "external");

    // A write wins over the shell candidates of the sessions before it, taken one at a time.
    AttributionVerdictBuilder builder(kRoot, "f.py", stamp(sec(52)));
    builder.add({"e", "/e", early.events});
    builder.add({"w", "/w", a.events});
    builder.add({"l", "/l", late.events});
    // `finish` is called on an rvalue and uses the builder up, so nothing may be added afterwards.
    EXPECT_EQ(std::get<AttributedWrite>(std::move(builder).finish()).session_id, "w");

    // A write found decides whenever the file was modified, however far from the write:
    // the shell candidates (the writer's own included) are not asked.
    const parse::ParsedTranscript writer = parsed({user("go", sec(0), in_repo),
                                                   assistant(use("c3", "Bash", R"({"command":"fmt"})"), sec(10), in_repo),
                                                   assistant(write_use("w1", "Write", "/repo/f.py"), sec(50), in_repo),
                                                   assistant(text("done"), sec(250), in_repo)});
    // At the largest offset below both sessions are still running and both have run a shell
    // command, so the write has real candidates to beat.
    const AttributionSession changed[] = {{"e", "/e", early.events}, {"w", "/w", writer.events}};
    // Counted from the write at 50 s, the modification falls at -50 s, 49 s, 53 s and 100 s, so
    // the first lies before the session even began.
    for (const std::int64_t after_write : {-100, -1, 3, 50}) {
        support::Timestamp mtime = stamp(sec(50));
        mtime.unix_seconds += after_write;
        const AttributionVerdict verdict = attribute_paths(changed, kRoot, "f.py", mtime);
        ASSERT_EQ(verdict_word(verdict), "torvane") << after_write;
        EXPECT_EQ(std::get<AttributedWrite>(verdict).tool_use_id, "w1") << after_write;
    }
    const AttributionSession only_writer[] = {{"a", "/a", a.events}};  // no working directory: no candidate
    EXPECT_EQ(verdict_word(attribute_paths(only_writer, kRoot, "f.py", stamp(sec(51)))), "torvane");
    // One session at a time: the candidates of the sessions after a write are not asked either.
    AttributionVerdictBuilder later(kRoot, "f.py", stamp(sec(100)));
    // The writer comes first this time. Session "e" also spans 100 s, but it is added when a write
    // has already been found.
    later.add({"w", "/w", writer.events});
    later.add({"e", "/e", early.events});
    EXPECT_EQ(std::get<AttributedWrite>(std::move(later).finish()).session_id, "w");
}

}  // namespace
}  // namespace rz::core::blame
