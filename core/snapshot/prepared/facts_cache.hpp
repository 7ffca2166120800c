// The in-memory cache of per-source prepared facts, under the owner's state lock. An entry
// answers only a request of the same source revision, registry generation, admission,
// authority and classifier; its facts are one Facts item of the retained ledger, and its
// table entry is charged its two texts and its two JSON values. A recency order of (last
// use, source key) finds the least recently used entry without a scan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/status/error.hpp"
#include "core/snapshot/ledger/ledger.hpp"
#include "core/snapshot/ledger/retention.hpp"
#include "core/snapshot/ledger/table.hpp"
#include "core/snapshot/prepared/records.hpp"
#include "core/snapshot/records/payload.hpp"
#include "core/value/value.hpp"

namespace rz::core::snapshot_prepared {

using SharedFacts = std::shared_ptr<const snapshot_records::PreparedFacts>;

// What a cached entry answers: the request's registry generation, admission, authority
// (null when the context has none) and classifier.
struct FactsScope {
    std::string_view registry_generation;
    std::string_view admission;
    const value::Value& authority;
    const value::Value& classifier;
};

struct CachedFacts {
    SourceIdentity identity;
    std::string registry_generation;
    std::string admission;
    value::Value authority;
    value::Value classifier;
    SharedFacts facts;
    std::uint64_t last_use_unix_ms = 0;
};

// The two texts and the estimates of the two JSON values.
std::uint64_t cached_facts_value_bytes(const CachedFacts& entry);
struct CachedFactsBytes {
    std::uint64_t operator()(const CachedFacts& entry) const { return cached_facts_value_bytes(entry); }
};

ledger::LedgerItem facts_ledger_item(const SharedFacts& facts);

// One slot of the prepared-facts cache's table. Accounting unit, not sizeof.
inline constexpr std::uint64_t kPreparedFactsCacheTableSlotBytes = 224;

struct PreparedFactsCache {
    ledger::LedgeredTable<ledger::SourceKey, CachedFacts, CachedFactsBytes, ledger::NoKeyCharge> table{
        kPreparedFactsCacheTableSlotBytes};
    std::set<std::pair<std::uint64_t, ledger::SourceKey>> recency;
    // The accounted bytes of the facts the cache holds.
    std::uint64_t facts_bytes = 0;
};

// The entry's facts when it answers the request (its last use moves to now); none
// otherwise. The entry is re-measured either way.
SharedFacts touch_cached_facts(PreparedFactsCache& cache, const SourceIdentity& identity, const FactsScope& scope,
                               std::uint64_t now_unix_ms);

std::uint64_t cached_facts_insert_cost(const PreparedFactsCache& cache, const ledger::SourceKey& key);

// Enters an entry under its key (replacing, and releasing, one there) and retains its facts.
void insert_cached_facts(PreparedFactsCache& cache, ledger::RetainedLedger& ledger, const ledger::SourceKey& key,
                         CachedFacts entry);

std::optional<CachedFacts> evict_cached_facts(PreparedFactsCache& cache, ledger::RetainedLedger& ledger,
                                              const ledger::SourceKey& key);

// Stores computed facts in the cache within `bound` (the smaller of the owner's retained
// cap and its facts memory cap), evicting least recently used entries nobody else holds,
// or finds the equal entry already cached. Either way the caller's hold of the facts is
// `retain` (the owner's retain_facts_entry: one more ledger holder), whose result is
// returned.
template <class Admit, class Retain>
auto cache_prepared_facts(PreparedFactsCache& cache, ledger::RetainedLedger& ledger, const SourceIdentity& identity,
                          SharedFacts facts, const FactsScope& scope, std::uint64_t bound, std::uint64_t now_unix_ms,
                          ledger::HeldAdmission held, Admit&& admit, Retain&& retain)
    -> status::Result<std::invoke_result_t<Retain&, SharedFacts>>;

namespace detail {
status::Error facts_budget_exhausted();
// Evicts unheld entries, least recently used first, until `need` fits under `bound`.
bool make_room_for_facts(PreparedFactsCache& cache, ledger::RetainedLedger& ledger, std::uint64_t bound,
                         std::uint64_t need);
// The cost of entering the entry: its ledger item (and the ledger's growth), the table's
// slot growth and the entry's own value bytes.
std::uint64_t cached_facts_cost(const PreparedFactsCache& cache, const ledger::RetainedLedger& ledger,
                                const ledger::SourceKey& key, const CachedFacts& entry);
}  // namespace detail

template <class Admit, class Retain>
auto cache_prepared_facts(PreparedFactsCache& cache, ledger::RetainedLedger& ledger, const SourceIdentity& identity,
                          SharedFacts facts, const FactsScope& scope, std::uint64_t bound, std::uint64_t now_unix_ms,
                          ledger::HeldAdmission held, Admit&& admit, Retain&& retain)
    -> status::Result<std::invoke_result_t<Retain&, SharedFacts>> {
    const ledger::SourceKey key = source_key_of(identity);
    if (SharedFacts cached = touch_cached_facts(cache, identity, scope, now_unix_ms)) return retain(std::move(cached));
    evict_cached_facts(cache, ledger, key);
    if (facts->accounted > bound) return detail::facts_budget_exhausted();
    if (!detail::make_room_for_facts(cache, ledger, bound, facts->accounted)) return detail::facts_budget_exhausted();
    CachedFacts entry{identity,
                      std::string(scope.registry_generation),
                      std::string(scope.admission),
                      scope.authority,
                      scope.classifier,
                      facts,
                      now_unix_ms};
    const std::uint64_t cost = detail::cached_facts_cost(cache, ledger, key, entry);
    if (auto paid = ledger::pay_retention(held, cost, 0, admit); !paid) return std::move(paid).error();
    insert_cached_facts(cache, ledger, key, std::move(entry));
    return retain(std::move(facts));
}

}  // namespace rz::core::snapshot_prepared
