// Event chunks: the accounted bytes of parsed entries and of a chunk built from them, by
// the worked figures of the accounting rules.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "core/snapshot/ledger/chunk.hpp"
#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core::ledger;
using rz::core::parse::record_accounted_bytes;
using rz::core::test::json;
namespace model = rz::core::model;
namespace support = rz::core::support;
namespace value = rz::core::value;

model::TranscriptEvent user_text(std::string text, bool sidechain = false) {
    model::UserEntry u;
    u.meta.session_id = "sess";
    u.meta.is_sidechain = sidechain;
    u.content = std::move(text);
    return u;
}

// A value indexed beside an event of the chunk: the event's position, the value and the
// bytes it was read from.
struct Indexed {
    std::uint64_t event_index;
    value::Value value;
    std::uint64_t bytes;
};

// A chunk priced as the loading prices one: its events as they are read, then the values
// indexed beside them.
ChunkPrice price_of(const std::vector<model::TranscriptEvent>& entries, const std::vector<Indexed>& indexed) {
    // Events go in before indexed values because add_indexed_value adds its charge to the event at
    // the given position. That position must already exist, and one that does not raises
    // InvariantViolation.
    ChunkCharge charge;
    for (const model::TranscriptEvent& event : entries) charge.add_event(event, record_accounted_bytes(event));
    for (const Indexed& item : indexed)
        charge.add_indexed_value(item.event_index, item.bytes, value::estimate_owned_value_bytes(item.value));
    return estimate_entries_retained_bytes(std::move(charge));
}

TEST(EventChunks, TheChunkChargesRowsIndexedValuesPairsAndItsEvents) {
    std::vector<model::TranscriptEvent> entries;
    // This exact reservation has no bearing on the price. The charge counts slots as if its lists
    // grew an item at a time, so three entries are still priced as 4 slots and not as this
    // vector's capacity.
    entries.reserve(3);
    entries.push_back(user_text("hi"));
    entries.push_back(user_text("side", true));
    entries.push_back(model::OtherEntry{"x", json(R"({"a":1})")});
    std::vector<Indexed> indexed;
    // The value sits beside event 2, the last entry, and 7 is the length of its text {"a":1}. Its
    // whole charge must therefore land on per_event[2] and leave the two user entries alone.
    indexed.push_back(Indexed{2, json(R"({"a":1})"), 7});
    const std::uint64_t first0 = record_accounted_bytes(entries[0]).bytes;
    const std::uint64_t first1 = record_accounted_bytes(entries[1]).bytes;
    const rz::core::parse::EntryBytes third = record_accounted_bytes(entries[2]);

    const ChunkPrice chunk = price_of(entries, indexed);
    EXPECT_EQ(chunk.user_events, 2u);
    EXPECT_EQ(chunk.sidechain_user_events, 1u);
    // A small tree is still charged the floor: 176 + its 7 bytes + 448.
    ASSERT_EQ(chunk.per_event.size(), 3u);
    EXPECT_EQ(chunk.per_event[2].bytes, third.bytes + 176 + 7 + 448);
    EXPECT_EQ(chunk.per_event[2].json_bytes, third.json_bytes);
    // Three entries and one indexed value, each list filled an item at a time: 4 slots each.
    const std::uint64_t expected = 184 + 648 * 4 + 32 * 4 + 16 * 3 + first0 + first1 + third.bytes + 176 + 7 + 448;
    // The fixed terms are 184 + 2592 + 128 + 48 = 2952 and the indexed value adds 176 + 7 + 448 =
    // 631, so the chunk costs 3583 bytes beyond the three entries' own. JSON bytes are kept out of
    // this sum and appear only in value_bytes.
    EXPECT_EQ(chunk.entry_bytes, expected);
    EXPECT_EQ(chunk.value_bytes, third.json_bytes);
    EXPECT_EQ(chunk.accounted_bytes(), expected + third.json_bytes);
}

TEST(EventChunks, ALargeIndexedTreeIsChargedItsOwnedEstimate) {
    std::vector<value::Value> items;
    for (int i = 0; i < 40; ++i) items.push_back(value::Value::from_i64(i));
    value::Value big = value::Value::array(std::move(items));
    // The estimate is taken while the tree is still here, since it is moved into the indexed list
    // below. The assertion that follows makes sure the tree passes the 448 floor, without which
    // the last expectation would not hold.
    const std::uint64_t owned = value::estimate_owned_value_bytes(big);
    ASSERT_GT(owned + 32, 448u);
    std::vector<model::TranscriptEvent> entries;
    entries.push_back(user_text("a"));
    std::vector<Indexed> indexed;
    indexed.push_back(Indexed{0, std::move(big), 3});
    const ChunkPrice chunk = price_of(entries, indexed);
    EXPECT_EQ(chunk.per_event[0].bytes, record_accounted_bytes(user_text("a")).bytes + 176 + 3 + owned + 32);
}

// With a single event the only valid position is 0, so position 1 is the nearest one outside. A
// null value of no bytes shows that the position alone is refused, whatever the charge.
TEST(EventChunks, AnIndexedValueOutsideTheChunkIsABrokenInvariant) {
    std::vector<model::TranscriptEvent> entries;
    entries.push_back(user_text("a"));
    std::vector<Indexed> indexed;
    indexed.push_back(Indexed{1, value::Value(), 0});
    EXPECT_THROW((void)price_of(entries, indexed), support::InvariantViolation);
}

TEST(EventChunks, AnIndexedValueIsChargedItsBytesAndItsTreeAtLeastTheFloor) {
    struct Case {
        std::uint64_t bytes, owned, charge;
    };
    // The tree costs its estimate plus 32, but at least 448. An estimate of 416 gives exactly 448,
    // and 417 gives 449, the first charge above the floor. A length of kU64Max saturates instead
    // of wrapping to a small charge.
    for (const Case& c : {Case{7, 0, 176 + 7 + 448}, Case{3, 416, 176 + 3 + 448}, Case{3, 417, 176 + 3 + 449},
                          Case{support::kU64Max, 0, support::kU64Max}}) {
        EXPECT_EQ(indexed_value_bytes(c.bytes, c.owned), c.charge) << c.bytes << " " << c.owned;
    }
}

TEST(EventChunks, AChunksListsArePricedByTheListGrowthRule) {
    struct Case {
        std::uint64_t events, indexed, row_slots, indexed_slots;
    };
    // An empty list costs no slots, one to four items cost 4, five cost 8 and nine cost 16. The
    // case of 5 and 5 comes to 184 + 5184 + 256 + 80 + 3205 = 8909 entry bytes.
    for (const Case& c : {Case{1, 0, 4, 0}, Case{4, 1, 4, 4}, Case{5, 5, 8, 8}, Case{9, 0, 16, 0}}) {
        ChunkCharge charge;
        for (std::uint64_t k = 0; k < c.events; ++k) charge.add_event(model::OtherEntry{"x", {}}, {10, 3});
        // Value k is put beside event k, so a case may not have more indexed values than events. A
        // zero tree estimate keeps each one at the floor, 631 bytes.
        for (std::uint64_t k = 0; k < c.indexed; ++k) charge.add_indexed_value(k, 7, 0);
        const std::uint64_t first = 10 * c.events + (176 + 7 + 448) * c.indexed;
        EXPECT_EQ(charge.entry_bytes(), 184 + 648 * c.row_slots + 32 * c.indexed_slots + 16 * c.events + first)
            << c.events << " " << c.indexed;
        EXPECT_EQ(charge.value_bytes(), 3 * c.events);
        EXPECT_EQ(charge.accounted_bytes(), charge.entry_bytes() + charge.value_bytes());
        EXPECT_EQ(charge.indexed_values(), c.indexed);
    }
}

}  // namespace
