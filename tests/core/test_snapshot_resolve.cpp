// "resolve": session ids found under roots on disk and answered with leased descriptions,
// in request order, across pages when a preparation needs more than one request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/ops/envelope.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/ops/resolve.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/tmpdir_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace rz::core::snapshot_service {
namespace snapshot_resolve_test {
namespace {

namespace fs = std::filesystem;
using test::json;
using value::Value;

// Drives session resolution end to end against small transcript trees written into a private
// temporary directory. Requests are built as JSON text and served through serve_snapshot_request,
// and an incomplete reply is continued by handing its cursor to resume_resolution_cursor. Answers
// are read back as trees, while leases, reservations and stored jobs are inspected under the
// owner's state lock. A test has to open an owner before it builds a context, because the context
// carries that owner's registry generation. Small step limits against long files make a
// preparation stop part way, and the last test then takes away its lease, its reservation or its
// time.
void write_session(const fs::path& path, const std::string& session_id, int turns = 1) {
    fs::create_directories(path.parent_path());
    // Opening truncates, so writing a path again replaces its session: later tests turn ccc.jsonl
    // from one line into 40 or 400.
    std::ofstream out(path);
    for (int i = 0; i < turns; ++i) {
        out << R"({"type":"user","uuid":"u)" << i << R"(","sessionId":")" << session_id
            << R"(","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hello there"}})" << "\n";
    }
}

class ResolveTest : public ::testing::Test {
protected:
    // The fixture has one good match for "aaa", one for "ccc" in a sibling directory, and near
    // misses for "bbb", so an answer of "missing" for "bbb" shows that the whole file name is
    // compared, letter case included.
    void SetUp() override {
        write_session(fs::path(dir_) / "root/p1/aaa.jsonl", "aaa");
        write_session(fs::path(dir_) / "root/p2/ccc.jsonl", "ccc");
        // Names that never match "bbb".
        for (const char* name : {"bbb.jsonl.bak", "bbb.JSONL", ".jsonl"}) write_session(fs::path(dir_) / "root/p1" / name, "bbb");
    }
    void TearDown() override {
        owner_.reset();
    }

    // Replaces the owner held by the fixture. The reference stays good until the next open() or
    // TearDown, which destroy the owner behind it.
    SnapshotOwner& open(const std::string& config = "{}") {
        auto opened = open_snapshot_service(json(config));
        EXPECT_TRUE(opened.ok()) << opened.error().message;
        owner_ = std::move(opened).value();
        return *owner_;
    }
    // The uid has to be this process's own, or the authority check refuses the request. A later
    // resume must repeat the same claimant and admission, which is why both have fixed defaults
    // here.
    Value context(std::string_view claimant = "c1", std::string_view admission = "background") const {
        return json(R"({"claimant":")" + std::string(claimant) + R"(","admission":")" + std::string(admission) +
                    R"(","authority":{"kind":"user","effective_uid":")" + std::to_string(::geteuid()) +
                    R"("},"registry_generation":")" + owner_->default_registry_generation + "\"}");
    }
    Value serve(const std::string& text, const Value& ctx) {
        auto token = std::make_shared<std::atomic<std::uint8_t>>(0);
        return serve_snapshot_request(*owner_, json(text), ctx, token);
    }
    // `ids` and `roots` are spliced in as JSON text, so callers pass complete arrays. The limits
    // are generous and the deadline lies far in the future; a test that wants a bounded search
    // lowers `max_sources` alone.
    std::string resolve(const std::string& ids, const std::string& roots, std::uint64_t max_sources = 100) const {
        return R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resolve","session_ids":)" + ids +
               R"(,"roots":)" + roots +
               R"(,"classifier":{"id":"native","version":"1"},"deadline_unix_ms":9007199254740991,)"
               R"("limits":{"max_read_bytes":100000000,"max_source_read_bytes":100000000,"max_events":1000000,)"
               R"("max_items":1000,"max_output_bytes":1000000,"max_discovery_entries":10000,"max_sources":)" +
               std::to_string(max_sources) + "}}";
    }
    std::string root() const { return "[" + test::js(dir_ + "/root") + "]"; }
    // Flattens rows to "id:status" in reply order, so one comparison covers both the order and the
    // outcome. It dereferences data and sessions, so it suits replies that carry rows, complete or
    // not, but not failures, whose data is null.
    static std::vector<std::string> statuses(const Value& reply) {
        std::vector<std::string> out;
        for (const Value& row : reply.find("data")->find("sessions")->as_array())
            out.push_back(std::string(row.find("session_id")->as_string()) + ":" +
                          std::string(row.find("status")->as_string()));
        return out;
    }
    std::size_t leases() {
        StateLock state = lock_snapshot_state(*owner_);
        return state->leases.size();
    }

    // Members are initialised in declaration order: dir_ reads its path from tmp_, so tmp_ has to
    // come first.
    test::PrivateTmpdir tmp_{"resolve"};
    const std::string dir_ = tmp_.path();
    OwnerHandle owner_;
};

TEST_F(ResolveTest, RowsInRequestOrder) {
    open();
    // A dangling link or a link loop anywhere under the root fails the request with the
    // system's reason; once gone, the sessions are found.
    struct Stale {
        std::string link, target, reason, status;
    };
    for (const Stale& stale : {Stale{dir_ + "/root/p1/dangling.jsonl", dir_ + "/nowhere.jsonl",
                                     "No such file or directory (os error 2)", "missing"},
                               Stale{dir_ + "/root/p2/loop", dir_ + "/root/p2/loop",
                                     "Too many levels of symbolic links (os error 40)", "changed"}}) {
        // The second case links a path to itself, which is the shortest possible loop. fs::remove
        // below deletes the link without following it, so it works for the loop and for the
        // dangling link alike.
        fs::create_symlink(stale.target, stale.link);
        const Value failed = serve(resolve(R"(["aaa","bbb","ccc","aaa"])", root()), context());
        EXPECT_EQ(failed.find("status")->as_string(), stale.status);
        EXPECT_EQ(failed.find("reason")->as_string(), stale.reason);
        fs::remove(stale.link);
    }
    // Both failed requests also named sessions that exist, so a zero here shows that a failure
    // partway leaves no lease behind.
    EXPECT_EQ(leases(), 0u);
    const Value reply = serve(resolve(R"(["aaa","bbb","ccc","aaa"])", root()), context());
    ASSERT_EQ(reply.find("status")->as_string(), "ok") << reply.find("reason")->as_string();
    EXPECT_EQ(statuses(reply), (std::vector<std::string>{"aaa:ok", "bbb:missing", "ccc:ok", "aaa:ok"}));
    const auto& rows = reply.find("data")->find("sessions")->as_array();
    EXPECT_EQ(rows[0].find("description")->find("canonical_path")->as_string(), dir_ + "/root/p1/aaa.jsonl");
    EXPECT_TRUE(rows[1].find("description")->is_null());
    EXPECT_EQ(leases(), 3u);  // a lease per "ok" row, the repeated id too

    // A root that is itself a matching file; a root that does not exist.
    const Value file = serve(resolve(R"(["ccc"])", "[" + test::js(dir_ + "/root/p2/ccc.jsonl") + "]"), context());
    EXPECT_EQ(statuses(file), (std::vector<std::string>{"ccc:ok"}));
    const Value absent = serve(resolve(R"(["ccc"])", "[" + test::js(dir_ + "/absent") + "]"), context());
    EXPECT_EQ(absent.find("status")->as_string(), "missing");
}

TEST_F(ResolveTest, RequestChecks) {
    open();
    struct Case {
        std::string request;
        std::string reason;
    };
    // The text closes "limits" but leaves the request object open; each case appends its own
    // members and the final brace. No case has a classifier, yet the reason names the ids or the
    // roots, so those are checked before it.
    const std::string base = R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":"resolve","deadline_unix_ms":9007199254740991,)"
                             R"("limits":{"max_read_bytes":1,"max_source_read_bytes":1,"max_events":1,"max_items":1,)"
                             R"("max_output_bytes":1000,"max_discovery_entries":1,"max_sources":1})";
    for (const Case& c : {Case{base + R"(,"roots":["/"]})", "missing session_ids"},
                          Case{base + R"(,"session_ids":["a"]})", "missing roots"},
                          Case{base + R"(,"session_ids":["a",1],"roots":["/"]})", "invalid session id"},
                          Case{base + R"(,"session_ids":["a"],"roots":[1]})", "invalid root"}}) {
        const Value reply = serve(c.request, context());
        EXPECT_EQ(reply.find("status")->as_string(), "invalid_request");
        EXPECT_EQ(reply.find("reason")->as_string(), c.reason);
    }
}

TEST_F(ResolveTest, BoundedSearchAndForeignSession) {
    open();
    // With one source allowed the walk stops after its first match.
    const Value bounded = serve(resolve(R"(["aaa","ccc"])", root(), 1), context());
    ASSERT_EQ(bounded.find("status")->as_string(), "incomplete");
    EXPECT_EQ(bounded.find("reason")->as_string(), "bounded resolution incomplete");
    EXPECT_TRUE(bounded.find("cursor")->is_null());
    const auto rows = statuses(bounded);
    // The directory order decides whether p1 or p2 is walked first, so the test accepts either id
    // as the incomplete row, but exactly one of them. The null cursor above means that the rest of
    // this search cannot be resumed.
    EXPECT_EQ(std::count(rows.begin(), rows.end(), std::string("aaa:incomplete")) +
                  std::count(rows.begin(), rows.end(), std::string("ccc:incomplete")),
              1);

    // A file named after one session holding another: refused, and its lease given back.
    write_session(fs::path(dir_) / "root/p3/ddd.jsonl", "eee");
    // The count is taken afresh instead of assuming zero, since an earlier request ran on this
    // owner. "aaa" is a good match in the same request, so an unchanged count covers its row as
    // well as the refused one.
    const std::size_t before = leases();
    const Value foreign = serve(resolve(R"(["aaa","ddd"])", root()), context());
    EXPECT_EQ(foreign.find("status")->as_string(), "changed");
    EXPECT_EQ(foreign.find("reason")->as_string(), "candidate source session differs from requested identity");
    EXPECT_EQ(leases(), before);
}

TEST_F(ResolveTest, PreparationAcrossPagesThenResumeRenewsEarlierRows) {
    open(R"({"max_events_per_step":2})");
    // Forty events at two a step need about twenty steps, so "ccc" cannot be ready within the
    // first request, while "aaa" has a single event.
    write_session(fs::path(dir_) / "root/p2/ccc.jsonl", "ccc", 40);
    Value reply = serve(resolve(R"(["aaa","ccc","bbb"])", root()), context());
    ASSERT_EQ(reply.find("status")->as_string(), "incomplete") << reply.find("reason")->as_string();
    EXPECT_EQ(reply.find("reason")->as_string(), "resolution preparation incomplete");
    const std::string token(reply.find("cursor")->as_string());
    EXPECT_EQ(statuses(reply).size(), 3u);
    {
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_EQ(state->resolution_cursors.size(), 1u);
        EXPECT_GT(owner_gauges(*state).retained_total_accounted_bytes, 0u);
        // Three answers are possible: false when the token is known and its binding matches, true
        // when it is known but differs, and no value when the table does not hold the token.
        EXPECT_EQ(resolution_cursor_binding_differs(*state, token, owner_->default_registry_generation, "background"),
                  false);
        EXPECT_EQ(resolution_cursor_binding_differs(*state, token, "other", "background"), true);
        EXPECT_EQ(resolution_cursor_binding_differs(*state, "nothing", "g", "a"), std::nullopt);
    }
    auto cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    snapshot_budget::OwnerCounters usage;
    // The outer optional says whether the token names a resolution job, the inner result how the
    // resume went. A wrong claimant therefore gives a value holding an error, and the job survives
    // it: the loop below resumes the same token.
    auto stranger = resume_resolution_cursor(*owner_, token, context("c2"), cancel, usage);
    ASSERT_TRUE(stranger.has_value());
    EXPECT_EQ(stranger->error().message, "cursor claimant differs");
    EXPECT_FALSE(resume_resolution_cursor(*owner_, "nothing", context(), cancel, usage).has_value());

    int pages = 1;
    std::optional<OperationOutcome> next;
    std::uint64_t first_expiry = 0;
    // The job keeps one token for its whole life, so the loop passes the same one each time and
    // ends on the first page without a cursor. Every page repeats all three rows, not just those
    // that changed.
    for (;;) {
        next = resume_resolution_cursor(*owner_, token, context(), cancel, usage);
        ASSERT_TRUE(next.has_value());
        ASSERT_TRUE(next->ok()) << next->error().message;
        ++pages;
        const Value tree = (*next)->data.encode();
        const auto& page = tree.find("sessions")->as_array();
        EXPECT_EQ(page.size(), 3u);
        // An earlier row's lease is renewed by each page, never lowered.
        if (page[0].find("status")->as_string() == "ok") {
            const std::uint64_t expiry = page[0].find("description")->find("lease_expires_unix_ms")->as_u64();
            EXPECT_GE(expiry, first_expiry);
            first_expiry = expiry;
        }
        if (!(*next)->cursor) break;
    }
    EXPECT_GT(pages, 2);
    EXPECT_FALSE((*next)->reason);
    const Value tree = (*next)->data.encode();
    const auto& rows = tree.find("sessions")->as_array();
    EXPECT_EQ(rows[0].find("status")->as_string(), "ok");
    EXPECT_EQ(rows[1].find("status")->as_string(), "ok");
    EXPECT_EQ(rows[2].find("status")->as_string(), "missing");
    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_EQ(state->resolution_cursors.size(), 0u);
}

TEST_F(ResolveTest, StoredJobsAreSweptAndResumedOnlyWhileTheirLeasesStand) {
    open(R"({"max_events_per_step":2,"max_lease_ms":60000})");
    // At two events a step this file needs some 200 steps, which leaves a long stretch where "aaa"
    // already has its lease and "ccc" is still loading.
    write_session(fs::path(dir_) / "root/p2/ccc.jsonl", "ccc", 400);
    auto cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    snapshot_budget::OwnerCounters usage;
    const Value reply = serve(resolve(R"(["aaa","ccc"])", root()), context());
    ASSERT_TRUE(reply.find("cursor")->is_string());
    const std::string token(reply.find("cursor")->as_string());
    // Resumed until the first row holds its lease while the second still loads.
    Value first = reply.find("data")->find("sessions")->as_array()[0];
    while (first.find("status")->as_string() != "ok") {
        auto next = resume_resolution_cursor(*owner_, token, context(), cancel, usage);
        ASSERT_TRUE(next && next->ok());
        ASSERT_TRUE((*next)->cursor.has_value());
        // The row is copied out of the temporary tree before the statement ends; a reference to it
        // would dangle afterwards.
        first = (*next)->data.encode().find("sessions")->as_array()[0];
    }
    // The lease of the first row is gone: the resume fails and takes the job with it.
    const std::string lease(first.find("description")->find("handle")->find("lease_id")->as_string());
    {
        StateLock state = lock_snapshot_state(*owner_);
        // Taking the lease straight from the table imitates its loss while the job is parked. The
        // job must notice on its next resume, since the row it already reported names a lease that
        // no longer stands.
        ASSERT_TRUE(state->leases.take(lease).has_value());
    }
    auto failed = resume_resolution_cursor(*owner_, token, context(), cancel, usage);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->error().kind, status::ErrorKind::stale_handle);
    EXPECT_FALSE(resume_resolution_cursor(*owner_, token, context(), cancel, usage).has_value());

    // A job whose pending load reservation was let go cannot continue.
    const Value waiting = serve(resolve(R"(["ccc"])", root()), context());
    ASSERT_TRUE(waiting.find("cursor")->is_string());
    const std::string waiting_token(waiting.find("cursor")->as_string());
    {
        StateLock state = lock_snapshot_state(*owner_);
        const ResolutionCursor* stored = state->resolution_cursors.find(waiting_token);
        ASSERT_TRUE(stored != nullptr && stored->work->pending_reservation);
        // `stored` points into the cursor table, so it is used just within this hold of the lock.
        // Here the job itself stays in the table and loses the reservation it is waiting on.
        ASSERT_TRUE(state->reservations.take(*stored->work->pending_reservation).has_value());
    }
    auto expired = resume_resolution_cursor(*owner_, waiting_token, context(), cancel, usage);
    ASSERT_TRUE(expired.has_value());
    EXPECT_EQ(expired->error().message, "resolution reservation expired");

    // A released job takes its pending load reservation with it.
    const Value parked = serve(resolve(R"(["ccc"])", root()), context());
    ASSERT_TRUE(parked.find("cursor")->is_string());
    const std::string parked_token(parked.find("cursor")->as_string());
    std::string reservation;
    {
        StateLock state = lock_snapshot_state(*owner_);
        reservation = *state->resolution_cursors.find(parked_token)->work->pending_reservation;
        ASSERT_TRUE(state->reservations.contains(reservation));
    }
    auto released = release_cursor(*owner_, parked_token, context());
    // The result has two layers: ok() says that the release was permitted, and the value true that
    // there was a cursor to drop.
    ASSERT_TRUE(released.ok() && released.value());
    {
        StateLock state = lock_snapshot_state(*owner_);
        EXPECT_FALSE(state->reservations.contains(reservation));
        EXPECT_EQ(state->resolution_cursors.size(), 0u);
    }

    // A stored job past its expiry leaves with the housekeeping pass.
    const Value again = serve(resolve(R"(["ccc"])", root()), context());
    ASSERT_TRUE(again.find("cursor")->is_string());
    StateLock state = lock_snapshot_state(*owner_);
    EXPECT_EQ(state->resolution_cursors.size(), 1u);
    // Passing a time one hour ahead, far beyond the 60,000 ms lease limit set above, brings the
    // expiry about without waiting. The table's total must return to zero with its size, or later
    // admissions would be measured against an entry that is gone.
    maintain_retained_ledger(*state, now_unix_ms() + 3'600'000);
    EXPECT_EQ(state->resolution_cursors.size(), 0u);
    EXPECT_EQ(state->resolution_cursors.total(), 0u);
}

}  // namespace
}  // namespace snapshot_resolve_test
}  // namespace rz::core::snapshot_service
