// Locate's walk where the file system fails under it: a listing that cannot be read on and
// a directory that cannot be opened fail the page with the system's words, instead of
// answering "missing" for what they hid; a directory put in another's place between its
// status and its opening is listed as opened. The failures come from this binary's own
// opendir and readdir, which pass every call through to the C library unless a test arms
// them for one path.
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
    std::string path;
    int open_error = 0;
    int read_error = 0;
    std::function<void()> before_open;
    DIR* failing = nullptr;
};
Armed* armed = nullptr;

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" DIR* opendir(const char* name) {
    static const auto next = real<DIR* (*)(const char*)>("opendir");
    if (armed == nullptr || armed->path != name) return next(name);
    if (armed->open_error != 0) {
        errno = armed->open_error;
        return nullptr;
    }
    if (armed->before_open) std::exchange(armed->before_open, nullptr)();
    DIR* d = next(name);
    if (armed->read_error != 0) armed->failing = d;
    return d;
}

extern "C" struct dirent* readdir(DIR* d) {
    static const auto next = real<struct dirent* (*)(DIR*)>("readdir");
    if (armed != nullptr && armed->failing != nullptr && d == armed->failing) {
        errno = armed->read_error;
        return nullptr;
    }
    return next(d);
}

namespace rz::core::snapshot_service {
namespace {

namespace fs = std::filesystem;
using test::json;
using value::Value;

void write_session(const fs::path& path, const std::string& session_id) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path);
    out << R"({"type":"user","uuid":"u0","sessionId":")" << session_id
        << R"(","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hello there"}})" << "\n";
}

class LocateWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_session(root_ + "/p1/aaa.jsonl", "aaa");
        write_session(root_ + "/p2/ccc.jsonl", "ccc");
        write_session(tmp_.path() + "/elsewhere/ddd.jsonl", "ddd");
        auto opened = open_snapshot_service(json("{}"));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
    }
    void TearDown() override { armed = nullptr; }

    Value locate() {
        const Value context = json(R"({"claimant":"c1","admission":"background","authority":{"kind":"user",)"
                                   R"("effective_uid":")" + std::to_string(::geteuid()) +
                                   R"("},"registry_generation":")" + owner_->default_registry_generation + "\"}");
        const std::string request =
            R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"locate","session_ids":["aaa","ccc","ddd"],)"
            R"("roots":[)" + test::js(root_) + R"(],"deadline_unix_ms":9007199254740991,"limits":{)"
            R"("max_read_bytes":1000000,"max_source_read_bytes":1000000,"max_events":1000,"max_items":1000,)"
            R"("max_output_bytes":1000000,"max_discovery_entries":1000,"max_sources":100}})";
        return serve_snapshot_request(*owner_, json(request), context,
                                      std::make_shared<std::atomic<std::uint8_t>>(0));
    }
    static std::string status(const Value& reply) { return std::string(reply.find("status")->as_string()); }
    static std::string reason(const Value& reply) {
        const Value* r = reply.find("reason");
        return r == nullptr || r->is_null() ? std::string() : std::string(r->as_string());
    }
    static std::set<std::string> rows(const Value& reply) {
        std::set<std::string> out;
        for (const Value& row : reply.find("data")->find("sessions")->as_array())
            out.insert(std::string(row.find("session_id")->as_string()) + ":" +
                       std::string(row.find("status")->as_string()));
        return out;
    }
    static std::string os_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

    test::PrivateTmpdir tmp_{"locate-walk"};
    const std::string root_ = tmp_.path() + "/root";
    OwnerHandle owner_;
};

TEST_F(LocateWalkTest, TheWalkReadsEveryDirectoryWhenNothingFails) {
    const Value reply = locate();
    ASSERT_EQ(status(reply), "ok") << reason(reply);
    EXPECT_EQ(rows(reply), (std::set<std::string>{"aaa:ok", "ccc:ok", "ddd:missing"}));
}

TEST_F(LocateWalkTest, AListingOrADirectoryThatFailsFailsThePage) {
    struct Case {
        const char* name;
        std::string path;
        bool at_open;
        int error;
        const char* kind;
    };
    const Case cases[] = {
        {"read of a directory below the root", root_ + "/p2", false, EIO, "changed"},
        {"read of the root", root_, false, EACCES, "permission_denied"},
        {"open of a directory below the root", root_ + "/p2", true, EACCES, "permission_denied"},
        {"open of a directory below the root, gone", root_ + "/p1", true, ENOENT, "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Armed fault{c.path, c.at_open ? c.error : 0, c.at_open ? 0 : c.error, nullptr, nullptr};
        armed = &fault;
        const Value reply = locate();
        armed = nullptr;
        EXPECT_EQ(status(reply), c.kind);
        EXPECT_EQ(reason(reply), os_text(c.error));
    }
}

TEST_F(LocateWalkTest, ADirectoryPutInPlaceOfAnotherBeforeItsOpeningIsListed) {
    const std::string p2 = root_ + "/p2";
    Armed swap{p2, 0, 0, [&] {
                   fs::rename(p2, tmp_.path() + "/p2-before");
                   fs::rename(tmp_.path() + "/elsewhere", p2);
               },
               nullptr};
    armed = &swap;
    const Value reply = locate();
    ASSERT_EQ(status(reply), "ok") << reason(reply);
    EXPECT_EQ(rows(reply), (std::set<std::string>{"aaa:ok", "ccc:missing", "ddd:ok"}));
}

}  // namespace
}  // namespace rz::core::snapshot_service
