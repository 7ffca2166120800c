// Owned pages and the owned-node list: pages read back as JSON with the sizes they claim,
// cursors that count from the publication's start, the usage and work rules, liveness, and
// the list's exact accounting when nodes share a cancellation flag.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/snapshot/records/owned.hpp"
#include "core/snapshot/records/reply_sinks.hpp"
#include "core/support/clock.hpp"
#include "core/support/hash.hpp"
#include "core/value/value.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core::snapshot_records;
using rz::core::status::CancellationToken;
using rz::core::status::kNoDeadline;
using rz::core::status::ErrorKind;
using rz::core::snapshot_records::kOwnedPageCeiling;
using rz::core::test::json;
namespace value = rz::core::value;
namespace support = rz::core::support;

// A fixed 64-character tail keeps the token length the same in every test, so it adds nothing
// variable to page sizes. The cursor test expects this text followed by ":" and a record position,
// as in ":256".
const std::string kToken = std::string(kOwnedCursorPrefix) + std::string(64, 'a');

// Returns a new flag on each call, with 0 for a live request; tests store 1 to cancel. Nodes share
// a flag when they are given the same pointer, not when two flags hold equal values, and the
// list's accounting depends on that.
CancellationToken fresh_token() { return std::make_shared<std::atomic<std::uint8_t>>(0); }

// A published node with its pages planned as the service plans them: the largest count,
// at most 256, whose page fits the ceiling and whose end stays within `budget`.
OwnedNode publish(std::vector<std::string> records, value::Value usage, value::Value work,
                  std::uint64_t published_before = 0, std::uint64_t budget = support::kU64Max) {
    OwnedNode node;
    node.token = kToken;
    node.claimant = "claimant";
    node.field = "labels";
    node.records.assign(records.begin(), records.end());
    node.cancellation = fresh_token();
    node.metadata = json(R"({"kind":"test"})");
    node.usage = std::move(usage);
    node.work = std::move(work);
    // Bytes of earlier pages are the base for the sizes this publication reports, so the planning
    // loop below starts its running end from the same number.
    node.published_output_bytes = published_before;
    node.expires_unix_ms = kNoDeadline;
    const OwnedPageInputs inputs{node.metadata, node.usage, node.work, node.field, node.token, node.records, 0};
    std::uint64_t start = 0;
    std::uint64_t published = published_before;
    // The body runs before the condition is tested so that a publication with no records still
    // gets one plan, with a count of 0. For 612 small records it runs three times and plans 256,
    // 256 and 100.
    do {
        std::uint64_t count = std::min<std::uint64_t>(kOwnedPageRecords, node.records.size() - start);
        // Counts down one record at a time, so the first count that fits is also the largest. The
        // running end is an input to the measure because the page prints it, and its digits are
        // part of the page's size.
        for (;; --count) {
            auto plan = measure_owned_page(inputs, start, count, published, kOwnedPageCeiling, nullptr, kNoDeadline);
            if (plan.ok() && plan->published_end <= budget) {
                node.pages.push_back(*plan);
                published = plan->published_end;
                break;
            }
            // Passes while a smaller count is left to try. It fails the test when a page of one
            // record, or the empty page of an empty publication, does not fit.
            EXPECT_GT(count, 1u) << "no page fits";
            // Returning here stops the count from dropping further. From 1 it would reach 0, and
            // an accepted empty page would never advance `start`; from 0 the unsigned count would
            // wrap to its maximum. The caller gets a node with the pages planned so far.
            if (count <= 1) return node;
        }
        start += node.pages.back().record_count;
    } while (start < node.records.size());
    return node;
}

value::Value page_value(const std::string& text) { return json(text); }

// An unsigned integer of a page, whichever integer kind the reader gave it.
std::uint64_t num(const value::Value& v) {
    // Callers pass non-negative integers: whatever is not of kind u64 is read as i64, and a
    // negative number would become a huge unsigned one through the cast.
    return v.kind() == value::Kind::u64 ? v.as_u64() : static_cast<std::uint64_t>(v.as_i64());
}

// With no earlier bytes and a single page, the reported output_bytes must equal the length of the
// very text that contains it. The test also pins the place of two members, metadata first and work
// seventh, and shows that writing uses up the page's plan.
TEST(OwnedPages, APublicationWithoutRecordsIsOneCompletePageThatCountsItself) {
    OwnedNode node = publish({}, json(R"({"output_bytes":0})"), json("{}"));
    ASSERT_EQ(node.pages.size(), 1u);
    auto page = write_owned_page(node, nullptr);
    ASSERT_TRUE(page.ok()) << page.error().message;
    const value::Value v = page_value(*page);
    EXPECT_EQ(v.find("records_json")->size(), 0u);
    EXPECT_TRUE(v.find("complete")->as_bool());
    EXPECT_TRUE(v.find("cursor")->is_null());
    EXPECT_EQ(num(*v.find("usage")->find("output_bytes")), page->size());
    EXPECT_EQ(v.members()[0].key(), "metadata");
    EXPECT_EQ(v.members()[6].key(), "work");
    EXPECT_TRUE(node.pages.empty());
}

// The caller's output_bytes of 5 is not what the page reports as usage. The page puts its running
// end there, as the last member although the input had it first, and the 5 reappears in work as
// produced_output_bytes. The published count in work is the same running end as in usage.
TEST(OwnedPages, UsageKeepsItsOrderAndWorkGetsThePublishedAndProducedBytes) {
    OwnedNode node = publish({"{}"}, json(R"({"output_bytes":5,"events":2})"), json(R"({"step":1})"));
    auto page = write_owned_page(node, nullptr);
    ASSERT_TRUE(page.ok());
    const value::Value v = page_value(*page);
    const value::Value& usage = *v.find("usage");
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage.members()[0].key(), "events");
    EXPECT_EQ(usage.members()[1].key(), "output_bytes");
    EXPECT_EQ(num(usage.members()[1].value()), page->size());
    EXPECT_EQ(v.find("work")->members()[0].key(), "step");
    EXPECT_EQ(num(*v.find("work")->find("published_output_bytes")), page->size());
    EXPECT_EQ(num(*v.find("work")->find("produced_output_bytes")), 5u);
}

TEST(OwnedPages, WorkProducedBytesAreLeftOutOnlyWhenItsOwnOutputBytesImplyThem) {
    struct Case {
        const char* work;
        const char* expected_keys;  // in order, comma-joined
    };
    // The usage below says 5 bytes were produced. A work value whose output_bytes is the integer 5
    // already tells this, so the produced count is left out. It is written for 6, for the
    // floating-point 5.0 and for an empty work. The fourth case brings its own produced and
    // published counts: both are replaced and placed after output_bytes, and the produced one
    // stays even though output_bytes is 5.
    const Case cases[] = {
        {R"({"output_bytes":5})", "output_bytes,published_output_bytes"},
        {R"({"output_bytes":6})", "output_bytes,published_output_bytes,produced_output_bytes"},
        {R"({"output_bytes":5.0})", "output_bytes,published_output_bytes,produced_output_bytes"},
        {R"({"produced_output_bytes":9,"output_bytes":5,"published_output_bytes":1})",
         "output_bytes,published_output_bytes,produced_output_bytes"},
        {R"({})", "published_output_bytes,produced_output_bytes"},
    };
    for (const Case& c : cases) {
        OwnedNode node = publish({"1"}, json(R"({"output_bytes":5})"), json(c.work));
        auto page = write_owned_page(node, nullptr);
        ASSERT_TRUE(page.ok()) << c.work;
        // Held as a value of its own because the parsed page is a temporary that is gone at the
        // end of this statement; a reference or pointer into it would dangle in the checks below.
        const value::Value work = *page_value(*page).find("work");
        std::string keys;
        for (const value::Member& m : work.members()) keys += (keys.empty() ? "" : ",") + std::string(m.key());
        EXPECT_EQ(keys, c.expected_keys) << c.work;
        // Absent in the first case, where it is implied. Where present it must be the 5 from
        // usage, also in the case whose work came in with 9.
        if (const value::Value* produced = work.find("produced_output_bytes")) {
            EXPECT_EQ(num(*produced), 5u) << c.work;
        }
        EXPECT_EQ(num(*work.find("published_output_bytes")), page->size()) << c.work;
    }
}

// The running end is printed in both usage and work, so one more digit makes the page two bytes
// longer, which in turn moves the end. Suppose the rest of a page takes 300 bytes: after 692
// earlier bytes the end is 692 + 300 + 2*3 = 998, but after 695 three digits would give 1001, so
// four are needed and the end is 695 + 300 + 2*4 = 1003.
TEST(OwnedPages, ThePageEndIsExactWhenItsOwnSizeChangesTheNumberOfDigits) {
    // Earlier pages' bytes from well below to well past the points where the total gains a
    // digit: the page always reports exactly the end it reaches and has its planned size.
    for (std::uint64_t before : {0ull, 1ull, 9ull, 850ull, 900ull, 905ull, 910ull, 9'900ull, 9'905ull, 9'910ull,
                                 99'895ull, 99'900ull, 99'905ull, 999'999'990ull}) {
        OwnedNode node = publish({R"({"a":1})"}, json(R"({"output_bytes":0})"), json("{}"), before);
        ASSERT_EQ(node.pages.size(), 1u);
        // Copied before the write, because writing removes the plan from the node and a reference
        // to the front element would no longer be valid.
        const OwnedPagePlan plan = node.pages.front();
        auto page = write_owned_page(node, nullptr);
        ASSERT_TRUE(page.ok());
        EXPECT_EQ(page->size(), plan.page_bytes) << before;
        EXPECT_EQ(plan.published_end, before + plan.page_bytes) << before;
        EXPECT_EQ(num(*page_value(*page).find("usage")->find("output_bytes")), before + page->size()) << before;
        // The write moves the node's published count to the planned end, which is the base the
        // next page counts from.
        EXPECT_EQ(node.published_output_bytes, plan.published_end);
    }
}

TEST(OwnedPages, CursorsCountRecordsFromThePublicationsStart) {
    std::vector<std::string> records;
    for (int i = 0; i < 612; ++i) records.push_back(R"({"i":)" + std::to_string(i) + "}");
    OwnedNode node = publish(records, json(R"({"output_bytes":0})"), json("{}"));
    ASSERT_EQ(node.pages.size(), 3u);
    EXPECT_EQ(node.pages[0].record_count, 256u);
    EXPECT_EQ(node.pages[1].record_count, 256u);
    EXPECT_EQ(node.pages[2].record_count, 100u);
    // Each cursor names the first record of the page that follows: 256 after the first page, 512
    // after the second. The last page has none, and the null pointer also tells the loop to expect
    // complete to be true.
    const char* cursors[] = {":256", ":512", nullptr};
    std::uint64_t total = 0;
    // Runs on across pages instead of restarting, so a record that was dropped, repeated or out of
    // order at a page boundary would show up as a mismatch.
    std::uint64_t next_record = 0;
    for (const char* cursor : cursors) {
        auto page = write_owned_page(node, nullptr);
        ASSERT_TRUE(page.ok());
        total += page->size();
        const value::Value v = page_value(*page);
        if (cursor) {
            EXPECT_EQ(v.find("cursor")->as_string(), kToken + cursor);
            EXPECT_FALSE(v.find("complete")->as_bool());
        } else {
            EXPECT_TRUE(v.find("cursor")->is_null());
            EXPECT_TRUE(v.find("complete")->as_bool());
        }
        for (const value::Value& text : v.find("records_json")->as_array())
            EXPECT_EQ(text.as_string(), records[next_record++]);
        // The reported size is cumulative: each page states the bytes of all pages so far, itself
        // included.
        EXPECT_EQ(num(*v.find("usage")->find("output_bytes")), total);
    }
    EXPECT_EQ(next_record, 612u);
    // Written records leave the node while its position grows to 612. The position therefore can't
    // be derived from what remains, and it is what makes cursors count from the start.
    EXPECT_TRUE(node.records.empty());
    EXPECT_EQ(node.position, 612u);
}

TEST(OwnedPages, RecordTextsAreEmbeddedEscapedAndCountedEscaped) {
    const std::string text = "{\"q\":\"a\\\"b\\\\c\"}\n\x01\t";
    OwnedNode node = publish({text}, json(R"({"output_bytes":0})"), json("{}"));
    const std::uint64_t planned = node.pages.front().page_bytes;
    auto page = write_owned_page(node, nullptr);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->size(), planned);
    EXPECT_NE(page->find("\\u0001"), std::string::npos);
    EXPECT_EQ(page_value(*page).find("records_json")->as_array()[0].as_string(), text);
}

// The record alone has as many bytes as the ceiling allows, so its quotes and the page's other
// members push the page over it. Measuring the same input with no limit shows that the refusal
// comes from the ceiling and not from the record.
TEST(OwnedPages, ARecordTooLargeForOnePageFailsTheMeasure) {
    const std::deque<std::string> records{std::string(kOwnedPageCeiling, 'x')};
    const value::Value meta = json("{}");
    const value::Value usage = json(R"({"output_bytes":0})");
    const OwnedPageInputs inputs{meta, usage, meta, "f", kToken, records, 0};
    auto plan = measure_owned_page(inputs, 0, 1, 0, kOwnedPageCeiling, nullptr, kNoDeadline);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message, "owned projection output limit");
    EXPECT_EQ(plan.error().kind, ErrorKind::output_limit);
    // Unbounded, the true size is measured.
    auto full = measure_owned_page(inputs, 0, 1, 0, support::kU64Max, nullptr, kNoDeadline);
    ASSERT_TRUE(full.ok());
    EXPECT_GT(full->page_bytes, kOwnedPageCeiling);
}

TEST(OwnedPages, ACancelledOrExpiredResumeConsumesNothing) {
    OwnedNode node = publish({"1", "2"}, json(R"({"output_bytes":0})"), json("{}"));
    CancellationToken caller = fresh_token();
    caller->store(1);
    // The caller's flag is separate from the node's own, which is still 0 here, so setting either
    // one has to be enough to refuse. Both the records and the plan must survive, or a later
    // resume of the same cursor would have nothing to write.
    auto refused = write_owned_page(node, caller);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "request cancelled");
    EXPECT_EQ(refused.error().kind, ErrorKind::cancelled);
    EXPECT_EQ(node.records.size(), 2u);
    EXPECT_EQ(node.pages.size(), 1u);

    // One millisecond in the past is already expired. The next call passes no caller flag, so the
    // deadline is the one reason left for a refusal.
    node.deadline_unix_ms = support::now_unix_ms() - 1;
    auto late = write_owned_page(node, nullptr);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().message, "request deadline expired");
    EXPECT_EQ(late.error().kind, ErrorKind::deadline);
    EXPECT_EQ(node.records.size(), 2u);
}

TEST(OwnedPages, WritingAPageLowersTheNodesAccountedBytesByItsRecords) {
    OwnedNode node = publish({"abc", "de"}, json(R"({"output_bytes":0})"), json("{}"));
    // Set by hand, since `publish` leaves this field alone. The page holds "abc" and "de", so 100
    // - 3 - 2 = 95: the texts are released without the quotes they get in the page.
    node.accounted_bytes = 100;
    ASSERT_TRUE(write_owned_page(node, nullptr).ok());
    EXPECT_EQ(node.accounted_bytes, 95u);
}

// ---- The list ----

OwnedNode listed(std::string token_suffix, std::uint64_t bytes, CancellationToken token,
                 std::vector<value::Value> handles = {}) {
    // Has no records or pages, because the list tests look at identity, liveness and byte counts
    // alone. `bytes` includes the node's share for its cancellation flag, which the list takes off
    // again when another node already carries that flag.
    OwnedNode node;
    node.token = std::string(kOwnedCursorPrefix) + token_suffix;
    node.claimant = "me";
    node.accounted_bytes = bytes;
    node.cancellation = std::move(token);
    node.handles = std::move(handles);
    node.expires_unix_ms = kNoDeadline;
    return node;
}

TEST(OwnedNodeList, NodesSharingAFlagAreChargedForItOnce) {
    OwnedNodeList list;
    const CancellationToken shared = fresh_token();
    ASSERT_TRUE(insert_owned_node(list, listed("a", 100, shared)).ok());
    ASSERT_TRUE(insert_owned_node(list, listed("b", 200, shared)).ok());
    ASSERT_TRUE(insert_owned_node(list, listed("c", 50, fresh_token())).ok());
    // The second node with the shared flag is charged 200 - 24 = 176, which makes 326 in all. The
    // third has a flag of its own and pays in full.
    EXPECT_EQ(list.accounted_total(), 100u + 200u - 24u + 50u);
    auto a = take_owned_node(list, std::string(kOwnedCursorPrefix) + "a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->accounted_bytes, 100u);
    // Taking "a" lowers the total by 76 and not by 100, because "b" still uses the flag and its 24
    // bytes stay charged. The node itself is handed back with its original 100. When "b" leaves as
    // the last user, its full 200 go.
    EXPECT_EQ(list.accounted_total(), 200u + 50u);
    ASSERT_TRUE(take_owned_node(list, std::string(kOwnedCursorPrefix) + "b").has_value());
    EXPECT_EQ(list.accounted_total(), 50u);
    EXPECT_FALSE(take_owned_node(list, std::string(kOwnedCursorPrefix) + "b").has_value());
}

TEST(OwnedNodeList, ATokenCollisionLeavesTheListAsItWas) {
    OwnedNodeList list;
    ASSERT_TRUE(insert_owned_node(list, listed("a", 100, fresh_token())).ok());
    // The second node differs in size and flag, so had any part of it been charged before the
    // collision was found, the total would no longer be 100.
    auto collided = insert_owned_node(list, listed("a", 7, fresh_token()));
    ASSERT_FALSE(collided.ok());
    EXPECT_EQ(collided.error().message, "owned operation token collision");
    EXPECT_EQ(collided.error().kind, ErrorKind::invalid_request);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.accounted_total(), 100u);
}

// Node "b" has its match in the second handle, so a search that stopped at the first would miss
// it. Node "c" must stay: its lease_id is a number, and its other handle is the bare string "L1"
// and not an object. As "a" and "b" leave together, their shared flag's charge goes too, leaving
// 40 + 30.
TEST(OwnedNodeList, DroppingByLeaseMatchesOnlyStringLeaseIdsOfObjectHandles) {
    OwnedNodeList list;
    const CancellationToken shared = fresh_token();
    ASSERT_TRUE(insert_owned_node(list, listed("a", 100, shared, {json(R"({"lease_id":"L1"})")})).ok());
    ASSERT_TRUE(insert_owned_node(list, listed("b", 200, shared, {json(R"({"x":1})"), json(R"({"lease_id":"L1"})")})).ok());
    ASSERT_TRUE(insert_owned_node(list, listed("c", 40, fresh_token(), {json(R"({"lease_id":1})"), json(R"("L1")")})).ok());
    ASSERT_TRUE(insert_owned_node(list, listed("d", 30, fresh_token(), {json(R"({"lease_id":"L2"})")})).ok());
    EXPECT_EQ(list.accounted_total(), 100u + 200u - 24u + 40u + 30u);
    detach_owned_nodes_by_lease(list, "L1");
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.find(std::string(kOwnedCursorPrefix) + "a"), nullptr);
    EXPECT_NE(list.find(std::string(kOwnedCursorPrefix) + "c"), nullptr);
    EXPECT_EQ(list.accounted_total(), 40u + 30u);
}

// Both time limits are inclusive: a node whose expiry or deadline equals `now` is dropped, and one
// at `now + 1` lives. Each of the three dropped nodes is given a single reason to go, so every
// condition is tested by itself.
TEST(OwnedNodeList, ExpiredDeadlinedAndCancelledNodesAreDropped) {
    OwnedNodeList list;
    const std::uint64_t now = 1'000;
    OwnedNode at_expiry = listed("expires", 10, fresh_token());
    at_expiry.expires_unix_ms = now;
    OwnedNode at_deadline = listed("deadline", 20, fresh_token());
    at_deadline.deadline_unix_ms = now;
    const CancellationToken cancelled = fresh_token();
    cancelled->store(1);
    OwnedNode cancelled_node = listed("cancelled", 30, cancelled);
    cancelled_node.expires_unix_ms = now + 1;
    OwnedNode live = listed("live", 40, fresh_token());
    live.expires_unix_ms = now + 1;
    live.deadline_unix_ms = now + 1;
    // Goes over pointers because the elements of a braced list are const copies, which could not
    // be moved from into the list.
    for (OwnedNode* n : {&at_expiry, &at_deadline, &cancelled_node, &live})
        ASSERT_TRUE(insert_owned_node(list, std::move(*n)).ok());
    detach_expired_owned_nodes(list, now);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_NE(list.find(std::string(kOwnedCursorPrefix) + "live"), nullptr);
    EXPECT_EQ(list.accounted_total(), 40u);
}

TEST(OwnedNodeList, CursorsParseAtTheirLastColon) {
    const std::string p(kOwnedCursorPrefix);
    struct Case {
        std::string cursor;
        bool ok;
        std::string domain;
        std::uint64_t position;
    };
    // Everything before the last colon is the domain, so "a:b:7" gives "a:b" and 7, and the part
    // after the prefix may be empty. A leading plus is accepted, a minus is not. The largest
    // 64-bit value still parses, while twenty nines overflow and are refused, not wrapped or
    // clamped.
    const Case cases[] = {
        {p + "abc:+12", true, p + "abc", 12},
        {p + ":5", true, p, 5},
        {p + "a:b:7", true, p + "a:b", 7},
        {p + "abc:18446744073709551615", true, p + "abc", 18'446'744'073'709'551'615ull},
        {p + "abc:-1", false, "", 0},
        {p + "abc:", false, "", 0},
        {p + "abc:+", false, "", 0},
        {p + "abc:-", false, "", 0},
        {p + "abc:1x", false, "", 0},
        {p + "abc:99999999999999999999", false, "", 0},
        {p + "abc", false, "", 0},
    };
    for (const Case& c : cases) {
        auto parsed = parse_domain_projection_cursor(c.cursor);
        // Stops the test on a mismatch, since the branches below read either the parsed value or
        // the error, and just one of them exists.
        ASSERT_EQ(parsed.ok(), c.ok) << c.cursor;
        if (c.ok) {
            EXPECT_EQ(parsed->domain, c.domain) << c.cursor;
            EXPECT_EQ(parsed->position, c.position) << c.cursor;
        } else {
            EXPECT_EQ(parsed.error().message, "owned projection cursor is stale") << c.cursor;
            EXPECT_EQ(parsed.error().kind, ErrorKind::stale_cursor) << c.cursor;
        }
    }
}

// Three outcomes are told apart. False means there is nothing to release: a foreign prefix, an
// unknown token or an outdated position. A stale error means a malformed cursor or the wrong
// claimant at the current position. True means the node was removed. In the first two outcomes the
// node stays listed.
TEST(OwnedNodeList, ReleasingByCursorNeedsTheCurrentPositionAndTheSameClaimant) {
    OwnedNodeList list;
    OwnedNode node = listed("n", 10, fresh_token());
    node.position = 256;
    ASSERT_TRUE(insert_owned_node(list, std::move(node)).ok());
    const std::string domain = std::string(kOwnedCursorPrefix) + "n";

    EXPECT_FALSE(*resolve_owned_projection_cursor(list, "other:5", "me"));
    EXPECT_FALSE(*resolve_owned_projection_cursor(list, std::string(kOwnedCursorPrefix) + "gone:256", "me"));
    auto stale = resolve_owned_projection_cursor(list, std::string(kOwnedCursorPrefix) + "n:x", "me");
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().kind, ErrorKind::stale_cursor);
    // An earlier page's cursor: nothing happens.
    EXPECT_FALSE(*resolve_owned_projection_cursor(list, domain + ":0", "me"));
    EXPECT_EQ(list.size(), 1u);
    // The position is the current one here, so the claimant is the sole difference, and the
    // refusal must not remove the node.
    auto foreign = resolve_owned_projection_cursor(list, domain + ":256", "someone else");
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().message, "owned projection cursor is stale");
    EXPECT_EQ(list.size(), 1u);
    EXPECT_TRUE(*resolve_owned_projection_cursor(list, domain + ":256", "me"));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.accounted_total(), 0u);
}

// The canonical text sorts keys at every level, keeps array order and has no spaces, so equal
// values share a digest however they were written. The refused number is 2^53 + 1, which a double
// can't hold; rounding it would give two different integers the same digest.
TEST(OwnedNodeList, TheContextDigestIsTheSha256OfTheCanonicalText) {
    auto digest = digest_canonical_value(json(R"({"b":[1,"x"],"a":{"d":null,"c":true}})"));
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(*digest, support::sha256(R"({"a":{"c":true,"d":null},"b":[1,"x"]})"));
    auto refused = digest_canonical_value(json(R"({"n":9007199254740993})"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::invalid_request);
    EXPECT_NE(refused.error().message.find("integer exceeds IEEE-754 double precision"), std::string::npos);
}

}  // namespace
