// Transcript discovery and Codex session discovery over real temporary trees: links,
// dangling links, unreadable places, names that are not UTF-8, and the ordering rules.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/codex/session_discovery.hpp"
#include "core/discovery/discovery.hpp"
#include "core/discovery/repository.hpp"
#include "core/discovery/scratchpad.hpp"
#include "core/discovery/select.hpp"
#include "core/support/assert.hpp"
#include "core/support/utf8.hpp"

namespace {

namespace d = rz::core::discovery;
namespace cx = rz::core::codex;
namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with everything below when the object goes
// out of scope. Its helpers take names relative to the root and return absolute paths.
class TempTree {
public:
    TempTree() {
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // string and not a literal.
        std::string tmpl = (fs::temp_directory_path() / "rz-discovery-XXXXXX").string();
        char* made = mkdtemp(tmpl.data());
        if (!made) std::abort();
        root_ = made;
    }
    ~TempTree() {
        // Give back permissions taken away by a test, then remove everything.
        std::error_code ec;
        // The error_code overloads keep exceptions out of the destructor. Each directory gets its
        // permissions back when it is visited, before the next increment tries to descend into it.
        for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            // chmod follows links, so a link is passed over; otherwise the mode of its target
            // would change, and that may lie elsewhere.
            if (!it->is_symlink()) ::chmod(it->path().c_str(), 0700);
        }
        ::chmod(root_.c_str(), 0700);
        fs::remove_all(root_, ec);
    }
    const std::string& root() const { return root_; }
    std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
    // Creates missing parent directories and replaces existing content. Names are passed on as raw
    // bytes, which lets tests create names that are not UTF-8.
    std::string file(const std::string& rel, const std::string& content = "") const {
        std::string p = path(rel);
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string dir(const std::string& rel) const {
        fs::create_directories(path(rel));
        return path(rel);
    }
    // The target is stored exactly as given and need not exist, which is how the tests make
    // dangling links.
    std::string link(const std::string& rel, const std::string& target) const {
        std::string p = path(rel);
        fs::create_directories(fs::path(p).parent_path());
        if (::symlink(target.c_str(), p.c_str()) != 0) std::abort();
        return p;
    }
    // Sets access and modification time alike. Times before the epoch take a negative second plus
    // a positive fraction: -0.1 is passed as -1 and 900000000. With flags of 0 a link is followed,
    // so its target would be changed.
    void set_mtime(const std::string& abs, std::int64_t sec, long nsec) const {
        struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
        if (::utimensat(AT_FDCWD, abs.c_str(), ts, 0) != 0) std::abort();
    }

private:
    std::string root_;
};

// True when mode 000 really keeps this process out (not so for root).
bool permissions_bind(const std::string& probe_dir) {
    ::chmod(probe_dir.c_str(), 0);
    // Trying to open the directory is the real test, as root is let in whatever the mode says. The
    // mode is then put back to 0700, so a caller that wants the directory closed must close it
    // again.
    DIR* dir = ::opendir(probe_dir.c_str());
    bool blocked = dir == nullptr;
    if (dir) ::closedir(dir);
    ::chmod(probe_dir.c_str(), 0700);
    return blocked;
}

// Returns what the command printed, or nullopt if it could not start or ended with a nonzero
// status. Output collected before such a failure is discarded.
std::optional<std::string> run(const std::string& command) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
}

// Turns each pair of hex digits into one byte, so "c3a9" gives the two bytes C3 A9. A single digit
// left at the end is ignored.
std::string unhex(std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Transcript paths below root as Python's os.walk(followlinks=False) sees them: links to
// directories are listed among the directories there, but are files to our walk.
std::optional<std::vector<std::string>> python_transcripts(const std::string& root) {
    // The script works on byte paths and prints them as hex, so names with newlines or invalid
    // UTF-8 pass through the pipe unchanged, one per line. Only the entry's own name must decode
    // as UTF-8, not the directories above it.
    static const char* script = R"PY(
import os, sys
root = os.fsencode(sys.argv[1])
out = []
for dp, dns, fns in os.walk(root, followlinks=False):
    for n in fns + [x for x in dns if os.path.islink(os.path.join(dp, x))]:
        try: n.decode('utf-8')
        except UnicodeDecodeError: continue
        if len(n) >= 6 and n.endswith(b'.jsonl'): out.append(os.path.join(dp, n))
for p in sorted(out): print(p.hex())
)PY";
    // The quoted EOF stops the shell from expanding anything inside the script. The root goes
    // between single quotes and must therefore contain none itself.
    std::string cmd = "python3 -c \"$(cat <<'EOF'\n" + std::string(script) + "\nEOF\n)\" '" + root + "' 2>/dev/null";
    auto text = run(cmd);
    if (!text) return std::nullopt;
    std::vector<std::string> out;
    size_t at = 0;
    // print ends each line with a newline, so the search finds one for every path, and the loop
    // stops right after the last.
    while (at < text->size()) {
        size_t lf = text->find('\n', at);
        out.push_back(unhex(std::string_view(*text).substr(at, lf - at)));
        at = lf + 1;
    }
    return out;
}

// ---- path texts ----

TEST(DiscoveryPath, FileNameStemExtensionParent) {
    struct Case {
        const char* path;
        std::optional<std::string> name, stem, ext, parent;
    };
    // Trailing slashes and a final "/." do not hide the name, but ".." is no file name, though
    // "a/.." still has the parent "a". A leading dot belongs to the stem, so ".jsonl" has no
    // extension, while "trail." has an empty one. A bare name has the empty parent, and "/" has
    // none.
    const Case cases[] = {
        {"a/b.jsonl", "b.jsonl", "b", "jsonl", "a"},
        {"a/b.jsonl/", "b.jsonl", "b", "jsonl", "a"},
        {"a/b.jsonl/.", "b.jsonl", "b", "jsonl", "a"},
        {"a/b.c.jsonl", "b.c.jsonl", "b.c", "jsonl", "a"},
        {".jsonl", ".jsonl", ".jsonl", std::nullopt, ""},
        {"/x/.a.jsonl", ".a.jsonl", ".a", "jsonl", "/x"},
        {"/s.jsonl", "s.jsonl", "s", "jsonl", "/"},
        {"noext", "noext", "noext", std::nullopt, ""},
        {"a/..", std::nullopt, std::nullopt, std::nullopt, "a"},
        {"/", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"a//b", "b", "b", std::nullopt, "a"},
        {"trail.", "trail.", "trail", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto opt = [](std::optional<std::string_view> v) {
            return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        };
        EXPECT_EQ(opt(d::file_name(c.path)), c.name);
        EXPECT_EQ(opt(d::file_stem(c.path)), c.stem);
        EXPECT_EQ(opt(d::file_extension(c.path)), c.ext);
        EXPECT_EQ(opt(d::parent_path(c.path)), c.parent);
    }
    // An empty base adds no slash, which would otherwise make the result absolute, and a base
    // already ending in a slash gets no second one.
    EXPECT_EQ(d::join_path("", "n"), "n");
    EXPECT_EQ(d::join_path("a/", "n"), "a/n");
    EXPECT_EQ(d::join_path("a", "n"), "a/n");
}

TEST(DiscoveryPath, ComponentsEqualityHashAndOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Repeated slashes, "." and a trailing slash make no difference, but the leading slash does.
    // ".." is kept as a component, so "a/../b" is not "b".
    const Case cases[] = {
        {"/a/b", "/a//b", true}, {"/a/./b", "/a/b", true}, {"/a/b/", "/a/b", true},
        {"a/b", "/a/b", false},  {"a/../b", "b", false},   {"a/b", "a/bc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(d::paths_equal_by_components(c.a, c.b), c.equal);
        // Equal paths must hash alike, or a hashed container would miss them. Unequal paths may
        // collide, so nothing is asserted for them.
        if (c.equal) {
            EXPECT_EQ(d::path_components_hash(c.a), d::path_components_hash(c.b));
        }
    }
    // By components "a" sorts before "a-b", unlike the bytes of the whole path.
    EXPECT_LT(d::compare_paths_by_components("r/a/x", "r/a-b/x"), 0);
    // In bytes '-' is 0x2D and '/' is 0x2F, so the whole-path order puts "r/a-b/x" first, the
    // reverse of the component order.
    EXPECT_FALSE(d::path_bytes_less("r/a/x", "r/a-b/x"));
    // A path that is a prefix of another sorts ahead of it, so a directory comes before what it
    // contains.
    EXPECT_LT(d::compare_paths_by_components("r/a", "r/a/b"), 0);
    EXPECT_TRUE(d::path_bytes_less("a\x7f", "a\x80"));  // bytes compare unsigned
}

TEST(DiscoveryPath, Utf8ValidityAndLossyTextMatchPython) {
    // Expectations from bytes.decode("utf-8", "replace").
    const std::string r = "\xEF\xBF\xBD";
    // A sequence cut short gives one replacement character for the bytes that began it properly.
    // Bytes that can start nothing valid, such as an encoded surrogate, an overlong form or a
    // value above U+10FFFF, give one each. In "\xe2(" the bracket survives as text.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"\xff", r},
        {"a\xc3", "a" + r},
        {"\xe2\x82", r},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xed\xa0\x80", r + r + r},
        {"\xf0\x9f\x98", r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\xc0\xaf", r + r},
        {"x\xe2(y", "x" + r + "(y"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(rz::core::support::utf8_lossy(in), want);
        // Lossy conversion leaves exactly the valid inputs unchanged, so comparing input and
        // output gives the expected validity.
        EXPECT_EQ(rz::core::support::is_valid_utf8(in), in == want);
    }
}

TEST(DiscoveryPath, TranscriptSubagentAndProjectNames) {
    // The bare suffix counts as a transcript name. The match is case-sensitive, and a name that is
    // not UTF-8 is refused even with the right ending.
    EXPECT_TRUE(d::is_transcript_name(".jsonl"));
    EXPECT_TRUE(d::is_transcript_name("s.jsonl"));
    EXPECT_FALSE(d::is_transcript_name("s.JSONL"));
    EXPECT_FALSE(d::is_transcript_name("jsonl"));
    EXPECT_FALSE(d::is_transcript_name("\xff.jsonl"));

    // Only the last component decides, and it needs both the "agent-" prefix and the jsonl
    // extension. The part between may be empty. "agent-1.jsonl/.." has no file name and so does
    // not match.
    const std::pair<const char*, bool> sub[] = {
        {"x/agent-1.jsonl", true}, {"agent-.jsonl", true},   {"agent-1.json", false},
        {"xagent-1.jsonl", false}, {"agent.jsonl", false},   {".jsonl", false},
        {"agent-1", false},        {"agent-1.jsonl/..", false}, {"a/agent-\xff.jsonl", false},
    };
    for (const auto& [p, want] : sub) EXPECT_EQ(d::is_subagent_path(p), want) << p;

    // Slashes and dots both turn into dashes, so different paths can share one name: "/a.b" and
    // "/a/b" both give "-a-b". Letters outside ASCII are kept.
    EXPECT_EQ(d::project_dir_name("/home/me/my.proj"), "-home-me-my-proj");
    EXPECT_EQ(d::project_dir_name("rel.d/x"), "rel-d-x");
    EXPECT_EQ(d::project_dir_name("/p/\xc3\xa9t\xc3\xa9"), "-p-\xc3\xa9t\xc3\xa9");
}

TEST(DiscoveryMtime, SecondsAroundTheEpoch) {
    struct Case {
        std::int64_t sec;
        long nsec;
        double want;
    };
    // Seconds and nanoseconds are simply added, so -1 s with 900000000 ns is -0.1, not -1.9. A
    // negative nanosecond part is accepted as well.
    const Case cases[] = {
        {0, 0, 0.0},        {1, 500'000'000, 1.5},     {-1, 900'000'000, -0.1},
        {-2, 0, -2.0},      {0, -5, -5e-9},            {1'700'000'000, 123'456'789, 1'700'000'000 + 123'456'789 * 1e-9},
    };
    for (const auto& c : cases) {
        struct stat st {};
        st.st_mtim.tv_sec = c.sec;
        st.st_mtim.tv_nsec = c.nsec;
        EXPECT_DOUBLE_EQ(d::mtime_seconds(st), c.want) << c.sec << " " << c.nsec;
    }
    struct stat bad {};
    // A nanosecond field of one full second breaks the invariant that the fraction stays below a
    // second, and it throws instead of carrying over.
    bad.st_mtim.tv_nsec = 1'000'000'000;
    EXPECT_THROW(d::mtime_seconds(bad), rz::core::support::InvariantViolation);

    TempTree t;
    std::string f = t.file("f.jsonl");
    // The same time before the epoch, this time stored by the file system and read back through
    // stat_path.
    t.set_mtime(f, -1, 900'000'000);
    struct stat st;
    ASSERT_TRUE(d::stat_path(f, st));
    EXPECT_EQ(d::mtime_seconds(st), -0.1);
}

// ---- walking ----

TEST(DiscoveryWalk, ListingSkipsDotEntriesAndStaysFinished) {
    TempTree t;
    t.file("a.jsonl");
    auto listing = d::DirListing::open(t.root());
    ASSERT_TRUE(listing);
    std::vector<std::string> names;
    while (auto e = d::next_discovery_dir_entry(*listing)) names.emplace_back(e->name);
    // The system's "." and ".." entries are left out, so the one file is the entire listing.
    EXPECT_EQ(names, std::vector<std::string>{"a.jsonl"});
    EXPECT_TRUE(listing->finished());
    // Asking again after the end gives nothing once more; the listing does not start over.
    EXPECT_FALSE(d::next_discovery_dir_entry(*listing));
}

// The expected list is checked twice, once written out by hand and once against Python's walk of
// the same tree.
TEST(DiscoveryFindTranscripts, MatchesPythonWalkOverARichTree) {
    TempTree t;
    t.file("p1/s1.jsonl");
    t.file("p1/s1/subagents/agent-a.jsonl");
    t.file("p1/notes.txt");
    t.file("p1/UPPER.JSONL");
    t.file("p2/.jsonl");
    t.file("p2/.hidden.jsonl");
    t.file("p2/deep/er/still.jsonl");
    t.file("p2/\xff\xfe.jsonl");          // not UTF-8: never a transcript
    t.file("p2/\xff\xfe/inside.jsonl");   // but its directory is walked
    t.dir("p3/dir.jsonl");                // a directory is walked, not listed
    t.file("p3/dir.jsonl/x.jsonl");
    t.file("outside/hidden.jsonl");
    t.link("p4/linked-dir", t.path("outside"));
    t.link("p4/linked-dir.jsonl", t.path("outside"));   // a link is tested by its own name
    t.link("p4/to-file.jsonl", t.path("p1/s1.jsonl"));
    t.link("p4/dangling.jsonl", t.path("missing"));
    // A pipe is listed by its name like a file. The walk must not open it, since opening a pipe
    // for reading can block until a writer appears.
    ASSERT_EQ(::mkfifo(t.path("p4/pipe.jsonl").c_str(), 0600), 0);

    auto got = d::find_transcripts(t.path("p1/.."));  // the root is used as given
    std::vector<std::string> rebased;
    // Results begin with the root exactly as it was passed, "p1/.." included. Cutting off that
    // many bytes and putting the plain root in front makes them comparable with the list below.
    for (auto& p : got) rebased.push_back(t.root() + p.substr(t.path("p1/..").size()));
    std::vector<std::string> want = {
        t.path("p1/s1.jsonl"),           t.path("p1/s1/subagents/agent-a.jsonl"),
        t.path("p2/\xff\xfe/inside.jsonl"), t.path("p2/.hidden.jsonl"),
        t.path("p2/.jsonl"),             t.path("p2/deep/er/still.jsonl"),
        t.path("p3/dir.jsonl/x.jsonl"),  t.path("p4/dangling.jsonl"),
        t.path("p4/linked-dir.jsonl"),   t.path("p4/pipe.jsonl"),
        t.path("p4/to-file.jsonl"),      t.path("outside/hidden.jsonl"),
    };
    // std::string compares its bytes as unsigned, the order expected of find_transcripts, so the
    // \xff directory sorts after the ASCII names beside it.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rebased, want);

    auto py = python_transcripts(t.root());
    if (!py) GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(d::find_transcripts(t.root()), *py);
}

TEST(DiscoveryFindTranscripts, MissingOrFileRootGivesNothing) {
    TempTree t;
    std::string f = t.file("s.jsonl");
    // The explicit length of 8 keeps the NUL and the text behind it in the string. System calls
    // stop at a NUL, so such a root must give nothing instead of being searched as "with".
    for (const std::string& root : {t.path("missing"), f, std::string("with\0nul", 8)}) {
        EXPECT_TRUE(d::find_transcripts(root).empty());
        EXPECT_FALSE(d::find_transcript(root, "s"));
        EXPECT_TRUE(d::find_in(root, std::nullopt, nullptr, std::nullopt).empty());
    }
    // A root that is a link to a directory is followed; links below it are not.
    t.file("real/a.jsonl");
    std::string via = t.link("via", t.path("real"));
    // The result keeps the link's own spelling and is not resolved to the real directory.
    EXPECT_EQ(d::find_transcripts(via), std::vector<std::string>{via + "/a.jsonl"});
}

TEST(DiscoveryFindTranscripts, UnreadableDirectoryIsSkipped) {
    TempTree t;
    t.file("ok/a.jsonl");
    t.file("closed/b.jsonl");
    // The probe leaves the directory open again at 0700, so it has to be closed once more before
    // the search.
    if (!permissions_bind(t.path("closed"))) GTEST_SKIP() << "permissions do not bind (running as root)";
    ::chmod(t.path("closed").c_str(), 0);
    // The closed directory costs only its own content; the files beside it are still returned.
    EXPECT_EQ(d::find_transcripts(t.root()), std::vector<std::string>{t.path("ok/a.jsonl")});
    auto py = python_transcripts(t.root());
    if (py) {
        EXPECT_EQ(d::find_transcripts(t.root()), *py);
    }
}

TEST(DiscoveryFindTranscripts, DeepTreeWalksWithoutRecursion) {
    TempTree t;
    std::string dir = t.root();
    // Each level adds two bytes, so 1500 levels make about 3000 bytes, which keeps the full path
    // within the usual Linux limit of 4096 while being deep enough to show recursion.
    for (int i = 0; i < 1500; ++i) {
        dir += "/d";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    std::string deep = dir + "/bottom.jsonl";
    std::ofstream(deep) << "";
    EXPECT_EQ(d::find_transcripts(t.root()), std::vector<std::string>{deep});
}

TEST(DiscoveryFindTranscript, NewestResolvedCopyWins) {
    TempTree t;
    std::string older = t.file("p1/sid.jsonl");
    std::string newer = t.file("p2/sid.jsonl");
    t.set_mtime(older, 1'000, 0);
    t.set_mtime(newer, 2'000, 0);
    // This link resolves to the older file, so it adds no newer candidate and cannot change the
    // winner.
    t.link("p3/sid.jsonl", older);          // the same file again counts once
    t.link("p4/sid.jsonl", t.path("gone")); // dangling: skipped
    std::string real_root = fs::canonical(t.root()).string();
    // The roundabout root shows that the result is fully resolved: it starts with the canonical
    // root and holds no "." or "..".
    auto hit = d::find_transcript(t.root() + "/./p1/..", "sid");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->path, real_root + "/p2/sid.jsonl");
    EXPECT_EQ(hit->mtime, 2000.0);
    EXPECT_FALSE(d::find_transcript(t.root(), "other"));

    // Equal times: the first one the walk meets.
    t.set_mtime(newer, 1'000, 0);
    std::string first;
    // The order of directory entries depends on the file system, so the expected winner is taken
    // from an actual walk. The dangling p4 link is skipped as the search skips it, and meeting the
    // p3 link first counts as its target in p1.
    d::walk_tree(t.root(), [&](const std::string& p, std::string_view name) {
        if (first.empty() && name == "sid.jsonl" && p.find("/p4/") == std::string::npos)
            first = fs::canonical(p).string();
    });
    EXPECT_EQ(d::find_transcript(t.root(), "sid")->path, first);
}

TEST(DiscoveryFindIn, FragmentKnownTimesAndLimit) {
    TempTree t;
    std::string a = t.file("p/alpha.jsonl");
    std::string b = t.file("p/beta.jsonl");
    std::string c = t.file("p/gamma.jsonl");
    t.file("p/other.txt");
    t.link("p/dangling.jsonl", t.path("none"));  // listed by find_transcripts, not here
    // The file that sorts first by name gets the newest time, so ordering by name and ordering by
    // time ascending would give different results below.
    t.set_mtime(a, 3'000, 250'000'000);
    t.set_mtime(b, 1'000, 0);
    t.set_mtime(c, 2'000, 0);

    // Without fragment, known times or limit, all three files come back in path order. The text
    // file and the dangling link are left out.
    auto all = d::find_in(t.root(), std::nullopt, nullptr, std::nullopt);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (d::TranscriptFile{a, 3000.25}));
    EXPECT_EQ(all[1].path, b);
    EXPECT_EQ(all[2].path, c);

    // An empty fragment matches every name, the same as giving none.
    EXPECT_EQ(d::find_in(t.root(), std::string_view(""), nullptr, std::nullopt).size(), 3u);
    auto frag = d::find_in(t.root(), std::string_view("mm"), nullptr, std::nullopt);
    ASSERT_EQ(frag.size(), 1u);
    EXPECT_EQ(frag[0].path, c);
    // The fragment is looked for in the file name alone, so "p/" from the directory part finds
    // nothing.
    EXPECT_TRUE(d::find_in(t.root(), std::string_view("p/"), nullptr, std::nullopt).empty());
    EXPECT_TRUE(d::find_in(t.root(), std::string_view("ALPHA"), nullptr, std::nullopt).empty());

    auto two = d::find_in(t.root(), std::nullopt, nullptr, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].path, a);  // by name, not by time
    EXPECT_EQ(two[1].path, b);
    // A limit of 0 returns nothing; only nullopt means unlimited.
    EXPECT_TRUE(d::find_in(t.root(), std::nullopt, nullptr, 0).empty());

    // A file is returned only if it is newer than its known time. The first is equal at 3000.25
    // and dropped, the third is older at 2000 against 2500 and dropped, and the second is newer at
    // 1000 against 999.5 and kept.
    d::KnownMtimes known{{a, 3000.25}, {b, 999.5}, {c, 2500.0}};
    auto fresh = d::find_in(t.root(), std::nullopt, &known, std::nullopt);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].path, b);
}

TEST(DiscoveryFindIn, KnownTimesKeyedByLossyPathText) {
    TempTree t;
    std::string f = t.file("\xff/s.jsonl");
    struct stat st;
    ASSERT_TRUE(d::stat_path(f, st));
    // The map is keyed by text in which the \xff byte has become U+FFFD. A lookup by the raw path
    // would miss the entry and report the unchanged file as new.
    d::KnownMtimes known{{rz::core::support::utf8_lossy(f), d::mtime_seconds(st)}};
    EXPECT_TRUE(d::find_in(t.root(), std::nullopt, &known, std::nullopt).empty());
}

// The directory searched is the session path without its .jsonl extension, followed by
// "subagents".
TEST(DiscoverySubagents, ListsTranscriptNamesBesideTheSession) {
    TempTree t;
    std::string session = t.file("proj/sid.jsonl");
    std::string a = t.file("proj/sid/subagents/agent-a.jsonl");
    std::string notes = t.file("proj/sid/subagents/notes.jsonl");
    std::string empty_id = t.file("proj/sid/subagents/agent-.jsonl");
    // The listing goes by name and does not check the type, so a directory with a matching name is
    // included.
    std::string dir = t.dir("proj/sid/subagents/folder.jsonl");
    t.file("proj/sid/subagents/._agent-a.jsonl");
    t.file("proj/sid/subagents/agent-a.txt");
    t.file("proj/sid/subagents/deeper/agent-z.jsonl");  // not recursive

    std::vector<std::string> want = {empty_id, a, dir, notes};
    EXPECT_EQ(d::subagent_paths(session), want);
    auto subs = d::subagent_transcripts(session);
    // The id is the stem without a leading "agent-". That leaves an empty id for "agent-.jsonl",
    // while "folder" and "notes" keep their whole stem.
    std::vector<d::SubagentTranscript> want_subs = {
        {"", empty_id}, {"a", a}, {"folder", dir}, {"notes", notes}};
    EXPECT_EQ(subs, want_subs);

    EXPECT_TRUE(d::subagent_paths(t.path("proj/other.jsonl")).empty());
    // Neither "/" nor the empty path has a file name to build the directory from, so the list is
    // empty and not an error.
    EXPECT_TRUE(d::subagent_paths("/").empty());
    EXPECT_TRUE(d::subagent_paths("").empty());
    t.file("proj/flat/subagents", "not a directory");
    EXPECT_TRUE(d::subagent_paths(t.path("proj/flat.jsonl")).empty());
}

// ---- Codex sessions ----

constexpr const char* kId1 = "0190a1b2-c3d4-7e5f-8a6b-1c2d3e4f5a6b";
// All three ids have the 7 at the start of the third group and 8, 9 or b at the start of the
// fourth, as version 7 UUIDs require. The third is in capitals to show that hex digits of either
// case are accepted.
constexpr const char* kId2 = "0190a1b2-c3d4-7e5f-9a6b-1c2d3e4f5a6c";
constexpr const char* kId3 = "0190A1B2-C3D4-7E5F-BA6B-1C2D3E4F5A6D";

std::string rollout_name(const std::string& ts, const std::string& id, const char* ext = ".jsonl") {
    return "rollout-" + ts + "-" + id + ext;
}

TEST(CodexSessionDiscovery, NameTimestampAndIdRules) {
    // The calendar is checked in full: 2000 is a leap year because 400 divides it, 1900 is not.
    // Second 60 is refused. "2025-1-01T00-00-000" has the right length of 19 but its separators
    // are out of place, so length alone is not enough.
    const std::pair<const char*, bool> stamps[] = {
        {"2025-01-31T23-59-59", true},  {"2024-02-29T00-00-00", true}, {"2000-02-29T12-30-00", true},
        {"2023-02-29T00-00-00", false}, {"1900-02-29T00-00-00", false}, {"2025-02-30T00-00-00", false},
        {"2025-04-31T00-00-00", false}, {"2025-13-01T00-00-00", false}, {"2025-00-10T00-00-00", false},
        {"2025-01-00T00-00-00", false}, {"2025-01-01T24-00-00", false}, {"2025-01-01T00-60-00", false},
        {"2025-01-01T00-00-60", false}, {"2025-01-01 00-00-00", false}, {"2025-01-01T00:00:00", false},
        {"2025-1-01T00-00-000", false}, {"", false},                    {"2025-01-01T00-00-0a", false},
    };
    for (const auto& [s, ok] : stamps) EXPECT_EQ(cx::is_rollout_timestamp(s), ok) << s;

    // The version digit, the variant digit, the length, the dash positions and the hex digits are
    // each broken once.
    const std::pair<const char*, bool> ids[] = {
        {kId1, true},
        {kId3, true},
        {"0190a1b2-c3d4-4e5f-8a6b-1c2d3e4f5a6b", false},  // version 4
        {"0190a1b2-c3d4-7e5f-ca6b-1c2d3e4f5a6b", false},  // variant c
        {"0190a1b2-c3d4-7e5f-8a6b-1c2d3e4f5a6", false},
        {"0190a1b2xc3d4-7e5f-8a6b-1c2d3e4f5a6b", false},
        {"0190a1g2-c3d4-7e5f-8a6b-1c2d3e4f5a6b", false},
    };
    for (const auto& [s, ok] : ids) EXPECT_EQ(cx::is_uuid_v7_text(s), ok) << s;

    // Seven names are made and two qualify. A rollout needs the exact prefix, a real date, a
    // version 7 id and the ending .jsonl or .jsonl.zst, and the last field of the result tells
    // whether it is compressed.
    TempTree t;
    const std::string ts = "2025-03-01T10-00-00";
    t.file("2025/03/01/" + rollout_name(ts, kId1));
    t.file("2025/03/01/" + rollout_name(ts, kId2, ".jsonl.zst"));
    t.file("2025/03/01/" + rollout_name(ts, "0190a1b2-c3d4-4e5f-8a6b-1c2d3e4f5a6b"));
    t.file("2025/03/01/" + rollout_name("2025-02-30T10-00-00", kId3));
    t.file("2025/03/01/" + rollout_name(ts, kId3, ".json"));
    t.file("2025/03/01/rollout-" + std::string(kId3) + ".jsonl");  // no timestamp
    t.file("2025/03/01/x" + rollout_name(ts, kId3));
    auto got = cx::discover_rollouts(t.root());
    std::vector<cx::RolloutFile> want = {
        {t.path("2025/03/01/" + rollout_name(ts, kId1)), kId1, false},
        {t.path("2025/03/01/" + rollout_name(ts, kId2, ".jsonl.zst")), kId2, true},
    };
    EXPECT_EQ(got, want);
    EXPECT_TRUE(cx::discover_rollouts(t.path("missing")).empty());
}

TEST(CodexSessionDiscovery, NewestFirstThenPathComponents) {
    TempTree t;
    // The timestamp inside the name decides the order, so the test does not set file times.
    std::string old = t.file("d1/" + rollout_name("2025-01-01T00-00-00", kId1));
    std::string late = t.file("d2/" + rollout_name("2025-06-01T00-00-00", kId1));
    // Same timestamp: "a" sorts before "a-b" by components though not by whole-path bytes.
    std::string in_ab = t.file("a-b/" + rollout_name("2025-03-01T00-00-00", kId2));
    std::string in_a = t.file("a/" + rollout_name("2025-03-01T00-00-00", kId3));
    auto got = cx::discover_rollouts(t.root());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].path, late);
    EXPECT_EQ(got[1].path, in_a);
    EXPECT_EQ(got[2].path, in_ab);
    EXPECT_EQ(got[3].path, old);

    std::string canon_root = fs::canonical(t.root()).string();
    // Two rollouts carry this id, and the later timestamp wins. The answer is the canonical path,
    // whereas discover_rollouts keeps the root as given.
    EXPECT_EQ(cx::resolve_codex_session(kId1, t.root()), canon_root + "/d2/" + rollout_name("2025-06-01T00-00-00", kId1));
    EXPECT_FALSE(cx::resolve_codex_session("0190a1b2-c3d4-7e5f-8a6b-1c2d3e4f5a6B", t.root()));  // case-sensitive
}

TEST(CodexSessionDiscovery, ResolvePassesOverCompressedAndStopsAtAFailedResolution) {
    TempTree t;
    t.file("d/" + rollout_name("2025-09-01T00-00-00", kId1, ".jsonl.zst"));
    std::string plain = t.file("d/" + rollout_name("2025-01-01T00-00-00", kId1));
    // The compressed rollout is newer but is passed over, so the older plain one is the answer.
    EXPECT_EQ(cx::resolve_codex_session(kId1, t.root()), fs::canonical(plain).string());

    // The newest match is now a dangling link. Its failed resolution ends the search with nothing,
    // although the plain file from before still exists.
    t.link("e/" + rollout_name("2025-12-01T00-00-00", kId1), t.path("gone"));
    EXPECT_FALSE(cx::resolve_codex_session(kId1, t.root()));  // later matches are not tried
}

// Test stand-in for the rollout reader: the head's `parent_thread_id` when the head line
// is a session_meta line with an id.
std::optional<std::string> test_head_parent(std::string_view head) {
    if (head.find("\"type\":\"session_meta\"") == std::string_view::npos) return std::nullopt;
    if (head.find("\"id\":\"") == std::string_view::npos) return std::nullopt;
    const std::string key = "\"parent_thread_id\":\"";
    auto at = head.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    at += key.size();
    // Takes everything up to the next quote without handling escapes, which is enough for the ids
    // used in these tests.
    return std::string(head.substr(at, head.find('"', at) - at));
}

// Gives the line without a newline, so each test decides whether the head is terminated.
std::string head_line(const std::string& id, const std::string& parent) {
    return R"({"type":"session_meta","payload":{"id":")" + id + R"(","parent_thread_id":")" + parent + "\"}}";
}

TEST(CodexSessionDiscovery, ChildrenFromHeadLines) {
    TempTree t;
    const std::string parent = kId1;
    std::string child = t.file("a/" + rollout_name("2025-05-01T00-00-00", kId2), head_line(kId2, parent) + "\n{\"more\":1}\n");
    // The file ends without a newline, and its only line still counts as a complete head.
    std::string unterminated = t.file("b/" + rollout_name("2025-04-01T00-00-00", kId3), head_line(kId3, parent));
    t.file("c/" + rollout_name("2025-06-01T00-00-00", kId1), head_line(kId1, parent) + "\n");  // itself
    // The content is readable plain text, so it is the compressed ending alone that keeps this
    // rollout out.
    t.file("d/" + rollout_name("2025-07-01T00-00-00", "0190a1b2-c3d4-7e5f-8a6b-000000000001", ".jsonl.zst"),
           head_line("x", parent) + "\n");
    t.file("e/" + rollout_name("2025-03-01T00-00-00", "0190a1b2-c3d4-7e5f-8a6b-000000000002"),
           head_line("x", "someone-else") + "\n");
    std::string padded = head_line("x", parent);
    // The spaces go in just ahead of the two closing braces, so the JSON stays valid and names the
    // right parent, but the line exceeds the 1 MiB head limit and the rollout is left out.
    padded.insert(padded.size() - 2, std::string(2 << 20, ' '));
    t.file("f/" + rollout_name("2025-02-01T00-00-00", "0190a1b2-c3d4-7e5f-8a6b-000000000003"), padded + "\n");
    t.dir("g");  // a pipe named like a child rollout must not stall the search
    ::mkfifo(t.path("g/" + rollout_name("2025-08-01T00-00-00", "0190a1b2-c3d4-7e5f-8a6b-000000000004")).c_str(), 0600);

    auto kids = cx::find_codex_children(parent, t.root(), test_head_parent);
    // The May rollout comes before the April one, so children keep the newest-first order of the
    // discovery.
    std::vector<cx::RolloutFile> want = {{child, kId2, false}, {unterminated, kId3, false}};
    EXPECT_EQ(kids, want);
}

TEST(CodexSessionDiscovery, HeadReadLimits) {
    TempTree t;
    // An empty file has an empty head, which differs from the nullopt of a head that cannot be
    // read.
    EXPECT_EQ(cx::read_rollout_head(t.file("empty")), std::string());
    EXPECT_EQ(cx::read_rollout_head(t.file("two", "ab\ncd\n")), std::string("ab\n"));
    // The newline is byte 1048576, the last one inside the limit, so the line still fits and the
    // text behind it is not returned.
    std::string almost(1 << 20, 'x');
    almost.back() = '\n';
    EXPECT_EQ(cx::read_rollout_head(t.file("fits", almost + "tail")), almost);
    // A full 1 MiB without a newline is refused, because the line might go on. One byte less, as
    // in the next case, reaches the end of the file and is accepted.
    EXPECT_FALSE(cx::read_rollout_head(t.file("full", std::string(1 << 20, 'x'))));
    EXPECT_EQ(cx::read_rollout_head(t.file("short", std::string((1 << 20) - 1, 'x')))->size(), (1u << 20) - 1);
    EXPECT_FALSE(cx::read_rollout_head(t.path("missing")));
    EXPECT_FALSE(cx::read_rollout_head(t.dir("adir")));
}

TEST(CodexSessionDiscovery, SessionsRootFromHome) {
    // A root given by the caller is returned as it is, without looking at HOME.
    EXPECT_EQ(cx::codex_sessions_root(std::string_view("/given/root")), "/given/root");
    const char* saved = std::getenv("HOME");
    // The value is copied first, because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", "/home/tester/", 1);
    EXPECT_EQ(cx::codex_sessions_root(std::nullopt), "/home/tester/.codex/sessions");
    ::setenv("HOME", "", 1);
    // An empty HOME counts as not set, and the home directory then comes from the user database.
    // The check is left out where the user has no entry there.
    struct passwd* pw = ::getpwuid(::getuid());
    if (pw) {
        EXPECT_EQ(cx::codex_sessions_root(std::nullopt), d::join_path(d::join_path(pw->pw_dir, ".codex"), "sessions"));
    }
    // The environment belongs to the whole process, so HOME is restored, or removed if it was not
    // set, before other tests run.
    if (keep) ::setenv("HOME", keep->c_str(), 1);
    else ::unsetenv("HOME");
}

TEST(TranscriptSelection, DefaultRootFromHome) {
    const char* saved = std::getenv("HOME");
    std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", "/home/tester", 1);
    // The projects directory is placed below HOME as text; the test creates no such directory.
    EXPECT_EQ(d::default_projects_root(), std::optional<std::string>("/home/tester/.torvane/projects"));
    if (keep) ::setenv("HOME", keep->c_str(), 1);
    else ::unsetenv("HOME");
}

TEST(TranscriptSelection, ProjectSinceAndCap) {
    TempTree t;
    const std::string a = t.file("-w-app/a.jsonl"), b = t.file("-w-app/b.jsonl"), c = t.file("-w-lib/c.jsonl");
    t.set_mtime(a, 100, 0);
    t.set_mtime(b, 300, 0);
    t.set_mtime(c, 200, 0);
    // In order, the fields are the root, a project fragment, a name fragment, the earliest time
    // and the cap. With only the root set, the files come newest first: 300, 200, 100.
    d::TranscriptSelection all{t.root(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const d::SelectedTranscripts every = d::select_transcripts(all);
    ASSERT_EQ(every.files.size(), 3u);
    EXPECT_EQ(every.files[0].path, b);
    EXPECT_EQ(every.files[1].path, c);
    EXPECT_EQ(every.files[2].path, a);
    // "app" keeps the two files of -w-app and drops -w-lib. The cap of 1 then shortens the files,
    // while candidates still reports the 2 found before it.
    d::TranscriptSelection app{t.root(), std::string("app"), std::nullopt, 100.0, 1};
    const d::SelectedTranscripts one = d::select_transcripts(app);
    EXPECT_EQ(one.candidates, 2u);  // the file at exactly `since` counts
    ASSERT_EQ(one.files.size(), 1u);
    EXPECT_EQ(one.files[0].path, b);
    // The name fragment finds c.jsonl, but its time of 200 lies before 250, so there is not even a
    // candidate.
    d::TranscriptSelection named{t.root(), std::nullopt, std::string("c."), 250.0, std::nullopt};
    EXPECT_EQ(d::select_transcripts(named).candidates, 0u);
}

TEST(RepositoryLookup, RootRelativePathAndWorktree) {
    TempTree t;
    t.dir("repo/.git");
    // The lookup returns resolved paths, and the temporary directory may itself be reached through
    // a link, so the expected values start from the canonical root.
    const std::string canonical_root = fs::canonical(t.root()).string();
    const std::string file = t.file("repo/src/x.cc");
    auto found = d::find_repository(file);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->project_root, canonical_root + "/repo");
    EXPECT_EQ(found->relative_path, "src/x.cc");
    EXPECT_EQ(found->file, canonical_root + "/repo/src/x.cc");
    // Here .jj is a plain file, so the marker need not be a directory. The nearest marker makes w1
    // the base for relative_path, while project_root names the main checkout above it.
    t.file("repo/.torvane/worktrees/w1/.jj");
    auto worktree = d::find_repository(t.file("repo/.torvane/worktrees/w1/y.cc"));
    ASSERT_TRUE(worktree.ok());
    EXPECT_EQ(worktree->project_root, canonical_root + "/repo");  // the main checkout
    EXPECT_EQ(worktree->relative_path, "y.cc");
    // A path that does not exist and one that is a directory give different errors, although src
    // does lie inside the repository.
    EXPECT_EQ(d::find_repository(t.path("repo/gone")).error(), d::RepositoryLookupError::missing);
    EXPECT_EQ(d::find_repository(t.path("repo/src")).error(), d::RepositoryLookupError::directory);
    // The temporary directory sits in no repository.
    auto loose = d::find_repository(t.file("loose/z.cc"));
    ASSERT_FALSE(loose.ok());
    EXPECT_EQ(loose.error(), d::RepositoryLookupError::outside);
}

TEST(RepositoryLookup, TranscriptsOfTheProjectDirectories) {
    TempTree t;
    // The directory of "/w/app" is -w-app, and names that go on with a dash, such as
    // -w-app-feature, belong to it too. -w-apple merely shares the letters and must stay out.
    const std::string own = t.file("projects/-w-app/a.jsonl"), sub = t.file("projects/-w-app-feature/b.jsonl");
    const std::string old = t.file("projects/-w-app/old.jsonl"), other = t.file("projects/-w-apple/c.jsonl");
    t.set_mtime(own, 200, 0);
    t.set_mtime(old, 50, 0);
    t.set_mtime(sub, 300, 0);
    t.set_mtime(other, 400, 0);
    // Reduces the files to sorted paths, so these checks do not depend on the order in which the
    // function returns them.
    auto paths = [](const std::vector<d::TranscriptFile>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.path);
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::string root = t.path("projects");
    // The file at time 50 falls before 100 and is dropped. The feature directory sorts first
    // because '-' is a smaller byte than '/'.
    EXPECT_EQ(paths(d::repository_transcripts(root, "/w/app", false, 100.0)), (std::vector<std::string>{sub, own}));
    // With the flag set, the project no longer matters and -w-apple is included; without a time
    // bound the old file returns as well, which makes four.
    EXPECT_EQ(paths(d::repository_transcripts(root, "/w/app", true, std::nullopt)).size(), 4u);
    EXPECT_TRUE(d::repository_transcripts(t.path("none"), "/w/app", false, std::nullopt).empty());
}

TEST(ScratchpadLookup, NewestProjectThenWorkingDirectory) {
    TempTree t;
    const std::string session = "0b9f3c3e-6a53-4c55-9b1e-2b1c5a2d7e01";
    // The path is built from the number 7, the project name, the session and a fixed last part.
    // The times are set on the scratchpad directories themselves.
    const std::string old = t.dir("torvane-7/-a/" + session + "/scratchpad");
    const std::string fresh = t.dir("torvane-7/-b/" + session + "/scratchpad");
    t.set_mtime(old, 100, 0);
    t.set_mtime(fresh, 200, 0);
    // No project is named -c, so the newer of the two existing directories is chosen. Giving the
    // same root twice does no harm.
    EXPECT_EQ(d::find_scratchpad_dir({t.root(), t.root()}, 7, "-c", session), fresh);
    EXPECT_FALSE(d::find_scratchpad_dir({t.root()}, 8, "-c", session));
    // The session must be one ordinary path component. An empty name, a dot name or one with a
    // slash would point to a different level of the tree, so nothing is returned, even though the
    // project -a exists.
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(d::find_scratchpad_dir({t.root()}, 7, "-a", bad)) << bad;
    EXPECT_EQ(d::scratchpad_project_name("/w/my.app-\u00e9"), "-w-my-app--");  // one dash for the two-byte character
    // A path that cannot be resolved comes back unchanged instead of as an error.
    EXPECT_EQ(d::canonical_or_given_path(t.path("missing/x")), t.path("missing/x"));
}

}  // namespace
