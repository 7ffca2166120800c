// The prepared-graph service's measured sizes against values worked out by hand from the
// charge rules: the steps of a graph build, a finished and a registered graph, a prepared
// query's state and the own bytes of a stored graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/snapshot/service/owner/admission.hpp"
#include "core/snapshot/service/ops/continuation_table.hpp"
#include "core/snapshot/service/owner/owner.hpp"
#include "core/snapshot/service/owner/prepared_charges.hpp"
#include "core/snapshot/service/owner/prepared_records.hpp"
#include "core/support/accounting.hpp"
#include "tests/core/json_fixture.hpp"

namespace prepared_charges_test {
namespace {

using namespace rz::core;
using namespace rz::core::snapshot_service;
using test::json;
using value::Value;

// Compares the byte counts that the charge functions give with literal sums, so a change in one
// rule shows up in the rows that share its term. Three tests walk tables of inputs and expected
// sums; one builds a graph by hand and measures it before and after its selector cache gets an
// entry. The last test runs payments against a live owner, where the request's own admission and
// the owner-wide counter must move together. The two constants supply 64 bytes of id and 80 of
// classifier to the graph sums.
const std::string kGraphId(64, 'a');
// An object costs 32 bytes a member plus the bytes of its key and its text value: "id" with
// "native" gives 8, "version" with "1" gives 8. An empty object in the build-state row therefore
// adds 0.
const Value kNative = json(R"({"id":"native","version":"1"})");  // 2 × 32 + 8 + 8 = 80

TEST(PreparedCharges, BuildStepsChargeTheirCollections) {
    struct Case {
        const char* what;
        std::uint64_t got;
        std::uint64_t want;
    };
    // The direct paths are 10 and 8 bytes long. The work list has one item more than there are
    // direct paths, for the root, which is why the row without direct paths still costs 56 + 8 =
    // 64.
    const std::vector<std::string> two{"/a/x.jsonl", "/b.jsonl"};
    const std::vector<std::string> four{"/1", "/2", "/3", "/4"};
    const std::vector<std::string> kept{"/d/agent-a.jsonl", "/d/b.jsonl"};
    // A kept name pays for its own 13 bytes and for the slots that its push adds, 24 bytes each:
    // the first adds four, 13 + 4 × 24 = 109, the second fits in those four and costs 13, and the
    // fifth adds four more.
    const Case cases[] = {
        // (10 + 24) + (8 + 24) + 56 × 3 + a 3-slot set × 16 + 8
        {"two direct paths", direct_paths_charge(two, "/r.jsonl"), 290},
        {"no direct path", direct_paths_charge({}, "/r.jsonl"), 64},
        // 4 × (2 + 24) + 56 × 5 + a 7-slot set × 16 + 2
        {"four direct paths", direct_paths_charge(four, "/r"), 498},
        // 8 + 2 + {} 0 + {} 0 + {"lease_id":"L"} 41 + 80 + 544
        {"build state", build_state_charge("/r.jsonl", "c1", json("{}"), json("{}"), json(R"({"lease_id":"L"})"), kNative),
         675},
        // 13 + the kept list's growth: 0 → 4 slots, none, 4 → 8 slots
        {"first kept name", kept_name_charge("agent-a.jsonl", 0, support::list_slots_after_push(0, 0)), 109},
        {"second kept name", kept_name_charge("agent-a.jsonl", 4, support::list_slots_after_push(1, 4)), 13},
        {"fifth kept name", kept_name_charge("agent-a.jsonl", 4, support::list_slots_after_push(4, 4)), 109},
        // 2 × 56 + stems "agent-a" (7 - 6) and "b" (1)
        {"listing candidates", listing_candidates_charge(kept), 114},
        // 48 + 56 + 10 + 2 × (96 + 10)
        {"taken candidate", candidate_charge(48, "/p/a.jsonl", true), 326},
        {"inactive candidate", candidate_charge(48, "/p/a.jsonl", false), 114},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// A stem is the file name without its last extension: x.y.jsonl gives the three bytes x.y, and
// .hidden keeps its leading dot and gives 7. The six bytes of agent- come off the front, which
// leaves nothing of agent-.jsonl. A stem that is not valid UTF-8 counts as 0.
TEST(PreparedCharges, StemsCountTheirBytesLessTheAgentPrefix) {
    const struct {
        const char* path;
        std::uint64_t want;
    } cases[] = {
        {"/d/agent-ab.jsonl", 2}, {"/d/notes.jsonl", 5}, {"/d/x.y.jsonl", 3},
        {"/d/\xff\xfe.jsonl", 0}, {"/d/.hidden", 7},     {"agent-.jsonl", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listing_candidates_charge(std::vector<std::string>{c.path}), kWorkItemBytes + c.want) << c.path;
}

TEST(PreparedCharges, GraphsAndQueriesChargeTheirParts) {
    const std::vector<PreparedMember> selected{{"/m1", {}}, {"/m22", {}}};
    struct Case {
        const char* what;
        std::uint64_t got;
        std::uint64_t want;
    };
    // A slice costs its 16-byte header even with no items: the graph without members is 1 + 6 + 16
    // + 16 + 64 + 512 = 615.
    const Case cases[] = {
        // 1 + 6 + 0 + (96 × 2 + 16) + (112 + 16) + 64 + 512
        {"finished graph", finished_graph_charge("g", "review", Value::null(), 2, 1, {}, kGraphId), 919},
        {"finished graph without members", finished_graph_charge("g", "review", Value::null(), 0, 0, {}, kGraphId), 615},
        // the first + a slot and the path of each direct-path record (96 + 2, 96 + 3)
        {"finished graph with direct paths",
         finished_graph_charge("g", "review", Value::null(), 2, 1, {{"/a", std::nullopt}, {"/bb", std::nullopt}},
                               kGraphId),
         919 + 98 + 99},
        // 96 × 2 + 2 + 7 + 3 × 1 + 0 + 0 + 80 + 64 + 608
        {"registered graph sharing its slice",
         registered_graph_charge("/r", selected, false, "c", "g", "a", Value::null(), Value::null(), kNative, kGraphId),
         956},
        // the above + a new slice (16 + 96 × 2) + its paths again (7)
        {"registered graph with a new slice",
         registered_graph_charge("/r", selected, true, "c", "g", "a", Value::null(), Value::null(), kNative, kGraphId),
         1171},
        // {"kind":"has_edit"} 44 + 3 + 2 + 352
        {"query state", query_state_charge(json(R"({"kind":"has_edit"})"), "gid", "c1"), 401},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(PreparedCharges, AGraphMeasuresItsOwnPartsAndItsSelectorCache) {
    PreparedGraph graph;
    graph.claimant = "c";
    graph.registry_generation = "g";
    graph.admission = "a";
    graph.revision = "rv";
    graph.classifier = kNative;
    graph.sources = {{"/r", {}}, {"/m", {}}};
    // 512 + 1 + 1 + 1 + 2 + 80 + 2 × 96 + 4; the shared slices are ledger items instead.
    graph.members = std::make_shared<const std::vector<PreparedMember>>(1, PreparedMember{"/m", {}});
    EXPECT_EQ(graph.accounted_bytes(), 793u);
    // One cached selector list: a 3-slot cache × 32 and its 3-byte key.
    graph.selectors.reserve_slot("[1]");
    graph.selectors.insert("[1]", nullptr);
    EXPECT_EQ(graph.accounted_bytes(), 892u);
    // The member slice: 16 + 96 + "/m".
    EXPECT_EQ(member_slice_item(graph.members).bytes, 114u);
}

TEST(PreparedCharges, ARetentionIsPaidFirstFromTheRequestsAdmission) {
    auto opened = open_snapshot_service(json("{}"));
    ASSERT_TRUE(opened) << opened.error().message;
    SnapshotOwner& owner = **opened;
    const Value context = json(R"({"admission":"review"})");
    auto got = admit_accounted_bytes(owner, context, 100);
    ASSERT_TRUE(got) << got.error().message;
    AdmittedBytes admitted = std::move(got).value();
    StateLock state = lock_snapshot_state(owner);
    std::vector<std::uint64_t> asked;
    bool refuse = false;
    auto admit = [&](std::uint64_t n) -> status::Result<support::Unit> {
        asked.push_back(n);
        if (refuse) return status::Error{"refused", status::ErrorKind::retained_limit};
        return support::Unit{};
    };
    // A cost has two parts: the first may be met from bytes the request already holds, the second
    // has to be newly admitted even while held bytes remain. With 100 held, pay(60, 10) asks for
    // 10 and leaves 40.
    auto pay = [&](std::uint64_t coverable, std::uint64_t uncoverable) {
        return retain_from_admission(&admitted, *state, [&](ledger::HeldAdmission held) {
            return ledger::pay_retention(held, coverable, uncoverable, admit);
        });
    };
    // 60 of which the admission covers all, plus 10 it never covers.
    ASSERT_TRUE(pay(60, 10));
    EXPECT_EQ(asked.back(), 10u);
    EXPECT_EQ(admitted.bytes(), 40u);
    EXPECT_EQ(state->admitted_request_bytes, 40u);
    // A refusal takes nothing out of the admission.
    refuse = true;
    // 70 is 30 more than the 40 still held, so 30 is asked for. The held bytes must not be spent
    // before the answer is known; otherwise the retry would have to ask for more than 30.
    EXPECT_FALSE(pay(70, 0));
    EXPECT_EQ(asked.back(), 30u);
    EXPECT_EQ(admitted.bytes(), 40u);
    EXPECT_EQ(state->admitted_request_bytes, 40u);
    refuse = false;
    ASSERT_TRUE(pay(70, 0));
    EXPECT_EQ(asked.back(), 30u);
    EXPECT_EQ(admitted.bytes(), 0u);
    EXPECT_EQ(state->admitted_request_bytes, 0u);
    // Without an admission the whole cost is admitted.
    ASSERT_TRUE(retain_from_admission(nullptr, *state, [&](ledger::HeldAdmission held) {
        return ledger::pay_retention(held, 5, 1, admit);
    }));
    EXPECT_EQ(asked.back(), 6u);
}

}  // namespace
}  // namespace prepared_charges_test
