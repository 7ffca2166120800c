// Cost per operation of the retained ledger, a ledgered table and an expiry index, beside
// std::unordered_map doing the same inserts and erases. Needs no corpus; prints figures
// and asserts nothing.
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/ledger/charges.hpp"
#include "core/ledger/expiry.hpp"
#include "core/ledger/ledger.hpp"
#include "core/ledger/table.hpp"

using namespace rz::core::ledger;
using rz::bench::Clock;
using rz::bench::seconds_since;

namespace {

constexpr std::uint64_t kIds = 200'000;

struct Bytes {
    std::uint64_t operator()(std::uint64_t v) const { return v; }
};
struct LastUse {
    std::uint64_t operator()(std::uint64_t v) const { return v; }
};

// Nanoseconds an operation of one retain and one release per id, twice over (the second
// retain of each id adds a holder).
double ledger_ns(const std::vector<std::uint64_t>& ids) {
    RetainedLedger ledger;
    const auto start = Clock::now();
    reserve_ledger_entries(ledger, ids.size());
    for (std::uint64_t id : ids) retain_ledger_entry(ledger, {id, 648, RetainClass::EntryCapacity});
    for (std::uint64_t id : ids) retain_ledger_entry(ledger, {id, 648, RetainClass::EntryCapacity});
    for (std::uint64_t id : ids) release_ledger_entry(ledger, id);
    for (std::uint64_t id : ids) release_ledger_entry(ledger, id);
    return seconds_since(start) * 1e9 / (4.0 * ids.size());
}

double map_ns(const std::vector<std::uint64_t>& ids) {
    std::unordered_map<std::uint64_t, std::uint64_t> map;
    const auto start = Clock::now();
    map.reserve(ids.size());
    for (std::uint64_t id : ids) ++map[id];
    for (std::uint64_t id : ids) ++map[id];
    for (std::uint64_t id : ids)
        if (--map[id] == 0) map.erase(id);
    for (std::uint64_t id : ids)
        if (--map[id] == 0) map.erase(id);
    return seconds_since(start) * 1e9 / (4.0 * ids.size());
}

// Insert (with its cost asked first) and take of text keys, grown one key at a time.
double table_ns(const std::vector<std::string>& keys) {
    LedgeredTable<std::string, std::uint64_t, Bytes> table(kLocationCursorTableSlotBytes);
    std::uint64_t cost = 0;
    const auto start = Clock::now();
    for (const std::string& key : keys) {
        cost += table.insert_cost(key);
        table.insert(key, 100);
    }
    for (const std::string& key : keys) table.take(key);
    const double ns = seconds_since(start) * 1e9 / (2.0 * keys.size());
    return cost > 0 ? ns : 0;
}

// Indexing each key with a last use, re-indexing half of them, then one sweep of all.
double expiry_ns(const std::vector<std::string>& keys) {
    auto index = make_classification_index<std::uint64_t, LastUse>();
    std::uint64_t expired = 0;
    const auto start = Clock::now();
    std::uint64_t t = 0;
    for (const std::string& key : keys) index.index(LineageKey{{1, 2, 3}, key}, t++);
    for (std::size_t i = 0; i < keys.size(); i += 2) index.index(LineageKey{{1, 2, 3}, keys[i]}, t++);
    index.take_due(rz::core::support::kU64Max - 1, [&](LineageKey, std::uint64_t) { ++expired; });
    const double ops = static_cast<double>(keys.size() + keys.size() / 2 + expired);
    return seconds_since(start) * 1e9 / ops;
}

}  // namespace

int main() {
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> ids(kIds);
    for (std::uint64_t& id : ids) id = rng() & ~std::uint64_t{15};  // addresses
    std::vector<std::string> keys(kIds);
    for (std::string& key : keys) key = std::to_string(rng()) + std::to_string(rng());

    const double map = map_ns(ids);
    rz::bench::emit("ledger.retain_release", ledger_ns(ids), "ns/op", "std::unordered_map", map);
    rz::bench::emit("ledger.table_insert_take", table_ns(keys), "ns/op");
    rz::bench::emit("ledger.expiry_index_sweep", expiry_ns(keys), "ns/op");
    return 0;
}
