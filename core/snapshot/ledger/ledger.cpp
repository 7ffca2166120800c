// The retained ledger's retain and release, the unledgered-bytes queries that price a
// batch before it is admitted, and the block and reservation measures.
#include "core/snapshot/ledger/ledger.hpp"

#include <limits>
#include <variant>

#include "core/support/assert.hpp"
#include "core/value/size_estimate.hpp"

namespace rz::core::ledger {

namespace {

std::uint64_t& class_total(std::array<std::uint64_t, kRetainClasses>& totals, RetainClass c) {
    const auto index = static_cast<std::size_t>(c);
    RZ_ASSERT(index < kRetainClasses, "a retain class is one of four");
    return totals[index];
}

// The ids met so far in one pricing call.
class IdSet {
public:
    // True when the id was not met before.
    bool add(std::uint64_t id) {
        if (seen_.find(id)) return false;
        seen_.reserve(1);
        seen_.insert_new(id, {});
        return true;
    }
    // Memory only: the set's buckets for n ids, placed at once.
    void expect(std::uint64_t n) { seen_.place_ahead(n); }

private:
    struct Empty {};
    HashSlots<std::uint64_t, Empty> seen_;
};

}  // namespace

struct UnseenWalk::Seen {
    IdSet ids;
    // Items the walk was told it holds, and items added so far: at the first id the set
    // keeps, its buckets are placed for the items still to come (none when every id is in
    // the ledger).
    std::uint64_t expected = 0;
    std::uint64_t walked = 0;
};

UnseenWalk::UnseenWalk(const RetainedLedger& ledger) : ledger_(ledger), seen_(std::make_unique<Seen>()) {}
UnseenWalk::UnseenWalk(const RetainedLedger& ledger, std::uint64_t items) : UnseenWalk(ledger) {
    seen_->expected = items;
}
UnseenWalk::~UnseenWalk() = default;

void UnseenWalk::add(std::uint64_t id, std::uint64_t bytes) {
    ++seen_->walked;
    if (ledger_.contains(id)) return;
    if (seen_->expected >= seen_->walked) {
        seen_->ids.expect(seen_->expected - seen_->walked + 1);
        seen_->expected = 0;
    }
    if (!seen_->ids.add(id)) return;
    out_.bytes = support::saturating_add(out_.bytes, bytes);
    ++out_.new_ids;
}

UnledgeredBytes prepared_graph_unseen_cost(const RetainedLedger& ledger, const std::optional<LedgerItem>& own,
                                           std::span<const LedgerItem> shared_entries,
                                           std::span<const LedgerItem> inline_items) {
    RZ_ASSERT(inline_items.size() <= 2, "a prepared graph holds at most two inline items");
    UnseenWalk walk(ledger);
    if (own) walk.add(*own);
    for (const LedgerItem& item : shared_entries) walk.add(item);
    for (const LedgerItem& item : inline_items) walk.add(item);
    return walk.result();
}

std::uint64_t reserve_ledger_entries(RetainedLedger& ledger, std::uint64_t additional) {
    ledger.entries_.reserve_slots(additional);
    // The ids come next, so their buckets are placed now rather than doubled into.
    ledger.entries_.place_ahead(additional);
    return ledger.entries_.tier();
}

void retain_ledger_entry(RetainedLedger& ledger, const LedgerItem& item) {
    if (LedgerEntry* held = ledger.entries_.find(item.id)) {
        RZ_ASSERT(held->refs < std::numeric_limits<std::uint32_t>::max(), "a ledger entry's holders fit 32 bits");
        ++held->refs;
        return;
    }
    std::uint64_t& total = class_total(ledger.totals_, item.retain_class);
    RZ_ASSERT(total <= support::kU64Max - item.bytes, "a retained class total fits 64 bits");
    ledger.entries_.insert(item.id, LedgerEntry{item.bytes, 1, item.retain_class});
    total += item.bytes;
}

void release_ledger_entry(RetainedLedger& ledger, std::uint64_t id) {
    LedgerEntry* held = ledger.entries_.find(id);
    RZ_ASSERT(held != nullptr, "balanced retained ledger");
    if (--held->refs > 0) return;
    const LedgerEntry gone = *held;
    ledger.entries_.take(id);
    std::uint64_t& total = class_total(ledger.totals_, gone.retain_class);
    RZ_ASSERT(total >= gone.bytes, "balanced retained ledger");
    total -= gone.bytes;
}

UnledgeredBytes unledgered_bytes_of(const RetainedLedger& ledger, const LedgerItem& item) {
    return ledger.contains(item.id) ? UnledgeredBytes{} : UnledgeredBytes{item.bytes, 1};
}

UnledgeredBytes unledgered_bytes_of_range(const RetainedLedger& ledger, std::span<const LedgerItem> items) {
    UnledgeredBytes out;
    IdSet met;
    for (const LedgerItem& item : items) {
        if (ledger.contains(item.id) || !met.add(item.id)) continue;
        out.bytes = support::saturating_add(out.bytes, item.bytes);
        ++out.new_ids;
    }
    return out;
}

std::uint64_t unledgered_count_of_range(const RetainedLedger& ledger,
                                        std::span<const std::pair<std::uint64_t, std::uint64_t>> items) {
    std::uint64_t count = 0;
    IdSet met;
    for (const auto& [id, bytes] : items)
        if (!ledger.contains(id) && met.add(id)) ++count;
    return count;
}

std::uint64_t ledger_retain_cost(const RetainedLedger& ledger, std::span<const LedgerItem> items) {
    const UnledgeredBytes unseen = unledgered_bytes_of_range(ledger, items);
    return support::saturating_add(unseen.bytes, ledger.growth_bytes(unseen.new_ids));
}

std::uint64_t reservation_entry_bytes(std::uint64_t key_bytes, std::uint64_t buffer_bytes,
                                      const value::Value* first, const value::Value* second) {
    std::uint64_t n = support::saturating_add(key_bytes, buffer_bytes);
    if (first) n = support::saturating_add(n, value::estimate_value_bytes(*first));
    if (second) n = support::saturating_add(n, value::estimate_value_bytes(*second));
    return n;
}

}  // namespace rz::core::ledger
