// The keyed tables of the snapshot owner. A TrackedTable records the tier (capacity) it
// has reached so that the owner charges tier × its slot charge; a LedgeredTable also
// charges each entry (key bytes, measured value bytes, pledged bytes) into its total.
// Growth goes through the predicted tier: what a growth costs is asked before the insert
// (insert_cost), admitted by the caller, and then reached exactly.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "core/snapshot/ledger/slots.hpp"
#include "core/support/accounting.hpp"
#include "core/support/assert.hpp"

namespace rz::core::ledger {

// Tables never shrink: removals lower the total, not the tier.
template <class Key, class Value>
class TrackedTable {
public:
    using Borrowed = typename KeyTraits<Key>::Borrowed;
    using key_type = Key;
    using mapped_type = Value;

    static constexpr std::uint64_t kBucketMemoryBytes = HashSlots<Key, Value>::kBucketMemoryBytes;

    explicit TrackedTable(std::uint64_t slot_bytes) : slot_bytes_(slot_bytes) {}

    std::uint64_t tier() const { return tier_; }
    std::uint64_t size() const { return slots_.size(); }
    std::uint64_t growth_left() const { return slots_.growth_left(); }
    std::uint64_t slot_bytes() const { return slot_bytes_; }
    // Buckets in memory now, which may lag the tier (the slots are allocated as they are used).
    std::uint64_t allocated_buckets() const { return slots_.allocated_buckets(); }
    // What the owner's gauges charge for the table's slots.
    std::uint64_t slot_charge() const { return checked_product(tier_, slot_bytes_); }

    // Slot bytes that k more keys would cost.
    std::uint64_t growth_cost(std::uint64_t k) const {
        return support::tracked_table_growth_bytes(slots_.size(), slots_.growth_left(), tier_, k, slot_bytes_);
    }
    std::uint64_t insert_cost(Borrowed key) const { return contains(key) ? 0 : growth_cost(1); }

    void reserve_slot(Borrowed key) { grow(contains(key) ? 0 : 1); }
    void reserve_slots(std::uint64_t n) { grow(n); }
    // Memory only: the buckets for n more keys, placed at once (HashSlots::place_ahead).
    void place_ahead(std::uint64_t n) { slots_.place_ahead(n); }

    bool contains(Borrowed key) const { return slots_.find(key) != nullptr; }
    // The hash a key is placed by, the same in every table of this key type: a caller that
    // looks one key up in several tables, or looks it up and then inserts it, hashes it once.
    static std::uint64_t hash_of(Borrowed key) { return HashSlots<Key, Value>::hash_of(key); }
    const Value* find(Borrowed key, std::uint64_t hash) const {
        const auto* e = slots_.find(key, hash);
        return e ? &e->value : nullptr;
    }
    Value* find(Borrowed key) {
        auto* e = slots_.find(key);
        return e ? &e->value : nullptr;
    }
    const Value* find(Borrowed key) const {
        const auto* e = slots_.find(key);
        return e ? &e->value : nullptr;
    }

    // Replaces and returns the value of a present key; adds an absent one.
    std::optional<Value> insert(Key key, Value value) {
        if (auto* e = slots_.find(KeyTraits<Key>::borrow(key))) return std::exchange(e->value, std::move(value));
        grow(1);
        slots_.insert_new(std::move(key), std::move(value));
        check_tier(tier_);
        return std::nullopt;
    }

    // The same with the key's hash_of.
    std::optional<Value> insert(Key key, Value value, std::uint64_t hash) {
        if (auto* e = slots_.find(KeyTraits<Key>::borrow(key), hash)) return std::exchange(e->value, std::move(value));
        grow(1);
        slots_.insert_new(std::move(key), std::move(value), hash);
        check_tier(tier_);
        return std::nullopt;
    }

    std::optional<Value> take(Borrowed key) {
        auto e = slots_.take(key);
        if (!e) return std::nullopt;
        return std::move(e->value);
    }

    // f(const Key&, Value&) for every entry, in table order.
    template <class F>
    void for_each(F&& f) {
        slots_.for_each([&](auto& e) { f(std::as_const(e.key), e.value); });
    }
    template <class F>
    void for_each(F&& f) const {
        slots_.for_each([&](const auto& e) { f(e.key, e.value); });
    }

private:
    static std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) {
        std::uint64_t p = 0;
        RZ_ASSERT(!__builtin_mul_overflow(a, b, &p), "the byte size of a table capacity fits 64 bits");
        return p;
    }
    // Grows for k more keys by the capacity rule and checks the tier it was predicted.
    void grow(std::uint64_t k) {
        const std::uint64_t predicted = slots_.predicted_capacity(k);
        if (k > slots_.growth_left()) slots_.reserve(k);
        check_tier(predicted);
    }
    void check_tier(std::uint64_t predicted) {
        const std::uint64_t reached = slots_.size() + slots_.growth_left();
        if (reached > tier_) tier_ = reached;
        RZ_ASSERT(tier_ == predicted && tier_ == slots_.capacity(), "retained table landed off its predicted tier");
    }

    HashSlots<Key, Value> slots_;
    std::uint64_t tier_ = 0;
    std::uint64_t slot_bytes_;
};

// The fixed share every stored continuation (a parked build, a cursor of any kind)
// pledges to its entry, beside its token and its claimant or leading text. Accounting
// unit, not sizeof.
inline constexpr std::uint64_t kContinuationPledgeBytes = 184;

// What an entry of a ledgered table is charged.
struct Charge {
    std::uint64_t key_bytes = 0;
    std::uint64_t value_bytes = 0;
    std::uint64_t pledged_bytes = 0;
    bool operator==(const Charge&) const = default;
};

// Key charges: a key's text (its length), nothing, or a shared text's allocation (16 bytes
// of counts and the text rounded up to 8).
template <class Key>
struct TextKeyCharge {
    std::uint64_t operator()(typename KeyTraits<Key>::Borrowed key) const { return KeyTraits<Key>::text_bytes(key); }
};
struct NoKeyCharge {
    template <class B>
    std::uint64_t operator()(const B&) const { return 0; }
};
struct SharedTextKeyCharge {
    std::uint64_t operator()(std::string_view key) const {
        return (support::saturating_add(key.size(), 23)) & ~std::uint64_t{7};
    }
};

// Measure: std::uint64_t operator()(const Value&) const, the value's accounted bytes.
// KeyCharge: std::uint64_t operator()(Borrowed) const, fixed when the entry is created.
template <class Key, class Value, class Measure, class KeyCharge = TextKeyCharge<Key>>
class LedgeredTable {
    struct Held {
        Value value;
        Charge charge;
    };

public:
    static constexpr std::uint64_t kBucketMemoryBytes = TrackedTable<Key, Held>::kBucketMemoryBytes;
    using Borrowed = typename KeyTraits<Key>::Borrowed;
    using key_type = Key;
    using mapped_type = Value;

    explicit LedgeredTable(std::uint64_t slot_bytes, Measure measure = {}, KeyCharge key_charge = {})
        : table_(slot_bytes), measure_(std::move(measure)), key_charge_(std::move(key_charge)) {}

    std::uint64_t total() const { return total_; }
    std::uint64_t tier() const { return table_.tier(); }
    std::uint64_t size() const { return table_.size(); }
    std::uint64_t growth_left() const { return table_.growth_left(); }
    std::uint64_t slot_charge() const { return table_.slot_charge(); }
    std::uint64_t allocated_buckets() const { return table_.allocated_buckets(); }
    std::uint64_t growth_cost(std::uint64_t k) const { return table_.growth_cost(k); }
    std::uint64_t insert_cost(Borrowed key) const { return table_.insert_cost(key); }
    void reserve_slot(Borrowed key) { table_.reserve_slot(key); }
    void reserve_slots(std::uint64_t n) { table_.reserve_slots(n); }
    bool contains(Borrowed key) const { return table_.contains(key); }
    // The key bytes an entry created for this key is charged.
    std::uint64_t new_key_bytes(Borrowed key) const { return key_charge_(key); }
    // The value bytes an entry holding this value is charged.
    std::uint64_t value_bytes_of(const Value& value) const { return measure_(value); }

    const Value* find(Borrowed key) const {
        const Held* h = table_.find(key);
        return h ? &h->value : nullptr;
    }
    std::optional<Charge> charge_of(Borrowed key) const {
        const Held* h = table_.find(key);
        return h ? std::optional<Charge>(h->charge) : std::nullopt;
    }

    // Mutable access that re-measures the value when it ends. The normal path ends it with
    // `end`, which raises a broken invariant found by the re-measure; the destructor (an
    // early return, an unwind) re-measures quietly and drops such a failure.
    class Update {
    public:
        Update(const Update&) = delete;
        Update& operator=(const Update&) = delete;
        Update& operator=(Update&&) = delete;
        Update(Update&& other) noexcept : table_(std::exchange(other.table_, nullptr)), held_(other.held_) {}
        ~Update() {
            if (!table_) return;
            try {
                table_->refresh(*held_);
            } catch (...) {
            }
        }
        // Re-measures now (the destructor then does nothing).
        void end() {
            RZ_ASSERT(table_ != nullptr, "a table update ends once");
            std::exchange(table_, nullptr)->refresh(*held_);
        }
        explicit operator bool() const { return table_ != nullptr; }
        Value& operator*() const { return held_->value; }
        Value* operator->() const { return &held_->value; }

    private:
        friend class LedgeredTable;
        Update(LedgeredTable* table, Held* held) noexcept : table_(table), held_(held) {}
        LedgeredTable* table_;
        Held* held_;
    };
    [[nodiscard]] Update find_for_update(Borrowed key) {
        Held* h = table_.find(key);
        return Update(h ? this : nullptr, h);
    }

    void pledge(Borrowed key, std::uint64_t bytes) {
        Held* h = table_.find(key);
        RZ_ASSERT(h != nullptr, "pledged entry");
        h->charge.pledged_bytes = support::checked_add(h->charge.pledged_bytes, bytes, kTotalFits);
        total_ = support::checked_add(total_, bytes, kTotalFits);
    }

    // Takes an entry's pledged bytes out of its charge and the total; returns them.
    std::uint64_t clear_pledge(Borrowed key) {
        Held* h = table_.find(key);
        RZ_ASSERT(h != nullptr, "pledged entry");
        const std::uint64_t pledged = std::exchange(h->charge.pledged_bytes, 0);
        debit(pledged);
        return pledged;
    }

    // Replaces the value of a present key (keeping its key, key bytes and pledged bytes)
    // and returns the old one; adds an absent key with its key and value charges.
    std::optional<Value> insert(Key key, Value value) {
        const std::uint64_t value_bytes = measure_(value);
        if (Held* h = table_.find(KeyTraits<Key>::borrow(key))) {
            debit(h->charge.value_bytes);
            total_ = support::checked_add(total_, value_bytes, kTotalFits);
            h->charge.value_bytes = value_bytes;
            return std::exchange(h->value, std::move(value));
        }
        const Charge charge{key_charge_(KeyTraits<Key>::borrow(key)), value_bytes, 0};
        const std::uint64_t added = support::checked_add(charge.key_bytes, charge.value_bytes, kTotalFits);
        table_.insert(std::move(key), Held{std::move(value), charge});
        total_ = support::checked_add(total_, added, kTotalFits);
        return std::nullopt;
    }

    std::optional<Value> take(Borrowed key) {
        std::optional<Held> h = table_.take(key);
        if (!h) return std::nullopt;
        debit(charge_sum(h->charge));
        return std::move(h->value);
    }

    // f(const Key&, const Value&) for every entry, in table order.
    template <class F>
    void for_each(F&& f) const {
        table_.for_each([&](const Key& k, const Held& h) { f(k, h.value); });
    }

    // Sum of the charges of the entries (what total() must equal).
    std::uint64_t recount() const {
        std::uint64_t sum = 0;
        table_.for_each(
            [&](const Key&, const Held& h) { sum = support::checked_add(sum, charge_sum(h.charge), kTotalFits); });
        return sum;
    }

private:
    static constexpr const char* kTotalFits = "a table total fits 64 bits";
    static std::uint64_t charge_sum(const Charge& c) {
        const std::uint64_t held = support::checked_add(c.key_bytes, c.value_bytes, kTotalFits);
        return support::checked_add(held, c.pledged_bytes, kTotalFits);
    }
    void debit(std::uint64_t bytes) {
        RZ_ASSERT(total_ >= bytes, "balanced retained ledger");
        total_ -= bytes;
    }
    void refresh(Held& h) {
        const std::uint64_t now = measure_(h.value);
        debit(h.charge.value_bytes);
        h.charge.value_bytes = now;
        total_ = support::checked_add(total_, now, kTotalFits);
    }

    TrackedTable<Key, Held> table_;
    std::uint64_t total_ = 0;
    Measure measure_;
    KeyCharge key_charge_;
};

}  // namespace rz::core::ledger
