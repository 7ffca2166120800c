// Links below a root met by the three walks ("discover", "resolve", "locate") of a caller
// restricted to that root: a link that dangles, loops or points outside the root is passed
// over and every other session is still found; a root that is itself outside fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

TEST_F(WalkLinksTest, EntriesBelowARootThatCannotBeReadAreSkipped) {
    struct Case {
        const char* name;
        std::function<void(const std::string& root, const std::string& outside)> make;
    };
    const std::vector<Case> cases = {
        {"file link outside", [](auto& root, auto& outside) { fs::create_symlink(outside + "/bbb.jsonl", root + "/p1/bbb.jsonl"); }},
        {"directory link outside", [](auto& root, auto& outside) { fs::create_directory_symlink(outside, root + "/p1/out"); }},
        {"dangling link", [](auto& root, auto&) { fs::create_symlink(root + "/nowhere.jsonl", root + "/p1/bbb.jsonl"); }},
        {"link loop", [](auto& root, auto&) { fs::create_symlink(root + "/p2/loop", root + "/p2/loop"); }},
    };
    const Value restricted = context("restricted_roots");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(root_, outside_);
        const Value discovered = discover({root_}, restricted);
        EXPECT_EQ(discovered.find("status")->as_string(), "ok") << discovered.find("reason")->as_string();
        EXPECT_EQ(found(discovered), (std::set<std::string>{"aaa.jsonl", "ccc.jsonl"}));
        const std::set<std::string> rows{"aaa:ok", "bbb:missing", "ccc:ok"};
        const Value resolved = resolve({root_}, restricted);
        EXPECT_EQ(resolved.find("status")->as_string(), "ok") << resolved.find("reason")->as_string();
        EXPECT_EQ(found(resolved), rows);
        const Value located = locate({root_}, restricted);
        EXPECT_EQ(located.find("status")->as_string(), "ok") << located.find("reason")->as_string();
        EXPECT_EQ(found(located), rows);
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            if (entry.is_symlink()) fs::remove(entry.path());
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

TEST_F(WalkLinksTest, ALocationRememberedForAnotherCallerIsAbsentOutsideTheAuthority) {
    fs::create_symlink(outside_ + "/bbb.jsonl", root_ + "/p1/bbb.jsonl");
    // A caller that may read everything locates bbb through the link; the owner remembers it.
    EXPECT_EQ(found(locate({root_}, context("user"))), (std::set<std::string>{"aaa:ok", "bbb:ok", "ccc:ok"}));
    const Value located = locate({root_}, context("restricted_roots"));
    EXPECT_EQ(located.find("status")->as_string(), "ok") << located.find("reason")->as_string();
    EXPECT_EQ(found(located), (std::set<std::string>{"aaa:ok", "bbb:missing", "ccc:ok"}));
}

}  // namespace
}  // namespace snapshot_walk_links_test
}  // namespace rz::core::snapshot_service
