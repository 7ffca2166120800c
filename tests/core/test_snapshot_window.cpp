// The window operations of the snapshot owner: leases and views, the output budgets, page
// admission into projection cursors and their resume, hydration across sessions, and the
// projection cursor table as the gauges, the sweep and cursor release see it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/snapshot/service/ops/dispatch.hpp"
#include "core/snapshot/service/ops/query_route.hpp"
#include "core/context/record.hpp"
#include "core/parse/driver.hpp"
#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/service/ops/cursor_release.hpp"
#include "core/snapshot/service/owner/leases.hpp"
#include "core/snapshot/service/ops/mining_policy.hpp"
#include "core/snapshot/service/owner/operation_result.hpp"
#include "core/status/liveness.hpp"
#include "core/snapshot/budget/call_context.hpp"
#include "core/snapshot/budget/counters.hpp"
#include "core/snapshot/budget/request_head.hpp"
#include "core/snapshot/service/owner/state.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/registration.hpp"
#include "core/snapshot/service/ops/window.hpp"
#include "core/support/hash.hpp"
#include "core/toolcall/registry.hpp"
#include "core/value/value_writer.hpp"
#include "tests/core/json_fixture.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace snapshot_window_test {
namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using status::ErrorKind;
using test::json;

// The one generation that the owner, its leases and the callers' contexts share. A caller under
// another name, as "gen-2" below, no longer matches the binding of a cursor made here.
constexpr std::string_view kGeneration = "gen-1";

// The arguments go into the JSON text unescaped, so they must hold no quote or backslash. The
// authority names the uid this process runs as, and its kind is "user", so it carries no list of
// roots.
value::Value context_of(std::string_view claimant, std::string_view admission = "review",
                        std::string_view generation = kGeneration) {
    return json(R"({"claimant":")" + std::string(claimant) + R"(","registry_generation":")" +
                std::string(generation) + R"(","admission":")" + std::string(admission) +
                R"(","authority":{"effective_uid":")" + std::to_string(::geteuid()) + R"(","kind":"user"}})");
}

// Compact text lets a test compare a whole reply with one literal: an extra member, another member
// order or a null in place of a value shows as a difference.
std::string text_of(const value::Value& v) {
    std::string out;
    value::append_compact_json(v, out);
    return out;
}

// Pages of two items, so that a request's item budget outlasts its first page.
OwnerSettings two_item_pages() {
    OwnerSettings settings;
    // Requests ask for 256 items unless told otherwise, so a first full page leaves 256 - 2 = 254
    // for the cursor. With a page as large as the budget, no test could get a cursor.
    settings.max_items_per_page = 2;
    return settings;
}

// Holds an owner of its own for each test, so cursors, leases and byte counts start afresh and can
// be compared with zero. The usual path is publish() for a snapshot, grant() for a lease on it,
// handle() or view() for the JSON that names both, request() for the whole document, and run() to
// hand it to an operation. A view works only with the fixture that made it, since the lease lies
// in that fixture's owner.
struct WindowFixture {
    explicit WindowFixture(OwnerSettings settings = two_item_pages()) {
        std::array<std::uint8_t, 32> key{};
        // Bytes 3 to 34, fixed so that runs repeat. The epoch is the hash of this key, so two
        // fixtures have the same epoch and differ by the leases in their state.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 3);
        const std::string epoch =
            support::sha256_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        owner = std::make_shared<SnapshotOwner>(settings, key, epoch, std::string(kGeneration),
                                                snapshot_continuation_table());
    }

    // A snapshot of the lines with its activity, in chunks of `chunk` rows, 100 bytes an event.
    SnapshotHandle publish(const std::vector<std::string>& lines, std::string session = "s", std::size_t chunk = 3) {
        parse::ParsedTranscript parsed = test::parsed(lines);
        auto snapshot = std::make_shared<Snapshot>();
        // Counted up first, so the ids run from "snap-1" and stay distinct within a fixture even
        // when two snapshots share a session, as in RequestErrorsInOrder.
        snapshot->snapshot_id = "snap-" + std::to_string(++published);
        snapshot->canonical_path = "/projects/p/" + session + ".jsonl";
        snapshot->session_id = session;
        snapshot->event_count = parsed.events.size();
        // The activity must be lifted before the loop below, which moves the events out of
        // parsed.events and leaves only emptied rows behind.
        snapshot->activity = snapshot_activity::lift_snapshot_activity(snapshot_activity::new_snapshot_activity(),
                                                                       parsed.events);
        // Five events in chunks of 3 give rows 0 to 2 and then 3 to 4; the min below cuts the last
        // chunk short. No events give no chunks.
        for (std::size_t at = 0; at < parsed.events.size(); at += chunk) {
            std::vector<model::TranscriptEvent> rows;
            for (std::size_t k = at; k < std::min(parsed.events.size(), at + chunk); ++k)
                rows.push_back(std::move(parsed.events[k]));
            EventChunk c;
            // The chunk's place in the whole session, which lets rows be numbered across chunks:
            // the second chunk of 3 starts at 3.
            c.first_index = at;
            // Sized while rows still holds the events, since the next line moves them away. The
            // two parts, 1 and 99, make the 100 bytes an event.
            c.event_bytes.assign(rows.size(), EventBytes{1, 99});
            c.rows = std::make_shared<const ChunkRows>(std::move(rows), 0);
            snapshot->chunks.push_back(std::move(c));
        }
        return snapshot;
    }

    // Puts a lease straight into the owner's state, without an acquire request, so a test can
    // choose its claimant and expiry. An expires of 0 stands for 30 seconds from now; another
    // value is taken as an absolute time in milliseconds.
    std::string grant(const SnapshotHandle& snapshot, std::string_view claimant = "alice",
                      std::uint64_t expires = 0) {
        const std::uint64_t now = now_unix_ms();
        Lease lease;
        lease.claimant = std::string(claimant);
        lease.registry_generation = std::string(kGeneration);
        lease.snapshot = snapshot;
        lease.registry = toolcall::current_tool_registry();
        // Must stay equal to the classifier that view() writes: a view with another one is refused
        // with "view classifier differs from leased generation".
        lease.classifier = json(R"({"id":"native","version":"1"})");
        lease.expires_unix_ms = expires != 0 ? expires : now + 30'000;
        lease.deadline_unix_ms = lease.expires_unix_ms;
        std::string id = mint_owner_token(*owner, "lease");
        // Held until the return, so the lease is inserted under the lock. The id is passed on
        // without a move because it is returned afterwards.
        StateLock state = lock_snapshot_state(*owner);
        insert_granted_lease(*state, id, std::move(lease));
        return id;
    }

    // The snapshot id serves as the generation too, so a handle always agrees with itself. It does
    // not check that the lease is for this snapshot; the caller must pair them.
    std::string handle(const std::string& lease_id, const SnapshotHandle& snapshot) const {
        return R"({"owner_epoch":")" + owner->owner_epoch + R"(","snapshot_id":")" + snapshot->snapshot_id +
               R"(","generation":")" + snapshot->snapshot_id + R"(","lease_id":")" + lease_id + R"("})";
    }

    // A leased view of a fresh snapshot of the lines, for alice.
    std::string view(const std::vector<std::string>& lines, std::string_view selectors = "[]") {
        // Each call publishes a new snapshot and grants a new lease. A test that wants several
        // requests on one lease calls this once and keeps the string.
        const SnapshotHandle snapshot = publish(lines);
        return R"({"handle":)" + handle(grant(snapshot), snapshot) +
               R"(,"classifier":{"id":"native","version":"1"},"attachments":[{"x":1}],"selectors":)" +
               std::string(selectors) + "}";
    }

    // Only items and output vary, as those are the budgets the tests use up. The defaults, 256
    // items and 1048576 bytes, are far above a page of two short prompts.
    static std::string limits(std::uint64_t items = 256, std::uint64_t output = 1 << 20) {
        return R"({"max_read_bytes":16777216,"max_source_read_bytes":16777216,"max_events":100000,"max_items":)" +
               std::to_string(items) + R"(,"max_output_bytes":)" + std::to_string(output) +
               R"(,"max_discovery_entries":10,"max_sources":10})";
    }

    // The members are pasted in after a comma, so they must be one or more complete JSON members;
    // an empty string would leave a trailing comma and break the document. The deadline is 60
    // seconds away, later than the 30 seconds of a default lease, so the lease is what ends first.
    value::Value request(std::string_view operation, const std::string& members, std::uint64_t items = 256,
                         std::uint64_t output = 1 << 20) const {
        return json(R"({"schema":"tc-transcript.snapshot/1","id":"r","operation":")" + std::string(operation) +
                    R"(","deadline_unix_ms":)" + std::to_string(now_unix_ms() + 60'000) + R"(,"limits":)" +
                    limits(items, output) + "," + members + "}");
    }

    // A handler run on a request document, which it is handed as its operation's record.
    template <class Handler>
    OperationOutcome run(Handler handler, const value::Value& request, const value::Value& context) {
        // New for each run, so what one request has counted is not carried into the next. The
        // resume calls in the tests bring their own counters.
        snapshot_budget::OwnerCounters usage;
        return handler(*owner, request, context, cancel, usage);
    }

    // Takes the state lock itself, so the tests call it only outside the blocks in which they hold
    // that lock.
    std::uint64_t cursors() {
        StateLock state = lock_snapshot_state(*owner);
        // Compares the running byte total with one counted anew from the table, so a cursor added
        // or removed without its bytes shows up wherever a test asks for the count.
        EXPECT_EQ(state->projection_cursors.total(), state->projection_cursors.recount());
        return state->projection_cursors.size();
    }

    std::shared_ptr<SnapshotOwner> owner;
    // Stays at zero in these tests, so no handler is asked to stop early.
    status::CancellationToken cancel = std::make_shared<std::atomic<std::uint8_t>>(0);
    int published = 0;
};

// The prompts are numbered from 0, so a prompt's number is also its event index, which the paging
// test relies on when it expects 0 to 4.
std::vector<std::string> lines_of(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(test::user("prompt " + std::to_string(i), test::sec(i)));
    return out;
}

TEST(SnapshotWindow, QueryAnswersOverTheLeasedView) {
    WindowFixture f;
    const auto reply = f.run(&run_query,
                             f.request("query", R"("view":)" + f.view(lines_of(5), R"([{"kind":"recent_events","count":3}])") +
                                                    R"(,"query":{"kind":"event_count","subagents":false})"),
                             context_of("alice"));
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    // The selector keeps the last 3 of the 5 events, and the count is taken over what it keeps: 3,
    // where counting the snapshot itself would give 5. A scalar is answered whole, hence no cursor
    // and no reason.
    EXPECT_EQ(text_of(reply->data.encode()), R"({"kind":"scalar","value":3})");
    EXPECT_FALSE(reply->cursor);
    EXPECT_FALSE(reply->reason);
    EXPECT_EQ(f.cursors(), 0u);
}

TEST(SnapshotWindow, PagesBecomeCursorsThatResumeToTheEnd) {
    WindowFixture f;
    const value::Value context = context_of("alice");
    // Five events at two a page make pages of 2, 2 and 1, so the walk passes through a full middle
    // page and a short last one.
    const value::Value request =
        f.request("query", R"("view":)" + f.view(lines_of(5)) + R"(,"query":{"kind":"events","order":"forward"})");
    auto page = f.run(&run_query, request, context);
    ASSERT_TRUE(page.ok()) << page.error().message;
    ASSERT_TRUE(page->cursor);
    EXPECT_EQ(page->reason, "item_limit");
    EXPECT_EQ(page->data.encode().find("records_json")->size(), 2u);
    EXPECT_EQ(f.cursors(), 1u);
    // Kept apart from the token the loop replaces, because the same cursor is tried again at the
    // end, once it has been consumed.
    const std::string first = *page->cursor;

    {
        // The lock ends with this block, before the resume calls, which take the owner itself and
        // not the locked state.
        StateLock state = lock_snapshot_state(*f.owner);
        // The answer has three forms: false for a cursor bound to this generation and admission,
        // true when either differs, and nullopt when there is no such cursor. Folding the last
        // into true would make an unknown token look like a stale one.
        EXPECT_EQ(projection_cursor_binding_differs(*state, first, kGeneration, "review"), std::optional<bool>(false));
        EXPECT_EQ(projection_cursor_binding_differs(*state, first, kGeneration, "hook"), std::optional<bool>(true));
        EXPECT_EQ(projection_cursor_binding_differs(*state, first, "gen-2", "review"), std::optional<bool>(true));
        EXPECT_EQ(projection_cursor_binding_differs(*state, "nothing", kGeneration, "review"), std::nullopt);
    }
    snapshot_budget::OwnerCounters usage;
    // An unknown token gives an empty optional and not an error, so a caller can tell "no cursor
    // of this table" from a cursor that was found and refused.
    EXPECT_FALSE(resume_projection_cursor(*f.owner, "nothing", context, f.cancel, usage));
    // Another claimant is refused and the cursor stays.
    auto stolen = resume_projection_cursor(*f.owner, first, context_of("bob"), f.cancel, usage);
    ASSERT_TRUE(stolen);
    ASSERT_FALSE(stolen->ok());
    EXPECT_EQ(stolen->error().message, "cursor claimant differs");
    EXPECT_EQ(stolen->error().kind, ErrorKind::stale_cursor);
    EXPECT_EQ(f.cursors(), 1u);

    // Resuming walks the remaining events, two a page; the last page has no cursor.
    std::vector<std::uint64_t> indices;
    // A record is JSON text inside the reply, so it is parsed once more to reach "i", its event
    // index. The number passes through a double, which is exact for indices this small.
    const auto collect = [&](const value::Value& data) {
        for (const value::Value& record : data.find("records_json")->as_array())
            indices.push_back(static_cast<std::uint64_t>(json(std::string(record.as_string())).find("i")->number_as_double()));
    };
    collect(page->data.encode());
    std::optional<std::string> token = page->cursor;
    int pages = 1;
    // The first page brought 0 and 1. The first turn brings 2 and 3 with a new token, the second
    // brings 4 without one and ends the loop, so pages goes from 1 to 3.
    while (token) {
        auto next = resume_projection_cursor(*f.owner, *token, context, f.cancel, usage);
        ASSERT_TRUE(next);
        ASSERT_TRUE(next->ok()) << next->error().message;
        collect((*next)->data.encode());
        token = (*next)->cursor;
        ++pages;
        // A resume takes out the cursor it used before another stands in its place, so a walk
        // never holds two; a leftover would count against the cursor cap.
        EXPECT_LE(f.cursors(), 1u);
    }
    EXPECT_EQ(pages, 3);
    // Compared as a list, not a set, so an event skipped, repeated or out of order at a page
    // border fails here.
    EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(f.cursors(), 0u);
    // A consumed cursor is gone.
    EXPECT_FALSE(resume_projection_cursor(*f.owner, first, context, f.cancel, usage));
    StateLock state = lock_snapshot_state(*f.owner);
    // The bytes admitted for the request are given back once the last page is out. Anything left
    // over would shrink what the owner can admit later.
    EXPECT_EQ(state->admitted_request_bytes, 0u);
}

TEST(SnapshotWindow, CursorsAreCountedSweptAndReleased) {
    WindowFixture f;
    const value::Value context = context_of("alice");
    // Four events leave two after the first page, enough for a cursor. The request is used again
    // after the release, since releasing a cursor does not end the lease.
    const value::Value request =
        f.request("query", R"("view":)" + f.view(lines_of(4)) + R"(,"query":{"kind":"events","order":"reverse"})");
    auto page = f.run(&run_query, request, context);
    ASSERT_TRUE(page.ok() && page->cursor);
    std::uint64_t standing_with = 0;
    {
        StateLock state = lock_snapshot_state(*f.owner);
        // Read while the cursor stands, to be compared with the total after its release. Only the
        // fall is checked, as the exact size depends on how the owner accounts for its entries.
        standing_with = owner_gauges(*state).retained_total_accounted_bytes;
        EXPECT_GT(state->projection_cursors.total(), 0u);
    }
    // Release checks the claimant first, then removes the cursor.
    auto wrong = release_cursor(*f.owner, *page->cursor, context_of("bob"));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind, ErrorKind::stale_cursor);
    auto released = release_cursor(*f.owner, *page->cursor, context);
    ASSERT_TRUE(released.ok());
    EXPECT_TRUE(*released);
    {
        StateLock state = lock_snapshot_state(*f.owner);
        // Zero exactly: the refused release by bob has neither removed the bytes early nor counted
        // them twice.
        EXPECT_EQ(state->projection_cursors.total(), 0u);
        EXPECT_LT(owner_gauges(*state).retained_total_accounted_bytes, standing_with);
    }
    // The sweep takes a cursor whose expiry has passed.
    auto again = f.run(&run_query, request, context);
    ASSERT_TRUE(again.ok() && again->cursor);
    {
        StateLock state = lock_snapshot_state(*f.owner);
        // The sweep is told the time, so the test need not wait. Ten minutes ahead lies past both
        // the 30 seconds of the lease and the 60 seconds of the request, so the cursor has expired
        // under either.
        maintain_retained_ledger(*state, now_unix_ms() + 10 * 60'000);
        EXPECT_EQ(state->projection_cursors.size(), 0u);
        EXPECT_EQ(state->projection_cursors.total(), 0u);
    }
}

TEST(SnapshotWindow, BudgetsThatAPageUsesUpLeaveNoCursor) {
    WindowFixture f;
    const value::Value context = context_of("alice");
    const std::string view = f.view(lines_of(4));
    // The owner's projection bound holds the request's output budget: the first record
    // page of 2 events does not fit 100 bytes.
    {
        OwnerSettings small = two_item_pages();
        small.max_projection_bytes = 100;
        // A second owner needs a view of its own: the lease behind f's view is not in g's state.
        WindowFixture g(small);
        auto refused = g.run(&run_query,
                             g.request("query", R"("view":)" + g.view(lines_of(4)) + R"(,"query":{"kind":"events","order":"forward"})", 2),
                             context);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, ErrorKind::output_limit);
    }
    // An item budget of 2 over 4 events: the page of 2 uses it up, so no cursor.
    const std::string events = R"(,"query":{"kind":"events","order":"forward"})";
    const auto first = f.run(&run_query, f.request("query", R"("view":)" + view + events, 2), context);
    ASSERT_TRUE(first.ok());
    EXPECT_FALSE(first->cursor);
    EXPECT_EQ(first->reason, "item_limit");
    // A budget of 3 keeps 1 after the page: cursor made.
    const auto second = f.run(&run_query, f.request("query", R"("view":)" + view + events, 3), context);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->cursor);

    // A page exactly as long as the output budget passes, uses it up, and gets no cursor.
    WindowFixture g;
    const std::string other = g.view(lines_of(4));
    // Run once with a large budget just to learn the page's length. This works because the same
    // view and query give the same bytes each time.
    const auto probe = g.run(&run_query, g.request("query", R"("view":)" + other + events), context);
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe->cursor);
    const std::uint64_t length = value::measure_json_value(probe->data.encode());
    const auto exact = g.run(&run_query, g.request("query", R"("view":)" + other + events, 256, length), context);
    ASSERT_TRUE(exact.ok()) << exact.error().message;
    EXPECT_FALSE(exact->cursor);
    // The reason still tells that two events remain, although no cursor can fetch them. A caller
    // must therefore not take a missing cursor to mean the end.
    EXPECT_EQ(exact->reason, "item_limit");
    // One byte less and the page is refused outright; it is not cut down to a single record that
    // would fit.
    const auto over = g.run(&run_query, g.request("query", R"("view":)" + other + events, 256, length - 1), context);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind, ErrorKind::output_limit);
}

TEST(SnapshotWindow, CursorCapKeepsTheHookReserve) {
    OwnerSettings settings = two_item_pages();
    // Cursors are held to the lease settings: of 3 places 1 is kept for hooks, so reviews get 3 -
    // 1 = 2 and a hook can still take the third.
    settings.max_leases = 3;
    settings.reserved_hook_leases = 1;
    WindowFixture f(settings);
    // One lease serves all five requests below, so what runs out is room for cursors, not for
    // leases.
    const std::string view = f.view(lines_of(4));
    const auto page = [&](std::string_view admission) {
        return f.run(&run_query, f.request("query", R"("view":)" + view + R"(,"query":{"kind":"events","order":"forward"})"),
                     context_of("alice", admission));
    };
    // The reply is dropped but its cursor stays in the owner's table, which is how the count
    // climbs from call to call.
    EXPECT_TRUE(page("review")->cursor);
    EXPECT_TRUE(page("review")->cursor);
    const auto refused = page("review");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "projection cursor admission exhausted");
    EXPECT_EQ(refused.error().kind, ErrorKind::lease_limit);
    EXPECT_TRUE(page("hook")->cursor);
    // The reserve gives hooks the last place and nothing beyond it: with 3 cursors standing a hook
    // is refused too.
    EXPECT_FALSE(page("hook").ok());
}

TEST(SnapshotWindow, RequestErrorsInOrder) {
    WindowFixture f;
    const value::Value context = context_of("alice");
    const std::string view = f.view(lines_of(2));
    // A second snapshot of session "s" with its own lease, so that the cases can spoil single
    // members of the view around a handle that is itself valid.
    const SnapshotHandle other = f.publish(lines_of(2), "s");
    const std::string other_handle = f.handle(f.grant(other), other);
    // The signature is spelt out so that handlers of different operations fit in one table. An
    // empty message marks a case that must succeed.
    struct Case {
        std::function<OperationOutcome(SnapshotOwner&, const value::Value&, const snapshot_budget::CallContext&,
                                       const status::CancellationToken&, snapshot_budget::OwnerCounters&)>
            handler;
        std::string operation;
        std::string members;
        std::string message;
    };
    // Each case is sound up to the fault it names, so the message shows which check comes first.
    // The capture case has a preview_chars of 2^63, one more than a signed 64-bit number holds,
    // and passes because there is no anchor to apply it to. The duplicate case names session "s"
    // twice with the same valid handle.
    const std::vector<Case> cases = {
        {&run_query, "query", R"("query":{"kind":"event_count"})", "missing view"},
        {&run_query, "query", R"("view":{"selectors":[]},"query":{"kind":"event_count"})", "missing view handle"},
        {&run_query, "query",
         R"("view":{"handle":)" + other_handle + R"(,"classifier":{"id":"other","version":"1"},"selectors":[]},"query":{"kind":"event_count"})",
         "view classifier differs from leased generation"},
        {&run_query, "query", R"("view":{"handle":)" + other_handle + R"(,"classifier":{"id":"native"},"selectors":[]},"query":{"kind":"event_count"})",
         "missing string version"},
        {&run_mine, "mine", R"("view":)" + view, "missing policy"},
        {&run_mine, "mine", R"("view":)" + view + R"(,"policy":{"id":"p","version":"1"})",
         "policy version is not registered with this owner"},
        {&run_capture, "capture", R"("view":)" + view + R"(,"anchors":[],"before":1,"after":1,"preview_chars":9223372036854775808)",
         ""},
        {&run_hydrate, "hydrate", R"("windows_json":[])", "missing handles"},
        {&run_hydrate, "hydrate", R"("handles":[])", "missing windows_json"},
        {&run_hydrate, "hydrate", R"("handles":[{}],"windows_json":[])", "missing handle"},
        {&run_hydrate, "hydrate", R"("handles":[{"handle":)" + other_handle + R"(,"session_id":"t"}],"windows_json":[])",
         "hydration session differs from handle"},
        {&run_hydrate, "hydrate",
         R"("handles":[{"handle":)" + other_handle + R"(,"session_id":"s"},{"handle":)" + other_handle +
             R"(,"session_id":"s"}],"windows_json":[])",
         "duplicate hydration session"},
        {&run_hydrate, "hydrate", R"("handles":[],"windows_json":[1],"render":{})", "window must be JSON text"},
    };
    for (const Case& c : cases) {
        const auto reply = f.run(c.handler, f.request(c.operation, c.members), context);
        if (c.message.empty()) {
            // An empty anchor page answers before any anchor member is read.
            ASSERT_TRUE(reply.ok()) << c.members << ": " << reply.error().message;
            continue;
        }
        ASSERT_FALSE(reply.ok()) << c.members;
        EXPECT_EQ(reply.error().message, c.message) << c.members;
        // A bad document has the same kind whichever member is at fault, so callers can rely on
        // the kind and leave the message for people.
        EXPECT_EQ(reply.error().kind, ErrorKind::invalid_request) << c.members;
    }
}

TEST(SnapshotWindow, MineRunsTheRegisteredPolicyOutsideTheLocks) {
    WindowFixture f;
    auto policy = std::make_shared<MiningPolicy>();
    policy->id = "p";
    policy->version = "1";
    // A policy of two pages: at position 0 it reports more to come and moves to 1, and at any
    // other position it reports itself complete. The expectations inside run on both pages, so the
    // limits of the resumed page are checked as well.
    policy->run = [](const Snapshot& snapshot, const value::Value&, const snapshot_budget::Limits& limits,
                     const status::CancellationToken&, std::uint64_t position) -> status::Result<ProjectionPage> {
        ProjectionPage page;
        page.data = snapshot_records::RecordsData{"test.events/1", {value::Value::string(std::to_string(snapshot.event_count))}};
        page.resumable = position == 0;
        page.complete = position != 0;
        page.position = position + 1;
        page.items = 1;
        // The policy is given the limits of one page, not those of the request: whatever output
        // the request allows, a page stays within kWindowPageOutputBytes.
        EXPECT_LE(limits.max_output_bytes, kWindowPageOutputBytes);
        EXPECT_LE(limits.max_items, 256u);
        return page;
    };
    // Must come before the request; a version that is not registered is refused, as the table in
    // RequestErrorsInOrder shows.
    ASSERT_TRUE(register_policy_version(*f.owner, "p", "1", policy).ok());
    const value::Value context = context_of("alice");
    const auto first = f.run(&run_mine, f.request("mine", R"("view":)" + f.view(lines_of(3)) + R"(,"policy":{"id":"p","version":"1"})"),
                             context);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(text_of(first->data.encode()), R"({"kind":"records","record_schema":"test.events/1","records_json":["3"]})");
    EXPECT_EQ(first->reason, "projection work incomplete");
    ASSERT_TRUE(first->cursor);
    snapshot_budget::OwnerCounters usage;
    // The cursor brings back the position the policy left, 1, so this call takes the complete
    // branch and ends with neither cursor nor reason.
    auto last = resume_projection_cursor(*f.owner, *first->cursor, context, f.cancel, usage);
    ASSERT_TRUE(last && last->ok());
    EXPECT_FALSE((*last)->cursor);
    EXPECT_FALSE((*last)->reason);
}

TEST(SnapshotWindow, CaptureThenHydrateAcrossSessions) {
    WindowFixture f;
    const value::Value context = context_of("alice");
    const std::vector<std::string> lines = {
        test::user("first prompt", test::sec(0)),
        test::assistant(test::text("working") + "," + test::use("t1", "Bash", R"({"command":"ls"})"), test::sec(1)),
        test::user_blocks(test::result("t1", "listing"), test::sec(2)),
        test::user("second prompt", test::sec(3)),
        test::assistant(test::text("done"), test::sec(4)),
    };
    // Chunks of two rows, so that the window has to be put together from several chunks.
    const SnapshotHandle snapshot = f.publish(lines, "s", 2);
    const std::string handle = f.handle(f.grant(snapshot), snapshot);
    // The first row of the third chunk is event 2 * 2 = 4, while "first prompt" is event 0 in the
    // first chunk. The turn before the anchor is therefore found only by reading back across chunk
    // borders.
    const model::EntryMeta* anchor_meta = model::meta_of(snapshot->chunks[2].rows->rows[0]);
    ASSERT_NE(anchor_meta, nullptr);
    const auto captured = f.run(
        &run_capture,
        f.request("capture", R"("view":{"handle":)" + handle +
                                 R"(,"classifier":{"id":"native","version":"1"},"selectors":[]},"anchors":[{"session_id":"s","event_uuid":")" +
                                 anchor_meta->uuid + R"(","tool_use_id":null}],"before":1,"after":0,"preview_chars":200)"),
        context);
    ASSERT_TRUE(captured.ok()) << captured.error().message;
    // Bound as a value of its own, so it does not depend on how long the result of encode() lives.
    const value::Value windows = *captured->data.encode().find("windows_json");
    ASSERT_EQ(windows.size(), 1u);
    const std::string window_text(windows.as_array()[0].as_string());
    auto window = context::read_context_window(window_text);
    ASSERT_TRUE(window.ok());
    // The counts mirror the request: before 1, the trigger itself, after 0.
    EXPECT_EQ(window->before.size(), 1u);
    ASSERT_TRUE(window->trigger);
    EXPECT_EQ(window->after.size(), 0u);

    // A window of a session without a handle is a missing ref charged its length.
    std::string foreign = window_text;
    // The pattern and its replacement are both 16 characters, so the text keeps its length and
    // positions stay right while it is edited. The search needs the compact form without spaces;
    // if it found nothing, the window would still belong to "s" and the missing_ref check below
    // would fail.
    for (std::size_t at = foreign.find("\"session_id\":\"s\""); at != std::string::npos;
         at = foreign.find("\"session_id\":\"s\"", at + 1))
        foreign.replace(at, 16, "\"session_id\":\"z\"");
    const std::string render = R"("render":{"before":{"turn_chars":100,"tool_chars":50},"trigger":{"turn_chars":100,"tool_chars":50},"after":{"turn_chars":100,"tool_chars":50}})";
    const auto hydrated = f.run(
        &run_hydrate,
        f.request("hydrate", R"("handles":[{"handle":)" + handle + R"(,"session_id":"s"}],"windows_json":[)" +
                                 test::js(window_text) + "," + test::js(foreign) + "]," + render),
        context);
    ASSERT_TRUE(hydrated.ok()) << hydrated.error().message;
    EXPECT_FALSE(hydrated->reason);
    // Named so that it outlives the string views taken from it below.
    const value::Value tree = hydrated->data.encode();
    const auto items = tree.find("windows")->as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].find("input_index")->as_u64(), 0u);
    EXPECT_EQ(items[0].find("availability")->as_string(), "full");
    const std::string_view rendered = items[0].find("rendered")->as_string();
    EXPECT_NE(rendered.find("first prompt"), std::string_view::npos);
    EXPECT_NE(rendered.find("second prompt"), std::string_view::npos);
    EXPECT_NE(rendered.find("\n\n"), std::string_view::npos);
    // One window without a handle does not fail the request: it keeps its place and its
    // input_index, with null for the text, so replies can be matched to inputs by position.
    EXPECT_EQ(text_of(items[1]), R"({"input_index":1,"availability":"missing_ref","rendered":null})");

    // One item per page: a cursor continues at the second window.
    const auto paged = f.run(
        &run_hydrate,
        f.request("hydrate", R"("handles":[{"handle":)" + handle + R"(,"session_id":"s"}],"windows_json":[)" +
                                 test::js(window_text) + "," + test::js(foreign) + "]," + render, 1),
        context);
    ASSERT_TRUE(paged.ok());
    EXPECT_EQ(paged->reason, "hydration work incomplete");
    EXPECT_EQ(paged->data.encode().find("windows")->size(), 1u);
    EXPECT_FALSE(paged->cursor);  // the one item used the item budget up
}

TEST(SnapshotWindow, LeaseExpiryBoundsTheCursor) {
    WindowFixture f;
    const SnapshotHandle snapshot = f.publish(lines_of(4));
    // Five seconds, well short of the request's 60, so a cursor that took its deadline from the
    // request alone would fail the checks below.
    const std::uint64_t expiry = now_unix_ms() + 5'000;
    const std::string handle = f.handle(f.grant(snapshot, "alice", expiry), snapshot);
    const value::Value request =
        f.request("query", R"("view":{"handle":)" + handle +
                               R"(,"classifier":{"id":"native","version":"1"},"selectors":[]},"query":{"kind":"events","order":"forward"})");
    const auto page = f.run(&run_query, request, context_of("alice"));
    ASSERT_TRUE(page.ok() && page->cursor);
    // Held to the end of the test, because the cursor found next is a pointer into the table that
    // this lock guards.
    StateLock state = lock_snapshot_state(*f.owner);
    const ProjectionCursor* cursor = state->projection_cursors.find(*page->cursor);
    ASSERT_NE(cursor, nullptr);
    EXPECT_LE(cursor->expires_unix_ms, expiry);
    EXPECT_LE(cursor->limits.deadline_unix_ms, expiry);
    // A cursor that outlived its own deadline would stand in the table although no page could be
    // made from it in time.
    EXPECT_LE(cursor->expires_unix_ms, cursor->limits.deadline_unix_ms);
    EXPECT_EQ(cursor->position, 2u);
    EXPECT_EQ(cursor->claimant, "alice");
    // What remains of the request's budget, 256 less the 2 items of the first page, so resuming
    // cannot win back items already spent.
    EXPECT_EQ(cursor->limits.max_items, 254u);
}

}  // namespace
}  // namespace snapshot_window_test

namespace snapshot_window_test {
namespace {

TEST(SnapshotWindow, CaptureAndHydrationPageThroughCursorsAndEdges) {
    WindowFixture f;
    const value::Value context = context_of("alice");
    const SnapshotHandle snapshot = f.publish(lines_of(3));
    const std::string handle = f.handle(f.grant(snapshot), snapshot);
    // One anchor for each of the three events, joined by commas; the empty check keeps a comma
    // from leading the list.
    std::string anchors;
    for (const EventChunk& chunk : snapshot->chunks)
        for (const model::TranscriptEvent& e : chunk.rows->rows)
            anchors += std::string(anchors.empty() ? "" : ",") + R"({"session_id":"s","event_uuid":")" +
                       model::meta_of(e)->uuid + R"(","tool_use_id":null})";
    // Written out here and not made by view(), since the handle is needed again for the hydration
    // below.
    const std::string view = R"({"handle":)" + handle + R"(,"classifier":{"id":"native","version":"1"},"selectors":[],"attachments":[]})";
    // Three anchors, two windows a page: the cursor continues at the third.
    const auto first = f.run(&run_capture,
                             f.request("capture", R"("view":)" + view + R"(,"anchors":[)" + anchors +
                                                      R"(],"before":0,"after":0,"preview_chars":50)"),
                             context);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->data.encode().find("windows_json")->size(), 2u);
    EXPECT_EQ(first->reason, "item_limit");
    ASSERT_TRUE(first->cursor);
    snapshot_budget::OwnerCounters usage;
    auto rest = resume_projection_cursor(*f.owner, *first->cursor, context, f.cancel, usage);
    ASSERT_TRUE(rest && rest->ok());
    // The two windows of the first page are not repeated: only the third is left, and its text
    // becomes the input of the hydration below.
    const value::Value last = *(*rest)->data.encode().find("windows_json");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_FALSE((*rest)->cursor);
    EXPECT_FALSE((*rest)->reason);
    const std::string window(last.as_array()[0].as_string());

    // Hydration edges, run directly at a position.
    const std::string render = R"("render":{"before":{"turn_chars":10,"tool_chars":10},"trigger":{"turn_chars":10,"tool_chars":10},"after":{"turn_chars":10,"tool_chars":10}})";
    // Calls the window operation without the admission in front of it, so a test can start at a
    // position, or with a read budget, that no earlier page has led to.
    const auto hydrate = [&](std::uint64_t position, std::uint64_t read_bytes) {
        value::Value request = f.request("hydrate", R"("handles":[{"handle":)" + handle +
                                                        R"(,"session_id":"s"}],"windows_json":[)" + test::js(window) +
                                                        "]," + render);
        snapshot_budget::Limits limits = snapshot_budget::read_request_limits(request).value();
        limits.max_read_bytes = read_bytes;
        // The operation needs a reservation to work with, here one of zero bytes. The inner lambda
        // confines the state lock to the admission, so it is released before the operation runs.
        AdmittedBytes reservation = [&] {
            StateLock state = lock_snapshot_state(*f.owner);
            return AdmittedBytes::admit(f.owner->state, *state, 0);
        }();
        return run_window_operation(*f.owner, OperationId::hydrate, WindowRequest(request), context, f.cancel, limits,
                                    position, reservation);
    };
    // With one window, position 1 is just past the last: a finished page with nothing in it, which
    // is why there is no reason.
    const auto at_end = hydrate(1, 1 << 20);
    ASSERT_TRUE(at_end.ok());
    EXPECT_EQ(text_of(at_end->data.encode()), R"({"kind":"hydrated","windows":[]})");
    EXPECT_FALSE(at_end->reason);
    // Position 2 lies beyond the end, which is an error and not one more empty page.
    const auto past = hydrate(2, 1 << 20);
    ASSERT_FALSE(past.ok());
    EXPECT_EQ(past.error().message, "hydration cursor out of range");
    // A window is charged its length before it is hydrated, so one byte too few leaves it out
    // whole. The reply is the same empty list as at the end, and only the reason tells the two
    // apart.
    const auto short_read = hydrate(0, window.size() - 1);
    ASSERT_TRUE(short_read.ok());
    EXPECT_EQ(text_of(short_read->data.encode()), R"({"kind":"hydrated","windows":[]})");
    EXPECT_EQ(short_read->reason, "hydration work incomplete");
    EXPECT_FALSE(short_read->cursor);
    const auto whole = hydrate(0, 1 << 20);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->data.encode().find("windows")->as_array()[0].find("availability")->as_string(), "full");
}

}  // namespace
}  // namespace snapshot_window_test
