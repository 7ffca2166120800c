// The incremental activity index of a snapshot: the lift against a lift of all events at
// once, copy-on-write of shared parts, the lookups, and the ledger items charged once
// however many generations share them.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/snapshot/activity/activity.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "tests/core/transcript_fixture.hpp"

namespace {

using namespace rz::core::snapshot_activity;
using namespace rz::core::test;
namespace model = rz::core::model;
namespace ledger = rz::core::ledger;

std::vector<std::string> turn_prompts(const SnapshotActivity& a) {
    std::vector<std::string> out;
    for (const auto& t : a.turns->items()) out.push_back(t->prompt);
    return out;
}

// A turn copied out by value, so two indexes can be compared by content although they hold
// different objects, and a recorded shape stays as it was if a shared part were changed later.
struct TurnShape {
    std::optional<std::uint64_t> started, ended;
    std::string prompt;
    // The range is half open: a turn made of events 0 to 4 has first 0 and end 5, while its ended
    // event is 4.
    std::uint64_t first = 0, end = 0;
    std::vector<std::string> uses;  // id@event/block
    bool operator==(const TurnShape&) const = default;
};
// Walks the turns in list order and copies their fields and tool uses into plain values. Uuids and
// tool results are not part of a shape, so a full comparison of two indexes also needs ids_of and
// results_of.
std::vector<TurnShape> shape(const SnapshotActivity& a) {
    std::vector<TurnShape> out;
    for (const auto& t : a.turns->items()) {
        TurnShape s{t->started_event, t->ended_event, t->prompt, t->first_event, t->end_event, {}};
        for (const auto& u : t->tool_uses.items())
            s.uses.push_back(u->id + "@" + std::to_string(u->event_index) + "/" + std::to_string(u->block_index));
        out.push_back(std::move(s));
    }
    return out;
}
// Copies into an ordered map, so a comparison does not depend on the order in which for_each
// visits the entries. A batch-built index and an incrementally built one can therefore be compared
// directly.
std::map<std::string, std::uint64_t> ids_of(const SnapshotActivity& a) {
    std::map<std::string, std::uint64_t> out;
    a.event_ids->for_each([&](const auto& e) { out[e.key] = e.value; });
    return out;
}
std::map<std::string, ToolResultSlot> results_of(const SnapshotActivity& a) {
    std::map<std::string, ToolResultSlot> out;
    a.tool_results->for_each([&](const auto& e) { out[e.key] = e.value; });
    return out;
}

TEST(SnapshotActivity, LiftsATailThatContinuesTheLastTurn) {
    const auto t = parsed({
        user("first prompt", sec(0)),
        assistant(text("a") + "," + use("t1", "Bash", R"({"command":"ls"})"), sec(1)),
        user_blocks(result("t1", "one"), sec(2)),
        // the tail: no opening prompt, so it continues the first turn
        assistant(use("t2", "Read", R"({"file_path":"/x"})"), sec(3)),
        user_blocks(result("t2") + "," + result("t1", "again"), sec(4)),
        user("second prompt", sec(5)),
        user_blocks(use("t9", "Bash", R"({"command":"no"})"), sec(6)),  // not an assistant: no tool use
    });
    ASSERT_EQ(t.events.size(), 7u);
    const std::span<const model::TranscriptEvent> all(t.events);
    // The first lift covers events 0 to 2: one prompt, one tool use and its result, so the first
    // turn is still the last one when the tail arrives.
    SnapshotActivity a = lift_snapshot_activity(new_snapshot_activity(), all.subspan(0, 3));
    EXPECT_EQ(a.event_count, 3u);
    EXPECT_EQ(a.lifted_tool_uses, 1u);
    EXPECT_EQ(a.turns->size(), 1u);
    // The copy shares its parts with the index, which forces the next lift to copy whatever it
    // changes. Without this second holder the copied_items check below would see 0.
    const SnapshotActivity held = a;  // an older generation keeps the index
    a = lift_snapshot_activity(std::move(a), all.subspan(3));
    EXPECT_EQ(a.event_count, 7u);
    EXPECT_EQ(a.lifted_events, 4u);
    // The count belongs to this lift alone: t2 is new, t1 was counted by the first lift, and t9
    // sits in a user message.
    EXPECT_EQ(a.lifted_tool_uses, 1u);
    // The turn list (1), the merged turn's tool uses (1), the uuid map (3) and the result
    // map (1) were shared: each copied once.
    EXPECT_EQ(a.copied_items, 1u + 1u + 3u + 1u);
    EXPECT_EQ(turn_prompts(a), (std::vector<std::string>{"first prompt", "second prompt"}));
    EXPECT_EQ(turn_prompts(held), (std::vector<std::string>{"first prompt"}));
    // The tail extends the first turn to end 5 in the new index, but the held generation must keep
    // its own end at 3 and its single tool use.
    EXPECT_EQ(held.turns->items()[0]->end_event, 3u);
    EXPECT_EQ(held.turns->items()[0]->tool_uses.size(), 1u);
    // t1 is at block 1 of event 1 because a text block precedes it; t2 is at block 0 of event 3.
    // The second prompt at event 5 closes the first turn at event 4.
    const std::vector<TurnShape> expected = {
        {0, 4, "first prompt", 0, 5, {"t1@1/1", "t2@3/0"}},
        {5, 6, "second prompt", 5, 7, {}},
    };
    EXPECT_EQ(shape(a), expected);
    EXPECT_EQ(shape(lift_snapshot_activity(new_snapshot_activity(), all)), expected);
    // The later result of t1 wins.
    const auto results = results_of(a);
    // The size is a fixed 144, plus 2, plus 5 for the text "again". Event 4 and block 1 show that
    // the slot describes the second result in that message and not the earlier one at event 2.
    EXPECT_EQ(results.at("t1"), (ToolResultSlot{144 + 2 + 5, 0, 4, 1}));
    EXPECT_EQ(results.at("t2"), (ToolResultSlot{144 + 2 + 2, 0, 4, 0}));
    // Replacing t1's slot happened in a copied map, so the older generation still finds the result
    // at event 2.
    EXPECT_EQ(held.tool_results->find("t1")->value.event_index, 2u);
    // Lookups.
    const std::string uuid3 = model::meta_of(t.events[3])->uuid;
    EXPECT_EQ(event_index_of_uuid(a, uuid3), 3u);
    EXPECT_EQ(turn_of_event(a, uuid3), 0u);
    // Event 3 was lifted after this copy was kept, so its uuid is unknown here and the lookup
    // gives no turn instead of failing.
    EXPECT_EQ(turn_of_event(held, uuid3), std::nullopt);
    EXPECT_EQ(turn_of_event(a, "nobody"), std::nullopt);
    EXPECT_EQ(turn_of_event_index(a, 6), 1u);
    // Seven events have the indexes 0 to 6, so 7 is one past the end and belongs to no turn.
    EXPECT_EQ(turn_of_event_index(a, 7), std::nullopt);
    // Nothing new: the same parts, the counters reset.
    const auto* turns_before = a.turns.get();
    a = lift_snapshot_activity(std::move(a), {});
    EXPECT_EQ(a.turns.get(), turns_before);
    // The event count runs over all lifts, whereas lifted_events and copied_items describe the
    // latest lift and so drop to 0.
    EXPECT_EQ(a.event_count, 7u);
    EXPECT_EQ(a.lifted_events, 0u);
    EXPECT_EQ(a.copied_items, 0u);
}

TEST(SnapshotActivity, UnsharedPartsChangeInPlaceAndTheFirstUuidKeepsItsIndex) {
    std::string dup = user("p", sec(0));
    // The same line is parsed twice, giving events 0 and 1 one uuid between them.
    const auto t = parsed({dup, dup, assistant(text("x"), sec(1))});
    const std::span<const model::TranscriptEvent> all(t.events);
    SnapshotActivity a = lift_snapshot_activity(new_snapshot_activity(), all.subspan(0, 2));
    a = lift_snapshot_activity(std::move(a), all.subspan(2));
    // The index was moved into the lift and nobody else holds its parts, so they are changed in
    // place and nothing is copied.
    EXPECT_EQ(a.copied_items, 0u);
    // A repeated uuid keeps its first index, 0, unlike a repeated tool result, where the later one
    // replaces the earlier. Three events therefore leave two entries in the map.
    EXPECT_EQ(event_index_of_uuid(a, model::meta_of(t.events[0])->uuid), 0u);
    EXPECT_EQ(a.event_ids->size(), 2u);
}

TEST(SnapshotActivity, ToolUseBytesAndLedgerItems) {
    const auto t = parsed({user("go", sec(0)), assistant(use("t1", "Bash", R"({"command":"ls"})"), sec(1))});
    const SnapshotActivity a = lift_snapshot_activity(new_snapshot_activity(), t.events);
    const auto& use = *a.turns->items()[0]->tool_uses[0];
    // 240 + "t1" + input {"command":"ls"} (32 + 7 + 2) + no edits + the call: "Bash", its
    // raw input and its command.
    EXPECT_EQ(use.bytes, 240u + 2u + 41u + (4u + 41u + 2u));
    const auto items = activity_ledger_items(a);
    // The order is the index itself, the turn list, the uuid map, the result map, then the turn
    // and its tool use. The checks below rely on these positions.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0].second, 56u);
    EXPECT_EQ(items[1].second, 40u + 8u * 4u);             // one turn in four slots
    const std::uint64_t uuid_keys = model::meta_of(t.events[0])->uuid.size() + model::meta_of(t.events[1])->uuid.size();
    EXPECT_EQ(items[2].second, 64u + 32u * 3u + uuid_keys);  // two uuids in a tier of 3
    EXPECT_EQ(items[3].second, 64u);                        // no results yet
    // The 2 is the length of the prompt "go", and the turn's one tool use is charged as four slots
    // of 8 bytes, like the turn list above.
    EXPECT_EQ(items[4].second, 112u + 2u + 8u * 4u);
    EXPECT_EQ(items[5].second, use.bytes + 16u);
    // The id is derived from the part's address, so generations that share a tool use report the
    // same id and the ledger can charge it once.
    EXPECT_EQ(items[5].first, ledger::payload_id(&use));
}

// Random batches lifted one after another against one lift of everything; every
// generation keeps its index and the ledger charges each shared part once.
TEST(SnapshotActivity, RandomIncrementalLiftsMatchTheWholeLiftAndChargeSharedPartsOnce) {
    // The fixed seed repeats the same batches on each run, so a failing round can be reproduced.
    std::mt19937_64 rng(4242);
    for (int round = 0; round < 25; ++round) {
        std::vector<std::string> lines;
        int use_id = 0;
        for (int i = 0, n = 5 + static_cast<int>(rng() % 40); i < n; ++i) {
            const unsigned kind = rng() % 6;
            // Tool uses are numbered from t1, so the t0 that can be drawn here names no tool use.
            // The same id can also be drawn again, which exercises both unmatched and repeated
            // results.
            const std::string id = "t" + std::to_string(rng() % (use_id + 1));
            if (kind == 0) lines.push_back(user("prompt " + std::to_string(i), sec(i)));
            else if (kind == 1) lines.push_back(assistant(text("x") + "," + use("t" + std::to_string(++use_id), "Bash", R"({"command":"ls"})"), sec(i)));
            else if (kind == 2) lines.push_back(user_blocks(result(id, std::string(rng() % 9, 'r')), sec(i)));
            else if (kind == 3) lines.push_back(assistant(text("plain"), sec(i)));
            else if (kind == 4) lines.push_back(kMode);
            else lines.push_back(assistant(use("t" + std::to_string(++use_id), "Edit", R"({"file_path":"/f","old_string":"a","new_string":"bb"})"), sec(i)));
        }
        const auto t = parsed(lines);
        const std::span<const model::TranscriptEvent> all(t.events);
        SnapshotActivity whole = lift_snapshot_activity(new_snapshot_activity(), all);

        std::vector<SnapshotActivity> generations;
        std::vector<std::vector<TurnShape>> seen;  // what each generation saw when kept
        SnapshotActivity a = new_snapshot_activity();
        std::uint64_t at = 0;
        ledger::RetainedLedger l;
        while (at < all.size()) {
            // A batch holds 0 to 5 events, so empty lifts are mixed in and turns are cut at
            // arbitrary points.
            const std::uint64_t n = std::min<std::uint64_t>(all.size() - at, rng() % 6);
            // About half the lifts follow a kept copy and must copy shared parts before changing
            // them; the others may change in place what no older generation holds.
            if (rng() % 2) {
                generations.push_back(a);
                seen.push_back(shape(a));
            }
            a = lift_snapshot_activity(std::move(a), all.subspan(at, n));
            at += n;
            ASSERT_EQ(a.event_count, at);
            // The running total is the walk's sum, and the kept key bytes are the maps' keys.
            std::uint64_t walked = 0;
            for (const auto& [id, bytes] : activity_ledger_items(a)) walked += bytes;
            ASSERT_EQ(activity_accounted_bytes(a), walked);
            std::uint64_t id_keys = 0, result_keys = 0;
            for (const auto& [key, index] : ids_of(a)) id_keys += key.size();
            for (const auto& [key, slot] : results_of(a)) result_keys += key.size();
            ASSERT_EQ(a.event_id_key_bytes, id_keys);
            ASSERT_EQ(a.tool_result_key_bytes, result_keys);
            // Every generation still sees the index it was lifted to.
            for (std::size_t g = 0; g < generations.size(); ++g) ASSERT_EQ(shape(generations[g]), seen[g]);
        }
        EXPECT_EQ(shape(a), shape(whole));
        EXPECT_EQ(ids_of(a), ids_of(whole));
        EXPECT_EQ(results_of(a), results_of(whole));

        // Retain every generation's items; the ledger's total is the sum over distinct ids.
        generations.push_back(a);
        // A plain model of the ledger, id to bytes, against which the prices and the running total
        // are checked.
        std::map<std::uint64_t, std::uint64_t> distinct;
        for (const SnapshotActivity& g : generations) {
            const auto items = activity_ledger_items(g);
            std::vector<ledger::LedgerItem> batch;
            for (const auto& [id, bytes] : items) batch.push_back({id, bytes, ledger::RetainClass::IndexCapacity});
            std::uint64_t fresh = 0;
            for (const auto& [id, bytes] : items)
                if (!distinct.count(id)) fresh += bytes, distinct[id] = bytes;
            // Within one index every part appears once.
            ASSERT_EQ(ledger::unledgered_bytes_of_range(l, batch).bytes, fresh);
            // Pricing and reserving come before retaining, because once the batch is retained its
            // ids are no longer new and would price at 0.
            ledger::reserve_ledger_entries(l, ledger::unledgered_bytes_of_range(l, batch).new_ids);
            for (const auto& item : batch) ledger::retain_ledger_entry(l, item);
            std::uint64_t sum = 0;
            for (const auto& [id, bytes] : distinct) sum += bytes;
            ASSERT_EQ(l.total(ledger::RetainClass::IndexCapacity), sum);
        }
        // Each generation retained each of its ids once and now releases it once. A shared part
        // stays charged until its last holder lets go, and the ledger must end empty.
        for (const SnapshotActivity& g : generations)
            for (const auto& [id, bytes] : activity_ledger_items(g)) ledger::release_ledger_entry(l, id);
        EXPECT_EQ(l.size(), 0u);
        EXPECT_EQ(l.total(ledger::RetainClass::IndexCapacity), 0u);
    }
}

TEST(SnapshotActivity, OpenerFlagsMustMatchTheEvents) {
    const auto t = parsed({user("p", sec(0))});
    // Two flags are given for one event; the lift refuses the mismatch with an invariant
    // violation.
    const rz::core::activity::OpenerFlags flags{true, false};
    EXPECT_THROW(lift_snapshot_activity(new_snapshot_activity(), t.events, &flags),
                 rz::core::support::InvariantViolation);
}

TEST(SnapshotActivity, EntrySetWalksPriceEachUnseenIdOnce) {
    const auto t = parsed({user("go", sec(0)), assistant(use("t1", "Bash", R"({"command":"ls"})"), sec(1))});
    const SnapshotActivity a = lift_snapshot_activity(new_snapshot_activity(), t.events);
    const auto activity_items = activity_ledger_items(a);
    // Id 1 appears twice on purpose: the walk below lists both occurrences, while the cost counts
    // its 10 bytes once.
    const std::vector<IdBytes> items = {{1, 10}, {2, 20}, {1, 10}};
    const std::vector<IdBytes> trailing = {{3, 30}};
    const EntrySetParts set{ledger::LedgerItem{9, 90, ledger::RetainClass::Facts}, items,
                            ClassificationRecordParts{77, 4, &a}, std::nullopt, trailing};
    const auto walked = entry_set_ledger_items(set);
    // The own item, three items, the record, the activity items and the trailing one. The empty
    // optional adds nothing.
    ASSERT_EQ(walked.size(), 1u + 3u + 1u + activity_items.size() + 1u);
    EXPECT_EQ(walked[0].retain_class, ledger::RetainClass::Facts);
    EXPECT_EQ(walked[4].id, 77u);
    EXPECT_EQ(walked[4].bytes, 64u + 4u * 8u);
    EXPECT_EQ(walked[5].id, activity_items[0].first);
    // The same index is listed at 56 bytes by activity_ledger_items, so its price depends on the
    // walk: here 16 more.
    EXPECT_EQ(walked[5].bytes, 72u);  // the index behind the record's own reference
    EXPECT_EQ(walked.back().id, 3u);
    for (std::size_t i = 1; i < walked.size(); ++i) EXPECT_EQ(walked[i].retain_class, ledger::RetainClass::IndexCapacity);

    ledger::RetainedLedger l;
    std::uint64_t all = 90 + 10 + 20 + 96 + 30;
    for (std::size_t i = 0; i < activity_items.size(); ++i) all += i == 0 ? 72 : activity_items[i].second;
    // Five ids come from outside the index: 9, 1, 2, 77 and 3. Their bytes are 90 + 10 + 20 + 96 +
    // 30 = 246, and the index parts are added to that.
    EXPECT_EQ(entry_set_unseen_cost(l, set), (ledger::UnledgeredBytes{all, 5 + activity_items.size()}));
    // Once id 2 is retained, its 20 bytes drop out of the unseen cost.
    ledger::retain_ledger_entry(l, {2, 20, ledger::RetainClass::IndexCapacity});
    EXPECT_EQ(entry_set_unseen_cost(l, set).bytes, all - 20);
    // An activity entry: split items charged a + b, then its items, then its entry set.
    const std::vector<SplitItem> split = {{5, 3, 4}, {2, 1, 1}};
    const ActivityEntryParts entry{split, items, set};
    // Split item 5 adds 3 + 4 = 7, and split item 2 adds nothing because its id is already
    // retained. The items occur both in the entry and in its set, yet are priced once.
    EXPECT_EQ(activity_entry_unseen_cost(l, entry).bytes, 7 + all - 20);
    EXPECT_EQ(ledger_activity_merge_cost(l, entry), 7 + all - 20);
    const std::vector<ledger::LedgerItem> shared = {{2, 20}, {6, 60}}, inline_items = {{6, 60}, {8, 8}};
    // Id 2 is retained already and id 6 stands in both lists, so the price is 40 + 60 + 8 = 108
    // over the three ids 4, 6 and 8.
    EXPECT_EQ(ledger::prepared_graph_unseen_cost(l, ledger::LedgerItem{4, 40}, shared, inline_items),
              (ledger::UnledgeredBytes{108, 3}));
}

}  // namespace
