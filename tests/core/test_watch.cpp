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
#include <optional>
#include <string>
#include <vector>

#include "core/parse/driver.hpp"
#include "core/parse/watch_reader.hpp"
#include "core/watch/watch.hpp"

namespace {

namespace w = rz::core::watch;
namespace fs = std::filesystem;

class TempTree {
public:
    TempTree() {
        std::string tmpl = (fs::temp_directory_path() / "rz-watch-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        root_ = tmpl;
    }
    ~TempTree() {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
        fs::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }
    std::string write(const std::string& rel, const std::string& content) const {
        std::string p = path(rel);
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }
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
    std::optional<Entry> read(std::string_view line) override {
        simdjson::dom::element root;
        if (parser_.parse(line.data(), line.size()).get(root)) return std::nullopt;
        simdjson::dom::object obj;
        if (root.get_object().get(obj)) return std::nullopt;
        Entry e;
        std::string_view s;
        if (!obj["type"].get_string().get(s)) e.type = s;
        if (!obj["uuid"].get_string().get(s)) e.uuid = s;
        if (!obj["sessionId"].get_string().get(s)) e.session_id = s;
        std::int64_t at;
        if (!obj["at"].get_int64().get(at)) e.at = at;
        if (enveloped(e) && e.uuid.empty()) return std::nullopt;  // unreadable entry
        return e;
    }
    w::WatchEntryFacts facts(const Entry& e) const override {
        w::WatchEntryFacts f;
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

std::string user(const std::string& uuid, const std::string& session = "") {
    std::string s = R"({"type":"user","uuid":")" + uuid + "\"";
    if (!session.empty()) s += R"(,"sessionId":")" + session + "\"";
    return s + "}\n";
}

std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += user("u" + std::to_string(i));
    return out;
}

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
    EXPECT_EQ(c.offset, c.size);
    EXPECT_FALSE(c.session_id);

    t.append("p/s.jsonl", lines(10, 11));
    auto got = p.tick();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, f);
    EXPECT_EQ(got[0].event.uuid, "u10");
    EXPECT_EQ(got[0].session_id, "s");  // the stem, when the entry names no session
    EXPECT_FALSE(got[0].is_subagent);
    EXPECT_TRUE(p.tick().empty());  // unchanged file: nothing, and not even read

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
    t.append("s.jsonl", lines(0, 1) + line.substr(0, 10));
    EXPECT_EQ(uuids(p.tick()), expected(0, 1));
    EXPECT_EQ(p.state.cursors.at(f).offset, static_cast<std::int64_t>(lines(0, 1).size()));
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
    t.write("s.jsonl", lines(0, 2));  // rewritten shorter
    EXPECT_EQ(uuids(p.tick()), expected(0, 2));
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
    std::string body = "\n \t\r\x0b\x0c\n[1,2]\nnot json\n" R"({"type":"user"})" "\n";
    body += R"({"type":"user","uuid":"old","at":-62135596801})" "\n";   // 0000-12-31 UTC
    body += R"({"type":"user","uuid":"first","at":-62135596800})" "\n"; // 0001-01-01 UTC
    body += R"({"type":"user","uuid":"last","at":253402300799})" "\n";
    body += R"({"type":"user","uuid":"new","at":253402300800})" "\n";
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
    EXPECT_EQ(got[2].session_id, "sess-1");
    EXPECT_TRUE(got[2].is_subagent);
    EXPECT_EQ(got[3].session_id, "named");
    EXPECT_EQ(got[4].session_id, "named");
    EXPECT_EQ(got[5].session_id, "");  // a stem that is not UTF-8
    EXPECT_EQ(p.state.cursors.at(sub).session_id, "named");
}

TEST(Watch, OnlyJsonlNamesAreWatchedAndLinksToDirectoriesAreNotFollowed) {
    TempTree t;
    t.write("._s.jsonl", user("apple"));
    t.write("s.txt", user("txt"));
    t.write(".jsonl", user("bare"));
    t.write("outside/o.jsonl", user("outside"));
    t.write("in/.hidden.jsonl", user("hidden"));
    fs::create_directories(t.path("in"));
    fs::create_symlink(t.path("outside"), t.path("in/link"));
    fs::create_symlink(t.path("missing"), t.path("in/dangling.jsonl"));
    fs::create_symlink(t.path("outside/o.jsonl"), t.path("in/file-link.jsonl"));
    ASSERT_EQ(::mkfifo(t.path("in/pipe.jsonl").c_str(), 0600), 0);
    Poller p({t.path("in")});
    auto got = p.tick(true);
    EXPECT_EQ(uuids(got), (std::vector<std::string>{"hidden", "outside"}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].path, t.path("in/file-link.jsonl"));
    p.roots = {t.root()};
    EXPECT_EQ(uuids(p.tick()), (std::vector<std::string>{"outside"}));  // o.jsonl itself, new now
}

TEST(Watch, OverlappingRootsAndEquivalentPathsShareOneCursor) {
    TempTree t;
    t.write("a/b/s.jsonl", lines(0, 3));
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
    EXPECT_TRUE(q.state.primed);
}

TEST(Watch, FilesInEarlierDirectoriesComeFirst) {
    TempTree t;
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
    int probe = ::open(f.c_str(), O_RDONLY);
    if (probe >= 0) {
        ::close(probe);
        ::chmod(f.c_str(), 0600);
        GTEST_SKIP() << "permissions do not bind (running as root)";
    }
    EXPECT_TRUE(p.tick().empty());
    EXPECT_EQ(p.state.cursors.at(f).offset, 0);
    EXPECT_EQ(p.state.cursors.at(f).size, 0);
    ::chmod(f.c_str(), 0600);
    EXPECT_EQ(uuids(p.tick()), expected(0, 2));
}

TEST(Watch, SmallPiecesAndLongLinesGiveTheSameEntries) {
    TempTree t;
    std::string big = user("big-" + std::string(5000, 'x'));
    std::string body = lines(0, 3) + big + lines(3, 6) + big.substr(0, big.size() / 2);
    t.write("s.jsonl", body);
    Poller whole({t.root()});
    Poller pieces({t.root()}, {.piece_bytes = 7, .keep_bytes = 64});
    auto a = whole.tick(true);
    auto b = pieces.tick(true);
    EXPECT_EQ(uuids(a), uuids(b));
    ASSERT_EQ(b.size(), 7u);
    EXPECT_EQ(b[3].event.uuid.size(), 5004u);
    auto off = [&](Poller& q) { return q.state.cursors.begin()->second.offset; };
    EXPECT_EQ(off(whole), off(pieces));
    EXPECT_EQ(off(pieces), static_cast<std::int64_t>(body.size() - big.size() / 2));

    t.append("s.jsonl", big.substr(big.size() / 2));
    EXPECT_TRUE(uuids(pieces.tick()).empty());  // the finished big line repeats a seen id
    t.append("s.jsonl", user("after"));
    EXPECT_EQ(uuids(pieces.tick()), std::vector<std::string>{"after"});
}

TEST(Watch, SeenIdsKeepTheNewest4096) {
    w::SeenIds seen;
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
    const std::string bad = R"({"type":"user","uuid":"b","sessionId":"s","timestamp":"yesterday","message":{"role":"user","content":"x"}})"
                            "\n";
    t.write("p/s.jsonl", good + bad + good.substr(0, 20));
    w::WatchState state;
    auto got = rz::core::parse::watch_transcripts(state, {t.root()}, true);
    auto rows = rz::core::parse::parse_entry_lines(good);
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(got.size(), rows.value().size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event, rows.value()[i]);
        EXPECT_EQ(got[i].session_id, "s");
    }
    EXPECT_EQ(state.cursors.begin()->second.offset, static_cast<std::int64_t>(good.size() + bad.size()));
}

}  // namespace
