// Directory walks where the file system fails under them. Locate: a listing that cannot be
// read on and a directory that cannot be opened fail the page with the system's words,
// instead of answering "missing" for what they hid; a directory put in another's place
// between its status and its opening is listed as opened. Every other walk of the service
// (discover, resolve, the prepared graph, registered warming, the sub-agent graph) fails
// on a listing read error too, rather than answering from a short listing. The failures
// come from this binary's own opendir, fdopendir and readdir, which pass every call
// through to the C library unless a test arms them for one path.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace {

// What the next opendir of `path` meets: `open_error` fails it, else `before_open` runs
// first; with `read_error` set, reading the listing it opened fails at once.
struct Armed {
    // Compared character for character with the name given to opendir, so it has to be spelled
    // exactly as the walk spells it; another spelling of the same directory passes through
    // unarmed.
    std::string path;
    int open_error = 0;
    // Takes effect through `failing`: the open that matches `path` succeeds, and only the reading
    // of its stream fails.
    int read_error = 0;
    // Run by opendir alone. fdopendir leaves it untouched, since its directory is already open and
    // a swap would come too late.
    std::function<void()> before_open;
    // The stream the matching open returned, borrowed from the walk that closes it. Still null
    // after a request, it tells a test that the armed directory was never opened.
    DIR* failing = nullptr;
};
// Borrowed from the running test's stack. Null sends all three functions below straight to the C
// library.
Armed* armed = nullptr;

// RTLD_NEXT searches the objects loaded after this one. A plain lookup of the name would find the
// definition here, and the call would recurse without end. The cast is unchecked, so F must be the
// exact signature.
template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// C linkage keeps the name unmangled, which lets this definition take the place of the library's
// for calls resolved by that name.
extern "C" DIR* opendir(const char* name) {
    static const auto next = real<DIR* (*)(const char*)>("opendir");
    if (armed == nullptr || armed->path != name) return next(name);
    // The file system is not asked, so the directory can exist and be readable, even to root, and
    // still be refused.
    if (armed->open_error != 0) {
        errno = armed->open_error;
        return nullptr;
    }
    // The hook is taken out of the fault before it runs, so it acts once: a later opendir of the
    // same path, even from inside the hook, goes straight on.
    if (armed->before_open) std::exchange(armed->before_open, nullptr)();
    DIR* d = next(name);
    if (armed->read_error != 0) armed->failing = d;
    return d;
}

// A listing opened from a descriptor is armed by the path the descriptor names.
extern "C" DIR* fdopendir(int fd) {
    static const auto next = real<DIR* (*)(int)>("fdopendir");
    if (armed == nullptr) return next(fd);
    std::error_code ec;
    // The link gives the directory's absolute, resolved path as it stands now, so an armed path
    // matches here only if it has no symbolic links in it.
    const std::filesystem::path named = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || named != armed->path) return next(fd);
    // As with the real function's failures, the descriptor is not closed and stays the caller's to
    // close.
    if (armed->open_error != 0) {
        errno = armed->open_error;
        return nullptr;
    }
    DIR* d = next(fd);
    if (armed->read_error != 0) armed->failing = d;
    return d;
}

extern "C" struct dirent* readdir(DIR* d) {
    static const auto next = real<struct dirent* (*)(DIR*)>("readdir");
    // Matched by stream and not by path, so other listings open at the same time read on normally.
    if (armed != nullptr && armed->failing != nullptr && d == armed->failing) {
        // A null return means both end and error; only errno tells them apart. The first read
        // already fails, so not one entry of the listing is seen.
        errno = armed->read_error;
        return nullptr;
    }
    return next(d);
}

namespace rz::core::snapshot_service {
namespace snapshot_locate_walk_test {
namespace {

namespace fs = std::filesystem;
using test::json;
using value::Value;

class LocateWalkTest : public ::testing::Test {
protected:
    // Two sessions lie below the root in directories of their own. The third, ddd, lies beside the
    // root, where a walk of the root cannot find it unless a test moves it in.
    void SetUp() override {
        test::write_session(root_ + "/p1/aaa.jsonl", "aaa");
        test::write_session(root_ + "/p2/ccc.jsonl", "ccc");
        test::write_session(tmp_.path() + "/elsewhere/ddd.jsonl", "ddd");
        auto opened = open_snapshot_service(json("{}"));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
    }
    // A failed ASSERT leaves a test early, so the fault is disarmed here as well, before the next
    // test's walks.
    void TearDown() override { armed = nullptr; }

    Value locate() {
        const Value context = json(R"({"claimant":"c1","admission":"background","authority":{"kind":"user",)"
                                   R"("effective_uid":")" + std::to_string(::geteuid()) +
                                   R"("},"registry_generation":")" + owner_->default_registry_generation + "\"}");
        // The deadline is 2^53 - 1 milliseconds, far past any present clock, and the limits are
        // generous for three small files, so a failed page is owed to the armed fault and not to a
        // budget.
        const std::string request =
            R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"locate","session_ids":["aaa","ccc","ddd"],)"
            R"("roots":[)" + test::js(root_) + R"(],"deadline_unix_ms":9007199254740991,"limits":{)"
            R"("max_read_bytes":1000000,"max_source_read_bytes":1000000,"max_events":1000,"max_items":1000,)"
            R"("max_output_bytes":1000000,"max_discovery_entries":1000,"max_sources":100}})";
        return serve_snapshot_request(*owner_, json(request), context,
                                      std::make_shared<std::atomic<std::uint8_t>>(0));
    }
    static std::string status(const Value& reply) { return std::string(reply.find("status")->as_string()); }
    // A missing reason and a null one both read as empty, so this can be streamed into a message
    // whatever the reply.
    static std::string reason(const Value& reply) {
        const Value* r = reply.find("reason");
        return r == nullptr || r->is_null() ? std::string() : std::string(r->as_string());
    }
    // Rows become "aaa:ok" in a set, so neither their order nor a repeat shows. The reply must
    // carry data.sessions, which is why callers assert an "ok" status first.
    static std::set<std::string> rows(const Value& reply) {
        std::set<std::string> out;
        for (const Value& row : reply.find("data")->find("sessions")->as_array())
            out.insert(std::string(row.find("session_id")->as_string()) + ":" +
                       std::string(row.find("status")->as_string()));
        return out;
    }
    // With glibc, EIO gives "Input/output error (os error 5)".
    static std::string os_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

    // Declared before root_, whose initializer reads its path. The owner comes last and so is
    // destroyed first, while the directory object still exists.
    test::PrivateTmpdir tmp_{"locate-walk"};
    const std::string root_ = tmp_.path() + "/root";
    OwnerHandle owner_;
};

// The baseline for the tests below: with nothing armed both sessions under the root are found, and
// "missing" is the true answer for ddd.
TEST_F(LocateWalkTest, TheWalkReadsEveryDirectoryWhenNothingFails) {
    const Value reply = locate();
    ASSERT_EQ(status(reply), "ok") << reason(reply);
    EXPECT_EQ(rows(reply), (std::set<std::string>{"aaa:ok", "ccc:ok", "ddd:missing"}));
}

TEST_F(LocateWalkTest, AListingOrADirectoryThatFailsFailsThePage) {
    struct Case {
        const char* name;
        std::string path;
        // Chooses which field of the fault gets `error`: open_error when true, read_error when
        // false.
        bool at_open;
        int error;
        const char* kind;
    };
    // The errors are invented, so p1 is "gone" by ENOENT while it still lies on disk. Each case
    // expects the whole page to fail with the kind its errno maps to, though other directories of
    // the root could still be listed.
    const Case cases[] = {
        {"read of a directory below the root", root_ + "/p2", false, EIO, "changed"},
        {"read of the root", root_, false, EACCES, "permission_denied"},
        {"open of a directory below the root", root_ + "/p2", true, EACCES, "permission_denied"},
        {"open of a directory below the root, gone", root_ + "/p1", true, ENOENT, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by position: the first case becomes open_error 0 and read_error EIO, the third
        // open_error EACCES and read_error 0.
        Armed fault{c.path, c.at_open ? c.error : 0, c.at_open ? 0 : c.error, nullptr, nullptr};
        armed = &fault;
        const Value reply = locate();
        // Disarmed before the checks, and before `fault` goes out of scope at the end of the
        // round.
        armed = nullptr;
        EXPECT_EQ(status(reply), c.kind);
        EXPECT_EQ(reason(reply), os_text(c.error));
    }
}

TEST_F(LocateWalkTest, ADirectoryPutInPlaceOfAnotherBeforeItsOpeningIsListed) {
    const std::string p2 = root_ + "/p2";
    // The old p2 has to move away first, as a rename onto a directory that is not empty fails.
    // Afterwards the name p2 holds ddd.jsonl, and ccc.jsonl lies outside the root.
    Armed swap{p2, 0, 0, [&] {
                   fs::rename(p2, tmp_.path() + "/p2-before");
                   fs::rename(tmp_.path() + "/elsewhere", p2);
               },
               nullptr};
    armed = &swap;
    const Value reply = locate();
    ASSERT_EQ(status(reply), "ok") << reason(reply);
    // The rows follow what was opened: ddd is found under p2's name, and ccc, moved out, is truly
    // missing.
    EXPECT_EQ(rows(reply), (std::set<std::string>{"aaa:ok", "ccc:missing", "ddd:ok"}));
}

// Each walk of the service over root/p/sess.jsonl and its sub-agent directory, driven
// through the protocol to its last page.
class ListingReadErrorTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_session(session_, "sess");
        test::write_session(subagents_ + "/agent-a.jsonl", "sess-a");
        auto opened = open_snapshot_service(json("{}"));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
    }
    void TearDown() override { armed = nullptr; }

    // `extra` is raw JSON text placed before the closing brace, so it must bring its own leading
    // comma, as `,"work_class":"background"` does.
    std::string context_text(std::string_view extra = "") const {
        return R"({"claimant":"c1","admission":"background","authority":{"kind":"user","effective_uid":")" +
               std::to_string(::geteuid()) + R"("},"registry_generation":")" + owner_->default_registry_generation +
               "\"" + std::string(extra) + "}";
    }
    // `members` is raw JSON without outer commas. It cannot be empty, or two commas would meet in
    // the text.
    static std::string request(std::string_view operation, std::string_view members) {
        return R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":")" + std::string(operation) + "\"," +
               std::string(members) +
               R"(,"deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":1000000,)"
               R"("max_source_read_bytes":1000000,"max_events":1000,"max_items":1000,"max_output_bytes":1000000,)"
               R"("max_discovery_entries":1000,"max_sources":100}})";
    }
    // The request's last reply, after every "resume" its cursors ask for.
    Value serve_to_end(const std::string& text, const std::string& context) {
        const Value ctx = json(context);
        Value reply = serve_snapshot_request(*owner_, json(text), ctx, std::make_shared<std::atomic<std::uint8_t>>(0));
        // The bound keeps a service that hands out cursors forever from hanging the test; after
        // 200 resumes the reply is returned as it is, cursor included.
        for (int i = 0; i < 200; ++i) {
            const Value* cursor = reply.find("cursor");
            if (cursor == nullptr || !cursor->is_string()) break;
            // A resume names only the cursor, with no operation members or limits, and goes out
            // under the same context as the first request.
            reply = serve_snapshot_request(*owner_,
                                           json(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resume","cursor":")" +
                                                std::string(cursor->as_string()) + "\"}"),
                                           ctx, std::make_shared<std::atomic<std::uint8_t>>(0));
        }
        return reply;
    }
    // The view of the session's acquired snapshot.
    std::string view() {
        const Value done = serve_to_end(
            request("acquire", R"("path":)" + test::js(session_) + R"(,"classifier":{"id":"native","version":"1"})"),
            context_text());
        // EXPECT and not ASSERT, because a function that returns a value cannot use the returning
        // form.
        EXPECT_EQ(std::string(done.find("status")->as_string()), "ok");
        std::string handle;
        // The handle is written back as the JSON it came as, so the test relies on nothing about
        // its shape.
        value::append_compact_json(*done.find("data")->find("description")->find("handle"), handle);
        return R"("view":{"handle":)" + handle + R"(,"classifier":{"id":"native","version":"1"},"selectors":[],"attachments":[]})";
    }

    test::PrivateTmpdir tmp_{"listing-read"};
    const std::string root_ = tmp_.path() + "/root";
    const std::string session_ = root_ + "/p/sess.jsonl";
    const std::string subagents_ = root_ + "/p/sess/subagents";
    OwnerHandle owner_;
};

TEST_F(ListingReadErrorTest, EveryWalkFailsOnAListingThatCannotBeReadOn) {
    const std::string roots = R"("roots":[)" + test::js(root_) + "]";
    const std::string classifier = R"("classifier":{"id":"native","version":"1"})";
    // Acquired before anything is armed, as this walk must succeed.
    const std::string view_member = view();
    std::string prepared_view = view_member;
    // 15 is the length of `,"selectors":[]`. Were that text to change in view(), find would give
    // npos and replace would throw.
    prepared_view.replace(prepared_view.find(R"(,"selectors":[])"), 15, "");
    struct Case {
        const char* name;
        std::string request;
        std::string context;
        std::string path;
        int error;
        const char* kind;
    };
    // Discover and resolve meet the fault in the directory that holds the session file; the other
    // three meet it in the session's sub-agent directory.
    const Case cases[] = {
        {"discover", request("discover", roots + R"(,"checkpoint":null)"), context_text(), root_ + "/p", EIO, "changed"},
        {"resolve", request("resolve", R"("session_ids":["sess"],)" + roots + "," + classifier), context_text(),
         root_ + "/p", EACCES, "permission_denied"},
        {"prepared graph",
         request("prepare_graph", prepared_view + R"(,"thread_ids":[],"roots":[],"direct_paths":[])"), context_text(),
         subagents_, EIO, "changed"},
        {"registered warming",
         request("warm_registered", classifier + R"(,"thread_ids":[],"roots":[],"direct_paths":[)" + test::js(session_) +
                                        R"(],"start_index":0,"membership_revision":null)"),
         context_text(R"(,"work_class":"background")"), subagents_, EIO, "changed"},
        {"sub-agent graph", request("query", view_member + R"(,"query":{"kind":"sidechain_membership"})"),
         context_text(), subagents_, EACCES, "permission_denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Armed fault{c.path, 0, c.error, nullptr, nullptr};
        armed = &fault;
        // The walk may be reached only on a later page, so the cursors are followed to the reply
        // that fails.
        const Value failed = serve_to_end(c.request, c.context);
        armed = nullptr;
        // Proof that the walk opened the armed directory, so the failure below cannot be credited
        // to a listing nobody read.
        EXPECT_NE(fault.failing, nullptr);
        EXPECT_EQ(std::string(failed.find("status")->as_string()), c.kind);
        const Value* reason = failed.find("reason");
        ASSERT_TRUE(reason != nullptr && reason->is_string());
        EXPECT_EQ(std::string(reason->as_string()), std::string(std::strerror(c.error)) + " (os error " +
                                                        std::to_string(c.error) + ")");
        // The same request over a listing that reads answers.
        const Value answered = serve_to_end(c.request, c.context);
        // The owner is the one that just failed this request, so an "ok" also shows that the
        // failure was not kept as the answer.
        const Value* why = answered.find("reason");
        EXPECT_EQ(std::string(answered.find("status")->as_string()), "ok")
            << (why != nullptr && why->is_string() ? why->as_string() : "");
    }
}

}  // namespace
}  // namespace snapshot_locate_walk_test
}  // namespace rz::core::snapshot_service
