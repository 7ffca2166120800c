// The per-process key of the tables' text hashes, and the slot tables' capacity model.
#include "core/snapshot/ledger/slots.hpp"

#include <random>

namespace rz::core::ledger::detail {

std::uint64_t text_hash_key() {
    // The key is drawn once, on the first call, and must then stay fixed: tables keep hashes made
    // with it, and another key would leave their entries unfindable.
    static const std::uint64_t key = [] {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    }();
    return key;
}

std::uint64_t SlotModel::buckets_holding(std::uint64_t n) {
    // For n = 8, 4 buckets hold 3 and 8 hold 7, so the result is 16, which hold 14.
    std::uint64_t buckets = 4;
    while (bucket_room(buckets) < n) buckets *= 2;
    return buckets;
}

std::uint64_t SlotModel::buckets_ahead(std::uint64_t k) const {
    const std::uint64_t final_items = items_ + k;
    std::uint64_t items = items_;
    std::uint64_t left = growth_left_;
    std::uint64_t capacity = capacity_;
    // Replays the growths that k single-entry reservations would cause, since one reservation of k
    // could reach a different capacity.
    while (k > left) {
        items += left;
        k -= left;
        const std::uint64_t next = support::predicted_tier(items, 0, capacity, 1);
        left = next - items;
        capacity = next;
    }
    const std::uint64_t buckets =
        std::min(support::buckets_for_capacity(capacity), std::max(kEagerBuckets, buckets_holding(2 * final_items)));
    return buckets <= ctrl_.size() ? 0 : buckets;
}

std::uint64_t SlotModel::rebuild_to(std::uint64_t capacity) {
    capacity_ = capacity;
    growth_left_ = capacity - items_;
    const std::uint64_t buckets = std::min(model_buckets(), std::max(kEagerBuckets, buckets_holding(2 * items_)));
    // Buckets placed ahead are kept only if no removal left an unusable one (used_ equals items_),
    // because the growth room just set counts none.
    return !placed_ahead_ || used_ != items_ || ctrl_.size() < buckets ? buckets : 0;
}

std::vector<std::uint8_t> SlotModel::begin_place(std::uint64_t buckets) {
    placed_ahead_ = false;
    std::vector<std::uint8_t> old = std::move(ctrl_);
    ctrl_ = std::vector<std::uint8_t>(buckets, kEmpty);
    // replace_entry counts used_ up again while items_ stands, which lets end_place detect a lost
    // entry.
    used_ = 0;
    return old;
}

void SlotModel::end_place(std::uint64_t buckets) const {
    RZ_ASSERT(used_ == items_ && used_ <= bucket_room(buckets), "a table's buckets hold its entries with one left empty");
}

}  // namespace rz::core::ledger::detail
