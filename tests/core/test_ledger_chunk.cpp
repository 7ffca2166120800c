// Event chunks: the accounted bytes of parsed entries and of a chunk built from them, by
// the worked figures of the accounting rules.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/ledger/chunk.hpp"
#include "core/ledger/generations.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core::ledger;
using rz::core::test::json;
namespace model = rz::core::model;
namespace support = rz::core::support;
namespace value = rz::core::value;

static_assert(RetainedChunk<EventChunk>, "the owner's chunk table holds event chunks");

model::EntryMeta meta(bool sidechain = false) {
    model::EntryMeta m;
    m.uuid = "u1";           // 2
    m.session_id = "sess";   // 4
    m.cwd = "/w";            // 2
    m.is_sidechain = sidechain;
    return m;
}

model::TranscriptEvent user_text(std::string text, bool sidechain = false) {
    model::UserEntry u;
    u.meta = meta(sidechain);
    u.content = std::move(text);
    return u;
}

TEST(RecordAccountedBytes, EntriesCountTheirTextsListSlotsAndValues) {
    // A user entry: its envelope's texts (8), its text (5) and 8 per image id slot (4 slots).
    model::UserEntry u;
    u.meta = meta();
    u.content = std::string("hello");
    u.image_paste_ids = std::vector<std::int64_t>{1, 2};
    u.mcp_meta = json(R"({"k":"vv"})");
    EXPECT_EQ(record_accounted_bytes(u), (RecordBytes{8 + 5 + 4 * 8, 32 + 1 + 2}));

    // An assistant entry with one text block and one tool use: 4 block slots of 144, the
    // texts, and the tool input's value estimate apart.
    model::AssistantEntry a;
    a.meta = meta();
    a.model = "m1";
    a.blocks.push_back(model::TextBlock{"abc"});
    model::ToolUseBlock use;
    use.id = "t1";
    use.name = "Bash";
    use.input = json(R"({"command":"ls"})");
    a.blocks.push_back(use);
    EXPECT_EQ(record_accounted_bytes(a), (RecordBytes{8 + 2 + 4 * 144 + 3 + 2 + 4, 32 + 7 + 2}));

    // Values kept whole are priced by the owned estimate.
    model::OtherEntry other{"weird", json(R"({"a":[1,2]})")};
    EXPECT_EQ(record_accounted_bytes(other), (RecordBytes{5, 96}));

    model::SystemEntry sys;
    sys.meta = meta();
    sys.subtype = "stop_hook_summary";
    model::StopHookSummary summary;
    summary.hook_infos.push_back(model::HookInfo{"run", std::nullopt});
    summary.hook_errors = {"e1"};
    sys.detail = summary;
    EXPECT_EQ(record_accounted_bytes(sys), (RecordBytes{8 + 17 + 4 * 40 + 3 + 4 * 24 + 2, 0}));

    EXPECT_EQ(record_accounted_bytes(model::ModeEntry{"sess", model::ModeChannel::mode, "plan"}), (RecordBytes{8, 0}));
}

TEST(EventChunks, TheChunkChargesRowsIndexedValuesPairsAndItsEvents) {
    std::vector<model::TranscriptEvent> entries;
    entries.reserve(3);
    entries.push_back(user_text("hi"));
    entries.push_back(user_text("side", true));
    entries.push_back(model::OtherEntry{"x", json(R"({"a":1})")});
    std::vector<IndexedValue> indexed;
    indexed.reserve(2);  // room the allocator holds is not charged: one value, one slot
    indexed.push_back(IndexedValue{2, json(R"({"a":1})"), 7});
    const std::uint64_t first0 = record_accounted_bytes(entries[0]).bytes;
    const std::uint64_t first1 = record_accounted_bytes(entries[1]).bytes;
    const RecordBytes third = record_accounted_bytes(entries[2]);

    const auto chunk = estimate_entries_retained_bytes(40, std::move(entries), std::move(indexed));
    EXPECT_EQ(chunk->first_index(), 40u);
    EXPECT_EQ(chunk->size(), 3u);
    EXPECT_EQ(chunk->user_events(), 2u);
    EXPECT_EQ(chunk->sidechain_user_events(), 1u);
    // A small tree is still charged the floor: 176 + its 7 bytes + 448.
    ASSERT_EQ(chunk->per_event().size(), 3u);
    EXPECT_EQ(chunk->per_event()[2].bytes, third.bytes + 176 + 7 + 448);
    EXPECT_EQ(chunk->per_event()[2].json_bytes, third.json_bytes);
    const std::uint64_t expected = 184 + 648 * 3 + 32 * 1 + 16 * 3 + first0 + first1 + third.bytes + 176 + 7 + 448;
    EXPECT_EQ(chunk->entry_bytes(), expected);
    EXPECT_EQ(chunk->value_bytes(), third.json_bytes);
    EXPECT_EQ(chunk->accounted_bytes(), expected + third.json_bytes);
}

TEST(EventChunks, ALargeIndexedTreeIsChargedItsOwnedEstimate) {
    std::vector<value::Value> items;
    for (int i = 0; i < 40; ++i) items.push_back(value::Value::from_i64(i));
    value::Value big = value::Value::array(std::move(items));
    const std::uint64_t owned = value::estimate_owned_value_bytes(big);
    ASSERT_GT(owned + 32, 448u);
    std::vector<model::TranscriptEvent> entries;
    entries.push_back(user_text("a"));
    std::vector<IndexedValue> indexed;
    indexed.push_back(IndexedValue{0, std::move(big), 3});
    const auto chunk = estimate_entries_retained_bytes(0, std::move(entries), std::move(indexed));
    EXPECT_EQ(chunk->per_event()[0].bytes, record_accounted_bytes(user_text("a")).bytes + 176 + 3 + owned + 32);
}

TEST(EventChunks, AnIndexedValueOutsideTheChunkIsABrokenInvariant) {
    std::vector<model::TranscriptEvent> entries;
    entries.push_back(user_text("a"));
    std::vector<IndexedValue> indexed;
    indexed.push_back(IndexedValue{1, value::Value(), 0});
    EXPECT_THROW((void)estimate_entries_retained_bytes(0, std::move(entries), std::move(indexed)),
                 support::InvariantViolation);
}

TEST(EventChunks, TheOwnersChunkTableRetainsAChunkAtItsAccountedBytes) {
    RetainedLedger ledger;
    GenerationStore<EventChunk, EventChunk> store;
    std::vector<model::TranscriptEvent> entries;
    entries.push_back(user_text("a"));
    std::shared_ptr<const EventChunk> chunk = estimate_entries_retained_bytes(0, std::move(entries), {});
    const std::vector<std::shared_ptr<const EventChunk>> batch{chunk};
    retain_chunks(store, ledger, std::span<const std::shared_ptr<const EventChunk>>(batch));
    EXPECT_EQ(ledger.total(RetainClass::EntryCapacity), chunk->accounted_bytes());
}

}  // namespace
