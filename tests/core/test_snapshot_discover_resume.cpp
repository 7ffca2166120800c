// "resume" of a parked discovery through the protocol's entry point: its binding, the
// cancellation check after it, and the pages to the end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"

namespace rz::core::snapshot_service {
namespace snapshot_discover_resume_test {
namespace {

namespace fs = std::filesystem;
using test::json;

// Opens a snapshot service over an empty configuration and gives it 50 one-line .jsonl files to
// discover. The helpers build a caller's context and the request texts; the test starts a
// discovery with them and then feeds each returned cursor into the next request until a page comes
// back without one.
class DiscoverResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_snapshot_service(value::Value::object({}));
        ASSERT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
        // The expected total of 50 entries at the end of the test comes from this bound, so change
        // both together. Creating the same directory on each pass does no harm, since an existing
        // one is not an error.
        for (int i = 0; i < 50; ++i) {
            fs::create_directories(fs::path(dir_) / "root" / "p");
            std::ofstream(fs::path(dir_) / "root" / "p" / ("s" + std::to_string(i) + ".jsonl")) << "{}\n";
        }
    }
    void TearDown() override {
        owner_.reset();
    }

    // Reads the registry generation from the open owner, so it works only after SetUp has
    // succeeded. The admission goes in without JSON escaping and must need none.
    value::Value context(std::string_view admission) const {
        return json(R"({"claimant":"c1","admission":")" + std::string(admission) +
                    R"(","authority":{"kind":"user","effective_uid":")" + std::to_string(::geteuid()) +
                    R"("},"registry_generation":")" + owner_->default_registry_generation + "\"}");
    }
    value::Value serve(const std::string& text, std::string_view admission, bool cancelled = false) {
        // Each call gets its own token, so a request served as cancelled leaves the later ones
        // live.
        auto token = std::make_shared<std::atomic<std::uint8_t>>(cancelled ? 1 : 0);
        return serve_snapshot_request(*owner_, json(text), context(admission), token);
    }
    static std::string resume(std::string_view cursor) {
        return R"({"schema":"tc-transcript.snapshot/1","id":"r2","operation":"resume","cursor":")" +
               std::string(cursor) + "\"}";
    }

    // Declaration order matters: dir_ is initialised from tmp_, and members are destroyed in
    // reverse, so the directory object outlives the owner.
    test::PrivateTmpdir tmp_{"discover-resume"};
    const std::string dir_ = tmp_.path();
    OwnerHandle owner_;
};

TEST_F(DiscoverResumeTest, BindingThenLivenessThenTheNextPage) {
    const value::Value first = serve(
        R"({"schema":"tc-transcript.snapshot/1","id":"r1","operation":"discover","roots":[")" + dir_ +
            R"(/root"],"deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":1,"max_source_read_bytes":1,)"
            R"("max_events":1,"max_items":1000,"max_output_bytes":1048576,"max_discovery_entries":1000,"max_sources":1000}})",
        "background");
    ASSERT_EQ(first.find("status")->as_string(), "incomplete");
    // Kept as a string of its own because both refusals below present this same cursor.
    const std::string cursor(first.find("cursor")->as_string());
    std::size_t seen = first.find("data")->find("entries")->as_array().size();

    // Another admission is refused before the cancellation is looked at, and takes nothing.
    const value::Value other = serve(resume(cursor), "interactive", true);
    EXPECT_EQ(other.find("status")->as_string(), "stale_cursor");
    EXPECT_EQ(other.find("reason")->as_string(), "cursor registry or admission differs");
    // The same cursor under the right admission gets as far as the cancellation check, which shows
    // that the refusal above did not use it up.
    const value::Value cancelled = serve(resume(cursor), "background", true);
    EXPECT_EQ(cancelled.find("status")->as_string(), "cancelled");

    // A second discovery of the same root, walked to its end; the count starts again from its
    // first page.
    const value::Value fresh = serve(
        R"({"schema":"tc-transcript.snapshot/1","id":"r3","operation":"discover","roots":[")" + dir_ +
            R"(/root"],"deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":1,"max_source_read_bytes":1,)"
            R"("max_events":1,"max_items":1000,"max_output_bytes":1048576,"max_discovery_entries":1000,"max_sources":1000}})",
        "background");
    std::string next(fresh.find("cursor")->as_string());
    seen = fresh.find("data")->find("entries")->as_array().size();
    value::Value page = serve(resume(next), "background");
    // Entries are added before the next request replaces the page. The loop stops on the page
    // without a cursor, whose entries are still uncounted and are added after the status check.
    while (page.find("cursor")->is_string()) {
        seen += page.find("data")->find("entries")->as_array().size();
        page = serve(resume(page.find("cursor")->as_string()), "background");
    }
    // Must hold before the data is read: a refused resume can carry null data, as the last request
    // here does.
    ASSERT_EQ(page.find("status")->as_string(), "ok") << page.find("reason")->as_string();
    seen += page.find("data")->find("entries")->as_array().size();
    EXPECT_EQ(seen, 50u);
    // A finished discovery is no longer resumed as one (the other continuation kinds answer).
    const value::Value gone = serve(resume(next), "background");
    EXPECT_FALSE(gone.find("complete")->as_bool());
    EXPECT_TRUE(gone.find("data")->is_null());
}

}  // namespace
}  // namespace snapshot_discover_resume_test
}  // namespace rz::core::snapshot_service
