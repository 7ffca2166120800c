// "resume" over the continuation tables: the binding checked before cancellation, the
// claimant before the take, unknown tokens, a refused charge that consumes the
// continuation, and the exposure a consumed cursor leaves behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/snapshot/service/owner/continuations.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/resume.hpp"
#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/snapshot/service/ops/acquire.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"

namespace rz::core::snapshot_service {
namespace snapshot_resume_test {
namespace {

namespace fs = std::filesystem;
using status::ErrorKind;
using test::json;

// Takes continuations of directory discovery, session location and source loading through
// refusals, cancellation and completion, to see which outcomes leave a cursor usable. The fixture
// writes 30 small files and opens an owner whose step is small, so a first page ends with a
// cursor. start() fetches that cursor, resume() offers it under a chosen context, and finish()
// follows the chain of cursors to its end. A refusal is followed by a successful finish() where
// the cursor must survive, and by a second refusal where it must be gone. All tests but the
// reservation one close with expect_idle(), which looks for leftovers under the state lock.
enum class Kind { discovery, location };

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 30; ++i) {
            fs::create_directories(fs::path(dir_) / "root" / "p");
            std::ofstream(fs::path(dir_) / "root" / "p" / ("s" + std::to_string(i) + ".jsonl")) << "{}\n";
        }
        // A step of four against 30 files is what leaves a first page unfinished; start() relies
        // on getting a cursor back.
        open(R"({"max_events_per_step":4})");
    }
    void TearDown() override {
        owner_.reset();
        other_.reset();
    }

    // A failed open is recorded and gives a null handle, so the test goes on until something uses
    // the owner.
    OwnerHandle make_owner(const std::string& config) {
        auto opened = open_snapshot_service(json(config));
        EXPECT_TRUE(opened.ok()) << opened.error().message;
        return opened.ok() ? std::move(opened).value() : nullptr;
    }
    void open(const std::string& config) { owner_ = make_owner(config); }

    // An empty `generation` stands for the owner's own. `padding` does nothing but make the
    // context larger, so that a test can push its byte charge past the retained cap.
    value::Value context(std::string_view claimant = "c1", std::string_view admission = "interactive",
                         std::string_view generation = {}, std::string_view padding = {}) const {
        return json(R"({"claimant":")" + std::string(claimant) + R"(","admission":")" + std::string(admission) +
                    R"(","authority":{"kind":"user","effective_uid":")" + std::to_string(::geteuid()) +
                    R"("},"registry_generation":")" +
                    (generation.empty() ? owner_->default_registry_generation : std::string(generation)) +
                    R"(","padding":")" + std::string(padding) + "\"}");
    }
    // `limits` carries the deadline and closes its own object, and each branch adds the outer
    // brace. The read and event limits can be 1 because the pages come out of the directory walk
    // and not out of file contents.
    std::string start_request(Kind kind) const {
        const std::string limits =
            R"("deadline_unix_ms":9007199254740991,"limits":{"max_read_bytes":1,"max_source_read_bytes":1,)"
            R"("max_events":1,"max_items":1000,"max_output_bytes":1048576,"max_discovery_entries":1000,"max_sources":1000})";
        if (kind == Kind::discovery)
            return R"({"schema":"tc-transcript.snapshot/1","id":"r1","operation":"discover","roots":[")" + dir_ +
                   R"(/root"],)" + limits + "}";
        return R"({"schema":"tc-transcript.snapshot/1","id":"r1","operation":"locate","session_ids":["s29","s0"],)"
               R"("roots":[")" + dir_ + R"(/root"],)" + limits + "}";
    }
    // The first page of a continuation of this kind, on the given owner; its cursor.
    std::string start(Kind kind, SnapshotOwner& owner) {
        // Calls the dispatcher directly, below the reply envelope, so the cursor comes back as a
        // typed outcome. On failure the empty string is returned, and the expectations above it
        // have already marked the test as failed.
        snapshot_budget::OwnerCounters usage;
        const value::Value request = json(start_request(kind));
        auto first = dispatch_snapshot_operation(owner, request, context(), live_, usage,
                                                 find_operation(request.find("operation")->as_string()), nullptr);
        EXPECT_TRUE(first.ok()) << first.error().message;
        EXPECT_TRUE(first.ok() && first->cursor.has_value());
        return first.ok() && first->cursor ? *first->cursor : std::string();
    }
    static value::Value resume_request(std::string_view cursor) {
        return json(R"({"schema":"tc-transcript.snapshot/1","id":"r2","operation":"resume","cursor":")" +
                    std::string(cursor) + "\"}");
    }
    OperationOutcome resume(std::string_view cursor, const value::Value& ctx, bool cancelled = false) {
        snapshot_budget::OwnerCounters usage;
        return run_resume(*owner_, resume_request(cursor), ctx, cancelled ? cancelled_ : live_, usage);
    }
    // Resumes to the end; false when a page fails.
    bool finish(std::string cursor) {
        for (int i = 0; i < 100; ++i) {
            OperationOutcome page = resume(cursor, context());
            if (!page.ok()) return false;
            if (!page->cursor) return true;
            cursor = *page->cursor;
        }
        return false;
    }
    // A cursor that was finished or consumed must leave both tables, and the bytes admitted for
    // its requests must be given back. A leftover here would count against later requests on the
    // same owner.
    void expect_idle() {
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_EQ(state->admitted_request_bytes, 0u);
        EXPECT_EQ(state->discovery.cursors.size(), 0u);
        EXPECT_EQ(state->located.cursors.size(), 0u);
    }

    test::PrivateTmpdir tmp_{"resume"};
    const std::string dir_ = tmp_.path();
    OwnerHandle owner_;
    OwnerHandle other_;
    status::CancellationToken live_ = std::make_shared<std::atomic<std::uint8_t>>(0);
    status::CancellationToken cancelled_ = std::make_shared<std::atomic<std::uint8_t>>(1);
};

TEST_F(ResumeTest, BindingComesBeforeCancellationAndBothLeaveTheCursor) {
    for (Kind kind : {Kind::discovery, Kind::location}) {
        SCOPED_TRACE(kind == Kind::discovery ? "discovery" : "location");
        const std::string cursor = start(kind, *owner_);
        // The third stranger has the wrong claimant as well as the wrong admission and still gets
        // the binding message, so the binding is compared before the claimant. The inner loop
        // shows that it also comes before cancellation.
        for (const value::Value& stranger : {context("c1", "hook"), context("c1", "interactive", "other-generation"),
                                             context("c2", "hook")}) {
            for (bool cancelled : {false, true}) {
                OperationOutcome refused = resume(cursor, stranger, cancelled);
                ASSERT_FALSE(refused.ok());
                EXPECT_EQ(refused.error().message, "cursor registry or admission differs");
                EXPECT_EQ(refused.error().kind, ErrorKind::stale_cursor);
            }
        }
        OperationOutcome cancelled = resume(cursor, context(), true);
        ASSERT_FALSE(cancelled.ok());
        EXPECT_EQ(cancelled.error().message, "request cancelled");
        EXPECT_EQ(cancelled.error().kind, ErrorKind::cancelled);
        // Six binding refusals and one cancellation were made with this cursor; finishing it now
        // proves that none of them took it out of its table.
        EXPECT_TRUE(finish(cursor));
    }
    expect_idle();
}

TEST_F(ResumeTest, AnotherClaimantIsRefusedAndTheCursorStays) {
    const struct {
        Kind kind;
        std::string_view message;
    } cases[] = {{Kind::discovery, "cursor claimant differs"}, {Kind::location, "location cursor claimant differs"}};
    for (const auto& c : cases) {
        const std::string cursor = start(c.kind, *owner_);
        // The second context has no claimant at all. It is refused as a different claimant, not as
        // a malformed context.
        for (const value::Value& stranger : {context("c2"), json(R"({"admission":"interactive","registry_generation":")" +
                                                                owner_->default_registry_generation + "\"}")}) {
            OperationOutcome refused = resume(cursor, stranger);
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().message, c.message);
            EXPECT_EQ(refused.error().kind, ErrorKind::stale_cursor);
        }
        EXPECT_TRUE(finish(cursor)) << c.message;
    }
    expect_idle();
}

TEST_F(ResumeTest, TokensNothingHoldsAndMissingTexts) {
    other_ = make_owner(R"({"max_events_per_step":4})");
    const std::string foreign = start(Kind::discovery, *other_);
    const std::string finished = start(Kind::location, *owner_);
    ASSERT_TRUE(finish(finished));
    // A token that was made up, one minted by another owner and one already used up get the same
    // answer, so a caller cannot tell these cases apart.
    for (const std::string& token : {std::string("made-up"), foreign, finished}) {
        OperationOutcome gone = resume(token, context());
        ASSERT_FALSE(gone.ok());
        EXPECT_EQ(gone.error().message, "cursor expired or belongs to another owner");
        EXPECT_EQ(gone.error().kind, ErrorKind::stale_cursor);
    }
    // Each row lacks one text, or has a number where a text is needed, which counts as missing.
    // The cursor "x" is unknown too, so the missing context members are reported before any lookup
    // of the token.
    const struct {
        std::string request;
        std::string context;
        std::string_view message;
    } missing[] = {
        {R"({"operation":"resume"})", R"({"admission":"interactive","registry_generation":"g"})", "missing string cursor"},
        {R"({"operation":"resume","cursor":"x"})", R"({"admission":"interactive"})", "missing string registry_generation"},
        {R"({"operation":"resume","cursor":"x"})", R"({"registry_generation":"g","admission":1})", "missing string admission"},
    };
    for (const auto& m : missing) {
        snapshot_budget::OwnerCounters usage;
        OperationOutcome refused = run_resume(*owner_, json(m.request), json(m.context), live_, usage);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, m.message);
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid_request);
    }
    expect_idle();
}

TEST_F(ResumeTest, ARefusedChargeConsumesTheContinuation) {
    // The cap is 4,194,304 bytes and the padding alone is 5,000,000, so the resume's charge cannot
    // fit whatever else the owner retains. With the hook reserve at zero, the whole cap is open to
    // this admission and the refusal comes from size alone.
    open(R"({"max_events_per_step":4,"max_retained_bytes":4194304,"reserved_hook_accounted_bytes":0})");
    const std::string padding(5'000'000, 'x');
    for (Kind kind : {Kind::discovery, Kind::location}) {
        const std::string cursor = start(kind, *owner_);
        OperationOutcome refused = resume(cursor, context("c1", "interactive", {}, padding));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, "accounted storage admission exhausted");
        EXPECT_EQ(refused.error().kind, ErrorKind::retained_limit);
        // The same cursor under an ordinary context is now unknown: the continuation had left its
        // table before the charge was tried and is not put back.
        OperationOutcome gone = resume(cursor, context());
        ASSERT_FALSE(gone.ok());
        EXPECT_EQ(gone.error().message, "cursor expired or belongs to another owner");
    }
    expect_idle();
}

TEST_F(ResumeTest, AConsumedCursorTakesItsExposureWithIt) {
    const auto serve = [&](const std::string& text) { return serve_snapshot_request(*owner_, json(text), context(), live_); };
    const auto exposures = [&] {
        StateLock state = lock_snapshot_state(*owner_);
        return state->exposed_leases.size();
    };
    value::Value page = serve(start_request(Kind::discovery));
    ASSERT_EQ(page.find("status")->as_string(), "incomplete");
    EXPECT_EQ(exposures(), 1u);
    int pages = 1;
    // These pages go through the full reply path. With a cursor in the reply one exposure is on
    // record, and the last page has none, so the count must fall from 1 to 0 instead of growing
    // with the pages.
    while (page.find("cursor")->is_string()) {
        page = serve(R"({"schema":"tc-transcript.snapshot/1","id":"r)" + std::to_string(++pages) +
                     R"(","operation":"resume","cursor":")" + std::string(page.find("cursor")->as_string()) + "\"}");
        // Only the page just handed out is on record.
        EXPECT_EQ(exposures(), page.find("cursor")->is_string() ? 1u : 0u);
    }
    EXPECT_EQ(page.find("status")->as_string(), "ok");
    EXPECT_GT(pages, 2);
    expect_idle();
}

TEST_F(ResumeTest, AReservationIsResumedUnderItsBindingClaimantAndAuthority) {
    // The 300 lines come to roughly 50 KB, so at 4,096 bytes a step the load needs a dozen or so
    // steps and the acquire must return a cursor.
    open(R"({"max_read_bytes_per_step":4096})");
    const std::string file = dir_ + "/long.jsonl";
    {
        std::ofstream out(file);
        for (int i = 0; i < 300; ++i)
            out << R"({"parentUuid":null,"isSidechain":false,"type":"user","sessionId":"s","uuid":"u-)" << i
                << R"(","timestamp":"2025-06-13T08:41:19.204Z","message":{"role":"user","content":"line )" << i
                << "\"}}\n";
    }
    snapshot_budget::OwnerCounters usage;
    auto first = run_acquire(
        *owner_,
        json(R"({"schema":"tc-transcript.snapshot/1","id":"r1","operation":"acquire","path":")" + file +
             R"(","classifier":{"id":"native","version":"1"},"deadline_unix_ms":9007199254740991,)"
             R"("limits":{"max_read_bytes":100000000,"max_source_read_bytes":100000000,"max_events":1000000,)"
             R"("max_items":100,"max_output_bytes":1000000,"max_discovery_entries":100,"max_sources":10}})"),
        context(), live_, usage);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(first->cursor.has_value());
    const std::string cursor = *first->cursor;

    // The uid is the right one, but the permitted root is dir_/root while long.jsonl lies directly
    // in dir_. That leaves the location of the source as the one thing to refuse.
    const value::Value elsewhere = json(R"({"claimant":"c1","admission":"interactive","registry_generation":")" +
                                        owner_->default_registry_generation +
                                        R"(","authority":{"kind":"restricted_roots","effective_uid":")" +
                                        std::to_string(::geteuid()) + R"(","roots":[")" + dir_ + R"(/root"]}})");
    // The rows follow the order of the checks. The first is cancelled as well as wrongly bound and
    // reports the binding; the second reports the cancellation; the last two are live and reach
    // the claimant and then the authority.
    const struct {
        value::Value context;
        bool cancelled;
        std::string_view message;
    } refusals[] = {
        {context("c1", "hook"), true, "cursor registry or admission differs"},
        {context("c1"), true, "request cancelled"},
        {context("c2"), false, "cursor claimant differs"},
        {elsewhere, false, "source is outside authorized roots"},
    };
    for (const auto& r : refusals) {
        OperationOutcome refused = resume(cursor, r.context, r.cancelled);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, r.message);
    }
    // None of them took it: the rightful caller resumes it to its lease.
    OperationOutcome outcome = resume(cursor, context());
    // A loading outcome carries a reason and a finished one does not, which is what the loop
    // tests. Unlike the paged kinds, a reservation keeps its token, so the same cursor is passed
    // on each turn.
    for (int i = 0; i < 1000 && outcome.ok() && outcome->reason; ++i) outcome = resume(cursor, context());
    ASSERT_TRUE(outcome.ok()) << outcome.error().message;
    EXPECT_EQ(outcome->data.encode().find("kind")->as_string(), "acquired");
}

TEST_F(ResumeTest, AServedResumeCancelledBeforeItRanKeepsItsCursor) {
    for (Kind kind : {Kind::discovery, Kind::location}) {
        SCOPED_TRACE(kind == Kind::discovery ? "discovery" : "location");
        // It failed before its take: the claimant resumes it afterwards.
        const std::string kept = start(kind, *owner_);
        const value::Value cancelled = serve_snapshot_request(*owner_, resume_request(kept), context(), cancelled_);
        EXPECT_EQ(cancelled.find("status")->as_string(), "cancelled");
        EXPECT_EQ(cancelled.find("reason")->as_string(), "request cancelled");
        // The allowance can be looked up just while the continuation is held, so a value proves
        // the token is still there. The temporary lock ends with this statement, before finish()
        // needs the state again.
        EXPECT_TRUE(continuation_output_allowance(*lock_snapshot_state(*owner_), kept).has_value());
        EXPECT_TRUE(finish(kept));
    }
    expect_idle();
}

}  // namespace
}  // namespace snapshot_resume_test
}  // namespace rz::core::snapshot_service
