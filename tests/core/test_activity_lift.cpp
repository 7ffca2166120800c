// Activity lifting beyond the turn model: hunk overlap and the unified-diff reader (real
// `git diff` output as the oracle), the file, event and tail lifts, window sampling and
// tool-call rows, over small handmade transcripts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/activity/hunks.hpp"
#include "core/activity/lift.hpp"
#include "core/activity/sampling.hpp"
#include "core/activity/tool_rows.hpp"
#include "core/rng/rng.hpp"
#include "core/toolcall/names.hpp"
#include "tests/core/oracle_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::activity {
namespace {

using namespace rz::core::test;
using toolcall::Hunk;

// ---- hunk overlap ---------------------------------------------------------------------

TEST(ActivityHunks, OverlapOfNormalisedLines) {
    // The overlap is the share of lines in `a_new` that also occur among the lines of `b_old`,
    // with repeats in `a_new` counted separately. In the second case two of the three new lines
    // are "same", which gives 2/3, although the old text holds that line once. A side with no
    // lines left after normalising gives 0.0 instead of a division by zero. The literals around
    // \x1c and \xA8 are split because a hex escape would otherwise swallow the following b or c as
    // another digit.
    const struct {
        const char* a_new;
        const char* b_old;
        double overlap;
    } cases[] = {
        {"x  =  1\n\n\ty = 2\n", "x = 1\nz = 3", 0.5},
        {"same\nsame\nother", "same", 2.0 / 3.0},
        {"", "anything", 0.0},
        {" \t\n\xE3\x80\x80", "", 0.0},
        {"a", "", 0.0},
        {"a\x1c" "b\xE2\x80\xA8" "c", "a\nb\nc", 1.0},
        {"A", "a", 0.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(hunk_overlap(Hunk{"", c.a_new}, Hunk{c.b_old, ""}), c.overlap) << c.a_new;
    // Runs of blanks shrink to one space, the ends of a line are trimmed, blank lines vanish, and
    // the carriage return of a CRLF ending does not stay on the line.
    EXPECT_EQ(hunk_lines("x  =  1\n\n\ty = 2\r\n"), (std::vector<std::string>{"x = 1", "y = 2"}));
    const std::vector<Hunk> a{{"", "p\nq"}, {"", "r"}};
    const std::vector<Hunk> b{{"q", ""}, {"r", ""}};
    // The best pair of hunks decides, not an average: "p\nq" against "q" rates 0.5, but "r"
    // against "r" rates 1.0. With no hunks on either side there is no pair, and the result is 0.0.
    EXPECT_DOUBLE_EQ(max_hunk_overlap(a, b), 1.0);
    EXPECT_DOUBLE_EQ(max_hunk_overlap(a, {}), 0.0);
    EXPECT_DOUBLE_EQ(max_hunk_overlap({}, b), 0.0);
}

TEST(ActivityHunks, ShowHunkRules) {
    // The lines of the commit message start with - and + on purpose: no @@ line has been seen yet,
    // so they must not land in a hunk. The closing bare "@@" opens a third hunk that stays empty.
    const std::string diff =
        "commit abc\n-not a change\n+nor this\n"
        "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n-old\n+new\n ctx\n"
        "@@ -9 +9 @@\n---x\n-\n+\r\n\\ No newline at end of file\n@@\n";
    const std::vector<Hunk> hunks = parse_show_hunks(diff);
    ASSERT_EQ(hunks.size(), 3u);
    // The context line " ctx" goes to neither side, and the text is stored without its +/- marker
    // and without a trailing line feed.
    EXPECT_EQ(hunks[0], (Hunk{"old", "new"}));
    EXPECT_EQ(hunks[1], (Hunk{"", ""}));  // "---x" is read as a file header; "-" adds an empty line; "+" alone too
    EXPECT_EQ(hunks[2], (Hunk{"", ""}));
    // A removal line on its own does not start a hunk; without an @@ line the result is empty.
    EXPECT_TRUE(parse_show_hunks("no hunks\n-x\n").empty());
}

// Files written into a scratch repository and compared by `git diff`: each change block
// is far from the others, so git gives one hunk per block with exactly its lines.
TEST(ActivityHunks, ShowHunksOfGitDiff) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/rz-hunks-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    // Line feeds go between the lines, and `final_newline` decides only whether the last line gets
    // one too.
    auto write = [&](const std::string& name, const std::vector<std::string>& lines, bool final_newline = true) {
        std::ofstream out(dir / name, std::ios::binary);
        for (std::size_t i = 0; i < lines.size(); ++i) out << lines[i] << (i + 1 < lines.size() || final_newline ? "\n" : "");
    };
    std::vector<std::string> base;
    // The number makes each line unique, so git has just one way to align the two files. The
    // accented letters check that multi-byte text comes through unchanged.
    for (int i = 0; i < 40; ++i) base.push_back("line " + std::to_string(i) + " \xC3\xA9t\xC3\xA9");
    std::vector<Hunk> want;
    std::vector<std::string> changed = base;
    changed[3] = "changed 3";                        // replace one line
    want.push_back(Hunk{base[3], "changed 3"});
    // The edits run from top to bottom, so later indexes have to allow for earlier insertions.
    // These two lines go in before base[15] and shift what follows by two.
    changed.insert(changed.begin() + 15, "added a");  // pure addition of two lines
    changed.insert(changed.begin() + 16, "  added b\twith tab");
    want.push_back(Hunk{"", "added a\n  added b\twith tab"});
    // Index 29 here is base[27], because of the two lines added above. The three edits stay more
    // than ten unchanged lines apart, well beyond twice git's default context of three, so their
    // hunks are not joined.
    changed.erase(changed.begin() + 29, changed.begin() + 31);  // removal of base[27], base[28]
    want.push_back(Hunk{base[27] + "\n" + base[28], ""});
    write("a.txt", base, false);
    write("b.txt", changed, false);
    write("c.txt", {"one", "two"});
    write("d.txt", {"one", "2"});
    // The second diff is appended to the same output, so this hunk also shows that the headers of
    // a new file do not leak into the hunk before it or the one after.
    want.push_back(Hunk{"two", "2"});

    const std::string q = "'" + dir.string() + "'";
    // `git diff --no-index` exits with 1 when the files differ. The semicolons let the second diff
    // run regardless, and the final `true` gives the whole command a zero status. `--no-color`
    // keeps escape codes out even if the user's configuration forces colour.
    auto out = run_command("cd " + q + " && git diff --no-index --no-color a.txt b.txt; git diff --no-index --no-color c.txt d.txt; true");
    // The directory goes before the skip below, which returns from the test at once.
    std::filesystem::remove_all(dir);
    if (!out || out->empty()) GTEST_SKIP() << "git not available";
    EXPECT_EQ(parse_show_hunks(*out), want) << *out;
}

// Random edits under `git diff -U0`: each hunk header names the lines it removes from the
// old file and adds from the new one, so the expected hunks come from the files themselves.
TEST(ActivityHunks, ShowHunksOfRandomGitDiffs) {
    char dir_template[] = "/tmp/rz-hunks-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    // A small set makes repeated lines frequent, so git has to align ambiguous text. Some entries
    // begin with blanks or @, or hold a tab, to check that only the diff marker is taken off the
    // front.
    const char* vocabulary[] = {"alpha", "beta", "gamma", "\xCE\xB4\xCE\xAD\xCE\xBB\xCF\x84\xCE\xB1", "  indented",
                                "tab\there", "x = 1", "}", "return 0;", "@ not a header"};
    // The fixed start value makes the same files and edits come up on each run, so a failure can
    // be repeated.
    std::uint64_t state = 11;
    // Gives a value from 0 to n - 1; n must not be zero.
    auto below = [&](std::uint64_t n) { return static_cast<std::size_t>(rng::splitmix64_next(state) % n); };
    auto write = [&](const char* name, const std::vector<std::string>& lines) {
        std::ofstream out(dir / name, std::ios::binary);
        for (const std::string& line : lines) out << line << "\n";
    };
    for (int round = 0; round < 6; ++round) {
        std::vector<std::string> a(20 + below(30));
        for (std::string& line : a) line = vocabulary[below(std::size(vocabulary))];
        std::vector<std::string> b = a;
        for (std::size_t edits = 1 + below(6); edits-- > 0;) {
            // The position may equal b.size(), which lets an insertion append at the end. Erasing
            // and replacing need an existing line, so they do nothing at that position.
            const std::size_t at = below(b.size() + 1);
            switch (below(3)) {
                case 0: b.insert(b.begin() + at, std::string("new ") + vocabulary[below(std::size(vocabulary))]); break;
                case 1: if (at < b.size()) b.erase(b.begin() + at); break;
                default: if (at < b.size()) b[at] = "changed " + std::to_string(round); break;
            }
        }
        write("a.txt", a);
        write("b.txt", b);
        auto out = run_command("cd '" + dir.string() + "' && git diff --no-index --no-color -U0 a.txt b.txt; true");
        // Empty output is no reason to skip here: an edit may do nothing, or replace a line by the
        // same text, and two equal files rightly give no hunks.
        if (!out) {
            // GTEST_SKIP returns from the test, so the cleanup after the loop would not be
            // reached.
            std::filesystem::remove_all(dir);
            GTEST_SKIP() << "git not available";
        }
        // Expected hunks from the header ranges "@@ -s[,n] +s[,n] @@".
        std::vector<Hunk> want;
        std::size_t pos = 0;
        // With -U0 the lines in a hunk start with - or +, or with a backslash for the
        // missing-newline note, so file text cannot match this pattern. Adding its length of 5
        // puts `pos` on the first digit of the old range.
        while ((pos = out->find("\n@@ -", pos)) != std::string::npos) {
            pos += 5;
            // Reads one range and leaves `p` on the space after it. "12,3 " gives start 12 and
            // count 3, while "12 " gives count 1, since git leaves out a count of one. stoul stops
            // by itself at the comma or space.
            auto range = [&](std::size_t& p) {
                std::size_t start = std::stoul(out->substr(p)), count = 1;
                p = out->find_first_of(", ", p);
                if ((*out)[p] == ',') count = std::stoul(out->substr(p + 1));
                p = out->find(' ', p);
                return std::pair(start, count);
            };
            const auto [old_start, old_count] = range(pos);
            pos = out->find('+', pos) + 1;
            const auto [new_start, new_count] = range(pos);
            // Header line numbers start at 1, hence `start - 1`. The lines are joined without a
            // trailing line feed, which is the form the parser gives its hunks.
            auto lines_of = [](const std::vector<std::string>& file, std::size_t start, std::size_t count) {
                std::string text;
                for (std::size_t i = 0; i < count; ++i) text += (i ? "\n" : "") + file[start - 1 + i];
                return text;
            };
            // For a pure addition or removal git writes a count of 0 with the number of the line
            // before it, which is 0 at the top of the file. That start must not be used as an
            // index, so the empty side is filled in directly.
            want.push_back(Hunk{old_count ? lines_of(a, old_start, old_count) : "",
                                new_count ? lines_of(b, new_start, new_count) : ""});
        }
        EXPECT_EQ(parse_show_hunks(*out), want) << *out;
    }
    std::filesystem::remove_all(dir);
}

// ---- file, event and tail lifts -------------------------------------------------------

std::string edit_use(const std::string& id, const std::string& path, const std::string& old_s, const std::string& new_s) {
    // The path is pasted in as it stands, so it must hold nothing that JSON would escape. The two
    // texts pass through js(), which also has to supply their quotes.
    return use(id, "Edit", R"({"file_path":")" + path + R"(","old_string":)" + js(old_s) + R"(,"new_string":)" + js(new_s) + "}");
}

// Owns one file in /tmp from construction to destruction. Objects should not be copied, as the
// first copy to be destroyed would remove the file the others still name.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/rz-lift-XXXXXX";
        // mkstemp creates and opens the file and writes the final name into the array, so the path
        // can be taken only after this call.
        const int fd = ::mkstemp(name);
        path_ = name;
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow. A failed or short write is reported and the test goes on.
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(ActivityLift, FileLiftSelectsLiftsAndRatesEditPairs) {
    const std::string bytes = join({
        user("first"),
        assistant(edit_use("e1", "/r/a.py", "", "x = 1\ny = 2\nz = 3") + "," + edit_use("e2", "/r/b.py", "", "q")),
        user_blocks(result("e1") + "," + result("e2")),
        envelope("system", "0000-06-01T00:00:00Z", R"(,"subtype":"x","content":"old")"),
        assistant(edit_use("e3", "/r/a.py", "y = 2\nz = 3", "w")),
        kMode,
    });
    TempFile file(bytes.substr(0, bytes.size() - 1));  // no final line feed: the last line still counts
    auto read = read_file_events(file.path());
    ASSERT_TRUE(read.ok());
    // The limit of 100 is far above the six lines in the file, so only the rule on dropped events
    // affects the count here.
    const FileLift lift = lift_file_events(read.value(), 100);
    EXPECT_EQ(lift.events->size(), 5u);  // the year-0 system entry is left out
    EXPECT_TRUE(std::holds_alternative<model::ModeEntry>(lift.events->back()));
    // There is a single prompt, so the three edits share one turn. The index holds results for e1
    // and e2 only, as e3 has none.
    ASSERT_EQ(lift.lift.turns.size(), 1u);
    EXPECT_EQ(lift.lift.label, "");
    EXPECT_EQ(lift.result_index.size(), 2u);
    // Only edits of the same file are paired, so e2 on b.py takes no part. The earlier edit is
    // side a: two of the three lines e1 wrote appear in the text e3 replaces, which gives 2/3.
    ASSERT_EQ(lift.overlaps.size(), 1u);
    EXPECT_EQ(lift.overlaps[0].a_tool_use_id, "e1");
    EXPECT_EQ(lift.overlaps[0].b_tool_use_id, "e3");
    EXPECT_DOUBLE_EQ(lift.overlaps[0].overlap, 2.0 / 3.0);

    // max_events counts envelope and other events alike, but never the dropped ones.
    const FileLift three = lift_file_events(read.value(), 3);
    // The first three events end before e3, so e1 has no partner left in its file.
    EXPECT_EQ(three.events->size(), 3u);
    EXPECT_TRUE(three.overlaps.empty());
    EXPECT_TRUE(lift_file_events(read.value(), 0).lift.turns.empty());

    auto missing = read_file_events("/nonexistent/rz/file.jsonl");
    ASSERT_FALSE(missing.ok());
    // The two kinds of failure are told apart by `os_error`: a file that cannot be opened carries
    // the system's code, while a file that was read but could not be parsed carries 0.
    EXPECT_EQ(missing.error().os_error, ENOENT);
    // A valid line comes first, which shows that one bad line fails the whole read and is not
    // skipped.
    TempFile broken(user("a") + "\n" + R"({"type":"user","uuid":"x","sessionId":"s","timestamp":"nope","message":{"content":"a"}})" "\n");
    auto bad = read_file_events(broken.path());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().os_error, 0);
    EXPECT_NE(bad.error().error.message.find("invalid timestamp"), std::string::npos);
}

// Edits 0, 2 and 3 share path "a", so the pairs are (0,2), (0,3) and (2,3), in that order. The
// last two carry the same tool-use id and are paired all the same. The empty hunks rate 0.0, and a
// pair with that rating is still listed.
TEST(ActivityLift, EditPairsInOrderIncludingSameToolUse) {
    std::vector<ActivityEdit> edits(4);
    const char* paths[] = {"a", "b", "a", "a"};
    const char* ids[] = {"1", "2", "3", "3"};
    for (int i = 0; i < 4; ++i) {
        edits[i].file_path = paths[i];
        edits[i].tool_use_id = ids[i];
        edits[i].hunks = {Hunk{"", ""}};
    }
    const std::vector<EditOverlap> pairs = edit_overlaps(edits);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0], (EditOverlap{"1", "3", 0.0}));
    EXPECT_EQ(pairs[1], (EditOverlap{"1", "3", 0.0}));
    EXPECT_EQ(pairs[2], (EditOverlap{"3", "3", 0.0}));
}

// The indexed pair rating agrees with rating every pair by max_hunk_overlap.
TEST(ActivityLift, EditPairsAgreeWithPairwiseRating) {
    std::uint64_t state = 5;
    auto below = [&](std::uint64_t n) { return rng::splitmix64_next(state) % n; };
    const char* words[] = {"a", "b", "c", "  a ", "d", "}", ""};
    auto text = [&] {
        // Builds zero to four lines from a few words. "  a " and "a" are equal once normalised,
        // and blank lines and mixed line endings occur too, so an index keyed on raw text would
        // disagree with the pairwise rating.
        std::string t;
        for (std::uint64_t k = below(5); k-- > 0;) t += std::string(words[below(7)]) + (below(3) ? "\n" : "\r\n");
        return t;
    };
    for (int round = 0; round < 20; ++round) {
        // Zero to eleven edits over three paths, each with zero to two hunks, so lists without
        // edits and edits without hunks can come up as well.
        std::vector<ActivityEdit> edits(below(12));
        std::vector<std::string> ids(edits.size());
        for (std::size_t i = 0; i < edits.size(); ++i) {
            ids[i] = "id" + std::to_string(i);
            edits[i].tool_use_id = ids[i];
            edits[i].file_path = std::string(1, static_cast<char>('p' + below(3)));
            for (std::uint64_t h = below(3); h-- > 0;) edits[i].hunks.push_back(Hunk{text(), text()});
        }
        // The nested loops fix the expected order as well as the values: by the earlier edit
        // first, then by the later one.
        std::vector<EditOverlap> want;
        for (std::size_t i = 0; i < edits.size(); ++i)
            for (std::size_t j = i + 1; j < edits.size(); ++j)
                if (edits[i].file_path == edits[j].file_path)
                    want.push_back(EditOverlap{ids[i], ids[j], max_hunk_overlap(edits[i].hunks, edits[j].hunks)});
        EXPECT_EQ(edit_overlaps(edits), want) << round;
    }
}

TEST(ActivityLift, EventAndTailLifts) {
    const parse::ParsedTranscript t = parsed({
        assistant(use("t0", "Bash", R"({"command":"a"})")),  // 0: continues an earlier turn
        user_blocks(result("t0")),                            // 1
        user("next"),                                         // 2
        assistant(use("t1", "Read", R"({"file_path":"x"})") + "," + use("t2", "Bash", R"({"command":"b"})")),  // 3
        user_blocks(result("t1")),                            // 4
        user_blocks(result("t1", "again")),                   // 5
        kMode,                                                // 6
    });
    const std::vector<EventTurn> turns = lift_activity_from_events(t.events);
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].prompt, "");
    // The fields are the event index of the call, its id and the event index of its result. The
    // first turn has an empty prompt, because its opening prompt lies before these events.
    EXPECT_EQ(turns[0].tool_uses, (std::vector<EventToolUse>{{0, "t0", 1}}));
    EXPECT_EQ(turns[1].prompt, "next");
    EXPECT_EQ(turns[1].start, 2u);
    EXPECT_EQ(turns[1].end, 7u);
    // The range runs to 7 and takes in the mode entry, while `ended_idx` stays at 5, the last
    // event with an envelope.
    EXPECT_EQ(turns[1].started_idx, 2u);
    EXPECT_EQ(turns[1].ended_idx, 5u);
    // When a call has two results the later one wins, so t1 points at event 5 and not 4. t2 was
    // never answered and has no index.
    EXPECT_EQ(turns[1].tool_uses, (std::vector<EventToolUse>{{3, "t1", 5}, {3, "t2", std::nullopt}}));

    const ActivityTail open = lift_activity_tail(t.events, nullptr, true);
    // `continued` needs both the flag passed in and a first event that does not open a turn. Event
    // 0 is an assistant reply, so the flag alone decides between this call and the one with false.
    EXPECT_TRUE(open.continued);
    EXPECT_EQ(open.results, (std::vector<std::pair<std::string_view, std::size_t>>{{"t0", 1}, {"t1", 5}}));
    EXPECT_FALSE(lift_activity_tail(t.events, nullptr, false).continued);
    // One flag for each event, with only the prompt at index 2 set. Passing the openers and the
    // result map in advance must give the same turns as working them out from the events.
    const OpenerFlags flags{false, false, true, false, false, false, false};
    EXPECT_EQ(lift_activity_events(t.events, &flags, build_result_map(t.events)), turns);
    const std::span<const model::TranscriptEvent> from_prompt(t.events.begin() + 2, t.events.end());
    EXPECT_FALSE(lift_activity_tail(from_prompt, nullptr, true).continued);
    // Flags that are passed in override what the events look like: index 0 is a real prompt here,
    // but with its flag off the tail counts as continued. The size of 5 matches the seven events
    // less the two skipped.
    const OpenerFlags closed(5, false);
    EXPECT_TRUE(lift_activity_tail(from_prompt, &closed, true).continued);
    // With no events there is nothing to continue, even when the caller passes true.
    const ActivityTail empty = lift_activity_tail({}, nullptr, true);
    EXPECT_TRUE(empty.turns.empty());
    EXPECT_FALSE(empty.continued);

    const parse::ParsedTranscript modes = parsed({kMode, kOther});
    const std::vector<EventTurn> bare = lift_activity_from_events(modes.events);
    // Events without an envelope still form a turn, but they give it neither a start nor an end
    // index.
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_FALSE(bare[0].started_idx);
    EXPECT_FALSE(bare[0].ended_idx);
}

// ---- window sampling ------------------------------------------------------------------

TEST(ActivitySampling, CandidatesExclusionAndSeed) {
    std::vector<std::string> lines;
    for (int i = 0; i < 8; ++i) {
        // Prompts fall on even seconds and answers on odd ones, so the eight turns have two events
        // each, in rising time order.
        lines.push_back(user("prompt " + std::to_string(i), sec(i * 2)));
        lines.push_back(assistant(text("answer"), sec(i * 2 + 1)));
    }
    const parse::ParsedTranscript t = parsed(lines);
    const ActivityLift lift = lift_turns(t.events, "s");
    ASSERT_EQ(lift.turns.size(), 8u);
    auto uuid_of = [&](std::size_t turn) { return model::meta_of(lift.turns[turn].events[0])->uuid; };
    auto turns_of = [](const std::vector<WindowRef>& refs) {
        std::vector<std::size_t> out;
        for (const WindowRef& r : refs) out.push_back(r.turn_index);
        return out;
    };
    // Every candidate once: all turns but the last.
    const std::vector<WindowRef> all = sample_window_refs(lift, 100, {}, 0, "x");
    EXPECT_EQ(turns_of(all), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(all[2], (WindowRef{2, "s", uuid_of(2)}));
    EXPECT_TRUE(sample_window_refs(lift, 0, {}, 0, "x").empty());
    // Radius 2 before an anchor at turn 4 removes turns 2, 3 and 4, never 5; an unknown uuid nothing.
    const std::vector<std::pair<std::string, std::string>> excluded{{"ignored", uuid_of(4)}, {"", "no-such-uuid"}};
    // The first member of an excluded pair plays no part: "ignored" matches nothing in the lift,
    // yet the uuid beside it still removes its turns.
    EXPECT_EQ(turns_of(sample_window_refs(lift, 100, excluded, 2, "x")), (std::vector<std::size_t>{0, 1, 5, 6}));
    EXPECT_EQ(turns_of(sample_window_refs(lift, 100, excluded, 0, "x")), (std::vector<std::size_t>{0, 1, 2, 3, 5, 6}));
    // The draw is the seeded partial shuffle over the candidates, sorted by turn.
    std::uint64_t state = rng::seed_state_from_text("x:s");
    // Only the last turn is left out, so the seven candidates sit at positions 0 to 6 and a drawn
    // position equals its turn index. The seed text is the seed and the label joined by a colon.
    std::vector<std::size_t> picks = rng::sample_indices(state, 7, 3);
    std::sort(picks.begin(), picks.end());
    EXPECT_EQ(turns_of(sample_window_refs(lift, 3, {}, 0, "x")), picks);
    // Each call starts from its own seed, so no random state carries over from one draw to the
    // next.
    EXPECT_EQ(sample_window_refs(lift, 3, {}, 0, "x"), sample_window_refs(lift, 3, {}, 0, "x"));
    // Another seed or another label draws otherwise from the same candidates.
    EXPECT_NE(sample_window_refs(lift, 3, {}, 0, "x"), sample_window_refs(lift, 3, {}, 0, "y"));
    ActivityLift relabelled = lift_turns(t.events, "other");
    EXPECT_NE(sample_window_refs(lift, 3, {}, 0, "x"), sample_window_refs(relabelled, 3, {}, 0, "x"));
    // The label feeds the seed but does not show in the refs: with room for all candidates, a lift
    // labelled "other" gives the same refs as one labelled "s".
    EXPECT_EQ(sample_window_refs(relabelled, 100, {}, 0, "x"), all);
    // Two events make a single turn, which is also the last one, so there are no candidates.
    const ActivityLift one = lift_turns(std::span(t.events).first(2), "s");
    EXPECT_TRUE(sample_window_refs(one, 5, {}, 0, "x").empty());
}

// ---- tool-call rows -------------------------------------------------------------------

TEST(ActivityToolRows, McpNames) {
    // The prefix must be exactly "mcp__" in lower case, and the split falls on the first double
    // underscore after it. Further ones stay in the tool name, as in "b__c", and an empty server
    // name is accepted.
    const struct {
        const char* name;
        std::optional<std::pair<std::string_view, std::string_view>> split;
    } cases[] = {
        {"mcp__docs_local__search_code", std::pair("docs_local", "search_code")},
        {"mcp__fs", std::nullopt},
        {"Mcp__fs__read", std::nullopt},
        {"mcp__a__b__c", std::pair("a", "b__c")},
        {"mcp____x", std::pair("", "x")},
        {"mcp_", std::nullopt},
    };
    for (const auto& c : cases) {
        auto split = toolcall::mcp_name_parts(c.name);
        // Has to stop the test on a mismatch, because `*c.split` below would otherwise read an
        // empty optional.
        ASSERT_EQ(split.has_value(), c.split.has_value()) << c.name;
        if (split) {
            EXPECT_EQ(std::pair(split->server, split->tool), *c.split) << c.name;
        }
    }
}

TEST(ActivityToolRows, RowsOfASession) {
    const std::string rejection = "The user doesn't want to proceed. To tell you how to proceed, the user said:\nuse pnpm\nNote: The user's next message";
    const parse::ParsedTranscript t = parsed({
        user("go", sec(0)),
        assistant(use("b", "Bash", R"({"command":"git status && npm test"})") + "," +
                      use("r", "Read", R"({"file_path":"/r/a.py"})") + "," +
                      use("m", "mcp__docs__search_code", R"({"q":"x"})") + "," +
                      use("p", "apply_patch", R"("*** Begin Patch\n*** Add File: x.txt\n+hi\n*** Update File: y.txt\n@@\n-a\n+b\n*** End Patch")"),
                  sec(1, 0), R"(,"cwd":"/r")"),
        user_blocks(R"({"type":"tool_result","tool_use_id":"b","content":)" + js(rejection) +
                        R"(,"is_error":true})" + "," + result("r", "ok"), sec(1, 2) + ""),
    });
    std::vector<ToolCallRow> rows = tool_call_rows("sess", "/t.jsonl", t.events);
    // The four calls sit in one assistant message; each gets a row of its own, in the order of the
    // calls.
    ASSERT_EQ(rows.size(), 4u);
    const ToolCallRow& bash = rows[0];
    EXPECT_EQ(bash.tool, "Bash");
    EXPECT_EQ(bash.session_id, "sess");
    EXPECT_EQ(bash.path, "/t.jsonl");
    EXPECT_EQ(bash.cwd, "/r");
    EXPECT_EQ(bash.command, "git status && npm test");
    EXPECT_FALSE(bash.command_prefixes.empty());
    EXPECT_TRUE(bash.is_error);
    // The call is stamped at second 1 and its result two milliseconds later.
    EXPECT_EQ(bash.duration_ms, 2);
    EXPECT_FALSE(bash.file_path);
    const ToolCallRow& read = rows[1];
    EXPECT_EQ(read.file_paths, (std::vector<std::string>{"/r/a.py"}));
    EXPECT_EQ(read.file_path, "/r/a.py");
    EXPECT_FALSE(read.command);
    EXPECT_TRUE(read.command_prefixes.empty());
    const ToolCallRow& mcp = rows[2];
    EXPECT_EQ(mcp.mcp_server, "docs");
    EXPECT_EQ(mcp.mcp_tool, "search_code");
    // Compared with the classifier itself, so this checks that the row passes its answer on and
    // not which class the name belongs to.
    EXPECT_EQ(mcp.mcp_access, std::string(toolcall::classify_mcp_access("search_code")));
    // This call has no result, which leaves the duration empty and not zero, and counts as neither
    // an error nor a denial.
    EXPECT_FALSE(mcp.duration_ms);
    EXPECT_FALSE(mcp.is_error);
    EXPECT_FALSE(mcp.denied);
    // The patch input is a plain JSON string, not an object. The paths come from its Add File and
    // Update File headers in order, and `file_path` is the first of them.
    EXPECT_EQ(rows[3].file_paths, (std::vector<std::string>{"x.txt", "y.txt"}));
    EXPECT_EQ(rows[3].file_path, "x.txt");

    // The command follows the typed call: a Bash input that does not read as one has none.
    const parse::ParsedTranscript odd = parsed({user("go"), assistant(use("o", "Bash", R"({"cmd":1})"))});
    const std::vector<ToolCallRow> odd_rows = tool_call_rows("s", "p", odd.events);
    ASSERT_EQ(odd_rows.size(), 1u);
    EXPECT_EQ(odd_rows[0].tool, "Bash");
    EXPECT_FALSE(odd_rows[0].command);
    EXPECT_TRUE(odd_rows[0].command_prefixes.empty());
}

TEST(ActivityToolRows, SlowestCalls) {
    std::vector<ToolCallRow> rows;
    // The empty entry at t4 stands for a call without a duration, which must be left out and not
    // ranked as zero. Seven timed rows remain, of which t7 (2) and t3 (1) fall outside the five
    // kept.
    for (const std::optional<std::int64_t> ms : {std::optional<std::int64_t>(5), {9}, {9}, {1}, {}, {7}, {3}, {2}}) {
        ToolCallRow row;
        row.tool = "t" + std::to_string(rows.size());
        row.duration_ms = ms;
        // The row being built will have index 2, so only t2 is an error. It ties with t1 at 9, and
        // the tie keeps row order, so it comes out as slow[1].
        row.is_error = rows.size() == 2;
        rows.push_back(std::move(row));
    }
    const std::vector<stats::SlowTool> slow = slowest_tool_calls(rows);
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const stats::SlowTool& t : slow) got.emplace_back(t.tool, t.duration_ms);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{{"t1", 9}, {"t2", 9}, {"t5", 7}, {"t0", 5}, {"t6", 3}}));
    EXPECT_TRUE(slow[1].is_error);
    EXPECT_TRUE(slowest_tool_calls({}).empty());
}

TEST(ActivityStatsReport, SlowestCallsFoldedAndMergedInOrder) {
    // One call a transcript, lasting `ms`; the statistics report keeps the five longest.
    auto transcript = [](const std::string& id, int ms) {
        return parsed({user("go", sec(1)), assistant(use(id, "Bash", R"({"command":"ls"})"), sec(1)),
                       user_blocks(result(id), sec(1, ms))});
    };
    std::vector<parse::ParsedTranscript> all;
    for (const auto& [id, ms] : std::vector<std::pair<std::string, int>>{{"a", 5}, {"b", 9}, {"c", 1}, {"d", 7},
                                                                           {"e", 3}, {"f", 9}, {"g", 2}})
        all.push_back(transcript(id, ms));
    auto durations = [](const stats::CorpusStats& stats) {
        std::vector<std::int64_t> out;
        for (const stats::SlowTool& t : stats.slowest_tools) out.push_back(t.duration_ms);
        return out;
    };
    // Tries each split of the seven transcripts into two reports, including the ends where one of
    // them is empty. With cut 3 the parts hold 5, 9, 1 and 7, 3, 9, 2, and the merged top five
    // must still be 9, 9, 7, 5, 3.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        StatsReport first, second;
        for (std::size_t i = 0; i < all.size(); ++i) (i < cut ? first : second).add_transcript("/t", all[i].events);
        first.merge(std::move(second));
        const stats::CorpusStats stats = first.finish();
        // The transcripts share the path "/t", so this counts transcripts added and not distinct
        // paths.
        EXPECT_EQ(stats.files, all.size());
        EXPECT_EQ(durations(stats), (std::vector<std::int64_t>{9, 9, 7, 5, 3})) << cut;
    }
    // Without an envelope there is no session id, so no tool-call rows.
    StatsReport bare;
    bare.add_transcript("/t", parsed({kMode}).events);
    EXPECT_TRUE(bare.finish().slowest_tools.empty());
}

TEST(ActivityToolRows, DenialsAndUserSaid) {
    const std::string said = "no. To tell you how to proceed, the user said:\nuse pnpm";
    // Both rounds use the same result text, so the kind alone makes the difference: a permission
    // rule keeps its `denial_kind`, but does not count as denied and yields no user text.
    for (const std::string kind : {"user-rejected", "permission-rule"}) {
        const parse::ParsedTranscript t =
            parsed({user("go"), assistant(use("b", "Bash", R"({"command":"npm i"})")),
                    user_blocks(result("b", said, true), sec(1), R"(,"toolDenialKind":")" + kind + "\"")});
        const std::vector<ToolCallRow> rows = tool_call_rows("s", "p", t.events);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].denial_kind, kind);
        EXPECT_EQ(rows[0].denied, kind == "user-rejected");
        EXPECT_EQ(rows[0].user_said, kind == "user-rejected" ? std::optional<std::string>("use pnpm") : std::nullopt);
    }
}

// The counts behind the prefix and MCP summaries: most frequent first with ties in
// first-seen order; servers by total, then by name; rows lacking a part left out.
TEST(ActivityToolRows, PrefixCountsAndMcpSummaries) {
    auto row = [](std::vector<std::string> prefixes, std::optional<std::string> server = std::nullopt,
                  std::optional<std::string> tool = std::nullopt, std::optional<std::string> access = std::nullopt) {
        ToolCallRow r;
        r.command_prefixes = std::move(prefixes);
        r.mcp_server = std::move(server);
        r.mcp_tool = std::move(tool);
        r.mcp_access = std::move(access);
        return r;
    };
    // The zz rows come first although zz must sort last among the servers with three calls, so the
    // order cannot come from first appearance. The last two rows lack a tool or an access class
    // and must not create servers.
    const std::vector<ToolCallRow> rows{
        row({"git status", "ls"}), row({"ls", "ls"}), row({"cat"}), row({"git status"}),
        row({}, "zz", "get", "read"), row({}, "zz", "put", "write"), row({}, "zz", "get", "other"),
        row({}, "ab", "x", "read"), row({}, "ab", "y", "write"), row({}, "ab", "y", "write"),
        row({}, "a", "q", "read"), row({}, "a", "q", "read"), row({}, "a", "r", "read"),
        row({}, "big", "t", "read"), row({}, "big", "t", "read"), row({}, "big", "t", "read"), row({}, "big", "t", "read"),
        row({}, "nameless"), row({}, "noaccess", "t"),
    };
    // Repeats within one row count separately: "ls" appears once in the first row and twice in the
    // second, which makes 3.
    EXPECT_EQ(count_command_prefixes(rows), (stats::CountList{{"ls", 3}, {"git status", 2}, {"cat", 1}}));
    const std::vector<stats::McpServerSummary> servers = summarize_mcp_calls(rows);
    ASSERT_EQ(servers.size(), 4u);
    // big leads with four calls; a, ab and zz have three each and follow by name.
    EXPECT_EQ(servers[0].server, "big");
    EXPECT_EQ(servers[1].server, "a");  // a name that is a prefix of another sorts first
    EXPECT_EQ(servers[2].server, "ab");
    EXPECT_EQ(servers[3].server, "zz");
    // The access value "other" raises only the total, so one read and one write stand beside a
    // total of three.
    EXPECT_EQ((std::array{servers[3].read, servers[3].write, servers[3].total}), (std::array<std::uint64_t, 3>{1, 1, 3}));
    EXPECT_EQ(servers[2].tools, (stats::CountList{{"y", 2}, {"x", 1}}));
    EXPECT_EQ(servers[1].tools, (stats::CountList{{"q", 2}, {"r", 1}}));
    EXPECT_TRUE(summarize_mcp_calls({}).empty());
}

}  // namespace
}  // namespace rz::core::activity
