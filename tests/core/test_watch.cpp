// The transcript watcher over real files that grow, shrink, arrive late or cannot be
// read: cursors, complete lines only, de-duplication, session ids and bounded reads.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/parse/watch_reader.hpp"
#include "core/watch/watch.hpp"

namespace {

namespace w = rz::core::watch;
namespace fs = std::filesystem;

// Exercises repeated polls of `.jsonl` files in a throwaway directory. A test lays out files in a
// TempTree, polls them through a Poller or watch_tick directly, changes the files, polls again and
// compares the ids that come back. TestReader turns each line into an Entry and tells the watcher
// its kind, id, session and time. The watch state lives across polls, so order matters: the first
// completed poll settles whether content already there is skipped or read, and later ones go on
// from the cursors it left.
class TempTree {
public:
    TempTree() {
        std::string tmpl = (fs::temp_directory_path() / "rz-watch-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so it needs this writable buffer, and root_ can
        // be set only afterwards.
        if (!mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
    }
    ~TempTree() {
        std::error_code ec;
        // A test may have left a file with no permissions, so everything is opened up before the
        // removal. A directory gets its mode back before the increment descends into it. Links are
        // passed over because chmod follows them and would change the target instead. The
        // error_code overloads keep the destructor from throwing.
        for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
        fs::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    // Makes missing parent folders and truncates a file already there, which keeps its inode. The
    // temporary stream closes at the end of its statement, so the bytes are in the file before the
    // next poll. The path returned is the key under which the tests look up the cursor.
    std::string write(const std::string& rel, const std::string& content) const {
        std::string p = path(rel);
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }
    // Unlike write, this makes no folders, so the parent must exist.
    void append(const std::string& rel, const std::string& content) const {
        std::ofstream(path(rel), std::ios::binary | std::ios::app) << content;
    }

private:
    std::string root_;
};

// A stand-in entry: what the entry model's reader would give, reduced to what the
// watcher looks at. `at` carries the timestamp as seconds since the epoch.
struct Entry {
    std::string type, uuid, session_id;
    std::int64_t at = 0;
};

class TestReader final : public w::WatchEntryReader<Entry> {
public:
    // Gives nullopt for a line that is not JSON, is not an object, or is an enveloped entry
    // without a uuid. A field that is absent or of another type just keeps its default.
    std::optional<Entry> read(std::string_view line) override {
        simdjson::dom::element root;
        if (parser_.parse(line.data(), line.size()).get(root)) return std::nullopt;
        simdjson::dom::object obj;
        if (root.get_object().get(obj)) return std::nullopt;
        Entry e;
        std::string_view s;
        // The get calls return an error code, so `!` means the field was found. The view points
        // into the parser's own buffer, which the next parse reuses; assigning it to the string
        // copies it in time.
        if (!obj["type"].get_string().get(s)) e.type = s;
        if (!obj["uuid"].get_string().get(s)) e.uuid = s;
        if (!obj["sessionId"].get_string().get(s)) e.session_id = s;
        std::int64_t at;
        if (!obj["at"].get_int64().get(at)) e.at = at;
        // `{"type":"user"}` is refused here, while `{"type":"odd"}` passes, since only enveloped
        // types need an id.
        if (enveloped(e) && e.uuid.empty()) return std::nullopt;  // unreadable entry
        return e;
    }
    w::WatchEntryFacts facts(const Entry& e) const override {
        w::WatchEntryFacts f;
        // The kind decides how the watcher treats an entry: repeated ids are dropped for enveloped
        // ones alone, so a mode or other line comes through each time it is written.
        f.kind = enveloped(e) ? w::WatchEntryKind::enveloped
                 : e.type == "mode" ? w::WatchEntryKind::mode
                                    : w::WatchEntryKind::other;
        f.uuid = e.uuid;
        f.session_id = e.session_id;
        f.timestamp.unix_seconds = e.at;
        return f;
    }

private:
    static bool enveloped(const Entry& e) {
        return e.type == "user" || e.type == "assistant" || e.type == "system" || e.type == "attachment";
    }
    simdjson::dom::parser parser_;
};

// One line with its line feed. The id goes in unescaped, so it must hold nothing JSON would
// escape. The line is 26 bytes longer than the id: 28 for "u0", 29 for "u10".
std::string user(const std::string& uuid, const std::string& session = "") {
    std::string s = R"({"type":"user","uuid":")" + uuid + "\"";
    if (!session.empty()) s += R"(,"sessionId":")" + session + "\"";
    return s + "}\n";
}

// Half-open range: lines(0, 3) holds u0, u1 and u2. Tests use its size as a byte offset or a piece
// size.
std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += user("u" + std::to_string(i));
    return out;
}

// Keeps state, reader, roots and limits together, so that one tick follows on from the last. Roots
// may be swapped between ticks while the cursors stay.
struct Poller {
    explicit Poller(std::vector<std::string> r = {}, w::WatchReadLimits l = {})
        : roots(std::move(r)), limits(l) {}
    w::WatchState state;
    TestReader reader;
    std::vector<std::string> roots;
    w::WatchReadLimits limits;
    std::vector<w::WatchedEntry<Entry>> tick(bool from_start = false) {
        return w::watch_tick(state, roots, from_start, reader, limits);
    }
};

std::vector<std::string> uuids(const std::vector<w::WatchedEntry<Entry>>& got) {
    std::vector<std::string> out;
    for (const auto& e : got) out.push_back(e.event.uuid);
    return out;
}

// The ids of lines(from, to), in the same order.
std::vector<std::string> expected(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("u" + std::to_string(i));
    return out;
}

TEST(Watch, FirstPollSkipsExistingContentThenReportsAppends) {
    TempTree t;
    std::string f = t.write("p/s.jsonl", lines(0, 10));
    Poller p({t.root()});
    EXPECT_TRUE(p.tick().empty());
    EXPECT_TRUE(p.state.primed);
    const auto& c = p.state.cursors.at(f);
    // Skipping puts the cursor at the end without reading a line, which is why no session id is
    // known yet either.
    EXPECT_EQ(c.offset, c.size);
    EXPECT_FALSE(c.session_id);

    t.append("p/s.jsonl", lines(10, 11));
    auto got = p.tick();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, f);
    EXPECT_EQ(got[0].event.uuid, "u10");
    EXPECT_EQ(got[0].session_id, "s");  // the stem, when the entry names no session
    EXPECT_FALSE(got[0].is_subagent);
    EXPECT_TRUE(p.tick().empty());  // unchanged file: nothing

    // A file that appears after the first poll is read from its start.
    t.write("p/new.jsonl", lines(20, 22));
    EXPECT_EQ(uuids(p.tick()), expected(20, 22));
}

TEST(Watch, FromStartReadsEverything) {
    TempTree t;
    t.write("p/s.jsonl", lines(0, 10));
    Poller p({t.root()});
    EXPECT_EQ(uuids(p.tick(true)), expected(0, 10));
}

TEST(Watch, PartialLineWaitsForItsLineFeed) {
    TempTree t;
    std::string f = t.write("s.jsonl", "");
    Poller p({t.root()});
    p.tick();
    std::string line = user("late");
    // One whole line and 10 bytes of the next. The offset may move past the 28 bytes of u0 only,
    // so that the unfinished line is read again from its beginning.
    t.append("s.jsonl", lines(0, 1) + line.substr(0, 10));
    EXPECT_EQ(uuids(p.tick()), expected(0, 1));
    EXPECT_EQ(p.state.cursors.at(f).offset, static_cast<std::int64_t>(lines(0, 1).size()));
    // The line is 30 bytes: 10 are written already and these 19 bring it to 29, all but the line
    // feed. It is valid JSON by now and must still wait.
    t.append("s.jsonl", line.substr(10, line.size() - 11));
    EXPECT_TRUE(p.tick().empty());
    t.append("s.jsonl", "\n");
    EXPECT_EQ(uuids(p.tick()), std::vector<std::string>{"late"});
    EXPECT_TRUE(p.tick().empty());
}

TEST(Watch, TruncationRereadsAndForgetsSeenIds) {
    TempTree t;
    t.write("s.jsonl", lines(0, 5));
    Poller p({t.root()});
    EXPECT_EQ(uuids(p.tick(true)), expected(0, 5));
    // The file drops from 140 bytes to 56, below the offset. u0 and u1 were reported before, so
    // their coming back shows that the seen ids were forgotten too.
    t.write("s.jsonl", lines(0, 2));  // rewritten shorter
    EXPECT_EQ(uuids(p.tick()), expected(0, 2));
}

// Whatever way a file came to hold what it holds, the cursor of its path goes on from its
// offset while the bytes consumed are still there, dropping ids already reported; a file
// cut shorter than the offset is read again whole, the ids seen forgotten; one whose
// consumed bytes changed is read again whole, keeping the ids already reported. The same
// whether the cursor was made at the end of the file on the first poll or read it itself.
TEST(Watch, ReplacedRewrittenAndRemadeFilesGoOnFromTheirCursor) {
    enum class How { append, in_place, rename_over, delete_and_make };
    struct Case {
        const char* name;
        How how;
        std::string after;  // what the file holds then; before, lines(0, 20)
        std::vector<std::string> want;                          // the file read on the first poll
        // Empty means that both ways of making the cursor give `want`. They differ where the file
        // is read again whole: a primed cursor has reported no ids, so nothing is dropped as a
        // repeat.
        std::optional<std::vector<std::string>> want_if_primed;  // skipped on it, when that differs
    };
    // Six lines that share no id with the u series. Put in front, they shift the old lines, so the
    // bytes below the offset no longer match although the file has grown.
    std::string other;
    for (int i = 0; i < 6; ++i) other += user("v" + std::to_string(i));
    // The given ids followed by u0 to u22, which is what a whole read yields when nothing was
    // reported before.
    const auto then_all = [](std::vector<std::string> first) {
        for (const std::string& id : expected(0, 23)) first.push_back(id);
        return first;
    };
    const std::vector<std::string> v_then_all = then_all({"v0"});
    const std::vector<Case> cases = {
        {"appended", How::append, lines(0, 23), expected(20, 23), {}},
        {"rewritten in place, old lines and three new", How::in_place, lines(0, 23), expected(20, 23), {}},
        {"renamed over, old lines and three new", How::rename_over, lines(0, 23), expected(20, 23), {}},
        {"deleted and made again, old lines and three new", How::delete_and_make, lines(0, 23), expected(20, 23), {}},
        // Shorter than the offset: a new file, whose ids seen before come again.
        {"rewritten shorter", How::in_place, lines(0, 10), expected(0, 10), {}},
        {"renamed over, shorter", How::rename_over, lines(0, 10), expected(0, 10), {}},
        {"deleted and made again, shorter", How::delete_and_make, lines(0, 10), expected(0, 10), {}},
        // Other bytes where the consumed ones were: read whole, the ids reported not again.
        {"rewritten in place, other bytes", How::in_place, other + lines(0, 23),
         {"v0", "v1", "v2", "v3", "v4", "v5", "u20", "u21", "u22"}, then_all({"v0", "v1", "v2", "v3", "v4", "v5"})},
        {"renamed over, other bytes", How::rename_over, user("v0") + lines(0, 23), {"v0", "u20", "u21", "u22"}, v_then_all},
        {"deleted and made again, other bytes", How::delete_and_make, user("v0") + lines(0, 23), {"v0", "u20", "u21", "u22"},
         v_then_all},
    };
    for (const Case& c : cases) {
        for (bool from_start : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (from_start ? ", read on the first poll" : ", skipped on the first poll"));
            TempTree t;
            const std::string f = t.write("p/s.jsonl", lines(0, 20));
            Poller p({t.root()});
            // Either way the cursor ends at byte 570 (ten lines of 28 and ten of 29), but only the
            // poll from the start fills the set of seen ids.
            EXPECT_EQ(uuids(p.tick(from_start)), from_start ? expected(0, 20) : std::vector<std::string>{});
            struct stat before, after;
            ASSERT_EQ(::stat(f.c_str(), &before), 0);
            switch (c.how) {
            case How::append:
                // Cuts off the 570 bytes already in the file, leaving u20 to u22 to append.
                t.append("p/s.jsonl", c.after.substr(lines(0, 20).size()));
                break;
            case How::in_place:
                t.write("p/s.jsonl", c.after);  // truncates and writes the same file
                break;
            case How::rename_over: {
                // Written beside the target so that the rename stays within one file system. Both
                // files exist at once, so the new one must have another inode.
                const std::string tmp = t.write("p/s.tmp", c.after);
                ASSERT_EQ(::rename(tmp.c_str(), f.c_str()), 0);
                break;
            }
            case How::delete_and_make:
                ASSERT_TRUE(fs::remove(f));
                // This poll runs while the file is missing. It must report nothing and leave the
                // cursor as it was, or the remade file would count as new.
                EXPECT_TRUE(p.tick().empty());
                ASSERT_TRUE(p.state.cursors.contains(f));  // kept while the file is gone
                EXPECT_EQ(p.state.cursors.at(f).offset, static_cast<std::int64_t>(lines(0, 20).size()));
                t.write("p/s.jsonl", c.after);
                break;
            }
            ASSERT_EQ(::stat(f.c_str(), &after), 0);
            // A file made again may get the inode back (many file systems hand out the one
            // freed first), so only the others' identities are known.
            if (c.how != How::delete_and_make) {
                // Appending and rewriting in place keep the inode, and renaming over changes it;
                // the expected entries do not depend on which happened.
                EXPECT_EQ(before.st_ino == after.st_ino, c.how != How::rename_over);
            }
            EXPECT_EQ(uuids(p.tick()), from_start || !c.want_if_primed ? c.want : *c.want_if_primed);
            EXPECT_EQ(p.state.cursors.at(f).offset, static_cast<std::int64_t>(c.after.size()));
            EXPECT_TRUE(p.tick().empty());
            // One more line shows that the cursor is in step with the new content, whatever path
            // led there.
            t.append("p/s.jsonl", user("next"));
            EXPECT_EQ(uuids(p.tick()), std::vector<std::string>{"next"});
        }
    }
}

// The entry reader of a test that rewrites the file when it meets one id, as a writer
// racing the poll would.
class RewritingReader final : public w::WatchEntryReader<Entry> {
public:
    RewritingReader(std::string at_uuid, std::function<void()> rewrite)
        : at_uuid_(std::move(at_uuid)), rewrite_(std::move(rewrite)) {}
    std::optional<Entry> read(std::string_view line) override {
        auto e = inner_.read(line);
        // The exchange empties the callback before it runs, so the rewrite happens once at most.
        // The entry that set it off is still returned and reported.
        if (e && e->uuid == at_uuid_ && rewrite_) std::exchange(rewrite_, nullptr)();
        return e;
    }
    w::WatchEntryFacts facts(const Entry& e) const override { return inner_.facts(e); }

private:
    TestReader inner_;
    std::string at_uuid_;
    std::function<void()> rewrite_;
};

TEST(Watch, RewriteDuringAReadStartsOver) {
    TempTree t;
    t.write("s.jsonl", "");
    std::string other;
    for (int i = 0; i < 8; ++i) other += user("v" + std::to_string(i));
    // The rewrite comes while u2 is being handed over. The new content is 224 bytes against the
    // 140 being read, so a check for a shorter file would not notice it.
    RewritingReader reader("u2", [&] { t.write("s.jsonl", other); });
    w::WatchState state;
    // A piece is 28 bytes, exactly one of these lines, so the file is still being read in steps
    // when u2 turns up.
    const w::WatchReadLimits one_line{.piece_bytes = lines(0, 1).size()};
    EXPECT_TRUE(w::watch_tick(state, {t.root()}, false, reader, one_line).empty());
    t.append("s.jsonl", lines(0, 5));
    auto got = w::watch_tick(state, {t.root()}, false, reader, one_line);
    // What was handed over before the rewrite stands, u3 and u4 are gone with the old content, and
    // the new content is read from its first byte within the same poll.
    EXPECT_EQ(uuids(got), (std::vector<std::string>{"u0", "u1", "u2", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7"}));
    EXPECT_EQ(state.cursors.begin()->second.offset, static_cast<std::int64_t>(other.size()));
}

TEST(Watch, CursorsOfFilesThatAreGoneAreKept) {
    TempTree t;
    std::string keep = t.write("a/keep.jsonl", lines(0, 1));
    std::string gone = t.write("a/gone.jsonl", lines(0, 1));
    std::string in_dir = t.write("b/in-dir.jsonl", lines(0, 1));
    std::string elsewhere = t.write("c/elsewhere.jsonl", lines(0, 1));
    Poller p({t.root()});
    p.tick(true);
    EXPECT_EQ(p.state.cursors.size(), 4u);
    fs::remove(gone);
    fs::remove_all(t.path("b"));
    p.roots = {t.path("a")};  // c/ is not polled now, but its file is still there
    EXPECT_TRUE(p.tick().empty());
    EXPECT_EQ(p.state.cursors.size(), 4u);
    // All four files hold the same id u0, and each cursor remembers it by itself: repeats are
    // dropped per file, not across files.
    for (const std::string& f : {keep, gone, in_dir, elsewhere}) EXPECT_EQ(p.state.cursors.at(f).seen.size(), 1u);
    // Had the cursor been lost with the file, u0 would be reported a second time here.
    t.write("a/gone.jsonl", lines(0, 2));  // made again with what it held and one more line
    EXPECT_EQ(uuids(p.tick()), expected(1, 2));

    // Files made and deleted again at the same paths keep one cursor each.
    for (int round = 0; round < 3; ++round) {
        std::string body;
        // Ids differ from round to round but have the same length, so each remade file is again 90
        // bytes. Size alone cannot tell the rounds apart; the changed bytes must.
        for (int k = 0; k < 3; ++k) body += user("r" + std::to_string(round) + "-" + std::to_string(k));
        for (int i = 0; i < 20; ++i) t.write("a/r" + std::to_string(i) + ".jsonl", body);
        // 20 files of 3 new entries each.
        EXPECT_EQ(p.tick().size(), 60u);
        for (int i = 0; i < 20; ++i) fs::remove(t.path("a/r" + std::to_string(i) + ".jsonl"));
        EXPECT_TRUE(p.tick().empty());
        // The 4 cursors from before and 20 for the r files, the same number after each round.
        EXPECT_EQ(p.state.cursors.size(), 24u);
    }
}

// Hands entries over as they are read and ends the poll when asked.
struct StoppingSink final : w::WatchEntrySink<Entry> {
    std::vector<std::string> got;
    // 0 means the poll is never asked to stop.
    std::size_t stop_after = 0;
    int asked = 0;
    void entry(w::WatchedEntry<Entry>&& e) override { got.push_back(e.event.uuid); }
    bool stop_requested() override {
        ++asked;
        return stop_after > 0 && got.size() >= stop_after;
    }
};

TEST(Watch, AStoppedPollEndsBetweenFilesAndTheNextGoesOn) {
    TempTree t;
    t.write("a.jsonl", lines(0, 3));
    t.write("b.jsonl", lines(3, 6));
    t.write("c.jsonl", lines(6, 9));
    w::WatchState state;
    TestReader reader;
    StoppingSink sink;
    sink.stop_after = 1;
    // The stop is wanted after one entry, and false reports that the poll did not get through all
    // the files.
    EXPECT_FALSE(w::watch_tick_each(state, {t.root()}, true, reader, sink));
    EXPECT_EQ(sink.got, expected(0, 3));  // the file under way is finished
    EXPECT_EQ(state.cursors.size(), 1u);
    // A stopped poll must not count as the first one: b.jsonl and c.jsonl have no cursors yet and
    // would otherwise pass for files that arrived later.
    EXPECT_FALSE(state.primed);
    sink.stop_after = 0;
    EXPECT_TRUE(w::watch_tick_each(state, {t.root()}, true, reader, sink));
    // The sink still holds the first three ids, so the full run without repeats shows that a.jsonl
    // was not read again.
    EXPECT_EQ(sink.got, expected(0, 9));
    EXPECT_TRUE(state.primed);

    // Between the pieces of one file too: what was handed over stays consumed.
    t.write("d.jsonl", lines(9, 15));
    StoppingSink pieces;
    pieces.stop_after = 2;
    // The lines here are 28 or 29 bytes, so a piece of 28 holds at most one line feed and
    // completes at most one entry. That lets the stop fall right after the second.
    const w::WatchReadLimits one_line{.piece_bytes = lines(9, 10).size()};
    // from_start is false, yet d.jsonl is read from its beginning, because it appeared after the
    // state was primed.
    EXPECT_FALSE(w::watch_tick_each(state, {t.root()}, false, reader, pieces, one_line));
    EXPECT_EQ(pieces.got, expected(9, 11));
    pieces.stop_after = 0;
    EXPECT_TRUE(w::watch_tick_each(state, {t.root()}, false, reader, pieces, one_line));
    EXPECT_EQ(pieces.got, expected(9, 15));
}

TEST(Watch, RepeatedIdsAreDroppedOnlyForEnvelopedEntries) {
    TempTree t;
    t.write("s.jsonl", "");
    Poller p({t.root()});
    p.tick();
    const std::string mode = R"({"type":"mode","sessionId":"m1"})" "\n";
    const std::string other = R"({"type":"odd"})" "\n";
    t.append("s.jsonl", user("a") + mode + other);
    EXPECT_EQ(p.tick().size(), 3u);
    t.append("s.jsonl", user("a") + mode + other + user("b"));
    auto got = p.tick();
    // Of the four lines appended, only the second "a" is dropped.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].event.type, "mode");
    EXPECT_EQ(got[1].event.type, "odd");
    EXPECT_EQ(got[2].event.uuid, "b");
}

TEST(Watch, SkipsBlankUnparsableUnreadableAndOutOfRangeLines) {
    TempTree t;
    t.write("s.jsonl", "");
    Poller p({t.root()});
    p.tick();
    // In turn: an empty line, one of white space only, an array instead of an object, text that is
    // not JSON, and a user entry without a uuid.
    std::string body = "\n \t\r\x0b\x0c\n[1,2]\nnot json\n" R"({"type":"user"})" "\n";
    body += R"({"type":"user","uuid":"old","at":-62135596801})" "\n";   // 0000-12-31 UTC
    body += R"({"type":"user","uuid":"first","at":-62135596800})" "\n"; // 0001-01-01 UTC
    // The last second of the year 9999 in UTC. Both ends of the range are accepted, and the entry
    // one second later is dropped.
    body += R"({"type":"user","uuid":"last","at":253402300799})" "\n";
    body += R"({"type":"user","uuid":"new","at":253402300800})" "\n";
    // user() ends its own line, so this adds a line holding a lone carriage return, which counts
    // as blank.
    body += user("ok") + "\r\n";
    t.append("s.jsonl", body);
    EXPECT_EQ(uuids(p.tick()), (std::vector<std::string>{"first", "last", "ok"}));
    // A dropped out-of-range entry was not remembered as seen.
    EXPECT_FALSE(p.state.cursors.begin()->second.seen.contains("old"));
}

TEST(Watch, SessionIdsAndSubagentFlag) {
    TempTree t;
    std::string sub = t.write("proj/sess-1/subagents/agent-x.jsonl", "");
    std::string plain = t.write("proj/main.jsonl", "");
    t.write("proj/\xff.jsonl", "");
    Poller p({t.root()});
    p.tick();
    // Only the middle entry names a session, so the three show the id before, at and after a named
    // one.
    t.append("proj/sess-1/subagents/agent-x.jsonl", user("a") + user("b", "named") + user("c"));
    t.append("proj/main.jsonl", R"({"type":"mode","sessionId":"from-mode"})" "\n" R"({"type":"odd"})" "\n");
    t.append("proj/\xff.jsonl", user("z"));
    auto got = p.tick();
    ASSERT_EQ(got.size(), 6u);
    // Byte order of paths: "proj/main.jsonl" < "proj/sess-1/..." < "proj/\xff.jsonl".
    EXPECT_EQ(got[0].path, plain);
    EXPECT_EQ(got[0].session_id, "from-mode");
    EXPECT_EQ(got[1].session_id, "from-mode");  // other entries carry the file's last one
    EXPECT_FALSE(got[1].is_subagent);
    EXPECT_EQ(got[2].path, sub);
    // Until an entry names a session, a subagent file takes the folder above `subagents`, not its
    // own stem "agent-x".
    EXPECT_EQ(got[2].session_id, "sess-1");
    EXPECT_TRUE(got[2].is_subagent);
    EXPECT_EQ(got[3].session_id, "named");
    EXPECT_EQ(got[4].session_id, "named");
    EXPECT_EQ(got[5].session_id, "");  // a stem that is not UTF-8
    // The name is kept in the cursor, so it can outlast the poll that read it.
    EXPECT_EQ(p.state.cursors.at(sub).session_id, "named");
}

TEST(Watch, OnlyJsonlNamesAreWatchedAndLinksToDirectoriesAreNotFollowed) {
    TempTree t;
    t.write("._s.jsonl", user("apple"));
    t.write("s.txt", user("txt"));
    // A name that is nothing but the extension; it is not reported even when the whole tree is
    // polled below.
    t.write(".jsonl", user("bare"));
    t.write("outside/o.jsonl", user("outside"));
    t.write("in/.hidden.jsonl", user("hidden"));
    fs::create_directories(t.path("in"));
    // Were this link followed, o.jsonl would be reported under in/link as well as through the file
    // link.
    fs::create_symlink(t.path("outside"), t.path("in/link"));
    fs::create_symlink(t.path("missing"), t.path("in/dangling.jsonl"));
    fs::create_symlink(t.path("outside/o.jsonl"), t.path("in/file-link.jsonl"));
    // Opening a pipe for reading blocks until a writer comes, so a poll that opened it in the
    // plain way would hang here.
    ASSERT_EQ(::mkfifo(t.path("in/pipe.jsonl").c_str(), 0600), 0);
    Poller p({t.path("in")});
    auto got = p.tick(true);
    // The link to a file is read and reported under the link's own path; the dangling link and the
    // pipe give nothing.
    EXPECT_EQ(uuids(got), (std::vector<std::string>{"hidden", "outside"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].path, t.path("in/file-link.jsonl"));
    p.roots = {t.root()};
    // The same content came through the link before, but cursors go by path, so the file itself
    // starts afresh. The "._" name, the bare extension and the .txt file stay out.
    EXPECT_EQ(uuids(p.tick()), (std::vector<std::string>{"outside"}));  // o.jsonl itself, new now
}

TEST(Watch, OverlappingRootsAndEquivalentPathsShareOneCursor) {
    TempTree t;
    t.write("a/b/s.jsonl", lines(0, 3));
    // The file can be reached through all three roots, the last being another spelling of the
    // second. It must be read once, under one cursor.
    Poller p({t.root(), t.path("a"), t.root() + "/./a//"});
    auto got = p.tick(true);
    EXPECT_EQ(uuids(got), expected(0, 3));
    EXPECT_EQ(p.state.cursors.size(), 1u);
    p.roots = {t.root() + "/a/."};
    EXPECT_TRUE(p.tick().empty());
    EXPECT_EQ(p.state.cursors.size(), 1u);
}

TEST(Watch, EmptyRootsPrimeAndMissingRootsContributeNothing) {
    Poller p;
    EXPECT_TRUE(p.tick().empty());
    EXPECT_TRUE(p.state.primed);
    Poller q({"/nonexistent/rz-watch-root"});
    EXPECT_TRUE(q.tick(true).empty());
    // A poll that found no files still counts as the first.
    EXPECT_TRUE(q.state.primed);
}

TEST(Watch, FilesInEarlierDirectoriesComeFirst) {
    TempTree t;
    // b is made before a, so the expected order can only come from the paths and not from the
    // order of creation.
    t.write("b/s.jsonl", user("from-b"));
    t.write("a/s.jsonl", user("from-a"));
    Poller p({t.root()});
    EXPECT_EQ(uuids(p.tick(true)), (std::vector<std::string>{"from-a", "from-b"}));
}

TEST(Watch, UnreadableFileKeepsItsCursorUntilReadable) {
    TempTree t;
    std::string f = t.write("s.jsonl", "");
    Poller p({t.root()});
    p.tick();
    t.append("s.jsonl", lines(0, 2));
    ::chmod(f.c_str(), 0);
    // Root may open the file whatever its mode, and then the test has nothing to show, so it puts
    // the mode back and skips.
    int probe = ::open(f.c_str(), O_RDONLY);
    if (probe >= 0) {
        ::close(probe);
        ::chmod(f.c_str(), 0600);
        GTEST_SKIP() << "permissions do not bind (running as root)";
    }
    EXPECT_TRUE(p.tick().empty());
    EXPECT_EQ(p.state.cursors.at(f).offset, 0);
    // Both stay 0 although the file now holds 56 bytes. A cursor that took those bytes as consumed
    // would leave the next poll nothing to report.
    EXPECT_EQ(p.state.cursors.at(f).size, 0);
    ::chmod(f.c_str(), 0600);
    EXPECT_EQ(uuids(p.tick()), expected(0, 2));
}

TEST(Watch, SmallPiecesAndLongLinesGiveTheSameEntries) {
    TempTree t;
    std::string big = user("big-" + std::string(5000, 'x'));
    // 84 bytes of short lines, the big line of 5030, 84 more, and half of the big line again, left
    // unfinished at the end.
    std::string body = lines(0, 3) + big + lines(3, 6) + big.substr(0, big.size() / 2);
    t.write("s.jsonl", body);
    Poller whole({t.root()});
    // Pieces of 7 bytes are shorter than any line here, so each line has to be put together from
    // several reads, the big one from over 700.
    Poller pieces({t.root()}, {.piece_bytes = 7, .keep_bytes = 64});
    auto a = whole.tick(true);
    auto b = pieces.tick(true);
    EXPECT_EQ(uuids(a), uuids(b));
    ASSERT_EQ(b.size(), 7u);
    EXPECT_EQ(b[3].event.uuid.size(), 5004u);
    auto off = [&](Poller& q) { return q.state.cursors.begin()->second.offset; };
    EXPECT_EQ(off(whole), off(pieces));
    // 5198: everything up to the last line feed, without the 2515 bytes of the unfinished line.
    EXPECT_EQ(off(pieces), static_cast<std::int64_t>(body.size() - big.size() / 2));

    t.append("s.jsonl", big.substr(big.size() / 2));
    EXPECT_TRUE(uuids(pieces.tick()).empty());  // the finished big line repeats a seen id
    // Dropping the repeat must still move the cursor past it, otherwise this line would not be the
    // only one to arrive.
    t.append("s.jsonl", user("after"));
    EXPECT_EQ(uuids(pieces.tick()), std::vector<std::string>{"after"});
}

TEST(Watch, SeenIdsKeepTheNewest4096) {
    w::SeenIds seen;
    // One more than fits: id0 to id4096 are 4097 ids, so id0 alone is pushed out and id1 becomes
    // the oldest.
    for (int i = 0; i < 4097; ++i) seen.insert("id" + std::to_string(i));
    EXPECT_EQ(seen.size(), 4096u);
    EXPECT_FALSE(seen.contains("id0"));
    EXPECT_TRUE(seen.contains("id1"));
    EXPECT_EQ(seen.oldest_first().front(), "id1");
    seen.insert("id5");  // already present: order unchanged
    EXPECT_EQ(seen.oldest_first().back(), "id4096");
}

// The real entry reader: a followed entry is the row a whole-file parse gives for its line;
// lines the entry reader refuses are skipped instead of failing the poll.
TEST(Watch, TranscriptReaderGivesTheRowsOfAParse) {
    TempTree t;
    const std::string good =
        R"({"type":"user","uuid":"a","sessionId":"s","timestamp":"2025-01-01T00:00:00+05:30","message":{"role":"user","content":"hi"}})"
        "\n"
        R"({"type":"permission-mode","permissionMode":"plan","sessionId":"s"})"
        "\n"
        R"({"type":"summary","summary":"x"})"
        "\n";
    // Well-formed JSON whose timestamp cannot be read as a time, so the entry reader refuses it.
    const std::string bad = R"({"type":"user","uuid":"b","sessionId":"s","timestamp":"yesterday","message":{"role":"user","content":"x"}})"
                            "\n";
    t.write("p/s.jsonl", good + bad + good.substr(0, 20));
    w::WatchState state;
    auto got = rz::core::parse::watch_transcripts(state, {t.root()}, true);
    // The parse gets only the good lines and serves as the reference for what the poll over all
    // the lines must give.
    auto rows = rz::core::parse::parse_entry_lines(good);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(got.size(), rows.value().size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event, rows.value()[i]);
        EXPECT_EQ(got[i].session_id, "s");
    }
    // The refused line is consumed like the others and not tried again; the 20 bytes of the
    // unfinished line after it are not.
    EXPECT_EQ(state.cursors.begin()->second.offset, static_cast<std::int64_t>(good.size() + bad.size()));
}

}  // namespace
