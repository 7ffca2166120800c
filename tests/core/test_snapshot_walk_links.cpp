// Links and directories below a root that cannot be read, met by the three walks
// ("discover", "resolve", "locate"): each fails with the reason (locate passes over only
// what vanished, a dangling link among it); a root outside the authority fails them all.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/discovery/walk.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::snapshot_service {
namespace snapshot_walk_links_test {
namespace {

namespace fs = std::filesystem;
using test::json;
using value::Value;

const std::string kLimits =
    R"("deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":100000000,"max_source_read_bytes":100000000,)"
    R"("max_events":1000000,"max_items":1000,"max_output_bytes":1000000,"max_discovery_entries":10000,"max_sources":100})";

std::string roots_json(const std::vector<std::string>& roots) {
    std::string text = "[";
    for (std::size_t i = 0; i < roots.size(); ++i) text += (i ? "," : "") + test::js(roots[i]);
    return text + "]";
}

class WalkLinksTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_session(root_ + "/p1/aaa.jsonl", "aaa");
        test::write_session(root_ + "/p2/ccc.jsonl", "ccc");
        test::write_session(outside_ + "/bbb.jsonl", "bbb");
        auto opened = open_snapshot_service(json("{}"));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
    }

    Value context(const std::string& kind) const {
        std::string authority = R"({"kind":")" + kind + R"(","effective_uid":")" + std::to_string(::geteuid()) + "\"";
        if (kind == "restricted_roots") authority += R"(,"roots":)" + roots_json({root_});
        return json(R"({"claimant":"c1","admission":"background","authority":)" + authority +
                    R"(},"registry_generation":")" + owner_->default_registry_generation + "\"}");
    }
    Value serve(const std::string& text, const Value& ctx) {
        auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
        return serve_snapshot_request(*owner_, json(text), ctx, token);
    }
    Value discover(const std::vector<std::string>& roots, const Value& ctx) {
        return serve(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"discover","checkpoint":null,"roots":)" +
                         roots_json(roots) + "," + kLimits + "}",
                     ctx);
    }
    Value resolve(const std::vector<std::string>& roots, const Value& ctx) {
        return serve(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resolve",)"
                     R"("session_ids":["aaa","bbb","ccc"],"classifier":{"id":"native","version":"1"},"roots":)" +
                         roots_json(roots) + "," + kLimits + "}",
                     ctx);
    }
    Value locate(const std::vector<std::string>& roots, const Value& ctx) {
        return serve(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"locate",)"
                     R"("session_ids":["aaa","bbb","ccc"],"roots":)" +
                         roots_json(roots) + "," + kLimits + "}",
                     ctx);
    }

    // What a walk's reply found: file names of discovered entries, "id:status" of rows.
    static std::set<std::string> found(const Value& reply) {
        std::set<std::string> out;
        const Value* data = reply.find("data");
        if (data == nullptr || data->is_null()) return out;
        if (const Value* entries = data->find("entries")) {
            for (const Value& e : entries->as_array())
                out.insert(fs::path(std::string(e.find("path")->as_string())).filename().string());
            return out;
        }
        for (const Value& row : data->find("sessions")->as_array())
            out.insert(std::string(row.find("session_id")->as_string()) + ":" +
                       std::string(row.find("status")->as_string()));
        return out;
    }

    test::PrivateTmpdir tmp_{"walk-links"};
    const std::string root_ = tmp_.path() + "/root";
    const std::string outside_ = tmp_.path() + "/outside";
    OwnerHandle owner_;
};

// The walks fail with the reason of what they cannot read, so that no reply passes for
// the whole tree without it. Locate passes over what is not found, as it does an entry
// that vanished, and answers "missing" for it.
TEST_F(WalkLinksTest, EntriesBelowARootThatCannotBeReadFailTheWalks) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root, const std::string& outside)> make;
        std::string reason;
        std::string status;
        bool locate_passes_over = false;
    };
    const std::vector<Case> cases = {
        {"file link outside", [](auto& root, auto& outside) { fs::create_symlink(outside + "/bbb.jsonl", root + "/p1/bbb.jsonl"); },
         "source is outside authorized roots", "permission_denied"},
        {"directory link outside", [](auto& root, auto& outside) { fs::create_directory_symlink(outside, root + "/p1/out"); },
         "source is outside authorized roots", "permission_denied"},
        {"dangling link", [](auto& root, auto&) { fs::create_symlink(root + "/nowhere.jsonl", root + "/p1/bbb.jsonl"); },
         "No such file or directory (os error 2)", "missing", true},
        {"link loop", [](auto& root, auto&) { fs::create_symlink(root + "/p2/loop", root + "/p2/loop"); },
         "Too many levels of symbolic links (os error 40)", "changed"},
    };
    const Value restricted = context("restricted_roots");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(root_, outside_);
        for (const Value& reply : {discover({root_}, restricted), resolve({root_}, restricted)}) {
            EXPECT_EQ(reply.find("status")->as_string(), c.status);
            EXPECT_EQ(reply.find("reason")->as_string(), c.reason);
            EXPECT_TRUE(reply.find("data")->is_null());
        }
        const Value located = locate({root_}, restricted);
        if (c.locate_passes_over) {
            EXPECT_EQ(located.find("status")->as_string(), "ok") << located.find("reason")->as_string();
            EXPECT_EQ(found(located), (std::set<std::string>{"aaa:ok", "bbb:missing", "ccc:ok"}));
        } else {
            EXPECT_EQ(located.find("status")->as_string(), c.status);
            EXPECT_EQ(located.find("reason")->as_string(), c.reason);
            EXPECT_TRUE(located.find("data")->is_null());
        }
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            if (entry.is_symlink()) fs::remove(entry.path());
    }
    // Mended, the same tree answers whole.
    EXPECT_EQ(found(discover({root_}, restricted)), (std::set<std::string>{"aaa.jsonl", "ccc.jsonl"}));
    EXPECT_EQ(found(resolve({root_}, restricted)), (std::set<std::string>{"aaa:ok", "bbb:missing", "ccc:ok"}));
    EXPECT_EQ(found(locate({root_}, restricted)), (std::set<std::string>{"aaa:ok", "bbb:missing", "ccc:ok"}));
}

// What the listing-open seam does to the directory it names: refuse its opens, or swap
// another directory into its place at its n-th open.
struct OpenSeamPlan {
    std::string path;
    int refuse = 0;
    int swap_at = 0;
    std::string spare;
    int opens = 0;
};
OpenSeamPlan open_seam_plan;

int planned_open(const char* path) {
    OpenSeamPlan& plan = open_seam_plan;
    if (plan.path != path) return 0;
    plan.opens += 1;
    if (plan.refuse != 0) return plan.refuse;
    if (plan.opens < plan.swap_at) return EMFILE;
    if (plan.opens == plan.swap_at) {
        fs::rename(plan.path, plan.path + ".was");
        fs::rename(plan.spare, plan.path);
    }
    return 0;
}

class PlannedOpens {
public:
    explicit PlannedOpens(OpenSeamPlan plan) {
        open_seam_plan = std::move(plan);
        discovery::set_listing_open_seam(planned_open);
    }
    ~PlannedOpens() { discovery::set_listing_open_seam(nullptr); }
    PlannedOpens(const PlannedOpens&) = delete;
    PlannedOpens& operator=(const PlannedOpens&) = delete;
};

// A sub-directory whose listing the system refuses (as a directory of mode 0000 is refused
// to anyone but root, which these tests may run as) fails every walk with the system's text.
TEST_F(WalkLinksTest, ADirectoryThatCannotBeOpenedFailsTheWalks) {
    PlannedOpens refused({root_ + "/p2", EACCES, 0, "", 0});
    const Value user = context("user");
    for (const Value& reply : {discover({root_}, user), resolve({root_}, user), locate({root_}, user)}) {
        EXPECT_EQ(reply.find("status")->as_string(), "permission_denied");
        EXPECT_EQ(reply.find("reason")->as_string(), "Permission denied (os error 13)");
    }
    EXPECT_GE(open_seam_plan.opens, 3);
}

// A directory examined, then swapped for another before its listing opened, is not listed.
TEST_F(WalkLinksTest, ADirectorySwappedAsItIsOpenedFails) {
    const Value user = context("user");
    // Discover examines a directory it could not open at once, then opens it again;
    // resolve examines every directory before it opens it.
    for (int swap_at : {2, 1}) {
        SCOPED_TRACE(swap_at);
        fs::create_directories(tmp_.path() + "/spare");
        PlannedOpens swapped({root_ + "/p2", 0, swap_at, tmp_.path() + "/spare", 0});
        const Value reply = swap_at == 2 ? discover({root_}, user) : resolve({root_}, user);
        EXPECT_EQ(reply.find("status")->as_string(), "changed");
        EXPECT_EQ(reply.find("reason")->as_string(), "root changed while it was opened");
        EXPECT_EQ(open_seam_plan.opens, swap_at);
        fs::remove_all(root_ + "/p2");
        fs::rename(root_ + "/p2.was", root_ + "/p2");
    }
}

TEST_F(WalkLinksTest, ARootOutsideTheAuthorityStillFails) {
    fs::create_directory_symlink(outside_, root_ + "/out");
    const Value restricted = context("restricted_roots");
    // The directory itself, and a link in the authorized root that leads to it.
    for (const std::string& root : {outside_, root_ + "/out"}) {
        SCOPED_TRACE(root);
        for (const Value& reply : {discover({root_, root}, restricted), resolve({root_, root}, restricted),
                                   locate({root_, root}, restricted)}) {
            EXPECT_EQ(reply.find("status")->as_string(), "permission_denied");
            EXPECT_EQ(reply.find("reason")->as_string(), "source is outside authorized roots");
        }
    }
}

// A location the owner remembers is checked against the caller's authority again: one
// that leads outside it is refused, never answered with its path.
TEST_F(WalkLinksTest, ALocationRememberedForAnotherCallerIsRefusedOutsideTheAuthority) {
    fs::create_symlink(outside_ + "/bbb.jsonl", root_ + "/p1/bbb.jsonl");
    // A caller that may read everything locates bbb through the link; the owner remembers it.
    EXPECT_EQ(found(locate({root_}, context("user"))), (std::set<std::string>{"aaa:ok", "bbb:ok", "ccc:ok"}));
    const Value located = locate({root_}, context("restricted_roots"));
    EXPECT_EQ(located.find("status")->as_string(), "permission_denied");
    EXPECT_EQ(located.find("reason")->as_string(), "source is outside authorized roots");
    EXPECT_TRUE(located.find("data")->is_null());
}

}  // namespace
}  // namespace snapshot_walk_links_test
}  // namespace rz::core::snapshot_service
