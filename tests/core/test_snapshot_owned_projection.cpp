// Owned projection output admission: the cancellation flag first, then the per-projection
// bound, then the owner's retained cap; a refused amount leaves the accounts untouched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/service/ops/owned_projection.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"

namespace snapshot_owned_projection_test {
namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using status::ErrorKind;
using value::Value;

// The user id is the one the test process runs under, written as a JSON string. The generation is
// the hash of an empty object's text, to go with the registry without tools that `SetUp` installs.
Value context() {
    return rz::core::test::json(R"({"claimant":"c1","admission":"review","authority":{"kind":"user","effective_uid":")" +
                          std::to_string(::geteuid()) + R"("},"registry_generation":")" + support::sha256_hex("{}") +
                          "\"}");
}

// Gives each test a new owner with a 1 GiB retained cap, so the in-flight count starts at zero and
// one test's admissions can't affect another's.
class OwnedProjectionAdmission : public ::testing::Test {
protected:
    void SetUp() override {
        registry_.emplace(std::make_shared<const toolcall::ToolRegistry>(toolcall::ToolDefinitions{}));
        auto owner = open_snapshot_service(rz::core::test::json(R"({"max_retained_bytes":1073741824})"));
        // A fatal failure here makes the framework skip the test body, so no test goes on to
        // dereference an owner that was never opened.
        ASSERT_TRUE(owner.ok()) << owner.error().message;
        owner_ = std::move(owner).value();
    }
    void TearDown() override {
        // Released in the reverse order of `SetUp`: the owner goes first, while the registry it
        // was opened under is still installed.
        owner_.reset();
        registry_.reset();
    }
    std::uint64_t in_flight() {
        // The lock object is held until the return, so the count is read under the state lock and
        // released before the caller compares it.
        StateLock state = lock_snapshot_state(*owner_);
        return state->admitted_request_bytes;
    }

    // Declared first because members are built in order and destroyed in reverse: `dir_` reads its
    // path from it, and the directory outlives the other members.
    test::PrivateTmpdir tmp_{"owned"};
    const std::string dir_ = tmp_.path();
    std::optional<toolcall::ScopedToolRegistry> registry_;
    OwnerHandle owner_;
    status::CancellationToken token_ = std::make_shared<std::atomic<std::uint8_t>>(0);
};

// The limit is inclusive: exactly the bound passes, and one more byte is refused in the next test.
// The inner scope ends the guard's life, and that alone gives the bytes back.
TEST_F(OwnedProjectionAdmission, TheBoundItselfIsAdmittedAndGivenBackWithItsGuard) {
    {
        auto admitted = admit_owned_projection_output(*owner_, context(), token_, kOwnedProjectionOutputBound);
        ASSERT_TRUE(admitted.ok()) << admitted.error().message;
        EXPECT_EQ(admitted->bytes(), kOwnedProjectionOutputBound);
        EXPECT_EQ(in_flight(), kOwnedProjectionOutputBound);
    }
    EXPECT_EQ(in_flight(), 0u);
}

TEST_F(OwnedProjectionAdmission, RefusalsComeInOrderAndTouchNoAccount) {
    struct Case {
        std::uint64_t n;
        bool cancelled;
        std::string message;
        ErrorKind kind;
    };
    // The third case breaks both rules and must report the cancellation, which proves that the
    // flag is looked at before the size. A cancelled request for 0 bytes is refused as well. The
    // largest 64-bit amount checks that the size test does not overflow into an acceptance.
    const Case cases[] = {
        {kOwnedProjectionOutputBound + 1, false, "owned projection output limit", ErrorKind::output_limit},
        {~std::uint64_t{0}, false, "owned projection output limit", ErrorKind::output_limit},
        {kOwnedProjectionOutputBound + 1, true, "request cancelled", ErrorKind::cancelled},
        {0, true, "request cancelled", ErrorKind::cancelled},
    };
    for (const Case& c : cases) {
        status::CancellationToken token = std::make_shared<std::atomic<std::uint8_t>>(c.cancelled ? 1 : 0);
        auto admitted = admit_owned_projection_output(*owner_, context(), token, c.n);
        ASSERT_FALSE(admitted.ok()) << c.n;
        EXPECT_EQ(admitted.error().message, c.message) << c.n;
        EXPECT_EQ(admitted.error().kind, c.kind) << c.n;
        EXPECT_EQ(in_flight(), 0u) << c.n;
    }
}

TEST_F(OwnedProjectionAdmission, TheOwnersCapStillDecidesBelowTheBound) {
    // A 1 GiB cap holds fewer than eight admissions of the bound at once.
    std::vector<std::unique_ptr<AdmittedBytes>> held;
    std::optional<status::Error> refused;
    // Ends at the first refusal. The limit of nine is there so that a cap that never refused would
    // fail the assertion below instead of looping forever.
    while (!refused && held.size() < 9) {
        auto admitted = admit_owned_projection_output(*owner_, context(), token_, kOwnedProjectionOutputBound);
        // The guards have to stay alive in `held`. If they were dropped after each round, their
        // bytes would be given back and the cap would never be reached.
        if (admitted.ok()) held.push_back(std::make_unique<AdmittedBytes>(std::move(admitted).value()));
        else refused = admitted.error();
    }
    ASSERT_TRUE(refused.has_value());
    EXPECT_LT(held.size(), 8u);
    EXPECT_EQ(refused->message, "accounted storage admission exhausted");
    EXPECT_EQ(refused->kind, ErrorKind::retained_limit);
    // Every held guard accounts for exactly the bound, and the refused attempt adds nothing to the
    // sum.
    EXPECT_EQ(in_flight(), held.size() * kOwnedProjectionOutputBound);
}

TEST(OwnedProjectionCursor, EveryMismatchIsStaleAndThenThePublishingRequestDecides) {
    snapshot_records::OwnedNode node;
    node.position = 256;
    node.claimant = "c1";
    node.context_digest = support::sha256(std::string_view("context"));
    node.expires_unix_ms = 1000;
    node.cancellation = std::make_shared<std::atomic<std::uint8_t>>(0);
    const support::Sha256Digest digest = node.context_digest;
    const support::Sha256Digest other = support::sha256(std::string_view("other"));
    struct Case {
        std::uint64_t position;
        std::string claimant;
        bool same_digest;
        std::uint64_t now;
        bool ok;
    };
    // The first row matches the node in full, and each later row changes one thing. Position 255
    // is an earlier page, "c1x" checks that the claimant is compared whole and not as a prefix,
    // and time 1000 shows that a node is already stale at its expiry, while 999 is still in time.
    const Case cases[] = {
        {256, "c1", true, 999, true},   {255, "c1", true, 999, false}, {256, "c2", true, 999, false},
        {256, "c1x", true, 999, false}, {256, "c1", false, 999, false}, {256, "c1", true, 1000, false},
    };
    for (const Case& c : cases) {
        auto checked = check_owned_projection_cursor(node, c.position, c.claimant, c.same_digest ? digest : other, c.now);
        EXPECT_EQ(checked.ok(), c.ok) << c.position << c.claimant << c.now;
        if (!c.ok) {
            EXPECT_EQ(checked.error().message, "owned projection cursor is stale");
            EXPECT_EQ(checked.error().kind, ErrorKind::stale_cursor);
        }
    }
    // From here on the cursor matches the node, so the result depends on the flag and deadline of
    // the request that published it, and the error is no longer a stale cursor.
    node.cancellation->store(1);
    auto cancelled = check_owned_projection_cursor(node, 256, "c1", digest, 999);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
    // Cleared again so that the cancellation can't hide the deadline. A deadline of 1 is long past
    // at time 999, while the expiry of 1000 is not yet reached.
    node.cancellation->store(0);
    node.deadline_unix_ms = 1;
    auto late = check_owned_projection_cursor(node, 256, "c1", digest, 999);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, ErrorKind::deadline);
}

}  // namespace
}  // namespace snapshot_owned_projection_test
