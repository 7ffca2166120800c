// The retained ledger, the keyed tables and the expiry indexes: the worked numbers of the
// accounting rules, and random operation sequences checked step by step against shadow
// models (totals against the sum of charges, tiers against the capacity rule, expiry
// order against a sorted oracle).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/expiry.hpp"
#include "core/snapshot/ledger/generations.hpp"
#include "core/snapshot/ledger/leases.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/lock.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"
#include "core/value/value.hpp"
#include "tests/core/json_fixture.hpp"

namespace {

using namespace rz::core::ledger;
using rz::core::support::capacity_for;
using rz::core::support::InvariantViolation;
using rz::core::support::kU64Max;
namespace model = rz::core::model;
namespace value = rz::core::value;

// Slot charges of service tables these ledgered tables stand in for (the service's
// location, projection and graph cursor tables).
constexpr std::uint64_t kLocationCursorTableSlotBytes = 464;
constexpr std::uint64_t kProjectionCursorTableSlotBytes = 216;
constexpr std::uint64_t kGraphCursorTableSlotBytes = 496;

// Runs f and expects the broken invariant whose statement is `what`.
template <class F>
void expect_invariant(F&& f, const std::string& what) {
    // Only InvariantViolation is caught, so another exception type escapes and fails the test by
    // itself. The message is searched for `what` rather than compared, which leaves room for other
    // text around the statement.
    try {
        f();
        ADD_FAILURE() << "no invariant failure, expected " << what;
    } catch (const InvariantViolation& e) {
        EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
    }
}

// ---- Retained ledger ----

TEST(RetainedLedger, SecondRetainAddsAHolderAndKeepsTheFirstCharge) {
    RetainedLedger l;
    retain_ledger_entry(l, {7, 100, RetainClass::Facts});
    retain_ledger_entry(l, {7, 999, RetainClass::Slices});  // other bytes and class: ignored
    ASSERT_NE(l.find(7), nullptr);
    EXPECT_EQ(*l.find(7), (LedgerEntry{100, 2, RetainClass::Facts}));
    EXPECT_EQ(l.total(RetainClass::Facts), 100u);
    EXPECT_EQ(l.total(RetainClass::Slices), 0u);
    // The first release only takes the holders from 2 to 1. The 100 bytes stay charged until the
    // last holder goes.
    release_ledger_entry(l, 7);
    EXPECT_EQ(l.find(7)->refs, 1u);
    EXPECT_EQ(l.total(RetainClass::Facts), 100u);
    release_ledger_entry(l, 7);
    EXPECT_EQ(l.find(7), nullptr);
    EXPECT_EQ(l.total(RetainClass::Facts), 0u);
    EXPECT_EQ(l.tier(), 3u);  // the tier does not shrink
    // Slots are charged by tier and not by entries, so an empty ledger that once held something
    // still costs 3 × 24 = 72 bytes.
    EXPECT_EQ(l.slot_charge(), 3u * 24u);
    // Releasing an id that has no entry is a broken invariant, not a no-op, so each retain must be
    // matched by exactly one release.
    expect_invariant([&] { release_ledger_entry(l, 7); }, "balanced retained ledger");
}

TEST(RetainedLedger, UnledgeredBytesCountEachNewIdOnce) {
    RetainedLedger l;
    retain_ledger_entry(l, {9, 50, RetainClass::IndexCapacity});
    const std::vector<LedgerItem> items = {
        {7, 100, RetainClass::Facts}, {7, 100, RetainClass::Facts}, {9, 50, RetainClass::Facts}};
    // Id 7 is listed twice but counted once, and id 9 is already held, so only 100 bytes and one
    // new id remain. Holding is decided by id alone: 9 was retained under another class.
    EXPECT_EQ(unledgered_bytes_of_range(l, items), (UnledgeredBytes{100, 1}));
    EXPECT_EQ(unledgered_bytes_of(l, items[0]), (UnledgeredBytes{100, 1}));
    EXPECT_EQ(unledgered_bytes_of(l, items[2]), (UnledgeredBytes{0, 0}));
    // These are (id, bytes) pairs. Ids 7 and 8 are new, the repeated 7 does not count again and 9
    // is held, which makes 2.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs = {{7, 1}, {8, 1}, {7, 1}, {9, 1}};
    EXPECT_EQ(unledgered_count_of_range(l, pairs), 2u);
    // One held id in a tier of 3: two new ids fit, three grow the ledger to 7 slots.
    EXPECT_EQ(ledger_retain_cost(l, items), 100u);
    const std::vector<LedgerItem> three = {{1, 5, RetainClass::Facts}, {2, 5, RetainClass::Facts}, {3, 5, RetainClass::Facts}};
    // The three items bring 15 bytes and the move from 3 to 7 slots brings 4 × 24 = 96, so 111 in
    // all.
    EXPECT_EQ(ledger_retain_cost(l, three), 15u + (7u - 3u) * 24u);
    // The reservation returns the tier it reaches. Taking it before the batch lets the retains
    // below run without growing the ledger again.
    EXPECT_EQ(reserve_ledger_entries(l, 3), 7u);
    for (const LedgerItem& item : three) retain_ledger_entry(l, item);
    EXPECT_EQ(l.tier(), 7u);  // the reserved batch did not grow again
}

TEST(RetainedLedger, RandomSequencesKeepTotalsEqualToTheHeldCharges) {
    std::mt19937_64 rng(29);
    for (int round = 0; round < 20; ++round) {
        RetainedLedger l;
        std::map<std::uint64_t, LedgerEntry> shadow;
        // The pool size varies from 1 to 300 ids: small pools mostly repeat held ids, large ones
        // push the ledger through several tiers.
        const std::uint64_t pool = 1 + rng() % 300;
        for (int step = 0; step < 2000; ++step) {
            // Half of the steps retain one item, four in ten release one holder, and the rest
            // retain a reserved batch. A release drawn while nothing is held becomes a batch as
            // well.
            const unsigned op = rng() % 10;
            const std::uint64_t tier_before = l.tier();
            std::uint64_t expected_tier = tier_before;
            if (op < 5) {
                const LedgerItem item{rng() % pool, rng() % 5000, static_cast<RetainClass>(rng() % 4)};
                const bool fresh = !shadow.count(item.id);
                // The prediction reads size, growth room and tier, so it must be made before the
                // retain changes them. A held id needs no slot, hence the 0.
                expected_tier = rz::core::support::predicted_tier(l.size(), l.growth_left(), l.tier(), fresh ? 1 : 0);
                // The cost is also taken beforehand: once the item is held, the same question
                // answers 0.
                const std::uint64_t cost = ledger_retain_cost(l, std::span(&item, 1));
                retain_ledger_entry(l, item);
                if (fresh) {
                    // The shadow keeps the bytes and class of the first retain, since later
                    // retains of the same id bring new ones that must be ignored.
                    shadow[item.id] = LedgerEntry{item.bytes, 1, item.retain_class};
                    // A fresh id costs its own bytes plus 24 for each slot the tier gained, which
                    // is 0 when a free slot was there.
                    EXPECT_EQ(cost, item.bytes + (l.tier() - tier_before) * 24);
                } else {
                    ++shadow[item.id].refs;
                    EXPECT_EQ(cost, 0u);
                }
            } else if (op < 9 && !shadow.empty()) {
                // Picking among the held ids keeps each release balanced, as an unheld id would
                // raise the invariant.
                auto it = shadow.begin();
                std::advance(it, rng() % shadow.size());
                release_ledger_entry(l, it->first);
                if (--it->second.refs == 0) shadow.erase(it);
            } else {
                std::vector<LedgerItem> batch;
                for (std::uint64_t n = rng() % 40; n > 0; --n)
                    batch.push_back({rng() % pool, rng() % 100, static_cast<RetainClass>(rng() % 4)});
                // The batch may repeat ids and name held ones. Only the distinct unheld ids need
                // slots, so that count and not the batch length is what gets reserved.
                const UnledgeredBytes unseen = unledgered_bytes_of_range(l, batch);
                expected_tier = rz::core::support::predicted_tier(l.size(), l.growth_left(), l.tier(), unseen.new_ids);
                EXPECT_EQ(reserve_ledger_entries(l, unseen.new_ids), expected_tier);
                const std::uint64_t reserved = l.tier();
                for (const LedgerItem& item : batch) {
                    retain_ledger_entry(l, item);
                    // The entry starts with 0 holders and is then counted up, so one line serves
                    // both new and held ids. For a held id try_emplace changes nothing, which
                    // keeps its first bytes and class.
                    auto [it, fresh] = shadow.try_emplace(item.id, LedgerEntry{item.bytes, 0, item.retain_class});
                    ++it->second.refs;
                }
                EXPECT_EQ(l.tier(), reserved) << "a reserved batch grows the ledger once";
            }
            // A release leaves expected_tier at the tier before the step, so this also checks that
            // releasing never shrinks the ledger.
            ASSERT_EQ(l.tier(), expected_tier);
            // The totals are recomputed from the shadow at each step, with an entry's bytes
            // counted once however many holders it has.
            std::array<std::uint64_t, kRetainClasses> sums{};
            for (const auto& [id, e] : shadow) {
                sums[static_cast<std::size_t>(e.retain_class)] += e.bytes;
                const LedgerEntry* held = l.find(id);
                ASSERT_NE(held, nullptr);
                ASSERT_EQ(*held, e);
            }
            ASSERT_EQ(l.totals(), sums);
            ASSERT_EQ(l.size(), shadow.size());
        }
        // Each pass gives back one holder, so an id with several holders comes up again until its
        // last one is released. Then the totals must be exactly zero in each class.
        while (!shadow.empty()) {
            const auto it = shadow.begin();
            release_ledger_entry(l, it->first);
            if (--it->second.refs == 0) shadow.erase(it);
        }
        EXPECT_EQ(l.size(), 0u);
        EXPECT_EQ(l.totals(), (std::array<std::uint64_t, kRetainClasses>{}));
    }
}

TEST(RetainedLedger, ReservationEntryBytes) {
    const value::Value doc = rz::core::test::json(R"({"k":"vv"})");  // 32 + 1 + 2
    EXPECT_EQ(reservation_entry_bytes(64, 10, &doc, nullptr), 64u + 10u + 35u);
    // Two documents are charged separately even when both pointers name the same value: 64 + 10 +
    // 2 × 35 = 144.
    EXPECT_EQ(reservation_entry_bytes(64, 10, &doc, &doc), 64u + 10u + 70u);
    // The sum saturates at the 64-bit maximum instead of wrapping round to 0.
    EXPECT_EQ(reservation_entry_bytes(kU64Max, 1, nullptr, nullptr), kU64Max);
}

// ---- Keyed tables ----

struct Cursor {
    // The value's charge is whatever number the test puts here, so a test can set any size, even
    // one that overflows a total.
    std::uint64_t bytes = 0;
};
// The table calls this to measure a value, on insertion and again after an update.
struct CursorBytes {
    std::uint64_t operator()(const Cursor& c) const { return c.bytes; }
};
using CursorTable = LedgeredTable<std::string, Cursor, CursorBytes>;

TEST(LedgeredTable, FirstInsertsCostTheirTiers) {
    CursorTable t(kLocationCursorTableSlotBytes);
    // An empty table has no slots, so the first insert pays for the whole first tier: 3 × 464 =
    // 1392 bytes. The cost covers slots only, not the key or the value.
    EXPECT_EQ(t.insert_cost("a"), 3u * 464u);
    t.insert("a", Cursor{1});
    EXPECT_EQ(t.tier(), 3u);
    t.insert("b", Cursor{1});
    t.insert("c", Cursor{1});
    EXPECT_EQ(t.insert_cost("a"), 0u);  // present: free even when full
    // The three slots are taken, so a new key moves the tier from 3 to 7 and pays for the four
    // added slots.
    EXPECT_EQ(t.insert_cost("d"), 4u * 464u);
    // Reserving makes the growth happen here, so the insert that follows finds room and must leave
    // the tier alone.
    t.reserve_slot("d");
    EXPECT_EQ(t.tier(), 7u);
    t.insert("d", Cursor{1});
    EXPECT_EQ(t.tier(), 7u);
    EXPECT_EQ(t.slot_charge(), 7u * 464u);
}

TEST(LedgeredTable, ReplaceKeepsPledgesAndTakeReturnsTheWholeCharge) {
    CursorTable t(kLocationCursorTableSlotBytes);
    // The charge of an entry has three parts: key text 10, value 500 and, after the pledge, 200
    // more, which makes 710.
    t.insert("0123456789", Cursor{500});
    t.pledge("0123456789", 200);
    EXPECT_EQ(t.total(), 710u);
    // Inserting over a present key hands back the old value and swaps only the value part: 10 +
    // 300 + 200 = 510. The pledge stays with the entry.
    const auto old = t.insert("0123456789", Cursor{300});
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->bytes, 500u);
    EXPECT_EQ(t.total(), 510u);
    EXPECT_EQ(t.charge_of("0123456789"), (Charge{10, 300, 200}));
    t.insert("0123456789", Cursor{500});
    // Taking an absent key returns nothing and must leave the total as it was.
    EXPECT_FALSE(t.take("absent").has_value());
    EXPECT_EQ(t.total(), 710u);
    // The take removes key, value and pledged bytes together. Leaving the pledge behind would keep
    // 200 bytes charged with no entry to own them.
    EXPECT_EQ(t.take("0123456789")->bytes, 500u);
    EXPECT_EQ(t.total(), 0u);
    EXPECT_EQ(t.tier(), 3u);
    // A pledge needs an entry to belong to, so an absent key is a broken invariant and does not
    // create one.
    expect_invariant([&] { t.pledge("absent", 1); }, "pledged entry");
}

TEST(LedgeredTable, UpdatedValuesAreRemeasuredOnEveryPath) {
    CursorTable t(kProjectionCursorTableSlotBytes);
    t.insert("k", Cursor{10});
    // The returned handle re-measures when it goes out of scope, here at the end of the if
    // statement, so the total becomes 1 + 40 = 41.
    if (auto u = t.find_for_update("k")) u->bytes = 40;
    EXPECT_EQ(t.total(), 41u);
    // The exception unwinds past the handle, and the change made before it must still be counted:
    // 1 + 5 = 6.
    try {
        auto u = t.find_for_update("k");
        u->bytes = 5;
        throw std::runtime_error("operation failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(t.total(), 6u);
    // For an absent key the handle is empty and tests false, so callers must check it before using
    // it.
    EXPECT_FALSE(t.find_for_update("nothing"));
    // A re-measure that cannot be counted is a broken invariant, raised, not fatal.
    t.insert("j", Cursor{10});
    expect_invariant(
        [&] {
            // The value alone is now the 64-bit maximum, and with the key bytes the total no
            // longer fits. The explicit end() can report this by throwing.
            auto u = t.find_for_update("j");
            u->bytes = kU64Max;
            u.end();
        },
        "a table total fits 64 bits");
}

// A destructor must not throw, since it may run while another exception unwinds. So an update can
// be finished by an explicit end(), which raises, or left to the destructor, which re-measures and
// stays silent.
TEST(LedgeredTable, AnUpdateLeftWithoutItsEndRemeasuresWithoutThrowing) {
    CursorTable t(kProjectionCursorTableSlotBytes);
    t.insert("k", Cursor{10});
    EXPECT_NO_THROW({
        auto u = t.find_for_update("k");
        u->bytes = 30;
    });
    // The destructor did the re-measure: key 1 + value 30.
    EXPECT_EQ(t.total(), 31u);
    expect_invariant(
        [&] {
            auto u = t.find_for_update("k");
            u.end();
            // An update is finished at most once, so the second end() raises even though nothing
            // changed in between.
            u.end();
        },
        "a table update ends once");
    // The broken invariant the explicit end raises is dropped by the destructor.
    EXPECT_NO_THROW({
        auto u = t.find_for_update("k");
        u->bytes = kU64Max;
    });
}

TEST(LedgeredTable, KeyCharges) {
    LedgeredTable<std::string, Cursor, CursorBytes, SharedTextKeyCharge> exposed(kExposedLeaseTableSlotBytes);
    exposed.insert("12345", Cursor{80});
    EXPECT_EQ(exposed.total(), 24u + 80u);  // (5 + 23) & ~7
    // With NoKeyCharge the five letters of "token" cost nothing and only the value's 7 bytes are
    // counted.
    LedgeredTable<std::string, Cursor, CursorBytes, NoKeyCharge> cursors(kClassifierCursorTableSlotBytes);
    cursors.insert("token", Cursor{7});
    EXPECT_EQ(cursors.total(), 7u);
}

// The capacity model written out independently of the table: an insert takes one free
// slot, a removal gives none back, a growth reorganises in place or moves up a tier.
struct ShadowTable {
    // growth_left can be less than capacity - items, because a removal frees no room until the
    // next reorganisation or growth.
    std::uint64_t items = 0, growth_left = 0, capacity = 0;
    void reserve(std::uint64_t k) {
        // Enough room is left, so a reserve changes nothing. The table must not reorganise early,
        // or its growth room would drift from this model.
        if (k <= growth_left) return;
        // If the wanted entries fit in half of the capacity, the slots lost to removals are won
        // back at the same tier. With capacity 28 and 10 entries, reserving 3 wants 13, which is
        // at most 14.
        if (items + k <= capacity / 2) {
            growth_left = capacity - items;
            return;
        }
        // Asking for at least capacity + 1 forces a higher tier even where the entries would fit
        // the present one. With capacity 28 and 14 entries, reserving 3 wants 17, more than 14, so
        // capacity_for(29) = 56 is taken.
        capacity = capacity_for(std::max(items + k, capacity + 1));
        growth_left = capacity - items;
    }
    void insert() {
        reserve(1);
        ++items;
        --growth_left;
    }
    // Only the count falls. growth_left stays as it is, which is what later makes a reserve
    // reorganise or grow.
    void remove() { --items; }
};

// Random inserts, takes, pledges and reserves run on the table and on three shadows at once:
// ShadowTable for tier and growth room, a key set for the size, and the charge map with its
// running sum for the total.
TEST(LedgeredTable, TierMatchesAShadowOfTheCapacityRule) {
    std::mt19937_64 rng(1029);
    for (int round = 0; round < 30; ++round) {
        CursorTable t(kGraphCursorTableSlotBytes);
        ShadowTable shadow;
        std::set<std::string> keys;
        // Value and pledged bytes are kept apart because a replacement changes the first and keeps
        // the second.
        struct Shadowed {
            std::uint64_t value = 0, pledged = 0;
        };
        std::map<std::string, Shadowed> charges;
        // The sum of the shadowed charges, kept as they change rather than summed over the
        // map at every step; checked against a fresh sum at the end of each round.
        std::uint64_t sum = 0;
        const std::uint64_t pool = 1 + rng() % 2000;
        for (int step = 0; step < 3000; ++step) {
            // Out of 16, eight insert, five take, one pledges and two reserve. A pledge drawn for
            // an absent key becomes a reserve, since pledging there would break an invariant.
            const unsigned op = rng() % 16;
            const std::string key = "k" + std::to_string(rng() % pool);
            if (op < 8) {
                const std::uint64_t cost = t.insert_cost(key);
                const std::uint64_t tier = t.tier();
                const std::uint64_t bytes = rng() % 1000;
                t.insert(key, Cursor{bytes});
                // Only a key that was absent takes a slot and adds its text to the sum. A
                // replacement does neither.
                if (keys.insert(key).second) {
                    shadow.insert();
                    sum += key.size();
                }
                Shadowed& c = charges[key];
                // The old value is subtracted before the new one is added. The sum still contains
                // it, so the unsigned difference cannot wrap, and for a new key it is 0.
                sum = sum - c.value + bytes;
                c.value = bytes;  // a replacement keeps the pledged bytes
                // The cost asked for before the insert must equal the slots the tier really
                // gained, times the slot charge. The bytes of key and value are not part of it.
                ASSERT_EQ(cost, (t.tier() - tier) * kGraphCursorTableSlotBytes);
            } else if (op < 13) {
                if (keys.erase(key)) {
                    shadow.remove();
                    const auto it = charges.find(key);
                    // A removed entry takes its key text, value and pledge out of the total in one
                    // go.
                    sum -= key.size() + it->second.value + it->second.pledged;
                    charges.erase(it);
                }
                // The take also runs for keys that are absent, where tier, growth room and total
                // must all stay put.
                t.take(key);
            } else if (op < 14 && keys.count(key)) {
                t.pledge(key, 3);
                charges[key].pledged += 3;
                sum += 3;
            } else {
                const std::uint64_t n = rng() % 50;
                // The prediction has to be read before the reserve, as it starts from the present
                // size and growth room. Here n may be 0, which must leave the table as it is.
                const std::uint64_t predicted = rz::core::support::predicted_tier(t.size(), t.growth_left(), t.tier(), n);
                t.reserve_slots(n);
                shadow.reserve(n);
                ASSERT_EQ(t.tier(), predicted);
            }
            ASSERT_EQ(t.tier(), shadow.capacity) << "step " << step;
            // The growth room is compared as well as the tier, because a wrong count would only
            // show up in the tier many steps later.
            ASSERT_EQ(t.growth_left(), shadow.growth_left) << "step " << step;
            ASSERT_EQ(t.size(), keys.size());
            ASSERT_EQ(t.total(), sum);
            // The running total must match a fresh count over the table's own entries, so a charge
            // missed on some path shows at the step that missed it.
            ASSERT_EQ(t.total(), t.recount());
        }
        std::uint64_t fresh = 0;
        for (const auto& [k, c] : charges) fresh += k.size() + c.value + c.pledged;
        ASSERT_EQ(sum, fresh);
        // Emptying the table key by key must bring the total back to exactly 0, pledges included.
        for (const std::string& key : keys) ASSERT_TRUE(t.take(key).has_value());
        EXPECT_EQ(t.total(), 0u);
    }
}

TEST(LedgeredTable, APresizedTableChargesItsTierButAllocatesAsItIsUsed) {
    // The tier of 100,000 entries is charged at once; the buckets follow the entries.
    std::mt19937_64 rng(4411);
    CursorTable t(kGraphCursorTableSlotBytes);
    ShadowTable shadow;
    t.reserve_slots(100'000);
    shadow.reserve(100'000);
    // This is the number of buckets the charged tier stands for, the ceiling for what the table
    // may allocate.
    const std::uint64_t model_buckets = rz::core::support::buckets_for_capacity(t.tier());
    EXPECT_EQ(t.tier(), capacity_for(100'000));
    EXPECT_EQ(t.slot_charge(), capacity_for(100'000) * kGraphCursorTableSlotBytes);
    EXPECT_LE(t.allocated_buckets(), 4096u);
    std::set<std::string> keys;
    std::uint64_t most = 0;
    for (int step = 0; step < 20'000; ++step) {
        // Keys come from a pool of 10,000, so the table stays at a tenth or less of what it
        // reserved.
        const std::string key = "k" + std::to_string(rng() % 10'000);
        // Two steps in three insert and the rest remove, so the table fills while removed slots
        // pile up as well.
        if (rng() % 3 != 0) {
            t.insert(key, Cursor{1});
            if (keys.insert(key).second) shadow.insert();
        } else if (keys.erase(key)) {
            shadow.remove();
            ASSERT_TRUE(t.take(key).has_value());
        }
        // The peak is kept because buckets follow the largest number of entries held and need not
        // shrink after removals.
        most = std::max<std::uint64_t>(most, keys.size());
        ASSERT_EQ(t.tier(), shadow.capacity);
        ASSERT_EQ(t.growth_left(), shadow.growth_left);
    }
    // The 20,000 steps can use up at most 20,000 of the 100,000 or more reserved slots, so the
    // tier has no reason to move.
    EXPECT_EQ(t.tier(), capacity_for(100'000));
    EXPECT_GT(t.allocated_buckets(), 4096u);
    // Allocation stays in proportion to the peak number of entries, at most eight buckets for
    // each, and below what the charged tier would need.
    EXPECT_LE(t.allocated_buckets(), 8 * (most + 1));
    EXPECT_LT(t.allocated_buckets(), model_buckets);
    std::uint64_t total = 0;
    for (const std::string& key : keys) total += key.size() + 1;
    EXPECT_EQ(t.total(), total);
    // The buckets were re-placed while the table filled, so each key of the pool is looked up,
    // present or not, to show that none was lost or brought back.
    for (int i = 0; i < 10'000; ++i) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_EQ(t.contains(key), keys.count(key) == 1) << key;
    }
    // Filled until its tier has no room left, the table has all of the model's buckets.
    for (std::uint64_t i = 0; t.growth_left() > 0; ++i) t.insert("f" + std::to_string(i), Cursor{1});
    EXPECT_EQ(t.allocated_buckets(), model_buckets);
    EXPECT_EQ(t.tier(), capacity_for(100'000));
}

TEST(TrackedTable, ReorganisesInPlaceWhenHalfTheTierSuffices) {
    // tier 28, filled, then emptied to 10 or 14 entries: no free room is left by removals.
    for (const auto& [left, tier] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 28}, {14, 56}}) {
        TrackedTable<std::uint64_t, int> t(kChunkTableSlotBytes);
        t.reserve_slots(28);
        // Filling the tier uses up all of its growth room, and the takes below do not give it
        // back.
        for (std::uint64_t i = 0; i < 28; ++i) t.insert(i, 0);
        EXPECT_EQ(t.tier(), 28u);
        for (std::uint64_t i = left; i < 28; ++i) t.take(i);
        EXPECT_EQ(t.growth_left(), 0u);
        // With 10 entries left, 10 + 3 = 13 fits half of 28 and the reserve costs nothing. With 14
        // left, 17 does not, and the tier moves from 28 to 56 for 28 more slots.
        EXPECT_EQ(t.growth_cost(3), (tier - 28) * kChunkTableSlotBytes);
        t.reserve_slots(3);
        EXPECT_EQ(t.tier(), tier);
        // Both the reorganisation in place and the move to a larger tier must carry the surviving
        // keys over.
        for (std::uint64_t i = 0; i < left; ++i) EXPECT_TRUE(t.contains(i));
    }
}

// ---- Expiry indexes ----

TEST(HashSlots, BucketsPlacedAheadLeaveTheModelAsItIsAndMoveNothingOnTheWay) {
    // Keys inserted one reserve at a time, with and without their buckets placed ahead
    // (from empty, and after removals left unusable buckets): the capacity and growth room
    // agree after every insert, every key is found, and the buckets placed ahead are never
    // more than those of the capacity the inserts reach.
    std::mt19937_64 rng(3307);
    // Removing 900 of the first 1,000 keys leaves many buckets unusable, so later inserts can meet
    // a reorganisation as well as a growth.
    for (const std::uint64_t removed : {std::uint64_t{0}, std::uint64_t{900}}) {
        for (const std::uint64_t n : {std::uint64_t{1}, std::uint64_t{14}, std::uint64_t{5'000}, std::uint64_t{70'000}}) {
            HashSlots<std::uint64_t, std::uint64_t> plain;
            HashSlots<std::uint64_t, std::uint64_t> ahead;
            std::vector<std::uint64_t> keys;
            // Room is reserved before insert_new in both tables, so the capacity moves at the same
            // insert in each. The value is key + 1, so a lookup that lands on the wrong bucket
            // shows.
            auto insert = [&](HashSlots<std::uint64_t, std::uint64_t>& t, std::uint64_t key) {
                t.reserve(1);
                t.insert_new(key, key + 1);
            };
            for (std::uint64_t i = 0; i < 1'000; ++i) {
                keys.push_back(rng());
                insert(plain, keys.back());
                insert(ahead, keys.back());
            }
            for (std::uint64_t i = 0; i < removed; ++i) {
                ASSERT_TRUE(plain.take(keys[i]).has_value());
                ASSERT_TRUE(ahead.take(keys[i]).has_value());
            }
            // Only `ahead` is told how many inserts will come. Capacity and growth room decide
            // what is charged, so they must still equal those of `plain` right after the call.
            ahead.place_ahead(n);
            EXPECT_EQ(ahead.capacity(), plain.capacity());
            EXPECT_EQ(ahead.growth_left(), plain.growth_left());
            for (std::uint64_t i = 0; i < n; ++i) {
                keys.push_back(rng());
                insert(plain, keys.back());
                insert(ahead, keys.back());
                ASSERT_EQ(ahead.capacity(), plain.capacity()) << n << " " << i;
                ASSERT_EQ(ahead.growth_left(), plain.growth_left()) << n << " " << i;
            }
            // Placing ahead may allocate early but never beyond what the capacity finally reached
            // calls for.
            EXPECT_LE(ahead.allocated_buckets(), rz::core::support::buckets_for_capacity(ahead.capacity()));
            for (std::uint64_t i = removed; i < keys.size(); ++i) {
                const auto* found = ahead.find(keys[i]);
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(found->value, keys[i] + 1);
            }
            // The removed keys must stay absent after the buckets were placed anew. A copy that
            // carried dead buckets over would bring them back.
            for (std::uint64_t i = 0; i < removed; ++i) EXPECT_EQ(ahead.find(keys[i]), nullptr);
            EXPECT_EQ(ahead.size(), plain.size());
        }
    }
}

// A record here is nothing but its last use, and it adds no bytes to the key table.
struct Record {
    std::uint64_t last_use = 0;
};
// The index reads the last use through this and derives the deadline from it as last use +
// kIdleExpiryMs.
struct RecordLastUse {
    std::uint64_t operator()(const Record& r) const { return r.last_use; }
};

TEST(ExpiryIndex, ThirdIndexOfOneKeyRebuildsTheHeap) {
    auto index = make_classification_index<Record, RecordLastUse>();
    const LineageKey key{{1, 2, 3}, "lineage"};
    // A first insert pays for three table slots (240), a heap of four items (224) and the seven
    // letters of the key twice, once in the table and once in the heap: 478 in all.
    EXPECT_EQ(expiry_index_insert_cost(index, LineageKeyView{key.words, key.text}),
              3u * 80u + 4u * 56u + 7u + 7u);
    index.index(key, Record{10});
    EXPECT_EQ(index.heap().length(), 1u);
    EXPECT_EQ(index.heap().capacity(), 4u);
    // Present: only the heap copy's text (the heap has room).
    EXPECT_EQ(index.insert_cost(LineageKeyView{key.words, key.text}), 7u);
    // Indexing a present key pushes a second heap item and leaves the old one in place as stale,
    // so the heap has two items for one key.
    index.index(key, Record{20});
    EXPECT_EQ(index.heap().length(), 2u);
    // A third item would exceed twice the number of keys, so the heap is rebuilt with one item for
    // the key. That also brings its capacity from 4 down to 1.
    index.index(key, Record{30});
    EXPECT_EQ(index.heap().length(), 1u);
    EXPECT_EQ(index.heap().capacity(), 1u);
    EXPECT_EQ(index.heap().key_bytes(), 7u);
    // The item that survives the rebuild must carry the current deadline, from last use 30, and
    // not one of the stale ones.
    EXPECT_EQ(index.heap().top()->deadline_unix_ms, 30u + kIdleExpiryMs);
    EXPECT_EQ(index.keys().total(), 7u);
    // The sum is 56 + 7 + 240 = 303: one heap item, the seven letters counted once, and three
    // table slots.
    EXPECT_EQ(index.accounted_bytes(), 1u * 56u + 7u + 3u * 80u);
}

TEST(ExpiryIndex, WarmedSourcesCostOnlyTheirHeapGrowthWhenPresent) {
    auto index = make_warmed_source_index<int>();
    const SourceKey source{1, 2, 0};
    // Source keys have no text to charge, so the cost is slots alone: 3 × 40 + 4 × 32 = 248.
    EXPECT_EQ(warmed_source_insert_cost(index, source), 3u * 40u + 4u * 32u);
    index_source_expiry(index, source, 5, 100);
    // The key is present and the heap has free places, so indexing it again costs nothing.
    EXPECT_EQ(warmed_source_insert_cost(index, source), 0u);
    index_source_expiry(index, source, 6, kU64Max);  // never due
    std::vector<int> expired;
    // The first heap item, from last use 100, is due by now but stale. The sweep must check the
    // record's current deadline and keep the source.
    index.take_due(kU64Max - 1, [&](SourceKey, WarmedSource<int> w) { expired.push_back(w.value); });
    EXPECT_TRUE(expired.empty());
    EXPECT_EQ(index.keys().size(), 1u);
    // The deadline saturates: at this last use the sum is exactly the maximum, which stands for
    // never, and one millisecond less is still an ordinary deadline.
    EXPECT_EQ(expiry_deadline(kU64Max - kIdleExpiryMs), kU64Max);
    EXPECT_EQ(expiry_deadline(kU64Max - kIdleExpiryMs - 1), kU64Max - 1);
}

TEST(ExpiryHeap, PopsEarliestFirstAndKeepsKeyBytes) {
    TextExpiryHeap heap(kTextHeapItemBytes);
    // Popping an empty heap returns nothing and allocates nothing.
    EXPECT_FALSE(pop_text_expiry_entry(heap).has_value());
    EXPECT_EQ(heap.capacity(), 0u);
    // Capacity grows in steps: a reserve of 3 gives 4 places, and the fifth push below takes it to
    // 8.
    heap.reserve(3);
    EXPECT_EQ(heap.capacity(), 4u);
    for (const auto& [d, k] : std::vector<std::pair<std::uint64_t, std::string>>{
             {5, "a"}, {5, "bb"}, {1, "ccc"}, {5, "dddd"}, {3, "e"}})
        push_expiry_deadline(heap, d, k);
    EXPECT_EQ(heap.capacity(), 8u);
    // The heap counts the text of the keys it holds: 1 + 2 + 3 + 4 + 1 = 11.
    EXPECT_EQ(heap.key_bytes(), 11u);
    std::vector<std::uint64_t> order;
    // The heap promises no order among equal deadlines, so the keys are compared as a multiset and
    // only the deadlines in sequence.
    std::multiset<std::string> keys;
    while (auto item = pop_text_expiry_entry(heap)) {
        order.push_back(item->deadline_unix_ms);
        keys.insert(item->key);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 3, 5, 5, 5}));
    EXPECT_EQ(keys, (std::multiset<std::string>{"a", "bb", "ccc", "dddd", "e"}));
    // Each pop gives back its key's bytes, while the capacity stays at 8 and goes on being
    // charged.
    EXPECT_EQ(heap.key_bytes(), 0u);
    EXPECT_EQ(heap.capacity(), 8u);
}

// Random index, release, touch and sweep sequences against a map of current deadlines:
// each sweep takes out exactly the keys due, in the order of their deadlines.
TEST(ExpiryIndex, SweepsMatchASortedOracle) {
    std::mt19937_64 rng(3127);
    for (int round = 0; round < 30; ++round) {
        auto index = make_classification_index<Record, RecordLastUse>();
        std::map<std::string, std::uint64_t> oracle;  // key text -> last use
        std::uint64_t now = 0;
        const std::uint64_t pool = 1 + rng() % 200;
        const bool touches = round % 2 == 1;  // refresh last uses in place, without a push
        for (int step = 0; step < 1500; ++step) {
            const unsigned op = rng() % 10;
            const std::string text = "lineage-" + std::to_string(rng() % pool);
            // The three words are the same for all keys, so only the text tells them apart and the
            // oracle can be keyed by the text alone.
            const LineageKey key{{7, 8, 9}, text};
            if (op < 5) {
                // A last use may lie ahead of `now` and may be earlier than the one it replaces,
                // so a key's deadline can move either way.
                const std::uint64_t last_use = now + rng() % 5000;
                index.index(key, Record{last_use});
                oracle[text] = last_use;
                // Stale items may make up at most half of the heap. Without the rebuild that keeps
                // this bound, re-indexing one key would grow the heap without end.
                ASSERT_LE(index.heap().length(), 2 * index.keys().size());
            } else if (op < 6) {
                index.take(LineageKeyView{key.words, key.text});
                oracle.erase(text);
            } else if (op < 7 && touches && oracle.count(text)) {
                auto u = index.keys().find_for_update(LineageKeyView{key.words, key.text});
                // The last use moves on but the heap still has the older deadline. A sweep that
                // trusted the heap would take the record too early.
                u->last_use += rng() % 3000;
                oracle[text] = u->last_use;
            } else {
                // Time moves only here and only forward, so each sweep sees what became due since
                // the last one. In rounds without touches, the steps meant for touching sweep as
                // well.
                now += rng() % 3000;
                std::vector<std::pair<std::uint64_t, std::string>> expected;
                // The oracle finds what is due from the current last uses alone, with a deadline
                // equal to `now` counted as due.
                for (const auto& [k, lu] : oracle)
                    if (expiry_deadline(lu) <= now) expected.push_back({expiry_deadline(lu), k});
                std::sort(expected.begin(), expected.end());
                std::vector<std::pair<std::uint64_t, std::string>> got;
                // The deadline is worked out again from the record handed over, so the comparison
                // covers the record's contents as well as its key.
                index.take_due(now, [&](LineageKey k, Record r) { got.push_back({expiry_deadline(r.last_use), k.text}); });
                for (const auto& [d, k] : got) oracle.erase(k);
                // A touched record lies in the heap under an outdated deadline, so the order in
                // which records come out is checked only in rounds without touches.
                if (!touches) {
                    ASSERT_TRUE(std::is_sorted(got.begin(), got.end(),
                                               [](const auto& a, const auto& b) { return a.first < b.first; }));
                }
                // Both lists are sorted by deadline and then key, which leaves the order among
                // equal deadlines open and compares only what was taken.
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, expected) << "step " << step;
            }
            // Accounting: the heap's capacity and key copies, the key table's charges.
            std::uint64_t heap_text = 0;
            // The stale items' text counts too: the heap is charged for each copy it holds, not
            // for each living key.
            for (const auto& item : index.heap().items()) heap_text += item.key.text.size();
            ASSERT_EQ(index.heap().key_bytes(), heap_text);
            ASSERT_GE(index.heap().capacity(), index.heap().length());
            std::uint64_t key_text = 0;
            for (const auto& [k, lu] : oracle) key_text += k.size();
            // The records charge nothing, so the key table's total is just the text of the keys it
            // holds.
            ASSERT_EQ(index.keys().total(), key_text);
            ASSERT_EQ(index.keys().size(), oracle.size());
        }
    }
}

// ---- Exposed leases, classifier cursors, registries ----

ExposedLease exposed(std::uint64_t deadline, std::string text = "claimant") {
    // The lease has no other texts, so its charge beyond the fixed part is the length of `text`.
    return ExposedLease{std::move(text), {}, std::nullopt, deadline};
}
SharedText handle(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

TEST(ExposedLeases, ChargesAndOneDeadlinePerHandle) {
    ExposedLeases leases;
    expose_lease(leases, handle("12345"), exposed(100, "abc"));
    // The charge is the rounded handle, (5 + 23) & ~7 = 24, the lease's fixed 80 and the
    // claimant's 3 bytes.
    EXPECT_EQ(leases.table().total(), 24u + 80u + 3u);
    EXPECT_EQ(leases.index_bytes(), 24u);
    // Exposing the same handle again must take its old deadline, 100, out of the index. If it
    // stayed, a later eviction could take the renewed lease by a deadline it no longer has.
    expose_lease(leases, handle("12345"), exposed(200, "abc"));
    EXPECT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases.index_in_order(), (std::vector<std::pair<std::uint64_t, std::string>>{{200, "12345"}}));
    EXPECT_EQ(exposed_lease_bytes(ExposedLease{"ab", {"x", "yz"}, std::string("opt"), 0}), 80u + 2u + 4u * 24u + 3u + 3u);
    // Taking an absent handle returns nothing and leaves table and index alone.
    EXPECT_FALSE(take_exposed_lease_indexed(leases, "absent").has_value());
    EXPECT_EQ(leases.size(), 1u);
    // The take clears both sides, the table entry and its place in the index, so neither points to
    // something the other has lost.
    EXPECT_EQ(take_exposed_lease_indexed(leases, "12345")->deadline_unix_ms, 200u);
    EXPECT_EQ(leases.index_entries(), 0u);
    EXPECT_EQ(leases.table().total(), 0u);
}

TEST(ExposedLeases, EqualDeadlinesOrderByHandleBytesAndTheBoundEvictsTheEarliest) {
    ExposedLeases leases;
    // Handles are exposed out of order, with three at deadline 50, so the index order can only
    // come from sorting by deadline and then by handle bytes.
    for (const auto& [d, h] : std::vector<std::pair<std::uint64_t, std::string>>{
             {50, "b"}, {50, "ab"}, {50, "a"}, {10, "z"}, {60, "c"}, {70, "d"}, {80, "e"}, {90, "f"}})
        expose_lease(leases, handle(h), exposed(d));
    EXPECT_EQ(leases.index_in_order().front(), (std::pair<std::uint64_t, std::string>{10, "z"}));
    EXPECT_EQ(leases.index_in_order()[1].second, "a");
    EXPECT_EQ(leases.index_in_order()[2].second, "ab");
    EXPECT_EQ(leases.index_in_order()[3].second, "b");
    // max_leases 2: eight exposed leases are the bound; the ninth first evicts "z".
    evict_for_exposure(leases, 2);
    expose_lease(leases, handle("g"), exposed(95));
    // Evicting one and exposing one keeps the count at eight, which is four times max_leases.
    EXPECT_EQ(leases.size(), 8u);
    EXPECT_EQ(leases.index_in_order().front().second, "a");
    // The evicted lease must be gone from the table too, not only from the index.
    EXPECT_FALSE(take_exposed_lease_indexed(leases, "z").has_value());
    // With max_leases 3 the bound is 4 × 3 = 12, so eight leases leave room and the call does
    // nothing.
    evict_for_exposure(leases, 3);  // below 12: nothing evicted
    EXPECT_EQ(leases.size(), 8u);
}

TEST(ExposedLeases, RandomSequencesKeepTableAndIndexTogether) {
    std::mt19937_64 rng(105);
    ExposedLeases leases;
    std::map<std::string, std::uint64_t> oracle;
    for (int step = 0; step < 4000; ++step) {
        const std::string h = "h" + std::to_string(rng() % 150);
        const unsigned op = rng() % 6;
        if (op < 3) {
            // Only 100 deadlines for 150 handles make ties frequent, so the order by handle is
            // tested as well.
            const std::uint64_t d = rng() % 100;
            // Room is made before the handle is looked at, so exposing a handle that is already
            // present can evict a lease too. The oracle below does the same at 4 × 20 = 80
            // entries.
            evict_for_exposure(leases, 20);
            if (oracle.size() >= 80) {
                // The next to go is the smallest (deadline, handle) pair. The map is ordered by
                // handle, so the pair has to be turned round for the comparison.
                auto first = std::min_element(oracle.begin(), oracle.end(), [](const auto& a, const auto& b) {
                    return std::pair(a.second, a.first) < std::pair(b.second, b.first);
                });
                oracle.erase(first);
            }
            expose_lease(leases, handle(h), exposed(d, h));
            oracle[h] = d;
        } else if (op < 5) {
            // A take succeeds exactly when the oracle held the handle, which also shows that
            // evicted handles are really gone.
            const bool had = oracle.erase(h) > 0;
            EXPECT_EQ(take_exposed_lease_indexed(leases, h).has_value(), had);
        } else if (!oracle.empty()) {
            evict_earliest_exposed_lease(leases);
            auto first = std::min_element(oracle.begin(), oracle.end(), [](const auto& a, const auto& b) {
                return std::pair(a.second, a.first) < std::pair(b.second, b.first);
            });
            oracle.erase(first);
        }
        std::vector<std::pair<std::uint64_t, std::string>> expected;
        std::uint64_t total = 0;
        for (const auto& [k, d] : oracle) {
            expected.push_back({d, k});
            // For each lease: the rounded handle charge, the fixed 80, and the claimant text,
            // which this test sets to the handle itself.
            total += ((k.size() + 23) & ~std::uint64_t{7}) + 80 + k.size();
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(leases.index_in_order(), expected);
        ASSERT_EQ(leases.table().total(), total);
        ASSERT_EQ(leases.table().total(), leases.table().recount());
    }
}

// The smallest cursor the table's functions accept: bytes for the table's total, items to hold in
// the ledger, and a JSON state whose "lease_id" ties the cursor to its lease.
struct TestCursor {
    std::uint64_t bytes = 0;
    std::vector<LedgerItem> items;
    value::Value json;
    std::uint64_t accounted_bytes() const { return bytes; }
    std::span<const LedgerItem> ledger_items() const { return items; }
    const value::Value& state() const { return json; }
};

TEST(ClassifierCursors, ReplaceKeepsCommonItemsAndLeaseReleaseTakesItsCursors) {
    RetainedLedger ledger;
    auto cursors = make_classifier_cursor_table<TestCursor>();
    const LedgerItem a{1, 100, RetainClass::IndexCapacity}, b{2, 50, RetainClass::IndexCapacity},
        c{3, 10, RetainClass::IndexCapacity};
    // Item a is listed twice and so gets two holders from a single cursor. Its release must give
    // both back.
    insert_classifier_cursor(cursors, ledger, "t1", TestCursor{500, {a, b, a}, rz::core::test::json(R"({"lease_id":"L1"})")});
    EXPECT_EQ(cursors.total(), 500u);  // no key bytes
    EXPECT_EQ(ledger.find(1)->refs, 2u);
    // The new cursor has b in common with the old one. b keeps one holder, both holds on a go, and
    // c comes in, so the ledger has 50 + 10 = 60 bytes.
    insert_classifier_cursor(cursors, ledger, "t1", TestCursor{300, {b, c}, rz::core::test::json(R"({"lease_id":"L1"})")});
    EXPECT_EQ(cursors.size(), 1u);
    EXPECT_EQ(cursors.total(), 300u);
    EXPECT_EQ(ledger.find(1), nullptr);
    EXPECT_EQ(ledger.find(2)->refs, 1u);
    EXPECT_EQ(ledger.total(RetainClass::IndexCapacity), 60u);
    insert_classifier_cursor(cursors, ledger, "t2", TestCursor{7, {c}, rz::core::test::json(R"({"lease_id":"L2"})")});
    // This lease_id is a number, not text. It must be passed over when cursors are matched with a
    // lease, not treated as an error.
    insert_classifier_cursor(cursors, ledger, "t3", TestCursor{9, {c}, rz::core::test::json(R"({"lease_id":1})")});
    // Only t1 belongs to L1. Its removal also releases b, while c stays with the two holders t2
    // and t3, and the bytes left are 7 + 9 = 16.
    take_lease_classifier_cursors(cursors, ledger, "L1");
    EXPECT_EQ(cursors.size(), 2u);
    EXPECT_EQ(cursors.total(), 16u);
    EXPECT_EQ(ledger.find(2), nullptr);
    EXPECT_EQ(ledger.find(3)->refs, 2u);
    // A label page takes the cursor back with its bytes and its items' now unretained bytes.
    const auto label = take_label_cursor(cursors, ledger, "t2");
    ASSERT_TRUE(label.has_value());
    EXPECT_EQ(label->staged_bytes, 7u);  // item 3 is still held by t3
    const auto last = take_label_cursor(cursors, ledger, "t3");
    // t3 was the last holder of item 3, so its 10 bytes are no longer retained and are added to
    // the cursor's own 9.
    EXPECT_EQ(last->staged_bytes, 9u + 10u);
    EXPECT_EQ(ledger.size(), 0u);
    EXPECT_EQ(cursors.total(), 0u);
    // The cursor was taken just above, so a second take finds nothing and must not release its
    // items again.
    EXPECT_FALSE(take_classifier_cursor(cursors, ledger, "t3").has_value());
}

// The texts are handed out as views into the lease's own strings, so they are valid only while the
// lease lives unchanged.
struct TestLease {
    std::string claimant, generation, snapshot;
    value::Value json;
    std::array<std::string_view, 3> owned_texts() const { return {claimant, generation, snapshot}; }
    const value::Value& value() const { return json; }
};

// A document that is not there is handed out as a null pointer, which the charge counts as 0
// bytes.
struct TestReservation {
    std::uint64_t buffer = 0;
    std::optional<value::Value> first, second;
    std::uint64_t buffer_bytes() const { return buffer; }
    const value::Value* first_document() const { return first ? &*first : nullptr; }
    const value::Value* second_document() const { return second ? &*second : nullptr; }
};

TEST(Leases, LeaseAndReservationCharges) {
    auto leases = make_lease_table<TestLease>();
    EXPECT_EQ(lease_table_growth_bytes(leases), 3u * 160u);
    insert_lease(leases, "lease-1", TestLease{"me", "g1", "s", rz::core::test::json(R"({"a":1})")});
    // The charge is the key's 7 bytes, the three texts (2 + 2 + 1) and 33 for the JSON object with
    // its one-letter key: 45 in all.
    EXPECT_EQ(leases.total(), 7u + 2u + 2u + 1u + 33u);
    // Renewal re-measures in place.
    if (auto u = leases.find_for_update("lease-1")) u->claimant = "someone";
    EXPECT_EQ(leases.total(), 7u + 7u + 2u + 1u + 33u);

    auto reservations = make_reservation_table<TestReservation>();
    insert_reservation(reservations, "token", TestReservation{100, rz::core::test::json(R"(["x"])"), std::nullopt});
    const value::Value doc = rz::core::test::json(R"(["x"])");
    // The table must charge what reservation_entry_bytes computes for the same parts: 5 for the
    // key, 100 for the buffer and 17 for the document, with nothing for the absent second one.
    EXPECT_EQ(reservations.total(), reservation_entry_bytes(5, 100, &doc, nullptr));
    EXPECT_EQ(reservations.total(), 5u + 100u + 17u);
    EXPECT_EQ(reservations.tier(), 3u);
}

// Items are (id, bytes) pairs without a class. The test below shows them charged as IndexCapacity.
struct TestRegistry {
    std::uint64_t bytes = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> items;
    std::uint64_t accounted_bytes() const { return bytes; }
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ledger_items() const { return items; }
};

TEST(Registries, ReinstallingAGenerationReplacesAndReleases) {
    RetainedLedger ledger;
    auto registries = make_registry_table<TestRegistry>();
    retain_registry_entries(registries, ledger, "gen-1", TestRegistry{40, {{1, 5}, {2, 6}}});
    EXPECT_EQ(registries.total(), 5u + 40u);
    EXPECT_EQ(ledger.total(RetainClass::IndexCapacity), 11u);
    // The new registry keeps item 2 and drops item 1. Item 2 must end with one holder, not two,
    // and the 5 bytes of item 1 go.
    retain_registry_entries(registries, ledger, "gen-1", TestRegistry{10, {{2, 6}}});
    EXPECT_EQ(registries.total(), 5u + 10u);
    EXPECT_EQ(ledger.total(RetainClass::IndexCapacity), 6u);
    EXPECT_EQ(ledger.find(2)->refs, 1u);
    // The replacement uses the slot of the old entry, so the tier does not move.
    EXPECT_EQ(registries.tier(), 3u);
}

// ---- Generations, chunks, death events ----

struct TestChunk {
    DeathBinding binding;  // declared first: it queues the death after the rows are gone
    std::uint64_t bytes = 0;
    explicit TestChunk(std::uint64_t b) : bytes(b) {}
    const DeathBinding& death_binding() const { return binding; }
    std::uint64_t accounted_bytes() const { return bytes; }
};
using ChunkPtr = std::shared_ptr<const TestChunk>;

// Members are destroyed in reverse order, so the chunk pointers go before the binding. A chunk
// held by this generation alone therefore queues its death before the generation queues its own.
struct TestGeneration {
    DeathBinding binding;
    std::vector<ChunkPtr> chunks;
    explicit TestGeneration(std::vector<ChunkPtr> c = {}) : chunks(std::move(c)) {}
    const DeathBinding& death_binding() const { return binding; }
};
using GenerationPtr = std::shared_ptr<const TestGeneration>;
using Store = GenerationStore<TestChunk, TestGeneration>;

// Builds the record a generation is retained with. Each chunk listed becomes one item named by its
// payload id, so a chunk listed twice counts as two holders. The slot counts stay 0, and a test
// that needs them sets them afterwards.
GenerationRecord record_of(const TestGeneration& g, std::vector<LedgerItem> others, std::uint64_t accounted) {
    GenerationRecord r{{}, std::move(others), accounted, {}, 0, 0};
    for (const ChunkPtr& c : g.chunks) r.chunks.push_back({payload_id(c.get()), c->bytes, RetainClass::EntryCapacity});
    return r;
}

TEST(Generations, TwoGenerationsShareAChunkAndItsDeathReleasesTheTablesHold) {
    RetainedLedger ledger;
    Store store;
    NamedMutex state("snapshot state");
    auto chunk = std::make_shared<const TestChunk>(1000);
    const std::uint64_t chunk_id = payload_id(chunk.get());
    // The chunk is listed twice to show that the table takes a single hold on it and charges its
    // bytes once.
    std::vector<ChunkPtr> batch = {chunk, chunk};
    // The chunk table's first tier (3 × 32) and the chunk's bytes once.
    EXPECT_EQ(chunk_batch_insert_cost(store, ledger, std::span<const ChunkPtr>(batch)), 3u * 32u + 1000u);
    retain_chunks(store, ledger, std::span<const ChunkPtr>(batch));
    EXPECT_EQ(ledger.find(chunk_id)->refs, 1u);
    // The chunk is already in the table and in the ledger, so asking again for the same batch
    // costs nothing.
    EXPECT_EQ(chunk_batch_insert_cost(store, ledger, std::span<const ChunkPtr>(batch)), 0u);
    auto g1 = std::make_shared<const TestGeneration>(std::vector<ChunkPtr>{chunk});
    auto g2 = std::make_shared<const TestGeneration>(std::vector<ChunkPtr>{chunk});
    retain_generation(store, ledger, g1, record_of(*g1, {{501, 7, RetainClass::IndexCapacity}}, 300));
    retain_generation(store, ledger, g2, record_of(*g2, {{501, 7, RetainClass::IndexCapacity}}, 200));
    // Three holders: the chunk table and the two generations. The chunk's 1000 bytes are still
    // charged once.
    EXPECT_EQ(ledger.find(chunk_id)->refs, 3u);
    EXPECT_EQ(store.generations.total(), 500u);
    EXPECT_EQ(store.generations.size(), 2u);
    // Dropping removes the entry of a generation that is still alive, along with its hold on the
    // chunk and its 300 bytes.
    drop_generation(store, ledger, payload_id(g1.get()));
    EXPECT_EQ(ledger.find(chunk_id)->refs, 2u);
    EXPECT_EQ(store.generations.total(), 200u);
    // g1 dies after being dropped: its event is ignored. g2 dies: its entry goes, then the
    // chunk dies and the chunk table's hold goes too.
    g1.reset();
    g2.reset();
    chunk.reset();
    // The batch holds the last two pointers to the chunk, so the chunk dies here and not at the
    // reset above. The tables do not change until the next drained lock applies the queued deaths.
    batch.clear();
    { const DrainedLock lock(state, store, ledger); }
    EXPECT_EQ(store.deaths->pending(), 0u);
    EXPECT_EQ(store.generations.size(), 0u);
    // The chunk table's own hold is released as well. Without that the ledger would keep the 1000
    // bytes of a chunk that no longer exists.
    EXPECT_EQ(store.chunks.size(), 0u);
    EXPECT_EQ(ledger.size(), 0u);
    EXPECT_EQ(ledger.totals(), (std::array<std::uint64_t, kRetainClasses>{}));
    EXPECT_EQ(store.generations.total(), 0u);
}

// A publication admits what it charges (and its lists' slots besides); its chunks stay
// counted in the chunk table after the generation goes, until they die.
TEST(Generations, PublishingChargesWhatItsCostAdmitsAndTheChunkTableOutlivesTheGeneration) {
    RetainedLedger ledger;
    Store store;
    NamedMutex state("snapshot state");
    auto a = std::make_shared<const TestChunk>(1000);
    auto b = std::make_shared<const TestChunk>(500);
    auto g = std::make_shared<const TestGeneration>(std::vector<ChunkPtr>{a, b});
    GenerationRecord record = record_of(*g, {{501, 7, RetainClass::IndexCapacity}}, 300);
    // These slots belong to the record's lists and are charged as 3 × 24 + 1 × 16 = 88.
    record.item_slots = 3;
    record.pair_slots = 1;
    std::vector<ChunkPtr> batch = {a, b, a};
    // Chunk table 3 × 32, the chunks once, the other item, ledger 3 × 24, generation table
    // 3 × 112, its own bytes and its lists (3 × 24 + 16).
    const std::uint64_t cost = generation_table_cost(store, ledger, *g, record, std::span<const ChunkPtr>(batch));
    // Chunk a is listed twice but its 1000 bytes count once. Two chunks and one other item just
    // fit the ledger's first tier of 3, and the whole comes to 2399.
    EXPECT_EQ(cost, 96u + 1500u + 7u + 72u + 336u + 300u + 88u);
    publish_generation(store, ledger, g, record, std::span<const ChunkPtr>(batch));
    // Adds up what the tables and the ledger charge after a publication. The lists' 88 bytes are
    // in none of these figures, so they are subtracted from the cost below.
    const auto charged = [&] {
        return ledger.total(RetainClass::EntryCapacity) + ledger.total(RetainClass::IndexCapacity) +
               ledger.slot_charge() + store.chunks.slot_charge() + store.generations.slot_charge() +
               store.generations.total();
    };
    EXPECT_EQ(charged(), cost - 88u);
    EXPECT_EQ(ledger.find(payload_id(a.get()))->refs, 2u);
    // With chunks, items and slots all in place, publishing the same record again would cost only
    // its own bytes and its lists: 300 + 88.
    EXPECT_EQ(generation_table_cost(store, ledger, *g, record, std::span<const ChunkPtr>(batch)), 300u + 88u);

    g.reset();
    { const DrainedLock lock(state, store, ledger); }
    EXPECT_EQ(store.generations.size(), 0u);
    // The dead generation gave back its holds and the other item, but both chunks live on and the
    // chunk table still holds them: 1000 + 500.
    EXPECT_EQ(ledger.total(RetainClass::EntryCapacity), 1500u);
    EXPECT_EQ(ledger.total(RetainClass::IndexCapacity), 0u);
    EXPECT_EQ(ledger.find(payload_id(a.get()))->refs, 1u);
    a.reset();
    b.reset();
    batch.clear();
    { const DrainedLock lock(state, store, ledger); }
    EXPECT_EQ(store.chunks.size(), 0u);
    EXPECT_EQ(ledger.size(), 0u);
    EXPECT_EQ(ledger.totals(), (std::array<std::uint64_t, kRetainClasses>{}));
}

TEST(Generations, ReRetainingKeepsCommonItemsAndBrokenEventsAreInvariants) {
    RetainedLedger ledger;
    Store store;
    auto g = std::make_shared<const TestGeneration>();
    retain_generation(store, ledger, g,
                      record_of(*g, {{1, 10, RetainClass::IndexCapacity}, {2, 20, RetainClass::IndexCapacity}}, 50));
    // Retaining the same generation again replaces its record: item 1 is released, item 2 keeps
    // one holder and item 3 is added, so 20 + 30 = 50 bytes stay.
    retain_generation(store, ledger, g,
                      record_of(*g, {{2, 20, RetainClass::IndexCapacity}, {3, 30, RetainClass::IndexCapacity}}, 70));
    EXPECT_EQ(ledger.find(1), nullptr);
    EXPECT_EQ(ledger.find(2)->refs, 1u);
    EXPECT_EQ(ledger.total(RetainClass::IndexCapacity), 50u);
    EXPECT_EQ(store.generations.total(), 70u);
    // An event for a living generation or living rows is a broken invariant.
    store.deaths->push({DeathKind::Generation, payload_id(g.get())});
    expect_invariant([&] { apply_death_events(store, ledger); }, "generation death event for a live snapshot");
    auto chunk = std::make_shared<const TestChunk>(5);
    const std::vector<ChunkPtr> one = {chunk};
    retain_chunks(store, ledger, std::span<const ChunkPtr>(one));
    store.deaths->push({DeathKind::Chunk, payload_id(chunk.get())});
    // The chunk's message must appear here and not the generation's again, so the failed event
    // before it has already left the queue.
    expect_invariant([&] { apply_death_events(store, ledger); }, "chunk death event for live rows");
    // A chunk bound to another owner's store.
    Store other;
    // A chunk is bound to the first store that retains it and queues its death there. A second
    // store would never hear of that death, so it refuses the chunk.
    expect_invariant([&] { retain_chunks(other, ledger, std::span<const ChunkPtr>(one)); }, "one snapshot, one store");
    // Unknown ids are ignored.
    store.deaths->push({DeathKind::Chunk, 12345});
    apply_death_events(store, ledger);
    // Once the owner's queue has gone, a death queues nothing and breaks nothing.
    Store brief;
    auto lonely = std::make_shared<const TestChunk>(1);
    const std::vector<ChunkPtr> lone = {lonely};
    RetainedLedger scratch;
    retain_chunks(brief, scratch, std::span<const ChunkPtr>(lone));
    brief.deaths.reset();
    // The vector `lone` still holds the chunk, so this reset does not kill it. The chunk dies when
    // the test's locals are destroyed, after the queue it was bound to has gone.
    lonely.reset();
}

TEST(NamedLocks, AFailureUnderALockPoisonsItsMutex) {
    NamedMutex m("prepared graph");
    { const auto lock = m.lock(); }
    EXPECT_FALSE(m.poisoned());
    try {
        // The lock is released by the unwinding exception, and that is what poisons the mutex. The
        // lock above, released in the normal way, leaves it usable.
        const auto lock = m.lock();
        throw std::runtime_error("internal failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.poisoned());
    // A poisoned mutex refuses each later lock with an invariant failure that names it, so nobody
    // works on state left half changed.
    expect_invariant([&] { const auto lock = m.lock(); }, "prepared graph");
    // A drain that breaks an invariant poisons the state lock it took.
    NamedMutex state("snapshot state");
    RetainedLedger ledger;
    Store store;
    auto g = std::make_shared<const TestGeneration>();
    retain_generation(store, ledger, g, record_of(*g, {}, 1));
    store.deaths->push({DeathKind::Generation, payload_id(g.get())});
    // The mutex is taken before the queue is drained, so the failure is raised while it is held
    // and poisons it.
    expect_invariant([&] { const DrainedLock lock(state, store, ledger); }, "generation death event for a live snapshot");
    // Now the mutex's own name comes up instead of the event's message: the lock is refused before
    // any drain begins.
    expect_invariant([&] { const DrainedLock lock(state, store, ledger); }, "snapshot state");
}

// Random acquisitions, publications, drops and deaths, each step under the drained state
// lock: each publication charges exactly what its cost admits, afterwards no table holds a
// dead chunk or generation, the ledger's totals are the sums of what the tables reference,
// and nothing is charged once all is gone.
TEST(Generations, RandomSequencesApplyDeathsOnEveryLockAndBalance) {
    std::mt19937_64 rng(777);
    for (int round = 0; round < 20; ++round) {
        RetainedLedger ledger;
        Store store;
        NamedMutex state("snapshot state");
        std::vector<ChunkPtr> chunks;
        std::vector<GenerationPtr> generations;
        for (int step = 0; step < 400; ++step) {
            // Steps 0 to 4 let go of a chunk or a generation, 5 and 6 retain chunks, 7 and 8
            // publish a generation, and 9 drops one. Where the list needed is empty, the step only
            // takes the lock and checks.
            const unsigned op = rng() % 10;
            if (op < 3 && !chunks.empty()) {
                // Letting go may destroy the chunk and queue its death at once. It happens before
                // the lock is taken, so the drain below must pick it up.
                chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(rng() % chunks.size()));  // outside the lock
            } else if (op < 5 && !generations.empty()) {
                generations.erase(generations.begin() + static_cast<std::ptrdiff_t>(rng() % generations.size()));
            }
            // The lock is held to the end of the step, so the checks below look at tables from
            // which the queued deaths have been removed.
            const DrainedLock lock(state, store, ledger);
            ASSERT_EQ(store.deaths->pending(), 0u);
            if (op >= 5 && op < 7) {
                std::vector<ChunkPtr> batch;
                for (std::uint64_t n = rng() % 4; n > 0; --n) {
                    // About half of the batch is drawn from living chunks, so it mixes held,
                    // repeated and new ones. New chunks also go into `chunks`, which keeps them
                    // alive after the batch is gone.
                    if (!chunks.empty() && rng() % 2) batch.push_back(chunks[rng() % chunks.size()]);
                    else batch.push_back(chunks.emplace_back(std::make_shared<const TestChunk>(rng() % 5000)));
                }
                retain_chunks(store, ledger, std::span<const ChunkPtr>(batch));
            } else if (op >= 7 && op < 9 && !chunks.empty()) {
                std::vector<ChunkPtr> referenced;
                // The same chunk may be drawn more than once, and then the generation holds it
                // once for each listing.
                for (std::uint64_t n = 1 + rng() % 3; n > 0; --n) referenced.push_back(chunks[rng() % chunks.size()]);
                std::vector<LedgerItem> others;
                for (std::uint64_t n = rng() % 3; n > 0; --n)
                    others.push_back({100'000 + rng() % 20, 64, RetainClass::IndexCapacity});
                auto shared = std::make_shared<const TestGeneration>(referenced);
                const GenerationRecord record = record_of(*shared, others, rng() % 900);
                const std::span<const ChunkPtr> batch(referenced);
                // What the publication charges is what its cost admits.
                const auto charged = [&] {
                    std::uint64_t sum = ledger.slot_charge() + store.chunks.slot_charge() +
                                        store.generations.slot_charge() + store.generations.total();
                    for (std::uint64_t total : ledger.totals()) sum += total;
                    return sum;
                };
                // Cost and charges are read before the publication, as both change with it.
                // record_of leaves the slot counts at 0, so here the charge equals the cost with
                // nothing to subtract.
                const std::uint64_t cost = generation_table_cost(store, ledger, *shared, record, batch);
                const std::uint64_t before = charged();
                publish_generation(store, ledger, shared, record, batch);
                ASSERT_EQ(charged() - before, cost);
                generations.push_back(shared);
            } else if (op == 9 && !generations.empty()) {
                // A dropped generation stays in the vector, so it can be drawn again. Dropping one
                // without an entry must then do nothing.
                drop_generation(store, ledger, payload_id(generations[rng() % generations.size()].get()));
            }
            // What the tables reference, recounted.
            std::map<std::uint64_t, std::pair<std::uint64_t, std::uint32_t>> refs;  // id -> bytes, holders
            std::array<std::uint64_t, kRetainClasses> sums{};
            store.chunks.for_each([&](const std::uint64_t& id, const std::weak_ptr<const TestChunk>& w) {
                ASSERT_FALSE(w.expired()) << "a dead chunk outlived a lock";
                // The chunk table counts as one holder for each of its chunks.
                refs[id].first = w.lock()->bytes;
                ++refs[id].second;
            });
            std::uint64_t generation_total = 0;
            store.generations.for_each([&](const std::uint64_t&, const GenerationEntry<TestGeneration>& e) {
                ASSERT_FALSE(e.generation.expired()) << "a dead generation outlived a lock";
                generation_total += e.record.accounted_bytes;
                for (const auto& list : {e.record.chunks, e.record.others})
                    for (const LedgerItem& item : list) {
                        refs[item.id].first = item.bytes;
                        // Each listing in a record is one holder, so a chunk listed twice by a
                        // generation counts twice, just as it was retained.
                        ++refs[item.id].second;
                    }
            });
            for (const auto& [id, held] : refs) {
                ASSERT_NE(ledger.find(id), nullptr);
                ASSERT_EQ(ledger.find(id)->refs, held.second);
                // Bytes are added once for each id, whatever its holders. They come from the
                // recount and only the class is read from the ledger, so a wrong charge there
                // cannot hide.
                sums[static_cast<std::size_t>(ledger.find(id)->retain_class)] += held.first;
            }
            // Equal sizes rule out ledger entries that no table references, which the loop above
            // would not notice.
            ASSERT_EQ(ledger.size(), refs.size());
            ASSERT_EQ(ledger.totals(), sums);
            ASSERT_EQ(store.generations.total(), generation_total);
        }
        chunks.clear();
        // Chunks that only a generation still held die here with it, so one more drained lock is
        // enough to empty all the tables.
        generations.clear();
        { const DrainedLock lock(state, store, ledger); }
        EXPECT_EQ(store.chunks.size(), 0u);
        EXPECT_EQ(store.generations.size(), 0u);
        EXPECT_EQ(store.generations.total(), 0u);
        EXPECT_EQ(ledger.size(), 0u);
        EXPECT_EQ(ledger.totals(), (std::array<std::uint64_t, kRetainClasses>{}));
    }
}

// The ids and the count decide whether one record covers another, the last use gives the deadline,
// and the items are what the ledger holds while the record is indexed.
struct TestRecord {
    std::vector<std::uint64_t> id_list;
    std::uint64_t n = 0;
    std::uint64_t last_use = 0;
    std::vector<LedgerItem> items;
    std::span<const std::uint64_t> ids() const { return id_list; }
    std::uint64_t count() const { return n; }
    std::uint64_t last_use_unix_ms() const { return last_use; }
    std::vector<LedgerItem> ledger_items() const { return items; }
};

TEST(ClassificationRecords, CoverReplaceAndExpire) {
    RetainedLedger ledger;
    auto index = make_classification_records<TestRecord>();
    const LineageKey key{{1, 2, 3}, "lineage"};
    const LineageKeyView view{key.words, key.text};
    auto a = std::make_shared<const TestRecord>(TestRecord{{1, 2, 3}, 5, 100, {{10, 64, RetainClass::IndexCapacity}, {11, 80, RetainClass::IndexCapacity}}});
    // True means that the record should be indexed. Nothing is held under the key yet, so nothing
    // can cover it.
    EXPECT_TRUE(find_expiry_key(index, view, *a));
    index_classification_deadline(index, ledger, key, a);
    index.keys().pledge(view, 9);
    EXPECT_EQ(index.keys().total(), 7u + 9u);
    // Covered: ids begin with the new ids and the held count is greater.
    EXPECT_FALSE(find_expiry_key(index, view, TestRecord{{1, 2}, 4, 0, {}}));
    // An equal count is not greater, so the new record is taken.
    EXPECT_TRUE(find_expiry_key(index, view, TestRecord{{1, 2}, 5, 0, {}}));
    // The ids 1, 9 do not begin the held list, so the record is taken although its count is lower.
    EXPECT_TRUE(find_expiry_key(index, view, TestRecord{{1, 9}, 1, 0, {}}));
    auto b = std::make_shared<const TestRecord>(TestRecord{{1, 2, 3, 4}, 6, 200, {{12, 64, RetainClass::IndexCapacity}, {11, 80, RetainClass::IndexCapacity}}});
    // Record b replaces a: item 10 is released, item 11 keeps one holder and item 12 comes in, so
    // 64 + 80 = 144 bytes are held.
    index_classification_deadline(index, ledger, key, b);
    EXPECT_EQ(index.keys().total(), 7u);  // the pledge left with the old record
    EXPECT_EQ(ledger.find(10), nullptr);
    EXPECT_EQ(ledger.find(11)->refs, 1u);
    EXPECT_EQ(ledger.total(RetainClass::IndexCapacity), 144u);
    // One millisecond before b's deadline nothing may go. The heap item left by a, from last use
    // 100, is due by now, but it must not expire the record that replaced it.
    expire_classification_records(index, ledger, 200 + kIdleExpiryMs - 1);
    EXPECT_EQ(index.keys().size(), 1u);
    // A record is due exactly at its deadline. Its expiry also releases its items, which leaves
    // the ledger empty.
    expire_classification_records(index, ledger, 200 + kIdleExpiryMs);
    EXPECT_EQ(index.keys().size(), 0u);
    EXPECT_EQ(index.keys().total(), 0u);
    EXPECT_EQ(ledger.size(), 0u);
}

}  // namespace
