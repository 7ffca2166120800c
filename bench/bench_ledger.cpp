// Cost per operation of the retained ledger, a ledgered table and an expiry index, beside
// std::unordered_map doing the same inserts and erases; and, for a generated set of 1,000
// sources, the prepared-facts cache (cold inserts, warm hits), retaining a graph over all
// of them, and the maintenance pass (nothing due, then everything due). Needs no corpus;
// prints figures and asserts nothing.
#include <array>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/bench_report.hpp"
#include "core/snapshot/ledger/charges.hpp"
#include "core/snapshot/ledger/expiry.hpp"
#include "core/snapshot/ledger/holdings.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/maintenance.hpp"
#include "core/snapshot/ledger/retention.hpp"
#include "core/snapshot/ledger/sources.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/snapshot/prepared/disk_cache.hpp"
#include "core/snapshot/prepared/facts_cache.hpp"
#include "core/snapshot/prepared/key.hpp"

using namespace rz::core::ledger;
using rz::bench::Clock;
using rz::bench::seconds_since;

namespace {

// Times the ledger structures on synthetic data and prints one figure per measurement. main builds
// random ids and text keys, passes them to the per-operation helpers, then runs the source and
// disk measurements, each of which returns a struct of figures for main to print. The small
// structs supply the sizes, times and accounting that the ledger templates ask of their element
// types. Within source_figures the stages build on each other: the facts made first feed the
// cache, then the graph, and the graphs left behind are swept with the other tables by the last
// pass.
constexpr std::uint64_t kIds = 200'000;

struct Bytes {
    // The value is its own size, so the 100 that table_ns inserts is priced as 100 bytes.
    std::uint64_t operator()(std::uint64_t v) const { return v; }
};
struct LastUse {
    // The indexed number is itself the last-use time, which lets expiry_ns set ages with a plain
    // counter.
    std::uint64_t operator()(std::uint64_t v) const { return v; }
};

// Nanoseconds an operation of one retain and one release per id, twice over (the second
// retain of each id adds a holder).
double ledger_ns(const std::vector<std::uint64_t>& ids) {
    RetainedLedger ledger;
    const auto start = Clock::now();
    // Reserving happens inside the timed span, as it does in map_ns, so both sides pay for their
    // initial allocation.
    reserve_ledger_entries(ledger, ids.size());
    for (std::uint64_t id : ids) retain_ledger_entry(ledger, {id, 648, RetainClass::EntryCapacity});
    for (std::uint64_t id : ids) retain_ledger_entry(ledger, {id, 648, RetainClass::EntryCapacity});
    for (std::uint64_t id : ids) release_ledger_entry(ledger, id);
    for (std::uint64_t id : ids) release_ledger_entry(ledger, id);
    // Four passes over the ids make the divisor: 200,000 ids give 800,000 operations.
    return seconds_since(start) * 1e9 / (4.0 * ids.size());
}

// Imitates holder counting with a plain map, so its figure can stand beside ledger_ns: each id's
// count goes 1, 2, 1, 0 over the four passes, and the entry is erased at 0.
double map_ns(const std::vector<std::uint64_t>& ids) {
    std::unordered_map<std::uint64_t, std::uint64_t> map;
    const auto start = Clock::now();
    map.reserve(ids.size());
    for (std::uint64_t id : ids) ++map[id];
    for (std::uint64_t id : ids) ++map[id];
    // For an id that occurs once this pass only lowers the count from 2 to 1; the erase happens in
    // the next pass. Increments and decrements match even for repeated ids, so the unsigned count
    // cannot wrap.
    for (std::uint64_t id : ids)
        if (--map[id] == 0) map.erase(id);
    for (std::uint64_t id : ids)
        if (--map[id] == 0) map.erase(id);
    return seconds_since(start) * 1e9 / (4.0 * ids.size());
}

// A slot the size of a location cursor's, the largest text-keyed table the owner keeps.
constexpr std::uint64_t kBenchSlotBytes = 464;

// Insert (with its cost asked first) and take of text keys, grown one key at a time.
double table_ns(const std::vector<std::string>& keys) {
    LedgeredTable<std::string, std::uint64_t, Bytes> table(kBenchSlotBytes);
    std::uint64_t cost = 0;
    const auto start = Clock::now();
    for (const std::string& key : keys) {
        // Asking the cost and inserting are counted together as one operation, and the take below
        // as the other, hence the divisor of 2.0 per key.
        cost += table.insert_cost(key);
        table.insert(key, 100);
    }
    for (const std::string& key : keys) table.take(key);
    const double ns = seconds_since(start) * 1e9 / (2.0 * keys.size());
    // Reading the sum gives the insert_cost results a use, so those calls are not dead work. A
    // total of zero reports 0 instead of a time.
    return cost > 0 ? ns : 0;
}

// Indexing each key with a last use, re-indexing half of them, then one sweep of all.
double expiry_ns(const std::vector<std::string>& keys) {
    auto index = make_classification_index<std::uint64_t, LastUse>();
    std::uint64_t expired = 0;
    const auto start = Clock::now();
    std::uint64_t t = 0;
    // All keys share the same {1, 2, 3} part and differ only in their text. The counter gives key
    // i the last use i.
    for (const std::string& key : keys) index.index(LineageKey{{1, 2, 3}, key}, t++);
    // Even positions get a newer time than any first indexing: with 200,000 keys, key 0 moves from
    // 0 to 200,000 and key 2 from 2 to 200,001.
    for (std::size_t i = 0; i < keys.size(); i += 2) index.index(LineageKey{{1, 2, 3}, keys[i]}, t++);
    index.take_due(rz::core::support::kU64Max - 1, [&](LineageKey, std::uint64_t) { ++expired; });
    // The sweep contributes the number of callbacks received, not an assumed count. If each key is
    // reported once, the total is 200,000 + 100,000 + 200,000 = 500,000.
    const double ops = static_cast<double>(keys.size() + keys.size() / 2 + expired);
    return seconds_since(start) * 1e9 / ops;
}

// ---- 1,000 sources ----

constexpr std::uint64_t kSources = 1'000;
namespace sps = rz::core::snapshot_prepared;

// Builds the identity from the index alone, so the same i names the same source in the cold, warm
// and disk measurements, while different indexes differ in both inode and size.
sps::SourceIdentity source(std::uint64_t i) {
    sps::SourceIdentity id;
    id.device = 1;
    id.inode = 1000 + i;
    id.size = 4096 + i;
    return id;
}

// Makes an admission callback that accepts whatever amount it is given, so the timings never
// include a refusal by the caller.
auto admit_all() {
    return [](std::uint64_t) -> rz::core::status::Result<rz::core::support::Unit> {
        return rz::core::support::Unit{};
    };
}

// Stand-alone graph type for the prepared graph table. Its size follows the item count: the 1,002
// items used below account for 56 * 1,002 = 56,112 bytes.
struct Graph {
    std::vector<LedgerItem> items;
    std::uint64_t deadline = 0;
    PreparedGraphItems ledger_parts() const { return {{}, std::nullopt, items}; }
    std::uint64_t accounted_bytes() const { return 56 * items.size(); }
    std::uint64_t deadline_unix_ms() const { return deadline; }
};

struct Load {
    // Mutable because pending_accounting() is const yet hands out a reference through which the
    // accounting can be changed.
    mutable PendingLoadAccounting acct;
    std::uint64_t deadline_unix_ms = 0;
    PendingLoadAccounting& pending_accounting() const { return acct; }
    std::array<std::uint64_t, 3> further_bytes() const { return {64, 0, 0}; }
};
struct Snap {
    std::uint64_t raw = 0;
    std::uint64_t raw_codex_bytes() const { return raw; }
};
struct Timed {
    std::uint64_t expires_unix_ms = 0;
    std::uint64_t deadline_unix_ms = 0;
};
struct TimedBytes {
    std::uint64_t operator()(const Timed&) const { return 96; }
};

// Bundles the tables that one maintenance pass works over. The pass receives the whole object and
// reaches its members by name, so renaming a member can break that call.
struct SweptState {
    RetainedLedger ledger;
    SourceTables<Load, Snap> sources;
    PreparedGraphTable<Graph> prepared_graphs = make_prepared_graph_table<Graph>();
    LedgeredTable<std::string, Timed, TimedBytes> leases{kLeaseTableSlotBytes};
    HandleTombstones handle_tombstones = make_handle_tombstones();
};

// Entries of the prepared-facts disk cache for 1,000 sources: stored once, then loaded
// (what a warm start from disk entries reads). Microseconds per entry; zeros when the cache
// cannot be opened here.
struct DiskFigures {
    double store_us = 0;
    double load_us = 0;
};

// Approves every charge, so a store in disk_figures is not turned down by its budget callbacks.
struct AcceptAll final : rz::core::snapshot_prepared::EntryCharges {
    bool charge_payload(std::uint64_t) override { return true; }
    bool admit_index_growth(std::uint64_t) override { return true; }
};

DiskFigures disk_figures() {
    namespace pc = rz::core::snapshot_prepared;
    DiskFigures out;
    // mkdtemp overwrites the X characters in place, so this has to be a writable array rather than
    // a pointer to a literal.
    char dir_template[] = "/tmp/rz-bench-ledger-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return out;
    const std::string dir = dir_template;
    ::setenv("TMPDIR", dir.c_str(), 1);
    {
        pc::DiskCacheConfig config;
        config.epoch = std::string(64, 'b');
        config.compatibility = pc::CompatibilityInputs{std::string(64, 'e'), std::nullopt, 1 << 30, 1 << 26};
        config.memory_capacity = 1u << 30;
        auto cache = pc::open_prepared_disk_cache(config);
        if (cache.ok()) {
            const rz::core::value::Value classifier = rz::core::value::Value::string("native");
            std::vector<pc::PreparedFactsKey> keys;
            for (std::uint64_t i = 0; i < kSources; ++i) {
                auto key = pc::prepared_facts_key(source(i), "generation", "request", nullptr, classifier);
                // Only keys that were built are kept, which is why the store time is divided by
                // keys.size() and not by kSources.
                if (key.ok()) keys.push_back(*key);
            }
            rz::core::snapshot_records::PreparedFacts facts;
            facts.inputs = rz::core::value::Value::object({});
            facts.override_events = std::vector<rz::core::snapshot_records::OverrideEvent>{};
            // Pricing comes after the fields are filled because it takes the facts as they stand,
            // and its result replaces them. The same priced facts are then stored under each key.
            facts = *rz::core::snapshot_records::price_prepared_facts(facts);
            AcceptAll charges;
            auto start = Clock::now();
            for (const auto& key : keys) (void)(*cache)->store(key, facts, charges);
            out.store_us = seconds_since(start) * 1e6 / static_cast<double>(keys.size());
            pc::ReadCounters counters;
            std::uint64_t hits = 0;
            start = Clock::now();
            for (const auto& key : keys) {
                auto loaded = (*cache)->load(key, counters);
                // Adds 1 only for a load that succeeded and was a hit. The load time is divided by
                // this count, and a count of zero gives 0 rather than a division by zero.
                hits += loaded.ok() && loaded->outcome == pc::LoadOutcome::hit;
            }
            out.load_us = hits ? seconds_since(start) * 1e6 / static_cast<double>(hits) : 0;
        }
    }
    // The cache object went out of scope with the block above, before its directory is removed.
    // The error_code overload keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return out;
}

struct SourceFigures {
    double cache_cold_ns = 0;
    double cache_warm_ns = 0;
    double graph_retain_us = 0;
    double pass_idle_us = 0;
    double sweep_ns = 0;
};

SourceFigures source_figures() {
    SourceFigures out;
    sps::PreparedFactsCache cache;
    RetainedLedger ledger;
    const rz::core::value::Value authority = rz::core::value::Value::null();
    const rz::core::value::Value classifier = rz::core::value::Value::string("native");
    const sps::FactsScope scope{"generation", "request", authority, classifier};
    std::vector<sps::SharedFacts> facts;
    for (std::uint64_t i = 0; i < kSources; ++i) {
        rz::core::snapshot_records::PreparedFacts f;
        f.accounted = 2048;
        // This vector keeps its own owner of each facts object, since the graph built later
        // derives its ledger items from the same objects.
        facts.push_back(std::make_shared<const rz::core::snapshot_records::PreparedFacts>(std::move(f)));
    }
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < kSources; ++i) {
        // The caller's hold of what the cache returns is one more ledger holder, given back at once.
        auto r = sps::cache_prepared_facts(cache, ledger, source(i), facts[i], scope, ~std::uint64_t{0}, i, {},
                                           admit_all(), [&ledger](sps::SharedFacts f) {
                                               retain_ledger_entry(ledger, sps::facts_ledger_item(f));
                                               return f;
                                           });
        if (r.ok()) release_ledger_entry(ledger, sps::facts_ledger_item(*r).id);
    }
    out.cache_cold_ns = seconds_since(start) * 1e9 / kSources;
    start = Clock::now();
    std::uint64_t hits = 0;
    // Ten rounds make up to 10,000 touches. The last argument runs from 1,000 to 1,999, above the
    // 0 to 999 passed during the inserts.
    for (int round = 0; round < 10; ++round)
        for (std::uint64_t i = 0; i < kSources; ++i)
            hits += sps::touch_cached_facts(cache, source(i), scope, kSources + i) != nullptr;
    out.cache_warm_ns = hits ? seconds_since(start) * 1e9 / static_cast<double>(hits) : 0;

    // A graph over all sources' facts, retained and replaced under one id.
    SweptState s;
    Graph g;
    // With 1,000 sources these two items are 96,016 and 112,016 bytes. Every copy of the graph
    // carries the same item ids, so later retains meet ids the ledger already knows.
    g.items.push_back({1, 16 + 96 * kSources, RetainClass::Slices});
    g.items.push_back({2, 16 + 112 * kSources, RetainClass::Slices});
    for (const auto& f : facts) g.items.push_back(sps::facts_ledger_item(f));
    const CountLimit limit{256, 16, false};
    start = Clock::now();
    constexpr int kGraphs = 100;
    for (int i = 0; i < kGraphs; ++i) {
        // The copy is made inside the timed span, so the figure includes duplicating the item
        // vector. The ids cycle through eight names: the first 8 rounds use new ones and the other
        // 92 reuse them.
        Graph copy = g;
        copy.deadline = 5'000;
        (void)retain_prepared_graph_entry(s.prepared_graphs, s.ledger, "graph-" + std::to_string(i % 8),
                                          std::move(copy), limit, {}, admit_all());
    }
    out.graph_retain_us = seconds_since(start) * 1e6 / kGraphs;

    // The pass over 1,000 sources' loads, snapshots and raw caches and 1,000 leases.
    for (std::uint64_t i = 0; i < kSources; ++i) {
        // Uses the same device and inode numbers as source(i).
        const SourceKey key{1, 1000 + i, 0};
        auto load = std::make_shared<Load>();
        load->deadline_unix_ms = 5'000;
        insert_pending_load(s.sources, key, load);
        s.sources.warmed.index(key, WarmedSource<std::shared_ptr<Load>>{load, 1'000});
        insert_source_snapshot(s.sources, key, std::make_shared<const Snap>(Snap{1024}));
        touch_codex_cache_recency(s.sources, key, 1'000);
        s.leases.insert("lease-" + std::to_string(i), Timed{5'000, 9'000});
    }
    constexpr int kPasses = 100;
    start = Clock::now();
    // The repeated passes measure an unchanged state: time 2,000 lies before the 5,000 deadlines
    // and only 1,000 ms after the recorded uses.
    for (int i = 0; i < kPasses; ++i) maintain_retained_ledger(s, 2'000);
    out.pass_idle_us = seconds_since(start) * 1e6 / kPasses;
    // Counted before the sweep, which empties the tables. The 4 covers load, warmed entry,
    // snapshot and recency per source; with 1,000 leases and 8 graphs the total is 5,008.
    const std::uint64_t entries = s.leases.size() + 4 * kSources + s.prepared_graphs.size();
    start = Clock::now();
    // This time is past every deadline set above and about 2.8 hours after the recorded uses at
    // 1,000.
    maintain_retained_ledger(s, 10'000'000);
    out.sweep_ns = seconds_since(start) * 1e9 / static_cast<double>(entries);
    return out;
}

}  // namespace

int main() {
    // The fixed seed gives the same ids on every run, so figures from different runs compare the
    // same work.
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> ids(kIds);
    // Clearing the low four bits makes each id a multiple of 16, for example 0x1237 becomes
    // 0x1230.
    for (std::uint64_t& id : ids) id = rng() & ~std::uint64_t{15};  // addresses
    std::vector<std::string> keys(kIds);
    // Two joined 64-bit numbers give keys of up to 40 digits, typically too long for a string's
    // inline buffer.
    for (std::string& key : keys) key = std::to_string(rng()) + std::to_string(rng());

    const double map = map_ns(ids);
    rz::bench::emit("ledger.retain_release", ledger_ns(ids), "ns/op", "std::unordered_map", map);
    rz::bench::emit("ledger.table_insert_take", table_ns(keys), "ns/op");
    rz::bench::emit("ledger.expiry_index_sweep", expiry_ns(keys), "ns/op");
    const SourceFigures sources = source_figures();
    rz::bench::emit("ledger.sources_1000.facts_cache_insert", sources.cache_cold_ns, "ns/op");
    rz::bench::emit("ledger.sources_1000.facts_cache_hit", sources.cache_warm_ns, "ns/op");
    rz::bench::emit("ledger.sources_1000.retain_graph", sources.graph_retain_us, "us/op");
    rz::bench::emit("ledger.sources_1000.maintenance_idle", sources.pass_idle_us, "us/pass");
    rz::bench::emit("ledger.sources_1000.maintenance_sweep", sources.sweep_ns, "ns/entry");
    // Runs last because disk_figures leaves TMPDIR set to a directory it has removed; work added
    // after it would inherit that setting.
    const DiskFigures disk = disk_figures();
    rz::bench::emit("ledger.sources_1000.disk_entry_store", disk.store_us, "us/op");
    rz::bench::emit("ledger.sources_1000.disk_entry_load", disk.load_us, "us/op");
    return 0;
}
